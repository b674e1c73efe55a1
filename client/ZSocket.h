// Socket layer of the client-daemon transport: a TCP socket with a wake-up
// pipe and bounded waits, a connecting client socket, exact transfers that
// turn failures into exceptions, and the socket vocabulary of the client's
// connection object and of the daemon's module.
#pragma once

#include <stdint.h>

#include <atomic>
#include <mutex>
#include <vector>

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
  // Keeps what a receive brought beyond what a read asked for (up to size
  // bytes), so that a whole request or reply is taken in one receive. For
  // a connection with one reader at a time that is never signalled: its
  // WaitForData waits in that receive, which only data, the end of the
  // connection or the time-out ends.
  void SetReadAhead(int size);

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
  // One receive without waiting: its count, or -1 when nothing is there.
  int ReceiveNow(int descriptor, void* buffer, int size);
  // One send without waiting: its count, or -1 when there is no room.
  int SendNow(int descriptor, const void* data, int size);

  // The read-ahead: bytes [mAheadAt, mAheadEnd) of mAhead are still to be
  // read; the peer's end and a receive's error wait there for the read
  // that reaches them. Only the reader touches them (and Attach).
  bool AheadReady() const { return mAheadAt < mAheadEnd || mAheadEnded || mAheadError != 0; }
  // One receive into the empty read-ahead with flags: 1 it took bytes,
  // the end or an error, 0 nothing came (or its time-out passed), -1 a
  // signal interrupted it.
  int Fill(int descriptor, int flags);
  // Without a wait; false when nothing is there.
  bool FillNow(int descriptor);
  // Waits at most ms in the receive itself.
  bool FillWithin(int descriptor, int ms);
  int TakeAhead(int descriptor, void* buffer, int size);
  void ResetAhead();

  std::atomic<int> mSocket;
  std::atomic<int> mPipe[2];
  std::mutex mControl;  // opening, closing, signalling and shutting down
  std::vector<uint8_t> mAhead;
  int mAheadAt;
  int mAheadEnd;
  bool mAheadEnded;
  int mAheadError;
  int mAheadWait;  // ms of the receive time-out set on the descriptor, -1 none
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
