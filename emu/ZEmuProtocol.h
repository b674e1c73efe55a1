// Messages between the host's driver port and the emulator. One request
// per driver call: code, the record's words (64-bit, little-endian) and
// inline data; answered with the call's result, an errno value, the words
// written back and the data read.
//
//   request: u32 code, u32 word count (0..8), words, data bytes
//   reply:   i32 result, u32 error, u32 word count (0..8), words, data bytes
//
// Request 0x7708 is a non-blocking poll: word 0 event code, word 1 the
// caller's time-out (informative), word 2 1 on the first poll of a wait.
// Its result is 0 (event), kPending (no event yet) or -1 with ECANCELED.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <vector>

namespace zemu {

const int kMaxWords = 8;
const size_t kMaxData = 65536;
const size_t kMaxMessage = 12 + 8 * kMaxWords + kMaxData;
const int kPending = 2;

struct Request {
  uint32_t code = 0;
  int wordCount = 0;
  uint64_t words[kMaxWords] = {};
  std::vector<uint8_t> data;
};

struct Reply {
  int32_t result = 0;
  uint32_t error = 0;
  int wordCount = 0;
  uint64_t words[kMaxWords] = {};
  std::vector<uint8_t> data;
};

bool DecodeRequest(const uint8_t* msg, size_t len, Request* out);
std::vector<uint8_t> EncodeRequest(const Request& r);
bool DecodeReply(const uint8_t* msg, size_t len, Reply* out);
std::vector<uint8_t> EncodeReply(const Reply& r);

}  // namespace zemu
