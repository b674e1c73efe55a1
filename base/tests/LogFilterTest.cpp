// The filter loaded from zlog.cfg: sources, options, full log, forced
// masks and reloads while other threads log.
#include <gtest/gtest.h>

#include <thread>

#include "LogTestUtil.h"
#include "TestSupport.h"
#include "ZBaseException.h"
#include "ZLogger.h"

using namespace logtest;
using tarvo_test::ReadFile;
using tarvo_test::RootPath;
using tarvo_test::WriteFile;

namespace {

std::string CfgPath() { return RootPath("/etc/tarvo/config/zlog.cfg"); }
std::string ZlogLog() { return LogRoot() + "/zlog.log"; }
std::string FileOf(const std::string& name) {
  const std::string day = Today();
  return LogRoot() + "/" + day + "/" + day + "/" + name + ".log";
}
// Loads on the calling thread, so the new masks are in place when it returns.
void Reload() { ZLogManager::GetMe()->GetFilter()->LoadConfig(); }

// Every section but ZLogger present, all off.
const std::string kSectionsOff =
    "[Q9R]\nValue=false\n[IntfQ9R]\nValue=false\n[IntfQ9R_C]\nValue=false\n"
    "[Firmware]\nValue=false\n[ISDN]\nValue=false\n[SIP]\nValue=false\n[SS7]\nValue=false\n"
    "[R2]\nValue=false\n[Timer]\nValue=false\n[Audio]\nValue=false\n";
const std::string kAllOff = "[ZLogger]\nValue=false\nFullLog=false\n" + kSectionsOff;

}  // namespace

TEST(LogFilter, SectionsAndOptions) {
  // The file must exist before the first logger call: no Reload follows, so the masks below come
  // from the first load.
  WriteFile(CfgPath(),
            "# logging\n[ZLogger]\nValue=false\nFullLog=false\n"
            "[Q9R]\nValue=true\nCallProgress=false\nCallAnalyzer=false\nCadenceRecog=false\n"
            "CallControl=TRUE\nFax=false\n"
            "[isdn]\nValue=true\nLapd=false\nQ931=true\n"
            "[SIP]\nValue=true\n[Timer]\nValue=false\n"
            "[Audio]\nValue=false\nDSP=true\nQ9R=true\n"
            "[IntfQ9R]\nValue=true\nAudioEvent=true\n[IntfQ9R_C]\nValue=false\n"
            "[Firmware]\nValue=true\nFwHdlcMsg=true\nFwLinkErrors=false\nFwModemChar=true\n"
            "[SS7]\nValue=false\n[R2]\nValue=true\nSignaling=false\nState=false\n");
  const struct {
    ZLogSource source;
    // With Value=true a mask starts as -1 and loses the bit of each option set to false, so bits
    // without a key stay on: Q9R loses 1, 2, 4 and 16 and keeps 8 for CallControl=TRUE.
    // Value=false gives 0 whatever the options say, as for Audio with DSP=true. Section names and
    // booleans ignore case.
    int mask;
  } cases[] = {
      {zlsSystem, -1},        {zlsQ9R, ~(1 | 2 | 4 | 16)}, {zlsISDN, ~1},  {zlsSIP, -1},
      {zlsTimer, 0},          {zlsAudio, 0},               {zlsIntfQ9R, -1}, {zlsIntfQ9R_C, 0},
      {zlsFirmware, ~2},      {zlsSS7, 0},                 {zlsR2, ~3},    {zlsZLogger, 0},
      {zlsMaxSources, 0},
  };
  for (const auto& c : cases)
    EXPECT_EQ(ZLogger::GetConfig(c.source), c.mask) << GetStringZLogSource(c.source);

  ZLogger control(zlsQ9R, zlqCallControl, "", "q9r", 0);
  ZLogger progress(zlsQ9R, zlqCallProgress, "", "q9r", 0);
  ZLogger timer(zlsTimer, -1, "", "q9r", 0);
  // A trace line passes when the logger's options share a bit with its source's mask: CallControl
  // is still set for Q9R, CallProgress is cleared, and Timer's mask is 0, so even options of -1
  // share nothing.
  control.Log(zllTrace, "control trace");
  progress.Log(zllTrace, "progress trace");
  timer.Log(zllTrace, "timer trace");
  // Info is not held back by the mask: the same logger's trace line is dropped, but this one is
  // written.
  progress.Info("progress info");
  std::string text = ReadFile(FileOf("q9r"));
  EXPECT_NE(text.find("T|"), std::string::npos);
  EXPECT_NE(text.find("| control trace"), std::string::npos);
  EXPECT_EQ(text.find("progress trace"), std::string::npos);
  EXPECT_EQ(text.find("timer trace"), std::string::npos);
  EXPECT_NE(text.find("| progress info"), std::string::npos);

  EXPECT_TRUE(ZLogger::IsOptionActive(zlsQ9R, zlqCallControl));
  EXPECT_FALSE(ZLogger::IsOptionActive(zlsQ9R, zlqFax));
  EXPECT_FALSE(ZLogger::IsOptionActive(zlsMaxSources, 1));
  EXPECT_FALSE(ZLogger::IsOptionActive((ZLogSource)13, 1));
  EXPECT_EQ(ZLogger::GetConfig((ZLogSource)-1), 0);
  std::string zlog = ReadFile(ZlogLog());
  EXPECT_NE(zlog.find("IsOptionActive( 13, 1 ) - parametro invalido"), std::string::npos);
  EXPECT_NE(zlog.find("GetConfig( -1 ) - parametro invalido"), std::string::npos);
  EXPECT_NE(zlog.find("Carregando configuracoes"), std::string::npos);
}

