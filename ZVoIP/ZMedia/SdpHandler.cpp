// SDP offer and answer (see SdpHandler.h).
#include "SdpHandler.h"

#include <stdio.h>
#include <string.h>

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

const char kIlbc[] = "iLBC";
const int kIlbcMode = 30;

SdpMedia* NewAudioMedia(int port) {
  SdpMedia* media = new SdpMedia;
  media->clearFormatList();
  media->setMediaType(MediaTypeAudio);
  media->setPort(port);
  media->setMediaAttributes(new SdpAttributes);
  return media;
}

}  // namespace

void SdpHandler::setFormatParameters(SdpMedia& media) {
  SdpAttributes* attributes = media.getMediaAttributes();
  if (!attributes) return;
  const std::vector<SdpRtpMapAttribute> rtpmaps = attributes->getRtpMapList();
  for (const SdpRtpMapAttribute& r : rtpmaps) {
    if (!isEqualNoCase(r.getEncodingName(), kIlbc)) continue;
    char value[32];
    snprintf(value, sizeof value, "%d mode=%d", r.getPayloadType(), kIlbcMode);
    attributes->addValueAttribute(ValueAttribute("fmtp", value));
  }
}

int SdpHandler::ilbcMode(const SdpMedia& media, int number) {
  const SdpAttributes* attributes = media.getMediaAttributes();
  if (!attributes) return kIlbcMode;
  for (const ValueAttribute& v : attributes->getValueAttributes()) {
    if (!isEqualNoCase(v.getAttribute(), "fmtp")) continue;
    // "<number> mode=<mode>", other parameters before or after it.
    const char* text = v.getValue().c_str();
    int format = -1, used = 0;
    if (sscanf(text, "%d%n", &format, &used) != 1 || format != number) continue;
    for (const char* at = text + used; (at = strstr(at, "mode=")) != nullptr; at += 5) {
      if (at != text + used && at[-1] != ' ' && at[-1] != ';') continue;
      int mode = 0;
      if (sscanf(at + 5, "%d", &mode) == 1 && (mode == 20 || mode == 30)) return mode;
    }
  }
  return kIlbcMode;
}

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
      // Modes that differ give 30 ms on both sides (RFC 3952): what is
      // sent and answered.
      if (adaptor->getType() == ILBC && ilbcMode(*m, number) != kIlbcMode)
        ZLOG(zllTrace, "iLBC under %d: the peer asks for mode %d, mode %d used", number, ilbcMode(*m, number),
             kIlbcMode);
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
