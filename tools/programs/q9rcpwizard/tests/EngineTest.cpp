// The detection engine on an emulated FXO channel (emu/examples/analog.conf,
// board 0 channel 1): the central office plays each case's tones, the
// engine seizes, dials and measures through the API in this process.
#include <gtest/gtest.h>

#include <dirent.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <string>
#include <thread>

#include "EmuBoards.h"
#include "TestSupport.h"
#include "ZHostSystem.h"
#include "ZPWizard.h"

namespace {

using tarvo_test::FileExists;
using tarvo_test::ReadFile;

const int kChannel = 1;

class Engine : public tarvo_test::EmuBoards {
 protected:
  void SetUp() override {
    EmuBoards::SetUp();
    BoardFile(4731, "TempoFlash=150\n");
    BoardFile(4741, "FlashThresholdTime=100\n");
    remove((ConfigDir() + "zcp.cfg").c_str());
    ASSERT_TRUE(StartEmulator(ReadFile(Example(mConf))));
    // analog.conf cables the channel to an FXS line: the office serves it unpaired.
    if (mConf == std::string("analog.conf")) {
      ASSERT_EQ(Control("analog_unpair 0 " + std::to_string(kChannel)), "ok");
    }
  }
  void TearDown() override {
    delete mWizard;
    ZPWizard::RecursiveMe = nullptr;
    ZCadency::Finalize();
    EmuBoards::TearDown();
  }
  ZPWizard& Wizard() {
    if (!mWizard) {
      mWizard = new ZPWizard;
      EXPECT_TRUE(mWizard->SetBoardChannel(0, kChannel));
    }
    return *mWizard;
  }
  // Starts a detection of type; the time it started.
  std::chrono::steady_clock::time_point Detect(int type, const char* number = nullptr) {
    if (number) Wizard().SetCallingNumber(number);
    EXPECT_EQ(Wizard().DoWizardDetection(type, false, false), ZPWizard::kRunning);
    return std::chrono::steady_clock::now();
  }
  // Polls until the detection ends; its result.
  int Result(int ms = 90000) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    int code;
    while ((code = Wizard().PoolWizardResult()) == ZPWizard::kRunning && std::chrono::steady_clock::now() < until)
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    return code;
  }
  // A detection's result, taken again while the measurement comes back
  // spoiled: invalid, or a cadence that is none of the shapes (tone and
  // silence durations in order, any one rotation) the office plays. The
  // engine times each tone by the host's tick as its event is handled, so
  // one event held up on a loaded host past the cadence's tolerance (40 ms
  // for short tones) spoils that measurement; a fault in the engine spoils
  // every one. started runs after each detection has begun.
  int Measured(int type, const char* number, const std::vector<std::vector<int>>& shapes,
               const std::function<void()>& started = nullptr) {
    int code = ZPWizard::kInvalid;
    for (int attempt = 1; attempt <= 3; ++attempt) {
      Detect(type, number);
      if (started) started();
      code = Result();
      ZCadency* c = Wizard().current;
      const bool fits = c && std::any_of(shapes.begin(), shapes.end(), [c](const std::vector<int>& s) { return Fits(c, s); });
      if (code != ZPWizard::kInvalid && (fits || (code != ZPWizard::kNew && code != ZPWizard::kRepeated))) break;
      printf("detection of type %d spoiled (result %d, %s): measured again\n", type, code,
             c ? c->ToString().c_str() : "nothing kept");
    }
    return code;
  }
  static bool Fits(ZCadency* c, const std::vector<int>& expected) {
    if (c->ValueCount() != static_cast<int>(expected.size())) return false;
    for (size_t i = 0; i < expected.size(); ++i)
      if (abs(c->GetValue(static_cast<int>(i))->value - expected[i]) > c->tolerance) return false;
    return true;
  }
  // Each recorded duration within the cadence's tolerance of expected.
  static void Within(ZCadency* c, const std::vector<int>& expected) {
    ASSERT_TRUE(c);
    ASSERT_EQ(c->ValueCount(), static_cast<int>(expected.size())) << c->ToString();
    for (size_t i = 0; i < expected.size(); ++i) {
      EXPECT_EQ(c->GetValue(static_cast<int>(i))->tone, i % 2 == 0 ? zmtDial : zmtSilence);
      EXPECT_NEAR(c->GetValue(static_cast<int>(i))->value, expected[i], c->tolerance) << c->ToString();
    }
  }
  ZPWizard* mWizard = nullptr;
  const char* mConf = "analog.conf";
};

