// Answer analysis of one call reference of a channel. This build keeps the
// interface the channel drives; the analysis itself is left out.
#pragma once

class ZMixerChannel;

class ZCallAnalyzer {
 public:
  explicit ZCallAnalyzer(ZMixerChannel* channel) : mChannel(channel), mActive(true) {}
  virtual ~ZCallAnalyzer() {}

  // False stops the tone's processing by the channel.
  virtual bool SignalTone(int) { return true; }
  virtual void SignalChannelState(int, int) {}
  virtual void TickMe() {}
  virtual void Reset(int, int) {}
  void SetActive(bool on) { mActive = on; }
  bool IsActive() const { return mActive; }
  ZMixerChannel* GetChannel() const { return mChannel; }

 private:
  ZMixerChannel* mChannel;
  bool mActive;
};
