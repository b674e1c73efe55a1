// Monitors that turn raw board messages into log lines: clock and link
// alarms ("link"), R2 signalling monitor buffers ("call_control") and hex
// dumps of every buffer exchanged with a board ("_zdebug").
#pragma once

#include <string>
#include <vector>

class ZLogger;

// The board's clock reference.
enum ZE1ClockReference {
  zcrFreeRun = 0,
  zcrHoldover = 1,
  zcrLineSyncLink0 = 2,
  zcrLineSyncLink1 = 3,
  zcrBusSyncNetRef = 4,
  zcrBusSyncClockA = 5,
  zcrBusSyncClockB = 6,
  zcrUnknown = 7,
};

// The logger a clock monitor line goes to.
enum ZClockLine {
  zclNone,
  zclLink,      // LNK, trace level
  zclPll,       // PLL, level 2
  zclCtbus,     // CTB, level 2
  zclHardware,  // HRD, level 2
};

class ZClockMonitor {
 public:
  ZClockMonitor();
  ~ZClockMonitor();

  ZClockMonitor(const ZClockMonitor&) = delete;
  ZClockMonitor& operator=(const ZClockMonitor&) = delete;

  void LogClockRef(int device, ZE1ClockReference reference);
  // Messages 0xE3 and 0xE4 (three bytes); others are ignored.
  void LogEvent(int device, const unsigned char* message);

  // Line texts after their headers.
  static std::string ClockRefText(int device, int reference);
  static ZClockLine FormatEvent(int device, const unsigned char* message, std::string* line);
  static std::string PllText(const unsigned char* message);
  static std::string CTbusText(const unsigned char* message);
  static std::string LinkText(const unsigned char* message);

 private:
  ZLogger* mLink;
  ZLogger* mPll;
  ZLogger* mCtbus;
  ZLogger* mHardware;
};

class ZR2Monitor {
 public:
  // Record kinds.
  enum { kLineSignal = 1, kLineState = 2, kRegisterSignal = 4, kRegisterState = 8 };

  ZR2Monitor();
  ~ZR2Monitor();

  ZR2Monitor(const ZR2Monitor&) = delete;
  ZR2Monitor& operator=(const ZR2Monitor&) = delete;

  // One line per 2-byte record (code, channel + 1) of a buffer of length
  // bytes, up to a record with code 0 or 1 or the end of the buffer.
  void Log(int device, const unsigned char* buffer, int length);

  // The kind of a record from the top three bits of its code.
  static int GetOption(unsigned char kindBits);
  static std::string DecodeMon(int kind, int value, int transmitted);
  static std::string RecordText(int device, unsigned char code, unsigned char channel);
  static std::vector<std::string> FormatBuffer(int device, const unsigned char* buffer,
                                               int length);
  // The ABCD pattern of a 4-bit value.
  static const char* LineSign(int value);

 private:
  ZLogger* mLogger;
};

class ZIntfMonitor {
 public:
  // The interface of DSP dspIndex of device number device.
  ZIntfMonitor(int dspIndex, int device);
  ~ZIntfMonitor();

  void LogCommandBuffer(const unsigned char* data, int length);
  void LogEventBuffer(const unsigned char* data, int length);

  // The dump of a buffer (PIN digits masked): every byte as two hex digits,
  // a blank after byte 1 and after byte length - 3.
  static std::string VerboseBuffer(const unsigned char* data, int length);
  // The line text after its header.
  std::string FormatBuffer(bool toBoard, const unsigned char* data, int length) const;

  // Name of a board message code 0x00..0xFE; null otherwise.
  static const char* MessageName(int code);
  static void InitNames();
  // The logger of every interface's dumps (tag DSP, source Firmware).
  static ZLogger* IntfBufferLogger();

 private:
  int mDsp;
  int mDevice;
};
