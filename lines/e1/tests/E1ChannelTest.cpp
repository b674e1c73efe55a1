// The E1 channel base on an E1 device: timeslot messages, the MFC digits,
// the status read from the board for the R2 kinds, and the channel options
// the start configuration gives each link's channels.
#include <string.h>

#include <atomic>

#include "E1Fixture.h"
#include "ZE1Channel.h"
#include "ZR2Channel.h"
#include "ZHostSystem.h"

namespace e1_test {
namespace {

// An R2-like channel over the base: what the base does for every kind.
class R2Like : public ZE1Channel {
 public:
  uint8_t BuildSeize(const uint8_t*, uint8_t*) override { return 0; }
  ZLogger* GetLogger() override { return GenericCCLogger(); }
  int GetSignaling() override { return zsigR2Digital; }
  int Disconnect() override { return zsNotAvailable; }
  Q9R_EVENT* OnSeizure(uint8_t*) override { return nullptr; }
};

class E1Channel : public E1Test {};

TEST_F(E1Channel, DialMfcSendsOneMessagePerDigit) {
  System("");
  TestE1Device* d = Add(0, 2, 100);
  R2Like c;
  c.Initialize(d, 33);
  struct Case {
    const char* digits;
    int result;
    std::vector<std::string> sent;
  } cases[] = {
      {"12a3", zsInvalidParams, {"02 22 01", "02 22 02"}},
      {"0", zsSuccess, {"02 22 0A"}},
      {"", zsSuccess, {}},
  };
  for (const Case& k : cases) {
    Q9R_COMMAND command = {33, 131, const_cast<char*>(k.digits)};
    EXPECT_EQ(ZE1Channel::CmdDialMfc(&c, &command, nullptr), k.result) << k.digits;
    EXPECT_EQ(d->Take(), k.sent) << k.digits;
  }
  Q9R_COMMAND longer = {33, 131, const_cast<char*>("1234567890123456789012345")};
  EXPECT_EQ(ZE1Channel::CmdDialMfc(&c, &longer, nullptr), zsSuccess);
  EXPECT_EQ(d->Take().size(), 20u);
  // Send fail and end of number: the base kinds do not offer them.
  Q9R_COMMAND fail = {33, 20, nullptr};
  EXPECT_EQ(ZE1Channel::CmdSendFail(&c, &fail, nullptr), zsNotAvailable);
  EXPECT_EQ(ZE1Channel::CmdSendFail(nullptr, &fail, nullptr), zsNotAvailable);
  EXPECT_EQ(ZE1Channel::CmdEndOfNumber(&c, &fail, nullptr), zsNotAvailable);
  EXPECT_EQ(c.GetE1TimeSlot(), 33);
  EXPECT_EQ(c.MakeCall(nullptr), zsNotAvailable);
}

TEST_F(E1Channel, StatusOfR2ChannelsFromTheBoard) {
  System("");
  TestE1Device* d = Add(0, 2, 100);
  R2Like c;
  c.Initialize(d, 1);
  struct Case {
    uint8_t byte;
    int call;
  } cases[] = {{0x07, zcsFail}, {0x05, zcsIncoming}, {0x01, zcsOutgoing}, {0x20, zcsFail},
               {0x02, zcsFail} /* unchanged */, {0x00, zcsFree}, {0x02, zcsFree}};
  for (const Case& k : cases) {
    std::vector<uint8_t> area(64, 0);
    area[1 + 2] = k.byte;
    d->SetStatusArea(area);
    Q9R_CHANNEL_STATUS s;
    memset(&s, 0, sizeof s);
    c.GetStatus(&s);
    EXPECT_EQ(s.CallStatus, k.call) << static_cast<int>(k.byte);
    EXPECT_EQ(s.AddInfo, k.byte);
  }
  ZE1InactiveChannel inactive;
  Q9R_CHANNEL_STATUS s;
  memset(&s, 0x55, sizeof s);
  inactive.GetStatus(&s);
  EXPECT_EQ(s.CallStatus, zcsFail);
  EXPECT_EQ(s.AudioStatus, 0);
  EXPECT_EQ(s.AddInfo, 0);
  EXPECT_EQ(s.EnabledFeatures, 0);
  EXPECT_EQ(inactive.Disconnect(), zsNotAvailable);
}

TEST_F(E1Channel, LocalRingBackOnlyOnLinksThatAreNotR2Digital) {
  System("");
  BoardFile(100, "[Link0]\nSinalizacao=R2 Digital\n[Link1]\nSinalizacao=R2 DTMF\n");
  TestE1Device* d = Add(0, 2, 100);
  d->GetE1Config().Load(d, zectAll);
  d->InitializeChannels();
  EXPECT_EQ(d->GetLink(0)->LocalRingBack, 0);
  EXPECT_EQ(d->GetLink(1)->LocalRingBack, 1);
  R2Like on0, on1;
  on0.Initialize(d, 3);
  on1.Initialize(d, 33);
  EXPECT_EQ(on0.RingBack(nullptr), zsSuccess);
  EXPECT_FALSE(on0.IsAlerting());
  EXPECT_EQ(on1.RingBack(nullptr), zsSuccess);
  EXPECT_TRUE(on1.IsAlerting());
  on1.SetAlerting(false);
  on1.TickTimer();  // in the silent phase: ends once it is over
  EXPECT_FALSE(on1.IsAlerting());
  EXPECT_EQ(on1.Connect(), zsSuccess);
  EXPECT_EQ(on1.GetCallPhase(), zcpConnected);
}

// The local ring-back cadence on a frozen tick: 1 s of tone, 4 s of
// silence, switched by the mixer messages of the channel's track 6 (the
// 425 Hz generator, then silence); a stop during a burst silences it at
// the next tick. The track lies beyond the mixer capacity (3 tracks), which
// CM_MIXER would refuse.
std::atomic<unsigned> gTick{0};
unsigned FrozenTick(unsigned) { return gTick.load(); }

// The mixer messages the channels send.
class MixerRecorder : public TestE1Device {
 public:
  MixerRecorder() : TestE1Device(0, 0, 2, 100) {}
  std::vector<std::string> Take() {
    std::vector<std::string> out;
    for (const std::string& m : TestE1Device::Take())
      if (m.compare(0, 3, "3F ") == 0) out.push_back(m);
    return out;
  }
};

TEST_F(E1Channel, LocalRingBackCadence) {
  System("");
  BoardFile(100, "[Link0]\nSinalizacao=R2 Digital\n[Link1]\nSinalizacao=R2 DTMF\n");
  MixerRecorder* d = new MixerRecorder();
  ASSERT_TRUE(list->Add(d));
  d->GetE1Config().Load(d, zectAll);
  d->InitializeChannels();
  ASSERT_EQ(d->GetLink(1)->LocalRingBack, 1);
  R2Like c;
  c.Initialize(d, 33);
  ZHostSystem::SetTestTickHook(FrozenTick);
  const unsigned t0 = 100000;
  gTick = t0;
  ASSERT_EQ(c.RingBack(nullptr), zsSuccess);
  const std::string on = "3F 00 21 06 09 08", off = "3F 00 21 06 09 0F";
  struct Step {
    unsigned at;       // ms after t0
    const char* sent;  // "on", "off" or null
  } steps[] = {{0, "on"}, {500, nullptr}, {1000, nullptr}, {1001, "off"}, {3000, nullptr}, {5001, nullptr},
               {5002, "on"}, {6002, nullptr}, {6003, "off"}, {11004, "on"}};
  for (const Step& s : steps) {
    gTick = t0 + s.at;
    c.TickTimer();
    std::vector<std::string> expected;
    if (s.sent) expected.push_back(std::string(s.sent) == "on" ? on : off);
    EXPECT_EQ(d->Take(), expected) << s.at;
  }
  c.SetAlerting(false);
  gTick = t0 + 11005;
  c.TickTimer();
  EXPECT_EQ(d->Take(), std::vector<std::string>{off});
  EXPECT_FALSE(c.IsAlerting());
  gTick = t0 + 20000;
  c.TickTimer();
  EXPECT_TRUE(d->Take().empty());
  ZHostSystem::SetTestTickHook(nullptr);
}

TEST_F(E1Channel, LinkOptionsReachOnlyTheirLinksChannels) {
  System("");
  BoardFile(100,
            "[Geral]\n[Link0]\nSinalizacao=Desativado\nSeizeTimeout=2\n[Link1]\nSinalizacao=R2 Digital\n"
            "HabilitaLinkComoRefer=true\nPrefixoCentralPublica=@\nSeizeTimeout=3\nForcaDesconexao=true\n"
            "AutoEchoCanceller=1,4\n");
  TestE1Device* d = Add(0, 2, 100);
  d->GetE1Config().Load(d, zectAll);
  d->InitializeChannels();
  d->SendConfig();
  auto channel = [d](int i) { return dynamic_cast<ZE1Channel*>(d->GetChannel(i)); };
  ASSERT_NE(channel(0), nullptr);
  EXPECT_EQ(channel(0)->GetSeizeTimeout(), 7000);
  EXPECT_FALSE(channel(0)->GetForcedDisconnect());
  EXPECT_EQ(channel(30)->GetSeizeTimeout(), 3000);
  EXPECT_EQ(channel(59)->GetSeizeTimeout(), 3000);
  EXPECT_TRUE(channel(45)->GetForcedDisconnect());
  EXPECT_NE(channel(31)->GetAutoEnableFeatures() & EchoCanceller, 0);
  EXPECT_EQ(channel(32)->GetAutoEnableFeatures() & EchoCanceller, 0);
  EXPECT_NE(channel(34)->GetAutoEnableFeatures() & EchoCanceller, 0);
  // Channels of an R2 Digital link have their channel kind: not refused as disabled.
  ASSERT_NE(dynamic_cast<ZR2Channel*>(d->GetChannel(45)), nullptr);
  Q9R_COMMAND dial = {45, 131, const_cast<char*>("1")};
  EXPECT_NE(d->SendCommand(&dial), zsInvalidState);
}

TEST_F(E1Channel, LineStatesOfALinkWithLocalRingBackComeFromTheChannels) {
  System("");
  BoardFile(100, "[Link0]\nSinalizacao=RDSI\n[Link1]\nSinalizacao=Desativado\n");
  TestE1Device* d = Add(0, 2, 100);
  d->GetE1Config().Load(d, zectAll);
  d->InitializeChannels();
  std::vector<uint8_t> area(80, 0x33);
  d->SetStatusArea(area);
  Q9R_LINK_STATUS s;
  memset(&s, 0x77, sizeof s);
  ASSERT_TRUE(d->GetLinkStatus(0, &s));
  EXPECT_EQ(s.Status, 0x33);
  // The channels' AddInfo: ISDN channels fail until their link is up.
  for (int i = 0; i < 30; ++i) EXPECT_EQ(s.LineState[i], 33) << i;
}

}  // namespace
}  // namespace e1_test
