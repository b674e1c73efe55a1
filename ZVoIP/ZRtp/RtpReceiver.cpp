// RTP receiver and jitter ring (see RtpReceiver.h).
#include "RtpReceiver.h"

#include <errno.h>
#include <math.h>
#include <poll.h>
#include <string.h>

#include "RtcpReceiver.h"
#include "UdpStack.h"
#include "zLog.h"

namespace {

// Samples of a format's packet scaled to another packet size.
int ScaledSamples(const RtpFormat& format, int bytes) {
  if (format.packetBytes <= 0) return bytes;
  // The ratio is worked out in floating point and rounded to the nearest sample: 160 samples in
  // 160 bytes give 80 for an 80-byte packet.
  return (int)lround((double)format.samples * bytes / format.packetBytes);
}

// Waits for nothing: true when a datagram (or an error) waits on fd.
bool Readable(int fd) {
  for (;;) {
    pollfd p = {fd, POLLIN, 0};
    int ready = poll(&p, 1, 0);
    // poll also reports error conditions that were not asked for, so a socket with a pending error
    // counts as readable and the caller's read picks it up.
    if (ready >= 0) return ready > 0;
    if (errno != EINTR) {
      ZLOG(zllError, "Select loop error");
      return false;
    }
  }
}

}  // namespace

RtpReceiver::RtpReceiver(int localPort, RtpPayloadType apiPT, RtpPayloadType networkPT, int jitterDelay)
    : RtpReceiver(localPort, -1, apiPT, networkPT, jitterDelay) {}

RtpReceiver::RtpReceiver(int firstPort, int lastPort, RtpPayloadType apiPT, RtpPayloadType networkPT,
                         int jitterDelay) {
  mStack = new UdpStack(nullptr, firstPort, lastPort, sendrecv);
  mOwnStack = true;
  constructRtpReceiver(apiPT, networkPT, jitterDelay);
}

RtpReceiver::RtpReceiver(UdpStack* stack, RtpPayloadType apiPT, RtpPayloadType networkPT, int jitterDelay)
    : mStack(stack) {
  // mOwnStack stays false here, so the destructor leaves the shared stack to its owner.
  constructRtpReceiver(apiPT, networkPT, jitterDelay);
}

void RtpReceiver::constructRtpReceiver(RtpPayloadType apiPT, RtpPayloadType networkPT, int jitterDelay) {
  mApi.set(apiPT, 160, 0, nullptr);
  mNetwork.set(networkPT, 160, 0, nullptr);
  mJitterDelay = mSourceJitterDelay = jitterDelay;
  mReady = mStack && mStack->getSocketFD() >= 0;
  // Zero would not do as the empty value, since slot 0 would then claim that sequence number 0 was
  // an event.
  for (int64_t& n : mEventNumbers) n = -1;
  mRing.reset(new char[RING_SIZE]());
  // The packet a stream of one datagram a read uses, next to the ring; the
  // other inbox packets come with the first read.
  if (mReady) {
    mInbox[0] = new RtpPacket(RECV_BUF, 0, 0);
    mInboxData[0] = mInbox[0]->getPacketData();
  }
}

RtpReceiver::~RtpReceiver() {
  ZLOG(zllInfo, "pkts rx: %d", mStats.mPacketsPlayed);
  const RtpReceiverStats& s = mStats;
  if (s.mIgnorecCodec) ZLOG(zllWarning, "audio rx: mIgnorecCodec= %d", s.mIgnorecCodec);
  const struct {
    const char* name;
    int value;
  } errors[] = {
      {"mPacketDiscarded", s.mPacketDiscarded},
      {"mInvalidSourceError", s.mInvalidSourceError},
      {"mInvalidPacketSizeError", s.mInvalidPacketSizeError},
      {"mInvalidPacketError", s.mInvalidPacketError},
  };
  for (const auto& e : errors)
    if (e.value) ZLOG(zllError, "audio rx: %s= %d", e.name, e.value);
  if (s.mProbationError) ZLOG(zllError, "audio rx: mProbationError= (%d,%d)", s.mProbationError, 0);
  if (s.mPacketTooLateError) ZLOG(zllError, "audio rx: mPacketTooLateError= %d", s.mPacketTooLateError);
  if (s.mTransmitterConflictError)
    ZLOG(zllError, "audio rx: mTransmitterConflictError= %d", s.mTransmitterConflictError);
  if (s.mWrongSenderError) ZLOG(zllError, "audio rx: mWrongSenderError= %d", s.mWrongSenderError);
  if (s.mRingOverflowError) ZLOG(zllError, "audio rx: mRingOverflowError= %d", s.mRingOverflowError);
  dropInbox();
  if (mOwnStack) delete mStack;
}

