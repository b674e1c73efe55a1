// One media stream with one peer: RTP receiver and transmitter sharing the
// local RTP port, RTCP receiver and transmitter on the port above, and the
// session state that says which directions may be used. No thread: its
// owner calls it from the audio path.
#pragma once

#include "RtpPacket.h"

class DTMFInterface;
class RtcpReceiver;
class RtcpTransmitter;
class RtpReceiver;
class RtpTransmitter;

enum RtpSessionState {
  rtp_session_undefined = -1,
  rtp_session_inactive = 0,
  rtp_session_sendonly = 1,
  rtp_session_recvonly = 2,
  rtp_session_sendrecv = 3,
};

class RtpSession {
 public:
  // A port of 0 leaves that half out. Without a range the ports are bound
  // exactly; with one every socket takes the first free port of (port,
  // port + range). Socket creation failures throw (the UDP stack's
  // exception) with nothing left behind. RTP and RTCP are accepted from
  // the remote host only (any port), from anyone while it is 0.0.0.0.
  RtpSession(const char* remoteHost, int remotePort, int localPort, int rtcpRemotePort,
             int rtcpLocalPort, RtpPayloadType apiPayloadType, RtpPayloadType networkPayloadType,
             int jitterDelay);
  RtpSession(const char* remoteHost, int remotePort, int localPort, int rtcpRemotePort,
             int rtcpLocalPort, int portRange, RtpPayloadType apiPayloadType,
             RtpPayloadType networkPayloadType, int jitterDelay);
  ~RtpSession();
  RtpSession(const RtpSession&) = delete;
  RtpSession& operator=(const RtpSession&) = delete;

  // One playout packet (the caller's), or NULL.
  RtpPacket* receive();
  // Payload bytes sent, -1 when the state or a missing transmitter forbids.
  int transmitRaw(const char* data, int length);
  // Four RFC 2833 packets of one event: 0 sent, 1 refused for the state,
  // -1 without a transmitter.
  int transmitEvent(int event, RtpPayloadType payloadType);
  RtpPacket* createPacket(int padBytes = 0, int csrcCount = 0);

  void setApiFormat(RtpPayloadType type, int samples, int packetSize = 0);
  void setNetworkFormat(RtpPayloadType type, int samples, int timestampStep, int packetSize = 0);
  void setDTMFInterface(DTMFInterface* dtmfInterface);
  void setMarkerOnce();
  // Also empties the receiver's socket, whatever the state asked.
  void setSessionState(RtpSessionState state);
  RtpSessionState getSessionState() const { return mState; }

  // A report when one is due, then one received RTCP datagram: the result
  // of receiveRTCP.
  int processRTCP();
  int transmitRTCP();
  // 1 when a BYE was read, 0 for another packet, -1 when none waited.
  int receiveRTCP();
  int transmitRTCPBYE();

  RtpReceiver* getRtpRecv() const { return mRecv; }
  RtpTransmitter* getRtpTran() const { return mTran; }
  RtcpReceiver* getRtcpRecv() const { return mRtcpRecv; }
  RtcpTransmitter* getRtcpTran() const { return mRtcpTran; }

 private:
  void constructRtpSession(const char* remoteHost, int remotePort, int localPort, int rtcpRemotePort,
                           int rtcpLocalPort, int portRange, RtpPayloadType apiPayloadType,
                           RtpPayloadType networkPayloadType, int jitterDelay);
  void deleteHalves();
  bool maySend() const { return mState == rtp_session_sendonly || mState == rtp_session_sendrecv; }
  bool mayReceive() const { return mState == rtp_session_recvonly || mState == rtp_session_sendrecv; }

  RtpTransmitter* mTran = nullptr;
  RtpReceiver* mRecv = nullptr;
  RtcpTransmitter* mRtcpTran = nullptr;
  RtcpReceiver* mRtcpRecv = nullptr;
  RtpSessionState mState = rtp_session_undefined;
};
