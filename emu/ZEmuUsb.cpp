/*
 * Simulates USB GSM boards that are driven by encoded requests. Handle answers text commands
 * through Command and passes the rest to HandleLocked, which first brings back boards whose
 * absence is over and then acts on the board that an open bound to the caller's Link. A host
 * opens, selects configuration 1 and claims before bulk transfers work. A bulk write goes through
 * Frame to the bootloader or application handler, which may leave one answer for the next bulk
 * read. Modem output and tone reports wait in a board's event queue until a type 3 frame fetches
 * them. One mutex guards the board state.
 */
#include "ZEmuUsb.h"

#include <errno.h>
#include <stdio.h>
#include <stdlib.h>

#include <algorithm>
#include <sstream>

#include <spandsp.h>

#include "ZEmuEeprom.h"
#include "ZEmuGsm.h"
#include "ZEmuGsmBoard.h"
#include "ZEmuLineTones.h"
#include "ZEmuText.h"
#include "ZEmuUsbWire.h"

namespace zemu {

namespace {

std::string Hex8(uint32_t v) {
  char text[16];
  snprintf(text, sizeof text, "0x%08X", v);
  return text;
}

// Host-to-board message lengths of the GSM firmware.
struct GsmLengths {
  // Indexed by message code. A length counts the code byte itself, so code 63 takes 5 bytes in
  // all; 0 marks a code that GsmCommandLength reports as unknown.
  int length[128] = {};
  GsmLengths() {
    static const int rows[][2] = {
        {3, 2},  {5, 2},  {0x0B, 2}, {16, 2}, {17, 2}, {18, 2}, {19, 2}, {23, 2}, {0x23, 1},
        {49, 4}, {54, 4}, {56, 4},   {59, 3}, {63, 5}, {67, 2}, {89, 6},
    };
    for (const auto& r : rows) length[r[0]] = r[1];
  }
};

// The first two are message codes the host sends, the last two are codes of events queued for the
// host.
const uint8_t kModemText = 0x4D, kModemControl = 0x4E, kBlockFromModem = 189, kToneReport = 196;
const int kGsmUsbType = 14, kGsmUsbHvxType = 15;
const int kHolders = 4;
// Fills audio answers before the modem's samples are written, so a channel that nobody writes
// stays silent.
const uint8_t kAlawSilence = 0xD5;
// A modem block carries at most this many characters.
const int kBlockText = 240;
// Time covered by one block: 64 A-law bytes at 8 bytes per millisecond.
const auto kAudioPeriod = std::chrono::milliseconds(8);

bool IsGsmBoard(const UsbBoardConfig& c) { return c.type == kGsmUsbType || c.type == kGsmUsbHvxType; }
// Audio channels of a block: the modem's, and the VoIP channel's on type 14.
int AudioChannels(const UsbBoardConfig& c) { return c.type == kGsmUsbType ? 2 : 1; }
// The modem's offset in a block: the VoIP channel comes first, as in the
// host's slot order.
int ModemAudio(const UsbBoardConfig& c) { return (AudioChannels(c) - 1) * kUsbAudioBytes; }

}  // namespace

// Each numeric key passes the largest value its field can hold, so the narrowing casts lose
// nothing. On failure the function returns false with the reason in *why.
bool ApplyUsbSetting(UsbBoardConfig* b, const std::string& key, const std::string& value, std::string* why) {
  std::vector<std::string> w = Words(value);
  unsigned long long n = 0;
  // Accepts exactly one word that is a number up to hi and leaves it in n; otherwise it sets *why.
  auto one = [&](unsigned long long hi) {
    if (w.size() != 1 || !Number(w[0], hi, &n)) {
      *why = "bad value for " + key;
      return false;
    }
    return true;
  };
  // The range message replaces the one set by the helper, because 0 parses as a number but is
  // refused here too.
  if (key == "bus") { if (!one(255) || n == 0) { *why = "bus must be 1 to 255"; return false; } b->bus = uint32_t(n); return true; }
  if (key == "vendor") { if (!one(0xFFFF)) return false; b->vendor = uint16_t(n); return true; }
  if (key == "product") { if (!one(0xFFFF)) return false; b->product = uint16_t(n); return true; }
  if (key == "bcd") { if (!one(0xFFFF)) return false; b->bcd = uint16_t(n); return true; }
  if (key == "serial") { if (!one(0xFFFF)) return false; b->serial = uint16_t(n); return true; }
  if (key == "year") { if (!one(0xFF)) return false; b->year = uint8_t(n); return true; }
  if (key == "type") { if (!one(0xFF)) return false; b->type = uint8_t(n); return true; }
  if (key == "subtype") { if (!one(0xFF)) return false; b->subType = uint8_t(n); return true; }
  if (key == "record_version") { if (!one(0xFF)) return false; b->recordVersion = uint8_t(n); return true; }
  if (key == "board_version") { if (!one(0xFF)) return false; b->boardVersion = uint8_t(n); return true; }
  if (key == "resources") { if (!one(0xFFFFFFFFull)) return false; b->resources = uint32_t(n); return true; }
  if (key == "channels") {
    if (w.empty() || w.size() > 8) {
      *why = "channels takes 1 to 8 counts";
      return false;
    }
    // Counts that are not listed become 0 and don't keep their defaults: "2 1" gives 2, 1 and six
    // zeros.
    for (auto& c : b->channels) c = 0;
    for (size_t i = 0; i < w.size(); ++i) {
      if (!Number(w[i], 0xFF, &n)) {
        *why = "bad value for channels";
        return false;
      }
      b->channels[i] = uint8_t(n);
    }
    return true;
  }
  if (key == "program") {
    if (w.size() != 1 || (w[0] != "bootloader" && w[0] != "application")) {
      *why = "program must be bootloader or application";
      return false;
    }
    b->application = w[0] == "application";
    return true;
  }
  if (key == "id") {
    // Takes the raw value, blanks included, not its words. At 90 characters the identification
    // event is 92 bytes with its code and final zero, which fits in one frame's payload.
    if (value.empty() || value.size() > 90) {
      *why = "id must be 1 to 90 characters";
      return false;
    }
    b->id = value;
    return true;
  }
  *why = "unknown key " + key;
  return false;
}

// Fills the record at the start of a zeroed image. The checksum goes in last because it depends on
// the other fields; its own bytes, 11 to 14, are still zero while it is computed.
std::vector<uint8_t> BuildUsbIdImage(const UsbBoardConfig& b) {
  std::vector<uint8_t> image(kUsbImageBytes, 0);
  uint8_t* rec = image.data();
  rec[0] = b.recordVersion;
  rec[1] = b.subType;
  rec[2] = b.type;
  rec[3] = static_cast<uint8_t>(b.serial);
  rec[4] = static_cast<uint8_t>(b.serial >> 8);
  rec[5] = b.year;
  rec[6] = b.boardVersion;
  for (int i = 0; i < 8; ++i) rec[15 + i] = b.channels[i];
  usbwire::Put32(rec + 23, b.resources);
  usbwire::Put32(rec + 11, RecordChecksum(rec));
  return image;
}

// The first word holds length and type, so a change to either changes the sum as well. The caller
// must make sure that payload bytes really follow the header. The sum wraps at 32 bits.
uint32_t FrameCheck(const uint8_t* frame, int payload) {
  uint32_t sum = usbwire::Get32(frame);
  for (int i = 0; i < payload; ++i) sum += frame[kFrameHeader + i];
  return sum;
}

std::vector<uint8_t> BuildFrame(uint16_t type, const std::vector<uint8_t>& payload) {
  std::vector<uint8_t> f(kFrameHeader + payload.size());
  const uint16_t l = static_cast<uint16_t>(payload.size());
  f[0] = static_cast<uint8_t>(l);
  f[1] = static_cast<uint8_t>(l >> 8);
  f[2] = static_cast<uint8_t>(type);
  f[3] = static_cast<uint8_t>(type >> 8);
  for (size_t i = 0; i < payload.size(); ++i) f[kFrameHeader + i] = payload[i];
  // Must come after the length and type bytes, which are part of the sum.
  usbwire::Put32(&f[4], FrameCheck(f.data(), static_cast<int>(payload.size())));
  return f;
}

// A text message carries its character count in the third byte, so a count of 10 gives 13; with
// fewer than 3 bytes left the count can't be read and the result is 0. The result may exceed left,
// which the caller has to check.
int GsmCommandLength(const uint8_t* m, int left) {
  static const GsmLengths lengths;
  if (left < 1) return 0;
  if (m[0] == kModemText) return left >= 3 ? m[2] + 3 : 0;
  if (m[0] == kModemControl) return 3;
  return m[0] < 128 ? lengths.length[m[0]] : 0;
}

// Boards start out present, each with its own id, and run the program chosen in their
// configuration. The list is not extended after this, so addresses of its elements stay valid.
UsbCore::UsbCore(const std::vector<UsbBoardConfig>& boards) {
  for (const UsbBoardConfig& c : boards) {
    Board b;
    b.config = c;
    b.image = BuildUsbIdImage(c);
    b.id = mNextId++;
    b.mode = c.application ? kApplication : kBootloader;
    mBoards.push_back(b);
  }
}

// The callback runs while mMutex is held, so it must not call back into Handle, Command, SetLog or
// SetGsm: the mutex is not recursive.
void UsbCore::SetLog(std::function<void(const std::string&)> log) {
  std::lock_guard<std::mutex> lock(mMutex);
  mLog = std::move(log);
}

// The network is kept as a plain pointer and must outlive this object. Boards of other types get
// no modem, which the modem and audio code tests for.
void UsbCore::SetGsm(ZEmuGsmNetwork* net, const std::vector<GsmSim>& sims) {
  std::lock_guard<std::mutex> lock(mMutex);
  mGsmNet = net;
  for (Board& b : mBoards) {
    if (!IsGsmBoard(b.config)) continue;
    const std::string name = "usb" + std::to_string(Index(b));
    const int serial = b.config.serial;
    b.modem = std::make_shared<GsmModem>(
        [net, sims, name, serial](int h) { return GsmModuleOf(*net, sims, name, serial, 0, h); }, kHolders);
    // The tone callback keeps this address; it holds because mBoards neither grows nor moves after
    // construction.
    Board* self = &b;
    // spandsp allocates the receiver, so its own free function is the deleter. Digits arrive
    // through the realtime callback set below, which runs inside dtmf_rx, and so in AudioAnswer
    // with the mutex held.
    b.dtmf.reset(dtmf_rx_init(nullptr, nullptr, nullptr), dtmf_rx_free);
    dtmf_rx_set_realtime_callback(
        b.dtmf.get(),
        [](void* user, int code, int, int) {
          static_cast<Board*>(user)->events.push_back({kToneReport, 0, DtmfReportCode(code)});
        },
        self);
  }
}

void UsbCore::Log(const Board& b, const std::string& text) {
  if (mLog) mLog("usb" + std::to_string(Index(b)) + ": " + text);
}

// Takes the board off the bus and records which program it returns with. An unread answer is lost,
// and Refresh brings the board back once kReenumerateMs has passed.
void UsbCore::Vanish(Board& b, Mode next, const char* why) {
  b.present = false;
  b.vanishAfterRead = false;
  b.nextMode = next;
  b.reappearAt = Clock::now() + std::chrono::milliseconds(kReenumerateMs);
  b.reply.clear();
  Log(b, why);
}

// There is no timer: the return happens on the first request or command after the delay. A board
// that vanished at 1000 ms is back on the first call from 1200 ms on.
void UsbCore::Refresh(Board& b) {
  if (b.present || b.unplugged || Clock::now() < b.reappearAt) return;
  b.present = true;
  // A new id makes Live reject links opened before, so the host has to list and open the board
  // again.
  b.id = mNextId++;
  b.mode = b.nextMode;
  b.configuration = 0;
  b.claimed = false;
  b.reply.clear();
  b.flags = 0;
  // Only a start in the bootloader drops queued events and resets the modem; a return with the
  // application running keeps both.
  if (b.mode == kBootloader) {
    b.events.clear();
    if (b.modem) b.modem->Reset();
  }
  Log(b, std::string("enumerated as ") + std::to_string(b.id) +
             (b.mode == kApplication ? ", application running" : ", bootloader running"));
}

bool UsbCore::Live(const Board& b, const Link& link) const {
  return b.present && !b.unplugged && b.id == link.id;
}

// Returns an encoded reply in every case; a message that can't be decoded gets -EINVAL.
std::vector<uint8_t> UsbCore::Handle(Link* link, const uint8_t* msg, size_t len) {
  usbwire::Request r;
  if (!usbwire::DecodeRequest(msg, len, &r)) return usbwire::EncodeReply(-EINVAL, nullptr, 0);
  // Handled before the lock is taken, because Command locks the same mutex itself.
  if (r.op == usbwire::kCommand) {
    const std::string answer = Command(std::string(r.data.begin(), r.data.end()));
    return usbwire::EncodeReply(0, reinterpret_cast<const uint8_t*>(answer.data()), answer.size());
  }
  std::lock_guard<std::mutex> lock(mMutex);
  return HandleLocked(link, r);
}

// Needs mMutex held. Bus list, board list and open work without a bound link; the operations after
// them need one that is still live.
std::vector<uint8_t> UsbCore::HandleLocked(Link* link, const usbwire::Request& r) {
  using namespace usbwire;
  for (Board& b : mBoards) Refresh(b);
  if (r.op == kBuses) {
    std::vector<uint32_t> buses;
    for (const Board& b : mBoards) {
      // Boards may share a bus, so each location is reported once, in order of first appearance.
      bool seen = false;
      for (uint32_t x : buses) seen = seen || x == b.config.bus;
      if (!seen) buses.push_back(b.config.bus);
    }
    // Without boards the host still sees one bus, at location 1.
    if (buses.empty()) buses.push_back(1);
    std::vector<uint8_t> out(4 * buses.size());
    for (size_t i = 0; i < buses.size(); ++i) Put32(&out[4 * i], buses[i]);
    return EncodeReply(static_cast<int32_t>(buses.size()), out.data(), out.size());
  }
  if (r.op == kList) {
    std::vector<uint8_t> out;
    int count = 0;
    for (const Board& b : mBoards) {
      if (!b.present || b.unplugged) continue;
      Record rec;
      rec.bus = b.config.bus;
      rec.id = b.id;
      rec.vendor = b.config.vendor;
      rec.product = b.config.product;
      rec.bcd = b.config.bcd;
      out.resize(out.size() + usbwire::kRecordSize);
      PutRecord(&out[out.size() - usbwire::kRecordSize], rec);
      ++count;
    }
    return EncodeReply(count, out.data(), out.size());
  }
  // Looks the board up by its current id, so an id from before a re-enumeration fails. A failed
  // open leaves the link as it was.
  if (r.op == kOpen) {
    for (Board& b : mBoards)
      if (b.present && !b.unplugged && b.id == r.args[0]) {
        link->board = Index(b);
        link->id = b.id;
        return EncodeReply(0, nullptr, 0);
      }
    return EncodeReply(-ENODEV, nullptr, 0);
  }
  // A link that was never opened gets -EBADF; one whose board has gone or come back under another
  // id gets -ENODEV.
  if (link->board < 0 || link->board >= BoardCount()) return EncodeReply(-EBADF, nullptr, 0);
  Board& b = mBoards[link->board];
  if (!Live(b, *link)) return EncodeReply(-ENODEV, nullptr, 0);
  // The boot answer was not read: the new program starts anyway.
  if (b.vanishAfterRead && r.op != kBulkRead) {
    Vanish(b, kApplication, "booted, re-enumerating");
    return EncodeReply(-ENODEV, nullptr, 0);
  }
  switch (r.op) {
    case kSetConfiguration:
      if (r.args[0] > 1) return EncodeReply(-EINVAL, nullptr, 0);
      b.configuration = static_cast<int>(r.args[0]);
      return EncodeReply(0, nullptr, 0);
    case kClaim:
      // Only interface 0 exists, and it can be claimed only in configuration 1.
      if (r.args[0] != 0 || b.configuration != 1) return EncodeReply(-EINVAL, nullptr, 0);
      b.claimed = true;
      return EncodeReply(0, nullptr, 0);
    case kReset:
      // The same program comes back, but under a new id and with configuration and claim lost.
      Vanish(b, b.mode, "bus reset, program kept");
      return EncodeReply(0, nullptr, 0);
    case kControl: {
      std::vector<uint8_t> out;
      int result = Control(b, r.args[0], r.args[1], r.args[4], &out);
      return EncodeReply(result, out.data(), out.size());
    }
    case kBulkWrite:
      if (r.args[0] != 0x01 || !b.claimed) return EncodeReply(-EINVAL, nullptr, 0);
      Frame(b, r.data.data(), static_cast<int>(r.data.size()));
      // The whole size is reported even when the firmware rejects the frame; the host learns of
      // that from the answer or from the flags of a type 3 answer.
      return EncodeReply(static_cast<int32_t>(r.data.size()), nullptr, 0);
    case kBulkRead: {
      if (r.args[0] != 0x82 || !b.claimed) return EncodeReply(-EINVAL, nullptr, 0);
      // Fails at once, without waiting out a timeout, so the caller isn't held up.
      if (b.reply.empty()) return EncodeReply(-ETIMEDOUT, nullptr, 0);
      std::vector<uint8_t> out;
      // Empties the slot, so an answer is read once. This has to come before Vanish, which clears
      // the reply.
      out.swap(b.reply);
      // What exceeds the requested size is dropped, not kept for another read.
      if (out.size() > r.args[4]) out.resize(r.args[4]);
      if (b.vanishAfterRead) Vanish(b, kApplication, "booted, re-enumerating");
      return EncodeReply(static_cast<int32_t>(out.size()), out.data(), out.size());
    }
    default:
      return EncodeReply(-EINVAL, nullptr, 0);
  }
}

// Returns the number of bytes answered or a negative errno. A reset request always leads to the
// bootloader, whichever program is running.
int UsbCore::Control(Board& b, uint32_t type, uint32_t request, uint32_t size, std::vector<uint8_t>* out) {
  if (type == 0x40 && request == 0x30) {
    Vanish(b, kBootloader, "reset request, bootloader next");
    return 0;
  }
  if (type == 0xC0 && request == 0x32) {
    const uint32_t n = size < b.image.size() ? size : static_cast<uint32_t>(b.image.size());
    out->assign(b.image.begin(), b.image.begin() + n);
    return static_cast<int>(n);
  }
  if (type == 0xC0 && request == 0x33 && size >= 1) {
    // A non-zero pingByte replaces the letter that tells the host which program runs.
    out->push_back(b.pingByte ? static_cast<uint8_t>(b.pingByte) : b.mode == kApplication ? 'P' : 'B');
    return 1;
  }
  // The error Linux gives for a stalled control request.
  return -EPIPE;
}

// Builds a frame and spoils it while a fault counter is above zero; each counter loses one per
// answer.
std::vector<uint8_t> UsbCore::Answer(Board& b, uint16_t type, const std::vector<uint8_t>& payload) {
  std::vector<uint8_t> f = BuildFrame(type, payload);
  if (b.badCheck > 0) {
    --b.badCheck;
    f[4] ^= 0x01;
  }
  if (b.wrongLength > 0) {
    --b.wrongLength;
    // Announces two bytes more than follow: a one-byte payload claims 3. The sum is then redone so
    // that the check word agrees with the false length.
    const uint16_t l = static_cast<uint16_t>(payload.size() + 2);
    f[0] = static_cast<uint8_t>(l);
    f[1] = static_cast<uint8_t>(l >> 8);
    usbwire::Put32(&f[4], FrameCheck(f.data(), static_cast<int>(payload.size())));
  }
  return f;
}

// Drops an answer that was not read, so a bulk read returns only what the latest frame produced.
void UsbCore::Frame(Board& b, const uint8_t* frame, int size) {
  ++b.frames;
  b.reply.clear();
  if (b.mode == kBootloader)
    BootloaderFrame(b, frame, size);
  else
    ApplicationFrame(b, frame, size);
}

// Answers carry a status byte: 0 for success, 3 for a size mismatch, 4 for a bad type or a payload
// without an address, 2 for a wrong check word. The order of the tests decides which error is
// reported when several apply.
void UsbCore::BootloaderFrame(Board& b, const uint8_t* frame, int size) {
  if (size < kFrameHeader) return;
  const int l = frame[0] | (frame[1] << 8);
  const int type = frame[2] | (frame[3] << 8);
  // Must precede FrameCheck, which reads l payload bytes and would run past the received data if
  // the header announced too many.
  if (l + kFrameHeader != size) {
    b.reply = Answer(b, static_cast<uint16_t>(type), {3});
    return;
  }
  const bool checked = usbwire::Get32(frame + 4) == FrameCheck(frame, l);
  // Answered whatever the check word says, since checked is looked at only further down.
  if (type == 5) {
    b.reply = Answer(b, 5, {static_cast<uint8_t>(b.bootVersion)});
    Log(b, "bootloader version request");
    return;
  }
  if ((type != 1 && type != 2) || l < 4) {
    b.reply = Answer(b, static_cast<uint16_t>(type), {4});
    return;
  }
  const uint32_t address = usbwire::Get32(frame + kFrameHeader);
  if (!checked) {
    b.reply = Answer(b, static_cast<uint16_t>(type), {2});
    return;
  }
  if (type == 1) {
    // A refused block is not counted in blocks or bytes.
    if (b.blockError) {
      b.reply = Answer(b, 1, {static_cast<uint8_t>(b.blockError)});
      Log(b, "firmware block " + Hex8(address) + " refused with " + std::to_string(b.blockError));
      return;
    }
    if (b.blocks == 0) Log(b, "bootloader upload started at " + Hex8(address));
    ++b.blocks;
    // The first four payload bytes are the address, so a payload of 132 bytes adds 128.
    b.bytes += l - 4;
    b.reply = Answer(b, 1, {0});
    return;
  }
  Log(b, "boot at " + Hex8(address) + " after " + std::to_string(b.blocks) + " blocks (" +
             std::to_string(b.bytes) + " bytes)");
  b.reply = Answer(b, 2, {0});
  // The program doesn't change yet: the host must be able to read this answer first. HandleLocked
  // then makes the board vanish on that read, or on another operation if the host skips it.
  b.vanishAfterRead = true;
}

// Errors are not answered directly. They collect in flags, 0x40 for a bad size, 0x20 for a bad
// check word and 0x80 for something unknown, until a type 3 answer reports and clears them.
void UsbCore::ApplicationFrame(Board& b, const uint8_t* frame, int size) {
  if (size < kFrameHeader) {
    b.flags |= 0x40;
    return;
  }
  const int l = frame[0] | (frame[1] << 8);
  const int type = frame[2] | (frame[3] << 8);
  if (l + kFrameHeader != size) {
    b.flags |= 0x40;
    // A type 3 frame goes on despite its bad size, because its answer is what carries the flags to
    // the host.
    if (type != 3) return;
  }
  // A frame shorter than it announces is not summed past its end.
  const bool checked = l + kFrameHeader == size && usbwire::Get32(frame + 4) == FrameCheck(frame, l);
  switch (type) {
    case 1:  // audio request
      b.reply = AudioAnswer(b);
      return;
    case 2:  // audio data
      b.audio += l;
      if (l + kFrameHeader == size) AudioReply(b, frame + kFrameHeader, l);
      return;
    case 3: {
      // Fetched first, so that modem output already waiting can travel in this answer.
      CollectModem(b);
      if (!checked) b.flags |= 0x20;
      int code = 2;
      if (b.forcedCount > 0) {
        --b.forcedCount;
        code = b.forcedCode;
      }
      std::vector<uint8_t> payload;
      // Events go out whole and in order; the rest waits for the next type 3 frame. With 504
      // payload bytes, two full modem blocks of 244 fit and a third waits. Every source keeps its
      // events below 504 bytes, so the front one can't block the queue.
      while (!b.events.empty() && payload.size() + b.events.front().size() <= kFrameMax - kFrameHeader) {
        payload.insert(payload.end(), b.events.front().begin(), b.events.front().end());
        b.events.pop_front();
      }
      // Code and flags share the low byte of the type field. A type 3 frame of the wrong size sets
      // 0x40 and, being unchecked, 0x20, so with the usual code 2 the host reads 0x62.
      b.reply = Answer(b, static_cast<uint16_t>((code & 0xFF) | b.flags), payload);
      b.flags = 0;
      return;
    }
    case 4: {
      if (!checked) {
        // None of the frame's messages run when the check word is wrong.
        b.flags |= 0x20;
        return;
      }
      // A frame may pack several messages back to back; each one's length leads to the next.
      for (int at = 0; at < l;) {
        const uint8_t* m = frame + kFrameHeader + at;
        const uint8_t code = m[0];
        const int n = GsmCommandLength(m, l - at);
        // A length of 0 would never advance, and one past the end would read foreign bytes.
        // Messages before this point have already taken effect.
        if (n == 0 || at + n > l) {
          b.flags |= 0x80;
          Log(b, "unknown command " + std::to_string(code) + ", rest of the frame dropped");
          return;
        }
        ++b.commands;
        GsmMessage(b, m, n);
        // Asks for the identification: code 0xC0, the configured text and a closing zero,
        // delivered with a later type 3 answer.
        if (code == 0x23) {
          std::vector<uint8_t> e;
          e.reserve(b.config.id.size() + 2);
          e.push_back(0xC0);
          for (char c : b.config.id) e.push_back(static_cast<uint8_t>(c));
          e.push_back(0);
          b.events.push_back(e);
        }
        at += n;
      }
      return;
    }
    default:
      b.flags |= 0x80;
      return;
  }
}

void UsbCore::GsmMessage(Board& b, const uint8_t* m, int n) {
  // Text and control messages of the modem (channel 0).
  if (!b.modem || (m[0] != kModemText && m[0] != kModemControl) || n < 3 || m[1] != 0) return;
  // The text follows code, channel and count, and n is the count plus 3, so an empty text writes
  // zero bytes.
  if (m[0] == kModemText)
    b.modem->Write(m + 3, static_cast<size_t>(n - 3));
  else if (m[0] == kModemControl)
    b.modem->Control(m[2]);
}

// The modem's output as {189, 0, hi, lo, characters} blocks; the
// network's timers run on real time.
void UsbCore::CollectModem(Board& b) {
  if (!b.modem) return;
  // Runs before Read, so that output the timers cause is picked up in the same pass. The time is
  // cut to 32 bits and wraps after about 49.7 days.
  mGsmNet->Tick(static_cast<uint32_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now().time_since_epoch()).count()));
  const std::string out = b.modem->Read();
  for (size_t at = 0; at < out.size(); at += kBlockText) {
    const size_t n = std::min(out.size() - at, static_cast<size_t>(kBlockText));
    // The second byte stays 0, the channel. An output of 500 characters becomes blocks of 240, 240
    // and 20.
    std::vector<uint8_t> e(4 + n);
    e[0] = kBlockFromModem;
    e[2] = static_cast<uint8_t>(n >> 8);
    e[3] = static_cast<uint8_t>(n);
    std::copy(out.begin() + static_cast<long>(at), out.begin() + static_cast<long>(at + n), e.begin() + 4);
    b.events.push_back(std::move(e));
  }
}

