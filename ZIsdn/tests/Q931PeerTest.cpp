// The Q.931 layer against a scripted peer: the test plays the other side
// message by message, with short protocol timers.
#include <gtest/gtest.h>

#include <stdio.h>
#include <unistd.h>

#include <algorithm>
#include <memory>

#include "IsdnHarness.h"

using namespace isdn_test;

namespace {

// The values are the decimal form of the message type octet: RELEASE is 77, which is 0x4D, and
// REL_COM is 90, which is 0x5A. The type 98 used by the transfer test is not listed and stands
// there as a number.
enum { SETUP = 5, ALERTING = 1, CALL_PROC = 2, CONNECT = 7, SETUP_ACK = 13, CONN_ACK = 15,
       DISCONNECT = 69, RESTART = 70, RELEASE = 77, RESTART_ACK = 78, REL_COM = 90,
       STATUS_ENQ = 117, INFORMATION = 123, STATUS = 125 };

// Milliseconds. The tests compare elapsed time with a lower bound a little under the timer, such
// as kT - 50, so a slow machine cannot fail them there.
const int kT = 300;  // T301, T302, T304, T305, T308, T310, T313
const int kT303 = 5000;  // the peer's answer to a SETUP comes long before it
const int kT309 = 1200;
// The limit for things that are expected to happen. The proof that something does not happen uses
// much shorter waits, since those are waited out in full.
const int kWait = 10000;

// Returned by value, so a test can lengthen or shorten a single timer before it hands the
// configuration to Up.
ISDNInterfaceConfig ShortTimers() {
  ISDNInterfaceConfig c = Harness::Config(1000, 60000);
  c.T304 = c.T305 = c.T308 = c.T310 = c.T313 = c.T301 = c.T302 = kT;
  c.T303 = kT303;
  c.T309 = kT309;
  return c;
}

// Digits travel as their character codes: '5' becomes the octet 0x35.
Bytes Digits(const std::string& d) { return Bytes(d.begin(), d.end()); }

// The high bit of the second octet marks the end of the element, which leaves seven bits for the
// value: Cause(16) has the content 80 90. Causes such as 129, 130 and 133 do not fit; the tests
// expect them in indications to the host, not on the line.
Bytes Cause(int value) { return Ie(0x08, {0x80, (uint8_t)(0x80 | value)}); }
// Exclusive and preferred differ in the bit 0x08 of the first octet. Channel(1) has the content A9
// 83 81, Channel(1, false) A1 83 81.
Bytes Channel(int channel, bool exclusive = true) {
  return Ie(0x18, {(uint8_t)(exclusive ? 0xA9 : 0xA1), 0x83, (uint8_t)(0x80 | channel)});
}
// One octet for type and plan of number, then the digits: "1234" gives 80 31 32 33 34. Its high
// bit is set because no further octet of that group follows.
Bytes Called(const std::string& d) {
  Bytes c{0x80};
  Bytes digits = Digits(d);
  c.insert(c.end(), digits.begin(), digits.end());
  return Ie(0x70, c);
}
// The first octet has its high bit clear, which announces octet 3a; the 0x80 after it closes the
// group. Without that pair the digits would start one octet too early.
Bytes Calling(const std::string& d) {
  Bytes c{0x00, 0x80};  // octet 3a: presentation allowed, user provided
  Bytes digits = Digits(d);
  c.insert(c.end(), digits.begin(), digits.end());
  return Ie(0x6C, c);
}
const Bytes kBearer = Ie(0x04, {0x80, 0x90, 0xA3});
// A single-octet element: the high bit of its identifier says that neither length nor content
// follows.
const Bytes kComplete = Ie(0xA1);

// A SETUP of the peer: channel -1 for none, called empty for none.
Bytes PeerSetup(int crv, int channel, bool exclusive, const std::string& called, bool complete) {
  // The elements with a length go in ascending order of their identifiers, 04, 18, 6C, 70, as
  // Q.931 asks. Sending complete is a single octet and may stand anywhere, here last.
  std::vector<Bytes> ies = {kBearer};
  if (channel >= 0) ies.push_back(Channel(channel, exclusive));
  ies.push_back(Calling("5678"));
  if (!called.empty()) ies.push_back(Called(called));
  if (complete) ies.push_back(kComplete);
  // Flag 0, because the peer chose this reference. Its later messages on the same call keep flag
  // 0, while its answers to calls of the stack carry flag 1.
  return Q931(crv, 0, SETUP, ies);
}

// The harness is one object shared by the tests, so a test must not rely on anything left in it.
// The peer belongs to a single test: Up creates it, TearDown destroys it.
class Q931Script : public ::testing::Test {
 protected:
  Harness& h = Harness::Get();
  std::unique_ptr<Q931Peer> peer;
  int linkType = 0;

  // The order matters: the peer exists before the link is enabled, and the timers and digit count
  // are set before the link is activated. Link up makes the stack restart its idle channels; those
  // RESTARTs are consumed here, otherwise the first Next of a test would read one of them. Type 1
  // makes the stack the network side, 0 the user side.
  void Up(int type = 0, int ddr = 0, ISDNInterfaceConfig c = ShortTimers()) {
    linkType = type;
    h.Start(true);
    peer.reset(new Q931Peer(0, type == 1));
    zIsdnSetConfig(0, &c);
    ASSERT_EQ(1, zIsdnLinkEnabledInd(0, type));
    zIsdnSetDDRDigitCount(0, ddr);
    zIsdnLinkActivateInd(0);
    ASSERT_TRUE(h.WaitManagement(160, kWait));
    ASSERT_TRUE(peer->WaitRestarts());
  }
  // The stack is stopped first, while the peer it talks to still exists.
  void TearDown() override {
    h.Stop();
    peer.reset();
  }

