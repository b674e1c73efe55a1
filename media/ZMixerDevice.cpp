/*
 * Runs the media side of a board: configures the audio DSP, moves its audio blocks through the
 * audio manager, and routes commands and events to mixers and channels. The DSP answers the
 * configuration with a table of block addresses, which ProcessEvent collects; until its end marker
 * has arrived, UpdateAudioBuffer returns at once. From then on a changed block index makes it
 * drain the blocks filled since the last pass, under the interface's access lock. A refused table
 * stops this board's audio until ReleaseObjects clears the state for a new start.
 */
#include "ZMixerDevice.h"

#include <math.h>
#include <string.h>

#include "Q9RGlobals.h"
#include "ZAudioManager.h"
#include "ZDeviceList.h"
#include "ZException.h"
#include "ZInterface.h"
#include "ZMixer.h"
#include "ZMixerChannel.h"
#include "ZMonitor.h"

namespace {

const int kCmSendDtmf = 209;
const int kEvDtmfDetected = 32;

// Detection level of a dBm value: clamped to -46..0.
uint16_t CalculaPotenciadBm(double dbm) {
  // The result is a power ratio in steps of 1/32768, with 3.14 dB taken off first: 0 dBm gives
  // 15902, -36 gives 4, -42 gives 1, and the floor of -46 rounds down to 0.
  if (dbm < -46) dbm = -46;
  if (dbm > 0) dbm = 0;
  return static_cast<uint16_t>(static_cast<long>(pow(10.0, (dbm - 3.14) / 10.0) * 32768.0 + 0.5));
}

// Messages carry 16-bit values high byte first, whatever the host's order; higher bits are
// dropped. 800 goes out as 0x03, 0x20.
void PutU16(uint8_t* at, unsigned value) {
  at[0] = static_cast<uint8_t>(value >> 8);
  at[1] = static_cast<uint8_t>(value);
}

}  // namespace

// The last block starts at -1, which no 16-bit index equals, so the first index read counts as
// new. The underrun hold-off starts full, which keeps underruns out of the log until
// UpdateAudioBuffer has run through 64 times.
ZMixerDevice::ZMixerDevice()
    : mAudioBufferSize(0),
      mAudioChannelCount(0),
      mAudioBlockSize(0),
      mMixerCount(0),
      mMixerCapacity(0),
      mMixers(nullptr),
      mMixerAddressable(0),
      mBaseChannelCount(0),
      mH100ChannelCount(0),
      mBlockAddress{},
      mAddressCount(0),
      mTableComplete(false),
      mAudioFailed(false),
      mCurrentBlock(0),
      mLastDspBlock(-1),
      mUnderrunHoldOff(kUnderrunHoldOff),
      mNoWriteBack(false),
      mIndexWarned(false),
      mBeepTone(4),
      mBeepDuration(256 * 8),
      mConfigSent(false) {}

// The device owns the mixers and their array. ReleaseObjects resets them but does not free them.
ZMixerDevice::~ZMixerDevice() {
  if (mMixers) {
    for (int i = 0; i < mMixerCount; ++i) delete mMixers[i];
    delete[] mMixers;
  }
}

void ZMixerDevice::SetBridge(ZBridge* bridge) {
  ZDevice::SetBridge(bridge);
  // GetDescriptorHex raises the reader's error with this device's index.
  mAudioBufferSize = GetDescriptorHex("AudioBufferSize");
  mAudioChannelCount = GetDescriptorHex("AudioChannelCount");
  mMixerCount = GetDescriptorHex("MixerCount");
  mMixerCapacity = GetDescriptorHex("MixerCapacity");
  // A negative buffer size or count is taken as none, so the sizes and loops that follow work with
  // zero.
  if (mAudioBufferSize < 0) mAudioBufferSize = 0;
  if (mAudioChannelCount < 0) mAudioChannelCount = 0;
  if (mMixerCount < 0) mMixerCount = 0;
  // A block holds one buffer for each audio channel: 30 channels of 128 bytes would make 3840.
  mAudioBlockSize = mAudioChannelCount * mAudioBufferSize;
  if (mMixers) {
    for (int i = 0; i < mMixerCount; ++i) delete mMixers[i];
    delete[] mMixers;
  }
  mMixers = new ZMixer*[mMixerCount > 0 ? mMixerCount : 1];
  for (int i = 0; i < mMixerCount; ++i) {
    mMixers[i] = new ZMixer();
    mMixers[i]->Initialize(this, i);
  }
}

