/*
 * Gives bridges neutral defaults for optional operations and keeps their failures: an error text
 * per thread, shared by all bridge objects, and one pending exception per bridge.
 */
#include "ZBridge.h"

#include <stdio.h>

#include "ZException.h"

namespace {
thread_local char tErrorText[ZBridge::kErrorTextSize];
}

ZBridge::ZBridge() : mReserved{0, 0}, mFirstReadLength(0), mFoundCount(0) {}

ZBridge::~ZBridge() { delete mPending; }

bool ZBridge::BootOnInterrupt(ZBridgeContext*) { return false; }

int ZBridge::TransferLimit(ZBridgeContext*) { return 0; }

void ZBridge::SetLedState(ZBoardDevice*, int, ZLedState) {}

bool ZBridge::CheckForDll(const char*) { return true; }

void ZBridge::SetErrorStr(const char* text) { snprintf(tErrorText, sizeof(tErrorText), "%s", text ? text : ""); }

void ZBridge::ClearErrorStr() { tErrorText[0] = '\0'; }

const char* ZBridge::GetErrorStr() const { return tErrorText; }

void ZBridge::FreeDeviceObject(void*) {}

// Takes ownership of e. The first exception stays until it is taken or cleared; a later one is
// deleted, so the earliest failure is the one reported.
void ZBridge::SetPendingException(ZException* e) {
  if (!e) return;
  if (mPending) {
    delete e;
    return;
  }
  mPending = e;
}

ZException* ZBridge::TakePendingException() {
  ZException* e = mPending;
  mPending = nullptr;
  return e;
}

void ZBridge::ClearPendingException() { delete TakePendingException(); }
