// Configuration readers of the device core: the reader that reports through
// the API (ZException code 6, warnings on the configuration logger) and the
// system configuration read from zvoip.cfg, zsystem.cfg and zcp.cfg.
#pragma once

#include <atomic>
#include <memory>

#include "ZConfigReader.h"

class ZBoardDevice;
class ZCallProgressConfig;
class ZLogger;

class Q9RConfigReader : public ZConfigReader {
 public:
  Q9RConfigReader() : mDevice(nullptr) {}
  void SetDevice(ZBoardDevice* device) { mDevice = device; }
  ZBoardDevice* GetDevice() const { return mDevice; }

  // The process-wide configuration logger ("CONFIG", file "config").
  static ZLogger* ConfigLogger();

 protected:
  [[noreturn]] void ThrowException(const char* text) override;
  void ThrowWarning(const char* text) override;
  void FreeException(ZBaseException* e) override;

 private:
  ZBoardDevice* mDevice;
};

class ZSystemConfig : public Q9RConfigReader {
 public:
  // Reads everything; voip tells whether the gateway plug-in is loaded
  // (zvoip.cfg is read only then). A missing required key throws
  // ZException code 6.
  explicit ZSystemConfig(bool voip);
  ~ZSystemConfig() override;

  Q9RConfigReader& CtBusBoards() { return mCtBusBoards; }
  int GetCtBusClock() const { return mCtBusClock; }
  int GetAnswerTime() const { return mAnswerTime; }
  int GetVoiceAnswerTime() const { return mVoiceAnswerTime; }
  int GetRingsForNotification() const { return mRingsForNotification; }
  // Voice validation time (ms) of the boards' DSP detectors, stored by the
  // media devices' common configuration.
  int GetVoiceValidationTime() const { return mVoiceValidationTime.load(); }
  void SetVoiceValidationTime(int ms) { mVoiceValidationTime.store(ms); }
  // The cadence file zcp.cfg (media/ZCallProgressConfig.h).
  ZCallProgressConfig& CallProgress() { return *mCallProgress; }
  bool GetStartBlocked() const { return mStartBlocked; }
  int GetCountry() const { return mCountry; }
  // CTbusMaster and CTbusSecMaster (required while the CT-bus is active).
  const char* GetCtBusMaster() { return GetString("CTbusMaster"); }
  const char* GetCtBusSecMaster() { return GetString("CTbusSecMaster"); }

 private:
  Q9RConfigReader mCtBusBoards;
  int mCtBusClock;
  int mAnswerTime;
  int mVoiceAnswerTime;
  int mRingsForNotification;
  std::atomic<int> mVoiceValidationTime;
  std::unique_ptr<ZCallProgressConfig> mCallProgress;
  bool mStartBlocked;
  int mCountry;
};
