/*
 * Starts a channel by running the mixer start-up and then sending a three-byte command to the
 * signalling DSP, and repeats this on release.
 */
#include "ZOpenCCSChannel.h"

#include "ZCASChannel.h"
#include "ZDevice.h"

ZLogger* ZOpenCCSChannel::GetLogger() {
  static ZLogger* logger = new ZLogger(zlsQ9R, zlqCallControl, "CCS", "call_control", 16);
  return logger;
}

void ZOpenCCSChannel::GetStatus(Q9R_CHANNEL_STATUS* status) {
  ZChannel::GetStatus(status);
  status->AddInfo = 0;
}

void ZOpenCCSChannel::StartUp() {
  ZMixerChannel::StartUp();
  // The message numbers channels from 1, so index 0 is sent as 1.
  const uint8_t m[3] = {ZCASChannel::kCasMessage, static_cast<uint8_t>(mIndex + 1), 0xD0};
  mDevice->SendRawCommand(static_cast<unsigned char>(mDevice->GetSignalingDspIndex()), m, 3);
}

Q9R_EVENT* ZOpenCCSChannel::OnRelease(uint8_t*) {
  StartUp();
  return nullptr;
}
