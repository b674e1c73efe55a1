// Datagram sequences into the RTP receiver through its socket: sources
// (the remote host on two ports, another host), every header field,
// payloads, events, format changes, BYEs and clock steps. Checks that the
// ring never holds more than it can and that playout packets have the
// playout size.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <stdint.h>
#include <sys/socket.h>
#include <unistd.h>

#include <memory>

#include "FuzzSupport.h"
#include "RtpReceiver.h"
#include "UdpStack.h"

namespace {

const int kPort = 10000;

NtpTime Now(0x10000, 0);
NtpTime Clock() { return Now; }

class Dtmf : public DTMFInterface {
 public:
  void sendDTMF(int event, int) override { Check(event >= -1 && event <= 15); }
};

int Sender(const char* address) {
  int fd = socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in a = {};
  a.sin_family = AF_INET;
  inet_pton(AF_INET, address, &a.sin_addr);
  Check(bind(fd, (sockaddr*)&a, sizeof a) == 0);
  return fd;
}

// Direct mode hands out the received packets themselves.
void Play(RtpReceiver& rx, bool direct) {
  RtpPacket* p = rx.receive();
  Check(rx.getBuffered() >= 0 && rx.getBuffered() < RtpReceiver::RING_SIZE);
  if (!p) return;
  if (direct) {
    Check(p->getPayloadUsage() > 0 && p->getPayloadUsage() <= RtpReceiver::RECV_BUF);
  } else {
    Check(p->getPayloadUsage() == rx.getApiFormat().packetBytes && p->getPayloadUsage() > 0);
  }
  delete p;
}

// One socket for every input: each receiver leaves it empty.
struct Setup {
  Setup() {
    UseNullLogger();
    stack.reset(new UdpStack(nullptr, kPort, -1, sendrecv));
    setNtpTimeSource(Clock);
    for (int i = 0; i < 3; i++) senders[i] = Sender(i < 2 ? "127.0.0.1" : "127.0.0.2");
  }
  std::unique_ptr<UdpStack> stack;
  int senders[3];
  Dtmf dtmf;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Setup setup;
  if (!size) return 0;
  bool direct = data[0] & 1;
  RtpReceiver rx(setup.stack.get(), rtpPayloadPCMU, rtpPayloadPCMU, direct ? -1 : 0);
  rx.setRemoteHost("127.0.0.1");
  if (data[0] & 2) rx.setDTMFInterface(&setup.dtmf);
  sockaddr_in to = {};
  to.sin_family = AF_INET;
  to.sin_port = htons(kPort);
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  size_t at = 1;
  // Records: op byte, then for datagrams a length byte (x 5) and the bytes.
  // At most 64 datagrams an input: each waits for its delivery.
  for (int datagrams = 0; at < size && datagrams < 64;) {
    uint8_t op = data[at++];
    switch (op & 7) {
      case 0:
      case 1:
      case 2: {
        if (at >= size) break;
        size_t length = (size_t)data[at++] * 5;
        if (length > size - at) length = size - at;
        sendto(setup.senders[op % 3], data + at, length, 0, (sockaddr*)&to, sizeof to);
        datagrams++;
        at += length;
        pollfd p = {rx.getUdpStack()->getSocketFD(), POLLIN, 0};
        poll(&p, 1, 1000);
        if (!(op & 0x80)) Play(rx, direct);
        break;
      }
      case 3: Play(rx, direct); break;
      case 4: Now = Now + (unsigned)(op >> 3) * 7; break;
      case 5:
        if (at + 2 > size) break;
        rx.setApiFormat((RtpPayloadType)(data[at] & 0x7F), data[at + 1] * 4, (op & 8) ? data[at + 1] : 0, nullptr, false);
        at += 2;
        break;
      case 6:
        if (at >= size) break;
        rx.setEventPayloadType((RtpPayloadType)(data[at++] & 0x7F));
        break;
      case 7: rx.removeSource(rx.getSSRC(), op & 8); break;
    }
  }
  rx.emptyNetwork();
  return 0;
}
