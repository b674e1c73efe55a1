// Transfer messages: the SUBSCRIBE read back from a request's text, the
// NOTIFY of a subscription, the Refer-To target with an embedded
// Replaces, Referred-By, and the Replaces value of an INVITE.
#pragma once

#include <memory>

#include "SipMsg.h"

namespace Vocal {

// A SUBSCRIBE read from the text of another request (its method replaced);
// NULL when the text is not a request.
std::unique_ptr<SipCommand> ReadSubscribe(const Data& requestText);

// The NOTIFY of the subscription that subscribe opened, sent by us: From
// the subscription's To (with our tag), To its From, request URI its
// Contact, route its Record-Route, the same Call-ID, CSeq + 1, our Via and
// Contact, Event the package.
class NotifyMsg : public SipCommand {
 public:
  NotifyMsg(const SipCommand& subscribe, const Data& event);
  // In the dialog of a response to our request (a 2xx of our INVITE),
  // built like a BYE of it; our Contact, Event the package.
  NotifyMsg(const StatusMsg& response, const Data& event);
  void setSubscriptionState(const Data& state) { setHeader("Subscription-State", state); }
  // A message/sipfrag body.
  void setSipfrag(const Data& fragment) { setBody("message/sipfrag", fragment); }
};

// A Refer-To URL split into the follow-up call's target.
struct SipReferTarget {
  Data user;  // the user part, scheme dropped
  Data host;  // the rest after "@": host, port, URL parameters
  bool hasReplaces = false;
  SipReplaces replaces;
  bool emptyReplaces = false;  // "?" without "=": the address is the text after "?"
};

enum SipReferToResult {
  kReferToOk = 0,
  kReferToNoUser,         // no "@": 484
  kReferToTooLong,        // user or host above maxText characters: 484
  kReferToBadReplaces,    // an embedded Replaces that does not read: 400
};

// Splits a Refer-To header value (name-addr or addr-spec).
SipReferToResult SplitReferTo(const Data& value, SipReferTarget* out, int maxText);

// The Refer-To (or compact "r") header value, "" when none.
Data GetReferTo(const SipMsg& msg);
// The URL of the Referred-By (or compact "b") header as text; "" when none
// or when it is no URL.
Data GetReferredBy(const SipMsg& msg);

// An INVITE's Replaces value in RFC 3891 form; the Call-ID's first "%40"
// reads as "@". 400 without "=", 0 when read (tags may be empty).
int ReadReplaces(const Data& value, SipReplaces* out);

}  // namespace Vocal
