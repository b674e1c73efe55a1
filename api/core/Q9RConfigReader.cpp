/*
 * Turns configuration errors into exceptions and warnings into log lines, naming the device if one
 * is set, and builds the system settings on that reader. The ZSystemConfig constructor loads its
 * files in a fixed order and copies values into members.
 */
#include "Q9RConfigReader.h"

#include <string.h>

#include <string>

#include "ZBoardDevice.h"
#include "ZCallProgressConfig.h"
#include "ZException.h"
#include "ZHostSystem.h"
#include "ZLogger.h"

ZLogger* Q9RConfigReader::ConfigLogger() {
  static ZLogger* logger = new ZLogger(zlsSystem, -1, "CONFIG", "config", 8);
  return logger;
}

void Q9RConfigReader::ThrowException(const char* text) {
  if (mDevice) throw new ZException(mDevice->GetDeviceIndex(), 6, text);
  throw new ZException(6, text);
}

void Q9RConfigReader::ThrowWarning(const char* text) {
  if (mDevice)
    ConfigLogger()->LogDev(zllWarning, mDevice->GetDeviceIndex(), "%s", text);
  else
    ConfigLogger()->Warning("%s", text);
}

// Exceptions are thrown as heap pointers, so the catcher has to free them.
void Q9RConfigReader::FreeException(ZBaseException* e) { delete e; }

ZSystemConfig::ZSystemConfig(bool voip)
    : mCtBusClock(0), mAnswerTime(0), mVoiceAnswerTime(0), mRingsForNotification(1),
      mVoiceValidationTime(80), mCallProgress(new ZCallProgressConfig()), mStartBlocked(false), mCountry(0) {
  const std::string dir = ZHostSystem::SystemPath("/etc/tarvo/config/");
  if (voip) LoadFile((dir + "zvoip.cfg").c_str(), true);
  // Read before zsystem.cfg is loaded, so without voip this is false.
  mStartBlocked = GetBoolDef("IniciaBloqueado", false);
  LoadFile((dir + "zsystem.cfg").c_str(), true);
  const char* boards = GetStringDef("CTbusBoardList", "@");
  // "@" marks an absent list; the clock then stays 0 and its key is not required.
  if (boards[0] != '@') {
    GetFieldList("CTbusBoardList", &mCtBusBoards);
    mCtBusClock = GetInteger("CTbusClock");
  }
  mCountry = GetIntDef("PaisPadraoMFC", 0);
  mCallProgress->LoadFile((dir + "zcp.cfg").c_str(), true);
  // Scaled by 1000: the default 90 becomes 90000.
  mAnswerTime = mCallProgress->GetIntDef("TempoAtendimento", 90) * 1000;
  mVoiceAnswerTime = mCallProgress->GetIntDef("TempoVozAtendimento", 160);
  mRingsForNotification = mCallProgress->GetIntDef("NumeroRingsParaNotificao", 1);
}

ZSystemConfig::~ZSystemConfig() {
  mCtBusBoards.Clear();
  Clear();
}
