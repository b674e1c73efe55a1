// SIP messages of the gateway. A datagram is read by libosip2's parser
// into these objects (no osip type leaves this layer) and encoded by our
// own encoder: start line, headers in the order held, Content-Length from
// the body. Every message is a call-thread queue message of kind 0.
#pragma once

#include <memory>
#include <vector>

#include "Sdp.h"
#include "SipHeaders.h"
#include "ZMsg.h"

namespace Vocal {

enum SipMsgType {
  SIP_UNKNOWN = 0,
  SIP_INVITE = 1,
  SIP_ACK = 2,
  SIP_OPTIONS = 3,
  SIP_BYE = 4,
  SIP_CANCEL = 5,
  SIP_REGISTER = 6,
  SIP_INFO = 7,
  SIP_TRANSFER = 8,
  SIP_REFER = 9,
  SIP_STATUS = 10,
  SIP_SUBSCRIBE = 11,
  SIP_NOTIFY = 12,
  SIP_MESSAGE = 13,
};

// The gateway's own address: default Via, Contact and Call-ID host.
class SipSystemInfo {
 public:
  static void set(const Data& host, int port);
  static Data getHost();
  static int getPort();
};

// An SDP body.
class SipSdp {
 public:
  SipSdp() {}
  explicit SipSdp(const ::SdpSession& s) : mySession(s) {}
  ::SdpSession& getSdpDescriptor() { return mySession; }
  const ::SdpSession& getSdpDescriptor() const { return mySession; }
  void setSdpDescriptor(const ::SdpSession& s) { mySession = s; }

 private:
  ::SdpSession mySession;
};

class SipMsg : public ZMsg {
 public:
  ~SipMsg() override;
  // One datagram; NULL when it is not a well-formed SIP message (start
  // line, Via, From, To, Call-ID and CSeq present, body within its length).
  static SipMsg* decode(const Data& text);
  // Must run once before decode (libosip2's tables; its trace off).
  static void initParser();

  Data encode() const;
  virtual SipMsgType getType() const = 0;
  bool isResponse() const { return getType() == SIP_STATUS; }

  bool getKeep() const { return myKeep; }
  void setKeep(bool keep) { myKeep = keep; }

  const Data& getReceivedIPName() const { return myReceivedName; }
  void setReceivedIPName(const Data& n) { myReceivedName = n; }
  int getReceivedIPPort() const { return myReceivedPort; }
  void setReceivedIPPort(int p) { myReceivedPort = p; }

  // Via: index 0 is the top one.
  int getNumVia() const { return (int)myVias.size(); }
  const SipVia* getVia(int i) const { return i >= 0 && i < getNumVia() ? &myVias[i] : nullptr; }
  SipVia* getVia(int i) { return i >= 0 && i < getNumVia() ? &myVias[i] : nullptr; }
  void addVia(const SipVia& v) { myVias.insert(myVias.begin(), v); }
  void flushViaList() { myVias.clear(); }
  std::vector<SipVia>& vias() { return myVias; }
  const std::vector<SipVia>& vias() const { return myVias; }

  const SipNameAddr& getFrom() const { return myFrom; }
  void setFrom(const SipNameAddr& f) { myFrom = f; }
  const SipNameAddr& getTo() const { return myTo; }
  void setTo(const SipNameAddr& t) { myTo = t; }
  const SipCallId& getSipCallId() const { return myCallId; }
  void setSipCallId(const SipCallId& c) { myCallId = c; }
  const SipCSeq& getCSeq() const { return myCSeq; }
  void setCSeq(const SipCSeq& c) { myCSeq = c; }

  int getNumContact() const { return (int)myContacts.size(); }
  const SipNameAddr* getContact(int i = 0) const { return i >= 0 && i < getNumContact() ? &myContacts[i] : nullptr; }
  void setContact(const SipNameAddr& c) { myContacts.assign(1, c); }
  void flushContact() { myContacts.clear(); }

  std::vector<SipNameAddr>& routes() { return myRoutes; }
  const std::vector<SipNameAddr>& routes() const { return myRoutes; }
  std::vector<SipNameAddr>& recordRoutes() { return myRecordRoutes; }
  const std::vector<SipNameAddr>& recordRoutes() const { return myRecordRoutes; }

  // -1 when absent.
  int getMaxForwards() const { return myMaxForwards; }
  void setMaxForwards(int n) { myMaxForwards = n; }

  // Authentication headers by name ("WWW-Authenticate", ...), in order.
  std::vector<SipAuthHeader> getAuth(const char* name) const;
  void addAuth(const char* name, const SipAuthHeader& h);
  // Replaces every header of that name with h.
  void setAuth(const char* name, const SipAuthHeader& h);

  // Other headers by name (case-blind, compact forms not expanded): the
  // first value, "" when absent.
  Data getHeader(const char* name) const;
  bool hasHeader(const char* name) const;
  // Replaces every header of that name with one value.
  void setHeader(const char* name, const Data& value);
  void removeHeader(const char* name);
  void setAllow(const Data& v) { setHeader("Allow", v); }
  // NULL in out when the message has no Replaces header.
  bool getReplaces(SipReplaces* out) const;