void ZMixerDevice::InitializeObjects() { ZDevice::InitializeObjects(); }

void ZMixerDevice::StartOperation() {
  // Both exist before the interfaces' threads start.
  if (mAudioBlockSize > 0 && !mAudioBlock) mAudioBlock.reset(new uint8_t[mAudioBlockSize]());
  if (mAudioChannelCount > 0 && !mAudioManager) {
    mAudioManager.reset(new ZAudioManager(this, mAudioChannelCount));
    mAudioManager->SetTxListener(mTxListener.load());
    mAudioManager->SetRxListener(mRxListener.load());
  }
  ZDevice::StartOperation();
  // Without running firmware no start message goes out; the audio buffers made above stay until
  // ReleaseObjects.
  if (!mFirmwareRunning) return;
  uint8_t code = 0;
  switch (mDeviceType) {
    case zdtE1: case zdtPR: case zdtE1GW: case zdtE1IP: case zdtE1Hvx: case zdtGWIP:
    case zdtFXS: case zdtFXSHvx: case zdtE1FXSHvx:
      code = kMsgStartE1;
      break;
    case zdtConf:
      return;
    default:
      code = kMsgStartOther;
      break;
  }
  SendRawCommand(static_cast<unsigned char>(mAudioDsp), &code, 1);
}

void ZMixerDevice::SendConfig() {
  // VoIP channels are left out of the count: 34 channels, 4 of them VoIP, send 30. If nothing is
  // left the message is skipped.
  const int n = mChannelCount - mVoIPChannelCount;
  if (n > 0) {
    const uint8_t m[4] = {kMsgDetection, 0, static_cast<uint8_t>(n), 3};
    SendRawCommand(static_cast<unsigned char>(mAudioDsp), m, sizeof m);
  }
  for (int i = 0; mMixers && i < mMixerCount; ++i) mMixers[i]->Reset();
  for (int i = 0; i < mChannelCount; ++i)
    if (ZChannel* c = GetChannel(i)) c->StartUp();
  // Set before the descriptor's lines go out: the DSP answers the last of
  // them with its block addresses.
  mConfigSent.store(true);
  try {
    ZDevice::SendConfig();
  } catch (...) {
    // With the flag down again, ProcessEvent drops any block address that still arrives.
    mConfigSent.store(false);
    throw;
  }
}

void ZMixerDevice::ReleaseObjects() {
  for (int i = 0; mMixers && i < mMixerCount; ++i) mMixers[i]->Reset();
  mConfigSent.store(false);
  ZDevice::ReleaseObjects();
  // The interfaces' threads have ended: nothing uses the audio path now.
  mAudioManager.reset();
  mAudioBlock.reset();
  // The next start collects a new table. A complete table left in place would make
  // StoreAudioBufferAdress refuse its first address.
  mTableComplete.store(false);
  mAudioFailed.store(false);
  mAddressCount = 0;
  mCurrentBlock = 0;
  mLastDspBlock = -1;
  mIndexWarned = false;
}

// Null for an index outside the board's mixers. Commands and firmware messages pass their index in
// unchecked and rely on this test.
ZMixer* ZMixerDevice::GetMixer(int index) {
  if (!mMixers || index < 0 || index >= mMixerCount) return nullptr;
  return mMixers[index];
}

// The cast gives null for a channel of another class, so callers test the result and pass over
// such channels.
ZMixerChannel* ZMixerDevice::GetMixerChannel(int index) { return dynamic_cast<ZMixerChannel*>(GetChannel(index)); }

bool ZMixerDevice::IsVoIPStreamer(int channel) { return mVoIPCapable && channel >= mFirstVoIPChannel; }

int ZMixerDevice::GetAudioStatus(int channel) {
  ZMixerChannel* c = GetMixerChannel(channel);
  return c ? c->GetAudioStatus() : zmtSilence;
}

// The listeners are stored before they are handed on, so a manager that StartOperation makes later
// still receives them.
void ZMixerDevice::SetAudioListeners(ZAudioListener tx, ZAudioListener rx) {
  mTxListener.store(tx);
  mRxListener.store(rx);
  if (mAudioManager) {
    mAudioManager->SetTxListener(tx);
    mAudioManager->SetRxListener(rx);
  }
}

