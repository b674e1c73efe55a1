// Audio engine of a media device: two streamers per audio stream (play
// and record/listen), the audio commands of the application, the block
// exchange with the board (UpdateData, on the audio exchange thread), the
// two audio listeners and the host's sound card.
#pragma once

#include <stdint.h>

#include <atomic>
#include <memory>

#include "ZDevice.h"  // ZAudioListener, the application's audio callback

class ZAudioStreamer;
class ZLogger;
class ZMixerDevice;

class ZAudioManager {
 public:
  // Arguments of zwlStart when the sound-card library is loaded.
  static const int kSoundCardRate = 64000;
  static const int kSoundCardBlock = 64;

  ZAudioManager(ZMixerDevice* device, int count);
  virtual ~ZAudioManager();
  ZAudioManager(const ZAudioManager&) = delete;
  ZAudioManager& operator=(const ZAudioManager&) = delete;

  // Operations on stream indices; ZLibraryStatus results.
  virtual int PlayFile(int stream, const char* path);
  virtual int Record(int stream, const char* path, int codec);
  // Memory playback: size bytes at address of this process (processId 0)
  // or of another process.
  virtual int PlayStream(int stream, const void* address, uint32_t size, unsigned long long processId, int codec);
  virtual int AddBuffer(int stream, const uint8_t* data, long long size);
  virtual int Stop(int stream, int direction);
  virtual int StopReadProcess(unsigned long long processId);
  virtual int Pause(int stream, int direction, int resume);
  // One audio block (count slots of len bytes in slot order): the
  // received audio in, the audio to send out; always 0.
  virtual int UpdateData(uint8_t* block, int len);

  int StartBufferStreaming(int stream);
  int StopBufferStreaming(int stream);
  // The stream of a device channel, or -1.
  int GetMappedChannel(int channel) const;
  void SetFaxActivation(int channel, bool on);
  void SetTxListener(ZAudioListener listener) { mTx.store(listener); }
  void SetRxListener(ZAudioListener listener) { mRx.store(listener); }
  void TxListener(int device, int channel, const uint8_t* data, int size);
  void RxListener(int device, int channel, const uint8_t* data, int size);
  // The streamer of the stream an audio slot carries (direction 1 or 2).
  ZAudioStreamer* GetDspOrderedStreamer(int direction, int slot);
  ZAudioStreamer* GetStreamer(int direction, int stream);
  int GetSlotStream(int slot) const { return slot >= 0 && slot < mCount ? mSlotOrder[slot] : -1; }

  ZMixerDevice* GetDevice() const { return mDevice; }
  int GetDeviceIndex() const;
  int GetChannelCount() const { return mCount; }
  int GetBufferSize() const;
  unsigned long GetBlockCount() const { return mBlocks.load(); }

  // Command handlers (manager, command, definition).
  static int CmdPlay(void* manager, Q9R_COMMAND* command, Q9R_CMD_DEF* def);
  static int CmdRecord(void* manager, Q9R_COMMAND* command, Q9R_CMD_DEF* def);
  static int CmdStop(void* manager, Q9R_COMMAND* command, Q9R_CMD_DEF* def);
  static int CmdPause(void* manager, Q9R_COMMAND* command, Q9R_CMD_DEF* def);
  static int CmdResume(void* manager, Q9R_COMMAND* command, Q9R_CMD_DEF* def);
  static int CmdListen(void* manager, Q9R_COMMAND* command, Q9R_CMD_DEF* def);
  static int CmdPrepareForListen(void* manager, Q9R_COMMAND* command, Q9R_CMD_DEF* def);
  static int CmdPlaySoundCard(void* manager, Q9R_COMMAND* command, Q9R_CMD_DEF* def);
  static int CmdStopSoundCard(void* manager, Q9R_COMMAND* command, Q9R_CMD_DEF* def);
  // The handler of an audio command code; null for other codes.
  static ZCmdHandler HandlerOf(int code);

  // A-law sum of two A-law samples: MixTable()[a * 256 + b].
  static const uint8_t* MixTable();
  // Logger of the DSP audio path ("DSPAUDIO") and of the engine ("Q9RAUDIO").
  static ZLogger* DspLogger();
  static ZLogger* Q9RLogger();
  // Full listen blocks of VoIP channels go to this hand-off (the VoIP
  // handler's); without one they are dropped.
  static void SetVoIPAudioHandler(ZAudioListener handler);
  static void VoIPAudio(int device, int channel, const uint8_t* data, int size);
  // A streamer going away stops being the sound-card stream.
  static void ForgetSoundCard(ZAudioStreamer* streamer);

 private:
  ZAudioStreamer* Tx(int stream, bool soft);
  ZAudioStreamer* Rx(int stream, bool soft);
  int Listen(int stream, int ms, bool prepare);
  // CM_LISTEN or CM_PREPARE_FOR_LISTEN with its 4-byte length in ms.
  int ListenCommand(Q9R_COMMAND* command, int code, bool prepare);
  int PlaySoundCard(int stream);

  ZMixerDevice* mDevice;
  int mCount;
  std::unique_ptr<ZAudioStreamer[]> mTransmit;
  std::unique_ptr<ZAudioStreamer[]> mReceive;
  std::unique_ptr<int[]> mSlotOrder;
  std::unique_ptr<int[]> mChannelMap;
  int mChannelMapSize;
  std::unique_ptr<uint8_t[]> mMix;
  std::atomic<ZAudioListener> mTx{nullptr};
  std::atomic<ZAudioListener> mRx{nullptr};
  std::atomic<unsigned long> mBlocks{0};
};
