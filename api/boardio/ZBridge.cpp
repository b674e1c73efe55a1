#include "ZBridge.h"

#include <stdio.h>

#include "ZException.h"

ZBridge::ZBridge() : mReserved{0, 0}, mFirstReadLength(0), mFoundCount(0) { mErrorText[0] = '\0'; }

ZBridge::~ZBridge() { delete mPending; }

bool ZBridge::BootOnInterrupt(ZBridgeContext*) { return false; }

int ZBridge::TransferLimit(ZBridgeContext*) { return 0; }

void ZBridge::SetLedState(ZBoardDevice*, int, ZLedState) {}

bool ZBridge::CheckForDll(const char*) { return true; }

void ZBridge::SetErrorStr(const char* text) { snprintf(mErrorText, sizeof(mErrorText), "%s", text ? text : ""); }

void ZBridge::FreeDeviceObject(void*) {}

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
