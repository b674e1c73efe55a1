// One UDP socket of the media path: binds a port or the first free port of
// a range, keeps a destination, sends and receives datagrams (naming their
// sender), marks every packet for expedited forwarding (DSCP 46) and counts
// traffic and errors. Works in NetworkConfig's address family.
#pragma once

#include <netinet/in.h>
#include <stdio.h>
#include <sys/select.h>
#include <sys/socket.h>

#include <stdexcept>
#include <string>

#include "NetworkAddress.h"

enum UdpMode { inactive = 0, sendonly = 1, recvonly = 2, sendrecv = 3 };

class UdpStackException : public std::runtime_error {
 public:
  explicit UdpStackException(const std::string& text) : std::runtime_error(text) {}
};

// Kinds for callers to catch; nothing here throws them.
class UdpStackExceptionPortsInUse : public UdpStackException {
 public:
  explicit UdpStackExceptionPortsInUse(const std::string& text) : UdpStackException(text) {}
};

class UdpStackExceptionConectionRefused : public UdpStackException {
 public:
  explicit UdpStackExceptionConectionRefused(const std::string& text) : UdpStackException(text) {}
};

class UdpStack {
 public:
  // Ports -1 and -1 search 1024 to 65534; a last port of -1 tries the first
  // alone. Modes 2 and 3 bind (mode 2 only without a destination), modes 1
  // and 3 keep the destination. Throws UdpStackException when the socket
  // cannot be created or a bind fails for another reason than a port in
  // use; with every port in use the stack has no socket (descriptor -1).
  UdpStack(const NetworkAddress* destination = nullptr, int firstPort = -1, int lastPort = -1,
           UdpMode mode = sendrecv, bool trace = false, bool reuseAddress = false);
  virtual ~UdpStack();
  UdpStack(const UdpStack&) = delete;
  UdpStack& operator=(const UdpStack&) = delete;

  void setMode(UdpMode mode) { mMode = mode; }
  // Rebinds on a new socket (modes 2 and 3).
  void setLocal(int firstPort, int lastPort = -1);
  void setDestination(const NetworkAddress* destination);
  void setDestination(const char* host, int port);
  bool doClient(const NetworkAddress* destination);

  // 0 sent, 1 refused, 2 host down, 3 no route, unresolvable or another
  // error, 4 not in a sending mode.
  int transmitTo(const char* buffer, int length, const NetworkAddress* destination);
  // On the connected socket (connectPorts).
  void transmit(const char* buffer, int length);
  // Byte count, -1 on error or outside a receiving mode.
  int receive(char* buffer, int size);
  // Also updates sender to the datagram's source when that differs.
  int receiveFrom(char* buffer, int size, NetworkAddress* sender);
  // One datagram and its source address, in any mode (the media path
  // drains its socket whatever its direction): its full length (above
  // size when it was cut), -1 on error.
  int receiveDatagram(char* buffer, int size, sockaddr_storage* source);
  // Up to count waiting datagrams in one call, without waiting: buffers[i]
  // of sizes[i] bytes gets datagram i, lengths[i] its full length and
  // sources[i] its source. The number taken (0 when none waits), -1 on
  // error.
  int receiveDatagrams(char* const* buffers, const int* sizes, int* lengths, sockaddr_storage* sources,
                       int count);
  // 0 when nothing arrives within the time, -1 on error.
  int receiveTimeout(char* buffer, int size, NetworkAddress* sender, int seconds, int microseconds);
  static int recvfrom_flags(int fd, char* buffer, int size, int* flags, sockaddr* source,
                            socklen_t* sourceLength, in6_pktinfo* info);
  int setModeBlocking(bool blocking);

  int getSocketFD() const { return mSocket.fd; }
  // Select sets hold descriptors below FD_SETSIZE only: larger ones are
  // refused with an error line.
  void addToFdSet(fd_set* set) const;
  int getMaxFD(int other) const { return other > mSocket.fd ? other : mSocket.fd; }
  bool checkIfSet(fd_set* set) const;
  int getBytesReceived() const { return mBytesReceived; }
  int getPacketsReceived() const { return mPacketsReceived; }
  int getBytesTransmitted() const { return mBytesTransmitted; }
  int getPacketsTransmitted() const { return mPacketsTransmitted; }
  // Ports of the bound address and of the destination; 0 when none.
  int getRxPort() const;
  int getTxPort() const;
  NetworkAddress* getDestinationHost() const;

  void connectPorts();
  void disconnectPorts();
  void joinMulticastGroup(const NetworkAddress& group, const NetworkAddress* interface, int index);
  void leaveMulticastGroup(const NetworkAddress& group, const NetworkAddress* interface, int index);

 private:
  struct Socket {
    int fd;
    sockaddr_storage local;
    sockaddr_storage destination;
  };

  void doServer(int firstPort, int lastPort);
  int createSocket();
  void openTraces();
  void traceSent(const char* buffer, int length);
  void traceReceived(const char* buffer, int length);
  void countSendError(int error, int& refused, int& down, int& unreach, int& unknown);
  std::string connectError() const;

  // First: what every datagram sent or received reads or counts.
  int mBytesReceived = 0;
  int mPacketsReceived = 0;
  int mBytesTransmitted = 0;
  int mPacketsTransmitted = 0;
  UdpMode mMode;
  bool mTrace;
  bool mBlocking = true;
  Socket mSocket;
  std::string mLocalName;
  std::string mRemoteName;
  FILE* mReceiveTrace = nullptr;
  FILE* mSendTrace = nullptr;
  int mReceiveTraceCount = 0;
  int mSendTraceCount = 0;

  int mRxError = 0;
  int mRxFromError = 0;
  int mTxConnRefusedError = 0;
  int mTxHostDownError = 0;
  int mTxHostUnreachError = 0;
  int mTxUnknownError = 0;
  int mTxCountError = 0;
  int mTxToConnRefusedError = 0;
  int mTxToHostDownError = 0;
  int mTxToHostUnreachError = 0;
  int mTxToUnknownError = 0;
};
