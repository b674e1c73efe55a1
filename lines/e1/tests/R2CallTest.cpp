// R2 Digital calls between two cabled emulated E1 boards, through the API:
// the call from seizure to channel free, its variants, failures and load.
#include "EmuBoards.h"

namespace e1_e2e {
using namespace tarvo_test;
namespace {

const char kCall[] = "dest_addr=1234 orig_addr=5678 r2_categ_a=1";

class R2Call : public EmuBoards {
 protected:
  // Starts both boards (with an optional zsystem.cfg text) and waits for
  // the links.
  bool Up(const std::string& system = "", const std::string& config = "") {
    if (!system.empty()) SystemFile(system);
    const std::string error = Start(config);
    EXPECT_EQ("", error);
    return error.empty() && LinksUp();
  }
  static Q9R_CHANNEL_STATUS Status(int device, int channel) {
    Q9R_CHANNEL_STATUS s;
    memset(&s, 0xEE, sizeof s);
    EXPECT_EQ(0, q9rGetDeviceStatus(device, 4096 + channel, &s, sizeof s));
    return s;
  }
  static Q9R_LINK_STATUS Link(int device, int link) {
    Q9R_LINK_STATUS s;
    memset(&s, 0xEE, sizeof s);
    EXPECT_EQ(0, q9rGetDeviceStatus(device, link, &s, sizeof s));
    return s;
  }
  // Channel events (not link events) of one channel, codes in order.
  static std::vector<int> ChannelCodes(int device, int channel) {
    std::vector<int> out;
    for (const Event& e : Received().All())
      if (e.device == device && e.object == channel && e.kind == zeokChannel) out.push_back(e.code);
    return out;
  }
  static Event Wait(int device, int channel, int code, int ms = kWaitMs) {
    return Received().WaitFor(
        [=](const Event& e) {
          return e.device == device && e.object == channel && e.code == code && e.kind == zeokChannel;
        },
        ms);
  }
  // Number of firmware messages with this hex prefix written to a board's
  // signalling DSP ("01 02" is the seize of channel index 1).
  static size_t Sent(int board, const std::string& hex) {
    return Trace("B" + std::to_string(board) + " DSP A < " + hex).size();
  }
  // Position in the emulator's trace of the first line holding text, -1 none.
  static int TraceAt(const std::string& text) {
    std::vector<std::string> all = Trace();
    for (size_t i = 0; i < all.size(); ++i)
      if (all[i].find(text) != std::string::npos) return static_cast<int>(i);
    return -1;
  }
  static std::string Hex2(int v) {
    char b[4];
    snprintf(b, sizeof b, "%02X", v & 0xFF);
    return b;
  }
  // The example's board file of serial with lines added to (or replacing
  // the same key in) its [Link0] section.
  static void Link0(int serial, const std::vector<std::string>& lines) {
    std::string text = tarvo_test::ReadFile(Example(std::to_string(serial) + ".zsw"));
    const size_t link0 = text.find("[Link0]\n") + 8;
    for (const std::string& line : lines) {
      const std::string key = line.substr(0, line.find('=') + 1);
      const size_t old = text.find(key, link0);
      const size_t end = text.find("[Link1]");
      if (old != std::string::npos && old < end)
        text.erase(old, text.find('\n', old) + 1 - old);
      text.insert(link0, line + "\n");
    }
    BoardFile(serial, text);
  }
  // The example's boards with extra [e1] lines.
  static std::string Boards(const std::string& e1Lines) {
    return tarvo_test::ReadFile(Example("two-e1.conf")) + e1Lines;
  }
  static int Byte(int device, int channel, int command, uint8_t value) {
    Q9R_COMMAND c = {channel, command, &value};
    return q9rSendCommand(device, &c);
  }
  static int Stat(int device, int channel, int index) {
    int v = -1;
    EXPECT_EQ(0, q9rGetChannelStats(device, channel, index, &v));
    return v;
  }
  // An R2 call from board 0 to board 1 on the same timeslot; the incoming
  // side's EV_NEW_CALL.
  static Event Call(int channel, const char* params = kCall) {
    EXPECT_EQ(0, Send(0, channel, CM_MAKE_CALL, params)) << "channel " << channel;
    return Wait(1, channel, EV_NEW_CALL);
  }
  // Clears a call from board 0 and waits for both channels to be free.
  static void Clear(int channel) {
    EXPECT_EQ(0, Send(0, channel, CM_DISCONNECT));
    EXPECT_EQ(EV_CHANNEL_FREE, Wait(0, channel, EV_CHANNEL_FREE).code) << "channel " << channel;
    EXPECT_EQ(EV_CHANNEL_FREE, Wait(1, channel, EV_CHANNEL_FREE).code) << "channel " << channel;
  }
};

TEST_F(R2Call, CallFromSeizureToChannelFree) {
  ASSERT_TRUE(Up());
  EXPECT_EQ(0, Send(0, 0, CM_MAKE_CALL, kCall));
  Event call = Wait(1, 0, EV_NEW_CALL);
  ASSERT_EQ(EV_NEW_CALL, call.code);
  EXPECT_EQ("dest_addr=\"1234\" orig_addr=\"5678\" r2_categ_a=\"1\"", call.params);
  EXPECT_EQ(call.params.size() + 1, call.record.size());
  EXPECT_EQ(1, call.addInfo);
  Event success = Wait(0, 0, EV_CALL_SUCCESS);
  ASSERT_EQ(EV_CALL_SUCCESS, success.code);
  EXPECT_EQ(1, success.addInfo);  // the automatic B-1

  // Line states while the call alerts: bit 0 a call, bit 2 incoming.
  EXPECT_TRUE(WaitUntil([] { return Status(0, 0).AddInfo == 0x01 && Status(1, 0).AddInfo == 0x05; }));
  EXPECT_EQ(zcsOutgoing, Status(0, 0).CallStatus);
  EXPECT_EQ(zcsIncoming, Status(1, 0).CallStatus);
  EXPECT_EQ(0x01, Link(0, 0).LineState[0]);
  EXPECT_EQ(0x05, Link(1, 0).LineState[0]);
  EXPECT_EQ(0x00, Link(1, 0).LineState[1]);
  EXPECT_EQ(zcsFree, Status(1, 1).CallStatus);

  EXPECT_EQ(0, Send(1, 0, CM_CONNECT));
  EXPECT_EQ(EV_CONNECT, Wait(1, 0, EV_CONNECT).code);
  EXPECT_EQ(EV_CONNECT, Wait(0, 0, EV_CONNECT).code);
  EXPECT_EQ(0, Send(0, 0, CM_DISCONNECT));
  EXPECT_EQ(EV_DISCONNECT, Wait(1, 0, EV_DISCONNECT).code);
  EXPECT_EQ(EV_CHANNEL_FREE, Wait(0, 0, EV_CHANNEL_FREE).code);
  EXPECT_EQ(EV_CHANNEL_FREE, Wait(1, 0, EV_CHANNEL_FREE).code);

  EXPECT_EQ((std::vector<int>{EV_CALL_SUCCESS, EV_CONNECT, EV_CHANNEL_FREE}), ChannelCodes(0, 0));
  EXPECT_EQ((std::vector<int>{EV_SEIZURE_START, EV_NEW_CALL, EV_CONNECT, EV_DISCONNECT, EV_CHANNEL_FREE}),
            ChannelCodes(1, 0));
  // The seize carried A-number 5678 and category 1; the B-number went as
  // four forward digits after the seizure acknowledgement.
  EXPECT_EQ(1u, Sent(0, "01 01 56 78 00 00 00 00 00 00 00 00 01"));
  EXPECT_EQ(1u, Sent(0, "02 01 01"));
  EXPECT_EQ(1u, Sent(0, "02 01 04"));
  EXPECT_EQ(1u, Sent(1, "04 01 01"));  // B-1
  EXPECT_EQ(1u, Sent(1, "09 01"));     // clear-forward confirmed
  EXPECT_TRUE(WaitUntil([] { return Status(0, 0).AddInfo == 0 && Status(1, 0).AddInfo == 0; }));
  EXPECT_EQ(zcsFree, Status(0, 0).CallStatus);
  EXPECT_EQ(zcsFree, Status(1, 0).CallStatus);
}

// Every channel of link 0 calls at once from its own thread, the far
// end answers, and the callers clear from their threads again.
TEST_F(R2Call, ThirtySimultaneousCallsOnOneLinkAllComplete) {
  ASSERT_TRUE(Up());
  const int kCalls = 30;
  const int kLong = 60000;
  std::vector<int> results(kCalls, -1);
  std::vector<std::thread> callers;
  for (int i = 0; i < kCalls; ++i)
    callers.emplace_back([i, &results] {
      char text[64];
      snprintf(text, sizeof text, "dest_addr=%04d orig_addr=%d", 1000 + i, 500 + i);
      results[i] = Send(0, i, CM_MAKE_CALL, text);
    });
  for (std::thread& t : callers) t.join();
  callers.clear();
  for (int i = 0; i < kCalls; ++i) {
    EXPECT_EQ(0, results[i]) << "channel " << i;
    Event call = Wait(1, i, EV_NEW_CALL, kLong);
    ASSERT_EQ(EV_NEW_CALL, call.code) << "channel " << i;
    EXPECT_EQ("dest_addr=\"" + std::to_string(1000 + i) + "\" orig_addr=\"" + std::to_string(500 + i) +
                  "\" r2_categ_a=\"1\"",
              call.params);
    EXPECT_EQ(0, Send(1, i, CM_CONNECT));
  }
  for (int i = 0; i < kCalls; ++i) ASSERT_EQ(EV_CONNECT, Wait(0, i, EV_CONNECT, kLong).code) << "channel " << i;
  for (int i = 0; i < kCalls; ++i) callers.emplace_back([i, &results] { results[i] = Send(0, i, CM_DISCONNECT); });
  for (std::thread& t : callers) t.join();
  for (int i = 0; i < kCalls; ++i) {
    EXPECT_EQ(0, results[i]);
    EXPECT_EQ(EV_CHANNEL_FREE, Wait(0, i, EV_CHANNEL_FREE, kLong).code) << "channel " << i;
    EXPECT_EQ(EV_CHANNEL_FREE, Wait(1, i, EV_CHANNEL_FREE, kLong).code) << "channel " << i;
    EXPECT_EQ((std::vector<int>{EV_CALL_SUCCESS, EV_CONNECT, EV_CHANNEL_FREE}), ChannelCodes(0, i));
  }
  int incoming = 0;
  ASSERT_EQ(0, q9rGetChannelStats(1, 7, 0, &incoming));
  EXPECT_EQ(1, incoming);
}

// The backward line condition (B-signal) the called side sends, by the
// configured country, and what the caller sees and counts.
struct Variant {
  const char* name;
  int country;           // PaisPadraoMFC
  int setCondition;      // CM_SET_LINE_CONDITION before the call, -1 none
  const char* ringback;  // CM_RINGBACK after EV_NEW_CALL, null none
  int sendCondition;     // CM_SEND_LINE_CONDITION after EV_NEW_CALL, -1 none
  int category;          // r2_categ_a of the new call (none in CM_MAKE_CALL)
  int result;            // EV_CALL_SUCCESS or EV_CALL_FAIL on the caller
  int signal;            // its AddInfo
  int counter;           // caller statistics counter counted, -1 none
};

const Variant kVariants[] = {
    {"default B-1", 0, -1, nullptr, -1, 1, EV_CALL_SUCCESS, 1, -1},
    {"set condition 2 sends B-2", 0, 2, nullptr, -1, 1, EV_CALL_FAIL, 2, 6},
    {"none, then ringback B-2", 0, 255, "r2_cond_b=2", -1, 1, EV_CALL_FAIL, 2, 6},
    {"none, then ringback default", 0, 255, "", -1, 1, EV_CALL_SUCCESS, 1, -1},
    {"B-3 busy", 0, 3, nullptr, -1, 1, EV_CALL_FAIL, 3, 9},
    {"B-4 congestion", 0, 4, nullptr, -1, 1, EV_CALL_FAIL, 4, 12},
    {"B-0 gives 0xAD", 0, 255, nullptr, 0, 1, EV_CALL_FAIL, 4, 12},
    {"B-7", 0, 7, nullptr, -1, 1, EV_CALL_FAIL, 7, 10},
    {"B-8 out of order", 0, 8, nullptr, -1, 1, EV_CALL_FAIL, 8, 11},
    {"B-9 unmapped", 0, 9, nullptr, -1, 1, EV_CALL_FAIL, 9, 14},
    {"Mexico defaults", 1, -1, nullptr, -1, 2, EV_CALL_SUCCESS, 1, -1},
    {"Mexico ringback default", 1, 255, "", -1, 2, EV_CALL_SUCCESS, 1, -1},
    {"Mexico B-2 busy", 1, 2, nullptr, -1, 2, EV_CALL_FAIL, 2, 6},
    {"Mexico B-3 unmapped", 1, 3, nullptr, -1, 2, EV_CALL_FAIL, 3, 14},
    {"Argentina default B-6", 2, -1, nullptr, -1, 1, EV_CALL_SUCCESS, 6, -1},
    {"Argentina ringback default", 2, 255, "", -1, 1, EV_CALL_SUCCESS, 6, -1},
    {"Argentina B-3 busy", 2, 3, nullptr, -1, 1, EV_CALL_FAIL, 3, 6},
    {"Argentina B-2 congestion", 2, 2, nullptr, -1, 1, EV_CALL_FAIL, 2, 9},
    {"Argentina B-5", 2, 5, nullptr, -1, 1, EV_CALL_FAIL, 5, 10},
    {"Argentina B-9 unmapped", 2, 9, nullptr, -1, 1, EV_CALL_FAIL, 9, 14},
    {"Venezuela B-6 free", 5, -1, nullptr, -1, 1, EV_CALL_SUCCESS, 6, -1},
    {"Venezuela B-8 unmapped", 5, 8, nullptr, -1, 1, EV_CALL_FAIL, 8, 14},
};

class R2Variants : public R2Call, public ::testing::WithParamInterface<int> {};

// One start per country; each variant of the country on its own channel.
TEST_P(R2Variants, LineConditionsAndStatistics) {
  const int country = GetParam();
  static const char* const kEmu[] = {"BR", "MX", "AR", "CL", "UY", "VE"};
  const std::string code = kEmu[country];
  ASSERT_TRUE(Up("PaisPadraoMFC=" + std::to_string(country) + "\n",
                 Boards("country = 0 " + code + "\ncountry = 1 " + code + "\n")));
  int ch = 0;
  for (const Variant& v : kVariants) {
    if (v.country != country) continue;
    SCOPED_TRACE(v.name);
    if (v.setCondition >= 0) {
      EXPECT_EQ(0, Byte(1, ch, CM_SET_LINE_CONDITION, static_cast<uint8_t>(v.setCondition)));
    }
    Event call = Call(ch, "dest_addr=1234 orig_addr=5678");
    ASSERT_EQ(EV_NEW_CALL, call.code);
    EXPECT_EQ("dest_addr=\"1234\" orig_addr=\"5678\" r2_categ_a=\"" + std::to_string(v.category) + "\"", call.params);
    EXPECT_EQ(v.category, call.addInfo);
    if (v.ringback) {
      EXPECT_EQ(0, Send(1, ch, CM_RINGBACK, v.ringback));
    }
    if (v.sendCondition >= 0) {
      EXPECT_EQ(0, Byte(1, ch, CM_SEND_LINE_CONDITION, static_cast<uint8_t>(v.sendCondition)));
    }
    Event b = Wait(0, ch, v.result);
    ASSERT_EQ(v.result, b.code);
    EXPECT_EQ(v.signal, b.addInfo);
    if (v.sendCondition == 0) {
      EXPECT_EQ(164, b.objectInfo);
    }
    // One line condition only: the automatic one or the application's.
    EXPECT_EQ(1u, Sent(1, "04 " + Hex2(ch + 1)));
    for (int counter : {6, 9, 10, 11, 12, 14})
      EXPECT_EQ(counter == v.counter ? 1 : 0, Stat(0, ch, counter)) << "counter " << counter;
    // The seize carried the country's default category.
    EXPECT_EQ(1u, Sent(0, "01 " + Hex2(ch + 1) + " 56 78 00 00 00 00 00 00 00 00 " + Hex2(v.category)));
    Clear(ch);
    ++ch;
  }
}

std::string CountryName(const ::testing::TestParamInfo<int>& i) {
  static const char* const kNames[] = {"Brazil", "Mexico", "Argentina", "Chile", "Uruguay", "Venezuela"};
  return kNames[i.param];
}

INSTANTIATE_TEST_SUITE_P(Countries, R2Variants, ::testing::Values(0, 1, 2, 5), CountryName);

// With no automatic B-signal, CM_CONNECT waits for the authorisation that
// follows CM_RINGBACK: 0x84, then the answer and EV_CONNECT.
TEST_F(R2Call, ConnectBeforeRingbackWaitsForTheAuthorisation) {
  ASSERT_TRUE(Up());
  EXPECT_EQ(0, Byte(1, 0, CM_SET_LINE_CONDITION, 255));
  ASSERT_EQ(EV_NEW_CALL, Call(0).code);
  EXPECT_EQ(0, Send(1, 0, CM_CONNECT));
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(0u, Sent(1, "05 01"));
  EXPECT_EQ(0u, Sent(1, "04 01"));
  EXPECT_EQ((std::vector<int>{EV_SEIZURE_START, EV_NEW_CALL}), ChannelCodes(1, 0));
  EXPECT_EQ(0, Send(1, 0, CM_RINGBACK, ""));
  EXPECT_EQ(EV_CONNECT, Wait(1, 0, EV_CONNECT).code);
  EXPECT_EQ(EV_CONNECT, Wait(0, 0, EV_CONNECT).code);
  const int authorised = TraceAt("B1 DSP A > 84 01");
  const int answered = TraceAt("B1 DSP A < 05 01");
  ASSERT_GE(authorised, 0);
  EXPECT_GT(answered, authorised);
  EXPECT_EQ(1u, Sent(1, "05 01"));
  EXPECT_EQ((std::vector<int>{EV_CALL_SUCCESS, EV_CONNECT}), ChannelCodes(0, 0));
  Clear(0);
}

// CM_CONNECT after the authorisation answers at once; a pre-answer asked
// before it goes with it.
TEST_F(R2Call, PreConnectAndConnectAfterTheAuthorisation) {
  ASSERT_TRUE(Up());
  EXPECT_EQ(0, Byte(1, 0, CM_SET_LINE_CONDITION, 255));
  ASSERT_EQ(EV_NEW_CALL, Call(0).code);
  EXPECT_EQ(zsInvalidState, Send(0, 0, CM_PRE_CONNECT));  // outgoing call
  EXPECT_EQ(0, Send(1, 0, CM_PRE_CONNECT));
  EXPECT_EQ(0, Send(1, 0, CM_RINGBACK, "r2_cond_b=1"));
  ASSERT_EQ(EV_CALL_SUCCESS, Wait(0, 0, EV_CALL_SUCCESS).code);
  EXPECT_TRUE(WaitUntil([this] { return Sent(1, "06 01") == 1; }));
  const int authorised = TraceAt("B1 DSP A > 84 01");
  ASSERT_GE(authorised, 0);
  EXPECT_GT(TraceAt("B1 DSP A < 06 01"), authorised);
  EXPECT_EQ(0u, Sent(1, "05 01"));
  EXPECT_EQ(0, Send(1, 0, CM_CONNECT));
  EXPECT_EQ(EV_CONNECT, Wait(1, 0, EV_CONNECT).code);
  EXPECT_EQ(EV_CONNECT, Wait(0, 0, EV_CONNECT).code);
  EXPECT_EQ(1u, Sent(1, "05 01"));
  Clear(0);
}

// Remote clear with the confirmation option: 0x09 waits for CM_DISCONNECT.
TEST_F(R2Call, DisconnectConfirmationWaitsForTheApplication) {
  Link0(4712, {"ConfirmacaoDesconexaoParaFrente=true"});
  ASSERT_TRUE(Up());
  ASSERT_EQ(EV_NEW_CALL, Call(0).code);
  EXPECT_EQ(0, Send(1, 0, CM_CONNECT));
  ASSERT_EQ(EV_CONNECT, Wait(0, 0, EV_CONNECT).code);
  EXPECT_EQ(0, Send(0, 0, CM_DISCONNECT));
  ASSERT_EQ(EV_DISCONNECT, Wait(1, 0, EV_DISCONNECT).code);
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(0u, Sent(1, "09 01"));
  EXPECT_EQ(-1, Wait(1, 0, EV_CHANNEL_FREE, 10).code);
  EXPECT_EQ(0, Send(1, 0, CM_DISCONNECT));
  EXPECT_EQ(EV_CHANNEL_FREE, Wait(1, 0, EV_CHANNEL_FREE).code);
  EXPECT_EQ(EV_CHANNEL_FREE, Wait(0, 0, EV_CHANNEL_FREE).code);
  EXPECT_EQ(1u, Sent(1, "09 01"));
  EXPECT_EQ(0u, Sent(1, "03 01"));

  // The application clearing first (clear-back): the caller's clear that
  // follows is confirmed at once.
  ASSERT_EQ(EV_NEW_CALL, Call(1).code);
  EXPECT_EQ(0, Send(1, 1, CM_CONNECT));
  ASSERT_EQ(EV_CONNECT, Wait(0, 1, EV_CONNECT).code);
  EXPECT_EQ(0, Send(1, 1, CM_DISCONNECT));  // clear-back
  ASSERT_EQ(EV_DISCONNECT, Wait(0, 1, EV_DISCONNECT).code);
  Clear(1);
  EXPECT_EQ(EV_DISCONNECT, Wait(1, 1, EV_DISCONNECT).code);
  EXPECT_EQ(1u, Sent(1, "03 02"));
  EXPECT_EQ(1u, Sent(1, "09 02"));
}

// ForcaDesconexao: CM_DISCONNECT sends the forced release.
TEST_F(R2Call, ForcedRelease) {
  Link0(4711, {"ForcaDesconexao=true"});
  ASSERT_TRUE(Up());
  ASSERT_EQ(EV_NEW_CALL, Call(0).code);
  EXPECT_EQ(0, Send(1, 0, CM_CONNECT));
  ASSERT_EQ(EV_CONNECT, Wait(0, 0, EV_CONNECT).code);
  EXPECT_EQ(0, Send(0, 0, CM_DISCONNECT));
  EXPECT_EQ(EV_CHANNEL_FREE, Wait(0, 0, EV_CHANNEL_FREE).code);
  EXPECT_EQ(EV_DISCONNECT, Wait(1, 0, EV_DISCONNECT).code);
  EXPECT_EQ(EV_CHANNEL_FREE, Wait(1, 0, EV_CHANNEL_FREE).code);
  EXPECT_EQ(1u, Sent(0, "07 01"));
  EXPECT_EQ(0u, Sent(0, "03 01"));
}

// Global parameter 3: the call comes as EV_SEIZURE with the 44-byte record.
TEST_F(R2Call, SeizureRecordWithGlobalParameter3) {
  ASSERT_TRUE(Up());
  ASSERT_EQ(0, q9rSetGlobalParam(3, 1));
  EXPECT_EQ(0, Send(0, 0, CM_MAKE_CALL, "dest_addr=1230 orig_addr=98765 r2_categ_a=5"));
  Event seizure = Wait(1, 0, EV_SEIZURE);
  ASSERT_EQ(EV_SEIZURE, seizure.code);
  EXPECT_EQ(5, seizure.addInfo);
  std::vector<uint8_t> record(44, 0);
  memcpy(&record[0], "1230", 4);
  memcpy(&record[21], "98765", 5);
  EXPECT_EQ(record, seizure.record);
  EXPECT_EQ((std::vector<int>{EV_SEIZURE_START, EV_SEIZURE}), ChannelCodes(1, 0));
  EXPECT_EQ(EV_CALL_SUCCESS, Wait(0, 0, EV_CALL_SUCCESS).code);
  Clear(0);
}

// NumDigEntrada=0: every forward digit is reported and the application
// ends the number.
TEST_F(R2Call, DigitReportsAndEndOfNumber) {
  Link0(4712, {"NumDigEntrada=0"});
  ASSERT_TRUE(Up());
  EXPECT_EQ(0, Send(0, 0, CM_MAKE_CALL, "dest_addr=1290 orig_addr=5678"));
  std::string digits;
  // Wait for the four digits, then end the number.
  ASSERT_TRUE(WaitUntil([] {
    int n = 0;
    for (const Event& e : Received().All()) n += e.device == 1 && e.code == EV_DIALED_DIGIT;
    return n == 4;
  }));
  for (const Event& e : Received().All())
    if (e.device == 1 && e.code == EV_DIALED_DIGIT) digits += static_cast<char>(e.addInfo);
  EXPECT_EQ("1290", digits);
  EXPECT_EQ(-1, Wait(1, 0, EV_NEW_CALL, 10).code);
  EXPECT_EQ(0, Send(1, 0, CM_END_OF_NUMBER));
  Event call = Wait(1, 0, EV_NEW_CALL);
  ASSERT_EQ(EV_NEW_CALL, call.code);
  EXPECT_EQ("dest_addr=\"1290\" orig_addr=\"5678\" r2_categ_a=\"1\"", call.params);
  EXPECT_EQ(1u, Sent(1, "0A 01"));
  EXPECT_EQ((std::vector<int>{EV_SEIZURE_START, EV_DIALED_DIGIT, EV_DIALED_DIGIT, EV_DIALED_DIGIT, EV_DIALED_DIGIT,
                              EV_NEW_CALL}),
            ChannelCodes(1, 0));
  Clear(0);
}

// Both ends seize the same timeslot at once (glare: double seizure on
// both), and a timeslot the far end has locked: CM_MAKE_CALL's result with the synchronous seize,
// EV_SEIZE_FAIL with the asynchronous one.
class R2Seize : public R2Call, public ::testing::WithParamInterface<bool> {};

TEST_P(R2Seize, GlareAndBlocking) {
  const bool sync = GetParam();
  if (!sync) {
    Link0(4711, {"MakeCallSincronoR2=false"});
    Link0(4712, {"MakeCallSincronoR2=false"});
  }
  ASSERT_TRUE(Up());
  // The seizes must meet on the line: a try whose seizes pass each other
  // leaves its call on its timeslot and the next try takes the next one.
  bool glare = false;
  for (int ch = 5; ch < 25 && !glare; ++ch) {
    int results[2] = {-1, -1};
    std::mutex m;
    std::condition_variable go;
    bool ready = false;
    std::vector<std::thread> both;
    for (int board = 0; board < 2; ++board)
      both.emplace_back([&, board] {
        {
          std::unique_lock<std::mutex> l(m);
          go.wait(l, [&] { return ready; });
        }
        results[board] = Send(board, ch, CM_MAKE_CALL, "dest_addr=1234");
      });
    {
      std::lock_guard<std::mutex> l(m);
      ready = true;
    }
    go.notify_all();
    for (std::thread& t : both) t.join();
    if (sync) {
      glare = results[0] == zsLocked && results[1] == zsLocked;
    } else {
      EXPECT_EQ(0, results[0]);
      EXPECT_EQ(0, results[1]);
      const Event f0 = Wait(0, ch, EV_SEIZE_FAIL, 2000), f1 = Wait(1, ch, EV_SEIZE_FAIL, 2000);
      glare = f0.code == EV_SEIZE_FAIL && f0.addInfo == 4 && f1.code == EV_SEIZE_FAIL && f1.addInfo == 4;
    }
    if (!glare) continue;
    for (int board = 0; board < 2; ++board) {
      EXPECT_EQ(-1, Wait(board, ch, EV_SEIZURE_START, 10).code);
      EXPECT_EQ(-1, Wait(board, ch, EV_NEW_CALL, 10).code);
    }
    // A plain seize afterwards is the application's: acknowledged to it,
    // and the refused call's number is not dialled.
    EXPECT_EQ(0, Send(0, ch, CM_SEIZE));
    EXPECT_EQ(EV_SEIZE_SUCCESS, Wait(0, ch, EV_SEIZE_SUCCESS).code);
    EXPECT_EQ(EV_SEIZURE_START, Wait(1, ch, EV_SEIZURE_START).code);
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_EQ(0u, Sent(0, "02 " + Hex2(ch + 1)));
  }
  ASSERT_TRUE(glare) << "no double seizure in 20 tries";

  // Board 1 locks timeslot 3 for incoming calls: board 0 sees the remote
  // lock and cannot seize it until board 1 unlocks it.
  EXPECT_EQ(0, Send(1, 3, CM_LOCK_INCOMING));
  Event lock = Wait(0, 3, EV_CHANNEL_FAIL);
  ASSERT_EQ(EV_CHANNEL_FAIL, lock.code);
  EXPECT_EQ(3, lock.addInfo);
  EXPECT_TRUE(WaitUntil([] { return Status(0, 3).AddInfo == 0x20; }));
  EXPECT_EQ(zcsFail, Status(0, 3).CallStatus);
  if (sync) {
    EXPECT_EQ(zsLocked, Send(0, 3, CM_MAKE_CALL, "dest_addr=1234"));
  } else {
    EXPECT_EQ(0, Send(0, 3, CM_MAKE_CALL, "dest_addr=1234"));
    Event fail = Wait(0, 3, EV_SEIZE_FAIL);
    ASSERT_EQ(EV_SEIZE_FAIL, fail.code);
    EXPECT_EQ(1, fail.addInfo);  // locked
  }
  EXPECT_EQ(-1, Wait(1, 3, EV_SEIZURE_START, 10).code);
  EXPECT_EQ(0, Send(1, 3, CM_UNLOCK_INCOMING));
  EXPECT_EQ(EV_CHANNEL_FREE, Wait(0, 3, EV_CHANNEL_FREE).code);
  EXPECT_TRUE(WaitUntil([] { return Status(0, 3).AddInfo == 0; }));
  EXPECT_EQ(zcsFree, Status(0, 3).CallStatus);

  // A sending failure shows the same way with its own reason and byte.
  EXPECT_EQ(0, Send(1, 4, CM_START_SEND_FAIL));
  Event failing = Wait(0, 4, EV_CHANNEL_FAIL);
  ASSERT_EQ(EV_CHANNEL_FAIL, failing.code);
  EXPECT_EQ(1, failing.addInfo);
  EXPECT_TRUE(WaitUntil([] { return Status(0, 4).AddInfo == 0x40; }));
  EXPECT_EQ(zcsFail, Status(0, 4).CallStatus);
  EXPECT_EQ(0, Send(1, 4, CM_STOP_SEND_FAIL));
  EXPECT_EQ(EV_CHANNEL_FREE, Wait(0, 4, EV_CHANNEL_FREE).code);

  // The unlocked timeslot takes a call again (its clear-down waits for
  // new events only).
  Received().Clear();
  ASSERT_EQ(EV_NEW_CALL, Call(3).code);
  Clear(3);
}

INSTANTIATE_TEST_SUITE_P(Seize, R2Seize, ::testing::Values(true, false),
                         [](const ::testing::TestParamInfo<bool>& i) { return i.param ? "Sync" : "Async"; });

// The cable pulled in the middle of a call fails every timeslot of the
// link with a line signal failure; plugged again, they become free.
TEST_F(R2Call, CablePulledMidCall) {
  ASSERT_TRUE(Up());
  ASSERT_EQ(EV_NEW_CALL, Call(0).code);
  EXPECT_EQ(0, Send(1, 0, CM_CONNECT));
  ASSERT_EQ(EV_CONNECT, Wait(0, 0, EV_CONNECT).code);
  EXPECT_EQ("ok", Control("pull 0:0"));
  for (int board = 0; board < 2; ++board)
    for (int ch : {0, 7, 29}) {
      Event fail = Wait(board, ch, EV_CHANNEL_FAIL);
      ASSERT_EQ(EV_CHANNEL_FAIL, fail.code) << board << " " << ch;
      EXPECT_EQ(4, fail.addInfo);  // line signal failure
      EXPECT_EQ(zcsFail, Status(board, ch).CallStatus);
    }
  EXPECT_EQ(EV_PHYSICAL_LINK_DOWN, Received().WaitFor(0, 0, EV_PHYSICAL_LINK_DOWN).code);
  // The board marks the link's timeslots failed (0x10).
  EXPECT_TRUE(WaitUntil([] { return Status(0, 7).AddInfo == 0x10 && Status(1, 0).AddInfo == 0x10; }));
  EXPECT_EQ(0x10, Link(0, 0).LineState[29]);
  // Link 1 is untouched.
  EXPECT_EQ(-1, Wait(0, 30, EV_CHANNEL_FAIL, 10).code);
  EXPECT_EQ("ok", Control("plug 0:0 1:0"));
  for (int board = 0; board < 2; ++board)
    for (int ch : {0, 7, 29}) {
      EXPECT_EQ(EV_CHANNEL_FREE, Wait(board, ch, EV_CHANNEL_FREE).code) << board << " " << ch;
      EXPECT_EQ(zcsFree, Status(board, ch).CallStatus);
    }
  EXPECT_TRUE(WaitUntil([] { return Status(0, 0).AddInfo == 0 && Status(1, 0).AddInfo == 0; }));
  Received().Clear();
  ASSERT_EQ(EV_NEW_CALL, Call(0).code);
  Clear(0);
}

// Commands refused for their parameters or state, and CM_DIAL_MFC on its
// own: digits up to the first non-digit, at most 20, '0' as value 10.
TEST_F(R2Call, CommandChecksAndForwardDigits) {
  ASSERT_TRUE(Up());
  struct Row {
    int command;
    const char* text;
    int byte;  // parameter byte when text is null
    int result;
  } rows[] = {
      {CM_MAKE_CALL, "dest_addr=123456789012345678901", 0, zsInvalidParams},
      {CM_MAKE_CALL, "dest_addr=12a4", 0, zsInvalidParams},
      {CM_MAKE_CALL, "dest_addr=", 0, zsInvalidParams},
      {CM_MAKE_CALL, "orig_addr=1234", 0, zsInvalidParams},
      {CM_MAKE_CALL, "dest_addr=1234 orig_addr=12x", 0, zsInvalidParams},
      {CM_MAKE_CALL, "dest_addr=1234 r2_categ_a=16", 0, zsInvalidParams},
      {CM_MAKE_CALL, "dest_addr=1234 r2_categ_a=0", 0, zsInvalidParams},
      {CM_MAKE_CALL, "dest_addr=1234 r2_categ_a=x", 0, zsInvalidParams},
      {CM_RINGBACK, "r2_cond_b=0", 0, zsInvalidParams},
      {CM_RINGBACK, "r2_cond_b=16", 0, zsInvalidParams},
      {CM_SET_CALLER_CATEGORY, nullptr, 16, zsInvalidParams},
      {CM_SET_CALLER_CATEGORY, nullptr, 15, 0},
      {CM_SET_LINE_CONDITION, nullptr, 16, zsInvalidParams},
      {CM_SET_LINE_CONDITION, nullptr, 254, zsInvalidParams},
      {CM_SEND_LINE_CONDITION, nullptr, 100, zsInvalidParams},
      {CM_DIAL_MFC, "12a3", 0, zsInvalidParams},
      {CM_DIAL_MFC, "0", 0, 0},
      {CM_DIAL_MFC, "1234567890123456789012345", 0, 0},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(std::to_string(r.command) + " " + (r.text ? r.text : std::to_string(r.byte)));
    EXPECT_EQ(r.result, r.text ? Send(0, 10, r.command, r.text) : Byte(0, 10, r.command, static_cast<uint8_t>(r.byte)));
  }
  // Nothing was seized and only CM_DIAL_MFC sent digits: 1 and 2, 10,
  // then the first 20 of the 25.
  EXPECT_EQ(0u, Sent(0, "01 0B"));
  EXPECT_TRUE(WaitUntil([this] { return Sent(0, "02 0B ") == 23u; }));
  std::vector<std::string> digits = Trace("B0 DSP A < 02 0B ");
  ASSERT_EQ(23u, digits.size());
  const char* const expected[] = {"01", "02", "0A", "01", "02", "03", "04", "05", "06", "07", "08", "09",
                                  "0A", "01", "02", "03", "04", "05", "06", "07", "08", "09", "0A"};
  for (size_t i = 0; i < digits.size(); ++i)
    EXPECT_NE(std::string::npos, digits[i].find(std::string("< 02 0B ") + expected[i] + " ")) << digits[i];
  // The category set above goes with the next seize.
  ASSERT_EQ(0, Send(0, 10, CM_MAKE_CALL, "dest_addr=1234"));
  EXPECT_EQ(1u, Sent(0, "01 0B 00 00 00 00 00 00 00 00 00 00 0F"));
  ASSERT_EQ(EV_NEW_CALL, Wait(1, 10, EV_NEW_CALL).code);
  Clear(10);
}

}  // namespace
}  // namespace e1_e2e
