// Received telephone events (see RtpEventReceiver.h).
#include "RtpEventReceiver.h"

#include "zLog.h"

// Turns the packets of a telephone event into one call to the DTMF interface. An in-progress
// packet stores the event code and marks it pending; the first end packet reports it with its own
// duration and clears the mark. Without an interface packets are ignored.
void RtpEventReceiver::recvEvent(RtpPacket* packet) {
  if (!mDTMFInterface) return;
  if (packet->getPayloadType() != mEventPayloadType) {
    ZLOG(zllError, "Unknown rtp payload event");
    return;
  }
  recvEventRFC2833(packet);
}

void RtpEventReceiver::recvEventRFC2833(RtpPacket* packet) {
  if (packet->getPayloadUsage() < 4) {
    ZLOG(zllWarning, "Short rtp payload event (%d bytes)", packet->getPayloadUsage());
    return;
  }
  const unsigned char* payload = (const unsigned char*)packet->getPayloadLoc();
  bool end = payload[1] & 0x80;
  if (!end) {
    if (!mEventPending) {
      mEventPending = true;
      mPendingEvent = DTMFToEvent(payload[0]);
    }
    return;
  }
  // Repeated end packets, and an end with no earlier in-progress packet, stop here.
  if (!mEventPending) return;
  mEventPending = false;
  sendToDTMFInterface(mPendingEvent, (payload[2] << 8) | payload[3]);
}

int RtpEventReceiver::DTMFToEvent(int code) {
  if (code >= 0 && code <= 15) return code;
  ZLOG(zllError, "Unknown DTMF event during conversion");
  return -1;
}

void RtpEventReceiver::sendToDTMFInterface(int event, int duration) {
  if (mDTMFInterface) mDTMFInterface->sendDTMF(event, duration);
}
