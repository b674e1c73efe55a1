/*
 * Turns raw board bytes into log lines. ZClockMonitor picks one of four loggers from the first two
 * bytes of a message, ZR2Monitor splits a buffer into pairs of code and channel and decodes each
 * code by its bits, and ZIntfMonitor prints whole buffers in hex after masking. Formatting is kept
 * apart from writing: the Format functions return text, and the Log functions send it through
 * WriteLine, which checks the level. The R2 bit patterns and the message names are static tables,
 * built once and then shared by all instances.
 */
#include "ZBoardMonitors.h"

#include <stdio.h>
#include <string.h>

#include <mutex>

#include "ZBoardTexts.h"
#include "ZLogger.h"
#include "ZMonitorText.h"

namespace {

// One line: the header at level, then text as it stands.
void WriteLine(ZLogger* logger, int level, const std::string& text) {
  if (!logger || !logger->IsActive(level)) return;
  ZLogBuilder b(logger->GetWriter(), logger);
  b.LogHeader(level);
  b.Log("%s", text.c_str());
}

}  // namespace

// ---------------------------------------------------------------- clock monitor

ZClockMonitor::ZClockMonitor()
    : mLink(new ZLogger(zlsSystem, -1, "LNK", "link", 8)),
      mPll(new ZLogger(zlsSystem, -1, "PLL", "link", 8)),
      mCtbus(new ZLogger(zlsSystem, -1, "CTB", "link", 8)),
      mHardware(new ZLogger(zlsSystem, -1, "HRD", "link", 8)) {}

ZClockMonitor::~ZClockMonitor() {
  delete mLink;
  delete mPll;
  delete mCtbus;
  delete mHardware;
}

std::string ZClockMonitor::ClockRefText(int device, int reference) {
  // The position is the reference value, so the order is fixed and must match the 0..7 test below;
  // another value leaves only the device prefix.
  static const char* const texts[] = {
      "            - board reference: Free Run",
      "            - board reference: Holdover",
      "            - board reference: Line sync - Link 0",
      "            - board reference: Line sync - Link 1",
      "            - board reference: Bus sync - CT_NETREF",
      "            - board reference: Bus sync - Clock A",
      "            - board reference: Bus sync - Clock B",
      "            - board reference: Unknow",
  };
  std::string out = StrPrintf("|D%d| ", device);
  if (reference >= 0 && reference <= 7) out += texts[reference];
  return out;
}

std::string ZClockMonitor::PllText(const unsigned char* m) {
  std::string out = StrPrintf("   [E4%02X  ] - M.PLL state: ", m[1]);
  switch (m[1]) {
    case 0: out += "Free Run"; break;
    case 1: out += "Holdover"; break;
    case 7: out += "CT_NETREF"; break;
    case 8:
    // 8 becomes "Link 0" and 9 becomes "Link 1". Values without a case leave the state blank after
    // the colon.
    case 9: out += StrPrintf("Link %d", m[1] - 8); break;
    default: break;
  }
  return out;
}

std::string ZClockMonitor::CTbusText(const unsigned char* m) {
  std::string out = StrPrintf("   [E3%02X%02X] - ", m[1], m[2]);
  const unsigned flags = m[2];
  if (flags == 0) return out + "CTbus state: no alarms";
  // Must come before the bit tests, which would read 0xFF as five alarms at once.
  if (flags == 0xFF) return out + "Switch is not present or with problems";
  static const char* const names[5] = {"CT_A", "CT_B", "SCbus", "MVIP", "M.PLL"};
  std::string parts[5];
  // Bit i belongs to name i, and a clear bit is replaced by as many spaces as its name has
  // letters, which keeps the columns aligned. Flags 0x05 show CT_A and SCbus with blanks for the
  // rest; bits 5 to 7 are not shown.
  for (int i = 0; i < 5; ++i)
    parts[i] = (flags & (1u << i)) ? names[i] : std::string(strlen(names[i]), ' ');
  return out + StrPrintf("CTbus state: alarms {%s,%s,%s,%s,%s}", parts[0].c_str(),
                         parts[1].c_str(), parts[2].c_str(), parts[3].c_str(), parts[4].c_str());
}

std::string ZClockMonitor::LinkText(const unsigned char* m) {
  std::string out = StrPrintf("[%02X%02X%02X] - ", m[0], m[1], m[2]);
  // Compares the whole byte, not single bits, so a combination such as 3 (1 and 2 together) ends
  // as "Error".
  switch (m[2]) {
    case 0: return out + "Link state: --- (no alarms)";
    case 1: return out + "Link state: LOS (signal loss)";
    case 2: return out + "Link state: SIA (network alarm indication)";
    case 4: return out + "Link state: ALQ (frame sync lost)";
    case 8: return out + "Link state: ALM (multiframe sync lost)";
    case 16: return out + "Link state: ALR (remote alarm)";
    case 32: return out + "Link state: ATE (high error rate)";
    case 64: return out + "Link state: ANI (unknow alarm)";
    case 128: return out + "Link state: AE1 (Framer is not present or with problems)";
    case 255: return out + "Framer is not present or with problems";
    default: return out + "Error";
  }
}

