// Board 0 link 0 runs a CAS kind of the host (EL7, line side, E1 LC),
// board 1 link 0 is its exchange on open CAS ("CAS Aberto"), driven through
// the API; every channel settled on the exchange's idle pattern first.
#pragma once

#include <string.h>

#include <string>
#include <vector>

#include "EmuBoards.h"
#include "Q9RGlobals.h"
#include "ZCasFsm.h"
#include "ZDevice.h"
#include "ZDeviceList.h"

namespace cas_e2e {
using namespace tarvo_test;

class CasKinds : public EmuBoards {
 protected:
  // The example's board file of serial with link 0 running kind, with
  // extra lines for its section.
  static std::string Link0(int serial, const std::string& kind, const std::string& extra) {
    return Replace(ReadFile(Example(std::to_string(serial) + ".zsw")), kind, extra);
  }
  // The first R2 Digital link of a board file runs kind, with extra lines.
  static std::string Replace(std::string text, const std::string& kind, const std::string& extra) {
    const std::string r2 = "Sinalizacao=R2 Digital\n";
    text.replace(text.find(r2), r2.size(), "Sinalizacao=" + kind + "\n" + extra);
    return text;
  }
  static void Ze1ls(const std::string& text) { WriteFile(ConfigDir() + "ze1ls.cfg", text); }
  static void Zcp(const std::string& extra) { WriteFile(ConfigDir() + "zcp.cfg", ReadFile(Example("zcp.cfg")) + extra); }

  // Starts the boards with kind on board 0 link 0 (and link 1 with
  // link1Extra when given) and waits until every channel of it is free on
  // the exchange's idle pattern.
  bool Up(const std::string& kind, uint8_t idle, const std::string& extra = "", const char* link1Extra = nullptr) {
    // Open CAS and the kinds built on it have no default for the first
    // general timing.
    std::string board0 = Link0(4711, kind, "ConfGeral1=20\n" + extra);
    std::string board1 = Link0(4712, "CAS Aberto", "ConfGeral1=20\n");
    int channels = 30;
    if (link1Extra) {
      board0 = Replace(board0, kind, std::string("ConfGeral1=20\n") + link1Extra);
      board1 = Replace(board1, "CAS Aberto", "ConfGeral1=20\n");
      channels = 60;
    }
    BoardFile(4711, board0);
    BoardFile(4712, board1);
    WriteFile(ConfigDir() + "zlog.cfg", "[Q9R]\nValue=true\nCallControl=true\n");
    const size_t trace = TraceMark();
    const std::string error = Start();
    EXPECT_EQ("", error);
    if (!error.empty() || !LinksUp()) return false;
    // The exchange's 0000 of its start goes out first.
    for (int c = 0; c < channels; ++c)
      if (!WaitMessages(trace, 1, 'A', true, "18 " + Hex(c + 1) + " 00")) return false;
    const size_t mark = Received().Mark();
    for (int c = 0; c < channels; ++c) Exchange(c, idle);
    for (int c = 0; c < channels; ++c)
      if (Next(0, c, EV_CHANNEL_FREE, mark).code != EV_CHANNEL_FREE) return false;
    return true;
  }

  // Both boards run kind on link 0 (a pair of the kind cabled to each
  // other); every channel of both free on the other's idle pattern.
  bool UpPair(const std::string& kind, const std::string& extra = "") {
    BoardFile(4711, Link0(4711, kind, "ConfGeral1=20\n" + extra));
    BoardFile(4712, Link0(4712, kind, "ConfGeral1=20\n" + extra));
    WriteFile(ConfigDir() + "zlog.cfg", "[Q9R]\nValue=true\nCallControl=true\n");
    const std::string error = Start();
    EXPECT_EQ("", error);
    if (!error.empty() || !LinksUp()) return false;
    for (int device : {0, 1})
      for (int c = 0; c < 30; ++c)
        if (Next(device, c, EV_CHANNEL_FREE, 0).code != EV_CHANNEL_FREE) return false;
    return true;
  }

  // The far ends' cadences of the outgoing calls: ringback 400/800 (A),
  // busy 250/250 (B), a dial tone is continuous; noTone seconds of
  // TempoParaOcupacaoSemTom (0: the seizure waits for the dial tone). The
  // far ends play them until stopped, so that a loaded machine that
  // stretches an interval past the tolerance still recognises a later one.
  static void Cadences(int noTone) {
    WriteFile(ConfigDir() + "zcp.cfg",
              "Version=2\nCadence A=1,100,400,800\nCadenceTypeA=1\nCadence B=2,100,250,250\nCadenceTypeB=2\n"
              "TempoParaOcupacaoSemTom=" +
                  std::to_string(noTone) + "\n");
  }
  static constexpr const char* kDialTone = "425 -10 30000";
  static constexpr const char* kRingback = "425 -10 400,800 0";
  static constexpr const char* kBusy = "425 -10 250,250 0";
  static constexpr const char* kSpeech = "300+1700 -10 3000";
  // The far end of board 0's channel c plays a media_tone cadence ("stop"
  // silences it).
  void Tone(int c, const std::string& words) {
    EXPECT_EQ("ok", Control("media_tone zpci9030_0 " + std::to_string(c) + " " + words)) << words;
  }
  // Waits until board device's channel c detected as many DTMF digits from
  // mark on as digits holds; the digits detected, in order.
  static std::string Detected(int device, int c, const std::string& digits, size_t mark) {
    std::string seen;
    WaitUntil([&] {
      seen.clear();
      std::vector<Event> all = Received().All();
      for (size_t i = mark; i < all.size(); ++i)
        if (all[i].device == device && all[i].object == c && all[i].code == EV_DTMF_DETECTED)
          seen += static_cast<char>(all[i].addInfo);
      return seen.size() >= digits.size();
    });
    return seen;
  }

