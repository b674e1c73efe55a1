// Internals of the Q.931 layer, run without the worker thread: the element
// decoders, call references and call ids, and the call timer's ids.
#include <stdarg.h>
#include <stdio.h>
#include <string.h>

#include <functional>
#include <string>

#include <gtest/gtest.h>

#include "IsdnHarness.h"
#include "Lapd.h"
#include "Q931.h"
#include "Q931Msg.h"

using namespace isdn_test;

namespace {

// Feeds hand-built octet strings to the element decoders and drives the call table, references and
// timers by direct calls in the test's own thread. For the decoders, a Received object makes a
// message current, a small helper runs one decoder on it and prints its return code and fields as
// text, and the table compares that text. The decoders take no message argument, so a Received
// must exist before a helper runs. The fixture builds a fresh call table for each later test;
// those that need timers also start and stop the timer service themselves.
std::string Fmt(const char* format, ...) __attribute__((format(printf, 1, 2)));
std::string Fmt(const char* format, ...) {
  char b[256];
  va_list ap;
  va_start(ap, format);
  vsnprintf(b, sizeof b, format, ap);
  va_end(ap);
  return b;
}

// Makes raw the current received message.
struct Received {
  // raw is declared first because members are initialised in declaration order and indication is
  // built from raw's pointer and size.
  Bytes raw;
  LapdClientMsg indication;
  Q931RxProtMsg msg;
  explicit Received(const Bytes& octets)
      : raw(octets), indication(0, raw.data(), (uint32_t)raw.size()) {
    // Octet 4 is the message type: it follows the protocol discriminator, the reference length and
    // two reference octets. A message too short to have one gets type 0.
    Q931RxMsg_init(&msg, raw.size() > 4 ? raw[4] : 0, 1, &indication, 0);
  }
};

// The 99s show which fields the decoder wrote: for a two-octet element "1 ch=99 x=1" means that
// the exclusive bit was read but no channel was.
std::string Channel() {
  Q931ChannelId c{99, 99};
  int r = Q931RxMsg_decChannelId(&c);
  return Fmt("%d ch=%d x=%d", r, c.channel, c.exclusive);
}
std::string Called() {
  Q931CalledPartyNumber n{};
  int r = Q931RxMsg_decCalledNumber(&n);
  return Fmt("%d %s tp=%d", r, n.digits, n.typePlan);
}
// Octet 0xA3 prints as p=1 s=3: presentation is bits 6 and 7 (0xA3 >> 5 & 3), screening the two
// lowest. The value 255 stands for an element without that octet.
std::string Calling() {
  Q931CallingPartyNumber n;
  int r = Q931RxMsg_decCallingNumber(&n);
  return Fmt("%d %s tp=%d p=%d s=%d", r, n.digits, n.typePlan, n.presentation, n.screening);
}
// Prints the return code, then every cause in the chain. "2 16" proves that a good element drops
// the old 99, "1 0 99" that a failed decode leaves both the head and the old chain as they were.
std::string Causes() {
  Q931Cause c;
  c.next = new Q931Cause;  // a chain left from an earlier message
  c.next->cause = 99;
  int r = Q931RxMsg_decCause(&c);
  std::string s = Fmt("%d", r);
  for (Q931Cause* p = &c; p; p = p->next) s += Fmt(" %d", p->cause);
  return s;
}
std::string Progress() {
  Q931ProgInd p;
  p.next = new Q931ProgInd;
  p.next->description = 99;
  int r = Q931RxMsg_decProgressInd(&p);
  std::string s = Fmt("%d", r);
  for (Q931ProgInd* q = &p; q; q = q->next) s += Fmt(" %d", q->description);
  return s;
}
// 0xEE prints as 238, so "1 238" means that the decoder failed without touching the caller's
// value.
std::string Byte(int (*decoder)(uint8_t*)) {
  uint8_t v = 0xEE;
  int r = decoder(&v);
  return Fmt("%d %d", r, v);
}
std::string UserUser() {
  ZUserInformationEx uu{};
  int r = Q931RxMsg_decUserUser(&uu);
  return Fmt("%d pd=%d n=%d", r, uu.protocol, uu.length);
}
// Zeroed first, so data[0] prints as 00 when nothing was decoded. The leading octet of the element
// is not counted: 9F A1 00 gives n=2 and A1.
std::string Facility() {
  Q931FacilityData f{};
  int r = Q931RxMsg_decFacility(&f);
  return Fmt("%d n=%d %02X", r, f.length, f.data[0]);
}
// In the first octet, 0xA8, bits 5 to 7 give type 2 and bit 4 gives the odd/even flag 1; the
// length counts only the octets after it.
std::string Subaddress() {
  Q931CallingPartySubaddress s;
  int r = Q931RxMsg_decSubaddress(qiCalledSubaddress, &s);
  return Fmt("%d t=%d oe=%d n=%d %02X", r, s.type, s.oddEven, s.length, s.data[0]);
}
// The null list and the count of -1 stay visible when the decoder refuses the element. On success
// the list starts after the two leading octets: A1 83 01 82 gives two entries, the first 01.
std::string RestartList() {
  const uint8_t* list = nullptr;
  int count = -1;
  int r = Q931RxMsg_decRestartChannels(&list, &count);
  return Fmt("%d n=%d first=%02X", r, count, list && count > 0 ? list[0] : 0);
}
std::string Complete() { return Fmt("%d", Q931RxMsg_decSendingComplete()); }

Bytes Msg(const std::vector<Bytes>& ies) { return Q931(1, 0, 5, ies); }

// One row of the table. The expected text begins with the return code: 2 for a decoded element, 1
// for one that is present but unusable, 0 for an absent one. A channel element that allows any
// channel also returns 0, but then the fields are written.
struct DecodeCase {
  const char* name;
  Bytes message;
  std::function<std::string()> decode;
  std::string expected;
};

// Element content of one type octet and n digits that cycle through 0 to 9. 21 digits are the
// longest number the decoders accept; with 22 they return 1 and store no digits.
Bytes Digits(int n) {
  Bytes c{0x80};
  for (int i = 0; i < n; i++) c.push_back((uint8_t)('0' + i % 10));
  return c;
}

TEST(Q931Codec, DecoderEdgeCases) {
  std::string d21 = "012345678901234567890";
  // The last rows break the framing: 70 09 80 '1' '2' announces nine octets where three follow,
  // and a lone 70 has no length at all. Both must return 1 without reading on, and a broken second
  // element must not spoil a whole first one.
  const DecodeCase cases[] = {
      {"channel, one", Msg({Ie(0x18, {0xA9, 0x83, 0x85})}), Channel, "2 ch=5 x=1"},
      {"channel, preferred", Msg({Ie(0x18, {0xA1, 0x83, 0x9F})}), Channel, "2 ch=31 x=0"},
      {"channel, any", Msg({Ie(0x18, {0xA3})}), Channel, "0 ch=0 x=0"},
      {"channel, two octets", Msg({Ie(0x18, {0xA9, 0x83})}), Channel, "1 ch=99 x=1"},
      {"channel, empty", Msg({Ie(0x18, {})}), Channel, "1 ch=99 x=99"},
      {"channel, absent", Msg({}), Channel, "0 ch=99 x=99"},
      {"called, 21 digits", Msg({Ie(0x70, Digits(21))}), Called, "2 " + d21 + " tp=0"},
      {"called, 22 digits", Msg({Ie(0x70, Digits(22))}), Called, "1  tp=0"},
      {"called, type and plan", Msg({Ie(0x70, {0xA1, '5'})}), Called, "2 5 tp=33"},
      {"called, empty", Msg({Ie(0x70, {})}), Called, "1  tp=0"},
      {"calling, no octet 3a", Msg({Ie(0x6C, {0x81, '1', '2'})}), Calling, "2 12 tp=1 p=255 s=255"},
      {"calling, octet 3a", Msg({Ie(0x6C, {0x21, 0xA3, '7'})}), Calling, "2 7 tp=33 p=1 s=3"},
      {"calling, octet 3a missing", Msg({Ie(0x6C, {0x21})}), Calling, "1  tp=0 p=255 s=255"},
      {"calling, 22 digits", Msg({Ie(0x6C, Digits(22))}), Calling, "1  tp=0 p=255 s=255"},
      {"two causes chain", Msg({Ie(0x08, {0x80, 0x90}), Ie(0x08, {0x00, 0x80, 0x91})}), Causes,
       "2 16 17"},
      {"one cause cuts the chain", Msg({Ie(0x08, {0x80, 0x90})}), Causes, "2 16"},
      {"cause without octet 4", Msg({Ie(0x08, {0x80})}), Causes, "1 0 99"},
      {"cause without octet 5", Msg({Ie(0x08, {0x00, 0x80})}), Causes, "1 0 99"},
      {"short cause, then a good one", Msg({Ie(0x08, {0x80}), Ie(0x08, {0x80, 0xA2})}), Causes, "2 34"},
      {"two progress elements", Msg({Ie(0x1E, {0x80, 0x88}), Ie(0x1E, {0x80, 0x82})}), Progress,
       "2 8 2"},
      {"one progress cuts the chain", Msg({Ie(0x1E, {0x81, 0x81})}), Progress, "2 1"},
      {"progress without octet 4", Msg({Ie(0x1E, {0x80})}), Progress, "1 0 99"},
      {"bearer", Msg({Ie(0x04, {0x88, 0x90})}), [] { return Byte(Q931RxMsg_decBearerCapability); },
       "2 8"},
      {"bearer, empty", Msg({Ie(0x04, {})}), [] { return Byte(Q931RxMsg_decBearerCapability); },
       "1 238"},
      {"high layer", Msg({Ie(0x7D, {0x91, 0x81})}),
       [] { return Byte(Q931RxMsg_decHighLayerCompatibility); }, "2 1"},
      {"high layer of one octet", Msg({Ie(0x7D, {0x91})}),
       [] { return Byte(Q931RxMsg_decHighLayerCompatibility); }, "1 238"},
      {"call state", Msg({Ie(0x14, {0x0A})}), [] { return Byte(Q931RxMsg_decCallState); }, "2 10"},
      {"call state, empty", Msg({Ie(0x14, {})}), [] { return Byte(Q931RxMsg_decCallState); }, "1 238"},
      {"restart indicator", Msg({Ie(0x79, {0x87})}), [] { return Byte(Q931RxMsg_decRestartIndicator); },
       "2 135"},
      {"reverse charging", Msg({Ie(0x4A, {0x81})}), [] { return Byte(Q931RxMsg_decReverseCharging); },
       "2 1"},
      {"user-user", Msg({Ie(0x7E, {0x04, 1, 2, 3})}), UserUser, "2 pd=4 n=3"},
      {"user-user, empty", Msg({Ie(0x7E, {})}), UserUser, "1 pd=0 n=0"},
      {"facility", Msg({Ie(0x1C, {0x9F, 0xA1, 0x00})}), Facility, "2 n=2 A1"},
      {"facility, empty", Msg({Ie(0x1C, {})}), Facility, "1 n=0 00"},
      {"subaddress", Msg({Ie(0x71, {0xA8, 0x50, 0x31})}), Subaddress, "2 t=2 oe=1 n=2 50"},
      {"subaddress, empty", Msg({Ie(0x71, {})}), Subaddress, "1 t=0 oe=0 n=0 00"},
      {"restart list", Msg({Ie(0x18, {0xA1, 0x83, 0x01, 0x82})}), RestartList, "2 n=2 first=01"},
      {"restart list of one octet", Msg({Ie(0x18, {0xA1})}), RestartList, "1 n=-1 first=00"},
      {"sending complete after others", Msg({Ie(0x04, {0x80, 0x90}), Ie(0xA1), Ie(0x70, {0x80})}),
       Complete, "2"},
      {"past the end", Q931(1, 0, 5, {Bytes{0x70, 0x09, 0x80, '1', '2'}}), Called, "1  tp=0"},
      {"length octet missing", Q931(1, 0, 5, {Bytes{0x70}}), Called, "1  tp=0"},
      {"second of two, the first whole", Q931(1, 0, 5, {Ie(0x70, {0x80, '4'}), Bytes{0x70, 0x05}}),
       Called, "2 4 tp=0"},
  };
  for (const DecodeCase& c : cases) {
    // A named object, so that the message and its octets live until decode has run.
    Received r(c.message);
    EXPECT_EQ(c.expected, c.decode()) << c.name;
  }
}

TEST(Q931Codec, ElementSearchWalksSingleOctetsAndFollowsPrevious) {
  // The octets are 96 08 02 80 90 A1 08 02 80 91. A search that took 08 for the length of element
  // 96 would skip the eight octets left and find no cause at all.
  Received r(Msg({Ie(0x96), Ie(0x08, {0x80, 0x90}), Ie(0xA1), Ie(0x08, {0x80, 0x91})}));
  const uint8_t* first = findIe(0x08);
  ASSERT_NE(nullptr, first);
  // The result points at the identifier octet, so content starts at index 2 and the cause value is
  // at index 3.
  EXPECT_EQ(0x90, first[3]);
  const uint8_t* second = findIe(0x08, first);
  ASSERT_NE(nullptr, second);
  EXPECT_EQ(0x91, second[3]);
  EXPECT_EQ(nullptr, findIe(0x08, second));
  EXPECT_EQ(nullptr, findIe(0x96 & 0x7F)) << "a single-octet identifier is not a length";
  // This message replaces r as the current one. Value 1 with flag 1 reads as 0x8001.
  Received answer(Q931(1, 1, 1));
  EXPECT_EQ(0x8001u, Q931RxMsg_getCrv()) << "the flag is part of the reference";
}

// ---------------------------------------------------------------------------
// Call table, references and ids

class Q931Table : public ::testing::Test {
 protected:
  // The empty callback table replaces whatever an earlier test registered, so nothing reaches old
  // callbacks. The call table comes last, after the link manager and LAPD have been reset.
  void SetUp() override {
    Q9RInterface none = {};
    zIsdnRegisterInterfaceCallbacks(&none);
    IsdnMgr_reset();
    LapdMgr_init();
    ASSERT_TRUE(Q931Mgr_init());
  }
  // Two of the timer tests have already run the cleanup themselves, so it must also work on an
  // empty table.
  void TearDown() override {
    Q931Mgr_cleanup();
    Q931Mgr_shutdown();
  }
};

TEST_F(Q931Table, CallReferencesOfALink) {
  EXPECT_EQ(0x8003u, Q931Call_getNextFreeCrv(0)) << "a link's first value is 3";
  int32_t owner = Q931Mgr_createCall(0);
  // Gives the call the next value in line, so that the search has to step over it.
  Q931Mgr_findCall((uint32_t)owner)->crv = 0x8004;
  EXPECT_EQ(0x8005u, Q931Call_getNextFreeCrv(0)) << "an owned value is skipped";
  EXPECT_EQ(0x8003u, Q931Call_getNextFreeCrv(1)) << "links count apart";
  // Runs through the rest of the range, from 0x8006 on. The assertion ends the loop should a value
  // ever pass 0xF001, which is 0x7001 with the flag bit 0x8000.
  uint32_t v = 0;
  while ((v = Q931Call_getNextFreeCrv(0)) != 0xF001) ASSERT_LT(v, 0xF001u);
  EXPECT_EQ(0x8002u, Q931Call_getNextFreeCrv(0)) << "after 0x7001 the values start again at 2";
  EXPECT_EQ(0x8003u, Q931Call_getNextFreeCrv(0));
  // 0x8004 still belongs to the first call, so it is skipped on the second round too.
  EXPECT_EQ(0x8005u, Q931Call_getNextFreeCrv(0));
}

TEST_F(Q931Table, CallIdsSkipZeroAndAllOnes) {
  // The ids that would follow are 0xFFFFFFFF, which reads as -1 in the signed result, and 0; both
  // are passed over and 1 comes next.
  Q931Mgr_setNextCallId(0xFFFFFFFE);
  EXPECT_EQ((int32_t)0xFFFFFFFE, Q931Mgr_createCall(0));
  EXPECT_EQ(1, Q931Mgr_createCall(0)) << "neither -1 nor 0";
  EXPECT_EQ(2, Q931Mgr_createCall(0));
}

TEST_F(Q931Table, PassiveReferencesMatchByOriginLink) {
  ASSERT_EQ(1, IsdnMgr_linkEnabledInd(0, 2));
  // The origin is set before createCall because the new call takes it from there. Both calls get
  // the same reference, so only the origin can tell them apart.
  Q931Mgr_setOriginLink(1);
  int32_t a = Q931Mgr_createCall(0);
  Q931Mgr_findCall((uint32_t)a)->crv = 0x10000005;  // SETUP from origin 1
  Q931Mgr_setOriginLink(0);
  int32_t b = Q931Mgr_createCall(0);
  Q931Mgr_findCall((uint32_t)b)->crv = 0x10000005;  // the other side's call, value 5 too
  EXPECT_EQ(b, Q931Mgr_getCallId(0, 0x10000005));
  // Bit 0x8000 is the flag of the side that answers. Heard from origin 0, it means a call that
  // origin 1 set up; heard from origin 1, the same value means the call of origin 0.
  EXPECT_EQ(a, Q931Mgr_getCallId(0, 0x10008005)) << "the answer to origin 1's call";
  Q931Mgr_setOriginLink(1);
  EXPECT_EQ(a, Q931Mgr_getCallId(0, 0x10000005));
  EXPECT_EQ(b, Q931Mgr_getCallId(0, 0x10008005));
}

// The host's callback runs inside the call's machine: the call is current.
std::function<void()> gInCall;
int32_t ClientEntry(Q931ClientMsg*) {
  if (gInCall) gInCall();
  return 0;
}

TEST_F(Q931Table, CallTimerTakesIdsZeroToTwelve) {
  ASSERT_TRUE(IsdnTimer_start());
  Q9RInterface table = {};
  table.ClientEntry = ClientEntry;
  zIsdnRegisterInterfaceCallbacks(&table);
  uint64_t timer12 = 0, after13 = 0;
  // The timer handles are copied into locals because the call is freed before the checks below
  // run.
  gInCall = [&] {
    Q931Call_startTimer(12, 0);
    timer12 = Q931Call_current()->timer;
    Q931Call_startTimer(13, 0);
    after13 = Q931Call_current()->timer;
  };
  size_t log = LogMark();
  int32_t id = Q931Mgr_createCall(0);
  Q931DiscReq req;  // in state 0: RELEASE_IND 83, then the context is freed
  req.msgId = Q931_DISC_REQ;
  req.callId = (uint32_t)id;
  req.nai = 0;
  Q931Call_data(Q931Mgr_findCall((uint32_t)id), &req);
  // The callback captures locals by reference, so it is removed before they go out of scope.
  gInCall = nullptr;
  EXPECT_NE(0u, timer12);
  EXPECT_EQ(timer12, after13) << "id 13 starts nothing and leaves the running timer";
  // Waiting for the line about 13 first gives the next check its meaning: a complaint about 12
  // would have been logged before it.
  EXPECT_TRUE(WaitLog("Q931Call_startTimer( timerId=13, nai=0 ) invalid parameters!", kLongWait, log));
  EXPECT_FALSE(LogHas("timerId=12", log));
  EXPECT_EQ(nullptr, Q931Mgr_findCall((uint32_t)id));
  IsdnTimer_stop();
}

// An expiry queued before its timer was stopped or replaced acts on nothing.
TEST_F(Q931Table, StaleTimerExpiryIsDropped) {
  ASSERT_TRUE(IsdnTimer_start());
  ASSERT_EQ(1, IsdnMgr_linkEnabledInd(0, 0));
  int32_t id = Q931Mgr_createCall(0);
  Q931Call* call = Q931Mgr_findCall((uint32_t)id);
  Q931SetupReq setup;
  setup.msgId = Q931_SETUP_REQ;
  setup.callId = (uint32_t)id;
  setup.nai = 0;
  setup.source = imHost;
  Q931Call_data(call, &setup);  // SETUP, T303 runs
  ASSERT_EQ(1, call->state);
  ASSERT_NE(0u, call->timer);
  Q931TimerMsg stale((uint32_t)id, 0, qtT303);
  // Any handle other than the running one makes the message stale; call id and timer id still
  // match, so only the handle can reject it.
  stale.handle = call->timer + 1;
  Q931Dlc_data(&stale);
  EXPECT_EQ(0, call->t303Expired) << "not the running timer";
  Q931TimerMsg current((uint32_t)id, 0, qtT303);
  current.handle = call->timer;
  Q931Dlc_data(&current);
  EXPECT_EQ(1, call->t303Expired);
  // The call is still in the table, so it is removed while the timer service runs; TearDown would
  // come only after the stop.
  Q931Mgr_cleanup();
  IsdnTimer_stop();
}

std::vector<int> gManagement;
void ManagementEntry(IsdnEvent* e) { gManagement.push_back(e->msgId); }

TEST_F(Q931Table, LinkFailureExpiryQueuedBeforeTheLinkCameBackReportsNothing) {
  ASSERT_TRUE(IsdnTimer_start());
  Q9RInterface table = {};
  table.ManagementEntry = ManagementEntry;
  zIsdnRegisterInterfaceCallbacks(&table);
  ASSERT_EQ(1, IsdnMgr_linkEnabledInd(0, 0));
  Q931MgrMsg up(0, qeEstablished), down(0, qeReleased);
  Q931Dlc_data(&up);
  Q931Dlc_data(&down);  // the link-failure timer runs
  // Kept now, because the return of the link ends this timer and the late message must carry the
  // old handle.
  uint64_t handle = Q931Mgr_getDlc(0)->linkFailTimer;
  ASSERT_NE(0u, handle);
  Q931Dlc_data(&up);  // back before its expiry was handled
  Q931TimerMsg expiry(kQ931NoCall, 0, qtT309);
  expiry.handle = handle;
  Q931Dlc_data(&expiry);
  // A single 160 for two link-ups: the link came back within the failure time, so neither the loss
  // nor the return is reported.
  EXPECT_EQ(std::vector<int>{160}, gManagement);
  Q931Dlc_data(&down);
  Q931TimerMsg current(kQ931NoCall, 0, qtT309);
  // The second failure started a new timer; an expiry with that handle is genuine and reports 186.
  current.handle = Q931Mgr_getDlc(0)->linkFailTimer;
  Q931Dlc_data(&current);
  EXPECT_EQ((std::vector<int>{160, 186}), gManagement);
  Q931Mgr_cleanup();
  IsdnTimer_stop();
}

}  // namespace
