// GSM lines through the public API on two emulated PCI GSM boards (their
// modules on one emulated network), with python3-gammu reading the SUBMITs
// the network received. A modem takes about 17 s to start: the boards start
// once, and the test walks messages, the command checks and calls on them.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <chrono>
#include <sstream>
#include <thread>
#include <string>
#include <vector>

#include "../../../ZVoIP/ZGw/tests/SippRun.h"
#include "../../../media/tests/Goertzel.h"
#include "EmuBoards.h"
#include "GsmPeers.h"
#include "TestSupport.h"

namespace {

using tarvo_test::Event;
using tarvo_test::Received;

const char* const kNumber[2][2] = {{"+5511990000100", "+5511990000101"}, {"+5511990000200", "+5511990000201"}};
// The USB board's SIMs (holders 0 and 1) and its device index after the
// PCI boards.
const char* const kUsbNumber[2] = {"+5511990000300", "+5511990000301"};
const int kUsb = 2;

// The 183-byte outgoing VoIP seizure record: calling user, called user, host.
struct Seizure {
  char calling[61], called[61], host[61];
};
static_assert(sizeof(Seizure) == 183, "seizure record");

// ms of a tone at f Hz as A-law, in hexadecimal for media_inject.
std::string ToneHex(double f, int ms) {
  std::string out;
  char two[3];
  for (int i = 0; i < ms * 8; ++i) {
    snprintf(two, sizeof two, "%02X", linear_to_alaw(static_cast<int16_t>(lround(7000 * sin(2 * M_PI * f * i / 8000.0)))));
    out += two;
  }
  return out;
}

class GsmLines : public tarvo_test::EmuBoards {
 protected:
  void SetUp() override {
    EmuBoards::SetUp();
    BoardFile(4751, "PIN0=1234\n");
    BoardFile(4752, "EnableCallHold=true\n");
    BoardFile(4761, "TempoGeracDTMF=300\n");
  }
  static Event Wait(int device, int object, int code, size_t from) {
    return Received().WaitFor(
        [=](const Event& e) { return e.device == device && e.object == object && e.code == code; },
        tarvo_test::kWaitMs, from);
  }
  // Events of a device and channel with code from mark on, up to n of them.
  static std::vector<Event> WaitN(int device, int object, int code, size_t from, size_t n) {
    std::vector<Event> out;
    for (size_t at = from; out.size() < n;) {
      Event e = Wait(device, object, code, at);
      if (e.code != code) break;
      out.push_back(e);
      // Past the one found: its index is the first match at or after `at`.
      const std::vector<Event> all = Received().All();
      for (size_t i = at; i < all.size(); ++i)
        if (all[i].device == device && all[i].object == object && all[i].code == code) {
          at = i + 1;
          break;
        }
    }
    return out;
  }
  // The SUBMIT PDUs a SIM's module sent, one a line.
  std::vector<std::string> Submits(const std::string& number) {
    std::istringstream in(Control("gsm_net " + number + " submits"));
    std::vector<std::string> out;
    for (std::string line; std::getline(in, line);)
      if (!line.empty()) out.push_back(line);
    return out;
  }
  static std::string Param(const std::string& params, const std::string& key) {
    const std::string k = key + "=\"";
    const size_t at = params.find(k);
    if (at == std::string::npos) return "<none>";
    const size_t end = params.find('"', at + k.size());
    return params.substr(at + k.size(), end - at - k.size());
  }
  // The digits of EV_DTMF_DETECTED of a device and channel from mark on,
  // once n came.
  static std::string Digits(int device, int object, size_t n, size_t mark) {
    WaitN(device, object, EV_DTMF_DETECTED, mark, n);
    std::string out;
    const std::vector<Event> all = Received().All();
    for (size_t i = mark; i < all.size(); ++i)
      if (all[i].device == device && all[i].object == object && all[i].code == EV_DTMF_DETECTED)
        out += static_cast<char>(all[i].addInfo);
    return out;
  }
  // The holder and tone commands a SIM's module received from line `from`
  // on: times (ms) and texts.
  std::vector<std::pair<long long, std::string>> Heard(const std::string& number, size_t from = 0) {
    std::istringstream in(Control("gsm_net " + number + " heard"));
    std::vector<std::pair<long long, std::string>> out;
    size_t i = 0;
    for (std::string line; std::getline(in, line); ++i) {
      const size_t space = line.find(' ');
      if (i >= from && space != std::string::npos) out.emplace_back(atoll(line.c_str()), line.substr(space + 1));
    }
    return out;
  }
  // Sends a prepared text; the send result's AddInfo (-1 none).
  int SendSms(int device, int channel, const std::string& text, const std::string& params) {
    EXPECT_EQ(Send(device, channel, CM_PREPARE_SMS, text.c_str()), 0);
    const size_t mark = Received().Mark();
    const int r = Send(device, channel, CM_SEND_SMS, params.c_str());
    if (r != 0) return -100 - r;
    return Wait(device, channel, EV_SMS_SEND_RESULT, mark).addInfo;
  }
};

TEST_F(GsmLines, MessagesCommandsAndCallsBetweenBoards) {
  const size_t started = Received().Mark();
  ASSERT_EQ(Start(tarvo_test::ReadFile(Example("gsm.conf"))), "");
  for (int d = 0; d < 2; ++d)
    for (int c = 0; c < 4; ++c) ASSERT_EQ(Wait(d, c, EV_CHANNEL_FREE, started).code, EV_CHANNEL_FREE) << d << c;
  ASSERT_EQ(Wait(kUsb, 0, EV_CHANNEL_FREE, started).code, EV_CHANNEL_FREE);

  // The Hvx boards: four GSM channels, no play, the modem's status record.
  Q9R_DEVICE_CONFIG config;
  ASSERT_EQ(q9rGetDeviceConfig(0, zsoDevice, &config, sizeof config), 0);
  EXPECT_EQ(config.ChannelCount, 4);
  EXPECT_EQ(config.BaseChannelCount, 0);
  EXPECT_EQ(config.EnabledChannels, 4);
  EXPECT_EQ(config.MixerCapacity, 3);
  EXPECT_EQ(Send(0, 0, CM_PLAY_FROM_FILE, "file_name=\"x.wav\""), 12);
  Q9R_GSM_CHANNEL_STATUS status;
  ASSERT_EQ(q9rGetDeviceStatus(0, 0x2000 + 1, &status, sizeof status), 0);
  EXPECT_STREQ(status.ModemText, "TOKTEL");
  EXPECT_EQ(status.Fixed, 1);
  EXPECT_EQ(status.Value232, 0);  // unread messages
  EXPECT_NE(status.SignalStrength, 0);
  EXPECT_EQ(q9rGetDeviceStatus(0, 0x2000 + 1, &status, 5), 5);
  EXPECT_EQ(q9rGetDeviceStatus(0, 0x2000 + 4, &status, sizeof status), 5);
  Q9R_CHANNEL_STATUS cs;
  ASSERT_EQ(q9rGetDeviceStatus(0, 4096 + 1, &cs, sizeof cs), 0);
  EXPECT_EQ(cs.AddInfo, zgsmIdle);
  // A clock reference lost on a CT-bus member; another clock report only
  // reaches the link log.
  size_t mark = Received().Mark();
  ASSERT_EQ(Control("gsm_ref 1 1"), "ok");
  ASSERT_EQ(Control("gsm_ref 1 0"), "ok");
  auto losses = [&] {
    int n = 0;
    const std::vector<Event> all = Received().All();
    for (size_t i = mark; i < all.size(); ++i) n += all[i].code == EV_REFERENCE_FAIL && all[i].device == 1;
    return n;
  };
  Event lost = Received().WaitFor([](const Event& e) { return e.code == EV_REFERENCE_FAIL; }, tarvo_test::kWaitMs, mark);
  EXPECT_EQ(lost.device, 1);
  // A second loss after the first: had status 1 given an event, three.
  const size_t second = Received().Mark();
  ASSERT_EQ(Control("gsm_ref 1 0"), "ok");
  ASSERT_EQ(Received().WaitFor([](const Event& e) { return e.code == EV_REFERENCE_FAIL; }, tarvo_test::kWaitMs, second).code,
            EV_REFERENCE_FAIL);
  EXPECT_EQ(losses(), 2);

  // A message the network refuses: the module's "+CMS ERROR: 331" is the
  // send result, no network service.
  ASSERT_EQ(Control(std::string("gsm_net ") + kNumber[0][0] + " cms 331"), "OK");
  const ZGsmSmsCause refused =
      static_cast<ZGsmSmsCause>(SendSms(0, 0, "refused", std::string("sms_to=\"") + kNumber[1][0] + "\""));
  EXPECT_EQ(refused, zgscNoNetworkService);
  EXPECT_TRUE(Submits(kNumber[0][0]).empty());

  // One message: Latin-1 text, "á" goes as its look-alike.
  mark = Received().Mark();
  ASSERT_EQ(static_cast<ZGsmSmsCause>(SendSms(0, 0, "Ol\xe1, at\xe9 logo", std::string("sms_to=\"") + kNumber[1][0] + "\"")),
            zgscNone);
  EXPECT_EQ(Wait(1, 0, EV_NEW_SMS, mark).addInfo, 1);
  mark = Received().Mark();
  ASSERT_EQ(Send(1, 0, CM_GET_SMS), 0);
  Event info = Wait(1, 0, EV_SMS_INFO, mark);
  EXPECT_EQ(Param(info.params, "sms_type"), "message");
  EXPECT_EQ(Param(info.params, "sms_from"), kNumber[0][0]);
  EXPECT_NE(Param(info.params, "sms_date"), "<none>");
  EXPECT_EQ(Param(info.params, "sms_size"), "13");
  EXPECT_EQ(Param(info.params, "sms_coding"), "iso88591");
  EXPECT_EQ(Wait(1, 0, EV_SMS_DATA, mark).params.size(), 0u);  // no "=": the text is the record
  Event data = Wait(1, 0, EV_SMS_DATA, mark);
  EXPECT_EQ(std::string(data.record.begin(), data.record.end()), std::string("Ola, at\xe9 logo") + '\0');
  // gammu reads the SUBMIT the network took.
  std::vector<std::string> pdus = Submits(kNumber[0][0]);
  ASSERT_EQ(pdus.size(), 1u);
  EXPECT_EQ(gsm_test::Gammu(pdus[0], gsm_test::ScratchDir()), std::string(kNumber[1][0]) + "|Ola, at\xc3\xa9 logo|Default_No_Compression|-1|0|-1|0");

  // 200 characters: two parts of one reference.
  const std::string text200(200, 'x');
  mark = Received().Mark();
  ASSERT_EQ(SendSms(0, 1, text200, std::string("sms_to=\"") + kNumber[1][1] + "\""), 0);
  ASSERT_EQ(Wait(1, 1, EV_NEW_SMS, mark).code, EV_NEW_SMS);
  pdus = Submits(kNumber[0][1]);
  ASSERT_EQ(pdus.size(), 2u);
  std::string refs[2];
  for (int i = 0; i < 2; ++i) {
    const std::string g = gsm_test::Gammu(pdus[i], gsm_test::ScratchDir());
    std::vector<std::string> f;
    std::stringstream in(g);
    for (std::string t; std::getline(in, t, '|');) f.push_back(t);
    ASSERT_EQ(f.size(), 7u) << g;
    EXPECT_EQ(f[0], kNumber[1][1]);
    EXPECT_EQ(f[5], std::to_string(i + 1));
    EXPECT_EQ(f[6], "2");
    refs[i] = f[4];
  }
  EXPECT_EQ(refs[0], refs[1]);
  mark = Received().Mark();
  ASSERT_EQ(Send(1, 1, CM_GET_SMS), 0);
  std::vector<Event> parts = WaitN(1, 1, EV_SMS_INFO, mark, 2);
  ASSERT_EQ(parts.size(), 2u);
  std::vector<std::string> ids;
  for (const Event& e : parts) {
    EXPECT_EQ(Param(e.params, "sms_concat"), "TRUE") << e.params;
    EXPECT_EQ(Param(e.params, "sms_concat_parts"), "2");
    EXPECT_EQ(Param(e.params, "sms_concat_ref"), refs[0]);
    ids.push_back(Param(e.params, "sms_concat_part_id"));
  }
  std::sort(ids.begin(), ids.end());
  EXPECT_EQ(ids, (std::vector<std::string>{"1", "2"}));

  // 194 characters with 16 escaped ones (210 septets): two parts of at
  // most 152 septets, whose texts the receiver puts together again.
  std::string escaped(194, 'e');
  for (int i = 0; i < 16; ++i) escaped[5 + 12 * i] = "^{}[]~\\"[i % 7];
  mark = Received().Mark();
  ASSERT_EQ(SendSms(0, 1, escaped, std::string("sms_to=\"") + kNumber[1][1] + "\""), 0);
  ASSERT_EQ(Wait(1, 1, EV_NEW_SMS, mark).code, EV_NEW_SMS);
  pdus = Submits(kNumber[0][1]);
  ASSERT_EQ(pdus.size(), 4u);
  std::string sent;
  for (int i = 2; i < 4; ++i) {
    const std::string g = gsm_test::Gammu(pdus[i], gsm_test::ScratchDir());
    const size_t a = g.find('|'), b = g.find('|', a + 1);
    ASSERT_NE(b, std::string::npos) << g;
    const std::string part = g.substr(a + 1, b - a - 1);
    int septets = 0;
    for (char ch : part) septets += strchr("^{}[]~\\", ch) ? 2 : 1;
    EXPECT_LE(septets, 152) << part;
    sent += part;
  }
  EXPECT_EQ(sent, escaped);
  mark = Received().Mark();
  ASSERT_EQ(Send(1, 1, CM_GET_SMS), 0);
  std::vector<Event> texts = WaitN(1, 1, EV_SMS_DATA, mark, 2);
  ASSERT_EQ(texts.size(), 2u);
  parts = WaitN(1, 1, EV_SMS_INFO, mark, 2);
  ASSERT_EQ(parts.size(), 2u);
  std::string got[2];
  for (int i = 0; i < 2; ++i) {
    const int id = atoi(Param(parts[i].params, "sms_concat_part_id").c_str());
    ASSERT_TRUE(id == 1 || id == 2) << parts[i].params;
    got[id - 1] = std::string(texts[i].record.begin(), texts[i].record.end());
    got[id - 1].erase(got[id - 1].find('\0'));
  }
  EXPECT_EQ(got[0] + got[1], escaped);

  // CM_SEND_SMS checks: answered before anything reaches the modem.
  ASSERT_EQ(Send(0, 2, CM_PREPARE_SMS, std::string(161, 'y').c_str()), 0);
  const std::string to = std::string("sms_to=\"") + kNumber[1][0] + "\"";
  struct Row {
    const char* what;
    std::string params;
    int result;
  } rows[] = {
      {"21-character destination", "sms_to=\"+12345678901234567890\"", 5},
      {"no destination", "sms_coding=\"text\"", 5},
      {"unknown coding", to + " sms_coding=\"latin\"", 5},
      {"port with a long text", to + " sms_user_port=\"2948\"", 5},
      {"size beyond the text", to + " sms_size=\"162\"", 5},
  };
  for (const Row& r : rows) EXPECT_EQ(Send(0, 2, CM_SEND_SMS, r.params.c_str()), r.result) << r.what;
  ASSERT_EQ(Send(0, 2, CM_PREPARE_SMS, "hello"), 0);
  Row more[] = {
      {"port with a data header", to + " sms_user_port=\"2948\" sms_data_header=\"TRUE\"", 5},
      {"port above 65535", to + " sms_user_port=\"65536\"", 5},
      {"SI link and text above 89", to + " sms_wap_link=\"" + std::string(85, 'l') + "\"", 5},
  };
  for (const Row& r : more) EXPECT_EQ(Send(0, 2, CM_SEND_SMS, r.params.c_str()), r.result) << r.what;
  ASSERT_EQ(Send(0, 2, CM_PREPARE_SMS, ""), 0);
  EXPECT_EQ(Send(0, 2, CM_SEND_SMS, (to + " sms_wap_link=\"" + std::string(113, 'l') + "\"").c_str()), 5)
      << "SL link above 112";
  // During a send: busy, and the text of the send stays.
  ASSERT_EQ(Send(0, 2, CM_PREPARE_SMS, std::string(300, 'z').c_str()), 0);
  mark = Received().Mark();
  ASSERT_EQ(Send(0, 2, CM_SEND_SMS, to.c_str()), 0);
  EXPECT_EQ(Send(0, 2, CM_SEND_SMS, to.c_str()), 3);
  EXPECT_EQ(Send(0, 2, CM_PREPARE_SMS, "other"), 3);
  EXPECT_EQ(static_cast<ZGsmSmsCause>(Wait(0, 2, EV_SMS_SEND_RESULT, mark).addInfo), zgscNone);

  // CM_MAKE_CALL checks.
  EXPECT_EQ(Send(0, 0, CM_MAKE_CALL, (std::string("dest_addr=\"") + kNumber[1][0] + "\" orig_addr=\"1234\"").c_str()),
            5);
  EXPECT_EQ(Send(0, 0, CM_MAKE_CALL, "orig_addr=\"restricted\""), 5);

  // A call from board 0 to board 1 (call hold on there).
  mark = Received().Mark();
  ASSERT_EQ(Send(0, 0, CM_MAKE_CALL, (std::string("dest_addr=\"") + kNumber[1][0] + "\"").c_str()), 0);
  EXPECT_EQ(Param(Wait(0, 0, EV_CALL_SUCCESS, mark).params, "gsm_call_ref"), "0");
  EXPECT_EQ(Wait(1, 0, EV_SEIZURE_START, mark).code, EV_SEIZURE_START);
  Event call = Wait(1, 0, EV_NEW_CALL, mark);
  EXPECT_EQ(Param(call.params, "orig_addr"), kNumber[0][0]);
  EXPECT_EQ(Param(call.params, "gsm_call_ref"), "0");
  mark = Received().Mark();
  ASSERT_EQ(Send(1, 0, CM_CONNECT), 0);
  EXPECT_EQ(Wait(0, 0, EV_CONNECT, mark).code, EV_CONNECT);
  EXPECT_EQ(Param(Wait(1, 0, EV_CONNECT, mark).params, "gsm_call_ref"), "0");
  // The call's audio joins the two modules: digits either way.
  for (int from = 0; from < 2; ++from) {
    const char* digit = from == 0 ? "7" : "#";
    mark = Received().Mark();
    ASSERT_EQ(Send(from, 0, CM_SEND_DTMF, digit), 0);
    EXPECT_EQ(Digits(1 - from, 0, 1, mark), digit) << "from board " << from;
  }
  // Hold, a waiting second call, multiparty (call hold on at board 1).
  mark = Received().Mark();
  ASSERT_EQ(Send(1, 0, CM_HOLD_SWITCH), 0);
  EXPECT_EQ(static_cast<ZGsmMobileCause>(Wait(1, 0, EV_GSM_COMMAND_STATUS, mark).addInfo), zgmcSuccess);
  EXPECT_EQ(Param(Wait(1, 0, EV_CALL_HOLD_START, mark).params, "gsm_call_ref"), "0");
  mark = Received().Mark();
  ASSERT_EQ(Send(0, 1, CM_MAKE_CALL, (std::string("dest_addr=\"") + kNumber[1][0] + "\"").c_str()), 0);
  EXPECT_EQ(Param(Wait(1, 0, EV_NEW_CALL, mark).params, "gsm_call_ref"), "1");
  mark = Received().Mark();
  ASSERT_EQ(Send(1, 0, CM_CONNECT), 0);
  EXPECT_EQ(Wait(0, 1, EV_CONNECT, mark).code, EV_CONNECT);
  EXPECT_EQ(Param(Wait(1, 0, EV_CONNECT, mark).params, "gsm_call_ref"), "1");
  mark = Received().Mark();
  ASSERT_EQ(Send(1, 0, CM_MPTY_CONF), 0);
  EXPECT_EQ(Wait(1, 0, EV_CALL_MPTY_START, mark).code, EV_CALL_MPTY_START);
  mark = Received().Mark();
  ASSERT_EQ(Send(0, 0, CM_DISCONNECT), 0);
  ASSERT_EQ(Send(0, 1, CM_DISCONNECT), 0);
  EXPECT_EQ(Wait(1, 0, EV_DISCONNECT, mark).code, EV_DISCONNECT);
  EXPECT_EQ(Wait(0, 0, EV_CHANNEL_FREE, mark).code, EV_CHANNEL_FREE);
  EXPECT_EQ(Wait(0, 1, EV_CHANNEL_FREE, mark).code, EV_CHANNEL_FREE);
  EXPECT_EQ(Wait(1, 0, EV_CHANNEL_FREE, mark).code, EV_CHANNEL_FREE);

  // A busy callee; a restricted caller shows no number.
  ASSERT_EQ(Control(std::string("gsm_net ") + kNumber[1][1] + " busy on"), "OK");
  mark = Received().Mark();
  ASSERT_EQ(Send(0, 1, CM_MAKE_CALL, (std::string("dest_addr=\"") + kNumber[1][1] + "\"").c_str()), 0);
  EXPECT_EQ(static_cast<ZGsmCallCause>(Wait(0, 1, EV_CALL_FAIL, mark).addInfo), zgccUserBusy);
  ASSERT_EQ(Control(std::string("gsm_net ") + kNumber[1][1] + " busy off"), "OK");
  mark = Received().Mark();
  ASSERT_EQ(Send(0, 1, CM_MAKE_CALL,
                 (std::string("dest_addr=\"") + kNumber[1][1] + "\" orig_addr=\"restricted\"").c_str()),
            0);
  EXPECT_EQ(Param(Wait(1, 1, EV_NEW_CALL, mark).params, "orig_addr"), "");
  mark = Received().Mark();
  ASSERT_EQ(Send(0, 1, CM_DISCONNECT), 0);
  EXPECT_EQ(Wait(1, 1, EV_CHANNEL_FREE, mark).code, EV_CHANNEL_FREE);

  // A SIM that fails ("+CME ERROR: 13" to the modem's question after the
  // registration is lost): the channel fails with 13 and its modem resets.
  mark = Received().Mark();
  ASSERT_EQ(Control("gsm_net 9475230 sim failure"), "OK");
  ASSERT_EQ(Control("gsm_net 9475230 creg 0 1"), "OK");
  EXPECT_EQ(Wait(1, 3, EV_CHANNEL_FAIL, mark).addInfo, 13);
  EXPECT_TRUE(WaitUntil([&] { return Control("gsm_power 1 3") == "ok off"; }));
  ASSERT_EQ(Control("gsm_net 9475230 sim ready"), "OK");

  // The USB board (Hvx edition), started through its bootloader.
  ASSERT_EQ(q9rGetDeviceCount(), 3);
  EXPECT_EQ(q9rGetDeviceType(kUsb), 15);
  EXPECT_NE(EmuLog().find("usb0: boot at"), std::string::npos);
  EXPECT_EQ(UsbControl("state usb0").compare(0, 14, "ok application"), 0);
  mark = Received().Mark();
  ASSERT_EQ(SendSms(kUsb, 0, "Ol\xe1 de USB", std::string("sms_to=\"") + kNumber[1][0] + "\""), 0);
  EXPECT_EQ(Wait(1, 0, EV_NEW_SMS, mark).code, EV_NEW_SMS);
  // A call to a PCI board, its audio both ways: the USB board's digits go
  // through its modem (TempoGeracDTMF 300: "AT+VTD=3", one digit each
  // 450 ms), the PCI board's reach it in the downlink.
  mark = Received().Mark();
  ASSERT_EQ(Send(kUsb, 0, CM_MAKE_CALL, (std::string("dest_addr=\"") + kNumber[1][1] + "\"").c_str()), 0);
  EXPECT_EQ(Param(Wait(1, 1, EV_NEW_CALL, mark).params, "orig_addr"), kUsbNumber[0]);
  ASSERT_EQ(Send(1, 1, CM_CONNECT), 0);
  ASSERT_EQ(Wait(kUsb, 0, EV_CONNECT, mark).code, EV_CONNECT);
  std::vector<std::pair<long long, std::string>> heard = Heard(kUsbNumber[0]);
  EXPECT_TRUE(std::any_of(heard.begin(), heard.end(), [](const std::pair<long long, std::string>& h) {
    return h.second == "AT+VTD=3";
  }));
  const size_t tones = heard.size();
  mark = Received().Mark();
  ASSERT_EQ(Send(kUsb, 0, CM_DIAL_DTMF, "55"), 0);
  EXPECT_EQ(Digits(1, 1, 2, mark), "55");
  // Under load one tone can be heard as two digits before the second command.
  EXPECT_TRUE(WaitUntil([&] { return Heard(kUsbNumber[0], tones).size() >= 2; }));
  heard = Heard(kUsbNumber[0], tones);
  ASSERT_EQ(heard.size(), 2u);
  EXPECT_EQ(heard[0].second, "AT+VTS=\"5\"");
  EXPECT_EQ(heard[1].second, "AT+VTS=\"5\"");
  // The host times the 450 ms from queueing the first digit, the module
  // stamps each line on arrival: a first digit that reaches it late
  // shortens the gap.
  EXPECT_GE(heard[1].first - heard[0].first, 380);
  mark = Received().Mark();
  ASSERT_EQ(Send(1, 1, CM_SEND_DTMF, "9"), 0);
  EXPECT_EQ(Digits(kUsb, 0, 1, mark), "9");
  // A malformed audio answer is reported, and the audio goes on.
  const size_t logged = ApiLog().size();
  ASSERT_EQ(UsbControl("audio_fault usb0 high 1"), "ok");
  EXPECT_TRUE(WaitUntil([&] {
    return ApiLog().find("Erro reading audio frame, unexpected response", logged) != std::string::npos;
  }));
  mark = Received().Mark();
  ASSERT_EQ(Send(1, 1, CM_SEND_DTMF, "3"), 0);
  EXPECT_EQ(Digits(kUsb, 0, 1, mark), "3");
  mark = Received().Mark();
  ASSERT_EQ(Send(kUsb, 0, CM_DISCONNECT), 0);
  EXPECT_EQ(Wait(1, 1, EV_DISCONNECT, mark).code, EV_DISCONNECT);
  EXPECT_EQ(Wait(kUsb, 0, EV_CHANNEL_FREE, mark).code, EV_CHANNEL_FREE);
  EXPECT_EQ(Wait(1, 1, EV_CHANNEL_FREE, mark).code, EV_CHANNEL_FREE);

  // The second SIM holder: the modem leaves the first ("+CREG: 0"), 2000 ms
  // later selects holder 1 and registers there.
  const size_t sims = Heard(kUsbNumber[0]).size();
  mark = Received().Mark();
  ASSERT_EQ(Send(kUsb, 0, CM_SIM_CARD_SELECT, "1"), 0);
  EXPECT_EQ(Wait(kUsb, 0, EV_CHANNEL_FAIL, mark).code, EV_CHANNEL_FAIL);
  ASSERT_EQ(Wait(kUsb, 0, EV_CHANNEL_FREE, mark).code, EV_CHANNEL_FREE);
  heard = Heard(kUsbNumber[0], sims);
  ASSERT_EQ(heard.size(), 2u);
  EXPECT_EQ(heard[0].second, "AT+MIOC=01111111,01111100");
  EXPECT_EQ(heard[1].second, "AT+MIOC=01111111,01101001");
  // The 2000 ms run from queueing the first, the stamps are arrivals.
  EXPECT_GE(heard[1].first - heard[0].first, 1800);
  const std::string modem = UsbControl("modem usb0");
  EXPECT_EQ(modem.substr(modem.size() - 9), " holder 1") << modem;
  mark = Received().Mark();
  ASSERT_EQ(Send(1, 1, CM_MAKE_CALL, (std::string("dest_addr=\"") + kUsbNumber[1] + "\"").c_str()), 0);
  EXPECT_EQ(Param(Wait(kUsb, 0, EV_NEW_CALL, mark).params, "orig_addr"), kNumber[1][1]);
  mark = Received().Mark();
  ASSERT_EQ(Send(1, 1, CM_DISCONNECT), 0);
  EXPECT_EQ(Wait(kUsb, 0, EV_CHANNEL_FREE, mark).code, EV_CHANNEL_FREE);

  // Unplugged: the channel fails, then the board.
  mark = Received().Mark();
  ASSERT_EQ(UsbControl("unplug usb0 1"), "ok");
  const Event failed = Wait(kUsb, 0, EV_CHANNEL_FAIL, mark);
  const Event gone = Received().WaitFor(
      [](const Event& e) { return e.device == kUsb && e.code == EV_HARDWARE_FAIL; }, tarvo_test::kWaitMs, mark);
  ASSERT_EQ(failed.code, EV_CHANNEL_FAIL);
  ASSERT_EQ(gone.code, EV_HARDWARE_FAIL);
  EXPECT_LE(failed.at, gone.at);
}

}  // namespace

