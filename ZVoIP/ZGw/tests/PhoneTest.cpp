// The gateway on the emulated E1/IP board (emu/examples/e1gw-sip.conf)
// against a real phone and a real proxy: baresip registered at kamailio,
// every call through kamailio, and the test as the application bridging
// each SIP call to an R2 call from or to the E1 board cabled to the
// gateway board. The E1 end sends 1 kHz, each phone its own tone; both
// ends are checked for the other's: calls each way, hold and resumption
// from the phone, a blind transfer by the phone, RFC 2833 digits.
#include <gtest/gtest.h>
#include <spandsp.h>
#include <stdlib.h>

#include <algorithm>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "EmuBoards.h"
#include "SipPeers.h"
#include "q9r.h"
#include "q9rcodes.h"

namespace {

using tarvo_test::Event;
using tarvo_test::ReadFile;
using tarvo_test::Received;

const char kProxy[] = "127.0.0.3";
const int kFirstVoIP = 30;  // the gateway board's VoIP channels
const int kE1Tone = 1000;   // the E1 end's generator
const int kPhoneTone = 1225;
const int kSecondPhoneTone = 1400;
// 40 ms windows: whole periods of each tone, and two of the phone's 20 ms
// packets (1225 Hz turns its phase over in one: a packet played twice or
// lost breaks the window it falls in).
const size_t kWindow = 320;

// What the application's listener heard on board 1's channels, as linear
// samples.
std::mutex gHeardMutex;
std::map<int, std::vector<int16_t>> gHeard;
void OnReceived(int device, int channel, const char* data, int size) {
  if (device != 1 || size <= 0) return;
  std::lock_guard<std::mutex> l(gHeardMutex);
  std::vector<int16_t>& heard = gHeard[channel];
  for (int i = 0; i < size; ++i) heard.push_back(alaw_to_linear((uint8_t)data[i]));
}
std::vector<int16_t> TakeHeard(int channel) {
  std::lock_guard<std::mutex> l(gHeardMutex);
  std::vector<int16_t> out;
  out.swap(gHeard[channel]);
  return out;
}

// Whether samples hold runs windows of f in a row; what cannot start such
// a run any more is dropped.
bool HasTone(std::vector<int16_t>& samples, double f, int runs = 5) {
  int run = 0;
  for (double p : gw_test::TonePowers(samples, f, kWindow)) {
    run = p >= 0.8 ? run + 1 : 0;
    if (run >= runs) return true;
  }
  const size_t keep = (size_t)run * kWindow + samples.size() % kWindow;
  samples.erase(samples.begin(), samples.end() - (long)std::min(keep, samples.size()));
  return false;
}

// Whether samples hold runs silent windows in a row (the same dropping).
bool HasSilence(std::vector<int16_t>& samples, int runs) {
  int run = 0;
  size_t at = 0;
  for (; at + kWindow <= samples.size(); at += kWindow) {
    const bool quiet = std::all_of(samples.begin() + (long)at, samples.begin() + (long)(at + kWindow),
                                   [](int16_t x) { return abs(x) < 300; });
    run = quiet ? run + 1 : 0;
    if (run >= runs) return true;
  }
  samples.erase(samples.begin(), samples.begin() + (long)(at - (size_t)run * kWindow));
  return false;
}

// One SIP call joined to one R2 call: the gateway board's VoIP and E1
// channels, and board 1's channel at the far end of the cable.
struct Bridge {
  int voip = -1, e1 = -1, far = -1;
};

class PhoneCalls : public tarvo_test::EmuBoards {
 protected:
  void SetUp() override {
    EmuBoards::SetUp();
    BoardFile(4741, ReadFile(Example("4741.zsw")));
    tarvo_test::WriteFile(ConfigDir() + "zvoip.cfg", ReadFile(Example("zvoip.cfg")));
    ASSERT_EQ(Start(ReadFile(Example("e1gw-sip.conf"))), "");
    ASSERT_EQ(Received().WaitFor(0, 0, EV_PHYSICAL_LINK_UP).code, EV_PHYSICAL_LINK_UP);
    ASSERT_EQ(Received().WaitFor(1, 0, EV_PHYSICAL_LINK_UP).code, EV_PHYSICAL_LINK_UP);
    q9rRegisterAudioListener(nullptr, OnReceived);
    mProxy.reset(new gw_test::Kamailio(kProxy, "127.0.0.1"));
    ASSERT_TRUE(mProxy->Ready()) << mProxy->Log();
    mPhone = StartPhone("phone1", 5070, kPhoneTone);
    ASSERT_TRUE(mPhone);
  }
  void TearDown() override {
    q9rRegisterAudioListener(nullptr, nullptr);
    EmuBoards::TearDown();
    mPhones.clear();
    mProxy.reset();
  }

