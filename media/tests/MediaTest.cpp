// The mixer device, channel and mixer on an emulated media board.
#include <filesystem>

#include "MediaFixture.h"
#include "ZAudioManager.h"
#include "ZException.h"
#include "ZHostSystem.h"

namespace media_test {
namespace {

// Generous for a loaded 2-core machine under ThreadSanitizer.
const int kWaitMs = 60000;

// Writes bytes as upper-case pairs separated by spaces, the form of the emulator's log lines, so
// both can be compared with the same literals. The four characters of b are just enough for a
// space, two digits and the terminator.
std::string Hex(const std::vector<uint8_t>& m) {
  std::string s;
  char b[4];
  for (uint8_t c : m) {
    snprintf(b, sizeof b, "%s%02X", s.empty() ? "" : " ", c);
    s += b;
  }
  return s;
}

// ---------------------------------------------------------------- configuration

TEST_F(MediaTest, ConfigurationMessages) {
  // The bytes of 0x33 depend on the granularity as time / granularity - 1. The setting of 120 at
  // granularity 4 gives 29 (1D) in the next to last byte; the default there, 13 at granularity 4
  // and 09 at 8, works out to 80 both times. The last byte is 8 more than that one in each row.
  struct Case {
    int granularity;
    std::string board;     // board-file "Geral" keys
    std::string validation;
    std::string levels;    // first three levels of 0x3D
    std::string agc;
  } cases[] = {
      {4, "", "33 0B 0B 03 0B 07 07 07 07 07 13 1B", "3D 00 01 3E 1E 00 04", "52 05 10"},
      {8, "", "33 05 05 01 05 03 03 03 03 03 09 11", "3D 00 01 3E 1E 00 04", "52 05 10"},
      {4, "PotenciaVOZ=3\nPotenciaDTMF=-60\nGanhoAGC=40\n", "33 0B 0B 03 0B 07 07 07 07 07 13 1B",
       "3D 3E 1E 3E 1E 00 00", "52 05 7F"},
      {4, "GanhoAGC=0\nTempoValidacaoDetecVoz=120\n", "33 0B 0B 03 0B 07 07 07 07 07 1D 25", "3D 00 01 3E 1E 00 04",
       "52 05 01"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.board + " g=" + std::to_string(c.granularity));
    Build(MediaBoard(0, true, 4711));
    WriteMediaDescriptor("zmedia.dat", 2, c.granularity);
    MediaDevice* d = StartMedia(0, "zmedia.dat");
    EXPECT_TRUE(WaitMessage("31 00 10 03"));  // SendConfig: 16 channels, flags 3
    EXPECT_TRUE(WaitMessage("4C"));           // the DSPs were found running
    const std::string path = ZHostSystem::SystemPath("/etc/tarvo/config/geral.cfg");
    // Written after the device has started; ConfigCommon then sends the values. An empty file
    // shows the defaults.
    tarvo_test::WriteFile(path, c.board);
    Q9RConfigReader r;
    r.LoadFile(path.c_str(), false);
    d->ConfigCommon(&r);
    // The checks below read the model once without waiting, so they depend on 0x4B arriving after
    // the other messages.
    ASSERT_TRUE(WaitModel(0, [](zemu::MediaDsp& m) { return !m.Config(0x4B).empty(); }));
    Model(0, [&](zemu::MediaDsp& m) {
      EXPECT_EQ(c.validation, Hex(m.Config(0x33)));
      EXPECT_EQ("34 03 20 03 20", Hex(m.Config(0x34)));
      EXPECT_EQ(c.levels, Hex(m.Config(0x3D)).substr(0, c.levels.size()));
      // One code byte and fifteen levels of two bytes each; the line above compares the first
      // three of them.
      EXPECT_EQ(31u, m.Config(0x3D).size());
      EXPECT_EQ("37 08 0C CC 0E 66", Hex(m.Config(0x37)));  // 3276, 3686
      EXPECT_EQ(c.agc, Hex(m.Config(0x52)));
      EXPECT_TRUE(m.Config(zemu::MediaDsp::kPlayerAgcKey).empty());  // E1: no player AGC
      EXPECT_EQ("4B 80 00", Hex(m.Config(0x4B)));
    });
    // Each case builds its own board, so the old device and emulator have to go first.
    Restart();
  }
}

TEST_F(MediaTest, BeepGainAndToneOfTheBoardFile) {
  // A volume of 1.0 is the gain 0x8000, so 0.5 gives 0x4000. The volumes 2 and -3 are out of range
  // and fall back to 1.0. The tone is 4 when no frequency is given, and also for 1000.
  struct Case {
    std::string board, gain;
    int tone;
  } cases[] = {
      {"VolumeBeep=0.5\n", "4B 40 00", 4},
      {"VolumeBeep=2\nFrequenciaBeep=1000\n", "4B 80 00", 4},
      {"VolumeBeep=-3\nFrequenciaBeep=425\n", "4B 80 00", 8},
      {"VolumeBeep=1.0\nFrequenciaBeep=697\nDuracaoBeep=100\n", "4B 80 00", 0},
  };
  Build(MediaBoard(0, true, 4711));
  WriteMediaDescriptor("zmedia.dat");
  MediaDevice* d = StartMedia(0, "zmedia.dat");
  for (const Case& c : cases) {
    const std::string path = ZHostSystem::SystemPath("/etc/tarvo/config/beep.cfg");
    tarvo_test::WriteFile(path, c.board);
    Q9RConfigReader r;
    r.LoadFile(path.c_str(), false);
    // The cases share one device and three of them expect the same message, so the search must
    // start after the messages of the earlier cases.
    const size_t mark = MessageMark();
    d->ConfigBeep(&r);
    EXPECT_TRUE(WaitMessage(c.gain, mark)) << c.board;
    EXPECT_EQ(c.tone, d->GetBeepTone()) << c.board;
  }
  // The 100 from the last case is stored as 800, eight for each unit, which is the number of
  // samples in 100 ms at 8000 Hz.
  EXPECT_EQ(800, d->GetBeepDuration());
}

TEST_F(MediaTest, NoStartMessageWhenTheFirmwareWasUploaded) {
  Build(MediaBoard(0, false, 4711));
  WriteMediaDescriptor("zmedia.dat");
  StartMedia(0, "zmedia.dat");
  EXPECT_TRUE(WaitMessage("31 00 10 03"));
  // Waiting for drained blocks makes sure the start is over. Without it, a 4C still on its way
  // would be missed by the check that none was sent.
  EXPECT_TRUE(WaitModel(0, [](zemu::MediaDsp& m) { return m.Counters().drained > 0; }));
  EXPECT_TRUE(Messages("4C").empty());
}

// ---------------------------------------------------------------- block ring

// The host takes and hands back the blocks round after round of the ring.
// How fast it keeps up is the benchmark's (bench/media).
TEST_F(MediaTest, HostDrainsTheRingRoundAfterRound) {
  Build(MediaBoard(0, true, 4711));
  WriteMediaDescriptor("zmedia.dat");
  MediaDevice* d = StartMedia(0, "zmedia.dat");
  ASSERT_TRUE(WaitModel(0, [](zemu::MediaDsp& m) { return m.Counters().drained > 0; }, kWaitMs));
  EXPECT_EQ(16, d->GetAddressCount());
  EXPECT_TRUE(d->IsTableComplete());
  EXPECT_EQ(0x5000, d->GetBlockAddress(0));  // the bridge's packed addressing
  // Three rounds of the 16 blocks handed back, each one the DSP had filled.
  EXPECT_TRUE(WaitModel(0, [](zemu::MediaDsp& m) { return m.Counters().drained > 48; }, kWaitMs));
  // The host keeps its own count of blocks, which has to bear out what the model saw.
  EXPECT_GT(d->GetAudioManager()->GetBlockCount(), 48u);
}

TEST_F(MediaTest, InvalidAddressTablesStopOnlyTheirBoard) {
  struct Case {
    bool extra, empty;
  } cases[] = {{true, false}, {false, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.extra ? "17th address" : "empty table");
    Build(MediaBoard(0, true, 4711) + MediaBoard(1, true, 4712));
    // The faults are set before the device starts, because the address table is exchanged during
    // the start.
    Model(0, [&](zemu::MediaDsp& m) {
      m.Faults().extraAddress = c.extra;
      m.Faults().emptyTable = c.empty;
    });
    WriteMediaDescriptor("zmedia.dat", 0);  // interrupt kind
    // The log is shared by both cases, so the search below begins here and can't find the first
    // case's line.
    const size_t logMark = ApiLog().size();
    MediaDevice* bad = StartMedia(0, "zmedia.dat");
    MediaDevice* good = StartMedia(1, "zmedia.dat");
    // The value 6 is the event's AddInfo; a timeout would give -1.
    EXPECT_EQ(6, WaitEvent(50, 0));  // EV_INTERNAL_FAIL
    // The second board keeps running after the first has failed, and this wait also gives the
    // first one time in which it could wrongly drain blocks.
    EXPECT_TRUE(WaitModel(1, [](zemu::MediaDsp& m) { return m.Counters().drained > 20; }));
    Model(0, [](zemu::MediaDsp& m) { EXPECT_EQ(0u, m.Counters().drained); });
    EXPECT_FALSE(bad->IsTableComplete());
    EXPECT_TRUE(good->IsTableComplete());
    EXPECT_NE(std::string::npos, ApiLog().find("Invalid firmware running in the dsp", logMark));
    Restart();
  }
}

TEST_F(MediaTest, AddressesBeforeTheConfigurationAreIgnored) {
  Build(MediaBoard(0, true, 4711));
  Model(0, [](zemu::MediaDsp& m) { m.Faults().early = true; });
  WriteMediaDescriptor("zmedia.dat");
  ZBoardEntry* e = static_cast<ZBoardEntry*>(bridge->Boards().Get(0)->Data);
  MediaDevice* d = new MediaDevice(bridge.get(), e, 0, "zmedia.dat");
  list->Add(d);
  // These steps stand in for list->StartDevice, which the other tests use, so that the
  // configuration can be held back until SendConfig below.
  d->SetBridge(bridge.get());
  d->CheckDspInitialization();
  d->StartOperation();
  // The addresses come with the answer to the first block and are
  // dispatched before the configuration is sent.
  EXPECT_TRUE(WaitMessage("4C"));
  // A digit queued behind them: once its event came, they were dispatched.
  emu->Core().WithMailbox(0, [](zemu::MailboxEngine& m) { m.MediaQueue().push_back({196, 2, 0x15}); });
  ASSERT_EQ('5', WaitEvent(32));
  d->SendConfig();
  // The DSP fills blocks by now, so the zero drained blocks checked below come from the addresses
  // the host ignored and not from an idle DSP.
  ASSERT_TRUE(WaitModel(0, [](zemu::MediaDsp& m) { return m.Counters().filled > 10; }));
  EXPECT_FALSE(d->IsTableComplete());
  EXPECT_EQ(0, d->GetAddressCount());
  Model(0, [](zemu::MediaDsp& m) { EXPECT_EQ(0u, m.Counters().drained); });
}

TEST_F(MediaTest, IndexOutsideTheTableIsNotNew) {
  Build(MediaBoard(0, true, 4711));
  WriteMediaDescriptor("zmedia.dat");
  StartMedia(0, "zmedia.dat");
  ASSERT_TRUE(WaitModel(0, [](zemu::MediaDsp& m) { return m.Counters().drained > 0; }));
  // Index 40 lies outside the table of 16 blocks. The pause that follows lets the host meet it
  // before the count is taken.
  Model(0, [](zemu::MediaDsp& m) { m.Faults().badIndex = 40; });
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  unsigned long before = 0;
  Model(0, [&](zemu::MediaDsp& m) { before = m.Counters().drained; });
  // The host goes on draining the ring (waited for: a loaded host drains
  // fewer blocks in a given time).
  EXPECT_TRUE(WaitModel(0, [&](zemu::MediaDsp& m) { return m.Counters().drained > before + 10; }, 30000));
  // The log is polled separately because the line may be written later than the blocks are
  // drained.
  for (int waited = 0; waited < 5000 && Count(ApiLog(), "Audio block index 40 outside") == 0; waited += 20)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  // The index must be logged exactly once, however often it is looked at.
  EXPECT_EQ(1u, Count(ApiLog(), "Audio block index 40 outside the 16 blocks"));
}

// ---------------------------------------------------------------- commands

TEST_F(MediaTest, FeatureAndMixerCommands) {
  Build(MediaBoard(0, true, 4711));
  WriteMediaDescriptor("zmedia.dat");
  MediaDevice* d = StartMedia(0, "zmedia.dat");
  ZMixerParams p;
  // The rows run in order on one device and some build on earlier ones. On object 8 a continuous
  // cadence is started, a second start is refused with 3, and command 162 then stops the first. On
  // channel 4, command 55 adds bit 4 to the detection flags (09 to 0D) and 56 takes it away.
  struct Case {
    int object, code;
    const char* text;     // parameter text, or null
    // A track of -1 marks a row that sends its text, or null, instead of a mixer record. In the
    // expected 3F messages the third byte is the mixer, followed by track, source code and index;
    // a track of FF clears the whole mixer.
    int track, source, index;  // CM_MIXER record when track >= 0
    int result;
    // The volume rows carry 256 x 2^(step / 2): step -10 gives 8 (00 08) and step 3 gives 724 (02
    // D4). Steps 11 and x are refused. A null here means that no message is checked, not that none
    // may be sent.
    const char* message;  // DSP B message, or null
  } cases[] = {
      {2, 48, nullptr, -1, 0, 0, 0, "36 02 01 01"},
      {2, 49, nullptr, -1, 0, 0, 0, "36 02 01 00"},
      {3, 50, nullptr, -1, 0, 0, 0, "31 03 01 0B"},
      {3, 51, nullptr, -1, 0, 0, 0, "31 03 01 0B"},  // tone reporting stays on
      {4, 55, nullptr, -1, 0, 0, 0, "31 04 01 0D"},
      {4, 56, nullptr, -1, 0, 0, 0, "31 04 01 09"},
      {5, 59, nullptr, -1, 0, 0, 0, "3B 05 05 01"},
      {5, 60, nullptr, -1, 0, 0, 0, "3B 05 05 00"},
      {5, 118, nullptr, -1, 0, 0, 0, "3B 08 05 01"},
      {6, 57, nullptr, -1, 0, 0, 1, nullptr},  // no echo canceller
      {6, 52, nullptr, -1, 0, 0, 0, nullptr},  // call progress and answer info
      {6, 64, nullptr, -1, 0, 0, 0, nullptr},
      {6, 80, nullptr, -1, 0, 0, 12, nullptr},  // fax: not attached
      {6, 54, nullptr, -1, 0, 0, 12, nullptr},  // flash
      {6, 100, nullptr, -1, 0, 0, 5, nullptr},  // audio manager: no buffer record
      {7, 163, "mode=RX", -1, 0, 0, 0, "3F 03 07 01 09 0F"},
      {7, 163, "mode=TX", -1, 0, 0, 0, "3F 03 07 01 00 07"},
      {7, 163, "mode=TX+RX", -1, 0, 0, 0, "3F 03 07 00 0A 07"},
      {7, 163, "mode=rx", -1, 0, 0, 5, nullptr},
      {8, 161, "cadence_times=100 100 100", -1, 0, 0, 5, nullptr},
      {8, 161, "cadence_times=100 10001", -1, 0, 0, 5, nullptr},
      {8, 161, "cadence_times=1 2 3 4 5 6 7 8 9 10 11 12 13 14 15 16 17 18", -1, 0, 0, 5, nullptr},
      {8, 161, "cadence_times=continuous mixer_track=3", -1, 0, 0, 5, nullptr},
      {8, 161, "cadence_times=continuous mixer_track=2", -1, 0, 0, 0, "3F 00 08 02 09 08"},
      {8, 161, "cadence_times=continuous", -1, 0, 0, 3, nullptr},
      {8, 162, nullptr, -1, 0, 0, 0, "3F 00 08 02 09 0F"},
      {3, 96, nullptr, 0, zmsChannel, 5, 0, "3F 00 03 00 05 05"},
      {3, 96, nullptr, 1, zmsNoDelayChannel, 6, 0, "3F 00 03 01 0A 06"},
      {3, 96, nullptr, 2, zmsPlay, 3, 0, "3F 00 03 02 08 03"},
      {3, 96, nullptr, 2, zmsGenerator, 2, 0, "3F 00 03 02 09 0D"},
      {3, 96, nullptr, 2, zmsGenerator, 3, 0, "3F 00 03 02 09 09"},
      {3, 96, nullptr, 0, zmsCTbus, 0, 0, "3F 00 03 00 06 00"},  // index equal to the addressable count
      {3, 96, nullptr, 0, zmsCTbus, 1, 5, nullptr},
      {3, 96, nullptr, 3, zmsChannel, 1, 5, nullptr},  // track beyond the capacity
      {3, 96, nullptr, 0, zmsChannel, 16, 5, nullptr},
      {3, 96, nullptr, 0, 5, 1, 5, nullptr},
      {16, 96, nullptr, 0, zmsChannel, 1, 5, nullptr},  // mixer out of range
      {3, 97, nullptr, -1, 0, 0, 0, "3F 00 03 FF 09 0F"},
      {4, 160, "volume=-10 type=INPUT", -1, 0, 0, 0, "38 05 04 00 08"},
      {4, 160, "volume=3", -1, 0, 0, 0, "38 00 04 02 D4"},
      {4, 160, "volume=11", -1, 0, 0, 5, nullptr},
      {4, 160, "volume=x", -1, 0, 0, 5, nullptr},
      {4, 160, "type=output", -1, 0, 0, 5, nullptr},
      {4, 160, "volume=1 type=middle", -1, 0, 0, 5, nullptr},
      {9, 123, nullptr, -1, 0, 0, 0, "46 00 09 04 08 00"},
      {9, 125, nullptr, -1, 0, 0, 12, nullptr},  // conference: not on this board
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.code) + " " + (c.text ? c.text : "") + " on " + std::to_string(c.object));
    int r;
    // Several rows expect a text that an earlier row may already have produced, so just messages
    // from here on count.
    const size_t mark = MessageMark();
    if (c.track >= 0) {
      p = {c.track, c.source, c.index};
      r = Send(d, c.object, c.code, &p);
    } else {
      r = SendText(d, c.object, c.code, c.text);
    }
    EXPECT_EQ(c.result, r);
    if (c.message) {
      EXPECT_TRUE(WaitMessage(c.message, mark));
    }
  }
  // Channel 5 had its AGC switched on and off again and then the player AGC switched on, so one of
  // the two bits is left.
  EXPECT_EQ(PlayerAGC, d->channels[5].GetEnabledFeatures() & (AutoGainControl | PlayerAGC));
  // The same outcome on the DSP's side. It is waited for because a command can return before the
  // model has handled its message.
  EXPECT_TRUE(WaitModel(0, [](zemu::MediaDsp& m) { return m.Agc(5) == false && m.PlayerAgc(5) && !m.Suppression(2); }));
}

