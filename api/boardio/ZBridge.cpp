#include "ZBridge.h"

#include <stdio.h>

ZBridge::ZBridge() : mReserved{0, 0}, mFirstReadLength(0), mFoundCount(0) { mErrorText[0] = '\0'; }

ZBridge::~ZBridge() {}

bool ZBridge::BootOnInterrupt(ZBridgeContext*) { return false; }

void ZBridge::SetLedState(ZBoardDevice*, int, ZLedState) {}

bool ZBridge::CheckForDll(const char*) { return true; }

void ZBridge::SetErrorStr(const char* text) { snprintf(mErrorText, sizeof(mErrorText), "%s", text ? text : ""); }
