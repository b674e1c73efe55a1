// SDP offer and answer (see SdpHandler.h).
#include "SdpHandler.h"

#include <vector>

#include "MediaController.h"
#include "MediaSession.h"
#include "Sdp.h"
#include "zLog.h"

namespace Vocal {
namespace UA {

const char* const SdpHandler::SESSION_NAME = "Vocal-Media-Lib";

void SdpHandler::setHost(SdpSession& sdp, const Data& host) {
  SdpConnection connection(host);
  if (host.find(":") != Data::npos) {
    connection.setAddressType(SdpAddressTypeIP6);
    sdp.setAddressType(SdpAddressTypeIP6);
  }
  sdp.setConnection(connection);
  sdp.setAddress(host);
}

void SdpHandler::setMediaAttribute(SdpMedia& media, const CodecAdaptor& adaptor, int number) {
  media.addFormat(number);
  if (!media.getMediaAttributes()) media.setMediaAttributes(new SdpAttributes);
  SdpAttributes* attributes = media.getMediaAttributes();
  SdpRtpMapAttribute rtpmap;
  rtpmap.setPayloadType(number);
  rtpmap.setEncodingName(adaptor.getEncodingName());
  rtpmap.setClockRate(adaptor.getClockRate());
  attributes->addRtpMap(rtpmap);
  for (const auto& a : adaptor.getAttributes()) attributes->addValueAttribute(ValueAttribute(a.first, a.second));
}

namespace {

SdpMedia* NewAudioMedia(int port) {
  SdpMedia* media = new SdpMedia;
  media->clearFormatList();
  media->setMediaType(MediaTypeAudio);
  media->setPort(port);
  media->setMediaAttributes(new SdpAttributes);
  return media;
}

}  // namespace

void SdpHandler::setStandardSdp(SdpSession& sdp, const Data& host, int port, VSdpMode mode) {
  setHost(sdp, host);
  sdp.flushMediaList();
  const std::vector<CodecAdaptor*> codecs = MediaController::instance().getCapability().getSupportedAudioCodecs();
  if (!codecs.empty()) {
    SdpMedia* media = NewAudioMedia(port);
    if (mode == VSdpModeSendOnly) media->getMediaAttributes()->setsendonly();
    if (mode == VSdpModeRecvOnly) media->getMediaAttributes()->setrecvonly();
    for (CodecAdaptor* c : codecs) setMediaAttribute(*media, *c, c->getType());
    sdp.addMedia(media);
  }
  sdp.setSessionName(SESSION_NAME);
}

bool SdpHandler::negotiateSdp(SdpSession& local, const Data& host, int port, SdpSession& remote) {
  setHost(local, host);
  const MediaCapability& table = MediaController::instance().getCapability();
  struct Entry {
    CodecAdaptor* adaptor;
    int number;  // on the wire
  };
  std::vector<Entry> answer;
  int eventOnly = 0;
  for (const auto& m : remote.getMediaList()) {
    if (m->getMediaType() != MediaTypeAudio) continue;
    for (int number : m->getFormatList()) {
      int type = number;
      if (!table.isSupported(number, remote, type)) continue;
      CodecAdaptor* adaptor = table.getCodec(type);
      if (!adaptor) continue;
      // A dynamic codec keeps the offer's number; telephone-event the one
      // recorded for the peer.
      int wire = type < 96 ? type : number;
      if (adaptor->getType() == TEL_EVENT) wire = remote.getTelephoneEventType();
      answer.push_back({adaptor, wire});
      if (adaptor->IsEventOnly()) eventOnly++;
    }
  }
  if ((int)answer.size() <= eventOnly) {
    ZLOG(zllError, "Can not support any of the codecs in the offer.");
    return false;
  }
  local.flushMediaList();
  SdpMedia* media = NewAudioMedia(port);
  local.setTelephoneEventType(remote.getTelephoneEventType());
  for (const Entry& e : answer) setMediaAttribute(*media, *e.adaptor, e.number);
  local.addMedia(media);
  local.setSessionName(SESSION_NAME);
  return true;
}

bool SdpHandler::checkType(const SdpSession& remote, int number, const Data& name) {
  const auto& media = remote.getMediaList();
  if (media.empty()) {
    ZLOG(zllError, "did not find any media lists");
    return false;
  }
  if (media.size() > 1) ZLOG(zllWarning, "Found %d media descriptors. Only using first one!", (int)media.size());
  const SdpAttributes* attributes = media.front()->getMediaAttributes();
  if (!attributes) {
    ZLOG(zllTrace, "No Media Attribute");
    return false;
  }
  for (const SdpRtpMapAttribute& r : attributes->getRtpMapList())
    if (r.getPayloadType() == number && isEqualNoCase(r.getEncodingName(), name)) return true;
  return false;
}

}  // namespace UA
}  // namespace Vocal
