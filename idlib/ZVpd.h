// One parsed identification record (internal to the library).
#pragma once

#include <stdint.h>

class ZVpd {
 public:
  static const int kFieldCount = 8;
  static const int kRecordSize = 27;

  // Throws ZBaseException for an unknown layout.
  ZVpd(int layout, void* callerData);
  ~ZVpd();
  ZVpd(const ZVpd&) = delete;
  ZVpd& operator=(const ZVpd&) = delete;

  void RegisterField(const char* name, int size, int index);
  // Throws ZBaseException for an unknown name.
  int FieldIndex(const char* name) const;
  void CleanInfo();
  void LoadFromBuffer(const uint8_t* image);
  void UpdateBoardInfo();
  void UpdateBuffer(uint8_t* image) const;
  void SetResInfo(const uint8_t* resources, const uint8_t* channels);
  void SetBoardInfo(uint8_t recordVersion, uint8_t boardVersion, uint8_t type, uint8_t subType, uint16_t serial,
                    uint8_t year, uint32_t checkDsp);
  int GetChannelCount(int link) const;
  uint32_t GetResources() const;
  uint32_t GetCheckSum() const;         // computed
  uint32_t GetCheckSumEeprom() const;   // stored
  int GetEepromSize() const { return mImageSize; }
  int GetDiffEepromSize() const { return mExtraSize; }
  int Save(uint8_t* image, int size, int* sizeOut) const;

  uint8_t RecordVersion() const { return mRecordVersion; }
  uint8_t Year() const { return mYear; }
  uint8_t BoardType() const { return mBoardType; }
  uint8_t BoardVersion() const { return mBoardVersion; }
  uint8_t SubType() const { return mSubType; }
  uint16_t Serial() const { return mSerial; }
  uint32_t CheckDsp() const { return mCheckDsp; }
  int Layout() const { return mLayout; }
  void* CallerData() const { return mCallerData; }

 private:
  struct Field {
    char name[256];
    uint8_t* value;
    int length;
  };
  bool IsLegacy() const;
  uint32_t FieldWord(const char* name) const;

  int mImageSize = 0;
  int mExtraSize = 0;
  int mRecordOffset = 0;
  int mFieldCount = 0;
  Field mFields[kFieldCount];
  uint8_t* mChannels = nullptr;
  uint8_t* mImage = nullptr;
  int mWriteBackOffset = 0;
  void* mCallerData = nullptr;
  int mLayout = 0;
  uint8_t mRecordVersion = 0;
  uint8_t mYear = 0;
  uint8_t mBoardType = 0;
  uint8_t mBoardVersion = 0;
  uint8_t mSubType = 0;
  uint16_t mSerial = 0;
  uint32_t mCheckDsp = 0;
  int32_t mWriteBack = 0;
};
