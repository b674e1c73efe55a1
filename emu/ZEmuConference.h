// The CT-bus shared by the boards of one emulator and the firmware model of
// the conference board: its configuration messages, the conference bridge
// (members added and removed by 0x49, each member hearing the others of its
// conference), beeps, the CT-bus connections of its mixers (0x40) and the
// hardware and clock-reference reports raised from the control socket.
#pragma once

#include <stdint.h>

#include <deque>
#include <map>
#include <string>
#include <vector>

#include "ZEmuBoardFirmware.h"

namespace zemu {

class E1Network;

// Timeslots of the bus, each a stream of linear samples from its sender.
// Every listener reads a slot at its own pace, a fixed delay behind the
// sender, so boards whose blocks tick separately neither lose nor repeat
// samples; one that runs out waits for the delay again.
class CtBus {
 public:
  static const int kDelay = 16000;     // 2 s
  static const int kCapacity = 64000;  // 8 s
  void Write(int stream, int slot, const int16_t* pcm, int n);
  // Silence where nothing arrived.
  void Read(int stream, int slot, const void* listener, int16_t* pcm, int n);

 private:
  struct Listener {
    long long at = 0;  // next sample read
    bool waiting = true;
  };
  struct Slot {
    std::vector<int16_t> ring = std::vector<int16_t>(kCapacity, 0);
    long long written = 0;
    std::map<const void*, Listener> read;
  };
  std::map<int, Slot> mSlots;
};

// The board timeslot of a 0x40 message as a CT-bus timeslot, by the
// frequency value (0x50 message 10 + stream / 16) of its stream: 0 four
// board slots a bus slot, 1 two, otherwise one.
int BusSlot(int boardSlot, int frequency);

// One CT-bus connection of a 0x40 message: direction, object (the board's
// channel code decoded), stream and bus slot, enabled or not.
struct BusConnection {
  bool send = false;
  int object = -1;
  int stream = 0, slot = 0;
  bool enable = false;
};
// Channel codes: conference board object + 1 (+190 with 0x21/0x31 above
// object 187); other boards the low byte of object - 67.
BusConnection DecodeBusMessage(const Message& m, bool conference, const uint8_t* h100);

// A board's CT-bus set-up: the values of its 0x50 messages (index, value).
struct BusSetup {
  uint8_t values[15];
  BusSetup() { Reset(); }
  void Reset();
  void Apply(const Message& m);
};

// The CT-bus slots an object sends to and receives from (stream -1: none).
struct BusPorts {
  int sendStream = -1, sendSlot = 0;
  int recvStream = -1, recvSlot = 0;
  void Apply(const BusConnection& c);
};

class ConfFirmware : public BoardFirmware {
 public:
  static const int kMembers = 240;
  static const int kSamplesPerTick = 64;  // 8 ms

  ConfFirmware(E1Network& net, CtBus& bus, int board);

  void Block(int dsp, const uint8_t* bytes, int size) override;
  std::vector<Message> Exchange(int dsp, size_t maxBytes) override;
  std::vector<uint16_t> StatusArea() const override;
  void HostRestart() override { mOperating.clear(); }
  bool Pending(int dsp) const override;
  // The image started again: members, connections and reports gone.
  void FirmwareStart();
  // The identification text a DSP's image answers to 0x23.
  void SetIdText(int dsp, const std::string& text) { mIdText[dsp] = text; }
  // Mixing ticks up to the network's now.
  void Advance();

  // conf_hw INFO DETAIL (227) | conf_ref REF (228) | conf_members CONF
  // (the members' objects) | conf_config OPCODE (the last message of that
  // opcode, hex), after the board number.
  std::string Control(const std::vector<std::string>& words);

 private:
  struct Member : BusPorts {
    int conference = -1;
  };
  void Handle(int dsp, const Message& m);
  void Report(int dsp, const Message& m) { mOut[dsp].push_back(m); }
  void Tick();

  E1Network& mNet;
  CtBus& mBus;
  int mBoard;
  std::map<int, bool> mOperating;
  std::map<int, std::deque<Message>> mOut;
  Member mMembers[kMembers];
  BusSetup mSetup;
  std::map<int, Message> mLast;  // last message of each opcode
  std::map<int, std::string> mIdText;
  struct Beep {
    uint64_t due;
    uint8_t mixer;
  };
  std::vector<Beep> mBeeps;
  uint64_t mTicks = 0;  // mixing ticks done since the firmware start
  uint64_t mStart = 0;  // network time of the firmware start
};

}  // namespace zemu
