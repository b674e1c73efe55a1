// RTCP transmitter (see RtcpTransmitter.h).
#include "RtcpTransmitter.h"

#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "RtcpReceiver.h"
#include "RtpReceiver.h"
#include "RtpTransmitter.h"
#include "RtpRemoteHost.h"
#include "UdpStack.h"
#include "zLog.h"

namespace {

// Builds compound RTCP packets piece by piece and sends them. Each add method reserves room at the
// end of the caller's RtcpPacket, fills a header there and patches the length word once the size
// is known, so reports, descriptions and goodbyes can follow one another in one datagram. The
// owner polls checkInterval, appends the parts and then calls transmit. Report blocks come from
// the records of the RtcpReceiver, whose prior counters addSR also updates. SDES texts exist only
// after setRTPtran has been given a transmitter.
const int kSdesTexts = 7;
const int kMaxReportBlocks = 31;  // the 5-bit count

// The header word: version 2, padding flag, count, type; the length word
// is filled in by Finish.
void Header(unsigned char* p, bool padding, int count, int type) {
  p[0] = (unsigned char)(0x80 | (padding ? 0x20 : 0) | (count & 0x1F));
  p[1] = (unsigned char)type;
}

// The length field counts 32-bit words less one, so a 28-byte SR without blocks stores 28 / 4 - 1
// = 6. bytes must be a multiple of 4.
void Finish(unsigned char* p, int bytes) {
  int words = bytes / 4 - 1;
  p[2] = (unsigned char)(words >> 8);
  p[3] = (unsigned char)words;
}

}  // namespace

RtcpTransmitter::RtcpTransmitter(const char* remoteHost, int remotePort, RtcpReceiver* receiver)
    : RtcpTransmitter(remoteHost, remotePort, -1, receiver) {}

RtcpTransmitter::RtcpTransmitter(const char* remoteHost, int remoteMinPort, int remoteMaxPort,
                                 RtcpReceiver* receiver)
    : mRemote(Data(remoteHost ? remoteHost : ""), remoteMinPort), mRtcpReceiver(receiver) {
  mStack = senderStack(mRemote, receiver ? receiver->getUdpStack() : nullptr, remoteMinPort, remoteMaxPort,
                       &mOwnStack);
  mNextInterval = getNtpTime() + interval();
}

RtcpTransmitter::~RtcpTransmitter() {
  delete[] mSdes;
  // A stack shared with the RTCP receiver is left alone, as deleting it here would leave the
  // receiver a dangling pointer.
  if (mOwnStack) delete mStack;
}

void RtcpTransmitter::setRTPtran(RtpTransmitter* transmitter) {
  mRtpTransmitter = transmitter;
  // The texts are created once and survive a change of transmitter. Until then setSdes drops what
  // it is given.
  if (transmitter && !mSdes) mSdes = new std::string[kSdesTexts];
}

void RtcpTransmitter::setSdes(RtcpSDESType type, const char* text) {
  if (!mSdes) return;
  std::string& s = mSdes[type - rtcpSdesCname];
  s = text ? text : "";
  // The length of an SDES item travels in one byte.
  if (s.size() > 255) s.resize(255);
}

void RtcpTransmitter::setSdesCname() {
  // The zeroed array and the size less one keep the name terminated even if gethostname cuts it
  // short.
  char host[256] = {};
  if (gethostname(host, sizeof host - 1) != 0 || !host[0]) strcpy(host, "uknown_host");
  char cname[64];
  snprintf(cname, sizeof cname, "%s.%d@%s", "unknown_user", (int)getpid(), host);
  setSdes(rtcpSdesCname, cname);
}

// With a RAND_MAX of 2147483647 the quotient runs from 0 to 1000, which gives 2500 to 7500 ms in
// steps of 5.
unsigned RtcpTransmitter::interval() { return 2500 + 5 * (unsigned)(rand() / 2147483); }

bool RtcpTransmitter::checkInterval() {
  if (!(getNtpTime() > mNextInterval)) return false;
  // The next time counts from the previous due time, not from now, so late polls do not stretch
  // the average interval. After a long pause several calls in a row return true.
  mNextInterval = mNextInterval + interval();
  return true;
}