TEST_F(MediaTest, VoIPChannelsAndTheirMixers) {
  Build(MediaBoard(0, true, 4711));
  WriteMediaDescriptor("zmedia.dat");
  // Channels 12 to 15 become VoIP channels, so the detection message counts 12 (0C) instead of 16.
  MediaDevice* d = StartMedia(0, "zmedia.dat", zdtE1, 12);
  EXPECT_TRUE(WaitMessage("31 00 0C 03"));  // the detection of the 12 line channels
  EXPECT_TRUE(WaitMessage("3F 02 01 FF 09 0F"));  // clear of channel 13's mixer
  ZMixerParams p;
  // VoIP mixers use a numbering of their own: mixer 13 is addressed as 02 01, since 13 - 12 = 1,
  // and source channel 14 becomes 07 02. The row order matters, because the last row clears what
  // the play row set up.
  struct Case {
    int object, code;
    const char* text;
    int track, source, index;
    int result;
    const char* message;
  } cases[] = {
      {13, 96, nullptr, 0, zmsChannel, 2, 0, "3F 02 01 00 05 02"},
      {2, 96, nullptr, 0, zmsChannel, 14, 0, "3F 00 02 00 07 02"},  // a VoIP source, rebased
      {13, 96, nullptr, 1, zmsPlay, 13, 0, "3F 02 01 01 09 0F"},    // own play source: mixed by the host
      {13, 96, nullptr, 1, zmsPlay, 14, 5, nullptr},
      {13, 160, "volume=2", -1, 0, 0, 12, nullptr},
      {13, 108, nullptr, -1, 0, 0, 12, nullptr},
      {13, 123, nullptr, -1, 0, 0, 1, nullptr},
      {13, 50, nullptr, -1, 0, 0, 1, nullptr},
      {13, 163, "mode=RX", -1, 0, 0, 5, nullptr},
      {13, 97, nullptr, -1, 0, 0, 0, "3F 02 01 FF 09 0F"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.code) + " on " + std::to_string(c.object));
    int r;
    const size_t mark = MessageMark();
    if (c.track >= 0) {
      p = {c.track, c.source, c.index};
      r = Send(d, c.object, c.code, &p);
    } else {
      r = SendText(d, c.object, c.code, c.text);
    }
    EXPECT_EQ(c.result, r);
    if (c.message) {
      EXPECT_TRUE(WaitMessage(c.message, mark));
    }
    // When a VoIP channel plays from its own source, the DSP track is not taken and the mixer
    // keeps a separate playing state.
    if (c.code == 96 && c.source == zmsPlay && c.result == 0) {
      EXPECT_TRUE(d->GetMixer(13)->IsVoIPPlaying());
      EXPECT_FALSE(d->GetMixer(13)->IsTrackInUse(1));
    }
  }
  EXPECT_FALSE(d->GetMixer(13)->IsVoIPPlaying());  // cleared with the mixer
  // An error: in the process's error log too.
  std::string dir;
  ZLogger::GetLogDirectory(dir);
  // A missing file counts as empty, so the check below fails with a plain message instead of the
  // read failing.
  const std::string errors = tarvo_test::FileExists(dir + "error.log") ? tarvo_test::ReadFile(dir + "error.log") : "";
  EXPECT_NE(std::string::npos,
            errors.find("It is not possible to change the listening mode of a VoIP channel (dev=0 ch=13)"));
}

