// RTP session (see RtpSession.h).
#include "RtpSession.h"

#include "RtcpReceiver.h"
#include "RtcpTransmitter.h"
#include "RtpReceiver.h"
#include "RtpTransmitter.h"
#include "UdpStack.h"
#include "zLog.h"

namespace {

// Kept apart from a range of 0: the constructor that takes a range raises negative values to 0, so
// only the one without a range passes -1 on.
const int kNoRange = -1;

// With port 10000 and range 10 the last port is 10010; without a range the result is -1, the value
// RtpTransmitter's constructor without a range also passes as its last port.
int LastPort(int port, int range) { return range == kNoRange ? -1 : port + range; }

}  // namespace

RtpSession::RtpSession(const char* remoteHost, int remotePort, int localPort, int rtcpRemotePort,
                       int rtcpLocalPort, RtpPayloadType apiPayloadType,
                       RtpPayloadType networkPayloadType, int jitterDelay) {
  constructRtpSession(remoteHost, remotePort, localPort, rtcpRemotePort, rtcpLocalPort, kNoRange,
                      apiPayloadType, networkPayloadType, jitterDelay);
}

RtpSession::RtpSession(const char* remoteHost, int remotePort, int localPort, int rtcpRemotePort,
                       int rtcpLocalPort, int portRange, RtpPayloadType apiPayloadType,
                       RtpPayloadType networkPayloadType, int jitterDelay) {
  constructRtpSession(remoteHost, remotePort, localPort, rtcpRemotePort, rtcpLocalPort,
                      portRange < 0 ? 0 : portRange, apiPayloadType, networkPayloadType, jitterDelay);
}

// Both constructors end here. It builds the halves whose ports are set, links them to each other,
// then derives the session state from the RTP halves that exist and hands that state to the UDP
// stack.
void RtpSession::constructRtpSession(const char* remoteHost, int remotePort, int localPort,
                                     int rtcpRemotePort, int rtcpLocalPort, int portRange,
                                     RtpPayloadType apiPayloadType, RtpPayloadType networkPayloadType,
                                     int jitterDelay) {
  // Each receiver is created before its transmitter, because the transmitter's constructor takes
  // the receiver's pointer; the RTP transmitter uses it to send from the receiver's socket. A
  // receiver left out is passed as null.
  try {
    if (localPort) {
      mRecv = new RtpReceiver(localPort, LastPort(localPort, portRange), apiPayloadType,
                              networkPayloadType, jitterDelay);
      mRecv->setRemoteHost(remoteHost);
    }
    if (remotePort)
      mTran = new RtpTransmitter(remoteHost, remotePort, LastPort(remotePort, portRange), apiPayloadType,
                                 networkPayloadType, mRecv);
    if (rtcpLocalPort) {
      mRtcpRecv = new RtcpReceiver(rtcpLocalPort, LastPort(rtcpLocalPort, portRange));
      mRtcpRecv->setRemoteHost(remoteHost);
    }
    if (rtcpRemotePort)
      mRtcpTran = new RtcpTransmitter(remoteHost, rtcpRemotePort, LastPort(rtcpRemotePort, portRange),
                                      mRtcpRecv);
  } catch (...) {
    // C++ runs no destructor for an object whose constructor throws, so the halves built so far
    // are released here before the exception goes on.
    deleteHalves();
    throw;
  }
  // The links are made once all halves exist. Any of the three pointers handed over may still be
  // null.
  if (mRtcpTran) {
    mRtcpTran->setRTPtran(mTran);
    mRtcpTran->setRTPrecv(mRecv);
    mRtcpTran->setRTCPrecv(mRtcpRecv);
  }
  if (mRecv && mRtcpRecv) mRecv->setRTCPrecv(mRtcpRecv);
  if (mRtcpTran && mTran) {
    mRtcpTran->setSdesCname();
    for (auto set : {&RtcpTransmitter::setSdesName, &RtcpTransmitter::setSdesEmail, &RtcpTransmitter::setSdesPhone,
                     &RtcpTransmitter::setSdesLoc, &RtcpTransmitter::setSdesTool, &RtcpTransmitter::setSdesNote})
      (mRtcpTran->*set)("");
  }
  // The RTCP halves play no part in the state: a session with RTCP ports alone ends up undefined.
  if (mTran && mRecv) {
    mState = rtp_session_sendrecv;
  } else if (mTran) {
    mState = rtp_session_sendonly;
  } else if (mRecv) {
    mState = rtp_session_recvonly;
  } else {
    // The early return matters: with neither RTP half there is no stack, and the line below would
    // call through a null mTran.
    ZLOG(zllError, "Session undefined");
    mState = rtp_session_undefined;
    return;
  }
  (mRecv ? mRecv->getUdpStack() : mTran->getUdpStack())->setMode((UdpMode)mState);
}

