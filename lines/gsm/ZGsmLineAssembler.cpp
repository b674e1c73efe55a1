/*
 * Put cuts the received characters into lines, and EndLine traces each one with its PIN masked,
 * passes the unmasked text to ZGsmModem::ReceiveMessage and then reports the masked form through
 * mOnLine.
 */
#include "ZGsmLineAssembler.h"

#include <stdio.h>
#include <string.h>

#include "ZGsmModem.h"

ZGsmLineAssembler::ZGsmLineAssembler(ZGsmModem* modem, std::function<void(const char*)> trace,
                                     std::function<void(const char*)> onLine)
    : mModem(modem), mTrace(std::move(trace)), mOnLine(std::move(onLine)) {
  mLine[0] = 0;
}

void ZGsmLineAssembler::Put(const char* data, int count) {
  for (int i = 0; i < count; ++i) {
    char c = data[i];
    if (mBody > 0) {
      // Body characters, line ends included, are stored uninterpreted; past kMaxLine they are
      // dropped but still counted off.
      if (mFill < kMaxLine) mLine[mFill++] = c;
      --mBody;
      continue;
    }
    if (c == '\r') continue;
    if (c == '\n') {
      if (mFill) EndLine();
      continue;
    }
    if (mFill < kMaxLine) mLine[mFill++] = c;
    // The prompt has no line end, so it closes the line itself while a message is being written.
    if (c == '>' && mModem->SmsWriteState() != swIdle) EndLine();
  }
}

void ZGsmLineAssembler::EndLine() {
  mLine[mFill] = 0;
  // Blanks alone (what follows the prompt "> ") make no line.
  if (strspn(mLine, " ") == (size_t)mFill) {
    mFill = 0;
    return;
  }
  char shown[kMaxLine + 16];
  MaskPin(mLine, shown, sizeof shown);
  char trace[kMaxLine + 32];
  snprintf(trace, sizeof trace, "MODEM_RX : %s", shown);
  if (mTrace) mTrace(trace);
  // Cleared before the modem is called, so the next character starts a fresh line.
  mFill = 0;
  std::string line(mLine);
  mModem->ReceiveMessage(line.c_str());
  if (mOnLine) mOnLine(shown);
}

void ZGsmLineAssembler::MaskPin(const char* line, char* out, int size) {
  snprintf(out, size, "%s", line);
  char* p = strstr(out, "AT+CPIN=");
  if (!p) p = strstr(out, "at+cpin=");
  if (!p) return;
  for (p += 8; *p && *p != '\r' && *p != '\n'; ++p)
    if (*p != '"') *p = '*';
}
