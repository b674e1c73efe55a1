// Messages between the host's driver port and the emulator. One request
// per driver call: code, the record's words (64-bit, little-endian) and
// inline data; answered with the call's result, an errno value, the words
// written back and the data read.
//
//   request: u32 code, u32 word count (0..8), words, data bytes
//   reply:   i32 result, u32 error, u32 word count (0..8), words, data bytes
//
// Request 0x7708 waits: word 0 event code, word 1 time-out in ms (0: no
// limit). It is answered when the event latches (0), at the time-out (1)
// or when request 0x770E cancels it (-1, ECANCELED); meanwhile the
// emulator serves every other connection, so a port waits on a connection
// of its own.
//
// Request kMapRequest (an emulator extension, not a driver request) is
// answered with the board's shared windows: result 0, word 0 the size, and
// the memfd passed with SCM_RIGHTS (see shm below); -1 and ENOTTY when the
// board has none.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <vector>

namespace zemu {

const int kMaxWords = 8;
const size_t kMaxData = 65536;
const size_t kMaxMessage = 12 + 8 * kMaxWords + kMaxData;
const uint32_t kMapRequest = 0x7780;

// The shared windows of a board, all words little-endian u32 unless said.
// The port may read and write a DSP's data memory and its address
// register itself for a window transfer (0x7701, 0x7702) or a DMA
// transfer (0x770B) when the direct flag is set and no word the transfer
// touches is watched for that direction; every other access is a request.
// A DMA transfer served by the port latches its channel's event in the
// latches word; when the matching waiters bit is set it then sends any
// request so that the emulator sees the latch. A write to a watched word
// (a doorbell) may be posted: its code word carries kPosted and the DSP
// (kPosted | dsp << 16 | code), the port counts it in the DSP's posted
// word before sending, and the emulator answers nothing and counts it in
// the DSP's served word once done; its side effects stay in that DSP's
// memory. The port serves a DSP's transfers itself only while the two
// counts agree.
//
// Board header (kHeaderBytes):
//   0 magic, 4 version, 8 DSP count, 12 flags (bit 0 direct), 16 latches
//   (bit per event code), 20 waiters (bit per event code with a pending
//   wait), 24 DMA channels open (bit per channel), 28 window offset of the
//   address register (2 bytes, high byte first), 32 bytes of the data
//   window, 36 data-memory select bit of an address, 40 address mask (the
//   address register advances by one per 16-bit unit within it, keeping
//   the select bit), 44 data words per DSP,
//   kDspInfoAt + 16 * dsp: memory window number, board-local DMA base
//   (kNone without DMA), index mask (word index = address & mask).
// Then per DSP (kDspBytes each): kDspAddressAt address register (low 16
// bits), kDspPostedAt and kDspServedAt the posted counts, kDspReadWatchAt
// and kDspWriteWatchAt one bit per data word (bit i % 32 of word i / 32),
// kDspDataAt the data words (u16).
namespace shm {
const uint32_t kMagic = 0x4D48535A;  // "ZSHM"
const uint32_t kVersion = 1;
const int kMaxDsps = 4;
const uint32_t kNone = 0xFFFFFFFF;
const uint32_t kDirect = 1;
const uint32_t kPosted = 0x80000000;
const size_t kHeaderBytes = 4096;
const size_t kMagicAt = 0, kVersionAt = 4, kDspCountAt = 8, kFlagsAt = 12, kLatchesAt = 16, kWaitersAt = 20,
             kDmaOpenAt = 24, kAddressRegisterAt = 28, kDataWindowAt = 32, kSelectAt = 36, kAddressMaskAt = 40,
             kWordsAt = 44, kDspInfoAt = 64, kDspInfoBytes = 16;
const uint32_t kWords = 0x4000;
const size_t kDspAddressAt = 0, kDspPostedAt = 4, kDspServedAt = 8, kDspReadWatchAt = 2048, kDspWriteWatchAt = 4096,
             kDspDataAt = 8192;
const size_t kDspBytes = kDspDataAt + 2 * kWords;
inline size_t Size(int dsps) { return kHeaderBytes + static_cast<size_t>(dsps) * kDspBytes; }
}  // namespace shm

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
