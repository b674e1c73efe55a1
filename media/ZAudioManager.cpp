/*
 * Connects application commands and the board's audio blocks to a transmit and a receive streamer
 * for each stream. A command handler turns the device channel into a stream index through the
 * channel map, then calls an operation that starts, stops or adjusts one of the streamers.
 * UpdateData moves the audio itself: a first pass gives received audio to the receive streamers,
 * and a second overwrites the same block with what the transmit streamers play. For streams with
 * soft streamers, mMix carries audio from the first pass to the second. The mix table, the VoIP
 * handler and the sound-card selection are shared by all managers in the process.
 */
#include "ZAudioManager.h"

#include <limits.h>
#include <stdlib.h>
#include <string.h>

#include <mutex>
#include <new>

#include "G711ALaw.h"
#include "ZAudioStreamer.h"
#include "ZBaseException.h"
#include "ZDynamicLibrary.h"
#include "ZException.h"
#include "ZHostSystem.h"
#include "ZLogger.h"
#include "ZMixer.h"
#include "ZMixerDevice.h"
#include "ZMonitor.h"
#include "ZParams.h"

namespace {

// Values of Q9R_COMMAND::Cmd. A new code needs a case in HandlerOf and also in the handler itself,
// because each handler checks the code again and answers zsInvalidParams to one it does not
// expect.
enum {
  kCmPlayFromFile = 98,
  kCmRecordToFile = 99,
  kCmPlayFromStream = 100,
  kCmInternalPlay = 101,
  kCmStopPlay = 102,
  kCmStopRecord = 103,
  kCmPausePlay = 104,
  kCmPauseRecord = 105,
  kCmResumePlay = 106,
  kCmResumeRecord = 107,
  kCmListen = 110,
  kCmStopListen = 111,
  kCmPrepareForListen = 112,
  kCmPlaySoundCard = 113,
  kCmStopSoundCard = 114,
  kCmPlayFromStreamEx = 116,
  kCmInternalPlayEx = 117,
  kCmStartStreamBuffer = 120,
  kCmAddStreamBuffer = 121,
  kCmStopStreamBuffer = 122,
  kCmRecordToFileEx = 127,
  kCmStopAudio = 210,
};

// The handlers are static and get their manager as void*. The cast checks nothing, so the pointer
// must have been made from a ZAudioManager*.
ZAudioManager* Mgr(void* m) { return static_cast<ZAudioManager*>(m); }

std::atomic<ZAudioListener> gVoIPHandler{nullptr};

// The host's sound card: the library (loaded once, kept for the life of
// the process) and the one stream that plays on it.
typedef int (*ZwlStart)(int, int, int, int);
typedef int (*ZwlFlag)(int);
typedef int (*ZwlAdd)(const unsigned char*, int);
// Serialises loading, starting and stopping the library; gWaveLib is touched only under it. The
// audio path does not take it and relies on the two atomics below.
std::mutex gSoundCardMutex;
ZWaveLib* gWaveLib = nullptr;
// Stays null until zwlStart has run, so the audio path cannot add samples to a library that has
// not been started.
std::atomic<ZwlAdd> gAddToBuffer{nullptr};
// Compared by address only, which is why a streamer has to be taken out through ForgetSoundCard
// before it goes away.
std::atomic<ZAudioStreamer*> gSoundCard{nullptr};

// UpdateData offers blocks of every stream here; all but those of the selected streamer are
// dropped by the first test.
void AddToSoundCard(ZAudioStreamer* streamer, const uint8_t* data, int len) {
  if (gSoundCard.load() != streamer) return;
  if (ZwlAdd add = gAddToBuffer.load()) add(data, len);
}

struct MixBuilt {
  uint8_t table[256 * 256];
  MixBuilt() {
    // The loops read both conversion tables, so they must be filled first.
    G711ALaw::Initialize();
    for (int a = 0; a < 256; ++a)
      for (int b = 0; b < 256; ++b) {
        int sum = G711ALaw::ToLinear[a] + G711ALaw::ToLinear[b];
        // The clamp keeps the index inside ToALaw: 30000 + 10000 = 40000 becomes 32767, and (32767
        // >> 3) + 4096 = 8191, the last entry. Unclamped it would be 9096. At the other end -32768
        // gives index 0.
        if (sum > 32767) sum = 32767;
        if (sum < -32768) sum = -32768;
        table[a * 256 + b] = G711ALaw::ToALaw[(sum >> 3) + 4096];
      }
  }
};

}  // namespace

