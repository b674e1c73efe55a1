// RTCP receiver (see RtcpReceiver.h).
#include "RtcpReceiver.h"

#include <errno.h>
#include <poll.h>
#include <stdio.h>
#include <string.h>

#include "RtpReceiver.h"
#include "UdpStack.h"
#include "zLog.h"

// Polls a UDP socket for RTCP datagrams, checks them as compound packets and keeps a table of
// sources keyed by SSRC. getPacket hands its caller a heap packet, and readRTCP validates one and
// passes its parts to the matching readers. Sender reports create or refresh table entries, SDES
// fills in only entries already there, and BYE removes them. An entry may also point to an RTP
// receiver, which removal can tell to drop the same source.
RtcpReceiver::RtcpReceiver(int localPort) : RtcpReceiver(localPort, -1) {}

RtcpReceiver::RtcpReceiver(int localMinPort, int localMaxPort)
    : mStack(new UdpStack(nullptr, localMinPort, localMaxPort, sendrecv)), mOwnStack(true) {}

RtcpReceiver::RtcpReceiver(UdpStack* stack) : mStack(stack) {}

RtcpReceiver::~RtcpReceiver() {
  while (!mTranInfo.empty()) removeTranInfo(mTranInfo.begin()->first);
  if (mWrongSenderError) ZLOG(zllError, "rtcp rx: mWrongSenderError= %d", mWrongSenderError);
  if (mOwnStack) delete mStack;
}

RtcpPacket* RtcpReceiver::getPacket() {
  int fd = mStack->getSocketFD();
  if (fd < 0) return nullptr;
  pollfd p = {fd, POLLIN, 0};
  int ready;
  do {
    // The zero timeout makes this a check, not a wait: with no datagram queued the caller gets
    // null at once.
    ready = poll(&p, 1, 0);
  } while (ready < 0 && errno == EINTR);
  if (ready < 0) {
    perror("rtcpReceiver select");
    return nullptr;
  }
  if (ready == 0) return nullptr;
  RtcpPacket* packet = new RtcpPacket;
  sockaddr_storage sender;
  int n = mStack->receiveDatagram(packet->getPacketData(), packet->getPacketAlloc(), &sender);
  if (n > 0 && !mRemote.accepts(sender)) {
    mWrongSenderError++;
    // Joins the failure path below, so a datagram from an unaccepted sender is freed like a failed
    // read.
    n = -1;
  }
  if (n <= 0 || n > packet->getPacketAlloc()) {
    delete packet;
    return nullptr;
  }
  packet->setTotalUsage(n);
  return packet;
}

bool RtcpReceiver::isValid(const RtcpPacket* packet) const {
  const unsigned char* p = packet->bytes();
  int size = packet->getTotalUsage();
  if (size < 4) return false;
  // A compound packet has to open with a sender or receiver report, and that first part may not be
  // padded.
  if ((p[1] != rtcpTypeSR && p[1] != rtcpTypeRR) || (p[0] & 0x20)) return false;
  int at = 0;
  while (at + 4 <= size) {
    if ((p[at] >> 6) != 2) return false;
    // The length field counts 32-bit words less one, so 6 means 28 bytes. A part running past the
    // datagram leaves at above size, and the final comparison fails.
    at += 4 * (((p[at + 2] << 8) | p[at + 3]) + 1);
  }
  return at == size;
}

// Returns -1 for an invalid packet, 1 if it held a BYE, otherwise 0.
int RtcpReceiver::readRTCP(RtcpPacket* packet) {
  if (!isValid(packet)) return -1;
  const unsigned char* p = packet->bytes();
  int size = packet->getTotalUsage();
  int bye = 0;
  for (int at = 0; at < size;) {
    int length = 4 * (((p[at + 2] << 8) | p[at + 3]) + 1);
    switch (p[at + 1]) {
      case rtcpTypeSR:
      case rtcpTypeRR: readSR(p + at, length); break;
      case rtcpTypeSDES: readSDES(p + at, length); break;
      case rtcpTypeBYE:
        readBYE(p + at, length);
        bye = 1;
        break;
      case rtcpTypeAPP: break;
      default: ZLOG(zllError, "RTCP: Unknown RTCP type"); break;
    }
    at += length;
  }
  return bye;
}