TEST(LogFilter, TraceOfADisabledSourceWritesNothing) {
  WriteFile(CfgPath(), kAllOff);
  ZLogger log(zlsQ9R, -1, "", "silent", 0);
  log.Log(zllTrace, "dropped");
  log.LogChannel(zllTrace, 0, 1, "dropped");
  // This check has to come before the debug line below, which creates the file.
  EXPECT_FALSE(tarvo_test::FileExists(FileOf("silent"))) << "not even opened";
  log.Log(zllDebug1, "debug levels always pass");
  EXPECT_NE(ReadFile(FileOf("silent")).find("1|"), std::string::npos);
}

TEST(LogFilter, MissingFileTurnsEverySourceOn) {
  ZLogger log(zlsQ9R, zlqFax, "", "nofile", 0);
  // Without a configuration the filter fails open: these sources get the full mask, so their trace
  // lines are written.
  for (int s = zlsQ9R; s <= zlsZLogger; ++s) EXPECT_EQ(ZLogger::GetConfig((ZLogSource)s), -1) << s;
  log.Log(zllTrace, "written");
  EXPECT_NE(ReadFile(FileOf("nofile")).find("| written"), std::string::npos);
  std::string zlog = ReadFile(ZlogLog());
  EXPECT_NE(zlog.find("Erro ao carregar a se\347\343o [Q9R], assumindo -1. Erro: [Arquivo de "),
            std::string::npos)
      << zlog;
  // One error per section, for sources 1 (Q9R) to 11 (ZLogger).
  EXPECT_EQ(Count(zlog, "Erro ao carregar a se\347\343o ["), 11u);
  // The errors of the load are copied into the error log.
  const std::string day = Today();
  EXPECT_NE(ReadFile(LogRoot() + "/" + day + "/error.log").find("assumindo -1"), std::string::npos);
}

TEST(LogFilter, MissingSectionAndMissingKeys) {
  WriteFile(CfgPath(), "[ZLogger]\nValue=true\n[Q9R]\nValue=true\nFax=true\n[ISDN]\n");
  // A missing key counts as false, so only Fax, bit 16, survives among the five Q9R options.
  EXPECT_EQ(ZLogger::GetConfig(zlsQ9R), ~(1 | 2 | 4 | 8));
  // The section exists but has no Value, which defaults to false and turns the source off; a
  // section that is absent altogether leaves its source fully on, as for R2 below.
  EXPECT_EQ(ZLogger::GetConfig(zlsISDN), 0);
  EXPECT_EQ(ZLogger::GetConfig(zlsR2), -1) << "missing section";
  std::string zlog = ReadFile(ZlogLog());
  const std::string path = CfgPath();
  EXPECT_NE(zlog.find("CFG_ERR: [Q9R] Default value (false) used for configuration [" + path +
                      "][CallProgress]"),
            std::string::npos)
      << zlog;
  EXPECT_NE(zlog.find("CFG_ERR: [ISDN] Default value (false) used for configuration [" + path +
                      "][Value]"),
            std::string::npos);
  EXPECT_NE(zlog.find("CFG_ERR: [ZLogger] Default value (false) used for configuration [" + path +
                      "][FullLog]"),
            std::string::npos);
  EXPECT_NE(zlog.find("Erro ao carregar a se\347\343o [R2], assumindo -1."), std::string::npos);
  // ZLogger is on: the trace lines of the other sections are written.
  EXPECT_NE(zlog.find("Carregando se\347\343o: [Q9R(1)] arquivo: [" + path + "]"),
            std::string::npos);
  EXPECT_NE(zlog.find("| Fax=1"), std::string::npos);
  // ZLogger's own mask takes effect only after its section has been read, so loading that section
  // leaves no such trace line.
  EXPECT_EQ(zlog.find("Carregando se\347\343o: [ZLogger(11)]"), std::string::npos)
      << "not during its own section";
}

