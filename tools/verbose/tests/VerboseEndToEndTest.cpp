// What the real API reports on two emulated E1 boards, rendered: the API
// loaded and started as the tools do it (Q9RLibrary, Q9RAPI), every command
// sent and every event received through Verbose, line and link states
// worded from the API's status records and the snapshot's signalling.
#include <gtest/gtest.h>
#include <string.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "EmuBoards.h"
#include "Q9RAPI.h"
#include "Q9RLibrary.h"
#include "ToolsKit.h"
#include "Verbose.h"

namespace {

using tarvo_test::Received;
using tarvo_test::kWaitMs;
const Verbose::R2CountryType BR = Verbose::R2_COUNTRY_BR;

// An event as the member form rendered it in the callback.
struct Line {
  int device, object, code;
  std::string text;
};

std::mutex gMutex;
std::condition_variable gChanged;
std::vector<Line> gLines;
const Verbose* gVerbose = nullptr;

int Render(int object, Q9R_EVENT* e) {
  {
    std::lock_guard<std::mutex> l(gMutex);
    if (gVerbose) gLines.push_back({e->DeviceId, object, e->Code, gVerbose->event(object, e, BR, Verbose::HUMAN)});
  }
  gChanged.notify_all();
  return tarvo_test::RecordEvent(object, e);
}

std::vector<Line> Lines() {
  std::lock_guard<std::mutex> l(gMutex);
  return gLines;
}

// The number of lines rendered so far: a mark to search from.
size_t Mark() {
  std::lock_guard<std::mutex> l(gMutex);
  return gLines.size();
}

// The rendered line of the first event of that device, object and code
// after the mark (waited for); empty when none came.
std::string EventLine(size_t mark, int device, int object, int code) {
  std::unique_lock<std::mutex> l(gMutex);
  std::string text;
  gChanged.wait_for(l, std::chrono::milliseconds(kWaitMs), [&] {
    for (size_t i = mark; i < gLines.size(); ++i)
      if (gLines[i].device == device && gLines[i].object == object && gLines[i].code == code) {
        text = gLines[i].text;
        return true;
      }
    return false;
  });
  return text;
}

class VerboseEndToEnd : public tarvo_test::EmuBoards {
 protected:
  void SetUp() override {
    EmuBoards::SetUp();
    tarvo_test::InstallToolLibraries();
    std::lock_guard<std::mutex> l(gMutex);
    gLines.clear();
    gVerbose = &mVerbose;
  }
  ~VerboseEndToEnd() override {
    // TearDown stopped the API: no callback runs any more.
    std::lock_guard<std::mutex> l(gMutex);
    gVerbose = nullptr;
  }

  // Renders a command as sent and sends it; the line.
  std::string Send(int device, int object, int code, const void* params = nullptr) {
    Q9R_COMMAND command = {object, code, const_cast<void*>(params)};
    const std::string line = Verbose::command(device, &command, BR, Verbose::HUMAN);
    EXPECT_EQ(0, q9rSendCommand(device, &command)) << line;
    return line;
  }
  std::string Send(int device, int object, int code, int32_t value) { return Send(device, object, code, &value); }
  // The member channel status of a channel from its link's line-state byte.
  std::string ChannelStatus(int device, int channel, Verbose::Presentation presentation = Verbose::HUMAN) {
    Q9R_LINK_STATUS status;
    if (q9rGetDeviceStatus(device, zsoLink + channel / 30, &status, sizeof status) != zsSuccess) return "(no status)";
    return mVerbose.channelStatus(device, channel, status.LineState[channel % 30], presentation);
  }
  // Polls until the channel status reads text; the last text read.
  std::string WaitChannelStatus(int device, int channel, const std::string& text) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(kWaitMs);
    std::string now;
    while ((now = ChannelStatus(device, channel)) != text && std::chrono::steady_clock::now() < until)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return now;
  }

  Q9RAPI mApi{false};
  Verbose mVerbose{mApi};
};

