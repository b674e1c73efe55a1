// The emulator's socket loop: Unix-domain SOCK_SEQPACKET listening sockets,
// their connections and one thread that serves them all, answering each
// message with one reply and never blocking on a peer. Peers must be root
// or run as this process's user.
#pragma once

#include <stdint.h>

#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace zemu {

class SocketLoop {
 public:
  // What a connection keeps between its messages.
  struct ConnectionState {
    virtual ~ConnectionState() {}
  };

  // Messages above maxMessage bytes reach Answer as oversize.
  explicit SocketLoop(size_t maxMessage);
  // Derived classes call Stop in their own destructor (Answer is theirs).
  virtual ~SocketLoop();
  SocketLoop(const SocketLoop&) = delete;
  SocketLoop& operator=(const SocketLoop&) = delete;

  // Serves on the calling thread until RequestStop.
  void Run();
  // Runs on a thread of its own.
  void StartThread();
  // Makes Run return (async-signal-safe).
  void RequestStop();
  // RequestStop, joins the thread and closes (and removes) the sockets.
  void Stop();

  // True when a peer's credentials allow it (root or this process's user).
  static bool PeerAllowed(int fd);

 protected:
  // Creates a listening socket at path (replacing a stale socket, never
  // another file); its connections carry tag.
  bool Listen(const std::string& path, int tag, std::string* error);
  void Close();
  // A new connection's state (none by default).
  virtual std::unique_ptr<ConnectionState> NewState(int) { return nullptr; }
  // The reply to a message of a connection; oversize: longer than allowed
  // (data then holds its first bytes).
  virtual std::vector<uint8_t> Answer(int tag, ConnectionState* state, const uint8_t* data, size_t size,
                                      bool oversize) = 0;

 private:
  struct Listener {
    int fd;
    int tag;
    std::string path;
  };
  struct Connection {
    int fd;
    int tag;
    std::unique_ptr<ConnectionState> state;
  };
  void Accept(const Listener& l);
  bool Serve(Connection& c);

  std::vector<Listener> mListeners;
  std::vector<Connection> mConnections;
  int mWake = -1;  // eventfd that ends Run
  std::thread mThread;
  std::vector<uint8_t> mBuffer;
};

}  // namespace zemu
