// The board driver's node access below the PLX access layer: open, ioctl
// and close of a driver node. A node that is a Unix-domain socket is a
// board emulator: the server's credentials are checked (root or the same
// user) and each request becomes one message. Any other node is opened
// with open(2) and driven with ioctl(2).
//
// Records are arrays of 64-bit words. Word 0 of the transfer records
// (requests 0x7701, 0x7702, 0x770B, 0x7734) holds the user buffer address.
#pragma once

#include <stdint.h>

#include <string>
#include <vector>

class ZDriverPort {
 public:
  // An in-process board emulator (unit tests, fuzzing): the nodes it
  // serves are reached without sockets, one message each way as on a
  // socket.
  class Direct {
   public:
    virtual ~Direct() {}
    virtual bool Serves(const std::string& path) = 0;
    virtual std::vector<uint8_t> Exchange(const std::string& path, const std::vector<uint8_t>& request) = 0;
  };
  // Installs the in-process emulator (null removes it); nodes opened
  // before keep their way.
  static void SetDirect(Direct* direct);
  // An emulator that takes longer than this to take or answer a request
  // (event waits aside) is given up: that request and every later one on
  // its node fail. Generous for sanitizer builds on loaded machines.
  static const int kReplyLimitMs = 30000;
  static void SetReplyLimit(int ms);

  // A descriptor for the node, or -1 with errno set.
  static int Open(const char* path);
  // Sends request with the record of words (null when none); words are
  // written back. Returns the driver's result: 0 accepted, 1 time-out of
  // an event wait, -1 refused (errno set).
  static int Ioctl(int fd, unsigned int request, uint64_t* record, int words);
  // 0 on success, -1 with errno set.
  static int Close(int fd);
};
