// Log lines, log files and their folders, through loggers in a test root.
#include <gtest/gtest.h>
#include <unistd.h>

#include <thread>

#include "LogTestUtil.h"
#include "TestSupport.h"
#include "ZLogger.h"
#include "ZHostSystem.h"

using namespace logtest;
using tarvo_test::FileExists;
using tarvo_test::ReadFile;
using tarvo_test::RootPath;
using tarvo_test::WriteFile;

namespace {

// Paths of a process started on the fake clock's first day (2026.12.15).
const std::string kDay = "2026.12.15";
// Keeps the trailing slash, since the tests append file names straight to it and compare it with
// the folder stored in lastlog.
std::string LogDir() { return LogRoot() + "/" + kDay + "/"; }
// The day appears twice: the outer folder is named for the process's first day, the inner one for
// the day of the line. name carries its extension, so "x.log" gives
// <root>/2026.12.15/2026.12.15/x.log. Once the clock moves to another day, paths must be built
// from LogDir() instead.
std::string DayFile(const std::string& name) { return LogDir() + kDay + "/" + name; }
std::string ZlogLog() { return LogRoot() + "/zlog.log"; }

// The lines of a file without the blocks the logging system writes itself.
std::vector<std::string> TextLines(const std::string& path) {
  // Three kinds of line are dropped. A bare header such as "I|10:20:30.045 " is exactly 15
  // characters long, so the size test removes it together with empty lines. "#DATE 15/12/2026" has
  // 16 and needs the test for '#', and the LOG OPENED text is longer still and is matched by its
  // words. A missing file gives an empty list, which the callers' size assertions catch.
  std::vector<std::string> out;
  for (const std::string& l : Lines(ReadOr(path)))
    if (l.size() > 15 && l[0] != '#' && l.find("LOG OPENED") == std::string::npos) out.push_back(l);
  return out;
}

// Freezes the time so that these tests can compare whole lines as literal text. The tests declared
// with plain TEST run on the real clock and match patterns instead.
class LogLine : public ::testing::Test {
 protected:
  // The defaults of Install set 10:20:30.045, the time in the expected lines below.
  void SetUp() override { FakeClock::Install(2026, 12, 15); }
  // The hook is process-wide state, so it is cleared for later tests that need the real clock.
  // Loggers local to a test body are already destroyed at this point.
  void TearDown() override { ZHostSystem::SetTestTimeHook(nullptr); }
};

}  // namespace

TEST(LogFiles, FirstLinesOfAProcessOnTheRealClock) {
  ZLogger plain(zlsQ9R, -1, "", "name", 0);
  ZLogger tagged(zlsR2, -1, "CAS", "tagged", 16);
  plain.Info("hello");
  tagged.LogChannel(zllTrace, 0, 5, "abc");
  plain.Error("boom");

  const std::string day = Today();
  const std::string dir = LogRoot() + "/" + day + "/";
  std::string text = ReadFile(dir + day + "/name.log");
  // CountLines turns each backslash pair into a bracket expression, so \| matches a literal bar.
  // Demanding exactly one match also catches a line written twice.
  EXPECT_EQ(CountLines(text, R"(^I\|[0-9]{2}:[0-9]{2}:[0-9]{2}\.[0-9]{3} \| hello$)"), 1) << text;
  EXPECT_NE(text.find("***** LOG OPENED *****"), std::string::npos);
  EXPECT_EQ(CountLines(text, R"(^E\|..:..:..\.... \| boom$)"), 1) << text;
  EXPECT_EQ(text.find("PID="), std::string::npos) << "own file carries no process id";

  std::string tag = ReadFile(dir + day + "/tagged.log");
  // A tag is padded to eight columns and followed by a space, hence six blanks after CAS. Flag 16
  // makes the tag visible, and the channel is padded to two digits.
  EXPECT_EQ(CountLines(tag, R"(^T\|..:..:..\....\|CAS      \|D0 C05\| abc$)"), 1) << tag;

  // error.log lies directly in the first day's folder, not in the dated one inside it. It gathers
  // the error lines of different loggers, and its lines carry the process id.
  std::string error = ReadFile(dir + "error.log");
  EXPECT_EQ(CountLines(error, R"(^E\|..:..:..\.... PID=[0-9]+ \| boom$)"), 1) << error;
  // The space after the number keeps a process id such as 12 from matching 123.
  EXPECT_NE(error.find("PID=" + std::to_string(getpid()) + " "), std::string::npos);

  std::string zlog = ReadFile(ZlogLog());
  EXPECT_NE(zlog.find("Module started to log"), std::string::npos);
  EXPECT_NE(zlog.find("Log directory: " + dir), std::string::npos) << zlog;
  // Without a daemon the process records its own folder here. Comparing for equality also shows
  // that no newline follows the path.
  EXPECT_EQ(ReadFile(RootPath("/etc/tarvo/lastlog")), dir);
}

