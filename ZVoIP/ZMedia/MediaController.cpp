// Media controller, codec table and port pool (see MediaController.h).
#include "MediaController.h"

#include <stdio.h>
#include <stdlib.h>

#include <algorithm>

#include "MediaSession.h"
#include "Sdp.h"
#include "SdpHandler.h"
#include "ZHostSystem.h"
#include "zLog.h"

// Packet sizes in milliseconds, kept as text. They are read by MediaController::initialise, so a
// change takes effect only at its next call.
char g_ipAudioPacketSize[32] = "20";
char g_tdmAudioPacketSize[32] = "20";

void setAudioPacketSizes(int ipMs, int tdmMs) {
  snprintf(g_ipAudioPacketSize, sizeof g_ipAudioPacketSize, "%i", ipMs);
  snprintf(g_tdmAudioPacketSize, sizeof g_tdmAudioPacketSize, "%i", tdmMs);
}

namespace Vocal {
namespace UA {

namespace {

// Holds a host mutex for the length of a scope, so early returns release it too. The users below
// first make sure that the mutex exists.
class Locked {
 public:
  explicit Locked(void* mutex) : mMutex(mutex) { ZHostSystem::EnterLocalMutex(mMutex); }
  ~Locked() { ZHostSystem::LeaveLocalMutex(mMutex); }
  Locked(const Locked&) = delete;
  Locked& operator=(const Locked&) = delete;

