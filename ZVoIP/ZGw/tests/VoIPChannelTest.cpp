// The VoIP channels 60 to 63 of the emulated two-link E1 board of
// emu/examples/e1-voip.conf through the public API, with sipp calling
// sip:1000@127.0.0.1: the call events and commands, audio through sipp's
// RTP echo, digits by INFO and RFC 2833, application data both ways; the
// command table of a free channel, the locks, and the settings that make
// the channels locked or inactive.
#include <dlfcn.h>
#include <errno.h>
#include <gtest/gtest.h>
#include <math.h>
#include <netinet/in.h>
#include <spandsp.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "../../../media/tests/Goertzel.h"
#include "EmuBoards.h"
#include "RtpTestNet.h"
#include "SippRun.h"
#include "q9r.h"
#include "q9rcodes.h"

namespace {

using tarvo_test::Event;
using tarvo_test::ReadFile;
using tarvo_test::Received;
using tarvo_test::WriteFile;

const char kNode[] = "zpci9030_0";
const int kFirstVoIP = 60;

// The 183-byte outgoing seizure record: calling user, called user, host.
struct Seizure {
  char calling[61], called[61], host[61];
};
static_assert(sizeof(Seizure) == 183, "seizure record");
Seizure MakeSeizure(const char* calling, const char* called) {
  Seizure s = {};
  snprintf(s.calling, sizeof s.calling, "%s", calling);
  snprintf(s.called, sizeof s.called, "%s", called);
  return s;
}

// CM_SEND_SIP_DATA's record with n bytes of the repeated pattern 86 28 E4,
// whose text is "ABCD" per three bytes.
Q9R_SIP_DATA SipData(int n) {
  Q9R_SIP_DATA d = {};
  d.Size = n;
  const uint8_t pattern[3] = {0x86, 0x28, 0xE4};
  for (int i = 0; i < n && i < 248; ++i) d.Data[i] = pattern[i % 3];
  return d;
}

std::string Hex(const std::vector<uint8_t>& bytes) {
  std::string out;
  char two[3];
  for (uint8_t b : bytes) {
    snprintf(two, sizeof two, "%02X", b);
    out += two;
  }
  return out;
}

std::vector<uint8_t> Unhex(const std::string& text) {
  std::vector<uint8_t> out;
  for (size_t i = 0; i + 1 < text.size(); i += 2) out.push_back((uint8_t)strtoul(text.substr(i, 2).c_str(), nullptr, 16));
  return out;
}

// ms of a tone at f Hz, -10 dBm0, as A-law.
std::vector<uint8_t> Tone(double f, int ms) {
  std::vector<uint8_t> out;
  for (int i = 0; i < ms * 8; ++i) out.push_back(linear_to_alaw((int16_t)lround(7000 * sin(2 * M_PI * f * i / 8000.0))));
  return out;
}

class VoIPChannels : public tarvo_test::EmuBoards {
 protected:
  void SetUp() override {
    EmuBoards::SetUp();
    BoardFile(4731, ReadFile(Example("4731.zsw")));
    VoIPFile(ReadFile(Example("zvoip.cfg")));
  }
  static void VoIPFile(const std::string& text) { WriteFile(ConfigDir() + "zvoip.cfg", text); }
  std::string StartBoard() { return Start(ReadFile(Example("e1-voip.conf"))); }

