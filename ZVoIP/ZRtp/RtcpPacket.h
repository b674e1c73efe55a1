// One RTCP compound packet (RFC 3550) being built or read: a zeroed
// 2048-byte buffer of which the first bytes are used.
#pragma once

#include <stdint.h>

enum RtcpType {
  rtcpTypeSR = 200,
  rtcpTypeRR = 201,
  rtcpTypeSDES = 202,
  rtcpTypeBYE = 203,
  rtcpTypeAPP = 204,
};

enum RtcpSDESType {
  rtcpSdesEnd = 0,
  rtcpSdesCname = 1,
  rtcpSdesName = 2,
  rtcpSdesEmail = 3,
  rtcpSdesPhone = 4,
  rtcpSdesLoc = 5,
  rtcpSdesTool = 6,
  rtcpSdesNote = 7,
  rtcpSdesPriv = 8,
};

class RtcpPacket {
 public:
  static const int PACKETSIZE = 2048;

  RtcpPacket();
  RtcpPacket(const RtcpPacket&) = delete;
  RtcpPacket& operator=(const RtcpPacket&) = delete;

  char* getPacketData() { return (char*)mBuffer; }
  const unsigned char* bytes() const { return mBuffer; }
  int getPacketAlloc() const { return PACKETSIZE; }
  // Bytes used so far.
  int getTotalUsage() const { return PACKETSIZE - mUnused; }
  // A received datagram of that many bytes.
  void setTotalUsage(int usage);
  // Reserves the next n bytes (zeroed): n, or -1 when fewer are left.
  int allocData(int n);
  // The byte at which the next allocData starts.
  unsigned char* freeData() { return mBuffer + getTotalUsage(); }

  // Fields of the first packet.
  int getVersion() const { return mBuffer[0] >> 6; }
  bool getPaddingFlag() const { return mBuffer[0] & 0x20; }
  int getCount() const { return mBuffer[0] & 0x1F; }
  int getPayloadType() const { return mBuffer[1]; }
  int getLength() const { return (mBuffer[2] << 8) | mBuffer[3]; }

 private:
  unsigned char mBuffer[PACKETSIZE];
  int mUnused;
};

// Big-endian words of RTCP packets.
inline uint32_t RtcpWord(const unsigned char* p) {
  return ((uint32_t)p[0] << 24) | ((uint32_t)p[1] << 16) | ((uint32_t)p[2] << 8) | p[3];
}
inline void RtcpSetWord(unsigned char* p, uint32_t value) {
  p[0] = (unsigned char)(value >> 24);
  p[1] = (unsigned char)(value >> 16);
  p[2] = (unsigned char)(value >> 8);
  p[3] = (unsigned char)value;
}
