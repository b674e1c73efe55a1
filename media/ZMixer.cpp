/*
 * Turns mixer commands into short byte messages for a device's mixer DSP and remembers what they
 * left behind. The static Cmd functions get the mixer as a void pointer, check the command against
 * the device's type and channel ranges, translate its numbers into the DSP's numbering and send
 * the message through the device. Reset and SendCommand work from the other end, building a
 * command and giving it to the device. The track marks, the volume step and the VoIP play state
 * are shared between calls, so a later command or OnSendDtmf depends on earlier ones. Initialize
 * has to run first, since it supplies the device and allocates the marks.
 */
#include "ZMixer.h"

#include <math.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>

#include "ZBaseException.h"
#include "ZMixerDevice.h"
#include "ZMonitor.h"
#include "ZParams.h"

namespace {

const int kCmMixer = 96;
const int kCmClearMixer = 97;
const int kCmIncreaseVolume = 108;
const int kCmMixerCtbus = 115;
const int kCmSendBeepConf = 124;
const int kCmAddToConf = 125;
const int kMaxConference = 119;
const int kDirectionOutput = 0;
const int kDirectionInput = 5;

// The order of KeyList fixes the indexes used with GetValue: 0 is the volume, 1 the type. Parsing
// happens in the constructor, so creating the object can already throw.
class ZVolumeParams : public ZKeyParams<2> {
 public:
  static const char* const KeyList[2];
  explicit ZVolumeParams(const char* text) : ZKeyParams<2>(text, KeyList) { Parse(); }
};
const char* const ZVolumeParams::KeyList[2] = {"volume", "type"};

// The cast is unchecked: the pointer must have been a ZMixer pointer when it became void.
ZMixer* Mix(void* m) { return static_cast<ZMixer*>(m); }

// Whole decimal number (sign allowed); false for anything else.
bool ParseInt(const char* text, int* out) {
  if (!text || !*text) return false;
  char* end = nullptr;
  long v = strtol(text, &end, 10);
  // Text without digits leaves end at its start, so it fails here too. A number too big for long
  // is clamped by strtol and then falls outside the range, which also keeps the narrowing to int
  // lossless.
  if (*end != 0 || v < -1000000 || v > 1000000) return false;
  *out = static_cast<int>(v);
  return true;
}

}  // namespace

ZMixer::ZMixer()
    : mDevice(nullptr), mIndex(0), mChannelIndex(0), mVolumeStep(0), mCapacity(0), mVoIPPlay(false),
      mVoIPPlayTrack(-1) {}

ZMixer::~ZMixer() {}

void ZMixer::Initialize(ZMixerDevice* device, int index) {
  mDevice = device;
  mIndex = index;
  const int channels = device->GetChannelCount();
  // Indexes past the channels wrap back once: with 30 channels, mixer 35 works on channel index 5.
  mChannelIndex = index < channels ? index : index - channels;
  mCapacity = device->GetMixerCapacity() > 0 ? device->GetMixerCapacity() : 0;
  // A device without mixer capacity still gets one element, while mCapacity stays 0 and keeps the
  // loops and range checks away from it.
  mTracks.reset(new std::atomic<uint8_t>[mCapacity > 0 ? mCapacity : 1]);
  SetTracks(0);
}

void ZMixer::SetTracks(uint8_t value) {
  for (int t = 0; t < mCapacity; ++t) mTracks[t].store(value);
}

int ZMixer::Reset() {
  Q9R_COMMAND c = {mChannelIndex, kCmClearMixer, nullptr};
  return mDevice->SendCommand(&c);
}

int ZMixer::SendCommand(int track, int source, int index) {
  // The parameters live on this stack frame, so the device must be done with them when its
  // SendCommand returns.
  ZMixerParams p = {track, source, index};
  Q9R_COMMAND c = {mChannelIndex, kCmMixer, &p};
  return mDevice->SendCommand(&c);
}

int ZMixer::OnSendDtmf() {
  // Only the two highest tracks count here. With a capacity of 1 the loop starts at -1, hence the
  // test for t >= 0.
  for (int t = mCapacity - 2; t < mCapacity; ++t)
    if (t >= 0 && mTracks[t].load()) return zsBusy;
  return zsSuccess;
}

