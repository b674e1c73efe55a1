// "zcp.cfg" of arbitrary bytes through the engine's loading; a file that
// loads is saved, and the saved file loads again to the same cadences.
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <string>

#include "ZHostSystem.h"
#include "ZPWizard.h"

namespace {

std::string Registry() {
  std::string out;
  for (unsigned i = 0; i < ZCadency::Count(); ++i) {
    ZCadency* c = ZCadency::GetCadency(i);
    out += c->id + std::to_string(c->type) + ":" + c->ToString() + ";";
  }
  return out;
}

void Forget(ZPWizard& w) {
  while (ZCadency::Count()) ZCadency::RemoveCadency(0);
  while (w.settings->Count()) w.DeleteConfig(0);
  w.config.Clear();
  w.previous.Clear();
}

// Loads the file; false when the engine refused it.
bool Load(ZPWizard& w) {
  Forget(w);
  try {
    w.ConfigLoad();
    w.LoadListFromConfig();
    return true;
  } catch (ZBaseException* e) {
    delete e;
    return false;
  }
}

ZPWizard& Engine() {
  static ZPWizard* w = [] {
    mkdir(ZHostSystem::SystemPath("/etc").c_str(), 0755);
    mkdir(ZHostSystem::SystemPath("/etc/tarvo").c_str(), 0755);
    return new ZPWizard;
  }();
  return *w;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  ZPWizard& w = Engine();
  if (FILE* f = fopen(w.configPath.c_str(), "wb")) {
    fwrite(data, 1, size, f);
    fclose(f);
  }
  if (!Load(w)) return 0;
  w.FillWorkingList();
  w.CommitWorkingList(true);
  const std::string before = Registry();
  try {
    w.SaveListToFile();
  } catch (ZBaseException* e) {
    delete e;
    return 0;
  }
  if (!Load(w)) abort();
  if (Registry() != before) abort();
  return 0;
}
