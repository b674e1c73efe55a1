// "zcinfo.cfg" of arbitrary bytes read into the settings; what a save
// derives from them loads back to the same settings and saves the same.
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/mount.h>
#include <sys/stat.h>

#include <string>

#include "Answerfile.h"

namespace {

void Place(const std::string& path, const std::string& bytes) {
  FILE* f = fopen(path.c_str(), "wb");
  if (!f) abort();
  fwrite(bytes.data(), 1, bytes.size(), f);
  fclose(f);
}

std::string Read(const std::string& path) {
  std::string out;
  if (FILE* f = fopen(path.c_str(), "rb")) {
    char buffer[4096];
    for (size_t n; (n = fread(buffer, 1, sizeof buffer, f)) > 0;) out.append(buffer, n);
    fclose(f);
  }
  return out;
}

// The settings' values, in tree order.
std::string Settings(Section& section) {
  std::string out;
  std::vector<Option*> options;
  section.options(options);
  for (Option* option : options) {
    std::string value;
    option->store(value);
    out += option->name + "=" + value + ";";
  }
  std::vector<Section*> sections;
  section.sections(sections);
  for (Section* sub : sections) out += "[" + Settings(*sub) + "]";
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const std::string path = [] {
    const std::string dir = Answerfile::Directory();
    for (size_t i = 1; i <= dir.size(); ++i)
      if (i == dir.size() || dir[i] == '/') mkdir(dir.substr(0, i).c_str(), 0755);
    // Every round saves: in memory the save's syncs cost nothing.
    mount("tmpfs", dir.c_str(), "tmpfs", 0, nullptr);
    return dir + "/zcinfo.cfg";
  }();
  Place(path, std::string(reinterpret_cast<const char*>(data), size));
  std::string settings;
  {
    Answerfile file;
    settings = Settings(file.settings);
    if (!file.provide()) abort();
  }
  const std::string saved = Read(path);
  Answerfile again;
  if (!again.loaded || !again.messages.empty() || Settings(again.settings) != settings) abort();
  if (!again.provide() || Read(path) != saved) abort();
  return 0;
}
