// SDP descriptions (see Sdp.h).
#include "Sdp.h"

#include <string.h>

#include "zLog.h"

extern "C" {
#include <osipparser2/sdp_message.h>
}

namespace {

const char kCRLF[] = "\r\n";

// A decimal number of at most max, nothing else; false otherwise.
bool Number(const char* text, int max, int& out) {
  // Signs, blanks and an empty or missing text are all refused, and out is written only on
  // success. Leading zeros pass: "007" gives 7.
  if (!text || !*text) return false;
  long value = 0;
  for (const char* p = text; *p; p++) {
    if (*p < '0' || *p > '9') return false;
    value = value * 10 + (*p - '0');
    // Tested after each digit, so the loop stops at the first one that goes too far: with max 127,
    // "128" fails on its 8.
    if (value > max) return false;
  }
  out = (int)value;
  return true;
}

SdpAddressType AddressType(const char* text) {
  // Missing or unknown text counts as IP4, so a strange address type does not make a description
  // fail.
  return text && zstrcasecmp(text, "IP6") == 0 ? SdpAddressTypeIP6 : SdpAddressTypeIP4;
}

const char* AddressTypeText(SdpAddressType type) { return type == SdpAddressTypeIP6 ? "IP6" : "IP4"; }

// Used both ways: decode looks up the type for a text, setMediaType the text for a type.
// MediaTypeUnknown has no row.
const struct {
  SdpMediaType type;
  const char* text;
} kMediaTypes[] = {
    {MediaTypeAudio, "audio"},   {MediaTypeVideo, "video"},     {MediaTypeApplication, "application"},
    {MediaTypeData, "data"},     {MediaTypeControl, "control"}, {MediaTypeImage, "image"},
};

template <class T>
std::unique_ptr<T> CopyOf(const std::unique_ptr<T>& p) {
  // A deep copy, so that two descriptions never share a part. NULL stays NULL, which keeps "no
  // such line" apart from an empty one.
  return p ? std::unique_ptr<T>(new T(*p)) : nullptr;
}

}  // namespace

// ---------------------------------------------------------------- connection

SdpConnection::SdpConnection(const Data& address) : mAddress(address) {}

void SdpConnection::encode(Data& out) const {
  out += "c=";
  out += mNetworkType;
  out += " ";
  out += AddressTypeText(mAddressType);
  out += " ";
  out += mAddress;
  // The multicast parts follow the address in this order, so a TTL of 127 and a count of 3 add
  // "/127/3". Empty parts add no slash.
  if (mMulticastTtl.length()) {
    out += "/";
    out += mMulticastTtl;
  }
  if (mMulticastCount.length()) {
    out += "/";
    out += mMulticastCount;
  }
  out += kCRLF;
}

// ---------------------------------------------------------------- attributes

bool SdpRtpMapAttribute::decode(const Data& value) {
  // Traced with "98 iLBC/8000": the space ends the number 98, the slash ends the name, and the
  // rest is the rate 8000. In "97 L16/44100/2" the second slash leaves "2" as the parameters.
  const char* text = value.c_str();
  const char* space = strchr(text, ' ');
  if (!space) return false;
  int type = 0;
  // The digits are copied out because Number reads up to the terminator and would refuse the space
  // after them.
  if (!Number(Data(text, (int)(space - text)).c_str(), 127, type)) return false;
  const char* name = space + 1;
  while (*name == ' ') name++;
  const char* slash = strchr(name, '/');
  // Both a missing rate and an empty name are refused.
  if (!slash || slash == name) return false;
  const char* rateEnd = strchr(slash + 1, '/');
  Data rateText = rateEnd ? Data(slash + 1, (int)(rateEnd - slash - 1)) : Data(slash + 1);
  int rate = 0;
  // A zero clock rate is refused, and so is a rate followed by a blank, since Number accepts
  // digits only.
  if (!Number(rateText.c_str(), 0x7FFFFFFF, rate) || rate == 0) return false;
  // The members are set only after every check has passed, so a failed decode leaves the attribute
  // as it was.
  mPayloadType = type;
  mEncodingName = Data(name, (int)(slash - name));
  mClockRate = rate;
  mParms = rateEnd ? Data(rateEnd + 1) : Data();
  return true;
}

void SdpRtpMapAttribute::encode(Data& out) const {
  out += "a=rtpmap:";
  out += Data(mPayloadType);
  out += " ";
  out += mEncodingName;
  out += "/";
  out += Data(mClockRate);
  // The optional third part is written with its slash only when there is one, matching what decode
  // splits off.
  if (mParms.length()) {
    out += "/";
    out += mParms;
  }
  out += kCRLF;
}