void RtpReceiver::setApiFormat(RtpPayloadType type, int samples, int packetSize, const RtpPacket* packet,
                               bool print) {
  setRtpFormat(mApi, "api", true, type, samples, packetSize, packet, print);
}

void RtpReceiver::setNetworkFormat(RtpPayloadType type, int samples, int packetSize,
                                   const RtpPacket* packet, bool print) {
  setRtpFormat(mNetwork, "network", true, type, samples, packetSize, packet, print);
}

RtpPacket* RtpReceiver::getPacket() {
  RtpPacket* packet = nextDatagram();
  if (packet) {  // the caller's now
    // nextDatagram has already moved mInboxNext past the packet, hence the - 1. Clearing the slot
    // passes ownership on: dropInbox no longer deletes the packet and the next refill allocates a
    // new one.
    mInbox[mInboxNext - 1] = nullptr;
    mInboxData[mInboxNext - 1] = nullptr;
  }
  return packet;
}

// Hands out what is left in the inbox first and refills it with one socket call when it runs out.
// Datagrams that fail checkDatagram are skipped, and their packets are read into again at a later
// refill.
RtpPacket* RtpReceiver::nextDatagram() {
  if (!mReady) return nullptr;
  // The plain load keeps the usual case cheap; the exchange then clears the request, so that one
  // call of emptyNetwork drops the inbox once.
  if (mDropInbox.load(std::memory_order_relaxed) && mDropInbox.exchange(false)) dropInbox();
  for (int failures = 0;;) {
    if (mInboxNext == mInboxCount) {
      mInboxNext = mInboxCount = 0;
      // The last call took fewer datagrams than it could: the socket was
      // empty then, and this round of reading ends without another call.
      if (mDrained) {
        mDrained = false;
        return nullptr;
      }
      int sizes[kInbox];
      for (int i = 0; i < kInbox; i++) {
        // A slot is empty before its first use, after its packet went to a caller, or after
        // dropInbox.
        if (!mInbox[i]) {
          mInbox[i] = new RtpPacket(RECV_BUF, 0, 0);
          mInboxData[i] = mInbox[i]->getPacketData();
        }
        sizes[i] = kInboxBytes;
      }
      int n = mStack->receiveDatagrams(mInboxData, sizes, mInboxLength, mInboxSource, kInbox);
      // A failed call clears the socket's pending error: read once more.
      if (n < 0 && ++failures < 2) continue;
      if (n <= 0) return nullptr;
      mInboxCount = n;
      // Three datagrams out of eight mean the socket ran dry, while a full eight may have left
      // more behind, so another call is needed.
      mDrained = n < kInbox;
    }
    const int i = mInboxNext++;
    if (checkDatagram(mInbox[i], mInboxLength[i], mInboxSource[i])) return mInbox[i];
  }
}

// Deletes the packets still held and rewinds the inbox, so the next read allocates afresh. It
// touches fields without a lock and so has to run on the receiving thread.
void RtpReceiver::dropInbox() {
  for (int i = 0; i < kInbox; i++) {
    delete mInbox[i];
    mInbox[i] = nullptr;
    mInboxData[i] = nullptr;
  }
  mInboxNext = mInboxCount = 0;
  mDrained = false;
}

