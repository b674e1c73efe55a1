// Encoded audio in blocks of any length cut into RTP packets of the
// network format, stamped with the stream's SSRC, sequence numbers and
// timestamps and sent to the peer; single prepared packets (telephone
// events) too. No thread: it runs in the caller's audio path.
#pragma once

#include <stdint.h>

#include <memory>

#include "NetworkAddress.h"
#include "RtpFormat.h"

class RtpReceiver;
class UdpStack;

class RtpTransmitter {
 public:
  static const int OUT_BUFFER_SIZE = 8192;

  // With a receiver the packets leave from its socket (the peer sees one
  // port both ways); without one the transmitter owns a send-only stack.
  RtpTransmitter(const char* remoteHost, int remotePort, RtpPayloadType apiPT,
                 RtpPayloadType networkPT, RtpReceiver* receiver);
  RtpTransmitter(const char* remoteHost, int remoteMinPort, int remoteMaxPort, RtpPayloadType apiPT,
                 RtpPayloadType networkPT, RtpReceiver* receiver);
  ~RtpTransmitter();
  RtpTransmitter(const RtpTransmitter&) = delete;
  RtpTransmitter& operator=(const RtpTransmitter&) = delete;

  // A packet of the API packet size with the SSRC and the API type set;
  // the caller owns it.
  RtpPacket* createPacket(int padBytes = 0, int csrcCount = 0);
  // Payload bytes sent, or -1. Packets without explicit numbers get the
  // next sequence number and timestamp; event packets leave the audio
  // timestamp where it was, so they carry the next audio packet's.
  int transmit(RtpPacket* packet, bool eventFlag = false);
  // Buffers data and sends every whole network packet: the payload bytes
  // sent by this call. Data that does not fit the conversion buffer or the
  // output ring is refused (0, error line).
  int transmitRaw(const char* data, int length);

  void setApiFormat(RtpPayloadType type, int samples, int packetSize = 0,
                    const RtpPacket* packet = nullptr, bool print = true);
  void setNetworkFormat(RtpPayloadType type, int samples, int timestampStep, int packetSize = 0,
                        const RtpPacket* packet = nullptr, bool print = true);
  const RtpFormat& getApiFormat() const { return mApi; }
  const RtpFormat& getNetworkFormat() const { return mNetwork; }
  void setRemoteAddr(const NetworkAddress& address);
  // The next packet sent carries the marker bit.
  void setMarkerOnce() { mMarkerOnce = true; }
  UdpStack* getUdpStack() const { return mStack; }

  uint32_t getSSRC() const { return mSSRC; }
  const NtpTime& getStartTime() const { return mStartTime; }
  uint32_t getTimestampBase() const { return mTimestampBase; }
  uint32_t getPacketsSent() const { return mPacketsSent; }
  uint32_t getPayloadSent() const { return mPayloadSent; }

 private:
  void constructRtpTransmitter(RtpPayloadType apiPT, RtpPayloadType networkPT);
  // The reused packet of transmitRaw for payloads of size bytes.
  RtpPacket* rawPacket(int size);
  int buffered() const { return (mWrite - mRead + OUT_BUFFER_SIZE) % OUT_BUFFER_SIZE; }

  // What every packet reads comes first, up to the start of the
  // destination's address: two cache lines.
  UdpStack* mStack = nullptr;
  RtpPacket* mRawPacket = nullptr;  // reused by transmitRaw
  RtpFormat mApi;
  RtpFormat mNetwork;
  uint32_t mPrevTimestamp = 0;
  int mPrevSequence = 0;
  int mWrite = 0;
  int mRead = 0;
  uint32_t mPacketsSent = 0;
  uint32_t mPayloadSent = 0;
  uint32_t mSSRC = 0;
  bool mMarkerOnce = false;
  bool mOwnStack = false;
  NetworkAddress mRemote;

  NtpTime mStartTime;
  uint32_t mTimestampBase = 0;
  // Apart from the object, allocated after the reused packet: the fields
  // above and that packet lie together.
  std::unique_ptr<char[]> mRing;
};
