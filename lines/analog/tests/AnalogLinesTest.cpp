// FXO lines against the emulator's central office and FXS lines against
// its telephones (emu/examples/analog.conf), through the public API.
#include <gtest/gtest.h>
#include <string.h>

#include <time.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "EmuBoards.h"
#include "Q9RGlobals.h"
#include "TestSupport.h"
#include "ZDevice.h"
#include "ZDeviceList.h"
#include "ZFXSChannel.h"
#include "ZHostSystem.h"

namespace {

using tarvo_test::Event;
using tarvo_test::Received;

const int kFxo = 0, kFxs = 1;
const int kRingIgnoreMs = 2000;  // rings this soon after start-up are ignored

// The host's millisecond tick for the tests: real time, jumped forward past
// long waits (Skip) or slowed down (Slow) so that timed line changes keep
// their measured lengths on a loaded machine. The tick never goes back.
class TestClock {
 public:
  static void Install() {
    std::lock_guard<std::mutex> l(Mutex());
    State() = {0, 1, 0};
    ZHostSystem::SetTestTickHook(Tick);
  }
  static void Remove() { ZHostSystem::SetTestTickHook(nullptr); }
  static void Skip(unsigned ms) {
    std::lock_guard<std::mutex> l(Mutex());
    State().offset += ms;
  }
  // The tick runs at 1/factor of real time from now (1: real time again).
  static void Slow(unsigned factor) {
    std::lock_guard<std::mutex> l(Mutex());
    const unsigned real = RealTick(), now = Locked(real);
    State().slow = factor ? factor : 1;
    State().base = real;
    State().offset = now - real;  // Locked(real) == now
  }

 private:
  struct Mapping {
    unsigned base, slow, offset;
  };
  static std::mutex& Mutex() {
    static std::mutex m;
    return m;
  }
  static Mapping& State() {
    static Mapping m{0, 1, 0};
    return m;
  }
  static unsigned RealTick() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<unsigned>(static_cast<unsigned long long>(ts.tv_sec) * 1000ULL + ts.tv_nsec / 1000000);
  }
  static unsigned Locked(unsigned real) {
    const Mapping& m = State();
    return m.base + m.offset + (real - m.base) / m.slow;
  }
  static unsigned Tick(unsigned real) {
    std::lock_guard<std::mutex> l(Mutex());
    return Locked(real);
  }
};

class AnalogLines : public tarvo_test::EmuBoards {
 protected:
  void SetUp() override {
    TestClock::Install();
    EmuBoards::SetUp();
    BoardFile(4731, "TempoFlash=150\n");
    BoardFile(4741, "FlashThresholdTime=100\n");
    Zcp("");
  }
  static void Zcp(const std::string& extra) {
    tarvo_test::WriteFile(ConfigDir() + "zcp.cfg", tarvo_test::ReadFile(Example("zcp.cfg")) + extra);
  }
  // analog.conf with words replaced in its lines ("type = 1" -> "type = 5").
  static std::string Boards(const std::vector<std::pair<std::string, std::string>>& edits = {}) {
    std::string conf = tarvo_test::ReadFile(Example("analog.conf"));
    for (const auto& e : edits) {
      const size_t at = conf.find("\n" + e.first + "\n");
      EXPECT_NE(at, std::string::npos) << e.first;
      if (at != std::string::npos) conf.replace(at + 1, e.first.size(), e.second);
    }
    return conf;
  }
  std::string StartAnalog(const std::vector<std::string>& farEnds = {}, const std::string& boards = Boards()) {
    if (!StartEmulator(boards)) return "no emulator";
    for (const std::string& c : farEnds)
      if (Control(c) != "ok") return "control " + c;
    return Start();
  }
  // Events of a device and channel with code, from mark on.
  static Event Wait(int device, int object, int code, size_t from) {
    return Received().WaitFor(
        [=](const Event& e) { return e.device == device && e.object == object && e.code == code; },
        tarvo_test::kWaitMs, from);
  }
  // A log file of this process: "q9r", or "call_control" (in the day's
  // folder).
  static std::string Log(const std::string& name) {
    std::string path;
    ZLogger::GetLogDirectory(path);
    if (name == "call_control") {
      ZSystemTime t;
      ZHostSystem::GetTime(&t);
      char day[16];
      snprintf(day, sizeof day, "%04d.%02d.%02d/", t.Year, t.Month, t.Day);
      path += day;
    }
    path += name + ".log";
    return tarvo_test::FileExists(path) ? tarvo_test::ReadFile(path) : std::string();
  }
  // Waits (at most kWaitMs) until a log holds text after its first `from`
  // bytes.
  static bool WaitLog(const std::string& name, const std::string& text, size_t from = 0) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(tarvo_test::kWaitMs);
    for (;;) {
      const std::string log = Log(name);
      if (log.size() > from && log.find(text, from) != std::string::npos) return true;
      if (std::chrono::steady_clock::now() > until) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }
  // The n-th event of a device and channel with code from mark on.
  static Event WaitNth(int device, int object, int code, int n, size_t from) {
    int seen = 0;
    return Received().WaitFor(
        [&](const Event& e) { return e.device == device && e.object == object && e.code == code && ++seen == n; },
        tarvo_test::kWaitMs, from);
  }
  static bool Seen(int device, int object, int code, size_t from, size_t to) {
    std::vector<Event> all = Received().All();
    for (size_t i = from; i < to && i < all.size(); ++i)
      if (all[i].device == device && all[i].object == object && all[i].code == code) return true;
    return false;
  }
  // The FXO lines are free (the board released them after configuration).
  void FxoReady() {
    Q9R_CHANNEL_STATUS s = Status(kFxo, 0);
    for (int i = 0; i < 500 && s.AddInfo != 1; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      s = Status(kFxo, 0);
    }
    ASSERT_EQ(s.AddInfo, 1);
  }
  // Past the start-up window in which rings are ignored: the host's clock
  // jumps it.
  static void PastStartUp() { TestClock::Skip(kRingIgnoreMs); }
  static Q9R_CHANNEL_STATUS Status(int device, int channel) {
    Q9R_CHANNEL_STATUS s;
    memset(&s, 0xEE, sizeof s);
    EXPECT_EQ(0, q9rGetDeviceStatus(device, 4096 + channel, &s, sizeof s));
    return s;
  }
  void TearDown() override {
    EmuBoards::TearDown();
    TestClock::Remove();
  }
};