void ZMixerDevice::SetFaxActivation(int channel, bool on) {
  if (mAudioManager) mAudioManager->SetFaxActivation(channel, on);
}

// ---------------------------------------------------------------- board file

void ZMixerDevice::ConfigCommon(ZConfigReader* reader) {
  const unsigned char dsp = static_cast<unsigned char>(mAudioDsp);
  // The granularity is a divisor below, so zero or less falls back to 4.
  int g = GetDescriptorInt("AudioGranularity", 4);
  if (g <= 0) g = 4;

  const int voice = reader->GetIntDef("TempoValidacaoDetecVoz", 80);
  const int fax = reader->GetIntDef("TempoValidacaoDetecFax", 32);
  const int times[10] = {reader->GetIntDef("TempoValidacaoDetecSilencio", 48),
                         reader->GetIntDef("TempoValidacaoDetecDTMF", 48),
                         16,
                         reader->GetIntDef("TempoValidacaoDetec425", 48),
                         32, 32, 32, fax, fax, voice};
  ZDeviceList* list = Q9R::DeviceList.load();
  if (list && list->GetSysCfg()) list->GetSysCfg()->SetVoiceValidationTime(voice);
  uint8_t validation[12] = {kMsgValidation};
  uint8_t largest = 0;
  for (int i = 0; i < 10; ++i) {
    // Each time becomes a number of granularity steps less one: with 4, a time of 48 gives 11, 32
    // gives 7 and 80 gives 19.
    validation[1 + i] = static_cast<uint8_t>((times[i] - g) / g);
    if (validation[1 + i] > largest) largest = validation[1 + i];
  }
  // The last byte is the largest of the ten counts plus 8; with the defaults voice leads and it is
  // 19 + 8 = 27.
  validation[11] = static_cast<uint8_t>(largest + 8);
  SendRawCommand(dsp, validation, sizeof validation);

  uint8_t dtmf[5] = {kMsgDtmfTimes};
  PutU16(dtmf + 1, static_cast<unsigned>(reader->GetIntDef("TempoGeracDTMF", 100) * 8));
  PutU16(dtmf + 3, static_cast<unsigned>(reader->GetIntDef("TempoGeracSilencioDTMF", 100) * 8));
  SendRawCommand(dsp, dtmf, sizeof dtmf);

  try {
    // FXS boards start from a higher DTMF level, -25 instead of -36, which CalculaPotenciadBm
    // turns into 50 instead of 4.
    const bool fxs = mDeviceType == zdtFXS || mDeviceType == zdtFXSHvx;
    const double levels[15] = {reader->GetDoubleDef("PotenciaVOZ", -42), 0,
                               reader->GetDoubleDef("PotenciaDTMF", fxs ? -25 : -36), 0,
                               reader->GetDoubleDef("PotenciaCP", -39), 0, -36, 0, -36, 0, -36, 0, -36, 0, -36};
    uint8_t m[31] = {kMsgLevels};
    // Fifteen 16-bit levels fill the 30 bytes after the message code. A literal 0 in the list is 0
    // dBm, the top of the range, and goes out as 15902.
    for (int i = 0; i < 15; ++i) PutU16(m + 1 + 2 * i, CalculaPotenciadBm(levels[i]));
    SendRawCommand(dsp, m, sizeof m);
  } catch (ZBaseException* e) {
    // An error while reading the levels drops this message as a whole; the parameters after it are
    // still sent.
    delete e;
  }

  uint8_t dial[6] = {kMsgDialTone, 8};
  // Frequencies are scaled by 8.192 and cut to whole numbers: 400 gives 3276 and 450 gives 3686.
  const unsigned low = static_cast<unsigned>(reader->GetIntDef("FreqMinDialTone", 400) * 8.192) & 0xFFFF;
  unsigned high = static_cast<unsigned>(reader->GetIntDef("FreqMaxDialTone", 450) * 8.192) & 0xFFFF;
  // On FXO boards the upper limit that 450 yields is raised to 3866, about 472 on the board file's
  // scale. The test sees the scaled value, so a 450 written in the file is raised like the
  // default.
  if ((mDeviceType == zdtFXO || mDeviceType == zdtFXOVoIP) && high == 3686) high = 3866;
  PutU16(dial + 2, low);
  PutU16(dial + 4, high);
  SendRawCommand(dsp, dial, sizeof dial);

  if (mDeviceType != zdtE1IP && mDeviceType != zdtGWIP && mDeviceType != zdtFXS) {
    try {
      double agc = reader->GetDoubleDef("GanhoAGC", 4.0) * 4;
      // The gain is sent in quarter steps and kept within 1 to 127: 4.0 gives 16, and 31.75 or
      // more gives 127.
      int gain = agc >= 127 ? 127 : agc < 1 ? 1 : static_cast<int>(agc);
      const uint8_t input[3] = {kMsgAgcGain, 5, static_cast<uint8_t>(gain)};
      SendRawCommand(dsp, input, sizeof input);
      switch (mDeviceType) {
        case zdtFXO: case zdtFXOVoIP: case zdtGSM: case zdtGSMHvx: case 13: case zdtGSMUSB: case zdtGSMUSBHvx: {
          long player = static_cast<long>(reader->GetIntDef("GanhoPlayerAGC", 32)) * 4;
          // The player gain uses the same scale with a floor of 8: the default 32 gives 128, cut
          // to 127, and 1 gives 4, raised to 8.
          if (player > 127) player = 127;
          if (player <= 7) player = 8;
          const uint8_t m[3] = {kMsgAgcGain, 8, static_cast<uint8_t>(player)};
          SendRawCommand(dsp, m, sizeof m);
          break;
        }
        default:
          break;
      }
    } catch (ZBaseException* e) {
      delete e;
    }
  }
  ConfigBeep(reader);
}

