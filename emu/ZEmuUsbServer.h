// The socket port of the emulated USB boards: one Unix-domain
// SOCK_SEQPACKET socket that the libusb stand-in connects to, once per
// opened device and once for the bus lists. Peers must be root or run as
// the server's user. One thread serves every connection.
#pragma once

#include <string>

#include "ZEmuSocketLoop.h"
#include "ZEmuUsb.h"

namespace zemu {

// The socket's fixed path (under the installation root).
const char* const kUsbSocketPath = "/dev/tarvo/zusb-emu.sock";

class UsbServer : public SocketLoop {
 public:
  // Serves the boards at path (RootedPath(kUsbSocketPath) when empty).
  explicit UsbServer(UsbCore* core, const std::string& path = std::string());
  ~UsbServer() override;

  // Creates the socket (replacing a stale socket, never another file).
  bool Bind(std::string* error);
  bool Start(std::string* error);
  const std::string& Path() const { return mPath; }

 private:
  // The device a connection has opened.
  struct LinkState : ConnectionState {
    UsbCore::Link link;
  };
  std::unique_ptr<ConnectionState> NewState(int) override { return std::unique_ptr<ConnectionState>(new LinkState); }
  Answer Serve(int, int, ConnectionState* state, const uint8_t* data, size_t size, bool oversize) override;

  UsbCore* mCore;
  std::string mPath;
};

}  // namespace zemu