TEST_F(AnalogLines, BoardsStart) {
  ASSERT_EQ(StartAnalog(), "");
  ASSERT_EQ(q9rGetDeviceCount(), 2);
  EXPECT_EQ(q9rGetDeviceType(kFxo), zdtFXO);
  EXPECT_EQ(q9rGetDeviceType(kFxs), zdtFXSHvx);
  Q9R_DEVICE_CONFIG fxo = {}, fxs = {};
  ASSERT_EQ(q9rGetDeviceConfig(kFxo, 256, &fxo, sizeof fxo), 0);
  ASSERT_EQ(q9rGetDeviceConfig(kFxs, 256, &fxs, sizeof fxs), 0);
  EXPECT_EQ(fxo.ChannelCount, 4);
  EXPECT_EQ(fxo.DeviceModel, 0);  // sub-model 5 of the identification
  EXPECT_EQ(fxs.ChannelCount, 30);
  // Sub-model 0: the plain image, no FPGA step.
  const std::string log = EmuLog();
  EXPECT_NE(log.find("DSP A started image \"zfxo 2.1.0"), std::string::npos) << log;
  EXPECT_EQ(log.find("dulmo"), std::string::npos);
  // The audio ring of the FXO board's one DSP keeps running: the host
  // hands back what the DSP fills.
  unsigned long filled = 0, drained = 0;
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(tarvo_test::kWaitMs);
  do {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    std::istringstream in(Control("media_counters zpci9030_0"));
    std::string ok;
    in >> ok >> filled >> drained;
  } while (drained < 100 && std::chrono::steady_clock::now() < until);
  EXPECT_GE(drained, 100u);
  EXPECT_LE(filled - drained, 16u);
  // The FXS board is configured without the E1 links' per-channel step:
  // its DSP channels 16 to 30, which carry no line, get no line-state
  // request.
  const std::vector<Message> sent = Messages();
  for (int ch = 16; ch <= 30; ++ch) {
    char hex[16];
    snprintf(hex, sizeof hex, "18 %02X D1", ch);
    EXPECT_EQ(Count(sent, kFxs, 'A', true, hex), 0) << hex;
  }
}

// The office reverses the polarity at the far end's clearing, not at the
// answer: with the board's default ReportaDesconexaoNaInversaoPolaridade
// an answered call is not reported disconnected.
TEST_F(AnalogLines, FxoCallsOutThroughTheOffice) {
  ASSERT_EQ(StartAnalog({"analog_polarity 0 clearing", "analog_number 0 5551234 answer", "analog_number 0 5550000 busy"}),
            "");
  FxoReady();
  struct Case {
    const char* number;
    int result;  // the event the call ends or succeeds with
  } cases[] = {{"5551234", EV_CONNECT}, {"5550000", EV_CALL_FAIL}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.number);
    const size_t mark = Received().Mark();
    const size_t trace = TraceMark();
    const std::string params = std::string("dest_addr=\"") + c.number + "\"";
    ASSERT_EQ(Send(kFxo, 0, CM_MAKE_CALL, params.c_str()), 0);
    EXPECT_TRUE(WaitMessages(trace, 0, 'A', true, "01 00"));
    ASSERT_EQ(Wait(kFxo, 0, EV_SEIZE_SUCCESS, mark).code, EV_SEIZE_SUCCESS);
    ASSERT_EQ(Wait(kFxo, 0, c.result, mark).code, c.result);
    EXPECT_EQ(Control("analog_dialled 0 0"), std::string("ok ") + c.number);
    const size_t end = Received().Mark();
    EXPECT_FALSE(Seen(kFxo, 0, EV_DISCONNECT, mark, end));
    ASSERT_EQ(Send(kFxo, 0, CM_DISCONNECT), 0);
    EXPECT_EQ(Wait(kFxo, 0, EV_CHANNEL_FREE, end).code, EV_CHANNEL_FREE);
    EXPECT_TRUE(WaitMessages(trace, 0, 'A', true, "03 00"));
  }
}

// The office's two polarity behaviours, a reversal at the answer or at
// the far end's clearing, with either setting of
// ReportaDesconexaoNaInversaoPolaridade: with it on, a reversal during the
// call reports EV_DISCONNECT before EV_POLARITY_REVERSAL.
class FxoReversals : public AnalogLines, public ::testing::WithParamInterface<bool> {
 protected:
  // The disconnect and reversal events of channel 0 from mark on.
  static std::vector<int> Reversals(size_t mark) {
    std::vector<int> codes;
    const std::vector<Event> all = Received().All();
    for (size_t i = mark; i < all.size(); ++i)
      if (all[i].device == kFxo && all[i].object == 0 &&
          (all[i].code == EV_DISCONNECT || all[i].code == EV_POLARITY_REVERSAL))
        codes.push_back(all[i].code);
    return codes;
  }
};

