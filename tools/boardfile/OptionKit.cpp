/*
 * Supplies the pieces that the section constructors combine: description texts, ready-made
 * restrictions and device-type tests. A constructor passes a text and a restriction to Add, which
 * wraps them in an Option and hands it to the section. The functions keep no state of their own.
 */
#include "OptionKit.h"

#include "International.h"
#include "encoder.h"

namespace Q9rOptions {
namespace kit {

// The translation is looked up with the ISO-8859-1 literal, so it has to come before the recoding.
std::string TR(const char* text) { return encoder::recode_env(encoder::ISO8859_1, ztxt(text)); }
std::string T(const char* text) { return ztxt(text); }
std::string R(const char* text) { return encoder::recode_env(encoder::ISO8859_1, text); }

Restriction OnOff() {
  return Restriction(Restriction::Text, Restriction::Single, booleanValue[0], booleanValue[1],
                     booleanValue[2]);
}

// booleanValue[2] stands where other lists pass nullptr, so it must remain the end marker.
Restriction OnOffOnly(int entry) {
  return Restriction(Restriction::Text, Restriction::Single, booleanValue[entry], booleanValue[2]);
}

Restriction Range(const char* unit, double minimum, double maximum, double step) {
  return Restriction(Restriction::Number, Restriction::Single, unit, minimum, maximum, step);
}

// The first text of a pair is shown and is what a default names; the second is stored.
// {"Entrante", "1"} shows Entrante and writes 1.
Restriction Pairs(std::initializer_list<std::pair<const char*, const char*>> pairs) {
  std::vector<std::pair<std::string, std::string>> list;
  for (const auto& pair : pairs) list.emplace_back(pair.first, pair.second);
  return Restriction(Restriction::Text, Restriction::Single, std::move(list));
}

Restriction Free() { return Restriction(Restriction::Text, Restriction::Single); }

// With 30 channels the range is 0 to 29. Zero needs its own case, since the unsigned 0 - 1 would
// wrap to 4294967295; an upper limit of -1 leaves the range empty.
Restriction ChannelList(unsigned int channels) {
  const double last = channels == 0 ? -1.0 : static_cast<double>(channels - 1);
  return Restriction(Restriction::Number, Restriction::Multiple, "", 0, last, 1);
}

void Add(Section& section, const char* name, const std::string& description,
         const std::string& defaultValue, const Restriction& restriction) {
  section.add(Option(name, description, defaultValue, restriction));
}

void AddBeep(Section& s) {
  Add(s, "FrequenciaBeep", TR("Frequ\352ncia para gera\347\343o de beep"), "1209",
      Restriction(Restriction::Text, "Hz", Restriction::Single, "425", "697", "770", "852", "941",
                  "1100", "1209", "1336", "1477", "1633", nullptr));
  Add(s, "DuracaoBeep", TR("Dura\347\343o do beep gerado"), "256", Range("ms", 16, 1024, 8));
  Add(s, "VolumeBeep", TR("Volume do beep gerado (multiplicador)"), "1,0",
      Restriction(Restriction::Text, Restriction::Single, "0,1", "0,2", "0,3", "0,4", "0,5",
                  "0,6", "0,7", "0,8", "0,9", "1,0", "1,1", "1,2", "1,3", "1,4", "1,5", "1,6",
                  "1,7", "1,8", "1,9", nullptr));
}

bool IsUsbGsm(ZDeviceType type) { return type == zdtGSMUSB || type == zdtGSMUSBHvx; }

bool IsE1Family(ZDeviceType type) {
  return type == zdtE1 || type == zdtE1GW || type == zdtE1IP || type == zdtE1Hvx ||
         type == zdtE1FXSHvx;
}

}  // namespace kit
}  // namespace Q9rOptions
