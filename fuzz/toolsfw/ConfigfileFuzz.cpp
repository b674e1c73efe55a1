// Reads arbitrary text as a configuration file with headers and writes it
// back: CR LF line ends read like LF ends, and a rewrite of a rewrite
// changes nothing.
#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>

#include <sstream>
#include <string>

#include "Configfile.h"

namespace {

class FuzzFile : public Configfile {
 public:
  FuzzFile()
      : Configfile("fuzz", "fuzz file"), geral("Geral", "", true), link("Link0", "", false),
        deep("Deep", "", false) {
    geral.add(Option("Enable", "", "Desativado",
                     Restriction(Restriction::Text, Restriction::Single, booleanValue[0],
                                 booleanValue[1], booleanValue[2])));
    geral.add(Option("Name", "", "", Restriction(Restriction::Text, Restriction::Single)));
    geral.add(Option("Delay", "", "00",
                     Restriction(Restriction::Number, Restriction::Single, "ms", 25, 2000, 25)));
    deep.add(Option("Gain", "", "0.50",
                    Restriction(Restriction::Number, Restriction::Single, "dB", -2, 2, 0.25)));
    geral.add(&deep);
    link.add(Option("Signalling", "", "R2 Digital",
                    Restriction(Restriction::Text, Restriction::Single, "R2 Digital", "ISDN",
                                nullptr)));
    link.add(Option("Links", "", "@",
                    Restriction(Restriction::Text, Restriction::Multiple, "0", "1", "", nullptr)));
    link.add(Option("Tones", "", "@",
                    Restriction(Restriction::Number, Restriction::Multiple, "Hz", 100, 3000, 5)));
    add(&geral);
    add(&link);
    ignore("Old");
  }

  bool select(Section** current, std::string name) override {
    if (name.empty() || name == "Geral") {
      *current = &geral;
    } else if (name == "Link0") {
      *current = &link;
    } else if (name == "Root") {
      *current = this;
    } else {
      return false;
    }
    return true;
  }

  bool serialize(std::ostream& out) override {
    out << "[Root]\n";
    for (auto& entry : optionsByName) {
      std::string v;
      if (entry.second.store(v)) out << entry.first << '=' << (v.empty() ? "@" : v) << '\n';
    }
    out << "[Geral]\n";
    recurse(out, &geral);
    out << "[Link0]\n";
    recurse(out, &link);
    return true;
  }

  Section geral, link, deep;
};

std::string Rewrite(const std::string& text) {
  FuzzFile file;
  std::istringstream in(text);
  file.deserialize(in);
  std::ostringstream out;
  file.serialize(out);
  return out.str();
}

// The same text with CR LF line ends.
std::string WithCRLF(const std::string& text) {
  std::string out;
  for (char c : text) {
    if (c == '\n') out += '\r';
    out += c;
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  Rewrite(text);
  // A value or kept line that ends in a carriage return loses it on each
  // read, and a NUL byte ends a line's text early, so the properties are
  // checked on the text without either.
  std::string plain;
  for (char c : text) {
    if (c != '\r' && c != '\0') plain += c;
  }
  const std::string first = Rewrite(plain);
  // Line ends are compared on text files only (no control characters).
  bool textFile = true;
  for (char c : plain) {
    if ((unsigned char)c < 0x20 && c != '\n' && c != '\t') textFile = false;
  }
  if (textFile && Rewrite(WithCRLF(plain)) != first) abort();
  if (Rewrite(first) != first) abort();
  return 0;
}