TEST_P(FxoReversals, AtTheAnswerOrAtTheClearing) {
  const bool disconnects = GetParam();
  BoardFile(4731, std::string("TempoFlash=150\nReportaDesconexaoNaInversaoPolaridade=") +
                      (disconnects ? "true" : "false") + "\n");
  ASSERT_EQ(StartAnalog({"analog_number 0 5551234 answer"}), "");
  FxoReady();
  const std::vector<int> reversal =
      disconnects ? std::vector<int>{EV_DISCONNECT, EV_POLARITY_REVERSAL} : std::vector<int>{EV_POLARITY_REVERSAL};
  for (const std::string mode : {"answer", "clearing"}) {
    SCOPED_TRACE(mode);
    ASSERT_EQ(Control("analog_polarity 0 " + mode), "ok");
    size_t mark = Received().Mark();
    ASSERT_EQ(Send(kFxo, 0, CM_MAKE_CALL, "dest_addr=\"5551234\""), 0);
    if (mode == "answer") {
      ASSERT_EQ(Wait(kFxo, 0, EV_POLARITY_REVERSAL, mark).code, EV_POLARITY_REVERSAL);
      EXPECT_EQ(Reversals(mark), reversal);
    } else {
      // Answered (the voice heard) without a reversal; the far end's
      // clearing reverses.
      ASSERT_EQ(Wait(kFxo, 0, EV_CONNECT, mark).code, EV_CONNECT);
      EXPECT_EQ(Reversals(mark), std::vector<int>{});
      mark = Received().Mark();
      ASSERT_EQ(Control("analog_hangup 0 0"), "ok");
      ASSERT_EQ(Wait(kFxo, 0, EV_POLARITY_REVERSAL, mark).code, EV_POLARITY_REVERSAL);
      EXPECT_EQ(Reversals(mark), reversal);
    }
    mark = Received().Mark();
    ASSERT_EQ(Send(kFxo, 0, CM_DISCONNECT), 0);
    ASSERT_EQ(Wait(kFxo, 0, EV_CHANNEL_FREE, mark).code, EV_CHANNEL_FREE);
  }
}

INSTANTIATE_TEST_SUITE_P(Setting, FxoReversals, ::testing::Bool(), [](const ::testing::TestParamInfo<bool>& info) {
  return std::string(info.param ? "DisconnectOnReversal" : "ReversalOnly");
});

TEST_F(AnalogLines, FxoIncomingCallWithCallerId) {
  Zcp("NumeroRingsParaNotificao=2\n");
  ASSERT_EQ(StartAnalog(), "");
  FxoReady();
  // A burst within the start-up window is ignored.
  size_t mark = Received().Mark();
  const size_t early = TraceMark();
  ASSERT_EQ(Control("analog_ring 0 1 300,300 1"), "ok");
  ASSERT_TRUE(WaitMessages(early, 0, 'A', false, "CA 01 00"));
  PastStartUp();
  EXPECT_FALSE(Seen(kFxo, 1, EV_SEIZURE_START, mark, Received().Mark()));
  // Two groups: 400 ms apart bursts then 2 s pause count as one.
  mark = Received().Mark();
  ASSERT_EQ(Control("analog_ring 0 0 400,1500,400,400,400,2000,400,2000 4 A31234C"), "ok");
  EXPECT_EQ(Wait(kFxo, 0, EV_SEIZURE_START, mark).code, EV_SEIZURE_START);
  const Event call = Wait(kFxo, 0, EV_NEW_CALL, mark);
  ASSERT_EQ(call.code, EV_NEW_CALL);
  EXPECT_EQ(call.params, "dest_addr=\"\" orig_addr=\"1234\" fxo_categ_a=\"3\"");
  // Answered; the far end hangs up by reversing the polarity.
  const size_t trace = TraceMark();
  ASSERT_EQ(Send(kFxo, 0, CM_CONNECT), 0);
  EXPECT_TRUE(WaitMessages(trace, 0, 'A', true, "05 00"));
  mark = Received().Mark();
  ASSERT_EQ(Control("analog_reversal 0 0"), "ok");
  ASSERT_EQ(Wait(kFxo, 0, EV_POLARITY_REVERSAL, mark).code, EV_POLARITY_REVERSAL);
  std::vector<int> codes;
  std::vector<Event> all = Received().All();
  for (size_t i = mark; i < all.size(); ++i)
    if (all[i].device == kFxo && all[i].object == 0) codes.push_back(all[i].code);
  EXPECT_EQ(codes, (std::vector<int>{EV_DISCONNECT, EV_POLARITY_REVERSAL}));
}

TEST_F(AnalogLines, FxoCommandsAndFaults) {
  ASSERT_EQ(StartAnalog(), "");
  FxoReady();
  const size_t trace = TraceMark();
  ASSERT_EQ(Send(kFxo, 2, CM_FLASH), 0);
  EXPECT_TRUE(WaitMessages(trace, 0, 'A', true, "39 02 25"));  // 150 ms / 4
  ASSERT_EQ(Send(kFxo, 2, CM_ENABLE_HIGH_IMP_EVENTS), 0);
  EXPECT_TRUE(WaitMessages(trace, 0, 'A', true, "3A 02 01"));
  // The line pulled: EV_CHANNEL_FAIL with AddInfo 0.
  size_t mark = Received().Mark();
  ASSERT_EQ(Control("analog_plug 0 3 0"), "ok");
  const Event fail = Wait(kFxo, 3, EV_CHANNEL_FAIL, mark);
  ASSERT_EQ(fail.code, EV_CHANNEL_FAIL);
  EXPECT_EQ(fail.addInfo, 0);
  // A release for a channel the board does not have is skipped.
  ASSERT_EQ(Control("analog_report 0 0 A028"), "ok");
  EXPECT_TRUE(WaitLog("q9r", "Received CLH_LIBERACAO with an invalid channel 40 dev=0"));
}

