// The socket port: one Unix-domain SOCK_SEQPACKET socket per board at its
// driver node path, and a control socket. Peers must be root or run as the
// server's user. One thread serves every socket and never blocks on a peer.
#pragma once

#include <string>

#include "ZEmuCore.h"
#include "ZEmuSocketLoop.h"

namespace zemu {

class Server : public SocketLoop {
 public:
  // Serves the core's boards at their node paths; the control socket at
  // controlPath (RootedPath("/dev/tarvo/zboard-emu.ctl") when empty).
  Server(Core* core, const std::string& controlPath = std::string());
  ~Server() override;

  // Creates the sockets (replacing stale sockets, never other files).
  bool Bind(std::string* error);
  // Bind and Run on a thread of its own.
  bool Start(std::string* error);
  const std::string& ControlPath() const { return mControlPath; }

 private:
  std::vector<uint8_t> Answer(int board, ConnectionState*, const uint8_t* data, size_t size,
                              bool oversize) override;

  Core* mCore;
  std::string mControlPath;
};

}  // namespace zemu