int RtcpTransmitter::addSR(RtcpPacket* packet, bool padding) {
  // The packet may already hold other parts, so offsets and the final length are taken from here.
  int start = packet->getTotalUsage();
  RtpTransmitter* tran = mRtpTransmitter;
  if (packet->allocData(tran ? 28 : 8) < 0) return -1;
  unsigned char* p = (unsigned char*)packet->getPacketData() + start;
  Header(p, padding, 0, tran ? rtcpTypeSR : rtcpTypeRR);
  if (tran) {
    RtcpSetWord(p + 4, tran->getSSRC());
    NtpTime now = getNtpTime();
    int64_t ms = now - tran->getStartTime();
    // Maps the wall clock to the media clock: 2500 ms at 8000 Hz adds 20000 to the base. The
    // 64-bit product matters, as at that rate 32 signed bits would overflow after about 268 s.
    uint32_t rtpTime = tran->getTimestampBase() +
                       (uint32_t)(ms * tran->getNetworkFormat().clockRate / 1000);
    RtcpSetWord(p + 8, now.getSeconds());
    RtcpSetWord(p + 12, now.getFractional());
    RtcpSetWord(p + 16, rtpTime);
    RtcpSetWord(p + 20, tran->getPacketsSent());
    RtcpSetWord(p + 24, tran->getPayloadSent());
  }
  int blocks = 0;
  for (int i = 0; mRtcpReceiver && blocks < kMaxReportBlocks; i++) {
    RtpTranInfoStruct* info = mRtcpReceiver->getTranInfoList(i);
    if (!info) break;
    RtpReceiver* recv = info->recv;
    // Records without an active receiver get no block, but the index still moves on to the next
    // one.
    if (!recv || !recv->hasSource()) continue;
    // Running out of room ends the list early; the blocks already written still make a complete
    // report.
    if (packet->allocData(24) < 0) break;
    unsigned char* b = packet->freeData() - 24;
    // The wrap value is added as it is, so it must already be in steps of 65536. With wraps 65536,
    // last sequence 10 and first 65530, highest is 65546 and expected is 17.
    uint32_t highest = recv->getSequenceWraps() + (uint32_t)recv->getPrevSequence();
    uint32_t expected = highest - (uint32_t)recv->getFirstSequence() + 1;
    uint32_t received = recv->getPacketsReceived();
    int64_t lost = (int64_t)expected - received;
    // The cumulative loss is a signed 24-bit field; duplicates can make it negative.
    if (lost > 0x7FFFFF) lost = 0x7FFFFF;
    if (lost < -0x800000) lost = -0x800000;
    // The fraction covers only the time since the previous report. With 50 expected and 45
    // received it is 5 * 256 / 50 = 25. Storing the new priors closes that span, so each call to
    // addSR starts a new one, whether or not the packet is sent.
    int64_t expectedInterval = (int64_t)expected - info->expectedPrior;
    int64_t lostInterval = expectedInterval - ((int64_t)received - info->receivedPrior);
    info->expectedPrior = expected;
    info->receivedPrior = received;
    int fraction = expectedInterval == 0 || lostInterval <= 0 ? 0 : (int)(lostInterval * 256 / expectedInterval);
    // A span with everything lost gives 256, one more than the byte holds.
    if (fraction > 255) fraction = 255;
    RtcpSetWord(b, info->ssrc);
    RtcpSetWord(b + 4, ((uint32_t)fraction << 24) | ((uint32_t)lost & 0xFFFFFF));
    RtcpSetWord(b + 8, highest);
    RtcpSetWord(b + 12, (uint32_t)recv->getJitter());
    RtcpSetWord(b + 16, info->lastSRTimestamp);
    uint32_t delay = 0;
    if (info->lastSRTimestamp) {
      int64_t since = getNtpTime() - info->recvLastSRTimestamp;
      // The delay is in units of 1/65536 s: 1500 ms becomes 98304. It stays 0 when no SR has
      // arrived.
      delay = since > 0 ? (uint32_t)(since * 65536 / 1000) : 0;
    }
    RtcpSetWord(b + 20, delay);
    blocks++;
  }
  // The block count is known only now; the mask keeps the version and padding bits.
  p[0] = (unsigned char)((p[0] & 0xE0) | blocks);
  int bytes = packet->getTotalUsage() - start;
  Finish(p, bytes);
  return bytes;
}

int RtcpTransmitter::addSdesChunk(RtcpPacket* packet, bool padding, bool cnameOnly) {
  if (!mRtpTransmitter || !mSdes) return -1;
  int start = packet->getTotalUsage();
  if (packet->allocData(8) < 0) return -1;
  unsigned char* p = (unsigned char*)packet->getPacketData() + start;
  Header(p, padding, 1, rtcpTypeSDES);
  RtcpSetWord(p + 4, mRtpTransmitter->getSSRC());
  for (int i = 0; i < (cnameOnly ? 1 : kSdesTexts); i++) {
    const std::string& text = mSdes[i];
    if (text.empty()) continue;
    int size = (int)text.size();
    if (packet->allocData(2 + size) < 0) return -1;
    unsigned char* item = packet->freeData() - 2 - size;
    item[0] = (unsigned char)(rtcpSdesCname + i);
    item[1] = (unsigned char)size;
    memcpy(item + 2, text.data(), (size_t)size);
  }
  // The end item and the zeros up to the next word: a whole word of zeros
  // beyond it would read as a malformed chunk.
  int used = packet->getTotalUsage() - start + 1;
  // used already counts the end byte. A 5-letter text gives 8 + 7 + 1 = 16, so one byte is added;
  // a 6-letter text gives 17, so four are added and the chunk ends at 20.
  if (packet->allocData(1 + (4 - used % 4) % 4) < 0) return -1;
  int bytes = packet->getTotalUsage() - start;
  Finish(p, bytes);
  return bytes;
}

int RtcpTransmitter::addSDES(RtcpPacket* packet, bool padding) { return addSdesChunk(packet, padding, false); }

int RtcpTransmitter::addSDESCname(RtcpPacket* packet) { return addSdesChunk(packet, false, true); }

int RtcpTransmitter::addBYE(RtcpPacket* packet, const char* reason, int reasonLength) {
  if (!mRtpTransmitter) return -1;
  if (!reason || reasonLength < 0) reasonLength = 0;
  if (reasonLength > 255) reasonLength = 255;
  int start = packet->getTotalUsage();
  // The reason and its length byte are rounded up to whole words: 5 letters take 8 bytes, 3
  // letters take 4.
  int bytes = 8 + (reasonLength ? (1 + reasonLength + 3) / 4 * 4 : 0);
  if (packet->allocData(bytes) < 0) return -1;
  unsigned char* p = (unsigned char*)packet->getPacketData() + start;
  Header(p, false, 1, rtcpTypeBYE);
  RtcpSetWord(p + 4, mRtpTransmitter->getSSRC());
  if (reasonLength) {
    p[8] = (unsigned char)reasonLength;
    memcpy(p + 9, reason, (size_t)reasonLength);
  }
  Finish(p, bytes);
  return bytes;
}

int RtcpTransmitter::transmit(RtcpPacket* packet) {
  int n = packet->getTotalUsage();
  if (mStack->transmitTo(packet->getPacketData(), n, &mRemote) != 0) return -1;
  return n;
}