// Caller id cases on four lines rung together, then the seizure
// compatibility record (a process-wide setting) on one.
TEST_F(AnalogLines, FxoCallerIdCases) {
  Zcp("NumeroRingsParaNotificao=2\n");
  ASSERT_EQ(StartAnalog(), "");
  FxoReady();
  PastStartUp();
  struct Case {
    int channel;
    const char* callerId;
    int bursts;
    const char* params;  // of EV_NEW_CALL; null: none, the ring is lost
  } cases[] = {
      // A 22nd digit (category and 21) is dropped.
      {0, "A3123456789012345678909C", 2, "dest_addr=\"\" orig_addr=\"12345678901234567890\" fxo_categ_a=\"3\""},
      // Without "C" the digits are dropped 1000 ms after the last one.
      {1, "A31234", 2, "dest_addr=\"\" orig_addr=\"\" fxo_categ_a=\"0\""},
      {2, "A75678C", 2, "dest_addr=\"\" orig_addr=\"5678\" fxo_categ_a=\"7\""},
  };
  size_t mark = Received().Mark();
  const size_t trace = TraceMark();
  for (const Case& c : cases)
    ASSERT_EQ(Control("analog_ring 0 " + std::to_string(c.channel) + " 400,4000 " + std::to_string(c.bursts) + " " +
                      c.callerId),
              "ok");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.channel);
    EXPECT_EQ(Wait(kFxo, c.channel, EV_SEIZURE_START, mark).code, EV_SEIZURE_START);
    const Event call = Wait(kFxo, c.channel, EV_NEW_CALL, mark);
    ASSERT_EQ(call.code, EV_NEW_CALL);
    EXPECT_EQ(call.params, c.params);
  }
  // One group, then no burst for 10 s (the clock jumps them): the caller
  // gave up, the line is released without EV_NEW_CALL.
  mark = Received().Mark();
  ASSERT_EQ(Control("analog_ring 0 3 400,4000 1"), "ok");
  ASSERT_TRUE(WaitMessages(trace, 0, 'A', false, "CA 03 00"));
  ASSERT_EQ(Wait(kFxo, 3, EV_SEIZURE_START, mark).code, EV_SEIZURE_START);
  EXPECT_FALSE(Seen(kFxo, 3, EV_CHANNEL_FREE, mark, Received().Mark()));
  TestClock::Skip(10000);
  EXPECT_EQ(Wait(kFxo, 3, EV_CHANNEL_FREE, mark).code, EV_CHANNEL_FREE);
  EXPECT_FALSE(Seen(kFxo, 3, EV_NEW_CALL, mark, Received().Mark()));

  // Global parameter 3: EV_SEIZURE with the 44-byte record, the caller
  // number at byte 21.
  for (int channel = 0; channel < 3; ++channel) Send(kFxo, channel, CM_DISCONNECT);
  ASSERT_EQ(q9rSetGlobalParam(3, 1), 0);
  mark = Received().Mark();
  ASSERT_EQ(Control("analog_ring 0 2 400,4000 2 A31234C"), "ok");
  const Event seizure = Wait(kFxo, 2, EV_SEIZURE, mark);
  q9rSetGlobalParam(3, 0);
  ASSERT_EQ(seizure.code, EV_SEIZURE);
  ASSERT_EQ(seizure.record.size(), 44u);
  EXPECT_EQ(std::string(seizure.record.begin(), seizure.record.begin() + 21), std::string(21, '\0'));
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(&seizure.record[21])), "1234");
  EXPECT_FALSE(Seen(kFxo, 2, EV_NEW_CALL, mark, Received().Mark()));
}

// High-impedance interfaces listen to a line a telephone in parallel uses.
TEST_F(AnalogLines, FxoHighImpedance) {
  ASSERT_EQ(StartAnalog({"analog_daughter 0 6"}), "");
  FxoReady();
  // The board's release, then its line-state report's release, pending
  // until the validation time passed.
  for (int ch = 0; ch < 2; ++ch) ASSERT_EQ(WaitNth(kFxo, ch, EV_CHANNEL_FREE, 2, 0).code, EV_CHANNEL_FREE) << ch;
  EXPECT_EQ(Send(kFxo, 0, CM_MAKE_CALL, "dest_addr=\"1\""), zsNotAvailable);
  EXPECT_EQ(Send(kFxo, 0, CM_DISCONNECT), zsNotAvailable);
  // Off-hook, then on-hook: EV_CHANNEL_FREE once the release lasted the
  // validation time (500 ms).
  size_t mark = Received().Mark();
  ASSERT_EQ(Control("analog_parallel 0 0 off"), "ok");
  ASSERT_EQ(Wait(kFxo, 0, EV_SEIZURE_START, mark).code, EV_SEIZURE_START);
  const auto released = std::chrono::steady_clock::now();
  ASSERT_EQ(Control("analog_parallel 0 0 on"), "ok");
  ASSERT_EQ(Wait(kFxo, 0, EV_CHANNEL_FREE, mark).code, EV_CHANNEL_FREE);
  EXPECT_GE(std::chrono::steady_clock::now() - released, std::chrono::milliseconds(450));
  // A release and a seizure 300 ms later is a flash (the host's clock at a
  // quarter of real time keeps the 300 ms under load).
  mark = Received().Mark();
  ASSERT_EQ(Control("analog_parallel 0 1 off"), "ok");
  ASSERT_EQ(Wait(kFxo, 1, EV_SEIZURE_START, mark).code, EV_SEIZURE_START);
  const unsigned kSlow = 4;
  TestClock::Slow(kSlow);
  ASSERT_EQ(Control("analog_parallel 0 1 on"), "ok");
  std::this_thread::sleep_for(std::chrono::milliseconds(300 * kSlow));
  ASSERT_EQ(Control("analog_parallel 0 1 off"), "ok");
  const Event flash = Wait(kFxo, 1, EV_FLASH, mark);
  TestClock::Slow(1);
  ASSERT_EQ(flash.code, EV_FLASH);
  // The next release is the only one that frees the channel.
  ASSERT_EQ(Control("analog_parallel 0 1 on"), "ok");
  ASSERT_EQ(Wait(kFxo, 1, EV_CHANNEL_FREE, mark).code, EV_CHANNEL_FREE);
  std::vector<int> codes;
  std::vector<Event> all = Received().All();
  for (size_t i = mark; i < all.size(); ++i)
    if (all[i].device == kFxo && all[i].object == 1) codes.push_back(all[i].code);
  EXPECT_EQ(codes, (std::vector<int>{EV_SEIZURE_START, EV_FLASH, EV_CHANNEL_FREE}));
  // Every burst's end is reported.
  PastStartUp();
  mark = Received().Mark();
  ASSERT_EQ(Control("analog_ring 0 2 300,300 2"), "ok");
  EXPECT_EQ(WaitNth(kFxo, 2, EV_RING_DETECTED, 2, mark).code, EV_RING_DETECTED);
}

