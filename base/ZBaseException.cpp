/*
 * Keeps the exception's text in a heap buffer that the object owns, null when there is no text.
 */
#include "ZBaseException.h"

#include <stdarg.h>
#include <stdio.h>
#include <string.h>

ZBaseException::ZBaseException() : mMessage(nullptr) {}

ZBaseException::ZBaseException(const char* format, ...) : mMessage(nullptr) {
  if (!format) return;
  mMessage = new char[kMaxText + 1];
  va_list ap;
  va_start(ap, format);
  vsnprintf(mMessage, kMaxText + 1, format, ap);
  va_end(ap);
}

ZBaseException::~ZBaseException() { delete[] mMessage; }

void ZBaseException::SetMessage(const char* text) {
  delete[] mMessage;
  // Cleared before the new allocation; if that throws, the destructor must not find the freed
  // pointer.
  mMessage = nullptr;
  if (!text) return;
  mMessage = new char[kMaxText + 1];
  snprintf(mMessage, kMaxText + 1, "%s", text);
}
