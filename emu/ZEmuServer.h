// The socket port: one Unix-domain SOCK_SEQPACKET socket per board at its
// driver node path, and a control socket. Peers must be root or run as the
// server's user. One thread serves every socket and never blocks on a peer:
// an event wait is answered later (when the event latches, a cancel comes
// or its time-out passes) while the other connections are served, and the
// firmware models' timers run on time.
#pragma once

#include <stdint.h>

#include <chrono>
#include <map>
#include <string>
#include <vector>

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
  // An event wait not answered yet.
  struct Wait {
    int connection;
    int board;
    int event;
    uint64_t ticket;
    bool limited;
    std::chrono::steady_clock::time_point until;
  };
  Answer Serve(int id, int board, ConnectionState*, const uint8_t* data, size_t size, bool oversize) override;
  void AfterServe() override;
  int TimeoutMs() override;
  void Closed(int id) override;
  bool Admit(int tag) override;
  void Opened(int id, int tag) override;
  Answer BeginWait(int id, int board, const Request& r);

  Core* mCore;
  std::string mControlPath;
  std::vector<Wait> mWaits;
  std::map<int, size_t> mExternPeers;  // connection id -> extern index (one peer each)
};

}  // namespace zemu
