// SDP texts through the decoder and the answer against a codec table: a
// decoded text encodes to bytes that decode and encode to the same bytes,
// and an answer holds a real codec, each format with its rtpmap.
#include <stdint.h>
#include <string.h>

#include <string>

#include "FuzzSupport.h"
#include "MediaController.h"
#include "Sdp.h"
#include "SdpHandler.h"

using namespace Vocal::UA;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static bool ready = [] {
    UseNullLogger();
    return true;
  }();
  (void)ready;
  if (size < 1) return 0;
  // The first byte chooses the table: one bit a codec.
  static const int kTypes[] = {0, 3, 5, 8, 18};
  int types[5], count = 0;
  for (int i = 0; i < 5; i++)
    if (data[0] & (1 << i)) types[count++] = kTypes[i];
  MediaController::instance().initialise("127.0.0.1", 10000, 10010, types, count);

  const std::string text((const char*)data + 1, size - 1);
  SdpSession remote;
  if (!remote.decode(Data(text.c_str()))) return 0;
  const Data once = remote.encode();
  SdpSession again;
  Check(again.decode(once));
  Check(again.encode() == once);
  SdpSession copy(remote);
  Check(copy.encode() == once);

  SdpSession local;
  if (!SdpHandler::negotiateSdp(local, "127.0.0.1", 10000, remote)) return 0;
  Check(local.getMediaList().size() == 1);
  const SdpMedia& media = *local.getMediaList()[0];
  const MediaCapability& table = MediaController::instance().getCapability();
  bool real = false;
  for (int n : media.getFormatList()) {
    CodecAdaptor* a = table.getCodecForFormat(media, n);
    Check(a);
    real |= !a->IsEventOnly();
    bool mapped = false;
    for (const SdpRtpMapAttribute& r : media.getMediaAttributes()->getRtpMapList()) mapped |= r.getPayloadType() == n;
    Check(mapped);
  }
  Check(real);
  SdpSession answer;
  Check(answer.decode(local.encode()));
  return 0;
}
