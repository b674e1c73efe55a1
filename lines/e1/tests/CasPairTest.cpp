// Open CAS ("CAS Aberto") on link 0 of both cabled emulated boards: line
// patterns and MFC signals relayed between the applications, the pulse
// discriminator driven by the emulator's timed patterns, the delayed line
// request at start-up.
#include <stdlib.h>

#include <algorithm>
#include <atomic>

#include "Q9RGlobals.h"
#include "EmuBoards.h"
#include "ZCASChannel.h"
#include "ZDevice.h"
#include "ZDeviceList.h"

namespace e1_e2e {
using namespace tarvo_test;
namespace {

class CasPair : public EmuBoards {
 protected:
  void SetUp() override {
    EmuBoards::SetUp();
    for (int serial : {4711, 4712}) {
      std::string text = tarvo_test::ReadFile(Example(std::to_string(serial) + ".zsw"));
      // Open CAS has no default for the first general timing.
      const std::string r2 = "Sinalizacao=R2 Digital\n";
      text.replace(text.find(r2), r2.size(), "Sinalizacao=CAS Aberto\nConfGeral1=20\n");
      BoardFile(serial, text);
    }
  }
  bool Up() {
    const std::string error = Start();
    EXPECT_EQ("", error);
    if (!error.empty()) return false;
    if (!LinksUp()) {
      for (const Event& e : Received().All()) printf("ev %d %d %d %d\n", e.device, e.object, e.code, e.addInfo);
      for (const std::string& l : Trace(" 20 0")) printf("%s\n", l.c_str());
      for (const std::string& l : Trace(" E")) printf("%s\n", l.c_str());
      printf("%s\n", ApiLog().c_str());
      return false;
    }
    // Each side sets its line to 0000 two seconds after the start.
    return Line(0, 0).code == EV_CAS_LINE_STT_CHANGED && Line(1, 0).code == EV_CAS_LINE_STT_CHANGED;
  }
  // The next line report of a channel with this pattern (-1 any).
  static Event Line(int device, int channel, int pattern = 0, int ms = kWaitMs) {
    return Received().WaitFor(
        [=](const Event& e) {
          return e.device == device && e.object == channel && e.code == EV_CAS_LINE_STT_CHANGED &&
                 (pattern < 0 || e.addInfo == pattern);
        },
        ms);
  }
  static std::vector<int> Reports(int device, int channel, int code) {
    std::vector<int> out;
    for (const Event& e : Received().All())
      if (e.device == device && e.object == channel && e.code == code) out.push_back(e.addInfo);
    return out;
  }
  static int Byte(int device, int channel, int command, uint8_t value) {
    Q9R_COMMAND c = {channel, command, &value};
    return q9rSendCommand(device, &c);
  }
  static size_t Sent(int board, const std::string& hex) {
    return Trace("B" + std::to_string(board) + " DSP A < " + hex).size();
  }
  // Waits (at most 10 s) until the board has taken n such messages.
  static bool Taken(int board, const std::string& hex, size_t n = 1) {
    for (int t = 0; t < 10000; t += 10) {
      if (Sent(board, hex) >= n) return Sent(board, hex) == n;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }
  // Emulator time (ms) of the first message to a board's DSP A with this
  // hex prefix; -1 none.
  static long SentAt(int board, const std::string& hex) {
    std::vector<std::string> lines = Trace("B" + std::to_string(board) + " DSP A < " + hex);
    return lines.empty() ? -1 : strtol(lines[0].c_str(), nullptr, 10);
  }
  static ZCASChannel* Channel(int device, int channel) {
    ZDeviceList* list = Q9R::DeviceList.load();
    ZDevice* d = list ? list->Get(device) : nullptr;
    return d ? dynamic_cast<ZCASChannel*>(d->GetChannel(channel)) : nullptr;
  }
  static Q9R_CHANNEL_STATUS Status(int device, int channel) {
    Q9R_CHANNEL_STATUS s;
    memset(&s, 0xEE, sizeof s);
    EXPECT_EQ(0, q9rGetDeviceStatus(device, 4096 + channel, &s, sizeof s));
    return s;
  }
  static void Sleep(int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }
};

// The start sends the line request with the link configuration and, two
// seconds later, line 0000 and the request again.
TEST_F(CasPair, DelayedLineRequestAtStart) {
  ASSERT_TRUE(Up());
  EXPECT_EQ(EV_CAS_LINE_STT_CHANGED, Line(1, 29, 0).code);  // board 0's last timeslot set its line
  EXPECT_TRUE(Taken(0, "18 01 D1", 2));
  EXPECT_TRUE(Taken(1, "18 1E D1", 2));
  EXPECT_TRUE(Taken(1, "18 1E 00", 1));
  const long first = SentAt(0, "18 01 D1");
  const long idle = SentAt(0, "18 01 00");
  ASSERT_GE(first, 0);
  ASSERT_GE(idle, 0);
  EXPECT_GE(idle - first, 1500);
  // The far end's idle pattern first, then its 0000.
  EXPECT_EQ((std::vector<int>{0x9, 0x0}), Reports(1, 29, EV_CAS_LINE_STT_CHANGED));
  EXPECT_EQ(zcsFree, Status(1, 29).CallStatus);
  EXPECT_EQ(0, Status(1, 29).AddInfo);
}

TEST_F(CasPair, PatternsAndMfcSignalsCrossTheCable) {
  ASSERT_TRUE(Up());
  // Up() saw timeslot 1's 0000 only: board 1's line reaches the others
  // after it.
  EXPECT_EQ(EV_CAS_LINE_STT_CHANGED, Line(0, 2, 0).code);
  EXPECT_EQ(0, Byte(0, 2, CM_CAS_CHANGE_LINE_STT, 0x05));
  EXPECT_TRUE(Taken(0, "18 03 05"));
  EXPECT_EQ(0x05, Line(1, 2, 0x05).addInfo);
  EXPECT_EQ(0x50, Status(0, 2).AddInfo);  // sent 0101, received 0000
  EXPECT_EQ(0x05, Status(1, 2).AddInfo);

  // The same pattern reported again gives no event.
  EXPECT_EQ("ok", Control("pattern 1 4 12"));
  EXPECT_EQ(12, Line(1, 3, 12).addInfo);
  EXPECT_EQ("ok", Control("pattern 1 4 12"));
  Sleep(300);
  EXPECT_EQ((std::vector<int>{0x9, 0x0, 12}), Reports(1, 3, EV_CAS_LINE_STT_CHANGED));

  // MFC: detection on at the receiving side, the signal's number as
  // AddInfo (0x1A gives 10).
  EXPECT_EQ(0, Byte(1, 5, CM_CAS_SET_MFC_DETECT_MODE, 1));
  EXPECT_EQ(0, Byte(0, 5, CM_CAS_SET_MFC_DETECT_MODE, 7));
  EXPECT_TRUE(Taken(1, "18 06 E9"));
  EXPECT_TRUE(Taken(0, "18 06 E8"));
  EXPECT_EQ(0, Byte(0, 5, CM_CAS_SEND_MFC, 10));
  EXPECT_TRUE(Taken(0, "18 06 FA"));
  Event mfc = Received().WaitFor(1, 5, EV_CAS_MFC_RECV);
  ASSERT_EQ(EV_CAS_MFC_RECV, mfc.code);
  EXPECT_EQ(10, mfc.addInfo);
  EXPECT_EQ(0, Byte(1, 5, CM_CAS_SET_MFC_DETECT_MODE, 0));
  EXPECT_TRUE(Taken(1, "18 06 E0"));

  // The voice path and the seize without a firmware message.
  EXPECT_EQ(0, Send(0, 6, CM_PRE_CONNECT));
  EXPECT_TRUE(Taken(0, "18 07 D0"));
  char aNumber[21] = "5678";  // the seize reads its whole A-number block
  Q9R_COMMAND seize = {6, CM_SEIZE, aNumber};
  EXPECT_EQ(0, q9rSendCommand(0, &seize));
  // A line change queued after it has reached the board: no seizure went
  // before it.
  EXPECT_EQ(0, Byte(0, 6, CM_CAS_CHANGE_LINE_STT, 0x03));
  EXPECT_TRUE(Taken(0, "18 07 03"));
  EXPECT_EQ(0u, Sent(0, "01 07"));
}

// What the open CAS channel leaves to the application, or refuses.
TEST_F(CasPair, CommandsTheChannelDoesNotTake) {
  ASSERT_TRUE(Up());
  const struct {
    int command;
    const char* params;
  } rows[] = {{CM_CONNECT, nullptr},        {CM_DISCONNECT, nullptr},      {CM_MAKE_CALL, "dest_addr=1234"},
              {CM_START_SEND_FAIL, nullptr}, {CM_STOP_SEND_FAIL, nullptr}, {CM_END_OF_NUMBER, nullptr}};
  for (const auto& r : rows) EXPECT_EQ(zsNotAvailable, Send(0, 8, r.command, r.params)) << r.command;
  uint8_t category = 1;
  Q9R_COMMAND c = {8, CM_SET_CALLER_CATEGORY, &category};
  EXPECT_EQ(zsNotAvailable, q9rSendCommand(0, &c));
}

// Long limit 1000 ms, short 0: a 120 ms flip is a pulse (no line report),
// a change held longer is reported once the limit has passed. The host
// times each change as it handles it, so the limit stands well apart from
// the flip: a change handled late on a loaded host does not stretch it
// past the limit.
TEST_F(CasPair, PulseDiscriminator) {
  ASSERT_TRUE(Up());
  ZCASChannel* c = Channel(1, 4);
  ASSERT_NE(nullptr, c);
  c->SetPulseDetectDuration(1000, 0);
  EXPECT_EQ("ok", Control("pattern 1 5 8 120"));
  Sleep(1300);  // past the limit: a flip taken for a change is reported by now
  EXPECT_EQ((std::vector<int>{0x9, 0x0}), Reports(1, 4, EV_CAS_LINE_STT_CHANGED));
  EXPECT_EQ(0x00, c->GetLineByte() & 0x0F);

  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ("ok", Control("pattern 1 5 8"));
  EXPECT_EQ(8, Line(1, 4, 8).addInfo);
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(950));
  EXPECT_EQ(0x00, c->GetPreviousPattern());
  EXPECT_EQ((std::vector<int>{0x9, 0x0, 0x8}), Reports(1, 4, EV_CAS_LINE_STT_CHANGED));