  gw_test::Baresip* StartPhone(const std::string& user, int sipPort, int tone) {
    mPhones.emplace_back(new gw_test::Baresip(user, kProxy, sipPort, tone));
    gw_test::Baresip* phone = mPhones.back().get();
    const bool ready = phone->Ready();
    EXPECT_TRUE(ready) << phone->Output() << mProxy->Log();
    return ready ? phone : nullptr;
  }

  // The first event of code on device and object from mark on.
  static Event Wait(int device, int object, int code, size_t mark) {
    return Received().WaitFor([=](const Event& e) { return e.device == device && e.object == object && e.code == code; },
                              tarvo_test::kWaitMs, mark);
  }
  // Codes of one channel's events from mark on.
  static std::vector<int> Codes(int device, int object, size_t mark) {
    std::vector<Event> all = Received().All();
    std::vector<int> out;
    for (size_t i = mark; i < all.size(); ++i)
      if (all[i].device == device && all[i].object == object) out.push_back(all[i].code);
    return out;
  }

  // The E1 end sends its tone and is heard; the two calls' audio joined on
  // the gateway board.
  void Join(const Bridge& b) {
    struct Mixer {
      int32_t track, source, index;
    } toE1 = {0, zmsChannel, b.voip}, toVoIP = {0, zmsChannel, b.e1}, tone = {0, zmsGenerator, 3};
    Q9R_COMMAND c1 = {b.e1, CM_MIXER, &toE1}, c2 = {b.voip, CM_MIXER, &toVoIP}, c3 = {b.far, CM_MIXER, &tone};
    EXPECT_EQ(q9rSendCommand(0, &c1), zsSuccess);
    EXPECT_EQ(q9rSendCommand(0, &c2), zsSuccess);
    EXPECT_EQ(q9rSendCommand(1, &c3), zsSuccess);
    int32_t ms = 8;
    Q9R_COMMAND listen = {b.far, CM_LISTEN, &ms};
    EXPECT_EQ(q9rSendCommand(1, &listen), zsSuccess);
  }

  // phone dials number at the proxy; the gateway's EV_NEW_CALL places an
  // R2 call to board 1, answered there, then the SIP call is answered.
  Bridge CallFromPhone(gw_test::Baresip& phone, const std::string& number) {
    Bridge b;
    const size_t mark = Received().Mark();
    phone.Keys("/dial sip:" + number + "@" + kProxy + "\n");
    const Event call = Received().WaitFor(
        [](const Event& e) { return e.device == 0 && e.object >= kFirstVoIP && e.code == EV_NEW_CALL; },
        tarvo_test::kWaitMs, mark);
    EXPECT_EQ(call.code, EV_NEW_CALL) << phone.Output();
    if (call.code != EV_NEW_CALL) return b;
    b.voip = call.object;
    b.e1 = 0;
    EXPECT_EQ(Send(0, b.e1, CM_MAKE_CALL, "dest_addr=1234 orig_addr=2000"), zsSuccess);
    const Event far = Received().WaitFor([](const Event& e) { return e.device == 1 && e.code == EV_NEW_CALL; },
                                         tarvo_test::kWaitMs, mark);
    EXPECT_EQ(far.code, EV_NEW_CALL);
    b.far = far.object;
    EXPECT_EQ(Send(1, b.far, CM_CONNECT), zsSuccess);
    EXPECT_EQ(Wait(0, b.e1, EV_CONNECT, mark).code, EV_CONNECT);
    EXPECT_EQ(Send(0, b.voip, CM_CONNECT), zsSuccess);
    EXPECT_EQ(Wait(0, b.voip, EV_CONNECT, mark).code, EV_CONNECT);
    Join(b);
    return b;
  }

