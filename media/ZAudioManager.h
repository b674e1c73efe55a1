// Audio engine of a media device. This build keeps the block path only:
// every block handed over is answered with silence (0xD5 in every slot)
// and the result 0, so the device writes it back as transmit audio.
#pragma once

#include <stdint.h>

#include <atomic>

#include "ZDevice.h"  // ZAudioListener, the application's audio callback

class ZLogger;
class ZMixerDevice;

class ZAudioManager {
 public:
  ZAudioManager(ZMixerDevice* device, int channels);
  virtual ~ZAudioManager() {}
  ZAudioManager(const ZAudioManager&) = delete;
  ZAudioManager& operator=(const ZAudioManager&) = delete;

  // One audio block (channels x bufferSize bytes); 0 asks for write-back.
  virtual int UpdateData(uint8_t* block, int bufferSize);
  void SetTxListener(ZAudioListener listener) { mTx.store(listener); }
  void SetRxListener(ZAudioListener listener) { mRx.store(listener); }
  void SetFaxActivation(int, bool) {}
  ZMixerDevice* GetDevice() const { return mDevice; }
  int GetChannelCount() const { return mChannels; }
  unsigned long GetBlockCount() const { return mBlocks.load(); }
  // Logger of the DSP audio path ("Audio" source, DSP option).
  static ZLogger* DspLogger();

 private:
  ZMixerDevice* mDevice;
  int mChannels;
  std::atomic<ZAudioListener> mTx{nullptr};
  std::atomic<ZAudioListener> mRx{nullptr};
  std::atomic<unsigned long> mBlocks{0};
};
