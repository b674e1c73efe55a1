// One DSP mixer of a media board: which of its tracks are in use, its
// volume step, and the mixer-scope commands (connect a source to a track,
// clear, volume, beep, conference bridge). Also the conversion of DSP tone
// codes to ZMixerTone.
#pragma once

#include <stdint.h>

#include <atomic>
#include <memory>

#include "q9r.h"

class ZMixerDevice;

// DSP source codes and target kinds of the mixer messages.
enum ZMixerSourceCode {
  zmscChannel = 5,
  zmscCTbus = 6,
  zmscVoIP = 7,
  zmscPlayer = 8,
  zmscGenerator = 9,
  zmscNoDelayChannel = 10,
};
enum ZMixerTarget {
  zmtkBoard = 0,
  zmtkConference = 1,  // conference board or CT-bus target
  zmtkVoIP = 2,
  zmtkPassiveRecord = 3,
};
// DSP generator indexes.
const int kGeneratorSilence = 15;
const int kGeneratorTone = 8;

class ZMixer {
 public:
  static const int kAllTracks = 0xFF;

  ZMixer();
  virtual ~ZMixer();
  ZMixer(const ZMixer&) = delete;
  ZMixer& operator=(const ZMixer&) = delete;

  virtual int SendBeep(Q9R_COMMAND* command);
  virtual void OnEndOfBeep() {}

  void Initialize(ZMixerDevice* device, int index);
  // CM_CLEAR_MIXER for this mixer's channel index.
  int Reset();
  // CM_MIXER for this mixer's channel index.
  int SendCommand(int track, int source, int index);
  // 3 when either of the last two tracks is in use, else 0.
  int OnSendDtmf();
  void TickTimer() {}

  static int ConvertInputTone(int code);

  // Scope-3 command handlers (mixer, command, definition).
  static int CmdMixer(void* mixer, Q9R_COMMAND* command, Q9R_CMD_DEF* def);
  static int CmdClearMixer(void* mixer, Q9R_COMMAND* command, Q9R_CMD_DEF* def);
  static int CmdVolume(void* mixer, Q9R_COMMAND* command, Q9R_CMD_DEF* def);
  static int CmdSetVolume(void* mixer, Q9R_COMMAND* command, Q9R_CMD_DEF* def);
  static int CmdSendBeep(void* mixer, Q9R_COMMAND* command, Q9R_CMD_DEF* def);
  static int CmdConference(void* mixer, Q9R_COMMAND* command, Q9R_CMD_DEF* def);
  // DSP event 204 (mixer, message, definition).
  static Q9R_EVENT* EvtEndOfBeep(void* mixer, unsigned char* message, Q9R_CMD_DEF* def);

  ZMixerDevice* GetDevice() const { return mDevice; }
  int GetChannelIndex() const { return mChannelIndex; }
  int GetVolumeStep() const { return mVolumeStep; }
  int GetCapacity() const { return mCapacity; }
  bool IsTrackInUse(int track) const { return track >= 0 && track < mCapacity && mTracks[track] != 0; }
  bool IsVoIPPlaying() const { return mVoIPPlay; }
  int GetVoIPPlayTrack() const { return mVoIPPlayTrack; }

  // Gain of a volume step: trunc(sqrt(2)^step x 256).
  static int GainOfStep(int step);

 protected:
  int SendVolume(int direction, int step, Q9R_CMD_DEF* def);

  ZMixerDevice* mDevice;
  int mIndex;
  int mChannelIndex;
  int mVolumeStep;
  int mCapacity;
  // Written by the application's commands and by the cadence generator's
  // timer thread.
  std::unique_ptr<std::atomic<uint8_t>[]> mTracks;
  void SetTracks(uint8_t value);
  std::atomic<bool> mVoIPPlay;
  std::atomic<int> mVoIPPlayTrack;
};