// The checks go from cheap to specific: length, sender, size, header, then payload type. A
// datagram from another host is dropped before its header is looked at, and each refusal adds to a
// counter, apart from empty reads, events and silence.
bool RtpReceiver::checkDatagram(RtpPacket* packet, int length, const sockaddr_storage& sender) {
  bool keep = false;
  if (length <= 0) {
    // a read error or an empty datagram
  } else if (!mRemote.accepts(sender)) {
    mStats.mWrongSenderError++;
  } else if (length > packet->getPacketAlloc()) {
    mStats.mInvalidPacketSizeError++;
  } else if (!packet->isValid()) {
    mStats.mInvalidPacketError++;
  } else if (!packet->takeDatagram(length)) {
    mStats.mInvalidPacketSizeError++;
  } else {
    RtpPayloadType type = packet->getPayloadType();
    if (type == getEventPayloadType() || type == rtpPayloadCiscoRtp) {
      // The number is noted before the event is passed on, so that the next audio packet does not
      // take it for a loss. Without a DTMF interface the event goes to the caller, and store
      // refuses it there.
      noteEvent(packet);
      if (!getDTMFInterface()) return true;
      recvEvent(packet);
    } else if (type == mApi.payloadType || type < 96) {
      int usage = packet->getPayloadUsage();
      // With 160-byte network packets the limit is 53 bytes, so a payload of 52 is taken as a
      // silence marker. Its number still becomes the previous one, or the next audio packet would
      // seem to follow a gap.
      if (usage < mNetwork.packetBytes / 3 || usage < 20) {
        mPrevSequence = packet->getSequence();  // silence marker
      } else if (updateSource(packet)) {
        mStats.mPacketDiscarded++;
      } else {
        keep = true;
      }
    } else {
      mStats.mIgnorecCodec++;
    }
  }
  return keep;
}

// Settles which source is current, follows changes of format and timestamp step, and decides
// whether an old packet still has a slot. It runs before store and prepares mPrevSequence and
// mNetwork for it.
bool RtpReceiver::updateSource(RtpPacket* packet) {
  uint32_t ssrc = packet->getSSRC();
  if (!mSourceSet) {
    if (addSource(packet)) return true;
  } else if (mRemoved && ssrc == mRemovedSSRC) {
    mStats.mProbationError++;
    return true;
  } else if (ssrc != mSSRC && addSource(packet)) {
    return true;
  }
  if (packet->getPayloadType() == rtpPayloadSilence) {
    mPrevSequence = packet->getSequence();
    return true;
  }
  if (packet->getPayloadType() != mNetwork.payloadType) {
    packet->printPacket();
    initSource(packet);
  }
  uint32_t timestamp = packet->getRtpTime();
  if (mNetwork.samples > 0 && mPrevNetworkTimestamp + (uint32_t)mNetwork.samples != timestamp) {
    int32_t step = (int32_t)(timestamp - mPrevNetworkTimestamp);
    double ratio = (double)step / mNetwork.samples;
    // Only a step near the expected one is learnt as the new packet duration. From 160 samples a
    // step of 200 (ratio 1.25) is adopted, while 320, as after one lost packet, is not.
    if (ratio > 0.5 && ratio < 1.5) mNetwork.samples = step;
  }
  int sequence = packet->getSequence();
  if (RtpSeqGreater(sequence, mPrevSequence)) {
    // A long jump is treated as a restart, not as loss. After number 100, audio number 106 leaves
    // five packets to fill, but 107 makes 106 the previous number and nothing is filled.
    if (audioStepsTo(sequence) > MISORDER) {
      mPrevSequence = (sequence - 1) & 0xFFFF;
      mPrevNetworkTimestamp = timestamp - (uint32_t)mNetwork.samples;
    }
    return false;
  }
  if (sequence == mPrevSequence || mSourceJitterDelay == -1) return false;
  // The slot of an old packet ends where the newer audio starts. With 160-byte packets and
  // previous number 100, number 98 needs 3 x 160 = 480 bytes still buffered, otherwise it was
  // played.
  if ((int64_t)(audioStepsBehind(sequence) + 1) * mNetwork.packetBytes <= buffered()) return false;
  mStats.mPacketTooLateError++;
  return true;
}

bool RtpReceiver::addSource(RtpPacket* packet) {
  if (mSourceSet) {
    // A second source is refused four times and takes over on the fifth packet. playout lowers the
    // count with each packet played, so a few stray packets among running audio do not displace
    // the current source.
    if (mConflict < 4) {
      mStats.mTransmitterConflictError++;
      mConflict++;
      return true;
    }
    // This records the old SSRC as removed, so that its stragglers are refused in updateSource
    // once the new source is set.
    removeSource(mSSRC);
  }
  mSourceSet = true;
  mSSRC = packet->getSSRC();
  mConflict = 0;
  mPacketsReceived = mBytesReceived = 0;
  if (mRtcpReceiver) mRtcpReceiver->addTranInfo(mSSRC, this);
  initSource(packet);
  return false;
}

