// ISDN calls between two cabled emulated E1 boards through the API: board
// 0 the user side, board 1 the network side of link 0; the D channel runs
// through the boards' HDLC model.
#include "EmuBoards.h"

namespace e1_e2e {
using namespace tarvo_test;
namespace {

const char kCall[] = "dest_addr=1234 orig_addr=5678";

class IsdnCall : public EmuBoards {
 protected:
  void SetUp() override {
    // The call-control log ("isdn") on before the logging reads its
    // configuration.
    WriteFile(ConfigDir() + "zlog.cfg", "[Q9R]\nValue=true\nCallControl=true\n");
    EmuBoards::SetUp();
  }
  // Starts both boards on two-e1-isdn.conf (extra [e1] lines appended)
  // and waits for the 30 channels of each link to be free.
  bool Up(const std::string& e1Lines = "") {
    BoardFile(4721, ReadFile(Example("4721.zsw")));
    BoardFile(4722, ReadFile(Example("4722.zsw")));
    const std::string error = Start(ReadFile(Example("two-e1-isdn.conf")) + e1Lines);
    EXPECT_EQ("", error);
    if (!error.empty()) return false;
    for (int device = 0; device < 2; ++device)
      for (int channel = 0; channel < 30; ++channel)
        if (Wait(device, channel, EV_CHANNEL_FREE).code != EV_CHANNEL_FREE) {
          ADD_FAILURE() << "board " << device << " channel " << channel << " not free; isdn log:\n"
                        << IsdnLog() << "\nq9r log:\n" << ApiLog() << Debug();
          return false;
        }
    return true;
  }
  static Event Wait(int device, int channel, int code, int ms = kWaitMs) { return WaitFrom(0, device, channel, code, ms); }
  // The first such channel event from the mark'th event on.
  static Event WaitFrom(size_t mark, int device, int channel, int code, int ms = kWaitMs) {
    size_t seen = 0;
    return Received().WaitFor(
        [=](const Event& e) mutable {
          return seen++ >= mark && e.device == device && e.object == channel && e.code == code &&
                 e.kind == zeokChannel;
        },
        ms);
  }
  static size_t EventMark() { return Received().All().size(); }
  static std::vector<int> ChannelCodes(int device, int channel) {
    std::vector<int> out;
    for (const Event& e : Received().All())
      if (e.device == device && e.object == channel && e.kind == zeokChannel) out.push_back(e.code);
    return out;
  }
  static std::string Debug() {
    std::string dir, out;
    ZLogger::GetLogDirectory(dir);
    out += "dir " + dir + "\n";
    if (DIR* d = opendir(dir.c_str())) {
      while (dirent* e = readdir(d)) out += std::string(e->d_name) + " ";
      closedir(d);
    }
    for (const Event& e : Received().All())
      out += "\nev " + std::to_string(e.device) + " " + std::to_string(e.object) + " " + std::to_string(e.code) +
             " " + std::to_string(e.addInfo) + " k" + std::to_string(e.kind);
    std::vector<std::string> t = Trace();
    for (size_t i = 0; i < t.size(); ++i)
      if (t[i].find("2F 0") == std::string::npos && t[i].find("> D4") == std::string::npos) out += "\n" + t[i];
    return out;
  }
  // The call-control log of this process (in the log folder of the day).
  static std::string IsdnLog() {
    std::string dir;
    ZLogger::GetLogDirectory(dir);
    if (FileExists(dir + "isdn.log")) return ReadFile(dir + "isdn.log");
    if (DIR* d = opendir(dir.c_str())) {
      std::string found;
      while (dirent* e = readdir(d))
        if (e->d_name[0] != '.' && FileExists(dir + e->d_name + "/isdn.log")) found = dir + e->d_name + "/isdn.log";
      closedir(d);
      if (!found.empty()) return ReadFile(found);
    }
    return std::string();
  }
  static bool WaitIsdnLog(const std::string& text, size_t from = 0, int ms = kWaitMs) {
    auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    for (;;) {
      const std::string log = IsdnLog();
      if (log.size() > from && log.find(text, from) != std::string::npos) return true;
      if (std::chrono::steady_clock::now() > until) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }
};

TEST_F(IsdnCall, StartPutsTheDChannelIntoHdlcAndFreesTheChannels) {
  ASSERT_TRUE(Up());
  const std::string ones = [] {
    std::string s;
    for (int i = 0; i < 30; ++i) s += " 03";
    return s;
  }();
  for (int board = 0; board < 2; ++board) {
    const std::vector<Message> all = Messages();
    EXPECT_EQ(1, Count(all, board, 'A', true, "20 00 05 00 00 00 00")) << board;
    EXPECT_EQ(1, Count(all, board, 'A', true, "21 00" + ones)) << board;
    EXPECT_EQ(1, Count(all, board, 'A', true, "20 00")) << board;
    EXPECT_EQ(1, Count(all, board, 'A', true, "21 00")) << board;
    Event up = Received().WaitFor(board, 0, EV_PHYSICAL_LINK_UP);
    EXPECT_EQ(0, up.addInfo);
    for (int channel = 0; channel < 30; ++channel)
      EXPECT_EQ((std::vector<int>{EV_CHANNEL_FREE}), ChannelCodes(board, channel)) << board << ":" << channel;
  }
  EXPECT_NE(std::string::npos,
            IsdnLog().find("|N0| Link Enabled: Device: 0, Link: 0, Signaling: 10, Signaling Channel: 16"));
  // The stack's flags file, created empty when missing.
  EXPECT_EQ("", ReadFile(DataDir() + "isdn.dat"));
  EXPECT_NE(std::string::npos,
            IsdnLog().find("|N1| Link Enabled: Device: 1, Link: 0, Signaling: 12, Signaling Channel: 16"));
}

TEST_F(IsdnCall, CallFromSetupToRelease) {
  ASSERT_TRUE(Up());
  const size_t mark = TraceMark();
  const size_t events = EventMark();
  ASSERT_EQ(0, Send(0, 0, CM_MAKE_CALL, kCall));
  Event call = Wait(1, 0, EV_NEW_CALL);
  ASSERT_EQ(EV_NEW_CALL, call.code);
  EXPECT_EQ("dest_addr=\"1234\" orig_addr=\"5678\" isdn_orig_type_of_number=\"0\" isdn_orig_numbering_plan=\"0\" "
            "isdn_dest_type_of_number=\"0\" isdn_dest_numbering_plan=\"0\" ",
            call.params);
  EXPECT_EQ(0, Send(1, 0, CM_RINGBACK));
  EXPECT_EQ(EV_CALL_SUCCESS, Wait(0, 0, EV_CALL_SUCCESS).code);
  EXPECT_EQ(0, Send(1, 0, CM_CONNECT));
  EXPECT_EQ(EV_CONNECT, Wait(1, 0, EV_CONNECT).code);
  EXPECT_EQ(EV_CONNECT, Wait(0, 0, EV_CONNECT).code);
  EXPECT_TRUE(WaitMessages(mark, 0, 'A', true, "45 00 01 00 00 02 00"));
  EXPECT_TRUE(WaitMessages(mark, 1, 'A', true, "45 00 01 00 00 02 00"));

  EXPECT_EQ(0, Send(0, 0, CM_DISCONNECT));
  Event farEnd = Wait(1, 0, EV_DISCONNECT);
  EXPECT_EQ(16, farEnd.addInfo);
  Event farFree = WaitFrom(events, 1, 0, EV_CHANNEL_FREE);
  EXPECT_EQ(EV_CHANNEL_FREE, farFree.code);
  EXPECT_EQ(0, farFree.addInfo);
  // The caller gets a RELEASE without DISCONNECT.
  Event dropped = Wait(0, 0, EV_DISCONNECT);
  EXPECT_EQ(EV_DISCONNECT, dropped.code);
  EXPECT_EQ(0, dropped.addInfo);
  Event free = WaitFrom(events, 0, 0, EV_CHANNEL_FREE);
  EXPECT_EQ(EV_CHANNEL_FREE, free.code);
  EXPECT_EQ(0, free.addInfo);
  // ALERTING carries "in-band information available".
  EXPECT_EQ(8, Wait(0, 0, EV_ISDN_PROGRESS_INDICATOR).addInfo);
  EXPECT_EQ((std::vector<int>{EV_CHANNEL_FREE, EV_ISDN_PROGRESS_INDICATOR, EV_CALL_SUCCESS, EV_CONNECT,
                              EV_DISCONNECT, EV_CHANNEL_FREE}),
            ChannelCodes(0, 0));
  EXPECT_EQ((std::vector<int>{EV_CHANNEL_FREE, EV_SEIZURE_START, EV_NEW_CALL, EV_CONNECT, EV_DISCONNECT,
                              EV_CHANNEL_FREE}),
            ChannelCodes(1, 0));
  // StopAudio: the channel's own switching back to idle.
  EXPECT_TRUE(WaitMessages(mark, 0, 'A', true, "42 01 3E 01 81"));
  EXPECT_TRUE(WaitMessages(mark, 0, 'A', true, "42 01 81 01 3E"));
  EXPECT_NE(std::string::npos, IsdnLog().find("SetupRequest NumberA[5678(T0-P0)] NumberB[1234(T0-P0)] callid="));
}

}  // namespace
}  // namespace e1_e2e
