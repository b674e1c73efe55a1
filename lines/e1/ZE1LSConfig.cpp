/*
 * Reads the timing and signalling options for three kinds of line from one configuration file. Get
 * loads the file and lets Parse build the values once for each kind, then hands out references to
 * the stored result. Parse brings out-of-range times back to usable values.
 */
#include "ZE1LSConfig.h"

#include <mutex>
#include <string>

#include "Q9RConfigReader.h"
#include "ZHostSystem.h"
#include "ZMonitor.h"

const char* const ZE1LSConfig::kFileName = "ze1ls.cfg";

namespace {

// A time option in ms; a negative value takes the default.
uint32_t Ms(ZConfigReader& r, const char* key, int def) {
  const int v = r.GetIntDef(key, def);
  return static_cast<uint32_t>(v < 0 ? def : v);
}

void Warn(const char* text) {
  // Without a monitor the warning is dropped.
  if (Monitor) Monitor->Warning("%s", text);
}

}  // namespace

ZE1LSConfig ZE1LSConfig::Parse(ZConfigReader& r, Kind kind) {
  ZE1LSConfig c;
  if (kind == kE1LC) {
    const int flash = r.GetIntDef("FlashTime", 400);
    // Both limits are allowed values: 200 and 600 pass unchanged, 150 becomes 200 and 700 becomes
    // 600.
    if (flash < 200) {
      Warn("Tempo de pulso de Flash para protocolo E1 LC menor que 200 ms. Assumindo 200 ms.");
      c.FlashTime = 200;
    } else if (flash > 600) {
      Warn("Tempo de pulso de Flash para protocolo E1 LC maior que 600 ms. Assumindo 600 ms.");
      c.FlashTime = 600;
    } else {
      c.FlashTime = static_cast<uint32_t>(flash);
    }
    return c;
  }
  c.FlashTime = Ms(r, "FlashTime", 500);
  // The remaining options keep the defaults of the struct for this kind.
  if (kind == kEL7) return c;
  c.UseAddressSignaling = r.GetBoolDef("UseAddressSignaling", true);
  c.UseAnswerSupervision = r.GetBoolDef("UseAnswerSupervision", true);
  c.UseFarEndDisconnect = r.GetBoolDef("UseFarEndDisconnect", true);
  c.ShortSignalingTime = Ms(r, "ShortSignalingTime", 0);
  c.LongSignalingTime = Ms(r, "LongSignalingTime", 300);
  // The short time must stay below the long one: 300 against 300 is reset to 0, while 299 is kept.
  if (c.ShortSignalingTime >= c.LongSignalingTime) c.ShortSignalingTime = 0;
  c.AbandonTime = Ms(r, "AbandonTime", 5000);
  c.ReleaseTime = Ms(r, "ReleaseTime", 1500);
  return c;
}

const ZE1LSConfig& ZE1LSConfig::Get(Kind kind) {
  static std::once_flag once[kKinds];
  static ZE1LSConfig values[kKinds];
  // An unknown kind is served with the line-side values, which keeps the index within both arrays.
  const int k = kind >= 0 && kind < kKinds ? kind : kLineSide;
  // Concurrent first callers wait here until the values are stored.
  std::call_once(once[k], [k] {
    Q9RConfigReader r;
    const std::string path = ZHostSystem::SystemPath("/etc/tarvo/config/") + kFileName;
    try {
      r.LoadFile(path.c_str(), true);
    } catch (ZBaseException* e) {
      // An unreadable file leaves every option at its default.
      delete e;
    }
    values[k] = Parse(r, static_cast<Kind>(k));
  });
  return values[k];
}
