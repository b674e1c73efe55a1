/*
 * Reads a board's configuration sections and turns them into the binary messages that set up its
 * E1 links and CT bus. Load comes first: it settles the board's bus role and fills one reader per
 * link plus a general one. Send then runs the MakeCommand builders, which take their values from
 * those readers, note some of them in the link records and hand the bytes to the device. CRC4
 * follows later from a timer. The bus flag and the master's index are static, so loading one board
 * influences the next, and configuration errors leave as thrown ZException pointers.
 */
#include "ZE1Config.h"

#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <string>

#include "Q9RGlobals.h"
#include "TimerManager.h"
#include "ZDevice.h"
#include "ZDeviceList.h"
#include "ZE1Device.h"
#include "ZException.h"
#include "ZH100.h"
#include "ZHostSystem.h"
#include "ZISDNManager.h"
#include "ZInterface.h"
#include "ZMonitor.h"

// An alias, not a copy: setting it here sets the flag in ZH100 too.
bool& ZE1Config::CTbusActive = ZH100::E1CTbusActive;
// Negative means that no board has claimed the master role yet.
int ZE1Config::MasterDevId = -1;

namespace {

const char kLinkDisabled[] = "         - Link disabled";
const char kLinkEnabled[] = "         - Link enabled";

// ISO-8859-1 lower case.
unsigned char Fold(unsigned char c) {
  if (c >= 'A' && c <= 'Z') return static_cast<unsigned char>(c + 32);
  // Covers the accented capitals, 32 below their lower case: 0xC1 becomes 0xE1. 0xD7 is the
  // multiplication sign and has no lower case.
  if (c >= 0xC0 && c <= 0xDE && c != 0xD7) return static_cast<unsigned char>(c + 32);
  return c;
}

// The terminator is compared like any other character, so texts of different length differ and
// neither is read past its end.
bool SameText(const char* a, const char* b) {
  for (;; ++a, ++b) {
    if (Fold(static_cast<unsigned char>(*a)) != Fold(static_cast<unsigned char>(*b))) return false;
    if (!*a) return true;
  }
}

struct SignalingName {
  const char* text;
  ZSignaling value;
};

// Several spellings may share one value. Accented names are single ISO-8859-1 bytes, so a file
// saved in UTF-8 matches only the unaccented spellings.
const SignalingName kSignalingNames[] = {
    {"R2 Digital", zsigR2Digital},
    {"E+M Cont\355nua", zsigContinuousEM},
    {"E+M Pulsada", zsigPulsedEM},
    {"CAS DTMF", zsigUserR2Digital},
    {"R2 DTMF", zsigUserR2Digital},
    {"CAS Aberto", zsigOpenCAS},
    {"R2 Aberto", zsigOpenR2},
    {"CCS Aberto", zsigOpenCCS},
    {"RDSI", zsigPRI_EndPoint},
    {"RDSI Usu\341rio", zsigPRI_EndPoint},
    {"RDSI Usuario", zsigPRI_EndPoint},
    {"FXS", zsigAnalogTerminal},
    {"RDSI Rede", zsigPRI_Network},
    {"RDSI Passivo", zsigPRI_Passive},
    {"Line Side", zsigLineSide},
    {"Line Side Usu\341rio", zsigLineSide},
    {"Line Side Usuario", zsigLineSide},
    {"CAS EL7", zsigCAS_EL7},
    {"E1 LC", zsigE1LC},
};

bool IsE1Family(int type) {
  switch (type) {
    case zdtE1:
    case zdtPR:
    case zdtE1GW:
    case zdtE1IP:
    case zdtE1Hvx:
    case zdtFXS:
    case zdtFXSHvx:
    case zdtE1FXSHvx:
      return true;
    default:
      return false;
  }
}

bool IsIsdn(int s) { return ZISDNManager::IsISDNSignaling(s); }

// High byte first, low 16 bits only: 24000 is written as 0x5D 0xC0.
void Put16(uint8_t* p, int value) {
  p[0] = static_cast<uint8_t>((value >> 8) & 0xFF);
  p[1] = static_cast<uint8_t>(value & 0xFF);
}

// value / 5, or fallback when value is 0.
int Div5(int value, int fallback) { return value == 0 ? fallback : value / 5; }
// value * 200, or fallback when value is 0.
int Times200(int value, int fallback) { return value == 0 ? fallback : static_cast<int>(static_cast<unsigned>(value) * 200u); }

// The cap keeps the later multiplication by 200 within 16 bits: 160 gives 32000. Zero stands for
// the default of 90.
int ClampAnswer(int value) {
  if (value == 0) return 90;
  return value > 160 ? 160 : value;
}

int TonesValue(double value, int fallback) {
  if (value == 0.0) return fallback;
  return static_cast<int>(value * 200.0);
}

// "@" is also the value the lookups here use for an absent key, so a link without a signalling
// entry counts as disabled.
bool Disabled(const char* text) { return SameText(text, "Desativado") || strcmp(text, "@") == 0; }

}  // namespace

