// SDP session descriptions (RFC 2327): session, media, connection and
// attribute objects, read from text by the osip2 SDP parser and written
// back in RFC order (v, o, s, c, t, a, then m, c, a a media). Encoding is
// deterministic: the same description gives the same bytes.
#pragma once

#include <memory>
#include <vector>

#include "Data.h"

enum SdpAddressType { SdpAddressTypeIP4, SdpAddressTypeIP6 };

// Which way a media flows (RFC 3264 section 5.1).
enum SdpDirection { SdpSendRecv, SdpSendOnly, SdpRecvOnly, SdpInactive };

enum SdpMediaType {
  MediaTypeUnknown,
  MediaTypeAudio,
  MediaTypeVideo,
  MediaTypeApplication,
  MediaTypeData,
  MediaTypeControl,
  MediaTypeImage,
};

// c= : network type IN, an address type and an address (with the
// multicast TTL and address count when given).
class SdpConnection {
 public:
  SdpConnection() = default;
  explicit SdpConnection(const Data& address);

  void setUnicast(const Data& address) { mAddress = address; }
  const Data& getUnicast() const { return mAddress; }
  void setAddressType(SdpAddressType type) { mAddressType = type; }
  SdpAddressType getAddressType() const { return mAddressType; }
  const Data& getNetworkType() const { return mNetworkType; }
  // The TTL and address count of a multicast address (empty: none).
  void setMulticast(const Data& ttl, const Data& count) {
    mMulticastTtl = ttl;
    mMulticastCount = count;
  }

  void encode(Data& out) const;

 private:
  Data mNetworkType = "IN";
  SdpAddressType mAddressType = SdpAddressTypeIP4;
  Data mAddress;
  Data mMulticastTtl;    // empty when not given
  Data mMulticastCount;  // empty when not given
};

// a=rtpmap:<payload type> <encoding name>/<clock rate>[/<parameters>]
class SdpRtpMapAttribute {
 public:
  void setPayloadType(int type) { mPayloadType = type; }
  int getPayloadType() const { return mPayloadType; }
  void setEncodingName(const Data& name) { mEncodingName = name; }
  const Data& getEncodingName() const { return mEncodingName; }
  void setClockRate(int rate) { mClockRate = rate; }
  int getClockRate() const { return mClockRate; }
  void setEncodingParms(const Data& parms) { mParms = parms; }
  const Data& getEncodingParms() const { return mParms; }

  // The value after "rtpmap:"; false (nothing changed) when it is not
  // "<0..127> <name>/<rate>[/<parameters>]".
  bool decode(const Data& value);
  void encode(Data& out) const;

 private:
  int mPayloadType = 0;
  Data mEncodingName;
  int mClockRate = 8000;
  Data mParms;
};

// a=<attribute>[:<value>] other than rtpmap and the direction flags.
class ValueAttribute {
 public:
  ValueAttribute() = default;
  ValueAttribute(const Data& attribute, const Data& value) : mAttribute(attribute), mValue(value) {}
  void setAttribute(const Data& attribute) { mAttribute = attribute; }
  const Data& getAttribute() const { return mAttribute; }
  void setValue(const Data& value) { mValue = value; }
  const Data& getValue() const { return mValue; }

  void encode(Data& out) const;

 private:
  Data mAttribute;
  Data mValue;
};

// The a= lines of a media or of the session: rtpmaps, value attributes,
// then the direction flags.
class SdpAttributes {
 public:
  void setsendonly(bool on = true) { mSendOnly = on; }
  bool getsendonly() const { return mSendOnly; }
  void setrecvonly(bool on = true) { mRecvOnly = on; }
  bool getrecvonly() const { return mRecvOnly; }
  void setsendrecv(bool on = true) { mSendRecv = on; }
  bool getsendrecv() const { return mSendRecv; }
  void setinactive(bool on = true) { mInactive = on; }
  bool getinactive() const { return mInactive; }
  // Clears all four flags.
  void clearDirection() { mSendOnly = mRecvOnly = mSendRecv = mInactive = false; }

  void addRtpMap(const SdpRtpMapAttribute& rtpmap) { mRtpMaps.push_back(rtpmap); }
  const std::vector<SdpRtpMapAttribute>& getRtpMapList() const { return mRtpMaps; }
  void addValueAttribute(const ValueAttribute& attribute) { mValues.push_back(attribute); }
  const std::vector<ValueAttribute>& getValueAttributes() const { return mValues; }
  void flushValueAttributes() { mValues.clear(); }

  // One "a=" line's field and value (value null when it has none).
  void decodeLine(const char* field, const char* value);
  void encode(Data& out) const;

 private:
  std::vector<SdpRtpMapAttribute> mRtpMaps;
  std::vector<ValueAttribute> mValues;
  bool mSendOnly = false;
  bool mRecvOnly = false;
  bool mSendRecv = false;
  bool mInactive = false;
};