// Board kinds and board files, one start each.
struct KindCase {
  const char* name;
  std::vector<std::pair<std::string, std::string>> edits;  // of analog.conf
  std::vector<std::string> farEnds;
  const char* fxoFile;  // 4731.zsw
  const char* fxsFile;  // 4741.zsw
  const char* linkFile;  // replaces zfxse12.dat when set
  const char* startError;  // q9rStart's text, "" for success
};

void PrintTo(const KindCase& c, std::ostream* os) { *os << c.name; }

class AnalogKinds : public AnalogLines, public ::testing::WithParamInterface<KindCase> {
 protected:
  // Channels of board 0 from..to-1 show a daughter card (AddInfo 1) or not.
  void ExpectDaughters(int from, int to, int addInfo) {
    for (int ch = from; ch < to; ++ch) {
      Q9R_CHANNEL_STATUS st = Status(kFxo, ch);
      for (int i = 0; i < 500 && addInfo == 1 && st.AddInfo != 1; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        st = Status(kFxo, ch);
      }
      EXPECT_EQ(st.AddInfo, addInfo) << ch;
    }
  }
  static size_t Position(const std::string& log, const std::string& text) {
    const size_t at = log.find(text);
    EXPECT_NE(at, std::string::npos) << text;
    return at;
  }
};

TEST_P(AnalogKinds, Start) {
  const KindCase& c = GetParam();
  BoardFile(4731, c.fxoFile);
  BoardFile(4741, c.fxsFile);
  SystemFile("PaisPadraoMFC=1\n");
  if (c.linkFile) tarvo_test::WriteFile(DataDir() + "zfxse12.dat", c.linkFile);
  const std::string started = StartAnalog(c.farEnds, Boards(c.edits));
  if (*c.startError) {
    EXPECT_NE(started.find(c.startError), std::string::npos) << started;
    return;
  }
  ASSERT_EQ(started, "");
  const std::string name = c.name;
  if (name == "sub-model 3, sensibility 48" || name == "sub-model 3, sensibility 50") {
    // Mixer routing per channel, then the sensibility flag.
    const std::string flag = name == "sub-model 3, sensibility 48" ? "01" : "00";
    ASSERT_TRUE(WaitMessages(0, 0, 'A', true, "5A 01 " + flag));
    const std::vector<Message> sent = Messages();
    for (int i = 0; i < 4; ++i) {
      char first[32], second[32];
      snprintf(first, sizeof first, "3F 03 %02X 00 0A %02X", i, i);
      snprintf(second, sizeof second, "3F 03 %02X 01 09 0F", i);
      EXPECT_EQ(Count(sent, 0, 'A', true, first), 1) << first;
      EXPECT_EQ(Count(sent, 0, 'A', true, second), 1) << second;
    }
    EXPECT_LT(Find(sent, 0, 'A', true, "5A 00 " + flag), Find(sent, 0, 'A', true, "5A 01 " + flag));
    const std::string log = EmuLog();
    EXPECT_LT(Position(log, "\"dulmo570"), Position(log, "\"zfxo57"));
  } else if (name == "type 5, 12 channels") {
    // The report's byte 1 (channels 8 to 11) is not applied on type 5.
    ExpectDaughters(0, 8, 1);
    ExpectDaughters(8, 12, 0);
  } else if (name == "type 1, 12 channels") {
    ExpectDaughters(0, 12, 1);
  } else if (name == "Hvx sub-model 2") {
    const std::string log = EmuLog();
    const size_t f0 = Position(log, "\"z2e1475aSf0"), f1 = Position(log, "\"z2e1475aSf1"),
                 f2 = Position(log, "\"z2e1475aSf2"), image = Position(log, "\"z2e1475aS85-60-MX");
    EXPECT_LT(f0, f1);
    EXPECT_LT(f1, f2);
    EXPECT_LT(f2, image);
    EXPECT_TRUE(WaitLog("q9r", "Configuration FlashThresholdTime >= FlashValidationTime, using default value (0)"));
  } else {
    FAIL() << "no check for " << name;
  }
}

const char kNotOpenCas[] =
    "[Geral]\n[Link0]\nSinalizacao=CAS Aberto\nConfGeral1=20\nCRC4=false\nHabilitaLinkComoRefer=false\n"
    "PrefixoCentralPublica=@\n[Link1]\nSinalizacao=R2 Digital\nConfGeral1=20\nCRC4=false\n"
    "HabilitaLinkComoRefer=false\nPrefixoCentralPublica=@\n";

INSTANTIATE_TEST_SUITE_P(
    Boards, AnalogKinds,
    ::testing::Values(
        KindCase{"sub-model 3, sensibility 48", {{"subtype = 5", "subtype = 3"}}, {}, "FXOLineSensibility=48\n", "",
                 nullptr, ""},
        KindCase{"sub-model 3, sensibility 50", {{"subtype = 5", "subtype = 3"}}, {}, "FXOLineSensibility=50\n", "",
                 nullptr, ""},
        KindCase{"type 5, 12 channels",
                 {{"type = 1", "type = 5"}, {"subtype = 5", "subtype = 0"}, {"channels = 4", "channels = 12"}},
                 {"analog_daughter 0 15 15 15"}, "", "", nullptr, ""},
        KindCase{"type 1, 12 channels", {{"channels = 4", "channels = 12"}}, {"analog_daughter 0 15 15 15"}, "", "",
                 nullptr, ""},
        KindCase{"Hvx sub-model 2", {{"subtype = 0", "subtype = 2"}}, {}, "",
                 "FlashThresholdTime=500\nFlashValidationTime=500\n", nullptr, ""},
        KindCase{"FXS link not on open CAS", {}, {}, "", "", kNotOpenCas, "ZFXS descriptor file is invalid"}),
    [](const ::testing::TestParamInfo<KindCase>& info) {
      std::string n;
      for (const char* p = info.param.name; *p; ++p)
        if (isalnum(static_cast<unsigned char>(*p))) n += *p;
      return n;
    });

