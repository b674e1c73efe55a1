// Every message type the stack sends, read by tshark from a LINUX_LAPD
// capture: an independent reading of the message codec.
#include <gtest/gtest.h>

#include <map>
#include <memory>

#include "IsdnHarness.h"

using namespace isdn_test;

namespace {

const int kWait = 10000;

Bytes Cause(int v) { return Ie(0x08, {0x80, (uint8_t)(0x80 | v)}); }
Bytes Channel(int ch) { return Ie(0x18, {0xA9, 0x83, (uint8_t)(0x80 | ch)}); }

// The stack started on the user side of link 0 with the scripted network
// peer, the link-up restarts taken; ddrDigits: the called digits that
// complete an incoming number.
std::unique_ptr<Q931Peer> UserSide(int ddrDigits) {
  Harness::Get().Start(true);
  std::unique_ptr<Q931Peer> peer(new Q931Peer(0, false));
  ISDNInterfaceConfig c = Harness::Config(1000, 60000);
  zIsdnSetConfig(0, &c);
  EXPECT_EQ(1, zIsdnLinkEnabledInd(0, 0));
  zIsdnSetDDRDigitCount(0, ddrDigits);
  zIsdnLinkActivateInd(0);
  EXPECT_TRUE(peer->WaitRestarts());
  return peer;
}

TEST(Q931Capture, TsharkReadsEveryMessageTypeWeSend) {
  if (!HaveTshark()) GTEST_SKIP() << "tshark not installed";
  Harness& h = Harness::Get();
  std::unique_ptr<Q931Peer> peer = UserSide(4);
  ASSERT_FALSE(HasFailure());
  Msg m;
  auto next = [&](int type) {
    EXPECT_TRUE(peer->NextOfType(type, &m, kWait)) << "type " << type;
    return m;
  };
  // An outgoing call with every SETUP element, answered, then cleared.
  SetupParams p;
  p.presentation = 1;
  p.hasCallingSub = p.hasCalledSub = p.hasUserInfo = p.hasFacility = true;
  p.callingSub = {0x50, 0x31};
  p.calledSub = {0x50, 0x32};
  p.userInfo = {1, 2, 3};
  p.facility = {0xA1, 0x00};
  uint32_t a = NewCall(0, 4);
  SetupReq(0, a, p);
  Msg setup = next(5);
  peer->Send(Q931(setup.crv, 1, 7));
  next(15);
  PlainReq(0, a, Q931_STATUS_ENQ_REQ);
  next(117);
  UserInfoReq(0, a, {4, 5});
  next(32);
  ProgressReq(0, a, 8);
  next(3);
  peer->Send(Q931(setup.crv, 1, 117));
  next(125);
  DiscReq(0, a, 16);
  next(69);
  peer->Send(Q931(setup.crv, 1, 77));
  next(90);
  // An incoming call in overlap receiving, answered, cleared by the peer.
  size_t mark = h.Mark();
  peer->Send(Q931(9, 0, 5, {Ie(0x04, {0x80, 0x90, 0xA3}), Channel(2), Ie(0x70, {0x80, '1', '2'})}));
  next(13);
  peer->Send(Q931(9, 0, 123, {Ie(0x70, {0x80, '3', '4'})}));
  Indication in;
  ASSERT_TRUE(h.WaitInd(Q931_SETUP_IND, &in, kWait, mark));
  next(2);
  AlertingReq(0, in.callId, 8);
  next(1);
  PlainReq(0, in.callId, Q931_SETUP_RESP);
  next(7);
  peer->Send(Q931(9, 0, 15));
  peer->Send(Q931(9, 0, 69, {Cause(17)}));
  ASSERT_TRUE(h.WaitInd(Q931_DISC_IND, nullptr, kWait, mark));
  RelReq(0, in.callId, -1);
  next(77);
  peer->Send(Q931(9, 0, 90));
  // Overlap sending: INFORMATION; a restarted channel.
  uint32_t b = NewCall(0, 6);
  SetupReq(0, b);
  Msg second = next(5);
  peer->Send(Q931(second.crv, 1, 13, {Channel(7)}));
  InfoReq(0, b, "9");
  next(123);
  peer->Send(Q931(0, 0, 70, {Channel(20), Ie(0x79, {0x80})}));
  next(78);

  std::vector<Bytes> frames = peer->IFrames();
  h.Stop();
  peer.reset();
  std::string pcap = WritePcap("q931.pcap", frames, false);
  std::vector<std::string> rows =
      Tshark(pcap, {"q931.message_type", "q931.call_ref_flag", "q931.cause_value",
                    "q931.channel.number", "q931.called_party_number.digits",
                    "q931.calling_party_number.digits", "q931.restart_indicator",
                    "q931.presentation_ind", "q931.high_layer_characteristics",
                    "q931.information_transfer_capability", "q931.party_subaddr.type",
                    "q931.sending_complete", "q931.progress_indicator.description",
                    "q931.call_state"});
  ASSERT_EQ(frames.size(), rows.size());
  std::map<std::string, std::string> first;  // message type -> its first row
  for (const std::string& r : rows) first.emplace(r.substr(0, r.find('\t')), r);
  std::map<std::string, std::string> expected = {
      // SETUP: flag 0, channel 5, numbers, presentation restricted, HLC,
      // speech, two subaddresses, sending complete.
      {"0x05", "0x05\t0\t\t5\t1234\t5678\t\t0x01\t0x01\t0x00\t0x00,0x00\t1\t\t"},
      {"0x0f", "0x0f\t0\t\t\t\t\t\t\t\t\t\t\t\t"},
      {"0x75", "0x75\t0\t\t\t\t\t\t\t\t\t\t\t\t"},
      {"0x20", "0x20\t0\t\t\t\t\t\t\t\t\t\t\t\t"},
      {"0x03", "0x03\t0\t\t\t\t\t\t\t\t\t\t\t0x08\t"},
      {"0x7d", "0x7d\t0\t30\t\t\t\t\t\t\t\t\t\t\t0x0a"},
      {"0x45", "0x45\t0\t16\t\t\t\t\t\t\t\t\t\t\t"},
      {"0x5a", "0x5a\t0\t\t\t\t\t\t\t\t\t\t\t\t"},
      {"0x0d", "0x0d\t1\t\t2\t\t\t\t\t\t\t\t\t\t"},
      {"0x02", "0x02\t1\t\t2\t\t\t\t\t\t\t\t\t\t"},
      {"0x01", "0x01\t1\t\t\t\t\t\t\t\t\t\t\t0x08\t"},
      {"0x07", "0x07\t1\t\t\t\t\t\t\t\t\t\t\t\t"},
      {"0x4d", "0x4d\t1\t\t\t\t\t\t\t\t\t\t\t\t"},
      {"0x7b", "0x7b\t0\t\t\t9\t\t\t\t\t\t\t\t\t"},
      {"0x46", "0x46\t0\t\t1\t\t\t0x00\t\t\t\t\t\t\t"},
      {"0x4e", "0x4e\t1\t\t20\t\t\t0x00\t\t\t\t\t\t\t"},
  };
  for (const auto& e : expected) {
    auto it = first.find(e.first);
    ASSERT_NE(first.end(), it) << "no message of type " << e.first;
    EXPECT_EQ(e.second, it->second) << "type " << e.first;
  }
}

// A call transfer as the transferring side runs it, read by tshark from
// the frames we sent: identify on the secondary, initiate with the
// identify result's values on the primary, its return error answered by
// abandon and the join's two completes, the relays of a NOTIFY and an
// update while the secondary rings, and the active once it answers.
TEST(Q931Capture, TsharkReadsTheCallTransferOperations) {
  if (!HaveTshark()) GTEST_SKIP() << "tshark not installed";
  Harness& h = Harness::Get();
  std::unique_ptr<Q931Peer> peer = UserSide(0);
  ASSERT_FALSE(HasFailure());
  Msg m;
  auto next = [&](int type, int crv) {
    EXPECT_TRUE(peer->NextOfType(type, &m, kWait)) << "type " << type;
    if (crv >= 0) {
      EXPECT_EQ(crv, m.crv) << "type " << type;
    }
    return m;
  };
  auto facility = [](int crv, const Bytes& component) {
    Bytes ie(1, 0x91);
    for (uint8_t octet : component) ie.push_back(octet);
    return Q931(crv, 1, 98, {Ie(0x1C, ie)});
  };
  SetupParams p;
  p.called = "1001";
  const uint32_t a = NewCall(0, 4);
  SetupReq(0, a, p);
  const int primary = next(5, -1).crv;
  peer->Send(Q931(primary, 1, 7));
  next(15, primary);
  p.called = "2002";
  const uint32_t b = NewCall(0, 5);
  size_t mark = h.Mark();
  SetupReq(0, b, p);
  const int secondary = next(5, -1).crv;
  peer->Send(Q931(secondary, 1, 1));
  ASSERT_TRUE(h.WaitInd(Q931_ALERTING_IND, nullptr, kWait, mark, b));

  TransferReq(0, a, b, true, true);
  next(98, secondary);
  const uint8_t idB = static_cast<uint8_t>(b & 0x7F), idA = static_cast<uint8_t>(a & 0x7F);
  // callIdentity "42", reroutingNumber 300.
  peer->Send(facility(secondary, {0xA2, 0x13, 0x02, 0x01, idB, 0x30, 0x0E, 0x02, 0x01, 0x07, 0x30, 0x09, 0x12, 0x02,
                                  '4', '2', 0x80, 0x03, '3', '0', '0'}));
  next(98, primary);
  peer->Send(facility(primary, {0xA3, 0x06, 0x02, 0x01, idA, 0x02, 0x01, 0x01}));
  next(98, secondary);
  next(98, primary);
  next(98, secondary);
  peer->Send(Q931(primary, 1, 110, {Ie(0x27, {0x81})}));
  next(110, secondary);
  // callTransferUpdate, redirectionNumber 555 allowed.
  peer->Send(facility(secondary, {0xA1, 0x12, 0x02, 0x01, 0x09, 0x02, 0x01, 0x0D, 0x30, 0x0A, 0xA0, 0x08, 0x80, 0x03,
                                  '5', '5', '5', 0x0A, 0x01, 0x00}));
  next(98, primary);
  mark = h.Mark();
  peer->Send(Q931(secondary, 1, 7));
  next(98, primary);
  Indication res;
  ASSERT_TRUE(h.WaitInd(CALL_TRANSFER_RES, &res, kWait, mark, a));
  EXPECT_EQ(0, res.errorCause);

  std::vector<Bytes> frames = peer->IFrames();
  h.Stop();
  peer.reset();
  const std::string pcap = WritePcap("transfer.pcap", frames, false);
  const std::vector<std::string> rows =
      Tshark(pcap, {"q931.message_type", "qsig.operation", "q932.ros.present", "qsig.ct.callIdentity",
                    "qsig.ct.endDesignation", "qsig.ct.callStatus", "qsig.unknownPartyNumber",
                    "q932.nd"});
  ASSERT_EQ(frames.size(), rows.size());
  std::vector<std::string> transfer;
  for (const std::string& r : rows)
    if (r.compare(0, 5, "0x62\t") == 0 || r.compare(0, 5, "0x6e\t") == 0) transfer.push_back(r);
  const std::string A = std::to_string(idA), B = std::to_string(idB);
  const std::vector<std::string> expected = {
      "0x62\t7\t" + B + "\t\t\t\t\t",           // identify
      "0x62\t9\t" + A + "\t42\t\t\t300\t",      // initiate
      "0x62\t8\t" + B + "\t\t\t\t\t",           // abandon
      "0x62\t12\t" + A + "\t\t0\t1\t2002\t",    // complete, alerting
      "0x62\t12\t" + B + "\t\t1\t0\t1001\t",    // complete, answered
      "0x6e\t\t\t\t\t\t\t0x01",                 // the NOTIFY relayed
      "0x62\t13\t" + A + "\t\t\t\t555\t",       // the update relayed
      "0x62\t11\t" + A + "\t\t\t\t2002\t",      // active
  };
  EXPECT_EQ(expected, transfer);
}

}  // namespace
