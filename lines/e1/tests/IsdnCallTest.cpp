// ISDN calls between two cabled emulated E1 boards through the API: board
// 0 the user side, board 1 the network side of link 0; the D channel runs
// through the boards' HDLC model.
#include "EmuBoards.h"
#include "ZISDNManager.h"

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
  // A call from board 0 channel `channel` to board 1, answered and hung up
  // by the caller; both channels free again.
  void CallThrough(int channel = 0) {
    const size_t events = EventMark();
    ASSERT_EQ(0, Send(0, channel, CM_MAKE_CALL, kCall));
    const Event call = WaitFrom(events, 1, kAny, EV_NEW_CALL);
    ASSERT_EQ(EV_NEW_CALL, call.code) << IsdnLog();
    EXPECT_EQ(0, Send(1, call.object, CM_RINGBACK));
    EXPECT_EQ(EV_CALL_SUCCESS, WaitFrom(events, 0, channel, EV_CALL_SUCCESS).code) << IsdnLog();
    EXPECT_EQ(0, Send(1, call.object, CM_CONNECT));
    EXPECT_EQ(EV_CONNECT, WaitFrom(events, 0, channel, EV_CONNECT).code);
    EXPECT_EQ(0, Send(0, channel, CM_DISCONNECT));
    EXPECT_EQ(EV_CHANNEL_FREE, WaitFrom(events, 0, channel, EV_CHANNEL_FREE).code);
    EXPECT_EQ(EV_CHANNEL_FREE, WaitFrom(events, 1, call.object, EV_CHANNEL_FREE).code);
  }
  // Waits until the restarts a link sends when its data link comes back
  // are acknowledged (channel 31 is the last): a call placed before then
  // on a channel the far end restarts is cleared with 133.
  static bool WaitRestarted(size_t logMark, int nai) {
    return WaitIsdnLog("|N" + std::to_string(nai) +
                           " K-1| <- Q931 MSG [crv=0] REST ACK\n\t\tchannel id: [18] 3:a1 83 9f",
                       logMark);
  }
  // Waits for code on all 30 channels of both boards from the mark on.
  static bool AllChannels(size_t mark, int code, int addInfo) {
    for (int device = 0; device < 2; ++device)
      for (int channel = 0; channel < 30; ++channel) {
        const Event e = WaitFrom(mark, device, channel, code);
        if (e.code != code || e.addInfo != addInfo) {
          ADD_FAILURE() << "board " << device << " channel " << channel << " code " << code << " got " << e.code
                        << " (" << e.addInfo << ")";
          return false;
        }
      }
    return true;
  }
  static Event Wait(int device, int channel, int code, int ms = kWaitMs) { return WaitFrom(0, device, channel, code, ms); }
  static const int kAny = -1;
  // The first such channel event (of any channel with kAny) from the
  // mark'th event on.
  static Event WaitFrom(size_t mark, int device, int channel, int code, int ms = kWaitMs) {
    size_t seen = 0;
    return Received().WaitFor(
        [=](const Event& e) mutable {
          return seen++ >= mark && e.device == device && (channel == kAny || e.object == channel) && e.code == code &&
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

// The cable pulled mid-call: T309 (2 s in the board files) clears the call
// with 27, the idle channels fail 10 s after the pull, the plug frees them.
TEST_F(IsdnCall, CablePulledMidCall) {
  ASSERT_TRUE(Up());
  ASSERT_EQ(0, Send(0, 0, CM_MAKE_CALL, kCall));
  ASSERT_EQ(EV_NEW_CALL, Wait(1, 0, EV_NEW_CALL).code);
  ASSERT_EQ(0, Send(1, 0, CM_CONNECT));
  ASSERT_EQ(EV_CONNECT, Wait(0, 0, EV_CONNECT).code);
  const size_t events = EventMark();
  const auto pulled = std::chrono::steady_clock::now();
  ASSERT_EQ("ok", Control("pull 0:0"));
  for (int device = 0; device < 2; ++device) {
    const Event cleared = WaitFrom(events, device, 0, EV_DISCONNECT);
    EXPECT_EQ(EV_DISCONNECT, cleared.code) << device;
    EXPECT_EQ(27, cleared.addInfo) << device;
    EXPECT_EQ(EV_CHANNEL_FREE, WaitFrom(events, device, 0, EV_CHANNEL_FREE).code) << device;
  }
  EXPECT_GE(std::chrono::steady_clock::now() - pulled, std::chrono::milliseconds(1900));
  ASSERT_TRUE(AllChannels(events, EV_CHANNEL_FAIL, 132));
  EXPECT_GE(std::chrono::steady_clock::now() - pulled, std::chrono::milliseconds(9900));
  const size_t failed = EventMark();
  const size_t log = IsdnLog().size();
  ASSERT_EQ("ok", Control("plug 0:0 1:0"));
  ASSERT_TRUE(AllChannels(failed, EV_CHANNEL_FREE, 0));
  ASSERT_TRUE(WaitRestarted(log, 0) && WaitRestarted(log, 1)) << IsdnLog().substr(log);
  CallThrough(4);
}

// CM_ISDN_DISABLE_LINK takes the data link down (the channels fail when the
// stack gives it up), CM_ISDN_ENABLE_LINK brings it back; a link without
// ISDN record refuses both; CM_RESET_LINK restarts the link.
TEST_F(IsdnCall, LinkCommands) {
  ASSERT_TRUE(Up());
  EXPECT_EQ(zsInvalidParams, Send(0, 1, CM_ISDN_DISABLE_LINK));
  EXPECT_EQ(zsInvalidParams, Send(0, 1, CM_ISDN_ENABLE_LINK));
  size_t log = IsdnLog().size();
  size_t events = EventMark();
  EXPECT_EQ(0, Send(0, 0, CM_ISDN_DISABLE_LINK));
  EXPECT_TRUE(WaitIsdnLog("LinkDeactivateReq (dev=0 link=0)", log));
  ASSERT_TRUE(AllChannels(events, EV_CHANNEL_FAIL, 132));
  events = EventMark();
  log = IsdnLog().size();
  EXPECT_EQ(0, Send(0, 0, CM_ISDN_ENABLE_LINK));
  EXPECT_TRUE(WaitIsdnLog("LinkActivateReq (dev=0 link=0)", log));
  ASSERT_TRUE(AllChannels(events, EV_CHANNEL_FREE, 0));
  ASSERT_TRUE(WaitRestarted(log, 0) && WaitRestarted(log, 1)) << IsdnLog().substr(log);
  CallThrough(0);

  const size_t mark = TraceMark();
  log = IsdnLog().size();
  EXPECT_EQ(0, Send(0, 0, CM_RESET_LINK));
  EXPECT_TRUE(WaitMessages(mark, 0, 'A', true, "24 00"));
  EXPECT_TRUE(WaitMessages(mark, 0, 'A', true, "20 00 05 00 00 00 00"));
  EXPECT_TRUE(WaitIsdnLog("LinkDeactivateInd (dev=0 link=0)", log));
  EXPECT_TRUE(WaitIsdnLog("LinkActivateInd (dev=0 link=0)", log));
  ASSERT_TRUE(WaitRestarted(log, 0)) << IsdnLog().substr(log);
  CallThrough(1);
}

// A second process finds the boards running: no activation is sent, the
// stack is told the links are active.
TEST_F(IsdnCall, WarmStart) {
  ASSERT_TRUE(Up());
  ASSERT_EQ(zsSuccess, q9rSetGlobalParam(2, 0));
  q9rStop();
  const size_t mark = TraceMark();
  const size_t log = IsdnLog().size();
  const std::string out = RootPath("/second.txt");
  Child second({BuildProgram("e1_start_child"), out, "3000"});
  EXPECT_EQ(0, second.Wait());
  const std::string record = ReadFile(out);
  EXPECT_EQ(0u, record.find("start ok\n")) << record;
  const std::vector<Message> after = Messages(mark);
  for (int board = 0; board < 2; ++board) {
    EXPECT_EQ(-1, Find(after, board, 'A', true, "20 00")) << board;
    EXPECT_EQ(-1, Find(after, board, 'A', true, "21 00")) << board;
  }
  const std::string second_log = IsdnLog().substr(log);
  EXPECT_NE(std::string::npos, second_log.find("|N0| LinkActivateInd (HotStart)")) << second_log;
  EXPECT_NE(std::string::npos, second_log.find("|N1| LinkActivateInd (HotStart)")) << second_log;
}

// Without the stack's library the ISDN board does not start.
TEST_F(IsdnCall, NoStackLibrary) {
  const char* shipped = ZISDNManager::LibraryName;
  ZISDNManager::LibraryName = "libzisdn-absent.so";
  BoardFile(4721, ReadFile(Example("4721.zsw")));
  BoardFile(4722, ReadFile(Example("4722.zsw")));
  const std::string error = Start(ReadFile(Example("two-e1-isdn.conf")));
  ZISDNManager::LibraryName = shipped;
  EXPECT_NE(std::string::npos, error.find("libzisdn-absent.so")) << error;
  EXPECT_NE(std::string::npos, ApiLog().find("Unable to load ISDN library: Cannot load dynamic library: libzisdn-absent.so"));
}

}  // namespace
}  // namespace e1_e2e