TEST_F(VerboseEndToEnd, R2CallsRenderedFromTheSnapshot) {
  ASSERT_TRUE(StartEmulator());
  ASSERT_TRUE(Q9RLibrary::checkAndLoad());
  ASSERT_NO_THROW(mApi.start());
  ASSERT_EQ(2u, mApi.device_count());
  q9rRegisterEventHandler(Render);
  ASSERT_TRUE(LinksUp());
  EXPECT_EQ("<EV_PHYSICAL_LINK_UP> (d=01,l=001)", EventLine(0, 1, 1, EV_PHYSICAL_LINK_UP));
  EXPECT_EQ("Free", WaitChannelStatus(0, 0, "Free"));
  EXPECT_EQ("zecsFree", ChannelStatus(1, 0, Verbose::EXACT));

  // An answered call from board 0 channel 0.
  size_t mark = Mark();
  EXPECT_EQ("<CM_MAKE_CALL> (d=00,c=000,options='dest_addr=1234 orig_addr=5678 r2_categ_a=1')",
            Send(0, 0, CM_MAKE_CALL, "dest_addr=1234 orig_addr=5678 r2_categ_a=1"));
  // EV_NEW_CALL has no row of its own: its parameter text as it came.
  const std::string newCall = EventLine(mark, 1, 0, EV_NEW_CALL);
  const tarvo_test::Event call = Received().WaitFor(1, 0, EV_NEW_CALL);
  EXPECT_EQ("dest_addr=\"1234\" orig_addr=\"5678\" r2_categ_a=\"1\"", call.params);
  EXPECT_EQ("<EV_NEW_CALL> (d=01,c=000,params='" + call.params + "')", newCall);
  mark = Mark();
  EXPECT_EQ("<CM_CONNECT> (d=01,c=000)", Send(1, 0, CM_CONNECT));
  EXPECT_EQ("<EV_CONNECT> (d=00,c=000)", EventLine(mark, 0, 0, EV_CONNECT));
  // The caller's byte has bit 0 alone, the called one bit 2 too.
  EXPECT_EQ("Busy", WaitChannelStatus(0, 0, "Busy"));
  EXPECT_EQ("Busy, Incoming", WaitChannelStatus(1, 0, "Busy, Incoming"));
  EXPECT_EQ("zecs{Busy,Incoming}", ChannelStatus(1, 0, Verbose::EXACT));
  mark = Mark();
  EXPECT_EQ("<CM_DISCONNECT> (d=00,c=000)", Send(0, 0, CM_DISCONNECT));
  EXPECT_EQ("<EV_CHANNEL_FREE> (d=00,c=000)", EventLine(mark, 0, 0, EV_CHANNEL_FREE));
  EXPECT_EQ("<EV_CHANNEL_FREE> (d=01,c=000)", EventLine(mark, 1, 0, EV_CHANNEL_FREE));
  EXPECT_EQ("Free", WaitChannelStatus(0, 0, "Free"));

  // A call that board 1 refuses with the busy condition.
  EXPECT_EQ("<CM_SET_LINE_CONDITION> (d=01,c=001,condition='None')", Send(1, 1, CM_SET_LINE_CONDITION, 255));
  mark = Mark();
  Send(0, 1, CM_MAKE_CALL, "dest_addr=1234 orig_addr=5678");
  ASSERT_NE("", EventLine(mark, 1, 1, EV_NEW_CALL));
  mark = Mark();
  EXPECT_EQ("<CM_SEND_LINE_CONDITION> (d=01,c=001,condition='Busy')", Send(1, 1, CM_SEND_LINE_CONDITION, 2));
  const std::string fail = EventLine(mark, 0, 1, EV_CALL_FAIL);
  EXPECT_EQ(0u, fail.find("<EV_CALL_FAIL> (d=00,c=001,cause='Busy'")) << fail;
  mark = Mark();
  Send(0, 1, CM_DISCONNECT);
  EXPECT_EQ("<EV_CHANNEL_FREE> (d=01,c=001)", EventLine(mark, 1, 1, EV_CHANNEL_FREE));

  // Link 1's cable pulled: the alarms its status reports, worded for its
  // signalling.
  mark = Mark();
  ASSERT_EQ("ok", Control("pull 0:1"));
  EXPECT_EQ("<EV_PHYSICAL_LINK_DOWN> (d=00,l=001)", EventLine(mark, 0, 1, EV_PHYSICAL_LINK_DOWN));
  Q9R_LINK_STATUS status;
  ASSERT_EQ(zsSuccess, q9rGetDeviceStatus(0, zsoLink + 1, &status, sizeof status));
  const int signaling = mApi.links(0)[1].Signaling;
  EXPECT_EQ(zsigR2Digital, signaling);
  const std::string alarms = Verbose::linkStatus(signaling, status.Status, Verbose::HUMAN);
  EXPECT_NE(std::string::npos, alarms.find("Signal lost")) << alarms;
  EXPECT_EQ(0u, Verbose::linkStatus(signaling, status.Status, Verbose::EXACT).find("zes{SignalLost")) << alarms;
  ASSERT_EQ(zsSuccess, q9rGetDeviceStatus(0, zsoLink, &status, sizeof status));
  EXPECT_EQ("Up", Verbose::linkStatus(signaling, status.Status, Verbose::HUMAN));

  // Every command and event named; outside the snapshot the member forms
  // give their own texts.
  for (const Line& line : Lines()) EXPECT_EQ(std::string::npos, line.text.find("[event=")) << line.text;
  EXPECT_EQ("Unknown", mVerbose.channelStatus(2, 0, 0, Verbose::HUMAN));
  EXPECT_EQ("<unknown>", mVerbose.channelStatus(0, 60, 0, Verbose::EXACT));
  Q9R_EVENT outside = {EV_CALL_FAIL, 2, 2, 0, nullptr, 0, 1};
  EXPECT_EQ("<EV_CALL_FAIL> (d=02,c=000,cause='Unknown call fail code for 'Inactive' (2)')",
            mVerbose.event(0, &outside, BR, Verbose::HUMAN));
  outside.DeviceId = 0;
  EXPECT_EQ("<EV_CALL_FAIL> (d=00,c=000,cause='Busy')", mVerbose.event(0, &outside, BR, Verbose::HUMAN));
  mApi.stop();
}

}  // namespace
