// Parses NUL-separated words as a command line.
#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>

#include <sstream>
#include <string>
#include <vector>

#include "Arguments.h"

// Builds an argv from the input, runs it through a parser with a fixed set of options, and aborts
// when the result contradicts itself. A refused command line must leave no parameters and an error
// text. After an accepted one, reading the values back must not throw, and the usage text is then
// formatted too.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::vector<std::string> words{"prog"};
  std::string word;
  for (size_t i = 0; i < size; ++i) {
    if (data[i] == 0) {
      words.push_back(word);
      word.clear();
    } else {
      word += static_cast<char>(data[i]);
    }
  }
  // The last word has no NUL after it; empty input thus still gives one empty argument after
  // "prog".
  words.push_back(word);
  std::vector<char*> argv;
  // These pointers go into the strings of words, which must not grow or change from here on.
  for (std::string& w : words) argv.push_back(&w[0]);
  argv.push_back(nullptr);

  Arguments args("fuzz");
  args.insert(Arguments::Option("count", "c", "n", Arguments::Integer));
  args.insert(Arguments::Option("name", "n", "text", Arguments::String));
  args.insert(Arguments::Option("help", "h", "help", Arguments::NoValue));
  args.insert(Arguments::Option("quiet", nullptr, "q", Arguments::NoValue));
  args.insert(Arguments::Option(nullptr, "x", "x", Arguments::Integer));
  Arguments::Parameters params;
  const bool ok = args.process(static_cast<int>(words.size()), argv.data(), params);
  if (!ok) {
    if (!params.empty() || args.error().empty()) abort();
    return 0;
  }
  try {
    for (const char* name : {"count", "c", "x"}) {
      for (const auto& p : params.fetch_all(name, true)) (void)p.integer();
    }
    for (const char* name : {"name", "n"}) {
      for (const auto& p : params.fetch_all(name, true)) (void)p.text();
    }
    if (params.check("--")) {
      // The value of "--" is its argv index: 3 for "prog -c 5 -- y".
      const int at = params.fetch("--").integer();
      if (at < 1 || at >= static_cast<int>(words.size()) || words[at] != "--") abort();
    }
    // Both names of an option see the same occurrences.
    if (params.fetch_all("count", true).size() != params.fetch_all("c", true).size()) abort();
  } catch (...) {
    abort();
  }
  std::ostringstream usage;
  args.format(usage);
  return 0;
}
