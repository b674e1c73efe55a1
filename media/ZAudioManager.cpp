#include "ZAudioManager.h"

#include <string.h>

#include "ZLogger.h"

ZAudioManager::ZAudioManager(ZMixerDevice* device, int channels) : mDevice(device), mChannels(channels) {}

int ZAudioManager::UpdateData(uint8_t* block, int bufferSize) {
  if (block && bufferSize > 0 && mChannels > 0) memset(block, 0xD5, static_cast<size_t>(bufferSize) * mChannels);
  ++mBlocks;
  return 0;
}

ZLogger* ZAudioManager::DspLogger() {
  static ZLogger* logger = new ZLogger(zlsAudio, zlauDSP, "AUDIO", "audio", 16);
  return logger;
}
