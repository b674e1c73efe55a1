// Faxes across the cable of two emulated E1 boards served by zboard-emu:
// board 0 sends TIFF files on an answered R2 call, board 1 receives them;
// the modem's command results and events on the way.
#include "EmuBoards.h"

#include <sys/stat.h>

#include <algorithm>

#include "FaxPeers.h"

namespace fax_call {
using namespace tarvo_test;
using namespace fax_test;
namespace {

using audio_test::Path;

class FaxCall : public EmuBoards {
 protected:
  void SetUp() override {
    EmuBoards::SetUp();
    ASSERT_EQ("", Start());
    ASSERT_TRUE(LinksUp());
  }
  static Event Wait(int device, int channel, int code, size_t from = 0, int ms = kWaitMs) {
    return Received().WaitFor(
        [=](const Event& e) { return e.device == device && e.object == channel && e.code == code; }, ms, from);
  }
  static std::vector<Event> Of(int device, int channel, int code, size_t from = 0) {
    std::vector<Event> out;
    std::vector<Event> all = Received().All();
    for (size_t i = from; i < all.size(); ++i)
      if (all[i].device == device && all[i].object == channel && all[i].code == code) out.push_back(all[i]);
    return out;
  }
  // An answered R2 call from board 0 to board 1 on a timeslot.
  void Answer(int channel) {
    ASSERT_EQ(0, Send(0, channel, CM_MAKE_CALL, "dest_addr=1234 orig_addr=5678 r2_categ_a=1"));
    ASSERT_EQ(EV_NEW_CALL, Wait(1, channel, EV_NEW_CALL).code);
    ASSERT_EQ(0, Send(1, channel, CM_CONNECT));
    ASSERT_EQ(EV_CONNECT, Wait(1, channel, EV_CONNECT).code);
    ASSERT_EQ(EV_CONNECT, Wait(0, channel, EV_CONNECT).code);
  }
  // The emulator's terminal's result once its call ended.
  std::string TerminalResult(int channel) {
    const std::string command = "media_fax_result zpci9030_0 " + std::to_string(channel);
    std::string r = Control(command);
    for (auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(kWaitMs);
         r == "ok running" && std::chrono::steady_clock::now() < until; r = Control(command))
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    return r;
  }
  static bool Exists(const std::string& path) {
    struct stat st;
    return lstat(path.c_str(), &st) == 0;
  }
};

// Two files, the second marked last, from board 0 to board 1.
TEST_F(FaxCall, FilesCrossTheCable) {
  const std::string first = LibtiffPages(Path("one.tif"), {1728, 1704}, 120);
  const std::string second = PbmPage(Path("two.tif"), 1728, 100, "g4", 5);
  const std::string received = Path("rx.tif");
  Answer(1);
  const size_t trace = TraceMark();
  const size_t mark = Received().Mark();
  // The far identification carries a quote that must not reach the event text.
  ASSERT_EQ(0, Send(1, 1, CM_START_FAX_RX, ("filename=" + received + " orig_addr='76\"54321'").c_str()));
  ASSERT_EQ(0, Send(0, 1, CM_START_FAX_TX, "orig_addr=5551234 rate=9600"));
  ASSERT_EQ(0, Send(0, 1, CM_ADD_FAX_FILE, ("filename=" + first).c_str()));
  ASSERT_EQ(0, Send(0, 1, CM_ADD_FAX_FILE, ("filename=" + second + " last=true").c_str()));
  EXPECT_EQ(7, Send(0, 1, CM_ADD_FAX_FILE, ("filename=" + second).c_str()));
  EXPECT_TRUE(WaitMessages(trace, 0, 'B', true, "3F 03 01 00 0A 01"));
  EXPECT_TRUE(WaitMessages(trace, 0, 'B', true, "3F 03 01 01 09 0F"));

  const Event rxFree = Wait(1, 1, EV_FAX_CHANNEL_FREE, mark, 4 * kWaitMs);
  ASSERT_EQ(EV_FAX_CHANNEL_FREE, rxFree.code);
  EXPECT_EQ(7, rxFree.addInfo);
  EXPECT_EQ(0, rxFree.objectInfo);
  const Event txFree = Wait(0, 1, EV_FAX_CHANNEL_FREE, mark);
  ASSERT_EQ(EV_FAX_CHANNEL_FREE, txFree.code);
  EXPECT_EQ(0, txFree.addInfo);
  // The sender's channel is free 2 s after its call ended, about when the
  // receiver's ended (2.4 s after the receiver's on a quiet machine; a
  // receiver late on a loaded one shortens it). Freed at once would be
  // under 0.5 s.
  const double wait = std::chrono::duration<double>(txFree.at - rxFree.at).count();
  EXPECT_GT(wait, 1.0);
  EXPECT_LT(wait, 3.5);
  EXPECT_TRUE(WaitMessages(trace, 0, 'B', true, "3F 03 01 00 05 01"));
  EXPECT_TRUE(WaitMessages(trace, 0, 'B', true, "3F 03 01 01 00 01"));

  const std::vector<Event> rxInfo = Of(1, 1, EV_FAX_REMOTE_INFO, mark), txInfo = Of(0, 1, EV_FAX_REMOTE_INFO, mark);
  ASSERT_FALSE(rxInfo.empty());
  EXPECT_EQ("orig_addr=\"5551234\"", rxInfo[0].params);
  ASSERT_FALSE(txInfo.empty());
  EXPECT_EQ("orig_addr=\"7654321\"", txInfo[0].params);
  EXPECT_EQ(3u, Of(0, 1, EV_FAX_PAGE_CONFIRMATION, mark).size());
  const std::vector<Event> sent = Of(0, 1, EV_FAX_FILE_SENT, mark);
  ASSERT_EQ(2u, sent.size());
  EXPECT_EQ("filename=\"" + first + "\"", sent[0].params);
  EXPECT_EQ("filename=\"" + second + "\"", sent[1].params);
  EXPECT_TRUE(Of(0, 1, EV_FAX_FILE_FAIL, mark).empty());
  EXPECT_FALSE(Exists(first + ".0000.0001"));

  EXPECT_EQ(3, fax_test::Count(TiffInfo(received), "Image Width:"));
  const std::vector<PageRows> pages = ReadPages(received), one = ReadPages(first), two = ReadPages(second);
  ASSERT_EQ(3u, pages.size());
  EXPECT_EQ(one[0].rows, pages[0].rows);
  ASSERT_EQ(120u, pages[1].rows.size());
  for (size_t y = 0; y < 120; ++y)
    EXPECT_EQ(one[1].rows[y], Row(pages[1].rows[y].begin(), pages[1].rows[y].begin() + 213)) << y;
  EXPECT_EQ(two[0].rows, pages[2].rows);
}

// "fax.cfg" with Header true and no HeaderText: a header with a blank text.
class FaxCallHeader : public FaxCall {
 protected:
  void SetUp() override {
    WriteFile(ConfigDir() + "fax.cfg", "Header=true\n");
    FaxCall::SetUp();
  }
};

TEST_F(FaxCallHeader, PagesCarryASingleBlankHeader) {
  const std::string page = LibtiffPages(Path("h.tif"), {1728}, 40);
  const std::string received = Path("hrx.tif");
  Answer(4);
  const size_t mark = Received().Mark();
  ASSERT_EQ(0, Send(1, 4, CM_START_FAX_RX, ("filename=" + received).c_str()));
  ASSERT_EQ(0, Send(0, 4, CM_START_FAX_TX, "orig_addr=5551234"));
  ASSERT_EQ(0, Send(0, 4, CM_ADD_FAX_FILE, ("filename=" + page + " last=true").c_str()));
  ASSERT_EQ(7, Wait(1, 4, EV_FAX_CHANNEL_FREE, mark, 4 * kWaitMs).addInfo);
  const std::vector<PageRows> pages = ReadPages(received), sent = ReadPages(page);
  ASSERT_EQ(1u, pages.size());
  ASSERT_GT(pages[0].rows.size(), sent[0].rows.size());
  const size_t header = pages[0].rows.size() - sent[0].rows.size();
  // The engine draws 16 pixels a character: date and time in characters
  // 0-23, the header text in 24-73, then the identification.
  bool drawn = false;
  for (size_t y = 0; y < header; ++y) {
    const Row& r = pages[0].rows[y];
    drawn |= std::any_of(r.begin(), r.begin() + 48, [](uint8_t b) { return b != 0; });
    EXPECT_TRUE(std::all_of(r.begin() + 48, r.begin() + 148, [](uint8_t b) { return b == 0; })) << y;
  }
  EXPECT_TRUE(drawn);
  EXPECT_EQ(sent[0].rows, std::vector<Row>(pages[0].rows.begin() + static_cast<long>(header), pages[0].rows.end()));
}

// Command results and the stop paths without a far terminal.
TEST_F(FaxCall, CommandsAndStops) {
  const std::string page = PbmPage(Path("p.tif"), 1728, 40);
  tarvo_test::WriteFile(Path("bad.tif"), "not a tiff");
  Answer(2);
  struct Case {
    int command;
    std::string params;
    int result;
  } cases[] = {
      {CM_ADD_FAX_FILE, "filename=" + page, 7},
      {CM_START_FAX_TX, "rate=14400", 5},
      {CM_ADD_FAX_PAGE_BREAK, "", 12},
      {CM_START_FAX_RX, "orig_addr=1", 5},
      {CM_START_FAX_TX, "rate=4800", 0},
      {CM_START_FAX_TX, "", 3},
      {CM_ADD_FAX_FILE, "last=true", 5},
  };
  for (const Case& c : cases)
    EXPECT_EQ(c.result, Send(0, 2, c.command, c.params.empty() ? nullptr : c.params.c_str())) << c.command << " " << c.params;
  // An unconvertible first file.
  size_t mark = Received().Mark();
  EXPECT_EQ(1, Send(0, 2, CM_ADD_FAX_FILE, ("filename=" + Path("bad.tif")).c_str()));
  Event fail = Wait(0, 2, EV_FAX_FILE_FAIL, mark);
  EXPECT_EQ(3, fail.addInfo);
  EXPECT_EQ("filename=\"" + Path("bad.tif") + "\"", fail.params);
  EXPECT_EQ(5, Wait(0, 2, EV_FAX_CHANNEL_FREE, mark).addInfo);
  // Stopped with two files pending.
  mark = Received().Mark();
  ASSERT_EQ(0, Send(0, 2, CM_START_FAX_TX, "orig_addr=1"));
  ASSERT_EQ(0, Send(0, 2, CM_ADD_FAX_FILE, ("filename=" + page).c_str()));
  ASSERT_EQ(0, Send(0, 2, CM_ADD_FAX_FILE, ("filename=" + page + "2").c_str()));
  ASSERT_EQ(0, Send(0, 2, CM_ADD_FAX_FILE, ("filename=" + page + "3 last=true").c_str()));
  ASSERT_EQ(0, Send(0, 2, CM_STOP_FAX_TX));
  EXPECT_EQ(1, Wait(0, 2, EV_FAX_CHANNEL_FREE, mark).addInfo);
  const std::vector<Event> cleared = Of(0, 2, EV_FAX_FILE_FAIL, mark);
  ASSERT_EQ(2u, cleared.size());
  EXPECT_EQ(2, cleared[0].addInfo);
  EXPECT_EQ("filename=\"" + page + "2\"", cleared[0].params);
  EXPECT_EQ("filename=\"" + page + "3\"", cleared[1].params);
  EXPECT_FALSE(Exists(page + ".0000.0002"));
  // A line release on an idle modem: no event.
  mark = Received().Mark();
  ASSERT_EQ(0, Send(0, 2, CM_DISCONNECT));
  ASSERT_EQ(EV_CHANNEL_FREE, Wait(0, 2, EV_CHANNEL_FREE, mark).code);
  EXPECT_TRUE(Of(0, 2, EV_FAX_CHANNEL_FREE, mark).empty());
}

// A file not marked last: the time-out once it is sent, then the line
// released during the 2-second wait gives the channel free at once.
TEST_F(FaxCall, TimeoutThenReleaseDuringTheWait) {
  const std::string page = PbmPage(Path("t.tif"), 1728, 60);
  Answer(3);
  const size_t mark = Received().Mark();
  const size_t trace = TraceMark();
  ASSERT_EQ(0, Send(1, 3, CM_START_FAX_RX, ("filename=" + Path("trx.tif")).c_str()));
  ASSERT_EQ(0, Send(0, 3, CM_START_FAX_TX, "orig_addr=5551234"));
  ASSERT_EQ(0, Send(0, 3, CM_ADD_FAX_FILE, ("filename=" + page).c_str()));
  ASSERT_EQ(EV_FAX_TX_TIMEOUT, Wait(0, 3, EV_FAX_TX_TIMEOUT, mark, 2 * kWaitMs).code);
  EXPECT_EQ(7, Send(0, 3, CM_ADD_FAX_FILE, ("filename=" + page).c_str()));
  ASSERT_EQ(EV_FAX_CHANNEL_FREE, Wait(1, 3, EV_FAX_CHANNEL_FREE, mark).code);
  // Board 0's call has ended (its mixer unmuted): release before its timer.
  ASSERT_EQ(EV_FAX_FILE_SENT, Wait(0, 3, EV_FAX_FILE_SENT, mark).code);
  ASSERT_TRUE(WaitMessages(trace, 0, 'B', true, "3F 03 03 00 05 03"));
  const size_t release = Received().Mark();
  ASSERT_EQ(0, Send(0, 3, CM_DISCONNECT));
  const Event free = Wait(0, 3, EV_FAX_CHANNEL_FREE, mark);
  EXPECT_EQ(0, free.addInfo);
  ASSERT_EQ(EV_CHANNEL_FREE, Wait(0, 3, EV_CHANNEL_FREE, release).code);
  EXPECT_EQ(1u, Of(0, 3, EV_FAX_CHANNEL_FREE, mark).size());
  EXPECT_EQ(1u, ReadPages(Path("trx.tif")).size());
}


// Against the emulator's spandsp terminal on board 0's lines: sending at
// 4800 bit/s, and receiving.
TEST_F(FaxCall, AgainstTheEmulatorsTerminal) {
  const std::string page = LibtiffPages(Path("e.tif"), {1728}, 80);
  const std::string atTerminal = Path("terminal.tif"), received = Path("erx.tif");
  size_t mark = Received().Mark();
  ASSERT_EQ("ok", Control("media_fax zpci9030_0 5 receive " + atTerminal + " 7654321"));
  ASSERT_EQ(0, Send(0, 5, CM_START_FAX_TX, "orig_addr=5551234 rate=4800"));
  ASSERT_EQ(0, Send(0, 5, CM_ADD_FAX_FILE, ("filename=" + page + " last=true").c_str()));
  Event free = Wait(0, 5, EV_FAX_CHANNEL_FREE, mark, 2 * kWaitMs);
  ASSERT_EQ(EV_FAX_CHANNEL_FREE, free.code);
  EXPECT_EQ(0, free.addInfo);
  EXPECT_EQ("ok 0 1 4800 5551234", TerminalResult(5));
  ASSERT_EQ(1u, ReadPages(atTerminal).size());
  EXPECT_EQ(ReadPages(page)[0].rows, ReadPages(atTerminal)[0].rows);

  mark = Received().Mark();
  ASSERT_EQ("ok", Control("media_fax zpci9030_0 6 send " + page + " 5551234"));
  ASSERT_EQ(0, Send(0, 6, CM_START_FAX_RX, ("filename=" + received + " orig_addr=7654321").c_str()));
  free = Wait(0, 6, EV_FAX_CHANNEL_FREE, mark, 2 * kWaitMs);
  ASSERT_EQ(EV_FAX_CHANNEL_FREE, free.code);
  EXPECT_EQ(7, free.addInfo);
  EXPECT_EQ(0, free.objectInfo);
  const std::vector<Event> info = Of(0, 6, EV_FAX_REMOTE_INFO, mark);
  ASSERT_FALSE(info.empty());
  EXPECT_EQ("orig_addr=\"5551234\"", info[0].params);
  EXPECT_EQ("ok 0 1 9600 7654321", TerminalResult(6));
  ASSERT_EQ(1u, ReadPages(received).size());
  EXPECT_EQ(ReadPages(page)[0].rows, ReadPages(received)[0].rows);
}

// The emulator's terminal spoils its second page: board 0 answers it with
// RTN, the page comes again and the reception ends with one bad page.
TEST_F(FaxCall, ReceivedPageWithErrorsIsCounted) {
  const std::string doc = LibtiffPages(Path("bad2.tif"), {1728, 1728, 1728}, 60);
  const std::string received = Path("brx.tif");
  const size_t mark = Received().Mark();
  ASSERT_EQ("ok", Control("media_fax zpci9030_0 7 send " + doc + " 5551234 2"));
  ASSERT_EQ(0, Send(0, 7, CM_START_FAX_RX, ("filename=" + received + " orig_addr=7654321").c_str()));
  const Event free = Wait(0, 7, EV_FAX_CHANNEL_FREE, mark, 3 * kWaitMs);
  ASSERT_EQ(EV_FAX_CHANNEL_FREE, free.code);
  EXPECT_EQ(7, free.addInfo);
  EXPECT_EQ(1, free.objectInfo);
  EXPECT_EQ("ok 0 3", TerminalResult(7).substr(0, 6));
  const std::vector<PageRows> pages = ReadPages(received), sent = ReadPages(doc);
  ASSERT_EQ(3u, pages.size());
  for (size_t p = 0; p < 3; ++p) EXPECT_EQ(sent[p].rows, pages[p].rows) << p;
}

}  // namespace
}  // namespace fax_call
