// The supplementary-service manager on a call of the stack, without the
// worker thread: ROSE components dispatched by type and operation, the
// single step transfer's contents, its return error to the host and the
// ssctSetup of a received SETUP.
#include <string.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "IsdnHarness.h"
#include "Lapd.h"
#include "Q931.h"
#include "Q931Msg.h"
#include "Services.h"
#include "TimerManager.h"
#include "TransferOperations.h"

using namespace isdn_test;

namespace {

std::vector<int32_t> gSsctCauses;

int32_t ClientEntry(Q931ClientMsg* m) {
  if (m->msgId == SSCT_RES) gSsctCauses.push_back(static_cast<SingleStepTransferRes*>(m)->errorCause);
  return 0;
}

class Services : public ::testing::Test {
 protected:
  void SetUp() override {
    Q9RInterface table = {};
    table.ClientEntry = ClientEntry;
    zIsdnRegisterInterfaceCallbacks(&table);
    IsdnMgr_reset();
    LapdMgr_init();
    ASSERT_TRUE(Q931Mgr_init());
    const int32_t id = Q931Mgr_createCall(0);
    ASSERT_GT(id, 0);
    mCall = Q931Mgr_findCall(static_cast<uint32_t>(id));
    ASSERT_NE(nullptr, mCall);
    gSsctCauses.clear();
  }
  void TearDown() override {
    Q931Mgr_cleanup();
    Q931Mgr_shutdown();
    zIsdnRegisterInterfaceCallbacks(nullptr);
  }
  void Receive(const Bytes& contents) {
    Q931FacilityData f = {};
    f.length = static_cast<uint8_t>(contents.size());
    memcpy(f.data, contents.data(), contents.size());
    processEncodedServiceData(&f, mCall);
  }
  Q931Call* mCall = nullptr;
};

const Bytes kExtension = {0xAA, 0x06, 0x80, 0x01, 0x00, 0x82, 0x01, 0x00};

Bytes With(Bytes head, const Bytes& tail) {
  head.insert(head.end(), tail.begin(), tail.end());
  return head;
}

// Each component and the line it gives.
TEST_F(Services, ComponentsAndOperations) {
  struct Case {
    const char* name;
    Bytes contents;
    const char* line;
  } cases[] = {
      {"short ctActive", With(kExtension, {0xA1, 0x09, 0x02, 0x01, 0x05, 0x02, 0x01, 0x0B, 0x30, 0x01, 0x00}),
       "Can't decode facility i.e."},
      {"ctActive",
       With(kExtension, {0xA1, 0x10, 0x02, 0x01, 0x05, 0x02, 0x01, 0x0B, 0x30, 0x08, 0xA0, 0x06, 0x80, 0x01, '7',
                         0x0A, 0x01, 0x00}),
       "Received: ctActive.inv(connectedAddress[7],callStatus[0])"},
      {"oversized extension", {0xAA, 0x20, 0x80, 0x01, 0x00}, "Can't decode facility i.e."},
      {"operation 10", With(kExtension, {0xA1, 0x06, 0x02, 0x01, 0x05, 0x02, 0x01, 0x0A}),
       "Invoke to service with opcode=10 not handled"},
      {"reject without transfer", {0x8B, 0x01, 0x00, 0xA4, 0x03, 0x02, 0x01, 0x05}, "Rose Reject component not handled ..."},
      {"unknown component", With(kExtension, {0xA7, 0x00}),
       "Failed to process facility i.e. contents. CallId[1]-FacilityTag[0xA7]"},
      // The NULL choice as QSIG peers send it (81 00), and no callStatus.
      {"ctComplete",
       {0xA1, 0x0F, 0x02, 0x01, 0x01, 0x02, 0x01, 0x0C, 0x30, 0x07, 0x0A, 0x01, 0x01, 0x81, 0x00, 0x40,
        0x00},
       "Received: ctComplete.inv(endDesignation[1],redirectionNumber[],callStatus[0])"},
      {"ctComplete wrong tag", {0xA1, 0x08, 0x02, 0x01, 0x01, 0x02, 0x01, 0x0C, 0x31, 0x00},
       "Can't decode callTransferComplete"},
      {"linked id", {0xA1, 0x09, 0x02, 0x01, 0x01, 0x80, 0x01, 0x07, 0x02, 0x01, 0x0D}, "received ctUpdate.inv"},
      {"result of operation 40", {0xA2, 0x08, 0x02, 0x01, 0x05, 0x30, 0x03, 0x02, 0x01, 0x28},
       "ReturnResult with opcode=40 not handled"},
      {"bad invoke id", {0xA1, 0x03, 0x02, 0x07, 0x01}, "Failed to decode invokeId"},
      {"ssctInitiate of wrong tag", {0xA1, 0x08, 0x02, 0x01, 0x01, 0x02, 0x01, 0x63, 0x31, 0x00},
       "Failed to decode SsctInitiateArg"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const size_t log = LogMark();
    Receive(c.contents);
    EXPECT_TRUE(WaitLog(c.line, 10000, log)) << IsdnLog().substr(log);
  }
  EXPECT_TRUE(gSsctCauses.empty());
}

// A return error reaches the host as SSCT_RES with its value; an
// undecodable one is logged.
TEST_F(Services, SsctReturnError) {
  Receive(With(kExtension, {0xA3, 0x06, 0x02, 0x01, 0x05, 0x02, 0x01, 0x2A}));
  EXPECT_EQ(std::vector<int32_t>{42}, gSsctCauses);
  const size_t log = LogMark();
  Receive({0xA3, 0x04, 0x02, 0x01, 0x05, 0x02});
  EXPECT_TRUE(WaitLog("Failed to decode errorCode", 10000, log)) << IsdnLog().substr(log);
  EXPECT_EQ(1u, gSsctCauses.size());
}

// The transferred-to side: an ssctSetup marks the redirecting number; its
// argument's address gives the text.
TEST_F(Services, SsctSetupMarksTheRedirectingNumber) {
  Receive({0xA1, 0x06, 0x02, 0x01, 0x03, 0x02, 0x01, 0x64});
  EXPECT_EQ(1, mCall->redirectingPresent);
  EXPECT_STREQ("", mCall->redirectingNumber);
  Receive({0xA1, 0x10, 0x02, 0x01, 0x03, 0x02, 0x01, 0x64, 0x30, 0x08, 0xA0, 0x06, 0x80, 0x01, '9', 0x0A, 0x01,
           0x00});
  EXPECT_STREQ("9", mCall->redirectingNumber);
}

// The rerouting side: an ssctInitiate places the new leg once; without a
// free call context nothing is placed.
TEST_F(Services, SsctInitiatePlacesTheNewLeg) {
  uint8_t contents[128];
  const int n = Ssct_initiateContents(contents, 1, "200", "100", false);
  Receive(Bytes(contents, contents + n));
  EXPECT_EQ(2, mCall->rerouting.state);
  EXPECT_EQ(0, mCall->rerouting.awaitConnect);
  const int32_t next = Q931Mgr_createCall(0);
  Q931Call* leg = Q931Mgr_findCall(static_cast<uint32_t>(next - 1));
  ASSERT_NE(nullptr, leg);
  EXPECT_EQ(mCall, leg->reroutedCall);
  EXPECT_EQ(1, leg->reroutingConnect);
  EXPECT_EQ(csCallInitiated, leg->state);
  EXPECT_STREQ("200", leg->numberText);
  size_t log = LogMark();
  Receive(Bytes(contents, contents + n));
  EXPECT_TRUE(WaitLog("Received ssctInitiate.inv in invalid state[2]", 10000, log)) << IsdnLog().substr(log);

  mCall->rerouting.state = 0;
  while (Q931Mgr_createCall(0) > 0) {
  }
  log = LogMark();
  Receive(Bytes(contents, contents + n));
  EXPECT_TRUE(WaitLog("No call context free for the new call of ssctInitiate", 10000, log)) << IsdnLog().substr(log);
  EXPECT_EQ(0, mCall->rerouting.state);
}

// The ssctInitiate contents, octet by octet; numbers past 20 digits are cut.
TEST(Ssct, InitiateContents) {
  uint8_t out[128];
  const int n = Ssct_initiateContents(out, 5, "200", "100", true);
  EXPECT_EQ((Bytes{0xAA, 0x06, 0x80, 0x01, 0x00, 0x82, 0x01, 0x00, 0xA1, 0x1A, 0x02, 0x01, 0x05, 0x02, 0x01, 0x63,
                   0x30, 0x12, 0x80, 0x03, 0x32, 0x30, 0x30, 0xA0, 0x08, 0x80, 0x03, 0x31, 0x30, 0x30, 0x0A, 0x01,
                   0x00, 0x01, 0x01, 0xFF}),
            Bytes(out, out + n));
  const int m = Ssct_initiateContents(out, 5, "123456789012345678901", "123456789012345678901", false);
  SsctInitiateOperationApdu apdu;
  ASSERT_EQ(m - 8, apdu.decode(out + 8, m - 8));
  EXPECT_STREQ("12345678901234567890", apdu.argument.rerouteingNumber.digits.text());
  EXPECT_STREQ("12345678901234567890", apdu.argument.transferredAddress.address.number.digits.text());
  EXPECT_EQ(0, apdu.argument.awaitConnect.value);
  EXPECT_EQ(99, apdu.operation.value);
  SsctSetupOperationApdu setup;
  setup.invokeId.value = 7;
  EXPECT_EQ((Bytes{0xA1, 0x06, 0x02, 0x01, 0x07, 0x02, 0x01, 0x64}), Bytes(out, out + setup.encode(out)));
}

// tshark reads our ssctInitiate, in a FACILITY with profile 0x9F, as QSIG.
TEST(Ssct, TsharkReadsTheInitiate) {
  if (!HaveTshark()) GTEST_SKIP() << "tshark not installed";
  uint8_t contents[128];
  const int n = Ssct_initiateContents(contents, 5, "200", "100", true);
  Bytes facility(1 + n, 0x9F);
  memcpy(&facility[1], contents, static_cast<size_t>(n));
  // SAPI 0, TEI 0, an I frame.
  const Bytes frame = With({0x00, 0x01, 0x00, 0x00}, Q931(3, 0, 0x62, {Ie(0x1C, facility)}));
  const std::string pcap = WritePcap("ssct.pcap", {frame}, false);
  const std::vector<std::string> rows =
      Tshark(pcap, {"qsig.operation", "q932.ros.present", "qsig.unknownPartyNumber", "qsig.ssct.awaitConnect"});
  EXPECT_EQ(std::vector<std::string>{"99\t5\t200,100\t1"}, rows);
}

}  // namespace

namespace {

std::vector<CallTransferRes> gTransferResults;
std::vector<std::pair<uint32_t, int>> gReleased;  // call id, cause

int32_t TransferClientEntry(Q931ClientMsg* m) {
  if (m->msgId == CALL_TRANSFER_RES) gTransferResults.push_back(*static_cast<CallTransferRes*>(m));
  if (m->msgId == Q931_RELEASE_IND) {
    const Q931ReleaseInd* r = static_cast<Q931ReleaseInd*>(m);
    gReleased.push_back({r->callId, r->cause ? r->cause->cause : -1});
  }
  return 0;
}

// Two calls of link 0: the primary active (number text 100), the
// secondary active or delivered (200).
class CallTransfer : public Services {
 protected:
  void SetUp() override {
    ASSERT_EQ(1, TimerManager::instance()->start());
    Services::SetUp();
    Q9RInterface table = {};
    table.ClientEntry = TransferClientEntry;
    zIsdnRegisterInterfaceCallbacks(&table);
    mCall->state = 10;
    snprintf(mCall->numberText, sizeof mCall->numberText, "100");
    mSecondary = Q931Mgr_findCall(static_cast<uint32_t>(Q931Mgr_createCall(0)));
    ASSERT_NE(nullptr, mSecondary);
    mSecondary->state = 10;
    snprintf(mSecondary->numberText, sizeof mSecondary->numberText, "200");
    gTransferResults.clear();
    gReleased.clear();
  }
  void Request(uint8_t rerouting, uint8_t join) {
    CallTransferReq req;
    req.msgId = CALL_TRANSFER_REQ;
    req.primaryCallId = Id(mCall);
    req.secondaryCallId = Id(mSecondary);
    req.rerouting = rerouting;
    req.join = join;
    Services_callTransferReq(mCall, mSecondary, &req);
  }
  void On(Q931Call* call, const Bytes& contents) {
    Q931FacilityData f = {};
    f.length = static_cast<uint8_t>(contents.size());
    memcpy(f.data, contents.data(), contents.size());
    processEncodedServiceData(&f, call);
  }
  static uint32_t Id(const Q931Call* c) { return c->callId.load(); }
  // A FACILITY (profile 0x91) sent from the mark on with the extension and
  // an invoke of op whose id is the call's (and rest in the line).
  static bool Sent(size_t log, const Q931Call* c, int op, const std::string& rest = "") {
    std::string text = IsdnLog().substr(log);
    char inv[32];
    snprintf(inv, sizeof inv, " 02 01 %02x 02 01 %02x", Id(c) & 0x7F, op);
    for (size_t at = text.find("FACILITY\n\t\tfacility: [1c] "); at != std::string::npos;
         at = text.find("FACILITY\n\t\tfacility: [1c] ", at + 1)) {
      const std::string line = text.substr(at, text.find('\n', at + 10) - at);
      if (line.find(":91 aa 06 80 01 00 82 01 00 a1 ") != std::string::npos && line.find(inv) != std::string::npos &&
          line.find(rest) != std::string::npos)
        return true;
    }
    return false;
  }
  Q931Call* mSecondary = nullptr;
};

}  // namespace

// Join only, the secondary delivered: callTransferComplete on both (the
// primary's callStatus alerting), then its answer sends callTransferActive
// and reports the join; clearing either joined call drops the other.
TEST_F(CallTransfer, JoinWaitsForTheSecondaryAnswer) {
  for (int cleared = 0; cleared < 2; ++cleared) {
    SCOPED_TRACE(cleared);
    mCall->state = 10;
    mSecondary->state = 4;
    size_t log = LogMark();
    Request(0, 1);
    // endDesignation, allowed number (the other's text) screened 3, callStatus.
    EXPECT_TRUE(Sent(log, mCall, 12, "30 10 0a 01 00 a0 08 80 03 32 30 30 0a 01 03 0a 01 01")) << IsdnLog().substr(log);
    EXPECT_TRUE(Sent(log, mSecondary, 12, "30 10 0a 01 01 a0 08 80 03 31 30 30 0a 01 03 0a 01 00"));
    EXPECT_TRUE(gTransferResults.empty());
    ASSERT_NE(nullptr, mCall->transferring);
    mSecondary->state = 10;
    log = LogMark();
    Services_connected(mSecondary);
    EXPECT_TRUE(Sent(log, mCall, 11, "30 0a a0 08 80 03 32 30 30 0a 01 00")) << IsdnLog().substr(log);
    ASSERT_EQ(1u, gTransferResults.size());
    EXPECT_EQ(0, gTransferResults[0].result);
    EXPECT_EQ(Id(mCall), gTransferResults[0].callId);
    EXPECT_EQ(Id(mSecondary), gTransferResults[0].secondaryCallId);
    EXPECT_EQ(nullptr, mCall->transferring);
    ASSERT_NE(nullptr, mCall->transit);
    EXPECT_EQ(mCall->transit, mSecondary->transit);
    Q931Call* gone = cleared ? mSecondary : mCall;
    Q931Call* other = cleared ? mCall : mSecondary;
    const uint32_t otherId = Id(other);
    Services_callCleared(gone);
    EXPECT_EQ(nullptr, gone->transit);
    ASSERT_EQ(1u, gReleased.size());
    EXPECT_EQ(otherId, gReleased[0].first);
    EXPECT_EQ(16, gReleased[0].second);
    gTransferResults.clear();
    gReleased.clear();
    // The dropped call's context goes back to the pool: take two again.
    Q931Mgr_cleanup();
    Q931Mgr_shutdown();
    ASSERT_TRUE(Q931Mgr_init());
    mCall = Q931Mgr_findCall(static_cast<uint32_t>(Q931Mgr_createCall(0)));
    mSecondary = Q931Mgr_findCall(static_cast<uint32_t>(Q931Mgr_createCall(0)));
    ASSERT_TRUE(mCall && mSecondary);
    snprintf(mCall->numberText, sizeof mCall->numberText, "100");
    snprintf(mSecondary->numberText, sizeof mSecondary->numberText, "200");
  }
}

// Refused and ignored requests.
TEST_F(CallTransfer, RequestsOutOfState) {
  mCall->state = 4;
  Request(1, 1);
  ASSERT_EQ(1u, gTransferResults.size());
  EXPECT_EQ(2, gTransferResults[0].result);
  EXPECT_EQ(1, gTransferResults[0].errorCause);
  EXPECT_EQ(nullptr, mCall->transferring);
  EXPECT_EQ(nullptr, mSecondary->transferring);
  // Active calls, neither permission: the object stays, a second request
  // is ignored.
  mCall->state = 10;
  Request(0, 0);
  CTTransferring* first = mCall->transferring;
  ASSERT_NE(nullptr, first);
  const size_t log = LogMark();
  Request(1, 1);
  EXPECT_EQ(first, mCall->transferring);
  EXPECT_EQ(1u, gTransferResults.size());
  EXPECT_FALSE(Sent(log, mSecondary, 7));
}

// Rerouting: identify on the secondary under timer 1; each failure of a
// step falls back to the join when allowed, else an error with its cause.
TEST_F(CallTransfer, ReroutingFailuresFallBack) {
  const Bytes result = With(kExtension, {0xA2, 0x13, 0x02, 0x01, 0x02, 0x30, 0x0E, 0x02, 0x01, 0x07, 0x30, 0x09,
                                         0x12, 0x02, '4', '2', 0x80, 0x03, '3', '0', '0'});
  const Bytes reject = {0xA4, 0x03, 0x02, 0x01, 0x02};
  const Bytes error = {0xA3, 0x06, 0x02, 0x01, 0x02, 0x02, 0x01, 0x01};
  struct Case {
    const char* name;
    bool identified;  // the failure comes after the identify result
    int failure;      // 0 the timer, 1 a reject, 2 a return error
    int cause;        // without join
  } cases[] = {{"timer 1", false, 0, 7}, {"identify rejected", false, 1, 4}, {"identify error", false, 2, 4},
               {"timer 3", true, 0, 7},  {"initiate rejected", true, 1, 4},  {"initiate error", true, 2, 4}};
  for (const Case& c : cases)
    for (uint8_t join = 0; join < 2; ++join) {
      SCOPED_TRACE(std::string(c.name) + (join ? " join" : ""));
      gTransferResults.clear();
      size_t log = LogMark();
      Request(1, join);
      EXPECT_TRUE(Sent(log, mSecondary, 7)) << IsdnLog().substr(log);
      ASSERT_NE(nullptr, mCall->transferring);
      EXPECT_NE(0u, mCall->timer);
      Q931Call* timed = mCall;
      if (c.identified) {
        log = LogMark();
        On(mSecondary, result);
        // The initiate with the returned identity and number; timer 3 on
        // the call that got the result, timer 1 stopped.
        EXPECT_TRUE(Sent(log, mCall, 9, "30 09 12 02 34 32 80 03 33 30 30")) << IsdnLog().substr(log);
        EXPECT_EQ(0u, mCall->timer);
        EXPECT_NE(0u, mSecondary->timer);
        timed = mSecondary;
      }
      log = LogMark();
      if (c.failure == 0)
        c.identified ? Services_ctTimer3Expired(timed) : Services_ctTimer1Expired(timed);
      else
        On(mSecondary, c.failure == 1 ? reject : error);
      EXPECT_EQ(0u, mCall->timer);
      EXPECT_EQ(0u, mSecondary->timer);
      EXPECT_EQ(c.identified || c.failure == 0, Sent(log, mSecondary, 8)) << IsdnLog().substr(log);
      ASSERT_EQ(1u, gTransferResults.size());
      EXPECT_EQ(join ? 0 : 2, gTransferResults[0].result);
      EXPECT_EQ(join ? 0 : c.cause, gTransferResults[0].errorCause);
      EXPECT_EQ(join != 0, Sent(log, mCall, 12));
      EXPECT_EQ(nullptr, mCall->transferring);
      if (mCall->transit) Services_finalize(mCall);
    }
}

// The initiate result: rerouting reported, the other call dropped with 16,
// no transfer timer left on either call.
TEST_F(CallTransfer, ReroutedByTheNetwork) {
  Request(1, 0);
  On(mSecondary, With(kExtension, {0xA2, 0x13, 0x02, 0x01, 0x02, 0x30, 0x0E, 0x02, 0x01, 0x07, 0x30, 0x09, 0x12,
                                   0x02, '4', '2', 0x80, 0x03, '3', '0', '0'}));
  const uint32_t secondary = Id(mSecondary);
  On(mCall, With(kExtension, {0xA2, 0x08, 0x02, 0x01, 0x01, 0x30, 0x03, 0x02, 0x01, 0x09}));
  ASSERT_EQ(1u, gTransferResults.size());
  EXPECT_EQ(1, gTransferResults[0].result);
  EXPECT_EQ(0u, mCall->timer);
  ASSERT_EQ(1u, gReleased.size());
  EXPECT_EQ(secondary, gReleased[0].first);
  EXPECT_EQ(16, gReleased[0].second);
}

// While the join waits for the secondary's answer a NOTIFY of either call
// goes on the other one with its elements as received; one too long to
// send again is not relayed, and after the join none is.
TEST_F(CallTransfer, NotifyRelayedWhileWaiting) {
  mSecondary->state = 4;
  Request(0, 1);
  ASSERT_NE(nullptr, mCall->transferring);
  auto notify = [](Q931Call* on, const Bytes& raw) {
    Q931RxProtMsg m;
    m.octets = raw.data();
    m.length = static_cast<uint32_t>(raw.size());
    Services_notify(on, &m);
  };
  auto sentOn = [](const Q931Call* c) {
    char head[64];
    snprintf(head, sizeof head, " K%u| -> Q931 MSG [crv=%x] NOTIFY\n", Id(c), c->crv & 0x7FFF);
    return std::string(head);
  };
  const Bytes raw = Q931(0x55, 1, 110, {Ie(0x27, {0x81}), Ie(0x28, {'a', 'b', 'c'})});
  for (Q931Call* from : {mCall, mSecondary}) {
    Q931Call* to = from == mCall ? mSecondary : mCall;
    const size_t log = LogMark();
    notify(from, raw);
    EXPECT_TRUE(WaitLog(sentOn(to) + "\t\tnotific ind: [27] 1:81 \n\t\tdisplay: [28] 3:61 62 63 \n", 10000, log))
        << IsdnLog().substr(log);
    EXPECT_FALSE(LogHas(sentOn(from), log));
  }
  // 242 octets of elements fit a message of 247 octets; 243 do not.
  for (int size : {240, 241}) {
    SCOPED_TRACE(size);
    const size_t log = LogMark();
    notify(mCall, Q931(0x55, 1, 110, {Ie(0x28, Bytes(static_cast<size_t>(size), 'x'))}));
    EXPECT_TRUE(WaitLog(size == 240 ? sentOn(mSecondary) : "NOTIFY of 248 octets not relayed: more than 247 octets",
                        10000, log))
        << IsdnLog().substr(log);
    EXPECT_EQ(size == 240, LogHas(sentOn(mSecondary), log));
  }
  mSecondary->state = 10;
  Services_connected(mSecondary);
  ASSERT_NE(nullptr, mCall->transit);
  const size_t log = LogMark();
  notify(mCall, raw);
  EXPECT_FALSE(LogHas(" NOTIFY\n", log)) << IsdnLog().substr(log);
}
