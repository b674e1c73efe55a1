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

TEST(Q931Capture, TsharkReadsEveryMessageTypeWeSend) {
  if (!HaveTshark()) GTEST_SKIP() << "tshark not installed";
  Harness& h = Harness::Get();
  h.Start(true);
  std::unique_ptr<Q931Peer> peer(new Q931Peer(0, false));
  ISDNInterfaceConfig c = Harness::Config(1000, 60000);
  zIsdnSetConfig(0, &c);
  ASSERT_EQ(1, zIsdnLinkEnabledInd(0, 0));
  zIsdnSetDDRDigitCount(0, 4);
  zIsdnLinkActivateInd(0);
  ASSERT_TRUE(peer->WaitRestarts());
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

}  // namespace
