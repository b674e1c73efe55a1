// The packet format of one side of a stream (API or network), and the
// table of clock rates and sample sizes the receiver and the transmitter
// share.
#pragma once

#include "RtpPacket.h"

struct RtpFormat {
  RtpPayloadType payloadType = rtpPayloadPCMU;
  int samples = 0;         // a packet; also the timestamp step of playout packets
  int bytesPerSample = 1;
  int clockRate = 8000;
  int packetBytes = 0;
  int timestampStep = 0;   // network side of the transmitter only

  // Sets the type, clock rate, sample size, samples and packet bytes (the
  // usage of packet, else samples x bytes a sample; a non-zero packetSize
  // overrides both). False when the type is outside the table (8000 Hz and
  // one byte a sample are taken).
  bool set(RtpPayloadType type, int samplesPerPacket, int packetSize, const RtpPacket* packet);
};

// RtpFormat::set with the log lines of a receiver (receiverTexts) or a
// transmitter: unknown types, sizes above 1000 bytes (receiver only) and,
// with print, the chosen format. A size of 0 or less is refused with an
// error line and format is left as it was.
bool setRtpFormat(RtpFormat& format, const char* side, bool receiverTexts, RtpPayloadType type,
                  int samples, int packetSize, const RtpPacket* packet, bool print);
