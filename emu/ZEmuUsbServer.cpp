#include "ZEmuUsbServer.h"

#include <errno.h>

#include "ZEmuConfig.h"
#include "ZEmuUsbWire.h"

namespace zemu {

UsbServer::UsbServer(UsbCore* core, const std::string& path)
    : SocketLoop(usbwire::kHeaderSize + usbwire::kMaxData),
      mCore(core),
      mPath(path.empty() ? RootedPath(kUsbSocketPath) : path) {}

UsbServer::~UsbServer() { Stop(); }

bool UsbServer::Bind(std::string* error) { return Listen(mPath, 0, error); }

bool UsbServer::Start(std::string* error) {
  if (!Bind(error)) return false;
  StartThread();
  return true;
}

std::vector<uint8_t> UsbServer::Answer(int, ConnectionState* state, const uint8_t* data, size_t size,
                                       bool oversize) {
  if (oversize) return usbwire::EncodeReply(-EMSGSIZE, nullptr, 0);
  return mCore->Handle(&static_cast<LinkState*>(state)->link, data, size);
}

}  // namespace zemu