// ---------------------------------------------------------------- FXS

TEST_F(AnalogLines, FxsRingsTheTelephone) {
  ASSERT_EQ(StartAnalog(), "");
  struct Case {
    const char* params;
    int result;
  } refused[] = {{"ring_on=\"2001\" ring_off=\"1000\"", zsInvalidParams}, {"ring_on=\"500\"", zsInvalidParams}};
  for (const Case& c : refused) EXPECT_EQ(Send(kFxs, 0, CM_MAKE_CALL, c.params), c.result) << c.params;
  // 500 on, 1500 off, once the start-up has set the line idle: measured
  // in the board's real time with the host's clock at a quarter speed, so
  // that a late pass and late messages on a loaded machine stay within two
  // 50 ms passes.
  ASSERT_TRUE(WaitMessages(0, 1, 'A', true, "18 01 09"));
  size_t trace = TraceMark();
  const long kSlow = 4;
  TestClock::Slow(kSlow);
  ASSERT_EQ(Send(kFxs, 0, CM_MAKE_CALL, "ring_on=\"500\" ring_off=\"1500\""), 0);
  EXPECT_EQ(Send(kFxs, 0, CM_MAKE_CALL, "ring_on=\"500\" ring_off=\"1500\""), zsInvalidState);
  const bool rang = WaitMessages(trace, 1, 'A', true, "18 01 01", 2);
  TestClock::Slow(1);
  ASSERT_TRUE(rang);
  const std::vector<tarvo_test::EmuBoards::Message> sent = Messages(trace);
  std::vector<unsigned long> at;
  for (const auto& m : sent)
    if (m.board == 1 && m.toBoard && (m.hex == "18 01 01" || m.hex == "18 01 09")) at.push_back(m.ms);
  ASSERT_GE(at.size(), 3u);
  EXPECT_NEAR(static_cast<long>(at[1] - at[0]), 500 * kSlow, 100 * kSlow);
  EXPECT_NEAR(static_cast<long>(at[2] - at[1]), 1500 * kSlow, 100 * kSlow);
  // Picked up during a ring: the ring stops, EV_CONNECT.
  ASSERT_TRUE(WaitMessages(trace, 1, 'A', true, "18 01 01", 3));
  size_t mark = Received().Mark();
  trace = TraceMark();
  ASSERT_EQ(Control("analog_hook 1 0 off"), "ok");
  ASSERT_EQ(Wait(kFxs, 0, EV_CONNECT, mark).code, EV_CONNECT);
  EXPECT_TRUE(WaitMessages(trace, 1, 'A', true, "18 01 09"));
  EXPECT_EQ(Status(kFxs, 0).AddInfo, 1);  // OFF_HOOK
  EXPECT_EQ(Send(kFxs, 0, CM_MAKE_CALL), zsInvalidState);
  mark = Received().Mark();
  ASSERT_EQ(Control("analog_hook 1 0 on"), "ok");
  EXPECT_EQ(Wait(kFxs, 0, EV_CHANNEL_FREE, mark).code, EV_CHANNEL_FREE);
}

TEST_F(AnalogLines, FxsCallFromTheTelephone) {
  ASSERT_EQ(StartAnalog(), "");
  size_t mark = Received().Mark();
  // Line 15 is DSP channel 31 of the second internal link.
  ASSERT_EQ(Control("analog_hook 1 15 off"), "ok");
  ASSERT_EQ(Wait(kFxs, 15, EV_SEIZURE_START, mark).code, EV_SEIZURE_START);
  ASSERT_EQ(Control("analog_dtmf 1 15 5"), "ok");
  EXPECT_EQ(Wait(kFxs, 15, EV_DTMF_DETECTED, mark).code, EV_DTMF_DETECTED);
  // Breaks shorter than the threshold are pulses (60 ms breaks, 40 ms
  // makes), a 300 ms one a flash. The host's clock runs at a quarter of
  // real time and the telephone four times slower, so that the lengths the
  // host measures hold on a loaded machine.
  const unsigned kSlow = 4;
  TestClock::Slow(kSlow);
  mark = Received().Mark();
  ASSERT_EQ(Control("analog_pulse 1 15 3 " + std::to_string(60 * kSlow) + " " + std::to_string(40 * kSlow)), "ok");
  EXPECT_EQ(Wait(kFxs, 15, EV_PULSE_DETECTED, mark).code, EV_PULSE_DETECTED);
  const size_t flash = Received().Mark();
  ASSERT_EQ(Control("analog_flash 1 15 " + std::to_string(300 * kSlow)), "ok");
  ASSERT_EQ(Wait(kFxs, 15, EV_FLASH, flash).code, EV_FLASH);
  TestClock::Slow(1);
  EXPECT_FALSE(Seen(kFxs, 15, EV_FLASH, mark, flash));
  mark = Received().Mark();
  ASSERT_EQ(Control("analog_hook 1 15 on"), "ok");
  EXPECT_EQ(Wait(kFxs, 15, EV_CHANNEL_FREE, mark).code, EV_CHANNEL_FREE);
  // A line the board blocked: EV_CHANNEL_FAIL, hook state FAIL.
  mark = Received().Mark();
  ASSERT_EQ(Control("analog_block 1 16 0xA1"), "ok");
  ASSERT_EQ(Wait(kFxs, 16, EV_CHANNEL_FAIL, mark).code, EV_CHANNEL_FAIL);
  EXPECT_EQ(Status(kFxs, 16).AddInfo, 3);
  // Before the board releases it again, its line events give nothing.
  mark = Received().Mark();
  ASSERT_EQ(Control("analog_hook 1 16 off"), "ok");
  ASSERT_EQ(Control("analog_hook 1 17 off"), "ok");
  ASSERT_EQ(Wait(kFxs, 17, EV_SEIZURE_START, mark).code, EV_SEIZURE_START);
  EXPECT_FALSE(Seen(kFxs, 16, EV_SEIZURE_START, mark, Received().Mark()));
}