void RtpReceiver::initSource(RtpPacket* packet) {
  int sequence = packet->getSequence();
  uint32_t timestamp = packet->getRtpTime();
  RtpPayloadType type = packet->getPayloadType();
  int usage = packet->getPayloadUsage();
  mFirstSequence = sequence;
  mFirstArrival = getNtpTime();
  mFirstTimestamp = timestamp;
  // A PCMU packet that differs in size alone leaves the format as it is; store rescales both
  // formats when it gets there.
  bool pcmuSize = type == rtpPayloadPCMU && usage != mNetwork.packetBytes &&
                  mNetwork.payloadType == rtpPayloadPCMU;
  bool same = type == mNetwork.payloadType && usage == mNetwork.packetBytes;
  if (!pcmuSize && !same && setRtpFormat(mNetwork, "network", true, type,
                                      ScaledSamples(mNetwork, usage), usage, nullptr, true))
    mNetwork.samples /= mNetwork.bytesPerSample;
  if (type >= 96 && type <= 127 && type != mApi.payloadType)
    setApiFormat(type, mNetwork.samples, usage, nullptr, false);
  // Equal positions mean an empty ring, so audio of the former source or format is not played.
  mRead = mWrite = 0;
  // The counters start one packet back, so that this packet counts as the next one and the first
  // playout packet carries exactly its timestamp. The mask turns the number before 0 into 65535.
  mPrevPlayTimestamp = timestamp - (uint32_t)mApi.samples;
  mPrevNetworkTimestamp = timestamp - (uint32_t)mNetwork.samples;
  mPrevSequence = mPlaySequence = (sequence - 1) & 0xFFFF;
  mSequenceWraps = 0;
  for (int64_t& n : mEventNumbers) n = -1;
  mTransit = mJitter = 0;
  mSourceJitterDelay = mJitterDelay;
}

void RtpReceiver::removeSource(uint32_t ssrc, bool fromRTCP) {
  mSourceSet = false;
  mSSRC = 0;
  // A negative count stands for no source: hasSource is false and receive discards what it is
  // given until addSource sets it to 0.
  mConflict = -2;
  mRemoved = true;
  mRemovedSSRC = ssrc;
  // When the removal comes from RTCP, the RTCP receiver is not called back about it.
  if (!fromRTCP && mRtcpReceiver) mRtcpReceiver->removeTranInfo(ssrc, true);
}

void RtpReceiver::emptyNetwork() {
  if (!mReady) return;
  // The inbox belongs to the receiving thread, which drops it.
  mDropInbox.store(true);
  char scratch[RECV_BUF + 12];
  sockaddr_storage sender;
  while (Readable(mStack->getSocketFD())) mStack->receiveDatagram(scratch, sizeof scratch, &sender);
}

RtpPacket* RtpReceiver::receive() {
  if (!mReady) return nullptr;
  // A new round of reading: what an earlier round learnt of the socket is
  // stale.
  mDrained = false;
  // The datagrams stay in the inbox, whose packets are read into again,
  // unless one goes to the caller.
  while (RtpPacket* packet = nextDatagram()) {
    // An event that arrives before any source, with no interface to take it, gets this far and is
    // counted here.
    if (mConflict < 0) {
      mStats.mInvalidSourceError++;
      continue;
    }
    // A delay of -1 bypasses the ring: the packet itself goes to the caller, who owns it from then
    // on. Datagrams left in the inbox wait for the next call.
    if (store(packet) && mSourceJitterDelay == -1) {
      mInbox[mInboxNext - 1] = nullptr;
      mInboxData[mInboxNext - 1] = nullptr;
      return packet;
    }
  }
  return playout();
}