void ZMixerDevice::ConfigBeep(ZConfigReader* reader) {
  // The beep frequency is turned into a tone index; a frequency that is not listed gets 4, the
  // index of 1209.
  switch (reader->GetIntDef("FrequenciaBeep", 1209)) {
    case 697: mBeepTone = 0; break;
    case 770: mBeepTone = 1; break;
    case 852: mBeepTone = 2; break;
    case 941: mBeepTone = 3; break;
    case 1209: mBeepTone = 4; break;
    case 1336: mBeepTone = 5; break;
    case 1477: mBeepTone = 6; break;
    case 1633: mBeepTone = 7; break;
    case 425: mBeepTone = 8; break;
    case 1100: mBeepTone = 9; break;
    default: mBeepTone = 4; break;
  }
  mBeepDuration = static_cast<uint16_t>(reader->GetIntDef("DuracaoBeep", 256) * 8);
  const double v = reader->GetDoubleDef("VolumeBeep", -1);
  // The volume is a factor with 0x8000 standing for 1.0, so 0.5 gives 0x4000. Zero, negative
  // values and 2 or more give 0x8000 too, and so does the default of -1.
  const unsigned gain = v > 0 && v < 2 ? static_cast<unsigned>(v * 32768) & 0xFFFF : 0x8000;
  uint8_t m[3] = {kMsgBeepGain};
  PutU16(m + 1, gain);
  SendRawCommand(static_cast<unsigned char>(mAudioDsp), m, sizeof m);
}

// ---------------------------------------------------------------- commands

int ZMixerDevice::SendCommand(Q9R_COMMAND* command) {
  if (!command) return zsInvalidParams;
  if (mUnavailable.load()) return zsFail;
  Q9R_CMD_DEF* def = GetCmdDef(command->Cmd);
  if (!def) return ZDevice::SendCommand(command);
  // When the device has a handler table of its own, that table is consulted in place of the shared
  // definition's handler.
  ZCmdHandler handler = reinterpret_cast<ZCmdHandler>(mCmdHandlers ? mCmdHandlers->Get(command->Cmd) : def->Handler);
  switch (def->Scope) {
    case zcdAudio:
      if (!handler || !mAudioManager) return zsFail;
      return handler(mAudioManager.get(), command, def);
    case zcdMixer: {
      ZMixer* mixer = GetMixer(command->Object);
      if (!mixer) return zsInvalidParams;
      if (!handler) return zsFail;
      return handler(mixer, command, def);
    }
    default:
      break;
  }
  int result = ZDevice::SendCommand(command);
  // After the base class has accepted a DTMF send, the mixer with the channel's number has the
  // last word: its answer replaces the success. Channels that generate DTMF themselves skip this
  // step.
  if (command->Cmd == kCmSendDtmf && result == zsSuccess && !IsSelfDtmf(command->Object))
    if (ZMixer* mixer = GetMixer(command->Object)) result = mixer->OnSendDtmf();
  return result;
}