int ZMixer::ConvertInputTone(int code) {
  switch (code) {
    case 0xD0: case 0xD1: case 0xD2: case 0xF8:
      return zmtDial;
    case 0xE0: case 0xE1: case 0xE2: case 0xE8:
      return zmtEndOf425;
    case 0xEE:
      return zmtVoice;
    case 0xEF: case 0xFF:
      return zmtSilence;
    case 0xF0:
      return zmtEndOfDtmf;
    case 0xF9: case 0xFC:
      return zmtFax;
    case 0xFA: case 0xFB:
      return zmtCollect;
    default:
      // Codes without a mapping come back unchanged, so a caller can receive a raw code as well as
      // a zmt value.
      return code;
  }
}

// sqrt(2)^step as 2^(step / 2): exact on the even steps.
int ZMixer::GainOfStep(int step) { return static_cast<int>(pow(2.0, step / 2.0) * 256.0); }

// ---------------------------------------------------------------- CM_MIXER

int ZMixer::CmdMixer(void* mixer, Q9R_COMMAND* command, Q9R_CMD_DEF* def) {
  ZMixer* m = Mix(mixer);
  ZMixerDevice* d = m->mDevice;
  if (!command->Params) return zsInvalidParams;
  ZMixerParams p;
  memcpy(&p, command->Params, sizeof p);
  const int type = d->GetDeviceType();
  const bool conf = type == zdtConf;
  int target = conf ? zmtkConference : type == zdtPR ? zmtkPassiveRecord : zmtkBoard;
  if (!(p.Track >= 0 && p.Track < m->mCapacity) && p.Track != kAllTracks) return zsInvalidParams;

  const bool voip = d->HasVoIPChannels();
  const int firstVoIP = d->GetFirstVoIPChannel();
  const int addressable = d->GetMixerAddressableCount();
  int code = 0;
  // index is converted to the DSP's numbering below, while p.Index keeps the caller's number,
  // which the VoIP play test compares with the equally unconverted object.
  int index = p.Index;
  switch (p.Source) {
    case zmsChannel:
    case zmsNoDelayChannel:
      // A conference device reaches channels over the CT bus, so the limit is the addressable
      // count instead of the channel count.
      if (conf) {
        if (p.Source == zmsNoDelayChannel) return zsNotAvailable;
        if (index < 0 || index >= addressable) return zsInvalidParams;
        code = zmscCTbus;
      } else {
        if (index < 0 || index >= d->GetChannelCount()) return zsInvalidParams;
        code = p.Source == zmsChannel ? zmscChannel : zmscNoDelayChannel;
        // VoIP channels are numbered from 0 in the DSP: if the first one is 30, channel 32 goes
        // out as VoIP 2. Both channel sources end up with the same code here.
        if (voip && index >= firstVoIP) {
          code = zmscVoIP;
          index -= firstVoIP;
        }
      }
      break;
    case zmsPlay:
      if (conf) return zsNotAvailable;
      if (index < 0 || index >= d->GetMixerCount()) return zsInvalidParams;
      code = zmscPlayer;
      break;
    case zmsGenerator:
      if (conf) return zsNotAvailable;
      switch (index) {
        case 0: index = kGeneratorSilence; break;
        case 1: index = kGeneratorTone; break;
        case 2: index = 13; break;
        case 3: index = 9; break;
        default: break;
      }
      code = zmscGenerator;
      break;
    case zmsCTbus:
      if (index < 0 || index > addressable) return zsInvalidParams;
      code = zmscCTbus;
      break;
    default:
      return zsInvalidParams;
  }

  int object = command->Object;
  // This command names a conference directly, so its object must skip the VoIP conversion in the
  // next branch.
  if (command->Cmd == kCmMixerCtbus) {
    if (object < 0 || object > addressable) return zsInvalidParams;
    target = zmtkConference;
  } else if (voip && object >= firstVoIP) {
    // A player can feed a VoIP channel only if both have the same number. The DSP is then told to
    // put silence on the track, and the track is remembered as the one in VoIP play.
    if (p.Source == zmsPlay && p.Index >= firstVoIP) {
      if (p.Index != object) return zsInvalidParams;
      m->mVoIPPlay = true;
      m->mVoIPPlayTrack = p.Track;
      // The range test matters for kAllTracks, which passed the check at the top but is no valid
      // array index.
      if (p.Track >= 0 && p.Track < m->mCapacity) m->mTracks[p.Track] = 0;
      const uint8_t msg[6] = {static_cast<uint8_t>(def->RefCode), zmtkVoIP, static_cast<uint8_t>(object - firstVoIP),
                              static_cast<uint8_t>(p.Track), zmscGenerator, kGeneratorSilence};
      return d->SendRawCommand(static_cast<unsigned char>(d->GetMixerDsp()), msg, sizeof msg);
    }
    object -= firstVoIP;
    if (p.Source == zmsPlay && p.Index >= firstVoIP) return zsInvalidParams;
    // Another source on the remembered track ends VoIP play; commands for other tracks leave it
    // on.
    if (m->mVoIPPlay && p.Track == m->mVoIPPlayTrack) m->mVoIPPlay = false;
    target = zmtkVoIP;
  }

  // Track 255 stands for every track.
  const uint8_t used = p.Source == zmsGenerator && p.Index == kGeneratorSilence ? 0 : 1;
  // The marks are set before the send and stay set whatever it returns. A single track is known to
  // be in range from the check at the top.
  if (p.Track == kAllTracks)
    m->SetTracks(used);
  else
    m->mTracks[p.Track] = used;

  const uint8_t msg[6] = {static_cast<uint8_t>(def->RefCode), static_cast<uint8_t>(target), static_cast<uint8_t>(object),
                          static_cast<uint8_t>(p.Track), static_cast<uint8_t>(code), static_cast<uint8_t>(index)};
  return d->SendRawCommand(static_cast<unsigned char>(d->GetMixerDsp()), msg, sizeof msg);
}

