// The monitors write their lines into their log files.
#include <dirent.h>
#include <gtest/gtest.h>
#include <string.h>

#include <string>

#include "TestSupport.h"
#include "ZAppMonitors.h"
#include "ZBoardMonitors.h"
#include "ZLogger.h"
#include "q9rcodes.h"

using tarvo_test::ReadFile;
using tarvo_test::RootPath;
using tarvo_test::WriteFile;

namespace {

// The path of a log file anywhere below the test's log root.
std::string Find(const std::string& dir, const std::string& name) {
  // A folder that cannot be opened counts as holding no match, so a log root not yet created gives
  // an empty path.
  DIR* d = opendir(dir.c_str());
  if (!d) return "";
  std::string found;
  while (dirent* e = readdir(d)) {
    const std::string n = e->d_name;
    // Without this the search would enter the same folder or its parent again and again.
    if (n == "." || n == "..") continue;
    const std::string path = dir + "/" + n;
    if (n == name) found = path;
    else if (e->d_type == DT_DIR) found = Find(path, name);
    // Leaves the loop instead of returning, so that closedir still runs. The first match wins, so
    // the name should be unique below dir.
    if (!found.empty()) break;
  }
  closedir(d);
  return found;
}

// A missing file reads as empty text, so a check that something is absent passes for it too. Such
// a check needs another one that finds a line in the same file.
std::string LogText(const std::string& file) {
  const std::string path = Find(RootPath("/var/log"), file + ".log");
  return path.empty() ? std::string() : ReadFile(path);
}

// Whether text holds the line letter|hh:mm:ss.mmm<rest>.
bool HasLine(const std::string& text, char letter, const std::string& rest) {
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    // The last line may lack its newline.
    if (end == std::string::npos) end = text.size();
    const std::string line = text.substr(start, end - start);
    start = end + 1;
    // The letter, the bar and the 12 characters of the time make 14. The size test has to come
    // first, as the loop below reads up to index 13.
    if (line.size() < 14 || line[0] != letter || line[1] != '|') continue;
    bool clock = true;
    for (int i = 2; i < 14; ++i) {
      const char c = line[i];
      // In "T|10:20:30.045" the colons are at 4 and 7 and the dot at 10. The other places must be
      // digits.
      const bool sep = i == 4 || i == 7 ? c == ':' : i == 10 ? c == '.' : (c >= '0' && c <= '9');
      clock = clock && sep;
    }
    // The whole remainder must match, including the blank or bar right after the time.
    if (clock && line.substr(14) == rest) return true;
  }
  return false;
}

// Called before a monitor is created, so that the settings are in place when logging starts.
void Config(bool audioEvent) {
  WriteFile(RootPath("/etc/tarvo/config/zlog.cfg"),
            std::string("[ZLogger]\nValue=false\nFullLog=false\n[IntfQ9R]\nValue=true\nAudioEvent=") +
                (audioEvent ? "true" : "false") +
                "\n[R2]\nValue=true\nSignaling=true\nState=true\n[Firmware]\nValue=true\n");
}

TEST(MonitorLog, CommandAndEventLines) {
  Config(false);
  ZAppCmdMonitor cmds;
  ZAppEvtMonitor evts;
  char params[] = "dest_addr=1 orig_addr=2";
  Q9R_COMMAND c = {5, CM_MAKE_CALL, params};
  cmds.LogCommand(0, &c, zsInvalidParams);
  // The empty braces zero the fields, so DeviceId is 0 and the lines show D0.
  Q9R_EVENT audio = {};
  audio.Code = EV_AUDIO_STATUS;
  audio.AddInfo = 4;
  evts.LogEvent(5, &audio);  // AudioEvent is off
  Q9R_EVENT e = {};
  e.Code = EV_DISCONNECT;
  e.AddInfo = 16;
  evts.LogEvent(5, &e);
  // A negative device gives an error line with the raw event code in place of the usual line and
  // its channel prefix.
  e.DeviceId = -1;
  evts.LogEvent(5, &e);
  const std::string text = LogText("q9r_intf");
  EXPECT_TRUE(HasLine(text, 'T',
                      " |D0 C05| -> CM_MAKE_CALL(dest_addr=1 orig_addr=2) = zsInvalidParams"))
      << text;
  EXPECT_TRUE(HasLine(text, 'T', " |D0 C05| <- EV_DISCONNECT(16)")) << text;
  EXPECT_TRUE(HasLine(text, 'E', " | Event 0x04 AddInfo 16: DEVICE < 0")) << text;
  // Means something because the disconnect line, sent later, was found in the same text.
  EXPECT_EQ(text.find("EV_AUDIO_STATUS"), std::string::npos);
}

TEST(MonitorLog, AudioStatusNeedsItsOption) {
  Config(true);
  ZAppEvtMonitor evts;
  Q9R_EVENT audio = {};
  audio.Code = EV_AUDIO_STATUS;
  audio.AddInfo = 4;
  evts.LogEvent(2, &audio);
  // This event prints its AddInfo in hexadecimal, while EV_DISCONNECT above prints 16 in decimal.
  EXPECT_NE(LogText("q9r_intf").find("|D0 C02| <- EV_AUDIO_STATUS(0x4)"), std::string::npos);
}

TEST(MonitorLog, BoardMonitorLines) {
  Config(false);
  ZClockMonitor clock;
  ZR2Monitor r2;
  ZIntfMonitor intf(0, 2);
  const unsigned char ctbus[3] = {0xE3, 0xFE, 0x05};
  clock.LogEvent(1, ctbus);
  clock.LogClockRef(1, zcrHoldover);
  // Two pairs, each with a channel counted from 1 in its second byte: 1 is logged as C00 and 3 as
  // C02. The size has to end the reading.
  const unsigned char records[] = {0xE5, 1, 0x45, 3};  // no terminator
  r2.Log(0, records, sizeof records);
  const unsigned char five[] = {1, 2, 3, 4, 5};
  intf.LogCommandBuffer(five, 5);
  // The length is 3, so the last two bytes of the array must not show.
  intf.LogEventBuffer(five, 3);
  const std::string link = LogText("link");
  EXPECT_TRUE(HasLine(link, 'I', " |D1|    [E3FE05] - CTbus state: alarms {CT_A,    ,SCbus,    ,     }"))
      << link;
  EXPECT_NE(link.find("|D1|             - board reference: Holdover\n"), std::string::npos);
  const std::string call = LogText("call_control");
  EXPECT_TRUE(HasLine(call, 'T', "|R2D      |D0 C00| SIN_LIN_TX: ABCD=0101")) << call;
  EXPECT_NE(call.find("|D0 C02| EST_LIN: "), std::string::npos);
  const std::string dump = LogText("_zdebug");
  // Commands are grouped as two bytes, one byte and the rest, events byte by byte. The newline in
  // the search shows that nothing follows.
  EXPECT_NE(dump.find("|PA2| -> 0102 03 0405\n"), std::string::npos) << dump;
  EXPECT_NE(dump.find("|PA2| <- 01 02 03\n"), std::string::npos) << dump;
}

}  // namespace
