#include "ZVpd.h"

#include <string.h>

#include "ZBaseException.h"

namespace {

struct FieldSpec {
  const char* name;
  int size;
};
const FieldSpec kFields[ZVpd::kFieldCount] = {
    {"VpdVersion", 1}, {"BoardType", 2}, {"SerialNumber", 3},     {"BoardVersion", 1},
    {"CheckDSP", 4},   {"CheckSum", 4},  {"ChannelLinkCount", 8}, {"BoardResources", 4},
};

const char kBadLayout[] = "N\343o foi poss\355vel identificar interface de comunica\347\343o de uma ou mais placas!";
const char kBadField[] = "Erro lendo campos do VPD.";

uint32_t Le(const uint8_t* p, int n) {
  uint32_t v = 0;
  for (int i = n - 1; i >= 0; --i) v = (v << 8) | p[i];
  return v;
}

}  // namespace

ZVpd::ZVpd(int layout, void* callerData) : mCallerData(callerData), mLayout(layout) {
  switch (layout) {
    case 2:
      mImageSize = 256, mRecordOffset = 136, mWriteBackOffset = 12, mExtraSize = 0;
      break;
    case 4:
      mImageSize = 256, mRecordOffset = 136, mWriteBackOffset = 68, mExtraSize = 0;
      break;
    case 8:
    case 22:
      mImageSize = 132, mRecordOffset = 0, mWriteBackOffset = 128, mExtraSize = 4;
      break;
    default:
      throw new ZBaseException("%s", kBadLayout);
  }
  mImage = new uint8_t[mImageSize]();
  for (int i = 0; i < kFieldCount; ++i) RegisterField(kFields[i].name, kFields[i].size, i);
  mChannels = mFields[FieldIndex("ChannelLinkCount")].value;
  CleanInfo();
}

ZVpd::~ZVpd() {
  for (int i = 0; i < mFieldCount; ++i) delete[] mFields[i].value;
  delete[] mImage;
}

void ZVpd::RegisterField(const char* name, int size, int index) {
  Field& f = mFields[index];
  strncpy(f.name, name, 255);
  f.name[255] = '\0';
  f.value = new uint8_t[size]();
  f.length = size;
  if (index >= mFieldCount) mFieldCount = index + 1;
}

int ZVpd::FieldIndex(const char* name) const {
  for (int i = 0; i < mFieldCount; ++i)
    if (strcmp(mFields[i].name, name) == 0) return i;
  throw new ZBaseException("%s", kBadField);
}

void ZVpd::CleanInfo() {
  for (int i = 0; i < mFieldCount; ++i) memset(mFields[i].value, 0, mFields[i].length);
}

bool ZVpd::IsLegacy() const {
  const uint8_t* r = mImage + mRecordOffset;
  return r[59] == 'T' && r[58] == 'A' && r[61] == 'R' && r[60] == 'V' && r[63] == 'O' && r[118] == 0x3C &&
         r[119] == 0x01;
}

void ZVpd::LoadFromBuffer(const uint8_t* image) {
  CleanInfo();
  memcpy(mImage, image, mImageSize);
  mWriteBack = static_cast<int32_t>(Le(mImage + mWriteBackOffset, 4));
  if (IsLegacy()) {
    const uint8_t* r = mImage + mRecordOffset;
    static const int kDigitAt[5] = {94, 97, 96, 99, 98};
    uint16_t serial = 0;
    for (int i = 0; i < 5; ++i) serial = static_cast<uint16_t>(serial * 10 + static_cast<uint16_t>(r[kDigitAt[i]] - '0'));
    CleanInfo();
    memset(mImage, 0, mImageSize);
    uint8_t* s = mFields[FieldIndex("SerialNumber")].value;
    s[0] = static_cast<uint8_t>(serial);
    s[1] = static_cast<uint8_t>(serial >> 8);
    uint8_t* t = mFields[FieldIndex("BoardType")].value;
    // Sub-type in the low byte, type in the high byte.
    if (serial > 109) {
      t[0] = 1, t[1] = 0;
    } else if (serial >= 1) {
      t[0] = 0, t[1] = 0;
    } else {
      t[0] = 0, t[1] = 1;
    }
    mChannels[0] = 30;
    mChannels[1] = 30;
  } else {
    const uint8_t* p = mImage + mRecordOffset;
    for (int i = 0; i < mFieldCount; ++i) {
      memcpy(mFields[i].value, p, mFields[i].length);
      p += mFields[i].length;
    }
  }
  UpdateBoardInfo();
}

uint32_t ZVpd::FieldWord(const char* name) const {
  const Field& f = mFields[FieldIndex(name)];
  return Le(f.value, f.length);
}

void ZVpd::UpdateBoardInfo() {
  mRecordVersion = static_cast<uint8_t>(FieldWord("VpdVersion"));
  mBoardVersion = static_cast<uint8_t>(FieldWord("BoardVersion"));
  const uint8_t* s = mFields[FieldIndex("SerialNumber")].value;
  mSerial = static_cast<uint16_t>(s[0] | (s[1] << 8));
  mYear = s[2];
  uint32_t type = FieldWord("BoardType");
  mSubType = static_cast<uint8_t>(type);
  mBoardType = static_cast<uint8_t>(type >> 8);
  mCheckDsp = FieldWord("CheckDSP");
}

void ZVpd::UpdateBuffer(uint8_t* image) const {
  if (mWriteBack == 0) return;
  uint8_t* p = image + mRecordOffset;
  for (int i = 0; i < mFieldCount; ++i) {
    memcpy(p, mFields[i].value, mFields[i].length);
    p += mFields[i].length;
  }
}

void ZVpd::SetResInfo(const uint8_t* resources, const uint8_t* channels) {
  memcpy(mFields[FieldIndex("BoardResources")].value, resources, 4);
  memcpy(mChannels, channels, 8);
}

void ZVpd::SetBoardInfo(uint8_t recordVersion, uint8_t boardVersion, uint8_t type, uint8_t subType,
                        uint16_t serial, uint8_t year, uint32_t checkDsp) {
  mFields[FieldIndex("VpdVersion")].value[0] = recordVersion;
  mFields[FieldIndex("BoardVersion")].value[0] = boardVersion;
  uint8_t* t = mFields[FieldIndex("BoardType")].value;
  t[0] = subType;
  t[1] = type;
  uint8_t* s = mFields[FieldIndex("SerialNumber")].value;
  s[0] = static_cast<uint8_t>(serial);
  s[1] = static_cast<uint8_t>(serial >> 8);
  s[2] = year;
  uint8_t* c = mFields[FieldIndex("CheckDSP")].value;
  for (int i = 0; i < 4; ++i) c[i] = static_cast<uint8_t>(checkDsp >> (8 * i));
  UpdateBoardInfo();
}

int ZVpd::GetChannelCount(int link) const {
  link &= 0xFF;
  return link < 8 ? mChannels[link] : 0;
}

uint32_t ZVpd::GetResources() const { return FieldWord("BoardResources"); }

uint32_t ZVpd::GetCheckSum() const {
  uint32_t v = 0xC0E9;
  int skip = FieldIndex("CheckSum");
  for (int i = 0; i < mFieldCount; ++i) {
    if (i == skip) continue;
    for (int j = 0; j < mFields[i].length; ++j) {
      uint32_t b = mFields[i].value[j];
      v = (v + b) ^ b;
    }
  }
  return v;
}

uint32_t ZVpd::GetCheckSumEeprom() const { return FieldWord("CheckSum"); }

int ZVpd::Save(uint8_t*, int, int*) const { return 4; }