int ZMixer::CmdClearMixer(void* mixer, Q9R_COMMAND* command, Q9R_CMD_DEF* def) {
  ZMixer* m = Mix(mixer);
  ZMixerDevice* d = m->mDevice;
  const int type = d->GetDeviceType();
  if (type == zdtPR) return zsInvalidParams;
  int object = command->Object;
  int target = zmtkBoard;
  if (type == zdtConf) {
    target = zmtkConference;
  } else {
    // Objects beyond the audio channels mean conferences: with 60 audio channels, object 95 is
    // conference 35.
    if (object >= d->GetAudioChannelCount()) {
      object -= d->GetAudioChannelCount();
      target = zmtkConference;
    }
    // The target test stops a second conversion: with VoIP starting at 30, conference 35 would
    // otherwise become VoIP channel 5.
    if (target != zmtkConference && d->HasVoIPChannels() && object >= d->GetFirstVoIPChannel()) {
      object -= d->GetFirstVoIPChannel();
      target = zmtkVoIP;
    }
  }
  m->mVoIPPlay = false;
  m->SetTracks(0);
  // One message puts silence on all tracks, matching the marks and play state just cleared.
  const uint8_t msg[6] = {static_cast<uint8_t>(def->RefCode), static_cast<uint8_t>(target), static_cast<uint8_t>(object),
                          kAllTracks, zmscGenerator, kGeneratorSilence};
  return d->SendRawCommand(static_cast<unsigned char>(d->GetMixerDsp()), msg, sizeof msg);
}

// ---------------------------------------------------------------- volume

int ZMixer::SendVolume(int direction, int step, Q9R_CMD_DEF*) {
  // The gain is in units of 1/256: step 0 gives 256, step 2 gives 512, step -2 gives 128. Steps
  // from -10 to 10 give 8 to 8192, which fits 16 bits.
  uint16_t gain = static_cast<uint16_t>(GainOfStep(step));
  // This must come before the memcpy, because the message takes the bytes of gain as they lie in
  // memory.
  mDevice->RealignBuffer(&gain, 2, zamSwap16);
  uint8_t msg[5] = {0x38, static_cast<uint8_t>(direction), static_cast<uint8_t>(mChannelIndex), 0, 0};
  memcpy(msg + 3, &gain, 2);
  return mDevice->SendRawCommand(static_cast<unsigned char>(mDevice->GetMixerDsp()), msg, sizeof msg);
}

int ZMixer::CmdVolume(void* mixer, Q9R_COMMAND* command, Q9R_CMD_DEF* def) {
  ZMixer* m = Mix(mixer);
  ZMixerDevice* d = m->mDevice;
  if (d->HasVoIPChannels() && command->Object >= d->GetFirstVoIPChannel()) return zsNotAvailable;
  if (command->Cmd == kCmIncreaseVolume) {
    // Both limits are tested before the change, so the step stays within -10 to 10, the range
    // CmdSetVolume accepts.
    if (m->mVolumeStep > 9) return zsInvalidState;
    ++m->mVolumeStep;
  } else {
    if (m->mVolumeStep <= -10) return zsInvalidState;
    --m->mVolumeStep;
  }
  return m->SendVolume(kDirectionOutput, m->mVolumeStep, def);
}

