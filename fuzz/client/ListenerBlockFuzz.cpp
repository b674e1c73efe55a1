// The client's reading of a listened block: any bytes as the listener
// channel's region, through the receive thread's block reader.
#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include <algorithm>
#include <vector>

#include "TdmClient.h"
#include "ZClientAudio.h"
#include "ZShmChannel.h"

namespace {

volatile char gSink;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static TdmClient* client = new TdmClient(nullptr);
  const int region = ZShm::RegionSize();
  std::vector<uint8_t> bytes(static_cast<size_t>(region), 0);
  memcpy(bytes.data(), data, std::min(size, bytes.size()));
  std::vector<char> buffer(static_cast<size_t>(region));
  int object = 0, length = 0;
  if (ZAudioThread::ReadBlock(client, 0, bytes.data(), region, &buffer, &object, &length)) {
    char sum = 0;
    for (int i = 0; i < length; ++i) sum += buffer[static_cast<size_t>(i)];
    gSink = sum;
  }
  return 0;
}
