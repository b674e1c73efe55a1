/*
 * Writes, reads and rewrites board option files through Boardfile and checks the resulting text,
 * messages and option values. A typical test prepares or removes the numbered file, constructs a
 * Boardfile that reads it, calls provide() to write it, then splits the text into lines and
 * blocks. A refused or absent file is not fatal: the object keeps its defaults and reports through
 * messages. The files lie in one directory shared by the tests, so the tests use different serial
 * numbers. Some tests also change process state, namely the umask, the locale variables and the
 * encoder's remembered encoding.
 */
#include <gtest/gtest.h>

#include <dirent.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <sstream>
#include <string>
#include <vector>

#include "Boardfile.h"
#include "BoardfileText.h"
#include "TestSupport.h"
#include "encoder.h"

namespace {

using tarvo_test::FileExists;
using tarvo_test::ReadFile;
using tarvo_test::WriteFile;
using namespace boardfile_text;

// The serial is printed without padding, so 77 gives "77.zsw". The expected error messages are
// built from this same path and must match it byte for byte.
std::string FilePath(uint32_t serial) {
  return Boardfile::Directory() + "/" + std::to_string(serial) + ".zsw";
}

// Goes through a placeholder file, since a file can only be written where its directory exists.
// The placeholder is removed at once and does not stay among the board files.
void MakeDirectory() {
  WriteFile(Boardfile::Directory() + "/.keep", "");
  unlink((Boardfile::Directory() + "/.keep").c_str());
}

// The result of unlink is not looked at: a file that was never there already is the wanted state.
// A directory at that path stays, which is why serial 13 is cleared with rmdir.
void RemoveFile(uint32_t serial) { unlink(FilePath(serial).c_str()); }

// Gives the text in memory without going through provide(), so no board file is written. A failed
// serialize() marks the test as failed, but the text gathered so far is still returned.
std::string Serialized(Boardfile& file) {
  std::ostringstream out;
  EXPECT_TRUE(file.serialize(out));
  return out.str();
}

// The file of a two-link E1 board with 30 channels per link and default
// values, written out from the option tables.
std::string E1Golden() {
  // The text is compared byte for byte, so order counts as much as values. The 25 options here
  // stand in name order and agree with the count of 25 that the option count test expects for
  // zdtE1.
  std::string g = "[Geral]\n";
  g +=
      "DuracaoBeep=256\nEnable2E1475VoIP=false\nFlashThresholdTime=00\nFlashValidationTime=500\n"
      "FreqMaxDialTone=450\nFreqMinDialTone=400\nFrequenciaBeep=1209\nGanhoAGC=02\n"
      "PotenciaCP=-39\nPotenciaDTMF=-35\nPotenciaVOZ=-42\nRecursosHabilitados=6 - AGC\n"
      "RingOff1=4000\nRingOff2=00\nRingOn1=1000\nRingOn2=00\nSeizeTimeout=07\n"
      "TempoGeracDTMF=100\nTempoGeracSilencioDTMF=100\nTempoValidacaoDetec425=48\n"
      "TempoValidacaoDetecDTMF=48\nTempoValidacaoDetecFax=48\nTempoValidacaoDetecSilencio=48\n"
      "TempoValidacaoDetecVoz=80\nVolumeBeep=1,0\n";
  for (int link = 0; link < 2; ++link) {
    g += "[Link" + std::to_string(link) + "]\n";
    // Channels are numbered through the whole board, not per link: link 0 has Canal00 to Canal29,
    // link 1 has Canal30 to Canal59.
    for (int c = 30 * link; c < 30 * link + 30; ++c) {
      char name[32];
      snprintf(name, sizeof name, "Canal%02d=3\n", c);
      g += name;
    }
    // The options follow the link's subsections in name order (Canais, Falha, Geral, LineSide,
    // MFC, R2 Digital, RDSI, Recursos, Sinalizacao, Tons) and are sorted by name only within each.
    // That is why ConfLSflash, an option of Geral, comes before ConfLSabandon of LineSide. An
    // empty value is written as @.
    g +=
        "IniciaLinkBloqueado=false\n"
        "TempoFalha=150\nTempoLiberacao=150\nTempoPartida=150\n"
        "ConfGeral1=20\nConfGeral2=120\nConfGeral3=02\nConfGeral4=90\nConfGeral5=90\n"
        "ConfLSflash=200\nSeizeTimeout=07\n"
        "ConfLSabandon=5,0\nConfLSaddrsig=false\nConfLSansw=false\nConfLSdiscon=false\n"
        "ConfLSpulse=300\nConfLSrelease=1,5\n"
        "ConfMFC1=07\nConfMFC2=15\nConfMFC3=20\nConfMFC4=04\nConfMFC5=150\n"
        "ConfR2Digital1=100\nConfR2Digital2=200\nMakeCallSincronoR2=true\n"
        "AllowTransmissionInTimeoutRecovery=false\nAlwaysSendChannelId=true\n"
        "ConfirmacaoDesconexaoLigacoesSaintes=false\nDefaultBearerCapability=0x10 - Audio 3.1 "
        "KHz\nDefaultHLC=0x81 - Telephony\nLAPDt200=1000\nLAPDt203=10000\n"
        "LAPDtRejectRecovery=20000\nQ931t301=180000\nQ931t302=15000\nQ931t303=4000\n"
        "Q931t304=30000\nQ931t305=30000\nQ931t308=4000\nQ931t309=90000\nQ931t310=50000\n"
        "Q931t313=4000\nSSCTt1=50000\nTimeslotOffsetOption=0\n"
        "AutoAGC=@\nAutoBlockCollectCall=false\nAutoCallAnalyser=false\nAutoDTMFSuppression=@\n"
        "AutoDoubleAnswer=false\nAutoEchoCanceller=@\nAutoPulseDetection=@\n"
        "BlockCollectCallResponse=Busy\nDoubleAnswerDelay=500\n"
        "DropCallAnalyserCollectCalls=false\nHabilitaEventosDeAudio=true\n"
        "HabilitaEventosDeCadencia=false\n"
        "CRC4=false\nConfirmacaoDesconexaoParaFrente=false\nForcaDesconexao=false\n"
        "HabilitaLinkComoRefer=true\nNumDigEntrada=04\nOrdemPedIdent=02\n"
        "PrefixoCentralPublica=@\nSinalizacao=R2 Digital\n"
        "ConfTons1=4,0\nConfTons2=1,0\nDuracaoBeep=256\nFrequenciaBeep=1209\nVolumeBeep=1,0\n";
  }
  return g;
}

mode_t ModeOf(const std::string& path) {
  struct stat st;
  EXPECT_EQ(stat(path.c_str(), &st), 0) << path;
  // Drops the file type bits, so that the result can be compared with a plain octal mode such as
  // 0644.
  return st.st_mode & 07777;
}

// Two rounds on one serial. The first finds no file, reports that once and writes the defaults;
// the second must read that output without a message and write the same bytes again.
TEST(Boardfile, E1DefaultsWrittenInTheFixedLayoutAndRewrittenUnchanged) {
  MakeDirectory();
  RemoveFile(4711);
  {
    Boardfile file(4711, 2, {30, 30}, zdtE1);
    EXPECT_FALSE(file.loaded);
    ASSERT_EQ(file.messages.size(), 1u);
    // rfind with position 0 is a starts-with test. What follows the prefix is left open.
    EXPECT_EQ(file.messages[0].rfind("unable to open file '" + FilePath(4711) + "': ", 0), 0u)
        << file.messages[0];
    ASSERT_TRUE(file.provide()) << (file.messages.empty() ? "" : file.messages.back());
  }
  const std::string first = ReadFile(FilePath(4711));
  EXPECT_EQ(first, E1Golden());
  {
    Boardfile again(4711, 2, {30, 30}, zdtE1);
    EXPECT_TRUE(again.loaded);
    EXPECT_TRUE(again.messages.empty()) << again.messages[0];
    ASSERT_TRUE(again.provide());
  }
  EXPECT_EQ(ReadFile(FilePath(4711)), first);
}

// One board to build and what its text must hold. The headers are compared as a complete, ordered
// list, while present and absentNames are only samples of the options.
struct LayoutCase {
  ZDeviceType type;
  uint32_t links;
  std::vector<int32_t> channels;
  Texts headers;
  Texts present;      // whole lines
  Texts absentNames;  // option names that no line holds
};

TEST(Boardfile, SectionsAndOptionsByDeviceType) {
  // The sections need not match the link count: zdtE1GW gets two links but writes only Link0, and
  // zdtE1FXSHvx gets one link but writes Link1 too, with channels up to Canal59. PIN options
  // follow the channels: four channels give PIN0 to PIN3, one channel gives PIN0 alone.
  const LayoutCase cases[] = {
      {zdtE1GW, 2, {30, 30}, {"[Geral]", "[Link0]"}, {"Canal29=3"}, {"Canal30"}},
      {zdtE1FXSHvx, 1, {30}, {"[Geral]", "[Link0]", "[Link1]"},
       {"Canal00=3", "Canal30=3", "Canal59=3", "PotenciaDTMF=-25", "Sinalizacao=FXS"},
       {"Canal60", "RecursosHabilitados"}},
      {zdtPR, 2, {30, 30}, {"[Geral]", "[Link0]", "[Link1]"},
       {"Sinalizacao=R2 Aberto", "HabilitaLinkComoRefer=true", "CRC4=false",
        "ConfGeral1=20", "ConfGeral2=120", "RecursosHabilitados=6 - AGC"},
       {"IniciaLinkBloqueado", "Canal00", "AlwaysSendChannelId", "DefaultHLC", "ConfGeral3",
        "NumDigEntrada", "AutoCallAnalyser", "Enable2E1475VoIP", "RingOn1"}},
      {zdtFXO, 1, {8}, {"[Geral]"},
       {"HabilitaEventosDeCadencia=true", "ReportaDesconexaoNaInversaoPolaridade=true",
        "GanhoPlayerAGC=04", "SeizeTimeout=07", "GanhoAGC=02", "TempoFlash=100",
        "AutoPlayerAGC=@"},
       {"AutoEchoCanceller", "RecursosHabilitados", "RingOn1", "TimeoutModem"}},
      {zdtFXOVoIP, 1, {8}, {"[Geral]"}, {"AutoEchoCanceller=@"}, {"Sinalizacao"}},
      {zdtGSM, 1, {4}, {"[Geral]"},
       {"AlteraCallForward=true", "DecodeReceivedSMS=true", "EnableCallHold=false", "PIN0=@",
        "PIN1=@", "PIN2=@", "PIN3=@", "TempoCheckSinal=30", "TimeoutModem=10",
        "HabilitaEventosDeAudio=true", "GanhoPlayerAGC=04"},
       {"HabilitaEventosDeCadencia", "ReportaDesconexaoNaInversaoPolaridade",
        "AutoEchoCanceller", "TempoFlash"}},
      {zdtGSMUSB, 1, {1}, {"[Geral]"},
       {"TempoGeracDTMF=100", "TimeoutModem=10", "TempoCheckSinal=30", "EnableCallHold=false",
        "PIN0=@", "DecodeReceivedSMS=true"},
       {"PIN1", "AlteraCallForward", "AutoAGC", "FrequenciaBeep"}},
      {zdtConf, 2, {30, 30}, {"[Geral]"},
       {"BloqGanho=0,1", "BloqLimiar=40", "BloqPotenciaMax=06", "BloqPotenciaMin=08",
        "BloqTempo=4000", "BloqTempoMax=3,0", "BloqTempoMin=2,0",
        "RecursoHabilitado=0 - Bloqueio de Som Alto", "VolumeBeep=1,0"},
       {"TempoGeracDTMF", "Sinalizacao"}},
      {zdtGWIP, 2, {30, 30}, {"[Geral]"}, {"RecursosHabilitados=6 - AGC"}, {"Sinalizacao"}},
      {zdtFXS, 1, {30}, {"[Geral]", "[Link0]"},
       {"Sinalizacao=FXS", "HabilitaLinkComoRefer=false", "PotenciaDTMF=-25", "RingOn1=1000"},
       {"Canal00", "Enable2E1475VoIP", "ConfTons1"}},
      {static_cast<ZDeviceType>(13), 1, {30}, {"[Geral]", "[Link0]"}, {"AutoAGC=@"},
       {"Sinalizacao", "TempoFalha"}},
  };
  for (const LayoutCase& c : cases) {
    SCOPED_TRACE(testing::Message() << "type " << c.type);
    // A file left by an earlier run would be read by the constructor and replace defaults that the
    // table expects.
    RemoveFile(100 + c.type);
    Boardfile file(100 + c.type, c.links, c.channels, c.type);
    const std::string text = Serialized(file);
    EXPECT_EQ(Headers(text), c.headers);
    const Texts lines = Lines(text);
    for (const std::string& line : c.present) EXPECT_TRUE(Has(lines, line)) << line;
    for (const std::string& name : c.absentNames) EXPECT_FALSE(HasName(lines, name)) << name;
    for (const std::string& line : lines) {
      // Headers pass because they hold no equals sign, so find gives npos. An empty line fails as
      // well: its size minus one wraps around to npos.
      EXPECT_NE(line.find('='), line.size() - 1) << "empty value: " << line;
    }
    // The prefix line leads each PR link block although a PR link refuses a change of that name,
    // so it is not written like an ordinary option. Reading it back must give no message either.
    if (c.type == zdtPR) {
      for (const char* link : {"[Link0]", "[Link1]"}) {
        const Texts block = Block(text, link);
        ASSERT_FALSE(block.empty());
        EXPECT_EQ(block[0], "PrefixoCentralPublica=@");
      }
    }
  }
}

// A resource count of 0 differs from -1: for zdtGSMUSB the section exists and is empty, for zdtE1
// the pointer is null. zdtE1FXSHvx has one audio option fewer than zdtE1, in line with the layout
// test, which finds no RecursosHabilitados there.
TEST(Boardfile, OptionCountsOfTheBoardSections) {
  const struct {
    ZDeviceType type;
    size_t audio;
    long resources;  // -1: no board resource section
  } cases[] = {
      {zdtE1, 25, -1},    {zdtE1GW, 25, -1},    {zdtE1IP, 25, -1},    {zdtE1Hvx, 25, -1},
      {zdtE1FXSHvx, 24, -1}, {zdtFXS, 23, -1},  {zdtFXSHvx, 23, -1},  {zdtFXO, 20, 13},
      {zdtFXOVoIP, 20, 14}, {zdtGSM, 18, 11},   {zdtGSMHvx, 18, 11},  {zdtPR, 18, -1},
      {zdtGWIP, 18, -1},  {static_cast<ZDeviceType>(13), 18, -1},     {zdtConf, 11, -1},
      {zdtGSMUSB, 1, 0},  {zdtGSMUSBHvx, 1, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "type " << c.type);
    Boardfile file(900, 1, {30}, c.type);
    EXPECT_EQ(file.audio.optionsByName.size(), c.audio);
    if (c.resources < 0) {
      EXPECT_FALSE(file.resources);
    } else {
      ASSERT_TRUE(file.resources);
      EXPECT_EQ(file.resources->optionsByName.size(), static_cast<size_t>(c.resources));
    }
  }
  // The link-level resource sets.
  EXPECT_EQ(Q9rOptions::SinalizacaoRecursos(0, 30, zdtPR).optionsByName.size(), 6u);
  EXPECT_EQ(Q9rOptions::SinalizacaoRecursos(0, 30, zdtE1).optionsByName.size(), 12u);
  EXPECT_EQ(Q9rOptions::SinalizacaoRecursos(0, 30, zdtFXS).optionsByName.size(), 12u);
}

// An option value expected after the read, in the form store() gives. An empty text is "" here,
// although the file shows it as @.
struct Check {
  int link;  // -1: the root's search
  const char* name;
  const char* value;
};

// The messages are compared as a whole list, so a case also fails on an extra message or on a
// changed order.
struct ReadCase {
  const char* what;
  ZDeviceType type;
  std::string content;
  Texts messages;
  std::vector<Check> checks;
};

TEST(Boardfile, ReadingMessagesAndEffects) {
  // The last argument is the section that refused the line. A "[Geral]" line of zdtE1 is reported
  // at "Geral", but one of zdtFXO at "Main", because there the header stands for the root.
  auto notValid = [](const std::string& name, const std::string& value, const std::string& at) {
    return "option '" + name + "' does not exist or '" + value +
           "' is not a valid value (at section '" + at + "')";
  };
  // A bad header leaves no current section, so the lines below it are reported one by one until a
  // good header comes. With [Link5], both options under it are refused, while CRC4 under the
  // following [Link1] is taken. An empty header [] has the same effect without a message of its
  // own. Only the first digit after Link counts, so [Link12] means link 1. A refused value leaves
  // the default: TempoFalha=152 ends as 150.
  const ReadCase cases[] = {
      {"bare Link is link 0", zdtE1, "[Link]\nCanal05=2\n", {}, {{0, "Canal05", "2"}}},
      {"one digit is read", zdtE1, "[Link12]\nCanal35=1\n", {}, {{1, "Canal35", "1"}}},
      {"not a digit", zdtE1, "[Linkx]\nCanal05=2\n",
       {"invalid number specification: x", "erroneous section 'Linkx'",
        "no section for option 'Canal05=2'"},
       {{0, "Canal05", "3"}}},
      {"no such link", zdtE1, "[Link5]\nCanal05=2\nCRC4=true\n[Link1]\nCRC4=true\n",
       {"unable to load link '5' options: no such link", "erroneous section 'Link5'",
        "no section for option 'Canal05=2'", "no section for option 'CRC4=true'"},
       {{0, "CRC4", "false"}, {1, "CRC4", "true"}}},
      {"other header", zdtE1, "[Main]\nCRC4=true\n[]\nCRC4=true\n",
       {"erroneous section 'Main'", "no section for option 'CRC4=true'",
        "no section for option 'CRC4=true'"},
       {{0, "CRC4", "false"}}},
      {"ignored names", zdtE1, "CIC=1\n[Geral]\nConfPulsada3=x\n[Link1]\nCIC=2\nConfContinua4=1\n",
       {"no section for option 'CIC=1'"}, {}},
      {"link option under Geral", zdtE1, "[Geral]\nCanal05=2\n",
       {notValid("Canal05", "2", "Geral")}, {{0, "Canal05", "3"}}},
      {"resource option under Geral", zdtFXO, "[Geral]\nAutoAGC=00,05\nTimeoutModem=5\n",
       {notValid("TimeoutModem", "5", "Main")}, {{-1, "AutoAGC", "00,05"}}},
      {"separator", zdtE1, "[Geral]\nnoequals\n", {"erroneous separator 'noequals'"}, {}},
      {"refused values", zdtE1,
       "[Link0]\nTempoFalha=152\nCanal05=Sainte\nIniciaLinkBloqueado=Ativado\nSinalizacao=r2 "
       "digital\nDefaultBearerCapability=Video (0x18)\n",
       {notValid("TempoFalha", "152", "Link0"), notValid("Canal05", "Sainte", "Link0"),
        notValid("IniciaLinkBloqueado", "Ativado", "Link0"),
        notValid("Sinalizacao", "r2 digital", "Link0"),
        notValid("DefaultBearerCapability", "Video (0x18)", "Link0")},
       {{0, "TempoFalha", "150"}, {0, "Canal05", "3"}, {0, "Sinalizacao", "R2 Digital"}}},
      {"blanks around the separator", zdtE1, "[Link0]\nTempoFalha = 5\n",
       {notValid("TempoFalha ", " 5", "Link0")}, {{0, "TempoFalha", "150"}}},
      {"accepted forms", zdtE1,
       "[Link0]\nTempoFalha=1280\nTempoPartida=5\nTempoLiberacao=@\nNumDigEntrada=4,0\n"
       "PrefixoCentralPublica=@\nDefaultBearerCapability=0x18 - Video\n",
       {},
       {{0, "TempoFalha", "1280"}, {0, "TempoPartida", "05"}, {0, "TempoLiberacao", "00"},
        {0, "NumDigEntrada", "04"}, {0, "PrefixoCentralPublica", ""},
        {0, "DefaultBearerCapability", "0x18 - Video"}}},
      {"CR LF", zdtE1, "[Link1]\r\nTempoFalha=5\r\n\r\n# note\r\n", {}, {{1, "TempoFalha", "05"}}},
      {"prefix line of PR", zdtPR, "[Link0]\nPrefixoCentralPublica=@\nCRC4=true\n", {},
       {{0, "CRC4", "true"}}},
      {"a file without lines", zdtE1, "\n# only a comment\n\n", {}, {}},
  };
  MakeDirectory();
  for (const ReadCase& c : cases) {
    SCOPED_TRACE(c.what);
    WriteFile(FilePath(77), c.content);
    Boardfile file(77, 2, {30, 30}, c.type);
    EXPECT_EQ(file.messages, c.messages);
    // Loaded does not mean free of errors: a file whose only option line has no separator still
    // counts as loaded. The exception is picked by its label, so that label must change here and
    // in the table together.
    EXPECT_EQ(file.loaded, std::string(c.what) != "a file without lines");
    for (const Check& k : c.checks) {
      std::string value;
      // The Boardfile is itself a Section, so a search from the root can also reach options of its
      // subsections.
      Section* section = k.link < 0 ? static_cast<Section*>(&file) : file.linkSections[k.link].get();
      ASSERT_TRUE(section->store(k.name, value)) << k.name;
      EXPECT_EQ(value, k.value) << k.name;
    }
  }
}

// A line with an unknown name is kept and written at the end of its own block. A known option with
// a refused value is not kept that way but written with its default. CIC lines and comments are
// dropped.
TEST(Boardfile, LinesOfUndeclaredNamesSurviveRewrites) {
  MakeDirectory();
  WriteFile(FilePath(88),
            "# written by hand\n[Geral]\nEnable2E1IPSX=true\nCIC=5\nTempoGeracDTMF=120\n"
            "[Link1]\nFutureKey=a=b\nTempoFalha=152\n[Link0]\nCanal05=2\n");
  {
    Boardfile file(88, 2, {30, 30}, zdtE1);
    ASSERT_TRUE(file.provide());
  }
  const std::string text = ReadFile(FilePath(88));
  const Texts geral = Block(text, "[Geral]");
  ASSERT_FALSE(geral.empty());
  EXPECT_EQ(geral.back(), "Enable2E1IPSX=true");
  EXPECT_TRUE(Has(geral, "TempoGeracDTMF=120"));
  const Texts link1 = Block(text, "[Link1]");
  ASSERT_FALSE(link1.empty());
  // The kept line holds a second equals sign, so it must come back whole and not be cut at the
  // last separator.
  EXPECT_EQ(link1.back(), "FutureKey=a=b");
  EXPECT_TRUE(Has(link1, "TempoFalha=150"));
  EXPECT_FALSE(Has(link1, "TempoFalha=152"));
  EXPECT_TRUE(Has(Block(text, "[Link0]"), "Canal05=2"));
  EXPECT_EQ(text.find("CIC"), std::string::npos);
  EXPECT_EQ(text.find('#'), std::string::npos);
  // The kept lines are kept once, and a second rewrite changes no byte.
  {
    Boardfile again(88, 2, {30, 30}, zdtE1);
    ASSERT_TRUE(again.provide());
  }
  EXPECT_EQ(ReadFile(FilePath(88)), text);

  // The FXO and GSM kinds: "Geral" is the root; kept lines follow the
  // resource and GSM options.
  WriteFile(FilePath(89), "[Geral]\nEnable2E1IPSX=true\nPIN2=1234\n");
  {
    Boardfile gsm(89, 0, {}, zdtGSM);
    ASSERT_TRUE(gsm.provide());
  }
  const Texts gsmLines = Block(ReadFile(FilePath(89)), "[Geral]");
  ASSERT_GE(gsmLines.size(), 2u);
  EXPECT_EQ(gsmLines.back(), "Enable2E1IPSX=true");
  // The last two lines show that PIN2 is a real option here and not a kept line, although the
  // board was built without channels; otherwise it would stand after TimeoutModem.
  EXPECT_EQ(gsmLines[gsmLines.size() - 2], "TimeoutModem=10");
  EXPECT_TRUE(Has(gsmLines, "PIN2=1234"));
}

TEST(Boardfile, ChannelCountsMissingZeroOrNegative) {
  // An FXO record without links, a link of 0 channels, a negative count.
  Boardfile fxo(901, 0, {}, zdtFXO);
  ASSERT_TRUE(fxo.resources);
  std::vector<std::string> offered;
  fxo.resources->option_find("AutoAGC", false)->restriction.allowed(offered);
  EXPECT_TRUE(offered.empty());
  // The list of offered channels does not limit what a file may hold: channel 00 is accepted even
  // though nothing is offered.
  EXPECT_TRUE(fxo.load("AutoAGC", "00"));

  // Three links but two counts: the third link has no entry at all. Zero, negative and missing
  // counts must all give a link without channels.
  Boardfile e1(902, 3, {0, -5}, zdtE1);
  ASSERT_EQ(e1.linkSections.size(), 3u);
  for (auto& link : e1.linkSections) {
    EXPECT_EQ(link->canais.optionsByName.size(), 1u);  // IniciaLinkBloqueado only
    offered.clear();
    link->recursos.option_find("AutoEchoCanceller", false)->restriction.allowed(offered);
    EXPECT_TRUE(offered.empty());
  }

  Boardfile one(903, 1, {1}, zdtFXO);
  offered.clear();
  one.resources->option_find("AutoAGC", false)->restriction.allowed(offered);
  // Channels are offered as two-digit numbers from zero, so a single channel gives "00".
  EXPECT_EQ(offered, Texts({"00"}));
}

TEST(Boardfile, FileModesAndFailedSaves) {
  MakeDirectory();
  RemoveFile(11);
  RemoveFile(12);
  // The expected modes depend on the umask, so it is set to a known value and put back after the
  // last mode check.
  const mode_t mask = umask(022);
  {
    Boardfile gsm(11, 0, {}, zdtGSM);
    ASSERT_TRUE(gsm.provide());
    Boardfile e1(12, 1, {30}, zdtE1);
    ASSERT_TRUE(e1.provide());
  }
  // A new GSM file, which holds the PIN options, is closed to group and others. The E1 file gets
  // the usual 0666 without the umask bits 022, which is 0644.
  EXPECT_EQ(ModeOf(FilePath(11)), 0600u);
  EXPECT_EQ(ModeOf(FilePath(12)), 0644u);
  // An existing file keeps its mode.
  ASSERT_EQ(chmod(FilePath(11).c_str(), 0640), 0);
  {
    Boardfile gsm(11, 0, {}, zdtGSM);
    ASSERT_TRUE(gsm.change("PIN0", "4321"));
    ASSERT_TRUE(gsm.provide());
  }
  // Had the rewrite applied the mode of a new file, this would be 0600 again.
  EXPECT_EQ(ModeOf(FilePath(11)), 0640u);
  EXPECT_NE(ReadFile(FilePath(11)).find("PIN0=4321\n"), std::string::npos);
  umask(mask);

  // The path taken by a directory: the save fails, says why, leaves nothing.
  mkdir(FilePath(13).c_str(), 0755);
  {
    Boardfile file(13, 1, {30}, zdtE1);
    // The constructor may already have reported something about the directory at this path, so
    // only the growth by one message is checked.
    const size_t before = file.messages.size();
    EXPECT_FALSE(file.provide());
    ASSERT_EQ(file.messages.size(), before + 1);
    EXPECT_EQ(file.messages.back().rfind("unable to replace config file '" + FilePath(13) + "': ", 0),
              0u)
        << file.messages.back();
  }
  DIR* dir = opendir(Boardfile::Directory().c_str());
  ASSERT_TRUE(dir);
  // The whole directory is scanned, so a ".new" file left under another serial would fail here
  // too.
  while (dirent* e = readdir(dir)) {
    EXPECT_EQ(std::string(e->d_name).find(".new"), std::string::npos) << e->d_name;
  }
  closedir(dir);
  rmdir(FilePath(13).c_str());
}

TEST(Boardfile, MalformedInputReadsWithoutHarm) {
  MakeDirectory();
  std::string garbage;
  // 131 is odd, so the values run through all 256 bytes before they repeat, 16 times in 4096
  // steps, starting 7, 138, 13. The sequence is the same on every run, so a failure can be
  // repeated.
  for (int i = 0; i < 4096; ++i) garbage += static_cast<char>((i * 131 + 7) % 256);
  const std::string inputs[] = {
      garbage,
      std::string(100000, 'x') + "=" + std::string(100000, 'y') + "\n",
      "[\n]\n[[Link0]]\n=\n==\n[Link0\nLink0]\n[Link0]x\n",
      std::string("[Link0]\nCanal05=2\0junk\n", 22) + "[Link9999999999999999999]\n",
      "[Link0]\nAutoAGC=00,,05\nAutoAGC=,\nAutoAGC=1e400\nTempoFalha=nan\nTempoFalha=-inf\n",
  };
  for (const std::string& input : inputs) {
    WriteFile(FilePath(55), input);
    Boardfile file(55, 2, {30, 30}, zdtE1);
    std::string v;
    ASSERT_TRUE(file.linkSections[0]->store("TempoFalha", v));
    // Neither nan nor -inf may get through as a number, so the default has to survive each of the
    // inputs.
    EXPECT_EQ(v, "150");
    // Whatever was read, what is written reads back to the same text.
    const std::string written = Serialized(file);
    std::istringstream in(written);
    Boardfile copy(56, 2, {30, 30}, zdtE1);
    // Drops what the constructor reported about file 56, so that the check below sees only
    // messages from deserialize().
    copy.messages.clear();
    EXPECT_TRUE(copy.deserialize(in));
    EXPECT_TRUE(copy.messages.empty()) << copy.messages[0];
    EXPECT_EQ(Serialized(copy), written);
  }
}

// The stored texts of RecursosHabilitados are fixed ISO-8859-1 bytes: a file
// written from a UTF-8 terminal reads back on a Latin-1 one.
TEST(Boardfile, EnabledResourcesStoredAlikeOnEveryTerminal) {
  MakeDirectory();
  // LC_ALL takes precedence over LANG, so it must be gone for the values set below to have an
  // effect.
  unsetenv("LC_ALL");
  unsetenv("LANGUAGE");
  std::string written[2];
  const char* langs[] = {"C.UTF-8", "pt_BR.ISO-8859-1"};
  for (int i = 0; i < 2; ++i) {
    setenv("LANG", langs[i], 1);
    // The encoder remembers the encoding it found. Without this reset, the second round would go
    // on with the encoding of the first.
    encoder::_env_encoding = encoder::UNKNOWN;
    // The second round must start from the default, not from the choice that the first one saved.
    RemoveFile(60);
    Boardfile file(60, 1, {30}, zdtE1);
    Option* option = file.audio.option_find("RecursosHabilitados", false);
    std::vector<std::string> offered;
    option->restriction.allowed(offered);
    ASSERT_EQ(offered.size(), 2u);
    // The same words in the bytes of each terminal: two bytes per accented letter in UTF-8, one in
    // ISO-8859-1. What set() takes is this displayed text; the stored text begins with "1 - " and
    // has no "(ALE)".
    const std::string pulses =
        i == 0 ? "Detec\xc3\xa7\xc3\xa3o de Pulsos (ALE)" : "Detec\347\343o de Pulsos (ALE)";
    EXPECT_EQ(offered[1], pulses);
    EXPECT_TRUE(option->set(pulses)[Option::Accepted]);
    ASSERT_TRUE(file.provide());
    written[i] = ReadFile(FilePath(60));
  }
  EXPECT_NE(written[0].find("RecursosHabilitados=1 - Detec\347\343o de Pulsos\n"), std::string::npos);
  EXPECT_EQ(written[0], written[1]);
  // Read on the other terminal, the choice stays.
  setenv("LANG", "C.UTF-8", 1);
  encoder::_env_encoding = encoder::UNKNOWN;
  Boardfile reread(60, 1, {30}, zdtE1);
  EXPECT_TRUE(reread.messages.empty());
  std::string value;
  ASSERT_TRUE(reread.store("RecursosHabilitados", value));
  // store() gives the file's ISO-8859-1 bytes even on the UTF-8 terminal; only the offered texts
  // are recoded.
  EXPECT_EQ(value, "1 - Detec\347\343o de Pulsos");
  unsetenv("LANG");
  encoder::_env_encoding = encoder::UNKNOWN;
}

}  // namespace