  // The machine state of board 0's channel c (-1 without that channel).
  static int State(int c) {
    ZDeviceList* list = Q9R::DeviceList.load();
    ZDevice* d = list ? list->Get(0) : nullptr;
    ZCasFsmChannel* k = d ? dynamic_cast<ZCasFsmChannel*>(d->GetChannel(c)) : nullptr;
    return k ? k->Fsm().State() : -1;
  }

  static std::string Hex(int v) {
    char b[4];
    snprintf(b, sizeof b, "%02X", v & 0xFF);
    return b;
  }
  // The exchange sets its line on channel c.
  static void Exchange(int c, uint8_t pattern) {
    Q9R_COMMAND command = {c, CM_CAS_CHANGE_LINE_STT, &pattern};
    EXPECT_EQ(0, q9rSendCommand(1, &command));
  }
  // The next event of this code from mark on.
  static Event Next(int device, int c, int code, size_t mark, int ms = kWaitMs) {
    return Received().WaitFor([=](const Event& e) { return e.device == device && e.object == c && e.code == code; },
                              ms, mark);
  }
  // The exchange sees the kind's pattern (from mark on).
  static bool Sees(int c, int pattern, size_t mark) {
    return Received()
               .WaitFor(
                   [=](const Event& e) {
                     return e.device == 1 && e.object == c && e.code == EV_CAS_LINE_STT_CHANGED &&
                            e.addInfo == pattern;
                   },
                   kWaitMs, mark)
               .code == EV_CAS_LINE_STT_CHANGED;
  }
  // Events of board 0 channel c from mark on (codes, or code:AddInfo).
  static std::vector<std::string> After(int c, size_t mark) {
    std::vector<std::string> out;
    std::vector<Event> all = Received().All();
    for (size_t i = mark; i < all.size(); ++i)
      if (all[i].device == 0 && all[i].object == c) out.push_back(Name(all[i]));
    return out;
  }
  static std::string Name(int code, int addInfo = 0) { return std::to_string(code) + ":" + std::to_string(addInfo); }
  static std::string Name(const Event& e) { return std::to_string(e.code) + ":" + std::to_string(e.addInfo); }
  // The exchange's patterns seen from mark on.
  static std::vector<int> Seen(int c, size_t mark) {
    std::vector<int> out;
    std::vector<Event> all = Received().All();
    for (size_t i = mark; i < all.size(); ++i)
      if (all[i].device == 1 && all[i].object == c && all[i].code == EV_CAS_LINE_STT_CHANGED)
        out.push_back(all[i].addInfo);
    return out;
  }
  static Q9R_CHANNEL_STATUS Status(int device, int c) {
    Q9R_CHANNEL_STATUS s;
    memset(&s, 0xEE, sizeof s);
    EXPECT_EQ(0, q9rGetDeviceStatus(device, 4096 + c, &s, sizeof s));
    return s;
  }
  static int Stat(int device, int c, int index) {
    int v = -1;
    EXPECT_EQ(0, q9rGetChannelStats(device, c, index, &v));
    return v;
  }
  // Incoming calls on all 30 channels of link 0 at once: ring, answer
  // (the exchange sees answer), the exchange's idle pattern (EV_DISCONNECT),
  // CM_DISCONNECT; every channel free again.
  static void AllAtOnce(uint8_t ring, uint8_t answer, uint8_t idle) {
    const size_t mark = Received().Mark();
    for (int c = 0; c < 30; ++c) Exchange(c, ring);
    for (int c = 0; c < 30; ++c) ASSERT_EQ(EV_NEW_CALL, Next(0, c, EV_NEW_CALL, mark).code) << c;
    for (int c = 0; c < 30; ++c) EXPECT_EQ(0, Send(0, c, CM_CONNECT));
    for (int c = 0; c < 30; ++c) {
      EXPECT_TRUE(Sees(c, answer, mark)) << c;
      ASSERT_EQ(EV_CONNECT, Next(0, c, EV_CONNECT, mark).code) << c;
    }
    for (int c = 0; c < 30; ++c) Exchange(c, idle);
    for (int c = 0; c < 30; ++c) ASSERT_EQ(EV_DISCONNECT, Next(0, c, EV_DISCONNECT, mark).code) << c;
    for (int c = 0; c < 30; ++c) EXPECT_EQ(0, Send(0, c, CM_DISCONNECT));
    for (int c = 0; c < 30; ++c) {
      EXPECT_EQ(EV_CHANNEL_FREE, Next(0, c, EV_CHANNEL_FREE, mark).code) << c;
      EXPECT_EQ(zcsFree, Status(0, c).CallStatus) << c;
    }
  }
  // Waits until the call-control log holds text after its first `from`
  // characters.
  static bool WaitCallLog(const std::string& text, size_t from) {
    return WaitUntil([&] {
      const std::string log = LogFile("call_control");
      return log.size() > from && log.find(text, from) != std::string::npos;
    });
  }
};

}  // namespace cas_e2e