TEST_F(LogLine, HeaderLettersForEveryLevel) {
  ZLogger log(zlsQ9R, -1, "", "levels", 0);
  // Levels 0 to 3 have letters and 4 to 12 have the digit level - 3, so 12 gives '9'. Numbers
  // outside that range, 13 and -1 here, fall back to 'E'.
  const struct {
    int level;
    char letter;
  } cases[] = {{0, 'E'}, {1, 'W'}, {2, 'I'}, {3, 'T'}, {4, '1'},  {5, '2'},  {6, '3'}, {7, '4'},
               {8, '5'}, {9, '6'}, {10, '7'}, {11, '8'}, {12, '9'}, {13, 'E'}, {-1, 'E'}};
  for (const auto& c : cases) log.Log(c.level, "level %d", c.level);
  std::vector<std::string> lines = TextLines(DayFile("levels.log"));
  // Must stop the test on a mismatch, because the loop below uses the line number as an index into
  // cases.
  ASSERT_EQ(lines.size(), sizeof cases / sizeof cases[0]);
  for (size_t i = 0; i < lines.size(); ++i) {
    std::string want = std::string(1, cases[i].letter) + "|10:20:30.045 | level " +
                       std::to_string(cases[i].level);
    EXPECT_EQ(lines[i], want);
  }
  // Levels outside 0..3 pass the filter as invalid requests, with a warning
  // at each of the two tests of a line.
  EXPECT_EQ(Count(ReadFile(ZlogLog()), "Invalid log request level="), 22u);
}

TEST_F(LogLine, TagsAndContextPrefixes) {
  ZLogger cas(zlsQ9R, -1, "CAS", "ctx", 16);
  ZLogger r2d(zlsQ9R, -1, "R2D", "ctx", 16);
  ZLogger longer(zlsQ9R, -1, "LONGTAG123", "ctx", 16);
  // Has a tag but not flag 16, so its line must look like that of an untagged logger.
  ZLogger hidden(zlsQ9R, -1, "HIDDEN", "ctx", 0);
  cas.LogDev(2, 3, "dev");
  cas.LogChannel(2, 0, 5, "ch");
  // Two digits are a minimum width, not a limit: channel 5 prints as C05 and 123 as C123. Links,
  // calls and the other numbers are not padded.
  cas.LogChannel(2, 1, 123, "ch");
  cas.LogLink(2, 1, 2, "link");
  cas.LogDsp(2, 4, 1, "dsp");
  cas.LogCall(2, 77, "call");
  cas.LogChanAndCall(2, 1, 7, 9, "chcall");
  cas.LogNai(2, 3, "nai");
  cas.LogNaiAndCall(2, 3, 12, "naicall");
  r2d.Info("x");
  // A tag over eight characters is kept whole, which pushes the rest of the line to the right.
  longer.Info("x");
  hidden.Info("x");
  const char* want[] = {
      "I|10:20:30.045|CAS      |D3| dev",
      "I|10:20:30.045|CAS      |D0 C05| ch",
      "I|10:20:30.045|CAS      |D1 C123| ch",
      "I|10:20:30.045|CAS      |D1 L2| link",
      "I|10:20:30.045|CAS      |PB4| dsp",
      "I|10:20:30.045|CAS      |K77| call",
      "I|10:20:30.045|CAS      |D1 C07 K9| chcall",
      "I|10:20:30.045|CAS      |N3| nai",
      "I|10:20:30.045|CAS      |N3 K12| naicall",
      "I|10:20:30.045|R2D      | x",
      "I|10:20:30.045|LONGTAG123 | x",
      "I|10:20:30.045 | x",
  };
  // All four loggers name the same file, so their lines must stand in it in the order of the
  // calls.
  std::vector<std::string> lines = TextLines(DayFile("ctx.log"));
  ASSERT_EQ(lines.size(), sizeof want / sizeof want[0]);
  for (size_t i = 0; i < lines.size(); ++i) EXPECT_EQ(lines[i], want[i]);
}