ZE1Config::ZE1Config()
    : mCtBusRole(0),
      mLinkReaders{new ZE1SectionReader(), new ZE1SectionReader()},
      mSignaling{zsigInactive, zsigInactive},
      mSerial{0},
      mDeviceIndex(-1),
      mSystemConfig(nullptr),
      mCtBusListed(false),
      mDevice(nullptr) {}

ZE1Config::~ZE1Config() {
  // The readers are created in the constructor and belong to this object.
  delete mLinkReaders[0];
  delete mLinkReaders[1];
}

void ZE1Config::Warn(const char* format, ...) {
  char text[1024];
  va_list args;
  va_start(args, format);
  vsnprintf(text, sizeof text, format, args);
  va_end(args);
  // The finished text is passed through "%s" so that a percent sign inside it is not taken as a
  // format again. Without a monitor the warning is dropped.
  if (Monitor) Monitor->Warning(mDeviceIndex, mDevice ? mDevice->GetSignalingDspIndex() : 0, "%s", text);
}

// Load and Send both begin here, so the readers and later warnings refer to the board at hand.
// mSystemConfig stays null when there is no device list, and its users have to test for that.
void ZE1Config::CopyDevice(ZDevice* device) {
  mDevice = device;
  mDeviceIndex = device->GetDeviceIndex();
  snprintf(mSerial, sizeof mSerial, "%s", device->GetName());
  ZDeviceList* list = Q9R::DeviceList.load();
  mSystemConfig = list ? list->GetSysCfg() : nullptr;
  if (mSystemConfig) {
    mSystemConfig->SetDevice(device);
    mSystemConfig->CtBusBoards().SetDevice(device);
  }
  mGeneral.SetDevice(device);
  mLinkReaders[0]->SetDevice(device);
  mLinkReaders[1]->SetDevice(device);
}

ZE1SectionReader* ZE1Config::Reader(int link) { return mLinkReaders[link == 0 ? 0 : 1]; }

// Unlike Reader, which takes any non-zero link as link 1, this returns null for an unknown link.
Q9RConfigReader* ZE1Config::GetLinkReader(int link) {
  return link == 0 || link == 1 ? mLinkReaders[link] : nullptr;
}

ZLink* ZE1Config::Link(int link) {
  // Lets the builders write without a null test when the device has no such link record. The
  // scratch record is zeroed on each fallback, so nothing stored in it lasts until the next call.
  static thread_local ZLink scratch;
  ZE1Device* e1 = dynamic_cast<ZE1Device*>(mDevice);
  ZLink* record = e1 ? e1->GetLink(link) : nullptr;
  if (record) return record;
  memset(&scratch, 0, sizeof scratch);
  return &scratch;
}