// Byte 0 selects PLL (0xE4) or the 0xE3 group, which byte 1 splits into links 0 to 7, CTbus (0xFE)
// and hardware errors. On device 0, E3 02 01 gives "|D0 L2| [E30201] - Link state: LOS (signal
// loss)". An 0xE3 message needs 3 readable bytes, and zclNone leaves the line untouched.
ZClockLine ZClockMonitor::FormatEvent(int device, const unsigned char* m, std::string* line) {
  if (!m) return zclNone;
  if (m[0] == 0xE4) {
    *line = StrPrintf("|D%d| ", device) + PllText(m);
    return zclPll;
  }
  if (m[0] != 0xE3) return zclNone;
  if (m[1] <= 7) {
    *line = StrPrintf("|D%d L%d| ", device, m[1]) + LinkText(m);
    return zclLink;
  }
  if (m[1] == 0xFE) {
    *line = StrPrintf("|D%d| ", device) + CTbusText(m);
    return zclCtbus;
  }
  *line = StrPrintf("|D%d| Hardware error dev: %02X -> erro: %d", device, m[1], m[2]);
  return zclHardware;
}

void ZClockMonitor::LogClockRef(int device, ZE1ClockReference reference) {
  WriteLine(mPll, zllInfo, ClockRefText(device, reference));
}

// The kind chooses both logger and level: link lines are written at trace, the other three at
// info.
void ZClockMonitor::LogEvent(int device, const unsigned char* message) {
  std::string line;
  switch (FormatEvent(device, message, &line)) {
    case zclLink: WriteLine(mLink, zllTrace, line); break;
    case zclPll: WriteLine(mPll, zllInfo, line); break;
    case zclCtbus: WriteLine(mCtbus, zllInfo, line); break;
    case zclHardware: WriteLine(mHardware, zllInfo, line); break;
    case zclNone: break;
  }
}

// ---------------------------------------------------------------- R2 monitor

ZR2Monitor::ZR2Monitor() : mLogger(new ZLogger(zlsR2, -1, "R2D", "call_control", 16)) {
  // Called only to fill the table during construction; the result is not needed.
  LineSign(0);
}

ZR2Monitor::~ZR2Monitor() { delete mLogger; }

// Returns a pointer into a static table, so the caller must not free it. The highest of the four
// bits comes first: 5 gives "0101".
const char* ZR2Monitor::LineSign(int value) {
  // Static storage starts zeroed, so the bytes after the four digits already end each string.
  static char LineSignDescr[16][10];
  static std::once_flag once;
  std::call_once(once, [] {
    for (int n = 0; n < 16; ++n)
      for (int bit = 0; bit < 4; ++bit) LineSignDescr[n][bit] = (n & (8 >> bit)) ? '1' : '0';
  });
  return LineSignDescr[value & 0x0F];
}

// Takes the top three bits of a code: 4 separates signal from state and 2 separates line from
// register. Bit 1 is the direction, which RecordText passes on separately.
int ZR2Monitor::GetOption(unsigned char t) {
  if (t & 4) return (t & 2) ? kLineSignal : kRegisterSignal;
  return (t & 2) ? kLineState : kRegisterState;
}

std::string ZR2Monitor::DecodeMon(int kind, int value, int transmitted) {
  // Keeps the value within 0..15 before it is used as a table index.
  value &= 0x0F;
  switch (kind) {
    case kLineSignal:
      return StrPrintf(transmitted ? "SIN_LIN_TX: ABCD=%s" : "SIN_LIN_RX: ABCD=%s",
                       LineSign(value));
    case kLineState:
      return StrPrintf("EST_LIN: %s", board_texts::kLinStt[value]);
    case kRegisterSignal: {
      std::string out =
          StrPrintf(transmitted ? "SIN_REG_TX: cifra MFC=%d" : "SIN_REG_RX: cifra MFC=%d", value);
      if (value == 0) out += " (sil\352ncio)";
      return out;
    }
    case kRegisterState:
      return StrPrintf("EST_REG: %s", board_texts::kRegStt[value]);
    default:
      return std::string();
  }
}

