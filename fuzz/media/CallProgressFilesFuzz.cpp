// The cadence file zcp.cfg and the answer settings zcinfo.cfg of any
// content, read from the configuration folder: a refused file is an
// exception, and what was read stays within its bounds.
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <string>

#include "ZCadence.h"
#include "ZCallAnalyzer.h"
#include "ZCallProgressConfig.h"
#include "ZException.h"
#include "ZHostSystem.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const std::string folder = [] {
    std::string f = ZHostSystem::SystemPath("/etc/tarvo/config/");
    for (size_t at = 1; (at = f.find('/', at)) != std::string::npos; ++at) mkdir(f.substr(0, at).c_str(), 0755);
    return f;
  }();
  for (const char* name : {"zcp.cfg", "zcinfo.cfg"}) {
    FILE* f = fopen((folder + name).c_str(), "w");
    if (!f) return 0;
    fwrite(data, 1, size, f);
    fclose(f);
  }
  ZCallProgressConfig config;
  try {
    config.LoadFile((folder + "zcp.cfg").c_str(), false);
  } catch (ZBaseException* e) {
    delete e;
  }
  if (config.GetCadenceCount() < 0 || config.GetCadenceCount() > ZCallProgressConfig::kMaxCadences) abort();
  for (ZCadence** c = config.GetCadences(); *c; ++c)
    if ((*c)->Count > ZCadence::kMaxIntervals) abort();
  ZCallInfoSettings settings;
  settings.Load();
  if (settings.analysisTimeOut < 2000) abort();
  return 0;
}