TEST_F(LogLine, ErrorLineOfATaggedLoggerInTheErrorLog) {
  ZLogger log(zlsQ9R, -1, "ISDN", "err", 16);
  log.Error("failed %d", 7);
  log.Warning("not copied");
  // Level 0 through a channel method must reach the error log just as Error() does: the level
  // decides, not the method called.
  log.LogChannel(0, 1, 2, "chan error");
  std::string own = ReadFile(DayFile("err.log"));
  EXPECT_NE(own.find("E|10:20:30.045|ISDN     | failed 7\n"), std::string::npos) << own;
  std::string pid = std::to_string(getpid());
  std::string error = ReadFile(LogDir() + "error.log");
  // The process id goes between the padded tag and the context prefix, so a search for the line as
  // it stands in the logger's own file would find nothing here.
  EXPECT_NE(error.find("E|10:20:30.045|ISDN     PID=" + pid + " | failed 7\n"), std::string::npos)
      << error;
  EXPECT_NE(error.find("E|10:20:30.045|ISDN     PID=" + pid + " |D1 C02| chan error\n"),
            std::string::npos);
  EXPECT_EQ(error.find("not copied"), std::string::npos);
}

TEST_F(LogLine, LogOpenedBlockLayout) {
  ZLogger log(zlsQ9R, -1, "", "opened", 0);
  log.Info("first");
  std::string text = ReadFile(DayFile("opened.log"));
  const std::string header = "I|10:20:30.045 ";
  const std::string block = header + "\n\n\n***** LOG OPENED *****\n" + header + "\n\n\n\n";
  // Position 0 means that the block opens the file. The comparison after it runs to the end of the
  // text, so an extra line would fail it too.
  EXPECT_EQ(text.find(block), 0u) << text;
  // The first line of the file's day follows with its date line.
  EXPECT_EQ(text.substr(block.size()), "\n#DATE 15/12/2026\nI|10:20:30.045 | first\n");
}

TEST_F(LogLine, FileNamesFromFlags) {
  char exe[256];
  ZHostSystem::GetExeName(exe, sizeof exe);
  const std::string pid = std::to_string(getpid());
  FakeClock::Set(2026, 12, 15, 9, 8, 7);  // the manager's start time
  // Creating this logger while the clock shows 09:08:07 fixes the start time used in names. The
  // clock then moves on, which shows that flag 4 uses the start time and not the time of the line.
  ZLogger first(zlsQ9R, -1, "", "isdn", 0);
  FakeClock::Set(2026, 12, 15, 10, 20, 30);
  // Flags 1, 2 and 4 add the program name, the process id and the start time, in that order when
  // combined as 7. Flag 8 places the file outside the dated folder. Folders in the given name are
  // dropped, so "a/b/call" gives call.log, and a name that already has a dot gets no ".log".
  const struct {
    const char* file;
    int flags;
    std::string path;
  } cases[] = {
      {"isdn", 0, DayFile("isdn.log")},
      {"undated", 8, LogDir() + "undated.log"},
      {"isdn", 1, DayFile("isdn." + std::string(exe) + ".log")},
      {"isdn", 2, DayFile("isdn." + pid + ".log")},
      {"isdn", 4, DayFile("isdn.09.08.07.log")},
      {"isdn", 7, DayFile("isdn." + std::string(exe) + "." + pid + ".09.08.07.log")},
      {"a/b/call", 0, DayFile("call.log")},
      {"my.logger", 0, DayFile("my.logger")},
  };
  for (const auto& c : cases) {
    ZLogger log(zlsQ9R, -1, "", c.file, c.flags);
    log.Info("to %s with %d", c.file, c.flags);
    EXPECT_TRUE(FileExists(c.path)) << c.file << " flags " << c.flags << " -> " << c.path;
  }
  // Two loggers of one name, one with flag 8: both write the undated file.
  ZLogger dated(zlsQ9R, -1, "", "shared", 0);
  // Created before either logger writes, so flag 8 is known by the time the shared file is opened.
  // It then holds for the logger made without it as well.
  ZLogger undated(zlsQ9R, -1, "", "shared", 8);
  dated.Info("one");
  undated.Info("two");
  std::string text = ReadFile(LogDir() + "shared.log");
  EXPECT_NE(text.find("| one"), std::string::npos);
  EXPECT_NE(text.find("| two"), std::string::npos);
  EXPECT_FALSE(FileExists(DayFile("shared.log")));
}

