// Q.931 calls against libpri: our user side against libpri's network side
// and our network side against libpri's user side, one scenario table; and
// a passive link that listens to libpri talking to libpri.
extern "C" {
#include <libpri.h>
}

#include <gtest/gtest.h>

#include <unistd.h>

#include <memory>

#include "IsdnHarness.h"
#include "PriPeer.h"

using namespace isdn_test;

namespace {

// Plays whole calls between the stack and libpri on link 0 and checks both ends: the indications
// the host gets and the events libpri reports. A test brings the link up, takes marks in the
// indications, events and log, acts through a host request or through a closure run on libpri, and
// then waits for what came after the marks. Marks are therefore taken before the action, or an
// early answer would be missed. The last test enables link 0 as passive and lets two libpri ends
// call each other across it.
const int kWait = 10000;
const int kT302 = 3000;  // the digits the test sends come long before it

// Counts from the log position from, a value of LogMark, so lines of earlier steps are left out.
int Count(const std::string& text, size_t from) {
  std::string log = IsdnLog();
  int n = 0;
  for (size_t at = log.find(text, from); at != std::string::npos; at = log.find(text, at + 1)) n++;
  return n;
}

// Lower case without leading zeros, the form in which the log prints a call reference.
std::string Hex(int v) {
  char b[16];
  snprintf(b, sizeof b, "%x", v);
  return b;
}

// The parameter is true when the stack is the network side; libpri then takes the user side. SetUp
// only enables the link and Up activates it, so a test can take a log mark before the first
// RESTART.
class PriCalls : public ::testing::TestWithParam<bool> {
 protected:
  Harness& h = Harness::Get();
  std::unique_ptr<PriPeer> peer;
  bool network = GetParam();

  void SetUp() override {
    h.Start(true);
    ISDNInterfaceConfig c = Harness::Config(1000, 10000);
    c.T302 = kT302;
    zIsdnSetConfig(0, &c);
    ASSERT_EQ(1, zIsdnLinkEnabledInd(0, network ? 1 : 0));
  }
  // The physical link is up before libpri starts: its SABME finds the link
  // activated.
  void Up(int ddr = 0) {
    zIsdnSetDDRDigitCount(0, ddr);
    zIsdnLinkActivateInd(0);
    peer.reset(new PriPeer(0, network, PRI_DEBUG_Q931_DUMP));
    ASSERT_TRUE(h.WaitManagement(160, kWait));
    // Calls wait for the link-up RESTARTs to be acknowledged.
    long long end = NowMs() + kWait;
    while (peer->EventsOf(PRI_EVENT_RESTART).size() < 30 && NowMs() < end) usleep(2000);
    // 30 is time slots 1 to 31 without slot 16, which carries the signalling.
    ASSERT_EQ(30u, peer->EventsOf(PRI_EVENT_RESTART).size());
  }
  void TearDown() override {
    // libpri stops before the stack does, and the peer object is destroyed only after both are
    // quiet. peer is null if the test ended before Up created it.
    if (peer) peer->Stop();
    h.Stop();
    peer.reset();
  }