// ---------------------------------------------------------------- events

int ZMixerDevice::ProcessEvent(int dsp, uint8_t* message, int mode, int left) {
  // The result is the number of bytes taken from the front of message, of which left bytes are
  // available; an event cut short goes to the base class. Block addresses and mixer events take
  // effect in dispatch mode, tone analysis in the first pass.
  Q9R_CMD_DEF* def = GetEvtDef(message[0]);
  if (message[0] == kEvtBlockAddress) {
    if (left < 3) return ZDevice::ProcessEvent(dsp, message, mode, left);
    // Outside dispatch the three bytes are just stepped over, so an address seen in more than one
    // mode is stored once. Addresses that arrive before SendConfig or after a refused table are
    // dropped.
    if (mode != zdmDispatch || !mConfigSent.load() || mAudioFailed.load()) return 3;
    // The address follows the one-byte code and may be unaligned, so it is copied out before its
    // bytes are swapped.
    uint16_t address;
    memcpy(&address, message + 1, 2);
    RealignBuffer(&address, 2, zamSwap16);
    try {
      StoreAudioBufferAdress(address);
    } catch (ZException* e) {
      // This board's audio stays stopped; the others go on.
      mAudioFailed.store(true);
      if (Monitor)
        Monitor->Error(e);
      else
        delete e;
    }
    return 3;
  }
  if (def && def->RefCode == static_cast<uint32_t>(kEvDtmfDetected) && def->Scope == zcdChannel &&
      mode == zdmFirstPass) {
    // message[1] and message[2] are read below, so an entry of fewer than 3 bytes is not handled
    // here.
    const int length = static_cast<int>(def->Length);
    if (length < 3 || left < length) return ZDevice::ProcessEvent(dsp, message, mode, left);
    const unsigned char code = message[2];
    // A code the conversion changes is a digit and takes the normal path. One that comes back
    // unchanged is treated as a call progress tone and analysed at once, ahead of dispatch.
    if (ZInterface::DtmfToAscii(code) != code) return ZDevice::ProcessEvent(dsp, message, mode, left);
    if (message[1] < mChannelCount) {
      if (ZMixerChannel* c = GetMixerChannel(message[1])) c->GetCallProgress().Analyse(ZMixer::ConvertInputTone(code));
    } else if (Monitor) {
      Monitor->Warning("Tone received in a invalid channel %d. dev=%d", message[1], mDeviceIndex);
    }
    return length;
  }
  if (def && def->Scope == zcdMixer) {
    const int length = static_cast<int>(def->Length);
    if (length < 2 || left < length) return ZDevice::ProcessEvent(dsp, message, mode, left);
    if (mode != zdmDispatch) return length;
    ZEvtHandler handler = reinterpret_cast<ZEvtHandler>(mEvtHandlers ? mEvtHandlers->Get(message[0]) : def->Handler);
    ZMixer* mixer = GetMixer(message[1]);
    if (!handler || !mixer) return length;
    if (Q9R_EVENT* event = handler(mixer, message, def)) {
      event->ObjectKind = zeokChannel;
      // The event is queued under the channel with the mixer's number. With no monitor, or one
      // that is stopping, it is not queued and has to be deleted here.
      if (!Monitor || Monitor->IsStopping())
        DeleteEvent(event);
      else
        PutEvent(message[1], event);
    }
    return length;
  }
  return ZDevice::ProcessEvent(dsp, message, mode, left);
}

