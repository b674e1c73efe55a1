// The client library's readers of the daemon's output: any bytes through a
// socket pair into the event, monitor and reply readers. The first byte
// chooses the reader (and for the record replies the record size); the
// reply readers read through a read-ahead, as on the command connection.
#include <stddef.h>
#include <stdint.h>
#include <sys/socket.h>
#include <unistd.h>

#include "ZBaseException.h"
#include "ZClientThreads.h"
#include "ZSocket.h"
#include "ZWire.h"

namespace {

// Record sizes of the replies to 36 and 37: link, channel status, device,
// the largest.
const int kRecordSizes[] = {0, 16, 44, 1040};
volatile char gSink;

void ReadAll(ZBaseSocket* s, uint8_t reader) {
  switch (reader % 6) {
    case 0:  // event connection: frames until one leaves the stream unreadable
      for (;;) {
        int object = 0;
        Q9R_EVENT* event = nullptr;
        uint32_t token = 0;
        const ZFrameResult r = ReadEventFrame(s, nullptr, &object, &event, &token);
        if (r == kFrameEvent || r == kFrameInvalid) {
          // The handler sees ParamSize bytes behind the header.
          char sum = 0;
          for (int i = 0; i < event->ParamSize; ++i) sum += event->Params[i];
          gSink = sum;
          FreeEventBlock(event);
        }
        if (r == kFrameBroken || r == kFrameInvalid) return;
      }
    case 1:  // monitor connection
      for (;;) {
        uint8_t kind = 0, device = 0, data[kMaxMonitorData + 1];
        int length = 0;
        if (!ReadMonitorFrame(s, nullptr, &kind, &device, data, &length)) return;
      }
    case 2: {  // request 18
      char text[kMaxRefusal + 1];
      ReadStartReply(s, nullptr, text);
      return;
    }
    case 3:
    case 4: {  // requests 36 and 37
      uint8_t record[1040];
      int result = 0;
      ReadRecordReply(s, nullptr, kRecordSizes[(reader >> 4) % 4], &result, record);
      return;
    }
    default: {  // request 49
      int result = 0, value = 0;
      ReadStatsReply(s, nullptr, &result, &value);
      return;
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  int pair[2];
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) return 0;
  const int room = 1 << 20;
  setsockopt(pair[0], SOL_SOCKET, SO_RCVBUF, &room, sizeof room);
  setsockopt(pair[1], SOL_SOCKET, SO_SNDBUF, &room, sizeof room);
  // The whole stream, then its end: no read waits for more.
  size_t sent = 0;
  while (sent < size - 1) {
    const ssize_t n = send(pair[1], data + 1 + sent, size - 1 - sent, MSG_NOSIGNAL);
    if (n <= 0) break;
    sent += static_cast<size_t>(n);
  }
  shutdown(pair[1], SHUT_WR);
  ZBaseSocket socket;
  socket.Attach(pair[0]);
  // Replies come on the command connection, which reads ahead.
  if (data[0] % 6 >= 2) socket.SetReadAhead(ZWire::kMaxFrame);
  try {
    ReadAll(&socket, data[0]);
  } catch (ZBaseException* e) {
    delete e;
  }
  socket.CloseBase();
  close(pair[1]);
  return 0;
}
