/*
 * Masks passwords and SIM PINs in text, tells text from binary bytes and formats into a
 * std::string. MaskSecrets runs MaskPasswords, which builds a new string, and then MaskPins, which
 * overwrites characters in a copy through MaskPinBytes and keeps the length. The functions share
 * no state.
 */
#include "ZMonitorText.h"

#include <stdarg.h>
#include <stdio.h>
#include <string.h>
#include <strings.h>

namespace {

bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

}  // namespace

std::string MaskPasswords(const std::string& text) {
  static const char kKey[] = "password";
  const size_t keyLen = sizeof kKey - 1;
  std::string out;
  size_t i = 0;
  const size_t n = text.size();
  while (i < n) {
    // The word must open the text or follow a blank. "Password = 'x y' z" becomes "Password=***
    // z": the key keeps its case, the blanks around = go.
    const bool atKey = (i == 0 || IsBlank(text[i - 1])) && n - i >= keyLen &&
                       strncasecmp(text.c_str() + i, kKey, keyLen) == 0;
    if (!atKey) {
      out += text[i++];
      continue;
    }
    size_t j = i + keyLen;
    while (j < n && IsBlank(text[j])) ++j;
    if (j >= n || text[j] != '=') {
      out += text[i++];
      continue;
    }
    ++j;
    while (j < n && IsBlank(text[j])) ++j;
    // The value: quoted up to its closing quote, or bare up to a blank.
    size_t end = j;
    if (end < n && (text[end] == '"' || text[end] == '\'')) {
      const char q = text[end];
      ++end;
      while (end < n && text[end] != q) ++end;
      // The closing quote belongs to the value; without one the mask runs to the end of the text.
      if (end < n) ++end;
    } else {
      while (end < n && !IsBlank(text[end])) ++end;
    }
    out.append(text, i, keyLen);
    out += "=***";
    i = end;
  }
  return out;
}

void MaskPinBytes(unsigned char* data, size_t length) {
  static const char kCmd[] = "AT+CPIN=";
  const size_t cmdLen = sizeof kCmd - 1;
  if (!data) return;
  // Written as a sum because length - cmdLen would wrap for data shorter than the command.
  for (size_t i = 0; i + cmdLen <= length; ++i) {
    if (strncasecmp((const char*)data + i, kCmd, cmdLen) != 0) continue;
    size_t j = i + cmdLen;
    for (; j < length; ++j) {
      const unsigned char c = data[j];
      if (c == '\r' || c == '\n' || c == 0 || c == ';') break;
      // Quotes stay, so AT+CPIN="1234" becomes AT+CPIN="****".
      if (c != '"') data[j] = '*';
    }
    i = j;
  }
}

std::string MaskPins(const std::string& text) {
  std::string out(text);
  MaskPinBytes((unsigned char*)&out[0], out.size());
  return out;
}

std::string MaskSecrets(const std::string& text) { return MaskPins(MaskPasswords(text)); }

bool IsTextBytes(const unsigned char* data, size_t length) {
  for (size_t i = 0; i < length; ++i) {
    const unsigned char c = data[i];
    if (c == '\t' || c == '\r' || c == '\n') continue;
    // ISO-8859-1 letters such as 0xE3 pass, and empty data counts as text.
    if (c < 0x20 || (c >= 0x7F && c < 0xA0)) return false;
  }
  return true;
}

std::string StrPrintf(const char* format, ...) {
  char buf[512];
  va_list ap;
  va_start(ap, format);
  int n = vsnprintf(buf, sizeof buf, format, ap);
  va_end(ap);
  if (n < 0) return std::string();
  if ((size_t)n < sizeof buf) return std::string(buf, (size_t)n);
  // A result of 600 characters needs 601 bytes for the terminator, which resize then drops. The
  // arguments are started afresh because the first call used them up.
  std::string big((size_t)n + 1, '\0');
  va_start(ap, format);
  vsnprintf(&big[0], big.size(), format, ap);
  va_end(ap);
  big.resize((size_t)n);
  return big;
}
