// RTCP datagrams into readRTCP, with an RTP receiver that holds a source
// the datagrams may say goodbye to; then a report over whatever records
// they left, whose counts and length words must agree with its size.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <string.h>
#include <sys/socket.h>

#include "FuzzSupport.h"
#include "RtcpPacket.h"
#include "RtcpReceiver.h"
#include "RtcpTransmitter.h"
#include "RtpReceiver.h"
#include "RtpTransmitter.h"
#include "UdpStack.h"

namespace {

const int kPort = 10000;
const uint32_t kSource = 0x01020304;

// One RTP packet of kSource from the remote host makes it the source.
void TakeSource(RtpReceiver& rx) {
  static int fd = socket(AF_INET, SOCK_DGRAM, 0);
  static uint16_t sequence = 0;
  unsigned char d[12 + 160] = {0x80, 0, 0, 0, 0, 0, 0, 0, 0x01, 0x02, 0x03, 0x04};
  sequence++;
  d[2] = (unsigned char)(sequence >> 8);
  d[3] = (unsigned char)sequence;
  sockaddr_in to = {};
  to.sin_family = AF_INET;
  to.sin_port = htons(kPort);
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  sendto(fd, d, sizeof d, 0, (sockaddr*)&to, sizeof to);
  pollfd p = {rx.getUdpStack()->getSocketFD(), POLLIN, 0};
  poll(&p, 1, 1000);
  delete rx.receive();
}

struct Quiet {
  Quiet() { UseNullLogger(); }
};

struct Setup : Quiet {
  Setup()
      : rx(kPort, rtpPayloadPCMU, rtpPayloadPCMU, 0),
        tx("127.0.0.1", 9, rtpPayloadPCMU, rtpPayloadPCMU, &rx),
        rtcpStack(nullptr, kPort + 1, -1, sendrecv) {}
  RtpReceiver rx;
  RtpTransmitter tx;
  UdpStack rtcpStack;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Setup* setup = new Setup;
  RtcpReceiver receiver(&setup->rtcpStack);
  setup->rx.setRTCPrecv(&receiver);
  if (!setup->rx.hasSource()) TakeSource(setup->rx);
  receiver.addTranInfo(kSource, &setup->rx);

  RtcpPacket in;
  if (size > (size_t)in.getPacketAlloc()) size = (size_t)in.getPacketAlloc();
  memcpy(in.getPacketData(), data, size);
  in.setTotalUsage((int)size);
  int result = receiver.readRTCP(&in);
  Check(result >= -1 && result <= 1);
  Check(receiver.getTranInfoCount() >= 0);

  RtcpTransmitter transmitter("127.0.0.1", 9, &receiver);
  transmitter.setRTPtran(&setup->tx);
  transmitter.setRTCPrecv(&receiver);
  transmitter.setSdesCname();
  RtcpPacket out;
  int bytes = transmitter.addSR(&out);
  Check(bytes >= 28 && bytes % 4 == 0 && out.getLength() == bytes / 4 - 1);
  Check(out.getCount() == (bytes - 28) / 24);
  Check(transmitter.addSDES(&out) > 0);
  Check(out.getTotalUsage() % 4 == 0);
  setup->rx.setRTCPrecv(nullptr);
  return 0;
}