TEST_F(LogLine, DayChangeWritesDateLineAndSwitchesFolder) {
  ZLogger dated(zlsQ9R, -1, "", "calls", 0);
  ZLogger undated(zlsQ9R, -1, "", "flat", 8);
  dated.Info("day one");
  undated.Info("day one");
  // One second past midnight. The next line of each logger has to notice the new date, as no timer
  // or other call announces it here.
  FakeClock::Set(2026, 12, 16, 0, 0, 1, 2);
  dated.Info("day two");
  undated.Info("day two");
  // A month later, on the same day of the month: a new date all the same.
  FakeClock::Set(2027, 1, 16, 8, 0, 0, 0);
  dated.Info("a month later");

  std::string first = ReadFile(DayFile("calls.log"));
  EXPECT_NE(first.find("| day one"), std::string::npos);
  EXPECT_EQ(first.find("day two"), std::string::npos);
  // The outer folder keeps the day on which the process started, and just the inner one follows
  // the clock.
  std::string second = ReadFile(LogDir() + "2026.12.16/calls.log");
  EXPECT_NE(second.find("***** LOG OPENED *****"), std::string::npos);
  EXPECT_NE(second.find("\n#DATE 16/12/2026\nI|00:00:01.002 | day two\n"), std::string::npos)
      << second;
  std::string third = ReadFile(LogDir() + "2027.01.16/calls.log");
  EXPECT_NE(third.find("\n#DATE 16/01/2027\nI|08:00:00.000 | a month later\n"), std::string::npos);

  std::string flat = ReadFile(LogDir() + "flat.log");
  EXPECT_NE(flat.find("\n#DATE 16/12/2026\nI|00:00:01.002 | day two\n"), std::string::npos)
      << flat;
  // The undated file stays open over the day change: it gets a new date line but no second opening
  // block.
  EXPECT_EQ(Count(flat, "LOG OPENED"), 1u);
}

TEST_F(LogLine, DeletedLogFolderReportedOnce) {
  ZLogger log(zlsQ9R, -1, "", "gone", 0);
  log.Info("before");
  // zlog.log lies in the log root, outside the removed folder, so the messages checked below
  // survive.
  ASSERT_EQ(system(("rm -rf '" + LogDir() + "'").c_str()), 0);
  // An open file stays writable after its name is removed, so this line raises no error. The
  // trouble starts with the day change, which forces a new file to be opened.
  log.Info("open file still written");
  FakeClock::Set(2026, 12, 16);
  log.Info("lost 1");
  log.Info("lost 2");
  std::string zlog = ReadFile(ZlogLog());
  // The accented letters are single bytes written in octal, not UTF-8. Two lines were lost, yet
  // the message must appear once.
  EXPECT_EQ(Count(zlog, "N\343o foi poss\355vel abrir o arquivo [" + LogDir() + "2026.12.16/gone.log]"),
            1u)
      << zlog;
  // The folder comes back: the next line opens the file and says so once.
  ASSERT_EQ(mkdir(LogDir().c_str(), 0755), 0);
  // The mkdir above succeeds only if the folder is absent, so it also proves that the failed
  // attempts did not recreate it. The dated folder inside is left to the logger to make.
  log.Info("back");
  log.Info("again");
  zlog = ReadFile(ZlogLog());
  EXPECT_EQ(Count(zlog, "aberto ap\363s apresentar erros"), 1u);
  std::string text = ReadFile(LogDir() + "2026.12.16/gone.log");
  EXPECT_NE(text.find("| back"), std::string::npos);
  // Lines that failed are dropped, not held back and written once the file opens.
  EXPECT_EQ(text.find("lost"), std::string::npos);
}

