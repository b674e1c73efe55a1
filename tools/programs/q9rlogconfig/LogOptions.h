// The option tree of "zlog.cfg": one section per log class, each with the
// on/off switch "Value" and one on/off option per kind of trace line. Every
// option starts "Desativado" (stored "false").
#pragma once

#include "Section.h"

class LogOptions : public Section {
 public:
  struct ZLogger : Section { ZLogger(); };
  struct Q9R : Section { Q9R(); };
  struct IntfQ9R : Section { IntfQ9R(); };
  struct IntfQ9R_C : Section { IntfQ9R_C(); };
  struct ISDN : Section { ISDN(); };
  struct R2 : Section { R2(); };
  struct Firmware : Section { Firmware(); };
  struct Audio : Section { Audio(); };
  struct SS7 : Section { SS7(); };
  struct SIP : Section { SIP(); };
  struct GSM : Section { GSM(); };
  struct Timer : Section { Timer(); };

  LogOptions();
  // The subsection entries point at the members: never copied or moved.
  LogOptions(const LogOptions&) = delete;
  LogOptions& operator=(const LogOptions&) = delete;

  // The section names in declaration order (the order the file is written).
  static const char* const kSections[12];

 private:
  ZLogger mZLogger;
  Q9R mQ9R;
  IntfQ9R mIntfQ9R;
  IntfQ9R_C mIntfQ9R_C;
  ISDN mISDN;
  R2 mR2;
  Firmware mFirmware;
  Audio mAudio;
  SS7 mSS7;
  SIP mSIP;
  GSM mGSM;
  Timer mTimer;
};
