// "zlog.cfg" bytes through the reader, then enable/disable values: the
// input up to the first NUL is the file, each further NUL-ended piece a
// value ('+' first: enable, else disable). Every option keeps a file text
// of "true" or "false", and the written file reads back to the same values.
#include <stddef.h>
#include <stdint.h>

#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

#include "Logfile.h"

namespace {

std::vector<std::string> Values(Logfile& file) {
  std::vector<std::string> out;
  std::vector<Section*> sections;
  file.options.sections(sections);
  for (Section* s : sections) {
    std::vector<Option*> options;
    s->options(options);
    for (Option* o : options) {
      std::string value;
      if (!o->store(value) || (value != "true" && value != "false")) abort();
      out.push_back(value);
    }
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string input(reinterpret_cast<const char*>(data), size);
  const size_t end = input.find('\0');
  Logfile file;  // no file under the root: only the tree
  file.messages.clear();
  std::istringstream in(input.substr(0, end));
  file.deserialize(in);
  for (size_t at = end; at != std::string::npos && at < input.size();) {
    const size_t next = input.find('\0', at + 1);
    const std::string value = input.substr(at + 1, next == std::string::npos ? std::string::npos : next - at - 1);
    if (!value.empty()) file.set_named(value.substr(1), value[0] == '+' ? "Ativado" : "Desativado");
    at = next;
  }
  const std::vector<std::string> values = Values(file);
  std::ostringstream out;
  if (!file.serialize(out)) abort();
  Logfile again;
  std::istringstream back(out.str());
  if (!again.deserialize(back) || Values(again) != values) abort();
  return 0;
}