std::string ZR2Monitor::RecordText(int device, unsigned char code, unsigned char channel) {
  // The channel byte counts from 1 and the log from 0, so a 1 is shown as C00.
  std::string out = StrPrintf("|D%d C%02d| ", device, channel - 1);
  // The two start codes must be tested before the general decoding, which would take 0xB0 for a
  // transmitted register signal of value 0.
  if (code == 0xB0) return out + "EST_REG: Inicia IGE (MFC Entrada)";
  if (code == 0xB1) return out + "EST_REG: Inicia IGS (MFC Sa\355da)";
  // Code 0xA5 gives t = 5, a register signal with the transmit bit set, and value 5: "SIN_REG_TX:
  // cifra MFC=5". Bit 0x10 of the code plays no part.
  const unsigned char t = code >> 5;
  return out + DecodeMon(GetOption(t), code & 0x0F, t & 1);
}

std::vector<std::string> ZR2Monitor::FormatBuffer(int device, const unsigned char* buffer,
                                                  int length) {
  std::vector<std::string> lines;
  if (!buffer) return lines;
  // Takes whole pairs only; with a length of 5 the last byte is ignored.
  for (int i = 0; i + 1 < length; i += 2) {
    // A code of 0 or 1 ends the list, even when more bytes follow.
    if (buffer[i] == 0 || buffer[i] == 1) break;
    lines.push_back(RecordText(device, buffer[i], buffer[i + 1]));
  }
  return lines;
}

void ZR2Monitor::Log(int device, const unsigned char* buffer, int length) {
  if (!mLogger->IsActive(zllTrace)) return;
  for (const std::string& line : FormatBuffer(device, buffer, length))
    WriteLine(mLogger, zllTrace, line);
}

// ---------------------------------------------------------------- interface monitor

namespace {

// Rows exist for codes 0 to 254, so 0xFF has no name and MessageName returns null for it.
char Messages[255][100];
std::once_flag gNamesOnce;

}  // namespace

void ZIntfMonitor::InitNames() {
  std::call_once(gNamesOnce, [] {
    // Each row first gets a generic name, such as "CHL_7F" or "CLH_80"; the known names must be
    // written afterwards to replace it.
    for (int code = 0; code < 255; ++code)
      snprintf(Messages[code], sizeof Messages[code], code < 0x80 ? "CHL_%02X" : "CLH_%02X", code);
    for (const auto& m : board_texts::kMessages)
      snprintf(Messages[m.code], sizeof Messages[m.code], "%s", m.name);
  });
}

const char* ZIntfMonitor::MessageName(int code) {
  if (code < 0 || code >= 255) return nullptr;
  InitNames();
  return Messages[code];
}

ZIntfMonitor::ZIntfMonitor(int dspIndex, int device) : mDsp(dspIndex), mDevice(device) {
  InitNames();
}

ZIntfMonitor::~ZIntfMonitor() {}

std::string ZIntfMonitor::VerboseBuffer(const unsigned char* data, int length) {
  if (!data || length <= 0) return std::string();
  // Masking changes bytes in place, so it works on a copy and the caller's buffer stays as it was.
  std::vector<unsigned char> copy(data, data + length);
  MaskPinBytes(copy.data(), copy.size());
  std::string out;
  out.reserve((size_t)length * 2 + 2);
  static const char hex[] = "0123456789ABCDEF";
  for (int i = 0; i < length; ++i) {
    out += hex[copy[i] >> 4];
    out += hex[copy[i] & 0x0F];
    // Sets off the first two and the last two bytes: six bytes print as "0102 0304 0506". With
    // four bytes both conditions meet at i = 1 and give a single space.
    if (i == 1 || i == length - 3) out += ' ';
  }
  return out;
}

std::string ZIntfMonitor::FormatBuffer(bool toBoard, const unsigned char* data,
                                       int length) const {
  // The DSP index becomes a letter, 0 giving A, and the arrow shows the direction: "->" to the
  // board, "<-" from it.
  return StrPrintf("|P%c%d| ", 'A' + mDsp, mDevice) + (toBoard ? "-> " : "<- ") +
         VerboseBuffer(data, length);
}

ZLogger* ZIntfMonitor::IntfBufferLogger() {
  // Built on first use and shared by all ZIntfMonitor objects, so no instance may delete it.
  static ZLogger logger(zlsFirmware, -1, "DSP", "_zdebug", 0);
  return &logger;
}

void ZIntfMonitor::LogCommandBuffer(const unsigned char* data, int length) {
  ZLogger* l = IntfBufferLogger();
  // The level is tested before the call, because the arguments would otherwise be copied, masked
  // and formatted for nothing.
  if (l->IsActive(zllTrace)) WriteLine(l, zllTrace, FormatBuffer(true, data, length));
}

void ZIntfMonitor::LogEventBuffer(const unsigned char* data, int length) {
  ZLogger* l = IntfBufferLogger();
  if (l->IsActive(zllTrace)) WriteLine(l, zllTrace, FormatBuffer(false, data, length));
}
