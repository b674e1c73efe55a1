// The D-channel frame path and the ISDN manager's callbacks on E1 devices
// without boards, with a stand-in stack in this program that records what
// the host hands it.
#include "DChannelFixture.h"

namespace e1_test {
namespace {

TEST_F(DChannel, FramesAndFragmentsReachTheStackWithTheirLink) {
  // A complete frame of 3 octets on link 1: 3 octets and the link byte.
  Deliver(0, Ev(0xE6, 1, 3, 3, 0x02));
  auto f = Frames();
  ASSERT_EQ(1u, f.size());
  EXPECT_EQ(1, f[0].first);
  EXPECT_EQ((std::vector<uint8_t>{0x02, 0x03, 0x04, 1}), f[0].second);
  // At most 3 octets with the address's first bit set: no LAPD frame.
  Deliver(0, Ev(0xE6, 1, 3, 3, 0x01));
  EXPECT_TRUE(Frames().empty());
  EXPECT_NE(std::string::npos, IsdnLog().find("DataInd- Dado com tamanho inv\341lido (3), descartando!"));

  // 100 + 100 + 60 on board 0 link 0, interleaved with fragments of link 1
  // and of board 1: one frame each, nothing mixed.
  Deliver(0, Ev(0xE6, 0, 1, 100, 0x00));
  Deliver(0, Ev(0xE6, 1, 1, 10, 0xA0));
  Deliver(1, Ev(0xE6, 0, 1, 20, 0xC0));
  Deliver(0, Ev(0xE6, 0, 0, 100, 0x64));
  Deliver(0, Ev(0xE6, 1, 2, 5, 0xB0));
  Deliver(0, Ev(0xE6, 0, 2, 60, 0xC8));
  Deliver(1, Ev(0xE6, 0, 2, 1, 0xD0));
  f = Frames();
  ASSERT_EQ(3u, f.size());
  EXPECT_EQ(1, f[0].first);
  EXPECT_EQ(16u, f[0].second.size());
  EXPECT_EQ(0xB0, f[0].second[10]);
  EXPECT_EQ(0, f[1].first);
  ASSERT_EQ(261u, f[1].second.size());
  for (int i = 0; i < 260; ++i) ASSERT_EQ(i & 0xFF, f[1].second[i]) << i;
  EXPECT_EQ(0, f[1].second[260]);
  EXPECT_EQ(2, f[2].first);
  EXPECT_EQ(22u, f[2].second.size());
  const std::string links = Log("link");
  EXPECT_NE(std::string::npos, links.find("PartialPacket[Initial: len=100]"));
  EXPECT_NE(std::string::npos, links.find("PartialPacket[Middle: len=100]"));
  EXPECT_NE(std::string::npos, links.find("PartialPacket[Final: len=60, total=260]"));
}

TEST_F(DChannel, BrokenEventsAreDroppedWithTheirLine) {
  struct Case {
    const char* name;
    int board;
    std::vector<uint8_t> event;
    const char* line;  // in the link log, or null
  };
  const Case cases[] = {
      {"last without first", 0, Ev(0xE6, 0, 2, 4), "PartialPacket[len=4]-Final packet without the initial one."},
      {"middle without first", 0, Ev(0xE6, 0, 0, 4), "PartialPacket[len=4]-Middle packet without the initial one."},
      {"length byte 0", 0, {0xE6, 0}, nullptr},  // as long as the board sends it
      {"length byte 1", 0, {0xE6, 1, 0, 3}, nullptr},
      {"no such link", 0, Ev(0xE6, 2, 3, 4), nullptr},
      {"unknown control", 0, Ev(0xE6, 0, 7, 4), "DataInd[ctrl=0x07, len=4]"},
      {"R2 link", 1, Ev(0xE6, 1, 3, 4), nullptr},
  };
  for (const Case& c : cases) {
    Deliver(c.board, c.event);
    EXPECT_TRUE(Frames().empty()) << c.name;
    if (c.line) {
      EXPECT_NE(std::string::npos, Log("link").find(c.line)) << c.name;
    }
  }
  // Length bytes 0 and 1 and the missing link: one warning each.
  const std::string q9r = Log("q9r");
  EXPECT_NE(std::string::npos, q9r.find("DataInd[len=0, link=-1] dropped"));
  EXPECT_NE(std::string::npos, q9r.find("DataInd[len=1, link=0] dropped"));
  EXPECT_NE(std::string::npos, q9r.find("DataInd[len=6, link=2] dropped"));

  // Endless middles: the partial frame is cut once it passes 264 octets,
  // and the next first fragment starts afresh.
  Deliver(0, Ev(0xE6, 0, 1, 200));
  Deliver(0, Ev(0xE6, 0, 0, 60));
  Deliver(0, Ev(0xE6, 0, 0, 60));
  Deliver(0, Ev(0xE6, 0, 2, 10));
  EXPECT_TRUE(Frames().empty());
  EXPECT_NE(std::string::npos, Log("link").find("PartialPacket[len=60, total=320]-Longer than 264 octets, dropped."));
  EXPECT_NE(std::string::npos, Log("link").find("PartialPacket[len=10]-Final packet without the initial one."));
  Deliver(0, Ev(0xE6, 0, 1, 4));
  Deliver(0, Ev(0xE6, 0, 2, 4));
  EXPECT_EQ(1u, Frames().size());
}

TEST_F(DChannel, FramesToTheBoardFitItsOneByteLengths) {
  // Header {count, octets}, payload {count, octets}, as the stack hands them.
  auto request = [this](int headerLength, int payloadLength) {
    std::vector<uint8_t> header(1 + headerLength, 0x02), payload(1 + payloadLength, 0x33);
    header[0] = static_cast<uint8_t>(headerLength);
    payload[0] = static_cast<uint8_t>(payloadLength);
    boards[0]->Take();
    Stack().host.PhyDataReq(1, header.data(), payload.data());
    return boards[0]->Take();
  };
  std::vector<std::string> sent = request(3, 27);
  ASSERT_EQ(1u, sent.size());
  EXPECT_EQ(Bytes("56 20 01 03 02 02 02 33 *27"), sent[0]);
  sent = request(3, 248);
  ASSERT_EQ(1u, sent.size());
  EXPECT_EQ(255u, (sent[0].size() + 1) / 3);
  EXPECT_TRUE(Stack().confirmations.empty());

  // 252 octets cannot travel: refused, and confirmed as failed so the
  // stack lets go of the frame.
  EXPECT_TRUE(request(3, 249).empty());
  ASSERT_EQ(1u, Stack().confirmations.size());
  EXPECT_EQ((std::pair<int, int>{1, 0}), Stack().confirmations[0]);
  EXPECT_NE(std::string::npos, IsdnLog().find("|N1| PhyDataReq: frame of 252 octets refused (at most 251)"));

  // Board confirmations: status 0 is success, others failures with a line.
  std::vector<uint8_t> ok = {0xE5, 2, 1, 0}, full = {0xE5, 2, 1, 2};
  ZHDLCManager::EvtDataConf(boards[0], ok.data(), nullptr);
  ZHDLCManager::EvtDataConf(boards[0], full.data(), nullptr);
  ASSERT_EQ(3u, Stack().confirmations.size());
  EXPECT_EQ((std::pair<int, int>{1, 1}), Stack().confirmations[1]);
  EXPECT_EQ((std::pair<int, int>{1, 0}), Stack().confirmations[2]);
  EXPECT_NE(std::string::npos, IsdnLog().find("DataConfirmation[2] = FIFO full"));
}

TEST_F(DChannel, TimeslotsAndLinksFromThePeerAreChecked) {
  Q9RInterface& host = Stack().host;
  // Timeslot 17 is B channel 15; 0, 16, 32 and 40 are none; 31 is the last.
  host.SetCallId(0, 17, 55);
  EXPECT_EQ(55, host.GetCallId(0, 17));
  for (uint8_t t : {0, 16, 32, 40}) {
    host.SetCallId(0, t, 66);
    EXPECT_EQ(-1, host.GetCallId(0, t)) << int(t);
  }
  EXPECT_EQ(-1, host.GetCallId(0, 31));
  EXPECT_EQ(55, host.GetCallId(0, 17));
  EXPECT_NE(std::string::npos, IsdnLog().find("Timeslot 16 refused: not a B channel of the link"));
  // NAIs that are no link.
  EXPECT_EQ(-1, host.GetCallId(3, 1));
  EXPECT_EQ(-1, host.GetCallId(-1, 1));
  host.SetCallId(7, 1, 66);
  EXPECT_EQ(255, host.GetFreeChannel(5, 70, 0));
  IsdnEvent up(9, ISDN_MGMT_LINK_UP, 0, 0);
  host.ManagementEntry(&up);
  Q931ReleaseInd release;
  release.nai = 12;
  release.msgId = Q931_RELEASE_IND;
  EXPECT_EQ(0, host.ClientEntry(&release));
  const std::string isdn = IsdnLog();
  EXPECT_NE(std::string::npos, isdn.find("GetFreeChannel-Nai[5]-CallId[70] - Invalid Nai"));
  EXPECT_NE(std::string::npos, isdn.find("MessageId[0xA0]-Nai[9] - Invalid Nai"));
  EXPECT_NE(std::string::npos, isdn.find("MessageId[0x86]-Nai[12] - Invalid Nai"));
}

TEST_F(DChannel, ASeventeenthLinkIsRefused) {
  ZISDN_NAI record = {};
  record.Device = 1;
  record.Link = 1;
  record.SignalingChannel = 16;
  record.Signaling = zsigPRI_EndPoint;
  ISDNInterfaceConfig config = {};
  for (int n = 3; n < 16; ++n) EXPECT_TRUE(manager->AddNai(record, config)) << n;
  EXPECT_FALSE(manager->AddNai(record, config));
  EXPECT_EQ(16, manager->GetLinkCount());
  EXPECT_NE(std::string::npos, Log("q9r").find("ISDN link refused: Device: 1, Link: 1; 16 ISDN links are in use"));
}

TEST_F(DChannel, ReceivedNumbersCannotAddKeysToTheNewCallText) {
  Q9RInterface& host = Stack().host;
  ASSERT_EQ(0, host.GetFreeChannel(0, 200, 0));
  Q931SetupInd setup;
  setup.nai = 0;
  setup.msgId = Q931_SETUP_IND;
  setup.callId = 200;
  Q931ChannelId channel = {1, 1};
  setup.channel = &channel;
  Q931CallingPartyNumber calling = {};
  snprintf(calling.digits, sizeof calling.digits, "12\"34\\\x01\xE9");
  calling.presentation = calling.screening = 255;
  Q931CalledPartyNumber called = {};
  snprintf(called.digits, sizeof called.digits, "%s", "123456789012345678901");  // 21 digits
  setup.callingNumber = &calling;
  setup.calledNumber = &called;
  host.ClientEntry(&setup);
  setup.channel = nullptr;
  setup.callingNumber = nullptr;
  setup.calledNumber = nullptr;
  std::string text;
  Events().clear();
  boards[0]->FlushSaveEvents([](int object, Q9R_EVENT* e) {
    if (e->Code == EV_NEW_CALL && object == 0) Events().push_back({object, e->Code, 0, 0, 0});
    if (e->Code == EV_NEW_CALL) tarvo_test::WriteFile(tarvo_test::RootPath("/newcall"), e->Params);
    return 0;
  });
  ASSERT_EQ(1u, Events().size());
  EXPECT_EQ(std::string("dest_addr=\"123456789012345678901\" orig_addr=\"1234\" isdn_orig_type_of_number=\"0\" "
                        "isdn_orig_numbering_plan=\"0\" isdn_dest_type_of_number=\"0\" "
                        "isdn_dest_numbering_plan=\"0\" "),
            tarvo_test::ReadFile(tarvo_test::RootPath("/newcall")));
  EXPECT_NE(std::string::npos, IsdnLog().find("Received number with characters left out of the new-call text"));
}

TEST_F(DChannel, DebugCommandBitsAboveSevenKeepTheStacksFlags) {
  const int before = Stack().flagsPassed;
  EXPECT_EQ(zsInvalidParams, manager->DebugCmd(8));
  EXPECT_EQ(before, Stack().flagsPassed);
  EXPECT_EQ(zsSuccess, manager->DebugCmd(1));
  EXPECT_EQ(before + 1, Stack().flagsPassed);
  EXPECT_EQ(8u, Stack().flags.mLogLevel);
  EXPECT_EQ(1, Stack().flags.mQ931Log);
  EXPECT_EQ(0, Stack().flags.mLapdLog);
}

}  // namespace
}  // namespace e1_test