void RtcpReceiver::readSR(const unsigned char* p, int length) {
  bool sr = p[1] == rtcpTypeSR;
  int blocks = p[0] & 0x1F;
  // An SR has 28 bytes before its blocks, an RR 8; an SR with two blocks needs 76.
  if ((sr ? 28 : 8) + 24 * blocks > length) {
    ZLOG(zllError, "RTCP: report shorter than its %d blocks", blocks);
    return;
  }
  mReportCount++;
  if (!sr) return;
  NtpTime arrival = getNtpTime();
  NtpTime sent(RtcpWord(p + 8), RtcpWord(p + 12));
  RtpTranInfoStruct* info = addTranInfo(RtcpWord(p + 4));
  // The middle 32 bits of the NTP time: words 0x11112222 and 0x33334444 give 0x22223333.
  info->lastSRTimestamp = (RtcpWord(p + 8) << 16) | (RtcpWord(p + 12) >> 16);
  info->recvLastSRTimestamp = arrival;
  mSRCount++;
  // Running mean, with mSRCount already raised so the divisor is at least 1: delays of 10 then 20
  // give 10, then 15.
  mLatency += ((arrival - sent) - mLatency) / mSRCount;
}

void RtcpReceiver::readSDES(const unsigned char* p, int length) {
  int chunks = p[0] & 0x1F;
  int at = 4;
  for (int c = 0; c < chunks; c++) {
    if (at + 4 > length) {
      ZLOG(zllError, "RTCP: SDES shorter than its %d chunks", chunks);
      return;
    }
    // Null for an unknown source; its items are still walked to find the next chunk.
    RtpTranInfoStruct* info = findTranInfo(RtcpWord(p + at));
    at += 4;
    for (;;) {
      if (at >= length) {
        ZLOG(zllError, "RTCP: SDES item beyond its packet");
        return;
      }
      int type = p[at];
      if (type == rtcpSdesEnd) break;
      if (at + 2 > length || at + 2 + p[at + 1] > length) {
        ZLOG(zllError, "RTCP: SDES item beyond its packet");
        return;
      }
      int size = p[at + 1];
      if (type >= rtcpSdesCname && type <= rtcpSdesNote) {
        if (info) {
          memcpy(info->SDESdata[type - 1], p + at + 2, (size_t)size);
          info->SDESdata[type - 1][size] = 0;
        }
      } else {
        ZLOG(zllError, "RtcpReceiver: SDES type unknown");
      }
      at += 2 + size;
    }
    // Moves past at least one zero byte to the next word: 13 becomes 16, and 12 also becomes 16.
    at = (at + 4) & ~3;  // the end item and the padding to a word
  }
}

void RtcpReceiver::readBYE(const unsigned char* p, int length) {
  int count = p[0] & 0x1F;
  if (4 + 4 * count > length) {
    ZLOG(zllError, "RTCP: BYE shorter than its %d sources", count);
    return;
  }
  for (int i = 0; i < count; i++) removeTranInfo(RtcpWord(p + 4 + 4 * i));
}

RtpTranInfoStruct* RtcpReceiver::addTranInfo(uint32_t ssrc, RtpReceiver* receiver) {
  // Creates the entry on first use; a repeated SSRC gets the existing one.
  RtpTranInfoStruct& info = mTranInfo[ssrc];
  info.ssrc = ssrc;
  if (receiver) info.recv = receiver;
  return &info;
}

RtpTranInfoStruct* RtcpReceiver::findTranInfo(uint32_t ssrc) {
  auto it = mTranInfo.find(ssrc);
  return it == mTranInfo.end() ? nullptr : &it->second;
}

int RtcpReceiver::removeTranInfo(uint32_t ssrc, bool fromRtp) {
  auto it = mTranInfo.find(ssrc);
  if (it == mTranInfo.end()) return -1;
  RtpReceiver* receiver = it->second.recv;
  mTranInfo.erase(it);
  // The entry is already erased here, so a call back for this SSRC would find nothing. The
  // receiver is told only if it still holds this SSRC.
  if (!fromRtp && receiver && receiver->hasSource() && receiver->getSSRC() == ssrc)
    receiver->removeSource(ssrc, true);
  return 0;
}

RtpTranInfoStruct* RtcpReceiver::getTranInfoList(int index) {
  if (index < 0 || index >= (int)mTranInfo.size()) return nullptr;
  auto it = mTranInfo.begin();
  std::advance(it, index);
  return &it->second;
}
