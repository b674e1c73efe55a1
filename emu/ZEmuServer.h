// The socket port: one Unix-domain SOCK_SEQPACKET socket per board at its
// driver node path, and a control socket. Peers must be root or run as the
// server's user. One thread serves every socket and never blocks on a peer.
#pragma once

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "ZEmuCore.h"

namespace zemu {

class Server {
 public:
  // Serves the core's boards at their node paths; the control socket at
  // controlPath (RootedPath("/dev/tarvo/zboard-emu.ctl") when empty).
  Server(Core* core, const std::string& controlPath = std::string());
  ~Server();

  // Creates the sockets (replacing stale sockets, never other files).
  bool Bind(std::string* error);
  // Serves on the calling thread until Stop.
  void Run();
  // Bind and Run on a thread of its own.
  bool Start(std::string* error);
  // Makes Run return (async-signal-safe).
  void RequestStop();
  // RequestStop, joins the thread of Start and removes the sockets.
  void Stop();
  const std::string& ControlPath() const { return mControlPath; }

  // True when a peer's credentials allow it (root or this process's user).
  static bool PeerAllowed(int fd);

 private:
  struct Listener {
    int fd;
    int board;  // -1: the control socket
    std::string path;
  };
  struct Connection {
    int fd;
    int board;
  };
  bool Listen(const std::string& path, int board, std::string* error);
  void Accept(const Listener& l);
  bool Serve(const Connection& c);
  void Close();

  Core* mCore;
  std::string mControlPath;
  std::vector<Listener> mListeners;
  std::vector<Connection> mConnections;
  int mWake = -1;  // eventfd that ends Run
  std::thread mThread;
  std::vector<uint8_t> mBuffer;
};

}  // namespace zemu
