// The peer's RTP stream: one source at a time, checked packets written into
// a jitter ring at the place their sequence numbers give (short losses
// filled with the next packet), played out again in packets of the API
// format. No thread: every receive() drains the socket without waiting and
// returns at most one playout packet.
#pragma once

#include <stdint.h>

#include <atomic>
#include <memory>

#include "RtpEventReceiver.h"
#include "RtpFormat.h"
#include "RtpRemoteHost.h"

class RtcpReceiver;
class UdpStack;

// Counters of the receiver, logged when it is deleted.
struct RtpReceiverStats {
  int mPacketsPlayed = 0;
  int mInvalidSourceError = 0;      // packet before any source
  int mInvalidPacketSizeError = 0;  // empty, above 1012 bytes, or header beyond the datagram
  int mInvalidPacketError = 0;      // not version 2
  int mPacketDiscarded = 0;         // refused by the source rules
  int mProbationError = 0;          // packet of the removed source
  int mPacketTooLateError = 0;      // its slot was played
  int mTransmitterConflictError = 0;
  int mIgnorecCodec = 0;            // dynamic type other than the API type
  int mWrongSenderError = 0;        // not from the remote host
  int mRingOverflowError = 0;       // oldest audio dropped for new
};

class RtpReceiver : public RtpEventReceiver {
 public:
  static const int RECV_BUF = 1012;
  static const int MISORDER = 6;
  static const int RING_SIZE = 10000;

  // Own a send-and-receive stack on the port or the first free port of the
  // range; the stack's exception passes. A stack without a socket leaves
  // the receiver unusable (isReady false).
  RtpReceiver(int localPort, RtpPayloadType apiPT, RtpPayloadType networkPT, int jitterDelay);
  RtpReceiver(int firstPort, int lastPort, RtpPayloadType apiPT, RtpPayloadType networkPT,
              int jitterDelay);
  // Shares stack.
  RtpReceiver(UdpStack* stack, RtpPayloadType apiPT, RtpPayloadType networkPT, int jitterDelay);
  ~RtpReceiver() override;

  bool isReady() const { return mReady; }
  // One playout packet owned by the caller, or NULL.
  RtpPacket* receive();
  // The next datagram that passes the checks, or NULL when the socket is
  // empty (datagrams are taken several at a time; within one receive the
  // first NULL ends the reading).
  RtpPacket* getPacket();

  void setApiFormat(RtpPayloadType type, int samples, int packetSize = 0,
                    const RtpPacket* packet = nullptr, bool print = true);
  void setNetworkFormat(RtpPayloadType type, int samples, int packetSize = 0,
                        const RtpPacket* packet = nullptr, bool print = true);
  const RtpFormat& getApiFormat() const { return mApi; }
  const RtpFormat& getNetworkFormat() const { return mNetwork; }

  // Reads and drops every datagram waiting.
  void emptyNetwork();
  void removeSource(uint32_t ssrc, bool fromRTCP = false);
  void setRTCPrecv(RtcpReceiver* receiver) { mRtcpReceiver = receiver; }
  // The peer's host (see RtpRemoteHost).
  void setRemoteHost(const char* host) { mRemote.set(host); }
  UdpStack* getUdpStack() const { return mStack; }

  // The source, for reports.
  bool hasSource() const { return mConflict >= 0; }
  uint32_t getSSRC() const { return mSSRC; }
  int getFirstSequence() const { return mFirstSequence; }
  int getPrevSequence() const { return mPrevSequence; }
  // 65536 for each wrap of the sequence numbers.
  uint32_t getSequenceWraps() const { return mSequenceWraps; }
  uint32_t getPacketsReceived() const { return mPacketsReceived; }
  uint32_t getBytesReceived() const { return mBytesReceived; }
  // Interarrival jitter in milliseconds.
  int getJitter() const { return mJitter >> 4; }
  const RtpReceiverStats& getStats() const { return mStats; }
  // Audio bytes in the ring not yet played.
  int getBuffered() const { return buffered(); }