  // Body: the Content-Type text and the bytes. An application/sdp body
  // decodes into getSdp.
  const Data& getContentType() const { return myContentType; }
  const Data& getBody() const { return myBody; }
  void setBody(const Data& type, const Data& bytes);
  // The SDP body, NULL when the message has none (or it does not decode).
  SipSdp* getSdp() { return mySdp.get(); }
  const SipSdp* getSdp() const { return mySdp.get(); }
  void setSdp(const SipSdp& sdp);
  void clearBody();
  // The length given to the encoder's Content-Length: the body's.
  int getContentLength() const { return myBody.length(); }
  // Content-Length 0 drops the body; other values are not kept.
  void setContentLength(int n) {
    if (n == 0) clearBody();
  }

 protected:
  SipMsg() : ZMsg(ZMSG_SIP) {}
  SipMsg(const SipMsg&);
  virtual Data encodeStartLine() const = 0;
  void copyDialogHeaders(const SipMsg& other);

 private:
  friend class SipMsgDecoder;
  struct Header {
    Data name;
    Data value;
  };
  bool myKeep = false;
  Data myReceivedName;
  int myReceivedPort = 0;
  std::vector<SipVia> myVias;
  std::vector<SipNameAddr> myRoutes;
  std::vector<SipNameAddr> myRecordRoutes;
  int myMaxForwards = -1;
  SipNameAddr myFrom;
  SipNameAddr myTo;
  SipCallId myCallId;
  SipCSeq myCSeq;
  std::vector<SipNameAddr> myContacts;
  std::vector<Header> myAuth;     // four authentication headers, raw
  std::vector<Header> myHeaders;  // others
  Data myContentType;
  Data myBody;
  std::unique_ptr<SipSdp> mySdp;
};

class SipCommand : public SipMsg {
 public:
  SipCommand(const Data& method, const SipUrl& requestUri);
  SipCommand(const SipCommand& other) = default;
  SipMsgType getType() const override;
  const Data& getMethod() const { return myMethod; }
  const SipUrl& getRequestURI() const { return myRequestUri; }
  void setRequestURI(const SipUrl& u) { myRequestUri = u; }
  // Route processing of RFC 3261 (16.12 and 12.2.1.1): with a strict
  // router on top the request URI moves to the end of the Route set and the
  // top Route becomes the request URI. The URL to send to.
  SipUrl postProcessRouteAndGetNextHop();
  // Our own top Via with a new random branch.
  void addOwnVia();
  // Our own top Via with the branch derived from Call-ID, CSeq and method
  // (and dialog when given), so that a rebuilt request keeps its branch.
  void addOwnViaFixedBranch(const Data& dialog = Data());

 protected:
  Data encodeStartLine() const override;

 private:
  Data myMethod;
  SipUrl myRequestUri;
};

class StatusMsg : public SipMsg {
 public:
  StatusMsg() {}
  // A response to request: Via, From, To, Call-ID, CSeq (and Record-Route)
  // copied; a To without a tag gets the gateway's tag for this request.
  // supported adds "Supported: replaces, timer".
  StatusMsg(const SipCommand& request, int status, bool supported = false);
  SipMsgType getType() const override { return SIP_STATUS; }
  int getStatusLine() const { return myStatus; }
  int getStatusCode() const { return myStatus; }
  const Data& getReason() const { return myReason; }
  void setStatus(int status, const Data& reason) {
    myStatus = status;
    myReason = reason;
  }
  // The standard reason phrase of a status ("Unknown" for others).
  static const char* reasonOf(int status);
  // The To tag the gateway gives its responses to one request: 8 hex
  // digits from Call-ID and From tag.
  static Data localTag(const SipMsg& request);

 protected:
  Data encodeStartLine() const override;

 private:
  friend class SipMsgDecoder;
  int myStatus = 0;
  Data myReason;
};

// ACK of a non-2xx final response: the request's top Via and branch, CSeq
// number with ACK, To with the response's tag; request URI the To URL.
class AckMsg : public SipCommand {
 public:
  explicit AckMsg(const StatusMsg& response);
};

// BYE of a dialog. From a request the gateway received (the peer's
// INVITE): From and To swapped, request URI the peer's Contact, Route from
// Record-Route in order. From a response to the gateway's request: From
// and To kept, Route from Record-Route reversed. CSeq + 1, our own Via
// only, its branch fixed by Call-ID, CSeq and method.
class ByeMsg : public SipCommand {
 public:
  explicit ByeMsg(const SipCommand& request);
  explicit ByeMsg(const StatusMsg& response);
};

// CANCEL of an INVITE: request URI, top Via (branch), From, To, Call-ID,
// Route and CSeq number of the INVITE.
class CancelMsg : public SipCommand {
 public:
  explicit CancelMsg(const SipCommand& invite);
};

// An INVITE placed by the gateway: request line, our Via first, From and
// Contact with the local identity ("-") at our address, To the request
// URI with its user as display name, a new Call-ID, CSeq 1 INVITE,
// Subject, Supported and a provisional SDP with one media line at rtpPort.
class InviteMsg : public SipCommand {
 public:
  InviteMsg(const SipUrl& requestUri, int sipPort, int rtpPort);

 private:
  void setInviteDetails(const SipUrl& requestUri, int sipPort, int rtpPort);
};

// A REGISTER with a new Call-ID, CSeq 1 REGISTER and our Via; the rest is
// the caller's.
class RegisterMsg : public SipCommand {
 public:
  RegisterMsg();
};

// INFO in a dialog, built like a BYE.
class InfoMsg : public SipCommand {
 public:
  explicit InfoMsg(const SipCommand& request);
  explicit InfoMsg(const StatusMsg& response);
};

}  // namespace Vocal
