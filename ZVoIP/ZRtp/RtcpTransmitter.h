// The RTCP half that reports to the peer: sender or receiver reports with
// a block per accepted source, source descriptions and goodbyes, sent at a
// random 2.5 to 7.5 s interval when its owner polls.
#pragma once

#include <stdint.h>

#include <string>

#include "NetworkAddress.h"
#include "RtcpPacket.h"
#include "RtpPacket.h"

class RtcpReceiver;
class RtpReceiver;
class RtpTransmitter;
class UdpStack;

class RtcpTransmitter {
 public:
  static const int RTCP_INTERVAL = 5000;

  // Sends through the RTCP receiver's stack, or through an own send-only
  // stack without one.
  RtcpTransmitter(const char* remoteHost, int remotePort, RtcpReceiver* receiver);
  RtcpTransmitter(const char* remoteHost, int remoteMinPort, int remoteMaxPort, RtcpReceiver* receiver);
  ~RtcpTransmitter();
  RtcpTransmitter(const RtcpTransmitter&) = delete;
  RtcpTransmitter& operator=(const RtcpTransmitter&) = delete;

  // Attaching an RTP transmitter creates the local SDES texts.
  void setRTPtran(RtpTransmitter* transmitter);
  void setRTPrecv(RtpReceiver* receiver) { mRtpReceiver = receiver; }
  void setRTCPrecv(RtcpReceiver* receiver) { mRtcpReceiver = receiver; }
  RtpTransmitter* getRTPtran() const { return mRtpTransmitter; }

  // "unknown_user.<pid>@<host>".
  void setSdesCname();
  void setSdesName(const char* text) { setSdes(rtcpSdesName, text); }
  void setSdesEmail(const char* text) { setSdes(rtcpSdesEmail, text); }
  void setSdesPhone(const char* text) { setSdes(rtcpSdesPhone, text); }
  void setSdesLoc(const char* text) { setSdes(rtcpSdesLoc, text); }
  void setSdesTool(const char* text) { setSdes(rtcpSdesTool, text); }
  void setSdesNote(const char* text) { setSdes(rtcpSdesNote, text); }
  const char* getSdesCname() const { return mSdes ? mSdes[0].c_str() : ""; }

  // Bytes added to packet, or -1 when it has no room (or, for SDES and
  // BYE, without an RTP transmitter).
  int addSR(RtcpPacket* packet, bool padding = false);
  int addSDES(RtcpPacket* packet, bool padding = false);
  // The SDES of a goodbye: the CNAME only.
  int addSDESCname(RtcpPacket* packet);
  int addBYE(RtcpPacket* packet, const char* reason, int reasonLength);
  // Bytes sent or -1.
  int transmit(RtcpPacket* packet);
  // True when a report is due; the report time then moves on.
  bool checkInterval();
  UdpStack* getUdpStack() const { return mStack; }

 private:
  void setSdes(RtcpSDESType type, const char* text);
  int addSdesChunk(RtcpPacket* packet, bool padding, bool cnameOnly);
  static unsigned interval();

  UdpStack* mStack = nullptr;
  bool mOwnStack = false;
  NetworkAddress mRemote;
  RtpTransmitter* mRtpTransmitter = nullptr;
  RtpReceiver* mRtpReceiver = nullptr;
  RtcpReceiver* mRtcpReceiver = nullptr;
  std::string* mSdes = nullptr;  // CNAME to NOTE
  NtpTime mNextInterval;
};
