#include "zva.h"

#include "ZBaseException.h"
#include "ZHostSystem.h"
#include "ZVpd.h"

namespace {

// The library mutex, created at load and deleted at unload.
struct LibraryMutex {
  LibraryMutex() : handle(ZHostSystem::CreateLocalMutex()) {}
  ~LibraryMutex() { ZHostSystem::DeleteLocalMutex(handle); }
  void* handle;
};
LibraryMutex gMutex;

class Locked {
 public:
  Locked() { ZHostSystem::EnterLocalMutex(gMutex.handle); }
  ~Locked() { ZHostSystem::LeaveLocalMutex(gMutex.handle); }
};

void Require(const void* pointer) {
  if (!pointer) throw new ZBaseException("%s", "Erro lendo campos do VPD.");
}

// Runs fn on the parsed record of image, under the library mutex.
template <typename Fn>
int WithRecord(int layout, const uint8_t* image, Fn fn) {
  Locked lock;
  ZVpd vpd(layout, nullptr);
  Require(image);
  vpd.LoadFromBuffer(image);
  return fn(vpd);
}

}  // namespace

extern "C" {

int zva2GetInternalSize(int layout) {
  Locked lock;
  return ZVpd(layout, nullptr).GetEepromSize();
}

int zva2GetDiffExtraSize(int layout) {
  Locked lock;
  return ZVpd(layout, nullptr).GetDiffEepromSize();
}

int zva2GetVer(int layout, const uint8_t* image) {
  return WithRecord(layout, image, [](ZVpd& v) { return int(v.RecordVersion()); });
}

int zva2GetBoardType(int layout, const uint8_t* image) {
  return WithRecord(layout, image, [](ZVpd& v) { return int(v.BoardType()); });
}

int zva2GetBoardSubType(int layout, const uint8_t* image) {
  return WithRecord(layout, image, [](ZVpd& v) { return int(v.SubType()); });
}

int zva2GetBoardVersion(int layout, const uint8_t* image) {
  return WithRecord(layout, image, [](ZVpd& v) { return int(v.BoardVersion()); });
}

int zva2GetYear(int layout, const uint8_t* image) {
  return WithRecord(layout, image, [](ZVpd& v) { return int(v.Year()); });
}

int zva2GetSerial(int layout, const uint8_t* image) {
  return WithRecord(layout, image, [](ZVpd& v) { return int(v.Serial()); });
}

int zva2GetResources(int layout, const uint8_t* image) {
  return WithRecord(layout, image, [](ZVpd& v) { return static_cast<int>(v.GetResources()); });
}

int zva2GetChannelCount(int layout, const uint8_t* image, int link) {
  return WithRecord(layout, image, [link](ZVpd& v) { return v.GetChannelCount(link); });
}

int zva2GetLinkCount(int layout, const uint8_t* image) {
  return WithRecord(layout, image, [](ZVpd& v) {
    int n = 0;
    for (int link = 0; link < 8; ++link)
      if (v.GetChannelCount(link) > 0) ++n;
    return n;
  });
}

int zva2GetCheck(int layout, const uint8_t* image) {
  return WithRecord(layout, image, [](ZVpd& v) { return v.GetCheckSum() == v.GetCheckSumEeprom() ? 1 : 0; });
}

void zva2MaskResources(int layout, uint8_t* image, const uint8_t* resources, const uint8_t* channels) {
  WithRecord(layout, image, [&](ZVpd& v) {
    Require(resources);
    Require(channels);
    v.SetResInfo(resources, channels);
    v.UpdateBuffer(image);
    return 0;
  });
}

int zvaGetVer(const uint8_t* image) { return zva2GetVer(2, image); }
int zvaGetBoardType(const uint8_t* image) { return zva2GetBoardType(2, image); }
int zvaGetBoardSubType(const uint8_t* image) { return zva2GetBoardSubType(2, image); }
int zvaGetBoardVersion(const uint8_t* image) { return zva2GetBoardVersion(2, image); }
int zvaGetYear(const uint8_t* image) { return zva2GetYear(2, image); }
int zvaGetSerial(const uint8_t* image) { return zva2GetSerial(2, image); }
int zvaGetResources(const uint8_t* image) { return zva2GetResources(2, image); }
int zvaGetChannelCount(const uint8_t* image, uint8_t link) { return zva2GetChannelCount(2, image, link); }
int zvaGetLinkCount(const uint8_t* image) { return zva2GetLinkCount(2, image); }
int zvaGetCheck(const uint8_t* image) { return zva2GetCheck(2, image); }
void zvaMaskResources(uint8_t* image, const uint8_t* resources, const uint8_t* channels) {
  zva2MaskResources(2, image, resources, channels);
}

}  // extern "C"
