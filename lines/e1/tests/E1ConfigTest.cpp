// Link configuration messages built from board files, byte by byte, and the
// CT-bus role and block from zsystem.cfg.
#include <string.h>

#include <algorithm>

#include "E1Fixture.h"
#include "ZHostSystem.h"

namespace e1_test {
namespace {

// Default R2 digital parameters of message 0x22 after code and link.
const char k22Defaults[] = "00 04 00 1E 05 78 0B B8 0F A0 00 14 00 28 00*18 5D C0 01 90 03 20 46 50 46 50 00 00 03 20 00 C8";

// Bytes expands the "*N" runs, so the result has the same upper-case, space-separated form that
// Take returns and the two compare as plain strings.
std::string Msg(const std::string& head, const std::string& tail) { return Bytes(head + " " + tail); }

// The caller's lines land inside [Link0], after the two fixed keys, and must end in a line feed;
// otherwise the [Link1] header would join the last of them. Because the prefix key stands before
// those lines, its offset in Link0("") is also its offset in the longer results, which the cases
// with another prefix use to replace its 23 characters.
std::string Link0(const std::string& lines) {
  return "[Geral]\n[Link0]\nHabilitaLinkComoRefer=true\nPrefixoCentralPublica=@\n" + lines +
         "[Link1]\nSinalizacao=Desativado\n";
}

// A case with an error may still expect messages: they are the ones queued before the throw. With
// the nine-digit prefix, 22 and 2A go out and 2B does not.
struct GoldenCase {
  const char* name;
  std::string file;  // board file of serial 100
  int type;
  // Makes the DSPs count as already running, which leaves only messages 20 and 21 to expect.
  bool warm;
  std::vector<std::string> expected;  // messages of link 0 in order, CRC4 last
  const char* error;                  // text of the ZException, or null
  // Compared only when an exception arrives, so it is 0 in the cases without one.
  int code;
};

class E1ConfigGolden : public E1Test {};

TEST_F(E1ConfigGolden, LinkMessagesFromBoardFiles) {
  const std::string r2 = Link0("Sinalizacao=R2 Digital\n");
  const std::string r2_2a = Bytes("2A 00 30 A0 A0 A0"), r2_2b = Bytes("2B 00 00 00 00 00");
  const std::string r2_20 = Bytes("20 00 00 14 14 04 00"), r2_21 = Msg("21 00", "03*30");
  const std::string crc4 = Bytes("55 00 00");
  // k22Defaults + 5 skips the text "00 04", so the E+M case can put "00 08" before the unchanged
  // rest. TempoPartida=2000 appears as 7D 00, which is 32000 or 16 times the key, while
  // TempoFalha=-5 leaves the default 46 50. NumDigEntrada of 0, 21 or 256 leaves 14 hex, or 20, in
  // message 20; OrdemPedIdent=7 gives 07 there, and -1 leaves 04. Message 21 carries 30 values
  // after its link byte: "03 03 01 02 03*26" is 4 + 26.
  std::vector<GoldenCase> cases = {
      {"defaults", r2, 0, false, {Msg("22 00", k22Defaults), r2_2a, r2_2b, r2_20, r2_21, crc4}, nullptr, 0},
      {"ConfGeral4 above 160, timers, CRC4",
       Link0("Sinalizacao=r2 digital\nConfGeral4=500\nTempoPartida=2000\nTempoFalha=-5\nCRC4=true\n"),
       0,
       false,
       {Msg("22 00", "00 04 00 1E 05 78 0B B8 0F A0 00 14 00 28 00*18 5D C0 01 90 03 20 7D 00 46 50 00 00 03 20 00 C8"),
        Bytes("2A 00 30 90 A0 A0"), r2_2b, r2_20, r2_21, Bytes("55 00 01")},
       nullptr,
       0},
      {"ConfGeral1 missing on a CAS link", Link0("Sinalizacao=CAS Aberto\n"), 0, false, {}, "Configuration file error: [ConfGeral1]", 11},
      {"E+M without ConfGeral1, case and accents folded", Link0("Sinalizacao=e+m CONT\315NUA\nNumDigEntrada=0\n"),
       0,
       false,
       {Msg("22 00", std::string("00 08") + (k22Defaults + 5)), r2_2a, r2_2b, Bytes("20 00 01 14 14 04 00"), r2_21, crc4},
       nullptr,
       0},
      {"NumDigEntrada 21, OrdemPedIdent -1, ForcaDesconexao",
       Link0("Sinalizacao=R2 Digital\nNumDigEntrada=21\nOrdemPedIdent=-1\nForcaDesconexao=true\n"),
       0,
       false,
       {Msg("22 00", k22Defaults), r2_2a, r2_2b, Bytes("20 00 00 14 14 04 FF"), r2_21, crc4},
       nullptr,
       0},
      {"NumDigEntrada 256", Link0("Sinalizacao=R2 Digital\nNumDigEntrada=256\nOrdemPedIdent=7\n"), 0, false,
       {Msg("22 00", k22Defaults), r2_2a, r2_2b, Bytes("20 00 00 14 14 07 00"), r2_21, crc4}, nullptr, 0},
      {"prefix 0 and channel values",
       "[Link0]\nSinalizacao=R2 Digital\nHabilitaLinkComoRefer=false\nPrefixoCentralPublica=0\nCanal00=0\nCanal01=4\n"
       "Canal02=1\nCanal03=2\n",
       0,
       false,
       {Msg("22 00", k22Defaults), Bytes("2A 00 10 A0 A0 A0"), Bytes("2B 00 A0 00 00 00"),
        r2_20, Msg("21 00", "03 03 01 02 03*26"), crc4},
       nullptr,
       0},
      {"prefix of 8 digits", Link0("Sinalizacao=R2 Digital\n").replace(
                                 Link0("").find("PrefixoCentralPublica=@"), 23, "PrefixoCentralPublica=12345678"),
       0, false, {Msg("22 00", k22Defaults), r2_2a, Bytes("2B 00 12 34 56 78"), r2_20, r2_21, crc4}, nullptr, 0},
      {"prefix of 9 digits", Link0("Sinalizacao=R2 Digital\n").replace(
                                 Link0("").find("PrefixoCentralPublica=@"), 23, "PrefixoCentralPublica=123456789"),
       0, false, {Msg("22 00", k22Defaults), r2_2a}, "Configuration file error: [PrefixoCentralPublica] greater than 8 digits.", 11},
      {"blocked start on R2", Link0("Sinalizacao=R2 DTMF\nIniciaLinkBloqueado=true\n"), 0, false,
       {Msg("22 00", k22Defaults), r2_2a, r2_2b, Bytes("20 00 03 14 14 04 00"), Msg("21 00", "43*30"), crc4}, nullptr, 0},
      {"blocked start ignored on open R2", Link0("Sinalizacao=R2 Aberto\nConfGeral1=20\nIniciaLinkBloqueado=true\n"),
       0, false,
       {Msg("22 00", k22Defaults), r2_2a, r2_2b, Bytes("20 00 04 14 14 04 00"), r2_21, crc4}, nullptr, 0},
      {"ISDN link", Link0("Sinalizacao=RDSI Usu\341rio\n"), 0, false, {r2_2a, r2_2b, crc4}, nullptr, 0},
      {"open CCS link", Link0("Sinalizacao=CCS Aberto\n"), 0, false,
       {r2_2a, r2_2b, Bytes("20 00 05 14 14 04 00"), r2_21, crc4}, nullptr, 0},
      {"disabled link", Link0("Sinalizacao=Desativado\n"), 0, false, {}, nullptr, 0},
      {"empty signalling", Link0("Sinalizacao=@\n"), 0, false, {}, nullptr, 0},
      {"warm start", r2, 0, true, {r2_20, r2_21}, nullptr, 0},
      {"CR LF file, last line without line feed",
       "[Geral]\r\n[Link0]\r\nHabilitaLinkComoRefer=true\r\nPrefixoCentralPublica=@\r\nSinalizacao=R2 Digital", 0,
       false, {Msg("22 00", k22Defaults), r2_2a, r2_2b, r2_20, r2_21, crc4}, nullptr, 0},
      {"passive record board: open R2 from Link0 for both links",
       "[Geral]\n[Link0]\nSinalizacao=R2 Aberto\nConfGeral1=20\nHabilitaLinkComoRefer=true\nPrefixoCentralPublica=@\n"
       "Canal29=1\n[Link1]\nSinalizacao=R2 Digital\n",
       3, false,
       {Msg("22 00", k22Defaults), r2_2a, r2_2b, Bytes("20 00 04 14 14 04 00"), Msg("21 00", "03*29 01"), crc4},
       nullptr, 0},
      {"passive record board refuses R2 digital", Link0("Sinalizacao=R2 Digital\n"), 3, false,
       {Msg("22 00", k22Defaults), r2_2a, r2_2b}, "Invalid signaling for passive record board", 11},
  };
  // System starts a new, empty device list for each case, so the device gets index 0 again, which
  // the GetDevice check relies on, and no message of an earlier case is left in the capture.
  for (const GoldenCase& c : cases) {
    SCOPED_TRACE(c.name);
    System("");
    BoardFile(100, c.file);
    TestE1Device* d = Add(c.type, 2, 100);
    if (c.warm) d->SetWarmStart();
    ZE1Config config;
    config.Load(d, zectAll);
    try {
      config.Send(d, zectLink0);
      // Reached only when Send returns normally, so a case that expects an error fails here if
      // nothing is thrown.
      EXPECT_EQ(c.error, nullptr);
    } catch (ZException* e) {
      ASSERT_NE(c.error, nullptr) << e->GetMessage();
      EXPECT_STREQ(e->GetMessage(), c.error);
      EXPECT_EQ(e->GetCode(), c.code);
      EXPECT_EQ(e->GetDevice(), 0);
      // ZException is thrown as a pointer, which makes the handler responsible for freeing it.
      delete e;
    }
    // Message 55 comes from a timer about 20 ms after Send, so a case that expects it has to wait
    // before Take empties the capture. rfind with position 0 looks only at the start of the
    // string, which makes it a prefix test, and back() is read only after the check for an empty
    // list.
    const bool crc = !c.expected.empty() && c.expected.back().rfind("55", 0) == 0;
    if (crc) {
      EXPECT_TRUE(d->WaitFor(0x55));
    }
    std::vector<std::string> expected = c.expected;
    // The whole list is compared, so a missing, extra or reordered message fails the case.
    EXPECT_EQ(d->Take(), expected);
  }
}

TEST_F(E1ConfigGolden, LinkRecordAndSummaryLines) {
  System("");
  BoardFile(100, Link0("Sinalizacao=R2 Digital\nNumDigEntrada=12\nOrdemPedIdent=2\n").replace(
                     Link0("").find("PrefixoCentralPublica=@"), 23, "PrefixoCentralPublica=0321"));
  TestE1Device* d = Add(0, 2, 100);
  ZE1Config config;
  config.Load(d, zectAll);
  config.Send(d, zectLink0);
  // Link0() disables link 1, so this call provides the "Link disabled" summary line that is looked
  // up in the log below, while the call for link 0 provides "Link enabled".
  config.Send(d, zectLink1);
  const ZLink* l = d->GetLink(0);
  EXPECT_EQ(l->Signaling, zsigR2Digital);
  EXPECT_EQ(l->IncomingDigits, 12);
  EXPECT_EQ(l->CallerIdPosition, 2);
  EXPECT_EQ(l->ClockReference, 1);
  EXPECT_STREQ(l->LinkText, "0321");
  // The record keeps each message from its link byte on.
  const std::vector<std::string> sent = d->Take();
  // Each size is one more than the number of bytes after the message code. Message 2B has five
  // bytes from the link byte on and its copy has six, the last being 00, which is why " 00" is
  // appended in the comparison.
  const struct {
    const char* code;
    const uint8_t* copy;
    size_t size;
  } copies[] = {{"20", l->Config20, 7}, {"21", l->Config21, 32}, {"2A", l->Config2A, 6}, {"2B", l->Config2B, 6}};
  for (const auto& c : copies) {
    // The search text ends in link byte 00, so a message of link 1 cannot match. In the comparison
    // below, substr(3) then drops the code and its space.
    const auto m = std::find_if(sent.begin(), sent.end(),
                                [&](const std::string& h) { return h.rfind(std::string(c.code) + " 00 ", 0) == 0; });
    ASSERT_NE(m, sent.end()) << c.code;
    EXPECT_EQ(Hex(std::vector<uint8_t>(c.copy, c.copy + c.size)), m->substr(3) + " 00") << c.code;
  }
  // Two digits share a byte: 0321 becomes A3 21 after the link byte, and the bytes without digits
  // stay 00.
  EXPECT_EQ(Hex(std::vector<uint8_t>(l->Config2B, l->Config2B + 6)), "00 A3 21 00 00 00");  // 0 travels as 10
  const std::string log = Log("link");
  EXPECT_NE(log.find("|D0 L0|          - Link enabled"), std::string::npos) << log;
  EXPECT_NE(log.find("|D0 L1|          - Link disabled"), std::string::npos) << log;
}

TEST_F(E1ConfigGolden, SectionLoaderErrorsAndLongLines) {
  System("");
  // In the first case the requested section, Link0, is well formed, but the unclosed header after
  // it still makes the load fail.
  struct Case {
    std::string file;
    const char* error;  // with %s for the path
  } cases[] = {
      {"[Link0]\r\nSinalizacao=R2 Digital\r\n[Link1\r\n", "Invalid section in the configuration file.[%s]"},
      {"[Link0\n", "Invalid section in the configuration file.[%s]"},
  };
  const std::string path = ZHostSystem::SystemPath("/etc/tarvo/config/100.zsw");
  for (const Case& c : cases) {
    BoardFile(100, c.file);
    ZE1Config config;
    ZE1SectionReader reader;
    try {
      config.LoadSection(path.c_str(), "Link0", &reader);
      ADD_FAILURE() << c.file;
    } catch (ZException* e) {
      char text[512];
      // The expected text serves as the format string here, with the path filling its %s.
      snprintf(text, sizeof text, c.error, path.c_str());
      EXPECT_STREQ(e->GetMessage(), text);
      EXPECT_EQ(e->GetCode(), 6);
      delete e;
    }
  }
  ZE1Config config;
  ZE1SectionReader reader;
  try {
    // No board file has this name. The message must repeat the path as it was passed, with the
    // added x.
    config.LoadSection((path + "x").c_str(), "Link0", &reader);
    ADD_FAILURE();
  } catch (ZException* e) {
    EXPECT_EQ(std::string(e->GetMessage()), "Configuration file not found.[" + path + "x]");
    delete e;
  }
  // An over-long line keeps its first 199 characters; the next line is read.
  BoardFile(100, "[Link0]\nA=" + std::string(300, 'x') + "\nB=2\r\n[Geral]\nC=3\n");
  // The long line has 302 characters. After the cut to 199, "A=" takes two and leaves 197, yet
  // GetString returns 99, so the value has a shorter limit of its own. The 103 characters cut off
  // do not become an entry, as the final count shows.
  config.LoadSection(path.c_str(), "Link0", &reader);
  EXPECT_EQ(std::string(reader.GetString("A")), std::string(99, 'x'));
  EXPECT_EQ(reader.GetInteger("B"), 2);
  EXPECT_FALSE(reader.ValueExists("C"));
  EXPECT_NE(Log("config").find("Linha longa demais"), std::string::npos);
  // Loading again adds the entries again.
  config.LoadSection(path.c_str(), "Link0", &reader);
  // A and B from each of the two loads make four; the failed load above added nothing to the
  // reader.
  EXPECT_EQ(reader.Count(), 4);
}

// Matching ignores case and folds accented letters, which are written as Latin-1 octal escapes:
// \341 and \301 are the small and capital form of the same letter. Names are compared as a whole,
// so "R2 Digita", one letter short, counts as inactive.
TEST_F(E1ConfigGolden, SignalingNames) {
  System("");
  struct Case {
    const char* text;
    ZSignaling value;
  } cases[] = {
      {"R2 Digital", zsigR2Digital}, {"E+M Cont\355nua", zsigContinuousEM}, {"E+M PULSADA", zsigPulsedEM},
      {"CAS DTMF", zsigUserR2Digital}, {"r2 dtmf", zsigUserR2Digital}, {"CAS Aberto", zsigOpenCAS},
      {"R2 Aberto", zsigOpenR2}, {"CCS Aberto", zsigOpenCCS}, {"RDSI", zsigPRI_EndPoint},
      {"RDSI USU\301RIO", zsigPRI_EndPoint}, {"RDSI Usuario", zsigPRI_EndPoint}, {"FXS", zsigAnalogTerminal},
      {"RDSI Rede", zsigPRI_Network}, {"RDSI Passivo", zsigPRI_Passive}, {"Line Side", zsigLineSide},
      {"Line Side Usu\341rio", zsigLineSide}, {"line side usuario", zsigLineSide}, {"CAS EL7", zsigCAS_EL7},
      {"E1 LC", zsigE1LC}, {"Desativado", zsigInactive}, {"@", zsigInactive}, {"R2 Digita", zsigInactive},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    System("");
    BoardFile(100, std::string("[Link0]\nSinalizacao=") + c.text + "\n[Link1]\nSinalizacao=RDSI\n");
    TestE1Device* d = Add(0, 2, 100);
    ZE1Config config;
    config.Load(d, zectAll);
    EXPECT_EQ(config.GetSignaling(0), c.value);
    // Link 1 is RDSI in every case, so this fails if the text of link 0 leaks into the other
    // section.
    EXPECT_EQ(config.GetSignaling(1), zsigPRI_EndPoint);
    // The board has only links 0 and 1; an index past the last one gives inactive and not an
    // exception.
    EXPECT_EQ(config.GetSignaling(2), zsigInactive);
  }
}

// An absent key is not the same as "@", which reads as inactive. Load stays outside the try
// because it has to succeed: the key is missed only when GetSignaling asks for it. Code 6 is also
// what the section loader errors carry, while the errors in the link settings above carry 11.
TEST_F(E1ConfigGolden, MissingSignalingKeyIsAReaderError) {
  System("");
  BoardFile(100, "[Link0]\nHabilitaLinkComoRefer=true\n");
  TestE1Device* d = Add(0, 1, 100);
  ZE1Config config;
  config.Load(d, zectAll);
  try {
    config.GetSignaling(0);
    ADD_FAILURE();
  } catch (ZException* e) {
    EXPECT_EQ(e->GetCode(), 6);
    EXPECT_EQ(e->GetDevice(), 0);
    delete e;
  }
}

// ---------------------------------------------------------------- CT-bus

struct RoleCase {
  const char* name;
  std::string zsystem;
  std::vector<std::pair<int, int>> boards;  // serial, device type; loaded in order
  // One entry per board, in the order of boards; the loop uses the board's index for this and for
  // listed.
  std::vector<int> roles;
  std::vector<bool> listed;
  std::vector<std::string> block;  // the 15 values of the last board
  // Text to find in the q9r log. Null skips the check; it does not assert that nothing was logged.
  const char* warning;
};

// In each block, value 0 repeats the role of the last board and value 9 is 01 when that board
// counts as listed. Links00_03=1 turns value 10 from 02 to 01, whereas Links12_15=-1 has no effect
// and value 13 stays 02. An FXS board gets role 0 and counts as listed, even with an empty
// zsystem.cfg or when it is named as master.
TEST_F(E1ConfigGolden, CtBusRoleAndBlock) {
  const std::string list = "CTbusBoardList=100,200\nCTbusClock=1\n";
  std::vector<RoleCase> cases = {
      {"no board list", "", {{100, 0}}, {1}, {false}, {"01 00 02 03 00 08 00 00 00 00 02 02 02 02 00"}, nullptr},
      {"master", list + "CTbusMaster=100\n", {{100, 0}}, {1}, {true},
       {"01 01 02 03 00 08 00 00 00 01 02 02 02 02 01"}, nullptr},
      {"second master becomes slave", list + "CTbusMaster=100\n", {{100, 0}, {100, 0}}, {1, 0}, {true, true},
       {"00 01 02 03 00 08 00 00 00 01 02 02 02 02 01"}, "Board 0 is already the bus master."},
      {"secondary master with clock 0", "CTbusBoardList=100,200\nCTbusClock=0\nCTbusSecMaster=200\n", {{200, 0}},
       {2}, {true}, {"02 01 02 03 00 08 00 00 00 01 02 02 02 02 00"}, nullptr},
      {"NETREF source, clocks and link groups",
       list + "CTbusNetRef=100\nFreqCT_NETREF=0\nGenClockSCbus=true\nFreqClockSCbus=2\nGenClockHMVIP=true\n"
              "Links00_03=1\nLinks12_15=-1\n",
       {{100, 0}}, {0}, {true}, {"00 01 02 00 01 08 03 01 00 01 01 02 02 02 01"}, nullptr},
      {"unlisted board while the bus is active", list + "CTbusMaster=100\n", {{100, 0}, {300, 0}}, {1, 1},
       {true, false}, {"01 00 02 03 00 08 00 00 00 00 02 02 02 02 00"},
       "Board setup as CTBus master because it is not listed as connected to the bus."},
      {"FXS board not listed", "", {{100, 9}}, {0}, {true}, {"00 00 02 03 00 08 00 00 00 01 02 02 02 02 00"}, nullptr},
      {"listed FXS board named master", list + "CTbusMaster=100\n", {{100, 9}}, {0}, {true},
       {"00 01 02 03 00 08 00 00 00 01 02 02 02 02 01"}, nullptr},
  };
  for (const RoleCase& c : cases) {
    SCOPED_TRACE(c.name);
    // These members are static and SetUp runs once per test, not per case. Without the reset, a
    // master found in one case would still hold in the next, and its board would get role 0 like
    // the second board of the two-master case.
    ZE1Config::CTbusActive = false;
    ZE1Config::MasterDevId = -1;
    ZH100::NetRefDevice = -1;
    System(c.zsystem);
    std::vector<TestE1Device*> devices;
    // Boards are added and loaded one at a time because a role depends on the boards loaded
    // before: of two boards with serial 100, the first becomes master with role 1 and the second
    // gets 0.
    for (size_t i = 0; i < c.boards.size(); ++i) {
      BoardFile(c.boards[i].first, "[Geral]\n[Link0]\nSinalizacao=Desativado\n[Link1]\nSinalizacao=Desativado\n");
      TestE1Device* d = Add(c.boards[i].second, 2, c.boards[i].first);
      // The device's own configuration, taken by pointer so that Load fills that object and not a
      // copy; the Send below works on the same one.
      ZE1Config* config = &d->GetE1Config();
      config->Load(d, zectAll);
      EXPECT_EQ(config->GetCtBusRole(), c.roles[i]) << i;
      // The cast relies on GetH100 giving a ZH100 for these boards.
      EXPECT_EQ(static_cast<ZH100*>(d->GetH100())->GetRole(), c.roles[i]);
      EXPECT_EQ(d->IsCtBusMember(), c.listed[i]);
      devices.push_back(d);
    }
    TestE1Device* last = devices.back();
    // Discards what has been queued so far, so that the comparison sees the CT-bus block alone.
    last->Take();
    last->GetE1Config().Send(last, zectCTbus);
    std::vector<std::string> expected;
    std::vector<uint8_t> values;
    const std::string bytes = Bytes(c.block[0]);
    // One message per value: code 50, the index, the value. Each value takes three characters of
    // the text, so value i starts at i * 3. The "master" case begins with 50 00 01 and ends with
    // 50 0E 01.
    for (int i = 0; i < 15; ++i)
      expected.push_back(Hex({0x50, static_cast<uint8_t>(i),
                              static_cast<uint8_t>(std::stoi(bytes.substr(i * 3, 2), nullptr, 16))}));
    EXPECT_EQ(last->Take(), expected);
    // The H.100 object keeps what the block set.
    EXPECT_EQ(static_cast<ZH100*>(last->GetH100())->GetConfig(9), std::stoi(bytes.substr(27, 2), nullptr, 16));
    if (c.warning) {
      EXPECT_NE(Log("q9r").find(c.warning), std::string::npos) << c.warning;
    }
  }
  EXPECT_EQ(ZH100::NetRefDevice, -1);
}

TEST_F(E1ConfigGolden, PassiveRecordSubModelsSendNoCtBusBlock) {
  System("");
  BoardFile(100, "[Geral]\n[Link0]\nSinalizacao=Desativado\n");
  // Nothing is taken before the check, so it also shows that Load queues no message for these
  // models.
  for (int model : {2, 3}) {
    TestE1Device* d = Add(3, 2, 100, model);
    d->GetE1Config().Load(d, zectAll);
    d->GetE1Config().Send(d, zectCTbus);
    EXPECT_TRUE(d->Take().empty());
  }
}

TEST_F(E1ConfigGolden, EchoLocationAndAdditionalVoIP) {
  System("");
  BoardFile(100, "[Geral]\nLocalCanceladorEco=1\nEnable2E1475VoIP=true\n[Link0]\nSinalizacao=Desativado\n");
  TestE1Device* e1 = Add(0, 2, 100);
  TestE1Device* fxs = Add(9, 2, 100);
  TestE1Device* hvx = Add(7, 2, 100);
  ZE1Config config;
  // Loaded for one board, then asked about others: the answers below vary with the device passed
  // in, although all three boards share serial 100 and so one board file.
  config.Load(e1, zectAll);
  EXPECT_EQ(config.GetEchoLocation(nullptr), 0);
  EXPECT_EQ(config.GetEchoLocation(fxs), 1);
  EXPECT_TRUE(config.GetZ2E1AdditionalVoIP(e1));
  EXPECT_FALSE(config.GetZ2E1AdditionalVoIP(hvx));
  EXPECT_FALSE(config.GetZ2E1AdditionalVoIP(nullptr));
  // Set by hand without a new Load. GetEchoLocation looks at the flag when it is called, so the
  // same call without a device goes from 0 to 1. SetUp clears the flag before the next test.
  ZE1Config::CTbusActive = true;
  EXPECT_EQ(config.GetEchoLocation(nullptr), 1);
}

}  // namespace
}  // namespace e1_test
