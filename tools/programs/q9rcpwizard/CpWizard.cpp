/*
 * Turns a cadence number into a type, a type into its translated name or description, and raw
 * detection progress into the gauge's percentage; values outside 0 to 3 fall back to the unknown
 * type or text.
 */
#include "CpWizard.h"

#include "International.h"

namespace {

struct Kind {
  const char* name;
  const char* description;
};

const Kind kKinds[] = {
    {"Ocupa\347\343o", "Ocupa\347\343o (dial tone)"},
    {"Chamando", "Chamando (ringback)"},
    {"Ocupado", "Ocupado (busy)"},
    {"Ocupado r\341pido", "Ocupado r\341pido (fast busy)"},
};

const char* const kUnknown = "Desconhecido";

}  // namespace

ZCandenceType cadenceFromNumber(unsigned number) {
  return number <= 3 ? static_cast<ZCandenceType>(number) : zctUnknown;
}

std::string cadenceName(ZCandenceType type) {
  return ztxt(type >= 0 && type <= 3 ? kKinds[type].name : kUnknown);
}

std::string cadenceDescription(ZCandenceType type) {
  return ztxt(type >= 0 && type <= 3 ? kKinds[type].description : kUnknown);
}

unsigned detection_percent(unsigned base, int progress) {
  // A negative progress adds nothing. Base 50 with progress 60 gives 65; base 80 with progress 100
  // is cut from 105 to 99.
  const int step = progress / 4 < 25 ? progress / 4 : 25;
  const long percent = static_cast<long>(base) + (step > 0 ? step : 0);
  return percent > 99 ? 99 : static_cast<unsigned>(percent);
}
