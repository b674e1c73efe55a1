/*
 * Ties one DSP to its board device: takes the memory layout from the device's descriptor, loads
 * images and checks that the firmware answers. SetDevice has to run before SetBridge, which reads
 * the descriptor through the device without a null test. SetBridge clears the stopped flag last,
 * after the mailbox sizes and buffers are set up. Failures leave as thrown ZException pointers,
 * except in CheckDSPState, where a failed transfer counts as no answer.
 */
#include "ZInterface.h"

#include <stdio.h>

#include <string>

#include "ZBoardDevice.h"
#include "ZBridge.h"
#include "ZException.h"
#include "ZHostSystem.h"

ZInterface::ZInterface() : mDevice(nullptr), mIndex(0), mStopped(true), mAccessMutex(nullptr), mMailboxAddr(0) {}

ZInterface::~ZInterface() {}

// Does not return, and callers rely on that. The exception is thrown as a heap pointer, so the
// final catcher has to delete it.
void ZInterface::ReportError(int code, const char* text) {
  throw new ZException(mDevice ? mDevice->GetDeviceIndex() : -1, mIndex, code, text);
}

void ZInterface::Warning(const char* text) {
  if (mDevice) mDevice->Warning(mIndex, text);
}

uint16_t ZInterface::IdentifyChip() { return mDsp.IdentifyChip(); }

int ZInterface::GetDspType() { return mDsp.GetDspType(); }

void ZInterface::SetDevice(int index, ZBoardDevice* device) {
  mIndex = index;
  mDevice = device;
  mAccessMutex = device ? device->GetAccessMutex() : nullptr;
  mDsp.SetAccessMutex(mAccessMutex);
}

void ZInterface::SetBridge(ZBridge* bridge, ZBridgeContext* context) {
  mDsp.SetBridge(bridge, context, this);
  int data = mDevice->GetDescriptorHex("DspIdmaDataMemAddr");
  int program = mDevice->GetDescriptorHex("DspIdmaProgMemAddr");
  mDsp.SetMemoryBases(data, program);
  mMailboxAddr = mDevice->GetDescriptorHex("CmdBufAddr") + data;
  SetupExchange();
  mStopped = false;
}

// Zeros are written first, so a 0xFF read back 100 ms later must be a new answer and not one left
// from before.
bool ZInterface::CheckDSPState() {
  uint8_t block[10] = {0};
  if (!mDsp.WriteInterface(mMailboxAddr, block, sizeof(block))) return false;
  ZHostSystem::Delay(100);
  if (!mDsp.ReadInterface(mMailboxAddr, block, sizeof(block))) return false;
  return block[0] == 0xFF;
}

void ZInterface::SendFile(const char* path) {
  try {
    mDsp.SendFile(path);
  } catch (ZException* e) {
    if (mDevice) e->SetDevice(mDevice->GetDeviceIndex());
    throw;
  }
}

void ZInterface::LockAccess() {
  if (mAccessMutex) ZHostSystem::EnterLocalMutex(mAccessMutex);
}

void ZInterface::UnlockAccess() {
  if (mAccessMutex) ZHostSystem::LeaveLocalMutex(mAccessMutex);
}

void ZInterface::FpgaStep(const char* file, int address) {
  std::string path = mDevice->GetDataDirectory() + file;
  // The answer word is cleared before the loader starts, so a nonzero value is a fresh answer. The
  // next word then holds the result, 0 for success.
  if (!mDsp.WriteSingleData(address, 0)) ReportError(2, mDsp.GetBridge()->GetErrorStr());
  SendFile(path.c_str());
  unsigned int begin = ZHostSystem::GetTick();
  uint16_t v = 0;
  for (;;) {
    if (!mDsp.ReadSingleData(address, &v)) ReportError(2, mDsp.GetBridge()->GetErrorStr());
    if (v != 0) break;
    if (ZHostSystem::GetTick() - begin >= static_cast<unsigned int>(kFpgaTimeoutMs))
      ReportError(3, "FPGA loader did not answer.");
    ZHostSystem::Delay(1);
  }
  if (!mDsp.ReadSingleData(address + 1, &v)) ReportError(2, mDsp.GetBridge()->GetErrorStr());
  if (v != 0) {
    char text[64];
    snprintf(text, sizeof(text), "Error loading FPGA, code %i", v);
    ReportError(6, text);
  }
  mDevice->GetBridge()->Reset(mDevice->GetDeviceObject(), true);
}
