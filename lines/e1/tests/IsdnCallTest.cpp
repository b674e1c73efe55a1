// ISDN calls between two cabled emulated E1 boards through the API: board
// 0 the user side, board 1 the network side of link 0; the D channel runs
// through the boards' HDLC model.
#include "EmuBoards.h"
#include "ZISDNManager.h"
#ifdef TARVO_TEST_LIBPRI
#include <poll.h>

#include <map>

#include "PriPeer.h"
#endif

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
  // board0 and board1 are lines added to each board file's [Link0].
  bool Up(const std::string& e1Lines = "", const std::string& board0 = "", const std::string& board1 = "") {
    auto linkLines = [](int serial, const std::string& extra) {
      std::string text = ReadFile(Example(std::to_string(serial) + ".zsw"));
      text.insert(text.find("[Link0]\n") + 8, extra);
      BoardFile(serial, text);
    };
    linkLines(4721, board0);
    linkLines(4722, board1);
    const size_t events = EventMark();
    const std::string error = Start(WithoutMedia(ReadFile(Example("two-e1-isdn.conf"))) + e1Lines);
    EXPECT_EQ("", error);
    if (!error.empty()) return false;
    for (int device = 0; device < 2; ++device)
      for (int channel = 0; channel < 30; ++channel)
        if (WaitFrom(events, device, channel, EV_CHANNEL_FREE).code != EV_CHANNEL_FREE) {
          ADD_FAILURE() << "board " << device << " channel " << channel << " not free; isdn log:\n"
                        << IsdnLog() << "\nq9r log:\n" << ApiLog() << Debug();
          return false;
        }
    return true;
  }
  // The boards without the media model: these tests play no audio (the
  // ISDN audio tests are e1_audio_call_test's), and on a loaded machine the
  // audio ring's transfers, which hold the board's access lock, can keep
  // the start's firmware identification (1.1 s) from reaching the board.
  static std::string WithoutMedia(std::string config) {
    for (size_t at = config.find("dsps = 1 1\n"); at != std::string::npos; at = config.find("dsps = 1 1\n", at))
      config.insert(at += 11, "media = none\n");
    return config;
  }
  // A call from board 0 channel `channel` to board 1, rung, answered and
  // hung up by the caller; both channels free again.
  void CallThrough(int channel = 0) {
    const size_t events = EventMark();
    const int far = Place(channel, kCall, false);
    if (mNewCall.code != EV_NEW_CALL) return;
    EXPECT_EQ(0, Send(1, far, CM_RINGBACK));
    EXPECT_EQ(EV_CALL_SUCCESS, WaitFrom(events, 0, channel, EV_CALL_SUCCESS).code) << IsdnLog();
    EXPECT_EQ(0, Send(1, far, CM_CONNECT));
    EXPECT_EQ(EV_CONNECT, WaitFrom(events, 0, channel, EV_CONNECT).code);
    HangUp(channel, far);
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
  // A user-information record: a 4-byte protocol, a 4-byte length and
  // room for the longest (CM_USER_INFORMATION_EX's) octets.
  static int SendInfo(int device, int channel, int command, size_t length) {
    std::vector<uint8_t> block(8 + 256);
    const uint32_t protocol = 4, n = static_cast<uint32_t>(length);
    memcpy(&block[0], &protocol, 4);
    memcpy(&block[4], &n, 4);
    for (size_t i = 0; i < length; ++i) block[8 + i] = static_cast<uint8_t>('a' + i % 26);
    Q9R_COMMAND c = {channel, command, block.data()};
    return q9rSendCommand(device, &c);
  }
  // Index among all events of the first matching one from mark on, -1 if none.
  static int IndexOf(size_t mark, int device, int code) {
    const std::vector<Event> all = Received().All();
    for (size_t i = mark; i < all.size(); ++i)
      if (all[i].device == device && all[i].code == code) return static_cast<int>(i);
    return -1;
  }
  static std::string Hex2(int v) {
    char b[3];
    snprintf(b, sizeof b, "%02X", v);
    return b;
  }
  // A call from board `from` channel `channel` taken by the other board
  // (its channel), answered when `answer`.
  int Place(int channel, const std::string& params = kCall, bool answer = true, int from = 0) {
    const size_t events = EventMark();
    EXPECT_EQ(0, Send(from, channel, CM_MAKE_CALL, params.c_str()));
    const Event call = WaitFrom(events, 1 - from, kAny, EV_NEW_CALL);
    EXPECT_EQ(EV_NEW_CALL, call.code);
    mNewCall = call;
    if (answer && call.code == EV_NEW_CALL) {
      EXPECT_EQ(0, Send(1 - from, call.object, CM_CONNECT));
      EXPECT_EQ(EV_CONNECT, WaitFrom(events, from, channel, EV_CONNECT).code);
    }
    return call.object;
  }
  // The caller hangs up (board 0 confirms the disconnect of calls it
  // receives); both channels free again.
  static void HangUp(int channel, int far, int from = 0) {
    const size_t events = EventMark();
    EXPECT_EQ(0, Send(from, channel, CM_DISCONNECT));
    if (from == 1) {
      EXPECT_EQ(EV_DISCONNECT, WaitFrom(events, 0, far, EV_DISCONNECT).code);
      EXPECT_EQ(0, Send(0, far, CM_DISCONNECT));
    }
    EXPECT_EQ(EV_CHANNEL_FREE, WaitFrom(events, from, channel, EV_CHANNEL_FREE).code);
    EXPECT_EQ(EV_CHANNEL_FREE, WaitFrom(events, 1 - from, far, EV_CHANNEL_FREE).code);
  }
  // Board 0 channel 20 calls; the SETUP names timeslot `slot` and the far
  // end's audio takes B-channel index 20.
  void Channel20(const char* slot) {
    const size_t log = IsdnLog().size();
    const size_t mark = TraceMark();
    const int far = Place(20);
    EXPECT_NE(std::string::npos, IsdnLog().find(std::string("18 03 A9 83 ") + slot, log)) << IsdnLog().substr(log);
    EXPECT_TRUE(WaitMessages(mark, 1, 'A', true, "45 " + Hex2(far) + " 01 00 14 02 " + Hex2(far)));
    HangUp(20, far);
  }
  Event mNewCall;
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
    const std::string path = IsdnLogPath();
    return path.empty() ? std::string() : ReadFile(path);
  }
  static std::string IsdnLogPath() {
    std::string dir;
    ZLogger::GetLogDirectory(dir);
    if (FileExists(dir + "isdn.log")) return dir + "isdn.log";
    std::string found;
    if (DIR* d = opendir(dir.c_str())) {
      while (dirent* e = readdir(d))
        if (e->d_name[0] != '.' && FileExists(dir + e->d_name + "/isdn.log")) found = dir + e->d_name + "/isdn.log";
      closedir(d);
    }
    return found;
  }
  // Reads only the log's octets from `from` on at each look (the whole log
  // reread every 20 ms costs the loaded machine more than the calls do).
  static bool WaitIsdnLog(const std::string& text, size_t from = 0, int ms = kWaitMs) {
    auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    std::string path;
    for (;;) {
      if (path.empty()) path = IsdnLogPath();
      std::ifstream in(path, std::ios::binary);
      if (in && in.seekg(static_cast<std::streamoff>(from))) {
        const std::string tail((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        if (tail.find(text) != std::string::npos) return true;
      }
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

// The call variants, one row each, on one start: board 1 adds prefix "12"
// to its calling numbers, board 0 confirms disconnects of incoming calls.
TEST_F(IsdnCall, Variants) {
  using Run = std::function<void()>;
  struct Row {
    const char* name;
    Run run;
  };
  auto has = [](const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; };
  const Row rows[] = {
      {"types, plans and presentation",
       [&] {
         const int far = Place(0, std::string(kCall) +
                                        " isdn_orig_type_of_number=32 isdn_orig_numbering_plan=1 "
                                        "isdn_orig_presentation=1", false);
         const std::string& p = mNewCall.params;
         EXPECT_TRUE(has(p, "isdn_orig_type_of_number=\"32\" isdn_orig_numbering_plan=\"1\" ")) << p;
         EXPECT_TRUE(has(p, "isdn_orig_presentation=\"1\" isdn_orig_screening=\"0\" ")) << p;
         HangUp(0, far);
       }},
      {"CM_RINGBACK with a cause",
       [&] {
         const size_t events = EventMark();
         const int far = Place(0, kCall, false);
         EXPECT_EQ(zsInvalidParams, Send(1, far, CM_RINGBACK, "isdn_cause=128"));
         EXPECT_EQ(0, Send(1, far, CM_RINGBACK, "isdn_cause=17"));
         const Event fail = WaitFrom(events, 0, 0, EV_CALL_FAIL);
         EXPECT_EQ(EV_CALL_FAIL, fail.code);
         EXPECT_EQ(17, fail.addInfo);
         EXPECT_EQ(EV_CHANNEL_FREE, WaitFrom(events, 0, 0, EV_CHANNEL_FREE).code);
         EXPECT_EQ(EV_CHANNEL_FREE, WaitFrom(events, 1, far, EV_CHANNEL_FREE).code);
       }},
      {"CM_PRE_CONNECT",
       [&] {
         const size_t events = EventMark();
         const int far = Place(0, kCall, false);
         EXPECT_EQ(0, Send(1, far, CM_PRE_CONNECT));
         EXPECT_EQ(8, WaitFrom(events, 0, 0, EV_ISDN_PROGRESS_INDICATOR).addInfo);
         HangUp(0, far);
       }},
      {"user information",
       [&] {
         const size_t events = EventMark();
         EXPECT_EQ(0, SendInfo(0, 0, CM_USER_INFORMATION_EX, 40));
         const int far = Place(0);
         const int info = IndexOf(events, 1, EV_USER_INFORMATION_EX);
         ASSERT_GE(info, 0);
         EXPECT_LT(info, IndexOf(events, 1, EV_NEW_CALL));
         const Event ex = Received().All()[info];
         ASSERT_EQ(264u, ex.record.size());
         EXPECT_EQ(40, ex.record[4]);
         EXPECT_EQ("abcdefghij", std::string(ex.record.begin() + 8, ex.record.begin() + 18));
         const size_t inCall = EventMark();
         EXPECT_EQ(0, SendInfo(0, 0, CM_USER_INFORMATION, 10));
         EXPECT_EQ(zsInvalidParams, SendInfo(0, 0, CM_USER_INFORMATION, 33));
         const Event plain = WaitFrom(inCall, 1, far, EV_USER_INFORMATION);
         ASSERT_EQ(40u, plain.record.size());
         EXPECT_EQ(10, plain.record[4]);
         EXPECT_EQ("abcdefghij", std::string(plain.record.begin() + 8, plain.record.begin() + 18));
         HangUp(0, far);
       }},
      {"subaddresses",
       [&] {
         ZISDNSubaddresses sub = {};
         Q9R_COMMAND c = {0, CM_ISDN_SEND_SUBADDRESSES, &sub};
         EXPECT_EQ(zsInvalidParams, q9rSendCommand(0, &c));
         sub.Called.Length = 3;
         memcpy(sub.Called.Data, "123", 3);
         sub.Calling.Length = 2;
         memcpy(sub.Calling.Data, "45", 2);
         EXPECT_EQ(0, q9rSendCommand(0, &c));
         const size_t events = EventMark();
         const int far = Place(0, kCall, false);
         EXPECT_TRUE(has(mNewCall.params, "isdn_has_subaddresses=\"TRUE\" ")) << mNewCall.params;
         const Event e = WaitFrom(events, 1, far, EV_ISDN_SUBADDRESSES);
         ASSERT_EQ(64u, e.record.size());
         ZISDNSubaddresses got;
         memcpy(&got, e.record.data(), sizeof got);
         EXPECT_EQ(3, got.Called.Length);
         EXPECT_EQ("123", std::string(reinterpret_cast<char*>(got.Called.Data), 3));
         EXPECT_EQ(2, got.Calling.Length);
         EXPECT_EQ("45", std::string(reinterpret_cast<char*>(got.Calling.Data), 2));
         HangUp(0, far);
       }},
      {"busy channel, 21-digit number",
       [&] {
         const int far = Place(3);
         EXPECT_EQ(zsBusy, Send(0, 3, CM_MAKE_CALL, kCall));
         EXPECT_EQ(zsInvalidParams, Send(0, 5, CM_MAKE_CALL, "dest_addr=123456789012345678901 orig_addr=5678"));
         HangUp(3, far);
       }},
      {"channel 20 names timeslot 22", [&] { Channel20("96"); }},
      {"30 calls at once",
       [&] {
         const size_t events = EventMark();
         for (int ch = 0; ch < 30; ++ch) EXPECT_EQ(0, Send(0, ch, CM_MAKE_CALL, kCall)) << ch;
         for (int ch = 0; ch < 30; ++ch) {
           ASSERT_EQ(EV_NEW_CALL, WaitFrom(events, 1, ch, EV_NEW_CALL).code) << ch;
           EXPECT_EQ(0, Send(1, ch, CM_CONNECT)) << ch;
         }
         for (int ch = 0; ch < 30; ++ch) ASSERT_EQ(EV_CONNECT, WaitFrom(events, 0, ch, EV_CONNECT).code) << ch;
         for (int ch = 0; ch < 30; ++ch) EXPECT_EQ(0, Send(0, ch, CM_DISCONNECT)) << ch;
         EXPECT_TRUE(AllChannels(events, EV_CHANNEL_FREE, 0));
       }},
      {"queue marks",
       [&] {
         const int far = Place(0);
         const size_t events = EventMark();
         ASSERT_EQ("ok", Control("hdlc_hold 0:0 1"));
         // The first frame still reaches the far end, whose acknowledgement
         // may come before the last request: one more than the 60 the mark
         // needs stay queued either way.
         for (int i = 0; i < 61; ++i) EXPECT_EQ(0, SendInfo(0, 0, CM_USER_INFORMATION, 10)) << i;
         auto queue = [&](int state) {
           return Received().WaitFor(
               [&](const Event& e) { return e.device == 0 && e.code == EV_ISDN_QUEUE_STATUS && e.addInfo == state; },
               kWaitMs, events);
         };
         EXPECT_EQ(EV_ISDN_QUEUE_STATUS, queue(1).code);
         ASSERT_EQ("ok", Control("hdlc_hold 0:0 0"));
         EXPECT_EQ(EV_ISDN_QUEUE_STATUS, queue(0).code);
         std::vector<int> marks;
         const std::vector<Event> all = Received().All();
         for (size_t i = events; i < all.size(); ++i)
           if (all[i].code == EV_ISDN_QUEUE_STATUS) marks.push_back(all[i].addInfo);
         EXPECT_EQ((std::vector<int>{1, 0}), marks);
         HangUp(0, far);
       }},
      {"prefix 12",
       [&] {
         const int far = Place(0, kCall, false, 1);
         EXPECT_TRUE(has(mNewCall.params, "orig_addr=\"125678\" ")) << mNewCall.params;
         HangUp(0, far, 1);
       }},
      {"disconnect confirmed by the called side",
       [&] {
         const int far = Place(0, kCall, true, 1);
         const size_t events = EventMark();
         EXPECT_EQ(0, Send(1, 0, CM_DISCONNECT));
         EXPECT_EQ(EV_DISCONNECT, WaitFrom(events, 0, far, EV_DISCONNECT).code);
         // A second call answered: a RELEASE sent before its CONNECT would be
         // there by now.
         const int other = Place(1, kCall, true, 1);
         EXPECT_EQ(-1, IndexOf(events, 1, EV_CHANNEL_FREE));
         EXPECT_EQ(0, Send(0, far, CM_DISCONNECT));
         EXPECT_EQ(EV_CHANNEL_FREE, WaitFrom(events, 1, 0, EV_CHANNEL_FREE).code);
         EXPECT_EQ(EV_CHANNEL_FREE, WaitFrom(events, 0, far, EV_CHANNEL_FREE).code);
         HangUp(1, other, 1);
       }},
  };
  const size_t log = IsdnLog().size();
  ASSERT_TRUE(Up("", "ConfirmacaoDesconexaoParaFrente=true\n", "PrefixoCentralPublica=12\n"));
  ASSERT_TRUE(WaitRestarted(log, 0) && WaitRestarted(log, 1));
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    row.run();
    if (HasFatalFailure()) return;
  }
}

// With TimeslotOffsetOption channel 20 names timeslot 21.
TEST_F(IsdnCall, TimeslotOffsetOption) {
  const size_t log = IsdnLog().size();
  ASSERT_TRUE(Up("", "TimeslotOffsetOption=1\n", "TimeslotOffsetOption=1\n"));
  ASSERT_TRUE(WaitRestarted(log, 0) && WaitRestarted(log, 1));
  Channel20("95");
}

// A passive-record board (device 2) taps the cable, its link 0 hearing
// board 0 (user side), link 1 board 1: it reports each call by direction
// and its connection with the B-channel index, on both links' channels.
TEST_F(IsdnCall, PassiveRecordBoardOnATap) {
  BoardFile(4723, "[Geral]\n[Link0]\nSinalizacao=RDSI Passivo\nHabilitaLinkComoRefer=true\n"
                  "PrefixoCentralPublica=@\nCRC4=false\n");
  const size_t log = IsdnLog().size();
  ASSERT_TRUE(Up("tap = 2 0:0 1:0\n[board]\nnode = zpex8311 1\nbus = 4\nslot = 0\ndevice = 0x86E1\nchip = 8311\n"
                 "serial = 4723\nyear = 26\ntype = 3\nsubtype = 1\nboard_version = 3\nchannels = 30 30\n"
                 "register = 0x18 0x00004000\nregister = 0x00 0xFFFE0000\nregister = 0x04 0x00000000\n"
                 "register = 0x6C 0x00000000\ndsps = 1 1\nmedia = none\n",
                 // Board 0 confirms the clearing of the calls it receives, as HangUp expects.
                 "ConfirmacaoDesconexaoParaFrente=true\n"));
  ASSERT_EQ(zdtPR, q9rGetDeviceType(2));
  ASSERT_TRUE(WaitRestarted(log, 0) && WaitRestarted(log, 1)) << IsdnLog().substr(log);
  auto onRecorder = [](size_t mark, int code, int info) {
    return Received().WaitFor(
        [=](const Event& e) { return e.device == 2 && e.code == code && e.objectInfo == info; }, kWaitMs, mark);
  };
  struct Case {
    int from, channel, info, index;  // the caller, its channel; the recorder's link and B-channel index
  } cases[] = {{0, 20, 0, 20}, {1, 3, 1, 3}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.from);
    const size_t events = Received().Mark();
    const size_t mark = TraceMark();
    const int far = Place(c.channel, kCall, true, c.from);
    const Event call = onRecorder(events, EV_NEW_CALL, c.info);
    ASSERT_EQ(EV_NEW_CALL, call.code) << Debug();
    EXPECT_EQ("dest_addr=\"1234\" orig_addr=\"5678\" isdn_orig_type_of_number=\"0\" isdn_orig_numbering_plan=\"0\" "
              "isdn_dest_type_of_number=\"0\" isdn_dest_numbering_plan=\"0\" ",
              call.params);
    const Event connect = onRecorder(events, EV_CONNECT, 0);
    ASSERT_EQ(EV_CONNECT, connect.code);
    EXPECT_EQ(c.index, connect.addInfo);
    EXPECT_EQ(call.object, connect.object);
    // The timeslot's audio on both links: B-channel index and index + 30.
    const int ch = call.object;
    EXPECT_TRUE(WaitMessages(mark, 2, 'A', true, "45 " + Hex2(ch) + " 01 00 " + Hex2(c.index) + " 02 " + Hex2(ch)));
    EXPECT_TRUE(WaitMessages(mark, 2, 'A', true,
                             "45 " + Hex2(ch + 30) + " 01 00 " + Hex2(c.index + 30) + " 02 " + Hex2(ch + 30)));
    // The recorder takes part in no call.
    if (c.info == 0) {
      EXPECT_EQ(zsNotAvailable, Send(2, ch, CM_PRE_CONNECT));
    }
    const size_t cleared = Received().Mark();
    HangUp(c.channel, far, c.from);
    EXPECT_EQ(EV_CHANNEL_FREE, Received().WaitFor([](const Event& e) { return e.device == 2 && e.code == EV_CHANNEL_FREE; },
                                                   kWaitMs, cleared).code);
  }
}

// CM_SS_TRANSFER sends ssctInitiate in a FACILITY (profile 0x9F); the far
// end places no new call here, so the transfer's timer (SSCTt1, 1 s in
// board 0's file) reports EV_SS_TRANSFER_FAIL (6).
TEST_F(IsdnCall, SingleStepTransfer) {
  const size_t start = IsdnLog().size();
  ASSERT_TRUE(Up("", "SSCTt1=1000\n"));
  ASSERT_TRUE(WaitRestarted(start, 0) && WaitRestarted(start, 1));
  EXPECT_EQ(zsInvalidState, Send(0, 5, CM_SS_TRANSFER, "transferred_to=200"));
  const int far = Place(0);
  const size_t events = EventMark();
  size_t log = IsdnLog().size();
  EXPECT_EQ(zsInvalidParams, Send(0, 0, CM_SS_TRANSFER, "await_connect=1"));
  EXPECT_TRUE(WaitIsdnLog("Value for \"transferred_to\" not found in parameter string \"await_connect=1\".", log))
      << IsdnLog().substr(log);
  EXPECT_EQ(zsInvalidParams, Send(0, 0, CM_SS_TRANSFER, "transferred_to=123456789012345678901"));
  log = IsdnLog().size();
  const auto sent = std::chrono::steady_clock::now();
  ASSERT_EQ(0, Send(0, 0, CM_SS_TRANSFER, "transferred_to=200 await_connect=1"));
  // Invoke id: the call id; the calling party: the call's number.
  EXPECT_TRUE(WaitIsdnLog("-> Q931 MSG [crv=3] FACILITY\n\t\tfacility: [1c] 38:9f aa 06 80 01 00 82 01 00 a1 1b 02 01 ",
                          log))
      << IsdnLog().substr(log);
  EXPECT_TRUE(WaitIsdnLog(" 02 01 63 30 13 80 03 32 30 30 a0 09 80 04 31 32 33 34 0a 01 00 01 01 ff", log));
  EXPECT_TRUE(WaitIsdnLog("Received ssctInitiate.inv", log)) << IsdnLog().substr(log);
  // Board 1 places the new leg back over the link.
  const Event leg = WaitFrom(events, 0, kAny, EV_NEW_CALL);
  ASSERT_EQ(EV_NEW_CALL, leg.code);
  EXPECT_EQ(0u, leg.params.find("dest_addr=\"200\" orig_addr=\"1234\" ")) << leg.params;
  const Event failed = WaitFrom(events, 0, 0, EV_SS_TRANSFER_FAIL);
  EXPECT_EQ(EV_SS_TRANSFER_FAIL, failed.code);
  EXPECT_EQ(6, failed.addInfo);
  EXPECT_GE(std::chrono::steady_clock::now() - sent, std::chrono::milliseconds(900));
  // The new leg's SETUP: sending complete, 3.1 kHz audio, channel 3 not
  // exclusive, ssctSetup (invoke id the leg's call id) with profile 0x9F,
  // the transferred and the new number, high layer compatibility 0x81.
  EXPECT_TRUE(WaitIsdnLog("SETUP\n\t\tsend complete: [a1] 0\n\t\tbearer cap: [04] 3:90 90 a3 \n\t\tchannel id: [18] "
                          "3:a1 83 83 \n\t\tfacility: [1c] 9:9f a1 06 02 01 ",
                          log));
  EXPECT_TRUE(WaitIsdnLog(" 02 01 64 \n\t\tcalling pn: [6c] 5:80 31 32 33 34 \n\t\tcalled pn: [70] 4:80 32 30 30 "
                          "\n\t\thlc: [7d] 2:91 81 \n",
                          log));
  // A second request meets a rerouting already placed.
  log = IsdnLog().size();
  ASSERT_EQ(0, Send(0, 0, CM_SS_TRANSFER, "transferred_to=300"));
  EXPECT_TRUE(WaitIsdnLog("Received ssctInitiate.inv in invalid state[2]", log)) << IsdnLog().substr(log);
  // The new leg answered: board 1's call goes on over it, its host call id
  // unchanged (its hang-up reaches the leg's far end).
  log = IsdnLog().size();
  const size_t answered = EventMark();
  ASSERT_EQ(0, Send(0, leg.object, CM_CONNECT));
  EXPECT_EQ(EV_CONNECT, WaitFrom(answered, 0, leg.object, EV_CONNECT).code);
  EXPECT_TRUE(WaitIsdnLog("carried on by the new leg", log)) << IsdnLog().substr(log);
  ASSERT_EQ(0, Send(1, far, CM_DISCONNECT));
  const Event cleared = WaitFrom(answered, 0, leg.object, EV_DISCONNECT);
  EXPECT_EQ(EV_DISCONNECT, cleared.code);
  EXPECT_EQ(16, cleared.addInfo);
  EXPECT_EQ(std::string::npos, IsdnLog().find("Invalid CallId", log)) << IsdnLog().substr(log);
}

// CM_CT_TRANSFER of board 0's calls on channels 0 and 1 (both to board 1):
// the join sends callTransferComplete on both and links the two channels'
// audio; the far end clearing one call clears the other with 16. Without
// the keys rerouting comes first: board 1 leaves callTransferIdentify
// unanswered, so at CTt1 (1 s) the transfer joins.
TEST_F(IsdnCall, CallTransfer) {
  const size_t start = IsdnLog().size();
  ASSERT_TRUE(Up("", "CTt1=1000\n"));
  ASSERT_TRUE(WaitRestarted(start, 0) && WaitRestarted(start, 1));
  EXPECT_EQ(zsInvalidState, Send(0, 0, CM_CT_TRANSFER, "secondary_call=1"));
  struct Case {
    const char* params;
    bool rerouting;
  } cases[] = {{"secondary_call=1 join=1 rerouteing=0", false}, {"secondary_call=1", true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.params);
    const int far0 = Place(0);
    const int far1 = Place(1);
    size_t log = IsdnLog().size();
    EXPECT_EQ(zsInvalidParams, Send(0, 0, CM_CT_TRANSFER, "secondary_call=1 join=0 rerouteing=0"));
    EXPECT_TRUE(WaitIsdnLog("Values for \"rerouteing\" and \"join\" are both false \"secondary_call=1 join=0 "
                            "rerouteing=0\".",
                            log));
    EXPECT_EQ(zsInvalidParams, Send(0, 0, CM_CT_TRANSFER, "join=1"));
    EXPECT_EQ(zsInvalidState, Send(0, 0, CM_CT_TRANSFER, "secondary_call=2"));
    const size_t events = EventMark();
    const size_t mark = TraceMark();
    log = IsdnLog().size();
    ASSERT_EQ(0, Send(0, 0, CM_CT_TRANSFER, c.params));
    if (c.rerouting) {
      EXPECT_TRUE(WaitIsdnLog("Invoke to service with opcode=7 not handled", log)) << IsdnLog().substr(log);
    }
    const Event done = WaitFrom(events, 0, 0, EV_CT_TRANSFER_SUCCESS);
    ASSERT_EQ(EV_CT_TRANSFER_SUCCESS, done.code) << IsdnLog().substr(log);
    EXPECT_EQ(0, done.addInfo);
    // Board 1 reads the complete on both calls: the primary's end, board 0's
    // number text of the other call.
    EXPECT_TRUE(WaitIsdnLog("Received: ctComplete.inv(endDesignation[0],redirectionNumber[", log))
        << IsdnLog().substr(log);
    EXPECT_TRUE(WaitIsdnLog("Received: ctComplete.inv(endDesignation[1],redirectionNumber[", log));
    // Each channel hears the other: track 0 of channel 0's mixer takes
    // channel (05) 1, and channel 1's takes 0.
    EXPECT_TRUE(WaitMessages(mark, 0, 'B', true, "3F 00 00 00 05 01")) << Debug();
    EXPECT_TRUE(WaitMessages(mark, 0, 'B', true, "3F 00 01 00 05 00"));
    // Board 1 hangs up the secondary call: the primary goes with 16.
    const size_t cleared = EventMark();
    const size_t unlinked = TraceMark();
    ASSERT_EQ(0, Send(1, far1, CM_DISCONNECT));
    const Event dropped = WaitFrom(cleared, 0, 0, EV_DISCONNECT);
    EXPECT_EQ(EV_DISCONNECT, dropped.code);
    EXPECT_EQ(16, dropped.addInfo);
    Send(0, 0, CM_DISCONNECT);
    Send(0, 1, CM_DISCONNECT);
    EXPECT_EQ(EV_CHANNEL_FREE, WaitFrom(cleared, 0, 0, EV_CHANNEL_FREE).code);
    EXPECT_EQ(EV_CHANNEL_FREE, WaitFrom(cleared, 0, 1, EV_CHANNEL_FREE).code);
    EXPECT_EQ(EV_CHANNEL_FREE, WaitFrom(cleared, 1, far0, EV_CHANNEL_FREE).code);
    EXPECT_EQ(EV_CHANNEL_FREE, WaitFrom(cleared, 1, far1, EV_CHANNEL_FREE).code);
    // Released, each channel's track 0 goes back to the generator (09).
    EXPECT_TRUE(WaitMessages(unlinked, 0, 'B', true, "3F 00 00 00 09"));
    EXPECT_TRUE(WaitMessages(unlinked, 0, 'B', true, "3F 00 01 00 09"));
  }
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

#ifdef TARVO_TEST_LIBPRI
// libpri at the far end of each board's link 0 through the emulator's
// outside links: board 0 (the user side) faces libpri's network side,
// board 1 (the network side) libpri's user side.
class IsdnLibpri : public IsdnCall {
 protected:
  void TearDown() override {
    q9rStop();
    mPri[0].reset();
    mPri[1].reset();
    IsdnCall::TearDown();
  }
  static int Connect(const std::string& path) {
    const int fd = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    sockaddr_un addr = {};
    addr.sun_family = AF_UNIX;
    snprintf(addr.sun_path, sizeof addr.sun_path, "%s", RootPath(path).c_str());
    if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
      close(fd);
      return -1;
    }
    return fd;
  }
  // The boards with libpri (of that switch type) on their links, the
  // channels free and both stacks' restarts acknowledged; board0: lines
  // added to board 0's [Link0].
  // more: lines added to the emulator's configuration after the externs.
  bool UpOnLibpri(int switchType = PRI_SWITCH_EUROISDN_E1, const std::string& board0 = "",
                  const std::string& more = "") {
    std::string config = WithoutMedia(ReadFile(Example("two-e1-isdn.conf")));
    config.erase(config.find("cable = 0:0 1:0\n"), 16);
    config += "extern = 0:0 /dev/tarvo/pri-network.sock\nextern = 1:0 /dev/tarvo/pri-user.sock\n" + more;
    for (int serial : {4721, 4722}) {
      std::string text = ReadFile(Example(std::to_string(serial) + ".zsw"));
      if (serial == 4721) text.insert(text.find("[Link0]\n") + 8, board0);
      BoardFile(serial, text);
    }
    if (!StartEmulator(config)) return false;
    const char* paths[] = {"/dev/tarvo/pri-network.sock", "/dev/tarvo/pri-user.sock"};
    for (int side = 0; side < 2; ++side) {
      const int fd = Connect(paths[side]);
      EXPECT_GE(fd, 0) << paths[side];
      if (fd < 0) return false;
      mPri[side].reset(new isdn_test::PriPeer(isdn_test::PriPeer::Connected{fd}, side == 0, switchType,
                                              switchType == PRI_SWITCH_QSIG ? PRI_DEBUG_APDU : 0));
    }
    const size_t events = EventMark();
    const size_t log = IsdnLog().size();
    EXPECT_EQ("", Start(config));
    if (!AllChannels(events, EV_CHANNEL_FREE, 0)) return false;
    // libpri's first SABME went out before the link was up; its repetition
    // resets the data link (our RESTARTs with it) unless it came first.
    for (int nai = 0; nai < 2; ++nai) {
      const std::string n = "|N" + std::to_string(nai);
      // libpri acknowledges with the channel marked exclusive (a9).
      const std::string restarted = n + " K-1| <- Q931 MSG [crv=0] REST ACK\n\t\tchannel id: [18] 3:a9 83 9f";
      const std::string reset = n + "| <- LAPD MSG SABME";
      auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(kWaitMs);
      for (;;) {
        const std::string text = IsdnLog();
        if (text.find(restarted, log) != std::string::npos || text.find(reset, log) != std::string::npos) break;
        if (std::chrono::steady_clock::now() > until) {
          ADD_FAILURE() << "link " << nai << " not settled:\n" << text.substr(log);
          return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      }
    }
    return true;
  }
  // Runs fn on libpri side's pump thread.
  void Pri(int side, const std::function<void(struct pri*)>& fn) { mPri[side]->Run(fn); }
  // A reverse-charge SETUP from libpri's network side, refused at once by
  // board 0's collect-call blocking (lines of its [Link0]): the cause libpri
  // sees.
  int CollectCallCause(const std::string& lines) {
    if (!UpOnLibpri(PRI_SWITCH_EUROISDN_E1, "AutoBlockCollectCall=true\n" + lines)) return -1;
    isdn_test::PriPeer& network = *mPri[0];
    const size_t mark = network.Mark();
    const size_t events = EventMark();
    q931_call* call = nullptr;
    Pri(0, [&](struct pri* p) {
      call = pri_new_call(p);
      struct pri_sr* sr = pri_sr_new();
      pri_sr_set_channel(sr, 4, 1, 0);
      pri_sr_set_bearer(sr, PRI_TRANS_CAP_SPEECH, PRI_LAYER_1_ALAW);
      pri_sr_set_called(sr, const_cast<char*>("1234"), PRI_NATIONAL_ISDN, 1);
      pri_sr_set_caller(sr, const_cast<char*>("5678"), nullptr, PRI_NATIONAL_ISDN, PRES_ALLOWED_USER_NUMBER_NOT_SCREENED);
      pri_sr_set_reversecharge(sr, PRI_REVERSECHARGE_REQUESTED);
      pri_setup(p, call, sr);
      pri_sr_free(sr);
    });
    const Event incoming = WaitFrom(events, 0, kAny, EV_NEW_CALL);
    EXPECT_EQ(EV_NEW_CALL, incoming.code);
    EXPECT_NE(std::string::npos, incoming.params.find("isdn_reverse_charge=\"TRUE\" ")) << incoming.params;
    isdn_test::PriEvent refused;
    if (!network.WaitEvent(PRI_EVENT_HANGUP_REQ, kWaitMs, &refused, mark)) return -1;
    Pri(0, [&](struct pri* p) { pri_hangup(p, refused.call, refused.cause); });
    EXPECT_EQ(EV_CHANNEL_FREE, WaitFrom(events, 0, incoming.object, EV_CHANNEL_FREE).code);
    return refused.cause;
  }
  std::unique_ptr<isdn_test::PriPeer> mPri[2];
};

// Calls both ways: numbers, types, plans and presentation as each side
// shows them; answered and hung up from either end.
TEST_F(IsdnLibpri, CallsBothWays) {
  ASSERT_TRUE(UpOnLibpri());
  isdn_test::PriPeer& network = *mPri[0];
  isdn_test::PriPeer& user = *mPri[1];
  // One peer at a time: a second one is closed at once.
  const int second = Connect("/dev/tarvo/pri-network.sock");
  ASSERT_GE(second, 0);
  pollfd closed = {second, POLLIN, 0};
  EXPECT_EQ(1, poll(&closed, 1, kWaitMs));
  char byte;
  EXPECT_EQ(0, recv(second, &byte, 1, MSG_DONTWAIT));
  close(second);

  // Board 0 calls libpri's network side, which answers; board 0 hangs up.
  size_t mark = network.Mark();
  size_t events = EventMark();
  ASSERT_EQ(0, Send(0, 2, CM_MAKE_CALL,
                    "dest_addr=4321 orig_addr=8765 isdn_orig_type_of_number=32 isdn_orig_numbering_plan=1 "
                    "isdn_orig_presentation=1"));
  isdn_test::PriEvent ring;
  ASSERT_TRUE(network.WaitEvent(PRI_EVENT_RING, kWaitMs, &ring, mark));
  EXPECT_EQ("4321", ring.called);
  EXPECT_EQ("8765", ring.calling);
  EXPECT_EQ(PRI_NATIONAL_ISDN, ring.callingPlan);
  EXPECT_EQ(PRES_PROHIB_USER_NUMBER_NOT_SCREENED, ring.callingPres);
  EXPECT_EQ(3, ring.channel);  // board 0's channel 2 is timeslot 3
  Pri(0, [&](struct pri* p) {
    pri_proceeding(p, ring.call, ring.channel, 0);
    pri_acknowledge(p, ring.call, ring.channel, 1);
  });
  EXPECT_EQ(EV_CALL_SUCCESS, WaitFrom(events, 0, 2, EV_CALL_SUCCESS).code);
  Pri(0, [&](struct pri* p) { pri_answer(p, ring.call, ring.channel, 0); });
  EXPECT_EQ(EV_CONNECT, WaitFrom(events, 0, 2, EV_CONNECT).code);
  mark = network.Mark();
  EXPECT_EQ(0, Send(0, 2, CM_DISCONNECT));
  isdn_test::PriEvent hang;
  ASSERT_TRUE(network.WaitEvent(PRI_EVENT_HANGUP_REQ, kWaitMs, &hang, mark));
  EXPECT_EQ(16, hang.cause);
  Pri(0, [&](struct pri* p) { pri_hangup(p, hang.call, 16); });
  EXPECT_EQ(EV_CHANNEL_FREE, WaitFrom(events, 0, 2, EV_CHANNEL_FREE).code);

  // libpri's user side calls board 1, which answers; libpri hangs up.
  mark = user.Mark();
  events = EventMark();
  q931_call* call = nullptr;
  Pri(1, [&](struct pri* p) {
    call = pri_new_call(p);
    struct pri_sr* sr = pri_sr_new();
    pri_sr_set_channel(sr, 5, 1, 0);
    pri_sr_set_bearer(sr, PRI_TRANS_CAP_SPEECH, PRI_LAYER_1_ALAW);
    pri_sr_set_called(sr, const_cast<char*>("1234"), PRI_NATIONAL_ISDN, 1);
    pri_sr_set_caller(sr, const_cast<char*>("5678"), nullptr, PRI_NATIONAL_ISDN,
                      PRES_ALLOWED_USER_NUMBER_NOT_SCREENED);
    pri_setup(p, call, sr);
    pri_sr_free(sr);
  });
  const Event incoming = WaitFrom(events, 1, kAny, EV_NEW_CALL);
  ASSERT_EQ(EV_NEW_CALL, incoming.code);
  EXPECT_EQ("dest_addr=\"1234\" orig_addr=\"5678\" isdn_orig_type_of_number=\"32\" isdn_orig_numbering_plan=\"1\" "
            "isdn_dest_type_of_number=\"32\" isdn_dest_numbering_plan=\"1\" isdn_orig_presentation=\"0\" "
            "isdn_orig_screening=\"0\" ",
            incoming.params);
  EXPECT_EQ(0, Send(1, incoming.object, CM_RINGBACK));
  EXPECT_TRUE(user.WaitEvent(PRI_EVENT_RINGING, kWaitMs, nullptr, mark));
  EXPECT_EQ(0, Send(1, incoming.object, CM_CONNECT));
  EXPECT_TRUE(user.WaitEvent(PRI_EVENT_ANSWER, kWaitMs, nullptr, mark));
  Pri(1, [&](struct pri* p) { pri_hangup(p, call, 16); });
  const Event gone = WaitFrom(events, 1, incoming.object, EV_DISCONNECT);
  EXPECT_EQ(EV_DISCONNECT, gone.code);
  EXPECT_EQ(16, gone.addInfo);
  EXPECT_EQ(EV_CHANNEL_FREE, WaitFrom(events, 1, incoming.object, EV_CHANNEL_FREE).code);
}

// A passive recorder on the link facing libpri: its link 0 hears board 0,
// its link 1 what libpri sends (tap = 2 0:0 extern). It sees libpri's
// SETUP on link 1 (the call's direction), board 0's answer with the
// B-channel index, and libpri's clearing.
TEST_F(IsdnLibpri, RecorderTapsTheOutsidePeer) {
  BoardFile(4723, "[Geral]\n[Link0]\nSinalizacao=RDSI Passivo\nHabilitaLinkComoRefer=true\n"
                  "PrefixoCentralPublica=@\nCRC4=false\n");
  ASSERT_TRUE(UpOnLibpri(PRI_SWITCH_EUROISDN_E1, "",
                         "tap = 2 0:0 extern\n[board]\nnode = zpex8311 1\nbus = 4\nslot = 0\ndevice = 0x86E1\n"
                         "chip = 8311\nserial = 4723\nyear = 26\ntype = 3\nsubtype = 1\nboard_version = 3\n"
                         "channels = 30 30\nregister = 0x18 0x00004000\nregister = 0x00 0xFFFE0000\n"
                         "register = 0x04 0x00000000\nregister = 0x6C 0x00000000\ndsps = 1 1\nmedia = none\n"));
  ASSERT_EQ(zdtPR, q9rGetDeviceType(2));
  auto onRecorder = [](size_t mark, int code) {
    return Received().WaitFor([=](const Event& e) { return e.device == 2 && e.code == code; }, kWaitMs, mark);
  };
  const size_t events = EventMark();
  q931_call* call = nullptr;
  Pri(0, [&](struct pri* p) {
    call = pri_new_call(p);
    struct pri_sr* sr = pri_sr_new();
    pri_sr_set_channel(sr, 4, 1, 0);
    pri_sr_set_bearer(sr, PRI_TRANS_CAP_SPEECH, PRI_LAYER_1_ALAW);
    pri_sr_set_called(sr, const_cast<char*>("1234"), PRI_UNKNOWN, 1);
    pri_sr_set_caller(sr, const_cast<char*>("5678"), nullptr, PRI_UNKNOWN, PRES_ALLOWED_USER_NUMBER_NOT_SCREENED);
    pri_setup(p, call, sr);
    pri_sr_free(sr);
  });
  const Event incoming = WaitFrom(events, 0, kAny, EV_NEW_CALL);
  ASSERT_EQ(EV_NEW_CALL, incoming.code);
  // A passive link reports the call once it is answered.
  EXPECT_EQ(0, Send(0, incoming.object, CM_CONNECT));
  const Event seen = onRecorder(events, EV_NEW_CALL);
  ASSERT_EQ(EV_NEW_CALL, seen.code) << IsdnLog();
  EXPECT_EQ(1, seen.objectInfo);
  EXPECT_EQ(0u, seen.params.find("dest_addr=\"1234\" orig_addr=\"5678\" ")) << seen.params;
  const Event connect = onRecorder(events, EV_CONNECT);
  ASSERT_EQ(EV_CONNECT, connect.code);
  EXPECT_EQ(3, connect.addInfo);  // timeslot 4
  Pri(0, [&](struct pri* p) { pri_hangup(p, call, 16); });
  EXPECT_EQ(EV_CHANNEL_FREE, WaitFrom(events, 0, incoming.object, EV_CHANNEL_FREE).code);
  EXPECT_EQ(EV_CHANNEL_FREE, onRecorder(events, EV_CHANNEL_FREE).code);
}

// libpri proceeds, then hangs up with 17 before answering: the caller gets
// EV_CALL_FAIL (17), on either side.
TEST_F(IsdnLibpri, BusyBeforeAnswer) {
  ASSERT_TRUE(UpOnLibpri());
  for (int board = 0; board < 2; ++board) {
    SCOPED_TRACE(board);
    isdn_test::PriPeer& far = *mPri[board];
    const size_t mark = far.Mark();
    const size_t events = EventMark();
    ASSERT_EQ(0, Send(board, 7, CM_MAKE_CALL, kCall));
    isdn_test::PriEvent ring;
    ASSERT_TRUE(far.WaitEvent(PRI_EVENT_RING, kWaitMs, &ring, mark));
    Pri(board, [&](struct pri* p) {
      pri_proceeding(p, ring.call, ring.channel, 0);
      pri_hangup(p, ring.call, 17);
    });
    const Event fail = WaitFrom(events, board, 7, EV_CALL_FAIL);
    EXPECT_EQ(EV_CALL_FAIL, fail.code);
    EXPECT_EQ(17, fail.addInfo);
    EXPECT_EQ(EV_CHANNEL_FREE, WaitFrom(events, board, 7, EV_CHANNEL_FREE).code);
  }
}

// "Out of service" refuses with its own cause.
TEST_F(IsdnLibpri, CollectCallRefusedOutOfService) {
  EXPECT_EQ(27, CollectCallCause("BlockCollectCallResponse=Out of service\n"));
}

// Without a configured response the refusal is "busy".
TEST_F(IsdnLibpri, CollectCallRefusedBusyByDefault) { EXPECT_EQ(17, CollectCallCause("")); }

// libpri as a QSIG peer. Our join of two calls to it reaches it as
// connected-line updates with our numbers, and its clearing of one drops
// the other; its bridge of two calls to us sends ctComplete on both; our
// ssctInitiate, unanswered, ends in EV_SS_TRANSFER_FAIL (6) at SSCTt1.
TEST_F(IsdnLibpri, QsigTransfers) {
  ASSERT_TRUE(UpOnLibpri(PRI_SWITCH_QSIG, "SSCTt1=1000\n"));
  isdn_test::PriPeer& network = *mPri[0];
  isdn_test::PriPeer& user = *mPri[1];
  // Board 0 calls 1001 on channel 0, 2002 on 1 and 3003 on 2; libpri
  // answers each.
  q931_call* calls[3] = {};
  const char* numbers[] = {"1001", "2002", "3003"};
  for (int channel = 0; channel < 3; ++channel) {
    const size_t mark = network.Mark();
    const size_t events = EventMark();
    const std::string params = std::string("dest_addr=") + numbers[channel] + " orig_addr=5678";
    ASSERT_EQ(0, Send(0, channel, CM_MAKE_CALL, params.c_str()));
    isdn_test::PriEvent ring;
    ASSERT_TRUE(network.WaitEvent(PRI_EVENT_RING, kWaitMs, &ring, mark));
    Pri(0, [&](struct pri* p) {
      pri_proceeding(p, ring.call, ring.channel, 0);
      pri_answer(p, ring.call, ring.channel, 0);
    });
    ASSERT_EQ(EV_CONNECT, WaitFrom(events, 0, channel, EV_CONNECT).code);
    calls[channel] = ring.call;
  }

  size_t mark = network.Mark();
  size_t events = EventMark();
  ASSERT_EQ(0, Send(0, 0, CM_CT_TRANSFER, "secondary_call=1 join=1 rerouteing=0"));
  const Event done = WaitFrom(events, 0, 0, EV_CT_TRANSFER_SUCCESS);
  EXPECT_EQ(EV_CT_TRANSFER_SUCCESS, done.code);
  EXPECT_EQ(0, done.addInfo);
  // Each call learns the other's number.
  std::map<q931_call*, std::vector<std::string>> connected;
  for (auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(kWaitMs);
       connected.size() < 2 && std::chrono::steady_clock::now() < until;
       std::this_thread::sleep_for(std::chrono::milliseconds(20))) {
    connected.clear();
    for (const isdn_test::PriEvent& e : network.EventsOf(PRI_EVENT_FACILITY, mark))
      if (!e.connected.empty()) connected[e.call] = e.connected;
  }
  EXPECT_EQ(std::vector<std::string>{"2002"}, connected[calls[0]]) << isdn_test::PriMessages();
  EXPECT_EQ(std::vector<std::string>{"1001"}, connected[calls[1]]);
  events = EventMark();
  mark = network.Mark();
  Pri(0, [&](struct pri* p) { pri_hangup(p, calls[1], 16); });
  const Event dropped = WaitFrom(events, 0, 0, EV_DISCONNECT);
  EXPECT_EQ(EV_DISCONNECT, dropped.code);
  EXPECT_EQ(16, dropped.addInfo);
  isdn_test::PriEvent hangup;
  EXPECT_TRUE(network.WaitEvent(PRI_EVENT_HANGUP_REQ, kWaitMs, &hangup, mark));
  EXPECT_EQ(calls[0], hangup.call);
  EXPECT_EQ(16, hangup.cause);
  Pri(0, [&](struct pri* p) { pri_hangup(p, calls[0], 16); });
  Send(0, 0, CM_DISCONNECT);
  Send(0, 1, CM_DISCONNECT);
  EXPECT_EQ(EV_CHANNEL_FREE, WaitFrom(events, 0, 0, EV_CHANNEL_FREE).code);
  EXPECT_EQ(EV_CHANNEL_FREE, WaitFrom(events, 0, 1, EV_CHANNEL_FREE).code);

  // libpri's user side calls board 1 twice, board 1 answers, libpri
  // bridges the two calls (its callStatus: alerting).
  q931_call* legs[2] = {};
  for (int i = 0; i < 2; ++i) {
    const size_t from = user.Mark();
    events = EventMark();
    Pri(1, [&](struct pri* p) {
      legs[i] = pri_new_call(p);
      struct pri_sr* sr = pri_sr_new();
      pri_sr_set_channel(sr, 5 + i, 1, 0);
      pri_sr_set_bearer(sr, PRI_TRANS_CAP_SPEECH, PRI_LAYER_1_ALAW);
      pri_sr_set_called(sr, const_cast<char*>(i ? "4002" : "4001"), PRI_UNKNOWN, 1);
      pri_sr_set_caller(sr, const_cast<char*>("5678"), nullptr, PRI_UNKNOWN, PRES_ALLOWED_USER_NUMBER_NOT_SCREENED);
      pri_setup(p, legs[i], sr);
      pri_sr_free(sr);
    });
    const Event incoming = WaitFrom(events, 1, kAny, EV_NEW_CALL);
    ASSERT_EQ(EV_NEW_CALL, incoming.code);
    EXPECT_EQ(0, Send(1, incoming.object, CM_CONNECT));
    ASSERT_TRUE(user.WaitEvent(PRI_EVENT_ANSWER, kWaitMs, nullptr, from));
  }
  size_t log = IsdnLog().size();
  int bridged = -1;
  Pri(1, [&](struct pri*) { bridged = pri_channel_bridge(legs[0], legs[1]); });
  EXPECT_EQ(0, bridged);
  EXPECT_TRUE(WaitIsdnLog("Received: ctComplete.inv(endDesignation[0],redirectionNumber[],callStatus[1])", log))
      << IsdnLog().substr(log);
  EXPECT_TRUE(WaitIsdnLog("Received: ctComplete.inv(endDesignation[1],redirectionNumber[],callStatus[1])", log));
  EXPECT_EQ(std::string::npos, IsdnLog().find("Can't decode", log)) << IsdnLog().substr(log);

  // Board 0 asks libpri to transfer the call on channel 2 to 200.
  events = EventMark();
  log = IsdnLog().size();
  ASSERT_EQ(0, Send(0, 2, CM_SS_TRANSFER, "transferred_to=200 await_connect=1"));
  EXPECT_TRUE(WaitIsdnLog(" FACILITY\n\t\tfacility: [1c] 38:9f aa 06 80 01 00 82 01 00 a1 1b ", log));
  const Event failed = WaitFrom(events, 0, 2, EV_SS_TRANSFER_FAIL);
  EXPECT_EQ(EV_SS_TRANSFER_FAIL, failed.code) << IsdnLog().substr(log);
  EXPECT_EQ(6, failed.addInfo);
}
#endif

}  // namespace
}  // namespace e1_e2e
