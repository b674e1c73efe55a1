// RFC 2833 telephone events arriving in an RTP stream: the in-progress
// packets of one event make it pending, its first end packet reports it
// once to the DTMF interface.
#pragma once

#include "RtpPacket.h"

// Where received telephone events go.
class DTMFInterface {
 public:
  virtual ~DTMFInterface() {}
  virtual void sendDTMF(int event, int duration) = 0;
};

class RtpEventReceiver {
 public:
  RtpEventReceiver() = default;
  virtual ~RtpEventReceiver() = default;
  RtpEventReceiver(const RtpEventReceiver&) = delete;
  RtpEventReceiver& operator=(const RtpEventReceiver&) = delete;

  // Not owned; NULL: event packets are not taken as events.
  void setDTMFInterface(DTMFInterface* dtmfInterface) { mDTMFInterface = dtmfInterface; }
  DTMFInterface* getDTMFInterface() const { return mDTMFInterface; }
  // The negotiated telephone-event type (100 by default).
  void setEventPayloadType(RtpPayloadType type) { mEventPayloadType = type; }
  RtpPayloadType getEventPayloadType() const { return mEventPayloadType; }

  // One packet of the event type or of 121.
  void recvEvent(RtpPacket* packet);

 protected:
  void recvEventRFC2833(RtpPacket* packet);
  // 0 to 15 stay, others are -1.
  int DTMFToEvent(int code);
  void sendToDTMFInterface(int event, int duration);

 private:
  DTMFInterface* mDTMFInterface = nullptr;
  bool mEventPending = false;
  int mPendingEvent = -1;
  RtpPayloadType mEventPayloadType = rtpPayloadDTMF_RFC2833;
};
