// RTP transmitter and packetiser (see RtpTransmitter.h).
#include "RtpTransmitter.h"

#include <string.h>

#include "RtpReceiver.h"
#include "RtpRemoteHost.h"
#include "UdpStack.h"
#include "zLog.h"

namespace {

// Bounds both a packet's payload in transmit() and the conversion buffer in transmitRaw(). When
// u-law grows to 16-bit samples, 506 bytes still fit (1012) and 507 do not (1014).
const int kMaxPayload = 1012;

}  // namespace

RtpTransmitter::RtpTransmitter(const char* remoteHost, int remotePort, RtpPayloadType apiPT,
                               RtpPayloadType networkPT, RtpReceiver* receiver)
    : RtpTransmitter(remoteHost, remotePort, -1, apiPT, networkPT, receiver) {}

RtpTransmitter::RtpTransmitter(const char* remoteHost, int remoteMinPort, int remoteMaxPort,
                               RtpPayloadType apiPT, RtpPayloadType networkPT, RtpReceiver* receiver)
    : mRemote(Data(remoteHost ? remoteHost : ""), remoteMinPort) {
  // mRemote is built in the initialiser list, before this call needs it. mOwnStack records whether
  // the stack belongs to this object or to the receiver, which decides who deletes it.
  mStack = senderStack(mRemote, receiver ? receiver->getUdpStack() : nullptr, remoteMinPort, remoteMaxPort,
                       &mOwnStack);
  constructRtpTransmitter(apiPT, networkPT);
}

void RtpTransmitter::constructRtpTransmitter(RtpPayloadType apiPT, RtpPayloadType networkPT) {
  mApi.set(apiPT, 160, 0, nullptr);
  mNetwork.set(networkPT, 160, 0, nullptr);
  mNetwork.timestampStep = 160;
  mSSRC = generateSRC();
  mStartTime = getNtpTime();
  // These are the numbers before the first packet: transmit() adds one step to each, so the first
  // audio packet carries mTimestampBase + 160 unless the format is changed before it.
  mTimestampBase = mPrevTimestamp = generate32();
  mPrevSequence = (int)(generate32() & 0xFFFF);
  // Allocated now, next to the object, and the ring after it.
  if (mNetwork.packetBytes > 0) mRawPacket = new RtpPacket(mNetwork.packetBytes, 0, 0);
  mRing.reset(new char[OUT_BUFFER_SIZE]());
}

RtpTransmitter::~RtpTransmitter() {
  ZLOG(zllInfo, "pkts tx: %d", (int)mPacketsSent);
  delete mRawPacket;
  // A stack borrowed from the receiver is left for the receiver to delete.
  if (mOwnStack) delete mStack;
}

void RtpTransmitter::setApiFormat(RtpPayloadType type, int samples, int packetSize,
                                  const RtpPacket* packet, bool print) {
  setRtpFormat(mApi, "api", false, type, samples, packetSize, packet, print);
}

void RtpTransmitter::setNetworkFormat(RtpPayloadType type, int samples, int timestampStep, int packetSize,
                                      const RtpPacket* packet, bool print) {
  // The timestamp step changes only together with an accepted format; a refused one leaves both as
  // they were.
  if (setRtpFormat(mNetwork, "network", false, type, samples, packetSize, packet, print))
    mNetwork.timestampStep = timestampStep;
}

void RtpTransmitter::setRemoteAddr(const NetworkAddress& address) {
  mRemote = address;
  sockaddr_storage resolved;
  mRemote.getSockAddr(&resolved);
}

RtpPacket* RtpTransmitter::createPacket(int padBytes, int csrcCount) {
  RtpPacket* packet = new RtpPacket(mApi.packetBytes, padBytes, csrcCount);
  packet->setSSRC(mSSRC);
  packet->setPayloadType(mApi.payloadType);
  return packet;
}