ZAudioManager::ZAudioManager(ZMixerDevice* device, int count)
    : mDevice(device), mCount(count > 0 ? count : 0), mChannelMapSize(0) {
  G711ALaw::Initialize();
  const int len = GetBufferSize();
  // One block for each stream is the upper limit, since only streams with soft streamers use a
  // part. UpdateData must therefore not be given a len above the buffer size read here.
  mMix.reset(new uint8_t[static_cast<size_t>(mCount) * static_cast<size_t>(len > 0 ? len : 1)]);
  // These defaults describe an empty range, which is what remains without a device.
  int first = 0, last = -1;
  if (device) device->GetStreamMapping(&first, &last);
  // Channel map: the stream of each device channel.
  mChannelMapSize = device ? device->GetChannelCount() : 0;
  mChannelMap.reset(new int[mChannelMapSize > 0 ? mChannelMapSize : 1]);
  for (int c = 0; c < mChannelMapSize; ++c) {
    const int s = c - first;
    // With first = 2, last = 5 and three streams, channel 4 maps to stream 2. Channels 1 and 6 lie
    // outside the range and channel 5 would need stream 3, so all three get -1.
    mChannelMap[c] = c < first || c > last || s >= mCount ? -1 : s;
  }
  // Slot order: the VoIP channels' streams first, then the others in their
  // order; no stream takes two slots (a block with slots beyond the
  // device's channels would otherwise give the VoIP streams a second one).
  int voip = 0, firstVoIP = 0;
  // A non-zero result counts as no VoIP channels, and each slot then carries the stream of its own
  // number.
  if (!device || device->GetVoIPCfg(&voip, &firstVoIP) != 0) voip = 0;
  const int voipStream = firstVoIP - first;
  mSlotOrder.reset(new int[mCount > 0 ? mCount : 1]);
  for (int j = 0; j < mCount; ++j) {
    // With six streams and two VoIP streams starting at 2, slots 0 and 1 take streams 2 and 3, and
    // slots 2 and 3 take 0 and 1. Slot 4 computes 2, which is not below voipStream, and is moved
    // past the VoIP pair to 4; slot 5 likewise gets 5.
    int s = j < voip ? voipStream + j : j - voip;
    if (j >= voip && voip > 0 && s >= voipStream) s += voip;
    // Keeps each entry a valid index, because UpdateData uses them on the streamer arrays without
    // a check.
    if (s < 0 || s >= mCount) s = j;
    mSlotOrder[j] = s;
  }
  // Called for its effect: the table is built now and not during the first audio block.
  MixTable();
  mTransmit.reset(new ZAudioStreamer[mCount > 0 ? mCount : 1]);
  mReceive.reset(new ZAudioStreamer[mCount > 0 ? mCount : 1]);
  for (int i = 0; i < mCount; ++i) {
    // Streamers carry the device channel, not the stream index, so that their events and listener
    // calls name the channel the application knows.
    mTransmit[i].Initialize(this, i + first, ztxTransmit);
    mReceive[i].Initialize(this, i + first, ztxReceive);
  }
}

// Stop reaches the soft streamer where there is one; the main streamer behind it is stopped by its
// own destructor when the arrays are released. The sound-card selection is cleared for both kinds
// while their addresses are still valid.
ZAudioManager::~ZAudioManager() {
  for (int i = 0; i < mCount; ++i) Stop(i, ztxBoth);
  for (int i = 0; i < mCount; ++i) {
    for (ZAudioStreamer* s : {&mTransmit[i], &mReceive[i]}) {
      ForgetSoundCard(s);
      if (s->GetSoftStreamer()) ForgetSoundCard(s->GetSoftStreamer());
    }
  }
}

