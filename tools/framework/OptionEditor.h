// The option-tree editor: one dialog menu per section, one edit box per
// option, the save question on leaving. Two forms: the settings tools' (one
// file, button texts translated at each box, entries tagged from "00", a top
// menu whose Cancel leaves) and the board-file editor's (several files,
// button texts fixed once at start, entries numbered from 1, those without a
// description left out, shortcuts for sections holding a single entry).
#pragma once

#include <string>
#include <vector>

#include "Configfile.h"
#include "Tagged.h"
#include "dialoguer.h"
#include "encoder.h"

class OptionEditor {
 public:
  // An option, a subsection or nothing.
  typedef Tagged::Union<Option*, Tagged::Union<Section*, Tagged::EmptyUnion> > Entry;

  // Screen results.
  enum { Confirmed = 0, Back = 1, Leave = 2 };

  enum Form { Settings = 0, BoardFiles = 1 };

  // Texts are held in the given encoding and recoded to the terminal's.
  explicit OptionEditor(encoder::Encoding texts, Form form = BoardFiles) : mTexts(texts), mForm(form) {}

  // Board files: the back title and the five button texts, translated and
  // recoded.
  void ReadToTranslate(const char* title);
  // Settings: the back title the tool set becomes its translation.
  void ReadToTranslate();

  // top: the section the tool opens (settings form only).
  int config_section_screen(Section* section, Entry& chosen, bool top = false);
  int config_option_screen(Option* option);
  // True when the user went back out of the section, false when the
  // program is to end.
  bool main_section(Section* section, bool top = false);
  // The settings tools' box for no board found; always Leave.
  int no_board_screen();
  int config_save_screen(bool& save);
  // True when the program may end now, false when the user stays.
  bool main_exit();
  bool was_modified() const;

  // The closing rules every box shares once dialog has not answered: the
  // error line for no child and for a missing dialog; always Leave.
  static int closed(dialoguer::result_type result);
  // Any end but OK: Back for Cancel and Esc, Leave for the third and the
  // Extra button and when dialog has not answered.
  static int ended(dialoguer::result_type result);

  // Translated and recoded from the editor's encoding.
  std::string text(const char* portuguese) const;
  // The editor's own texts (UTF-8 literals), translated and recoded.
  std::string own(const char* utf8) const;
  // A button text: fixed at start (board files) or translated now.
  std::string button(const std::string& fixed, const char* portuguese) const;

  std::vector<Configfile*> config;  // not owned
  std::string backtitle;
  std::string confirm_text, choose_text, exit_text, back_text, cancel_text;
  bool quit_prog = false;

 private:
  void label(dialoguer::window& box, const std::string& ok, const std::string& cancel,
             const std::string& third) const;
  // The listed entries of a section: subsections, then options, each in
  // name order, those without a description left out.
  void entries(Section* section, std::vector<Section*>& sections, std::vector<Option*>& options) const;
  // The number of the first entry and item: 0, or 1 for board files.
  unsigned first() const { return mForm == BoardFiles ? 1 : 0; }

  encoder::Encoding mTexts;
  Form mForm;
};
