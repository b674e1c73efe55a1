// The device core's error: the root exception plus a result code, the
// device concerned (-1 none) and its interface (DSP) index.
#pragma once

#include "ZBaseException.h"

class ZException : public ZBaseException {
 public:
  ZException(int code, const char* text);
  ZException(int device, int interface, int code, const char* text);
  ZException(int device, int code, const char* text);
  // No text.
  ZException(int device, int code, unsigned char interface);
  ~ZException() override;

  int GetCode() const { return mCode; }
  int GetDevice() const { return mDevice; }
  int GetInterface() const { return mInterface; }
  void SetDevice(int device) { mDevice = device; }

 private:
  int mCode;
  int mDevice;
  int mInterface;
};