 private:
  void constructRtpReceiver(RtpPayloadType apiPT, RtpPayloadType networkPT, int jitterDelay);
  // The next datagram that passes the checks, still in the inbox, or NULL
  // (getPacket's reading).
  RtpPacket* nextDatagram();
  // Whether the datagram in packet from sender passes (false: dropped).
  bool checkDatagram(RtpPacket* packet, int length, const sockaddr_storage& sender);
  // True: refuse.
  bool updateSource(RtpPacket* packet);
  bool addSource(RtpPacket* packet);
  void initSource(RtpPacket* packet);
  // A checked packet into the ring; false when it was dropped.
  bool store(RtpPacket* packet);
  RtpPacket* playout();
  void updateJitter(const RtpPacket* packet, const NtpTime& arrival);
  int buffered() const { return (mWrite - mRead + RING_SIZE) % RING_SIZE; }
  // Appends at the write position, dropping the oldest audio when the ring
  // is full.
  void writeRing(const char* data, int length);
  // Telephone events share the audio's sequence numbers (one numbering a
  // source): the numbers they take hold no audio, so they are neither a
  // gap to fill nor a slot in the ring. Numbers are extended by the wrap
  // count, taken as the nearest to the previous one.
  int64_t extendedSequence(int sequence) const;
  void noteEvent(const RtpPacket* packet);
  bool isEventNumber(int64_t number) const { return mEventNumbers[number & (kEventWindow - 1)] == number; }
  // Audio numbers from the previous one (excluded) up to sequence, a newer
  // one (included).
  int audioStepsTo(int sequence) const;
  // Audio numbers from sequence, an older one (excluded), up to the
  // previous one (included).
  int audioStepsBehind(int sequence) const;
  void copyIn(int at, const char* data, int length);

  UdpStack* mStack = nullptr;
  bool mOwnStack = false;
  bool mReady = false;
  RtpRemoteHost mRemote;
  RtcpReceiver* mRtcpReceiver = nullptr;

  int mWrite = 0;
  int mRead = 0;

  RtpFormat mApi;
  RtpFormat mNetwork;
  int mJitterDelay = 0;
  int mSourceJitterDelay = 0;

  bool mSourceSet = false;
  uint32_t mSSRC = 0;
  bool mRemoved = false;
  uint32_t mRemovedSSRC = 0;
  int mConflict = -2;

  int mFirstSequence = 0;
  NtpTime mFirstArrival;
  uint32_t mFirstTimestamp = 0;
  int mPrevSequence = 0;
  uint32_t mSequenceWraps = 0;
  uint32_t mPrevNetworkTimestamp = 0;
  int mPlaySequence = 0;
  uint32_t mPrevPlayTimestamp = 0;
  int64_t mTransit = 0;
  int64_t mJitter = 0;  // milliseconds x 16
  uint32_t mPacketsReceived = 0;
  uint32_t mBytesReceived = 0;
  int mPrimingSum = 0;
  // The current source's latest event numbers (extended), -1 for none.
  static const int kEventWindow = 64;
  int64_t mEventNumbers[kEventWindow];

  RtpReceiverStats mStats;

  // Datagrams taken from the socket in one call and not handed out yet;
  // drained: that call found the socket empty after them.
  static const int kInbox = 8;
  static const int kInboxBytes = RECV_BUF + 12;  // a packet of RECV_BUF: its whole buffer
  RtpPacket* mInbox[kInbox] = {};
  char* mInboxData[kInbox] = {};  // the packets' buffers
  int mInboxLength[kInbox] = {};
  int mInboxCount = 0;
  int mInboxNext = 0;
  bool mDrained = false;
  // Set by emptyNetwork (any thread): the inbox is dropped before the next
  // datagram is handed out.
  std::atomic<bool> mDropInbox{false};
  void dropInbox();
  sockaddr_storage mInboxSource[kInbox];

  // Apart from the object (allocated after the stack): the fields above
  // lie within a few cache lines of the session's and the stack's.
  std::unique_ptr<char[]> mRing;
};
