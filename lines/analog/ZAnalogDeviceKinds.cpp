// Registration of the analog boards with the device kinds, and the FXS
// ring thread's start and end with the device list.
#include "ZDeviceKinds.h"
#include "ZDeviceList.h"
#include "ZFXODevice.h"
#include "ZFXSChannel.h"
#include "ZFXSDevice.h"
#include "ZHostSystem.h"

namespace {

ZDevice* MakeFXO(const ZDeviceKindArgs&) { return new ZFXODevice(); }
ZDevice* MakeFXOVoIP(const ZDeviceKindArgs&) { return new ZFXOVoIPDevice(); }
ZDevice* MakeFXS(const ZDeviceKindArgs&) { return new ZFXSDevice(); }
ZDevice* MakeFXSHvx(const ZDeviceKindArgs&) { return new ZFXSHvxDevice(); }

void* sRingThread = nullptr;

}  // namespace

void RegisterAnalogDeviceKinds() {
  ZDeviceKinds::Register(0, zdtFXO, MakeFXO);
  ZDeviceKinds::Register(0, zdtFXOVoIP, MakeFXOVoIP);
  ZDeviceKinds::Register(0, zdtFXS, MakeFXS);
  ZDeviceKinds::Register(0, zdtFXSHvx, MakeFXSHvx);
}

void StartFXSRingThread(ZDeviceList* list) {
  if (sRingThread) return;
  ZFXSRingThread::Terminated.store(false);
  sRingThread = ZHostSystem::StartJoinableThread(ZFXSRingThread::RingingThread, list);
}

// The thread reads the list's devices: it ends before they go.
void StopFXSRingThread() {
  ZFXSRingThread::Terminated.store(true);
  ZFXSRingThread::Wake();
  if (!sRingThread) return;
  ZHostSystem::JoinThread(sRingThread);
  sRingThread = nullptr;
}