void ZMixerDevice::StoreAudioBufferAdress(uint16_t address) {
  const bool end = address == kEndOfTable;
  // An empty table would leave the drain without blocks.
  if (mTableComplete.load() || (!end && mAddressCount >= kMaxAudioBlocks) || (end && mAddressCount == 0)) {
    // Three cases end here: an address after the end marker, a seventeenth address, and an end
    // marker with no address before it. ProcessEvent catches the exception and stops this board's
    // audio.
    mTableComplete.store(false);
    throw new ZException(mDeviceIndex, mAudioDsp, 6, "Invalid firmware running in the dsp");
  }
  if (end) {
    // Raised after the last address is in place; UpdateAudioBuffer reads the count and the table
    // only once it sees the flag.
    mTableComplete.store(true);
    return;
  }
  // Blocks keep the order in which the DSP reported them, which is the order of the ring. A
  // reported 0x0100 is stored as 0x4100.
  mBlockAddress[mAddressCount++] = static_cast<uint16_t>(address + kBlockAddressBase);
}

Q9R_EVENT* ZMixerDevice::EvtBufferUnderrun(void* device, unsigned char*, Q9R_CMD_DEF*) {
  ZMixerDevice* d = static_cast<ZMixerDevice*>(device);
  // A burst of underruns leaves one log line: the counter is refilled here and run down by
  // UpdateAudioBuffer, and nothing more is logged until it reaches 0. The null result means that
  // no event is queued.
  if (d->mUnderrunHoldOff.load() == 0 && Q9R::GetGlobalParam(zgpNoUnderrun) == 0) {
    ZAudioManager::DspLogger()->LogDev(3, d->mDeviceIndex, "%s", "Empty DSP audio buffer");
    d->mUnderrunHoldOff.store(kUnderrunHoldOff);
  }
  return nullptr;
}

// ---------------------------------------------------------------- audio blocks

void ZMixerDevice::UpdateAudioBuffer() {
  if (!mAudioBlock || !mTableComplete.load() || mAudioFailed.load()) return;
  ZInterface* intf = dynamic_cast<ZInterface*>(GetIntf(mAudioDsp));
  if (!intf) return;
  const int count = mAddressCount;
  // Held from reading the index to the last block, so each return below has to release it.
  intf->LockAccess();
  ZDsp& dsp = intf->Dsp();
  uint16_t value = 0xFFFF;
  const bool ok = dsp.ReadSingleData(intf->GetMailboxAddress() - 1, &value) != 0;
  if (static_cast<int>(value) == mLastDspBlock) {
    intf->UnlockAccess();
    return;
  }
  if (ok && value >= count) {
    // Not a block of the table: taken as no new block.
    if (!mIndexWarned && Monitor)
      Monitor->Warning(mDeviceIndex, mAudioDsp, "Audio block index %d outside the %d blocks of the dsp", value, count);
    // One warning is enough until ReleaseObjects clears the flag; a bad index would otherwise be
    // logged on pass after pass.
    mIndexWarned = true;
    intf->UnlockAccess();
    return;
  }
  mLastDspBlock = value;
  if (ok) {
    // Counts the blocks from the current one up to the reported one, both included, going round
    // the end of the ring. With 8 blocks, current 6 and reported 1, the first line gives -4 and
    // the second 4: blocks 6, 7, 0 and 1. A result of 0 means a full lap, so all 8 are drained.
    int n = static_cast<int>(value) - mCurrentBlock + 1;
    if (n <= 0) n = static_cast<int>(value) + count - mCurrentBlock + 1;
    if (n > count) n = count;
    for (int i = 0; i < n; ++i) {
      const int at = mBlockAddress[mCurrentBlock];
      const bool read = dsp.ReadBuffer(at + 1, mAudioBlock.get(), mAudioBlockSize) != 0;
      int kept = 0;
      if (read && mAudioManager) kept = mAudioManager->UpdateData(mAudioBlock.get(), mAudioBufferSize);
      if ((!read || kept == 0) && !mNoWriteBack) dsp.WriteBuffer(at + 1, mAudioBlock.get(), mAudioBlockSize);
      // The word in front of the audio is cleared last, once the block's data has been exchanged.
      dsp.WriteSingleData(at, 0);
      mCurrentBlock = (mCurrentBlock + 1) % count;
    }
  }
  intf->UnlockAccess();
  if (mUnderrunHoldOff.load() > 0) --mUnderrunHoldOff;
}

void ZMixerDevice::TimerEvent() {
  for (int i = 0; i < mChannelCount; ++i) {
    ZMixerChannel* c = GetMixerChannel(i);
    if (!c) continue;
    c->GetCallProgress().CheckForTimeRelatedEvents();
    c->TickTimer();
  }
  for (int i = 0; mMixers && i < mMixerCount; ++i) mMixers[i]->TickTimer();
}

