// The gateway's side of the SDP exchange: the standard offer over the codec
// table, and the answer to a peer's offer with the codecs both sides
// support, written into an SDP session.
#pragma once

#include "Data.h"

class SdpMedia;
class SdpSession;

namespace Vocal {
namespace UA {

class CodecAdaptor;
enum VSdpMode : int;

class SdpHandler {
 public:
  static const char* const SESSION_NAME;

  // Connection (IP6 when host holds ":") and origin address.
  static void setHost(SdpSession& sdp, const Data& host);
  static void setStandardSdp(SdpSession& sdp, const Data& host, int port, VSdpMode mode);
  // The answer to remote in local; false (with an error line) when no
  // codec other than telephone-event is common.
  static bool negotiateSdp(SdpSession& local, const Data& host, int port, SdpSession& remote);
  // Whether the remote's first media maps number to name (any case).
  static bool checkType(const SdpSession& remote, int number, const Data& name);
  // One codec under payload number into media: format, rtpmap and the
  // codec's value attributes.
  static void setMediaAttribute(SdpMedia& media, const CodecAdaptor& adaptor, int number);
  // The format parameters sent beside the packet size: "mode=30" for
  // each iLBC format of media (a peer left without one may take 20 ms).
  static void setFormatParameters(SdpMedia& media);
  // The iLBC mode (20 or 30) a media gives payload number; 30 when it
  // gives none.
  static int ilbcMode(const SdpMedia& media, int number);
};

}  // namespace UA
}  // namespace Vocal