int ZAudioManager::GetDeviceIndex() const { return mDevice ? mDevice->GetDeviceIndex() : -1; }
int ZAudioManager::GetBufferSize() const { return mDevice ? mDevice->GetAudioBufferSize() : 0; }

// The static is initialised once even with several threads calling. It is never deleted, so the
// table stays usable while other static objects are destroyed at exit.
const uint8_t* ZAudioManager::MixTable() {
  static const MixBuilt* built = new MixBuilt();
  return built->table;
}

ZLogger* ZAudioManager::DspLogger() {
  static ZLogger* logger = new ZLogger(zlsAudio, zlauDSP, "DSPAUDIO", "audio", 16);
  return logger;
}

ZLogger* ZAudioManager::Q9RLogger() {
  static ZLogger* logger = new ZLogger(zlsAudio, zlauQ9R, "Q9RAUDIO", "audio", 16);
  return logger;
}

void ZAudioManager::SetVoIPAudioHandler(ZAudioListener handler) { gVoIPHandler.store(handler); }

// The handler is loaded once, so the null test and the call see the same pointer even if another
// thread replaces it in between. TxListener and RxListener work the same way.
void ZAudioManager::VoIPAudio(int device, int channel, const uint8_t* data, int size) {
  if (ZAudioListener h = gVoIPHandler.load()) h(device, channel, reinterpret_cast<const char*>(data), size);
}

// Clears the selection only if it still is this streamer. A plain store could silence another
// stream that was chosen meanwhile.
void ZAudioManager::ForgetSoundCard(ZAudioStreamer* streamer) {
  ZAudioStreamer* expected = streamer;
  gSoundCard.compare_exchange_strong(expected, nullptr);
}

// The result is either -1 or a valid index below mCount, so the handlers can use GetStreamer's
// result without a null check once they have refused -1.
int ZAudioManager::GetMappedChannel(int channel) const {
  return channel >= 0 && channel < mChannelMapSize ? mChannelMap[channel] : -1;
}

// Any direction other than ztxTransmit selects the receive streamer.
ZAudioStreamer* ZAudioManager::GetStreamer(int direction, int stream) {
  if (stream < 0 || stream >= mCount) return nullptr;
  return direction == ztxTransmit ? &mTransmit[stream] : &mReceive[stream];
}

// The exception is thrown as a pointer, so a catcher must catch a pointer type and delete it.
ZAudioStreamer* ZAudioManager::GetDspOrderedStreamer(int direction, int slot) {
  if (slot < 0 || slot >= mCount)
    throw new ZException(GetDeviceIndex(), 1, "GetDspOrderedStreamer was about to return NULL");
  return GetStreamer(direction, mSlotOrder[slot]);
}

// With soft set, the soft streamer is chosen if the stream has one. File and memory playback,
// recording, stop and pause go there, while buffer streaming and fax use the main streamer through
// GetStreamer or the arrays.
ZAudioStreamer* ZAudioManager::Tx(int stream, bool soft) {
  ZAudioStreamer* s = GetStreamer(ztxTransmit, stream);
  return s && soft && s->GetSoftStreamer() ? s->GetSoftStreamer() : s;
}

ZAudioStreamer* ZAudioManager::Rx(int stream, bool soft) {
  ZAudioStreamer* s = GetStreamer(ztxReceive, stream);
  return s && soft && s->GetSoftStreamer() ? s->GetSoftStreamer() : s;
}

void ZAudioManager::TxListener(int device, int channel, const uint8_t* data, int size) {
  if (ZAudioListener l = mTx.load()) l(device, channel, reinterpret_cast<const char*>(data), size);
}

void ZAudioManager::RxListener(int device, int channel, const uint8_t* data, int size) {
  if (ZAudioListener l = mRx.load()) l(device, channel, reinterpret_cast<const char*>(data), size);
}