// ---------------------------------------------------------------- tables

void ZMixerDevice::InitMixerCallbacks() {
  struct Binding {
    int code;
    ZCmdHandler handler;
    int scope;
  };
  static const Binding commands[] = {
      {48, ZMixerChannel::CmdDtmfSuppression, zcdChannel},
      {49, ZMixerChannel::CmdDtmfSuppression, zcdChannel},
      {50, ZMixerChannel::CmdAudioEvents, zcdChannel},
      {51, ZMixerChannel::CmdAudioEvents, zcdChannel},
      {52, ZMixerChannel::CmdCallProgress, zcdChannel},
      {53, ZMixerChannel::CmdCallProgress, zcdChannel},
      {54, ZMixerChannel::CmdFlash, zcdChannel},
      {55, ZMixerChannel::CmdPulseDetection, zcdChannel},
      {56, ZMixerChannel::CmdPulseDetection, zcdChannel},
      {57, ZMixerChannel::CmdEchoCanceller, zcdChannel},
      {58, ZMixerChannel::CmdEchoCanceller, zcdChannel},
      {59, ZMixerChannel::CmdAutoGainControl, zcdChannel},
      {60, ZMixerChannel::CmdAutoGainControl, zcdChannel},
      {64, ZMixerChannel::CmdCallAnswerInfo, zcdChannel},
      {65, ZMixerChannel::CmdCallAnswerInfo, zcdChannel},
      {118, ZMixerChannel::CmdAutoGainControlPlayer, zcdChannel},
      {119, ZMixerChannel::CmdAutoGainControlPlayer, zcdChannel},
      {161, ZMixerChannel::CmdCadence, zcdChannel},
      {162, ZMixerChannel::CmdCadence, zcdChannel},
      {163, ZMixerChannel::CmdSetInputMode, zcdChannel},
      {96, ZMixer::CmdMixer, zcdMixer},
      {115, ZMixer::CmdMixer, zcdMixer},
      {97, ZMixer::CmdClearMixer, zcdMixer},
      {108, ZMixer::CmdVolume, zcdMixer},
      {109, ZMixer::CmdVolume, zcdMixer},
      {160, ZMixer::CmdSetVolume, zcdMixer},
      {123, ZMixer::CmdSendBeep, zcdMixer},
      {124, ZMixer::CmdSendBeep, zcdMixer},
      {125, ZMixer::CmdConference, zcdMixer},
      {126, ZMixer::CmdConference, zcdMixer},
  };
  for (const Binding& b : commands) {
    Q9R_CMD_DEF* def = GetCmdDef(b.code);
    // SendCommand passes the audio manager or a mixer as an untyped pointer, chosen by the entry's
    // scope. Binding a handler to an entry of another scope would make it cast the wrong object,
    // so such codes are left alone.
    if (def && static_cast<int>(def->Scope) == b.scope) InitCmdDef(b.code, b.handler);
  }
  // The audio commands, where the table gives them the audio scope.
  for (int code = 0; code < 256; ++code) {
    Q9R_CMD_DEF* def = GetCmdDef(code);
    ZCmdHandler handler = ZAudioManager::HandlerOf(code);
    if (handler && def && def->Scope == zcdAudio) InitCmdDef(code, handler);
  }
  struct EventBinding {
    int code;
    ZEvtHandler handler;
    int scope;
  };
  static const EventBinding events[] = {
      {196, ZChannel::EvtDtmfDetected, zcdChannel},
      {197, ZChannel::EvtDtmfSendFinish, zcdChannel},
      {201, ZChannel::EvtPulseDetected, zcdChannel},
      {203, ZMixerChannel::EvtEndOfFlash, zcdChannel},
      {204, ZMixer::EvtEndOfBeep, zcdMixer},
      {206, ZMixerDevice::EvtBufferUnderrun, zcdDevice},
  };
  for (const EventBinding& b : events) {
    Q9R_CMD_DEF* def = GetEvtDef(b.code);
    // ProcessEvent returns the entry's length as the bytes consumed, so an entry without a length
    // is not bound.
    if (def && def->Length > 0 && static_cast<int>(def->Scope) == b.scope) InitEvtDef(b.code, b.handler);
  }
}