int ZMixer::CmdSetVolume(void* mixer, Q9R_COMMAND* command, Q9R_CMD_DEF* def) {
  ZMixer* m = Mix(mixer);
  ZMixerDevice* d = m->mDevice;
  if (d->HasVoIPChannels() && command->Object >= d->GetFirstVoIPChannel()) return zsNotAvailable;
  int direction = kDirectionOutput;
  int volume = 0;
  try {
    ZVolumeParams p(static_cast<const char*>(command->Params));
    // A missing volume arrives as null, which ParseInt rejects.
    if (!ParseInt(p.GetValue(0), &volume)) return zsInvalidParams;
    // On a zdtPR device the direction is always input and a given type is not even looked at.
    // Elsewhere a missing type means output.
    if (d->GetDeviceType() == zdtPR) {
      direction = kDirectionInput;
    } else if (const char* type = p.GetValue(1)) {
      if (strcasecmp(type, "input") == 0)
        direction = kDirectionInput;
      else if (strcasecmp(type, "output") != 0)
        return zsInvalidParams;
    }
  } catch (ZBaseException* e) {
    if (Monitor) Monitor->Warning("Erro CM_SET_VOLUME %s", e->GetMessage() ? e->GetMessage() : "");
    // The exception is thrown by pointer, so it is freed here, after the last use of its message.
    delete e;
    return zsInvalidParams;
  }
  if (volume < -10 || volume > 10) return zsInvalidParams;
  // CmdVolume counts on from this step: after volume 4, one increase sends step 5.
  m->mVolumeStep = volume;
  return m->SendVolume(direction, volume, def);
}

// ---------------------------------------------------------------- beep, conference

int ZMixer::CmdSendBeep(void* mixer, Q9R_COMMAND* command, Q9R_CMD_DEF*) { return Mix(mixer)->SendBeep(command); }

int ZMixer::SendBeep(Q9R_COMMAND* command) {
  int kind = 0;
  if (mDevice->GetDeviceType() == zdtConf)
    kind = command->Cmd == kCmSendBeepConf ? 4 : 1;
  else if (mDevice->HasVoIPChannels() && mChannelIndex >= mDevice->GetFirstVoIPChannel())
    return zsFail;
  const uint16_t duration = mDevice->GetBeepDuration();
  // The duration goes out high byte first: 300 becomes 1 and 44.
  const uint8_t msg[6] = {0x46, static_cast<uint8_t>(kind), static_cast<uint8_t>(mChannelIndex), mDevice->GetBeepTone(),
                          static_cast<uint8_t>(duration >> 8), static_cast<uint8_t>(duration)};
  return mDevice->SendRawCommand(static_cast<unsigned char>(mDevice->GetMixerDsp()), msg, sizeof msg);
}

int ZMixer::CmdConference(void* mixer, Q9R_COMMAND* command, Q9R_CMD_DEF*) {
  ZMixer* m = Mix(mixer);
  int conference = 0;
  const bool add = command->Cmd == kCmAddToConf;
  // Params is read only when adding, as a single byte from 0 to 119. A removal may leave it null
  // and sends conference 0.
  if (add) {
    if (!command->Params) return zsInvalidParams;
    conference = *static_cast<const uint8_t*>(command->Params);
    if (conference > kMaxConference) return zsInvalidParams;
  }
  const uint8_t msg[5] = {0x49, static_cast<uint8_t>(conference), 6, static_cast<uint8_t>(command->Object),
                          static_cast<uint8_t>(add ? 1 : 0)};
  return m->mDevice->SendRawCommand(static_cast<unsigned char>(m->mDevice->GetMixerDsp()), msg, sizeof msg);
}

Q9R_EVENT* ZMixer::EvtEndOfBeep(void* mixer, unsigned char*, Q9R_CMD_DEF*) {
  // The event's bytes and definition are ignored; the mixer alone is told, and no event object is
  // returned.
  Mix(mixer)->OnEndOfBeep();
  return nullptr;
}
