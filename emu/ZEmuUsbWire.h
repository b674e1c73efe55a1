// Messages between the libusb stand-in and the emulated USB boards, one
// Unix-domain SOCK_SEQPACKET message each way:
//
//   request: u32 op, i32 time-out (ms), u32 args[5], data bytes
//   reply:   i32 result (negative errno on failure), data bytes
//
// Every opened device has a connection of its own (kOpen binds it); a
// board that re-enumerated or was unplugged fails its old connections'
// requests with -ENODEV.
#pragma once

#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include <vector>

namespace zemu {
namespace usbwire {

enum Op : uint32_t {
  kList = 1,      // reply: result = device count, data = kRecordSize records
  kBuses = 2,     // reply: result = bus count, data = u32 bus locations
  kOpen = 3,      // args[0] device id
  kSetConfiguration = 4,  // args[0] configuration
  kClaim = 5,     // args[0] interface
  kReset = 6,
  kControl = 7,   // args: request type, request, value, index, size; data out
  kBulkWrite = 8, // args[0] endpoint; data
  kBulkRead = 9,  // args[0] endpoint, args[4] size; reply data
  kCommand = 10,  // data: control text; reply data: answer text
};

const size_t kHeaderSize = 28;
const size_t kMaxData = 4096;

// One device of the bus list.
struct Record {
  uint32_t bus = 0;     // bus location
  uint32_t id = 0;      // enumeration id: the device file name "%03u"
  uint16_t vendor = 0;
  uint16_t product = 0;
  uint16_t bcd = 0;
  uint16_t reserved = 0;
};
const size_t kRecordSize = 16;

struct Request {
  uint32_t op = 0;
  int32_t timeout = 0;
  uint32_t args[5] = {0, 0, 0, 0, 0};
  std::vector<uint8_t> data;
};

inline void Put32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}
inline uint32_t Get32(const uint8_t* p) {
  return uint32_t(p[0]) | (uint32_t(p[1]) << 8) | (uint32_t(p[2]) << 16) | (uint32_t(p[3]) << 24);
}

inline std::vector<uint8_t> EncodeRequest(const Request& r) {
  std::vector<uint8_t> out(kHeaderSize + r.data.size());
  Put32(&out[0], r.op);
  Put32(&out[4], static_cast<uint32_t>(r.timeout));
  for (int i = 0; i < 5; ++i) Put32(&out[8 + 4 * i], r.args[i]);
  if (!r.data.empty()) memcpy(&out[kHeaderSize], r.data.data(), r.data.size());
  return out;
}

inline bool DecodeRequest(const uint8_t* msg, size_t len, Request* out) {
  if (!msg || len < kHeaderSize || len - kHeaderSize > kMaxData) return false;
  out->op = Get32(msg);
  out->timeout = static_cast<int32_t>(Get32(msg + 4));
  for (int i = 0; i < 5; ++i) out->args[i] = Get32(msg + 8 + 4 * i);
  out->data.assign(msg + kHeaderSize, msg + len);
  return true;
}

inline std::vector<uint8_t> EncodeReply(int32_t result, const uint8_t* data, size_t size) {
  std::vector<uint8_t> out(4 + size);
  Put32(&out[0], static_cast<uint32_t>(result));
  if (size) memcpy(&out[4], data, size);
  return out;
}

inline void PutRecord(uint8_t* p, const Record& r) {
  Put32(p, r.bus);
  Put32(p + 4, r.id);
  p[8] = static_cast<uint8_t>(r.vendor);
  p[9] = static_cast<uint8_t>(r.vendor >> 8);
  p[10] = static_cast<uint8_t>(r.product);
  p[11] = static_cast<uint8_t>(r.product >> 8);
  p[12] = static_cast<uint8_t>(r.bcd);
  p[13] = static_cast<uint8_t>(r.bcd >> 8);
  p[14] = p[15] = 0;
}

inline Record GetRecord(const uint8_t* p) {
  Record r;
  r.bus = Get32(p);
  r.id = Get32(p + 4);
  r.vendor = static_cast<uint16_t>(p[8] | (p[9] << 8));
  r.product = static_cast<uint16_t>(p[10] | (p[11] << 8));
  r.bcd = static_cast<uint16_t>(p[12] | (p[13] << 8));
  return r;
}

}  // namespace usbwire
}  // namespace zemu