// Converts the payload if its type differs from the network's, fills in missing numbers, sends,
// and only then updates the counters. The caller keeps its packet; a converted copy is deleted on
// each way out.
int RtpTransmitter::transmit(RtpPacket* packet, bool eventFlag) {
  if (!packet) return -1;
  RtpPacket* converted = nullptr;
  // Events are exempt since their payload type differs from the audio type on purpose.
  if (packet->getPayloadType() != mNetwork.payloadType && !eventFlag) {
    converted = convertRtpPacketCodec(mNetwork.payloadType, packet);
    if (!converted) return -1;
    packet = converted;
  }
  // This can reorder the payload bytes in place, so a caller that reuses a packet has to write its
  // payload afresh before each send.
  rtp_htonl(packet);
  if (!packet->isTimestampSet()) packet->setRtpTime(mPrevTimestamp + (uint32_t)mNetwork.timestampStep);
  if (!packet->isSequenceSet()) packet->setSequence(mPrevSequence + 1);
  int usage = packet->getPayloadUsage();
  // A refusal here leaves the previous sequence number and timestamp untouched, so the stream
  // shows no gap. A pending marker also stays pending for the next packet.
  if (usage < 0 || usage > kMaxPayload) {
    ZLOG(zllWarning, "Invalid data packet size %d", usage);
    delete converted;
    return -1;
  }
  if (mMarkerOnce) {
    packet->setMarkerFlag(true);
    mMarkerOnce = false;
  }
  // Without this a reused packet would look explicitly numbered on its next send and repeat its
  // old sequence number and timestamp.
  packet->clearSetFlags();
  mStack->transmitTo(packet->getPacketData(), packet->getTotalUsage(), &mRemote);
  mPacketsSent++;
  // Read back from the packet, so an explicitly set number becomes the base for the next one, and
  // the packet's 16-bit field wraps 65535 to 0.
  mPrevSequence = packet->getSequence();
  // Events count as packets but not as payload, and the next audio packet is still one step after
  // the last audio packet.
  if (!eventFlag) {
    mPayloadSent += (uint32_t)usage;
    mPrevTimestamp = packet->getRtpTime();
  }
  delete converted;
  return usage;
}

int RtpTransmitter::transmitRaw(const char* data, int length) {
  if (length < 0) length = 0;
  char converted[kMaxPayload];
  if (mApi.payloadType != mNetwork.payloadType) {
    length = convertCodec(mApi.payloadType, mNetwork.payloadType, data, converted, length, sizeof converted);
    if (length < 0) return 0;
    data = converted;
  }
  // One byte of the ring stays free, because equal read and write positions mean empty. At most
  // 8191 bytes can wait; a block that does not fit is refused whole.
  if (buffered() + length > OUT_BUFFER_SIZE - 1) {
    ZLOG(zllError, "transmitRaw: %d bytes do not fit the output ring (%d buffered)", length, buffered());
    return 0;
  }
  int size = mNetwork.packetBytes;
  // Whole packets with nothing buffered go out without passing the ring.
  if (buffered() == 0 && size > 0 && length > 0 && length % size == 0) {
    RtpPacket* packet = rawPacket(size);
    int sent = 0;
    for (int at = 0; at < length; at += size) {
      memcpy(packet->getPayloadLoc(), data + at, (size_t)size);
      packet->setMarkerFlag(false);
      sent += transmit(packet, false);
    }
    return sent;
  }
  if (length > 0) {
    // The copy is split where the ring ends: 160 bytes written at position 8100 put 92 at the end
    // and 68 at the start.
    int first = OUT_BUFFER_SIZE - mWrite < length ? OUT_BUFFER_SIZE - mWrite : length;
    memcpy(mRing.get() + mWrite, data, (size_t)first);
    memcpy(mRing.get(), data + first, (size_t)(length - first));
    mWrite = (mWrite + length) % OUT_BUFFER_SIZE;
  }

  // A remainder waits for the next call. With 160-byte packets, two calls of 100 bytes return 0
  // and then 160, leaving 40 buffered.
  if (size <= 0 || buffered() < size) return 0;
  RtpPacket* packet = rawPacket(size);
  int sent = 0;
  while (buffered() >= size) {
    char* out = packet->getPayloadLoc();
    int part = OUT_BUFFER_SIZE - mRead < size ? OUT_BUFFER_SIZE - mRead : size;
    memcpy(out, mRing.get() + mRead, (size_t)part);
    memcpy(out + part, mRing.get(), (size_t)(size - part));
    mRead = (mRead + size) % OUT_BUFFER_SIZE;
    packet->setMarkerFlag(false);
    sent += transmit(packet, false);
  }
  return sent;
}

RtpPacket* RtpTransmitter::rawPacket(int size) {
  // A new network packet size makes the old packet unusable; otherwise the same object serves call
  // after call.
  if (!mRawPacket || mRawPacket->getPayloadSize() != size) {
    delete mRawPacket;
    mRawPacket = new RtpPacket(size, 0, 0);
  }
  RtpPacket* packet = mRawPacket;
  packet->setSSRC(mSSRC);
  // The network type is set because transmitRaw() has already converted the data; with the API
  // type transmit() would convert it again.
  packet->setPayloadType(mNetwork.payloadType);
  packet->setPayloadUsage(size);
  return packet;
}
