// RTCP compound packets (see RtcpPacket.h).
#include "RtcpPacket.h"

#include <string.h>

// Tracks how much of a fixed buffer is used through a count of free bytes, kept between 0 and
// PACKETSIZE by clamping or refusal.
RtcpPacket::RtcpPacket() : mUnused(PACKETSIZE) { memset(mBuffer, 0, sizeof mBuffer); }

void RtcpPacket::setTotalUsage(int usage) {
  if (usage < 0) usage = 0;
  if (usage > PACKETSIZE) usage = PACKETSIZE;
  mUnused = PACKETSIZE - usage;
}

int RtcpPacket::allocData(int n) {
  if (n < 0 || n > mUnused) return -1;
  memset(freeData(), 0, (size_t)n);
  mUnused -= n;
  return n;
}
