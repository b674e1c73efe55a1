// Event replies of any shape from a USB board: the reply check, the flag
// warnings and the walk over the payload stay inside the bytes received;
// and host frames of any shape into the emulated board.
#include <stdint.h>
#include <string.h>

#include <vector>

#include "ZATFrames.h"
#include "ZEmuUsb.h"
#include "ZEmuUsbWire.h"
#include "ZMailbox.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace ZATFrames;
  const int n = size > static_cast<size_t>(kMaxFrame) ? kMaxFrame : static_cast<int>(size);
  // Exactly the bytes received, as a bulk read leaves them.
  std::vector<uint8_t> frame(data, data + n);
  Reply r = ClassifyReply(frame.data(), n, 504);
  (void)FlagWarning(r.Flags);
  if (r.Kind == kReplyOk && r.Length > 0) {
    std::vector<uint8_t> payload(frame.begin() + kHeaderSize, frame.begin() + kHeaderSize + r.Length);
    // Message lengths from the payload itself: any value, 0 ends the walk.
    ZMailbox::WalkEvents(payload.data(), r.Length, [&](const uint8_t* m, int left) -> int {
      if (m[0] == 0xC0) {
        int len = 0;
        while (len < left - 1 && m[1 + len] != 0) ++len;
        return len < left - 1 ? len + 2 : left;
      }
      return left > 1 ? m[1] % 8 : 1;
    });
  }

  // The same bytes as the frames a host writes to an emulated board, in
  // its bootloader and in its application.
  std::vector<zemu::UsbBoardConfig> boards(2);
  boards[1].application = true;
  zemu::UsbCore core(boards);
  for (uint32_t id = 1; id <= 2; ++id) {
    zemu::UsbCore::Link link;
    zemu::usbwire::Request open;
    open.op = zemu::usbwire::kOpen;
    open.args[0] = id;
    std::vector<uint8_t> msg = zemu::usbwire::EncodeRequest(open);
    core.Handle(&link, msg.data(), msg.size());
    for (uint32_t op : {zemu::usbwire::kSetConfiguration, zemu::usbwire::kClaim}) {
      zemu::usbwire::Request r2;
      r2.op = op;
      r2.args[0] = op == zemu::usbwire::kSetConfiguration ? 1 : 0;
      msg = zemu::usbwire::EncodeRequest(r2);
      core.Handle(&link, msg.data(), msg.size());
    }
    zemu::usbwire::Request write;
    write.op = zemu::usbwire::kBulkWrite;
    write.args[0] = 0x01;
    write.data.assign(data, data + n);
    msg = zemu::usbwire::EncodeRequest(write);
    core.Handle(&link, msg.data(), msg.size());
    zemu::usbwire::Request read;
    read.op = zemu::usbwire::kBulkRead;
    read.args[0] = 0x82;
    read.args[4] = 512;
    msg = zemu::usbwire::EncodeRequest(read);
    core.Handle(&link, msg.data(), msg.size());
  }
  // And as a raw request of the stand-in's protocol.
  zemu::UsbCore::Link link;
  core.Handle(&link, data, size);
  return 0;
}