TEST_F(Engine, RingbackMeasured) {
  ASSERT_EQ(Control("analog_number 0 1234 tone 1000,4000"), "ok");
  ASSERT_EQ(Measured(zctRingback, "1234", {{1000, 4000}}), ZPWizard::kNew);
  Within(Wizard().current, {1000, 4000});
  EXPECT_EQ(Wizard().current->type, zctRingback);
  EXPECT_EQ(Wizard().GetLastRepeatedType(), -1);
}

// A short dial tone measured without dialling (250/250: about 3 s); long
// cadences (whose tolerance is 160 ms) for the working list: a busy tone
// equal to the ringback is a repetition, a second ringback replaces the
// first, a two-pair cadence is new.
TEST_F(Engine, ShortCadencesAndTheWorkingList) {
  ASSERT_EQ(Control("analog_dialtone 0 250,250"), "ok");
  ASSERT_EQ(Control("analog_number 0 11 1000,1000"), "ok");
  ASSERT_EQ(Control("analog_number 0 22 1000,1000"), "ok");
  ASSERT_EQ(Control("analog_number 0 33 tone 900,900,900,2500"), "ok");
  size_t mark = TraceMark();
  ASSERT_EQ(Measured(zctDialTone, nullptr, {{250, 250}}), ZPWizard::kNew);
  Within(Wizard().current, {250, 250});
  EXPECT_EQ(Count(Messages(mark), 0, 'A', true, "32"), 0) << "no digit for a dial tone";
  EXPECT_GE(Count(Messages(mark), 0, 'A', true, "01 01"), 1) << "seized";
  Wizard().AddCurrentCadencyToWorkingList("Ocupa\347\343o");

  ASSERT_EQ(Measured(zctRingback, "11", {{1000, 1000}}), ZPWizard::kNew);
  EXPECT_EQ(Wizard().GetLastRepeatedType(), -1);
  Wizard().AddCurrentCadencyToWorkingList("Chamando");

  ASSERT_EQ(Measured(zctBusy, "22", {{1000, 1000}}), ZPWizard::kRepeated);
  EXPECT_EQ(Wizard().GetLastRepeatedType(), zctRingback);
  Wizard().ClearCurrentCadency();

  ASSERT_EQ(Measured(zctRingback, "11", {{1000, 1000}}), ZPWizard::kRepeated);
  Wizard().AddCurrentCadencyToWorkingList("Nova");
  ASSERT_EQ(Wizard().GetWorkingCadencyCount(), 2);
  EXPECT_EQ(Wizard().GetWorkingCadency(1)->name + Wizard().GetWorkingCadency(1)->id, "NovaB");
  EXPECT_EQ(Wizard().GetLastRepeatedType(), -1) << "the cadence it matched is gone";

  ASSERT_EQ(Measured(zctFastBusy, "33", {{900, 900, 900, 2500}, {900, 2500, 900, 900}}), ZPWizard::kNew);
  // Listening may begin within the pattern: either rotation.
  ZCadency* c = Wizard().current;
  ASSERT_TRUE(c);
  ASSERT_EQ(c->ValueCount(), 4) << c->ToString();
  const bool longFirst = c->GetValue(1)->value > 1700;
  Within(c, longFirst ? std::vector<int>{900, 2500, 900, 900} : std::vector<int>{900, 900, 900, 2500});
}

// office.conf sets the office up in its [analog] section.
class OfficeEngine : public Engine {
 protected:
  OfficeEngine() { mConf = "office.conf"; }
};

// The configured 250/250 dial tone and 500/500 tone of unknown numbers;
// then a ringback made by sox, played by the far end (an A-law file
// through media_play) into the line of the configured silent number.
TEST_F(OfficeEngine, ConfiguredTonesAndSoxRingback) {
  ASSERT_EQ(Measured(zctDialTone, nullptr, {{250, 250}}), ZPWizard::kNew);
  Within(Wizard().current, {250, 250});
  Wizard().ClearCurrentCadency();
  ASSERT_EQ(Measured(zctBusy, "9", {{500, 500}}), ZPWizard::kNew);
  Within(Wizard().current, {500, 500});
  Wizard().ClearCurrentCadency();

  const std::string file = tarvo_test::RootPath("/rb.raw");
  ASSERT_EQ(system(("sox -n -r 8000 -c 1 -e a-law -t raw '" + file + "' synth 1 sine 425 pad 0 4 repeat 5").c_str()), 0);
  ASSERT_EQ(Measured(zctRingback, "5", {{1000, 4000}},
                     [&] {
                       const size_t mark = TraceMark();
                       ASSERT_TRUE(WaitMessages(mark, 0, 'A', true, "32 01", 1, 60000)) << "dialled";
                       ASSERT_EQ(Control("media_play zpci9030_0 " + std::to_string(kChannel) + " " + file), "ok");
                     }),
            ZPWizard::kNew);
  Within(Wizard().current, {1000, 4000});
  EXPECT_EQ(Wizard().current->type, zctRingback);
}

