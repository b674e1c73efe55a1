// A byte script of string operations on one text, checked against a
// standard string holding what the text must be: the parse family (result,
// separator run and rest give back the input), removeLWS, replace,
// substring, setchar, appends and the conversions. The byte at index length
// is always NUL. Buffers come from poisoned pools.
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <string>

#include "Data.h"
#include "FuzzSupport.h"
#include "MemMgr.h"

namespace {

// Plays the input as a script of at most 64 operations on a Data and on a std::string model.
// Script hands out bytes from the front and gives zeros once the input is used up. Each round
// first compares the two texts. Where an operation consumes text, the rest is taken from d and
// checked against the saved earlier text; elsewhere the model is changed on its own. The pools are
// set up in LLVMFuzzerInitialize, before the first Data exists.
struct Script {
  const uint8_t* p;
  size_t n;
  uint8_t byte() {
    if (!n) return 0;
    n--;
    return *p++;
  }
  // Uses two bytes for a value from 0 to range - 1; a range of 0 or less gives 0 and uses none.
  int number(int range) { return range > 0 ? (int)((byte() | byte() << 8) % range) : 0; }
  // A separator set of 1 to 3 bytes, NUL-terminated.
  std::string set() {
    std::string s;
    // Setting bit 0 rules out a NUL, which would cut the set short when passed as a C string; a
    // space (0x20) becomes '!'.
    for (int k = 1 + byte() % 3; k > 0; k--) s += (char)(byte() | 1);
    return s;
  }
  std::string bytes(int most) {
    std::string s;
    for (int k = number(most + 1); k > 0 && n; k--) s += (char)byte();
    return s;
  }
};

// Copies by length, so zero bytes inside the text take part in the comparisons.
std::string S(const Data& d) { return std::string(d.c_str(), (size_t)d.length()); }

bool InSet(char c, const std::string& set) { return c && set.find(c) != std::string::npos; }

// A consumed head is the result, then a run of bytes of the set.
void CheckHead(const std::string& before, const std::string& result, const std::string& after,
               const std::string& set, bool run) {
  // Strictly greater, as at least one separator must be gone. For "a,,b" the result "a" and rest
  // "b" leave a run of two.
  Check(before.size() > result.size() + after.size());
  Check(before.compare(0, result.size(), result) == 0);
  Check(before.compare(before.size() - after.size(), after.size(), after) == 0);
  size_t sep = before.size() - after.size() - result.size();
  for (size_t i = result.size(); i < result.size() + sep; i++) Check(InSet(before[i], set));
  if (!run) Check(sep == 1);
  if (run && !after.empty()) Check(!InSet(after[0], set));
}

// Models the half-open range from first to end, clamped to the text. On "hello", -3 and 2 give
// "he", while 4 and 2 give an empty string.
std::string Clamped(const std::string& m, int first, int end) {
  int len = (int)m.size();
  first = first < 0 ? 0 : first > len ? len : first;
  end = end < first ? first : end > len ? len : end;
  return m.substr((size_t)first, (size_t)(end - first));
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  UseNullLogger();
  const _PoolInfo table[] = {{4, 30}, {8, 30}, {16, 30}, {32, 10}, {64, 10},
                             {128, 60}, {256, 4}, {512, 4}, {1024, 2}, {2048, 2}};
  MemMgr::init(table, 10);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Script s{data, size};
  std::string model = s.bytes(64);
  Data d(model.data(), (int)model.size());
  // A text that starts with NUL is expected to make an empty Data, while a NUL further in is kept.
  if (!model.empty() && model[0] == 0) model.clear();
  for (int step = 0; step < 64 && s.n; step++) {
    Check(S(d) == model);
    Check(d.c_str()[d.length()] == 0);
    std::string before = model;
    switch (s.byte() % 16) {
      case 0: {
        std::string more = s.bytes(40);
        d += Data(more);
        model += more;
        break;
      }
      case 1: {
        std::string set = s.set();
        bool notFound = false;
        Data r = d.parse(set.c_str(), &notFound);
        model = S(d);
        if (notFound) Check(r.length() == 0 && model == before);
        else CheckHead(before, S(r), model, set, true);
        break;
      }
      case 2: {
        std::string set = s.set();
        uint8_t flags = s.byte();
        bool notFound = false;
        Data r = d.parseOutsideQuotes(set.c_str(), flags & 1, flags & 2, &notFound);
        model = S(d);
        if (notFound) Check(r.length() == 0 && model == before);
        else CheckHead(before, S(r), model, set, true);
        break;
      }
      case 3: {
        std::string set = s.set();
        // Preset to a nonzero value, so "no match" is seen only if matchChar itself clears it.
        char matched = 'x';
        Data r = d.matchChar(set.c_str(), &matched);
        model = S(d);
        if (!matched) Check(r.length() == 0 && model == before);
        else CheckHead(before, S(r), model, std::string(1, matched), false);
        break;
      }
      case 4: {
        bool noLine = false;
        Data r = d.getLine(&noLine);
        model = S(d);
        if (noLine) {
          Check(r.length() == 0 && model == before);
        } else {
          std::string line = S(r);
          // Either line end is accepted, and the text after it must be left untouched.
          Check(before == line + "\n" + model || before == line + "\r\n" + model);
          Check(line.find('\n') == std::string::npos);
        }
        break;
      }
      case 5: {
        std::string sep = s.set();
        Data head("x"), replacement(s.bytes(8));
        bool replace = s.byte() & 1;
        int r = d.match(sep.c_str(), &head, replace, replacement);
        // Here the separator is matched as a whole string, not as a set. The expected codes are -1
        // for no match, -2 for a match at the very start and 0 for one further in.
        size_t at = before.find(sep);
        if (at == std::string::npos) {
          Check(r == -1 && S(d) == before);
        } else {
          Check(S(head) == before.substr(0, at) && r == (at ? 0 : -2));
          model = S(d);
          std::string replaced = S(replacement) + before.substr(at + sep.size());
          Check(model == before || (replace && model == replaced));
        }
        model = S(d);
        break;
      }
      case 6:
        d.removeLWS();
        // Each folded line end becomes two spaces and the length stays the same: "a\r\n b" ends up
        // with three spaces. The bound is written as i + 2 because size() - 2 would wrap on short
        // texts.
        for (size_t i = 0; i + 2 < model.size(); i++)
          if (model[i] == '\r' && model[i + 1] == '\n' && (model[i + 2] == ' ' || model[i + 2] == '\t'))
            model[i] = model[i + 1] = ' ';
        break;
      case 7: {
        // Both run from -8 to 71, so negative, reversed and too large ranges all occur.
        int first = s.number(80) - 8, end = s.number(80) - 8;
        std::string bytes = s.bytes(20);
        d.replace(first, end, bytes.data(), (int)bytes.size());
        int len = (int)model.size();
        int f = first < 0 ? 0 : first > len ? len : first;
        int e = end < f ? f : end > len ? len : end;
        model.replace((size_t)f, (size_t)(e - f), bytes);
        break;
      }
      case 8: {
        int first = s.number(80) - 8, end = s.number(80) - 8;
        if (s.byte() & 1) end = Data::npos;
        std::string sub = S(d.substring(first, end));
        bool toEnd = end == -1 || end == Data::npos;  // both mean the end of the text
        Check(sub == Clamped(model, first, toEnd ? (int)model.size() : end));
        break;
      }
      case 9: {
        int v = d.convertInt();
        // The text need not be a number, so only the trip from int to text and back is checked.
        Check(Data(v).convertInt() == v);
        double x = d.convertDouble();
        Data real(x, s.byte() % 20 - 2);
        Check(real.c_str()[real.length()] == 0);
        break;
      }
      case 10: {
        int pos = s.number((int)model.size() + 48) - 4;
        char c = (char)s.byte();
        d.setchar(pos, c);
        if (pos >= 0) {
          // Writing past the end fills the gap with zeros: position 5 in a text of 3 gives length
          // 6. Negative positions must change nothing.
          if ((size_t)pos >= model.size()) model.resize((size_t)pos + 1, 0);
          model[(size_t)pos] = c;
        }
        break;
      }
      case 11: {
        d.removeSpaces();
        size_t a = model.find_first_not_of(' ');
        model = a == std::string::npos ? "" : model.substr(a, model.find_last_not_of(' ') - a + 1);
        break;
      }
      case 12: {
        std::string needle = s.bytes(3);
        int start = s.number(80) - 8;
        int at = d.find(Data(needle.data(), (int)needle.size()), start);
        if (at != Data::npos) {
          // The upper bound also keeps the compare below from throwing. An empty needle, or one
          // starting with NUL, is checked for its position only.
          Check(at >= start && at <= (int)model.size());
          Check(model.compare((size_t)at, needle.size(), needle) == 0 || needle.empty() ||
                needle[0] == 0);
        }
        break;
      }
      case 13:
        d.erase();
        model.clear();
        break;
      case 14:
        if (model.size() > 2048) break;  // doubling: keep the texts small
        d += d;
        model += model;
        break;
      case 15: {
        Data copy(d);
        // Assigning a C string stops at the first NUL, so the model is cut the same way.
        d = copy.c_str();
        model = std::string(model.c_str());
        break;
      }
    }
  }
  // The loop compares at the start of a round, so the last operation is checked here.
  Check(S(d) == model);
  Check(d.c_str()[d.length()] == 0);
  return 0;
}
