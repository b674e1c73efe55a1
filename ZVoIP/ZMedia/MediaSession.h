// The media of one call: TDM A-law blocks to the negotiated codec and RTP,
// RTP playout back to A-law, RFC 2833 digits both ways. MediaRtpSession is
// its RTP adaptor, built from the SDP exchange.
#pragma once

#include <atomic>
#include <memory>

#include "CodecAdaptor.h"
#include "CodecStates.h"
#include "Data.h"
#include "RtpEventReceiver.h"

class RtpPacket;
class RtpSession;
class SdpSession;

namespace Vocal {
namespace UA {

class MediaSession;
class NetworkRes;

enum VSdpMode : int { VSdpModeSendOnly = 0, VSdpModeRecvOnly = 1, VSdpModeSendRecv = 2 };

// What a session reports to the call that owns it.
class MediaSessionOwner {
 public:
  virtual ~MediaSessionOwner() {}
  // An RFC 2833 event code 0 to 15, -1 for codes above 15.
  virtual void recvDTMF(int event) = 0;
};

class Adaptor {
 public:
  virtual ~Adaptor();
  virtual const char* className() const { return "Adaptor"; }
  virtual Data description() const { return "Adaptor"; }
  virtual void shutdown() {}
  virtual int sinkData(const char* data, int length, VCodecType codec) = 0;
  virtual void getData(RtpPacket** packet) { (void)packet; }
};

class MediaRtpSession : public Adaptor {
 public:
  // sinkData results.
  static constexpr int SENT = 0;
  static constexpr int WRONG_STATE = 4;
  static constexpr int SHUT_DOWN = 5;
  static constexpr int SEND_FAILED = 7;

  class MDTMFInterface : public DTMFInterface {
   public:
    explicit MDTMFInterface(MediaRtpSession* owner) : mOwner(owner) {}
    void sendDTMF(int event, int duration) override;

   private:
    MediaRtpSession* mOwner;
  };

  // payloadType is the codec's number on the wire; the remote host is
  // resolved here, not on the audio path. The UDP stack's exception
  // passes, with nothing left behind.
  MediaRtpSession(const NetworkRes& local, const NetworkRes& remote, CodecAdaptor* codec, int payloadType,
                  MediaSession* session, int telephoneEventType);
  ~MediaRtpSession() override;
  MediaRtpSession(const MediaRtpSession&) = delete;
  MediaRtpSession& operator=(const MediaRtpSession&) = delete;

  const char* className() const override { return "MediaRtpSession"; }
  Data description() const override;
  void shutdown() override;
  int sinkData(const char* data, int length, VCodecType codec) override;
  void getData(RtpPacket** packet) override;

  bool isSessionReady() const;
  void setMode(VSdpMode mode);
  void start();
  void recvDTMF(int event);

  CodecAdaptor* getCodec() const { return mCodec; }
  int getPayloadType() const { return mPayloadType; }
  int getTelephoneEventType() const { return mTelephoneEventType; }
  RtpSession* getRtpSession() const { return mRtp.get(); }

 private:
  CodecAdaptor* mCodec;
  int mPayloadType;
  MediaSession* mSession;
  int mTelephoneEventType;
  std::unique_ptr<NetworkRes> mLocal;
  std::unique_ptr<NetworkRes> mRemote;
  std::unique_ptr<RtpSession> mRtp;
  std::unique_ptr<MDTMFInterface> mDTMF;
  std::atomic<bool> mShutdown{false};
  bool mStreaming = false;
};

class MediaSession {
 public:
  // On resource, which it marks in use.
  explicit MediaSession(NetworkRes* resource);
  ~MediaSession();
  MediaSession(const MediaSession&) = delete;
  MediaSession& operator=(const MediaSession&) = delete;

  // Builds the RTP adaptor from the exchange: the answer to remote in
  // local, then the RTP session toward remote's address and port.
  bool negotiateSdp(SdpSession& local, SdpSession& remote);
  void startSession(VSdpMode mode);
  // One TDM block (length 0: send what the encoder holds). Sets
  // myMorePending when another whole frame waits for a flush.
  void sendAudioToIp(const char* bytes, int length, VCodecType codec);
  // At most one playout packet decoded into codec: *packet is the caller's
  // to delete (NULL and the outputs untouched when none came); *bytes stay
  // valid until the next call.
  void getAudioFromIp(RtpPacket** packet, char** bytes, int* length, VCodecType codec);
  bool sendDTMF(char digit);
  void recvDTMF(int event);
  // Cuts the call link, shuts the adaptor down, frees the port.
  bool tearDown();

  void setOwner(MediaSessionOwner* owner) { mOwner.store(owner); }
  MediaSessionOwner* getOwner() const { return mOwner.load(); }
  NetworkRes* getResource() const { return mResource; }
  MediaRtpSession* getAdaptor() const { return mRtp; }
  CodecStates& getCodecStates() { return mStates; }

  // Set by sendAudioToIp when a whole encoded frame still waits.
  bool myMorePending = false;

 private:
  std::atomic<MediaSessionOwner*> mOwner{nullptr};
  NetworkRes* mResource;
  MediaRtpSession* mRtp = nullptr;
  CodecAdaptor* mTdmCodec;
  int mBufferSize;
  std::unique_ptr<char[]> mToIp;
  std::unique_ptr<char[]> mFromIp;
  CodecStates mStates;
};

}  // namespace UA
}  // namespace Vocal
