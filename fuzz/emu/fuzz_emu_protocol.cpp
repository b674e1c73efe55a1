// Sequences of driver messages and control lines against emulated PCI 9030
// and PEX 8311 boards, one of them running the E1 firmware model: every
// message gets a well-formed reply (event waits end at once).
#include <stdint.h>
#include <stdlib.h>

#include <string>

#include "ZEmuConfig.h"
#include "ZEmuCore.h"
#include "ZEmuProtocol.h"

namespace {

zemu::Config MakeConfig() {
  zemu::Config c;
  std::string error;
  if (!zemu::ParseConfig(
      "[board]\nnode = zpci9030 0\ndsps = 1 0\nchannels = 30\n"
      "[board]\nnode = zpex8311 0\nchip = 8311\n"
      "[board]\nnode = zpci9030 1\neeprom_fails = yes\nrefuse_identify = yes\ndsps = 1\n"
      "[board]\nnode = zpci9030 2\nchannels = 30 30\npreloaded = yes\n"
      "preloaded_id = 0 z2e1475aE85-60-BR 2.1.0\n[e1]\nloop = 3:0\ncable = 3:1 0:0\n",
      &c, &error))
    abort();
  return c;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const zemu::Config config = MakeConfig();
  zemu::Core core(config);
  // Chunks: one selector byte (bit 7: control line; low bits: board), a
  // 16-bit length, then the message.
  size_t at = 0;
  while (at + 3 <= size) {
    uint8_t selector = data[at];
    size_t len = data[at + 1] | (size_t(data[at + 2]) << 8);
    at += 3;
    if (len > size - at) len = size - at;
    const uint8_t* msg = data + at;
    at += len;
    if (selector & 0x80) {
      std::string answer = core.Control(std::string(reinterpret_cast<const char*>(msg), len));
      if (answer.compare(0, 2, "ok") != 0 && answer.compare(0, 5, "error") != 0) abort();
      continue;
    }
    // An event wait through the core's non-blocking half (the socket
    // port's), so that no input can stop the run.
    zemu::Request q;
    if (zemu::DecodeRequest(msg, len, &q) && q.code == 0x7708 && q.wordCount >= 1 && q.words[0] < zemu::kEventCount) {
      const int board = selector % 4, event = static_cast<int>(q.words[0]);
      uint64_t ticket = 0;
      if (core.BeginWait(board, event, &ticket) == zemu::Core::kWaitPending &&
          core.CheckWait(board, event, ticket) == zemu::Core::kWaitPending)
        core.EndWait(board, event);
      continue;
    }
    std::vector<uint8_t> reply = core.HandleMessage(selector % 4, msg, len);
    zemu::Reply r;
    if (!zemu::DecodeReply(reply.data(), reply.size(), &r)) abort();
  }
  return 0;
}
