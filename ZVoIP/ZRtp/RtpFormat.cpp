// Packet formats (see RtpFormat.h).
#include "RtpFormat.h"

// Derives a stream's packet format from its payload type and sample count, using a small table of
// clock rates and sample sizes. setRtpFormat wraps this with logging and refuses sizes that are
// not positive.
bool RtpFormat::set(RtpPayloadType type, int samplesPerPacket, int packetSize, const RtpPacket* packet) {
  bool known = true;
  switch (type) {
    case rtpPayloadPCMU:
    case rtpPayloadPCMA:
    case rtpPayloadGSM:
    case rtpPayloadDVI4_8KHz:
    case rtpPayloadG729:
    case rtpPayloadiLBC:
      clockRate = 8000;
      bytesPerSample = 1;
      break;
    case rtpPayloadL16_stereo:
      clockRate = 44100;
      bytesPerSample = 2;
      break;
    default:
      clockRate = 8000;
      bytesPerSample = 1;
      known = false;
      break;
  }
  payloadType = type;
  samples = samplesPerPacket;
  // 441 samples of type 11 give 882 bytes, unless a packet or a non-zero packetSize decides.
  packetBytes = packet ? packet->getPayloadUsage() : samplesPerPacket * bytesPerSample;
  if (packetSize != 0) packetBytes = packetSize;
  return known;
}

#include "zLog.h"

bool setRtpFormat(RtpFormat& format, const char* side, bool receiverTexts, RtpPayloadType type,
                  int samples, int packetSize, const RtpPacket* packet, bool print) {
  // Working on a copy keeps the caller's format intact if the size is refused.
  RtpFormat f = format;
  bool known = f.set(type, samples, packetSize, packet);
  const char* samplesWord = receiverTexts ? "at sampleSize" : "samples";
  if (!known)
    ZLOG(zllError, "%sFormat: codec(%d) %s(%d) packetSize(%d)", side, (int)type, samplesWord, samples,
         f.packetBytes);
  // A receiver size above 1000 is only logged; the format is still taken.
  if (f.packetBytes <= 0 || (receiverTexts && f.packetBytes > 1000))
    ZLOG(zllError, "invalid %s format size: codec(%d) %s(%d) packetSize(%d)", side, (int)type,
         samplesWord, samples, f.packetBytes);
  if (f.packetBytes <= 0) return false;
  format = f;
  if (print)
    ZLOG(zllTrace, "%s format: codec(%d) samples(%d) packetSize(%d)", side, (int)type, f.samples,
         f.packetBytes);
  return true;
}
