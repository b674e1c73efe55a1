// The reading of dialog replies: a menu's tag as a number and a list's
// "serial-link" tag, over arbitrary replies.
#include <stddef.h>
#include <stdint.h>

#include <cstdlib>
#include <string>

#include "WizardTypes.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // dialog's reply is read as one block of at most 256 bytes.
  const std::string reply(reinterpret_cast<const char*>(data), size < 256 ? size : 256);
  unsigned long value = 0;
  const bool number = reply_number(reply, value);
  // A number is all decimal digits (strtoul's leading blanks and sign aside).
  if (number && reply.find_first_not_of(" \t\n\v\f\r+-0123456789") != std::string::npos) abort();
  unsigned long serial = 0, link = 0;
  if (reply_board_link(reply, serial, link)) {
    const size_t dash = reply.find('-');
    if (dash == std::string::npos) abort();
  }
  sinalizacao_to_signaling(reply);
  return 0;
}