TEST_F(MediaTest, VolumeStepsAndDtmfAgainstTheLastTracks) {
  Build(MediaBoard(0, true, 4711));
  WriteMediaDescriptor("zmedia.dat");
  MediaDevice* d = StartMedia(0, "zmedia.dat");
  // Ten steps up are accepted and the eleventh is refused with 7, leaving the step at its upper
  // limit of 10. The last gain sent is therefore 8192, or 20 00.
  for (int i = 0; i < 10; ++i) EXPECT_EQ(0, Send(d, 2, 108));
  EXPECT_EQ(7, Send(d, 2, 108));
  EXPECT_EQ(10, d->GetMixer(2)->GetVolumeStep());
  EXPECT_TRUE(WaitMessage("38 00 02 20 00"));  // 256 x 2^5
  // Tracks count from 0 and a mixer has three, so track 2 is the last one. A generator there keeps
  // a digit from being sent, which is the result 3 below.
  ZMixerParams p = {2, zmsGenerator, 0};
  EXPECT_EQ(0, Send(d, 2, 96, &p));
  EXPECT_TRUE(d->GetMixer(2)->IsTrackInUse(2));
  EXPECT_EQ(3, SendText(d, 2, 209, "5"));  // a source on the last track
  // Generator index 15 means off. It frees the track instead of occupying it.
  p = {2, zmsGenerator, 15};
  EXPECT_EQ(0, Send(d, 2, 96, &p));
  EXPECT_FALSE(d->GetMixer(2)->IsTrackInUse(2));
  EXPECT_EQ(0, Send(d, 2, 97));
  const size_t mark = MessageMark();
  EXPECT_EQ(0, SendText(d, 3, 209, "7"));
  EXPECT_TRUE(WaitMessage("32 03 24", mark));
  // WaitEvent returns -1 on a timeout, so any other value means that the event came.
  EXPECT_NE(-1, WaitEvent(33));  // EV_DTMF_SEND_FINISH after the tone and its pause
  // A command that would otherwise succeed, the clear sent above, now returns 1.
  d->SetUnavailable(true);
  EXPECT_EQ(1, Send(d, 2, 97));
}

