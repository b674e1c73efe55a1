// Call progress on an emulated media board: a line kind that depends on it
// seizes, dials and follows the call from the DSP's tone reports, scripted
// or detected on what the far end plays into the line.
#include <algorithm>
#include <future>
#include <string>
#include <vector>

#include "MediaFixture.h"
#include "Q9RConfigReader.h"
#include "ZCallProgress.h"
#include "ZHostSystem.h"

namespace media_test {
namespace {

const int kCh = 1;

class CallProgressBoard : public MediaTest {
 public:
  // A board whose channel kCh is the line kind, with the example cadences
  // and the extra zcp.cfg lines.
  MediaChannel& Line(const std::string& zcp = "") {
    tarvo_test::WriteFile(ZHostSystem::SystemPath("/etc/tarvo/config/zcp.cfg"),
                          tarvo_test::ReadFile(tarvo_test::SourcePath("emu/examples/zcp.cfg")) + zcp);
    Build(MediaBoard(0, true, 4711));
    list->SetSystemConfig(new ZSystemConfig(false));
    WriteMediaDescriptor("zmedia.dat");
    device = StartMedia(0, "zmedia.dat");
    EXPECT_TRUE(WaitModel(0, [](zemu::MediaDsp& m) { return m.Started(); }));
    MediaChannel& c = device->channels[kCh];
    c.lineKind = true;
    c.SetSeizeTimeout(1500);
    c.SetCadenceEvents(false);
    EXPECT_EQ(zsSuccess, Send(device, kCh, CM_ENABLE_CALL_PROGRESS));
    EXPECT_TRUE(WaitModel(0, [](zemu::MediaDsp& m) { return (m.Detection(kCh) & 0x02) != 0; }));
    TakeArrivals();
    return c;
  }
  int Dial() { return SendText(device, kCh, CM_MAKE_CALL, "dest_addr=12"); }
  // Scripted tone reports: 425 Hz on and off times from at ms.
  void Script(std::initializer_list<int> times, int at = 0) {
    Model(0, [&](zemu::MediaDsp& m) {
      bool on = true;
      for (int t : times) {
        m.Script(kCh, at, on ? 0xD0 : 0xE0);
        at += t;
        on = !on;
      }
      m.Script(kCh, at, on ? 0xD0 : 0xE0);
    });
  }
  void Report(int code, int at = 0) {
    Model(0, [&](zemu::MediaDsp& m) { m.Script(kCh, at, code); });
  }
  // The far end plays into the line (media_tone or media_play words).
  void Far(const std::vector<std::string>& words) {
    std::vector<std::string> w = {words[0], "zpci9030_0", std::to_string(kCh)};
    w.insert(w.end(), words.begin() + 1, words.end());
    Model(0, [&](zemu::MediaDsp& m) { EXPECT_EQ("ok", m.Control(w)) << words[0]; });
  }
  // Events of channel kCh, waited for until one with code arrives, at
  // most until the deadline (or ms from now).
  std::vector<Arrival> Until(int code, std::chrono::steady_clock::time_point deadline, std::vector<Arrival> all = {}) {
    for (;;) {
      const bool last = std::chrono::steady_clock::now() >= deadline;
      for (const Arrival& a : TakeArrivals())
        if (a.object == kCh) all.push_back(a);
      for (const Arrival& a : all)
        if (a.code == code) return all;
      if (last) return all;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
  std::vector<Arrival> Until(int code, int ms, std::vector<Arrival> all = {}) {
    return Until(code, std::chrono::steady_clock::now() + std::chrono::milliseconds(ms), std::move(all));
  }
  static std::string Codes(const std::vector<Arrival>& list) {
    std::string s;
    for (const Arrival& a : list)
      if (a.code != EV_DTMF_SEND_FINISH) s += (s.empty() ? "" : " ") + std::to_string(a.code);
    return s;
  }
  void Next() {
    Restart();
    device = nullptr;
  }

  MediaDevice* device = nullptr;
};

TEST_F(CallProgressBoard, DialToneSeizesAndTheLineDials) {
  for (bool detected : {false, true}) {
    MediaChannel& c = Line("TempoParaOcupacaoSemTom=0\n");
    const size_t mark = MessageMark();
    ASSERT_EQ(zsSuccess, Dial());
    EXPECT_EQ(zcpSeizing, c.GetCallPhase());
    // A dial tone longer than the longest cadence tone plus 1000 ms (timed
    // from before the tone starts).
    const auto start = std::chrono::steady_clock::now();
    if (detected)
      Far({"media_tone", "425", "-10", "3000"});
    else
      Script({3000});
    const std::vector<Arrival> seen = Until(EV_SEIZE_SUCCESS, 6000);
    EXPECT_EQ(std::to_string(EV_SEIZE_SUCCESS), Codes(seen)) << detected;
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(2000));
    EXPECT_TRUE(WaitMessage("32 01 04", mark)) << "first digit";  // '1'
    EXPECT_EQ(zcpDialled, c.GetCallPhase());
    EXPECT_EQ(zdsWaitConnect, c.GetCallProgress().GetDialStage());
    Next();
  }
}

TEST_F(CallProgressBoard, SyncSeizeEndsOnDialToneOrBusy) {
  struct Case {
    bool busy;
    int result;
  } cases[] = {{false, zsSuccess}, {true, zsBusy}};
  for (const Case& k : cases) {
    Line("TempoParaOcupacaoSemTom=0\n").SetSeizeTimeout(7000);
    std::future<int> seize = std::async(std::launch::async, [&] { return Send(device, kCh, CM_SYNC_SEIZE); });
    ASSERT_TRUE(WaitModel(0, [&](zemu::MediaDsp&) { return device->channels[kCh].IsSyncSeizeWaiting(); }));
    if (k.busy)
      Far({"media_tone", "425", "-10", "250,250", "4"});
    else
      Far({"media_tone", "425", "-10", "400,400", "3"});
    EXPECT_EQ(k.result, seize.get()) << k.busy;
    // No event of the seizure's result.
    const std::vector<Arrival> seen = Until(-1, 600);
    EXPECT_EQ("", Codes(seen));
    Next();
  }
}

TEST_F(CallProgressBoard, CadencesRaiseTheirEvents) {
  struct Case {
    bool cadenceEvents;
    std::vector<std::string> far;
    int event;
    int letter;
  } cases[] = {
      {false, {"media_tone", "425", "-10", "1000,4000", "2"}, EV_CALL_SUCCESS, 'A'},
      {true, {"media_tone", "425", "-10", "1000,4000", "2"}, EV_CALL_SUCCESS, 'A'},
      {false, {"media_tone", "425", "-10", "250,250", "6"}, EV_CALL_FAIL, 'B'},
  };
  for (const Case& k : cases) {
    // Seized by time, without a dial tone.
    MediaChannel& c = Line("TempoParaOcupacaoSemTom=1\n");
    c.SetCadenceEvents(k.cadenceEvents);
    ASSERT_EQ(zsSuccess, Dial());
    ASSERT_EQ(std::to_string(EV_SEIZE_SUCCESS), Codes(Until(EV_SEIZE_SUCCESS, 6000)));
    Far(k.far);
    std::vector<Arrival> seen = Until(k.event, 9000);
    seen.erase(std::remove_if(seen.begin(), seen.end(), [](const Arrival& a) { return a.code == EV_DTMF_SEND_FINISH; }),
               seen.end());
    const std::string expected = k.cadenceEvents ? "35 " + std::to_string(k.event) : std::to_string(k.event);
    ASSERT_EQ(expected, Codes(seen)) << k.letter;
    EXPECT_EQ(k.letter, seen.back().addInfo);
    EXPECT_EQ(k.letter, seen.front().addInfo);
    if (k.event == EV_CALL_FAIL) {
      // The busy tone again: omitted as a repeat; the counters.
      seen = Until(-1, 1500);
      EXPECT_EQ("", Codes(seen));
      EXPECT_EQ(1, c.GetStat(6));
      EXPECT_EQ(1, c.GetStat(14));
    }
    Next();
  }
}

TEST_F(CallProgressBoard, AnswerAndTimeOuts) {
  struct Case {
    const char* name;
    std::string zcp;
    std::function<void(CallProgressBoard&)> far;  // after the dialling
    int event, minMs;  // from the far end's start, or the host's taking the digits' end
    int waitMs;
  } cases[] = {
      // Voice outlasting the wait, which ends before the 5000 ms of silence
      // that would also answer: the answer is the voice's.
      {"voice answers after TempoVozAtendimento", "TempoParaOcupacaoSemTom=0\n",
       [](CallProgressBoard& t) { t.Far({"media_tone", "300+1700", "-10", "9000"}); }, EV_CONNECT, 150, 4000},
      {"no answer", "TempoParaOcupacaoSemTom=0\nTempoAtendimento=2\n", [](CallProgressBoard&) {}, EV_NO_ANSWER,
       1900, 8000},
  };
  for (const Case& k : cases) {
    MediaChannel& c = Line(k.zcp);
    ASSERT_EQ(zsSuccess, Dial());
    Report(0xD0);
    ASSERT_EQ(std::to_string(EV_SEIZE_SUCCESS), Codes(Until(EV_SEIZE_SUCCESS, 6000))) << k.name;
    // What came with the digits' end stays for the case's wait.
    std::vector<Arrival> later = Until(EV_DTMF_SEND_FINISH, 3000);
    const auto sent = std::find_if(later.begin(), later.end(),
                                   [](const Arrival& a) { return a.code == EV_DTMF_SEND_FINISH; });
    ASSERT_NE(later.end(), sent) << k.name;
    auto start = c.dtmfSent.load();
    later.erase(later.begin(), sent + 1);
    // The dial tone ends with the digits, before the far end answers (a
    // tone report after the voice report clears the voice start).
    Report(0xE0);
    ASSERT_TRUE(WaitModel(0, [&](zemu::MediaDsp&) { return c.GetAudioStatus() != zmtDial; })) << k.name;
    if (k.event == EV_CONNECT) start = std::chrono::steady_clock::now();
    k.far(*this);
    const std::vector<Arrival> seen = Until(k.event, k.waitMs, later);
    ASSERT_EQ(std::to_string(k.event), Codes(seen)) << k.name;
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(k.minMs)) << k.name;
    Next();
  }
}

TEST_F(CallProgressBoard, SilenceAndSeizureByTime) {
  // A silent line: EV_SEIZE_FAIL (AddInfo 7) after the seize time-out.
  Line("TempoParaOcupacaoSemTom=0\n");
  ASSERT_EQ(zsSuccess, Dial());
  Report(0xEF);
  std::vector<Arrival> seen = Until(EV_SEIZE_FAIL, 6000);
  ASSERT_EQ(std::to_string(EV_SEIZE_FAIL), Codes(seen));
  EXPECT_EQ(7, seen.back().addInfo);
  Next();
  // Seizure by TempoParaOcupacaoSemTom without any tone.
  MediaChannel& c = Line("TempoParaOcupacaoSemTom=1\n");
  const auto start = std::chrono::steady_clock::now();
  ASSERT_EQ(zsSuccess, Dial());
  ASSERT_EQ(std::to_string(EV_SEIZE_SUCCESS), Codes(Until(EV_SEIZE_SUCCESS, 6000)));
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(1000));
  EXPECT_EQ(zcpDialled, c.GetCallPhase());
  Next();
  // Silence ends a connected call after TempoSilencioDesconexao.
  MediaChannel& d = Line("TempoParaOcupacaoSemTom=0\nTempoSilencioDesconexao=1\n");
  ASSERT_EQ(zsSuccess, Dial());
  d.SetCallPhase(zcpConnected);
  Report(0xEE);
  Report(0xEF, 200);
  seen = Until(EV_DISCONNECT, 6000);
  EXPECT_EQ(std::to_string(EV_DISCONNECT), Codes(seen));
}

TEST_F(CallProgressBoard, BlindAfterFlash) {
  MediaChannel& c = Line("TempoParaOcupacaoSemTom=0\nTempoCegoAposTransferencia=1500\n");
  ASSERT_EQ(zsSuccess, Dial());
  c.SetCallPhase(zcpConnected);
  const auto flash = std::chrono::steady_clock::now();
  c.GetCallProgress().OnFlash();
  // Busy within the blind time: nothing; afterwards it fails the seizure
  // that call progress restarted.
  Far({"media_tone", "425", "-10", "250,250", "0"});
  std::vector<Arrival> seen = Until(-1, flash + std::chrono::milliseconds(1300));
  EXPECT_EQ("", Codes(seen));
  seen = Until(EV_SEIZE_FAIL, 4000);
  ASSERT_EQ(std::to_string(EV_SEIZE_FAIL), Codes(seen));
  EXPECT_EQ('B', seen.back().addInfo);
  EXPECT_EQ(zdsWaitDialTone, c.GetCallProgress().GetDialStage());
}

}  // namespace
}  // namespace media_test
