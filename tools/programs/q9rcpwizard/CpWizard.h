// The cadence wizard's kinds of cadence and their texts, and the percent
// its gauge shows.
#pragma once

#include <string>

#include "ZCadency.h"

ZCandenceType cadenceFromNumber(unsigned number);
// Translated, not recoded (ISO 8859-1): the name is the one stored in
// "zcp.cfg".
std::string cadenceName(ZCandenceType type);
std::string cadenceDescription(ZCandenceType type);
// The gauge while a kind is measured: base + progress / 4 (at most 25),
// never 100 before the success.
unsigned detection_percent(unsigned base, int progress);