TEST_F(MediaTest, EchoCancellerNeedsACall) {
  Build(MediaBoard(0, true, 4711));
  WriteMediaDescriptor("zmedia.dat");
  MediaDevice* d = StartMedia(0, "zmedia.dat");
  d->channels[4].echo = true;
  // The channel now has an echo canceller but no call, which gives 7. Without the hardware the
  // same command gives 1, as in FeatureAndMixerCommands.
  EXPECT_EQ(7, Send(d, 4, 57));
  d->channels[4].SetCallStatus(zcsIncoming);
  size_t mark = MessageMark();
  EXPECT_EQ(0, Send(d, 4, 57));
  // The last byte is 09 for on and 08 for off, so they differ in the lowest bit alone.
  EXPECT_TRUE(WaitMessage("43 04 01 09", mark));
  mark = MessageMark();
  EXPECT_EQ(0, Send(d, 4, 58));
  EXPECT_TRUE(WaitMessage("43 04 01 08", mark));
  EXPECT_TRUE(WaitModel(0, [](zemu::MediaDsp& m) { return !m.Echo(4); }));
}

TEST_F(MediaTest, CadenceTogglesTheGeneratorUntilStopped) {
  Build(MediaBoard(0, true, 4711));
  WriteMediaDescriptor("zmedia.dat");
  MediaDevice* d = StartMedia(0, "zmedia.dat");
  // Tone and pause last 40 each, and the generator index on track 1 alternates between 8 (tone)
  // and 15 (off).
  EXPECT_EQ(0, SendText(d, 6, 161, "cadence_times=40,40 mixer_track=1"));
  EXPECT_TRUE(WaitModel(0, [](zemu::MediaDsp& m) { return m.Track(0, 6, 1).second == 15; }));
  // Seeing 15 and then 8 again proves that the cadence repeats; a tone that stopped after one
  // pause would pass the first wait but not this one.
  EXPECT_TRUE(WaitModel(0, [](zemu::MediaDsp& m) { return m.Track(0, 6, 1).second == 8; }));
  EXPECT_EQ(0, Send(d, 6, 162));
  // Stop while the timer runs, many times: the tone ends off.
  for (int i = 0; i < 20; ++i) {
    EXPECT_EQ(0, SendText(d, 6, 161, "cadence_times=30,30 mixer_track=1"));
    // The delay grows from 0 to 57 ms, so the stops fall into the first tone of 30 ms as well as
    // into the pause after it.
    std::this_thread::sleep_for(std::chrono::milliseconds(i * 3));
    EXPECT_EQ(0, Send(d, 6, 162));
  }
  // Leaves time for a timer that was still pending at the last stop. If it ran on, it could switch
  // the tone on again after the stop.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_TRUE(WaitModel(0, [](zemu::MediaDsp& m) { return m.Track(0, 6, 1).second == 15; }));
  EXPECT_FALSE(d->channels[6].IsCadenceActive());
}

