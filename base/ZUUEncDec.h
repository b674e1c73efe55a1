// 6-bit text encoding of binary data: three bytes become four characters
// between space and underscore. No length prefix, lines or terminator.
#pragma once

#include <string>

class ZUUEncDec {
 public:
  static void CodeToUU(const unsigned char* data, int length, std::string* out);
  // Decodes the whole text into out, which holds capacity bytes. Returns
  // the number of bytes written, or -1 (nothing written) when the decoded
  // text does not fit.
  static int DecodeFromUU(const std::string* text, unsigned char* out, int capacity);
  // Bytes that DecodeFromUU makes of a text of that many characters.
  static int DecodedLength(int textLength);

  static void StepCodeToUU(const unsigned char* three, unsigned char* four);
  static void StepDecodeFromUU(const unsigned char* four, unsigned char* three);
};

// Decimal integer at the start of text (stream semantics), or defaultValue.
int from_string(const std::string& text, const int& defaultValue);
