// Line audio across the cable of two E1 models whose media DSPs tick on
// their own, each drained by a simulated host on a simulated clock.
#include <gtest/gtest.h>

#include <stdint.h>
#include <string.h>

#include <algorithm>
#include <deque>
#include <functional>
#include <memory>
#include <random>
#include <vector>

#include "ZEmuCables.h"
#include "ZEmuE1Firmware.h"
#include "ZEmuMedia.h"

namespace zemu {
namespace {

const uint32_t kBase = 0x1000, kMailbox = 0x800;
const int kSlot = 64;

// The byte a board's host sends as its n-th sample (never silence, 0xD5).
uint8_t Sample(long long n) {
  const uint8_t v = static_cast<uint8_t>((static_cast<unsigned long long>(n) * 2654435761u) >> 13);
  return v == 0xD5 ? 0x2A : v;
}

// The second channel's sequence starts this far into the first one's.
const long long kSecond = 1LL << 30;

// One board: its E1 model's media DSP (two channels: timeslots 1 and 2),
// data memory, and a host that hands back every block it drains with the
// next samples of its sequence on each channel.
struct Side {
  std::shared_ptr<MediaDsp> media;
  std::vector<uint16_t> data = std::vector<uint16_t>(0x4000, 0xD5D5);
  std::deque<Message> out;
  long long now = 0;  // the board's clock (us)
  int next = 0;       // the host's next block
  long long sent = 0;
  std::vector<uint8_t> heard[2];  // each channel's receive audio
  int words = 0;