void ZE1Config::Load(ZDevice* device, ZE1ConfigType type) {
  CopyDevice(device);
  const int deviceType = device->GetDeviceType();
  bool listed = false;
  if (mSystemConfig) {
    const char* boards = mSystemConfig->GetStringDef("CTbusBoardList", "@");
    // A board is listed only if the list key exists and its own serial is in the board list. One
    // listed board marks the bus active for all.
    if (strcmp(boards, "@") != 0 && mSystemConfig->CtBusBoards().ValueExists(mSerial)) {
      listed = true;
      CTbusActive = true;
    }
  }
  mCtBusListed = listed;
  if (!listed) {
    // These types count as bus members even when unlisted and take role 0. Other unlisted boards
    // get role 1 and stay outside, which makes MakeCommand50 use its default values.
    if (deviceType == zdtConf || deviceType == zdtGWIP || deviceType == zdtFXS) {
      mCtBusListed = true;
      mCtBusRole = 0;
    } else {
      if (CTbusActive) Warn("%s", "Board setup as CTBus master because it is not listed as connected to the bus.");
      mCtBusRole = 1;
    }
  } else {
    const std::string master = mSystemConfig->GetStringDef("CTbusMaster", "@");
    const std::string secondary = mSystemConfig->GetStringDef("CTbusSecMaster", "@");
    if (master == mSerial) {
      // The first board to claim the role keeps it, and may claim it again on a reload. With board
      // 2 as master, board 3 gets a warning and role 0.
      if (MasterDevId < 0 || MasterDevId == mDeviceIndex) {
        mCtBusRole = 1;
        MasterDevId = mDeviceIndex;
        ZH100::MasterDevice = mDeviceIndex;
      } else {
        Warn("Board %d is already the bus master.", MasterDevId);
        mCtBusRole = 0;
      }
    } else if (secondary == mSerial) {
      mCtBusRole = 2;
      ZH100::SecMasterDevice = mDeviceIndex;
    } else {
      mCtBusRole = 0;
    }
  }
  // Comes after the choice above because it overrides it: an FXS board keeps role 0 whatever the
  // configuration names it.
  if (deviceType == zdtFXS) mCtBusRole = 0;
  device->SetCtBusMember(mCtBusListed);
  if (ZH100* h = static_cast<ZH100*>(device->GetH100())) h->SetRole(mCtBusRole);
  const std::string file = device->GetConfigFileName();
  // The bus role above is settled for every device type; the link and general sections are read
  // for the E1 family alone.
  if (!IsE1Family(deviceType)) return;
  // On this type both links take their settings from "Link0", which is why MakeCommand21 numbers
  // its channel keys from 0 for either link.
  const bool passive = deviceType == zdtPR;
  switch (type) {
    case zectLink0:
      LoadSection(file.c_str(), "Link0", mLinkReaders[0]);
      break;
    case zectLink1:
      LoadSection(file.c_str(), passive ? "Link0" : "Link1", mLinkReaders[1]);
      break;
    case zectAll:
      LoadSection(file.c_str(), "Link0", mLinkReaders[0]);
      LoadSection(file.c_str(), passive ? "Link0" : "Link1", mLinkReaders[1]);
      LoadSection(file.c_str(), "Geral", &mGeneral);
      break;
    default:
      Warn("Configuration object type is invalid: %i", static_cast<int>(type));
      break;
  }
}

void ZE1Config::Send(ZDevice* device, ZE1ConfigType type) {
  CopyDevice(device);
  switch (type) {
    case zectCommon:
      device->ConfigCommon(&mGeneral);
      break;
    case zectAll: {
      const int links = device->GetLinkCount();
      // Tests the signalling already stored in the link record, before the builders run; links
      // marked as SIP are passed over.
      if (links >= 1 && Link(0)->Signaling != zsigSIP) SendLink(device, 0);
      if (links >= 2 && Link(1)->Signaling != zsigSIP) SendLink(device, 1);
      Send(device, zectCommon);
      Send(device, zectCTbus);
      break;
    }
    case zectCTbus: {
      const int model = device->GetSubType();
      // These two models get no CT bus messages at all.
      if (device->GetDeviceType() == zdtPR && (model == 2 || model == 3)) break;
      uint8_t values[15];
      MakeCommand50(values);
      for (int i = 0; i < 15; ++i) {
        // Each of the 15 values travels in its own three-byte message: code, position, value.
        const uint8_t m[3] = {0x50, static_cast<uint8_t>(i), values[i]};
        Send(m, 3);
      }
      break;
    }
    case zectLink0:
    case zectLink1:
      // The type doubles as the link number, and SendLink casts it back, so zectLink0 and
      // zectLink1 have to stay 0 and 1.
      SendLink(device, type);
      break;
  }
}

