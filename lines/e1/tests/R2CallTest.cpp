// R2 Digital calls between two cabled emulated E1 boards, through the API:
// the call from seizure to channel free, its variants, failures and load.
#include "TwoBoards.h"

namespace e1_e2e {
namespace {

const char kCall[] = "dest_addr=1234 orig_addr=5678 r2_categ_a=1";

class R2Call : public TwoBoards {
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
  // Polls until done() holds (at most ms); its last value.
  static bool WaitUntil(const std::function<bool()>& done, int ms = 10000) {
    for (int t = 0; t < ms; t += 10) {
      if (done()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return done();
  }
  // Channel events (not link events) of one channel, codes in order.
  static std::vector<int> ChannelCodes(int device, int channel) {
    std::vector<int> out;
    for (const Event& e : Received().All())
      if (e.device == device && e.object == channel && e.kind == zeokChannel) out.push_back(e.code);
    return out;
  }
  static Event Wait(int device, int channel, int code, int ms = 15000) {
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

}  // namespace
}  // namespace e1_e2e
