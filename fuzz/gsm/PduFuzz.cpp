// The body decoders on arbitrary text, lengths and codings.
#include <stdint.h>
#include <string.h>

#include <string>

#include "ZPDUConverter.h"

// The first three bytes choose length, coding and header fields, and the rest is the text given
// first to the two decoders and then to the two builders, all writing to one output buffer.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 3) return 0;
  // Ranges from 0 to 255 * 4 + 3 = 1023 whatever the size of the text, so the stated length can
  // exceed the characters present.
  int length = data[0] * 4 + (data[1] & 3);
  int coding = (data[1] >> 2) % 4;
  // A data[1] of 0x0C gives 3 above, and so takes data[2] as the coding.
  coding = coding == 0 ? 0 : coding == 1 ? 8 : coding == 2 ? 16 : data[2];
  std::string hex((const char*)data + 3, size - 3);
  char out[1023];
  int n = 0, parts = 0, part = 0, ref = 0;
  ZPDUConverter::PduToText(hex.c_str(), length, coding, out, sizeof out, &n);
  ZPDUConverter::DecodeMMStoText(out, sizeof out, &n, &parts, &part, &ref, coding, length,
                                 hex.c_str());
  if (n < 0 || n >= (int)sizeof out) __builtin_trap();
  // The builders refuse or stay within their buffers.
  ZPDUConverter::PduHeader h;
  strcpy(h.number, "5511");
  h.coding = coding == 0 ? 7 : coding;
  h.partCount = data[2] % 3;
  h.currentPart = 1 + data[2] % 2;
  h.dataHeader = data[1] & 0x80;
  int octets = 0;
  ZPDUConverter::TextToPdu(hex.c_str(), (int)hex.size(), h.coding, out, sizeof out, &octets, h);
  h.wapLink = hex.c_str();
  h.wapLinkLength = (int)hex.size();
  SMSSubmitPduHeader wap;
  wap.WapPDUGenerator(hex.c_str(), (int)hex.size() / 2, out, sizeof out, &octets, h);
  return 0;
}