bool RtpReceiver::store(RtpPacket* packet) {
  NtpTime arrival = getNtpTime();
  rtp_ntohl(packet);
  RtpPayloadType type = packet->getPayloadType();
  if (type == getEventPayloadType() || type == rtpPayloadCiscoRtp) {
    mStats.mIgnorecCodec++;  // events without an interface to take them
    return false;
  }
  if (type != mApi.payloadType) {
    if (type >= 96) {
      mStats.mIgnorecCodec++;
      return false;
    }
    // A static type differs from the API type, so the API format follows the network format, with
    // one sample a byte. updateSource has dealt with the change of type in mNetwork before this.
    setApiFormat(mNetwork.payloadType, mNetwork.packetBytes, mNetwork.packetBytes, nullptr, false);
  }
  int usage = packet->getPayloadUsage();
  if (usage <= 0 || usage > RECV_BUF) {
    mStats.mInvalidPacketSizeError++;
    return false;
  }
  // A moderate change of size, up to twice the API packet, rescales both formats: 160 samples in
  // 160 bytes become 240 for a 240-byte packet.
  if (usage != mApi.packetBytes && usage <= 2 * mApi.packetBytes) {
    setApiFormat(mApi.payloadType, ScaledSamples(mApi, usage), usage, nullptr, false);
    setNetworkFormat(mNetwork.payloadType, ScaledSamples(mNetwork, usage), usage, nullptr, false);
  }
  // The marker flag discards the audio still buffered, and playing goes on from this packet.
  if (packet->getMarkerFlag()) mRead = mWrite;
  if (usage > mNetwork.packetBytes) {
    // Only whole network packets are kept, so that ring slots stay aligned: 400 bytes with
    // 160-byte packets become 320.
    usage -= usage % mNetwork.packetBytes;
    packet->setPayloadUsage(usage);
  }
  int sequence = packet->getSequence();
  if (mSourceJitterDelay == -1) {
    mPrevSequence = mPlaySequence = sequence;
  } else if (RtpSeqGreater(sequence, mPrevSequence)) {
    // Each missing audio packet is filled with this one's payload; the
    // numbers of events are passed over.
    if (audioStepsTo(sequence) > MISORDER + 1) mPrevSequence = (sequence - 1) & 0xFFFF;
    const int steps = (sequence - mPrevSequence) & 0xFFFF;
    for (int i = 1; i <= steps; i++) {
      // With previous number 10, an event at 12 and this packet at 13, the payload is written for
      // 11, passed over for 12 and written for 13.
      if (i == steps || !isEventNumber(extendedSequence(mPrevSequence + 1)))
        writeRing(packet->getPayloadLoc(), usage);
      // Going one number at a time lets the step from 65535 to 0 add to the wrap count at the
      // right place.
      mPrevSequence = (mPrevSequence + 1) & 0xFFFF;
      if (mPrevSequence == 0) mSequenceWraps += 65536;
    }
    mPrevNetworkTimestamp = packet->getRtpTime();
  } else {
    // A number that is not newer yet larger comes from before a wrap, such as 65535 after 2, and
    // is refused.
    if (sequence > mPrevSequence) {
      ZLOG(zllError, "Invalid packet sequence, bp:%i ps:%i", mPrevSequence, sequence);
      return false;
    }
    int distance = (1 + audioStepsBehind(sequence)) * usage;
    if (distance > buffered()) {
      mStats.mPacketTooLateError++;
      return false;
    }
    // The packet replaces the copy that filled its slot. With the write position at 200 and a
    // distance of 480, it lands at 9720, before the wrap of the ring.
    copyIn((mWrite - distance + RING_SIZE) % RING_SIZE, packet->getPayloadLoc(), usage);
  }
  mBytesReceived += (uint32_t)usage;
  mPacketsReceived++;
  updateJitter(packet, arrival);
  return true;
}

void RtpReceiver::updateJitter(const RtpPacket* packet, const NtpTime& arrival) {
  // The signed 32-bit difference stays right when the timestamp wraps, and is negative for a
  // packet older than the first.
  int64_t since = (int32_t)(packet->getRtpTime() - mFirstTimestamp);
  int64_t transit = (int64_t)(arrival - mFirstArrival) - since * 1000 / mApi.clockRate;
  int64_t d = transit - mTransit;
  mTransit = transit;
  if (d < 0) d = -d;
  if (d > INT32_MAX / 32) d = INT32_MAX / 32;
  // This is the RFC 3550 estimator kept at 16 times its value, so that integers suffice. From 0, a
  // change of 16 ms gives 16 (1 ms reported), and an unchanged transit next brings it to 15.
  mJitter += d - ((mJitter + 8) >> 4);
}

