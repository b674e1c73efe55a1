// Root of the system's own exceptions. Created with new, thrown as a
// pointer, caught as ZBaseException* and deleted by the handler.
#pragma once

#include "TarvoExport.h"

class TARVO_EXPORT ZBaseException {
 public:
  static const int kMaxText = 1024;

  // Formats the text printf-style, cut to 1024 characters. Ready texts are
  // passed as ("%s", text). A null format builds an exception without text.
  explicit ZBaseException(const char* format, ...) TARVO_PRINTF(2, 3);
  virtual ~ZBaseException();

  ZBaseException(const ZBaseException&) = delete;
  ZBaseException& operator=(const ZBaseException&) = delete;

  // The text, or null for an exception built without one.
  const char* GetMessage() const { return mMessage; }

 protected:
  ZBaseException();  // no text; subclasses set their own
  // Replaces the text with a copy of text (cut to 1024 characters).
  void SetMessage(const char* text);

  char* mMessage;
};