void ZE1Config::SendLink(ZDevice* device, int link) {
  if (!IsE1Family(device->GetDeviceType()) || Disabled(Reader(link)->GetString("Sinalizacao"))) {
    if (Monitor) Monitor->AddToLinkLog(mDeviceIndex, link, kLinkDisabled);
    return;
  }
  // Firmware uploaded in this start, or a reconfiguration of a started
  // device (the start configuration clears the started flag first).
  const bool full = !device->IsFirmwareRunning() || device->IsStarted();
  const ZE1ConfigType which = static_cast<ZE1ConfigType>(link);
  // Byte 0 holds the code, byte 1 the link, and the builder's part starts at byte 2. The length a
  // builder returns includes those two bytes; 0 means there is nothing to send.
  uint8_t buffer[99] = {0};
  buffer[1] = static_cast<uint8_t>(link);
  ZLink* record = Link(link);
  struct Builder {
    uint8_t code;
    int (ZE1Config::*make)(ZE1ConfigType, uint8_t*);
    bool always;  // also sent on a warm start when not empty
    uint8_t* copy;  // the link record's copy, from the link byte on
    size_t size;
  };
  // The order matters: 0x22 and 0x20 store the signalling in the link record, and MakeCommand21
  // reads it from there.
  const Builder builders[] = {{0x22, &ZE1Config::MakeCommand22, false, nullptr, 0},
                              {0x2A, &ZE1Config::MakeCommand2A, false, record->Config2A, sizeof record->Config2A},
                              {0x2B, &ZE1Config::MakeCommand2B, false, record->Config2B, sizeof record->Config2B},
                              {0x20, &ZE1Config::MakeCommand20, true, record->Config20, sizeof record->Config20},
                              {0x21, &ZE1Config::MakeCommand21, true, record->Config21, sizeof record->Config21}};
  for (const Builder& b : builders) {
    buffer[0] = b.code;
    // Bytes a builder does not set must go out as 0, not as leftovers of the longer message before
    // it.
    memset(buffer + 2, 0, sizeof buffer - 2);
    // Runs on a warm start too, even for messages that are then not sent, because the builders and
    // the copy below refresh the link record.
    const int length = (this->*b.make)(which, buffer + 2);
    if (b.copy && length > 0) memcpy(b.copy, buffer + 1, b.size);
    if (full || b.always) Send(buffer, length);
  }
  // The context holds plain numbers instead of a pointer, so there is nothing to free and the
  // callback looks the device up again when it fires.
  if (full)
    TimerManager::instance()->startTimer(
        20, CRC4Context(mDeviceIndex, device->GetSignalingDspIndex(), link, Reader(link)->GetBoolDef("CRC4", false)),
        SendCRC4ConfigCallBack);
  if (Monitor) Monitor->AddToLinkLog(mDeviceIndex, link, kLinkEnabled);
}

void ZE1Config::Send(const uint8_t* message, int length) {
  if (length <= 0 || !mDevice) return;
  // Codes 0x33 and 0x34 go to DSP 1, all others to DSP 0, which includes every code built in this
  // class apart from CRC4.
  const unsigned char dsp = message[0] == 0x33 || message[0] == 0x34 ? 1 : 0;
  mDevice->SendRawCommand(dsp, message, static_cast<unsigned char>(length));
}

// Bytes, high first: 0x55, device index, DSP, link << 1 | CRC4 flag.
void* ZE1Config::CRC4Context(int device, int dsp, int link, bool crc4) {
  // Device 2, DSP 0, link 1 with CRC4 on gives 0x55020003. The value needs 32 bits, so it fits a
  // pointer on 32-bit systems too; device and DSP get one byte each.
  const uintptr_t v = (uintptr_t{0x55} << 24) | (uintptr_t{static_cast<uint8_t>(device)} << 16) |
                      (uintptr_t{static_cast<uint8_t>(dsp)} << 8) | (static_cast<uintptr_t>(link & 1) << 1) |
                      (crc4 ? 1u : 0u);
  return reinterpret_cast<void*>(v);
}