// ---------------------------------------------------------------- operations

int ZAudioManager::PlayFile(int stream, const char* path) {
  ZAudioStreamer* s = Tx(stream, true);
  if (!path || !s) return zsInvalidParams;
  // An idle streamer starts a new play list. One already playing files gets the file appended, and
  // AddToList checks the state again under the streamer's mutex in case playback ended while the
  // file was being opened. The codec argument has no effect for playback, where the file decides.
  if (!s->IsActive()) return s->Activate(path, ztxTransmit, zciALaw);
  if (s->GetMode() != ZAudioStreamer::zsmFile) return zsBusy;
  ZAudioBuffer::Entry entry;
  const int r = ZAudioBuffer::OpenFile(path, &entry);
  if (r != zsSuccess) return r;
  return s->AddToList(entry);
}

int ZAudioManager::Record(int stream, const char* path, int codec) {
  ZAudioStreamer* s = Rx(stream, true);
  if (!path || !s) return zsInvalidParams;
  // Tested before Activate, which creates the file with "wb" before it looks at its active flag; a
  // refused recording would otherwise empty an existing file.
  if (s->IsActive()) return zsBusy;
  return s->Activate(path, ztxReceive, codec);
}

int ZAudioManager::PlayStream(int stream, const void* address, uint32_t size, unsigned long long processId,
                              int codec) {
  ZAudioStreamer* s = Tx(stream, true);
  if (!s) return zsInvalidParams;
  if (s->IsActive()) return zsBusy;
  // The own process's buffer must exist; another process's memory is read
  // through its memory file, each read bounded by size.
  if (!processId && !address) return zsInvalidParams;
  // Activate takes over the handle: it closes it when it refuses the playback, and otherwise the
  // handle is closed when playback stops.
  void* process = processId ? ZHostSystem::OpenExternalProcess(processId) : nullptr;
  return s->Activate(static_cast<const uint8_t*>(address), size, process, processId, codec);
}

int ZAudioManager::AddBuffer(int stream, const uint8_t* data, long long size) {
  ZAudioStreamer* s = GetStreamer(ztxTransmit, stream);
  if (!s) return zsInvalidParams;
  if (!s->IsActive()) {
    Q9RLogger()->LogChannel(zllWarning, GetDeviceIndex(), s->GetChannel(), "%s",
                            "DEBUG - CM_ADD_STREAM_BUFFER returning zsFail because streamer is not active");
    return zsFail;
  }
  if (s->GetMode() != ZAudioStreamer::zsmBuffer) return zsBusy;
  const int r = s->Add(data, size);
  // Nothing is logged while the ring is full. The report follows with the next packet that fits,
  // when TakeOverflow hands out the count.
  if (r == zsOverflow) {
    s->CountLost();
    return r;
  }
  if (r != zsSuccess) return r;
  const int lost = s->TakeOverflow();
  if (lost >= 0)
    Q9RLogger()->LogChannel(zllTrace, GetDeviceIndex(), s->GetChannel(), "TDM buffer slot full, size %d - %d packets lost",
                            static_cast<int>(size), lost);
  return zsSuccess;
}

int ZAudioManager::StartBufferStreaming(int stream) {
  ZAudioStreamer* s = GetStreamer(ztxTransmit, stream);
  if (!s) return zsInvalidParams;
  if (s->IsActive()) return zsBusy;
  return s->Activate();
}

// Stops the main transmit streamer whatever mode it is in, and succeeds even for an unknown
// stream.
int ZAudioManager::StopBufferStreaming(int stream) {
  if (ZAudioStreamer* s = GetStreamer(ztxTransmit, stream)) s->Stop();
  return zsSuccess;
}

// direction is a bit mask, so both sides can be stopped in one call. A value with neither bit set
// does nothing and still succeeds.
int ZAudioManager::Stop(int stream, int direction) {
  if (stream < 0 || stream >= mCount) return zsFail;
  if (direction & ztxTransmit) Tx(stream, true)->Stop();
  if (direction & ztxReceive) Rx(stream, true)->Stop();
  return zsSuccess;
}

