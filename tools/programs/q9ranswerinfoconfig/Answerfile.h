// "zcinfo.cfg": the eleven keys of the answer analysis, read into the file
// keys and turned into the settings; saving derives the keys back from the
// settings. The file holds only the keys, without headers.
#pragma once

#include <ostream>
#include <string>

#include "Configfile.h"
#include "ZAnswerInfoOptions.h"

class Answerfile : public Configfile {
 public:
  // Reads the file; problems leave the defaults and messages.
  Answerfile();
  ~Answerfile() override;

  // Reads the keys and sets the settings from them; true when read.
  bool obtain() override;
  // Derives the keys from the settings and writes the file.
  bool provide() override;
  // A line's key and value into the file keys, whatever the section.
  bool adjust(Section* section, const std::string& name, const std::string& value) override;
  bool serialize(std::ostream& out) override;

  // The file-form value of key in section or below; fallback when absent.
  static std::string read_option(Section& section, const std::string& key, const std::string& fallback);
  // The value of key in from loaded into the first option of that key in
  // to that accepts it.
  static bool copy_option(Section& from, Section& to, const std::string& key);

  static std::string Directory();

 private:
  static bool find_option(Section& section, const std::string& key, std::string& value);

 public:

  ZAnswerInfoOptions::ConfigGeral keys;
  ZAnswerInfoOptions::Geral settings;
};