TEST_F(LogLine, CheckpointInOpenDatedFilesOnly) {
  ZLogger dated(zlsQ9R, -1, "", "cp", 0);
  ZLogger undated(zlsQ9R, -1, "", "cpflat", 8);
  // Writes no line, so its file is not opened. A checkpoint must not create it.
  ZLogger never(zlsQ9R, -1, "", "cpclosed", 0);
  dated.Info("x");
  undated.Info("x");
  ZLogManager::GetMe()->MakeCheckpoint();
  ZLogManager::GetMe()->MakeCheckpoint();
  std::string text = ReadFile(DayFile("cp.log"));
  const std::string h = "T|10:20:30.045 ";
  // The block is five trace headers, and the third one carries the text. The number counts
  // checkpoints, so the second call writes 2.
  EXPECT_NE(text.find(h + "\n" + h + "\n" + h + "\t\t\t\t ***** CHECKPOINT 1 ***** \n" + h + "\n" +
                      h + "\n"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("***** CHECKPOINT 2 *****"), std::string::npos);
  EXPECT_EQ(ReadFile(LogDir() + "cpflat.log").find("CHECKPOINT"), std::string::npos);
  EXPECT_EQ(ReadFile(ZlogLog()).find("CHECKPOINT"), std::string::npos);
  EXPECT_FALSE(FileExists(DayFile("cpclosed.log")));
}

TEST(LogDirectory, DaemonFolderFromLastlog) {
  // Stands for a running daemon for as long as it lives. Without it the folder in lastlog is
  // ignored, as LastlogIgnoredWithoutDaemon shows.
  tarvo_test::RunStateHolder daemon;
  const std::string shared = RootPath("/var/log/daemon-dir/");
  ASSERT_EQ(system(("mkdir -p '" + shared + "'").c_str()), 0);
  // Has to be written before the first logger exists, since that logger already needs the folder.
  WriteFile(RootPath("/etc/tarvo/lastlog"), shared);
  ZLogger log(zlsQ9R, -1, "", "client", 8);
  log.Info("in the daemon's folder");
  std::string dir;
  ZLogger::GetLogDirectory(dir);
  EXPECT_EQ(dir, shared);
  EXPECT_TRUE(FileExists(shared + "client.log"));
  EXPECT_EQ(ReadFile(RootPath("/etc/tarvo/lastlog")), shared) << "not rewritten";
}

TEST(LogDirectory, LastlogNamingAMissingFolder) {
  tarvo_test::RunStateHolder daemon;
  WriteFile(RootPath("/etc/tarvo/lastlog"), RootPath("/var/log/missing/"));
  ZLogger log(zlsQ9R, -1, "", "own", 8);
  log.Info("own folder");
  const std::string own = LogRoot() + "/" + Today() + "/";
  std::string dir;
  ZLogger::GetLogDirectory(dir);
  EXPECT_EQ(dir, own);
  EXPECT_TRUE(FileExists(own + "own.log"));
  // A named folder that does not exist is not created. The process uses its own and replaces the
  // stale entry in lastlog.
  EXPECT_EQ(ReadFile(RootPath("/etc/tarvo/lastlog")), own);
}

TEST(LogDirectory, LastlogIgnoredWithoutDaemon) {
  const std::string other = RootPath("/var/log/other/");
  // The folder has to exist here. Otherwise the missing folder, and not the missing daemon, could
  // be why lastlog is ignored.
  ASSERT_EQ(system(("mkdir -p '" + other + "'").c_str()), 0);
  WriteFile(RootPath("/etc/tarvo/lastlog"), other);
  std::string dir;
  ZLogger::GetLogDirectory(dir);
  EXPECT_EQ(dir, LogRoot() + "/" + Today() + "/");
}

TEST(LogFiles, MonitorLogFallsBackToVarLog) {
  // A file where the folder should be: zlog.log cannot be opened there.
  WriteFile(LogRoot(), "not a folder");
  ZLogger log(zlsQ9R, -1, "", "x", 0);
  // No line was logged: creating the logger is enough to start the monitor log.
  std::string zlog = ReadFile(RootPath("/var/log/zlog.log"));
  EXPECT_NE(zlog.find("Module started to log"), std::string::npos);
  EXPECT_NE(zlog.find("#DATE "), std::string::npos);
}

TEST(LogFiles, LinesOfManyThreadsStayWhole) {
  ZLogger shared(zlsQ9R, -1, "MT", "threads", 16);
  std::vector<std::thread> threads;
  // Constants with fixed values, so the lambda can use them without capturing them.
  const int kThreads = 4, kLines = 300;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&shared, t] {
      // Each thread has its own logger object on one common file, while shared is one object used
      // by all threads. Both ways of sharing a file are covered.
      ZLogger own(zlsQ9R, -1, "", "own", 0);
      for (int i = 0; i < kLines; ++i) {
        shared.LogChannel(2, t, i, "line %d of thread %d", i, t);
        // Holds for i = 0, 50, ..., 250, six times per thread and 24 in all. kLines has to stay a
        // multiple of 50 for the division in the check below to be right.
        if (i % 50 == 0) shared.Error("error %d of thread %d", i, t);
        own.Info("own %d", i);
      }
    });
  for (auto& th : threads) th.join();
  const std::string day = Today();
  const std::string dir = LogRoot() + "/" + day + "/";
  std::string text = ReadFile(dir + day + "/threads.log");
  // The pattern is anchored at both ends, so a line cut or mixed with another one fails to match
  // and lowers the count.
  EXPECT_EQ(CountLines(text, R"(^I\|..:..:..\....\|MT       \|D[0-3] C[0-9]{2,3}\| line [0-9]+ of thread [0-3]$)"),
            kThreads * kLines);
  std::string error = ReadFile(dir + "error.log");
  EXPECT_EQ(CountLines(error, R"(^E\|..:..:..\....\|MT       PID=[0-9]+ \| error [0-9]+ of thread [0-3]$)"),
            kThreads * (kLines / 50));
  EXPECT_EQ(CountLines(ReadFile(dir + day + "/own.log"), R"(\| own [0-9]+$)"), kThreads * kLines);
}