  // Call 0 accepts an indication of any call, as needed for a SETUP_IND whose id is not known yet.
  // On a timeout the test is marked failed and goes on with an empty indication.
  Indication Ind(int msgId, size_t mark, uint32_t call = 0) {
    Indication i;
    EXPECT_TRUE(h.WaitInd(msgId, &i, kWait, mark, call)) << "no indication " << msgId;
    return i;
  }
  PriEvent Event(int e, size_t mark) {
    PriEvent ev;
    EXPECT_TRUE(peer->WaitEvent(e, kWait, &ev, mark)) << "no libpri event " << e;
    return ev;
  }
  // A call of libpri on time slot ts.
  q931_call* PriSetup(int ts, const char* called, int complete, const char* calling = "8765",
                      int pres = PRES_ALLOWED_USER_NUMBER_NOT_SCREENED) {
    q931_call* call = nullptr;
    // call is filled in by the closure, so Run has to finish before the pointer is returned. The
    // handle outlives the request structure freed at the end and is what later hangs the call up.
    peer->Run([&](struct pri* p) {
      call = pri_new_call(p);
      struct pri_sr* sr = pri_sr_new();
      pri_sr_set_channel(sr, ts, 1, 0);
      pri_sr_set_bearer(sr, PRI_TRANS_CAP_SPEECH, PRI_LAYER_1_ALAW);
      // complete 0 leaves the number open for further digits; 1 marks it as whole.
      pri_sr_set_called(sr, const_cast<char*>(called), PRI_UNKNOWN, complete);
      pri_sr_set_caller(sr, const_cast<char*>(calling), nullptr, PRI_UNKNOWN, pres);
      pri_setup(p, call, sr);
      pri_sr_free(sr);
    });
    return call;
  }
  void Pri(const std::function<void(struct pri*)>& fn) { peer->Run(fn); }
};

TEST_P(PriCalls, LinkUpRestartsEveryIdleChannelOnce) {
  // Taken before Up, because the RESTARTs are sent while Up is still waiting.
  size_t log = LogMark();
  Up();
  std::vector<int> channels;
  for (const PriEvent& e : peer->EventsOf(PRI_EVENT_RESTART)) channels.push_back(e.channel);
  std::vector<int> expected;
  for (int ts = 1; ts <= 31; ts++) {
    if (ts == 16) continue;
    expected.push_back(ts);
    char line[80];
    snprintf(line, sizeof line, "Q931 DLC [nai= 0, bchan= %d] Transmitting RESTART message.", ts);
    EXPECT_TRUE(LogHas(line, log)) << line;
  }
  // Compares order as well as content: one RESTART for each slot, in rising order.
  EXPECT_EQ(expected, channels);
  long long end = NowMs() + kWait;
  while (Count("<- Q931 MSG [crv=0] REST ACK", log) < 30 && NowMs() < end) usleep(5000);
  EXPECT_EQ(30, Count("<- Q931 MSG [crv=0] REST ACK", log)) << "every RESTART acknowledged";
  // Thirty restarts still give the host a single link-up event.
  ASSERT_EQ(1u, h.Management().size());
  EXPECT_EQ(160, h.Management()[0].first);
}

TEST_P(PriCalls, OutgoingCall) {
  Up();
  size_t mark = h.Mark(), ev = peer->Mark(), log = LogMark();
  uint32_t id = NewCall(0, 4);  // time slot 5
  SetupReq(0, id);
  PriEvent ring = Event(PRI_EVENT_RING, ev);
  EXPECT_EQ(5, ring.channel);
  EXPECT_EQ("1234", ring.called);
  EXPECT_EQ("5678", ring.calling);
  EXPECT_EQ(1, ring.complete);
  // libpri's own decoding of the SETUP, available because the peer was created with the Q.931 dump
  // on. It shows elements that the ring event does not carry.
  std::string dump = PriMessages();
  EXPECT_NE(std::string::npos, dump.find("Sending Complete")) << dump;
  EXPECT_NE(std::string::npos, dump.find("High-layer Compatibility"));
  EXPECT_NE(std::string::npos, dump.find("Exclusive"));
  Pri([&](struct pri* p) { pri_proceeding(p, ring.call, ring.channel, 0); });
  Ind(Q931_CALL_PROC_IND, mark, id);
  // Despite its name, pri_acknowledge sends ALERTING, hence the indication awaited next.
  Pri([&](struct pri* p) { pri_acknowledge(p, ring.call, ring.channel, 0); });
  Ind(Q931_ALERTING_IND, mark, id);
  Pri([&](struct pri* p) { pri_answer(p, ring.call, ring.channel, 0); });
  Ind(Q931_CONNECTED_IND, mark, id);
  // The mask takes off the flag bit: a reference of 0x8003 is logged as 3.
  EXPECT_TRUE(WaitLog("-> Q931 MSG [crv=" + Hex(ring.cref & 0x7FFF) + "] CONN ACK", kLongWait, log));
  DiscReq(0, id, 16);
  PriEvent hang = Event(PRI_EVENT_HANGUP_REQ, ev);
  EXPECT_EQ(16, hang.cause);
  // libpri only reports the DISCONNECT; its RELEASE goes out when it is told to hang up, so
  // RELEASE_IND cannot come before this step.
  Pri([&](struct pri* p) { pri_hangup(p, hang.call, 16); });
  Ind(Q931_RELEASE_IND, mark, id);
}

TEST_P(PriCalls, IncomingCall) {
  Up();
  size_t mark = h.Mark(), ev = peer->Mark(), log = LogMark();
  q931_call* call = PriSetup(3, "4321", 1, "8765", PRES_PROHIB_USER_NUMBER_NOT_SCREENED);
  Indication setup = Ind(Q931_SETUP_IND, mark);
  uint32_t id = setup.callId;
  EXPECT_EQ("4321", setup.called);
  EXPECT_EQ("8765", setup.calling);
  // The presentation constant is 0x20: bits 6 and 7 give 1, restricted, and the two lowest bits
  // give screening 0.
  EXPECT_EQ(1, setup.presentation);
  EXPECT_EQ(0, setup.screening);
  EXPECT_EQ(3, setup.channel);
  EXPECT_EQ(1, setup.exclusive);
  // No host request precedes this: the stack sends CALL PROCEEDING by itself once the number is
  // complete.
  Event(PRI_EVENT_PROCEEDING, ev);
  AlertingReq(0, id);
  Event(PRI_EVENT_RINGING, ev);
  PlainReq(0, id, Q931_SETUP_RESP);
  Event(PRI_EVENT_ANSWER, ev);
  Ind(Q931_CONNECTED_IND, mark, id);
  // The network side is active at once, the user side after CONNECT ACKNOWLEDGE.
  std::string text = IsdnLog().substr(log);
  size_t connected = text.find("Q931->CC CONNECTED_IND");
  // If the line is missing, find returns npos, the largest value. The user side then fails its
  // comparison, while the network side accepts it, as its acknowledgement may not be logged yet.
  size_t ack = text.find("] CONN ACK");
  if (network)
    EXPECT_TRUE(ack == std::string::npos || connected < ack);
  else
    EXPECT_LT(ack, connected);
  EXPECT_NE(std::string::npos, text.find(network ? "U10 Active" : "U8 Connect Request"));
  Pri([&](struct pri* p) { pri_hangup(p, call, 17); });
  EXPECT_EQ(std::vector<int>{17}, Ind(Q931_DISC_IND, mark, id).causes);
  // With -1 the RELEASE carries no cause element.
  RelReq(0, id, -1);
  // libpri reports our RELEASE and answers it when told to hang up.
  Event(PRI_EVENT_HANGUP, ev);
  Pri([&](struct pri* p) { pri_hangup(p, call, 17); });
  Ind(Q931_RELEASE_IND, mark, id);
}

TEST_P(PriCalls, OverlapReceiving) {
  Up(4);
  Pri([](struct pri* p) { pri_set_overlapdial(p, 1); });
  size_t mark = h.Mark(), ev = peer->Mark(), log = LogMark();
  q931_call* call = PriSetup(1, "123", 0);
  Event(PRI_EVENT_SETUP_ACK, ev);
  // Seeing this state first proves that the SETUP has been handled, so the missing SETUP_IND below
  // is not just a late one.
  EXPECT_TRUE(WaitLog("U25 Overlap Receive", kLongWait, log));
  EXPECT_TRUE(h.NoInd(Q931_SETUP_IND, mark));
  // The fourth digit reaches the count given to Up, so the call is delivered at once as "1234".
  Pri([&](struct pri* p) { pri_information(p, call, '4'); });
  EXPECT_EQ("1234", Ind(Q931_SETUP_IND, mark).called);
  Event(PRI_EVENT_PROCEEDING, ev);
  // No further digit: T302 delivers what came.
  mark = h.Mark();
  // New marks keep the first call's events from satisfying the waits for the second.
  ev = peer->Mark();
  long long t0 = NowMs();
  PriSetup(2, "12", 0);
  Event(PRI_EVENT_SETUP_ACK, ev);
  EXPECT_EQ("12", Ind(Q931_SETUP_IND, mark).called);
  // At least 2900 ms must pass, with 100 ms allowed for timer tolerance. An earlier SETUP_IND
  // would mean that two digits had been taken for a complete number.
  EXPECT_GE(NowMs() - t0, kT302 - 100);
  Event(PRI_EVENT_PROCEEDING, ev);
}

TEST_P(PriCalls, ResetOfAnActiveCallsChannel) {
  Up();
  size_t mark = h.Mark(), ev = peer->Mark(), log = LogMark();
  PriSetup(7, "1", 1);
  uint32_t id = Ind(Q931_SETUP_IND, mark).callId;
  PlainReq(0, id, Q931_SETUP_RESP);
  Event(PRI_EVENT_ANSWER, ev);
  Pri([](struct pri* p) { pri_reset(p, 7); });
  // The host asked for nothing here: the RESTART alone ends the active call, and the host learns
  // of it by cause 133.
  EXPECT_EQ(std::vector<int>{133}, Ind(Q931_RELEASE_IND, mark, id).causes);
  EXPECT_EQ(7, Event(PRI_EVENT_RESTART_ACK, ev).channel);
  bool unbound = false;
  // The list also holds the entries made when calls were bound to channels, so one matching entry
  // anywhere in it is enough.
  for (auto& s : h.SetCallIds()) unbound |= std::get<1>(s) == 7 && std::get<2>(s) == 0xFFFFFFFF;
  EXPECT_TRUE(unbound) << "SetCallId -1 for the restarted channel";
  // The acknowledgement names the same channel: 0x87 is slot 7 with the top bit set.
  EXPECT_TRUE(WaitLog("-> Q931 MSG [crv=0] REST ACK\n\t\tchannel id: [18] 3:a1 83 87 \n"
                      "\t\trestart ind: [79] 1:80 ",
                      kLongWait, log));
  // pri_restart of Debian's libpri sends nothing: the RESTART of every
  // channel is the scripted peer's.
}

TEST_P(PriCalls, ThirtyCallsAtOnceEachWay) {
  Up();
  size_t mark = h.Mark(), ev = peer->Mark();
  // Nothing is answered until all 30 have rung, so every channel is busy at the same moment.
  for (int i = 0; i < 30; i++) SetupReq(0, NewCall(0, i));
  long long end = NowMs() + kWait;
  while (peer->EventsOf(PRI_EVENT_RING, ev).size() < 30 && NowMs() < end) usleep(2000);
  std::vector<PriEvent> rings = peer->EventsOf(PRI_EVENT_RING, ev);
  ASSERT_EQ(30u, rings.size());
  Pri([&](struct pri* p) {
    for (const PriEvent& r : rings) pri_answer(p, r.call, r.channel, 0);
  });
  std::vector<Indication> up = h.WaitInds(Q931_CONNECTED_IND, 30, kWait, mark);
  ASSERT_EQ(30u, up.size());
  for (const Indication& i : up) DiscReq(0, i.callId, 16);
  end = NowMs() + kWait;
  while (peer->EventsOf(PRI_EVENT_HANGUP_REQ, ev).size() < 30 && NowMs() < end) usleep(2000);
  std::vector<PriEvent> hangs = peer->EventsOf(PRI_EVENT_HANGUP_REQ, ev);
  ASSERT_EQ(30u, hangs.size());
  Pri([&](struct pri* p) {
    for (const PriEvent& e : hangs) pri_hangup(p, e.call, 16);
  });
  ASSERT_EQ(30u, h.WaitInds(Q931_RELEASE_IND, 30, kWait, mark).size());

  // The second half waits for the same kinds of indication as the first, so it needs marks of its
  // own.
  mark = h.Mark();
  ev = peer->Mark();
  std::vector<q931_call*> calls;
  // The handles are kept because libpri is the side that hangs up these calls.
  for (int ts = 1; ts <= 31; ts++)
    if (ts != 16) calls.push_back(PriSetup(ts, "1234", 1));
  std::vector<Indication> setups = h.WaitInds(Q931_SETUP_IND, 30, kWait, mark);
  ASSERT_EQ(30u, setups.size());
  for (const Indication& s : setups) PlainReq(0, s.callId, Q931_SETUP_RESP);
  ASSERT_EQ(30u, h.WaitInds(Q931_CONNECTED_IND, 30, kWait, mark).size());
  // The network side is active before libpri has read the CONNECT.
  end = NowMs() + kWait;
  while (peer->EventsOf(PRI_EVENT_ANSWER, ev).size() < 30 && NowMs() < end) usleep(2000);
  ASSERT_EQ(30u, peer->EventsOf(PRI_EVENT_ANSWER, ev).size());
  Pri([&](struct pri* p) {
    for (q931_call* c : calls) pri_hangup(p, c, 16);
  });
  std::vector<Indication> discs = h.WaitInds(Q931_DISC_IND, 30, kWait, mark);
  ASSERT_EQ(30u, discs.size());
  for (const Indication& d : discs) RelReq(0, d.callId, -1);
  // Each call reports our RELEASE before libpri is told to answer it.
  auto released = [&] {
    // Counts hangup events by call handle, so events of other calls do not add to the sum.
    size_t n = 0;
    for (q931_call* c : calls)
      for (const PriEvent& e : peer->EventsOf(PRI_EVENT_HANGUP, ev)) n += e.call == c;
    return n;
  };
  end = NowMs() + kWait;
  while (released() < 30 && NowMs() < end) usleep(2000);
  ASSERT_EQ(30u, released());
  Pri([&](struct pri* p) {
    for (q931_call* c : calls) pri_hangup(p, c, 16);
  });
  EXPECT_EQ(30u, h.WaitInds(Q931_RELEASE_IND, 30, kWait, mark).size());
}

INSTANTIATE_TEST_SUITE_P(Sides, PriCalls, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& i) {
                           return i.param ? "StackIsNetwork" : "StackIsUser";
                         });