// Looks at main and soft transmit streamers alike and succeeds when none of them reads from the
// process.
int ZAudioManager::StopReadProcess(unsigned long long processId) {
  for (int i = 0; i < mCount; ++i) {
    for (ZAudioStreamer* s : {&mTransmit[i], mTransmit[i].GetSoftStreamer()})
      if (s && s->ReadsProcess(processId)) s->Stop();
  }
  return zsSuccess;
}

// A resume of 0 pauses, anything else continues. Pausing an idle streamer does not carry over to
// its next start, because each activation clears the flag.
int ZAudioManager::Pause(int stream, int direction, int resume) {
  if (stream < 0 || stream >= mCount) return zsFail;
  if (direction & ztxTransmit) Tx(stream, true)->SetPaused(resume == 0);
  if (direction & ztxReceive) Rx(stream, true)->SetPaused(resume == 0);
  return zsSuccess;
}

void ZAudioManager::SetFaxActivation(int channel, bool on) {
  if (channel < 0 || channel >= mCount) return;
  if (!on) {
    Stop(channel, ztxBoth);
    return;
  }
  // In fax mode both streamers pass their blocks to the channel's modem; ActivateFax first ends
  // whatever they were doing.
  mTransmit[channel].ActivateFax();
  mReceive[channel].ActivateFax();
}

int ZAudioManager::Listen(int stream, int ms, bool prepare) {
  ZAudioStreamer* r = GetStreamer(ztxReceive, stream);
  // A-law takes 8 bytes per millisecond, so a 128-byte buffer is 16 ms. A length of 64 ms is then
  // accepted as 512 bytes, while 100 ms is refused because it is not a whole number of blocks.
  const int blockMs = GetBufferSize() / 8;
  if (!r || blockMs <= 0 || ms < 0 || ms % blockMs != 0) return zsInvalidParams;
  // In 64 bits: the bytes must fit the listener's block size.
  const long long bytes = static_cast<long long>(ms) * 8;
  if (bytes > INT_MAX) return zsInvalidParams;
  if (prepare) return r->PrepareForListen(bytes);
  // Zero has a meaning only when preparing, where it releases the guard buffer.
  if (ms == 0) return zsInvalidParams;
  // Both streamers listen because they deliver to different receivers (see
  // ZAudioStreamer::Deliver). Only the main streamer's result is returned.
  if (ZAudioStreamer* soft = r->GetSoftStreamer()) soft->StartListen(bytes);
  return r->StartListen(bytes);
}

int ZAudioManager::PlaySoundCard(int stream) {
  std::lock_guard<std::mutex> l(gSoundCardMutex);
  if (!gWaveLib) {
    try {
      // If loading throws, gWaveLib stays null and the next command tries again.
      gWaveLib = new ZWaveLib("ZWaveLib.dll");
    } catch (ZBaseException* e) {
      delete e;
      if (Monitor) Monitor->Warning("%s", "ZWaveLib.dll not found");
      return zsFail;
    }
    reinterpret_cast<ZwlStart>(gWaveLib->zwlStart)(kSoundCardRate, kSoundCardBlock, 0, 0);
    gAddToBuffer.store(reinterpret_cast<ZwlAdd>(gWaveLib->zwlAddToBuffer));
  }
  if (gSoundCard.load()) reinterpret_cast<ZwlFlag>(gWaveLib->zwlStopPlay)(0);
  reinterpret_cast<ZwlFlag>(gWaveLib->zwlPlay)(0);
  // One address is held, so this store both starts the new stream and ends the feed of the
  // previous one. It comes after zwlPlay so that a first stream's blocks arrive only once playing
  // was requested.
  gSoundCard.store(GetStreamer(ztxReceive, stream));
  return zsSuccess;
}

// ---------------------------------------------------------------- blocks

