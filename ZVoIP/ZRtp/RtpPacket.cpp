// RTP packets, clock and payload conversion (see RtpPacket.h).
#include "RtpPacket.h"

#include <spandsp.h>
#include <stdio.h>
#include <string.h>
#include <time.h>

#include <atomic>

#include "RandomHex.h"
#include "zLog.h"

namespace {

// Implements the RTP packet buffer, the NTP-style clock arithmetic, sequence ordering and payload
// conversion. A packet is one block of mAlloc bytes: mHeader bytes of header, then mUsage bytes of
// payload. Accessors read and write the wire bytes directly in network order, so nothing is
// serialised before sending. For a received datagram, takeDatagram must run after the bytes are
// read in, since it sets both lengths that the payload accessors rely on.
const uint32_t kFractionPerMs = 4294967;
const int kFixedHeader = 12;
const int kConvertedCapacity = 1012;

std::atomic<NtpTimeSource> TimeSource{nullptr};

bool IsLinear(RtpPayloadType type) { return type == rtpPayloadL16_stereo || type == rtpPayloadL16_8k_mono; }

// Swapping is its own inverse, so both byte-order functions use it. Only type 11 is swapped, type
// 122 is not; an odd last byte stays as it is.
void SwapLinear(RtpPacket* packet) {
  if (packet->getPayloadType() != rtpPayloadL16_stereo) return;
  char* p = packet->getPayloadLoc();
  for (int i = 0; i + 1 < packet->getPayloadUsage(); i += 2) {
    char c = p[i];
    p[i] = p[i + 1];
    p[i + 1] = c;
  }
}

}  // namespace

void NtpTime::print() const { fprintf(stderr, "%u.%010u", mSeconds, mFractional); }

NtpTime operator+(const NtpTime& time, unsigned ms) {
  uint32_t seconds = time.mSeconds + ms / 1000;
  // At most 999 * 4294967 = 4290672033, which still fits 32 bits.
  uint32_t add = (ms % 1000) * kFractionPerMs;
  uint32_t fraction = time.mFractional + add;
  // An unsigned sum smaller than one of its terms has wrapped, which means a carry into the
  // seconds.
  if (fraction < add) seconds++;
  return NtpTime(seconds, fraction);
}

NtpTime operator-(const NtpTime& time, unsigned ms) {
  uint32_t seconds = ms / 1000;
  uint32_t sub = (ms % 1000) * kFractionPerMs;
  if (seconds < time.mSeconds) {
    uint32_t s = time.mSeconds - seconds;
    // The borrow cannot wrap, as s is at least 1 in this branch.
    if (time.mFractional < sub) s--;
    return NtpTime(s, time.mFractional - sub);
  }
  return NtpTime(0, time.mFractional > sub ? time.mFractional - sub : 0);
}

int operator-(const NtpTime& a, const NtpTime& b) {
  if (a == b) return 0;
  // Handling the negative case by swapping leaves only a > b below, and the clamp to INT32_MAX
  // keeps the negation in range.
  if (a < b) {
    int reverse = b - a;
    return -reverse;
  }
  int64_t seconds = (int64_t)a.mSeconds - b.mSeconds;
  // Borrows a second when the fraction would go negative; the unsigned subtraction then wraps to
  // the right value. 10.25 s less 8.5 s gives 1 s and 0.75 s, so 1750 ms.
  if (a.mFractional < b.mFractional) seconds--;
  int64_t ms = 1000 * seconds + (uint32_t)(a.mFractional - b.mFractional) / kFractionPerMs;
  return ms > INT32_MAX ? INT32_MAX : (int)ms;
}

bool operator==(const NtpTime& a, const NtpTime& b) {
  return a.mSeconds == b.mSeconds && a.mFractional == b.mFractional;
}

bool operator<(const NtpTime& a, const NtpTime& b) {
  return a.mSeconds != b.mSeconds ? a.mSeconds < b.mSeconds : a.mFractional < b.mFractional;
}

bool operator>(const NtpTime& a, const NtpTime& b) { return b < a; }

NtpTime getNtpTime() {
  NtpTimeSource source = TimeSource.load(std::memory_order_relaxed);
  if (source) return source();
  timespec now;
  clock_gettime(CLOCK_REALTIME, &now);
  // 999999 * 4294 stays below 2^32, so the fraction never overflows into a wrong second.
  return NtpTime((uint32_t)now.tv_sec, (uint32_t)(now.tv_nsec / 1000) * 4294u);
}

void setNtpTimeSource(NtpTimeSource source) { TimeSource.store(source, std::memory_order_relaxed); }

