// Socket layer of the client-daemon transport: a TCP socket with a wake-up
// pipe and bounded waits, a connecting client socket, exact transfers that
// turn failures into exceptions, and the socket vocabulary of the client's
// connection object and of the daemon's module.
#pragma once

#include <stdint.h>

#include <atomic>
#include <mutex>

// Error holder of a socket: the descriptor that failed and the text.
class ZSocketError {
 public:
  static const int kMaxText = 1035;

  ZSocketError();
  // Records the descriptor and formats "SOCKET=0x%08X - Client socket error
  // %s (%d)  " with the system's text for code.
  void Set(int descriptor, int code);
  unsigned int GetSocket() const { return mSocket; }
  const char* GetText() const { return mText; }

 private:
  unsigned int mSocket;
  char mText[kMaxText + 1];
};

// A stream socket with a wake-up pipe. Reads and writes wait at most the
// time-out (10 ms) for their socket; longer waits are WaitForData calls that
// Signal, from any thread, ends at once. Failures close the socket and
// throw a ZBaseException* carrying the socket error text.
class ZBaseSocket {
 public:
  ZBaseSocket();
  virtual ~ZBaseSocket();
  ZBaseSocket(const ZBaseSocket&) = delete;
  ZBaseSocket& operator=(const ZBaseSocket&) = delete;

  void OpenBase();
  void CloseBase();
  void Signal();
  // -1 closed, 0 not readable within the time-out, else one receive's count
  // (0 when the peer closed).
  int Read(void* buffer, int size);
  // -1 closed, 0 not writable within the time-out, else one send's count.
  int Write(const void* data, int size);
  bool WaitForData(int ms);
  bool IsConnected();
  void SetAsync();

  int GetSocket() const { return mSocket.load(); }
  bool IsOpen() const { return mSocket.load() >= 0; }
  // Takes an open descriptor (an accepted connection) and makes the pipe.
  void Attach(int descriptor);
  // Ends the connection in both directions without closing the descriptor:
  // a thread waiting on it wakes and reads the end. Any thread may call it.
  void Shutdown();

 protected:
  // Records the error, closes the socket and throws.
  [[noreturn]] void Fail(int descriptor, int code);

  int mTimeout;
  bool mAsync;
  ZSocketError mError;

 private:
  // 1 ready, 0 time-out or failed wait.
  int WaitReady(int descriptor, short events);
  void CloseDescriptors();

  std::atomic<int> mSocket;
  std::atomic<int> mPipe[2];
  std::mutex mControl;  // opening, closing, signalling and shutting down
};

// A socket that connects to a host and port.
class ZClientSocket : public ZBaseSocket {
 public:
  ZClientSocket();
  ~ZClientSocket() override;

  void Open(const char* host, int port);
  void Open();

 private:
  char* mHost;
  int mPort;
};

// The connection class both sides build on.
class TCustomWinSocket : public ZClientSocket {};

// A client connection by host text and port.
class TClientSocket {
 public:
  static const int kHostSize = 64;

  TClientSocket();
  virtual ~TClientSocket();
  virtual void Close();
  TClientSocket(const TClientSocket&) = delete;
  TClientSocket& operator=(const TClientSocket&) = delete;

  void Open();
  // At most kHostSize - 4 characters of host are kept.
  void SetHost(const char* host);
  void SetPort(int port) { mPort = port; }
  TCustomWinSocket* GetSocket() { return mSocket; }

 private:
  char mHost[kHostSize];
  int mPort;
  TCustomWinSocket* mSocket;
};

// The handle request routines read and write through.
class TWinSocketStream {
 public:
  explicit TWinSocketStream(ZBaseSocket* socket) : mSocket(socket) {}
  ZBaseSocket* GetSocket() const { return mSocket; }

 private:
  ZBaseSocket* mSocket;
};

// Empty base of the client's connection object and the daemon's module.
class TDataModule {
 public:
  explicit TDataModule(void* /*owner*/) {}
  virtual ~TDataModule() {}
};

// Reads exactly size bytes: the first part within the socket's time-out,
// each later part within 5000 ms. Returns the last receive's count; throws
// a ZBaseException* naming size, the last count, where and line.
int ZSocketRead(ZBaseSocket* socket, void* buffer, int size, const char* where, int line);
// Writes all size bytes; throws when a send finds no room within the
// socket's time-out.
int ZSocketWrite(ZBaseSocket* socket, const void* data, int size, const char* where, int line);
