// Text helpers of the protocol monitors: secrets are masked before a
// command or a board buffer reaches a log line.
#pragma once

#include <stddef.h>

#include <string>

// The value of every `password` key of a key=value text, bare or quoted,
// becomes *** (password=***).
std::string MaskPasswords(const std::string& text);

// The argument of every AT+CPIN= in bytes (a PIN on its way to a modem) is
// overwritten with '*' up to the end of the command (CR, LF, NUL, ';' or the
// end of the data); quotes are kept.
void MaskPinBytes(unsigned char* data, size_t length);
std::string MaskPins(const std::string& text);

// Both masks.
std::string MaskSecrets(const std::string& text);

// Byte n of data at most size long, "printable" meaning a text character
// (blanks, printable ASCII and Latin-1 letters).
bool IsTextBytes(const unsigned char* data, size_t length);

// printf into a std::string.
std::string StrPrintf(const char* format, ...) __attribute__((format(printf, 1, 2)));