TEST(ZString, SprintfLimitsAndNull) {
  zstring s("old");
  const char* none = nullptr;
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-security"
  // A null format gives an empty string and must not leave "old" in place.
  EXPECT_EQ(s.sprintf(none), "");
#pragma GCC diagnostic pop
  std::string big(600, 'x');
  // The result is cut at 511 characters without an error, so callers lose the rest of a longer
  // text.
  EXPECT_EQ(s.sprintf("%s", big.c_str()).size(), 511u);
  // The text replaces the earlier result and is not appended to it.
  EXPECT_EQ(s.sprintf("%d-%s", 5, "a"), "5-a");
}

TEST(LogNames, SourceOptionAndRequestTables) {
  EXPECT_STREQ(GetStringZLogSource(0), "System");
  EXPECT_STREQ(GetStringZLogSource(11), "ZLogger");
  EXPECT_STREQ(GetStringZLogSource(12), "MaxSources");
  // Both sides of the range give the same text, spelled this way in the tables.
  EXPECT_STREQ(GetStringZLogSource(13), "UNKOWN");
  EXPECT_STREQ(GetStringZLogSource(-1), "UNKOWN");
  EXPECT_STREQ(GetStringZLogQ9R_Options(16), "Fax");
  // Options are single bits, so a combined value such as 3 has no name.
  EXPECT_STREQ(GetStringZLogQ9R_Options(3), "UNKOWN");
  EXPECT_STREQ(GetStringZLogSS7Options(128), "ISUPMessages");
  EXPECT_STREQ(GetStringZLogAudioOptions(2), "Q9R");
  EXPECT_STREQ(GetStringZLogFirmwareOptions(4), "FwModemChar");
  EXPECT_STREQ(GetStringZLogAppIntfOptions(2), "UNKOWN");
  EXPECT_STREQ(ZLogSourceStr[13], "");
  EXPECT_EQ(ZLogRequestParser::GetSource("ISDN"), 7);
  // The parser has its own names: q9r is source 11, which GetStringZLogSource calls "ZLogger".
  EXPECT_EQ(ZLogRequestParser::GetSource("q9r"), 11);
  EXPECT_EQ(ZLogRequestParser::GetSource(nullptr), 12);
  EXPECT_EQ(ZLogRequestParser::GetSource("nope"), 12);
  EXPECT_STREQ(ZLogRequestParser::GetSourceName(0), "app_intf");
  // 12 is also what GetSource returns for an unknown or null name, so its result can lead to a
  // null name that must not be printed unchecked.
  EXPECT_EQ(ZLogRequestParser::GetSourceName(12), nullptr);
}