  // Board 1's channel 0 calls the gateway board; its EV_NEW_CALL places a
  // SIP call to user at the proxy, whose answer answers the R2 call.
  Bridge CallToPhone(const std::string& user) {
    Bridge b;
    const size_t mark = Received().Mark();
    b.far = 0;
    EXPECT_EQ(Send(1, b.far, CM_MAKE_CALL, "dest_addr=2000 orig_addr=5678"), zsSuccess);
    const Event call = Received().WaitFor(
        [](const Event& e) { return e.device == 0 && e.object < kFirstVoIP && e.code == EV_NEW_CALL; },
        tarvo_test::kWaitMs, mark);
    EXPECT_EQ(call.code, EV_NEW_CALL);
    if (call.code != EV_NEW_CALL) return b;
    b.e1 = call.object;
    b.voip = kFirstVoIP;
    EXPECT_EQ(Send(0, b.voip, CM_MAKE_CALL,
                   ("dest_addr=" + user + " orig_addr=5678 network_dest_addr=" + kProxy).c_str()),
              zsSuccess);
    EXPECT_EQ(Wait(0, b.voip, EV_CONNECT, mark).code, EV_CONNECT);
    EXPECT_EQ(Send(0, b.e1, CM_CONNECT), zsSuccess);
    EXPECT_EQ(Wait(1, b.far, EV_CONNECT, mark).code, EV_CONNECT);
    Join(b);
    return b;
  }

  // Each channel of the bridge still in a call is hung up; all three free.
  void Hangup(const Bridge& b, size_t mark) {
    Send(1, b.far, CM_STOP_LISTEN);
    Send(1, b.far, CM_DISCONNECT);
    EXPECT_EQ(Wait(0, b.e1, EV_DISCONNECT, mark).code, EV_DISCONNECT);
    Send(0, b.e1, CM_DISCONNECT);
    Send(0, b.voip, CM_DISCONNECT);
    for (const auto& [device, object] : {std::pair<int, int>{0, b.voip}, {0, b.e1}, {1, b.far}})
      EXPECT_EQ(Wait(device, object, EV_CHANNEL_FREE, mark).code, EV_CHANNEL_FREE) << device << " " << object;
  }

  // Whether the phone plays f (within the generous deadline), from what
  // it plays from now on.
  bool PhoneHears(gw_test::Baresip& phone, double f) {
    phone.Speaker().Take();
    std::vector<int16_t> heard;
    return WaitUntil([&] {
      const std::vector<int16_t> more = phone.Speaker().Take();
      heard.insert(heard.end(), more.begin(), more.end());
      return HasTone(heard, f);
    });
  }
  // Whether the phone plays silence long enough to have emptied its
  // receive buffer (400 ms at most), from what it plays from now on.
  bool PhoneSilent(gw_test::Baresip& phone) {
    phone.Speaker().Take();
    std::vector<int16_t> heard;
    return WaitUntil([&] {
      const std::vector<int16_t> more = phone.Speaker().Take();
      heard.insert(heard.end(), more.begin(), more.end());
      return HasSilence(heard, 15);
    });
  }
  // The same for board 1's channel.
  bool FarHears(int channel, double f) {
    TakeHeard(channel);
    std::vector<int16_t> heard;
    return WaitUntil([&] {
      const std::vector<int16_t> more = TakeHeard(channel);
      heard.insert(heard.end(), more.begin(), more.end());
      return HasTone(heard, f);
    });
  }

