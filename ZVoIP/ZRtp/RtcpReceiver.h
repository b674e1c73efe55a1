// The RTCP half that reads the peer's reports: one record for every RTP
// source the session's receiver accepted (and for every SR sender), the
// latency figure, and BYE ending a source.
#pragma once

#include <stdint.h>

#include <map>

#include "RtcpPacket.h"
#include "RtpPacket.h"
#include "RtpRemoteHost.h"

class RtpReceiver;
class UdpStack;

// One remote SSRC.
struct RtpTranInfoStruct {
  uint32_t ssrc = 0;
  RtpReceiver* recv = nullptr;  // the receiver that accepted it
  uint32_t expectedPrior = 0;
  uint32_t receivedPrior = 0;
  char SDESdata[7][256] = {};   // CNAME to NOTE, 255 bytes at most each
  uint32_t lastSRTimestamp = 0; // middle 32 bits of the last SR's NTP time
  NtpTime recvLastSRTimestamp;  // when it arrived
};

class RtcpReceiver {
 public:
  // Own a send-and-receive stack on the port or the first free port of the
  // range.
  explicit RtcpReceiver(int localPort);
  RtcpReceiver(int localMinPort, int localMaxPort);
  // Shares stack.
  explicit RtcpReceiver(UdpStack* stack);
  ~RtcpReceiver();
  RtcpReceiver(const RtcpReceiver&) = delete;
  RtcpReceiver& operator=(const RtcpReceiver&) = delete;

  // One datagram from the peer's host, owned by the caller; NULL when none
  // waits (or it was dropped).
  RtcpPacket* getPacket();
  // 1 when the compound packet held a BYE, 0 otherwise, -1 when it was
  // invalid (dropped).
  int readRTCP(RtcpPacket* packet);

  RtpTranInfoStruct* addTranInfo(uint32_t ssrc, RtpReceiver* receiver = nullptr);
  RtpTranInfoStruct* findTranInfo(uint32_t ssrc);
  // fromRtp: the RTP receiver dropped the source itself (no call back).
  int removeTranInfo(uint32_t ssrc, bool fromRtp = false);
  int getTranInfoCount() const { return (int)mTranInfo.size(); }
  // In SSRC order; NULL outside the list.
  RtpTranInfoStruct* getTranInfoList(int index);

  void setRemoteHost(const char* host) { mRemote.set(host); }
  UdpStack* getUdpStack() const { return mStack; }
  int getReportCount() const { return mReportCount; }
  // Average of (arrival - the sender's NTP time) over the SRs, in ms.
  int getAvgLatency() const { return (int)mLatency; }
  int getWrongSenderError() const { return mWrongSenderError; }

 private:
  bool isValid(const RtcpPacket* packet) const;
  // p points at one packet of length bytes.
  void readSR(const unsigned char* p, int length);
  void readSDES(const unsigned char* p, int length);
  void readBYE(const unsigned char* p, int length);

  UdpStack* mStack = nullptr;
  bool mOwnStack = false;
  RtpRemoteHost mRemote;
  std::map<uint32_t, RtpTranInfoStruct> mTranInfo;
  int mReportCount = 0;
  int mSRCount = 0;
  double mLatency = 0;
  int mWrongSenderError = 0;
};
