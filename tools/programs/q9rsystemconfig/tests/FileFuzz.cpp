// "zsystem.cfg" of arbitrary bytes read into the tree; the text it writes
// reads back to the same text (a kept line loses one more CR before its
// line end each time it is read).
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <sstream>
#include <string>

#include "Systemfile.h"

namespace {

void Place(const std::string& path, const std::string& bytes) {
  FILE* f = fopen(path.c_str(), "wb");
  if (!f) abort();
  fwrite(bytes.data(), 1, bytes.size(), f);
  fclose(f);
}

std::string Text(Systemfile& file) {
  std::ostringstream out;
  if (!file.serialize(out)) abort();
  return out.str();
}

std::string WithoutFinalCRs(std::string text) {
  for (size_t at; (at = text.find("\r\n")) != std::string::npos;) text.erase(at, 1);
  return text;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const std::string path = [] {
    const std::string dir = Systemfile::Directory();
    for (size_t i = 1; i <= dir.size(); ++i)
      if (i == dir.size() || dir[i] == '/') mkdir(dir.substr(0, i).c_str(), 0755);
    return dir + "/zsystem.cfg";
  }();
  const ZSystemOptions::BoardList boards = {"42", "4711", "1"};
  Place(path, std::string(reinterpret_cast<const char*>(data), size));
  std::string first;
  {
    Systemfile file(boards);
    first = Text(file);
  }
  Place(path, first);
  Systemfile again(boards);
  if (WithoutFinalCRs(Text(again)) != WithoutFinalCRs(first) || again.modified() || !again.loaded) abort();
  return 0;
}
