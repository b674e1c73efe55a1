/*
 * Turns the host's blocks of bytes into messages for a board's modems and gathers the answers as
 * reports. Block cuts out the messages and Handle routes each to a GsmModem, to the media model or
 * straight to an answer; Exchange runs the network's timers, collects modem output and hands out
 * what waits in mOut. The board is idle until a block reaches DSP 0, and again after FirmwareStart
 * or a host restart. GsmModuleOf finds or makes the module behind a channel and holder, using the
 * SIM lines ApplyGsmSetting parsed.
 */
#include "ZEmuGsmBoard.h"

#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <sstream>

#include "ZEmuE1Firmware.h"
#include "ZEmuGsm.h"
#include "ZEmuMedia.h"

namespace zemu {

namespace {

const uint8_t kInvalid = 0xC1, kIdRequest = 0x23, kIdReport = 0xC0;

// Host-to-board message lengths: the GSM messages, then the media model's;
// -1 when unknown.
int Length(const uint8_t* bytes, int left) {
  switch (bytes[0]) {
    // A text message is three header bytes and as many characters as the third one says, so a
    // count of 5 makes 8 bytes. Block checks the result against what is left.
    case GsmFirmware::kText: return left >= 3 ? bytes[2] + 3 : -1;
    case GsmFirmware::kControl: return 3;
    case GsmFirmware::kCtBusRequest: return 4;
    default: return E1CommandLength(kDspB, bytes[0]);
  }
}

// The whole string must be a number: the end pointer catches trailing text such as 4x, and the
// empty test is needed because strtol stops at the terminating zero there too.
bool ParseInt(const std::string& s, long* out) {
  char* end = nullptr;
  *out = strtol(s.c_str(), &end, 10);
  return !s.empty() && *end == 0;
}

}  // namespace

bool ApplyGsmSetting(std::vector<GsmSim>* sims, const std::string& key, const std::string& value,
                     std::string* why) {
  if (key != "sim") {
    *why = "unknown key " + key;
    return false;
  }
  std::istringstream in(value);
  std::vector<std::string> w;
  for (std::string t; in >> t;) w.push_back(t);
  long channel = -1, holder = -1, board = -1;
  const bool usb = !w.empty() && w[0].compare(0, 3, "usb") == 0;
  // The number after usb is checked, but the board is stored as typed because GsmModuleOf compares
  // it as text. A bare usb leaves an empty string, which ParseInt refuses.
  if (w.size() < 4 || w.size() > 6 || !ParseInt(usb ? w[0].substr(3) : w[0], &board) || board < 0 ||
      !ParseInt(w[1], &channel) || channel < 0 || channel > 3 || !ParseInt(w[2], &holder) || holder < 0 ||
      holder > 3) {
    *why = "sim = BOARD CHANNEL HOLDER NUMBER [PIN [STATE]]";
    return false;
  }
  GsmSim s;
  s.board = w[0];
  s.channel = static_cast<int>(channel);
  s.holder = static_cast<int>(holder);
  s.number = w[3];
  if (w.size() > 4) s.pin = w[4];
  if (w.size() > 5) s.state = w[5];
  if (s.state != "" && s.state != "ready" && s.state != "pin" && s.state != "puk" && s.state != "none" &&
      s.state != "failure") {
    *why = "SIM state ready, pin, puk, none or failure";
    return false;
  }
  sims->push_back(s);
  return true;
}

// The first configured SIM that matches wins. Its PIN and state are applied only when the module
// is made here; later calls return the module as it stands. Without a match the number is built
// from the arguments: serial 2, channel 1, holder 3 give 9213.
ZEmuGsmModule* GsmModuleOf(ZEmuGsmNetwork& net, const std::vector<GsmSim>& sims, const std::string& board,
                           int serial, int channel, int holder) {
  for (const GsmSim& s : sims) {
    if (s.board != board || s.channel != channel || s.holder != holder) continue;
    ZEmuGsmModule* m = net.Module(s.number);
    if (m) return m;
    m = net.AddModule(s.number);
    if (!s.pin.empty()) net.Control(s.number, "pin " + s.pin);
    if (!s.state.empty()) net.Control(s.number, "sim " + s.state);
    return m;
  }
  const std::string number = "9" + std::to_string(serial) + std::to_string(channel) + std::to_string(holder);
  ZEmuGsmModule* m = net.Module(number);
  return m ? m : net.AddModule(number);
}

GsmModem::GsmModem(std::function<ZEmuGsmModule*(int)> make, int holders)
    : mMake(std::move(make)), mHolders(static_cast<size_t>(holders > 0 ? holders : 1), nullptr) {
  mModule = mHolders[0] = mMake(0);
}

void GsmModem::Write(const uint8_t* text, size_t n) {
  // A switched-off module hears nothing.
  if (!mPowered || !mModule) return;
  mModule->Write(reinterpret_cast<const char*>(text), n);
  // The request is taken after the text has run, because the text is what raises it. One outside
  // this modem's holders is used up here and changes nothing.
  const int h = mModule->TakeHolderRequest();
  if (h < 0 || h >= static_cast<int>(mHolders.size())) return;
  ZEmuGsmModule*& next = mHolders[static_cast<size_t>(h)];
  if (!next) next = mMake(h);
  if (!next) return;
  // What the old module has said is saved before the switch, since Read looks only at mCarried and
  // the module in use. Selecting the same holder again leaves its output where it is.
  if (next != mModule) mCarried += mModule->Read();
  next->TakeOver(*mModule);
  mModule = next;
  mHolder = h;
}

void GsmModem::Control(uint8_t sub) {
  switch (sub) {
    case kLedOff: mLed = false; break;
    case kLedOn: mLed = true; break;
    case kPowerOff: mPowered = false; break;
    case kPowerOn:
      mPowered = true;
      Read();  // nothing of an earlier life
      break;
    default: break;
  }
}

// Carried text comes first because it is older. While the modem is off the output is still taken
// and then dropped, so it cannot turn up after the next power-on.
std::string GsmModem::Read() {
  std::string out;
  out.swap(mCarried);
  if (mModule) out += mModule->Read();
  if (!mPowered) out.clear();
  return out;
}

bool GsmModem::HasOutput() const { return mPowered && (!mCarried.empty() || (mModule && mModule->HasOutput())); }

void GsmModem::Reset() {
  mPowered = mLed = false;
  mCarried.clear();
  if (mModule) mModule->Read();
}

GsmFirmware::GsmFirmware(ZEmuGsmNetwork& net, int channels, int holders, std::function<ZEmuGsmModule*(int, int)> make,
                         std::shared_ptr<MediaDsp> media)
    : mNet(net), mMedia(std::move(media)) {
  for (int c = 0; c < channels; ++c)
    mChannels.emplace_back(new GsmModem([make, c](int h) { return make(c, h); }, holders));
  if (mMedia) mMedia->SetWire(this);
}

GsmFirmware::~GsmFirmware() {
  // The media model is shared and may outlive this object, so its pointer back here must be
  // cleared.
  if (mMedia) mMedia->SetWire(nullptr);
}

void GsmFirmware::FirmwareStart() {
  for (auto& c : mChannels) c->Reset();
  mOut.clear();
  mOperating = false;
}

// Media channel c carries modem c's call.
void GsmFirmware::Receive(uint8_t* alaw, bool* heard, int channels, int n) {
  // The buffer holds n samples per channel back to back: with n = 32, channel 2 starts at
  // alaw[64]. Entries beyond the last modem are left untouched.
  for (int c = 0; c < channels && c < static_cast<int>(mChannels.size()); ++c)
    if (ZEmuGsmModule* m = mChannels[static_cast<size_t>(c)]->Module())
      heard[c] = m->Downlink(&alaw[c * n], static_cast<size_t>(n));
}

void GsmFirmware::Send(const uint8_t* alaw, int channels, int n) {
  for (int c = 0; c < channels && c < static_cast<int>(mChannels.size()); ++c)
    if (ZEmuGsmModule* m = mChannels[static_cast<size_t>(c)]->Module()) m->Uplink(&alaw[c * n], static_cast<size_t>(n));
}

void GsmFirmware::Block(int dsp, const uint8_t* bytes, int size) {
  if (dsp != 0 || size <= 0) return;
  mOperating = true;
  for (int pos = 0; pos < size;) {
    const int len = Length(bytes + pos, size - pos);
    // Without a valid length the start of the next message is unknown, so the rest of the block is
    // dropped. Messages already handled stay in effect.
    if (len <= 0 || len > size - pos) {
      mOut.push_back(Message{kInvalid, bytes[pos]});
      return;
    }
    Handle(Message(bytes + pos, bytes + pos + len));
    pos += len;
  }
}

void GsmFirmware::Handle(const Message& m) {
  const size_t ch = m.size() > 1 ? m[1] : 0;
  GsmModem* c = ch < mChannels.size() ? mChannels[ch].get() : nullptr;
  switch (m[0]) {
    case kIdRequest: {
      // The report, its text and the terminating zero.
      Message a(mIdText.size() + 2, 0);
      a[0] = kIdReport;
      std::copy(mIdText.begin(), mIdText.end(), a.begin() + 1);
      mOut.push_back(a);
      return;
    }
    case kText:
      if (c) c->Write(m.data() + 3, m.size() - 3);
      return;
    case kControl:
      if (c) c->Control(m[2]);
      return;
    case kCtBusRequest:
      if (m[1] == 255) mOut.push_back(Message{kCtBusStatus, mClock});
      return;
    default:
      if (mMedia) mMedia->Handle(0, m, mOut);
      return;
  }
}

void GsmFirmware::Collect() {
  for (size_t i = 0; i < mChannels.size(); ++i) {
    const std::string out = mChannels[i]->Read();
    // Each character becomes a report of its own: OK from channel 2 gives {187, 2, 'O'} and {187,
    // 2, 'K'}.
    for (char ch : out) mOut.push_back(Message{kFromModem, static_cast<uint8_t>(i), static_cast<uint8_t>(ch)});
  }
}

std::vector<Message> GsmFirmware::Exchange(int dsp, size_t maxBytes) {
  if (dsp != 0 || !mOperating) return {};
  // The network's timers (an unanswered call) run on real time.
  mNet.Tick(static_cast<uint32_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                      std::chrono::steady_clock::now().time_since_epoch())
                                      .count()));
  // Collected after the tick so that text caused by a timer goes out in this same exchange.
  Collect();
  return TakeReports(mOut, maxBytes, [](const Message&) {});
}

