/*
 * Passes each message to the core with the link of the connection it came on, and hands the
 * encoded reply back to the socket loop.
 */
#include "ZEmuUsbServer.h"

#include <errno.h>

#include "ZEmuConfig.h"
#include "ZEmuUsbWire.h"

namespace zemu {

UsbServer::UsbServer(UsbCore* core, const std::string& path)
    : SocketLoop(usbwire::kHeaderSize + usbwire::kMaxData),
      mCore(core),
      mPath(path.empty() ? RootedPath(kUsbSocketPath) : path) {}

// Stops here because by the time the base destructor runs, mPath and the Serve override are gone.
UsbServer::~UsbServer() { Stop(); }

bool UsbServer::Bind(std::string* error) { return Listen(mPath, 0, error); }

bool UsbServer::Start(std::string* error) {
  if (!Bind(error)) return false;
  StartThread();
  return true;
}

SocketLoop::Answer UsbServer::Serve(int, int, ConnectionState* state, const uint8_t* data, size_t size,
                                    bool oversize) {
  Answer a;
  a.reply = oversize ? usbwire::EncodeReply(-EMSGSIZE, nullptr, 0)
                     : mCore->Handle(&static_cast<LinkState*>(state)->link, data, size);
  return a;
}

}  // namespace zemu