int ZAudioManager::UpdateData(uint8_t* block, int len) {
  // Counted before the check, so GetBlockCount includes calls without usable data.
  ++mBlocks;
  if (!block || len <= 0) return 0;
  const uint8_t* mix = MixTable();
  const int device = GetDeviceIndex();
  // Received audio.
  uint8_t* m = mMix.get();
  // m advances only for streams with a soft streamer. The second pass visits the slots in the same
  // order under the same condition, so each such stream finds its own part of mMix again.
  for (int i = 0; i < mCount; ++i) {
    uint8_t* slot = block + static_cast<size_t>(i) * len;
    const int stream = mSlotOrder[i];
    ZAudioStreamer* r = &mReceive[stream];
    if (ZAudioStreamer* rs = r->GetSoftStreamer()) {
      (void)rs;
      ZAudioStreamer* t = mTransmit[stream].GetSoftStreamer();
      ZMixer* mixer = mDevice ? mDevice->GetMixer(t->GetChannel()) : nullptr;
      if (t->IsActive() && !t->IsPaused()) {
        // The soft playback advances whether or not it is heard. It is mixed into the received
        // audio only while the mixer reports VoIP playing; otherwise the copy below replaces it
        // with the received audio alone, so that m holds this stream's first half of the mix in
        // either case.
        t->UpdateData(m, len);
        if (mixer && mixer->IsVoIPPlaying()) {
          for (int k = 0; k < len; ++k) slot[k] = m[k] = mix[slot[k] * 256 + m[k]];
        } else {
          memcpy(m, slot, static_cast<size_t>(len));
        }
      } else {
        memcpy(m, slot, static_cast<size_t>(len));
      }
      m += len;
    }
    // Called for idle streamers too, since listening and the guard buffer work without a
    // recording.
    r->UpdateData(slot, len);
    // Streams with a soft streamer reach the sound card in the second pass, with both sides mixed.
    if (!r->GetSoftStreamer()) AddToSoundCard(r, slot, len);
  }
  // Audio to send: silence where nothing plays.
  memset(block, 0xD5, static_cast<size_t>(mCount) * len);
  m = mMix.get();
  for (int i = 0; i < mCount; ++i) {
    uint8_t* slot = block + static_cast<size_t>(i) * len;
    const int stream = mSlotOrder[i];
    ZAudioStreamer* t = &mTransmit[stream];
    if (t->IsActive() && !t->IsPaused()) {
      t->UpdateData(slot, len);
      TxListener(device, t->GetChannel(), slot, len);
    }
    if (t->GetSoftStreamer()) {
      // m held the received side, with any soft playback; adding the outgoing slot gives the soft
      // recorder and the sound card both sides of the conversation.
      for (int k = 0; k < len; ++k) m[k] = mix[slot[k] * 256 + m[k]];
      ZAudioStreamer* rs = mReceive[stream].GetSoftStreamer();
      if ((rs->IsActive() && !rs->IsPaused()) || rs->IsListening()) rs->UpdateData(m, len);
      AddToSoundCard(&mReceive[stream], m, len);
      m += len;
    }
  }
  return 0;
}

// ---------------------------------------------------------------- handlers

