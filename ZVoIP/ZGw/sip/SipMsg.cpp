/*
 * Turns datagram text into message objects and back, and builds the requests and responses the
 * gateway sends. On the way in, libosip2 parses the text, SipMsgDecoder copies its result into our
 * fields, and a second pass over the raw lines picks up Max-Forwards, the authentication headers
 * and headers without a field of their own. On the way out, encode writes the fields in a fixed
 * order and computes Content-Length itself. Derived messages start from a received or sent one,
 * and then overwrite CSeq and Via. The local address and a per-process secret are shared by all of
 * them.
 */
#include "SipMsg.h"
#include "SipTransfer.h"

#include <nettle/hmac.h>
#include <osipparser2/osip_message.h>
#include <osipparser2/osip_parser.h>
#include <osipparser2/osip_port.h>
#include <ctype.h>
#include <string.h>

#include <mutex>

#include "RandomHex.h"

namespace Vocal {

namespace {

// Guards the host and port below. The getters return copies, so no reference to gLocalHost is used
// outside the lock.
std::mutex gInfoMutex;
Data gLocalHost = "127.0.0.1";
int gLocalPort = 5060;

// Per-process secret of the derived tags and branches.
const unsigned char* Secret() {
  static unsigned char secret[32];
  // The static initializer runs once even when several threads arrive together; later callers just
  // get the filled buffer. A new process gets a new secret, so tags and branches derived for the
  // same message differ after a restart.
  static const bool made = [] {
    CryptoRandom().getRandom(secret, sizeof secret);
    return true;
  }();
  (void)made;
  return secret;
}

// Hex of the first n bytes of HMAC-SHA256(secret, text).
Data KeyedHex(const Data& text, int n) {
  // n counts digest bytes, not digits: 4 gives 8 hex digits and 16 gives 32. The loop also stops
  // at the 32 bytes of the digest, so a larger n gives 64 digits at most.
  hmac_sha256_ctx ctx;
  hmac_sha256_set_key(&ctx, 32, Secret());
  hmac_sha256_update(&ctx, text.length(), (const uint8_t*)text.c_str());
  uint8_t digest[SHA256_DIGEST_SIZE];
  hmac_sha256_digest(&ctx, sizeof digest, digest);
  static const char kHex[] = "0123456789abcdef";
  Data out;
  for (int i = 0; i < n && i < (int)sizeof digest; ++i) {
    out += kHex[digest[i] >> 4];
    out += kHex[digest[i] & 15];
  }
  return out;
}

// A name listed here must also be in TypedName, or RawHeaders would file it under myHeaders, where
// getAuth does not look.
const char* const kAuthNames[] = {"WWW-Authenticate", "Proxy-Authenticate", "Authorization",
                                  "Proxy-Authorization"};

// The full name of a header our own objects hold, NULL for others.
const char* TypedName(const Data& name) {
  // Compact forms map to the same full name, so "v" and "Via" are treated alike. A non-NULL result
  // keeps a header out of myHeaders; without that, encode would write it twice, once from its own
  // field and once from the list.
  static const struct {
    const char* Name;
    const char* Full;
  } kNames[] = {{"via", "Via"},         {"v", "Via"},
                {"from", "From"},       {"f", "From"},
                {"to", "To"},           {"t", "To"},
                {"call-id", "Call-ID"}, {"i", "Call-ID"},
                {"cseq", "CSeq"},       {"contact", "Contact"},
                {"m", "Contact"},       {"route", "Route"},
                {"record-route", "Record-Route"},
                {"content-length", "Content-Length"},
                {"l", "Content-Length"}, {"content-type", "Content-Type"},
                {"c", "Content-Type"},  {"max-forwards", "Max-Forwards"},
                {"www-authenticate", "WWW-Authenticate"},
                {"proxy-authenticate", "Proxy-Authenticate"},
                {"authorization", "Authorization"},
                {"proxy-authorization", "Proxy-Authorization"}};
  for (const auto& n : kNames)
    if (isEqualNoCase(n.Name, name)) return n.Full;
  return nullptr;
}

bool IsDigits(const Data& text) {
  // Nine digits at most, so that the largest value, 999999999, still fits a 32-bit int. Empty text
  // is refused, and so is a sign.
  if (!text.length() || text.length() > 9) return false;
  for (int i = 0; i < text.length(); ++i)
    if (text.getChar(i) < '0' || text.getChar(i) > '9') return false;
  return true;
}

void SilentTrace(const char*, int, osip_trace_level_t, const char*, va_list) {}

bool IsToken(const Data& text) {
  if (!text.length()) return false;
  for (int i = 0; i < text.length(); ++i) {
    // The cast keeps bytes from 0x80 up non-negative, as isalnum requires.
    const unsigned char c = (unsigned char)text.getChar(i);
    if (!isalnum(c) && !strchr("-.!%*_+`'~", c)) return false;
  }
  return true;
}

// A header value or reason phrase: no control bytes but tabs.
bool IsText(const Data& text) {
  for (int k = 0; k < text.length(); ++k) {
    // Unsigned, because with a signed char the bytes of UTF-8 text would be negative and count as
    // below 0x20. CR and LF are refused, so a stored value cannot spill into another header line
    // when it is encoded.
    const unsigned char c = (unsigned char)text.getChar(k);
    if ((c < 0x20 && c != '\t') || c == 0x7f) return false;
  }
  return true;
}

}  // namespace

void SipSystemInfo::set(const Data& host, int port) {
  std::lock_guard<std::mutex> lock(gInfoMutex);
  gLocalHost = host;
  gLocalPort = port;
}

Data SipSystemInfo::getHost() {
  std::lock_guard<std::mutex> lock(gInfoMutex);
  return gLocalHost;
}

int SipSystemInfo::getPort() {
  std::lock_guard<std::mutex> lock(gInfoMutex);
  return gLocalPort;
}

// Reads libosip2's structures into ours.
class SipMsgDecoder {
 public:
  static void Params(osip_list_t* list, SipParamList* out) {
    int pos = 0;
    while (!osip_list_eol(list, pos)) {
      osip_generic_param_t* g = (osip_generic_param_t*)osip_list_get(list, pos++);
      SipParam p;
      p.name = g->gname;
      // Keeps a bare flag such as ";lr" apart from a parameter with a value.
      p.hasValue = g->gvalue != nullptr;
      p.value = g->gvalue;
      out->push_back(p);
    }
  }
  static bool Url(osip_uri_t* uri, SipUrl* out) {
    char* text = nullptr;
    // osip_uri_to_str allocates the text, which is released with osip_free once our own decoder
    // has read it.
    if (!uri || osip_uri_to_str(uri, &text) != 0 || !text) return false;
    out->decode(text);
    osip_free(text);
    // A URL that did not decode as valid still passes if it left text in myOpaque; with neither,
    // the header is refused.
    return out->myValid || out->myOpaque.length();
  }
  static bool NameAddr(osip_from_t* from, SipNameAddr* out) {
    if (!from) return false;
    if (!from->url) {
      // "Contact: *" arrives as a display name without a URL. A header lacking a URL for another
      // reason is refused.
      if (from->displayname && strcmp(from->displayname, "*") == 0) {
        out->myWildcard = true;
        return true;
      }
      return false;
    }
    out->myDisplay = from->displayname;
    Params(&from->gen_params, &out->myParams);
    // Reparses must come last: it encodes the whole of out, and myUrl is filled only by the Url
    // call before it.
    return validDisplayName(out->myDisplay) && validHeaderParams(out->myParams) && Url(from->url, &out->myUrl) &&
           Reparses(*out);
  }
  // The parser refuses some name-addresses in angle brackets that it reads
  // bare ("<sip:a>"): such a header would encode to one we refuse.
  static bool Reparses(const SipNameAddr& a) {
    osip_from_t* parsed = nullptr;
    if (osip_from_init(&parsed) != 0) return false;
    const bool ok = osip_from_parse(parsed, a.encode().c_str()) == 0;
    osip_from_free(parsed);
    return ok;
  }
  // An empty list passes, since Contact, Route and Record-Route may be absent. One bad entry
  // refuses the whole message.
  static bool NameAddrs(osip_list_t* list, std::vector<SipNameAddr>* out) {
    int pos = 0;
    while (!osip_list_eol(list, pos)) {
      SipNameAddr a;
      if (!NameAddr((osip_from_t*)osip_list_get(list, pos++), &a)) return false;
      out->push_back(a);
    }
    return true;
  }
  static bool Vias(osip_list_t* list, std::vector<SipVia>* out) {
    int pos = 0;
    while (!osip_list_eol(list, pos)) {
      osip_via_t* v = (osip_via_t*)osip_list_get(list, pos++);
      if (!v->host || !v->protocol || !v->version) return false;
      SipVia via;
      via.myVersion = v->version;
      via.myTransport = v->protocol;
      via.myHost = v->host;
      if (v->port && !IsDigits(v->port)) return false;
      // A missing port is held as 0.
      via.myPort = v->port ? Data(v->port).convertInt() : 0;
      Params(&v->via_params, &via.myParams);
      if (!validHost(via.myHost) || !validHeaderParams(via.myParams) || !IsToken(via.myVersion) ||
          !IsToken(via.myTransport))
        return false;
      out->push_back(via);
    }
    // Unlike the name-address lists, an empty Via list is an error.
    return !out->empty();
  }

