// Media session and RTP adaptor (see MediaSession.h).
#include "MediaSession.h"

#include <stdio.h>

#include <algorithm>

#include "MediaController.h"
#include "RtpReceiver.h"
#include "RtpSession.h"
#include "Sdp.h"
#include "SdpHandler.h"
#include "UdpStack.h"
#include "zLog.h"

namespace Vocal {
namespace UA {

namespace {

// These codecs encode whole frames, so an encoder can be left holding part of one. sendAudioToIp
// lets a zero-length flush through for these types alone.
bool IsFrameCodec(VCodecType type) { return type == GSM || type == G729 || type == ILBC; }

// RFC 2833 event code of a digit, -1 for other characters.
int DigitEvent(char digit) {
  // The tests run in code order, so '7' gives 7, '#' gives 11 and 'C' gives 12 + 2 = 14.
  // Lower-case letters fall through to -1, which sendDTMF turns into false.
  if (digit >= '0' && digit <= '9') return digit - '0';
  if (digit == '*') return 10;
  if (digit == '#') return 11;
  if (digit >= 'A' && digit <= 'D') return 12 + digit - 'A';
  return -1;
}

}  // namespace

Adaptor::~Adaptor() {}

// ---------------------------------------------------------------- RTP adaptor

void MediaRtpSession::MDTMFInterface::sendDTMF(int event, int) { mOwner->recvDTMF(event); }

MediaRtpSession::MediaRtpSession(const NetworkRes& local, const NetworkRes& remote, CodecAdaptor* codec,
                                 int payloadType, MediaSession* session, int telephoneEventType)
    : mCodec(codec),
      mPayloadType(payloadType),
      mSession(session),
      mTelephoneEventType(telephoneEventType),
      mLocal(new NetworkRes(local.getHost(), local.getPort())),
      mRemote(new NetworkRes(remote.getHost(), remote.getPort())) {
  const RtpPayloadType d = (RtpPayloadType)payloadType;
  const int localPort = mLocal->getPort();
  const int remotePort = mRemote->getPort();
  // RTCP takes the port above RTP on both sides, 5004 giving 5005. A port of 0 stays 0 instead of
  // becoming 1.
  mRtp.reset(new RtpSession(mRemote->getHost().c_str(), remotePort, localPort, remotePort ? remotePort + 1 : 0,
                            localPort ? localPort + 1 : 0, d, d, 0));
  if (RtpReceiver* receiver = mRtp->getRtpRecv()) {
    // Only the dynamic range 96 to 127 counts as negotiated. Otherwise the receiver still listens
    // on the default event type, while sinkData refuses to send digits.
    const bool negotiated = telephoneEventType >= 96 && telephoneEventType <= 127;
    receiver->setEventPayloadType(negotiated ? (RtpPayloadType)telephoneEventType : rtpPayloadDTMF_RFC2833);
  } else {
    ZLOG(zllError, "rtpStack==0");
  }
  mDTMF.reset(new MDTMFInterface(this));
  mRtp->setDTMFInterface(mDTMF.get());
  mRtp->setMarkerOnce();

  const MediaController& mc = MediaController::instance();
  const int ip = mc.getIpPacketSize();
  const int tdm = mc.getTdmPacketSize();
  // Sizes are worked out at 8 samples a millisecond. With 20 ms, G.711 gives 160 one-byte samples
  // and DVI4 gives 20 * 4 + 4 = 84 bytes for 160 samples.
  int netBytes = 0, step = 0, apiSamples = 0, apiBytes = 0;
  switch (codec->getType()) {
    case G711U:
    case G711A:
      netBytes = step = ip * 8;
      apiSamples = apiBytes = tdm * 8;
      break;
    case DVI4:
      netBytes = apiBytes = tdm * 4 + 4;
      step = apiSamples = tdm * 8;
      break;
    case GSM: {
      // Whole 20 ms frames only: 40 ms gives 2 frames (66 bytes, 320 samples), 30 ms rounds down
      // to 1, and anything under 20 ms is raised to 1 so that the sizes never become zero.
      const int n = ip / 20 > 0 ? ip / 20 : 1;
      netBytes = apiBytes = 33 * n;
      step = apiSamples = 160 * n;
      break;
    }
    // Fixed at 20 bytes for 160 samples whatever the configured packet sizes are; iLBC below is
    // likewise fixed at 50 bytes for 240 samples.
    case G729:
      netBytes = apiBytes = 20;
      step = apiSamples = 160;
      break;
    default:  // iLBC
      netBytes = apiBytes = 50;
      step = apiSamples = 240;
      break;
  }
  mRtp->setNetworkFormat(d, step, step, netBytes);
  mRtp->setApiFormat(d, apiSamples, apiBytes);
}

MediaRtpSession::~MediaRtpSession() {
  // Raising the flag first makes recvDTMF drop any event reported while the RTP session is being
  // destroyed.
  if (!mShutdown.load()) shutdown();
  // The RTP session (and its sockets) before the interface it reports to.
  mRtp.reset();
  mDTMF.reset();
}

Data MediaRtpSession::description() const {
  char text[160];
  // snprintf cuts the text at 159 characters, so a long host name shortens the description and
  // does not overrun the array.
  snprintf(text, sizeof text, "%s:%d->%s:%d", mLocal->getHost().c_str(), mLocal->getPort(),
           mRemote->getHost().c_str(), mRemote->getPort());
  return Data(text);
}

// Only raises the flag. The RTP session lives on until the destructor, so a sinkData call that
// comes later finds a valid object and gets SHUT_DOWN.
void MediaRtpSession::shutdown() { mShutdown.store(true); }

bool MediaRtpSession::isSessionReady() const {
  return mRtp && mRtp->getRtpRecv() && mRtp->getRtpRecv()->isReady();
}

void MediaRtpSession::setMode(VSdpMode mode) {
  // Any other value leaves the session state as it was.
  switch (mode) {
    case VSdpModeSendOnly:
      mRtp->setSessionState(rtp_session_sendonly);
      break;
    case VSdpModeRecvOnly:
      mRtp->setSessionState(rtp_session_recvonly);
      break;
    case VSdpModeSendRecv:
      mRtp->setSessionState(rtp_session_sendrecv);
      break;
  }
}

void MediaRtpSession::start() {
  const RtpSessionState state = mRtp->getSessionState();
  // Acts once, and only in a receiving state. A send-only start leaves mStreaming false, so a
  // later change to send-receive still empties the network side.
  if (mStreaming || (state != rtp_session_recvonly && state != rtp_session_sendrecv)) return;
  mStreaming = true;
  if (RtpReceiver* receiver = mRtp->getRtpRecv()) receiver->emptyNetwork();
}

int MediaRtpSession::sinkData(const char* data, int length, VCodecType codec) {
  // Shutdown is tested before the direction, so a closed session reports SHUT_DOWN whatever its
  // state. Digits and audio both have to pass these two checks.
  if (mShutdown.load()) return SHUT_DOWN;
  const RtpSessionState state = mRtp->getSessionState();
  if (state != rtp_session_sendonly && state != rtp_session_sendrecv) return WRONG_STATE;
  if (codec == TEL_EVENT) {
    if (mTelephoneEventType < 96 || mTelephoneEventType > 127) {
      ZLOG(zllWarning, "No telephone-event type negotiated: digit not sent");
      return SEND_FAILED;
    }
    // For TEL_EVENT the data is not audio: its first byte is the event code, so an empty block is
    // refused.
    if (length < 1 || mRtp->transmitEvent((unsigned char)data[0], (RtpPayloadType)mTelephoneEventType) != 0)
      return SEND_FAILED;
    return SENT;
  }
  return mRtp->transmitRaw(data, length) < 0 ? SEND_FAILED : SENT;
}

void MediaRtpSession::getData(RtpPacket** packet) {
  const RtpSessionState state = mRtp->getSessionState();
  if (state == rtp_session_undefined) {
    ZLOG(zllError, "Session state undefined, returning");
    return;
  }
  // In a send-only state *packet is left alone, so the caller has to set it to NULL beforehand, as
  // getAudioFromIp does.
  if (state == rtp_session_recvonly || state == rtp_session_sendrecv) *packet = mRtp->receive();
}

void MediaRtpSession::recvDTMF(int event) {
  if (mShutdown.load()) return;
  mSession->recvDTMF(event);
}

// ---------------------------------------------------------------- session

MediaSession::MediaSession(NetworkRes* resource)
    : mResource(resource),
      mTdmCodec(MediaController::instance().getTdmCodec()),
      mBufferSize(std::max(MediaController::instance().getIpPacketSize(), 240) * 96),
      mToIp(new char[mBufferSize]),
      mFromIp(new char[mBufferSize]) {
  // Pairs with the release in tearDown and in the destructor. The resource is only borrowed and
  // must outlive the session.
  mResource->setBusy(true);
}

MediaSession::~MediaSession() {
  mResource->setBusy(false);
  delete mRtp;
}

bool MediaSession::negotiateSdp(SdpSession& local, SdpSession& remote) {
  // One adaptor for the life of the session: a second negotiation is refused and leaves the first
  // one running.
  if (mRtp) {
    ZLOG(zllError, "Already has a session, ignoring...");
    return false;
  }
  // This has to come first, because the codec search below reads the formats that the answer in
  // local ends up with.
  if (!SdpHandler::negotiateSdp(local, mResource->getHost(), mResource->getPort(), remote)) {
    ZLOG(zllError, "SDP negotiation failed");
    return false;
  }
  const MediaCapability& table = MediaController::instance().getCapability();
  // The session-level address is the fallback for media without a c= line of their own.
  const Data defaultAddress = remote.getConnection() ? remote.getConnection()->getUnicast() : Data();
  for (const auto& m : remote.getMediaList()) {
    const int remotePort = m->getPort();
    // The call's codec: the first answered format that is not an event.
    CodecAdaptor* codec = nullptr;
    int number = -1;
    for (const auto& l : local.getMediaList()) {
      if (l->getMediaType() != m->getMediaType()) continue;
      for (int n : l->getFormatList()) {
        CodecAdaptor* a = table.getCodecForFormat(*l, n);
        // An event-only format cannot carry voice, so it is passed over even when listed first.
        // With formats 101 (events) and 0, number becomes 0.
        if (a && !a->IsEventOnly()) {
          codec = a;
          number = n;
          break;
        }
      }
      break;
    }
    const Data address = m->getConnection() ? m->getConnection()->getUnicast() : defaultAddress;
    if (!address.length() || !codec) {
      ZLOG(zllError, "Media is not setup correctly");
      // A media without address or codec does not end the negotiation; the next one offered gets
      // its turn.
      continue;
    }
    MediaRtpSession* rtp = nullptr;
    try {
      rtp = new MediaRtpSession(*mResource, NetworkRes(address, remotePort), codec, number, this,
                                local.getTelephoneEventType());
    } catch (const UdpStackException& e) {
      ZLOG(zllError, "RTP session not built: %s", e.what());
      return false;
    }
    if (!rtp->isSessionReady()) {
      ZLOG(zllError, "RTP session on port %d not ready", mResource->getPort());
      // Not yet stored in mRtp, so it has to be deleted here. mRtp stays NULL after a failure, and
      // the other methods then do nothing.
      delete rtp;
      return false;
    }
    mRtp = rtp;
    return true;
  }
  return false;
}

void MediaSession::startSession(VSdpMode mode) {
  if (!mRtp) return;
  // The mode has to be set before start, which reads the resulting state to decide whether to
  // begin receiving.
  mRtp->setMode(mode);
  mRtp->start();
}

void MediaSession::sendAudioToIp(const char* bytes, int length, VCodecType codec) {
  if (!mRtp) return;
  // Cleared on each call, so the flag speaks for the latest block only and a caller flushing in a
  // loop can come to an end.
  myMorePending = false;
  CodecAdaptor* sessionCodec = mRtp->getCodec();
  const VCodecType type = sessionCodec->getType();
  if (length < 0) return;
  // The block is already in the session's codec and goes out as it is, without touching the codec
  // states.
  if (type == codec) {
    if (length > 0) mRtp->sinkData(bytes, length, codec);
    return;
  }
  // The first half takes the linear samples, the second the encoded ones. At 20 ms the buffer is
  // 240 * 96 = 23040 bytes, so a half is 11520 and the largest block is 2880 bytes.
  const int half = mBufferSize / 2;
  char* linear = mToIp.get();
  char* encoded = linear + half;
  int linearLength = 0;
  if (length == 0) {
    // Sample-by-sample codecs hold nothing back, so there is nothing to flush.
    if (!IsFrameCodec(type)) return;
  } else {
    if (4 * length > half) {
      ZLOG(zllError, "TDM block of %d bytes refused: room for %d", length, half / 4);
      return;
    }
    linearLength = 4 * length;
    if (mTdmCodec->decode(bytes, length, linear, linearLength, &mStates) != 0) return;
  }
  int encodedLength = half;
  const int result = sessionCodec->encode(linear, linearLength, encoded, encodedLength, &mStates);
  // A length of zero is no error: the encoder may have kept the samples for a frame that is not
  // full yet.
  if (result < 0 || encodedLength <= 0) return;
  if (result == 1) myMorePending = true;
  mRtp->sinkData(encoded, encodedLength, type);
}

void MediaSession::getAudioFromIp(RtpPacket** packet, char** bytes, int* length, VCodecType codec) {
  if (!mRtp) return;
  RtpPacket* p = nullptr;
  mRtp->getData(&p);
  if (!p) return;
  *packet = p;
  *bytes = p->getPayloadLoc();
  *length = p->getPayloadUsage();
  const int usage = p->getPayloadUsage();
  const int type = p->getPayloadType();
  CodecAdaptor* decoder = nullptr;
  // The table is keyed by codec type, not by wire number. iLBC is type 98 there but may be
  // negotiated as 97, so the call's own number has to select the session's codec.
  if (mRtp->getCodec()->getType() != codec && type == mRtp->getPayloadType())
    decoder = mRtp->getCodec();
  else
    decoder = MediaController::instance().getCapability().getCodec(type);
  if (!decoder) return;  // the raw payload
  char* out = mFromIp.get();
  // Room for 20 output bytes per payload byte. The tightest case, G.729, needs 16: 20 bytes become
  // 160 samples, or 320 bytes, and 400 are allowed.
  int decoded = std::min(usage * 20, mBufferSize);
  // On failure the length is 0 but *packet is already set, so the caller still has to delete it.
  if (decoder->decode(p->getPayloadLoc(), usage, out, decoded, &mStates) != 0) {
    *length = 0;
    return;
  }
  // Two linear bytes become one A-law byte, so the result fits in half the space and can be
  // written over its own input.
  int encoded = decoded / 2;
  if (mTdmCodec->encode(out, decoded, out, encoded, &mStates) != 0) {
    *length = 0;
    return;
  }
  *bytes = out;
  *length = encoded;
}

bool MediaSession::sendDTMF(char digit) {
  if (!mRtp) return false;
  const int event = DigitEvent(digit);
  if (event < 0) return false;
  // sinkData reads the event code from a one-byte block, so the code itself is passed and not the
  // digit character.
  const char code = (char)event;
  return mRtp->sinkData(&code, 1, TEL_EVENT) == MediaRtpSession::SENT;
}

void MediaSession::recvDTMF(int event) {
  // The pointer is loaded once, so the test and the call use the same owner even if tearDown
  // clears it in between.
  if (MediaSessionOwner* owner = mOwner.load()) owner->recvDTMF(event);
}

bool MediaSession::tearDown() {
  // The owner goes first, so that digits arriving during the rest of the teardown no longer reach
  // the call. The adaptor itself is deleted by the destructor.
  mOwner.store(nullptr);
  if (mRtp) mRtp->shutdown();
  mResource->setBusy(false);
  return true;
}

}  // namespace UA
}  // namespace Vocal