// Whole blocks of the call's downlink, one per 8 ms since the last
// answer (as many as a frame holds); nothing without a call.
std::vector<uint8_t> UsbCore::AudioAnswer(Board& b) {
  // Starts as a zeroed header; the first word is filled in at the end and the check word stays
  // zero.
  std::vector<uint8_t> f(kFrameHeader, 0);
  const Clock::time_point now = Clock::now();
  ZEmuGsmModule* m = b.modem ? b.modem->Module() : nullptr;
  const int channels = AudioChannels(b.config);
  const int block = kUsbAudioBytes * channels;
  int blocks = 0;
  // The block count can be above zero only in this branch, so m is not null where the samples are
  // fetched below.
  if (m && b.modem->Powered() && m->InCall()) {
    // After a long pause only the last frame's worth is made up.
    const int most = (kFrameMax - kFrameHeader) / block;
    if (now - b.audioAt > most * kAudioPeriod) b.audioAt = now - most * kAudioPeriod;
    while (blocks < most && b.audioAt + kAudioPeriod <= now) {
      // Advances by whole periods and not to now, so the remainder counts next time: after 20 ms
      // two blocks go out and 4 ms carry over.
      b.audioAt += kAudioPeriod;
      ++blocks;
    }
  } else {
    // Keeps the clock current while there is no call, so a new call doesn't begin with a backlog
    // of blocks.
    b.audioAt = now;
  }
  // On type 14 the first 64 bytes of each block are not written afterwards and remain silence.
  f.resize(static_cast<size_t>(kFrameHeader + blocks * block), kAlawSilence);
  int16_t linear[kUsbAudioBytes];
  for (int i = 0; i < blocks; ++i) {
    uint8_t* p = &f[static_cast<size_t>(kFrameHeader + i * block + ModemAudio(b.config))];
    m->Downlink(p, kUsbAudioBytes);
    // The receiver takes linear samples. Digits it finds are queued as events, and so reach the
    // host through a type 3 frame, not in this audio answer.
    for (int s = 0; s < kUsbAudioBytes; ++s) linear[s] = alaw_to_linear(p[s]);
    dtmf_rx(b.dtmf.get(), linear, kUsbAudioBytes);
  }
  uint32_t head = static_cast<uint32_t>(blocks * block);
  // The high-half fault goes before the length fault, which keeps its count meanwhile. With 128
  // bytes of audio the word becomes 0x30080 for the first and 130 for the second.
  if (b.audioHigh > 0) {
    --b.audioHigh;
    head |= 0x30000;
  } else if (b.audioLength > 0) {
    --b.audioLength;
    head += 2;
  }
  usbwire::Put32(&f[0], head);
  if (b.audioShort > 0) {
    --b.audioShort;
    f.resize(4);
  }
  return f;
}