  // The header block of text (after the start line): every header line,
  // folded lines joined.
  static bool RawHeaders(const char* s, int n, SipMsg* msg) {
    // A bad name or value only clears this flag, and the scan goes on; Build then drops the
    // message on the false result.
    bool ok = true;
    int i = 0;
    while (i < n && s[i] != '\n') i++;  // start line
    i++;
    Data name, value;
    // Stores the pending header. It can run only when the next header line or the end of the block
    // shows that no folded line follows, hence the extra call after the loop. The first call finds
    // no name and does nothing.
    auto flush = [&] {
      if (!name.length()) return;
      name.removeSpaces();
      value.removeSpaces();
      if (!IsToken(name) || !IsText(value)) ok = false;
      const char* typed = TypedName(name);
      if (!typed) {
        msg->myHeaders.push_back({name, value});
      } else if (strcmp(typed, "Max-Forwards") == 0) {
        // A malformed number becomes -1, the same as an absent header, so encode leaves the line
        // out. With repeated headers the last one wins.
        msg->myMaxForwards = IsDigits(value) ? value.convertInt() : -1;
      } else {
        // Authentication values are kept raw under the full spelling. The other typed headers,
        // such as Via or From, match nothing here and are dropped, because Build takes them from
        // the parser's result.
        for (const char* a : kAuthNames)
          if (strcmp(typed, a) == 0) msg->myAuth.push_back({a, value});
      }
      name.erase();
      value.erase();
    };
    while (i < n) {
      int end = i;
      while (end < n && s[end] != '\n') end++;
      int len = end - i;
      // Lines may end in CR LF or in LF alone.
      if (len > 0 && s[i + len - 1] == '\r') len--;
      if (len == 0) break;  // end of headers
      if (s[i] == ' ' || s[i] == '\t') {
        // A folded line keeps its own leading blank and gets one more: "a" followed by a line " b"
        // becomes "a", two blanks, "b".
        value += " ";
        value += Data(s + i, len);
      } else {
        flush();
        const char* colon = (const char*)memchr(s + i, ':', len);
        if (!colon) return false;
        name = Data(s + i, (int)(colon - (s + i)));
        // For "To: x" the length is 5 and the colon is at offset 2, so the name takes 2 bytes and
        // the value the remaining 5 - 3 = 2, " x".
        value = Data(colon + 1, len - (int)(colon + 1 - (s + i)));
      }
      i = end + 1;
    }
    flush();
    return ok;
  }