void ZE1Config::SendCRC4ConfigCallBack(void* context) {
  const uintptr_t v = reinterpret_cast<uintptr_t>(context);
  // Ignores a context that CRC4Context did not build.
  if ((v >> 24 & 0xFF) != 0x55) return;
  const uint8_t message[3] = {0x55, static_cast<uint8_t>(v >> 1 & 1), static_cast<uint8_t>(v & 1)};
  ZDeviceList* list = Q9R::DeviceList.load();
  // The device may be gone by the time the timer fires; then, or while the monitor is stopping,
  // nothing is sent.
  ZDevice* device = list ? list->Get(static_cast<int>(v >> 16 & 0xFF)) : nullptr;
  if (device && !(Monitor && Monitor->IsStopping()))
    device->SendRawCommand(static_cast<unsigned char>(v >> 8 & 0xFF), message, 3);
}

ZSignaling ZE1Config::GetSignaling(int link) {
  if (link != 0 && link != 1) return zsigInactive;
  // Once a name is recognised its value is kept and the reader is not asked again. An unknown name
  // is not kept, so it is looked up on each call.
  if (mSignaling[link] != zsigInactive) return mSignaling[link];
  const char* text = mLinkReaders[link]->GetString("Sinalizacao");
  for (const SignalingName& n : kSignalingNames) {
    if (SameText(text, n.text)) {
      mSignaling[link] = n.value;
      return n.value;
    }
  }
  return zsigInactive;
}

int ZE1Config::GetEchoLocation(ZDevice* device) {
  // The setting counts only with an active CT bus or on an FXS board; otherwise the answer is 0.
  // It comes from the general section, which Load reads for zectAll.
  if (CTbusActive || (device && device->GetDeviceType() == zdtFXS)) return mGeneral.GetIntDef("LocalCanceladorEco", 0);
  return 0;
}

bool ZE1Config::GetZ2E1AdditionalVoIP(ZDevice* device) {
  if (!device || device->GetDeviceType() != zdtE1) return false;
  return mGeneral.GetBoolDef("Enable2E1475VoIP", false);
}

void ZE1Config::LoadFile(const char* path, Q9RConfigReader* reader) { reader->LoadFile(path, false); }

void ZE1Config::LoadSection(const char* path, const char* section, ZE1SectionReader* reader) {
  // ReadSection throws the format and read errors itself but returns a missing file as a result,
  // which becomes an exception here.
  if (ReadSection(path, section, reader, mDeviceIndex, "Invalid section in the configuration file.[%s]",
                  "Error reading configuration file.[%s]") == zsrNotOpened) {
    char text[1024];
    snprintf(text, sizeof text, "Configuration file not found.[%s]", path);
    throw new ZException(mDeviceIndex, 6, text);
  }
}

// Reads the first section with the given name, ignoring case, and stops at the next header. If the
// section does not exist, the reader receives no entries and the result is still zsrLoaded.
ZE1Config::ZSectionResult ZE1Config::ReadSection(const char* path, const char* section, ZE1SectionReader* reader,
                                                 int device, const char* invalidSection, const char* readError) {
  FILE* f = fopen(path, "r");
  if (!f) return zsrNotOpened;
  reader->SetConfigFileName(path);
  // Closes the file before throwing and does not return, so the loop never goes on after a
  // failure. The format must take one string, the path.
  auto fail = [&](const char* format) {
    fclose(f);
    char text[1024];
    snprintf(text, sizeof text, format, path);
    throw new ZException(device, 6, text);
  };
  bool inside = false;
  int lineNumber = 0;
  char line[ZConfigReader::kMaxLine + 2];
  for (;;) {
    bool overLong = false;
    if (!ZHostSystem::ReadLine(line, sizeof line, f, &overLong)) {
      // ReadLine gives the same answer at the end of the file and on an error; only the end is
      // normal.
      if (feof(f)) break;
      fail(readError);
    }
    ++lineNumber;
    if (overLong) reader->WarnLongLine(lineNumber);
    size_t len = strlen(line);
    if (len > 0 && line[len - 1] == '\n') line[--len] = 0;  // CR LF already reads as LF
    // A comment needs its '#' in the first column, as leading blanks are not skipped.
    if (line[0] == '#' || len == 0) continue;
    if (line[0] == '[') {
      // Checked before the name and before the break, so a malformed header fails the load even in
      // front of the wanted section or right after it.
      if (len < 2 || line[len - 1] != ']') fail(invalidSection);
      if (inside) break;
      const std::string name(line + 1, len - 2);
      inside = SameText(name.c_str(), section);
      continue;
    }
    if (!inside) continue;
    // Splits at the first '=', so a value may contain more of them: "A=B=C" gives key "A" and
    // value "B=C". A line without '=' becomes a key with an empty value.
    const char* eq = static_cast<const char*>(memchr(line, '=', len));
    if (eq)
      reader->Append(line, static_cast<int>(eq - line), eq + 1, static_cast<int>(len - (eq - line) - 1));
    else
      reader->Append(line, static_cast<int>(len), "", 0);
  }
  fclose(f);
  return zsrLoaded;
}