  std::unique_ptr<gw_test::Kamailio> mProxy;
  std::vector<std::unique_ptr<gw_test::Baresip>> mPhones;
  gw_test::Baresip* mPhone = nullptr;
};

// The phone calls the E1 end and hangs up; the E1 end calls the phone and
// hangs up. Each way both ends hear the other.
TEST_F(PhoneCalls, CallsEachWayThroughTheProxy) {
  size_t mark = Received().Mark();
  size_t out = mPhone->Mark();
  Bridge in = CallFromPhone(*mPhone, "2000");
  ASSERT_GE(in.far, 0);
  EXPECT_TRUE(PhoneHears(*mPhone, kE1Tone));
  EXPECT_TRUE(FarHears(in.far, kPhoneTone));
  mPhone->Keys("b");
  EXPECT_EQ(Wait(0, in.voip, EV_DISCONNECT, mark).code, EV_DISCONNECT);
  EXPECT_EQ(Wait(0, in.voip, EV_CHANNEL_FREE, mark).code, EV_CHANNEL_FREE);
  Send(1, in.far, CM_STOP_LISTEN);
  Send(0, in.e1, CM_DISCONNECT);
  EXPECT_EQ(Wait(1, in.far, EV_DISCONNECT, mark).code, EV_DISCONNECT);
  Send(1, in.far, CM_DISCONNECT);
  EXPECT_EQ(Wait(1, in.far, EV_CHANNEL_FREE, mark).code, EV_CHANNEL_FREE);
  EXPECT_EQ(Wait(0, in.e1, EV_CHANNEL_FREE, mark).code, EV_CHANNEL_FREE);
  EXPECT_EQ(Codes(0, in.voip, mark), (std::vector<int>{EV_NEW_CALL, EV_CONNECT, EV_DISCONNECT, EV_CHANNEL_FREE}));
  EXPECT_TRUE(mPhone->WaitFor("terminated", out));

  mark = Received().Mark();
  out = mPhone->Mark();
  Bridge to = CallToPhone("phone1");
  ASSERT_GE(to.e1, 0);
  EXPECT_TRUE(mPhone->WaitFor("Call established", out)) << mPhone->Output().substr(out);
  EXPECT_TRUE(PhoneHears(*mPhone, kE1Tone));
  EXPECT_TRUE(FarHears(to.far, kPhoneTone));
  Hangup(to, mark);
  EXPECT_TRUE(mPhone->WaitFor("terminated", out));
  EXPECT_EQ(Codes(0, to.voip, mark), (std::vector<int>{EV_CALL_SUCCESS, EV_CONNECT, EV_CHANNEL_FREE}));
  // Both calls went through the proxy.
  const std::string log = mProxy->Log();
  EXPECT_NE(log.find("request INVITE sip:2000@127.0.0.3 from 127.0.0.1:5070"), std::string::npos) << log;
  EXPECT_NE(log.find("request INVITE sip:phone1@127.0.0.3 from 127.0.0.1:5060"), std::string::npos) << log;
}

// The phone holds the call (re-INVITE with a=sendonly) and resumes it: the
// application learns each once; the phone's speaker goes silent while
// held (the gateway sends nothing) and plays the E1 end again after the
// resumption.
TEST_F(PhoneCalls, HoldAndResumeFromThePhone) {
  const size_t mark = Received().Mark();
  Bridge b = CallFromPhone(*mPhone, "2000");
  ASSERT_GE(b.far, 0);
  EXPECT_TRUE(PhoneHears(*mPhone, kE1Tone));
  const size_t held = Received().Mark();
  mPhone->Keys("x");
  EXPECT_EQ(Wait(0, b.voip, EV_CALL_HOLD_START, held).code, EV_CALL_HOLD_START) << mProxy->Log();
  EXPECT_TRUE(PhoneSilent(*mPhone));
  const size_t resumed = Received().Mark();
  mPhone->Keys("X");
  EXPECT_EQ(Wait(0, b.voip, EV_CALL_HOLD_STOP, resumed).code, EV_CALL_HOLD_STOP);
  EXPECT_TRUE(PhoneHears(*mPhone, kE1Tone));
  EXPECT_TRUE(FarHears(b.far, kPhoneTone));
  Hangup(b, mark);
  EXPECT_EQ(Codes(0, b.voip, held), (std::vector<int>{EV_CALL_HOLD_START, EV_CALL_HOLD_STOP, EV_CHANNEL_FREE}));
}

// The E1 end calls phone1, which transfers the call to phone2 (REFER): the
// call goes on with phone2 (EV_CALL_HOLD_STOP, no new call), phone1's call
// ends once the gateway's NOTIFY reached it through the proxy, and the
// two ends hear each other.
TEST_F(PhoneCalls, BlindTransferThroughTheProxy) {
  gw_test::Baresip* second = StartPhone("phone2", 5080, kSecondPhoneTone);
  ASSERT_TRUE(second);
  const size_t mark = Received().Mark();
  Bridge b = CallToPhone("phone1");
  ASSERT_GE(b.e1, 0);
  EXPECT_TRUE(PhoneHears(*mPhone, kE1Tone));
  const size_t transfer = Received().Mark();
  const size_t out = mPhone->Mark(), out2 = second->Mark();
  mPhone->Keys(std::string("/transfer sip:phone2@") + kProxy + "\n");
  EXPECT_EQ(Wait(0, b.voip, EV_CALL_HOLD_STOP, transfer).code, EV_CALL_HOLD_STOP) << mProxy->Log();
  EXPECT_TRUE(second->WaitFor("Call established", out2)) << second->Output().substr(out2);
  EXPECT_TRUE(mPhone->WaitFor("terminated", out)) << mPhone->Output().substr(out);
  EXPECT_TRUE(PhoneHears(*second, kE1Tone));
  EXPECT_TRUE(FarHears(b.far, kSecondPhoneTone));
  EXPECT_EQ(Codes(0, b.voip, transfer), (std::vector<int>{EV_CALL_HOLD_STOP}));
  EXPECT_EQ(Codes(0, b.e1, transfer), (std::vector<int>{}));
  Hangup(b, mark);
  EXPECT_TRUE(second->WaitFor("terminated", out2));
  // The NOTIFYs went through the proxy.
  EXPECT_NE(mProxy->Log().find("request NOTIFY"), std::string::npos);
}

// The phone sends 0-9, * and # as RFC 2833 events, each after the last
// reached the application: each arrives once, in order, the E1 end hears
// the phone's tone unbroken meanwhile (no packet played twice, none
// lost), and the call's receiver ends without a ring overflow.
TEST_F(PhoneCalls, DigitsFromThePhone) {
  const size_t mark = Received().Mark();
  Bridge b = CallFromPhone(*mPhone, "2000");
  ASSERT_GE(b.far, 0);
  EXPECT_TRUE(FarHears(b.far, kPhoneTone));
  const size_t logAt = AllLogs("gw.log").size();
  TakeHeard(b.far);
  const std::string digits = "0123456789*#";
  for (char d : digits) {
    const size_t at = Received().Mark();
    mPhone->Keys(std::string("/sndcode ") + d + "\n");
    const Event e = Received().WaitFor(
        [&](const Event& e) { return e.device == 0 && e.object == b.voip && e.code == EV_SIP_DTMF_DETECTED; },
        tarvo_test::kWaitMs, at);
    EXPECT_EQ(e.addInfo, d);
  }
  const std::vector<int16_t> heard = TakeHeard(b.far);
  const std::vector<double> powers = gw_test::TonePowers(heard, kPhoneTone, kWindow);
  const long broken = std::count_if(powers.begin(), powers.end(), [](double p) { return p < 0.8; });
  RecordProperty("windows", (int)powers.size());
  RecordProperty("broken", (int)broken);
  EXPECT_GT(powers.size(), 10u);
  EXPECT_LE(broken, (long)powers.size() / 10) << broken << " of " << powers.size();
  Hangup(b, mark);
  std::string got;
  for (const Event& e : Received().All())
    if (e.device == 0 && e.object == b.voip && e.code == EV_SIP_DTMF_DETECTED) got += (char)e.addInfo;
  EXPECT_EQ(got, digits);
  // The receiver's counters are logged when the call's media goes.
  EXPECT_TRUE(WaitUntil([&] { return AllLogs("gw.log").find("pkts rx:", logAt) != std::string::npos; }));
  const std::string log = AllLogs("gw.log").substr(logAt);
  EXPECT_EQ(log.find("mRingOverflowError"), std::string::npos) << log.substr(log.find("pkts rx:"), 600);
}

}  // namespace