bool RtpSeqGreater(int a, int b) {
  // Only numbers within about 20 of the wrap on opposite sides compare in reverse: 5 is newer than
  // 65530. Other pairs compare as plain integers.
  if ((a > 65516 && b < 20) || (a < 20 && b > 65516)) return a < b;
  return a > b;
}

uint32_t generate32() {
  uint32_t value = 0;
  CryptoRandom random;
  if (random.getRandom((unsigned char*)&value, sizeof value) != (int)sizeof value)
    ZLOG(zllError, "Random source failed");
  return value;
}

uint32_t generateSRC() {
  uint32_t value;
  do {
    value = generate32();
  } while (value == 0);
  return value;
}

RtpPacket::RtpPacket(int payloadCapacity, int padBytes, int csrcCount) {
  if (payloadCapacity < 0) payloadCapacity = 0;
  if (padBytes < 0) padBytes = 0;
  csrcCount &= 0x0F;
  mHeader = kFixedHeader + 4 * csrcCount;
  mAlloc = payloadCapacity + padBytes + mHeader;
  mUsage = 0;
  if (mAlloc <= kInlineBytes) {
    mBuffer = mInline;
    // Only the bytes in use are cleared; the rest of the inline array stays uninitialised.
    memset(mBuffer, 0, (size_t)mAlloc);
  } else {
    mBuffer = new unsigned char[mAlloc]();
  }
  mBuffer[0] = (unsigned char)(0x80 | csrcCount);
}

RtpPacket::RtpPacket(const RtpPacket& source, int payloadCapacity)
    : RtpPacket(payloadCapacity, 0, source.getCSRCcount()) {
  // Byte 0 is skipped so that the version and count just set stay, with the padding and extension
  // bits clear. The copy length is the new header's, which leaves out an extension of the source.
  memcpy(mBuffer + 1, source.mBuffer + 1, (size_t)(mHeader - 1));
}

RtpPacket::~RtpPacket() {
  if (mBuffer != mInline) delete[] mBuffer;
}

bool RtpPacket::takeDatagram(int length) {
  if (length > mAlloc) return false;
  // The fixed header is read before the length is checked against it; this stays inside the
  // buffer, as a packet has at least 12 bytes allocated and zeroed.
  int header = kFixedHeader + 4 * (mBuffer[0] & 0x0F);
  if (length < header) return false;
  if (mBuffer[0] & 0x10) {
    if (length < header + 4) return false;
    // The extension's length field counts words after its own 4-byte head: a value of 2 behind a
    // 12-byte header gives 12 + 4 + 8 = 24.
    header += 4 + 4 * ((mBuffer[header + 2] << 8) | mBuffer[header + 3]);
    if (length < header) return false;
  }
  int payload = length - header;
  if (mBuffer[0] & 0x20) {
    int pad = mBuffer[length - 1];
    // The padding count includes its own byte, so 0 is invalid.
    if (pad == 0 || pad > payload) return false;
    payload -= pad;
  }
  // The lengths are stored only after the checks pass, so a refused datagram leaves them
  // unchanged.
  mHeader = header;
  mUsage = payload;
  return true;
}

void RtpPacket::setPayloadUsage(int usage) {
  if (usage < 0 || usage > getPayloadSize()) {
    fprintf(stderr, "ERR %d %d\n", usage, getPayloadSize());
    return;
  }
  mUsage = usage;
}

void RtpPacket::setMarkerFlag(bool marker) {
  mBuffer[1] = (unsigned char)(marker ? mBuffer[1] | 0x80 : mBuffer[1] & 0x7F);
}

void RtpPacket::setPayloadType(RtpPayloadType type) {
  mBuffer[1] = (unsigned char)((mBuffer[1] & 0x80) | (type & 0x7F));
}

void RtpPacket::setSequence(int sequence) {
  // Only the low 16 bits are kept, so 65536 is stored as 0.
  mBuffer[2] = (unsigned char)(sequence >> 8);
  mBuffer[3] = (unsigned char)sequence;
  mSequenceSet = true;
}

void RtpPacket::setRtpTime(uint32_t time) {
  setWord(4, time);
  mTimestampSet = true;
}

void RtpPacket::setCSRCcount(int count) {
  count &= 0x0F;
  // The last term is the extension length, which is kept. It needs the old count, so byte 0 must
  // change afterwards. Payload bytes are not moved, although getPayloadLoc shifts with the header;
  // set the count before writing the payload.
  int header = kFixedHeader + 4 * count + (mHeader - kFixedHeader - 4 * getCSRCcount());
  if (header + mUsage > mAlloc) return;
  mHeader = header;
  mBuffer[0] = (unsigned char)((mBuffer[0] & 0xF0) | count);
}