// ---------------------------------------------------------------- builders

int ZE1Config::MakeCommand22(ZE1ConfigType link, uint8_t* p) {
  const ZSignaling s = GetSignaling(link);
  // As in MakeCommand20: unchanged on a link reset, so not written under the
  // event thread that reads it.
  if (Link(link)->Signaling != s) Link(link)->Signaling = s;
  // No such message for these kinds, but the signalling has already been stored in the record.
  if (s == zsigOpenCCS || IsIsdn(s)) return 0;
  // Only a warning: building goes on, and such a link still ends in the exception below if
  // ConfGeral1 gives no usable value.
  if (s == zsigInactive || s == zsigAnalog || s == zsigSIP || s == zsigGSM || s > zsigE1LC)
    Warn("Invalid signaling configuration for E1 channel: %i", static_cast<int>(s));
  ZE1SectionReader* r = Reader(link);
  // Divided before the test, so 1 to 4 count as unset just like 0. The signalling then supplies
  // the value, and kinds without one of their own are refused.
  int general1 = r->GetIntDef("ConfGeral1", 0) / 5;
  if (general1 == 0) {
    if (s == zsigR2Digital || s == zsigUserR2Digital)
      general1 = 4;
    else if (s == zsigContinuousEM)
      general1 = 8;
    else if (s == zsigPulsedEM)
      general1 = 16;
    else
      throw new ZException(mDeviceIndex, 11, "Configuration file error: [ConfGeral1]");
  }
  Put16(p + 0, general1);
  // Each fallback is the key's default already converted, here 150 / 5 = 30 and below 7 * 200 =
  // 1400. A key set to 0 therefore acts like a missing one.
  Put16(p + 2, Div5(r->GetIntDef("ConfMFC5", 150), 30));
  Put16(p + 4, Times200(r->GetIntDef("ConfMFC1", 7), 1400));
  Put16(p + 6, Times200(r->GetIntDef("ConfMFC2", 15), 3000));
  Put16(p + 8, Times200(r->GetIntDef("ConfMFC3", 20), 4000));
  Put16(p + 10, Div5(r->GetIntDef("ConfR2Digital1", 100), 20));
  Put16(p + 12, Div5(r->GetIntDef("ConfR2Digital2", 200), 40));
  Put16(p + 32, Times200(r->GetIntDef("ConfGeral2", 120), 24000));
  Put16(p + 34, Times200(r->GetIntDef("ConfGeral3", 2), 400));
  Put16(p + 36, Times200(r->GetIntDef("ConfMFC4", 4), 800));
  Put16(p + 38, ClampAnswer(r->GetIntDef("ConfGeral4", 90)) * 200);
  Put16(p + 40, ClampAnswer(r->GetIntDef("ConfGeral5", 90)) * 200);
  Put16(p + 44, TonesValue(r->GetDoubleDef("ConfTons1", 4.0), 800));
  Put16(p + 46, TonesValue(r->GetDoubleDef("ConfTons2", 1.0), 200));
  // The positions skipped between these fields stay 0 from SendLink's clearing, and the returned
  // 50 covers them: two leading bytes plus 48.
  return 50;
}

