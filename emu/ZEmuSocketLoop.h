// The emulator's socket loop: Unix-domain SOCK_SEQPACKET listening sockets,
// their connections and one thread that serves them all, answering each
// message with one reply and never blocking on a peer. A reply may be
// deferred: the loop goes on serving and the derived class sends it later
// from the loop's thread (AfterServe). Peers must be root or run as this
// process's user.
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
  // The answer to a message: a reply now (with a descriptor to pass along
  // when fd >= 0; the loop closes it after sending), or nothing now (a
  // reply sent later, or none at all).
  struct Answer {
    std::vector<uint8_t> reply;
    bool deferred = false;
    int fd = -1;
  };

  // Messages above maxMessage bytes reach Serve as oversize.
  explicit SocketLoop(size_t maxMessage);
  // Derived classes call Stop in their own destructor (Serve is theirs).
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
  // Makes the loop call AfterServe soon (any thread).
  void Wake();

  // True when a peer's credentials allow it (root or this process's user).
  static bool PeerAllowed(int fd);

 protected:
  // Creates a listening socket at path (replacing a stale socket, never
  // another file); its connections carry tag.
  bool Listen(const std::string& path, int tag, std::string* error);
  void Close();
  // A new connection's state (none by default).
  virtual std::unique_ptr<ConnectionState> NewState(int) { return nullptr; }
  // The answer to a message of connection id (ids are never reused);
  // oversize: longer than allowed (data then holds its first bytes).
  virtual Answer Serve(int id, int tag, ConnectionState* state, const uint8_t* data, size_t size,
                       bool oversize) = 0;
  // Called on the loop's thread after each round of messages, at the time
  // TimeoutMs asked for and after Wake.
  virtual void AfterServe() {}
  // Milliseconds the loop may sleep at most (-1: until a message).
  virtual int TimeoutMs() { return -1; }
  // Whether a new connection on a tag is taken (after its credentials).
  virtual bool Admit(int) { return true; }
  // A connection was taken.
  virtual void Opened(int, int) {}
  // A connection is gone (its deferred reply with it).
  virtual void Closed(int) {}
  // Sends a deferred reply (loop thread); false when the peer is gone.
  bool SendReply(int id, const std::vector<uint8_t>& reply);

 private:
  struct Listener {
    int fd;
    int tag;
    std::string path;
  };
  struct Connection {
    int fd;
    int tag;
    int id;
    std::unique_ptr<ConnectionState> state;
  };
  void Accept(const Listener& l);
  bool ServeOne(Connection& c);
  static bool Send(int fd, const std::vector<uint8_t>& reply, int passFd);
  // Adds fd to the loop's epoll set; its events carry key.
  bool Register(int fd, uint64_t key);

  std::vector<Listener> mListeners;
  std::vector<Connection> mConnections;
  int mWake = -1;  // eventfd that ends Run
  int mKick = -1;  // eventfd of Wake
  int mEpoll = -1;  // every descriptor above, the listeners and the connections
  int mNextId = 1;
  std::thread mThread;
  std::vector<uint8_t> mBuffer;
};

}  // namespace zemu
