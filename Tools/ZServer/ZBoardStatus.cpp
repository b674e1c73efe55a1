/*
 * Reads a device's counts, type, serial number and signalling through Q9RCalls, then turns lock,
 * unlock and disconnect requests into channel commands. Initialize has to run first: it sets the
 * device the commands go to and sizes the state vectors that the other methods index. Channel
 * states are kept in memory and not queried from the device. The lock and unlock loops over a link
 * or the board stop at the first failure and return it.
 */
#include "ZBoardStatus.h"

#include <stdlib.h>
#include <string.h>

#include "ZHostSystem.h"
#include "ZServerApi.h"
#include "q9rcodes.h"

namespace {

const int kChannelsPerLink = 30;
// Bits 1 and 2 of a channel's state: locked both ways.
const uint8_t kLocked = 0x06;

}  // namespace

ZBoardStatus::ZBoardStatus() : mChannelCount(0), mLinkCount(0), mDevice(-1), mSerial(0), mDeviceType(-1) {
  memset(mSerialText, 0, sizeof mSerialText);
  memset(&mConfig, 0, sizeof mConfig);
}

int ZBoardStatus::Initialize(int device) {
  mDevice = device;
  const int result = Q9RCalls.GetDeviceConfig(device, zsoDevice, &mConfig, sizeof mConfig);
  if (result != zsSuccess) return result;
  // A negative count becomes zero, so the vectors below get a valid size.
  mChannelCount = mConfig.ChannelCount > 0 ? mConfig.ChannelCount : 0;
  mLinkCount = mConfig.LinkCount > 0 ? mConfig.LinkCount : 0;
  mDeviceType = Q9RCalls.GetDeviceType(device);
  // These two types derive their links from the channels: 68 channels with 8 VoIP ones among them
  // give (68 - 8) / 15 = 4 links.
  if (mDeviceType == zdtFXS || mDeviceType == zdtFXSHvx)
    mLinkCount = (mChannelCount - mConfig.VoIPChannelCount) / 15;  // 15 lines a link, then VoIP
  else if (mDeviceType == zdtPR) {
    // Fixed counts replace the configured ones here: 2 links of kChannelsPerLink (30) channels
    // make 60.
    mLinkCount = 2;
    mChannelCount = 60;
  }
  memcpy(mSerialText, mConfig.SerialNumber, sizeof mSerialText);
  // The copy may fill the whole array without a terminator, and atoi needs one.
  mSerialText[sizeof mSerialText - 1] = 0;
  mSerial = atoi(mSerialText);
  mChannelStates.assign(mChannelCount, 0);
  // The subtraction above goes negative when the VoIP count exceeds the channel count, hence the
  // second guard.
  mLinkStates.assign(mLinkCount > 0 ? mLinkCount : 0, 0);
  mSignaling.assign(mChannelCount, 0);
  for (int c = 0; c < mChannelCount; ++c) {
    Q9R_CHANNEL_CONFIG channel;
    // The result of the query below is not checked; a call that fills nothing leaves signalling 0.
    memset(&channel, 0, sizeof channel);
    Q9RCalls.GetDeviceConfig(device, zsoChannel + c, &channel, sizeof channel);
    mSignaling[c] = channel.Signaling;
  }
  return result;
}

int ZBoardStatus::SendSimpleCommand(int object, int code) {
  Q9R_COMMAND command = {object, code, nullptr};
  return Q9RCalls.SendCommand(mDevice, &command);
}

int ZBoardStatus::DisconnectAllChannels() {
  for (int c = 0; c < mChannelCount; ++c) SendSimpleCommand(c, CM_DISCONNECT);
  return 0;
}

void ZBoardStatus::GetChannelStatus(int channel, uint8_t* out) const {
  // Out of range, *out is left as it was, so the caller has to preset it.
  if (channel >= 0 && channel < mChannelCount) *out = mChannelStates[channel];
}

void ZBoardStatus::GetLinkStatus(int link, uint8_t* out) const {
  if (link >= 0 && link < static_cast<int>(mLinkStates.size())) *out = mLinkStates[link];
}

// Both directions are sent even if the first fails; the state bits are set when both succeed.
int ZBoardStatus::LockChannel(int channel) {
  const int in = SendSimpleCommand(channel, CM_LOCK_INCOMING);
  const int out = SendSimpleCommand(channel, CM_LOCK_OUTGOING);
  if (in != zsSuccess || out != zsSuccess) return zsFail;
  if (channel >= 0 && channel < mChannelCount) mChannelStates[channel] |= kLocked;
  return zsSuccess;
}

int ZBoardStatus::UnlockChannel(int channel) {
  const int in = SendSimpleCommand(channel, CM_UNLOCK_INCOMING);
  const int out = SendSimpleCommand(channel, CM_UNLOCK_OUTGOING);
  return in != zsSuccess || out != zsSuccess ? zsFail : zsSuccess;
}

// Link 1 covers channels 30 to 59. Channels locked before a failure stay locked.
int ZBoardStatus::LockLink(int link) {
  for (int c = kChannelsPerLink * link; c < kChannelsPerLink * (link + 1); ++c)
    if (int r = LockChannel(c)) return r;
  return zsSuccess;
}

int ZBoardStatus::UnlockLink(int link) {
  for (int c = kChannelsPerLink * link; c < kChannelsPerLink * (link + 1); ++c)
    if (int r = UnlockChannel(c)) return r;
  return zsSuccess;
}

int ZBoardStatus::LockBoard() {
  for (int c = 0; c < mChannelCount; ++c)
    if (int r = LockChannelUP(c)) return r;
  return zsSuccess;
}

int ZBoardStatus::UnlockBoard() {
  for (int c = 0; c < mChannelCount; ++c)
    if (int r = UnlockChannel(c)) return r;
  return zsSuccess;
}

int ZBoardStatus::LockChannelUP(int channel) {
  if (channel % kChannelsPerLink == 0) ZHostSystem::Delay(100);
  const uint8_t state = channel >= 0 && channel < mChannelCount ? mChannelStates[channel] : 0;
  // States 0, 1 and 6 send the commands; 7 (bit 0 plus both lock bits) skips them. A channel out
  // of range counts as state 0, so its commands are sent and their result decides.
  if (!(state & 1) || state == 1) {
    const int in = SendSimpleCommand(channel, CM_LOCK_INCOMING);
    const int out = SendSimpleCommand(channel, CM_LOCK_OUTGOING);
    if (in != zsSuccess || out != zsSuccess) return zsFail;
  }
  if (channel >= 0 && channel < mChannelCount) mChannelStates[channel] |= kLocked;
  return zsSuccess;
}