 private:
  void* mMutex;
};

// An adaptor of the table by payload type, with its SDP description.
CodecAdaptor* NewCodec(int type, int priority) {
  CodecAdaptor* a = nullptr;
  // The default for the sample-by-sample codecs. Frame codecs replace it with the length of their
  // frame: 160 samples at 8000 Hz are 20 ms, 240 are 30 ms.
  const char* ptime = "24";
  switch (type) {
    case G711U:
      a = new CodecG711U(priority);
      a->setEncodingName("PCMU");
      break;
    case GSM:
      a = new CodecGSM(priority);
      a->setEncodingName("GSM");
      ptime = "20";
      break;
    case DVI4:
      a = new CodecDVI4(priority);
      a->setEncodingName("DVI4");
      break;
    case G711A:
      a = new CodecG711A(priority);
      a->setEncodingName("PCMA");
      break;
    case G729:
      a = new CodecG729(priority);
      a->setEncodingName("G729");
      ptime = "20";
      break;
    case ILBC:
      a = new CodeciLBC(priority);
      a->setEncodingName("iLBC");
      ptime = "30";
      break;
    default:
      // Unknown types give null, which addCodec ignores, so a bad entry in the configured list is
      // skipped. TEL_EVENT is not made here either; initialise adds it itself.
      return nullptr;
  }
  a->setClockRate(8000);
  a->addAttribute("ptime", ptime);
  return a;
}

}  // namespace

NetworkRes::~NetworkRes() {}

// ---------------------------------------------------------------- codec table

MediaCapability::~MediaCapability() { clear(); }

// The table owns its adaptors: pointers got from getCodec or the lists are invalid after this.
void MediaCapability::clear() {
  for (auto& c : mCodecs) delete c.second;
  mCodecs.clear();
}

// Takes ownership in every case. The first adaptor of a type wins and a later one is deleted, so
// the caller must not use its pointer afterwards.
void MediaCapability::addCodec(CodecAdaptor* adaptor) {
  if (!adaptor) {
    ZLOG(zllTrace, "MediaCapability::addCodec: Empty adaptor, ignoring...");
    return;
  }
  if (mCodecs.count(adaptor->getType())) {
    ZLOG(zllTrace, "MediaCapability::addCodec: Adaptor for codec (%d) already added.", (int)adaptor->getType());
    delete adaptor;
    return;
  }
  mCodecs[adaptor->getType()] = adaptor;
}

CodecAdaptor* MediaCapability::getCodec(int type) const {
  auto it = mCodecs.find(type);
  if (it != mCodecs.end()) return it->second;
  ZLOG(zllError, "Codec (%d) not supported", type);
  return nullptr;
}

// Types below 96 are fixed numbers and are looked up directly. Dynamic ones are chosen by each
// side, so they are matched by encoding name: if the remote calls telephone-event 101, localType
// becomes 100. On false localType is just number.
bool MediaCapability::isSupported(int number, SdpSession& remote, int& localType) const {
  ZLOG(zllTrace, "Checkig for type:%d", number);
  localType = number;
  if (number < 96) return mCodecs.count(number) > 0;
  ZLOG(zllTrace, "Checkig for Dynamic type:%d", number);
  for (const auto& c : mCodecs) {
    if (c.first <= 95) continue;
    CodecAdaptor* a = c.second;
    if (!SdpHandler::checkType(remote, number, a->getEncodingName())) continue;
    localType = a->getType();
    // Keeps the remote's own number for events; the first match stands, as later ones find it
    // already set.
    if (a->getType() == TEL_EVENT && remote.getTelephoneEventType() == -1) remote.setTelephoneEventType(number);
    ZLOG(zllTrace, "Playload supported :%s", a->getEncodingName().c_str());
    return true;
  }
  return false;
}

// Highest priority first. With the priorities given by initialise this is the configured order,
// and telephone-event, at 0, comes last.
std::vector<CodecAdaptor*> MediaCapability::getSupportedAudioCodecs() const {
  std::vector<CodecAdaptor*> out;
  for (const auto& c : mCodecs)
    if (c.second->getMediaType() == CodecAdaptor::MEDIA_AUDIO) out.push_back(c.second);
  // The map is in type order: a stable sort keeps it among equals.
  std::stable_sort(out.begin(), out.end(),
                   [](const CodecAdaptor* a, const CodecAdaptor* b) { return a->getPriority() > b->getPriority(); });
  return out;
}

// Like isSupported, but for one media section and without changing the session. If the section
// maps 97 to iLBC, the local adaptor of type 98 is returned.
CodecAdaptor* MediaCapability::getCodecForFormat(const SdpMedia& media, int number) const {
  if (number < 96) {
    auto it = mCodecs.find(number);
    return it == mCodecs.end() ? nullptr : it->second;
  }
  const SdpAttributes* attributes = media.getMediaAttributes();
  if (!attributes) return nullptr;
  for (const SdpRtpMapAttribute& r : attributes->getRtpMapList()) {
    if (r.getPayloadType() != number) continue;
    for (const auto& c : mCodecs)
      if (c.first > 95 && isEqualNoCase(c.second->getEncodingName(), r.getEncodingName())) return c.second;
    // The first rtpmap entry for the number decides; later ones are not tried.
    return nullptr;
  }
  return nullptr;
}

// ---------------------------------------------------------------- controller

MediaController& MediaController::instance() {
  // Never deleted, so it stays usable while other static objects are destroyed at exit.
  static MediaController* controller = new MediaController;
  return *controller;
}

// May be called again to start afresh, but only with no sessions left, since they refer to the
// pool entries and adaptors deleted here.
bool MediaController::initialise(const Data& localHost, int firstPort, int lastPort, const int* types,
                                 int count) {
  // Created once and kept over later calls; until then the other methods report no ports or
  // sessions.
  if (!mMutex) mMutex = ZHostSystem::CreateLocalMutex();
  Locked lock(mMutex);
  for (NetworkRes* r : mPool) delete r;
  mPool.clear();
  mCapability.clear();
  delete mTdmCodec;
  // Every second port, lastPort excluded: 10000 to 10006 gives 10000, 10002 and 10004. RTP by
  // convention leaves the port after each for RTCP.
  for (int port = firstPort; port < lastPort; port += 2) mPool.push_back(new NetworkRes(localHost, port));
  // The codec of the board side stands apart from the table, so it exists even when PCMA is not
  // among the configured types.
  mTdmCodec = new CodecG711A(0);
  mTdmCodec->setEncodingName("PCMA");
  mTdmCodec->setClockRate(8000);
  mTdmCodec->addAttribute("ptime", "24");
  // Earlier types get higher priorities: {8, 0, 8} gives 3 to PCMA and 2 to PCMU, and the repeated
  // 8 is dropped by addCodec.
  for (int i = 0; types && i < count; i++) mCapability.addCodec(NewCodec(types[i], count - i));
  CodecAdaptor* events = new CodecTelEvent(0);
  events->setEncodingName("telephone-event");
  events->setClockRate(8000);
  // The 100 repeats the TEL_EVENT payload type and has to change with it; 0-15 are the DTMF
  // events.
  events->addAttribute("fmtp", "100 0-15");
  mCapability.addCodec(events);
  mIpPacketSize = atoi(g_ipAudioPacketSize);
  mTdmPacketSize = atoi(g_tdmAudioPacketSize);
  // An IP packet never covers less time than a TDM block: 20 and 30 ms become 30 and 30.
  if (mIpPacketSize < mTdmPacketSize) mIpPacketSize = mTdmPacketSize;
  return true;
}

int MediaController::getFreePorts() const {
  if (!mMutex) return 0;
  Locked lock(mMutex);
  int n = 0;
  for (const NetworkRes* r : mPool) n += r->isBusy() ? 0 : 1;
  return n;
}

// Gives null before initialise or when each port is busy.
MediaSession* MediaController::createSessionImpl() {
  if (!mMutex) return nullptr;
  Locked lock(mMutex);
  auto it = std::find_if(mPool.begin(), mPool.end(), [](const NetworkRes* r) { return !r->isBusy(); });
  if (it == mPool.end()) return nullptr;
  // Copied out first, because the erase below invalidates the iterator.
  NetworkRes* resource = *it;
  MediaSession* session = new MediaSession(resource);
  // Ports are handed out in turn.
  mPool.erase(it);
  // At the back of the pool, the port is considered again only after the others, so a port just
  // released is not reused at once while others are free.
  mPool.push_back(resource);
  return session;
}

// For a call whose remote description is not known yet: the local one is filled with the new
// session's address, to send and receive.
MediaSession* MediaController::createSession(int callId, SdpSession& localSdp) {
  MediaSession* session = createSessionImpl();
  if (!session) {
    ZLOG(zllError, "createSessionImpl() failed");
    return nullptr;
  }
  SdpHandler::setStandardSdp(localSdp, session->getResource()->getHost(), session->getResource()->getPort(),
                             VSdpModeSendRecv);
  localSdp.setValid(true);
  localSdp.setSessionId(Data(callId));
  return session;
}

MediaSession* MediaController::createSession(int callId, SdpSession& localSdp, SdpSession& remoteSdp) {
  MediaSession* session = createSessionImpl();
  if (!session) {
    ZLOG(zllError, "createSessionImpl() failed");
    return nullptr;
  }
  // Negotiation runs without the mutex, so other calls can get ports meanwhile.
  if (!session->negotiateSdp(localSdp, remoteSdp)) {
    {
      // The pool's busy marks are read under this mutex, so the session is also deleted under it.
      Locked lock(mMutex);
      delete session;
    }
    ZLOG(zllError, "negotiateSdp() failed");
    return nullptr;
  }
  localSdp.setValid(true);
  localSdp.setSessionId(Data(callId));
  return session;
}

// Accepts null. The session is torn down before its deletion, both under the mutex that guards the
// pool; the pointer is invalid afterwards.
void MediaController::freeSession(MediaSession* session) {
  if (!session || !mMutex) return;
  Locked lock(mMutex);
  session->tearDown();
  delete session;
}

}  // namespace UA
}  // namespace Vocal
