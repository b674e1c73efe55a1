/*
 * Builds the exception from whichever details the thrower has: a missing device becomes -1, a
 * missing interface 0, and the text goes to the base class through SetMessage.
 */
#include "ZException.h"

ZException::ZException(int code, const char* text) : mCode(code), mDevice(-1), mInterface(0) {
  SetMessage(text);
}

ZException::ZException(int device, int interface, int code, const char* text)
    : mCode(code), mDevice(device), mInterface(interface) {
  SetMessage(text);
}

ZException::ZException(int device, int code, const char* text) : mCode(code), mDevice(device), mInterface(0) {
  SetMessage(text);
}

ZException::ZException(int device, int code, unsigned char interface)
    : mCode(code), mDevice(device), mInterface(interface) {
  SetMessage("");
}

ZException::~ZException() {}