// First error lines (which reach the error log) race with checkpoints
// (which take the manager's lock, then each file's): neither waits on the
// other.
TEST(LogFiles, FirstErrorLinesDuringCheckpoints) {
  std::atomic<bool> done{false};
  // Gives the checkpoints a dated file that is already open, as closed files are skipped.
  ZLogger warm(zlsQ9R, -1, "", "warm", 0);
  warm.Info("open before the checkpoints");
  std::thread checkpoints([&done] {
    while (!done.load()) ZLogManager::GetMe()->MakeCheckpoint();
  });
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([t] {
      // A separate name for each thread makes its first line open a new file and write to
      // error.log at the same time, which is the moment under test.
      std::string name = "first" + std::to_string(t);
      ZLogger log(zlsQ9R, -1, "", name.c_str(), 0);
      for (int i = 0; i < 100; ++i) log.Error("error %d", i);
    });
  for (auto& th : threads) th.join();
  // Set after the writers have ended, so checkpoints run during all their lines. It must come
  // before the join below, or that loop would not end. A deadlock shows as a hang, not as a failed
  // check.
  done = true;
  checkpoints.join();
  const std::string dir = LogRoot() + "/" + Today() + "/";
  EXPECT_EQ(CountLines(ReadFile(dir + "error.log"), R"(PID=[0-9]+ \| error [0-9]+$)"), 400);
  EXPECT_NE(ReadFile(dir + Today() + "/warm.log").find("CHECKPOINT"), std::string::npos);
}

TEST(LogFiles, NoMonitorLogSilencesOnlyInternalLines) {
  // Neither monitor-log path can be opened; the daemon's folder can.
  tarvo_test::RunStateHolder daemon;
  const std::string shared = RootPath("/var/log/shared/");
  ASSERT_EQ(system(("mkdir -p '" + shared + "'").c_str()), 0);
  WriteFile(RootPath("/etc/tarvo/lastlog"), shared);
  WriteFile(LogRoot(), "not a folder");
  // A folder with the name of the fallback file makes opening it fail, and the file at the log
  // root blocks the first choice. mkdir makes a single level, and /var/log exists by now.
  ASSERT_EQ(mkdir(RootPath("/var/log/zlog.log").c_str(), 0755), 0);

  ZLogger log(zlsQ9R, -1, "", "x", 8);
  log.Log(zllDebug1, "debug line");  // its filter warnings are internal lines
  log.Error("error line");
  ZLogger::ReloadConfig();  // so is this error
  std::string text = ReadFile(shared + "x.log");
  EXPECT_NE(text.find("| debug line"), std::string::npos);
  EXPECT_NE(text.find("| error line"), std::string::npos);
  std::string error = ReadFile(shared + "error.log");
  EXPECT_NE(error.find("| error line"), std::string::npos);
  // An internal error is not diverted to error.log when the monitor log is missing.
  EXPECT_EQ(error.find("reload"), std::string::npos) << "internal lines are dropped";
}