  static int Command(int channel, int code, const void* params = nullptr) {
    Q9R_COMMAND c = {channel, code, const_cast<void*>(params)};
    return q9rSendCommand(0, &c);
  }
  static Q9R_CHANNEL_STATUS Status(int channel) {
    Q9R_CHANNEL_STATUS s = {-1, -1, -1, -1};
    EXPECT_EQ(q9rGetDeviceStatus(0, 4096 + channel, &s, sizeof s), zsSuccess);
    return s;
  }
  static int Stat(int channel, int index) {
    int v = -1;
    EXPECT_EQ(q9rGetChannelStats(0, channel, index, &v), zsSuccess);
    return v;
  }
  // The first event of code on a VoIP channel from mark on (any VoIP
  // channel for channel -1).
  static Event Wait(int channel, int code, size_t mark) {
    return Received().WaitFor(
        [=](const Event& e) {
          return e.device == 0 && e.code == code &&
                 (channel < 0 ? e.object >= kFirstVoIP && e.object < kFirstVoIP + 4 : e.object == channel);
        },
        tarvo_test::kWaitMs, mark);
  }
  // Codes of the VoIP channels' events from mark on.
  static std::vector<int> VoIPCodes(size_t mark) {
    std::vector<Event> all = Received().All();
    std::vector<int> out;
    for (size_t i = mark; i < all.size(); ++i)
      if (all[i].device == 0 && all[i].object >= kFirstVoIP && all[i].object < kFirstVoIP + 4)
        out.push_back(all[i].code);
    return out;
  }
  // The samples v0 played since the last take.
  std::vector<uint8_t> Capture(const char* line) {
    const std::string reply = Control(std::string("media_capture ") + kNode + " " + line);
    return reply.compare(0, 3, "ok ") == 0 ? Unhex(reply.substr(3)) : std::vector<uint8_t>();
  }
  // A 1 kHz tone into v0 heard on line (v0: the far end's echo) within
  // 30 s: a 100 ms window of it, the windows half a window apart, each
  // looked at once.
  bool ToneComesBack(const char* line = "v0") {
    Capture(line);
    if (Control(std::string("media_inject ") + kNode + " v0 " + Hex(Tone(1000, 2000))) != "ok") return false;
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    std::vector<uint8_t> heard;
    for (size_t at = 0;;) {
      std::vector<uint8_t> more = Capture(line);
      heard.insert(heard.end(), more.begin(), more.end());
      for (; at + 800 <= heard.size(); at += 400)
        if (Goertzel(std::vector<uint8_t>(heard.begin() + at, heard.begin() + at + 800), 1000) >= 0.8) return true;
      if (std::chrono::steady_clock::now() > until) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
  // sipp playing scenario calls v0 with its echo sending our RTP back:
  // answered, the tone heard back, then our data INFO (data).
  std::unique_ptr<rtp_test::Process> AnsweredSippCall(const char* scenario, const Q9R_SIP_DATA& data) {
    auto sipp = gw_test::StartSipp(gw_test::Scenario(scenario), "127.0.0.2", 5060, 1, " -mp 6000 -rtp_echo");
    EXPECT_EQ(Wait(kFirstVoIP, EV_NEW_CALL, 0).code, EV_NEW_CALL);
    EXPECT_EQ(Send(0, kFirstVoIP, CM_CONNECT), zsSuccess);
    EXPECT_EQ(Wait(kFirstVoIP, EV_CONNECT, 0).code, EV_CONNECT);
    EXPECT_TRUE(ToneComesBack());
    EXPECT_EQ(Command(kFirstVoIP, CM_SEND_SIP_DATA, &data), zsSuccess);
    return sipp;
  }
  // Blocks the board's media model filled so far.
  long Filled() {
    std::istringstream in(Control(std::string("media_counters ") + kNode));
    std::string ok;
    long filled = -1;
    in >> ok >> filled;
    return filled;
  }
};

TEST_F(VoIPChannels, SippCallAnsweredWithAudioDigitsAndDataThenTheCallersBye) {
  ASSERT_EQ(StartBoard(), "");
  rtp_test::LoCapture wire;
  auto sipp = gw_test::StartSipp(gw_test::Scenario("voip_channel.xml"), "127.0.0.2", 5060, 1,
                                 " -mp 6000 -rtp_echo");
  const Event call = Wait(kFirstVoIP, EV_NEW_CALL, 0);
  ASSERT_EQ(call.code, EV_NEW_CALL);
  EXPECT_EQ(call.params, "dest_addr=\"1000\" orig_addr=\"sipp\" network_orig_addr=\"127.0.0.2\"");
  EXPECT_EQ(Status(kFirstVoIP).CallStatus, 1);

  // Refused while the call is there.
  const Seizure seize = MakeSeizure("100", "2000");
  EXPECT_EQ(Command(kFirstVoIP, CM_VOIP_SEIZE, &seize), zsBusy);
  EXPECT_EQ(Send(0, kFirstVoIP, CM_RINGBACK, "sip_prov_resp=7"), zsInvalidParams);
  EXPECT_EQ(Send(0, kFirstVoIP, CM_RINGBACK), zsSuccess);
  EXPECT_EQ(Send(0, kFirstVoIP, CM_CONNECT), zsSuccess);
  ASSERT_EQ(Wait(kFirstVoIP, EV_CONNECT, 0).code, EV_CONNECT);

  // An INFO without a digit (no event), INFO "#", the data INFOs (the
  // 249-byte one dropped) and sipp's RFC 2833 "1".
  const Event hash = Wait(kFirstVoIP, EV_SIP_DTMF_DETECTED, 0);
  EXPECT_EQ(hash.addInfo, '#');
  const Event data = Wait(kFirstVoIP, EV_SIP_DATA, 0);
  ASSERT_EQ(data.record.size(), 252u);
  int32_t count;
  memcpy(&count, data.record.data(), 4);
  EXPECT_EQ(count, 3);
  EXPECT_EQ(std::string((const char*)data.record.data() + 4, 3), "abc");
  const Event one = Received().WaitFor(
      [](const Event& e) { return e.object == kFirstVoIP && e.code == EV_SIP_DTMF_DETECTED && e.addInfo == '1'; });
  EXPECT_EQ(one.addInfo, '1');

  // A 1 kHz tone into v0 comes back through sipp's echo onto v0's line.
  EXPECT_TRUE(ToneComesBack());

  EXPECT_EQ(Send(0, kFirstVoIP, CM_SEND_DTMF, "5"), zsSuccess);
  EXPECT_EQ(Wait(kFirstVoIP, EV_DTMF_SEND_FINISH, 0).code, EV_DTMF_SEND_FINISH);

  const Q9R_SIP_DATA tooLong = SipData(249), full = SipData(248);
  EXPECT_EQ(Command(kFirstVoIP, CM_SEND_SIP_DATA, &tooLong), zsInvalidParams);
  EXPECT_EQ(Command(kFirstVoIP, CM_SEND_SIP_DATA, &full), zsSuccess);
  EXPECT_EQ(gw_test::SippStatus(*sipp), 0);
  const Event freed = Wait(kFirstVoIP, EV_CHANNEL_FREE, 0);
  ASSERT_EQ(freed.code, EV_CHANNEL_FREE);
  // No RTP leaves once the channel is free: a mark on the wire, then 25
  // blocks of audio.
  rtp_test::Peer marker("127.0.0.5");
  marker.SendTo("mark", 9, "127.0.0.5");
  const long blocks = Filled();
  EXPECT_TRUE(WaitUntil([&] { return Filled() >= blocks + 25; }));
  wire.Stop(rtp_test::TmpPath("voip.pcap"));
  // The digits apart (sipp's echo also brings our "5" back as a digit).
  std::vector<int> codes;
  std::string digits;
  for (const Event& e : Received().All())
    if (e.device == 0 && e.object >= kFirstVoIP && e.object < kFirstVoIP + 4) {
      if (e.code == EV_SIP_DTMF_DETECTED) digits += (char)e.addInfo;
      else codes.push_back(e.code);
    }
  EXPECT_EQ(codes, (std::vector<int>{EV_NEW_CALL, EV_CONNECT, EV_SIP_DATA, EV_DTMF_SEND_FINISH, EV_DISCONNECT,
                                     EV_CHANNEL_FREE}));
  EXPECT_EQ(digits.substr(0, 2), "#1");
  EXPECT_NE(AllLogs("call_control.log").find("SIP INFO data of 249 bytes dropped"), std::string::npos);
  EXPECT_EQ(Status(kFirstVoIP).CallStatus, 0);

  // The gateway's RTP to sipp: consecutive sequence numbers, the event 5,
  // and nothing after the mark.
  const std::string rtp = rtp_test::Shell("tshark -r " + rtp_test::TmpPath("voip.pcap") +
                                          " -d udp.port==6000,rtp -T fields -E separator='|' -e ip.src -e udp.dstport"
                                          " -e rtp.seq -e rtp.p_type -e rtpevent.event_id 2>/dev/null");
  std::istringstream lines(rtp);
  std::string line;
  int packets = 0, gaps = 0, last = -1, events5 = 0, afterMark = 0;
  bool marked = false;
  while (std::getline(lines, line)) {
    std::vector<std::string> f;
    std::stringstream fields(line);
    for (std::string v; std::getline(fields, v, '|');) f.push_back(v);
    f.resize(5);
    if (f[0] == "127.0.0.5") marked = true;
    if (f[0] != "127.0.0.1" || f[1] != "6000" || f[2].empty()) continue;
    if (marked) ++afterMark;
    // Audio and telephone events share the sequence numbers.
    const int seq = atoi(f[2].c_str());
    if (last >= 0 && seq != ((last + 1) & 0xFFFF)) ++gaps;
    last = seq;
    packets += f[3] == "8";
    if (f[3] == "101" && f[4] == "5") ++events5;
  }
  EXPECT_GT(packets, 10);
  EXPECT_EQ(gaps, 0);
  EXPECT_GT(events5, 0);
  EXPECT_TRUE(marked);
  EXPECT_EQ(afterMark, 0);

  void* gw = dlopen("zgw.so", RTLD_NOW | RTLD_NOLOAD);
  ASSERT_TRUE(gw);
  ((void (*)())dlsym(gw, "gwDumpStat"))();
  dlclose(gw);
  EXPECT_NE(AllLogs("gw.log").find("# CALLS:         0"), std::string::npos);
}

TEST_F(VoIPChannels, CommandsOfFreeAndLockedChannels) {
  ASSERT_EQ(StartBoard(), "");
  const Seizure good = MakeSeizure("100", "2000"), noCalling = MakeSeizure("", "2000"),
                noCalled = MakeSeizure("100", "");
  const Q9R_SIP_DATA tooLong = SipData(249), three = SipData(3);
  const int32_t forward[2] = {0, 61};
  struct Row {
    int channel, code;
    const void* params;
    int result;
  } rows[] = {
      {60, CM_CONNECT, nullptr, zsInvalidState},
      {60, CM_DISCONNECT, nullptr, zsInvalidState},
      {60, CM_RINGBACK, nullptr, zsInvalidState},
      {60, CM_SEIZE, nullptr, zsNotAvailable},
      {60, CM_SYNC_SEIZE, nullptr, zsNotAvailable},
      {60, CM_SET_FORWARD_CHANNEL, forward, zsNotAvailable},
      {60, CM_VOIP_SEIZE, nullptr, zsFail},
      {60, CM_VOIP_SEIZE, &noCalling, zsInvalidParams},
      {60, CM_VOIP_SEIZE, &noCalled, zsInvalidParams},
      {60, CM_MAKE_CALL, "orig_addr=100", zsInvalidParams},
      {60, CM_MAKE_CALL, "orig_addr=100 dest_addr=\"\" sip_to=\"\"", zsInvalidParams},
      {60, CM_SEND_SIP_DATA, nullptr, zsInvalidParams},
      {60, CM_SEND_SIP_DATA, &tooLong, zsInvalidParams},
      {0, CM_SEND_SIP_DATA, &three, zsFail},  // an R2 channel
      {0, CM_VOIP_SEIZE, &good, zsFail},
      {61, CM_LOCK_OUTGOING, nullptr, zsSuccess},
      {61, CM_VOIP_SEIZE, &good, zsLocked},
      {61, CM_MAKE_CALL, "orig_addr=100 dest_addr=2000", zsLocked},
  };
  const size_t mark = Received().Mark();
  for (const Row& r : rows)
    EXPECT_EQ(Command(r.channel, r.code, r.params), r.result) << r.channel << " " << r.code;
  // None of them reached the gateway: no event came of them (checked after
  // the seizure below, which does give events).
  EXPECT_EQ(Status(61).AddInfo, 0x10);
  EXPECT_EQ(Command(61, CM_LOCK_INCOMING), zsSuccess);
  EXPECT_EQ(Status(61).AddInfo, 0x50);
  EXPECT_EQ(Command(61, CM_UNLOCK_OUTGOING), zsSuccess);
  EXPECT_EQ(Status(61).AddInfo, 0x40);
  EXPECT_EQ(Command(61, CM_UNLOCK_INCOMING), zsSuccess);
  EXPECT_EQ(Status(61).AddInfo, 0);
  EXPECT_EQ(Status(60).AddInfo, 0);

  // With dest_addr empty the called user is sip_to. Without a host and
  // without a configured proxy the INVITE cannot go: the seizure fails with
  // 400, which the channel counts under statistic 14.
  EXPECT_EQ(Stat(62, 14), 0);
  EXPECT_EQ(Send(0, 62, CM_MAKE_CALL, "orig_addr=100 dest_addr=\"\" sip_to=2000"), zsSuccess);
  const Event fail = Wait(62, EV_CALL_FAIL, mark);
  EXPECT_EQ(fail.addInfo, 400);
  EXPECT_EQ(Wait(62, EV_CHANNEL_FREE, mark).code, EV_CHANNEL_FREE);
  EXPECT_EQ(Stat(62, 14), 1);
  EXPECT_EQ(Status(62).CallStatus, 0);
  EXPECT_EQ(VoIPCodes(mark), (std::vector<int>{EV_CALL_FAIL, EV_CHANNEL_FREE}));
}

// sipp calls that end before an answer: every channel locked (503, no
// event), a refusal through CM_RINGBACK (480 until the late ACK), a CANCEL
// while ringing (487), the last with the seizure record of global
// parameter 3.
TEST_F(VoIPChannels, SippCallsRefusedOrCancelled) {
  ASSERT_EQ(StartBoard(), "");
  struct Row {
    const char* name;
    int status;  // refusal.xml's, or 0 for cancel.xml
    bool locked, compat;
    std::vector<int> codes;
  } rows[] = {
      {"locked", 503, true, false, {}},
      {"refused", 480, false, false, {EV_NEW_CALL, EV_CHANNEL_FREE}},
      {"cancelled", 0, false, true, {EV_VOIP_SEIZURE, EV_CALL_FAIL, EV_CHANNEL_FREE}},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    for (int c = kFirstVoIP; c < kFirstVoIP + 4; ++c)
      ASSERT_EQ(Command(c, r.locked ? CM_LOCK_INCOMING : CM_UNLOCK_INCOMING), zsSuccess);
    ASSERT_EQ(q9rSetGlobalParam(3, r.compat ? 1 : 0), zsSuccess);
    const size_t mark = Received().Mark();
    const std::string path =
        r.status ? gw_test::FilledScenario("refusal.xml", std::string(r.name) + ".xml",
                                           {{"@PORT@", "[media_port]"}, {"@CODEC@", "8"}, {"@CODECNAME@", "PCMA"},
                                            {"@STATUS@", std::to_string(r.status)}})
                 : gw_test::Scenario("cancel.xml");
    auto sipp = gw_test::StartSipp(path, "127.0.0.2", 5060);
    int channel = -1;
    if (!r.codes.empty()) {
      const Event seized = Wait(-1, r.codes[0], mark);
      ASSERT_EQ(seized.code, r.codes[0]);
      channel = seized.object;
      if (r.compat) {
        ASSERT_EQ(seized.record.size(), 183u);
        EXPECT_STREQ((const char*)seized.record.data(), "1000");
        EXPECT_STREQ((const char*)seized.record.data() + 61, "sipp");
        EXPECT_STREQ((const char*)seized.record.data() + 122, "127.0.0.2");
      }
      EXPECT_EQ(Send(0, channel, CM_RINGBACK, r.status ? "sip_prov_resp=6" : nullptr), zsSuccess);
    }
    EXPECT_EQ(gw_test::SippStatus(*sipp), 0);
    if (channel >= 0) {
      ASSERT_EQ(Wait(channel, EV_CHANNEL_FREE, mark).code, EV_CHANNEL_FREE);
      if (!r.status) {
        EXPECT_EQ(Wait(channel, EV_CALL_FAIL, mark).addInfo, 487);
        EXPECT_EQ(Stat(channel, 14), 1);
      }
    }
    EXPECT_EQ(VoIPCodes(mark), r.codes);
  }
  for (int c = kFirstVoIP; c < kFirstVoIP + 4; ++c) EXPECT_EQ(Status(c).AddInfo, 0) << c;
}

TEST_F(VoIPChannels, StartedLockedForIncomingCalls) {
  VoIPFile(ReadFile(Example("zvoip.cfg")) + "IniciaBloqueado=true\n");
  ASSERT_EQ(StartBoard(), "");
  for (int c = kFirstVoIP; c < kFirstVoIP + 4; ++c) {
    EXPECT_EQ(Status(c).AddInfo, 0x40) << c;
    EXPECT_EQ(Status(c).CallStatus, 0) << c;
  }
  EXPECT_EQ(Command(kFirstVoIP, CM_UNLOCK_INCOMING), zsSuccess);
  EXPECT_EQ(Status(kFirstVoIP).AddInfo, 0);
}

TEST_F(VoIPChannels, VoIPOffGivesInactiveChannels) {
  ASSERT_EQ(q9rSetGlobalParam(5, 1), zsSuccess);
  ASSERT_EQ(StartBoard(), "");
  for (int c = kFirstVoIP; c < kFirstVoIP + 4; ++c) {
    const Q9R_CHANNEL_STATUS s = Status(c);
    EXPECT_EQ(s.CallStatus, 4) << c;
    EXPECT_EQ(s.AddInfo, 0) << c;
    EXPECT_EQ(s.EnabledFeatures, 0) << c;
    // The device answers for its inactive channels.
    for (int code : {CM_CONNECT, CM_DISCONNECT, CM_RINGBACK})
      EXPECT_EQ(Command(c, code), zsInvalidState) << c << " " << code;
    EXPECT_EQ(Send(0, c, CM_MAKE_CALL, "orig_addr=100 dest_addr=2000"), zsInvalidState) << c;
  }
  EXPECT_NE(ApiLog().find("Dev[0]-Chan[63] Application sent command (0x0D) in a disabled channel"), std::string::npos);
  EXPECT_EQ(Status(0).CallStatus, 0);
}

}  // namespace

namespace {

// The first message the gateway sent starting with start, from the "gw"
// log text; "" when none.
std::string SentMessage(const std::string& log, const std::string& start) {
  const size_t at = log.find("] \n" + start);
  if (at == std::string::npos) return "";
  const std::string rest = log.substr(at + 3);
  // Up to the next log line ("I|12:...").
  for (size_t n = rest.find('\n'); n != std::string::npos; n = rest.find('\n', n + 1))
    if (n + 3 < rest.size() && isupper((unsigned char)rest[n + 1]) && rest[n + 2] == '|' && isdigit((unsigned char)rest[n + 3]))
      return rest.substr(0, n + 1);
  return rest;
}

// The header line of text that starts with prefix, "" when none.
std::string Line(const std::string& text, const std::string& prefix) {
  const size_t at = text.find("\n" + prefix);
  if (at == std::string::npos) return "";
  const size_t end = text.find_first_of("\r\n", at + 1);
  return text.substr(at + 1, end == std::string::npos ? std::string::npos : end - at - 1);
}

bool IsHex(const std::string& text) {
  return !text.empty() && text.find_first_not_of("0123456789abcdef") == std::string::npos;
}

}  // namespace

// Calls placed on v0 to sipp at 127.0.0.2 (and a redirect target at
// 127.0.0.3): answered with audio both ways and hung up by us, busy, three
// redirects, a challenge answered once (sipp checks the digest), a 200 with RTP port 0, a host that
// is none; no password in any log.
TEST_F(VoIPChannels, PlacedCallsToSipp) {
  ASSERT_EQ(StartBoard(), "");
  // Credentials of 1000 for any domain.
  const size_t registered = Received().All().size();
  ASSERT_EQ(Send(0, 0, CM_SIP_REGISTER, "user=1000 password=s3cret!"), zsSuccess);
  const Event report = Received().WaitFor([](const Event& e) { return e.code == EV_SIP_REGISTER_INFO; },
                                          tarvo_test::kWaitMs, registered);
  EXPECT_EQ(report.addInfo, 200);
  auto uas = gw_test::StartListeningSipp(gw_test::Scenario("outgoing.xml"), "127.0.0.2", 5060, 5, " -mp 6000 -rtp_echo");
  auto redirect = gw_test::StartListeningSipp(gw_test::Scenario("redirect.xml"), "127.0.0.3", 5060, 2);
  const size_t logAt = AllLogs("gw.log").size();

  // Answered.
  size_t mark = Received().All().size();
  ASSERT_EQ(Send(0, kFirstVoIP, CM_MAKE_CALL, "dest_addr=2000 orig_addr=1000 network_dest_addr=127.0.0.2"), zsSuccess);
  ASSERT_EQ(Wait(kFirstVoIP, EV_CONNECT, mark).code, EV_CONNECT) << AllLogs("gw.log").substr(logAt, 8000);
  const std::string log = AllLogs("gw.log").substr(logAt);
  const std::string invite = SentMessage(log, "INVITE sip:2000@127.0.0.2 SIP/2.0");
  ASSERT_NE(invite, "");
  const std::string from = Line(invite, "From: "), callId = Line(invite, "Call-ID: ");
  const std::string fromStart = "From: <sip:1000@127.0.0.2:5060;user=phone>;tag=";
  EXPECT_EQ(from.compare(0, fromStart.size(), fromStart), 0) << from;
  EXPECT_TRUE(from.size() == fromStart.size() + 8 && IsHex(from.substr(fromStart.size()))) << from;
  EXPECT_TRUE(callId.size() == 9 + 32 + 10 && IsHex(callId.substr(9, 32)) && callId.substr(41) == "@127.0.0.1")
      << callId;
  for (const char* line : {"To: 2000 <sip:2000@127.0.0.2>", "CSeq: 1 INVITE", "Subject: TARVO", "Supported: replaces",
                           "Allow: INVITE, ACK, CANCEL, BYE, OPTIONS, REFER, NOTIFY, INFO",
                           "Contact: <sip:1000@127.0.0.1:5060;user=phone>", "a=sendrecv", "a=ptime:24"})
    EXPECT_EQ(Line(invite, line), line) << invite;
  EXPECT_EQ(invite.find("Contact:"), invite.rfind("Contact:"));
  EXPECT_EQ(invite.find("a=ptime"), invite.rfind("a=ptime"));
  EXPECT_EQ(VoIPCodes(mark), (std::vector<int>{EV_CALL_SUCCESS, EV_CONNECT}));
  // A tone into v0 comes back through sipp's echo.
  EXPECT_TRUE(ToneComesBack());
  EXPECT_EQ(Send(0, kFirstVoIP, CM_DISCONNECT), zsSuccess);
  ASSERT_EQ(Wait(kFirstVoIP, EV_CHANNEL_FREE, mark).code, EV_CHANNEL_FREE);

  // Refused ones: the failure's status, then the channel.
  const struct {
    const char* Params;
    int Status;
  } rows[] = {
      {"dest_addr=486 orig_addr=1000 network_dest_addr=127.0.0.2", 486},
      {"dest_addr=302 orig_addr=1000 network_dest_addr=127.0.0.2", 302},
      {"dest_addr=401 orig_addr=1000 network_dest_addr=127.0.0.2", 401},
      {"dest_addr=488 orig_addr=1000 network_dest_addr=127.0.0.2", 488},
      {"dest_addr=2000 orig_addr=1000 network_dest_addr=bad^host", 400},
  };
  for (const auto& row : rows) {
    mark = Received().All().size();
    ASSERT_EQ(Send(0, kFirstVoIP, CM_MAKE_CALL, row.Params), zsSuccess) << row.Params;
    const Event fail = Wait(kFirstVoIP, EV_CALL_FAIL, mark);
    EXPECT_EQ(fail.addInfo, row.Status) << row.Params;
    ASSERT_EQ(Wait(kFirstVoIP, EV_CHANNEL_FREE, mark).code, EV_CHANNEL_FREE) << row.Params;
    EXPECT_EQ(VoIPCodes(mark), (std::vector<int>{EV_CALL_FAIL, EV_CHANNEL_FREE})) << row.Params;
  }
  EXPECT_EQ(gw_test::SippStatus(*uas), 0);
  EXPECT_EQ(gw_test::SippStatus(*redirect), 0);
  const std::string all = AllLogs("gw.log").substr(logAt);
  EXPECT_EQ(SentMessage(all, "INVITE sip:3000@127.0.0.3").empty(), false);
  // The challenged INVITE went again once, CSeq 2, with its credentials.
  EXPECT_NE(Line(all, "CSeq: 2 INVITE"), "");
  const std::string authorization = Line(all, "Authorization: Digest username=\"1000\", realm=\"tarvo\", ");
  EXPECT_NE(authorization.find("response=\"****\""), std::string::npos) << authorization;
  for (const char* file : {"gw.log", "call_control.log"})
    EXPECT_EQ(AllLogs(file).find("s3cret!"), std::string::npos) << file;
}

// Stopped and started again in one process, each run as the first (the
// first after a start that found no board): the VoIP channels free, a call
// placed on v0 to sipp answered, audio through sipp's echo, hung up; each
// stop lets the SIP port go.
TEST_F(VoIPChannels, EachStartAfterAStopCallsAsTheFirst) {
  const char* failed = q9rStart(2, 1, 0);  // before the emulator
  EXPECT_STREQ(failed, "No Tarvo boards found.");
  q9rStop();
  for (int run = 0; run < 2; ++run) {
    SCOPED_TRACE(run);
    ASSERT_EQ(StartBoard(), "");
    for (int c = kFirstVoIP; c < kFirstVoIP + 4; ++c) EXPECT_EQ(Status(c).CallStatus, 0) << c;
    auto uas = gw_test::StartListeningSipp(gw_test::Scenario("outgoing.xml"), "127.0.0.2", 5060, 1, " -mp 6000 -rtp_echo");
    const size_t mark = Received().Mark();
    ASSERT_EQ(Send(0, kFirstVoIP, CM_MAKE_CALL, "dest_addr=2000 orig_addr=1000 network_dest_addr=127.0.0.2"), zsSuccess);
    ASSERT_EQ(Wait(kFirstVoIP, EV_CONNECT, mark).code, EV_CONNECT);
    EXPECT_TRUE(ToneComesBack());
    EXPECT_EQ(Send(0, kFirstVoIP, CM_DISCONNECT), zsSuccess);
    ASSERT_EQ(Wait(kFirstVoIP, EV_CHANNEL_FREE, mark).code, EV_CHANNEL_FREE);
    EXPECT_EQ(VoIPCodes(mark), (std::vector<int>{EV_CALL_SUCCESS, EV_CONNECT, EV_CHANNEL_FREE}));
    EXPECT_EQ(gw_test::SippStatus(*uas), 0);
    q9rStop();
    const int fd = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in addr = {};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(5060);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(bind(fd, (sockaddr*)&addr, sizeof addr), 0) << strerror(errno);
    close(fd);
  }
}

// Calls placed on v0 to sipp at 127.0.0.2 that end or are answered after a
// provisional response, with one RTP port pair for the gateway: CANCEL
// after the 180 (the channel freed at the CANCEL's 200, the 487
// acknowledged: sipp checks), the far end's BYE
// after the 100 (487), 183 with SDP then 200 (connected at the 200, audio
// through sipp's echo); while that call holds the port pair, a call on v1
// fails with 500.
TEST_F(VoIPChannels, PlacedCallsEndedOrAnsweredAfterAProvisionalResponse) {
  std::string voip = ReadFile(Example("zvoip.cfg"));
  voip.replace(voip.find("MaxRTP=12000"), 12, "MaxRTP=10002");
  VoIPFile(voip);
  ASSERT_EQ(StartBoard(), "");
  auto sipp = gw_test::StartListeningSipp(gw_test::Scenario("early.xml"), "127.0.0.2", 5060, 3, " -mp 6000 -rtp_echo");
  const size_t logAt = AllLogs("gw.log").size();

  // CANCEL after the 180: the channel goes with the CANCEL's 200.
  size_t mark = Received().All().size();
  ASSERT_EQ(Send(0, kFirstVoIP, CM_MAKE_CALL, "dest_addr=3001 orig_addr=1000 network_dest_addr=127.0.0.2"), zsSuccess);
  ASSERT_EQ(Wait(kFirstVoIP, EV_CALL_SUCCESS, mark).code, EV_CALL_SUCCESS);
  EXPECT_EQ(Send(0, kFirstVoIP, CM_DISCONNECT), zsSuccess);
  ASSERT_EQ(Wait(kFirstVoIP, EV_CHANNEL_FREE, mark).code, EV_CHANNEL_FREE);
  std::string log = AllLogs("gw.log").substr(logAt);
  const size_t cancel = log.find("] \nCANCEL sip:3001@127.0.0.2");
  ASSERT_NE(cancel, std::string::npos);
  EXPECT_NE(log.find("SIP MSG RX PROCESSED \nSIP/2.0 200 OK", cancel), std::string::npos);
  EXPECT_EQ(VoIPCodes(mark), (std::vector<int>{EV_CALL_SUCCESS, EV_CHANNEL_FREE}));

  // The far end's BYE after the 100.
  mark = Received().All().size();
  ASSERT_EQ(Send(0, kFirstVoIP, CM_MAKE_CALL, "dest_addr=3002 orig_addr=1000 network_dest_addr=127.0.0.2"), zsSuccess);
  EXPECT_EQ(Wait(kFirstVoIP, EV_CALL_FAIL, mark).addInfo, 487);
  ASSERT_EQ(Wait(kFirstVoIP, EV_CHANNEL_FREE, mark).code, EV_CHANNEL_FREE);
  EXPECT_EQ(VoIPCodes(mark), (std::vector<int>{EV_CALL_FAIL, EV_CHANNEL_FREE}));

  // 183 with SDP, then 200: connected only at the 200.
  mark = Received().All().size();
  ASSERT_EQ(Send(0, kFirstVoIP, CM_MAKE_CALL, "dest_addr=3003 orig_addr=1000 network_dest_addr=127.0.0.2"), zsSuccess);
  ASSERT_EQ(Wait(kFirstVoIP, EV_CONNECT, mark).code, EV_CONNECT);
  log = AllLogs("gw.log").substr(logAt);
  const size_t early = log.find("SIP MSG RX PROCESSED \nSIP/2.0 183");
  ASSERT_NE(early, std::string::npos);
  EXPECT_NE(log.find("SIP MSG RX PROCESSED \nSIP/2.0 200", early), std::string::npos);
  EXPECT_EQ(VoIPCodes(mark), (std::vector<int>{EV_CALL_SUCCESS, EV_CONNECT}));
  // No RTP port left for a second call.
  const size_t second = Received().All().size();
  ASSERT_EQ(Send(0, kFirstVoIP + 1, CM_MAKE_CALL, "dest_addr=2000 orig_addr=1000 network_dest_addr=127.0.0.2"),
            zsSuccess);
  EXPECT_EQ(Wait(kFirstVoIP + 1, EV_CALL_FAIL, second).addInfo, 500);
  ASSERT_EQ(Wait(kFirstVoIP + 1, EV_CHANNEL_FREE, second).code, EV_CHANNEL_FREE);
  EXPECT_TRUE(ToneComesBack());
  EXPECT_EQ(Send(0, kFirstVoIP, CM_DISCONNECT), zsSuccess);
  ASSERT_EQ(Wait(kFirstVoIP, EV_CHANNEL_FREE, mark).code, EV_CHANNEL_FREE);
  EXPECT_EQ(VoIPCodes(second), (std::vector<int>{EV_CALL_FAIL, EV_CHANNEL_FREE, EV_CHANNEL_FREE}));
  EXPECT_EQ(gw_test::SippStatus(*sipp), 0);
  EXPECT_NE(SentMessage(AllLogs("gw.log").substr(logAt), "ACK sip:3001@127.0.0.2"), "");
}

// Registrations at sipp's registrar at 127.0.0.4: the digest answer to a
// 401 with qop="auth" that sipp checks, the report with user and proxy,
// the unregistration; a wrong password 403, two challenges 401; the
// entries without message (unknown user 404, no proxy 200 then 400, twice
// at one proxy 406).
TEST_F(VoIPChannels, RegistrationsAtSipp) {
  ASSERT_EQ(StartBoard(), "");
  auto registrar = gw_test::StartListeningSipp(gw_test::Scenario("registrar.xml"), "127.0.0.4", 5060, 5);
  const struct {
    const char* Params;
    int Status;
    const char* Report;
  } rows[] = {
      {"user=1000 password=s3cret! proxy=127.0.0.4", 200, "user=\"1000\" proxy=\"127.0.0.4\""},
      {"user=1000 password=s3cret! proxy=127.0.0.4", 406, "user=\"1000\" proxy=\"127.0.0.4\""},
      {"user=1000 proxy=127.0.0.4 unregister=TRUE", 200, "user=\"1000\" proxy=\"127.0.0.4\" unregister"},
      {"user=1000 password=wrong proxy=127.0.0.4", 403, "user=\"1000\" proxy=\"127.0.0.4\""},
      {"user=1002 password=s3cret! proxy=127.0.0.4", 401, "user=\"1002\" proxy=\"127.0.0.4\""},
      // The entry went with the 401: not 406.
      {"user=1002 password=s3cret! proxy=127.0.0.4", 401, "user=\"1002\" proxy=\"127.0.0.4\""},
      {"user=3000 proxy=127.0.0.4 unregister=TRUE", 404, "user=\"3000\" proxy=\"127.0.0.4\" unregister"},
      {"user=4000 password=x", 200, "user=\"4000\" proxy=\"\""},
      {"user=4000 password=y", 400, "user=\"4000\" proxy=\"\""},
  };
  for (const auto& row : rows) {
    const size_t mark = Received().All().size();
    ASSERT_EQ(Send(0, 0, CM_SIP_REGISTER, row.Params), zsSuccess) << row.Params;
    const Event report = Received().WaitFor([](const Event& e) { return e.code == EV_SIP_REGISTER_INFO; },
                                            tarvo_test::kWaitMs, mark);
    EXPECT_EQ(report.addInfo, row.Status) << row.Params;
    EXPECT_EQ(report.device, 0) << row.Params;
    EXPECT_EQ(report.params, row.Report) << row.Params;
  }
  EXPECT_EQ(gw_test::SippStatus(*registrar), 0);
  for (const char* file : {"gw.log", "call_control.log"})
    for (const char* secret : {"s3cret!", "wrong"}) EXPECT_EQ(AllLogs(file).find(secret), std::string::npos) << file;
}

// The gateway calling itself: v0's INVITE comes back as a second call (its
// Call-ID flipped) on v1, answered; a tone crosses from v0 to v1 through
// RTP; v0 hangs up, v1 learns it and is free.
TEST_F(VoIPChannels, CallToItself) {
  ASSERT_EQ(StartBoard(), "");
  const size_t mark = Received().All().size();
  ASSERT_EQ(Send(0, kFirstVoIP, CM_MAKE_CALL, "dest_addr=2000 orig_addr=1000 network_dest_addr=127.0.0.1"), zsSuccess);
  const Event incoming = Wait(kFirstVoIP + 1, EV_NEW_CALL, mark);
  ASSERT_EQ(incoming.code, EV_NEW_CALL);
  EXPECT_EQ(incoming.params, "dest_addr=\"2000\" orig_addr=\"1000\" network_orig_addr=\"127.0.0.1\"");
  EXPECT_EQ(Send(0, kFirstVoIP + 1, CM_RINGBACK), zsSuccess);
  ASSERT_EQ(Wait(kFirstVoIP, EV_CALL_SUCCESS, mark).code, EV_CALL_SUCCESS);
  EXPECT_EQ(Send(0, kFirstVoIP + 1, CM_CONNECT), zsSuccess);
  ASSERT_EQ(Wait(kFirstVoIP, EV_CONNECT, mark).code, EV_CONNECT);
  ASSERT_EQ(Wait(kFirstVoIP + 1, EV_CONNECT, mark).code, EV_CONNECT);
  EXPECT_TRUE(ToneComesBack("v1"));
  EXPECT_EQ(Send(0, kFirstVoIP, CM_DISCONNECT), zsSuccess);
  // v1's side ends with the BYE: its channel goes without a command.
  ASSERT_EQ(Wait(kFirstVoIP + 1, EV_DISCONNECT, mark).code, EV_DISCONNECT);
  ASSERT_EQ(Wait(kFirstVoIP, EV_CHANNEL_FREE, mark).code, EV_CHANNEL_FREE);
  ASSERT_EQ(Wait(kFirstVoIP + 1, EV_CHANNEL_FREE, mark).code, EV_CHANNEL_FREE);
  EXPECT_EQ(Status(kFirstVoIP).CallStatus, 0);
  EXPECT_EQ(Status(kFirstVoIP + 1).CallStatus, 0);
}

// The normalised correlation of heard against said at a delay of lag.
double CorrelationAt(const std::vector<int16_t>& said, const std::vector<int16_t>& heard, size_t lag) {
  double xy = 0, xx = 0, yy = 0;
  for (size_t i = 0; i < said.size() && i + lag < heard.size(); ++i) {
    xy += (double)said[i] * heard[i + lag];
    xx += (double)said[i] * said[i];
    yy += (double)heard[i + lag] * heard[i + lag];
  }
  return xx > 0 && yy > 0 ? xy / sqrt(xx * yy) : 0;
}

// The median over the 250 ms windows of said of the best correlation of
// each in heard, within 30 ms of the delay of the whole (at most a
// second): a block the loaded machine drops or repeats moves the windows
// after it.
double WindowCorrelation(const std::vector<int16_t>& said, const std::vector<int16_t>& heard) {
  size_t lag = 0;
  double best = -1;
  for (size_t l = 0; l <= 8000 && l + said.size() / 2 < heard.size(); ++l) {
    const double c = CorrelationAt(said, heard, l);
    if (c > best) {
      best = c;
      lag = l;
    }
  }
  std::vector<double> windows;
  for (size_t at = 0; at + 2000 <= said.size(); at += 2000) {
    const std::vector<int16_t> window(said.begin() + (long)at, said.begin() + (long)at + 2000);
    double top = -1;
    for (size_t l = at + lag >= 240 ? at + lag - 240 : 0; l <= at + lag + 240; ++l) top = std::max(top, CorrelationAt(window, heard, l));
    windows.push_back(top);
  }
  if (windows.empty()) return -1;
  std::nth_element(windows.begin(), windows.begin() + (long)windows.size() / 2, windows.end());
  return windows[windows.size() / 2];
}

// The gateway calling itself in iLBC: both SDPs (as tshark reads them)
// carry iLBC under 98 with mode=30 and the packet size; the RTP both ways
// is 50-byte frames under 98; speech said on v0 is heard on v1.
TEST_F(VoIPChannels, CallToItselfInIlbc) {
  std::string config = ReadFile(Example("zvoip.cfg"));
  config.replace(config.find("Codecs=G711A,G711U"), 18, "Codecs=iLBC");
  VoIPFile(config);
  // espeak-ng's words as A-law at 8 kHz.
  const std::string dir = rtp_test::TmpPath("");
  rtp_test::Shell("cd " + dir + " && espeak-ng -w words.wav 'one two three four five, the gateway hears itself' && "
                  "sox words.wav -r 8000 -c 1 -t raw -e a-law words.al");
  std::vector<uint8_t> words;
  for (char c : ReadFile(dir + "words.al")) words.push_back((uint8_t)c);
  ASSERT_GT(words.size(), 8000u);
  ASSERT_EQ(StartBoard(), "");
  rtp_test::LoCapture wire;
  const size_t mark = Received().All().size();
  ASSERT_EQ(Send(0, kFirstVoIP, CM_MAKE_CALL, "dest_addr=2000 orig_addr=1000 network_dest_addr=127.0.0.1"), zsSuccess);
  ASSERT_EQ(Wait(kFirstVoIP + 1, EV_NEW_CALL, mark).code, EV_NEW_CALL);
  EXPECT_EQ(Send(0, kFirstVoIP + 1, CM_CONNECT), zsSuccess);
  ASSERT_EQ(Wait(kFirstVoIP, EV_CONNECT, mark).code, EV_CONNECT);
  ASSERT_EQ(Wait(kFirstVoIP + 1, EV_CONNECT, mark).code, EV_CONNECT);

  // The words into v0, heard on v1 until a second after their length.
  Capture("v1");
  ASSERT_EQ(Control(std::string("media_inject ") + kNode + " v0 " + Hex(words)), "ok");
  std::vector<uint8_t> heard;
  EXPECT_TRUE(WaitUntil([&] {
    const std::vector<uint8_t> more = Capture("v1");
    heard.insert(heard.end(), more.begin(), more.end());
    return heard.size() >= words.size() + 8000;
  }, 60000));
  std::vector<int16_t> said, got;
  for (uint8_t a : words) said.push_back(alaw_to_linear(a));
  for (uint8_t a : heard) got.push_back(alaw_to_linear(a));
  const double correlation = WindowCorrelation(said, got);
  RecordProperty("correlation", std::to_string(correlation));
  EXPECT_GT(correlation, 0.7);  // 0.83 measured

  EXPECT_EQ(Send(0, kFirstVoIP, CM_DISCONNECT), zsSuccess);
  ASSERT_EQ(Wait(kFirstVoIP, EV_CHANNEL_FREE, mark).code, EV_CHANNEL_FREE);
  ASSERT_EQ(Wait(kFirstVoIP + 1, EV_CHANNEL_FREE, mark).code, EV_CHANNEL_FREE);
  wire.Stop(rtp_test::TmpPath("ilbc.pcap"));

  // The offer and the answer as tshark decodes them (the fmtp's format is
  // listed after the media's).
  const std::string read = "tshark -r " + rtp_test::TmpPath("ilbc.pcap") + " ";
  const std::string sdp = rtp_test::Shell(read + "-Y sdp -T fields -E separator='|' -e sip.Method -e sip.Status-Code "
                                                 "-e sdp.media.format -e sdp.mime.type -e sdp.media_attr "
                                                 "2>/dev/null");
  EXPECT_EQ("INVITE||DynamicRTP-Type-98,DynamicRTP-Type-100,98,100,98|iLBC,telephone-event|rtpmap:98 iLBC/8000,"
            "rtpmap:100 telephone-event/8000,ptime:24,fmtp:98 mode=30,sendrecv\n"
            "|200|DynamicRTP-Type-98,DynamicRTP-Type-100,98,100,98|iLBC,telephone-event|rtpmap:98 iLBC/8000,"
            "rtpmap:100 telephone-event/8000,ptime:24,fmtp:98 mode=30,sendrecv\n",
            sdp);
  // The audio both ways: 50-byte iLBC frames under 98, 240 samples apart.
  const std::string rtp = rtp_test::Shell(read + "-d udp.port==10000,rtp -d udp.port==10002,rtp -Y rtp "
                                                 "-T fields -E separator='|' -e udp.dstport -e rtp.p_type "
                                                 "-e udp.length 2>/dev/null");
  std::istringstream lines(rtp);
  std::map<std::string, int> packets;
  for (std::string line; std::getline(lines, line);) ++packets[line];
  EXPECT_EQ(2u, packets.size()) << rtp;
  EXPECT_GT(packets["10000|98|70"], 30);
  EXPECT_GT(packets["10002|98|70"], 30);
}

// sipp offering iLBC under 97 in its 20 ms mode: answered under 97 with
// mode=30 (sipp checks the answer), the tone back through sipp's echo of
// our 50-byte frames.
TEST_F(VoIPChannels, SippOfferingIlbcMode20IsAnswered30) {
  std::string config = ReadFile(Example("zvoip.cfg"));
  config.replace(config.find("Codecs=G711A,G711U"), 18, "Codecs=G711A,iLBC");
  VoIPFile(config);
  ASSERT_EQ(StartBoard(), "");
  auto sipp = gw_test::StartSipp(gw_test::Scenario("ilbc_mode20.xml"), "127.0.0.2", 5060, 1, " -mp 6000 -rtp_echo");
  ASSERT_EQ(Wait(kFirstVoIP, EV_NEW_CALL, 0).code, EV_NEW_CALL);
  EXPECT_EQ(Send(0, kFirstVoIP, CM_CONNECT), zsSuccess);
  ASSERT_EQ(Wait(kFirstVoIP, EV_CONNECT, 0).code, EV_CONNECT);
  EXPECT_TRUE(ToneComesBack());
  EXPECT_EQ(gw_test::SippStatus(*sipp), 0);
  ASSERT_EQ(Wait(kFirstVoIP, EV_CHANNEL_FREE, 0).code, EV_CHANNEL_FREE);
}

// A placed call to UAS 1 (sipp at 127.0.0.2) that UAS 1 transfers by
// REFER to UAS 2 (sipp at 127.0.0.4) once the application's data INFO
// arrives: the channel goes on with UAS 2 (EV_CALL_HOLD_STOP, not a new
// EV_CONNECT), the tone comes back through UAS 2's echo; the NOTIFYs are
// checked by UAS 1, the follow-up INVITE's Referred-By by UAS 2.
TEST_F(VoIPChannels, TransferByReferToSipp) {
  ASSERT_EQ(StartBoard(), "");
  auto uas1 = gw_test::StartListeningSipp(gw_test::Scenario("transferor.xml"), "127.0.0.2", 5060, 1, " -mp 6000 -rtp_echo");
  auto uas2 = gw_test::StartListeningSipp(gw_test::Scenario("transfer_target.xml"), "127.0.0.4", 5060, 1,
                                 " -mp 6100 -rtp_echo");
  const size_t mark = Received().All().size();
  ASSERT_EQ(Send(0, kFirstVoIP, CM_MAKE_CALL, "dest_addr=2000 orig_addr=1000 network_dest_addr=127.0.0.2"), zsSuccess);
  ASSERT_EQ(Wait(kFirstVoIP, EV_CONNECT, mark).code, EV_CONNECT);
  EXPECT_TRUE(ToneComesBack());
  const size_t transfer = Received().All().size();
  const Q9R_SIP_DATA data = SipData(3);
  ASSERT_EQ(Command(kFirstVoIP, CM_SEND_SIP_DATA, &data), zsSuccess);
  ASSERT_EQ(Wait(kFirstVoIP, EV_CALL_HOLD_STOP, transfer).code, EV_CALL_HOLD_STOP);
  EXPECT_TRUE(ToneComesBack());
  EXPECT_EQ(gw_test::SippStatus(*uas1), 0);
  EXPECT_EQ(Send(0, kFirstVoIP, CM_DISCONNECT), zsSuccess);
  EXPECT_EQ(gw_test::SippStatus(*uas2), 0);
  ASSERT_EQ(Wait(kFirstVoIP, EV_CHANNEL_FREE, transfer).code, EV_CHANNEL_FREE);
  EXPECT_EQ(VoIPCodes(transfer), (std::vector<int>{EV_CALL_HOLD_STOP, EV_CHANNEL_FREE}));
}

namespace {

// The gateway's 200s to INVITEs in the "gw" log text, in order.
std::vector<std::string> SentInviteOks(const std::string& log) {
  std::vector<std::string> out;
  for (size_t at = 0; (at = log.find("SIP MSG TX TO [", at)) != std::string::npos; ++at) {
    const std::string message = SentMessage(log.substr(at), "SIP/2.0 200 OK");
    if (log.compare(log.find("] \n", at) + 3, 14, "SIP/2.0 200 OK") == 0 && message.find(" INVITE\r") != std::string::npos)
      out.push_back(message);
  }
  return out;
}

using gw_test::Occurrences;

}  // namespace

// sipp answers a call placed on v0 and holds and resumes it by re-INVITE
// (scenarios/hold.xml checks the directions and the Supported option of
// the answers): held by c=0.0.0.0 and by sendonly at its own address, a
// second hold offer while held (the same again, then inactive) answered as
// unchanged; the hold events once each, the RTP ports of the answers, one
// "ptime" in each, audio again after the resumption answered in the ACK,
// and the end by an offer without a common codec.
TEST_F(VoIPChannels, HoldAndResumptionByReInvite) {
  ASSERT_EQ(StartBoard(), "");
  auto uas = gw_test::StartListeningSipp(gw_test::Scenario("hold.xml"), "127.0.0.2", 5060, 1, " -mp 6000 -rtp_echo");
  const size_t logAt = AllLogs("gw.log").size();
  const size_t mark = Received().All().size();
  ASSERT_EQ(Send(0, kFirstVoIP, CM_MAKE_CALL, "dest_addr=2000 orig_addr=1000 network_dest_addr=127.0.0.2"), zsSuccess);
  ASSERT_EQ(Wait(kFirstVoIP, EV_CONNECT, mark).code, EV_CONNECT);
  auto stops = [&] {
    const std::vector<int> codes = VoIPCodes(mark);
    return std::count(codes.begin(), codes.end(), EV_CALL_HOLD_STOP);
  };
  ASSERT_TRUE(WaitUntil([&] { return stops() == 3; }, 60000)) << AllLogs("gw.log").substr(logAt, 20000);
  // The offer of the 200 was answered in the ACK: sipp's echo is heard.
  EXPECT_TRUE(ToneComesBack());
  const Q9R_SIP_DATA data = SipData(3);
  EXPECT_EQ(Command(kFirstVoIP, CM_SEND_SIP_DATA, &data), zsSuccess);
  const Event fail = Wait(kFirstVoIP, EV_CALL_FAIL, mark);
  EXPECT_EQ(fail.addInfo, 500);
  ASSERT_EQ(Wait(kFirstVoIP, EV_CHANNEL_FREE, mark).code, EV_CHANNEL_FREE);
  EXPECT_EQ(gw_test::SippStatus(*uas), 0);
  // hold, held again (nothing), resumed, unchanged (nothing), sendonly
  // (hold), inactive (nothing), sendrecv (resumed), no SDP (hold), no SDP
  // (resumed), no codec.
  EXPECT_EQ(VoIPCodes(mark), (std::vector<int>{EV_CONNECT, EV_CALL_HOLD_START, EV_CALL_HOLD_STOP, EV_CALL_HOLD_START,
                                               EV_CALL_HOLD_STOP, EV_CALL_HOLD_START, EV_CALL_HOLD_STOP, EV_CALL_FAIL,
                                               EV_CHANNEL_FREE}));

  // Our 200s: one per re-INVITE but the last.
  const std::vector<std::string> oks = SentInviteOks(AllLogs("gw.log").substr(logAt));
  ASSERT_EQ(oks.size(), 9u);
  const struct {
    const char* Kind;
    bool Sdp, Unchanged;
  } kinds[] = {{"hold", true, false},      {"held again", true, true}, {"resumed", true, false},
               {"unchanged", true, true},  {"sendonly", true, false},  {"inactive", true, true},
               {"sendrecv", true, false},  {"no SDP", false, false},   {"offer", true, false}};
  std::vector<std::string> ports;
  for (size_t i = 0; i < oks.size(); ++i) {
    const bool sdp = kinds[i].Sdp;
    EXPECT_EQ(Occurrences(oks[i], "a=ptime"), sdp ? 1 : 0) << kinds[i].Kind << "\n" << oks[i];
    EXPECT_EQ(Occurrences(oks[i], "\na=sendrecv") + Occurrences(oks[i], "\na=recvonly") + Occurrences(oks[i], "\na=sendonly") +
                  Occurrences(oks[i], "\na=inactive"),
              sdp ? 1 : 0)
        << kinds[i].Kind;
    EXPECT_EQ(Occurrences(oks[i], "Supported: replaces, timer"), kinds[i].Unchanged ? 1 : 0) << kinds[i].Kind;
    ports.push_back(Line(oks[i], "m=audio "));
  }
  // The same RTP port in an unchanged answer, a new media session (RTP
  // port) for every other answer.
  for (size_t i = 1; i < oks.size(); ++i) {
    if (!kinds[i].Sdp) {
      EXPECT_EQ(ports[i], "");
    } else if (kinds[i].Unchanged) {
      EXPECT_EQ(ports[i], ports[i - 1]) << kinds[i].Kind;
    } else {
      EXPECT_NE(ports[i], ports[kinds[i - 1].Sdp ? i - 1 : i - 2]) << kinds[i].Kind;
    }
  }
}

namespace {

// Lines of the "gw" logs after at that contain text.
int LogLines(const std::string& all, size_t at, const std::string& text) {
  std::istringstream in(at < all.size() ? all.substr(at) : std::string());
  int n = 0;
  for (std::string line; std::getline(in, line);) n += line.find(text) != std::string::npos;
  return n;
}

// An FXO board with VoIP channels (type 5): four lines, then four VoIP
// channels (4 to 7), the lines v0 to v3 of its one DSP's media model.
std::string FxoVoIPBoard() {
  return "[board]\nnode = zpci9030 0\nbus = 3\nslot = 1\nchip = 9030\nserial = 4731\nyear = 26\ntype = 5\n"
         "subtype = 0\nrecord_version = 1\nboard_version = 3\nchannels = 4\nresources = 4\nvoip = 4\n"
         "register = 0x30 0x00000010\nregister = 0x50 0x00000000\nregister = 0x54 0x00000000\n"
         "pci_register = 0x48 0x00000000\ndsps = 1\nmedia = 16 64\n";
}

}  // namespace

// sipp calls v0 (its echo sends the gateway's RTP back), then sends, with
// the call's Call-ID but another tag, a BYE, a re-INVITE moving the RTP to
// 127.0.0.7, an INFO with the digit 5 and a REFER, each answered 481
// (sipp checks), and a 481 and a 408 of another branch than ours: the call
// goes on untouched, the tone still comes back, no event of any of them,
// our data reaches sipp; sipp's BYE ends the call.
TEST_F(VoIPChannels, SippRequestsOfAnotherDialogAnswered481) {
  ASSERT_EQ(StartBoard(), "");
  const size_t logAt = AllLogs("gw.log").size();
  const Q9R_SIP_DATA data = SipData(3);
  auto sipp = AnsweredSippCall("forged.xml", data);
  // The BYE, re-INVITE, its ACK, INFO and REFER; the two responses.
  EXPECT_TRUE(WaitUntil([&] {
    const std::string all = AllLogs("gw.log");
    return LogLines(all, logAt, "names no dialog of ours") == 5 && LogLines(all, logAt, "matches no request of call") == 2;
  })) << AllLogs("gw.log").substr(logAt);
  EXPECT_TRUE(ToneComesBack());
  ASSERT_EQ(Command(kFirstVoIP, CM_SEND_SIP_DATA, &data), zsSuccess);
  EXPECT_EQ(gw_test::SippStatus(*sipp), 0);
  ASSERT_EQ(Wait(kFirstVoIP, EV_CHANNEL_FREE, 0).code, EV_CHANNEL_FREE);
  EXPECT_EQ(VoIPCodes(0), (std::vector<int>{EV_NEW_CALL, EV_CONNECT, EV_DISCONNECT, EV_CHANNEL_FREE}));
}

// sipp calls v0 and holds the call (c=0.0.0.0, sendonly): answered
// recvonly, the gateway sends no RTP at all while held (none on the wire
// between two marks), and again once the call is resumed (the tone comes
// back through sipp's echo). Each step follows our data INFO.
TEST_F(VoIPChannels, HeldCallSendsNoRtpUntilResumed) {
  ASSERT_EQ(StartBoard(), "");
  rtp_test::LoCapture wire;
  const size_t logAt = AllLogs("gw.log").size();
  const Q9R_SIP_DATA data = SipData(3);
  auto sipp = AnsweredSippCall("hold_rtp.xml", data);
  ASSERT_EQ(Wait(kFirstVoIP, EV_CALL_HOLD_START, 0).code, EV_CALL_HOLD_START);
  // The hold's ACK handled: the media started as the answer says.
  ASSERT_TRUE(WaitUntil([&] { return LogLines(AllLogs("gw.log"), logAt, "CSeq: 2 ACK") >= 2; }));
  rtp_test::Peer marker("127.0.0.5");
  marker.SendTo("held", 9, "127.0.0.5");
  const long blocks = Filled();
  EXPECT_TRUE(WaitUntil([&] { return Filled() >= blocks + 100; }));
  marker.SendTo("resumed", 9, "127.0.0.5");
  ASSERT_EQ(Command(kFirstVoIP, CM_SEND_SIP_DATA, &data), zsSuccess);
  ASSERT_EQ(Wait(kFirstVoIP, EV_CALL_HOLD_STOP, 0).code, EV_CALL_HOLD_STOP);
  EXPECT_TRUE(ToneComesBack());
  ASSERT_EQ(Command(kFirstVoIP, CM_SEND_SIP_DATA, &data), zsSuccess);
  EXPECT_EQ(gw_test::SippStatus(*sipp), 0);
  ASSERT_EQ(Wait(kFirstVoIP, EV_CHANNEL_FREE, 0).code, EV_CHANNEL_FREE);
  wire.Stop(rtp_test::TmpPath("hold.pcap"));
  // The gateway's RTP (from its port pool, to any address at sipp's media
  // port) before, during and after the hold.
  const std::string rtp = rtp_test::Shell("tshark -r " + rtp_test::TmpPath("hold.pcap") +
                                          " -Y udp -T fields -E separator='|' -e ip.src -e udp.srcport -e udp.dstport"
                                          " -e data.data 2>/dev/null");
  std::istringstream lines(rtp);
  int phase = 0, counts[3] = {0, 0, 0};
  for (std::string line; std::getline(lines, line);) {
    std::vector<std::string> f;
    std::stringstream fields(line);
    for (std::string v; std::getline(fields, v, '|');) f.push_back(v);
    f.resize(4);
    if (f[0] == "127.0.0.5" && f[2] == "9") {
      ++phase;
      continue;
    }
    const int from = atoi(f[1].c_str());
    if (phase < 3 && f[0] == "127.0.0.1" && f[2] == "6000" && from >= 10000 && from < 12000) ++counts[phase];
  }
  EXPECT_GT(counts[0], 0);
  EXPECT_EQ(counts[1], 0);
  EXPECT_GT(counts[2], 0);
  EXPECT_EQ(VoIPCodes(0), (std::vector<int>{EV_NEW_CALL, EV_CONNECT, EV_CALL_HOLD_START, EV_CALL_HOLD_STOP,
                                            EV_DISCONNECT, EV_CHANNEL_FREE}));
}

// The FXO+VoIP board's VoIP channels call sipp: placed with CM_MAKE_CALL
// (answered, audio through sipp's echo, hung up by us) and with
// CM_VOIP_SEIZE; they count as enabled. With the VoIP stack off they are
// inactive and do not.
TEST_F(VoIPChannels, FxoVoIPBoardCallsSipp) {
  BoardFile(4731, "TempoFlash=150\n");
  // Started, its four lines released (each counts as enabled then): the
  // enabled channel count.
  auto start = [&] {
    const size_t mark = Received().All().size();
    EXPECT_EQ(Start(FxoVoIPBoard()), "");
    for (int c = 0; c < 4; ++c) EXPECT_EQ(Wait(c, EV_CHANNEL_FREE, mark).code, EV_CHANNEL_FREE) << c;
    Q9R_DEVICE_CONFIG config = {};
    EXPECT_EQ(q9rGetDeviceConfig(0, zsoDevice, &config, sizeof config), zsSuccess);
    EXPECT_EQ(config.ChannelCount, 8);
    EXPECT_EQ(config.VoIPChannelCount, 4);
    return config.EnabledChannels;
  };
  EXPECT_EQ(start(), 8);
  ASSERT_EQ(q9rGetDeviceType(0), zdtFXOVoIP);
  for (int c = 4; c < 8; ++c) EXPECT_EQ(Status(c).CallStatus, 0) << c;
  auto uas = gw_test::StartListeningSipp(gw_test::Scenario("outgoing.xml"), "127.0.0.2", 5060, 2, " -mp 6000 -rtp_echo");

  size_t mark = Received().All().size();
  ASSERT_EQ(Send(0, 4, CM_MAKE_CALL, "dest_addr=2000 orig_addr=1000 network_dest_addr=127.0.0.2"), zsSuccess);
  ASSERT_EQ(Wait(4, EV_CONNECT, mark).code, EV_CONNECT);
  EXPECT_EQ(Wait(4, EV_CALL_SUCCESS, mark).code, EV_CALL_SUCCESS);
  EXPECT_TRUE(ToneComesBack("v0"));
  EXPECT_EQ(Send(0, 4, CM_DISCONNECT), zsSuccess);
  ASSERT_EQ(Wait(4, EV_CHANNEL_FREE, mark).code, EV_CHANNEL_FREE);

  mark = Received().All().size();
  Seizure seize = MakeSeizure("1000", "2000");
  snprintf(seize.host, sizeof seize.host, "127.0.0.2");
  ASSERT_EQ(Command(5, CM_VOIP_SEIZE, &seize), zsSuccess);
  EXPECT_EQ(Wait(5, EV_SEIZE_SUCCESS, mark).code, EV_SEIZE_SUCCESS);
  ASSERT_EQ(Wait(5, EV_CONNECT, mark).code, EV_CONNECT);
  EXPECT_EQ(Send(0, 5, CM_DISCONNECT), zsSuccess);
  ASSERT_EQ(Wait(5, EV_CHANNEL_FREE, mark).code, EV_CHANNEL_FREE);
  EXPECT_EQ(gw_test::SippStatus(*uas), 0);
  q9rStop();

  ASSERT_EQ(q9rSetGlobalParam(5, 1), zsSuccess);
  EXPECT_EQ(start(), 4);
  for (int c = 4; c < 8; ++c) {
    EXPECT_EQ(Status(c).CallStatus, 4) << c;
    EXPECT_EQ(Send(0, c, CM_MAKE_CALL, "orig_addr=100 dest_addr=2000"), zsInvalidState) << c;
  }
  q9rSetGlobalParam(5, 0);
}
