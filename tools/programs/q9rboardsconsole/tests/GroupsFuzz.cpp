// Arbitrary argument vectors through the command loop's group parsing (the
// positions it hands on must move forward and stay on a "--"), and their
// protocol texts through the split and the link settings.
#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>

#include <string>
#include <vector>

#include "Console.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // Words separated by NUL bytes, the first the program name.
  std::vector<std::string> words(1, "q9rboardsconsole");
  std::string word;
  for (size_t i = 0; i < size; ++i) {
    if (data[i] == 0) {
      words.push_back(word);
      word.clear();
    } else {
      word += static_cast<char>(data[i]);
    }
  }
  words.push_back(word);
  std::vector<char*> argv;
  for (std::string& w : words) argv.push_back(&w[0]);
  argv.push_back(nullptr);
  const int argc = static_cast<int>(words.size());

  Arguments arguments("q9rboardsconsole -- boards query tool");
  console::register_options(arguments);
  for (int start = 0; start >= 0;) {
    const console::Group g = console::parse_group(arguments, argc, argv.data(), start);
    if (!g.parsed) break;
    if (g.next >= 0 && (g.next <= start || g.next >= argc || words[static_cast<size_t>(g.next)] != "--")) abort();
    size_t pieces = 1;
    for (char c : g.protocol) pieces += c == ',' || c == ';' || c == ':';
    const std::vector<std::string> entries = console::split_protocols(g.protocol);
    // At most one entry per piece (one separator at the end gives none),
    // none holding a separator.
    if (entries.size() > pieces || (!g.protocol.empty() && entries.empty())) abort();
    for (const std::string& e : entries) {
      if (e.find_first_of(",;:") != std::string::npos) abort();
      console::LinkSetting s;
      if (console::link_setting(e, &s) && s.signalling.empty()) abort();
    }
    start = g.next;
  }
  return 0;
}