void ValueAttribute::encode(Data& out) const {
  out += "a=";
  out += mAttribute;
  // Without a value the attribute is written as a bare name, with no colon.
  if (mValue.length()) {
    out += ":";
    out += mValue;
  }
  out += kCRLF;
}

void SdpAttributes::decodeLine(const char* field, const char* value) {
  if (!field || !*field) return;
  // A direction word counts as a flag only when it has no value. With a value it is kept below as
  // an ordinary attribute and does not affect getDirection.
  if (!value || !*value) {
    const struct {
      const char* name;
      bool SdpAttributes::*flag;
    } flags[] = {{"sendonly", &SdpAttributes::mSendOnly},
                 {"recvonly", &SdpAttributes::mRecvOnly},
                 {"sendrecv", &SdpAttributes::mSendRecv},
                 {"inactive", &SdpAttributes::mInactive}};
    for (const auto& f : flags)
      if (strcmp(field, f.name) == 0) {
        this->*f.flag = true;
        return;
      }
  }
  // A malformed rtpmap is dropped with a warning and not kept among the other values, so encode
  // does not send it on.
  if (strcmp(field, "rtpmap") == 0) {
    SdpRtpMapAttribute rtpmap;
    if (rtpmap.decode(Data(value)))
      mRtpMaps.push_back(rtpmap);
    else
      ZLOG(zllWarning, "Malformed rtpmap attribute ignored: %s", value ? value : "");
    return;
  }
  mValues.emplace_back(Data(field), Data(value));
}

void SdpAttributes::encode(Data& out) const {
  // Attributes are written by kind and not in the order received: all rtpmaps, then the other
  // values in their own order, then the flags. If several direction flags were set, each gets its
  // line.
  for (const SdpRtpMapAttribute& r : mRtpMaps) r.encode(out);
  for (const ValueAttribute& v : mValues) v.encode(out);
  if (mSendOnly) out += "a=sendonly\r\n";
  if (mRecvOnly) out += "a=recvonly\r\n";
  if (mSendRecv) out += "a=sendrecv\r\n";
  if (mInactive) out += "a=inactive\r\n";
}

// ---------------------------------------------------------------- media

SdpMedia::SdpMedia(const SdpMedia& other)
    : mMediaType(other.mMediaType),
      mMediaTypeText(other.mMediaTypeText),
      mPort(other.mPort),
      mNumPorts(other.mNumPorts),
      mTransport(other.mTransport),
      mFormats(other.mFormats),
      mConnection(CopyOf(other.mConnection)),
      mAttributes(CopyOf(other.mAttributes)) {}

SdpMedia& SdpMedia::operator=(const SdpMedia& other) {
  if (this != &other) {
    // The copy is made in full before any member changes, so an exception while copying leaves
    // this object intact. The old contents go with copy at the end of the block.
    SdpMedia copy(other);
    std::swap(mMediaType, copy.mMediaType);
    std::swap(mMediaTypeText, copy.mMediaTypeText);
    mPort = copy.mPort;
    mNumPorts = copy.mNumPorts;
    std::swap(mTransport, copy.mTransport);
    std::swap(mFormats, copy.mFormats);
    std::swap(mConnection, copy.mConnection);
    std::swap(mAttributes, copy.mAttributes);
  }
  return *this;
}

void SdpMedia::setMediaType(SdpMediaType type) {
  mMediaType = type;
  // The text has to follow the type, because encode writes the text and never looks at the type.
  mMediaTypeText = "unknown";
  for (const auto& m : kMediaTypes)
    if (m.type == type) mMediaTypeText = m.text;
}

std::vector<int> SdpMedia::getFormatList() const {
  std::vector<int> out;
  for (const Data& f : mFormats) {
    int n = 0;
    // Formats that are not numbers up to 127 are left out here but stay in mFormats, so encode
    // still writes them. The order is kept, and callers taking the first usable format depend on
    // it.
    if (Number(f.c_str(), 127, n)) out.push_back(n);
  }
  return out;
}

// The new copy is made before the old one is released, so passing the media's own connection works
// too.
void SdpMedia::setConnection(const SdpConnection& connection) { mConnection.reset(new SdpConnection(connection)); }

void SdpMedia::encode(Data& out) const {
  out += "m=";
  out += mMediaTypeText;
  out += " ";
  out += Data(mPort);
  // The port count is optional: port 5004 with a count of 2 gives "5004/2", and a count of 0
  // writes the port alone.
  if (mNumPorts > 0) {
    out += "/";
    out += Data(mNumPorts);
  }
  out += " ";
  out += mTransport;
  for (const Data& f : mFormats) {
    out += " ";
    out += f;
  }
  out += kCRLF;
  // The c= line has to come before the a= lines of the same media, as the SDP grammar orders them.
  if (mConnection) mConnection->encode(out);
  if (mAttributes) mAttributes->encode(out);
}