void RtpPacket::setCSRC(uint32_t csrc, int index) {
  if (index < 0 || index >= getCSRCcount()) return;
  setWord(kFixedHeader + 4 * index, csrc);
}

uint32_t RtpPacket::getCSRC(int index) const {
  if (index < 0 || index >= getCSRCcount()) return 0;
  return word(kFixedHeader + 4 * index);
}

bool RtpPacket::isValid() {
  if (getVersion() != 2) {
    ZLOG(zllError, "Wrong RTP version");
    return false;
  }
  if (getPayloadType() == rtpPayloadCN) setPayloadType(rtpPayloadPCMU);
  return true;
}

void RtpPacket::printPacket() const {
  fprintf(stderr, "-----------------------------------\n");
  fprintf(stderr, "PacketAlloc: %d PayloadSize: %d PayloadUsage: %d Unused: %d\n", mAlloc,
          getPayloadSize(), mUsage, getPayloadSize() - mUsage);
  fprintf(stderr, "Version: %d Padding: %d Extension: %d CSRCcount: %d Marker: %d PayloadType: %d\n",
          getVersion(), getPaddingFlag(), getExtFlag(), getCSRCcount(), getMarkerFlag(),
          (int)getPayloadType());
  fprintf(stderr, "Sequence: %d RtpTime: %u SSRC: %u\n", getSequence(), getRtpTime(), getSSRC());
  for (int i = 0; i < getCSRCcount(); i++) fprintf(stderr, "CSRC[%d]: %u\n", i, getCSRC(i));
  fprintf(stderr, "-----------------------------------\n");
}

uint32_t RtpPacket::word(int at) const {
  return ((uint32_t)mBuffer[at] << 24) | ((uint32_t)mBuffer[at + 1] << 16) |
         ((uint32_t)mBuffer[at + 2] << 8) | mBuffer[at + 3];
}

void RtpPacket::setWord(int at, uint32_t value) {
  mBuffer[at] = (unsigned char)(value >> 24);
  mBuffer[at + 1] = (unsigned char)(value >> 16);
  mBuffer[at + 2] = (unsigned char)(value >> 8);
  mBuffer[at + 3] = (unsigned char)value;
}

int convertCodec(RtpPayloadType from, RtpPayloadType to, const char* in, char* out, int length,
                 int outSize) {
  if (length < 0) length = 0;
  if (from == rtpPayloadPCMU && IsLinear(to)) {
    // Each u-law byte becomes two bytes: 160 need 320.
    if (2 * length > outSize) {
      ZLOG(zllError, "Conversion of %d bytes does not fit %d bytes", length, outSize);
      return -1;
    }
    int16_t* samples = (int16_t*)out;
    for (int i = 0; i < length; i++) {
      int16_t s = ulaw_to_linear((uint8_t)in[i]);
      // memcpy avoids a 16-bit store to an address that may not be aligned.
      memcpy(samples + i, &s, sizeof s);
    }
    return 2 * length;
  }
  if (IsLinear(from) && to == rtpPayloadPCMU) {
    // An odd last byte is dropped.
    int n = length / 2;
    if (n > outSize) {
      ZLOG(zllError, "Conversion of %d bytes does not fit %d bytes", length, outSize);
      return -1;
    }
    for (int i = 0; i < n; i++) {
      int16_t s;
      memcpy(&s, in + 2 * i, sizeof s);
      out[i] = (char)linear_to_ulaw(s);
    }
    return n;
  }
  if (from == rtpPayloadPCMU) {
    ZLOG(zllWarning, "Unsupported converstion %d -> %d", (int)from, (int)to);
    return -1;
  }
  ZLOG(zllWarning, "Unsupported conversion %d -> %d", (int)from, (int)to);
  return -1;
}

RtpPacket* convertRtpPacketCodec(RtpPayloadType to, const RtpPacket* packet) {
  // The copy keeps sequence, timestamp and SSRC. Its capacity of 1012 takes at most 506 u-law
  // bytes when expanding to linear; a longer payload makes the conversion fail.
  RtpPacket* converted = new RtpPacket(*packet, kConvertedCapacity);
  int n = convertCodec(packet->getPayloadType(), to, packet->getPayloadLoc(),
                       converted->getPayloadLoc(), packet->getPayloadUsage(), kConvertedCapacity);
  if (n < 0) {
    delete converted;
    return nullptr;
  }
  converted->setPayloadUsage(n);
  converted->setPayloadType(to);
  return converted;
}

void rtp_ntohl(RtpPacket* packet) { SwapLinear(packet); }

void rtp_htonl(RtpPacket* packet) { SwapLinear(packet); }