int ZE1Config::MakeCommand2A(ZE1ConfigType link, uint8_t* p) {
  ZE1SectionReader* r = Reader(link);
  const int type = mDevice ? mDevice->GetDeviceType() : -1;
  // The FXS types are never made a clock reference, whatever the key says.
  const bool reference = r->GetBool("HabilitaLinkComoRefer") && type != zdtFXS && type != zdtFXSHvx;
  p[0] = reference ? 0x30 : 0x10;
  Link(link)->ClockReference = reference ? 1 : 0;
  const char* keys[] = {"TempoPartida", "TempoLiberacao", "TempoFalha"};
  for (int i = 0; i < 3; ++i) {
    int value = -1;
    if (r->ValueExists(keys[i])) value = r->GetInteger(keys[i]);
    // A missing or negative time gives 160, the same as a configured 800. A configured 0 is sent
    // as 0 here, unlike in MakeCommand22.
    p[1 + i] = static_cast<uint8_t>(value < 0 ? 160 : (value / 5) & 0xFF);
  }
  return 6;
}

int ZE1Config::MakeCommand2B(ZE1ConfigType link, uint8_t* p) {
  const char* text = Reader(link)->GetString("PrefixoCentralPublica");
  if (strcmp(text, "@") == 0) text = "";
  const size_t length = strlen(text);
  // Eight digits are the limit because they pack into the four bytes behind the code and link. The
  // check comes before the record is touched, so a refused prefix leaves the old one in place.
  if (length > 8)
    throw new ZException(mDeviceIndex, 11, "Configuration file error: [PrefixoCentralPublica] greater than 8 digits.");
  ZLink* record = Link(link);
  // Cleared first so that a shorter prefix leaves no digits of a longer one behind.
  memset(record->LinkText, 0, sizeof record->LinkText);
  memcpy(record->LinkText, text, length);
  unsigned char digits[8] = {0};
  memcpy(digits, text, length);
  ZInterface::AsciiToE1Digit(digits, static_cast<int>(length));
  ZInterface::BuildNibbles(p, digits, static_cast<int>(length));
  return 6;
}

int ZE1Config::MakeCommand20(ZE1ConfigType link, uint8_t* p) {
  const ZSignaling s = GetSignaling(link == zectLink0 ? 0 : 1);
  ZLink* record = Link(link);
  // Sent again on a link reset: unchanged, so not written under the event
  // thread that reads it.
  if (record->Signaling != s) record->Signaling = s;
  // A passive board accepts only the inactive, open and passive kinds; anything else stops the
  // configuration.
  if (mDevice && mDevice->GetDeviceType() == zdtPR && s != zsigInactive && s != zsigOpenCAS && s != zsigOpenR2 &&
      s != zsigOpenCCS && s != zsigPRI_Passive)
    throw new ZException(mDeviceIndex, 11, "Invalid signaling for passive record board");
  // Nothing is sent for ISDN, yet the record already holds the signalling that MakeCommand21 will
  // read.
  if (IsIsdn(s)) return 0;
  switch (s) {
    case zsigContinuousEM:
      p[0] = 1;
      break;
    case zsigPulsedEM:
      p[0] = 2;
      break;
    case zsigUserR2Digital:
      p[0] = 3;
      break;
    case zsigOpenCAS:
    case zsigOpenR2:
    case zsigAnalogTerminal:
    case zsigLineSide:
    case zsigCAS_EL7:
    case zsigE1LC:
      p[0] = 4;
      break;
    case zsigOpenCCS:
      p[0] = 5;
      break;
    default:
      p[0] = 0;
      break;
  }
  ZE1SectionReader* r = Reader(link);
  // Masked to a byte before the range check: 256 becomes 0 and -1 becomes 255, and both end up as
  // 20. Both message bytes and the record take the same count.
  int digits = r->GetIntDef("NumDigEntrada", 20) & 0xFF;
  if (digits == 0 || digits > 20) digits = 20;
  p[1] = static_cast<uint8_t>(digits);
  p[2] = static_cast<uint8_t>(digits);
  record->IncomingDigits = digits;
  int position = r->GetIntDef("OrdemPedIdent", 4) & 0xFF;
  // 255 is what -1 becomes after the mask, so it selects the default of 4.
  if (position == 255) position = 4;
  p[3] = static_cast<uint8_t>(position);
  record->CallerIdPosition = position;
  p[4] = r->GetBoolDef("ForcaDesconexao", false) ? 0xFF : 0;
  return 7;
}