struct FailureCase {
  const char* name;
  const char* setup;   // control line, or null
  int type;
  const char* number;  // null: none set
  int result;
  double atLeast, atMost;  // seconds from the request
};

class EngineFailures : public Engine, public ::testing::WithParamInterface<FailureCase> {};

// The pauses before listening: 1.2 s, 0.2 s after the seizure, 2.5 s
// before dialling.
TEST_P(EngineFailures, Ends) {
  const FailureCase& c = GetParam();
  if (c.setup) {
    ASSERT_EQ(Control(c.setup), "ok");
  }
  const size_t mark = TraceMark();
  // The engine's thread starts its pauses inside the request: the least
  // time runs from before it, the most from after it.
  const auto requested = std::chrono::steady_clock::now();
  const auto start = Detect(c.type, c.number);
  if (c.result == ZPWizard::kNoNumber) {
    EXPECT_EQ(Wizard().DoWizardDetection(c.type, false, false), ZPWizard::kBusy);  // one under way
  }
  EXPECT_EQ(Result(), c.result) << c.name;
  const auto ended = std::chrono::steady_clock::now();
  EXPECT_GE(std::chrono::duration<double>(ended - requested).count(), c.atLeast) << c.name;
  EXPECT_LE(std::chrono::duration<double>(ended - start).count(), c.atMost) << c.name;
  EXPECT_EQ(Wizard().current != nullptr, c.result == ZPWizard::kContinuous) << c.name;
  EXPECT_GE(Count(Messages(mark), 0, 'A', true, "01 01"), 1) << "seized";
  EXPECT_TRUE(WaitMessages(mark, 0, 'A', true, "03 01")) << "released";
  // The engine is ready for the next detection.
  Wizard().number.clear();
  Detect(zctBusy);
  EXPECT_EQ(Result(), ZPWizard::kNoNumber);
}

INSTANTIATE_TEST_SUITE_P(
    Line, EngineFailures,
    ::testing::Values(FailureCase{"silence after the digits", "analog_number 0 55 silence", zctRingback, "55",
                                  ZPWizard::kTimeOut, 2.5 + 13, 1.4 + 2.5 + 13 + 8},
                      FailureCase{"continuous dial tone", "analog_dialtone 0 continuous", zctDialTone, nullptr,
                                  ZPWizard::kContinuous, 6, 1.4 + 6 + 5},
                      FailureCase{"no number", nullptr, zctBusy, nullptr, ZPWizard::kNoNumber, 1.4, 1.4 + 5},
                      FailureCase{"a digit the board refuses", nullptr, zctBusy, "x", ZPWizard::kDialFailed, 1.4 + 2.5,
                                  1.4 + 2.5 + 5}),
    [](const ::testing::TestParamInfo<FailureCase>& info) { return "case" + std::to_string(info.index); });

TEST_F(Engine, ChannelsAndRecording) {
  EXPECT_FALSE(Wizard().SetBoardChannel(0, 4));
  EXPECT_EQ(Wizard().channel, kChannel);
  EXPECT_TRUE(Wizard().SetBoardChannel(-1, 2));
  EXPECT_EQ(Wizard().device * 10 + Wizard().channel, 2);
  EXPECT_FALSE(Wizard().SetBoardChannel(7, 0));
  ASSERT_TRUE(Wizard().SetBoardChannel(0, kChannel));

  ASSERT_EQ(Control("analog_number 0 44 1000,1000"), "ok");
  Wizard().recordAudio = true;
  const size_t mark = TraceMark();
  ASSERT_EQ(Measured(zctRingback, "44", {{1000, 1000}}), ZPWizard::kNew);
  std::string wav;
  const std::string dir = ZHostSystem::GetWorkDirectory();
  if (DIR* d = opendir(dir.c_str())) {
    while (dirent* e = readdir(d))
      if (strstr(e->d_name, ".wav")) wav = e->d_name;
    closedir(d);
  }
  ASSERT_EQ(wav.compare(0, 6, "ZPC-1-"), 0) << wav;
  EXPECT_EQ(wav.size(), std::string("ZPC-1-hh_mm_ss-dd_mm.wav").size()) << wav;
  EXPECT_GE(Count(Messages(mark), 0, 'A', true, "01 01"), 1);
  std::string info;
  if (FILE* p = popen(("sox --i '" + dir + wav + "' 2>&1").c_str(), "r")) {
    char buffer[512];
    while (fgets(buffer, sizeof buffer, p)) info += buffer;
    pclose(p);
  }
  EXPECT_NE(info.find("Sample Rate    : 8000"), std::string::npos) << info;
  EXPECT_NE(info.find("A-law"), std::string::npos) << info;
}

}  // namespace