namespace {

// A full PCI GSM board of sub-model 1 (two SIM holders per modem and
// eight VoIP channels, the gateway at 127.0.0.1:5060 with sipp calling it)
// beside the Hvx board of gsm.conf.
TEST_F(GsmLines, FullBoardWithTwoHolders) {
  std::string conf = tarvo_test::ReadFile(Example("gsm.conf"));
  const size_t at = conf.find("type = 12\nsubtype = 0");
  ASSERT_NE(at, std::string::npos);
  conf.replace(at, 21, "type = 11\nsubtype = 1");
  const size_t media = conf.find("media = 4 64");
  ASSERT_NE(media, std::string::npos);
  conf.replace(media, 12, "media = 12 64\nvoip = 8");
  // The USB board as the full edition (a modem and a VoIP channel).
  const size_t usb = conf.find("type = 15\nchannels = 1");
  ASSERT_NE(usb, std::string::npos);
  conf.replace(usb, 22, "type = 14\nchannels = 2");
  tarvo_test::WriteFile(ConfigDir() + "zvoip.cfg", tarvo_test::ReadFile(Example("zvoip.cfg")));
  const size_t started = Received().Mark();
  ASSERT_EQ(Start(conf), "");
  Q9R_DEVICE_CONFIG config;
  ASSERT_EQ(q9rGetDeviceConfig(0, zsoDevice, &config, sizeof config), 0);
  EXPECT_EQ(config.ChannelCount, 12);
  EXPECT_EQ(config.BaseChannelCount, 12);
  EXPECT_EQ(config.VoIPChannelCount, 8);
  EXPECT_EQ(config.H100ChannelCount, 4);
  EXPECT_EQ(config.CTbusFunction, 0);
  // The VoIP positions 4 to 11: the seizure of a free one without users,
  // data without a record.
  const Seizure empty = {};
  struct {
    int device, channel, code;
    const void* record;
    int result;
  } rows[] = {
      {0, 4, CM_VOIP_SEIZE, &empty, 5},  {0, 11, CM_VOIP_SEIZE, &empty, 5}, {0, 0, CM_VOIP_SEIZE, &empty, 1},
      {0, 4, CM_SEND_SIP_DATA, nullptr, 5}, {kUsb, 1, CM_VOIP_SEIZE, &empty, 5},
  };
  for (const auto& r : rows) {
    Q9R_COMMAND c = {r.channel, r.code, const_cast<void*>(r.record)};
    EXPECT_EQ(q9rSendCommand(r.device, &c), r.result) << r.device << "/" << r.channel << " " << r.code;
  }
  // sipp calls the gateway: the first VoIP channel of the GSM board takes
  // the call; a tone injected on its line goes out as RTP, comes back
  // through sipp's echo and reaches the line's output.
  const size_t calling = Received().Mark();
  auto sipp = gw_test::StartSipp(tarvo_test::SourcePath("lines/gsm/tests/scenarios/gsm_voip.xml"), "127.0.0.2", 5060, 1,
                                 " -mp 6000 -rtp_echo");
  const Event call = Wait(0, 4, EV_NEW_CALL, started);
  ASSERT_EQ(call.code, EV_NEW_CALL);
  EXPECT_EQ(call.params, "dest_addr=\"1000\" orig_addr=\"sipp\" network_orig_addr=\"127.0.0.2\"");
  EXPECT_EQ(Send(0, 4, CM_RINGBACK), 0);
  EXPECT_EQ(Send(0, 4, CM_CONNECT), 0);
  ASSERT_EQ(Wait(0, 4, EV_CONNECT, calling).code, EV_CONNECT);
  Control("media_capture zpci9030_0 v0");
  ASSERT_EQ(Control("media_inject zpci9030_0 v0 " + ToneHex(1000, 2000)), "ok");
  std::vector<uint8_t> echoed;
  double power = 0;
  EXPECT_TRUE(WaitUntil([&] {
    const std::string reply = Control("media_capture zpci9030_0 v0");
    for (size_t i = 3; reply.compare(0, 3, "ok ") == 0 && i + 1 < reply.size(); i += 2)
      echoed.push_back(static_cast<uint8_t>(strtoul(reply.substr(i, 2).c_str(), nullptr, 16)));
    for (size_t at = 0; at + 800 <= echoed.size() && power < 0.8; at += 400)
      power = Goertzel(std::vector<uint8_t>(echoed.begin() + at, echoed.begin() + at + 800), 1000);
    return power >= 0.8;
  }, 30000)) << power;
  Q9R_SIP_DATA data = {};
  data.Size = 3;
  const uint8_t abcd[3] = {0x86, 0x28, 0xE4};
  memcpy(data.Data, abcd, 3);
  Q9R_COMMAND info = {4, CM_SEND_SIP_DATA, &data};
  EXPECT_EQ(q9rSendCommand(0, &info), 0);
  EXPECT_EQ(gw_test::SippStatus(*sipp), 0);
  EXPECT_EQ(Wait(0, 4, EV_DISCONNECT, calling).code, EV_DISCONNECT);
  EXPECT_EQ(Wait(0, 4, EV_CHANNEL_FREE, calling).code, EV_CHANNEL_FREE);
  // The clock status poll: the board's answer becomes the H.100 status.
  ASSERT_EQ(Control("gsm_clock 0 4"), "ok");
  Q9R_H100_STATUS h;
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(tarvo_test::kWaitMs);
  do {
    ASSERT_EQ(q9rGetDeviceStatus(0, 512, &h, sizeof h), 0);
    if (h.Value[1] == 1) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  } while (std::chrono::steady_clock::now() < until);
  EXPECT_EQ(h.Value[1], 1);
  EXPECT_EQ(h.Value[8], 1);
  EXPECT_EQ(h.Value[9], 3);
  // SIM holders: two on the full board, one on the Hvx board. The
  // selection leaves the first holder, then 2000 ms later takes the second.
  ASSERT_EQ(Wait(0, 0, EV_CHANNEL_FREE, started).code, EV_CHANNEL_FREE);
  const size_t mark = Received().Mark();
  const size_t sims = Heard(kNumber[0][0]).size();
  EXPECT_EQ(Send(0, 0, CM_SIM_CARD_SELECT, "1"), 0);
  EXPECT_EQ(Wait(0, 0, EV_CHANNEL_FREE, mark).code, EV_CHANNEL_FREE);
  const std::vector<std::pair<long long, std::string>> heard = Heard(kNumber[0][0], sims);
  ASSERT_EQ(heard.size(), 2u);
  EXPECT_EQ(heard[0].second, "AT+MIOC=01111111,01111100");
  EXPECT_EQ(heard[1].second, "AT+MIOC=01111111,01101001");
  EXPECT_GE(heard[1].first - heard[0].first, 1800);
  EXPECT_EQ(Control("gsm_holder 0 0"), "ok 1");
  // The full USB board: two channels, the second VoIP; a digit of a PCI
  // call reaches its modem in the first audio channel of each block.
  EXPECT_EQ(q9rGetDeviceType(kUsb), 14);
  ASSERT_EQ(q9rGetDeviceConfig(kUsb, zsoDevice, &config, sizeof config), 0);
  EXPECT_EQ(config.ChannelCount, 2);
  EXPECT_EQ(config.VoIPChannelCount, 1);
  ASSERT_EQ(Wait(kUsb, 0, EV_CHANNEL_FREE, started).code, EV_CHANNEL_FREE);
  size_t at2 = Received().Mark();
  ASSERT_EQ(Send(1, 1, CM_MAKE_CALL, (std::string("dest_addr=\"") + kUsbNumber[0] + "\"").c_str()), 0);
  ASSERT_EQ(Wait(kUsb, 0, EV_NEW_CALL, at2).code, EV_NEW_CALL);
  ASSERT_EQ(Send(kUsb, 0, CM_CONNECT), 0);
  ASSERT_EQ(Wait(1, 1, EV_CONNECT, at2).code, EV_CONNECT);
  at2 = Received().Mark();
  ASSERT_EQ(Send(1, 1, CM_SEND_DTMF, "4"), 0);
  EXPECT_EQ(Digits(kUsb, 0, 1, at2), "4");
  // A file of the digit 5 played on a modem's channel is heard at the far
  // end: the modem's audio in its slot of the block, behind the VoIP slots
  // (the USB board's one, then the PCI board's eight).
  const std::string five = tarvo_test::RootPath("/five.wav");
  ASSERT_EQ(system(("sox -n -r 8000 -c 1 -e a-law " + five + " synth 0.3 sin 770 sin 1336 remix - vol 0.5").c_str()), 0);
  at2 = Received().Mark();
  ASSERT_EQ(Send(kUsb, 0, CM_PLAY_FROM_FILE, five.c_str()), 0);
  EXPECT_EQ(Digits(1, 1, 1, at2).substr(0, 1), "5") << "from the USB board";
  at2 = Received().Mark();
  ASSERT_EQ(Send(kUsb, 0, CM_DISCONNECT), 0);
  EXPECT_EQ(Wait(1, 1, EV_CHANNEL_FREE, at2).code, EV_CHANNEL_FREE);
  ASSERT_EQ(Send(1, 1, CM_MAKE_CALL, (std::string("dest_addr=\"") + kNumber[0][1] + "\"").c_str()), 0);
  ASSERT_EQ(Wait(0, 1, EV_NEW_CALL, at2).code, EV_NEW_CALL);
  ASSERT_EQ(Send(0, 1, CM_CONNECT), 0);
  ASSERT_EQ(Wait(1, 1, EV_CONNECT, at2).code, EV_CONNECT);
  at2 = Received().Mark();
  ASSERT_EQ(Send(0, 1, CM_PLAY_FROM_FILE, five.c_str()), 0);
  EXPECT_EQ(Digits(1, 1, 1, at2).substr(0, 1), "5") << "from the type-11 board";
  at2 = Received().Mark();
  ASSERT_EQ(Send(0, 1, CM_DISCONNECT), 0);
  EXPECT_EQ(Wait(1, 1, EV_CHANNEL_FREE, at2).code, EV_CHANNEL_FREE);
  EXPECT_EQ(Send(0, 1, CM_SIM_CARD_SELECT, "2"), 5);
  EXPECT_EQ(Send(0, 1, CM_SIM_CARD_SELECT, "x"), 5);
  EXPECT_EQ(Send(1, 0, CM_SIM_CARD_SELECT, "1"), 12);
  EXPECT_EQ(Send(0, 12, CM_CONNECT), 5);
}

}  // namespace