// "Empty DSP audio buffer" lines of the audio logs so far.
size_t UnderrunLines() {
  // Joins the text of each audio.log found below /var/log under the test root, at any depth, and
  // counts the lines over all of them. Logs from earlier cases are included, so callers compare
  // the count with one taken before.
  std::string log;
  for (const auto& f : std::filesystem::recursive_directory_iterator(tarvo_test::RootPath("/var/log")))
    if (f.path().filename() == "audio.log") log += tarvo_test::ReadFile(f.path().string());
  return Count(log, "Empty DSP audio buffer");
}

TEST_F(MediaTest, UnderrunLoggedOnceUntilTheHoldOffRunsOut) {
  struct Case {
    int noUnderrun;
    size_t lines;
  } cases[] = {{0, 1}, {1, 0}};
  for (const Case& c : cases) {
    Build(MediaBoard(0, true, 4711));
    // Set before the device starts. With the value 1 the underruns still happen in the model, but
    // no line is logged.
    Q9R::SetGlobalParam(zgpNoUnderrun, c.noUnderrun);
    WriteMediaDescriptor("zmedia.dat");
    MediaDevice* d = StartMedia(0, "zmedia.dat");
    // Past the hold-off of the start (64 exchanges, each draining at most
    // the ring's 16 blocks: a slow host drains several an exchange), the
    // host stalls for longer than the ring waits for it.
    ASSERT_TRUE(WaitModel(0, [](zemu::MediaDsp& m) { return m.Counters().drained > 64 * 16; }, 30000));
    const size_t before = UnderrunLines();
    // Holding the access lock of the audio DSP's interface keeps the host from exchanging blocks,
    // so the ring runs empty while the DSP goes on.
    d->GetIntf(1)->LockAccess();
    std::this_thread::sleep_for(std::chrono::milliseconds(1800));
    d->GetIntf(1)->UnlockAccess();
    // More than five underruns must lead to a single line, which shows that the repeats are held
    // back.
    ASSERT_TRUE(WaitModel(0, [](zemu::MediaDsp& m) { return m.Counters().underruns > 5; }));
    // The line comes with the host's handling of the reports: waited for,
    // then no second one may follow.
    for (auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
         UnderrunLines() - before < c.lines && std::chrono::steady_clock::now() < until;)
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    // In the case that expects no line, the loop above ends at once and this pause is the whole
    // time in which a wrong line could appear.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_EQ(c.lines, UnderrunLines() - before) << c.noUnderrun;
    Restart();
  }
}

