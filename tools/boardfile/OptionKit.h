// Shared pieces of the option declarations: description texts, the common
// restrictions and the device-type groups.
#pragma once

#include <initializer_list>
#include <string>
#include <utility>

#include "Section.h"
#include "q9r.h"

namespace Q9rOptions {
namespace kit {

// Descriptions are ISO-8859-1 literals: translated and recoded to the
// terminal's encoding (TR), only translated (T), only recoded (R).
std::string TR(const char* text);
std::string T(const char* text);
std::string R(const char* text);

Restriction OnOff();
// A pair list of one entry of booleanValue (0 "Ativado", 1 "Desativado").
Restriction OnOffOnly(int entry);
Restriction Range(const char* unit, double minimum, double maximum, double step);
Restriction Pairs(std::initializer_list<std::pair<const char*, const char*>> pairs);
Restriction Free();
// Channel numbers 0 to channels - 1; none offered for 0 channels.
Restriction ChannelList(unsigned int channels);

void Add(Section& section, const char* name, const std::string& description,
         const std::string& defaultValue, const Restriction& restriction);

// The beep options of the audio and tone sections.
void AddBeep(Section& section);

bool IsUsbGsm(ZDeviceType type);   // 14, 15
bool IsE1Family(ZDeviceType type); // 0, 4, 6, 7, 16

}  // namespace kit
}  // namespace Q9rOptions
