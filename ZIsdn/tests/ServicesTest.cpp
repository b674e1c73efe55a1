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
#include "Services.h"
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