TEST_F(MediaTest, ChannelResourcesOfTheBoardFile) {
  Build(MediaBoard(0, true, 4711));
  WriteMediaDescriptor("zmedia.dat");
  MediaDevice* d = StartMedia(0, "zmedia.dat");
  const std::string path = ZHostSystem::SystemPath("/etc/tarvo/config/link.cfg");
  // A timeout of 0 is refused with an exception of code 6, whose text names the setting and the
  // value read.
  tarvo_test::WriteFile(path, "SeizeTimeout=0\n");
  Q9RConfigReader bad;
  bad.LoadFile(path.c_str(), false);
  try {
    d->channels[2].SetChannelResources(&bad);
    ADD_FAILURE() << "no exception";
  } catch (ZException* e) {
    EXPECT_EQ(6, e->GetCode());
    // The escapes \347 and \343 are the Latin-1 bytes of two accented letters. The message is
    // compared as bytes, so the encoding of this source file doesn't matter.
    EXPECT_NE(nullptr, strstr(e->GetMessage(), "\"Tempo limite para ocupa\347\343o\" = 0, in the configuration file"));
    // The exception is thrown as a pointer, so whoever catches it has to delete it.
    delete e;
  }
  tarvo_test::WriteFile(path,
                        "SeizeTimeout=9\nAutoBlockCollectCall=true\nBlockCollectCallResponse=busy\n"
                        "AutoDTMFSuppression=1,2\nAutoAGC=2\nAutoPulseDetection=2\nHabilitaEventosDeAudio=true\n");
  Q9RConfigReader r;
  r.LoadFile(path.c_str(), false);
  MediaChannel& c = d->channels[2];
  c.SetChannelResources(&r);
  // The file gives seconds and the channel keeps milliseconds: 9 becomes 9000.
  EXPECT_EQ(9000, c.GetSeizeTimeout());
  EXPECT_TRUE(c.GetAutoBlockCollectCall());
  // The value for "busy" depends on the signaling, and MediaChannel reports R2 digital.
  EXPECT_EQ(2, c.GetBlockCollectCallResponse());  // R2
  EXPECT_EQ(DtmfSuppression | AutoGainControl | PulseDetection | AudioNotification, c.GetAutoEnableFeatures());
  // On connection: suppression and AGC at once, pulse detection 500 ms later.
  c.SetCallStatus(zcsIncoming);
  size_t mark = MessageMark();
  // OnConnect returns an event that normally goes on to the application. The test calls it
  // directly, so it has to delete the event.
  ZDevice::DeleteEvent(c.OnConnect());
  EXPECT_TRUE(WaitMessage("36 02 01 01", mark));
  EXPECT_TRUE(WaitMessage("3B 05 02 01", mark));
  // Bit 4 of the detection flags is pulse detection. The wait is much longer than the 500 ms
  // delay, so a slow timer doesn't fail the test.
  EXPECT_TRUE(WaitModel(0, [](zemu::MediaDsp& m) { return (m.Detection(2) & 4) != 0; }));
  EXPECT_TRUE(c.GetEnabledFeatures() & PulseDetection);
  // A digit switches the DSP's pulse detection off; the feature bit stays.
  uint8_t digit[3] = {196, 2, 0x15};
  ZDevice::DeleteEvent(c.OnToneDetected(digit));
  // The DSP's flag and the feature bit part here. The bit records what was asked for, so it can't
  // be read as the DSP's present state.
  EXPECT_TRUE(WaitModel(0, [](zemu::MediaDsp& m) { return (m.Detection(2) & 4) == 0; }));
  EXPECT_TRUE(c.GetEnabledFeatures() & PulseDetection);
  mark = MessageMark();
  // Release undoes what connection switched on. The mark is taken first because the same off
  // messages could also stem from earlier steps.
  ZDevice::DeleteEvent(c.OnRelease(nullptr));
  EXPECT_TRUE(WaitMessage("36 02 01 00", mark));
  EXPECT_TRUE(WaitMessage("3B 05 02 00", mark));
  EXPECT_FALSE(c.GetEnabledFeatures() & PulseDetection);
}