RtpPacket* RtpReceiver::playout() {
  int bytes = mApi.packetBytes;
  if (bytes <= 0 || buffered() < bytes) return nullptr;
  int threshold = mNetwork.clockRate / 1000 * 60;
  // Playing is held back for the first calls that find a full packet. At 8000 Hz the threshold is
  // 480, so with 160-byte packets the third such call plays. The sum is not reset for a new
  // source.
  if (mPrimingSum < threshold) {
    mPrimingSum += bytes;
    if (mPrimingSum < threshold) return nullptr;
  }
  RtpPacket* packet = new RtpPacket(bytes, 0, 0);
  char* out = packet->getPayloadLoc();
  // A packet may run over the end of the ring: 160 bytes from position 9920 are 80 at the end and
  // 80 from the start.
  int first = RING_SIZE - mRead < bytes ? RING_SIZE - mRead : bytes;
  memcpy(out, mRing.get() + mRead, (size_t)first);
  memcpy(out + first, mRing.get(), (size_t)(bytes - first));
  mRead = (mRead + bytes) % RING_SIZE;
  // Timestamps and numbers of played packets come from their own counters, not from the network,
  // so they run on evenly across losses.
  uint32_t timestamp = mPrevPlayTimestamp + (uint32_t)mApi.samples;
  packet->setSSRC(mSSRC);
  packet->setPayloadType(mApi.payloadType);
  packet->setPayloadUsage(bytes);
  packet->setRtpTime(timestamp);
  packet->setSequence(mPlaySequence + 1);
  if (mConflict > 0) mConflict--;
  mPrevPlayTimestamp = timestamp;
  mPlaySequence = (mPlaySequence + 1) & 0xFFFF;
  mStats.mPacketsPlayed++;
  return packet;
}

void RtpReceiver::writeRing(const char* data, int length) {
  // One byte stays unused, because a completely full ring would have equal positions and look
  // empty.
  int room = RING_SIZE - 1 - buffered();
  if (length > room) {
    // Whole playout packets go, so that frames stay aligned.
    int step = mApi.packetBytes > 0 ? mApi.packetBytes : 1;
    // The shortfall is rounded up to whole packets. With 9920 bytes buffered there is room for 79,
    // so 160 new bytes drop one packet of 160.
    int drop = (length - room + step - 1) / step * step;
    if (drop > buffered()) drop = buffered();
    mRead = (mRead + drop) % RING_SIZE;
    mStats.mRingOverflowError++;
  }
  copyIn(mWrite, data, length);
  mWrite = (mWrite + length) % RING_SIZE;
}

int64_t RtpReceiver::extendedSequence(int sequence) const {
  // The 16-bit signed difference picks the nearest number in either direction: after 65535 without
  // wraps, number 1 is 2 ahead and becomes 65537.
  return (int64_t)mSequenceWraps + mPrevSequence + (int16_t)(uint16_t)(sequence - mPrevSequence);
}

void RtpReceiver::noteEvent(const RtpPacket* packet) {
  if (!mSourceSet || packet->getSSRC() != mSSRC) return;
  const int64_t number = extendedSequence(packet->getSequence());
  // The slot holds the full extended number, so a number 64 later that shares it is not mistaken
  // for this event.
  mEventNumbers[number & (kEventWindow - 1)] = number;
}

int RtpReceiver::audioStepsTo(int sequence) const {
  const int steps = (sequence - mPrevSequence) & 0xFFFF;
  // Beyond the window, slots may have been reused by later events, so the plain distance is
  // returned.
  if (steps > kEventWindow) return steps;
  const int64_t previous = (int64_t)mSequenceWraps + mPrevSequence;
  int audio = 1;  // sequence itself
  for (int i = 1; i < steps; i++) audio += !isEventNumber(previous + i);
  return audio;
}

int RtpReceiver::audioStepsBehind(int sequence) const {
  const int behind = (mPrevSequence - sequence) & 0xFFFF;
  if (behind > kEventWindow) return behind;
  const int64_t previous = (int64_t)mSequenceWraps + mPrevSequence;
  int audio = 0;
  // With previous number 100 and an event at 99, number 98 is one audio step behind, not two.
  for (int i = 0; i < behind; i++) audio += !isEventNumber(previous - i);
  return audio;
}

void RtpReceiver::copyIn(int at, const char* data, int length) {
  // A length of RING_SIZE or more would write past the buffer after the wrap, so the copy is
  // refused whole.
  if (at < 0 || at >= RING_SIZE || length < 0 || length >= RING_SIZE) {
    ZLOG(zllError, "wrong rtp inpos %i", at);
    return;
  }
  int first = RING_SIZE - at < length ? RING_SIZE - at : length;
  memcpy(mRing.get() + at, data, (size_t)first);
  memcpy(mRing.get(), data + first, (size_t)(length - first));
}