RtpSession::~RtpSession() { deleteHalves(); }

// Used by the destructor and by a failed construction, so any of the pointers may be null. They
// are reset at the end, which makes a second call harmless.
void RtpSession::deleteHalves() {
  // The RTP receiver outlives the RTCP receiver by two deletes, so its pointer to it is cleared
  // first. Transmitters go before the receivers they point to; mTran may be using the stack that
  // mRecv holds.
  if (mRecv) mRecv->setRTCPrecv(nullptr);
  delete mRtcpTran;
  delete mRtcpRecv;
  delete mTran;
  delete mRecv;
  mRtcpTran = nullptr;
  mRtcpRecv = nullptr;
  mTran = nullptr;
  mRecv = nullptr;
}

RtpPacket* RtpSession::receive() {
  if (mayReceive()) return mRecv ? mRecv->receive() : nullptr;
  // One packet is still taken and thrown away in a state that forbids receiving, so polling goes
  // on consuming what arrives.
  if (mRecv) delete mRecv->receive();
  ZLOG(zllError, "RTP stack can't receive. Wrong state");
  return nullptr;
}

int RtpSession::transmitRaw(const char* data, int length) {
  if (!maySend()) {
    ZLOG(zllError, "RTP stack can't transmit. Wrong state");
    return -1;
  }
  return mTran ? mTran->transmitRaw(data, length) : -1;
}

// One packet object is sent four times with its payload rewritten each time. The payload is four
// bytes: event, flags, and the duration with its high byte first.
int RtpSession::transmitEvent(int event, RtpPayloadType payloadType) {
  if (!maySend()) {
    ZLOG(zllError, "RTP stack can't transmit event. Wrong state");
    return 1;
  }
  if (!mTran) return -1;
  RtpPacket* packet = mTran->createPacket();
  packet->setPayloadType(payloadType);
  packet->setPayloadUsage(4);
  unsigned char* payload = (unsigned char*)packet->getPayloadLoc();
  // The top bit of the flags marks the end of the event and the low six bits hold the volume, here
  // 10. The duration 640 is 0x0280, sent as 0x02 and 0x80. The end packet goes out twice, so
  // losing one does not lose the end.
  const struct {
    unsigned char flags;
    int duration;
  } steps[] = {{0x0A, 320}, {0x0A, 640}, {0x8A, 640}, {0x8A, 640}};
  for (const auto& s : steps) {
    payload[0] = (unsigned char)event;
    payload[1] = s.flags;
    payload[2] = (unsigned char)(s.duration >> 8);
    payload[3] = (unsigned char)s.duration;
    // The event flag keeps transmit() from converting the payload and from advancing the audio
    // timestamp, so all four packets share one timestamp while their sequence numbers rise.
    mTran->transmit(packet, true);
    // A pending setMarkerOnce() sets the marker in the packet itself; without this reset the
    // reused packet would carry it again.
    packet->setMarkerFlag(false);
  }
  delete packet;
  return 0;
}