// Unanswered for the answer time (90 s, jumped on the test clock):
// EV_NO_ANSWER, EV_CHANNEL_FREE and the telephone stops ringing. A line
// pattern that is neither hook state is only warned about.
TEST_F(AnalogLines, FxsNoAnswerAndBadPattern) {
  ASSERT_EQ(StartAnalog(), "");
  ASSERT_TRUE(WaitMessages(0, 1, 'A', true, "18 03 09"));
  // The line's delayed start-up (its on-hook pattern, the board's release)
  // is over before the call: still due, it would fire with the jump past
  // the answer time and could end the ring before the no-answer.
  PastStartUp();
  ASSERT_EQ(Wait(kFxs, 2, EV_CHANNEL_FREE, 0).code, EV_CHANNEL_FREE);
  size_t trace = TraceMark();
  ASSERT_EQ(Send(kFxs, 2, CM_MAKE_CALL, "ring_on=\"500\" ring_off=\"1500\""), 0);
  ASSERT_TRUE(WaitMessages(trace, 1, 'A', true, "18 03 01"));
  const size_t mark = Received().Mark();
  trace = TraceMark();
  TestClock::Skip(90 * 1000);
  ASSERT_EQ(Wait(kFxs, 2, EV_NO_ANSWER, mark).code, EV_NO_ANSWER);
  ASSERT_EQ(Wait(kFxs, 2, EV_CHANNEL_FREE, mark).code, EV_CHANNEL_FREE);
  EXPECT_EQ(Received().Codes(kFxs, 2).back(), EV_CHANNEL_FREE);
  EXPECT_TRUE(WaitMessages(trace, 1, 'A', true, "18 03 09"));
  EXPECT_EQ(Status(kFxs, 2).AddInfo, 0);  // ON_HOOK
  // Past the off time the ring would have come back: the telephone stays
  // silent (the last change it saw is ring off).
  std::this_thread::sleep_for(std::chrono::milliseconds(2000));
  EXPECT_EQ(Count(Messages(trace), 1, 'A', true, "18 03 01"), 0);
  const std::string rings = Control("analog_rings 1 2");
  EXPECT_EQ(rings.substr(rings.size() - 2), ":0") << rings;

  const size_t log = Log("call_control").size();
  ASSERT_EQ(Control("analog_pattern 1 4 5"), "ok");
  EXPECT_TRUE(WaitLog("call_control", "Canal FXS recebendo sinalização inválida!", log));
  EXPECT_EQ(Status(kFxs, 4).AddInfo, 0);
}

// Seven lines rung at once: five ring, the others wait for a slot. The
// host's clock runs at a quarter speed: the ring-on step that a line
// waiting for a slot would wait lasts 4 s of the board's real time, and
// calls spread over several passes on a loaded machine still ring at once.
TEST_F(AnalogLines, FxsRingSlots) {
  ASSERT_EQ(StartAnalog(), "");
  const size_t trace = TraceMark();
  const long kSlow = 4;
  TestClock::Slow(kSlow);
  for (int line = 0; line < 7; ++line)
    ASSERT_EQ(Send(kFxs, line, CM_MAKE_CALL, "ring_on=\"1000\" ring_off=\"1500\""), 0);
  const bool rang = WaitMessages(trace, 1, 'A', true, "18 06 01");
  TestClock::Slow(1);
  ASSERT_TRUE(rang);
  const std::vector<tarvo_test::EmuBoards::Message> sent = Messages(trace);
  // The first time a line's ring went on (1) or off (9).
  auto first = [&](int line, int bits) {
    char hex[16];
    snprintf(hex, sizeof hex, "18 %02X %02X", line + 1, bits);
    const int i = Find(sent, 1, 'A', true, hex);
    return i < 0 ? 0l : static_cast<long>(sent[static_cast<size_t>(i)].ms);
  };
  for (int line = 1; line < 5; ++line) EXPECT_NEAR(first(line, 1) - first(0, 1), 0, 100 * kSlow) << line;
  EXPECT_TRUE(first(6, 1) == 0 || first(6, 1) - first(0, 1) >= 900 * kSlow) << first(6, 1);
  // The sixth starts in the pass in which one of the five ends its ring-on step.
  long closest = 1 << 30;
  for (int line = 0; line < 5; ++line) closest = std::min(closest, std::labs(first(5, 1) - first(line, 9)));
  EXPECT_LE(closest, 60) << first(5, 1);
  for (int line = 0; line < 7; ++line) Send(kFxs, line, CM_DISCONNECT);
}

// A call made while a ring pass runs started after the pass read its
// time: that pass leaves it ringing (no instant no-answer).
TEST_F(AnalogLines, FxsCallDuringARingPass) {
  ASSERT_EQ(StartAnalog(), "");
  ASSERT_TRUE(WaitMessages(0, 1, 'A', true, "18 03 09"));
  const uint32_t passTime = ZHostSystem::GetTick();
  TestClock::Skip(5);
  ASSERT_EQ(Send(kFxs, 2, CM_MAKE_CALL, "ring_on=\"1000\" ring_off=\"1500\""), 0);
  ZFXSChannel* line = dynamic_cast<ZFXSChannel*>(Q9R::DeviceList.load()->Get(kFxs)->GetChannel(2));
  ASSERT_NE(line, nullptr);
  int ringing = 0;
  EXPECT_TRUE(line->RingStep(passTime, 90000, &ringing));
  EXPECT_EQ(ringing, 0) << "no ring slot taken before its time";
  Send(kFxs, 2, CM_DISCONNECT);
}

}  // namespace