int ZAudioManager::CmdPlay(void* manager, Q9R_COMMAND* command, Q9R_CMD_DEF*) {
  ZAudioManager* a = Mgr(manager);
  const int stream = a->GetMappedChannel(command->Object);
  if (stream < 0) return zsInvalidParams;
  const void* p = command->Params;
  switch (command->Cmd) {
    case kCmPlayFromFile:
      return a->PlayFile(stream, static_cast<const char*>(p));
    case kCmPlayFromStream:
    case kCmAddStreamBuffer: {
      if (!p) return zsInvalidParams;
      Q9R_STREAM_BUFFER b;
      // Copied, not cast, so that the caller's memory needs no particular alignment. It must hold
      // at least the whole structure.
      memcpy(&b, p, sizeof b);
      if (command->Cmd == kCmAddStreamBuffer) return a->AddBuffer(stream, static_cast<const uint8_t*>(b.Buffer), b.Size);
      // AddBuffer copies its packet before returning, but PlayStream keeps the address: that
      // buffer must stay valid until the playback ends or is stopped.
      return a->PlayStream(stream, b.Buffer, b.Size, 0, zciALaw);
    }
    case kCmPlayFromStreamEx: {
      if (!p) return zsInvalidParams;
      Q9R_STREAM_BUFFER_EX b;
      memcpy(&b, p, sizeof b);
      return a->PlayStream(stream, b.Buffer, b.Size, 0, b.Codec);
    }
    case kCmInternalPlay: {
      if (!p) return zsInvalidParams;
      Q9R_INTERNAL_PLAY b;
      memcpy(&b, p, sizeof b);
      return a->PlayStream(stream, b.Buffer, b.Size, b.ProcessId, zciALaw);
    }
    case kCmInternalPlayEx: {
      if (!p) return zsInvalidParams;
      Q9R_INTERNAL_PLAY_EX b;
      memcpy(&b, p, sizeof b);
      return a->PlayStream(stream, b.Buffer, b.Size, b.ProcessId, b.Codec);
    }
    case kCmStartStreamBuffer:
      return a->StartBufferStreaming(stream);
    default:
      return zsInvalidParams;
  }
}

int ZAudioManager::CmdRecord(void* manager, Q9R_COMMAND* command, Q9R_CMD_DEF*) {
  ZAudioManager* a = Mgr(manager);
  const int stream = a->GetMappedChannel(command->Object);
  if (stream < 0) return zsInvalidParams;
  if (command->Cmd == kCmRecordToFile) return a->Record(stream, static_cast<const char*>(command->Params), zciALaw);
  if (command->Cmd != kCmRecordToFileEx) return zsInvalidParams;
  try {
    ZRecordParams p(static_cast<const char*>(command->Params));
    const char* file = p.GetValue(0);
    const char* codec = p.GetValue(1);
    if (!file) return zsInvalidParams;
    int index = zciALaw;
    if (codec) {
      char* end = nullptr;
      const long v = strtol(codec, &end, 10);
      // Empty text or trailing characters become 255, which the range test below refuses: "3"
      // gives 3, "3x" gives 255. Without a codec value the recording is A-law.
      index = *codec == 0 || *end != 0 ? 255 : static_cast<int>(v & 0xFF);
      if (index > 5) return zsInvalidParams;
    }
    return a->Record(stream, file, index);
  } catch (ZBaseException* e) {
    if (Monitor) Monitor->Warning("Error, CM_RECORD_TO_FILE_EX %s", e->GetMessage() ? e->GetMessage() : "");
    delete e;
    return zsInvalidParams;
  }
}

// The process form is handled before the channel lookup, which would turn a negative object into
// -1 and refuse it.
int ZAudioManager::CmdStop(void* manager, Q9R_COMMAND* command, Q9R_CMD_DEF*) {
  ZAudioManager* a = Mgr(manager);
  // A negative object: the parameter field carries a client's process id.
  if (command->Cmd == kCmStopAudio && command->Object < 0)
    return a->StopReadProcess(static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(command->Params)));
  const int stream = a->GetMappedChannel(command->Object);
  if (stream < 0) return zsInvalidParams;
  switch (command->Cmd) {
    case kCmStopPlay:
      return a->Stop(stream, ztxTransmit);
    case kCmStopRecord:
      return a->Stop(stream, ztxReceive);
    case kCmStopStreamBuffer:
      return a->StopBufferStreaming(stream);
    case kCmStopAudio:
      if (!command->Params) return zsInvalidParams;
      // Only the first byte is read, as the direction mask for Stop.
      return a->Stop(stream, *static_cast<const uint8_t*>(command->Params));
    case kCmStopListen: {
      ZAudioStreamer* r = a->GetStreamer(ztxReceive, stream);
      if (ZAudioStreamer* soft = r->GetSoftStreamer()) soft->StopListen();
      return r->StopListen();
    }
    default:
      return zsInvalidParams;
  }
}