RtpPacket* RtpSession::createPacket(int padBytes, int csrcCount) {
  return mTran ? mTran->createPacket(padBytes, csrcCount) : nullptr;
}

void RtpSession::setApiFormat(RtpPayloadType type, int samples, int packetSize) {
  if (mTran) mTran->setApiFormat(type, samples, packetSize, nullptr, true);
  if (mRecv) mRecv->setApiFormat(type, samples, packetSize, nullptr, true);
}

void RtpSession::setNetworkFormat(RtpPayloadType type, int samples, int timestampStep, int packetSize) {
  if (mTran) mTran->setNetworkFormat(type, samples, timestampStep, packetSize, nullptr, true);
  if (mRecv) mRecv->setNetworkFormat(type, samples, packetSize, nullptr, true);
}

void RtpSession::setDTMFInterface(DTMFInterface* dtmfInterface) {
  if (!mRecv) {
    ZLOG(zllError, "RTP receiver not set, can't set DTMF Interface");
    return;
  }
  mRecv->setDTMFInterface(dtmfInterface);
}

void RtpSession::setMarkerOnce() {
  if (mTran) mTran->setMarkerOnce();
}

void RtpSession::setSessionState(RtpSessionState state) {
  if (state >= rtp_session_inactive && state <= rtp_session_sendrecv) {
    // The receiver's stack comes first because a transmitter created with a receiver sends through
    // that same one.
    UdpStack* stack = mRecv ? mRecv->getUdpStack() : mTran ? mTran->getUdpStack() : nullptr;
    if (stack) stack->setMode((UdpMode)state);
    mState = state;
  } else if (state == rtp_session_undefined) {
    // An undefined state only blocks the session's own methods; the stack keeps its last mode.
    mState = state;
  } else {
    ZLOG(zllError, "Unknown state: %d", (int)state);
  }
  if (mRecv) mRecv->emptyNetwork();
}

int RtpSession::processRTCP() {
  if (mRtcpTran && mRtcpTran->checkInterval()) transmitRTCP();
  return mRtcpRecv ? receiveRTCP() : -1;
}

int RtpSession::transmitRTCP() {
  if (!maySend()) {
    ZLOG(zllError, "RTCP stack can't transmit. Wrong state");
    return -1;
  }
  if (!mRtcpTran) return -1;
  RtcpPacket packet;
  // The sender report has to open the compound packet; the source description follows only when
  // there is an RTP transmitter.
  if (mRtcpTran->addSR(&packet) < 0) return -1;
  if (mTran && mRtcpTran->addSDES(&packet) < 0) return -1;
  return mRtcpTran->transmit(&packet);
}

int RtpSession::transmitRTCPBYE() {
  if (!maySend()) {
    ZLOG(zllError, "RTCP stack can't transmit. Wrong state");
    return -1;
  }
  if (!mRtcpTran) return -1;
  static const char reason[] = "Program Ended.";
  RtcpPacket packet;
  if (mRtcpTran->addSR(&packet) < 0) return -1;
  // The order is report, CNAME, BYE, and the first step that fails stops the packet from being
  // sent. The reason's length leaves out the terminating zero: 14 bytes.
  if (mTran && (mRtcpTran->addSDESCname(&packet) < 0 || mRtcpTran->addBYE(&packet, reason, sizeof reason - 1) < 0))
    return -1;
  return mRtcpTran->transmit(&packet);
}

int RtpSession::receiveRTCP() {
  if (!mRtcpRecv) return -1;
  // The datagram is fetched before the state is checked, so a session that may not receive still
  // drains its RTCP socket.
  RtcpPacket* packet = mRtcpRecv->getPacket();
  if (!mayReceive()) {
    delete packet;
    ZLOG(zllError, "RTCP stack can't receive. Wrong state");
    return -1;
  }
  if (!packet) return -1;
  int result = mRtcpRecv->readRTCP(packet) == 1 ? 1 : 0;
  delete packet;
  return result;
}