TEST_F(MediaTest, MixersAndAudioAfterADeviceReset) {
  Build(MediaBoard(0, true, 4711));
  WriteMediaDescriptor("zmedia.dat");
  MediaDevice* d = StartMedia(0, "zmedia.dat");
  ASSERT_TRUE(WaitModel(0, [](zemu::MediaDsp& m) { return m.Counters().drained > 10; }));
  d->Reset();  // firmware uploaded again, configuration sent again
  // The mixers must exist again after the reset, and the clear sent next shows that they take
  // commands.
  ASSERT_NE(nullptr, d->GetMixer(3));
  EXPECT_EQ(0, Send(d, 3, 97));
  // The count is read after the reset, so the 20 further blocks must have gone through the ring
  // set up anew.
  unsigned long before = 0;
  Model(0, [&](zemu::MediaDsp& m) { before = m.Counters().drained; });
  EXPECT_TRUE(WaitModel(0, [&](zemu::MediaDsp& m) { return m.Counters().drained > before + 20; }));
  // Still 16 addresses and not 32: the new table replaces the old one instead of being added to
  // it.
  EXPECT_EQ(16, d->GetAddressCount());
}

TEST_F(MediaTest, ReleaseBeforeTheDelayedPulseDetection) {
  Build(MediaBoard(0, true, 4711));
  WriteMediaDescriptor("zmedia.dat");
  MediaDevice* d = StartMedia(0, "zmedia.dat");
  MediaChannel& c = d->channels[4];
  c.SetAutoEnableFeature(PulseDetection, true);
  c.SetCallStatus(zcsIncoming);
  ZDevice::DeleteEvent(c.OnConnect());
  // Comes directly after the connection, while the 500 ms delay of the pulse detection is still
  // running.
  ZDevice::DeleteEvent(c.OnRelease(nullptr));
  // 800 ms is longer than that delay, so a timer that outlived the release would have switched the
  // detection on by now.
  std::this_thread::sleep_for(std::chrono::milliseconds(800));
  EXPECT_FALSE(c.GetEnabledFeatures() & PulseDetection);
  // The DSP's flag is checked as well as the feature bit, since the two can differ.
  Model(0, [](zemu::MediaDsp& m) { EXPECT_EQ(0, m.Detection(4) & 4); });
}

// ---------------------------------------------------------------- events and audio

