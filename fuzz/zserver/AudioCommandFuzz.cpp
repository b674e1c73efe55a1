// The daemon's reading of an audio command block: any bytes in the command
// channel's region, run by the device's audio command thread over a
// recording stand-in for the q9r calls.
#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include <algorithm>

#include "ApiStandIn.h"
#include "ShmPeer.h"
#include "ZServerModule.h"

namespace {

zserver_test::ShmPeer* Writer() {
  static zserver_test::ShmPeer* writer = [] {
    zserver_test::ApiStandIn::Get().Install();
    TServerModule* m = new TServerModule(nullptr);
    m->CreateTables();
    m->SetActive(true);
    m->CreateAudio();
    return new zserver_test::ShmPeer(true, 0);
  }();
  return writer;
}

}  // namespace

// The block's request word (offset 8) is the client's: each input goes as
// a waiting request with the next tag, and its result must come.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  zserver_test::ShmPeer* writer = Writer();
  if (!writer->Open()) return 0;
  zserver_test::ApiStandIn::Get().Clear();
  static uint32_t tag = 0;
  tag = (tag % 0x3FFFFFFF) + 1;
  memset(writer->Region(), 0, static_cast<size_t>(writer->Size()));
  memcpy(writer->Region(), data, std::min(size, static_cast<size_t>(writer->Size())));
  __atomic_store_n(reinterpret_cast<uint32_t*>(writer->Region() + 8), tag, __ATOMIC_RELEASE);
  writer->PostServer();
  if (!writer->WaitClient(30000) || writer->Word() != (zserver_test::ShmPeer::kDone | tag)) __builtin_trap();
  return 0;
}