  // Takes the very next message and checks its type, so it also proves that nothing else came in
  // between. Where other messages may precede the wanted one, the tests use NextOfType instead. On
  // a timeout the test goes on with an empty Msg.
  Msg Next(int type, int ms = kWait) {
    Msg m;
    EXPECT_TRUE(peer->Next(&m, ms)) << "no message, expected type " << type;
    EXPECT_EQ(type, m.type) << m.Describe();
    return m;
  }
  // The mark must be taken before the action that causes the indication, or one that arrives early
  // is missed. Tests leave the call at 0 when the stack has yet to tell them its id.
  Indication Ind(int msgId, size_t mark, uint32_t call = 0, int ms = kWait) {
    Indication i;
    EXPECT_TRUE(h.WaitInd(msgId, &i, ms, mark, call)) << "no indication " << msgId;
    return i;
  }
  // The peer's answer on the reference of m.
  void Reply(const Msg& m, int type, const std::vector<Bytes>& ies = {}) {
    // The flag says which side chose the reference, so an answer inverts it: a SETUP of the stack
    // has flag 0, and the replies to it go out with flag 1.
    peer->Send(Q931(m.crv, !m.flag, type, ies));
  }
  // An outgoing call from channel index 0: its SETUP.
  uint32_t Dial(Msg* setup, const SetupParams& p = SetupParams(), int index = 0) {
    // The index selects the host's channel, counted from 0: index 0 gives channel 1 and index 1
    // channel 2. On return the call is in state 1 with T303 running, so the caller must answer or
    // expect a second SETUP.
    uint32_t id = NewCall(0, index);
    SetupReq(0, id, p);
    *setup = Next(SETUP);
    return id;
  }
  // An outgoing call answered: state 10.
  uint32_t Active(Msg* setup) {
    uint32_t id = Dial(setup);
    // Taken before the CONNECT is sent, so the indication cannot slip in ahead of it.
    size_t mark = h.Mark();
    Reply(*setup, CONNECT);
    Next(CONN_ACK);
    Ind(Q931_CONNECTED_IND, mark, id);
    return id;
  }
  // An incoming call with a complete number: state 9.
  uint32_t Incoming(int crv = 1, int channel = 1) {
    // The stack creates the context of an incoming call itself, so its id is learnt from the
    // SETUP_IND. CALL PROCEEDING is consumed on the way, and the next message the test reads is a
    // new one.
    size_t mark = h.Mark();
    peer->Send(PeerSetup(crv, channel, true, "1234", true));
    Next(CALL_PROC);
    return Ind(Q931_SETUP_IND, mark).callId;
  }
  // Polls each millisecond. The link goes down on the stack's own thread of events some time after
  // the peer's disconnect, so tests wait here before they act on it.
  void WaitLinkDown() {
    long long end = NowMs() + kWait;
    while (zIsdnIsLinkUp(0) && NowMs() < end) usleep(1000);
    ASSERT_EQ(0, zIsdnIsLinkUp(0));
  }
  // The format must hold exactly one %d, for the call id. Text beyond 159 characters is cut off.
  static std::string CallLine(const char* format, uint32_t id) {
    char b[160];
    snprintf(b, sizeof b, format, (int)id);
    return b;
  }
};

// ---------------------------------------------------------------------------
// Outgoing calls

TEST_F(Q931Script, FirstSetupCarriesReference3AndTheCallTrace) {
  Up();
  size_t log = LogMark();
  Msg setup;
  uint32_t id = Dial(&setup);
  // The first reference handed out after a start is 3 and the next call gets 4, as checked below.
  EXPECT_EQ(3, setup.crv);
  EXPECT_EQ(0, setup.flag);
  EXPECT_EQ(1, setup.Channel()) << "AlwaysSendChannelId: the host's time slot";
  EXPECT_EQ((Bytes{0xA9, 0x83, 0x81}), *setup.Ie(0x18));
  EXPECT_EQ((Bytes{0x80, '5', '6', '7', '8'}), *setup.Ie(0x6C)) << "presentation 255: no octet 3a";
  EXPECT_EQ((Bytes{0x80, '1', '2', '3', '4'}), *setup.Ie(0x70));
  EXPECT_EQ((Bytes{0x91, 0x81}), *setup.Ie(0x7D));
  EXPECT_TRUE(WaitLog(CallLine("|N0 K%d| CC->Q931 SETUP_REQ", id), kLongWait, log));
  // One search for the whole text, so it also fixes the order of the elements: sending complete,
  // bearer capability, channel.
  EXPECT_TRUE(WaitLog(CallLine("|N0 K%d| -> Q931 MSG [crv=3] SETUP\n\t\tsend complete: [a1] 0\n"
                               "\t\tbearer cap: [04] 3:80 90 a3 \n\t\tchannel id: [18] 3:a9 83 81 ",
                               id),
                      kLongWait, log));
  EXPECT_TRUE(WaitLog(CallLine("|N0 K%d| Q931 STT [crv= 3] U1 Call Initiated", id), kLongWait, log));
  Msg second;
  Dial(&second, SetupParams(), 1);
  EXPECT_EQ(4, second.crv);
  EXPECT_EQ(2, second.Channel());
}

TEST_F(Q931Script, T303ResendsTheSameSetupOnceThenClears) {
  ISDNInterfaceConfig c = ShortTimers();
  // With 300 ms the run is: SETUP at 0, the same SETUP at 300, RELEASE COMPLETE at 600.
  c.T303 = kT;
  Up(0, 0, c);
  SetupParams p;
  p.hasCallingSub = p.hasCalledSub = p.hasUserInfo = p.hasFacility = true;
  p.callingSub = {1, 2, 3};
  p.calledSub = {4, 5};
  p.userInfo = {9, 8, 7};
  p.facility = {0xA1, 0x00};
  p.presentation = 1;
  size_t mark = h.Mark();
  Msg first;
  long long t0 = NowMs();  // before T303 starts
  uint32_t id = Dial(&first, p);
  Msg again = Next(SETUP);
  EXPECT_GE(NowMs() - t0, kT - 50);
  // Compares all octets, so the optional elements set above must have been kept with the call for
  // the repetition, not just the numbers.
  EXPECT_EQ(first.raw, again.raw) << "reference, channel and every element";
  for (int id : {0xA1, 0x04, 0x18, 0x1C, 0x6C, 0x6D, 0x70, 0x71, 0x7D, 0x7E})
    EXPECT_TRUE(first.Has(id)) << std::hex << id;
  // 0x9F is 0x80 with the profile 31 in the low bits. The stack puts it before the two octets A1
  // 00 that the host supplied.
  EXPECT_EQ((Bytes{0x9F, 0xA1, 0x00}), *first.Ie(0x1C)) << "protocol profile 31";
  Msg rc = Next(REL_COM);
  // Cause 102 is recovery on timer expiry. The peer has never answered, so the call ends with
  // RELEASE COMPLETE at once instead of the DISCONNECT sequence.
  EXPECT_EQ(102, rc.Cause());
  EXPECT_EQ(first.crv, rc.crv);
  EXPECT_EQ(std::vector<int>{102}, Ind(Q931_RELEASE_IND, mark, id).causes);
  // Two more T303 periods, long enough for a third SETUP to show up if the timer were still
  // running.
  EXPECT_TRUE(peer->NoMessage(2 * kT)) << "the call is gone";
}

TEST_F(Q931Script, CallInitiatedAnswers) {
  // Long enough for the peer's answers, short enough to be waited out.
  const int kShortT303 = 1000;
  ISDNInterfaceConfig c = ShortTimers();
  c.T303 = kShortT303;
  // The three calls below use the channel indexes 0, 1 and 4, because the first one stays active
  // to the end of the test and keeps its channel.
  Up(0, 0, c);
  // CONNECT stops T303: no second SETUP, the call is active.
  {
    Msg setup;
    size_t mark = h.Mark();
    uint32_t id = Dial(&setup);
    Reply(setup, CONNECT);
    Next(CONN_ACK);
    Ind(Q931_CONNECTED_IND, mark, id);
    EXPECT_TRUE(peer->NoMessage(2 * kShortT303));
    // Asks the stack for its view of the call: cause 30 is the response to an enquiry, and element
    // 0x14 holds the call state, 10 for active.
    Reply(setup, STATUS_ENQ);
    Msg st = Next(STATUS);
    EXPECT_EQ(30, st.Cause());
    EXPECT_EQ((Bytes{10}), *st.Ie(0x14));
  }
  // DISCONNECT in state 1 is ignored: T303 still runs.
  {
    Msg setup;
    size_t mark = h.Mark();
    uint32_t id = Dial(&setup, SetupParams(), 1);
    Reply(setup, DISCONNECT, {Cause(16)});
    Next(SETUP);
    EXPECT_EQ(102, Next(REL_COM).Cause()) << "the second expiry clears the call";
    EXPECT_TRUE(h.NoInd(Q931_DISC_IND, mark, id));
  }
  // RELEASE COMPLETE 44: RESTART of the call's channel, then RELEASE_IND.
  {
    Msg setup;
    size_t mark = h.Mark();
    size_t log = LogMark();
    uint32_t id = Dial(&setup, SetupParams(), 4);
    // Cause 44 says that the requested channel is not available. The stack then restarts it on the
    // global reference 0; restart indicator 0x80 means the channels named in the message.
    Reply(setup, REL_COM, {Cause(44)});
    Msg rs = Next(RESTART);
    EXPECT_EQ(0, rs.crv);
    EXPECT_EQ(setup.Channel(), rs.Channel());
    EXPECT_EQ((Bytes{0x80}), *rs.Ie(0x79));
    EXPECT_EQ(std::vector<int>{44}, Ind(Q931_RELEASE_IND, mark, id).causes);
    EXPECT_TRUE(WaitLog("Channel reported as unavailable, restarting channel.", kLongWait, log));
    // Messages to the peer and indications to the host arrive in separate queues, so only the
    // common log can tell which came first.
    std::string text = IsdnLog().substr(log);
    EXPECT_LT(text.find("-> Q931 MSG [crv=0] REST"), text.find(CallLine("|N0 K%d| Q931->CC RELEASE_IND", id)))
        << "the RESTART before the RELEASE_IND";
  }
}

TEST_F(Q931Script, OverlapSendingRestartsT304WithEachInfo) {
  const int kT304 = 1500;
  ISDNInterfaceConfig c = ShortTimers();
  c.T304 = kT304;
  Up(0, 0, c);
  Msg setup;
  size_t mark = h.Mark();
  uint32_t id = Dial(&setup);
  Reply(setup, SETUP_ACK, {Channel(1)});
  Indication more = Ind(Q931_MORE_INFO_IND, mark, id);
  EXPECT_EQ(1, more.channel);
  // A third of T304, 500 ms, passes before the digit is sent. A timer that was not restarted would
  // expire 1000 ms after tInfo, well under the 1450 ms demanded below.
  usleep(kT304 / 3 * 1000);  // T304 runs
  long long tInfo = NowMs();
  InfoReq(0, id, "9");
  Msg info = Next(INFORMATION);
  // A further digit travels in a called number element of its own.
  EXPECT_EQ((Bytes{0x80, '9'}), *info.Ie(0x70));
  Msg disc = Next(DISCONNECT);
  EXPECT_GE(NowMs() - tInfo, kT304 - 50) << "T304 restarted by the INFORMATION";
  EXPECT_EQ(102, disc.Cause());
}

struct ExpiryCase {
  const char* name;
  int answer;  // the peer's message that starts the timer, -1 an incoming call answered
};

// GoogleTest finds this overload by argument lookup and prints the name instead of the bytes of
// the struct.
void PrintTo(const ExpiryCase& c, std::ostream* os) { *os << c.name; }

class TimerExpiry : public Q931Script, public ::testing::WithParamInterface<ExpiryCase> {};

// Whichever timer expires, the clearing is the same. With 300 ms timers: DISCONNECT at 300,
// RELEASE at 600 when T305 ends, RELEASE again at 900 when T308 ends, and nothing more at 1200
// when T308 ends the second time.
TEST_P(TimerExpiry, DisconnectThenReleaseAtT305ThenAtT308) {
  Up();
  size_t mark = h.Mark();
  Msg ref;
  uint32_t id;
  long long t0;  // before the timer under test starts; each expiry follows
  if (GetParam().answer >= 0) {
    id = Dial(&ref);
    t0 = NowMs();
    // SETUP ACKNOWLEDGE starts T304, CALL PROCEEDING T310 and ALERTING T301. Each is sent straight
    // after the SETUP, so no earlier timer adds to the measured time.
    Reply(ref, GetParam().answer, {Channel(1)});
  } else {  // T313: CONNECT sent on the user side, no CONNECT ACKNOWLEDGE
    peer->Send(PeerSetup(1, 1, true, "1234", true));
    ref = Next(CALL_PROC);
    id = Ind(Q931_SETUP_IND, mark).callId;
    t0 = NowMs();
    PlainReq(0, id, Q931_SETUP_RESP);
    Next(CONNECT);
  }
  EXPECT_EQ(102, Next(DISCONNECT).Cause());
  EXPECT_GE(NowMs() - t0, kT - 50) << GetParam().name;
  EXPECT_EQ(std::vector<int>{129}, Ind(Q931_RELEASE_IND, mark, id).causes);
  // A new mark, because the same cause 129 is reported a second time and the first indication must
  // not be counted twice.
  size_t second = h.Mark();
  Msg rel = Next(RELEASE);
  EXPECT_GE(NowMs() - t0, 2 * kT - 50) << "T305";
  // The cause has already gone out in the DISCONNECT; the RELEASE that follows carries none.
  EXPECT_FALSE(rel.Has(0x08));
  Next(RELEASE);  // the first T308
  EXPECT_GE(NowMs() - t0, 3 * kT - 50);
  EXPECT_EQ(std::vector<int>{129}, Ind(Q931_RELEASE_IND, second, id).causes);
  // Covers the second expiry of T308, after which the stack must give up without a third RELEASE.
  EXPECT_TRUE(peer->NoMessage(2 * kT));
}

INSTANTIATE_TEST_SUITE_P(Timers, TimerExpiry,
                         ::testing::Values(ExpiryCase{"T304", SETUP_ACK},
                                           ExpiryCase{"T310", CALL_PROC},
                                           ExpiryCase{"T301", ALERTING},
                                           ExpiryCase{"T313", -1}),
                         [](const ::testing::TestParamInfo<ExpiryCase>& i) {
                           // The name becomes part of the test name, so it must be unique and made
                           // of letters, digits or underscores.
                           return i.param.name;
                         });

// ---------------------------------------------------------------------------
// Data link

TEST_F(Q931Script, DataLinkReleasedInActiveCallRunsT309) {
  Up();
  Msg setup;
  uint32_t id = Active(&setup);
  size_t mark = h.Mark();
  size_t log = LogMark();
  // Set before the disconnect, so the stack's attempt to bring the link up again gets no answer
  // and T309 can run out.
  peer->AnswerSabme = false;
  long long t0 = NowMs();  // before T309 starts
  peer->Disconnect();
  WaitLinkDown();
  std::string line = CallLine("[nai= 0, callid= %d] StartT309", id);
  ASSERT_TRUE(WaitLog(line, kLongWait, log));
  zIsdnLinkDeactivateInd(0);  // a second release while T309 runs
  Indication rel = Ind(Q931_RELEASE_IND, mark, id, kT309 + kWait);
  EXPECT_GE(NowMs() - t0, kT309 - 100) << "T309 from the first release, not restarted";
  EXPECT_EQ(std::vector<int>{27}, rel.causes);
  std::string log2 = IsdnLog().substr(log);
  // First and last occurrence at the same place mean that the line appears once. Its presence was
  // asserted above.
  EXPECT_EQ(log2.find(line), log2.rfind(line)) << "one StartT309";
  EXPECT_TRUE(WaitLog(CallLine("DESTINATION OUT OF ORDER, callId= %d. Dropping call.", id), kLongWait, log));
}

TEST_F(Q931Script, DataLinkBackBeforeT309SendsStatusEnquiry) {
  Up();
  Msg setup;
  uint32_t id = Active(&setup);
  size_t mark = h.Mark();
  peer->AnswerSabme = false;
  peer->Disconnect();
  WaitLinkDown();
  peer->Reestablish();
  std::vector<Msg> restarts;
  Msg enq;
  // The restarts of the idle channels may come before or after the enquiry, so those seen on the
  // way are collected and counted below.
  ASSERT_TRUE(peer->NextOfType(STATUS_ENQ, &enq, kWait, &restarts));
  EXPECT_EQ(setup.crv, enq.crv);
  usleep(kT309 * 1000);
  EXPECT_TRUE(h.NoInd(Q931_RELEASE_IND, mark, id)) << "T309 stopped";
  // The idle channels are restarted, the call's is not.
  std::vector<Msg> more;
  // 29 restarts: the 30 channels less the one in use by the call. The loop goes on from the number
  // already collected; NoMessage then catches a thirtieth.
  for (int i = (int)restarts.size(); i < 29; i++) ASSERT_TRUE(peer->NextOfType(RESTART, &enq));
  EXPECT_TRUE(peer->NoMessage(300));
}

TEST_F(Q931Script, DataLinkEventsInOtherStates) {
  // The calls wait in states 3, 2 and 25 for the link events, not the timers.
  ISDNInterfaceConfig c = ShortTimers();
  c.T302 = c.T304 = c.T310 = 10000;
  // Four digits are expected, so the "12" sent below is incomplete and leaves the incoming call in
  // state 25.
  Up(0, 4, c);
  // Released in state 3: RELEASE_IND 27 at once.
  {
    Msg setup;
    size_t mark = h.Mark();
    uint32_t id = Dial(&setup);
    // CALL PROCEEDING moves the call to state 3. Without an active call there is no T309, so a
    // released link ends it immediately.
    Reply(setup, CALL_PROC, {Channel(1)});
    Ind(Q931_CALL_PROC_IND, mark, id);
    zIsdnLinkDeactivateInd(0);
    EXPECT_EQ(std::vector<int>{27}, Ind(Q931_RELEASE_IND, mark, id).causes);
    zIsdnLinkActivateInd(0);
    // Activation restarts the channels again; they are consumed before the next call is dialled.
    ASSERT_TRUE(peer->WaitRestarts());
  }
  // Re-established by the peer in state 2 and in state 25: DISCONNECT 41.
  Msg setup;
  size_t mark = h.Mark();
  uint32_t out = Dial(&setup);
  Reply(setup, SETUP_ACK, {Channel(1)});
  Ind(Q931_MORE_INFO_IND, mark, out);
  peer->Send(PeerSetup(7, 2, true, "12", false));
  Next(SETUP_ACK);
  // The link is set up again without a release before it. The calls of the overlap states are then
  // cleared with cause 41, a temporary failure.
  peer->Reestablish();
  // Both messages are read without regard to which call comes first.
  Msg d1 = Next(DISCONNECT), d2 = Next(DISCONNECT);
  EXPECT_EQ(41, d1.Cause());
  EXPECT_EQ(41, d2.Cause());
  std::vector<Indication> rel = h.WaitInds(Q931_RELEASE_IND, 2, kWait, mark);
  ASSERT_EQ(2u, rel.size()) << "both calls";
  EXPECT_NE(rel[0].callId, rel[1].callId);
  for (const Indication& i : rel) EXPECT_EQ(std::vector<int>{41}, i.causes);
}

TEST_F(Q931Script, LinkDownReportedOnlyAfterTenSeconds) {
  Up();
  peer->AnswerSabme = false;
  // The stack's ten seconds start between these two times: the link back
  // 9 s after the first, the check 10.5 s after the second.
  const long long before = NowMs();
  peer->Disconnect();
  WaitLinkDown();
  const long long seen = NowMs();
  // The limit at 0 guards the unsigned argument of usleep: a negative remainder would turn into a
  // very long sleep.
  usleep(static_cast<useconds_t>(std::max(0LL, before + 9000 - NowMs()) * 1000));
  peer->Reestablish();
  ASSERT_TRUE(peer->WaitRestarts());
  // Had the report not been cancelled, it would have come no later than ten seconds after seen, so
  // by now it would be in the list.
  usleep(static_cast<useconds_t>(std::max(0LL, seen + 10500 - NowMs()) * 1000));
  auto mgmt = h.Management();
  ASSERT_EQ(1u, mgmt.size()) << "only the first link up";
  peer->Disconnect();
  WaitLinkDown();
  ASSERT_TRUE(h.WaitManagement(186, 11000 + kWait));
  long long t = NowMs();
  peer->Reestablish();
  ASSERT_TRUE(peer->WaitRestarts());
  mgmt = h.Management();
  // The list is now 160 from Up, 186 for the link reported down after ten seconds, and 160 for its
  // return.
  ASSERT_EQ(3u, mgmt.size());
  EXPECT_EQ(186, mgmt[1].first);
  EXPECT_EQ(160, mgmt[2].first);
  (void)t;
}

// Channels the host binds to calls: one the stack has keeps its call, one
// the stack does not know is restarted after the host learns of it.
TEST_F(Q931Script, LinkUpRestartsChannelsOfUnknownCalls) {
  // The steps of Up are written out here, because the slots must be bound to calls after the stack
  // has started but before the link is activated.
  h.Start(true);
  peer.reset(new Q931Peer(0, false));
  ISDNInterfaceConfig c = ShortTimers();
  zIsdnSetConfig(0, &c);
  ASSERT_EQ(1, zIsdnLinkEnabledInd(0, 0));
  // Created but never set up: it is enough that the stack knows the id for slot 6 to be left
  // alone.
  uint32_t known = (uint32_t)zIsdnCreateCall(0);
  h.HoldSlot(0, 6, known);
  h.HoldSlot(0, 5, 999);
  size_t mark = h.Mark();
  size_t log = LogMark();
  zIsdnLinkActivateInd(0);
  std::vector<int> channels;
  // 30 channels less slot 6 make 29. Slot 5 is among them, since no call with the id 999 exists in
  // the stack.
  for (int i = 0; i < 29; i++) channels.push_back(Next(RESTART).Channel());
  EXPECT_TRUE(peer->NoMessage(300));
  EXPECT_EQ(channels.end(), std::find(channels.begin(), channels.end(), 6));
  EXPECT_NE(channels.end(), std::find(channels.begin(), channels.end(), 5));
  EXPECT_EQ(std::vector<int>{130}, Ind(Q931_RELEASE_IND, mark, 999).causes);
  // A RESTART of a channel whose call the stack does not know.
  h.HoldSlot(0, 7, 998);
  // The same clean-up reached from the other side: the peer asks for the restart, gets its
  // acknowledgement, and the host is told 130 and has its slot freed.
  peer->Send(Q931(0, 0, RESTART, {Channel(7), Ie(0x79, {0x80})}));
  Next(RESTART_ACK);
  EXPECT_EQ(std::vector<int>{130}, Ind(Q931_RELEASE_IND, mark, 998).causes);
  EXPECT_TRUE(LogHas("Call not found CallId=998", log));
  EXPECT_TRUE(LogHas("Can't find call context for CallId=998", log));
  EXPECT_EQ(-1, h.SlotCall(0, 7));
}

// ---------------------------------------------------------------------------
// STATUS and unknown references

TEST_F(Q931Script, StatusEnquiryStatusAndUnexpectedMessages) {
  Up();
  Msg setup;
  uint32_t id = Active(&setup);
  Reply(setup, STATUS_ENQ);
  Msg st = Next(STATUS);
  EXPECT_EQ(30, st.Cause());
  Reply(setup, SETUP_ACK);  // not expected in state 10
  st = Next(STATUS);
  // Cause 98: the message does not fit the call state. The STATUS names that state, 10, and the
  // call goes on.
  EXPECT_EQ(98, st.Cause());
  EXPECT_EQ((Bytes{10}), *st.Ie(0x14));
  Reply(setup, STATUS, {Cause(30), Ie(0x14, {10})});  // the same state: nothing
  EXPECT_TRUE(peer->NoMessage(300));
  size_t mark = h.Mark();
  // The peer claims state 1 while the call is in state 10. The line carries cause 101, whereas the
  // host is given 30, the cause taken from the received STATUS.
  Reply(setup, STATUS, {Cause(30), Ie(0x14, {1})});  // incompatible
  EXPECT_EQ(101, Next(REL_COM).Cause());
  EXPECT_EQ(std::vector<int>{30}, Ind(Q931_RELEASE_IND, mark, id).causes);
}

TEST_F(Q931Script, UnknownReferencesAndMessagesThatGetNoAnswer) {
  Up();
  // Flag 1 pretends that the stack had chosen reference 9. The answer therefore has flag 0, with
  // cause 81 for an invalid reference.
  peer->Send(Q931(9, 1, ALERTING));
  Msg rc = Next(REL_COM);
  EXPECT_EQ(81, rc.Cause());
  EXPECT_EQ(9, rc.crv);
  EXPECT_EQ(0, rc.flag);
  for (int type : {STATUS, RELEASE, REL_COM}) peer->Send(Q931(9, 1, type, {Cause(16)}));
  // A SETUP on a reference in use, RESTARTs of 33 channels and without
  // Restart indicator.
  Incoming(5);
  peer->Send(PeerSetup(5, 3, true, "1", true));
  // 33 channel octets: the first 32 have the high bit clear, so the list goes on, and the last,
  // 0x81, ends it. This is one more than the stack takes.
  Bytes many(33, 0x01);
  many.back() = 0x81;
  Bytes list = {0xA1, 0x83};
  list.insert(list.end(), many.begin(), many.end());
  peer->Send(Q931(0, 0, RESTART, {Ie(0x18, list), Ie(0x79, {0x80})}));
  peer->Send(Q931(0, 0, RESTART, {Channel(1)}));
  // The peer's messages are handled in order, so an answer on reference 8 as the first one proves
  // that the earlier ones were passed over in silence.
  peer->Send(Q931(8, 1, STATUS_ENQ));  // a marker that is answered
  Msg last = Next(REL_COM);
  EXPECT_EQ(8, last.crv) << "nothing answered the messages before it";
  EXPECT_TRUE(LogHas("SETUP received with already in use CRV, crv = 5"));
  EXPECT_TRUE(LogHas("Q931 DLC Too many channels in channel identification i.e."));
  EXPECT_TRUE(LogHas("Missing mandatory restart indicator i.e."));
}

TEST_F(Q931Script, RestartOfEveryChannelDropsTheCallsNotInStateZero) {
  Up();
  Msg setup;
  size_t mark = h.Mark();
  uint32_t active = Active(&setup);
  uint32_t incoming = Incoming(9, 2);
  // A call in state 0, which has not yet sent a SETUP. The restart must leave it alone, as the
  // last check shows.
  uint32_t idle = NewCall(0, 20);
  size_t log = LogMark();
  // Indicator 0x87 without a Channel identification means every channel. The acknowledgement
  // mirrors this: the same indicator and no channel element.
  peer->Send(Q931(0, 0, RESTART, {Ie(0x79, {0x87})}));
  Msg ack = Next(RESTART_ACK);
  EXPECT_EQ(0, ack.crv);
  EXPECT_EQ(1, ack.flag);
  EXPECT_FALSE(ack.Has(0x18)) << "no Channel identification";
  EXPECT_EQ((Bytes{0x87}), *ack.Ie(0x79));
  std::vector<Indication> rel = h.WaitInds(Q931_RELEASE_IND, 2, kWait, mark);
  ASSERT_EQ(2u, rel.size());
  for (const Indication& r : rel) {
    EXPECT_EQ(std::vector<int>{133}, r.causes);
    EXPECT_TRUE(r.callId == active || r.callId == incoming);
  }
  EXPECT_TRUE(LogHas("Restarted ALL channels", log));
  EXPECT_TRUE(peer->NoMessage(300)) << "dropped without DISCONNECT";
  EXPECT_TRUE(h.NoInd(Q931_RELEASE_IND, mark, idle));
}

// A call created by the host and not yet set up has no reference: messages
// of the global reference are not its.
TEST_F(Q931Script, GlobalReferenceMessagesLeaveIdleCallsAlone) {
  Up();
  size_t mark = h.Mark();
  uint32_t idle = NewCall(0, 0);
  PlainReq(0, idle, Q931_STATUS_ENQ_REQ);
  Msg enq = Next(STATUS_ENQ);
  EXPECT_EQ(0, enq.crv);
  // Both flag values are tried, since a match on reference 0 could happen on either side. A STATUS
  // with state 1 or a RELEASE COMPLETE would end a call that it was matched to.
  for (int flag : {0, 1}) {
    peer->Send(Q931(0, flag, REL_COM, {Cause(81)}));
    peer->Send(Q931(0, flag, STATUS, {Cause(30), Ie(0x14, {1})}));
  }
  PlainReq(0, idle, Q931_STATUS_ENQ_REQ);
  Next(STATUS_ENQ);
  EXPECT_TRUE(h.NoInd(Q931_RELEASE_IND, mark, idle));
  Msg setup;
  SetupReq(0, idle);
  // The reference is given out with the SETUP, not when the call is created, and the enquiries
  // above have used none up.
  EXPECT_EQ(3, Next(SETUP).crv) << "the call is still there";
}

// ---------------------------------------------------------------------------
// Incoming SETUP and its channel

TEST_F(Q931Script, IncomingSetupRefusals) {
  Up();
  size_t log = LogMark();
  // Makes the host answer that it has no free channel, which refuses the call with cause 34. The
  // -1 below restores the normal answer.
  h.FreeChannelAnswer = 255;
  peer->Send(PeerSetup(1, 1, true, "1234", true));
  EXPECT_EQ(34, Next(REL_COM).Cause());
  EXPECT_TRUE(WaitLog("LAPD LOG No CHANNEL available", kLongWait, log));
  h.FreeChannelAnswer = -1;
  // The channel of another call: exclusive refused, preferred replaced.
  uint32_t first = Incoming(2);
  size_t mark = h.Mark();
  // Channel 1 belongs to the first call. Exclusive leaves the stack no choice, so the new call is
  // refused with 44 and the first one stays.
  peer->Send(PeerSetup(3, 1, true, "1234", true));
  EXPECT_EQ(44, Next(REL_COM).Cause());
  Indication rel = Ind(Q931_RELEASE_IND, mark);
  EXPECT_EQ(std::vector<int>{44}, rel.causes);
  EXPECT_NE(first, rel.callId);
  peer->Send(PeerSetup(4, 1, false, "1234", true));
  Msg proc = Next(CALL_PROC);
  Indication setup = Ind(Q931_SETUP_IND, mark);
  // Channel 1 was merely preferred, so the host picks another. The number is not fixed here; the
  // checks require that message, indication and slot table agree on it.
  EXPECT_NE(1, proc.Channel());
  EXPECT_EQ((Bytes{0xA9, 0x83, (uint8_t)(0x80 | proc.Channel())}), *proc.Ie(0x18))
      << "the host's time slot, exclusive";
  EXPECT_EQ(proc.Channel(), setup.channel);
  EXPECT_EQ(1, setup.exclusive);
  EXPECT_EQ((int64_t)setup.callId, h.SlotCall(0, proc.Channel()));
  EXPECT_EQ((int64_t)first, h.SlotCall(0, 1));
}

TEST_F(Q931Script, SetupWithoutNumberOrSendingCompleteWaitsForT302) {
  Up(0, 0);
  size_t mark = h.Mark();
  long long t0 = NowMs();
  // Built directly, because PeerSetup would add a calling number too. With neither digits nor
  // sending complete the stack must assume that more may follow.
  peer->Send(Q931(3, 0, SETUP, {kBearer, Channel(1)}));
  Next(SETUP_ACK);
  Msg proc = Next(CALL_PROC);
  EXPECT_GE(NowMs() - t0, kT - 50) << "at T302";
  std::vector<Indication> setups = h.WaitInds(Q931_SETUP_IND, 1, kWait, mark);
  ASSERT_EQ(1u, setups.size());
  EXPECT_EQ("", setups[0].called);
  AlertingReq(0, setups[0].callId);
  Next(ALERTING);
  // Asks for two indications and expects the wait to end with one: neither T302 nor the alerting
  // may deliver the call again.
  EXPECT_EQ(1u, h.WaitInds(Q931_SETUP_IND, 2, 300, mark).size()) << "delivered once";
}

// T302 ends with the overlap phase: an active call then starts T309.
TEST_F(Q931Script, OverlapReceivingEndsT302) {
  Up(1, 4);
  size_t mark = h.Mark();
  peer->Send(PeerSetup(3, 1, true, "12", false));
  Next(SETUP_ACK);
  // "12" and "34" make the four digits set in Up, so the number is complete without sending
  // complete.
  peer->Send(Q931(3, 0, INFORMATION, {Called("34")}));
  Next(CALL_PROC);
  uint32_t id = Ind(Q931_SETUP_IND, mark).callId;
  PlainReq(0, id, Q931_SETUP_RESP);
  Next(CONNECT);
  Ind(Q931_CONNECTED_IND, mark, id);
  size_t log = LogMark();
  peer->AnswerSabme = false;
  peer->Disconnect();
  // T309 is started just for an active call; a T302 left over from the overlap phase must not
  // stand in its way.
  EXPECT_TRUE(WaitLog(CallLine("[nai= 0, callid= %d] StartT309", id), kLongWait, log));
}

TEST_F(Q931Script, SetupReqOutsideStateZeroIsOutOfSync) {
  Up();
  Msg setup;
  uint32_t id = Dial(&setup);
  size_t log = LogMark();
  // A second setup request while the call waits in state 1. It is logged with state and message
  // id.
  SetupReq(0, id);
  EXPECT_TRUE(WaitLog(CallLine("CLIENT OUT OF SYNC, callId= %d, state= U1 Call Initiated, msgId= 145", id),
                      kLongWait, log));
}

// ---------------------------------------------------------------------------
// Mended faults

TEST_F(Q931Script, UserSideSetupWithoutChannelIsRefusedWith96) {
  Up();
  // A first call leaves channel 1 in the context it used.
  uint32_t first = Incoming(1);
  size_t mark = h.Mark();
  peer->Send(Q931(1, 0, RELEASE, {Cause(16)}));
  Next(REL_COM);
  Ind(Q931_RELEASE_IND, mark, first);
  // -1 stands for a SETUP without the channel element, 0 for one that has it but names no channel.
  // Both must be refused with 96, a missing mandatory element, and not fall back on the channel 1
  // of the earlier call.
  for (int channel : {-1, 0}) {
    mark = h.Mark();
    std::vector<Bytes> ies = {kBearer, Called("1234"), kComplete};
    if (channel == 0) ies.push_back(Ie(0x18, {0xA3}));  // any channel
    peer->Send(Q931(2, 0, SETUP, ies));
    EXPECT_EQ(96, Next(REL_COM).Cause());
    EXPECT_EQ(std::vector<int>{96}, Ind(Q931_RELEASE_IND, mark).causes);
    EXPECT_TRUE(h.NoInd(Q931_SETUP_IND, mark));
    EXPECT_TRUE(peer->NoMessage(200)) << "no CALL PROCEEDING after the refusal";
  }
}

TEST_F(Q931Script, NetworkSideSetupWithoutChannelTakesTheHostsSlot) {
  Up(1);
  size_t mark = h.Mark();
  // The network side assigns the channel, so a missing element is no error here. The host's first
  // slot, 1, is returned as exclusive in the CALL PROCEEDING.
  peer->Send(Q931(2, 0, SETUP, {kBearer, Called("1234"), kComplete}));
  Msg proc = Next(CALL_PROC);
  EXPECT_EQ((Bytes{0xA9, 0x83, 0x81}), *proc.Ie(0x18));
  Indication s = Ind(Q931_SETUP_IND, mark);
  EXPECT_EQ(-1, s.channel) << "the SETUP named none";
}

TEST_F(Q931Script, MessagesOfAnyLengthAreRead) {
  Up();
  size_t log = LogMark();
  // The message ends after the reference octets, before any message type.
  peer->Send(Bytes{0x08, 0x02, 0x00, 0x05});
  EXPECT_TRUE(WaitLog("Q931 DLC message of 4 octets dropped", kLongWait, log));
  // 260 octets: the called number stands after octet 255.
  Bytes uu(200, 0x55);
  // The first octet is the protocol discriminator and not user data, so 199 of the 200 octets
  // reach the host.
  uu[0] = 0x04;
  std::vector<Bytes> ies = {kBearer, Channel(1), Ie(0x7E, uu), Calling("5678"), Called("1234567")};
  Bytes setup = Q931(3, 0, SETUP, ies);
  while (setup.size() < 259) setup.insert(setup.begin() + 5, 0xAA);  // single-octet elements
  // The message has 235 octets before padding: 5 header, 5 bearer, 5 channel, 202 user-user, 8
  // calling, 10 called. 24 fillers after the header bring it to 259 and this one to 260, which
  // puts the called digits at octets 253 to 259.
  setup.push_back(0xA1);
  ASSERT_EQ(260u, setup.size());
  size_t mark = h.Mark();
  peer->Send(setup);
  Indication s = Ind(Q931_SETUP_IND, mark);
  EXPECT_EQ("1234567", s.called);
  EXPECT_EQ(199u, s.userInfo.size());
  Next(CALL_PROC);
}

TEST_F(Q931Script, MessagesAbove247OctetsAreNotSent) {
  ISDNInterfaceConfig c = ShortTimers();
  c.T303 = kT;
  Up(0, 0, c);
  SetupParams p;
  // 21 digits give 2 + 1 + 21 = 24 octets, a subaddress of 20 gives 23, and 221 octets of user
  // data give 224 with identifier, length and discriminator.
  p.called = p.calling = std::string(21, '7');
  p.hasCallingSub = p.hasCalledSub = p.hasUserInfo = true;
  p.callingSub = p.calledSub = Bytes(20, 0x33);
  p.userInfo = Bytes(221, 0x44);
  size_t mark = h.Mark();
  size_t log = LogMark();
  uint32_t id = NewCall(0, 0);
  SetupReq(0, id, p);
  // 5 header, 1 sending complete, 5 bearer, 5 channel, 24 calling, 23 calling
  // subaddress, 24 called, 23 called subaddress, 4 high layer, 224 user-user.
  const int kLength = 338;
  EXPECT_TRUE(WaitLog("Q931 message SETUP of 338 octets not sent: more than 247 octets", kLongWait, log));
  // The call goes on as without a buffer: T303 twice, then the clearing.
  Msg rc = Next(REL_COM, 3 * kT + kWait);
  EXPECT_EQ(102, rc.Cause());
  EXPECT_EQ(std::vector<int>{102}, Ind(Q931_RELEASE_IND, mark, id).causes);
  // 247 octets go out.
  p.userInfo.resize(221 - (kLength - 247));
  // 338 - 247 = 91 octets too many, so 221 - 91 = 130 octets of user data remain and the message
  // meets the limit exactly.
  Msg setup;
  Dial(&setup, p, 1);
  EXPECT_EQ(247u, setup.raw.size());
}

// ---------------------------------------------------------------------------
// Call transfer

// Rerouting with the secondary call ringing: the identify result on it
// starts transfer timer 3 there; its answer while the initiate result is
// awaited leaves that timer running, whose expiry then ends the transfer
// (abandon on the secondary, error 7 without join).
TEST_F(Q931Script, SecondaryAnswerLeavesTransferTimer3Running) {
  ISDNInterfaceConfig c = ShortTimers();
  // The secondary call rings for the whole transfer, so T301 must not clear it first.
  c.T301 = 60000;
  c.CT_T1 = c.CT_T3 = 1500;
  Up(0, 0, c);
  Msg primary, secondary;
  const uint32_t a = Active(&primary);
  size_t mark = h.Mark();
  const uint32_t b = Dial(&secondary, SetupParams(), 1);
  Reply(secondary, ALERTING);
  Ind(Q931_ALERTING_IND, mark, b);
  TransferReq(0, a, b, true, false);
  Msg m;
  ASSERT_TRUE(peer->NextOfType(98, &m, kWait));  // identify
  EXPECT_EQ(secondary.crv, m.crv);
  // callIdentity "42", reroutingNumber 300.
  const Bytes result = {0x91, 0xA2, 0x13, 0x02, 0x01, static_cast<uint8_t>(b & 0x7F), 0x30, 0x0E, 0x02, 0x01, 0x07,
                        0x30, 0x09, 0x12, 0x02, '4', '2', 0x80, 0x03, '3', '0', '0'};
  // The invoke id is the low seven bits of the secondary's call id, which must match the request.
  // The lengths nest: 0x13 = 3 + 2 + 14, 0x0E = 3 + 2 + 9 and 0x09 = 4 + 5. A changed identity or
  // number needs all three adjusted.
  Reply(secondary, 98, {Ie(0x1C, result)});
  ASSERT_TRUE(peer->NextOfType(98, &m, kWait));  // initiate
  EXPECT_EQ(primary.crv, m.crv);
  // A new mark, so that the result awaited below is one sent after the initiate request.
  mark = h.Mark();
  Reply(secondary, CONNECT);
  Next(CONN_ACK);
  Ind(Q931_CONNECTED_IND, mark, b);
  // The initiate request is left unanswered on purpose. The result is reported on the primary
  // call, the one that asked for the transfer.
  Indication res = Ind(CALL_TRANSFER_RES, mark, a, 1500 + kWait);
  EXPECT_EQ(7, res.errorCause);
  ASSERT_TRUE(peer->NextOfType(98, &m, kWait));
  EXPECT_EQ(secondary.crv, m.crv);
  ASSERT_TRUE(m.Has(0x1C));
  const Bytes& f = *m.Ie(0x1C);
  // An ASN.1 INTEGER of length 1 with the value 8. Searching for it avoids fixing the invoke id
  // and the lengths around it.
  const Bytes abandon = {0x02, 0x01, 0x08};  // the operation value
  EXPECT_NE(f.end(), std::search(f.begin(), f.end(), abandon.begin(), abandon.end())) << m.Describe();
}

}  // namespace