TEST_F(MediaTest, ScriptedTonesAndPulsesBecomeEvents) {
  Build(MediaBoard(0, true, 4711));
  WriteMediaDescriptor("zmedia.dat");
  MediaDevice* d = StartMedia(0, "zmedia.dat");
  // Tones are scripted once the model has started.
  ASSERT_TRUE(WaitModel(0, [](zemu::MediaDsp& m) { return m.Started(); }));
  Model(0, [](zemu::MediaDsp& m) { m.Script(2, 0, 0x15); });  // '5'
  EXPECT_EQ('5', WaitEvent(32));
  // The digit reaches the channel's own handler as well as the application's event queue.
  EXPECT_EQ(std::vector<char>{'5'}, d->channels[2].digits);
  // Waits until channel ch's audio status is status; the status then.
  auto waitStatus = [&](int ch, int status) {
    for (int waited = 0; waited < kWaitMs && d->channels[ch].GetAudioStatus() != status; waited += 10)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return d->channels[ch].GetAudioStatus();
  };
  // Dial tone, DTMF, end of DTMF: back to dial tone; end of 425 Hz: silence.
  // The status is the dial tone's from the D0 on: the digit after the F0
  // tells that the F0 was dispatched (reports go in order).
  Model(0, [](zemu::MediaDsp& m) {
    // The second argument spaces the reports out, so that they arrive in this order: dial tone,
    // '#', end of the digit, '5'.
    m.Script(2, 0, 0xD0);
    m.Script(2, 16, 0x36);
    m.Script(2, 32, 0xF0);
    m.Script(2, 48, 0x15);
  });
  std::string digits;
  // The two digits may turn up in different polls, so they are gathered until both are there. The
  // order "#5" shows that the reports were handled in sequence.
  for (int waited = 0; waited < kWaitMs && digits.size() < 2; waited += 10) {
    for (const Arrival& a : TakeArrivals())
      if (a.code == 32) digits += static_cast<char>(a.addInfo);
    if (digits.size() < 2) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ("#5", digits);
  EXPECT_EQ(zmtDial, d->channels[2].GetAudioStatus());
  // End of 425 Hz: the state before the dial tone.
  Model(0, [](zemu::MediaDsp& m) {
    // 0xEE puts the channel into the voice state first, so the return from the dial tone has a
    // state of its own to go back to.
    m.Script(3, 0, 0xEE);
    m.Script(3, 16, 0xD0);
  });
  EXPECT_EQ(zmtDial, waitStatus(3, zmtDial));
  Model(0, [](zemu::MediaDsp& m) { m.Script(3, 0, 0xE0); });
  EXPECT_EQ(zmtVoice, waitStatus(3, zmtVoice));
  // A fax tone raises EV_AUDIO_STATUS with audio events off.
  Model(0, [](zemu::MediaDsp& m) { m.Script(2, 0, 0xF9); });
  EXPECT_EQ(zmtFax, WaitEvent(34));
  // Pulses only with pulse detection on; ten pulses give '0'.
  Model(0, [](zemu::MediaDsp& m) { m.Script(2, 0, 3, true); });
  // Nothing should arrive, so the wait is kept to 300 ms and the timeout value -1 is the expected
  // result.
  EXPECT_EQ(-1, WaitEvent(37, 0, 300));
  EXPECT_EQ(0, Send(d, 2, 55));
  // The command returns before the DSP has necessarily taken the new flags, and pulses scripted
  // too early would be ignored.
  ASSERT_TRUE(WaitModel(0, [](zemu::MediaDsp& m) { return (m.Detection(2) & 4) != 0; }));
  Model(0, [](zemu::MediaDsp& m) { m.Script(2, 0, 10, true); });
  EXPECT_EQ('0', WaitEvent(37));
  // No tone reports once the channel's detection is off.
  const uint8_t off[4] = {0x31, 2, 1, 0};
  // Sent straight to DSP 1, the audio DSP, past the channel's own bookkeeping. The four bytes are
  // the detection message for one channel, number 2, with no flags set.
  d->SendRawCommand(1, off, 4);
  ASSERT_TRUE(WaitModel(0, [](zemu::MediaDsp& m) { return m.Detection(2) == 0; }));
  Model(0, [](zemu::MediaDsp& m) { m.Script(2, 0, 0x15); });
  EXPECT_EQ(-1, WaitEvent(32, 0, 300));
}

TEST_F(MediaTest, DetectionOnTheLineInput) {
  Build(MediaBoard(0, true, 4711));
  WriteMediaDescriptor("zmedia.dat");
  MediaDevice* d = StartMedia(0, "zmedia.dat");
  ASSERT_TRUE(WaitModel(0, [](zemu::MediaDsp& m) { return m.Started(); }));
  // Here the model gets real audio and has to detect the tones itself, unlike the scripted reports
  // above. At 8000 Hz, 800 samples last 100 ms and the 2400 of the fax tone 300 ms.
  Model(0, [](zemu::MediaDsp& m) { m.Inject(1, ToneAlaw({852, 1477}, 800)); });  // '9'
  EXPECT_EQ('9', WaitEvent(32));
  Model(0, [](zemu::MediaDsp& m) { m.Inject(1, ToneAlaw({1100}, 2400)); });  // fax calling tone
  EXPECT_EQ(zmtFax, WaitEvent(34));
  EXPECT_EQ(zmtFax, d->channels[1].GetAudioStatus());
}

TEST_F(MediaTest, MixerConnectionCarriesALineToAnotherChannel) {
  Build(MediaBoard(0, true, 4711));
  WriteMediaDescriptor("zmedia.dat");
  MediaDevice* d = StartMedia(0, "zmedia.dat");
  ASSERT_TRUE(WaitModel(0, [](zemu::MediaDsp& m) { return m.Started(); }));
  // Plays 425 Hz into channel 1 and measures how much of it comes out of channel 5, from 0 for
  // none to 1 for a pure tone. The first TakeCapture throws away older output, so a second call
  // doesn't measure the audio of the first. Fewer than 1600 captured samples count as no tone.
  auto captured425 = [&](int ms) {
    Model(0, [](zemu::MediaDsp& m) {
      m.TakeCapture(5);
      m.Inject(1, ToneAlaw({425}, 3200));
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
    std::vector<uint8_t> out;
    Model(0, [&](zemu::MediaDsp& m) { out = m.TakeCapture(5); });
    // The middle of the capture, clear of the edges of the tone.
    if (out.size() < 1600) return 0.0;
    // Samples 400 to 1600 are 150 ms, starting 50 ms into the capture. The injected tone lasts
    // 3200 samples, or 400 ms.
    return Goertzel(std::vector<uint8_t>(out.begin() + 400, out.begin() + 1600), 425);
  };
  // The measurement without a connection is what gives the one at the end its meaning: the tone
  // crosses over because of the mixer command.
  EXPECT_LT(captured425(600), 0.1);
  ZMixerParams p = {0, zmsChannel, 1};
  ASSERT_EQ(0, Send(d, 5, 96, &p));
  // Source code 5 on track 0 of mixer 5 shows that the DSP has made the connection. Injecting
  // earlier could lose the start of the tone.
  ASSERT_TRUE(WaitModel(0, [](zemu::MediaDsp& m) { return m.Track(0, 5, 0).first == 5; }));
  EXPECT_GT(captured425(600), 0.8);
}

}  // namespace
}  // namespace media_test
