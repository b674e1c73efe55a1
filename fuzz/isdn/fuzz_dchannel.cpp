// D-channel events (data indications 230 of any length and control, send
// confirmations 229, errors 233) of two E1 devices and their links,
// interleaved, through ZHDLCManager into a stack that captures the frames.
#include <stddef.h>
#include <stdint.h>

#include <vector>

#include "DChannelFixture.h"

namespace {

class Harness : public e1_test::DChannel {
 public:
  Harness() { SetUp(); }
  void TestBody() override {}
  // One event as a board reports it: code, length byte n, then n octets.
  void Event(int board, uint8_t code, const uint8_t* bytes, size_t size) {
    const size_t n = size ? bytes[0] : 0;
    std::vector<uint8_t> e(n + 2, 0);
    e[0] = code;
    e[1] = static_cast<uint8_t>(n);
    for (size_t i = 1; i < size && i <= n; ++i) e[i + 1] = bytes[i];
    ZDevice* device = boards[board];
    if (code == 0xE6)
      ZHDLCManager::EvtDataInd(device, e.data(), nullptr);
    else if (code == 0xE5)
      ZHDLCManager::EvtDataConf(device, e.data(), nullptr);
    else
      ZHDLCManager::EvtErrorInd(device, e.data(), nullptr);
  }
  void Drop() { Frames(); }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Harness* harness = new Harness();
  static const uint8_t kCodes[] = {0xE6, 0xE6, 0xE5, 0xE9};
  size_t pos = 0;
  while (pos + 2 <= size) {
    const uint8_t op = data[pos];
    const size_t want = data[pos + 1] + 1u;  // the length byte and its octets
    pos += 1;
    const size_t len = want < size - pos ? want : size - pos;
    harness->Event(op & 1, kCodes[(op >> 1) & 3], data + pos, len);
    pos += len;
  }
  harness->Drop();
  return 0;
}
