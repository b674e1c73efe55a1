// Assembles the characters a GSM module sends into lines for the modem:
// message bodies verbatim, the SMS prompt without a line end.
#pragma once

#include <functional>

class ZGsmModem;

class ZGsmLineAssembler {
 public:
  static const int kMaxLine = 1022;

  // onLine: after the modem took the line (the channel's event).
  ZGsmLineAssembler(ZGsmModem* modem, std::function<void(const char* line)> trace,
                    std::function<void(const char* line)> onLine);

  void Put(const char* data, int count);
  void SetBodyCount(int count) { mBody = count > 0 ? count : 0; }
  int BodyCount() const { return mBody; }

  // A line as traces show it: the PIN of "AT+CPIN=" masked.
  static void MaskPin(const char* line, char* out, int size);

 private:
  void EndLine();

  ZGsmModem* mModem;
  std::function<void(const char*)> mTrace, mOnLine;
  char mLine[kMaxLine + 1];
  int mFill = 0;
  int mBody = 0;
};