int ZAudioManager::CmdPause(void* manager, Q9R_COMMAND* command, Q9R_CMD_DEF*) {
  ZAudioManager* a = Mgr(manager);
  const int stream = a->GetMappedChannel(command->Object);
  if (stream < 0) return zsInvalidParams;
  if (command->Cmd == kCmPausePlay) return a->Pause(stream, ztxTransmit, 0);
  if (command->Cmd == kCmPauseRecord) return a->Pause(stream, ztxReceive, 0);
  return zsInvalidParams;
}

int ZAudioManager::CmdResume(void* manager, Q9R_COMMAND* command, Q9R_CMD_DEF*) {
  ZAudioManager* a = Mgr(manager);
  const int stream = a->GetMappedChannel(command->Object);
  if (stream < 0) return zsInvalidParams;
  if (command->Cmd == kCmResumePlay) return a->Pause(stream, ztxTransmit, 1);
  if (command->Cmd == kCmResumeRecord) return a->Pause(stream, ztxReceive, 1);
  return zsInvalidParams;
}

int ZAudioManager::CmdListen(void* manager, Q9R_COMMAND* command, Q9R_CMD_DEF*) {
  return Mgr(manager)->ListenCommand(command, kCmListen, false);
}

int ZAudioManager::CmdPrepareForListen(void* manager, Q9R_COMMAND* command, Q9R_CMD_DEF*) {
  return Mgr(manager)->ListenCommand(command, kCmPrepareForListen, true);
}

// Each caller passes the code it stands for, so a handler registered under another code is
// refused. The length is read with memcpy because Params has no promised alignment.
int ZAudioManager::ListenCommand(Q9R_COMMAND* command, int code, bool prepare) {
  const int stream = GetMappedChannel(command->Object);
  if (stream < 0 || command->Cmd != code || !command->Params) return zsInvalidParams;
  int32_t ms;
  memcpy(&ms, command->Params, sizeof ms);
  return Listen(stream, ms, prepare);
}

int ZAudioManager::CmdPlaySoundCard(void* manager, Q9R_COMMAND* command, Q9R_CMD_DEF*) {
  ZAudioManager* a = Mgr(manager);
  const int stream = a->GetMappedChannel(command->Object);
  if (stream < 0) return zsNotAvailable;
  if (command->Cmd != kCmPlaySoundCard) return zsInvalidParams;
  return a->PlaySoundCard(stream);
}

// The selection belongs to the process, so this ends playback for whichever stream holds it;
// manager and channel are ignored. Clearing it first stops the feed before the library is told to
// stop.
int ZAudioManager::CmdStopSoundCard(void*, Q9R_COMMAND* command, Q9R_CMD_DEF*) {
  if (command->Cmd != kCmStopSoundCard) return zsInvalidParams;
  std::lock_guard<std::mutex> l(gSoundCardMutex);
  gSoundCard.store(nullptr);
  if (gWaveLib) reinterpret_cast<ZwlFlag>(gWaveLib->zwlStopPlay)(1);
  return zsSuccess;
}

ZCmdHandler ZAudioManager::HandlerOf(int code) {
  switch (code) {
    case kCmPlayFromFile: case kCmPlayFromStream: case kCmPlayFromStreamEx: case kCmInternalPlay:
    case kCmInternalPlayEx: case kCmStartStreamBuffer: case kCmAddStreamBuffer:
      return CmdPlay;
    case kCmRecordToFile: case kCmRecordToFileEx:
      return CmdRecord;
    case kCmStopPlay: case kCmStopRecord: case kCmStopStreamBuffer: case kCmStopAudio: case kCmStopListen:
      return CmdStop;
    case kCmPausePlay: case kCmPauseRecord:
      return CmdPause;
    case kCmResumePlay: case kCmResumeRecord:
      return CmdResume;
    case kCmListen:
      return CmdListen;
    case kCmPrepareForListen:
      return CmdPrepareForListen;
    case kCmPlaySoundCard:
      return CmdPlaySoundCard;
    case kCmStopSoundCard:
      return CmdStopSoundCard;
    default:
      return nullptr;
  }
}