// ---------------------------------------------------------------- session

SdpSession::SdpSession(const SdpSession& other)
    : mValid(other.mValid),
      mUserName(other.mUserName),
      mSessionId(other.mSessionId),
      mVersion(other.mVersion),
      mAddressType(other.mAddressType),
      mAddress(other.mAddress),
      mSessionName(other.mSessionName),
      mConnection(CopyOf(other.mConnection)),
      mStartTime(other.mStartTime),
      mStopTime(other.mStopTime),
      mAttributes(CopyOf(other.mAttributes)),
      mTelephoneEvent(other.mTelephoneEvent) {
  // Each media is cloned, so changing one session's media leaves the other's alone.
  for (const auto& m : other.mMedia) mMedia.emplace_back(new SdpMedia(*m));
}

SdpSession& SdpSession::operator=(const SdpSession& other) {
  if (this != &other) {
    // Copy and swap as in SdpMedia. A member added to the class has to be added to this list and
    // to the copy constructor, or assignment and clear will miss it.
    SdpSession copy(other);
    std::swap(mValid, copy.mValid);
    std::swap(mUserName, copy.mUserName);
    std::swap(mSessionId, copy.mSessionId);
    std::swap(mVersion, copy.mVersion);
    std::swap(mAddressType, copy.mAddressType);
    std::swap(mAddress, copy.mAddress);
    std::swap(mSessionName, copy.mSessionName);
    std::swap(mConnection, copy.mConnection);
    std::swap(mStartTime, copy.mStartTime);
    std::swap(mStopTime, copy.mStopTime);
    std::swap(mAttributes, copy.mAttributes);
    std::swap(mMedia, copy.mMedia);
    std::swap(mTelephoneEvent, copy.mTelephoneEvent);
  }
  return *this;
}

void SdpSession::setConnection(const SdpConnection& connection) {
  mConnection.reset(new SdpConnection(connection));
}

// Assigning a fresh session resets every member, including the recorded telephone-event number.
void SdpSession::clear() { *this = SdpSession(); }

SdpDirection SdpSession::getDirection() const {
  const SdpAttributes* media = mMedia.empty() ? nullptr : mMedia[0]->getMediaAttributes();
  // The first media outranks the session level: with sendrecv on the media and sendonly on the
  // session the result is SdpSendRecv. Later media are not looked at.
  for (const SdpAttributes* a : {media, static_cast<const SdpAttributes*>(mAttributes.get())}) {
    if (!a) continue;
    if (a->getsendonly()) return SdpSendOnly;
    if (a->getrecvonly()) return SdpRecvOnly;
    if (a->getinactive()) return SdpInactive;
    if (a->getsendrecv()) return SdpSendRecv;
  }
  // Without any direction attribute SDP means both ways.
  return SdpSendRecv;
}

bool SdpSession::isHold() const {
  // The older way of putting a call on hold: an all-zero address in the session's c= line,
  // whatever the direction attributes say.
  if (mConnection && mConnection->getUnicast() == "0.0.0.0") return true;
  const SdpDirection direction = getDirection();
  // Send-only from the other side means that it does not listen, so it counts as hold just as
  // inactive does.
  return direction == SdpSendOnly || direction == SdpInactive;
}

namespace {

// The c= line pos_media (-1: the session) of a parsed message, or NULL.
std::unique_ptr<SdpConnection> ParsedConnection(sdp_message_t* sdp, int media) {
  // Only the first c= line of the given level is taken. Without one, or without an address in it,
  // the result is NULL and the level has no connection.
  sdp_connection_t* c = sdp_message_connection_get(sdp, media, 0);
  if (!c || !c->c_addr) return nullptr;
  std::unique_ptr<SdpConnection> out(new SdpConnection(Data(c->c_addr)));
  out->setAddressType(AddressType(c->c_addrtype));
  out->setMulticast(Data(c->c_addr_multicast_ttl), Data(c->c_addr_multicast_int));
  return out;
}

void ParsedAttributes(sdp_message_t* sdp, int media, std::unique_ptr<SdpAttributes>& out) {
  for (int i = 0;; i++) {
    sdp_attribute_t* a = sdp_message_attribute_get(sdp, media, i);
    if (!a) break;
    // Created on the first attribute only, so a level without a= lines keeps a NULL pointer, which
    // encode and getDirection test for.
    if (!out) out.reset(new SdpAttributes);
    out->decodeLine(a->a_att_field, a->a_att_value);
  }
}

// The parser hands out NULL for a field that is absent; this makes it an empty text.
const char* Text(const char* s) { return s ? s : ""; }

}  // namespace