// A passive link hears libpri's network and CPE talk: calls both ways.
TEST(PriTap, PassiveLinkReportsCallsBothWaysAndSendsNothing) {
  Harness& h = Harness::Get();
  h.Start(true);
  // Mode 2 makes the link passive; 0 and 1 are the user and network sides used above.
  ASSERT_EQ(1, zIsdnLinkEnabledInd(0, 2));
  zIsdnLinkActivateInd(0);
  std::unique_ptr<PriPair> pair(new PriPair(0));
  ASSERT_TRUE(pair->WaitEvent(0, PRI_EVENT_DCHAN_UP, kWait));
  ASSERT_TRUE(pair->WaitEvent(1, PRI_EVENT_DCHAN_UP, kWait));
  const size_t kEach = 15;
  // Waits until one side has reported kEach events of a kind and returns those it has. After a
  // timeout the list is shorter, and the loops over it simply do less.
  auto wait = [&](int side, int e, size_t from) {
    long long end = NowMs() + kWait;
    while (pair->EventsOf(side, e, from).size() < kEach && NowMs() < end) usleep(2000);
    std::vector<PriEvent> got = pair->EventsOf(side, e, from);
    EXPECT_EQ(kEach, got.size()) << "side " << side << " event " << e;
    return got;
  };
  size_t mark = h.Mark(), log = LogMark();
  size_t from[2] = {pair->Mark(0), pair->Mark(1)};
  // The CPE (origin 1) calls on time slots 1 to 15, the network (origin 0) on 17 to 31.
  std::vector<q931_call*> calls[2];
  pair->Run([&](struct pri* net, struct pri* cpe) {
    for (int side = 0; side < 2; side++) {
      for (size_t i = 0; i < kEach; i++) {
        struct pri* p = side ? cpe : net;
        q931_call* c = pri_new_call(p);
        struct pri_sr* sr = pri_sr_new();
        // The CPE takes slots 1 to 15 and the network 17 to 31, so the two directions never
        // compete for a channel and slot 16 stays free.
        pri_sr_set_channel(sr, side ? (int)i + 1 : (int)i + 17, 1, 0);
        pri_sr_set_bearer(sr, PRI_TRANS_CAP_SPEECH, PRI_LAYER_1_ALAW);
        pri_sr_set_called(sr, const_cast<char*>("1234"), PRI_UNKNOWN, 1);
        pri_sr_set_caller(sr, const_cast<char*>(side ? "1111" : "2222"), nullptr, PRI_UNKNOWN,
                          PRES_ALLOWED_USER_NUMBER_NOT_SCREENED);
        pri_setup(p, c, sr);
        pri_sr_free(sr);
        calls[side].push_back(c);
      }
    }
  });
  // A ring is reported by the called side: rings[0] holds the CPE's calls as the network hears
  // them. Each must be answered on the side that reported it.
  std::vector<PriEvent> rings[2] = {wait(0, PRI_EVENT_RING, from[0]), wait(1, PRI_EVENT_RING, from[1])};
  long long end = NowMs() + kWait;
  while (Count("] SETUP\n", log) < 30 && NowMs() < end) usleep(2000);
  // Checked only after the log shows all 30 SETUPs, since otherwise the silence could mean that
  // they had not been read yet.
  EXPECT_TRUE(h.NoInd(Q931_SETUP_IND, mark)) << "SETUP_IND waits for CONNECT";
  pair->Run([&](struct pri* net, struct pri* cpe) {
    for (int side = 0; side < 2; side++)
      for (const PriEvent& r : rings[side]) pri_answer(side ? cpe : net, r.call, r.channel, 0);
  });
  wait(0, PRI_EVENT_ANSWER, from[0]);
  wait(1, PRI_EVENT_ANSWER, from[1]);
  std::vector<Indication> setups = h.WaitInds(Q931_SETUP_IND, 30, kWait, mark);
  ASSERT_EQ(30u, setups.size());
  for (const Indication& s : setups) {
    EXPECT_EQ("1234", s.called);
    EXPECT_EQ(s.originLink ? "1111" : "2222", s.calling);
    // Slots below 17 were used by the CPE, so their SETUPs must carry origin 1, the others origin
    // 0.
    EXPECT_EQ(s.originLink ? 1 : 0, s.channel >= 17 ? 0 : 1) << "origin of the SETUP";
  }
  ASSERT_EQ(30u, h.WaitInds(Q931_CONNECTED_IND, 30, kWait, mark).size());
  // The callers hang up, the called sides release.
  size_t hang[2] = {pair->Mark(0), pair->Mark(1)};
  // Here each side hangs up its own calls, so the requests collected next appear on the opposite
  // side.
  pair->Run([&](struct pri* net, struct pri* cpe) {
    for (int side = 0; side < 2; side++)
      for (q931_call* c : calls[side]) pri_hangup(side ? cpe : net, c, 16);
  });
  std::vector<PriEvent> reqs[2] = {wait(0, PRI_EVENT_HANGUP_REQ, hang[0]),
                                   wait(1, PRI_EVENT_HANGUP_REQ, hang[1])};
  pair->Run([&](struct pri* net, struct pri* cpe) {
    for (int side = 0; side < 2; side++)
      for (const PriEvent& r : reqs[side]) pri_hangup(side ? cpe : net, r.call, 16);
  });
  std::vector<Indication> discs = h.WaitInds(Q931_DISC_IND, 30, kWait, mark);
  ASSERT_EQ(30u, discs.size());
  for (const Indication& d : discs) EXPECT_EQ(std::vector<int>{16}, d.causes);
  ASSERT_EQ(30u, h.WaitInds(Q931_RELEASE_IND, 30, kWait, mark).size());
  wait(0, PRI_EVENT_HANGUP, hang[0]);
  wait(1, PRI_EVENT_HANGUP, hang[1]);
  EXPECT_EQ(0u, h.PendingFrames()) << "the passive link sends nothing";
  // Shows that frames really passed through the tap; without them, the check for an empty send
  // queue would prove nothing.
  EXPECT_GT(pair->Tapped.load(), 0);
  pair->Stop();
  h.Stop();
}

}  // namespace
