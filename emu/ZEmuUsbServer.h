// The socket port of the emulated USB boards: one Unix-domain
// SOCK_SEQPACKET socket that the libusb stand-in connects to, once per
// opened device and once for the bus lists. Peers must be root or run as
// the server's user. One thread serves every connection.
#pragma once

#include <string>
#include <thread>
#include <vector>

#include "ZEmuUsb.h"

namespace zemu {

// The socket's fixed path (under the installation root).
const char* const kUsbSocketPath = "/dev/tarvo/zusb-emu.sock";

class UsbServer {
 public:
  // Serves the boards at path (RootedPath(kUsbSocketPath) when empty).
  explicit UsbServer(UsbCore* core, const std::string& path = std::string());
  ~UsbServer();
  UsbServer(const UsbServer&) = delete;
  UsbServer& operator=(const UsbServer&) = delete;

  // Creates the socket (replacing a stale socket, never another file).
  bool Bind(std::string* error);
  void Run();
  bool Start(std::string* error);
  void RequestStop();
  void Stop();
  const std::string& Path() const { return mPath; }

 private:
  struct Connection {
    int fd;
    UsbCore::Link link;
  };
  void Close();

  UsbCore* mCore;
  std::string mPath;
  int mListen = -1;
  int mWake = -1;
  std::vector<Connection> mConnections;
  std::thread mThread;
  std::vector<uint8_t> mBuffer;
};

}  // namespace zemu