namespace {

// Every line ended by CRLF: the osip2 parser reads past the end of a text
// whose last media line ends with a bare LF.
std::string Lines(const char* text) {
  std::string out;
  for (const char* p = text; *p; p++) {
    // The CR of a CRLF pair is skipped and its LF then writes both characters, so a pair is not
    // doubled. A lone CR or LF also becomes a pair: "a\nb" gives "a\r\nb\r\n".
    if (*p == '\r' && p[1] == '\n') continue;
    if (*p == '\n' || *p == '\r') {
      out += "\r\n";
    } else {
      out += *p;
    }
  }
  // Closes a last line that came without an ending. An empty text stays empty.
  if (!out.empty() && out.back() != '\n') out += "\r\n";
  return out;
}

}  // namespace

bool SdpSession::decode(const Data& text) {
  // Cleared before parsing and again on failure, so a false result leaves an empty session and
  // never parts of an old or half-read one.
  clear();
  sdp_message_t* sdp = nullptr;
  if (sdp_message_init(&sdp) != 0) return false;
  const std::string lines = Lines(text.c_str());
  // Parsing alone is not enough: the version and the origin address have to be present as well.
  bool ok = sdp_message_parse(sdp, lines.c_str()) == 0 && sdp_message_v_version_get(sdp) &&
            sdp_message_o_addr_get(sdp);
  if (ok) {
    mUserName = Text(sdp_message_o_username_get(sdp));
    mSessionId = Text(sdp_message_o_sess_id_get(sdp));
    mVersion = Text(sdp_message_o_sess_version_get(sdp));
    mAddressType = AddressType(sdp_message_o_addrtype_get(sdp));
    mAddress = Text(sdp_message_o_addr_get(sdp));
    mSessionName = Text(sdp_message_s_name_get(sdp));
    mConnection = ParsedConnection(sdp, -1);
    // Without a t= line the default times stay in place.
    if (sdp_message_t_start_time_get(sdp, 0)) {
      mStartTime = Text(sdp_message_t_start_time_get(sdp, 0));
      mStopTime = Text(sdp_message_t_stop_time_get(sdp, 0));
    }
    ParsedAttributes(sdp, -1, mAttributes);
    for (int i = 0; ok && sdp_message_m_media_get(sdp, i); i++) {
      std::unique_ptr<SdpMedia> m(new SdpMedia);
      const char* type = sdp_message_m_media_get(sdp, i);
      m->mMediaType = MediaTypeUnknown;
      // The text is kept even when no type matches, so an unknown media is written back under its
      // own name.
      m->mMediaTypeText = type;
      for (const auto& t : kMediaTypes)
        if (strcmp(type, t.text) == 0) m->mMediaType = t.type;
      // A port that is no number up to 65535, such as 70000, fails the whole description. The loop
      // then ends through ok, and clear removes the media already added.
      ok = Number(sdp_message_m_port_get(sdp, i), 65535, m->mPort);
      const char* count = sdp_message_m_number_of_port_get(sdp, i);
      if (ok && count) ok = Number(count, 65535, m->mNumPorts);
      m->mTransport = Text(sdp_message_m_proto_get(sdp, i));
      for (int j = 0; const char* f = sdp_message_m_payload_get(sdp, i, j); j++) m->mFormats.push_back(Data(f));
      m->mConnection = ParsedConnection(sdp, i);
      ParsedAttributes(sdp, i, m->mAttributes);
      mMedia.push_back(std::move(m));
    }
  }
  // Freed on success and failure alike, and only here, since the texts read above belong to the
  // parsed message and have to be copied out first.
  sdp_message_free(sdp);
  if (!ok) {
    clear();
    return false;
  }
  mValid = true;
  return true;
}

Data SdpSession::encode() const {
  Data out(512, true);
  // SDP fixes the order of the lines: version, origin, name, connection, times, session
  // attributes, then the media. Moving one of these blocks gives a text that strict parsers
  // refuse.
  out += "v=0\r\no=";
  out += mUserName;
  out += " ";
  out += mSessionId;
  out += " ";
  out += mVersion;
  out += " IN ";
  out += AddressTypeText(mAddressType);
  out += " ";
  out += mAddress;
  out += "\r\ns=";
  // The s= line may not be empty, so a session without a name is sent as "-".
  out += mSessionName.length() ? mSessionName : Data("-");
  out += kCRLF;
  if (mConnection) mConnection->encode(out);
  out += "t=";
  out += mStartTime;
  out += " ";
  out += mStopTime;
  out += kCRLF;
  if (mAttributes) mAttributes->encode(out);
  for (const auto& m : mMedia) m->encode(out);
  return out;
}
