// Call progress of one channel. This build keeps the interface the channel
// and device call and leaves cadence recognition out: nothing is raised.
#pragma once

class ZMixerChannel;

class ZCallProgress {
 public:
  ZCallProgress() : mOwner(nullptr) {}
  void SetOwner(ZMixerChannel* owner) { mOwner = owner; }
  ZMixerChannel* GetOwner() const { return mOwner; }

  // Tone at once on the exchange thread (ZMixerTone).
  void Analyse(int) {}
  // Tone again on the dispatch thread (ZMixerTone).
  void OnToneDetected(int) {}
  void OnNewCall(int) {}
  void OnRelease() {}
  void OnDtmfSent() {}
  void CheckForTimeRelatedEvents() {}
  void Reset() {}
  void RestartRecogniser() {}

 private:
  ZMixerChannel* mOwner;
};