  // Off again: both changes of a 120 ms flip are reported.
  c->SetPulseDetectDuration(0, 0);
  EXPECT_EQ("ok", Control("pattern 1 5 0 120"));
  EXPECT_TRUE([&] {
    for (int t = 0; t < 10000; t += 10) {
      if (Reports(1, 4, EV_CAS_LINE_STT_CHANGED).size() == 5u) return true;
      Sleep(10);
    }
    return false;
  }());
  EXPECT_EQ((std::vector<int>{0x9, 0x0, 0x8, 0x0, 0x8}), Reports(1, 4, EV_CAS_LINE_STT_CHANGED));

  // A short limit above the long one is refused and changes nothing.
  try {
    c->SetPulseDetectDuration(100, 200);
    ADD_FAILURE() << "no exception";
  } catch (ZBaseException* e) {
    EXPECT_STREQ("ShortPulseDuration > LongPulseDuration", e->GetMessage());
    delete e;
  }
}

// An application callback that takes its time over the line reports of
// board 1 channel 6, and the codes the event monitor saw from board 1.
std::atomic<int> gSlowMs{0};
int SlowCallback(int object, Q9R_EVENT* e) {
  RecordEvent(object, e);
  if (e->DeviceId == 1 && object == 6 && e->Code == EV_CAS_LINE_STT_CHANGED)
    std::this_thread::sleep_for(std::chrono::milliseconds(gSlowMs.load()));
  return 0;
}
std::mutex gMonitorMutex;
std::vector<int> gMonitored;
void EventMonitor(unsigned char* buffer, int device) {
  std::lock_guard<std::mutex> l(gMonitorMutex);
  if (device == 1) gMonitored.push_back(buffer[1]);
}
bool WasMonitored(int code) {
  std::lock_guard<std::mutex> l(gMonitorMutex);
  return std::find(gMonitored.begin(), gMonitored.end(), code) != gMonitored.end();
}

// Line signalling becomes events on the exchange thread: a 1500 ms change
// (long limit 300 ms, well apart, so that a change handled late or a late
// tick still has it reported before the return) is reported, change and
// return, whether the application's callback is quick or holds the
// dispatch pass (4 s) while the change comes and goes; the event monitor
// never sees line signalling.
TEST_F(CasPair, LineSignallingIsTimedWithoutTheDispatchPass) {
  ASSERT_TRUE(Up());
  ZCASChannel* c = Channel(1, 4);
  ASSERT_NE(nullptr, c);
  c->SetPulseDetectDuration(300, 0);
  q9rRegisterEventHandler(SlowCallback);
  ASSERT_EQ(0, q9rRegisterMonitor(EventMonitor, nullptr, nullptr));
  const struct {
    int slowMs, hold;
  } runs[] = {{0, 3}, {4000, 5}};
  for (const auto& run : runs) {
    SCOPED_TRACE(run.slowMs);
    gSlowMs = run.slowMs;
    Received().Clear();
    EXPECT_EQ("ok", Control("pattern 1 7 " + std::to_string(run.hold)));
    // The callback has the report of channel 6 once it is recorded.
    ASSERT_EQ(run.hold, Line(1, 6, run.hold).addInfo);
    EXPECT_EQ("ok", Control("pattern 1 5 8 1500"));
    EXPECT_EQ(8, Line(1, 4, 8).addInfo);
    EXPECT_EQ(0, Line(1, 4, 0).addInfo);
    EXPECT_EQ((std::vector<int>{0x8, 0x0}), Reports(1, 4, EV_CAS_LINE_STT_CHANGED));
  }
  gSlowMs = 0;
  // The echo status answer (0xD5) passes the monitor after the changes.
  uint8_t request = 0x44;
  ASSERT_EQ(0, q9rSendRawCommand(1, 0, &request, 1));
  for (int t = 0; t < 15000 && !WasMonitored(0xD5); t += 10) Sleep(10);
  EXPECT_TRUE(WasMonitored(0xD5));
  EXPECT_FALSE(WasMonitored(0x87));
  q9rRegisterMonitor(nullptr, nullptr, nullptr);
}

}  // namespace
}  // namespace e1_e2e