int ZE1Config::MakeCommand21(ZE1ConfigType link, uint8_t* p) {
  ZE1SectionReader* r = Reader(link);
  const int s = Link(link)->Signaling;
  const bool r2 = s == zsigR2Digital || s == zsigUserR2Digital;
  const bool blocked = r->GetBoolDef("IniciaLinkBloqueado", false);
  // The setting is ignored for other signalling, with a warning, instead of failing the load.
  if (blocked && !r2)
    Warn("Only Digital R2 e DTMF R2 supports \"Inicia Link Bloqueado\" configuration. (Board: %s, Link: %d)",
         mSerial, static_cast<int>(link));
  if (IsIsdn(s)) return 0;
  // Channel keys run on across the links, so link 1 continues where link 0 ended, except on the
  // passive type.
  const int first = mDevice && mDevice->GetDeviceType() == zdtPR ? 0 : link * kLinkChannels;
  for (int i = 0; i < kLinkChannels; ++i) {
    char key[16];
    snprintf(key, sizeof key, "Canal%02d", first + i);
    int value = r->GetIntDef(key, 3);
    // Anything outside 1 to 3 becomes 3. With the link starting blocked, 3 is sent as 0x43.
    if (value < 1 || value > 3) value = 3;
    if (blocked && r2) value |= 0x40;
    p[i] = static_cast<uint8_t>(value);
  }
  return 32;
}

int ZE1Config::MakeCommand50(uint8_t* v) {
  static const uint8_t kDefaults[15] = {1, 0, 2, 3, 0, 8, 0, 0, 0, 0, 2, 2, 2, 2, 0};
  ZSystemConfig* sys = mSystemConfig;
  // A board off the bus, or one without a system configuration, gets the fixed values. v needs
  // room for 15 bytes; the returned 3 is the length of each message sent from them.
  if (!mCtBusListed || !sys) {
    memcpy(v, kDefaults, sizeof kDefaults);
    return 3;
  }
  const int clock = sys->GetCtBusClock();
  v[0] = static_cast<uint8_t>(mCtBusRole);
  // The secondary master takes the opposite clock: 0 gives 1 and anything else gives 0. Other
  // roles take the clock as configured, and v[14] carries it unchanged for every role.
  v[1] = static_cast<uint8_t>(mCtBusRole == 2 ? (clock == 0 ? 1 : 0) : clock);
  v[2] = 2;
  // Made a std::string so that the contents are compared, not the pointers.
  const bool netRef = std::string(sys->GetStringDef("CTbusNetRef", "@")) == mSerial;
  v[3] = 3;
  v[4] = 0;
  if (netRef) {
    // Only an explicit 0 sends 0; a missing key or another value sends 3.
    v[3] = sys->GetIntDef("FreqCT_NETREF", -1) == 0 ? 0 : 3;
    v[4] = 1;
    ZH100::NetRefDevice = mDeviceIndex;
  }
  v[5] = 8;
  v[6] = 0;
  if (sys->GetBoolDef("GenClockSCbus", false)) {
    int f = -1;
    if (sys->ValueExists("FreqClockSCbus")) f = sys->GetInteger("FreqClockSCbus");
    // Sent one higher than configured, so that 0 can mean unset: 0 becomes 1 and 2 becomes 3.
    v[6] = static_cast<uint8_t>(f < 0 ? 0 : f + 1);
  }
  v[7] = sys->GetBoolDef("GenClockHMVIP", false) ? 1 : 0;
  v[8] = sys->GetBoolDef("GenClockMVIP90", false) ? 1 : 0;
  v[9] = 1;
  const char* groups[] = {"Links00_03", "Links04_07", "Links08_11", "Links12_15"};
  for (int i = 0; i < 4; ++i) {
    int g = -1;
    if (sys->ValueExists(groups[i])) g = sys->GetInteger(groups[i]);
    // A missing or negative group setting falls back to 2, the same as in the default values.
    v[10 + i] = static_cast<uint8_t>(g < 0 ? 2 : g);
  }
  v[14] = static_cast<uint8_t>(clock);
  return 3;
}