// m= : media type, port (and port count), transport and formats, with its
// own connection and attributes when it has them.
class SdpMedia {
 public:
  SdpMedia() = default;
  SdpMedia(const SdpMedia& other);
  SdpMedia& operator=(const SdpMedia& other);

  void setMediaType(SdpMediaType type);
  SdpMediaType getMediaType() const { return mMediaType; }
  const Data& getMediaTypeString() const { return mMediaTypeText; }
  void setPort(int port) { mPort = port; }
  int getPort() const { return mPort; }
  void setNumPorts(int count) { mNumPorts = count; }
  int getNumPorts() const { return mNumPorts; }
  void setTransportType(const Data& transport) { mTransport = transport; }
  const Data& getTransportType() const { return mTransport; }

  // The formats as texts, and those that are payload numbers.
  const std::vector<Data>& getStringFormatList() const { return mFormats; }
  std::vector<int> getFormatList() const;
  void addFormat(int payloadType) { mFormats.push_back(Data(payloadType)); }
  void addStringFormat(const Data& format) { mFormats.push_back(format); }
  void clearFormatList() { mFormats.clear(); }

  // NULL when the media has none.
  const SdpConnection* getConnection() const { return mConnection.get(); }
  void setConnection(const SdpConnection& connection);
  SdpAttributes* getMediaAttributes() const { return mAttributes.get(); }
  // Takes attributes (NULL removes them).
  void setMediaAttributes(SdpAttributes* attributes) { mAttributes.reset(attributes); }

  void encode(Data& out) const;

 private:
  friend class SdpSession;
  SdpMediaType mMediaType = MediaTypeAudio;
  Data mMediaTypeText = "audio";
  int mPort = 0;
  int mNumPorts = 0;  // 0: not given
  Data mTransport = "RTP/AVP";
  std::vector<Data> mFormats;
  std::unique_ptr<SdpConnection> mConnection;
  std::unique_ptr<SdpAttributes> mAttributes;
};

class SdpSession {
 public:
  SdpSession() = default;
  SdpSession(const SdpSession& other);
  SdpSession& operator=(const SdpSession& other);

  // False when text is not an SDP description; the session is then empty
  // and not valid.
  bool decode(const Data& text);
  Data encode() const;

  bool isValid() const { return mValid; }
  void setValid(bool valid) { mValid = valid; }

  // o=
  void setUserName(const Data& name) { mUserName = name; }
  const Data& getUserName() const { return mUserName; }
  void setSessionId(const Data& id) { mSessionId = id; }
  const Data& getSessionId() const { return mSessionId; }
  void setVersion(const Data& version) { mVersion = version; }
  const Data& getVersion() const { return mVersion; }
  void setAddressType(SdpAddressType type) { mAddressType = type; }
  SdpAddressType getAddressType() const { return mAddressType; }
  void setAddress(const Data& address) { mAddress = address; }
  const Data& getAddress() const { return mAddress; }
  // s=
  void setSessionName(const Data& name) { mSessionName = name; }
  const Data& getSessionName() const { return mSessionName; }

  // c= of the session; NULL when it has none.
  const SdpConnection* getConnection() const { return mConnection.get(); }
  void setConnection(const SdpConnection& connection);
  // The direction of the first media: its own attribute, else the
  // session's; sendrecv when neither gives one.
  SdpDirection getDirection() const;
  // The offer holds the call: the session's c= address is "0.0.0.0" (RFC
  // 2543), whatever the direction, or the first media is sendonly or
  // inactive (RFC 3264 section 8.4).
  bool isHold() const;
  // Session-level a= lines; NULL when it has none.
  SdpAttributes* getAttribute() const { return mAttributes.get(); }

  const std::vector<std::unique_ptr<SdpMedia>>& getMediaList() const { return mMedia; }
  // Takes media.
  void addMedia(SdpMedia* media) { mMedia.emplace_back(media); }
  void flushMediaList() { mMedia.clear(); }

  // The telephone-event payload number recorded for the peer; -1: none.
  int getTelephoneEventType() const { return mTelephoneEvent; }
  void setTelephoneEventType(int type) { mTelephoneEvent = type; }

 private:
  void clear();

  bool mValid = false;
  Data mUserName = "-";
  Data mSessionId = "0";
  Data mVersion = "0";
  SdpAddressType mAddressType = SdpAddressTypeIP4;
  Data mAddress = "0.0.0.0";
  Data mSessionName = "-";
  std::unique_ptr<SdpConnection> mConnection;
  Data mStartTime = "0";
  Data mStopTime = "0";
  std::unique_ptr<SdpAttributes> mAttributes;
  std::vector<std::unique_ptr<SdpMedia>> mMedia;
  int mTelephoneEvent = -1;
};
