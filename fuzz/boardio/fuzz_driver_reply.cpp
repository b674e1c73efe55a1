// Replies of any shape from an emulator: the driver port and the PLX
// access layer turn them into results without reading or writing outside
// the caller's buffers.
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <vector>

#include "PciApi.h"
#include "ZDriverPort.h"

namespace {

// Serves node 0 of both families; answers each request with the next chunk
// of the input (u16 length, bytes), then with nothing.
class FuzzEmulator : public ZDriverPort::Direct {
 public:
  FuzzEmulator(const uint8_t* data, size_t size) : mData(data), mSize(size) {}
  bool Serves(const std::string& path) override {
    return path.size() > 2 && path.compare(path.size() - 2, 2, "_0") == 0;
  }
  std::vector<uint8_t> Exchange(const std::string&, const std::vector<uint8_t>&) override {
    if (mAt + 2 > mSize) return {};
    size_t len = mData[mAt] | (size_t(mData[mAt + 1]) << 8);
    mAt += 2;
    if (len > mSize - mAt) len = mSize - mAt;
    std::vector<uint8_t> reply(mData + mAt, mData + mAt + len);
    mAt += len;
    return reply;
  }

 private:
  const uint8_t* mData;
  size_t mSize;
  size_t mAt = 0;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzEmulator emu(data, size);
  ZDriverPort::SetDirect(&emu);
  ZPlxAPI::Reset();
  for (uint8_t n = 0; n < 2; ++n) {
    PLX_DEVICE_KEY key;
    memset(&key, 0xFF, sizeof(key));
    if (ZPlxAPI::PlxPci_DeviceFind(&key, n) != ApiSuccess) break;
    PLX_DEVICE_OBJECT o;
    if (ZPlxAPI::PlxPci_DeviceOpen(&key, &o) != ApiSuccess) continue;
    uint32_t chip = 0, word = 0;
    uint8_t rev = 0, major, minor;
    ZPlxAPI::PlxPci_ChipTypeGet(&o, &chip, &rev);
    ZPlxAPI::PlxPci_EepromReadByOffset(&o, 0, &word);
    ZPlxAPI::PlxPci_DriverVersion(&o, &major, &minor, &rev);
    PLX_STATUS s;
    ZPlxAPI::PlxPci_PlxRegisterRead(&o, 0x30, &s);
    uint8_t guard[16 + 8 + 16];
    memset(guard, 0x5A, sizeof(guard));
    ZPlxAPI::PlxPci_PciBarSpaceRead(&o, 2, 0, guard + 16, 8, BitSize32, 0);
    for (int i = 0; i < 16; ++i)
      if (guard[i] != 0x5A || guard[24 + i] != 0x5A) abort();
    ZPlxAPI::PlxPci_PciBarSpaceWrite(&o, 2, 0, guard + 16, 8, BitSize32, 0);
    PLX_NOTIFY_OBJECT notify = {0};
    ZPlxAPI::PlxPci_NotificationWait(&o, &notify, 3);
    PLX_INTERRUPT st;
    ZPlxAPI::PlxPci_NotificationStatus(&o, &notify, &st);
    uint8_t dma[6];
    PLX_DMA_PARAMS params = {reinterpret_cast<uintptr_t>(dma), 0, sizeof(dma), 1};
    ZPlxAPI::PlxPci_DmaTransferUserBuffer(&o, 0, &params, 10);
    ZPlxAPI::PlxPci_DeviceClose(&o);
  }
  ZPlxAPI::Reset();
  ZDriverPort::SetDirect(nullptr);
  return 0;
}