TEST(LogFilter, FullLogOverwriteAndReleaseAcrossReloads) {
  WriteFile(CfgPath(), "[ZLogger]\nValue=false\nFullLog=true\n" + kSectionsOff);
  ZLogger q9r(zlsQ9R, zlqFax, "", "full", 0);
  ZLogger isdn(zlsISDN, zliLapd, "", "full", 0);
  for (int s = zlsSystem; s <= zlsZLogger; ++s) EXPECT_EQ(ZLogger::GetConfig((ZLogSource)s), -1);
  EXPECT_NE(ReadFile(ZlogLog()).find("FULL LOG ATIVADO"), std::string::npos);

  // A forced mask beats even the full log and survives Reload until it is released.
  ZLogger::OverwriteOption(zlsISDN, 0);
  q9r.Log(zllTrace, "q9r under full log");
  isdn.Log(zllTrace, "isdn forced off");
  Reload();
  isdn.Log(zllTrace, "isdn still forced off");

  WriteFile(CfgPath(), kAllOff);
  Reload();
  EXPECT_EQ(ZLogger::GetConfig(zlsQ9R), 0);
  q9r.Log(zllTrace, "q9r now off");
  // The forced mask replaces the one from the file, where Q9R is off, and is exactly zlqFax after
  // the load.
  ZLogger::OverwriteOption(zlsQ9R, zlqFax);
  Reload();
  q9r.Log(zllTrace, "q9r forced on");
  // Releasing only ends the forcing: the mask stays zlqFax until the next Reload takes 0 from the
  // file again, so the last trace line is dropped.
  ZLogger::ReleaseOverwrittenOption(zlsQ9R);
  EXPECT_EQ(ZLogger::GetConfig(zlsQ9R), zlqFax) << "until the next load";
  Reload();
  q9r.Log(zllTrace, "q9r released");
  ZLogger::OverwriteOption(zlsSystem, 0);  // ignored
  EXPECT_EQ(ZLogger::GetConfig(zlsSystem), -1);

  std::string text = ReadFile(FileOf("full"));
  EXPECT_NE(text.find("q9r under full log"), std::string::npos);
  EXPECT_EQ(text.find("isdn"), std::string::npos) << text;
  EXPECT_EQ(text.find("q9r now off"), std::string::npos);
  EXPECT_NE(text.find("q9r forced on"), std::string::npos);
  EXPECT_EQ(text.find("q9r released"), std::string::npos);
}

namespace {
std::atomic<int> gCallbacks{0};
void CountingCallback() { ++gCallbacks; }
void ThrowingCallback() { throw new ZBaseException("%s", "bad"); }
}  // namespace

TEST(LogFilter, ConfigCallbackAfterEveryLoad) {
  WriteFile(CfgPath(), kAllOff);
  ZLogger::SetFilterConfigCallback(CountingCallback);
  Reload();
  Reload();
  EXPECT_EQ(gCallbacks.load(), 2);
  ZLogger::SetFilterConfigCallback(ThrowingCallback);
  // The exception must be caught inside the load: it ends as a log line and Reload returns
  // normally.
  Reload();
  EXPECT_NE(ReadFile(ZlogLog()).find("FilterConfigCallback Exception!"), std::string::npos);
}

// Lines of a source that stays on are never dropped while other threads
// reload the filter.
TEST(LogFilter, ReloadsDoNotDropLinesOfSourcesThatStayOn) {
  // Both versions keep Q9R and Fax on and differ only in CallControl, so the mask changes between
  // loads while the bit this logger needs stays set.
  const std::string a = "[ZLogger]\nValue=false\nFullLog=false\n[Q9R]\nValue=true\nFax=true\n";
  const std::string b = a + "CallControl=true\n";
  WriteFile(CfgPath(), a);
  ZLogger log(zlsQ9R, zlqFax, "", "steady", 0);
  std::atomic<bool> done{false};
  std::thread reloader([&] {
    for (int i = 0; !done.load(); ++i) {
      // The file holds a at the start, so the first pass writes b. The same thread writes and then
      // loads, so its Reload does not meet a half-written file.
      WriteFile(CfgPath(), i % 2 ? a : b);
      Reload();
    }
  });
  const int kLines = 3000;
  std::vector<std::thread> writers;
  for (int t = 0; t < 3; ++t)
    writers.emplace_back([&log, t] {
      for (int i = 0; i < kLines; ++i) log.Log(zllTrace, "t%d line %d", t, i);
    });
  for (auto& w : writers) w.join();
  // Set only after the writers have joined, so reloads go on for as long as lines are written.
  done = true;
  reloader.join();
  // 3 writers times 3000 lines is 9000; the pattern is anchored at the line end, so a line with
  // other text run onto it does not count.
  EXPECT_EQ(CountLines(ReadFile(FileOf("steady")), R"(\| t[0-2] line [0-9]+$)"), 3 * kLines);
}
