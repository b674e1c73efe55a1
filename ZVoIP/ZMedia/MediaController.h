// The gateway's media object: the codec table, the pool of local RTP
// ports, the A-law adaptor of the TDM side and the packet sizes. Call
// control asks it for a media session with an offer to send or against an
// offer received, and gives the session back when the call's media ends.
#pragma once

#include <map>
#include <vector>

#include "CodecAdaptor.h"
#include "NetworkAddress.h"

class SdpMedia;
class SdpSession;

// Decimal texts of the IP and TDM packet sizes in ms, written by gateway
// configuration before any call and read by the media code.
extern char g_ipAudioPacketSize[32];
extern char g_tdmAudioPacketSize[32];
void setAudioPacketSizes(int ipMs, int tdmMs);

namespace Vocal {
namespace UA {

class MediaSession;

// One local RTP port (the odd port above it is its RTCP port).
class NetworkRes : public NetworkAddress {
 public:
  NetworkRes(const Data& host, int port) : NetworkAddress(host, port), mHost(host) {}
  virtual ~NetworkRes();

  const Data& getHost() const { return mHost; }
  bool isBusy() const { return mBusy; }
  void setBusy(bool busy) { mBusy = busy; }

 private:
  Data mHost;
  bool mBusy = false;
};

// The codec table: at most one adaptor a payload type; owns them.
class MediaCapability {
 public:
  MediaCapability() = default;
  virtual ~MediaCapability();
  MediaCapability(const MediaCapability&) = delete;
  MediaCapability& operator=(const MediaCapability&) = delete;
  virtual const char* className() const { return "MediaCapability"; }

  // Takes adaptor; a type already present is refused (and deleted).
  void addCodec(CodecAdaptor* adaptor);
  // NULL with "Codec (%d) not supported".
  CodecAdaptor* getCodec(int type) const;
  // Whether the payload number of the remote's offer names a codec of the
  // table; localType is the table's type for it (98 for iLBC under any
  // dynamic number). The first telephone-event number found is recorded
  // on remote.
  bool isSupported(int number, SdpSession& remote, int& localType) const;
  // Audio adaptors, highest priority first, equal priorities by type.
  std::vector<CodecAdaptor*> getSupportedAudioCodecs() const;
  // The adaptor a payload number of media stands for: static numbers by
  // type, dynamic ones by the media's rtpmap for them; NULL when none.
  CodecAdaptor* getCodecForFormat(const SdpMedia& media, int number) const;
  void clear();

 private:
  std::map<int, CodecAdaptor*> mCodecs;
};

class MediaController {
 public:
  static MediaController& instance();

  // Builds the port pool (first, first + 2, ... below last) and the codec
  // table (types in priority order, telephone-event always); the packet
  // sizes come from the configuration texts. Always true. Sessions of an
  // earlier initialise must be gone.
  bool initialise(const Data& localHost, int firstPort, int lastPort, const int* types, int count);

  // A session on a free port with the standard offer written into
  // localSdp, or NULL.
  MediaSession* createSession(int callId, SdpSession& localSdp);
  // A session negotiated against remoteSdp, the answer written into
  // localSdp, or NULL.
  MediaSession* createSession(int callId, SdpSession& localSdp, SdpSession& remoteSdp);
  void freeSession(MediaSession* session);
  // Takes adaptor into the table.
  void registerCodec(CodecAdaptor* adaptor) { mCapability.addCodec(adaptor); }

  const MediaCapability& getCapability() const { return mCapability; }
  CodecAdaptor* getTdmCodec() const { return mTdmCodec; }
  int getIpPacketSize() const { return mIpPacketSize; }
  int getTdmPacketSize() const { return mTdmPacketSize; }
  int getFreePorts() const;

 private:
  MediaController() = default;
  ~MediaController() = default;
  MediaSession* createSessionImpl();

  void* mMutex = nullptr;
  std::vector<NetworkRes*> mPool;
  MediaCapability mCapability;
  CodecAdaptor* mTdmCodec = nullptr;
  int mIpPacketSize = 20;
  int mTdmPacketSize = 20;
};

}  // namespace UA
}  // namespace Vocal
