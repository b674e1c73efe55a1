// The media DSP model on its own: the address table, the block ring in
// data memory, the line model and its reports.
#include <gtest/gtest.h>
#include <math.h>

#include <algorithm>
#include <deque>
#include <vector>

#include "ZEmuCore.h"
#include "ZEmuMedia.h"
#include "ZEmuProtocol.h"

namespace zemu {
namespace {

uint8_t Alaw(int linear) {
  // Segment coding of G.711 A-law (the model's own codec is spandsp's).
  int mask = linear >= 0 ? 0xD5 : 0x55;
  if (linear < 0) linear = -linear - 1;
  static const int ends[8] = {0xFF, 0x1FF, 0x3FF, 0x7FF, 0xFFF, 0x1FFF, 0x3FFF, 0x7FFF};
  int seg = 0;
  while (seg < 8 && linear > ends[seg]) ++seg;
  if (seg >= 8) return static_cast<uint8_t>(0x7F ^ mask);
  int a = seg << 4;
  a |= seg < 2 ? (linear >> 4) & 0x0F : (linear >> (seg + 3)) & 0x0F;
  return static_cast<uint8_t>(a ^ mask);
}

class MediaModel : public ::testing::Test {
 protected:
  void Make(int channels, int bytes = 64) {
    MediaSettings s;
    s.channels = channels;
    s.slotBytes = bytes;
    dsp.reset(new MediaDsp(s));
  }
  // A 16-channel model started on the clock *now.
  void StartOnClock(long long* now) {
    Make(16);
    dsp->SetClock([now] { return *now; });
    dsp->Start(data, out);
  }
  uint32_t Flag(int k) const { return 0x1000 + static_cast<uint32_t>(k) * static_cast<uint32_t>(words + 1); }
  uint8_t Byte(int k, int i) const {
    const uint16_t w = data[Flag(k) + 1 + static_cast<uint32_t>(i / 2)];
    return static_cast<uint8_t>(i % 2 == 0 ? w >> 8 : w);
  }
  std::unique_ptr<MediaDsp> dsp;
  std::vector<uint16_t> data = std::vector<uint16_t>(0x4000, 0);
  std::deque<Message> out;
  int words = 16 * 64 / 2;
};

TEST_F(MediaModel, AddressTableAndFirstBlock) {
  Make(16);
  dsp->Start(data, out);
  ASSERT_EQ(17u, out.size());
  for (int k = 0; k < 16; ++k) EXPECT_EQ((Message{0xC7, static_cast<uint8_t>(Flag(k) >> 8), static_cast<uint8_t>(Flag(k))}), out[k]);
  EXPECT_EQ((Message{0xC7, 0xFF, 0xFF}), out[16]);
  EXPECT_EQ(1, data[Flag(0)]);
  EXPECT_EQ(0, data[0x7FF]);  // newest block index, before the mailbox
  EXPECT_EQ(1u, dsp->Counters().filled);
}

TEST_F(MediaModel, RingSizeAndFaults) {
  struct Case {
    int channels;
    bool extra, empty;
    size_t reports;
  } cases[] = {{60, false, false, 7}, {16, true, false, 18}, {16, false, true, 1}};
  for (const Case& c : cases) {
    Make(c.channels);
    dsp->Faults().extraAddress = c.extra;
    dsp->Faults().emptyTable = c.empty;
    out.clear();
    dsp->Start(data, out);
    EXPECT_EQ(c.reports, out.size()) << c.channels;
  }
}

TEST_F(MediaModel, ReceiveAudioIsPackedTwoSamplesPerWord) {
  Make(16);
  dsp->Start(data, out);
  std::vector<uint8_t> samples;
  for (int i = 0; i < 64; ++i) samples.push_back(Alaw(i * 300 - 9000));
  dsp->Inject(1, samples);
  dsp->Step(data, out);
  // Channel 1 of block 1: bytes 64 to 127, the high byte of a word first.
  for (int i = 0; i < 64; ++i) EXPECT_EQ(samples[i], Byte(1, 64 + i)) << i;
  EXPECT_EQ(1, data[0x7FF]);
}

TEST_F(MediaModel, VoIPLinesTakeTheFirstSlotsOfTheBlock) {
  // Six lines, the last two VoIP lines: slots v0 v1 0 1 2 3.
  MediaSettings s;
  s.channels = 6;
  s.voip = 2;
  dsp.reset(new MediaDsp(s));
  words = 6 * 64 / 2;
  dsp->Start(data, out);
  const std::vector<uint8_t> a(64, 0x11), b(64, 0x22), c(64, 0x33);
  dsp->Inject(4, a);  // v0
  dsp->Inject(5, b);  // v1
  dsp->Inject(0, c);
  dsp->Step(data, out);
  for (int i = 0; i < 64; ++i) {
    ASSERT_EQ(0x11, Byte(1, i)) << i;
    ASSERT_EQ(0x22, Byte(1, 64 + i)) << i;
    ASSERT_EQ(0x33, Byte(1, 128 + i)) << i;
  }
  // The host's transmit audio in slot 0 is v0's line output.
  const int k = 2;
  for (int i = 0; i < 64; i += 2) data[Flag(k) + 1 + static_cast<uint32_t>(i / 2)] = 0xAAAA;
  data[Flag(k)] = 0;
  dsp->DataAccess(data, true, Flag(k), 0x800, out);
  dsp->TakeCapture(4);
  dsp->TakeCapture(0);
  dsp->Step(data, out);
  const std::vector<uint8_t> v0 = dsp->TakeCapture(4), line0 = dsp->TakeCapture(0);
  ASSERT_EQ(64u, v0.size());
  EXPECT_EQ(0xAA, v0[10]);
  EXPECT_NE(0xAA, line0[10]);
}

TEST_F(MediaModel, VoIPMixersJoinTheLinesInVoIPOnlyBlocks) {
  // Four lines, the last two VoIP lines, the block carrying v0 and v1 only.
  MediaSettings s;
  s.channels = 4;
  s.voip = 2;
  s.voipSlotsOnly = true;
  dsp.reset(new MediaDsp(s));
  words = 2 * 64 / 2;
  dsp->Start(data, out);
  // v0's mixer takes line 0's input; line 1's mixer takes v1's transmit.
  ASSERT_TRUE(dsp->Handle(1, Message{0x3F, 2, 0, 0, 5, 0}, out));
  ASSERT_TRUE(dsp->Handle(1, Message{0x3F, 0, 1, 0, 7, 1}, out));
  EXPECT_EQ(std::make_pair(5, 0), dsp->Track(2, 0, 0));
  EXPECT_EQ(std::make_pair(7, 1), dsp->Track(0, 1, 0));
  dsp->Inject(0, std::vector<uint8_t>(64, 0x33));
  dsp->Inject(1, std::vector<uint8_t>(64, 0x44));
  // Block 1: v1's transmit from the host in slot 1.
  const int k = 1;
  for (int i = 0; i < 64; i += 2) data[Flag(k) + 1 + static_cast<uint32_t>((64 + i) / 2)] = 0xAAAA;
  data[Flag(k)] = 0;
  dsp->DataAccess(data, true, Flag(k), 0x800, out);
  dsp->TakeCapture(1);
  dsp->Step(data, out);
  const std::vector<uint8_t> line1 = dsp->TakeCapture(1);
  ASSERT_EQ(64u, line1.size());
  for (int i = 0; i < 64; ++i) {
    ASSERT_EQ(0x33, Byte(1, i)) << i;  // v0 hands the host line 0's input
    ASSERT_EQ(0xAA, line1[i]) << i;    // line 1 plays v1's transmit
  }
}

TEST_F(MediaModel, UnderrunOnlyWhenTheHostKeepsABlock) {
  Make(16);
  dsp->Start(data, out);
  out.clear();
  // The host hands back every block: no underrun over several rounds.
  for (int t = 0; t < 40; ++t) {
    for (int k = 0; k < 16; ++k) {
      data[Flag(k)] = 0;
      dsp->DataAccess(data, true, Flag(k), 0x800, out);
    }
    dsp->Step(data, out);
  }
  EXPECT_TRUE(out.empty());
  EXPECT_EQ(0u, dsp->Counters().underruns);
  // A block kept for a whole round is reported when its turn comes.
  for (int t = 0; t < 16; ++t) dsp->Step(data, out);
  EXPECT_EQ(1u, out.size());
  EXPECT_EQ(Message{206}, out.front());
}

// A take after more line output than one message of the control socket
// carries (8 s): answered with the newest samples, within one message.
TEST_F(MediaModel, LongCaptureAnsweredWithTheNewestSamples) {
  Make(16);
  dsp->Start(data, out);
  const int steps = 1000;
  for (int t = 0; t < steps; ++t) dsp->Step(data, out);
  // The newest block's transmit audio on channel 5: 0xAA.
  const int k = (steps + 1) % 16;
  for (int i = 0; i < 64; ++i) {
    uint16_t& w = data[Flag(k) + 1 + static_cast<uint32_t>((5 * 64 + i) / 2)];
    w = i % 2 == 0 ? static_cast<uint16_t>((w & 0xFF) | (0xAA << 8)) : static_cast<uint16_t>((w & 0xFF00) | 0xAA);
  }
  data[Flag(k)] = 0;
  dsp->DataAccess(data, true, Flag(k), 0x800, out);
  dsp->Step(data, out);
  const std::string answer = dsp->Control({"media_capture", "zpci9030_0", "5"});
  ASSERT_EQ(0u, answer.find("ok "));
  EXPECT_EQ(3 + 2 * ((kMaxMessage - 3) / 2), answer.size());
  EXPECT_EQ(std::string(128, 'A'), answer.substr(answer.size() - 128));
}

TEST_F(MediaModel, TransmitAudioAndGeneratorReachTheLineOutput) {
  Make(16);
  dsp->Start(data, out);
  // Silence generator cleared, then the 425 Hz generator on channel 3.
  dsp->Handle(1, Message{0x3F, 0, 3, 0, 9, 8}, out);
  for (int t = 0; t < 10; ++t) dsp->Step(data, out);
  std::vector<uint8_t> line = dsp->TakeCapture(3);
  ASSERT_EQ(704u, line.size());  // the first block and ten more
  EXPECT_NE(0, std::count_if(line.begin(), line.end(), [](uint8_t a) { return a != 0xD5; }));
  EXPECT_EQ(704u, dsp->TakeCapture(4).size());
  // The host's written-back block is the transmit audio of its channels.
  const int k = 11;  // the next block to fill
  for (int i = 0; i < 64; ++i) {
    uint16_t& w = data[Flag(k) + 1 + static_cast<uint32_t>((5 * 64 + i) / 2)];
    w = i % 2 == 0 ? static_cast<uint16_t>((w & 0xFF) | (0xAA << 8)) : static_cast<uint16_t>((w & 0xFF00) | 0xAA);
  }
  data[Flag(k)] = 0;
  dsp->DataAccess(data, true, Flag(k), 0x800, out);
  dsp->TakeCapture(5);
  dsp->Step(data, out);
  std::vector<uint8_t> tx = dsp->TakeCapture(5);
  ASSERT_EQ(64u, tx.size());
  EXPECT_EQ(0xAA, tx[10]);
}

TEST_F(MediaModel, GeneratedDtmfAndBeepEndWithTheirReports) {
  Make(16);
  dsp->Start(data, out);
  dsp->Handle(1, Message{0x34, 0x00, 0x80, 0x00, 0x40}, out);  // 128 samples on, 64 off
  dsp->Handle(1, Message{0x32, 2, 0x15}, out);
  dsp->Handle(1, Message{0x46, 0, 4, 8, 0x00, 0x40}, out);     // 425 Hz for 64 samples
  out.clear();
  dsp->Step(data, out);
  EXPECT_EQ(1u, out.size());
  EXPECT_EQ((Message{0xCC, 4, 0}), out.front());
  dsp->Step(data, out);
  EXPECT_EQ(1u, out.size());
  dsp->Step(data, out);
  ASSERT_EQ(2u, out.size());
  EXPECT_EQ((Message{0xC5, 2}), out.back());
}

// A quiet channel takes a shortcut through its blocks, whether the others
// are quiet too or two linked channels keep the block busy; it must come
// out of it as from the full line model (the channel listening to its own
// line input, which changes nothing it hears): the same tap, receive audio
// and reports, also for a DTMF digit after long silence and for transmit
// audio the host writes after it.
TEST_F(MediaModel, QuietChannelsAsThroughTheFullLineModel) {
  struct Run {
    std::vector<uint8_t> tap, received;
    std::vector<std::pair<int, Message>> reports;  // block, report
  };
  std::vector<uint8_t> digit;
  for (int i = 0; i < 800; ++i)
    digit.push_back(Alaw(static_cast<int>(6000 * (sin(2 * M_PI * 770 * i / 8000) + sin(2 * M_PI * 1336 * i / 8000)))));
  enum Mode { kAllQuiet, kOthersBusy, kFull };
  const auto run = [&](Mode mode) {
    Make(16);
    data.assign(0x4000, 0);
    out.clear();
    dsp->Handle(1, Message{0x31, 0, 16, 0x03}, out);
    if (mode != kAllQuiet) dsp->Link(14, 15);
    if (mode == kFull) {
      dsp->Handle(1, Message{0x3F, 3, 3, 0, 5, 3}, out);   // receive: the line input
      dsp->Handle(1, Message{0x3F, 3, 3, 1, 9, 15}, out);  // and silence
    }
    dsp->Start(data, out);
    Run r;
    for (int t = 1; t < 420; ++t) {
      const int k = t % dsp->Blocks();
      if (t == 301) dsp->Inject(3, digit);
      if (t == 380)
        for (int i = 0; i < 64; ++i) {
          uint16_t& w = data[Flag(k) + 1 + static_cast<uint32_t>((3 * 64 + i) / 2)];
          const uint8_t a = static_cast<uint8_t>(0x80 + i);
          w = i % 2 == 0 ? static_cast<uint16_t>((w & 0xFF) | (a << 8)) : static_cast<uint16_t>((w & 0xFF00) | a);
        }
      data[Flag(k)] = 0;
      dsp->DataAccess(data, true, Flag(k), 0x800, out);
      out.clear();
      dsp->Step(data, out);
      for (const Message& m : out)
        if (m.size() >= 2 && m[1] == 3) r.reports.emplace_back(t, m);
      for (int i = 0; i < 64; ++i) r.received.push_back(Byte(k, 3 * 64 + i));
      if (t == 200 || t == 419) {
        const std::vector<uint8_t> tap = dsp->TakeCapture(3);
        r.tap.insert(r.tap.end(), tap.begin(), tap.end());
      }
    }
    return r;
  };
  const Run quiet = run(kAllQuiet), busy = run(kOthersBusy), full = run(kFull);
  for (const Run* r : {&quiet, &busy}) {
    EXPECT_EQ(full.tap, r->tap);
    EXPECT_EQ(full.received, r->received);
    EXPECT_EQ(full.reports, r->reports);
  }
  // The digit was heard, and the host's transmit audio reached the line.
  EXPECT_TRUE(std::any_of(quiet.reports.begin(), quiet.reports.end(),
                          [](const std::pair<int, Message>& r) { return r.second == Message{196, 3, 0x15}; }));
  EXPECT_EQ(0x80, quiet.tap[380 * 64]);
}

// A block lasts its slot's bytes at 8 samples per ms; a host that comes
// back in time is waited for, one that stays away loses its blocks.
TEST_F(MediaModel, BlockPeriodFollowsTheSlotSize) {
  struct Case {
    int bytes;
    long long afterUs;
    unsigned long filled;
  } cases[] = {{64, 40000, 6}, {32, 40000, 11}, {160, 40000, 3}};
  for (const Case& c : cases) {
    Make(2, c.bytes);
    long long now = 0;
    dsp->SetClock([&now] { return now; });
    dsp->Start(data, out);
    now = c.afterUs;
    dsp->Advance(data, out);
    EXPECT_EQ(c.filled, dsp->Counters().filled) << c.bytes;
  }
  // Blocks the host keeps are waited for while it comes back; after 2 s
  // away the 64-block catch-up fills them anyway.
  Make(2, 64);
  long long now = 0;
  dsp->SetClock([&now] { return now; });
  dsp->Start(data, out);
  for (int i = 0; i < 100; ++i) {
    now += 8000;
    dsp->Advance(data, out);
  }
  EXPECT_EQ(static_cast<unsigned long>(dsp->Blocks()), dsp->Counters().filled);
  EXPECT_EQ(0u, dsp->Counters().underruns);
  now += 2000000;
  dsp->Advance(data, out);
  EXPECT_GT(dsp->Counters().underruns, 0u);
  EXPECT_GT(dsp->Counters().skipped, 0u);
}

// A host that drains like the real one (nothing new while the index word
// shows the index it last read) keeps getting blocks after a long pause,
// whatever the pause's length.
TEST_F(MediaModel, ThePauseOfAHostNeverShowsItTheIndexItLastRead) {
  for (long long pauseUs : {1600000LL, 2000000LL, 2008000LL, 2016000LL, 2120000LL}) {
    long long now = 0;
    StartOnClock(&now);
    int last = -1, current = 0;
    const auto drain = [&] {
      dsp->DataAccess(data, false, 0x7FF, 0x800, out);
      const int index = data[0x7FF];
      if (index == last) return;
      last = index;
      for (; current != (index + 1) % dsp->Blocks(); current = (current + 1) % dsp->Blocks()) {
        data[Flag(current)] = 0;
        dsp->DataAccess(data, true, Flag(current), 0x800, out);
      }
    };
    for (int i = 0; i < 50; ++i, now += 8000) drain();
    now += pauseUs;
    drain();
    const unsigned long before = dsp->Counters().drained;
    for (int i = 0; i < 50; ++i, now += 8000) drain();
    EXPECT_GE(dsp->Counters().drained, before + 40) << pauseUs;
  }
}

// A host that drains as the real one does (it reads the index word unseen
// by the DSP, takes nothing new while the word shows the index it last
// read, hands the blocks back in memory, then exchanges) gets blocks again
// after a pause that lost blocks, whatever the pause's length in blocks,
// with the emulator's clock running through the pause or not.
TEST_F(MediaModel, AHostBackFromAPauseOfAnyLengthGetsBlocksAgain) {
  for (const bool clockRuns : {false, true}) {
    for (int extra = 0; extra <= 16; ++extra) {
      SCOPED_TRACE(testing::Message() << "clock runs " << clockRuns << ", pause 1.6 s and " << extra << " blocks");
      long long now = 0;
      StartOnClock(&now);
      int last = -1, current = 0;
      const auto cycle = [&] {
        const int index = data[0x7FF];
        if (index != last) {
          last = index;
          for (; current != (index + 1) % dsp->Blocks(); current = (current + 1) % dsp->Blocks())
            data[Flag(current)] = 0;
        }
        dsp->Advance(data, out);
      };
      for (int i = 0; i < 50; ++i, now += 8000) cycle();
      const long long back = now + 1600000 + extra * 8000;
      if (clockRuns)
        for (; now < back; now += 8000) dsp->RunClock(data, out);
      now = back;
      const unsigned long before = dsp->Counters().drained;
      for (int i = 0; i < 50; ++i, now += 8000) cycle();
      EXPECT_GE(dsp->Counters().drained, before + 40);
    }
  }
}

// On the emulator's own clock the ring needs no host access: it finds the
// blocks handed back in memory, waits for a host that stays away up to the
// stall time and then loses the blocks of the pause, and a host draining
// as the real one does keeps getting every block.
TEST_F(MediaModel, TheRingRunsOnTheClockAndFindsTheBlocksHandedBackInMemory) {
  for (long long pauseUs : {0LL, 1000000LL, 2000000LL}) {
    long long now = 0;
    StartOnClock(&now);
    int last = -1, current = 0;
    const auto drain = [&] {
      const int index = data[0x7FF];
      if (index == last) return;
      last = index;
      for (; current != (index + 1) % dsp->Blocks(); current = (current + 1) % dsp->Blocks()) data[Flag(current)] = 0;
    };
    const auto tick = [&] {
      now += 8000;
      dsp->RunClock(data, out);
      EXPECT_LE(dsp->NextTickUs(), now + 8000);
    };
    for (int i = 0; i < 50; ++i) {
      tick();
      drain();
    }
    EXPECT_EQ(51u, dsp->Counters().filled);
    EXPECT_GE(dsp->Counters().drained, 49u);
    for (long long t = 0; t < pauseUs; t += 8000) tick();
    EXPECT_EQ(pauseUs > 1500000, dsp->Counters().underruns > 0) << pauseUs;
    const unsigned long before = dsp->Counters().drained;
    for (int i = 0; i < 50; ++i) {
      tick();
      drain();
    }
    EXPECT_GE(dsp->Counters().drained, before + 45) << pauseUs;
  }
}

TEST(MediaControl, CommandsOnTheControlLine) {
  Config config;
  std::string error;
  ASSERT_TRUE(ParseConfig("[board]\nnode = zpci9030 0\nmedia = 16 64\n[board]\nnode = zpci9030 1\n", &config, &error))
      << error;
  Core core(config);
  struct Case {
    const char* line;
    const char* answer;
  } cases[] = {
      {"media_counters zpci9030_0", "ok 0 0 0 0 0 0"},
      {"media_script zpci9030_0 2 10 21", "ok"},
      {"media_script zpci9030_0 2 10 3 pulse", "ok"},
      {"media_script zpci9030_0 16 10 3", "error bad channel"},
      {"media_inject zpci9030_0 1 D5D5AZ", "error bad samples"},
      {"media_inject zpci9030_0 1 D5D5", "ok"},
      {"media_capture zpci9030_0 1", "ok "},
      {"media_link zpci9030_0 1 2", "ok"},
      {"media_flags zpci9030_0 3", "ok 0 1 0 0 0 256 256"},
      {"media_track zpci9030_0 0 3 0", "ok 9 15"},
      {"media_track zpci9030_0 3 3 2", "error bad track"},
      {"media_fault zpci9030_0 index 40", "ok"},
      {"media_fault zpci9030_0 sideways", "error bad fault"},
      {"media_counters zpci9030_1", "error no media model"},
      {"media_bogus zpci9030_0 1", "error bad media command"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.answer, core.Control(c.line)) << c.line;
}

TEST(MediaControl, VoIPLinesByName) {
  Config config;
  std::string error;
  ASSERT_TRUE(ParseConfig("[board]\nnode = zpci9030 0\nmedia = 6 64\nvoip = 2\n", &config, &error)) << error;
  EXPECT_FALSE(ParseConfig("[board]\nnode = zpci9030 0\nvoip = 61\n", &config, &error));
  ASSERT_TRUE(ParseConfig("[board]\nnode = zpci9030 0\nmedia = 6 64\nvoip = 2\n", &config, &error)) << error;
  Core core(config);
  for (const char* line : {"media_inject zpci9030_0 v0 D5D5", "media_inject zpci9030_0 v1 D5D5",
                           "media_link zpci9030_0 0 v1"})
    EXPECT_EQ("ok", core.Control(line)) << line;
  EXPECT_EQ("error bad number v2", core.Control("media_inject zpci9030_0 v2 D5D5"));
}

}  // namespace
}  // namespace zemu