// The host's reply: the modem's part of each whole block goes up the call.
void UsbCore::AudioReply(Board& b, const uint8_t* audio, int bytes) {
  // Works only with a selected module and a powered modem; otherwise the audio is dropped.
  ZEmuGsmModule* m = b.modem ? b.modem->Module() : nullptr;
  if (!m || !b.modem->Powered()) return;
  const int block = kUsbAudioBytes * AudioChannels(b.config);
  // A trailing partial block is ignored: on type 14, 300 bytes carry two blocks and the last 44
  // are skipped.
  for (int at = 0; at + block <= bytes; at += block) m->Uplink(audio + at + ModemAudio(b.config), kUsbAudioBytes);
}

// Takes mMutex itself, so it must be called without it. The second word names the board in every
// command and is resolved before the command word is looked at.
std::string UsbCore::Command(const std::string& line) {
  std::vector<std::string> w = Words(line);
  if (w.empty()) return "error empty command";
  if (w.size() < 2) return "error missing board";
  std::lock_guard<std::mutex> lock(mMutex);
  int index = -1;
  if (w[1].compare(0, 3, "usb") == 0) {
    unsigned long long n = 0;
    if (Number(w[1].substr(3), 1000, &n) && n < mBoards.size()) index = static_cast<int>(n);
  }
  if (index < 0) return "error unknown board " + w[1];
  Board& b = mBoards[index];
  // Lets a return that is already due take place first, so state doesn't report a board as absent
  // too long.
  Refresh(b);
  unsigned long long n = 0;
  if (w[0] == "state" && w.size() == 2) {
    if (b.unplugged || !b.present) return "ok absent";
    return std::string("ok ") + (b.mode == kApplication ? "application " : "bootloader ") + std::to_string(b.id);
  }
  if (w[0] == "counters" && w.size() == 2)
    return "ok frames " + std::to_string(b.frames) + " commands " + std::to_string(b.commands) + " audio " +
           std::to_string(b.audio) + " blocks " + std::to_string(b.blocks);
  if (w[0] == "unplug" && w.size() == 3 && Number(w[2], 1, &n)) {
    if (n) {
      b.unplugged = true;
      b.reply.clear();
      Log(b, "unplugged");
    } else if (b.unplugged) {
      b.unplugged = false;
      // Plugging in goes through the usual delay and gives a new id, with the program unchanged.
      // For a board that is not unplugged the command does nothing.
      Vanish(b, b.mode, "plugged in");
    }
    return "ok";
  }
  if (w[0] == "modem" && w.size() == 2) {
    if (!b.modem) return "error not a GSM board";
    return std::string("ok power ") + (b.modem->Powered() ? "on" : "off") + " led " + (b.modem->Led() ? "on" : "off") +
           " holder " + std::to_string(b.modem->Holder());
  }
  if (w[0] == "audio_fault" && w.size() == 4 && Number(w[3], 1000000, &n)) {
    // Picks the counter by name. It is set, not added to, so a count of 0 ends the fault.
    int* knob = w[2] == "high" ? &b.audioHigh : w[2] == "length" ? &b.audioLength : w[2] == "short" ? &b.audioShort : nullptr;
    if (!knob) return "error audio_fault BOARD high|length|short COUNT";
    *knob = static_cast<int>(n);
    return "ok";
  }
  if (w[0] == "ping_byte" && w.size() == 3) {
    // The word 0 removes the override, so the character 0 itself can't be chosen as the ping byte.
    if (w[2] == "0")
      b.pingByte = 0;
    else if (w[2].size() == 1)
      b.pingByte = static_cast<unsigned char>(w[2][0]);
    else
      return "error ping_byte takes one character or 0";
    return "ok";
  }
  // Other commands may pass this test too and then fall through: "event usb0 41" parses as a
  // number here but is handled further down.
  if (w.size() == 3 && Number(w[2], 255, &n)) {
    if (w[0] == "boot_version") { b.bootVersion = int(n); return "ok"; }
    if (w[0] == "block_error") { b.blockError = int(n); return "ok"; }
    if (w[0] == "bad_check") { b.badCheck = int(n); return "ok"; }
    if (w[0] == "wrong_length") { b.wrongLength = int(n); return "ok"; }
  }
  if (w[0] == "response_code" && w.size() == 4 && Number(w[2], 255, &n)) {
    unsigned long long count = 0;
    if (!Number(w[3], 1000000, &count)) return "error bad count";
    b.forcedCode = int(n);
    b.forcedCount = int(count);
    return "ok";
  }
  if (w[0] == "event" && w.size() == 3) {
    const std::string& hex = w[2];
    // The 100-byte limit keeps the event small enough for one type 3 answer.
    if (hex.empty() || hex.size() % 2 || hex.size() > 2 * 100) return "error event takes 1 to 100 hex bytes";
    std::vector<uint8_t> e;
    for (size_t i = 0; i < hex.size(); i += 2) {
      unsigned long long v = 0;
      // Each pair is parsed as its own hexadecimal number, so "C00041" queues the bytes 0xC0, 0x00
      // and 0x41. Nothing is queued if one pair is bad.
      if (!Number("0x" + hex.substr(i, 2), 255, &v)) return "error bad hex byte";
      e.push_back(static_cast<uint8_t>(v));
    }
    b.events.push_back(e);
    return "ok";
  }
  // Known commands with a wrong number of words or an argument out of range, such as "unplug usb0
  // 2", can end here as well.
  return "error unknown command " + w[0];
}

}  // namespace zemu