bool GsmFirmware::Pending(int dsp) const {
  if (dsp != 0 || !mOperating) return false;
  if (!mOut.empty()) return true;
  // The modules' output is taken at the next exchange.
  for (const auto& c : mChannels)
    if (c->HasOutput()) return true;
  return false;
}

std::string GsmFirmware::Control(const std::string& command, const std::vector<std::string>& w) {
  long n = -1;
  const bool number = !w.empty() && ParseInt(w[0], &n) && n >= 0;
  if (command == "gsm_clock") {
    if (!number || n > 255) return "error gsm_clock B VALUE";
    mClock = static_cast<uint8_t>(n);
    return "ok";
  }
  if (command == "gsm_ref") {
    if (!number || n > 255) return "error gsm_ref B STATUS";
    // Queued at once, but on an idle board it waits until a block sets mOperating, and
    // FirmwareStart discards it.
    mOut.push_back(Message{kReferenceFail, static_cast<uint8_t>(n)});
    return "ok";
  }
  if (command == "gsm_led" || command == "gsm_power" || command == "gsm_holder") {
    if (!number || n >= static_cast<long>(mChannels.size())) return "error no such channel";
    const GsmModem& c = *mChannels[static_cast<size_t>(n)];
    if (command == "gsm_holder") return "ok " + std::to_string(c.Holder());
    return std::string("ok ") + ((command == "gsm_led" ? c.Led() : c.Powered()) ? "on" : "off");
  }
  return "error unknown command " + command;
}

}  // namespace zemu
