/*
 * Converts requests and replies between structs and flat little-endian byte messages, whatever the
 * byte order of the machine. Both kinds of message end alike, in a word count, the words and the
 * data, so both decoders read their own fixed fields and leave the rest to DecodeBody. The data
 * carries no length of its own: it is whatever follows the last word.
 */
#include "ZEmuProtocol.h"

namespace zemu {

namespace {

void Put32(std::vector<uint8_t>* out, uint32_t v) {
  for (int i = 0; i < 4; ++i) out->push_back(static_cast<uint8_t>(v >> (8 * i)));
}

void Put64(std::vector<uint8_t>* out, uint64_t v) {
  for (int i = 0; i < 8; ++i) out->push_back(static_cast<uint8_t>(v >> (8 * i)));
}

uint32_t Get32(const uint8_t* p) {
  return uint32_t(p[0]) | (uint32_t(p[1]) << 8) | (uint32_t(p[2]) << 16) | (uint32_t(p[3]) << 24);
}

uint64_t Get64(const uint8_t* p) { return uint64_t(Get32(p)) | (uint64_t(Get32(p + 4)) << 32); }

// Words and data after a header of head bytes whose last u32 is the count.
bool DecodeBody(const uint8_t* msg, size_t len, size_t head, int* count, uint64_t* words,
                std::vector<uint8_t>* data) {
  uint32_t n = Get32(msg + head - 4);
  // Checked before the copy below, because the words array has room for only kMaxWords entries.
  if (n > static_cast<uint32_t>(kMaxWords)) return false;
  size_t need = head + 8 * size_t(n);
  // The first test also keeps len - need from wrapping below zero. A 30-byte request with n = 2
  // needs 8 + 16 = 24 bytes, which leaves 6 bytes of data.
  if (len < need || len - need > kMaxData) return false;
  *count = static_cast<int>(n);
  for (uint32_t i = 0; i < n; ++i) words[i] = Get64(msg + head + 8 * i);
  data->assign(msg + need, msg + len);
  return true;
}

}  // namespace

// The code is stored before the body is checked, so out may be partly filled after a false return.
bool DecodeRequest(const uint8_t* msg, size_t len, Request* out) {
  if (!msg || len < 8) return false;
  out->code = Get32(msg);
  return DecodeBody(msg, len, 8, &out->wordCount, out->words, &out->data);
}

std::vector<uint8_t> EncodeRequest(const Request& r) {
  std::vector<uint8_t> out;
  out.reserve(8 + 8 * r.wordCount + r.data.size());
  Put32(&out, r.code);
  Put32(&out, static_cast<uint32_t>(r.wordCount));
  for (int i = 0; i < r.wordCount; ++i) Put64(&out, r.words[i]);
  out.insert(out.end(), r.data.begin(), r.data.end());
  return out;
}

bool DecodeReply(const uint8_t* msg, size_t len, Reply* out) {
  if (!msg || len < 12) return false;
  out->result = static_cast<int32_t>(Get32(msg));
  out->error = Get32(msg + 4);
  return DecodeBody(msg, len, 12, &out->wordCount, out->words, &out->data);
}

std::vector<uint8_t> EncodeReply(const Reply& r) {
  std::vector<uint8_t> out;
  out.reserve(12 + 8 * r.wordCount + r.data.size());
  Put32(&out, static_cast<uint32_t>(r.result));
  Put32(&out, r.error);
  Put32(&out, static_cast<uint32_t>(r.wordCount));
  for (int i = 0; i < r.wordCount; ++i) Put64(&out, r.words[i]);
  out.insert(out.end(), r.data.begin(), r.data.end());
  return out;
}

}  // namespace zemu
