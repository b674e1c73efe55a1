// Device start-up: hardware descriptor, interfaces, bridge contexts,
// firmware decision, descriptor commands, stop and reset.
#include <ctype.h>
#include <stdio.h>
#include <string.h>

#include "Q9RConfigReader.h"
#include "Q9RGlobals.h"
#include "ZDevice.h"
#include "ZDeviceList.h"
#include "ZException.h"
#include "ZHostSystem.h"
#include "ZInterfaceThreads.h"

namespace {

// Indexed by the configured country. The range check in CheckFirmwareCountry must match this
// table's length, and each code must be two characters because exactly two are copied.
const char* const kCountries[] = {"BR", "MX", "AR", "CL", "UY", "VE"};

// Accepts both cases, so 'b' and 'B' give 11; -1 marks any other character.
int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  c = static_cast<char>(toupper(static_cast<unsigned char>(c)));
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

// The descriptor is loaded first because InitializeObjects reads the communication type from it.
// The interfaces must exist before each one receives its bridge context.
void ZDevice::SetBridge(ZBridge* bridge) {
  mBridge = bridge;
  const std::string path = GetDataDirectory() + GetDeviceFileName();
  mDescriptor->Clear();
  mDescriptor->LoadFile(path.c_str(), false);
  InitializeObjects();
  bridge->InitializeDevice(this);
  try {
    mMaxIntfStatusSize = mDescriptor->GetHexadecimal("MaxIntfStatusSize");
  } catch (ZException* e) {
    // Adds the device index to the error and passes the same object on.
    e->SetDevice(mDeviceIndex);
    throw;
  }
  for (int i = 0; i < mIntfCount; ++i) mIntf[i]->SetBridge(bridge, bridge->CreateContext(this, i));
  snprintf(mName, sizeof mName, "%u", static_cast<unsigned>(bridge->GetSerialNumber(
                                          static_cast<ZVPD_Device_Type>(mIdLayout), mIdImage)));
}

// Creates one interface object per DSP, of the class that the communication type selects. The USB
// kind is refused before anything is allocated.
void ZDevice::InitializeObjects() {
  mCommunicationType = mDescriptor->GetIntDef("CommunicationType", zctInterrupt);
  const ZIntfKind kind = KindOfCommunicationType(mCommunicationType);
  if (kind == zikUsb) throw new ZException(mDeviceIndex, 6, "USB interfaces are not available on this bridge.");
  ZBaseInterface** intf = new ZBaseInterface*[mIntfCount > 0 ? mIntfCount : 1];
  for (int i = 0; i < mIntfCount; ++i) {
    switch (kind) {
      case zikPolling:
        intf[i] = new ZPollingInterface();
        break;
      case zikDevicePolling:
        intf[i] = new ZDevPollingInterface();
        break;
      default:
        intf[i] = new ZInterruptInterface();
        break;
    }
  }
  mIntf = intf;
  // ReleaseObjects leaves the mutex alone, so a reset keeps using it; only one created here is
  // marked as owned.
  if (!mAccessMutex) {
    mAccessMutex = ZHostSystem::CreateLocalMutex();
    mOwnsAccessMutex = true;
  }
  for (int i = 0; i < mIntfCount; ++i) mIntf[i]->SetDevice(i, this);
  mIntfStatus.reset();
  mIntfStatusSize = 0;
  InitializeCallbacks();
}

// Clears the flags first, then waits for threads that may have seen them set, and only then
// deletes the interfaces. A second call finds mIntf null and returns early.
void ZDevice::ReleaseObjects() {
  mOperating.store(false);
  mStarted.store(false);
  if (!mIntf) return;
  // The polling manager exchanges only started devices, under this mutex.
  if (mAccessMutex) {
    // Entering and leaving waits out an exchange in progress; the next one finds the device not
    // started.
    ZHostSystem::EnterLocalMutex(mAccessMutex);
    ZHostSystem::LeaveLocalMutex(mAccessMutex);
  }
  // The event dispatcher walks only started devices, under this one.
  { std::lock_guard<std::mutex> pass(mDispatchMutex); }
  for (int i = 0; i < mIntfCount; ++i)
    if (mIntf[i]) mIntf[i]->StopCommunication();
  // A separate loop, so no interface is deleted while another still communicates.
  for (int i = 0; i < mIntfCount; ++i) delete mIntf[i];
  delete[] mIntf;
  mIntf = nullptr;
  mIntfStatus.reset();
  mIntfStatusSize = 0;
}

// A single interface that fails its state check, or a nonzero zgpInitBoot, is enough to send the
// firmware to the whole device. Otherwise the running firmware is kept and the board only gets a
// bridge reset.
void ZDevice::CheckDspInitialization() {
  for (int i = 0; i < mIntfCount; ++i) {
    if (!mIntf[i]->CheckDSPState() || Q9R::GetGlobalParam(zgpInitBoot) != 0) {
      mIntf[i]->IdentifyChip();
      mFirmwareRunning = false;
    }
  }
  if (mFirmwareRunning)
    mBridge->Reset(mBoardContext, false);
  else
    SendFirmware();
}

// The zeroed status buffer is ready before communication starts, and mOperating is set only after
// every interface has been started.
void ZDevice::StartOperation() {
  if (mMaxIntfStatusSize > 0) {
    mIntfStatus.reset(new uint8_t[mMaxIntfStatusSize]());
    mIntfStatusSize = mMaxIntfStatusSize;
  }
  mStarted.store(true);
  for (int i = 0; mIntf && i < mIntfCount; ++i) mIntf[i]->StartCommunication();
  mOperating.store(true);
}

// Sends the descriptor lines that begin with '>': a DSP letter, then pairs of hex digits. ">A0F10"
// sends the bytes 15 and 16 to DSP 0. The first nonprintable character at a pair's start ends the
// line; more than 64 bytes is an error.
void ZDevice::SendConfig() {
  for (ZListNode* n = mDescriptor->Head(); n; n = n->Next) {
    const char* line = ZConfigReader::Item(n)->Key;
    if (line[0] != '>') continue;
    const int dsp = line[1] - 'A';
    if (line[1] == 0 || dsp < 0 || dsp >= mIntfCount)
      throw new ZException(mDeviceIndex, 6, "Invalid dsp identifier in a command of the hardware descriptor file.");
    uint8_t bytes[64];
    int count = 0;
    for (const char* p = line + 2; *p && isprint(static_cast<unsigned char>(*p)); p += 2) {
      const int hi = HexDigit(p[0]);
      const int lo = p[1] ? HexDigit(p[1]) : -1;
      // A lone last digit throws here, before the step of two could pass the terminator.
      if (!p[1] || !isprint(static_cast<unsigned char>(p[1])) || hi < 0 || lo < 0 ||
          count >= static_cast<int>(sizeof bytes))
        throw new ZException(mDeviceIndex, 6, "Invalid command in hardware descriptor file.");
      bytes[count++] = static_cast<uint8_t>(hi * 16 + lo);
    }
    // A line with no bytes sends nothing: an empty message cannot be queued.
    if (count > 0) SendRawCommand(static_cast<unsigned char>(dsp), bytes, static_cast<unsigned char>(count));
  }
}

void ZDevice::Stop() {
  mStarted.store(false);
  // The interfaces end before the bridge closes the board they use.
  ReleaseObjects();
  // The board is closed once, also when Stop is called again.
  if (mBridge && mBoardContext) mBridge->StopDevice(mBoardContext, Q9R::GetGlobalParam(zgpExitBoot) != 0);
  mBoardContext = nullptr;
}

// Reuses the descriptor loaded by SetBridge. The interfaces are new objects, so each needs a fresh
// context, and the firmware is sent without checking the DSP state.
void ZDevice::Reset() {
  mStarted.store(false);
  ReleaseObjects();
  InitializeObjects();
  for (int i = 0; i < mIntfCount; ++i) mIntf[i]->SetBridge(mBridge, mBridge->CreateContext(this, i));
  SendFirmware();
  StartOperation();
  SendConfig();
}

// Overwrites the first "BR" in place: with country 2, "fwBR.bin" becomes "fwAR.bin". Without a
// list or configuration the country is 0 and the name stays as it was.
char* ZDevice::CheckFirmwareCountry(char* name) {
  char* br = strstr(name, "BR");
  if (!br) return name;
  int country = 0;
  ZDeviceList* list = Q9R::DeviceList.load();
  if (list && list->GetSysCfg()) country = list->GetSysCfg()->GetCountry();
  if (country < 0 || country > 5) throw new ZException(mDeviceIndex, 0, "Invalid configuration value");
  memcpy(br, kCountries[country], 2);
  return name;
}