  explicit Side(int channels) {
    MediaSettings s;
    s.channels = channels;
    s.slotBytes = kSlot;
    media = std::make_shared<MediaDsp>(s);
    media->SetClock([this] { return now; });
    words = channels * kSlot / 2;
  }
  uint32_t Flag(int k) const { return kBase + static_cast<uint32_t>(k) * static_cast<uint32_t>(words + 1); }
  void Put(int k, int i, uint8_t v) {
    uint16_t& w = data[Flag(k) + 1 + static_cast<uint32_t>(i / 2)];
    w = i % 2 == 0 ? static_cast<uint16_t>((w & 0xFF) | v << 8) : static_cast<uint16_t>((w & 0xFF00) | v);
  }
  uint8_t Get(int k, int i) const {
    const uint16_t w = data[Flag(k) + 1 + static_cast<uint32_t>(i / 2)];
    return static_cast<uint8_t>(i % 2 == 0 ? w >> 8 : w);
  }
  // What the host does every pass: the new blocks drained and handed
  // back, then the index read that runs the DSP's clock.
  void Pass() {
    const int newest = data[kMailbox - 1];
    if (media->Started() && newest < media->Blocks()) {
      while (data[Flag(next)] == 1) {
        for (int i = 0; i < kSlot; ++i, ++sent)
          for (int c = 0; c < 2; ++c) {
            heard[c].push_back(Get(next, c * kSlot + i));
            Put(next, c * kSlot + i, Sample(sent + c * kSecond));
          }
        data[Flag(next)] = 0;
        media->DataAccess(data, true, Flag(next), kMailbox, out);
        const bool last = next == newest;
        next = (next + 1) % media->Blocks();
        if (last) break;
      }
    }
    media->DataAccess(data, false, kMailbox - 1, kMailbox, out);
    out.clear();
  }
};

class CableAudio : public ::testing::Test {
 protected:
  void SetUp() override {
    for (int b = 0; b < 2; ++b) {
      net.AddBoard(1);
      sides.emplace_back(new Side(2));
      net.Board(b).SetMedia(sides[b]->media);
    }
    net.Plug(LinkEnd(0, 0), LinkEnd(1, 0));
    for (int b = 0; b < 2; ++b) {
      E1Firmware& f = net.Board(b);
      f.Send(kDspA, Message{0x20, 0, 0, 20, 20, 4, 0});
      Message c(32, 3);
      c[0] = 0x21;
      c[1] = 0;
      f.Send(kDspA, c);
      f.Send(kDspA, Message{0x55, 0, 0});
    }
    net.Advance(200);
    for (int b = 0; b < 2; ++b) {
      EXPECT_TRUE(net.Board(b).LinkUp(0));
      net.Board(b).Exchange(kDspA);
      // The voice path of timeslot 1 open at both ends.
      net.Board(b).Send(kDspA, Message{0x18, 1, 0xD0});
      sides[b]->media->Start(sides[b]->data, sides[b]->out);
      sides[b]->out.clear();
    }
  }
  // Runs both sides for ms of simulated time; each host comes back after
  // 8 ms plus its own delay.
  void Run(long long ms, const std::function<long long(int side)>& delay) {
    long long due[3] = {0, 0, 0};
    for (long long t = 0; t < ms * 1000; t += 1000) {
      for (int b = 0; b < static_cast<int>(sides.size()); ++b) {
        Side& s = *sides[b];
        s.now += 1000;
        if (s.now < due[b]) continue;
        s.Pass();
        due[b] = s.now + 8000 + delay(b) * 1000;
      }
    }
  }
  // Whether a side's channel heard the other's sequence (of its channel
  // `from`) from its first sample on, after silence, without a slip: 0, -1
  // when it heard nothing of it, or -2 - the index of the first wrong
  // sample. Only the first `count` samples after the silence with count.
  static long long Slips(const Side& to, int channel = 0, int from = 0, size_t count = SIZE_MAX) {
    const std::vector<uint8_t>& h = to.heard[channel];
    size_t at = 0;
    while (at < h.size() && h[at] == 0xD5) ++at;
    if (at == h.size()) return -1;
    for (size_t i = at; i < h.size() && i - at < count; ++i)
      if (h[i] != Sample(static_cast<long long>(i - at) + from * kSecond)) return -2 - static_cast<long long>(i);
    return 0;
  }
  E1Network net;
  std::vector<std::unique_ptr<Side>> sides;
};

// Ten minutes, each host late by up to 30 ms at each pass and now and then
// held up for 300 ms: every sample crosses once, in order.
TEST_F(CableAudio, NoSampleLostOrRepeatedInTenMinutes) {
  std::mt19937 random(7);
  Run(600000, [&](int) {
    const unsigned r = random() % 1000;
    return r == 0 ? 300 : static_cast<long long>(r % 31);
  });
  for (int b = 0; b < 2; ++b) {
    const MediaCounters& c = sides[b]->media->Counters();
    EXPECT_EQ(0u, c.cableUnderruns) << b;
    EXPECT_EQ(0u, c.cableOverruns) << b;
    EXPECT_EQ(0u, c.underruns) << b;
    EXPECT_EQ(0u, c.skipped) << b;
    EXPECT_GT(c.filled, 70000u) << b;
  }
  for (int b = 0; b < 2; ++b) {
    SCOPED_TRACE(b);
    const Side& from = *sides[1 - b];
    const Side& to = *sides[b];
    EXPECT_EQ(0, Slips(to));
    // The whole sequence but the start delay and what is still on its way.
    EXPECT_GT(to.heard[0].size(), static_cast<size_t>(from.sent) - 20000);
    // Timeslot 2's voice path stayed closed: silence.
    EXPECT_EQ(std::vector<uint8_t>(to.heard[1].size(), 0xD5), to.heard[1]);
  }
  EXPECT_EQ("ok " + std::to_string(sides[0]->media->Counters().filled) + " " +
                std::to_string(sides[0]->media->Counters().drained) + " 0 0 0 0",
            sides[0]->media->Control({"media_counters", "zpci9030_0"}));
}

// A far end held up for a second is waited for; one away for 3 s leaves a
// gap the counters report; a pulled cable is silence.
TEST_F(CableAudio, GapsAreCountedAndClosedLinesAreSilent) {
  const auto once = [](long long ms) {
    return [ms, done = false](int b) mutable {
      if (b != 0 || done) return 0LL;
      done = true;
      return ms;
    };
  };
  Run(2000, [](int) { return 0; });
  Run(3000, once(1000));
  EXPECT_EQ(0, Slips(*sides[1]));
  EXPECT_EQ(0u, sides[1]->media->Counters().cableUnderruns);
  Run(6000, once(3000));
  EXPECT_GT(sides[0]->media->Counters().skipped, 0u);
  EXPECT_GT(sides[1]->media->Counters().cableUnderruns, 0u);
  EXPECT_LT(Slips(*sides[1]), -1);
  // The cable pulled: silence.
  net.Pull(LinkEnd(0, 0));
  Run(1000, [](int) { return 0; });
  const std::vector<uint8_t>& h = sides[1]->heard[0];
  ASSERT_GT(h.size(), 1000u);
  EXPECT_EQ(std::vector<uint8_t>(h.end() - 1000, h.end()), std::vector<uint8_t>(1000, 0xD5));
}

// A call's audio still on the cable when the call ends is not heard by the
// next call on the channel, however soon that one opens the voice path.
TEST_F(CableAudio, TheNextCallHearsNothingOfTheLast) {
  for (int b = 0; b < 2; ++b) net.Board(b).Send(kDspA, Message{0x20, 0, 3, 20, 20, 4, 0});  // user R2
  net.Advance(200);
  const auto exchange = [&] {
    for (int b = 0; b < 2; ++b) net.Board(b).Exchange(kDspA);
  };
  // Board 0 calls on timeslot 2 (board 1 hears it in heard[1]), board 1
  // answers; for a second, how many samples board 1's host hears of it,
  // and how many of those are silence after the first.
  const std::vector<uint8_t>& h = sides[1]->heard[1];
  struct Heard {
    size_t samples = 0, silent = 0;
  };
  const auto call = [&] {
    Message seize(13, 0);
    seize[0] = 0x01, seize[1] = 2, seize[12] = 1;
    net.Board(0).Send(kDspA, seize);
    net.Advance(50);
    net.Board(1).Send(kDspA, Message{0x05, 2});
    exchange();
    size_t at = h.size();
    Run(1000, [](int) { return 0; });
    while (at < h.size() && h[at] == 0xD5) ++at;
    Heard out;
    out.samples = h.size() - at;
    out.silent = static_cast<size_t>(std::count(h.begin() + static_cast<long>(at), h.end(), 0xD5));
    return out;
  };
  exchange();
  const Heard first = call();
  EXPECT_GT(first.samples, 1000u);
  EXPECT_EQ(first.silent, 0u);
  for (uint8_t code : {0x03, 0x09}) net.Board(code == 0x03 ? 0 : 1).Send(kDspA, Message{code, 2});
  exchange();
  const Heard second = call();
  // The blocks the DSP had already filled, then silence for what the cable
  // held at the end (its delay, 448 ms: 3584 samples), then board 0 again.
  EXPECT_GT(second.silent, 3000u);
  EXPECT_GT(second.samples, second.silent + 1000);
}

// ISDN links: 0x45 switches a B channel's timeslot to a channel both ways
// (board 0's second channel and board 1's first meet on timeslot 1), a tap
// hears what the link it taps sends on it; 0x42 switching the idle slot to
// the channel ends it.
TEST_F(CableAudio, SwitchedBChannelsCrossBothWaysAndReachTheTap) {
  net.AddBoard(2);
  sides.emplace_back(new Side(2));
  net.Board(2).SetMedia(sides[2]->media);
  E1Settings taps;
  std::string why;
  ASSERT_TRUE(ApplyE1Setting(&taps, "tap", "2 0:0 1:0", &why)) << why;
  net.Apply(taps);
  for (int b = 0; b < 3; ++b)
    for (int link = 0; link < net.Board(b).Links(); ++link) {
      net.Board(b).Send(kDspA, Message{0x20, static_cast<uint8_t>(link), 5, 0, 0, 0, 0});
      net.Board(b).Send(kDspA, Message{0x55, static_cast<uint8_t>(link), 0});
    }
  net.Advance(200);
  ASSERT_TRUE(net.Board(2).LinkUp(0));
  sides[2]->media->Start(sides[2]->data, sides[2]->out);
  sides[2]->out.clear();
  // The voice path of timeslot 1 that SetUp opened closes at board 0.
  net.Board(0).Send(kDspA, Message{0x42, 0x01, 0x81, 0x01, 0x3E});
  // B-channel index 0 to board 0's channel 1 and board 1's channel 0; the
  // tap's channel 0 (a passive channel) to index 0 of its link 0.
  net.Board(0).Send(kDspA, Message{0x45, 1, 1, 0, 0, 2, 1});
  net.Board(1).Send(kDspA, Message{0x45, 0, 1, 0, 0, 2, 0});
  net.Board(2).Send(kDspA, Message{0x45, 0, 1, 0, 0, 2, 0});
  Run(2000, [](int) { return 0; });
  EXPECT_EQ(0, Slips(*sides[1], 0, 1));
  EXPECT_EQ(0, Slips(*sides[0], 1, 0));
  EXPECT_EQ(0, Slips(*sides[2], 0, 1));
  // Board 0's first channel hears nothing: its timeslot is switched away.
  EXPECT_EQ(std::vector<uint8_t>(sides[0]->heard[0].size(), 0xD5), sides[0]->heard[0]);
  // Board 0's StopAudio: its channel 1 falls silent once the cable's
  // delay has passed.
  for (const Message& m : {Message{0x42, 0x01, 0x3E, 0x00, 0x01}, Message{0x42, 0x00, 0x01, 0x01, 0x3E},
                           Message{0x42, 0x01, 0x3E, 0x01, 0x82}, Message{0x42, 0x01, 0x82, 0x01, 0x3E}})
    net.Board(0).Send(kDspA, m);
  const size_t stopped = sides[0]->heard[1].size();
  Run(1000, [](int) { return 0; });
  const std::vector<uint8_t>& h = sides[0]->heard[1];
  ASSERT_GT(h.size(), stopped + 4000);
  EXPECT_EQ(std::vector<uint8_t>(h.end() - 4000, h.end()), std::vector<uint8_t>(4000, 0xD5));
}

// A block's frames let through unheard, or sent as silence, leave a cable's
// queue as frame-by-frame pops and pushes do: empty, short of a block,
// full, and with its ring wrapped.
TEST(CableQueue, BlocksPassedOrSilentMatchFrameByFrame) {
  typedef ::zemu::CableAudio Queue;
  const int kSlots = 3, kBlock = 64;
  for (int held : {0, 10, kBlock, Queue::kDelayFrames, Queue::kCapacityFrames - 10, Queue::kCapacityFrames}) {
    for (int wrapped = 0; wrapped < 2; ++wrapped) {
      SCOPED_TRACE(testing::Message() << held << " frames held, wrapped " << wrapped);
      Queue batched(kSlots), single(kSlots);
      uint8_t f[kSlots] = {};
      for (Queue* q : {&batched, &single}) {
        q->Start();
        // Moves the ring's head near its end first.
        for (int k = 0, skip = wrapped ? Queue::kCapacityFrames - 20 : 0; k < Queue::kDelayFrames + skip; ++k) {
          if (k >= Queue::kDelayFrames) q->Push(f);
          q->Pop(f);
        }
        for (int k = 0; k < held; ++k) {
          for (int i = 0; i < kSlots; ++i) f[i] = static_cast<uint8_t>(k * kSlots + i);
          q->Push(f);
        }
        q->TakeMissing();
        q->TakeDropped();
      }
      batched.Skip(kBlock);
      for (int k = 0; k < kBlock; ++k) single.Pop(f);
      EXPECT_EQ(batched.Frames(), single.Frames());
      EXPECT_EQ(batched.TakeMissing(), single.TakeMissing());
      // Filled up again to have the silence push out old frames.
      for (int k = 0; k < held; ++k)
        for (Queue* q : {&batched, &single}) {
          for (int i = 0; i < kSlots; ++i) f[i] = static_cast<uint8_t>(k + i);
          q->Push(f);
        }
      batched.PushSilence(kBlock);
      const uint8_t silent[kSlots] = {0xD5, 0xD5, 0xD5};
      for (int k = 0; k < kBlock; ++k) single.Push(silent);
      EXPECT_EQ(batched.Frames(), single.Frames());
      EXPECT_EQ(batched.TakeDropped(), single.TakeDropped());
      uint8_t g[kSlots];
      int differ = 0;
      while (single.Frames() > 0) {
        batched.Pop(f);
        single.Pop(g);
        differ += memcmp(f, g, kSlots) != 0;
      }
      EXPECT_EQ(differ, 0);
      EXPECT_EQ(batched.Frames(), 0);
    }
  }
}

}  // namespace
}  // namespace zemu
