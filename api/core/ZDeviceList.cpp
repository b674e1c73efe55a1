#include "ZDeviceList.h"

#include "Q9RConfigReader.h"
#include "ZBaseException.h"
#include "ZDevice.h"

ZDeviceList::ZDeviceList(int capacity)
    : mDevices(new std::atomic<ZDevice*>[capacity > 0 ? capacity : 1]),
      mCapacity(capacity > 0 ? capacity : 0),
      mCount(0),
      mTimerSource(nullptr) {
  for (int i = 0; i < (capacity > 0 ? capacity : 1); ++i) mDevices[i].store(nullptr);
}

ZDeviceList::~ZDeviceList() {
  const int n = mCount.load();
  for (int i = 0; i < n; ++i) {
    ZDevice* d = mDevices[i].load();
    if (!d) continue;
    try {
      d->Stop();
    } catch (ZBaseException* e) {
      delete e;
    }
  }
  for (int i = 0; i < n; ++i) {
    delete mDevices[i].load();
    mDevices[i].store(nullptr);
  }
  mCount.store(0);
}

ZDevice* ZDeviceList::Get(int index) const {
  if (index < 0 || index >= mCount.load()) return nullptr;
  return mDevices[index].load();
}

bool ZDeviceList::Add(ZDevice* device) {
  const int n = mCount.load();
  if (!device || n >= mCapacity) return false;
  mDevices[n].store(device);
  mCount.store(n + 1);
  return true;
}

void ZDeviceList::StartDevice(ZDevice* device, ZBridge* bridge) {
  device->SetBridge(bridge);
  device->CheckDspInitialization();
  device->InitializeChannels();
  device->StartOperation();
  device->SendConfig();
}

void ZDeviceList::AppointTimerSource(ZDevice* device) {
  ZDevice* none = nullptr;
  mTimerSource.compare_exchange_strong(none, device);
}

void ZDeviceList::SetSystemConfig(ZSystemConfig* config) { mSystemConfig.reset(config); }
