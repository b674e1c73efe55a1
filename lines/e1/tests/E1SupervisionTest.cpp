// Link supervision of the E1 device fed with board messages, the link
// commands, the echo and H.100 paths of the start configuration, and the
// link monitor's polling and counter analysis.
#include <string.h>

#include "E1Fixture.h"
#include "ZChannel.h"
#include "TimerManager.h"

namespace e1_test {
namespace {

// Link 0 is enabled as clock reference and link 1 is not. Keep the [Geral] line:
// EnabledResourcesAndFeatures looks for its eight characters, line feed included, to insert a
// setting after it.
const char kR2Links[] =
    "[Geral]\n[Link0]\nSinalizacao=R2 Digital\nHabilitaLinkComoRefer=true\nPrefixoCentralPublica=@\n"
    "[Link1]\nSinalizacao=R2 Digital\nHabilitaLinkComoRefer=false\nPrefixoCentralPublica=@\n";

// The tests drive the device without a board. Messages go in through Feed or ProcessEvent, events
// come out through Flush, and what the device sends is read with Take. Take empties the record, so
// an expected list holds just what was sent since the previous Take.
class E1Supervision : public E1Test {
 protected:
  // A two-link device with R2 links whose configuration was loaded.
  TestE1Device* R2Device(int type = 0, int links = 2, const std::string& zsystem = "") {
    // The system settings and the board file are set up before Add and Load, and the 100 in
    // BoardFile and Add must match for the device to get this file. Loops call R2Device again for
    // each row and still expect D0 in the log lines.
    System(zsystem);
    BoardFile(100, kR2Links);
    TestE1Device* d = Add(type, links, 100);
    d->GetE1Config().Load(d, zectAll);
    return d;
  }
  // Calls the handler directly, without the passes and the length result of ProcessEvent. The
  // definition is looked up by the first byte, so the message must not be empty. The handler gets
  // no length, so the caller must supply as many bytes as it reads. The vector is taken by value,
  // which leaves the caller's copy untouched.
  static void Feed(ZE1Device* d, ZEvtHandler handler, std::vector<uint8_t> m) {
    handler(d, m.data(), d->GetEvtDef(m[0]));
  }
  // Builds a 0xD4 report: code, link, then kLinkCounterCount values of 16 bits, high byte first.
  // Values left out are sent as 0, so {0, 3} means counter 1 is 3 and the others are 0. The link
  // is cut to one byte, which still holds the out-of-range 200 used below.
  static std::vector<uint8_t> Counters(int link, const std::vector<int>& values) {
    std::vector<uint8_t> m = {0xD4, static_cast<uint8_t>(link)};
    for (int k = 0; k < kLinkCounterCount; ++k) {
      const int v = k < static_cast<int>(values.size()) ? values[k] : 0;
      m.push_back(static_cast<uint8_t>(v >> 8));
      m.push_back(static_cast<uint8_t>(v & 0xFF));
    }
    return m;
  }
};

TEST_F(E1Supervision, ErrorCountersAreStoredByLinkWithinTheLinkCount) {
  TestE1Device* d = R2Device();
  // With false the call returns without waiting for the answer. The request stays pending, as
  // CountersRequested shows, until the report for the link arrives.
  d->AskForErrorCounters(1, false);
  EXPECT_TRUE(d->CountersRequested());
  std::vector<uint8_t> m = Counters(1, {258, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFFFF});
  // Writes the wire bytes of counter 0 out by hand, so the byte order is checked independently of
  // the helper: 0x01 * 256 + 0x02 = 258.
  m[2] = 0x01;
  m[3] = 0x02;
  Feed(d, ZE1Device::EvtErrorCounters, m);
  EXPECT_EQ(d->GetLink(1)->ErrorCounters[0], 258);
  // 0xFFFF must come back as 65535 and not as -1: the counters are unsigned 16-bit values.
  EXPECT_EQ(d->GetLink(1)->ErrorCounters[14], 65535);
  EXPECT_FALSE(d->CountersRequested());
  Q9R_LINK_ERROR_COUNTERS c;
  ASSERT_TRUE(d->GetLinkErrorCounters(1, &c));
  EXPECT_EQ(c.Counter[0], 258);
  // Links the board does not have: nothing stored, also not in the
  // records beyond the link count.
  for (int link : {2, 7, 8, 200}) {
    Feed(d, ZE1Device::EvtErrorCounters, Counters(link, {9, 9, 9}));
    // Links 2 and up are beyond the two links of the board, but a record may still exist below
    // kMaxLinks. The guard keeps GetLink from being asked for a record outside that limit.
    if (link < kMaxLinks) {
      EXPECT_EQ(d->GetLink(link)->ErrorCounters[0], 0);
    }
  }
  // No ZLinkMonitor is created in this test, and the changed counters of link 1 raise no event.
  EXPECT_TRUE(Flush(d).empty());
}

// Each row feeds one link report and expects either one event or, for a link the board lacks, a
// line in the q9r log instead. In the type 3 row link 1 is delivered as object 0 with objectInfo
// 1, and the log line names L0 too.
TEST_F(E1Supervision, LinkUpAndDownEvents) {
  struct Case {
    int type;
    uint8_t code;
    int link;
    int status;  // status area byte of the link
    bool event;
    int code_, object, objectInfo;
    const char* line;
  } cases[] = {
      {0, 0xE7, 0, 0x00, true, 53, 0, 0, "|D0 L0| [E70100] - EV_PHYSICAL_LINK_UP: Link is up"},
      {0, 0xE8, 1, 0x01, true, 54, 1, 0, "|D0 L1| [E80101] - EV_PHYSICAL_LINK_DOWN: Link is down"},
      {0, 0xE7, 2, 0x00, false, 0, 0, 0, "EvtLinkActivateInd at link 2"},
      {0, 0xE8, 5, 0x00, false, 0, 0, 0, "EvtLinkDeactivateInd at link 5"},
      {3, 0xE7, 1, 0x14, true, 53, 0, 1, "|D0 L0| [E70100] - EV_PHYSICAL_LINK_UP: Link is up"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    TestE1Device* d = R2Device(c.type);
    std::vector<uint8_t> area(64, 0);
    // The event's addInfo is expected to come from this byte and not from the message. Rows with a
    // link beyond the board put their 0 into slot 0, which keeps the index valid without changing
    // anything.
    area[c.link < 2 ? c.link : 0] = static_cast<uint8_t>(c.status);
    d->SetStatusArea(area);
    // Only what this row adds to the logs.
    const size_t linkMark = Log("link").size(), apiMark = Log("q9r").size();
    // A frame-scope message is handled in the first pass; its length is
    // its second byte + 2.
    std::vector<uint8_t> m = {c.code, 1, static_cast<uint8_t>(c.link), 0xAA};
    // The length byte is 1, so the message takes 1 + 2 = 3 bytes and the 0xAA behind it must not
    // be counted. Both passes return the length, but the single event expected below shows that
    // the dispatch pass does not handle the message a second time.
    EXPECT_EQ(d->ProcessEvent(0, m.data(), zdmFirstPass, 4), 3);
    EXPECT_EQ(d->ProcessEvent(0, m.data(), zdmDispatch, 4), 3);
    std::vector<Delivered> events = Flush(d);
    if (c.event) {
      ASSERT_EQ(events.size(), 1u);
      EXPECT_EQ(events[0].code, c.code_);
      EXPECT_EQ(events[0].object, c.object);
      EXPECT_EQ(events[0].objectInfo, c.objectInfo);
      EXPECT_EQ(events[0].addInfo, c.status);
      EXPECT_EQ(events[0].kind, zeokDevice);
      EXPECT_NE(Log("link").find(c.line, linkMark), std::string::npos) << Log("link");
    } else {
      EXPECT_TRUE(events.empty());
      EXPECT_NE(Log("q9r").find(c.line, apiMark), std::string::npos);
    }
  }
}

// The rows with 0xFC as second byte end with the echo canceller marked as failed. The last row has
// 0x20 there, logs a general hardware line and leaves the echo setting alone. The wording also
// depends on the type: the type 7 row names no canceller number and gives no advice to remove a
// board.
TEST_F(E1Supervision, HardwareReportsAndEchoLines) {
  struct Case {
    int type;
    std::vector<uint8_t> message;
    std::vector<const char*> lines;
    const char* absent;
    int echo;
  } cases[] = {
      {0, {0xE3, 0xFC, 0x25}, {"Echo canceller error [E3FC25]", "Echo canceller 2 fail. Remove the board near H100 bus."}, nullptr, zeccFail},
      {0, {0xE3, 0xFC, 0x45}, {"Echo canceller error [E3FC45]"}, "fail.", zeccFail},
      {0, {0xE3, 0xFC, 0x10}, {"Echo canceller 1 fail. Remove the board near PCI connector."}, nullptr, zeccFail},
      {7, {0xE3, 0xFC, 0x1F}, {"Echo canceller fail."}, "Remove", zeccFail},
      {0, {0xE3, 0xFC, 0x90}, {"Echo canceller 1 fail. Remove the board ner PCI connector and exchange with the second board"}, nullptr, zeccFail},
      {0, {0xE3, 0xFC, 0x80}, {"Change echo canceller's slot."}, nullptr, zeccFail},
      {0, {0xE3, 0xFC, 0x30}, {"All banks echo canceller fail."}, nullptr, zeccFail},
      {0, {0xE3, 0x20, 0x07}, {"Hardware error. Dev: 0 Intf 0 Info: 20|07"}, nullptr, zeccOneSingleBank},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.lines[0]);
    TestE1Device* d = R2Device(c.type);
    // Starts each row from a working echo canceller, so zeccFail afterwards can come only from the
    // message just fed.
    d->SetEcho(zeccOneSingleBank);
    const std::string before = Log("q9r");
    std::vector<uint8_t> m = c.message;
    Feed(d, ZE1Device::EvtHardwareFail, m);
    const std::string added = Log("q9r").substr(before.size());
    for (const char* line : c.lines) EXPECT_NE(added.find(line), std::string::npos) << added;
    if (c.absent) {
      // The search begins behind the first expected line, because that line may itself contain the
      // unwanted text or be preceded by it. For E3FC45 this means that no "fail." line may follow
      // the error line.
      EXPECT_EQ(added.find(c.absent, added.find(c.lines[0]) + strlen(c.lines[0])), std::string::npos) << added;
    }
    EXPECT_EQ(d->EchoConfig(), c.echo);
    EXPECT_EQ(d->HasEchoCanceller(), c.echo != zeccFail);
  }
}

// Neighbouring cases expect different references, also across the two passes: the table ends with
// zcrUnknown and starts with zcrLineSyncLink0. A report that did not trigger the check would
// therefore leave the previous value and be noticed.
TEST_F(E1Supervision, ClockReferenceFromTheCtBusStatus) {
  struct Case {
    uint8_t s0, s1;
    int reference;
  } cases[] = {
      {0x48, 0, zcrLineSyncLink0}, {0x49, 0, zcrLineSyncLink1}, {0x40, 0, zcrFreeRun}, {0x41, 0, zcrHoldover},
      {0x47, 0, zcrBusSyncNetRef}, {0x4A, 0, zcrUnknown}, {0x08, 0x00, zcrBusSyncClockA},
      {0xC8, 0x01, zcrBusSyncClockB}, {0x00, 0x05, zcrUnknown},
  };
  TestE1Device* d = R2Device();
  EXPECT_EQ(d->GetClockReference(), zcrUnknown);
  // A reference change (0xE4) and a link state report (0xE3) each check
  // it; every case changes the reference, each report kind on its own.
  const struct {
    ZEvtHandler handler;
    std::vector<uint8_t> message;
  } reports[] = {{ZE1Device::EvtReferenceFail, {0xE4, 0x01}}, {ZE1Device::EvtHardwareFail, {0xE3, 0x00, 0x00}}};
  for (const auto& r : reports)
    for (const Case& c : cases) {
      SCOPED_TRACE(std::to_string(r.message[0]) + " " + std::to_string(c.s0));
      static_cast<ZH100*>(d->GetH100())->SetH100Status(c.s0, c.s1, 0);
      Feed(d, r.handler, r.message);
      EXPECT_EQ(d->GetClockReference(), c.reference);
    }
  // One line per change: S0 = 0x48 was logged once per pass.
  static_cast<ZH100*>(d->GetH100())->SetH100Status(0x48, 0, 0);
  // The last case left the reference at zcrUnknown, so the first call sees a change and logs it.
  // The second call finds the same reference and must add no line.
  d->CheckClockReference();
  d->CheckClockReference();
  const std::string log = Log("link");
  size_t n = 0;
  for (size_t p = log.find("Line sync - Link 0"); p != std::string::npos; p = log.find("Line sync - Link 0", p + 1)) ++n;
  EXPECT_EQ(n, 3u);  // the first case of each pass and the last change back
}

TEST_F(E1Supervision, LinkCommands) {
  TestE1Device* d = R2Device();
  struct Case {
    int cmd, object, result;
  } cases[] = {
      {241, -1, zsInvalidParams}, {241, 2, zsInvalidParams}, {242, -1, zsInvalidParams}, {242, 2, zsInvalidParams},
      {147, 0, zsFail},
  };
  for (const Case& c : cases) {
    // The command structure takes the object before the command code, the reverse of the order in
    // the table.
    Q9R_COMMAND command = {c.object, c.cmd, nullptr};
    EXPECT_EQ(d->SendCommand(&command), c.result) << c.cmd << " " << c.object;
  }
  // Refused commands must leave no trace on the board, so nothing may have been recorded for any
  // of the five rows.
  EXPECT_TRUE(d->Take().empty());
  Q9R_COMMAND clear = {1, 242, nullptr};
  EXPECT_EQ(d->SendCommand(&clear), 0);
  // Clearing the counters is followed by a read (0x2F) of the same link.
  EXPECT_EQ(d->Take(), (std::vector<std::string>{"2E 01", "2F 01"}));
  // A reset sends the link configuration again (link 1: no clock reference).
  d->SetWarmStart();
  d->SetStarted();
  Q9R_COMMAND reset = {1, 241, nullptr};
  EXPECT_EQ(d->SendCommand(&reset), 0);
  // 0x55 is the last of the seven messages, so once it is there the six before it have been
  // recorded as well. Taking the messages earlier could give a partial list.
  EXPECT_TRUE(d->WaitFor(0x55));
  std::vector<std::string> sent = d->Take();
  // The complete sequence is expected although the device was set to a warm start: the reset link
  // needs its timers (0x22) and the 0x2A, 0x2B and 0x55 settings again, not just 0x20 and 0x21.
  ASSERT_EQ(sent.size(), 7u);
  EXPECT_EQ(sent[0], "24 01");
  EXPECT_EQ(sent[1].substr(0, 5), "22 01");
  EXPECT_EQ(sent[2], "2A 01 10 A0 A0 A0");
  EXPECT_EQ(sent[3], "2B 01 00 00 00 00");
  EXPECT_EQ(sent[4], "20 01 00 14 14 04 00");
  EXPECT_EQ(sent[5].substr(0, 8), "21 01 03");
  EXPECT_EQ(sent[6], "55 01 00");
}

TEST_F(E1Supervision, LinkStatusQuery) {
  TestE1Device* d = R2Device();
  d->InitializeChannels();
  std::vector<uint8_t> area(80, 0);
  // The link's status is the byte at its own index. The line states of link 1 start at offset 32,
  // so its first channel reads area[32] = 1 and its last area[61] = 30.
  area[1] = 0x10;
  for (int i = 0; i < 30; ++i) area[32 + i] = static_cast<uint8_t>(i + 1);
  d->SetStatusArea(area);
  Q9R_LINK_STATUS s;
  // The fill pattern exposes fields the query does not write. Status is two bytes wide, so a query
  // that set just the low byte would give 0x7710 instead of 0x10.
  memset(&s, 0x77, sizeof s);
  ASSERT_TRUE(d->GetLinkStatus(1, &s));
  EXPECT_EQ(s.Status, 0x10);
  for (int i = 0; i < 30; ++i) EXPECT_EQ(s.LineState[i], i + 1);
  memset(&s, 0x77, sizeof s);
  EXPECT_FALSE(d->GetLinkStatus(2, &s));
  // A refused link leaves the caller's structure as it was: both bytes of Status still hold the
  // fill pattern.
  EXPECT_EQ(s.Status, 0x7777);
  EXPECT_NE(Log("q9r").find("GetLinkStatus( 2 ), LinkCount=2"), std::string::npos);
}

TEST_F(E1Supervision, AskForErrorCountersWaits) {
  TestE1Device* d = R2Device();
  // The report is delivered from a second thread because the call below blocks in this one. The
  // short sleep gives the request time to be made first.
  std::thread answer([d] {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
    std::vector<uint8_t> m(32, 0);
    m[0] = 0xD4;
    ZE1Device::EvtErrorCounters(d, m.data(), nullptr);
  });
  // Answered while waiting (or just before): no warning.
  const int answered = d->AskForErrorCounters(0, true);
  // Join before any check, since the thread uses the device and must have ended before the test
  // does.
  answer.join();
  if (answered != 0) {
    EXPECT_EQ(answered, zsTimeOut);  // a loaded machine may miss the 20 ms
  } else {
    EXPECT_EQ(Log("q9r").find("Timeout requesting error counters!"), std::string::npos);
  }
  // Nobody answers this second request, so it must run into the timeout and log the warning.
  EXPECT_EQ(d->AskForErrorCounters(0, true), zsTimeOut);
  EXPECT_NE(Log("q9r").find("Timeout requesting error counters!"), std::string::npos);
}

// The two links give 60 channels, for which no echo configuration is sent. After SetVoIP the same
// call sends one message, and with the echo location on the CT bus it sends a different 0x45
// message followed by 0x43.
TEST_F(E1Supervision, EchoConfigurationByChannelCountAndLocation) {
  TestE1Device* d = R2Device();
  d->SendEchoConfig();
  EXPECT_TRUE(d->Take().empty());  // 60 channels
  d->SetVoIP(60, 4);
  d->SendEchoConfig();
  EXPECT_EQ(d->Take(), (std::vector<std::string>{"45 FF 04 03 3C 02 78"}));
  d->SetEchoLocation(zelCtBus);
  d->SendEchoConfig();
  EXPECT_EQ(d->Take(), (std::vector<std::string>{"45 00 40 03 00 02 3C", "43 00 40 01"}));
}

TEST_F(E1Supervision, H100MessagesAreFilteredOnHvxBoards) {
  struct Case {
    int type, model, result;
  } cases[] = {{0, 0, 5}, {7, 0, zsNotAvailable}, {7, 1, 5}, {10, 0, zsNotAvailable}, {16, 1, zsNotAvailable}, {3, 0, 5}};
  // 5: the test device has no interfaces to queue on.
  System("", 8);
  for (const Case& c : cases) {
    TestE1Device* d = Add(c.type, 2, 100, c.model);
    const uint8_t m[3] = {0x50, 9, 1};
    // The qualified name calls the ZE1Device implementation even if the test device overrides the
    // method, so the real filter is what runs here.
    EXPECT_EQ(d->ZE1Device::SendRawCommand(0, m, 3), c.result) << c.type << "/" << c.model;
    // A message that passes the filter has its value (1) remembered for index 9 although queueing
    // it then fails with 5. A filtered message leaves the entry at -1.
    EXPECT_EQ(static_cast<ZH100*>(d->GetH100())->GetConfig(9), c.result == zsNotAvailable ? -1 : 1);
  }
}

// An absent or refused value falls back to the default of the board type: 1 for type 0 and 6 for
// type 3. The value 3 depends on the type: type 4 accepts it, while type 0 warns and uses 1. 0 and
// 7 are reported as invalid.
TEST_F(E1Supervision, EnabledResourcesAndFeatures) {
  struct Case {
    int type;
    const char* value;  // null: absent
    int resources;
    const char* warning;
  } cases[] = {
      {0, nullptr, 1, nullptr},
      {3, nullptr, 6, nullptr},
      {0, "2", 2, nullptr},
      {0, "3", 1, "Configuration [RecursosHabilitados] not valid for board 100. Valuer=3, using default 1"},
      {4, "3", 3, nullptr},
      {0, "7", 1, "Invalid configuration value [RecursosHabilitados] for board 100. Valor=7, using default 1"},
      {3, "0", 6, "Invalid configuration value [RecursosHabilitados] for board 100. Valor=0, using default 6"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.type) + "/" + (c.value ? c.value : "-"));
    System("");
    std::string file = kR2Links;
    if (c.value) file.replace(file.find("[Geral]\n"), 8, std::string("[Geral]\nRecursosHabilitados=") + c.value + "\n");
    // Type 3 gets a file of its own with R2 Aberto links, replacing the text edited above. The
    // setting therefore has to be inserted again here.
    if (c.type == 3) file = "[Geral]\n" + std::string(c.value ? "RecursosHabilitados=" + std::string(c.value) + "\n" : "") +
                            "[Link0]\nSinalizacao=R2 Aberto\nConfGeral1=20\nHabilitaLinkComoRefer=true\nPrefixoCentralPublica=@\n";
    BoardFile(100, file);
    TestE1Device* d = Add(c.type, 2, 100);
    d->GetE1Config().Load(d, zectAll);
    d->SendConfig();
    EXPECT_EQ(d->GetEnabledResources(), c.resources);
    EXPECT_TRUE(d->IsStarted());
    const std::vector<Sent> sent = d->TakeSent();
    bool found = false;
    for (const Sent& s : sent)
      if (s.bytes.size() == 2 && s.bytes[0] == 0x4F) {
        found = true;
        EXPECT_EQ(s.dsp, 1);
        EXPECT_EQ(s.bytes[1], c.resources);
      }
    // Without this check the loop would pass silently if no 0x4F message had been sent at all.
    EXPECT_TRUE(found);
    if (c.warning) {
      EXPECT_NE(Log("q9r").find(c.warning), std::string::npos);
    }
  }
  TestE1Device* d = Add(0, 2, 100);
  struct Feature {
    int resources, feature;
    bool capable;
  } features[] = {{2, AutoGainControl, false}, {2, PulseDetection, false}, {2, EchoCanceller, true},
                  {1, AutoGainControl, false}, {3, PulseDetection, true},  {4, PulseDetection, false},
                  {6, AutoGainControl, true},  {5, AutoGainControl, true}, {-1, PulseDetection, true}};
  // The rows agree with a bit mask: AutoGainControl is there for 6 and 5 but not for 2 or 1, so it
  // goes with bit 4. PulseDetection is there for 3 but not for 2 or 4, so it goes with bit 1. -1
  // has all bits set.
  for (const Feature& f : features) {
    d->SetResources(f.resources);
    EXPECT_EQ(d->IsFeatureCapable(f.feature), f.capable) << f.resources << "/" << f.feature;
  }
}

// CAS Aberto without ConfGeral1 is a configuration error. SendConfig does not throw it but keeps
// it for TakeConfigError, carries on with the links and leaves the device not started.
TEST_F(E1Supervision, ConfigurationErrorKeepsTheSequenceGoing) {
  System("");
  BoardFile(100, "[Geral]\n[Link0]\nSinalizacao=CAS Aberto\nHabilitaLinkComoRefer=true\nPrefixoCentralPublica=@\n");
  TestE1Device* d = Add(0, 1, 100);
  d->GetE1Config().Load(d, zectAll);
  d->SendConfig();
  EXPECT_FALSE(d->IsStarted());
  ZException* e = d->TakeConfigError();
  ASSERT_NE(e, nullptr);
  EXPECT_STREQ(e->GetMessage(), "Configuration file error: [ConfGeral1]");
  // TakeConfigError hands the exception over, so the caller has to delete it.
  delete e;
  // The links were still configured: 30 CAS line signals for link 0.
  int cas = 0;
  // Counts messages of the form "18 xx D1". The test for the leading "18 " must come first:
  // substr(6) throws on a string shorter than six characters, such as a one-byte message.
  for (const std::string& m : d->Take()) cas += m.rfind("18 ", 0) == 0 && m.substr(6) == "D1";
  EXPECT_EQ(cas, 30);
}

// Channels count from 0 with 30 per link: 5 is on the disabled link 0, 45 on link 1 with R2 DTMF,
// and 61 lies behind the 60 link channels and is SIP.
TEST_F(E1Supervision, ChannelSignalingByLinkAndVoIP) {
  System("");
  BoardFile(100, "[Link0]\nSinalizacao=Desativado\n[Link1]\nSinalizacao=R2 DTMF\n");
  TestE1Device* d = Add(0, 2, 100);
  d->GetE1Config().Load(d, zectAll);
  d->SetVoIP(60, 4);
  EXPECT_EQ(d->GetChannelSignaling(61), zsigSIP);
  EXPECT_EQ(d->GetChannelSignaling(45), zsigUserR2Digital);
  EXPECT_EQ(d->GetChannelSignaling(5), zsigInactive);
}

TEST_F(E1Supervision, BoardsWithMoreThanTwoLinksHaveInactiveExtraLinks) {
  TestE1Device* d = R2Device(0, 4);
  d->InitializeChannels();
  // Channel 95 belongs to link 95 / 30 = 3, which has no section in the file. Channel 45 on link 1
  // shows that the configured links are unaffected.
  EXPECT_EQ(d->GetChannelSignaling(95), zsigInactive);
  EXPECT_EQ(d->GetChannelSignaling(45), zsigR2Digital);
  EXPECT_NE(Log("q9r").find("Link 2 has no configuration section: its channels are inactive."), std::string::npos);
  EXPECT_NE(Log("q9r").find("Link 3 has no configuration section"), std::string::npos);
  EXPECT_EQ(d->Take(), (std::vector<std::string>{"44"}));
}

TEST_F(E1Supervision, ChannelsOfUnsupportedSignallingAndTheEchoStatusRequest) {
  System("");
  // \355 is one Latin-1 byte (i with acute accent). Written as a UTF-8 character it would become
  // two bytes and no longer be the same name.
  BoardFile(100, "[Link0]\nSinalizacao=E+M Cont\355nua\n[Link1]\nSinalizacao=Desativado\n");
  TestE1Device* d = Add(0, 2, 100);
  d->GetE1Config().Load(d, zectAll);
  // Must be set before InitializeChannels, which otherwise sends the 0x44 request seen in the
  // previous test.
  Q9R::SetGlobalParam(zgpInitBoot, 1);
  d->InitializeChannels();
  EXPECT_TRUE(d->Take().empty());  // no echo status request with Init Boot
  const std::string log = Log("q9r");
  size_t n = 0;
  for (size_t p = log.find("Invalid signaling for E1 channel: 2"); p != std::string::npos;
       p = log.find("Invalid signaling for E1 channel: 2", p + 1))
    ++n;
  // 30 is the channel count of link 0. The disabled link 1 adds no such line, although its
  // channels end up failed too.
  EXPECT_EQ(n, 30u);
  // Every timeslot has a channel, failed: the link-0 kind is not
  // supported, link 1 is disabled.
  for (int i : {0, 29, 30, 59}) {
    ZChannel* c = d->GetChannel(i);
    ASSERT_NE(c, nullptr) << i;
    Q9R_CHANNEL_STATUS s;
    memset(&s, 0x55, sizeof s);
    c->GetStatus(&s);
    EXPECT_EQ(s.CallStatus, zcsFail) << i;
  }
  try {
    // 60 is one past the last channel. The exception is thrown as a pointer, so the handler
    // deletes it, and ADD_FAILURE reports the case where nothing is thrown.
    d->GetChannel(60);
    ADD_FAILURE();
  } catch (ZException* e) {
    EXPECT_STREQ(e->GetMessage(), "Canal inv\341lido");
    EXPECT_EQ(e->GetCode(), 0);
    delete e;
  }
}

// ---------------------------------------------------------------- link monitor

TEST_F(E1Supervision, MonitorPeriodMustBePositive) {
  System("TempoChecagemContadoresLink=0\n");
  try {
    ZLinkMonitor monitor(list->GetSysCfg());
    ADD_FAILURE();
  } catch (ZException* e) {
    EXPECT_STREQ(e->GetMessage(), "Configuration TempoChecagemContadoresLink must be greater than zero. [zsystem.cfg]");
    EXPECT_EQ(e->GetCode(), 11);
    delete e;
  }
  // A monitor whose constructor threw must not stay registered as the active one.
  EXPECT_EQ(ZLinkMonitor::Active(), nullptr);
  System("");
  ZLinkMonitor monitor(list->GetSysCfg());
  EXPECT_EQ(monitor.GetPeriod(), 5000);
}

// Counter 8 is on the ignored list. An ignored counter cannot raise the event by itself, but once
// a counted one has changed as well, the log line lists both, as in "1:0-3, 8:0-5". On type 3 the
// event for link 1 again arrives as object 0 with objectInfo 1.
TEST_F(E1Supervision, MonitorAnalyzesChangedCounters) {
  struct Case {
    const char* name;
    int type;
    std::vector<int> counters;  // new values of link 1 (stored: all 0)
    bool event;
    const char* line;
  } cases[] = {
      {"equal", 0, {}, false, nullptr},
      {"only an ignored counter", 0, {0, 0, 0, 0, 0, 0, 0, 0, 5}, false, "EV_LINK_STATUS(8:0-5)"},
      {"a counted and an ignored counter", 0, {0, 3, 0, 0, 0, 0, 0, 0, 5}, true, "|D0 L1|          - EV_LINK_STATUS(1:0-3, 8:0-5)"},
      {"passive record board", 3, {1}, true, "EV_LINK_STATUS(0:0-1)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TestE1Device* d = R2Device(c.type, 2, "ContadoresIgnorados=8,@\nTempoChecagemContadoresLink=60\n");
    // Created after R2Device, because the monitor reads the ignored list and the period from the
    // system configuration set up there. The long period keeps its own polls out of this short
    // test.
    ZLinkMonitor monitor(list->GetSysCfg());
    EXPECT_TRUE(monitor.IsIgnored(8));
    EXPECT_FALSE(monitor.IsIgnored(0));
    static_cast<ZH100*>(d->GetH100())->SetH100Status(0x49, 0, 0);
    const std::string before = Log("link");
    Feed(d, ZE1Device::EvtErrorCounters, Counters(1, c.counters));
    EXPECT_EQ(d->GetClockReference(), zcrLineSyncLink1);  // checked on every report
    std::vector<Delivered> events = Flush(d);
    if (c.event) {
      ASSERT_EQ(events.size(), 1u);
      EXPECT_EQ(events[0].code, 52);
      EXPECT_EQ(events[0].addInfo, 0);
      EXPECT_EQ(events[0].kind, zeokDevice);
      EXPECT_EQ(events[0].object, c.type == 3 ? 0 : 1);
      EXPECT_EQ(events[0].objectInfo, c.type == 3 ? 1 : 0);
    } else {
      EXPECT_TRUE(events.empty());
    }
    const std::string added = Log("link").substr(before.size());
    if (c.event)
      EXPECT_NE(added.find(c.line), std::string::npos) << added;
    else
      EXPECT_EQ(added.find("EV_LINK_STATUS"), std::string::npos) << added;
    // Each change is reported once.
    Feed(d, ZE1Device::EvtErrorCounters, Counters(1, c.counters));
    EXPECT_TRUE(Flush(d).empty());
  }
}

TEST_F(E1Supervision, MonitorPollsEveryPeriodAndSkipsSipLinks) {
  TestE1Device* d = R2Device(0, 2, "TempoChecagemContadoresLink=1\n");
  // With link 1 turned into a SIP link, the expected polls below name link 0 alone.
  d->GetLink(1)->Signaling = zsigSIP;
  d->Take();
  ZLinkMonitor* monitor = new ZLinkMonitor(list->GetSysCfg());
  // First poll (one period after start): clear then read, the read sent
  // with the clear (well within the period).
  ASSERT_TRUE(d->WaitFor(0x2E, 5000));
  ASSERT_TRUE(d->WaitFor(0x2F, 500));
  EXPECT_EQ(d->Take(), (std::vector<std::string>{"2E 00", "2F 00"}));
  // Later polls read only.
  ASSERT_TRUE(d->WaitFor(0x2F, 5000));
  // The monitor is deleted before the messages are taken. The record is then complete, and
  // anything found after the sleep would have to come from polling that outlived the monitor.
  delete monitor;
  std::vector<std::string> later = d->Take();
  ASSERT_FALSE(later.empty());
  for (const std::string& m : later) EXPECT_EQ(m, "2F 00");
  // Deleted: polling ends.
  std::this_thread::sleep_for(std::chrono::milliseconds(1200));
  EXPECT_TRUE(d->Take().empty());
  EXPECT_EQ(ZLinkMonitor::Active(), nullptr);
}

TEST_F(E1Supervision, MonitorStopsWithTheHub) {
  TestE1Device* d = R2Device(0, 1, "TempoChecagemContadoresLink=1\n");
  d->Take();
  ZLinkMonitor monitor(list->GetSysCfg());
  // Monitor with a capital M is the hub, not the local monitor above. The local object still
  // exists during the sleep, so the missing polls are due to the stop and not to its destruction.
  Monitor->SetStopping();
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  EXPECT_TRUE(d->Take().empty());
  // A report of changed counters after the stop is stored and raises
  // nothing.
  Feed(d, ZE1Device::EvtErrorCounters, Counters(0, {4}));
  EXPECT_EQ(d->GetLink(0)->ErrorCounters[0], 4);
  EXPECT_EQ(d->QueuedEventCount(), 0);
}

}  // namespace
}  // namespace e1_test