// FXO channel 1 cabled to FXS line 7 (the [analog] pair of analog.conf): the FXS ring reaches the FXO as ring bursts, the FXO
// hook the FXS as its telephone's, and the tones and digits each side
// plays cross in the media audio.
class AnalogPair : public AnalogLines {
 protected:
  static const int kChannel = 1, kLine = 7;
  void StartPair() {
    Zcp("NumeroRingsParaNotificao=1\n");
    ASSERT_EQ(StartAnalog(), "");
    FxoReady();
    PastStartUp();
    ASSERT_TRUE(WaitMessages(0, 1, 'A', true, "18 08 09"));  // the FXS line set idle
  }
  // The digits of a side's EV_DTMF_DETECTED from mark on, once n came.
  static std::string Digits(int device, int object, size_t n, size_t mark) {
    WaitNth(device, object, EV_DTMF_DETECTED, static_cast<int>(n), mark);
    std::string out;
    std::vector<Event> all = Received().All();
    for (size_t i = mark; i < all.size(); ++i)
      if (all[i].device == device && all[i].object == object && all[i].code == EV_DTMF_DETECTED)
        out += static_cast<char>(all[i].addInfo);
    return out;
  }
};

TEST_F(AnalogPair, FxsCallsTheFxo) {
  StartPair();
  size_t mark = Received().Mark();
  ASSERT_EQ(Send(kFxs, kLine, CM_MAKE_CALL, "ring_on=\"1000\" ring_off=\"2000\""), 0);
  ASSERT_EQ(Wait(kFxo, kChannel, EV_SEIZURE_START, mark).code, EV_SEIZURE_START);
  ASSERT_EQ(Wait(kFxo, kChannel, EV_NEW_CALL, mark).code, EV_NEW_CALL);
  ASSERT_EQ(Send(kFxo, kChannel, CM_CONNECT), 0);
  ASSERT_EQ(Wait(kFxs, kLine, EV_CONNECT, mark).code, EV_CONNECT);
  // Digits either way through the audio.
  struct Case {
    int from, fromObject, to, toObject;
    const char* digit;
  } cases[] = {{kFxo, kChannel, kFxs, kLine, "5"}, {kFxs, kLine, kFxo, kChannel, "#"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.digit);
    mark = Received().Mark();
    ASSERT_EQ(Send(c.from, c.fromObject, CM_SEND_DTMF, c.digit), 0);
    EXPECT_EQ(Digits(c.to, c.toObject, 1, mark), c.digit);
  }
  mark = Received().Mark();
  ASSERT_EQ(Send(kFxo, kChannel, CM_DISCONNECT), 0);
  EXPECT_EQ(Wait(kFxs, kLine, EV_CHANNEL_FREE, mark).code, EV_CHANNEL_FREE);
}

TEST_F(AnalogPair, FxoCallsTheFxs) {
  StartPair();
  size_t mark = Received().Mark();
  ASSERT_EQ(Send(kFxo, kChannel, CM_MAKE_CALL, "dest_addr=\"123\""), 0);
  ASSERT_EQ(Wait(kFxs, kLine, EV_SEIZURE_START, mark).code, EV_SEIZURE_START);
  // The FXS plays dial tone (zcp.cfg's 400/400): the FXO dials on it.
  ASSERT_EQ(Send(kFxs, kLine, CM_START_CADENCE, "cadence_times=400,400"), 0);
  EXPECT_EQ(Wait(kFxo, kChannel, EV_SEIZE_SUCCESS, mark).code, EV_SEIZE_SUCCESS);
  EXPECT_EQ(Digits(kFxs, kLine, 3, mark), "123");
  // Busy (250/250) before an answer: EV_CALL_FAIL, as zcp.cfg has it.
  ASSERT_EQ(Send(kFxs, kLine, CM_STOP_CADENCE), 0);
  ASSERT_EQ(Send(kFxs, kLine, CM_START_CADENCE, "cadence_times=250,250"), 0);
  EXPECT_EQ(Wait(kFxo, kChannel, EV_CALL_FAIL, mark).code, EV_CALL_FAIL);
  mark = Received().Mark();
  ASSERT_EQ(Send(kFxo, kChannel, CM_DISCONNECT), 0);
  EXPECT_EQ(Wait(kFxs, kLine, EV_CHANNEL_FREE, mark).code, EV_CHANNEL_FREE);
}


// With no line ringing the ring thread sleeps instead of passing every
// 50 ms, and the stop still ends it.
TEST(FxsRingThread, SleepsWhileNoLineRings) {
  ZDeviceList list(0);
  std::atomic<pid_t> tid{0};
  std::atomic<bool> ended{false};
  ZFXSRingThread::Terminated = false;
  std::thread ring([&] {
    tid = tarvo_test::ThreadId();
    ZFXSRingThread::RingingThread(&list);
    ended = true;
  });
  while (tid == 0) std::this_thread::yield();
  ZHostSystem::Delay(100);
  const unsigned long long before = tarvo_test::WakeUps(0, tid);
  ZHostSystem::Delay(500);
  EXPECT_LE(tarvo_test::WakeUps(0, tid) - before, 1u) << "passes over no ringing line";
  EXPECT_FALSE(ended.load());
  ZFXSRingThread::Terminated = true;
  ZFXSRingThread::Wake();
  ring.join();
  EXPECT_TRUE(ended.load());
}
