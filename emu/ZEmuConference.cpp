/*
 * Carries linear samples between boards over shared bus slots and mixes conferences on top of
 * them. Block cuts a command block into messages, and Handle applies them to the members, the bus
 * set-up and the beeps. Advance brings the mixing up to network time, each Tick reading the
 * members' inputs from the bus and writing their outputs back. Block and Exchange both advance
 * first, so elapsed time is mixed with the state that held before the new messages. Reports queue
 * per DSP until Exchange takes them.
 */
#include "ZEmuConference.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "ZEmuE1Firmware.h"

namespace zemu {

namespace {

const int kDsp0 = 0, kDsp1 = 1;
const uint8_t kInvalid = 0xC1, kBeepEnd = 204, kHardware = 227, kReference = 228;
const uint8_t kH100Defaults[15] = {1, 0, 2, 3, 0, 8, 0, 0, 0, 0, 2, 2, 2, 2, 0};

// Whole message length with the opcode, or 0 for an opcode the DSP does not take. Handle indexes
// its messages without size checks and relies on these values.
int Length(int dsp, uint8_t code) {
  if (dsp == kDsp0) {
    switch (code) {
      case 0x23: return 1;
      case 0x50: return 3;
      case 0x40: return 6;
      default: return 0;
    }
  }
  switch (code) {
    case 0x23: case 0x2F: return 1;
    case 0x4B: return 3;
    case 0x31: case 0x47: return 4;
    case 0x38: case 0x49: case 0x53: return 5;
    case 0x3F: case 0x46: case 0x48: return 6;
    default: return 0;
  }
}

int16_t Clamp(long v) { return static_cast<int16_t>(v > 32767 ? 32767 : v < -32768 ? -32768 : v); }

std::string Hex(const Message& m) {
  std::string s;
  char b[4];
  for (uint8_t c : m) {
    snprintf(b, sizeof b, "%s%02X", s.empty() ? "" : " ", c);
    s += b;
  }
  return s;
}

}  // namespace

// ---------------------------------------------------------------- bus

void CtBus::Write(int stream, int slot, const int16_t* pcm, int n) {
  Slot& s = mSlots[stream * 256 + slot];
  // written counts every sample since the slot was made and does not wrap; the ring index alone
  // does.
  for (int i = 0; i < n; ++i) s.ring[static_cast<size_t>((s.written + i) % kCapacity)] = pcm[i];
  s.written += n;
}

void CtBus::Read(int stream, int slot, const void* listener, int16_t* pcm, int n) {
  Slot& s = mSlots[stream * 256 + slot];
  auto it = s.read.find(listener);
  // Places a new listener, or one whose next samples are about to be overwritten, kDelay behind
  // the sender. With 100000 samples written and n 64, a position below 36064 restarts at 84000.
  if (it == s.read.end() || it->second.at < s.written - kCapacity + n) {
    Listener fresh;
    fresh.at = s.written > kDelay ? s.written - kDelay : 0;
    it = s.read.insert_or_assign(listener, fresh).first;
  }
  Listener& r = it->second;
  // A listener that ran out of samples waits until the delay is buffered
  // again: it neither repeats samples nor falls behind for good.
  if (r.waiting && s.written - r.at >= kDelay) r.waiting = false;
  for (int i = 0; i < n; ++i) {
    // The position stands still while waiting, so the samples that arrive meanwhile are played
    // later, not skipped.
    if (r.waiting || r.at >= s.written) {
      r.waiting = true;
      pcm[i] = 0;
      continue;
    }
    pcm[i] = s.ring[static_cast<size_t>(r.at++ % kCapacity)];
  }
}

int BusSlot(int boardSlot, int frequency) {
  if (frequency == 0) return boardSlot / 4;
  if (frequency == 1) return boardSlot / 2;
  return boardSlot;
}

BusConnection DecodeBusMessage(const Message& m, bool conference, const uint8_t* h100) {
  BusConnection c;
  if (m.size() < 6) return c;
  c.send = (m[1] & 0xF0) == 0x20;
  // Conference codes are one byte, so bit 0 of m[1] marks the upper range: object 187 comes as 188
  // with the bit clear, object 188 as 122 with it set (122 + 256 - 190).
  if (conference)
    c.object = (m[1] & 1) ? m[2] + 256 - 190 : m[2] - 1;
  else
    c.object = m[2] >= 189 ? m[2] - 189 : m[2] + 67;
  c.stream = m[4] & 0x7F;
  c.enable = (m[4] & 0x80) != 0;
  // Entries 10 to 13 cover sixteen streams each, so stream 20 uses entry 11. Streams from 64 up
  // map slots one to one.
  const int index = 10 + c.stream / 16;
  c.slot = BusSlot(m[5], index < 14 ? static_cast<int8_t>(h100[index]) : 2);
  return c;
}

void BusSetup::Reset() { memcpy(values, kH100Defaults, sizeof values); }

void BusSetup::Apply(const Message& m) {
  if (m.size() >= 3 && m[1] < sizeof values) values[m[1]] = m[2];
}

void BusPorts::Apply(const BusConnection& c) {
  (c.send ? sendStream : recvStream) = c.enable ? c.stream : -1;
  (c.send ? sendSlot : recvSlot) = c.slot;
}

// ---------------------------------------------------------------- model

ConfFirmware::ConfFirmware(E1Network& net, CtBus& bus, int board) : mNet(net), mBus(bus), mBoard(board) {
  FirmwareStart();
}

void ConfFirmware::FirmwareStart() {
  mOperating.clear();
  mOut.clear();
  // Members are reset in place: their addresses identify them as listeners on the bus, so they
  // must not move.
  for (Member& m : mMembers) m = Member();
  mSetup.Reset();
  mLast.clear();
  mBeeps.clear();
  mTicks = 0;
  mStart = mNet.Now();
}

void ConfFirmware::Block(int dsp, const uint8_t* bytes, int size) {
  if (size <= 0) return;
  Advance();
  mOperating[dsp] = true;
  for (int pos = 0; pos < size;) {
    const int len = Length(dsp, bytes[pos]);
    // Messages ahead of the bad one have already been applied and stay so.
    if (len <= 0 || len > size - pos) {
      // A block carries no lengths: the rest cannot be parsed.
      mNet.Note(mBoard, dsp, true, Message(bytes + pos, bytes + size));
      Report(dsp, Message{kInvalid, bytes[pos]});
      return;
    }
    const Message m(bytes + pos, bytes + pos + len);
    mNet.Note(mBoard, dsp, true, m);
    Handle(dsp, m);
    pos += len;
  }
}

void ConfFirmware::Handle(int dsp, const Message& m) {
  mLast[dsp * 256 + m[0]] = m;
  switch (m[0]) {
    case 0x23: {
      Message a{0xC0};
      const std::string& t = mIdText[dsp];
      a.insert(a.end(), t.begin(), t.end());
      a.push_back(0);
      Report(dsp, a);
      break;
    }
    case 0x50:
      mSetup.Apply(m);
      break;
    case 0x40: {
      // The slot is worked out with the set-up of this moment; a later 0x50 does not move
      // connections already made.
      const BusConnection c = DecodeBusMessage(m, true, mSetup.values);
      if (c.object >= 0 && c.object < kMembers) mMembers[c.object].Apply(c);
      break;
    }
    case 0x49:  // conference, 6, object, add
      // A member holds one conference number, so adding it to another conference takes it out of
      // the first.
      if (m[3] < kMembers) mMembers[m[3]].conference = m[4] ? m[1] : -1;
      break;
    case 0x46:  // kind, mixer, tone, duration (samples)
      // The duration is high byte first, and 8 samples make a millisecond: 0x0640 is 1600 samples,
      // or 200 ms.
      if (m[1] == 1 || m[1] == 4) mBeeps.push_back(Beep{mNet.Now() + ((m[4] << 8) | m[5]) / 8, m[2]});
      break;
    default:
      break;
  }
}

void ConfFirmware::Advance() {
  // Every tick is mixed, up to what the bus keeps: a late access loses no
  // sample of the members' outputs.
  const uint64_t due = (mNet.Now() - mStart) / 8;
  const uint64_t kept = CtBus::kCapacity / kSamplesPerTick;
  // At most 1000 ticks are caught up: 10 s after the start with none done, due is 1250 and mixing
  // begins at tick 250.
  if (due > mTicks + kept) mTicks = due - kept;
  while (mTicks < due) {
    Tick();
    ++mTicks;
  }
  for (size_t i = 0; i < mBeeps.size();) {
    if (mBeeps[i].due <= mNet.Now()) {
      Report(kDsp1, Message{kBeepEnd, mBeeps[i].mixer, 0});
      // The erase moves the next beep to index i, so i stays.
      mBeeps.erase(mBeeps.begin() + static_cast<long>(i));
    } else {
      ++i;
    }
  }
}

// Each member's output: the sum of the other members' inputs of its
// conference.
void ConfFirmware::Tick() {
  const int n = kSamplesPerTick;
  std::map<int, std::vector<long>> sums;
  std::vector<std::vector<int16_t>> in(kMembers);
  for (int i = 0; i < kMembers; ++i) {
    const Member& x = mMembers[i];
    if (x.conference < 0) continue;
    in[i].assign(n, 0);
    // Without a receive stream the member adds silence but still hears the others.
    if (x.recvStream >= 0) mBus.Read(x.recvStream, x.recvSlot, &x, in[i].data(), n);
    std::vector<long>& sum = sums[x.conference];
    sum.resize(n, 0);
    for (int s = 0; s < n; ++s) sum[s] += in[i][s];
  }
  std::vector<int16_t> out(n);
  for (int i = 0; i < kMembers; ++i) {
    const Member& x = mMembers[i];
    if (x.conference < 0 || x.sendStream < 0) continue;
    const std::vector<long>& sum = sums[x.conference];
    // The sum is clamped after the member's own input is taken out. With inputs 30000, 20000 and
    // 10000 the first hears 30000; a sum clamped earlier would leave it 2767.
    for (int s = 0; s < n; ++s) out[s] = Clamp(sum[s] - in[i][s]);
    mBus.Write(x.sendStream, x.sendSlot, out.data(), n);
  }
}

std::vector<Message> ConfFirmware::Exchange(int dsp, size_t maxBytes) {
  Advance();
  // Reports stay queued until a command block has reached this DSP since the last start or host
  // restart.
  if (!mOperating[dsp]) return {};
  return TakeReports(mOut[dsp], maxBytes, [&](const Message& m) { mNet.Note(mBoard, dsp, false, m); });
}

// Counts queued reports without advancing, so a beep's end shows here once Advance has queued it.
bool ConfFirmware::Pending(int dsp) const {
  auto on = mOperating.find(dsp);
  auto q = mOut.find(dsp);
  return on != mOperating.end() && on->second && q != mOut.end() && !q->second.empty();
}

std::vector<uint16_t> ConfFirmware::StatusArea() const {
  std::vector<uint16_t> w(E1Firmware::kStatusWords, 0);
  w[62] = 0x40;  // S0: bits 6-7 = 1
  return w;
}

std::string ConfFirmware::Control(const std::vector<std::string>& w) {
  // Base 0 takes decimal, 0x hex and leading-zero octal; values must fit the byte they are sent
  // in.
  auto num = [](const std::string& t, long* v) {
    char* end = nullptr;
    *v = strtol(t.c_str(), &end, 0);
    return !t.empty() && *end == 0 && *v >= 0 && *v <= 255;
  };
  long a = 0, b = 0;
  if (w[0] == "conf_hw" && w.size() == 4 && num(w[2], &a) && num(w[3], &b)) {
    Report(kDsp0, Message{kHardware, static_cast<uint8_t>(a), static_cast<uint8_t>(b)});
    return "ok";
  }
  if (w[0] == "conf_ref" && w.size() == 3 && num(w[2], &a)) {
    Report(kDsp0, Message{kReference, static_cast<uint8_t>(a)});
    return "ok";
  }
  if (w[0] == "conf_members" && w.size() == 3 && num(w[2], &a)) {
    std::string out = "ok";
    for (int i = 0; i < kMembers; ++i)
      if (mMembers[i].conference == a) out += " " + std::to_string(i);
    return out;
  }
  if (w[0] == "conf_config" && w.size() == 3 && num(w[2], &a)) {
    // DSP 0 is searched first, so its message is shown for an opcode both DSPs have received, such
    // as 0x23.
    for (int dsp : {kDsp0, kDsp1}) {
      auto it = mLast.find(dsp * 256 + static_cast<int>(a));
      if (it != mLast.end()) return "ok " + Hex(it->second);
    }
    return "ok";
  }
  return "error bad conference command";
}

}  // namespace zemu
