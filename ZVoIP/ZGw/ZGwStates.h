// Helpers of the call states shared by their source files.
#pragma once

#include <memory>

#include "SipTransfer.h"
#include "ZGw.h"

namespace gwstates {

// The Allow value of the gateway's 200s.
extern const char* const kAllowValue;
void Respond(const Vocal::SipCommand& request, int status);
// The Contact of our messages: the channel's name at our address.
void SetLocalContact(Vocal::SipMsg& msg, ZGwChannel* channel);
// The first media line of our SDP: value attributes cleared, "sendrecv",
// one "ptime" with the packet size and the codecs' format parameters.
void SetFirstMediaAttributes(SdpSession& sdp);
// The active state's error BYE: EV_GW_CALL_FAIL cause, media and channel
// freed, Disconnecting.
void ErrorSendBye(ZGwCall* call, ZGwChannel* channel, unsigned cause);
// A NOTIFY of the "refer" package in the call's dialog, its route set
// included; NULL (logged) without the dialog's INVITE or 200.
std::unique_ptr<Vocal::NotifyMsg> InDialogNotify(ZGwCall* call);

}  // namespace gwstates