  // The bytes after the blank line, -1 when there is none.
  static int BodyStart(const char* s, int n) {
    // Finds an LF followed by an empty line, itself ended by LF or CR LF. For "\r\n\r\n" the match
    // starts at the first LF and the body is 3 bytes further on. The result equals n when nothing
    // follows the blank line.
    for (int i = 0; i + 1 < n; ++i) {
      if (s[i] == '\n' && s[i + 1] == '\n') return i + 2;
      if (s[i] == '\n' && s[i + 1] == '\r' && i + 2 < n && s[i + 2] == '\n') return i + 3;
    }
    return -1;
  }

  static SipMsg* Decode(const Data& text) {
    osip_message_t* m = nullptr;
    if (osip_message_init(&m) != 0) return nullptr;
    std::unique_ptr<SipMsg> msg;
    // Build must finish before osip_message_free, since it reads strings owned by m. The free runs
    // whether or not parsing worked, and the caller owns the returned message.
    if (osip_message_parse(m, text.c_str(), text.length()) == 0) msg.reset(Build(m, text));
    osip_message_free(m);
    return msg.release();
  }

  static SipMsg* Build(osip_message_t* m, const Data& text) {
    std::unique_ptr<SipMsg> msg;
    if (MSG_IS_RESPONSE(m)) {
      if (m->status_code < 100 || m->status_code > 699) return nullptr;
      StatusMsg* status = new StatusMsg();
      // The unique_ptr takes the object at once, so the early returns below release it.
      msg.reset(status);
      status->myStatus = m->status_code;
      status->myReason = m->reason_phrase;
      if (!IsText(status->myReason)) return nullptr;
    } else {
      if (!m->sip_method || !m->req_uri || !IsToken(m->sip_method)) return nullptr;
      SipUrl uri;
      if (!Url(m->req_uri, &uri)) return nullptr;
      msg.reset(new SipCommand(m->sip_method, uri));
    }
    if (!m->call_id || !m->call_id->number || !m->cseq || !m->cseq->number || !m->cseq->method)
      return nullptr;
    // The digit check also bounds the number to nine digits, so the atol conversion below cannot
    // overflow.
    if (!IsDigits(m->cseq->number) || !IsToken(m->cseq->method)) return nullptr;
    msg->myCallId = SipCallId(m->call_id->number, m->call_id->host);
    msg->myCSeq.number = (unsigned)atol(m->cseq->number);
    msg->myCSeq.method = m->cseq->method;
    // NameAddr returns false on a null pointer, which is what makes From and To mandatory.
    if (!NameAddr(m->from, &msg->myFrom) || !NameAddr(m->to, &msg->myTo)) return nullptr;
    if (!Vias(&m->vias, &msg->myVias)) return nullptr;
    if (!NameAddrs(&m->contacts, &msg->myContacts) || !NameAddrs(&m->routes, &msg->myRoutes) ||
        !NameAddrs(&m->record_routes, &msg->myRecordRoutes))
      return nullptr;
    const char* s = text.c_str();
    const int n = text.length();
    if (!RawHeaders(s, n, msg.get())) return nullptr;
    const int start = BodyStart(s, n);
    // Without a Content-Length the body is everything after the blank line, and without a blank
    // line it is empty.
    int length = start < 0 ? 0 : n - start;
    if (m->content_length && m->content_length->value) {
      if (!IsDigits(m->content_length->value)) return nullptr;
      const int given = Data(m->content_length->value).convertInt();
      // With 120 bytes after the blank line, a Content-Length of 130 refuses the message, while
      // 100 keeps the first 100 bytes and ignores the rest.
      if (given > length) return nullptr;  // cut datagram
      length = given;
    }
    // A message without body bytes keeps no content type either, even if it had a Content-Type
    // header.
    if (length > 0) {
      Data type;
      if (m->content_type && m->content_type->type && m->content_type->subtype)
        type = Data(m->content_type->type) + "/" + m->content_type->subtype;
      msg->setBody(type, Data(s + start, length));
    }
    return msg.release();
  }
};

SipMsg::~SipMsg() {}

// Written by hand because mySdp is a unique_ptr: the copy gets its own SipSdp, so editing one
// message leaves the other alone. The keep flag starts false again rather than being copied. A new
// field must be added to this list, or copies will lose it.
SipMsg::SipMsg(const SipMsg& o)
    : ZMsg(ZMSG_SIP),
      myKeep(false),
      myReceivedName(o.myReceivedName),
      myReceivedPort(o.myReceivedPort),
      myVias(o.myVias),
      myRoutes(o.myRoutes),
      myRecordRoutes(o.myRecordRoutes),
      myMaxForwards(o.myMaxForwards),
      myFrom(o.myFrom),
      myTo(o.myTo),
      myCallId(o.myCallId),
      myCSeq(o.myCSeq),
      myContacts(o.myContacts),
      myAuth(o.myAuth),
      myHeaders(o.myHeaders),
      myContentType(o.myContentType),
      myBody(o.myBody),
      mySdp(o.mySdp ? new SipSdp(*o.mySdp) : nullptr) {}

void SipMsg::initParser() {
  // Runs once per process, with concurrent first callers waiting for it. decode calls this
  // function itself, so an earlier call by the application is optional.
  static const bool done = [] {
    parser_init();
    osip_trace_initialize_func(OSIP_FATAL, SilentTrace);
    for (int level = 0; level < END_TRACE_LEVEL; ++level) osip_trace_disable_level((osip_trace_level_t)level);
    return true;
  }();
  (void)done;
}

SipMsg* SipMsg::decode(const Data& text) {
  initParser();
  return SipMsgDecoder::Decode(text);
}

// CSeq is copied with its method, so a request with another method must call setCSeq after this,
// as AckMsg and CancelMsg do.
void SipMsg::copyDialogHeaders(const SipMsg& o) {
  myFrom = o.myFrom;
  myTo = o.myTo;
  myCallId = o.myCallId;
  myCSeq = o.myCSeq;
}

Data SipMsg::encode() const {
  Data out(1500, true);
  out += encodeStartLine();
  out += "\r\n";
  auto line = [&out](const char* name, const Data& value) {
    out += name;
    out += ": ";
    out += value;
    out += "\r\n";
  };
  for (const SipVia& v : myVias) line("Via", v.encode());
  // Zero is a real value and is written; only a negative one leaves the line out.
  if (myMaxForwards >= 0) line("Max-Forwards", Data(myMaxForwards));
  for (const SipNameAddr& r : myRoutes) line("Route", r.encode());
  for (const SipNameAddr& r : myRecordRoutes) line("Record-Route", r.encode());
  line("From", myFrom.encode());
  line("To", myTo.encode());
  line("Call-ID", myCallId.encode());
  line("CSeq", myCSeq.encode());
  for (const SipNameAddr& c : myContacts) line("Contact", c.encode());
  for (const Header& h : myAuth) line(h.name.c_str(), h.value);
  for (const Header& h : myHeaders) line(h.name.c_str(), h.value);
  // The SDP object takes precedence over the stored bytes, so changes made through getSdp reach
  // the encoded message.
  const Data body = mySdp ? mySdp->getSdpDescriptor().encode() : myBody;
  if (body.length() && myContentType.length()) line("Content-Type", myContentType);
  // Always written, also as 0, and computed from the bytes appended below.
  line("Content-Length", Data(body.length()));
  out += "\r\n";
  out += body;
  return out;
}

// Values that do not decode are skipped here but stay in myAuth, so encode still writes them.
std::vector<SipAuthHeader> SipMsg::getAuth(const char* name) const {
  std::vector<SipAuthHeader> out;
  for (const Header& h : myAuth) {
    SipAuthHeader a;
    if (isEqualNoCase(name, h.name) && a.decode(h.value)) out.push_back(a);
  }
  return out;
}

void SipMsg::addAuth(const char* name, const SipAuthHeader& h) {
  // Stores the full spelling from the table, whatever case the caller used. A name outside the
  // four is ignored.
  for (const char* a : kAuthNames)
    if (isEqualNoCase(a, name)) myAuth.push_back({a, h.encode()});
}

void SipMsg::setAuth(const char* name, const SipAuthHeader& h) {
  // erase returns the iterator after the removed entry, so the loop must not advance in that case.
  for (auto it = myAuth.begin(); it != myAuth.end();) it = isEqualNoCase(name, it->name) ? myAuth.erase(it) : it + 1;
  addAuth(name, h);
}

// An empty value looks the same as an absent header; hasHeader tells them apart. Headers of a
// decoded message that have their own field, such as Contact, are not found here.
Data SipMsg::getHeader(const char* name) const {
  for (const Header& h : myHeaders)
    if (isEqualNoCase(name, h.name)) return h.value;
  return Data();
}

bool SipMsg::hasHeader(const char* name) const {
  for (const Header& h : myHeaders)
    if (isEqualNoCase(name, h.name)) return true;
  return false;
}

void SipMsg::removeHeader(const char* name) {
  // Goes backwards so that an erase moves only entries already checked. Testing before the
  // decrement ends the loop at 0, also for an empty list.
  for (size_t i = myHeaders.size(); i-- > 0;)
    if (isEqualNoCase(name, myHeaders[i].name)) myHeaders.erase(myHeaders.begin() + i);
}

// The new header goes to the end of the list, not to the old one's place. It is meant for names
// without their own field: encode would write a "Contact" set here in addition to myContacts.
void SipMsg::setHeader(const char* name, const Data& value) {
  removeHeader(name);
  myHeaders.push_back({name, value});
}

// Also false when the header is there but does not decode. Without the header, out is left
// untouched.
bool SipMsg::getReplaces(SipReplaces* out) const {
  return hasHeader("Replaces") && out->decode(getHeader("Replaces"));
}

void SipMsg::setBody(const Data& type, const Data& bytes) {
  myContentType = type;
  myBody = bytes;
  // Dropped first, as encode would otherwise prefer the SDP of the previous body to the new bytes.
  mySdp.reset();
  Data plain = type;
  const int semi = plain.find(";");
  // Parameters do not count for the comparison: "application/sdp;charset=utf-8" is cut to
  // "application/sdp". If the SDP does not decode, mySdp stays null and the bytes are still sent
  // as given.
  if (semi != Data::npos) plain = plain.substring(0, semi);
  plain.removeSpaces();
  if (isEqualNoCase("application/sdp", plain)) {
    std::unique_ptr<SipSdp> sdp(new SipSdp());
    if (sdp->getSdpDescriptor().decode(bytes)) mySdp = std::move(sdp);
  }
}

void SipMsg::setSdp(const SipSdp& sdp) {
  myContentType = "application/sdp";
  // The copy is made before the old object is deleted, so passing this message's own SDP works.
  mySdp.reset(new SipSdp(sdp));
  myBody = mySdp->getSdpDescriptor().encode();
}

void SipMsg::clearBody() {
  myContentType.erase();
  myBody.erase();
  mySdp.reset();
}

SipCommand::SipCommand(const Data& method, const SipUrl& requestUri) : myMethod(method), myRequestUri(requestUri) {}

// A method outside the table, such as PRACK, gives SIP_UNKNOWN, but its text stays in myMethod and
// is encoded unchanged.
SipMsgType SipCommand::getType() const {
  static const struct {
    const char* Name;
    SipMsgType Type;
  } kMethods[] = {{"INVITE", SIP_INVITE},       {"ACK", SIP_ACK},         {"OPTIONS", SIP_OPTIONS},
                  {"BYE", SIP_BYE},             {"CANCEL", SIP_CANCEL},   {"REGISTER", SIP_REGISTER},
                  {"INFO", SIP_INFO},           {"TRANSFER", SIP_TRANSFER}, {"REFER", SIP_REFER},
                  {"SUBSCRIBE", SIP_SUBSCRIBE}, {"NOTIFY", SIP_NOTIFY},   {"MESSAGE", SIP_MESSAGE}};
  for (const auto& m : kMethods)
    if (myMethod == m.Name) return m.Type;
  return SIP_UNKNOWN;
}

Data SipCommand::encodeStartLine() const { return myMethod + " " + myRequestUri.encode() + " SIP/2.0"; }

SipUrl SipCommand::postProcessRouteAndGetNextHop() {
  std::vector<SipNameAddr>& route = routes();
  if (route.empty()) return myRequestUri;
  // A copy, because the erase below destroys the front entry. A loose router leaves the request
  // URI and the Route set as they are.
  const SipUrl top = route.front().getUrl();
  if (top.isLooseRouter()) return top;
  // Strict router: it becomes the request URI, the old one the last hop.
  route.push_back(SipNameAddr(myRequestUri));
  // With request URI U and routes S, B, where S is strict, the URI becomes S and the routes B, U.
  // This changes the message, so a second call would judge B as the new top route.
  route.erase(route.begin());
  myRequestUri = top;
  return myRequestUri;
}

void SipCommand::addOwnVia() {
  addVia(SipVia(SipSystemInfo::getHost(), SipSystemInfo::getPort(), Data("z9hG4bK") + RandomHex::get(16)));
}

void SipCommand::addOwnViaFixedBranch(const Data& dialog) {
  // The line breaks keep neighbouring fields from running together, and the "branch" prefix keeps
  // these hashes apart from those of localTag, which uses the same secret. Call-ID and CSeq must
  // be set before this call. A dialog text separates requests that share Call-ID, CSeq and method.
  Data key = Data("branch\n") + getSipCallId().encode() + "\n" + Data((unsigned long)getCSeq().number) + "\n" +
             myMethod;
  if (dialog.length()) key += Data("\n") + dialog;
  // "z9hG4bK" is the prefix with which RFC 3261 marks branches that are unique per transaction; 32
  // hex digits follow it here.
  addVia(SipVia(SipSystemInfo::getHost(), SipSystemInfo::getPort(), Data("z9hG4bK") + KeyedHex(key, 16)));
}

Data StatusMsg::localTag(const SipMsg& request) {
  // Depends only on the request and the process secret, so a retransmitted request gets the same
  // tag without anything being stored, and a later BYE or INFO can compute it again.
  return KeyedHex(Data("tag\n") + request.getSipCallId().encode() + "\n" + request.getFrom().getTag(), 4);
}

StatusMsg::StatusMsg(const SipCommand& request, int status, bool supported)
    : myStatus(status), myReason(reasonOf(status)) {
  vias() = request.vias();
  copyDialogHeaders(request);
  // A 100 response is left without the gateway's tag. A tag already in To is kept, as the request
  // then belongs to an existing dialog.
  if (status > 100 && !getTo().getTag().length()) {
    SipNameAddr to = getTo();
    to.setTag(localTag(request));
    setTo(to);
  }
  // Covers 101 to 299, the responses that can set up a dialog: a 180 or 200 carries the
  // Record-Route headers, a 404 does not.
  if (status > 100 && status < 300) recordRoutes() = request.recordRoutes();
  if (supported) setHeader("Supported", "replaces, timer");
}

Data StatusMsg::encodeStartLine() const { return Data("SIP/2.0 ") + Data(myStatus) + " " + myReason; }

const char* StatusMsg::reasonOf(int status) {
  static const struct {
    int Code;
    const char* Text;
  } kReasons[] = {{100, "Trying"},
                  {180, "Ringing"},
                  {181, "Call Is Being Forwarded"},
                  {182, "Queued"},
                  {183, "Session Progress"},
                  {200, "OK"},
                  {202, "Accepted"},
                  {400, "Bad Request"},
                  {401, "Unauthorized"},
                  {403, "Forbidden"},
                  {404, "Not Found"},
                  {405, "Method Not Allowed"},
                  {407, "Proxy Authentication Required"},
                  {408, "Request Timeout"},
                  {480, "Temporarily Unavailable"},
                  {481, "Call/Transaction Does Not Exist"},
                  {486, "Busy Here"},
                  {487, "Request Terminated"},
                  {488, "Not Acceptable Here"},
                  {491, "Request Pending"},
                  {500, "Server Internal Error"},
                  {501, "Not Implemented"},
                  {503, "Service Unavailable"},
                  {504, "Server Time-out"},
                  {603, "Decline"}};
  for (const auto& r : kReasons)
    if (r.Code == status) return r.Text;
  return "Unknown";
}

AckMsg::AckMsg(const StatusMsg& response) : SipCommand("ACK", response.getTo().getUrl()) {
  copyDialogHeaders(response);
  // Only the top Via, with its branch unchanged, so that the next hop can match the ACK to the
  // INVITE it answers.
  if (response.getNumVia() > 0) vias().assign(1, *response.getVia(0));
  setCSeq({response.getCSeq().number, "ACK"});
  setMaxForwards(70);
}

// An in-dialog request. peerIsFrom: the dialog came from the peer's
// request (From and To swapped, Record-Route in order).
static void BuildInDialog(SipCommand* out, const SipMsg& from, bool peerIsFrom) {
  const SipNameAddr* contact = from.getContact(0);
  // Without a Contact the peer's own address is used: From if the peer sent the request, else To.
  out->setRequestURI(contact ? contact->getUrl() : (peerIsFrom ? from.getFrom() : from.getTo()).getUrl());
  out->setSipCallId(from.getSipCallId());
  if (peerIsFrom) {
    SipNameAddr local = from.getTo();
    // The request is held as received, so its To may have no tag. localTag gives the one that
    // StatusMsg put in the responses to it, which the peer expects in From.
    if (!local.getTag().length()) local.setTag(StatusMsg::localTag(from));
    out->setFrom(local);
    out->setTo(from.getFrom());
    out->routes() = from.recordRoutes();
  } else {
    out->setFrom(from.getFrom());
    out->setTo(from.getTo());
    // Each proxy puts its Record-Route on top, so a request passing P1 and then P2 ends with P2,
    // P1. The called side uses that order as it stands; the calling side needs P1 first and
    // reverses it.
    out->routes().assign(from.recordRoutes().rbegin(), from.recordRoutes().rend());
  }
  // An INVITE with CSeq 1 gives 2, however many requests are built from that same message.
  out->setCSeq({from.getCSeq().number + 1, out->getMethod()});
  out->setMaxForwards(70);
  // Last, because the branch is computed from the Call-ID and CSeq set above.
  out->addOwnViaFixedBranch();
}

// The empty URL is a placeholder that BuildInDialog replaces. In these constructors a request
// means that the peer opened the dialog, and a response that the gateway did.
ByeMsg::ByeMsg(const SipCommand& request) : SipCommand("BYE", SipUrl()) { BuildInDialog(this, request, true); }
ByeMsg::ByeMsg(const StatusMsg& response) : SipCommand("BYE", SipUrl()) { BuildInDialog(this, response, false); }
InfoMsg::InfoMsg(const SipCommand& request) : SipCommand("INFO", SipUrl()) { BuildInDialog(this, request, true); }
InfoMsg::InfoMsg(const StatusMsg& response) : SipCommand("INFO", SipUrl()) { BuildInDialog(this, response, false); }

// Used by both NotifyMsg constructors. The Contact holds the gateway's host and port and no user
// part.
static void SetNotifyHeaders(SipCommand* notify, const Data& event) {
  SipUrl contact;
  contact.setHost(SipSystemInfo::getHost());
  contact.setPort(SipSystemInfo::getPort());
  notify->setContact(SipNameAddr(contact));
  notify->setHeader("Event", event);
}

NotifyMsg::NotifyMsg(const SipCommand& subscribe, const Data& event) : SipCommand("NOTIFY", SipUrl()) {
  BuildInDialog(this, subscribe, true);
  SetNotifyHeaders(this, event);
}

NotifyMsg::NotifyMsg(const StatusMsg& response, const Data& event) : SipCommand("NOTIFY", SipUrl()) {
  BuildInDialog(this, response, false);
  SetNotifyHeaders(this, event);
}

// Copies the INVITE as it stands, so the INVITE must already have its Via and its final request
// URI and routes. A CANCEL is matched by the branch of that top Via, which is why no new Via is
// added.
CancelMsg::CancelMsg(const SipCommand& invite) : SipCommand("CANCEL", invite.getRequestURI()) {
  copyDialogHeaders(invite);
  if (invite.getNumVia() > 0) vias().assign(1, *invite.getVia(0));
  routes() = invite.routes();
  setCSeq({invite.getCSeq().number, "CANCEL"});
  setMaxForwards(70);
}

InviteMsg::InviteMsg(const SipUrl& requestUri, int sipPort, int rtpPort) : SipCommand("INVITE", requestUri) {
  setInviteDetails(requestUri, sipPort, rtpPort);
}

void InviteMsg::setInviteDetails(const SipUrl& requestUri, int sipPort, int rtpPort) {
  const Data host = SipSystemInfo::getHost();
  setRequestURI(requestUri);
  // Uses the sipPort passed in, as do From and Contact below, not the port held in SipSystemInfo.
  addVia(SipVia(host, sipPort, Data("z9hG4bK") + RandomHex::get(16)));
  SipUrl local;
  local.setUserValue("-");
  local.setHost(host);
  local.setPort(sipPort);
  setFrom(SipNameAddr(local));
  SipNameAddr to(requestUri);
  to.setDisplayName(requestUri.getUserValue());
  setTo(to);
  setSipCallId(SipCallId::generate(host));
  setCSeq({1, "INVITE"});
  setHeader("Subject", "TARVO");
  // Takes a copy of From, so From must be set first, and a tag given to From later does not appear
  // in Contact.
  setContact(getFrom());
  setHeader("Supported", "replaces");
  setMaxForwards(70);
  SdpSession offer;
  offer.setValid(true);
  const SdpAddressType type = host.find(":") != Data::npos ? SdpAddressTypeIP6 : SdpAddressTypeIP4;
  offer.setAddressType(type);
  offer.setAddress(host);
  SdpConnection connection(host);
  connection.setAddressType(type);
  offer.setConnection(connection);
  SdpMedia* media = new SdpMedia;
  media->setMediaType(MediaTypeAudio);
  media->setPort(rtpPort);
  offer.addMedia(media);
  // Comes last because SipSdp copies the session; later changes to offer would not reach the
  // message.
  setSdp(SipSdp(offer));
}

// The request URI, From, To and Contact are not filled in here, and Max-Forwards stays at -1, so
// encode writes no such line until the caller sets it.
RegisterMsg::RegisterMsg() : SipCommand("REGISTER", SipUrl()) {
  const Data host = SipSystemInfo::getHost();
  setSipCallId(SipCallId::generate(host));
  setCSeq({1, "REGISTER"});
  addOwnVia();
}

}  // namespace Vocal
