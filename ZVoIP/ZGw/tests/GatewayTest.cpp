// The gateway plug-in through its nine functions, as the host drives it:
// commands, bindings, events, audio to the board, statistics; and against
// sipp as the SIP peer, with tshark reading the wire.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <memory>
#include <future>
#include <sstream>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "GwTestLog.h"
#include "RtpTestNet.h"
#include "SippRun.h"
#include "TestSupport.h"
#include "MediaController.h"
#include "Sdp.h"
#include "ZGw.h"

extern "C" {
int gwConfigure(const char*, const char*, DeviceChannels*, int, int, int, int, int, int, int*, int);
const char* gwStart();
void gwStop();
int gwSendCommand(int, Q9R_COMMAND*);
intptr_t gwRegisterEventHandler(ZGwEventHandler);
void gwListener(int, int, char*, int);
void gwDumpStat();
}

namespace {

struct Event {
  int Object, Code, AddInfo, Device;
  std::string Text;  // seizure: dest|orig|network_orig; INFO data: the text
};

std::mutex gMutex;
std::condition_variable gCond;
std::vector<Event> gEvents;
std::vector<std::pair<int, std::string>> gAudio;  // code 121 blocks: channel, bytes
// Run on the call thread for an EV_GW_CHANNEL_FREE, when set.
std::function<void()> gOnFree;

int Handler(int object, Q9R_EVENT* e) {
  std::function<void()> onFree;
  {
    std::lock_guard<std::mutex> hold(gMutex);
    std::string text;
    if (e->Code == EV_GW_SEIZURE) {
      const ZVoIPSeizure* body = (const ZVoIPSeizure*)(e + 1);
      text = std::string(body->dest_addr) + "|" + body->orig_addr + "|" + body->network_orig_addr;
    } else if (e->Code == EV_GW_INFO_DATA && e->Params) {
      text = (const char*)e->Params;
    }
    gEvents.push_back({object, e->Code, e->AddInfo, e->DeviceId, text});
    if (e->Code == EV_GW_CHANNEL_FREE) onFree = gOnFree;
  }
  gCond.notify_all();
  if (onFree) onFree();
  return 0;
}

}  // namespace

// The host's entry that the channels call by name.
extern "C" __attribute__((visibility("default"))) int q9rSendCommand(int, Q9R_COMMAND* cmd) {
  struct Block {
    const char* Data;
    int32_t Length;
  };
  if (cmd->Cmd == 121) {
    const Block* b = (const Block*)cmd->Params;
    std::lock_guard<std::mutex> hold(gMutex);
    gAudio.push_back({cmd->Object, std::string(b->Data, b->Length)});
  }
  return 0;
}

namespace {

using gw_test::LogMark;

// Waits for count events matching pred.
bool WaitEvents(const std::function<bool(const Event&)>& pred, size_t count = 1, int ms = 30000) {
  std::unique_lock<std::mutex> hold(gMutex);
  return gCond.wait_for(hold, std::chrono::milliseconds(ms), [&] {
    size_t n = 0;
    for (const Event& e : gEvents) n += pred(e);
    return n >= count;
  });
}

// Waits until the log holds text after mark.
bool WaitLog(const LogMark& mark, const std::string& text, int count = 1, int ms = 30000) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  while (mark.Count(text) < count) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

class Gateway : public ::testing::Test {
 protected:
  void SetUp() override {
    gw_test::UseTestLogger(true);
    gwRegisterEventHandler(Handler);
  }
  void TearDown() override {
    if (mStarted) gwStop();
  }
  // Two devices of 30 VoIP channels (the first from channel 30) and one
  // without VoIP.
  void Start(const char* localIp = "127.0.0.1") {
    DeviceChannels devices[] = {{1, 30, 30}, {1, 30, 0}, {0, 0, 0}};
    ASSERT_EQ(gwConfigure(localIp, "@", devices, 3, 5060, 10000, 12000, 24, 24, nullptr, 0), 0);
    ASSERT_EQ(gwStart(), nullptr);
    mStarted = true;
  }
  // A call as the idle state makes it for an incoming INVITE.
  ZGwCall* NewCall(const char* id) {
    ZGwCall* call = ZGwCallMgr::instance()->createCall(Vocal::SipCallId(Data(id)));
    EXPECT_TRUE(call);
    return call;
  }
  // Something the call thread logs once it took everything queued before.
  void Drain() {
    LogMark mark;
    Q9R_COMMAND cmd = {45, 99, nullptr};
    ASSERT_EQ(gwSendCommand(0, &cmd), 0);
    ASSERT_TRUE(WaitLog(mark, "RX FROM Q9R: [UNKNOWN, 0, 45,"));
  }
  bool mStarted = false;
};

TEST_F(Gateway, StartsAndStopsOnce) {
  LogMark mark;
  Start();
  EXPECT_EQ(mark.Count("gwStart() OK"), 1);
  EXPECT_EQ(mark.Count("gwConfigure() OK (devs=3, proxy=@:5060, pckt=24-24, rtp:10000-12000)"), 1);
  gwStop();
  mStarted = false;
  EXPECT_EQ(mark.Count("gwStop() OK"), 1);
  EXPECT_EQ(mark.Count("CallMgr already shutting down"), 0);
  gwStop();
  EXPECT_EQ(mark.Count("CallMgr already shutting down"), 1);
  EXPECT_EQ(mark.Count("gwStop() failed to stop SipCallMgr"), 1);
}

// Configured and started again after gwStop, as the host does on a start
// after a stop: no call of the first run left (one had its timer running),
// the SIP port answering, the timer service firing again.
TEST_F(Gateway, StartsAgainAfterTheStop) {
  Start();
  NewCall("left@127.0.0.2")->startTimer(TIMER_2XX);
  gwStop();
  mStarted = false;
  LogMark mark;
  Start();
  int calls = -1;
  ZGwCallMgr::instance()->getNumberOfCalls(calls);
  EXPECT_EQ(calls, 0);
  EXPECT_EQ(gw_test::RunSipp(gw_test::Scenario("options_uac.xml"), "127.0.0.2", 5060, 2), 0);
  ZGwCall* call = NewCall("again@127.0.0.2");
  call->startTimer(TIMER_2XX);
  EXPECT_TRUE(WaitLog(mark, "message of kind 2 for call " + std::to_string(call->myCallId) + " not handled"));
}

TEST_F(Gateway, PortTakenFailsConfiguration) {
  const int fd = socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in addr = {};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(5060);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(fd, (sockaddr*)&addr, sizeof addr), 0);
  LogMark mark;
  DeviceChannels devices[] = {{1, 30, 30}};
  EXPECT_EQ(gwConfigure("127.0.0.1", "", devices, 1, 5060, 10000, 12000, 24, 24, nullptr, 0), 1);
  EXPECT_EQ(mark.Count("Failed to bind to listen to SIP messages"), 1);
  EXPECT_EQ(mark.Count("gwConfigure() failed when initialising SipCallMgr"), 1);
  EXPECT_EQ(gwStart(), std::string("Voip call manager failed to start"));
  close(fd);
}

TEST_F(Gateway, CommandsTable) {
  Start();
  const int32_t digit = '5';
  const int32_t disconnect[2] = {0, 3};
  struct Row {
    int Device, Object, Cmd;
    void* Params;
    int Result;
  } rows[] = {
      {0, 30, CM_GW_SEIZE, nullptr, 1},
      {-1, -1, CM_GW_SIP_REGISTER, nullptr, 1},
      {0, 30, CM_GW_DIAL_DTMF, nullptr, 1},
      {0, 30, CM_GW_SEND_INFO_DATA, nullptr, 1},
      {0, 30, CM_GW_DIAL_DTMF, (void*)&digit, 0},
      {0, 99, CM_GW_DISCONNECT, nullptr, 5},
      {5, 30, CM_GW_DISCONNECT, (void*)disconnect, 5},
      {-1, -1, CM_GW_DISCONNECT, (void*)disconnect, 0},
      {0, 30, 0, nullptr, 0},
  };
  for (const Row& r : rows) {
    Q9R_COMMAND cmd = {r.Object, r.Cmd, r.Params};
    EXPECT_EQ(gwSendCommand(r.Device, &cmd), r.Result) << r.Cmd << " on " << r.Device << "/" << r.Object;
  }
  EXPECT_EQ(gwSendCommand(0, nullptr), 5);
  Drain();
  EXPECT_EQ(gwStatGet(STAT_QUEUE_DEPTH), 0);

  // A disconnect on a channel without a call frees it.
  LogMark mark;
  Q9R_COMMAND free = {31, CM_GW_DISCONNECT, nullptr};
  ASSERT_EQ(gwSendCommand(0, &free), 0);
  EXPECT_TRUE(WaitEvents([](const Event& e) { return e.Code == EV_GW_CHANNEL_FREE && e.Object == 31 && e.Device == 0; }));
  EXPECT_TRUE(WaitLog(mark, "DISCONNECT forcing GwChannel[0,31] to free"));
  EXPECT_EQ(mark.Count("RX FROM Q9R: [CM_GW_DISCONNECT, 0, 31, -1]"), 1);
  // By call id: no such call, logged only.
  EXPECT_GE(gw_test::GwLog().find("CM_GW_DISCONNECT: Can\xc2\xb4t find call for callId=0"), 0u);

  // The no-op handler: events sent to it go nowhere.
  const intptr_t noop = gwRegisterEventHandler(nullptr);
  EXPECT_EQ(noop, (intptr_t)dummyEventHandler);
  EXPECT_EQ(ZGwDeviceMgr::instance()->getChannel(0, 32)->sendEvent(EV_GW_CONNECT, 0, nullptr), 0);
}

TEST_F(Gateway, SetSignalingPeer) {
  Start();
  ZGwCall* call = NewCall("in-1@127.0.0.2");
  ZGwCall* other = NewCall("in-2@127.0.0.2");
  auto peer = [](int callId, int device, int channel) {
    Q9R_COMMAND cmd = {channel, CM_GW_SET_SIGNALING_PEER, (void*)(intptr_t)callId};
    return gwSendCommand(device, &cmd);
  };
  // From this host thread.
  EXPECT_EQ(peer(call->myCallId, 0, 99), 5);
  EXPECT_EQ(peer(call->myCallId, 0, 30), 0);
  EXPECT_EQ(call->myDevice, 0);
  EXPECT_EQ(call->myChannel, 30);
  EXPECT_EQ(ZGwDeviceMgr::instance()->getChannel(0, 30)->getCallId(), call->myCallId);
  EXPECT_EQ(peer(other->myCallId, 0, 30), 7);
  EXPECT_EQ(ZGwDeviceMgr::instance()->getChannel(0, 30)->getCallId(), call->myCallId);
  EXPECT_EQ(other->myChannel, -1);
  EXPECT_EQ(peer(12345, 1, 3), 11);
  EXPECT_TRUE(WaitEvents([](const Event& e) { return e.Code == EV_GW_CALL_FAIL && e.AddInfo == 487 && e.Object == 3; }));
  EXPECT_TRUE(WaitEvents([](const Event& e) { return e.Code == EV_GW_CHANNEL_FREE && e.Object == 3 && e.Device == 1; }));
  EXPECT_EQ(gwStatGet(STAT_SET_PEER_NO_CALL), 1);

  // From the call thread, inside the host's event handler.
  std::promise<int> bound;
  {
    std::lock_guard<std::mutex> hold(gMutex);
    gOnFree = [&] {
      gOnFree = nullptr;
      bound.set_value(peer(other->myCallId, 1, 5));
    };
  }
  Q9R_COMMAND disc = {4, CM_GW_DISCONNECT, nullptr};
  ASSERT_EQ(gwSendCommand(1, &disc), 0);
  auto result = bound.get_future();
  ASSERT_EQ(result.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  EXPECT_EQ(result.get(), 0);
  EXPECT_EQ(ZGwDeviceMgr::instance()->getChannel(1, 5)->getCallId(), other->myCallId);

  // Deleting a call lets its channel go.
  EXPECT_TRUE(ZGwCallMgr::instance()->deleteCall(Vocal::SipCallId(Data("in-1@127.0.0.2"))));
  EXPECT_EQ(ZGwDeviceMgr::instance()->getChannel(0, 30)->getCallId(), -1);
}

TEST_F(Gateway, TimersOfEndedAndLiveCalls) {
  Start();
  // A timer whose call is gone is dropped without a line; a live call's
  // reaches its state.
  ZGwCall* live = NewCall("live@127.0.0.2");
  LogMark mark;
  ZGwCallMgr::timerCallback(new TimerMsg(TIMER_ACK, 999999));
  live->startTimer(TIMER_ACK);
  EXPECT_TRUE(WaitLog(mark, "message of kind 2 for call " + std::to_string(live->myCallId)));
  Drain();
  EXPECT_EQ(mark.Count("for call 999999"), 0);
  EXPECT_EQ(mark.Count("pChannel==NULL"), 0);
}

int Calls();

// The calls' timers on a clock that the test moves: each expiry is handed
// to the call manager as the timer service would.
class ManualTimers : public ZGwTimers {
 public:
  ManualTimers() { ZGwTimers::use(this); }
  // The call thread's last start must be over (Drain) before the clock goes.
  ~ManualTimers() override {
    ZGwTimers::use(nullptr);
    std::lock_guard<std::mutex> hold(mMutex);
    for (auto& t : mPending) delete (TimerMsg*)t.second.Context;
  }
  unsigned long long start(unsigned ms, void* context, Callback callback) override {
    std::lock_guard<std::mutex> hold(mMutex);
    mPending[++mCount] = {mNow + ms, context, callback};
    return mCount;
  }
  void* stop(unsigned long long id) override {
    std::lock_guard<std::mutex> hold(mMutex);
    auto it = mPending.find(id);
    if (it == mPending.end()) return nullptr;
    void* context = it->second.Context;
    mPending.erase(it);
    return context;
  }
  size_t Pending() {
    std::lock_guard<std::mutex> hold(mMutex);
    return mPending.size();
  }
  long long Now() {
    std::lock_guard<std::mutex> hold(mMutex);
    return (long long)mNow;
  }
  // Moves to the earliest expiry and fires it: its time, -1 when none.
  long long FireNext() {
    Timer t;
    {
      std::lock_guard<std::mutex> hold(mMutex);
      auto first = mPending.begin();
      for (auto it = mPending.begin(); it != mPending.end(); ++it)
        if (it->second.Due < first->second.Due) first = it;
      if (first == mPending.end()) return -1;
      t = first->second;
      mPending.erase(first);
      mNow = t.Due;
    }
    t.Fire(t.Context);
    return (long long)t.Due;
  }

 private:
  struct Timer {
    unsigned long long Due;
    void* Context;
    Callback Fire;
  };
  std::mutex mMutex;
  std::map<unsigned long long, Timer> mPending;
  unsigned long long mCount = 0, mNow = 0;
};

TEST_F(Gateway, CallTimersOnTheManualClock) {
  Start();
  ManualTimers clock;
  // Each expiry handled as the states do: restarted until more than
  // 31999 ms have passed.
  struct Row {
    ZGwTimerId Timer;
    std::vector<long long> Expiries;
  } rows[] = {
      {TIMER_2XX, {500, 1500, 3500, 7500, 15500, 31500, 63500}},
      {TIMER_ACK, {500, 1500, 3500, 7500, 11500, 15500, 19500, 23500, 27500, 31500, 35500}},
      {TIMER_200_BYE, {500, 1500, 3500, 7500, 11500, 15500, 19500, 23500, 27500, 31500, 35500}},
  };
  for (const Row& r : rows) {
    ZGwCall* call = NewCall(("timers-" + std::to_string(r.Timer) + "@127.0.0.2").c_str());
    LogMark mark;
    const long long base = clock.FireNext();  // nothing pending: -1
    ASSERT_EQ(base, -1);
    call->startTimer(r.Timer);
    std::vector<long long> expiries;
    std::vector<int> intervals;
    long long first = -1;
    const std::string handled = "message of kind 2 for call " + std::to_string(call->myCallId) + " not handled";
    while (true) {
      intervals.push_back(call->myTimerInterval);
      const long long at = clock.FireNext();
      ASSERT_GE(at, 0);
      if (first < 0) first = at - call->myTimerInterval;
      expiries.push_back(at - first);
      // Every expiry reaches the call's state (which takes the timer)
      // before the next start.
      ASSERT_TRUE(WaitLog(mark, handled, (int)expiries.size())) << getTimerName(r.Timer);
      Drain();
      Calls();
      call->myTimerId = 0;
      if (call->myTimerElapsed > 31999) break;
      call->restartTimer(r.Timer);
    }
    EXPECT_EQ(expiries, r.Expiries) << getTimerName(r.Timer);
    EXPECT_EQ(intervals.back(), r.Timer == TIMER_2XX ? 32000 : 4000) << getTimerName(r.Timer);
  }
  // A second start stops the first: one expiry pending, one warning.
  ZGwCall* call = NewCall("twice@127.0.0.2");
  LogMark mark;
  call->startTimer(TIMER_ACK);
  call->startTimer(WAIT_FOR_BYE_TIMER);
  EXPECT_EQ(clock.Pending(), 1u);
  EXPECT_EQ(call->myTimerInterval, 30000);
  EXPECT_EQ(mark.Count("startTimer(): timer already running, stopping now"), 1);
  call->stopTimer();
  EXPECT_EQ(clock.Pending(), 0u);
  EXPECT_EQ(call->myTimerId, 0u);
  call->startTimer(NOTIFY_TIMER);
  EXPECT_EQ(call->myTimerInterval, 300000);
  // A deleted call cancels its timer.
  EXPECT_TRUE(ZGwCallMgr::instance()->deleteCall(Vocal::SipCallId(Data("twice@127.0.0.2"))));
  EXPECT_EQ(clock.Pending(), 0u);
}

TEST_F(Gateway, CallIdsDigitsAndTheMediaSession) {
  Start();
  // Ids run on from the largest to 0; a negative counter starts at 0.
  ZGwCall::setNextCallId(INT32_MAX);
  EXPECT_EQ(NewCall("last@127.0.0.2")->myCallId, INT32_MAX);
  EXPECT_EQ(NewCall("wrapped@127.0.0.2")->myCallId, 0);
  ZGwCall::setNextCallId(-7);
  EXPECT_EQ(NewCall("reset@127.0.0.2")->myCallId, 0);
  ZGwCall::setNextCallId(100);

  ZGwCall* call = NewCall("digits@127.0.0.2");
  Q9R_COMMAND bind = {31, CM_GW_SET_SIGNALING_PEER, (void*)(intptr_t)call->myCallId};
  ASSERT_EQ(gwSendCommand(0, &bind), 0);
  auto digits = [] {
    std::string out;
    std::lock_guard<std::mutex> hold(gMutex);
    for (const Event& e : gEvents)
      if (e.Code == EV_GW_DTMF_DETECTED && e.Object == 31 && e.Device == 0) out += (char)e.AddInfo;
    return out;
  };
  // 16 ends the list: nothing was left out after it.
  for (int event : {10, 15, -1, 0, 9, 11, 12, 16}) call->recvDTMF(event);
  ASSERT_TRUE(WaitEvents([](const Event& e) { return e.Code == EV_GW_DTMF_DETECTED && e.AddInfo == 16; }));
  EXPECT_EQ(digits(), std::string("*D09#A") + char(16));
  // A call without a channel reports nothing.
  ZGwCall* unbound = NewCall("unbound@127.0.0.2");
  unbound->recvDTMF(5);
  Drain();
  EXPECT_EQ(digits().find('5'), std::string::npos);

  // The audio path of an active call with a PCMA session toward a peer.
  rtp_test::Peer peer;
  SdpSession local, remote;
  const std::string offer = "v=0\r\no=- 1 1 IN IP4 127.0.0.1\r\ns=-\r\nc=IN IP4 127.0.0.1\r\nt=0 0\r\nm=audio " +
                            std::to_string(peer.Port()) + " RTP/AVP 8 101\r\na=rtpmap:8 PCMA/8000\r\na=rtpmap:101 telephone-event/8000\r\n";
  ASSERT_TRUE(remote.decode(offer.c_str()));
  call->myMediaSession = Vocal::UA::MediaController::instance().createSession(call->myCallId, local, remote);
  ASSERT_TRUE(call->myMediaSession);
  call->myMediaSession->startSession(Vocal::UA::VSdpModeSendRecv);
  ZGwChannel* channel = ZGwDeviceMgr::instance()->getChannel(0, 31);
  const std::string frame(160, '\x55'), wrong(401, '\x11');
  LogMark mark;
  channel->handleAudio(wrong.data(), 160, 8);  // not active yet: dropped
  call->setCallState(CallActiveState::instance());
  channel->handleAudio(wrong.data(), 401, 8);
  channel->handleAudio(wrong.data(), 0, 8);
  channel->handleAudio(nullptr, 160, 8);
  // 24 ms packets from 20 ms frames.
  for (int i = 0; i < 6; ++i) channel->handleAudio(frame.data(), 160, 8);
  std::string rtp, payload;
  while (payload.size() < 6 * 160 - 192) {
    rtp = peer.Receive();
    ASSERT_GT(rtp.size(), 12u);
    ASSERT_EQ(rtp[1] & 0x7f, 8);
    payload += rtp.substr(12);
  }
  EXPECT_EQ(payload, std::string(payload.size(), '\x55'));
  EXPECT_EQ(mark.Count("invalid buffelen 401"), 1);
  EXPECT_EQ(mark.Count("invalid buffelen 0"), 1);
  EXPECT_EQ(mark.Count("invalid tdmAudioBuffer"), 1);
  // Digits go out as telephone events while active.
  EXPECT_TRUE(call->sendDTMF('5'));
  EXPECT_FALSE(call->sendDTMF('e'));
  call->setCallState(CallIdleState::instance());
  EXPECT_FALSE(call->sendDTMF('5'));

  // Freeing: the bound call lets its channel go with EV_GW_CHANNEL_FREE; an
  // unbound one, or one keeping its channel, sends none.
  unbound->myMediaSession = Vocal::UA::MediaController::instance().createSession(unbound->myCallId, local);
  unbound->freeMediaSession();
  EXPECT_FALSE(unbound->myMediaSession);
  call->freeMediaSession();
  EXPECT_FALSE(call->myMediaSession);
  EXPECT_EQ(call->myChannel, -1);
  EXPECT_EQ(channel->getCallId(), -1);
  ASSERT_TRUE(WaitEvents([](const Event& e) { return e.Code == EV_GW_CHANNEL_FREE && e.Object == 31; }));
  ZGwCall* kept = NewCall("kept@127.0.0.2");
  Q9R_COMMAND bind2 = {32, CM_GW_SET_SIGNALING_PEER, (void*)(intptr_t)kept->myCallId};
  ASSERT_EQ(gwSendCommand(0, &bind2), 0);
  kept->myKeepChannel = true;
  kept->freeMediaSession();
  EXPECT_FALSE(kept->myKeepChannel);
  EXPECT_EQ(ZGwDeviceMgr::instance()->getChannel(0, 32)->getCallId(), -1);
  Drain();
  std::lock_guard<std::mutex> hold(gMutex);
  int freed = 0;
  for (const Event& e : gEvents) freed += e.Code == EV_GW_CHANNEL_FREE;
  EXPECT_EQ(freed, 1);
}

// What a call owns goes with it, once (the sanitizers' trees see leaks and
// double frees); what it was lent or gave away stays.
TEST_F(Gateway, CallRecordsAndTheirOwnership) {
  Start();
  ZGwCall* call = NewCall("records@127.0.0.2");
  Vocal::SipSdp lent;
  call->setLocalSdp(new Vocal::SipSdp, true);
  call->setLocalSdp(&lent, false);  // the owned one deleted
  EXPECT_EQ(call->getLocalSdp(), &lent);
  call->setLocalSdp(new Vocal::SipSdp, true);
  std::unique_ptr<Vocal::SipSdp> taken(call->getLocalSdp(true));
  call->setLocalSdp(nullptr, false);  // given away: kept
  call->setRemoteSdp(new Vocal::SipSdp, true);
  call->setRemoteSdp(call->getRemoteSdp(), true);  // the same one again: kept
  call->set200(static_cast<Vocal::StatusMsg*>(Vocal::SipMsg::decode(
      "SIP/2.0 200 OK\r\nVia: SIP/2.0/UDP 127.0.0.2:5060;branch=z9hG4bK1\r\nFrom: <sip:a@h>;tag=1\r\n"
      "To: <sip:b@h>;tag=2\r\nCall-ID: records@127.0.0.2\r\nCSeq: 1 INVITE\r\nContent-Length: 0\r\n\r\n")));
  ASSERT_TRUE(call->get200());
  EXPECT_TRUE(call->get200()->getKeep());
  // The destination port: the call manager's SIP port below 1.
  EXPECT_EQ(call->getDestinationPort(), 5060);
  call->setDestinationPort(5062);
  EXPECT_EQ(call->getDestinationPort(), 5062);
  call->setDestinationPort(0);
  EXPECT_EQ(call->getDestinationPort(), 5060);
  EXPECT_TRUE(ZGwCallMgr::instance()->deleteCall(Vocal::SipCallId(Data("records@127.0.0.2"))));
}

TEST_F(Gateway, ChannelMapAndAudioToTheBoard) {
  Start();
  ZGwDeviceMgr* mgr = ZGwDeviceMgr::instance();
  struct Row {
    int Device, Channel;
    bool Found;
  } rows[] = {{0, 30, true}, {0, 59, true}, {0, 29, false}, {0, 60, false}, {1, 0, true},
              {2, 0, false}, {2, 30, false}, {3, 0, false},  {-1, 0, false}};
  for (const Row& r : rows) EXPECT_EQ(mgr->getChannel(r.Device, r.Channel) != nullptr, r.Found) << r.Device << "/" << r.Channel;
  EXPECT_EQ(mgr->getChannel(0, 59)->getChannelNumber(), 59);
  EXPECT_FALSE(mgr->initialise(0, nullptr, 0));

  LogMark mark;
  ZGwChannel* c = mgr->getChannel(0, 33);
  const std::string block(401, '\x55');
  for (int n : {0, 1, 400, 401}) c->sendAudioToTdm(block.data(), n);
  c->sendAudioToTdm(nullptr, 10);
  std::lock_guard<std::mutex> hold(gMutex);
  ASSERT_EQ(gAudio.size(), 2u);
  EXPECT_EQ(gAudio[0], std::make_pair(33, std::string(1, '\x55')));
  EXPECT_EQ(gAudio[1].second.size(), 400u);
  EXPECT_EQ(mark.Count("invalid buffelen 0"), 1);
  EXPECT_EQ(mark.Count("invalid buffelen 401"), 1);
  EXPECT_EQ(mark.Count("invalid ipaudiobuffer"), 1);
  // Audio of a channel without a call, and of no channel, is dropped.
  char alaw[160];
  memset(alaw, 0xD5, sizeof alaw);
  gwListener(0, 33, alaw, 160);
  gwListener(0, 99, alaw, 160);
  EXPECT_EQ(mark.Count("getChannel() failed, invalid channelId=99"), 1);
}

TEST_F(Gateway, NamesAndStatisticsWithoutCalls) {
  EXPECT_STREQ(getQ9rCommandName(22), "UNKNOWN");
  EXPECT_STREQ(getQ9rCommandName(8), "CM_GW_SET_SIGNALING_PEER");
  EXPECT_STREQ(getQ9rEventName(14), "UNKNOWN");
  EXPECT_STREQ(getQ9rEventName(13), "EV_GW_SIP_REGISTER_INFO");
  EXPECT_STREQ(getTimerName(4), "UNKNOWN");
  EXPECT_STREQ(getTimerName(7), "WAIT_FOR_BYE_TIMER");
  Start();
  LogMark mark;
  gwDumpStat();
  std::string lines;
  std::istringstream in(mark.Since());
  for (std::string line; std::getline(in, line);) {
    const size_t at = line.find("ZGwInterface.cpp:");
    if (at == std::string::npos) continue;
    lines += line.substr(line.find(' ', at) + 1) + "\n";
    if (line.find("# CALLS:") != std::string::npos) break;
  }
  EXPECT_EQ(lines,
            "tx INVITE:       0\nrx 180:          0\nrx 200 INV:      0\nrx 400:          0\n"
            "out timeout:     0\ntx CANCEL:       0\nrx 200 CANCEL:   0\ntx ACK:          0\n"
            "rx INVITE:       0\ntx 180:          0\ntx 200:          0\ntx 400:          0\n"
            "rx CANCEL:       0\nrx CANCEL/tx 481:0\nin timeout:      0\nrx ACK:          0\n"
            "tx BYE:          0\nrx 200 BYE:      0\nrx BYE:          0\nrx BYE/tx 481:   0\n"
            "disc timeout:    0\ndrop in prog:    0\nsip rx from net  0\nsip rx from self 0\n"
            "sip rx by app    0\nsip tx OK        0\nsip tx NOK       0\nTEMP0:           0\n"
            "TEMP1:           0\nTEMP2:           0\nTEMP3:           0\nTEMP4:           0\n"
            "TEMP5:           0\nTEMP6:           0\nTEMP7:           0\nTransfers Call Expired: 0\n"
            "******* INCOMING CALLS *******\n  connected:          0\n  app sent CM_DISC:   0\n"
            "  no resource:        0\n  cancelled by peer:  0\n  protocol time out:  0\n"
            "******* OUTGOING CALLS ********\n  connected:          0\n  remote refused:     0\n"
            "  cancelled by app:   0\n  protocol time out:  0\n  error:              0\n"
            "*******************************\n# CALLS:         0\n");
  EXPECT_EQ(mark.Count("[State:"), 0);
}

TEST_F(Gateway, OwnCallIdsFlippedOnlyFromOwnSocket) {
  Start();
  const char kText[] =
      "OPTIONS sip:gw@127.0.0.1 SIP/2.0\r\nVia: SIP/2.0/UDP 127.0.0.1:5060;branch=z9hG4bK1\r\n"
      "From: <sip:a@127.0.0.1>;tag=1\r\nTo: <sip:gw@127.0.0.1>\r\nCall-ID: abc@127.0.0.1\r\nCSeq: 1 OPTIONS\r\n"
      "Content-Length: 0\r\n\r\n";
  struct Row {
    const char* Host;
    int Port;
    const char* CallId;
  } rows[] = {{"127.0.0.1", 5060, "`bc@127.0.0.1"}, {"127.0.0.1", 5070, "abc@127.0.0.1"},
              {"127.0.0.2", 5060, "abc@127.0.0.1"}};
  for (const Row& r : rows) {
    std::unique_ptr<Vocal::SipMsg> m(ZGwCallMgr::instance()->receive(kText, sizeof kText - 1, r.Host, r.Port));
    ASSERT_TRUE(m);
    EXPECT_EQ(m->getSipCallId().encode(), r.CallId) << r.Host << ":" << r.Port;
    EXPECT_EQ(m->getReceivedIPName(), r.Host);
    EXPECT_EQ(m->getReceivedIPPort(), r.Port);
  }
}

// ---------------------------------------------------------------- sipp

using gw_test::RunSipp;
using gw_test::Scenario;
using gw_test::SippStatus;
using gw_test::StartSipp;

// tshark's fields of every SIP frame: method, status, Call-ID, Allow, malformed.
std::string Wire(const std::string& pcap) {
  return rtp_test::Shell("tshark -r " + pcap +
                         " -Y sip -T fields -E separator='|' -e ip.src -e sip.Method -e sip.Status-Code -e sip.Call-ID"
                         " -e sip.Allow -e _ws.malformed 2>/dev/null");
}

TEST_F(Gateway, SippWithoutCalls) {
  Start();
  LogMark mark;
  rtp_test::LoCapture capture;
  EXPECT_EQ(RunSipp(Scenario("unknown.xml"), "127.0.0.2", 5060), 0);
  const std::string pcap = rtp_test::TmpPath("unknown.pcap");
  capture.Stop(pcap);
  Drain();
  EXPECT_EQ(mark.Count("SIP message received *WILL NOT* be processed ..."), 2);
  EXPECT_EQ(mark.Count("Failed to decode sip message received"), 1);
  const std::string wire = Wire(pcap);
  // What we sent, in order, none malformed; nothing answered to ACK, INFO,
  // the 200 or the garbage.
  std::istringstream in(wire);
  std::string ours;
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("127.0.0.1|", 0) != 0) continue;
    std::vector<std::string> f;
    std::istringstream fields(line);
    for (std::string x; std::getline(fields, x, '|');) f.push_back(x);
    f.resize(6);
    ours += f[1] + f[2] + (f[4].empty() ? "" : "[" + f[4] + "]") + (f[5].empty() ? "" : " malformed") + ";";
  }
  EXPECT_EQ(ours, "200[INVITE, ACK, CANCEL, BYE, OPTIONS, REFER, NOTIFY, INFO];400;481;481;ACK;"
                  "200[INVITE, ACK, CANCEL, BYE, OPTIONS, REFER, NOTIFY, INFO];") << wire;
  LogMark dump;
  gwDumpStat();
  EXPECT_EQ(dump.Count("rx BYE/tx 481:   1"), 1);
  EXPECT_EQ(dump.Count("rx CANCEL/tx 481:1"), 1);
}

TEST_F(Gateway, SippOnTheSameHostKeepsItsCallIds) {
  Start();
  EXPECT_EQ(RunSipp(Scenario("callids.xml"), "127.0.0.1", 5070), 0);
  // One of the gateway's own form: 32 hex digits at its host.
  EXPECT_EQ(RunSipp(Scenario("callids.xml"), "127.0.0.1", 5070, 1, " -cid_str 0123456789abcdef0123456789abcd0%u@%s"),
            0);
}

// ---------------------------------------------------------------- incoming calls

// The messages the gateway sent since mark whose start line begins with
// start, in order.
std::vector<std::string> SentMessages(const LogMark& mark, const std::string& start) {
  const std::string log = mark.Since(), key = "SIP MSG TX TO [";
  std::vector<std::string> out;
  for (size_t at = log.find(key); at != std::string::npos; at = log.find(key, at + 1)) {
    const size_t line = log.find("] \n", at);
    if (line == std::string::npos || log.compare(line + 3, start.size(), start) != 0) continue;
    const size_t end = log.find("\n\n", line + 3);
    out.push_back(log.substr(line + 3, end == std::string::npos ? std::string::npos : end - line - 3));
  }
  return out;
}

// How many messages the gateway sent since mark whose start line begins with start.
int Sent(const LogMark& mark, const std::string& start) { return (int)SentMessages(mark, start).size(); }

// The value of a header line of a message text, "" when none.
std::string HeaderOf(const std::string& message, const std::string& name) {
  const size_t at = message.find("\n" + name + ": ");
  if (at == std::string::npos) return "";
  const size_t from = at + name.size() + 3;
  return message.substr(from, message.find_first_of("\r\n", from) - from);
}

bool WaitSent(const LogMark& mark, const std::string& start, int count, int ms = 30000) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  while (Sent(mark, start) < count) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

// The call id of the seizure with these texts, -1 when none comes.
int WaitSeizure(const std::string& text) {
  int id = -1;
  WaitEvents([&](const Event& e) {
    if (e.Code == EV_GW_SEIZURE && e.Text == text) id = e.AddInfo;
    return e.Code == EV_GW_SEIZURE && e.Text == text;
  });
  return id;
}

int Command(int device, int channel, int code, void* params = nullptr) {
  Q9R_COMMAND cmd = {channel, code, params};
  return gwSendCommand(device, &cmd);
}

int Bind(int callId, int device, int channel) {
  return Command(device, channel, CM_GW_SET_SIGNALING_PEER, (void*)(intptr_t)callId);
}

// The application taking the call of that seizure on channel 0/30.
bool SeizedOn30(const std::string& text) {
  const int id = WaitSeizure(text);
  return id >= 0 && Bind(id, 0, 30) == 0;
}

// The codes of the events of channel 0/channel, in order.
std::vector<int> ChannelEvents(int channel) {
  std::vector<int> out;
  std::lock_guard<std::mutex> hold(gMutex);
  for (const Event& e : gEvents)
    if (e.Object == channel && e.Device == 0) out.push_back(e.Code);
  return out;
}

int Calls() {
  int n = 0;
  ZGwCallMgr::instance()->getNumberOfCalls(n);
  return n;
}

// Waits up to 10 s for done(): a peer's last datagram may still be on its
// way to the network thread.
void Eventually(const std::function<bool()>& done) {
  for (int i = 0; i < 1000 && !done(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
}

// The calls left once the gateway has handled what a peer sent last.
int CallsLeft() {
  Eventually([] { return Calls() == 0; });
  return Calls();
}

TEST_F(Gateway, SippIncomingCallRungAnsweredWithDigitsAndDataThenTheCallersBye) {
  Start();
  LogMark mark;
  // At 5062: the seizure shows the port, our INFO goes to the caller's Contact.
  auto sipp = StartSipp(Scenario("incoming.xml"), "127.0.0.2", 5062);
  ASSERT_TRUE(SeizedOn30("1000|sipp|127.0.0.2:5062"));
  ASSERT_TRUE(WaitSent(mark, "SIP/2.0 100", 1));
  ASSERT_EQ(Command(0, 30, CM_GW_RINGBACK), 0);
  ASSERT_TRUE(WaitSent(mark, "SIP/2.0 180", 1));
  ASSERT_EQ(Command(0, 30, CM_GW_CONNECT), 0);
  ASSERT_TRUE(WaitEvents([](const Event& e) { return e.Code == EV_GW_INFO_DATA && e.Object == 30; }));
  // The same data twice: two requests (sipp would take an identical one as
  // a retransmission).
  char data[] = "hello";
  ASSERT_EQ(Command(0, 30, CM_GW_SEND_INFO_DATA, data), 0);
  ASSERT_EQ(Command(0, 30, CM_GW_SEND_INFO_DATA, data), 0);
  EXPECT_EQ(SippStatus(*sipp), 0);
  const std::vector<std::string> infos = SentMessages(mark, "INFO ");
  ASSERT_EQ(infos.size(), 2u);
  EXPECT_EQ(HeaderOf(infos[0], "CSeq"), "2 INFO");
  EXPECT_EQ(HeaderOf(infos[1], "CSeq"), "3 INFO");
  EXPECT_NE(HeaderOf(infos[0], "Via"), HeaderOf(infos[1], "Via"));
  ASSERT_TRUE(WaitEvents([](const Event& e) { return e.Code == EV_GW_CHANNEL_FREE && e.Object == 30; }));
  Drain();
  EXPECT_EQ(ChannelEvents(30),
            (std::vector<int>{EV_GW_CONNECT, EV_GW_DTMF_DETECTED, EV_GW_INFO_DATA, EV_GW_DISCONNECT, EV_GW_CHANNEL_FREE}));
  {
    std::lock_guard<std::mutex> hold(gMutex);
    for (const Event& e : gEvents) {
      if (e.Code == EV_GW_DTMF_DETECTED) {
        EXPECT_EQ(e.AddInfo, '#');
      }
      if (e.Code == EV_GW_INFO_DATA) {
        EXPECT_EQ(e.Text, "abc");
      }
    }
  }
  // One ptime per copy of the answer; the 200 to our INFO is not acknowledged.
  EXPECT_EQ(mark.Count("a=ptime:"), mark.Count("a=sendrecv"));
  EXPECT_EQ(Sent(mark, "ACK"), 0);
  EXPECT_EQ(CallsLeft(), 0);
  LogMark dump;
  gwDumpStat();
  for (const char* line : {"rx INVITE:       1", "tx 180:          1", "tx 200:          1", "rx ACK:          1",
                           "rx BYE:          1", "# CALLS:         0"})
    EXPECT_EQ(dump.Count(line), 1) << line;
}

TEST_F(Gateway, SippRefusalsRepeatedUntilTheLateAck) {
  Start();
  struct Row {
    const char *Port, *Codec, *Name;
    int Status;
    int Cause;  // -1: refused by the gateway itself; 0: by call id, cause 4
  } rows[] = {
      {"0", "8", "PCMA", 488, -1},              // no media port
      {"[media_port]", "99", "FOO", 488, -1},   // no common codec
      {"[media_port]", "8", "PCMA", 480, 6},    // the plain disconnect
      {"[media_port]", "8", "PCMA", 503, 0},    // no free channel, by call id
  };
  for (const Row& r : rows) {
    const std::string path = gw_test::FilledScenario(
        "refusal.xml", "refusal-" + std::to_string(r.Status) + r.Codec + ".xml",
        {{"@PORT@", r.Port}, {"@CODEC@", r.Codec}, {"@CODECNAME@", r.Name}, {"@STATUS@", std::to_string(r.Status)}});
    {
      std::lock_guard<std::mutex> hold(gMutex);
      gEvents.clear();
    }
    LogMark mark;
    const int freePorts = Vocal::UA::MediaController::instance().getFreePorts();
    auto sipp = StartSipp(path, "127.0.0.2", 5060);
    if (r.Cause >= 0) {
      const int id = WaitSeizure("1000|sipp|127.0.0.2");
      ASSERT_GE(id, 0);
      if (r.Cause) {
        ASSERT_EQ(Bind(id, 0, 30), 0);
        ASSERT_EQ(Command(0, 30, CM_GW_DISCONNECT), 0);
      } else {
        int32_t byId[2] = {id, 4};
        ASSERT_EQ(Command(-1, -1, CM_GW_DISCONNECT, byId), 0);
      }
    }
    // While the refusal is repeated (sipp acknowledges it 4 s late) the
    // call holds no RTP port.
    const std::string refusal = "SIP/2.0 " + std::to_string(r.Status);
    ASSERT_TRUE(WaitSent(mark, refusal, 2)) << r.Status << " sent " << Sent(mark, refusal) << " times; the log:\n"
                                            << mark.Since();
    EXPECT_EQ(Vocal::UA::MediaController::instance().getFreePorts(), freePorts) << r.Status;
    EXPECT_EQ(SippStatus(*sipp), 0) << r.Status << " " << r.Name;
    Drain();
    EXPECT_EQ(CallsLeft(), 0) << r.Status;
    EXPECT_GE(Sent(mark, refusal), 2);
    std::lock_guard<std::mutex> hold(gMutex);
    std::vector<int> codes;
    for (const Event& e : gEvents) codes.push_back(e.Code);
    std::vector<int> expected;
    if (r.Cause >= 0) expected.push_back(EV_GW_SEIZURE);
    if (r.Cause == 6) expected.push_back(EV_GW_CHANNEL_FREE);
    EXPECT_EQ(codes, expected) << r.Status;
  }
}

TEST_F(Gateway, SippCallsEndedByThePeerBeforeTheAck) {
  Start();
  // CANCEL while ringing; BYE instead of the ACK.
  struct Row {
    const char* Scenario;
    bool Answer;
  } rows[] = {{"cancel.xml", false}, {"bye_early.xml", true}};
  for (const Row& r : rows) {
    {
      std::lock_guard<std::mutex> hold(gMutex);
      gEvents.clear();
    }
    auto sipp = StartSipp(Scenario(r.Scenario), "127.0.0.2", 5060);
    ASSERT_TRUE(SeizedOn30("1000|sipp|127.0.0.2"));
    ASSERT_EQ(Command(0, 30, r.Answer ? CM_GW_CONNECT : CM_GW_RINGBACK), 0);
    EXPECT_EQ(SippStatus(*sipp), 0) << r.Scenario;
    ASSERT_TRUE(WaitEvents([](const Event& e) { return e.Code == EV_GW_CHANNEL_FREE && e.Object == 30; }));
    Drain();
    EXPECT_EQ(ChannelEvents(30), (std::vector<int>{EV_GW_CALL_FAIL, EV_GW_CHANNEL_FREE})) << r.Scenario;
    std::lock_guard<std::mutex> hold(gMutex);
    for (const Event& e : gEvents)
      if (e.Code == EV_GW_CALL_FAIL) {
        EXPECT_EQ(e.AddInfo, 487) << r.Scenario;
      }
    EXPECT_EQ(CallsLeft(), 0) << r.Scenario;
  }
}

TEST_F(Gateway, SippCallHungUpByTheApplication) {
  Start();
  LogMark mark;
  auto sipp = StartSipp(Scenario("hangup.xml"), "127.0.0.2", 5060);
  ASSERT_TRUE(SeizedOn30("1000|sipp|127.0.0.2"));
  ASSERT_EQ(Command(0, 30, CM_GW_CONNECT), 0);
  ASSERT_TRUE(WaitEvents([](const Event& e) { return e.Code == EV_GW_CONNECT && e.Object == 30; }));
  ASSERT_EQ(Command(0, 30, CM_GW_DISCONNECT), 0);
  EXPECT_EQ(SippStatus(*sipp), 0);
  Drain();
  // The channel is free with the BYE, before its 200 came.
  EXPECT_EQ(ChannelEvents(30), (std::vector<int>{EV_GW_CONNECT, EV_GW_CHANNEL_FREE}));
  const std::string log = mark.Since();
  const size_t freed = log.find("EV_GW_CHANNEL_FREE");
  EXPECT_NE(freed, std::string::npos);
  EXPECT_LT(freed, log.find("SIP MSG RX PROCESSED", log.find("\nBYE sip:")));
  EXPECT_EQ(CallsLeft(), 0);
  LogMark dump;
  gwDumpStat();
  EXPECT_EQ(dump.Count("rx 200 BYE:      1"), 1);
}

// An SDP of the caller with this media port.
std::string CallerSdp(int port) {
  return "v=0\r\no=- 1 1 IN IP4 127.0.0.2\r\ns=-\r\nc=IN IP4 127.0.0.2\r\nt=0 0\r\nm=audio " + std::to_string(port) +
         " RTP/AVP 8\r\na=rtpmap:8 PCMA/8000\r\n";
}

// A request of the caller at 127.0.0.2:5064 (where nothing answers) in the
// dialog of callId, as the network thread would queue it: but for the
// first INVITE and its CANCEL (of the INVITE's branch) with the gateway's
// tag in To.
void InjectRequest(const std::string& method, int cseq, const std::string& callId, const std::string& sdp = "",
                   const std::string& fromUser = "far", const std::string& contact = "<sip:far@127.0.0.2:5064>") {
  const bool opening = method == "CANCEL" || (method == "INVITE" && cseq == 1);
  std::string text = method + " sip:1000@127.0.0.1:5060 SIP/2.0\r\nVia: SIP/2.0/UDP 127.0.0.2:5064;branch=z9hG4bK" +
                     (method == "CANCEL" ? "INVITE" : method) + "\r\nFrom: <sip:" + fromUser +
                     "@127.0.0.2:5064>;tag=f1\r\nTo: <sip:1000@127.0.0.1>\r\n"
                     "Call-ID: " + callId + "\r\nCSeq: " + std::to_string(cseq) + " " + method +
                     "\r\nContact: " + contact + "\r\n";
  if (!sdp.empty()) text += "Content-Type: application/sdp\r\n";
  text += "Content-Length: " + std::to_string(sdp.size()) + "\r\n\r\n" + sdp;
  Vocal::SipMsg* msg = Vocal::SipMsg::decode(text.c_str());
  ASSERT_TRUE(msg);
  if (!opening) {
    Vocal::SipNameAddr to = msg->getTo();
    to.setTag(Vocal::StatusMsg::localTag(*msg));
    msg->setTo(to);
  }
  ZGwCallMgr::insertMsg(msg);
}

// The status response of the peer to the last request the gateway sent
// since mark whose start line begins with start, queued as the network
// thread would; false when there is no such request.
bool InjectResponseTo(const LogMark& mark, const std::string& start, int status) {
  const std::string log = mark.Since();
  const size_t at = log.rfind("] \n" + start);
  if (at == std::string::npos) return false;
  const size_t end = log.find("\n\n", at + 3);
  std::unique_ptr<Vocal::SipMsg> request(Vocal::SipMsg::decode(log.substr(at + 3, end - at - 3 + 1).c_str()));
  if (!request || request->isResponse()) return false;
  Vocal::StatusMsg response(*static_cast<Vocal::SipCommand*>(request.get()), status);
  ZGwCallMgr::insertMsg(Vocal::SipMsg::decode(response.encode()));
  return true;
}

// An INVITE of that caller.
void InjectInvite(const std::string& callId, const std::string& fromUser = "far") {
  InjectRequest("INVITE", 1, callId, CallerSdp(7000), fromUser);
}

// Responses reach a call only as answers to its own requests (top Via
// branch, CSeq number and method): a 481 or 408 of another branch leaves
// the call as it is, whatever request it names; one answering its BYE ends
// it.
TEST_F(Gateway, ResponsesReachACallOnlyForItsRequests) {
  Start();
  const std::string id = "answered@127.0.0.2";
  InjectInvite(id);
  ASSERT_TRUE(SeizedOn30("1000|far|127.0.0.2:5064"));
  ASSERT_EQ(Command(0, 30, CM_GW_CONNECT), 0);
  InjectRequest("ACK", 1, id);
  ASSERT_TRUE(WaitEvents([](const Event& e) { return e.Code == EV_GW_CONNECT && e.Object == 30; }));
  ZGwCall* call = ZGwCallMgr::instance()->findCall(Vocal::SipCallId(Data(id.c_str())));
  ASSERT_TRUE(call && call->get200());
  const std::string ours = call->get200()->getTo().getTag().convertString();
  LogMark mark;
  for (int status : {481, 408})
    for (const char* cseq : {"1 INVITE", "2 BYE", "2 INFO"}) {
      const std::string text = "SIP/2.0 " + std::to_string(status) +
                               " X\r\nVia: SIP/2.0/UDP 127.0.0.1:5060;branch=z9hG4bKforged\r\n"
                               "From: <sip:1000@127.0.0.1>;tag=" + ours + "\r\nTo: <sip:far@127.0.0.2:5064>;tag=f1\r\n"
                               "Call-ID: " + id + "\r\nCSeq: " + cseq + "\r\nContent-Length: 0\r\n\r\n";
      ZGwCallMgr::insertMsg(Vocal::SipMsg::decode(text.c_str()));
    }
  Drain();
  EXPECT_EQ(mark.Count("matches no request of call"), 6);
  EXPECT_EQ(mark.Count("Call received a 481 status"), 0);
  EXPECT_EQ(Calls(), 1);
  EXPECT_STREQ(call->getCallState()->name(), "Active");
  EXPECT_EQ(ChannelEvents(30), std::vector<int>{EV_GW_CONNECT});
  // Our BYE answered 408: the dialog is over.
  ASSERT_EQ(Command(0, 30, CM_GW_DISCONNECT), 0);
  ASSERT_TRUE(WaitSent(mark, "BYE ", 1));
  ASSERT_TRUE(InjectResponseTo(mark, "BYE ", 408));
  EXPECT_TRUE(WaitLog(mark, "Call received a 481 status, deleting..." + id));
  EXPECT_EQ(CallsLeft(), 0);
}

// The caller's ACK and the expiry of the timer that repeats our 200
// crossing in the call thread's queue (the ACK first): the expiry, stale,
// is dropped; the call is active and has no timer left (it would repeat
// the 200 and end with a BYE 504 after 35.5 s).
TEST_F(Gateway, AckCrossingTheExpiryOfItsTimer) {
  Start();
  ManualTimers clock;
  const std::string id = "crossing@127.0.0.2";
  InjectInvite(id);
  ASSERT_TRUE(SeizedOn30("1000|far|127.0.0.2:5064"));
  LogMark mark;
  ASSERT_EQ(Command(0, 30, CM_GW_CONNECT), 0);
  ASSERT_TRUE(WaitSent(mark, "SIP/2.0 200", 1));
  Drain();
  ASSERT_EQ(clock.Pending(), 1u);
  // The call thread held in the host's handler (a free channel's
  // EV_GW_CHANNEL_FREE) while the ACK and then the expiry are queued.
  std::promise<void> held, release;
  std::shared_future<void> go = release.get_future().share();
  {
    std::lock_guard<std::mutex> hold(gMutex);
    gOnFree = [&held, go] {
      {
        std::lock_guard<std::mutex> hold(gMutex);
        gOnFree = nullptr;
      }
      held.set_value();
      go.wait();
    };
  }
  ASSERT_EQ(Command(0, 31, CM_GW_DISCONNECT), 0);
  ASSERT_EQ(held.get_future().wait_for(std::chrono::seconds(30)), std::future_status::ready);
  InjectRequest("ACK", 1, id);
  EXPECT_EQ(clock.FireNext(), 500);
  release.set_value();
  Drain();
  EXPECT_EQ(mark.Count("Stale ACK_TIMER of call"), 1);
  EXPECT_EQ(clock.Pending(), 0u);
  EXPECT_EQ(Sent(mark, "SIP/2.0 200"), 1);
  ZGwCall* call = ZGwCallMgr::instance()->findCall(Vocal::SipCallId(Data(id.c_str())));
  ASSERT_TRUE(call);
  EXPECT_STREQ(call->getCallState()->name(), "Active");
  // Only the caller's BYE ends it.
  InjectRequest("BYE", 2, id);
  ASSERT_TRUE(WaitEvents([](const Event& e) { return e.Code == EV_GW_CHANNEL_FREE && e.Object == 30; }));
  Drain();
  EXPECT_EQ(ChannelEvents(30), (std::vector<int>{EV_GW_CONNECT, EV_GW_DISCONNECT, EV_GW_CHANNEL_FREE}));
  EXPECT_EQ(Sent(mark, "BYE "), 0);
  EXPECT_EQ(CallsLeft(), 0);
}

// The caller's Contact on a network without route: our BYE cannot go
// out, yet the hang-up frees the channel at once and the timers end the call.
TEST_F(Gateway, HangUpWhoseByeCannotBeSentStillFreesTheChannel) {
  Start();
  ManualTimers clock;
  LogMark mark;
  const std::string id = "no-route@127.0.0.2";
  InjectRequest("INVITE", 1, id, CallerSdp(7000), "far", "<sip:far@254.0.0.2:5064>");
  ASSERT_TRUE(SeizedOn30("1000|far|127.0.0.2:5064"));
  ASSERT_EQ(Command(0, 30, CM_GW_CONNECT), 0);
  ASSERT_TRUE(WaitSent(mark, "SIP/2.0 200", 1));
  InjectRequest("ACK", 1, id);
  ASSERT_TRUE(WaitEvents([](const Event& e) { return e.Code == EV_GW_CONNECT && e.Object == 30; }));
  ASSERT_EQ(Command(0, 30, CM_GW_DISCONNECT), 0);
  EXPECT_TRUE(WaitEvents([](const Event& e) { return e.Code == EV_GW_CHANNEL_FREE && e.Object == 30; }));
  Drain();
  for (int i = 0; i < 40 && Calls() > 0 && clock.FireNext() >= 0; ++i) Drain();
  EXPECT_EQ(CallsLeft(), 0);
}

// A challenge to a request the refused call never sent (an INFO) while it
// waits for the ACK of its refusal: its timer goes on and ends the call.
TEST_F(Gateway, ChallengeToAnotherRequestLeavesTheRefusalTimer) {
  Start();
  ManualTimers clock;
  LogMark mark;
  const std::string id = "challenged@127.0.0.2";
  InjectInvite(id);
  ASSERT_TRUE(SeizedOn30("1000|far|127.0.0.2:5064"));
  ASSERT_EQ(Command(0, 30, CM_GW_DISCONNECT), 0);
  ASSERT_TRUE(WaitSent(mark, "SIP/2.0 4", 1));
  Drain();
  ASSERT_EQ(clock.Pending(), 1u);
  for (const char* status : {"401", "407"}) {
    const std::string text = std::string("SIP/2.0 ") + status +
                             " Unauthorized\r\nVia: SIP/2.0/UDP 127.0.0.1:5060;branch=z9hG4bKgw\r\n"
                             "From: <sip:1000@127.0.0.1>;tag=gw\r\nTo: <sip:far@127.0.0.2:5064>;tag=f1\r\n"
                             "Call-ID: " + id + "\r\nCSeq: 2 INFO\r\n"
                             "WWW-Authenticate: Digest realm=\"r\", nonce=\"n\"\r\nContent-Length: 0\r\n\r\n";
    Vocal::SipMsg* msg = Vocal::SipMsg::decode(text.c_str());
    ASSERT_TRUE(msg);
    ZGwCallMgr::insertMsg(msg);
    Drain();
    EXPECT_EQ(clock.Pending(), 1u) << status;
  }
  for (int i = 0; i < 40 && Calls() > 0 && clock.FireNext() >= 0; ++i) Drain();
  EXPECT_EQ(CallsLeft(), 0);
}

TEST_F(Gateway, RetransmittedInviteAndTheLostAckOnTheManualClock) {
  Start();
  ManualTimers clock;
  LogMark mark;
  InjectInvite("lost-ack@127.0.0.2");
  ASSERT_TRUE(SeizedOn30("1000|far|127.0.0.2:5064"));
  // A retransmitted INVITE: 100 before the ringback, 180 after it, the 200
  // once answered (its timer left as it runs).
  InjectInvite("lost-ack@127.0.0.2");
  ASSERT_TRUE(WaitSent(mark, "SIP/2.0 100", 2));
  ASSERT_EQ(Command(0, 30, CM_GW_RINGBACK), 0);
  InjectInvite("lost-ack@127.0.0.2");
  ASSERT_TRUE(WaitSent(mark, "SIP/2.0 180", 2));
  ASSERT_EQ(Command(0, 30, CM_GW_CONNECT), 0);
  InjectInvite("lost-ack@127.0.0.2");
  ASSERT_TRUE(WaitSent(mark, "SIP/2.0 200", 2));
  EXPECT_EQ(Sent(mark, "SIP/2.0 100"), 2);
  ASSERT_EQ(clock.Pending(), 1u);

  // No ACK: each expiry and what it sent.
  std::vector<std::pair<long long, std::string>> fired;
  while (Calls() > 0) {
    const int oks = Sent(mark, "SIP/2.0 200"), byes = Sent(mark, "BYE ");
    const long long at = clock.FireNext();
    ASSERT_GE(at, 0);
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (clock.Pending() == 0 && Calls() > 0) {
      ASSERT_LT(std::chrono::steady_clock::now(), end);
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    Drain();
    std::string what = Sent(mark, "SIP/2.0 200") > oks ? "200" : "";
    if (Sent(mark, "BYE ") > byes) what += "BYE";
    fired.push_back({at, what});
  }
  std::vector<std::pair<long long, std::string>> expected;
  const long long series[] = {500, 1500, 3500, 7500, 11500, 15500, 19500, 23500, 27500, 31500};
  for (long long t : series) expected.push_back({t, "200"});
  expected.push_back({35500, "BYE"});
  for (long long t : series) expected.push_back({35500 + t, "BYE"});
  expected.push_back({71000, ""});
  EXPECT_EQ(fired, expected);
  EXPECT_EQ(ChannelEvents(30), (std::vector<int>{EV_GW_CALL_FAIL, EV_GW_CHANNEL_FREE}));
  std::lock_guard<std::mutex> hold(gMutex);
  for (const Event& e : gEvents)
    if (e.Code == EV_GW_CALL_FAIL) {
      EXPECT_EQ(e.AddInfo, 504);
    }
}

TEST_F(Gateway, RequestsOfTheCallerToAnActiveCall) {
  Start();
  // What the caller sends once the call is up, and what it gets back.
  struct Row {
    const char* Method;
    bool HangUpFirst;  // the application's BYE goes out first
    std::vector<int> Events;
    int Calls;
  } rows[] = {
      {"BYE", true, {EV_GW_CONNECT, EV_GW_CHANNEL_FREE}, 0},           // both hang up at once
      {"CANCEL", false, {EV_GW_CONNECT, EV_GW_DISCONNECT, EV_GW_CHANNEL_FREE}, 0},
      {"OPTIONS", false, {EV_GW_CONNECT}, 1},                          // the call goes on
  };
  for (const Row& r : rows) {
    {
      std::lock_guard<std::mutex> hold(gMutex);
      gEvents.clear();
    }
    const std::string id = std::string("active-") + r.Method + "@127.0.0.2";
    // Octets a seizure text cannot carry are left out, with a warning.
    LogMark invited;
    InjectInvite(id, r.Calls ? "far" : "f\xc3\xa9" "ar");
    const int callId = WaitSeizure("1000|far|127.0.0.2:5064");
    ASSERT_GE(callId, 0);
    EXPECT_EQ(invited.Count("Characters left out of the seizure text \"far\""), r.Calls ? 0 : 1);
    ASSERT_EQ(Bind(callId, 0, 30), 0);
    ASSERT_EQ(Command(0, 30, CM_GW_CONNECT), 0);
    InjectRequest("ACK", 1, id);
    ASSERT_TRUE(WaitEvents([](const Event& e) { return e.Code == EV_GW_CONNECT; }));
    LogMark mark;
    if (r.HangUpFirst) {
      ASSERT_EQ(Command(0, 30, CM_GW_DISCONNECT), 0);
      ASSERT_TRUE(WaitSent(mark, "BYE ", 1));
    }
    // A CANCEL names the INVITE's transaction.
    InjectRequest(r.Method, std::string(r.Method) == "CANCEL" ? 1 : 2, id);
    ASSERT_TRUE(WaitSent(mark, "SIP/2.0 200", 1)) << r.Method;
    Drain();
    EXPECT_EQ(ChannelEvents(30), r.Events) << r.Method;
    EXPECT_EQ(Calls(), r.Calls) << r.Method;
    EXPECT_EQ(Sent(mark, "SIP/2.0 487"), 0) << r.Method;
    if (r.Calls) {
      // Ended by the application: BYE and the channel free at once.
      ASSERT_EQ(Command(0, 30, CM_GW_DISCONNECT), 0);
      ASSERT_TRUE(WaitEvents([](const Event& e) { return e.Code == EV_GW_CHANNEL_FREE; }));
      EXPECT_TRUE(WaitSent(mark, "BYE ", 1));
      ASSERT_TRUE(InjectResponseTo(mark, "BYE ", 200));
      Drain();
      EXPECT_EQ(CallsLeft(), 0);
    }
  }
}

TEST_F(Gateway, InviteWithoutSdpAnsweredInTheAck) {
  Start();
  // The ACK's SDP and what the call then does.
  struct Row {
    const char* Name;
    std::string Sdp;
    int Fail;  // 0: the call goes on
  } rows[] = {
      {"answer", CallerSdp(7002), 0},
      {"port-0", CallerSdp(0), 406},
      {"no-sdp", "", 0},
  };
  for (const Row& r : rows) {
    {
      std::lock_guard<std::mutex> hold(gMutex);
      gEvents.clear();
    }
    const std::string id = std::string("offer-") + r.Name + "@127.0.0.2";
    LogMark mark;
    InjectRequest("INVITE", 1, id);
    ASSERT_TRUE(SeizedOn30("1000|far|127.0.0.2:5064"));
    ASSERT_EQ(Command(0, 30, CM_GW_CONNECT), 0);
    ASSERT_TRUE(WaitSent(mark, "SIP/2.0 200", 1));
    // Our offer went in the 200.
    EXPECT_EQ(mark.Count("m=audio 10"), 1) << r.Name;
    InjectRequest("ACK", 1, id, r.Sdp);
    ASSERT_TRUE(WaitEvents([](const Event& e) { return e.Code == EV_GW_CONNECT; })) << r.Name;
    Drain();
    EXPECT_EQ(Sent(mark, "BYE "), r.Fail ? 1 : 0) << r.Name;
    std::vector<int> expected{EV_GW_CONNECT};
    if (r.Fail) expected.push_back(EV_GW_CALL_FAIL);
    EXPECT_EQ(ChannelEvents(30), expected) << r.Name;
    ZGwCall* call = ZGwCallMgr::instance()->findCall(Vocal::SipCallId(Data(id.c_str())));
    ASSERT_TRUE(call);
    EXPECT_STREQ(call->getCallState()->name(), r.Fail ? "Disconnecting" : "Active") << r.Name;
    // The caller hangs up (or answers our BYE).
    InjectRequest("BYE", 2, id);
    ASSERT_TRUE(WaitEvents([](const Event& e) { return e.Code == EV_GW_CHANNEL_FREE; })) << r.Name;
    Drain();
    EXPECT_EQ(CallsLeft(), 0) << r.Name;
    std::lock_guard<std::mutex> hold(gMutex);
    for (const Event& e : gEvents)
      if (e.Code == EV_GW_CALL_FAIL) {
        EXPECT_EQ(e.AddInfo, r.Fail) << r.Name;
      }
  }
}

// The plug-in as the host loads it: only the nine functions, and it answers.
TEST(GatewayPlugin, ExportsNineFunctionsAndAnswers) {
  const std::string exports = rtp_test::Shell("nm -D --defined-only " + std::string(GW_PLUGIN) +
                                              " | awk '$2 ~ /[TW]/ {print $3}' | sort");
  EXPECT_EQ(exports,
            "gwConfigure\ngwDumpStat\ngwListener\ngwRegisterEventHandler\ngwSendCommand\ngwStart\n"
            "gwStartDebug\ngwStop\ngwStopDebug\n");
  void* lib = dlopen(GW_PLUGIN, RTLD_NOW | RTLD_LOCAL);
  ASSERT_TRUE(lib) << dlerror();
  auto configure = (decltype(&gwConfigure))dlsym(lib, "gwConfigure");
  auto start = (decltype(&gwStart))dlsym(lib, "gwStart");
  auto stop = (decltype(&gwStop))dlsym(lib, "gwStop");
  DeviceChannels devices[] = {{1, 4, 60}};
  ASSERT_EQ(configure("127.0.0.1", "@", devices, 1, 5060, 10000, 12000, 20, 16, nullptr, 0), 0);
  ASSERT_EQ(start(), nullptr);
  EXPECT_EQ(RunSipp(Scenario("options_uac.xml"), "127.0.0.2", 5060, 3), 0);
  stop();
}

}  // namespace

// ------------------------------------------------------------ outgoing calls and registrations

namespace {

// A SIP far end at host:5060: what the gateway sends it, decoded, and
// responses sent back to the gateway's socket.
class FarEnd {
 public:
  explicit FarEnd(const char* host) : mPeer(host, 5060) {}
  // The next request of that method within ms (others skipped), NULL when none.
  std::unique_ptr<Vocal::SipCommand> Next(const char* method, int ms = 10000) {
    std::unique_ptr<Vocal::SipMsg> m = NextOf(
        [&](const Vocal::SipMsg& m) {
          return !m.isResponse() && static_cast<const Vocal::SipCommand&>(m).getMethod() == method;
        },
        ms);
    return std::unique_ptr<Vocal::SipCommand>(static_cast<Vocal::SipCommand*>(m.release()));
  }
  // The next response (others skipped), NULL when none.
  std::unique_ptr<Vocal::StatusMsg> NextResponse(int ms = 10000) {
    std::unique_ptr<Vocal::SipMsg> m = NextOf([](const Vocal::SipMsg& m) { return m.isResponse(); }, ms);
    return std::unique_ptr<Vocal::StatusMsg>(static_cast<Vocal::StatusMsg*>(m.release()));
  }
  // The next message wanted within ms (its bytes in *bytes), NULL when none.
  std::unique_ptr<Vocal::SipMsg> NextOf(const std::function<bool(const Vocal::SipMsg&)>& wanted, int ms,
                                        std::string* bytes = nullptr) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (std::chrono::steady_clock::now() < end) {
      const std::string received = mPeer.Receive(50);
      if (received.empty()) continue;
      std::unique_ptr<Vocal::SipMsg> m(Vocal::SipMsg::decode(received.c_str()));
      if (!m || !wanted(*m)) continue;
      if (bytes) *bytes = received;
      return m;
    }
    return nullptr;
  }
  // The bytes of the next request of that method within ms, empty when none.
  std::string NextBytes(const char* method, int ms = 10000) {
    std::string bytes;
    NextOf(
        [&](const Vocal::SipMsg& m) {
          return !m.isResponse() && static_cast<const Vocal::SipCommand&>(m).getMethod() == method;
        },
        ms, &bytes);
    return bytes;
  }
  // What earlier exchanges left unread goes.
  void Flush() const {
    while (!mPeer.Receive(0).empty()) {
    }
  }
  void Send(Vocal::StatusMsg& response) const { mPeer.SendTo(response.encode().convertString(), 5060, "127.0.0.1"); }
  void SendText(const std::string& text) const { mPeer.SendTo(text, 5060, "127.0.0.1"); }
  void Respond(const Vocal::SipCommand& request, int status) const {
    Vocal::StatusMsg r(request, status);
    Send(r);
  }

 private:
  rtp_test::Peer mPeer;
};

int Seize(int channel, const char* calling, const char* called, const char* host) {
  ZVoIPSeize s = {};
  snprintf(s.orig_addr, sizeof s.orig_addr, "%s", calling);
  snprintf(s.dest_addr, sizeof s.dest_addr, "%s", called);
  snprintf(s.network_dest_addr, sizeof s.network_dest_addr, "%s", host);
  return Command(0, channel, CM_GW_SEIZE, &s);
}

int Register(const char* user, const char* password, const char* proxy, int unregister = 0) {
  ZVoIPRegister r = {};
  r.unregister = unregister;
  snprintf(r.user, sizeof r.user, "%s", user);
  snprintf(r.password, sizeof r.password, "%s", password);
  snprintf(r.proxy, sizeof r.proxy, "%s", proxy);
  return Command(-1, -1, CM_GW_SIP_REGISTER, &r);
}

// The statuses of the registration reports from event index from on.
std::vector<int> RegisterReports(size_t from = 0) {
  std::vector<int> out;
  std::lock_guard<std::mutex> hold(gMutex);
  for (size_t i = from; i < gEvents.size(); ++i)
    if (gEvents[i].Code == EV_GW_SIP_REGISTER_INFO) out.push_back(gEvents[i].AddInfo);
  return out;
}

bool IsReport(const Event& e) { return e.Code == EV_GW_SIP_REGISTER_INFO; }

size_t EventCount() {
  std::lock_guard<std::mutex> hold(gMutex);
  return gEvents.size();
}

size_t CountEvents(int code, int object) {
  std::lock_guard<std::mutex> hold(gMutex);
  return (size_t)std::count_if(gEvents.begin(), gEvents.end(),
                               [&](const Event& e) { return e.Code == code && e.Object == object; });
}

// Codes and AddInfo of channel 0/channel's events from index from on.
std::vector<std::pair<int, int>> ChannelEventsSince(int channel, size_t from) {
  std::vector<std::pair<int, int>> out;
  std::lock_guard<std::mutex> hold(gMutex);
  for (size_t i = from; i < gEvents.size(); ++i)
    if (gEvents[i].Object == channel && gEvents[i].Device == 0) out.push_back({gEvents[i].Code, gEvents[i].AddInfo});
  return out;
}

// Fires the clock's expiries one by one (drain: until the call thread
// handled each) until done: the time of the one after which done held (-1
// when none did), and in resent the times of those that sent a message
// starting with start.
long long FireUntil(ManualTimers& clock, const std::function<void()>& drain, const LogMark& mark,
                    const std::string& start, std::vector<long long>* resent, const std::function<bool()>& done) {
  long long at;
  for (int before = Sent(mark, start); (at = clock.FireNext()) >= 0; before = Sent(mark, start)) {
    drain();
    if (Sent(mark, start) > before) resent->push_back(at);
    if (done()) return at;
  }
  return -1;
}

}  // namespace

// sipp at 127.0.0.2 (behind a NAT as the gateway sees it): requests whose
// top Via names another address answered at their source (sipp checks the
// received and rport values), a call among them.
TEST_F(Gateway, SippRequestsAnsweredAtTheirSource) {
  Start();
  auto sipp = StartSipp(Scenario("nat.xml"), "127.0.0.2", 5062);
  ASSERT_TRUE(SeizedOn30("1000|sipp|127.0.0.2:5062"));
  ASSERT_EQ(Command(0, 30, CM_GW_CONNECT), 0);
  EXPECT_EQ(SippStatus(*sipp), 0);
  ASSERT_TRUE(WaitEvents([](const Event& e) { return e.Code == EV_GW_CHANNEL_FREE && e.Object == 30; }));
  EXPECT_EQ(ChannelEvents(30), (std::vector<int>{EV_GW_CONNECT, EV_GW_DISCONNECT, EV_GW_CHANNEL_FREE}));
  EXPECT_EQ(CallsLeft(), 0);
}

namespace {

// A call placed on channel 30 to sipp at 127.0.0.2 playing scenario, once
// connected and log holds what the gateway did with sipp's extra response
// (with data, an INFO of it), hung up by the application: sipp's status,
// the channel's events.
void PlaceToSipp(const char* scenario, const char* log, const char* data = nullptr) {
  LogMark mark;
  const size_t events = EventCount();
  auto sipp = gw_test::StartListeningSipp(Scenario(scenario), "127.0.0.2", 5060);
  ASSERT_EQ(Seize(30, "1000", "2000", "127.0.0.2"), 0);
  ASSERT_TRUE(WaitEvents([](const Event& e) { return e.Code == EV_GW_CONNECT && e.Object == 30; },
                         CountEvents(EV_GW_CONNECT, 30) + 1));
  ASSERT_TRUE(WaitLog(mark, log));
  if (data) {
    std::string text = data;
    ASSERT_EQ(Command(0, 30, CM_GW_SEND_INFO_DATA, &text[0]), 0);
  }
  ASSERT_EQ(Calls(), 1);
  ASSERT_EQ(Command(0, 30, CM_GW_DISCONNECT), 0);
  EXPECT_EQ(SippStatus(*sipp), 0);
  EXPECT_EQ(CallsLeft(), 0);
  EXPECT_EQ(ChannelEventsSince(30, events),
            (std::vector<std::pair<int, int>>{{EV_GW_CONNECT, 0}, {EV_GW_CHANNEL_FREE, 0}}));
}

}  // namespace

// sipp's 401 again after our INVITE with credentials (as a retransmission):
// acknowledged again, nothing else; then our data INFO and BYE with the
// dialog's next CSeqs (sipp checks them).
TEST_F(Gateway, SippChallengeRepeatedAfterTheCredentials) {
  Start();
  PlaceToSipp("challenge_again.xml", "Response 401 to INVITE of call", "after the challenge");
}

// A second 200 of our INVITE from another branch of a fork: acknowledged
// and ended with a BYE (sipp checks their tag and request URI); the first
// dialog goes on until our BYE.
TEST_F(Gateway, SippForkedSecond200AcknowledgedAndEnded) {
  Start();
  PlaceToSipp("fork.xml", "2xx of another dialog");
}

// Our INVITE refused by sipp after a 100 with 408 or 481 (ended by the
// call manager itself) or 486 (by the call's state): each refusal gets
// its ACK (sipp checks the request URI, CSeq and tag; tshark reads the
// transaction on the wire), and the channel is freed.
TEST_F(Gateway, SippRefusalsOfOurInviteAcknowledged) {
  Start();
  const struct {
    int Status;
    const char* Reason;
    std::vector<std::pair<int, int>> Events;
  } rows[] = {
      {408, "Request Timeout", {{EV_GW_CHANNEL_FREE, 0}}},
      {481, "Call/Transaction Does Not Exist", {{EV_GW_CHANNEL_FREE, 0}}},
      {486, "Busy Here", {{EV_GW_CALL_FAIL, 486}, {EV_GW_CHANNEL_FREE, 0}}},
  };
  for (const auto& r : rows) {
    const std::string status = std::to_string(r.Status);
    const std::string path = gw_test::FilledScenario("refused_invite.xml", "refused-" + status + ".xml",
                                                     {{"@STATUS@", status}, {"@REASON@", r.Reason}});
    rtp_test::LoCapture capture;
    const size_t events = EventCount(), frees = CountEvents(EV_GW_CHANNEL_FREE, 30);
    auto sipp = gw_test::StartListeningSipp(path, "127.0.0.2", 5060);
    ASSERT_EQ(Seize(30, "1000", "2000", "127.0.0.2"), 0);
    EXPECT_EQ(SippStatus(*sipp), 0) << r.Status;
    ASSERT_TRUE(WaitEvents([](const Event& e) { return e.Code == EV_GW_CHANNEL_FREE && e.Object == 30; }, frees + 1));
    EXPECT_EQ(CallsLeft(), 0) << r.Status;
    EXPECT_EQ(ChannelEventsSince(30, events), r.Events) << r.Status;
    const std::string pcap = rtp_test::TmpPath("refused-" + status + ".pcap");
    capture.Stop(pcap);
    const std::string wire =
        rtp_test::Shell("tshark -r " + pcap + " -Y sip -T fields -E separator='|' -e ip.src -e sip.Method"
                        " -e sip.Status-Code -e sip.CSeq -e sip.Via.branch 2>/dev/null");
    std::istringstream lines(wire);
    std::vector<std::string> got;
    std::string branch;
    for (std::string line; std::getline(lines, line);) {
      const size_t last = line.rfind('|');
      if (branch.empty()) branch = line.substr(last + 1);
      got.push_back(line.substr(0, last) + (line.substr(last + 1) == branch ? "|same branch" : "|other branch"));
    }
    EXPECT_EQ(got, (std::vector<std::string>{"127.0.0.1|INVITE||1 INVITE|same branch",
                                             "127.0.0.2||100|1 INVITE|same branch",
                                             "127.0.0.2||" + status + "|1 INVITE|same branch",
                                             "127.0.0.1|ACK||1 ACK|same branch"}))
        << wire;
  }
}

// Our INVITE refused with 408, 481 or 486, that refusal then repeated as
// if its ACK had been lost: each copy acknowledged on the INVITE's
// transaction, also once the first has ended the call.
TEST_F(Gateway, RepeatedRefusalsOfOurInviteAcknowledgedAgain) {
  Start();
  FarEnd far("127.0.0.2");
  for (int status : {408, 481, 486}) {
    far.Flush();
    ASSERT_EQ(Seize(30, "1000", "2000", "127.0.0.2"), 0);
    std::unique_ptr<Vocal::SipCommand> invite = far.Next("INVITE");
    ASSERT_TRUE(invite) << status;
    Vocal::StatusMsg refusal(*invite, status);
    for (int copy = 0; copy < 2; ++copy) {
      far.Send(refusal);
      std::unique_ptr<Vocal::SipCommand> ack = far.Next("ACK");
      ASSERT_TRUE(ack) << status << " copy " << copy;
      EXPECT_STREQ(ack->getRequestURI().encode().c_str(), "sip:2000@127.0.0.2") << status;
      EXPECT_EQ(ack->getCSeq().number, invite->getCSeq().number) << status;
      EXPECT_EQ(ack->getVia(0)->getBranch(), invite->getVia(0)->getBranch()) << status;
      EXPECT_EQ(ack->getTo().getTag(), refusal.getTo().getTag()) << status;
      EXPECT_EQ(CallsLeft(), 0) << status;
    }
  }
}

// The far end's 200 of our INVITE twice, as when our ACK comes late and the
// 200 is retransmitted: the same ACK for each, byte for byte (RFC 3261
// 13.2.2.4; a peer such as sipp takes an ACK of its own for a new request
// and ends the call); then our BYE.
TEST_F(Gateway, Retransmitted200GetsTheSameAck) {
  Start();
  FarEnd far("127.0.0.2");
  ASSERT_EQ(Seize(30, "1000", "2000", "127.0.0.2"), 0);
  std::unique_ptr<Vocal::SipCommand> invite = far.Next("INVITE");
  ASSERT_TRUE(invite);
  Vocal::StatusMsg ok(*invite, 200);
  ::SdpSession sdp;
  ASSERT_TRUE(sdp.decode(CallerSdp(7000).c_str()));
  ok.setSdp(Vocal::SipSdp(sdp));
  ok.setContact(Vocal::SipNameAddr(Vocal::SipUrl(Data("sip:2000@127.0.0.2:5060"))));
  std::vector<std::string> acks;
  for (int copy = 0; copy < 2; ++copy) {
    far.Send(ok);
    acks.push_back(far.NextBytes("ACK"));
    ASSERT_FALSE(acks.back().empty()) << "copy " << copy;
  }
  EXPECT_EQ(acks[0], acks[1]);
  ASSERT_EQ(Command(0, 30, CM_GW_DISCONNECT), 0);
  std::unique_ptr<Vocal::SipCommand> bye = far.Next("BYE");
  ASSERT_TRUE(bye);
  far.Respond(*bye, 200);
  EXPECT_EQ(CallsLeft(), 0);
}

// Placed calls whose far end says nothing, only 100, or 180: the INVITE's
// retransmissions and the time-out with its events, each expiry fired by hand.
TEST_F(Gateway, OutgoingTimeOutsOnTheManualClock) {
  Start();
  FarEnd far("127.0.0.2");
  const struct {
    int Answer;  // 0: none
    std::vector<long long> Invites;  // times of the retransmissions
    std::vector<std::pair<int, int>> Events;
    bool Cancel;
  } rows[] = {
      {0, {500, 1500, 3500, 7500, 15500, 31500}, {{EV_GW_CALL_FAIL, 504}, {EV_GW_CHANNEL_FREE, 0}}, false},
      {100, {}, {{EV_GW_CALL_FAIL, 504}, {EV_GW_CHANNEL_FREE, 0}}, true},
      {180, {}, {{EV_GW_CALL_SUCCESS, 0}, {EV_GW_CALL_FAIL, 504}}, true},
  };
  for (const auto& row : rows) {
    ManualTimers clock;
    LogMark mark;
    const size_t events = EventCount();
    far.Flush();
    ASSERT_EQ(Seize(30, "1000", "2000", "127.0.0.2"), 0);
    std::unique_ptr<Vocal::SipCommand> invite = far.Next("INVITE");
    ASSERT_TRUE(invite) << row.Answer;
    if (row.Answer) {
      far.Respond(*invite, row.Answer);
      ASSERT_TRUE(WaitLog(mark, "SIP MSG RX PROCESSED"));
    }
    if (row.Answer == 180) {
      ASSERT_TRUE(WaitEvents([](const Event& e) { return e.Code == EV_GW_CALL_SUCCESS; }));
    }
    Drain();
    std::vector<long long> resent;
    const long long failedAt = FireUntil(clock, [this] { Drain(); }, mark, "INVITE sip:", &resent, [&] {
      for (const auto& e : ChannelEventsSince(30, events))
        if (e.first == EV_GW_CALL_FAIL) return true;
      return false;
    });
    EXPECT_EQ(resent, row.Invites) << row.Answer;
    EXPECT_EQ(failedAt, 63500) << row.Answer;
    EXPECT_EQ(Sent(mark, "CANCEL sip:2000@127.0.0.2"), row.Cancel ? 1 : 0) << row.Answer;
    std::vector<std::pair<int, int>> expected = row.Events;
    if (row.Cancel) {
      // Disconnecting ends with the CANCEL's 200 and the 487; the channel
      // goes with the call where the time-out left it.
      std::unique_ptr<Vocal::SipCommand> cancel = far.Next("CANCEL");
      ASSERT_TRUE(cancel);
      EXPECT_EQ(cancel->getVia(0)->getBranch(), invite->getVia(0)->getBranch());
      EXPECT_EQ(ChannelEventsSince(30, events), expected) << row.Answer;
      far.Respond(*cancel, 200);
      far.Respond(*invite, 487);
      if (row.Answer == 180) expected.push_back({EV_GW_CHANNEL_FREE, 0});
    }
    for (int i = 0; i < 100 && Calls() > 0; ++i) Drain();
    Drain();
    EXPECT_EQ(CallsLeft(), 0) << row.Answer;
    const std::vector<std::pair<int, int>> got = ChannelEventsSince(30, events);
    EXPECT_EQ(got, expected) << row.Answer;
  }
}

// Registrations: the retransmissions without an answer (with and without
// a 100), the refresh interval from Expires and Contact values of any size,
// the refresh itself, the challenge answered once.
TEST_F(Gateway, RegistrationsOnTheManualClock) {
  Start();
  FarEnd registrar("127.0.0.4");
  for (int answer : {0, 100}) {
    ManualTimers clock;
    LogMark mark;
    const size_t events = EventCount();
    registrar.Flush();
    ASSERT_EQ(Register("1000", "pw", "127.0.0.4"), 0);
    std::unique_ptr<Vocal::SipCommand> reg = registrar.Next("REGISTER");
    ASSERT_TRUE(reg);
    if (answer) {
      registrar.Respond(*reg, answer);
      ASSERT_TRUE(WaitLog(mark, "SIP MSG RX PROCESSED"));
    }
    Drain();
    std::vector<long long> resent;
    const long long reportedAt =
        FireUntil(clock, [this] { Drain(); }, mark, "REGISTER sip:", &resent, [&] { return !RegisterReports(events).empty(); });
    const std::vector<long long> series = {500, 1500, 3500, 7500, 11500, 15500, 19500, 23500, 27500, 31500};
    EXPECT_EQ(resent, answer ? std::vector<long long>() : series) << answer;
    EXPECT_EQ(reportedAt, 35500) << answer;
    EXPECT_EQ(RegisterReports(events), std::vector<int>{408}) << answer;
    EXPECT_EQ(CallsLeft(), 0);
  }

  const struct {
    const char *Expires, *ContactExpires;
    long long RefreshMs;
  } rows[] = {
      {"10", nullptr, 10000},        {"3600", nullptr, 1800000},   {"0", "60", 30000},
      {"4294967295", nullptr, 2147483647}, {"99999999999", nullptr, 10000}, {"abc", "40", 20000},
      {"-5", nullptr, 10000},        {nullptr, "4294967295", 2147483647},
  };
  for (const auto& row : rows) {
    ManualTimers clock;
    LogMark mark;
    const size_t events = EventCount();
    registrar.Flush();
    ASSERT_EQ(Register("1000", "pw", "127.0.0.4"), 0);
    std::unique_ptr<Vocal::SipCommand> reg = registrar.Next("REGISTER");
    ASSERT_TRUE(reg);
    EXPECT_EQ(reg->getHeader("Expires"), "1800");
    Vocal::StatusMsg ok(*reg, 200);
    if (row.Expires) ok.setHeader("Expires", row.Expires);
    if (row.ContactExpires) {
      Vocal::SipNameAddr contact = *reg->getContact(0);
      Vocal::setParam(contact.params(), "expires", row.ContactExpires);
      ok.setContact(contact);
    }
    registrar.Send(ok);
    ASSERT_TRUE(WaitEvents(IsReport, RegisterReports().size() - RegisterReports(events).size() + 1));
    Drain();
    EXPECT_EQ(RegisterReports(events), std::vector<int>{200}) << row.RefreshMs;
    EXPECT_EQ(clock.Pending(), 1u);
    EXPECT_EQ(clock.FireNext(), row.RefreshMs);
    // The refresh: the same Call-ID, CSeq one higher, a new branch.
    std::unique_ptr<Vocal::SipCommand> refresh = registrar.Next("REGISTER");
    ASSERT_TRUE(refresh);
    EXPECT_EQ(refresh->getSipCallId(), reg->getSipCallId());
    EXPECT_EQ(refresh->getCSeq().number, reg->getCSeq().number + 1);
    EXPECT_NE(refresh->getVia(0)->getBranch(), reg->getVia(0)->getBranch());
    // Unregistered: Expires 0 on a new call, its 200 reported.
    ASSERT_EQ(Register("1000", "", "127.0.0.4", 1), 0);
    std::unique_ptr<Vocal::SipCommand> off = registrar.Next("REGISTER");
    ASSERT_TRUE(off);
    EXPECT_EQ(off->getHeader("Expires"), "0");
    EXPECT_NE(off->getSipCallId(), reg->getSipCallId());
    registrar.Respond(*off, 200);
    ASSERT_TRUE(WaitEvents(IsReport, RegisterReports().size() - RegisterReports(events).size() + 2));
    EXPECT_EQ(RegisterReports(events), (std::vector<int>{200, 200}));
    Drain();
    EXPECT_EQ(CallsLeft(), 0);
  }
}

// The credentials of challenged requests: the entry GetUserPass picks, the
// digest's nc, qop and CSeq, Basic only to hosts the configuration names;
// no password in the log.
TEST_F(Gateway, CredentialsForChallenges) {
  Start();
  LogMark mark;
  // Entries without proxy only supply credentials (no message).
  ASSERT_EQ(Register("1000", "anyPw", ""), 0);
  ASSERT_EQ(Register("1000", "proxyPw", "127.0.0.9"), 0);
  ASSERT_EQ(Register("Alice", "alicePw", ""), 0);
  ASSERT_EQ(Register("alice", "again", ""), 0);
  FarEnd registrar("127.0.0.9");
  std::unique_ptr<Vocal::SipCommand> reg = registrar.Next("REGISTER");
  ASSERT_TRUE(reg);
  registrar.Respond(*reg, 200);
  ASSERT_TRUE(WaitEvents(IsReport, 4));
  Drain();
  // The same user again, case aside: 400.
  EXPECT_EQ(RegisterReports(), (std::vector<int>{200, 200, 400, 200}));
  RegisterState* state = RegisterState::instance();
  const struct {
    const char *User, *Domain, *Password;
  } lookups[] = {
      {"1000", "127.0.0.9", "proxyPw"}, {"1000", "127.0.0.2", "anyPw"}, {"ALICE", "x", "alicePw"},
      {"1001", "127.0.0.9", nullptr},
  };
  for (const auto& l : lookups) {
    ZVoIPRegister* r = state->GetUserPass(l.User, l.Domain);
    EXPECT_EQ(r ? std::string(r->password) : std::string("-"), l.Password ? l.Password : "-") << l.User;
  }

  auto challenge = [](const Vocal::SipCommand& request, int status, const std::string& value) {
    Vocal::StatusMsg c(request, status);
    Vocal::SipAuthHeader h;
    EXPECT_TRUE(h.decode(value.c_str()));
    c.addAuth(status == 407 ? "Proxy-Authenticate" : "WWW-Authenticate", h);
    return c;
  };
  auto request = [](const char* from, const char* toHost) {
    Vocal::InviteMsg r(Vocal::SipUrl(Data(std::string("sip:2000@") + toHost)), 5060, 0);
    Vocal::SipNameAddr f = r.getFrom();
    Vocal::SipUrl u = f.getUrl();
    u.setUserValue(from);
    f.setUrl(u);
    r.setFrom(f);
    return r;
  };
  const std::string digest = "Digest realm=\"r\", nonce=\"n1\", opaque=\"o\"";
  const struct {
    const char *From, *ToHost, *SendTo;
    int Status;
    std::string Challenge, Previous;  // Previous: a Proxy-Authorization already there
    const char *Header, *Expect;      // Expect: the answer, its response as "R"
    bool Sent;
  } rows[] = {
      {"1000", "127.0.0.9", "127.0.0.9", 407, digest + ", qop=\"auth,auth-int\"", "", "Proxy-Authorization",
       "Digest username=\"1000\", realm=\"r\", nonce=\"n1\", uri=\"sip:2000@127.0.0.9\", qop=auth, cnonce=\"C\", "
       "nc=00000001, opaque=\"o\", response=\"R\"", true},
      {"1000", "127.0.0.9", "127.0.0.9", 407, digest + ", qop=auth", "Digest username=\"1000\", nc=00000001",
       "Proxy-Authorization", "nc=00000002", true},
      {"1000", "127.0.0.9", "127.0.0.9", 401, digest + ", qop=auth, algorithm=MD5", "", "Authorization",
       "algorithm=MD5, qop=auth, cnonce=\"C\", nc=00000001", true},
      {"1000", "127.0.0.9", "127.0.0.9", 401, digest, "", "Authorization",
       "Digest username=\"1000\", realm=\"r\", nonce=\"n1\", uri=\"sip:2000@127.0.0.9\", opaque=\"o\", response=\"R\"",
       true},
      {"1000", "127.0.0.9", "127.0.0.9", 407, digest + ", qop=\"auth-int\"", "", "Proxy-Authorization", nullptr, false},
      {"1001", "127.0.0.9", "127.0.0.9", 401, digest, "", "Authorization", "username=\"anonymous\"", true},
      // A value that would not read back between quotes.
      {"1000", "127.0.0.9", "127.0.0.9", 401, "Digest realm=\"r\", nonce=\"n\", opaque=#o\"", "", "Authorization",
       nullptr, false},
      // Basic: the entry's password to its proxy, "anonymous" elsewhere.
      {"1000", "127.0.0.9", "127.0.0.9", 401, "Basic realm=\"r\"", "", "Authorization",
       "Basic MTAwMDpwcm94eVB3", true},
      {"1000", "127.0.0.9", "127.0.0.9", 407, "Basic realm=\"r\"", "", "Proxy-Authorization",
       "Basic MTAwMDpwcm94eVB3", true},
      {"1000", "127.0.0.3", "127.0.0.3", 407, "Basic realm=\"r\"", "", "Proxy-Authorization",
       "Basic YW5vbnltb3VzOg==", true},
  };
  for (const auto& row : rows) {
    Vocal::InviteMsg r = request(row.From, row.ToHost);
    if (!row.Previous.empty()) {
      Vocal::SipAuthHeader p;
      ASSERT_TRUE(p.decode(row.Previous.c_str()));
      r.addAuth("Proxy-Authorization", p);
    }
    const unsigned cseq = r.getCSeq().number;
    const Data branch = r.getVia(0)->getBranch();
    Vocal::StatusMsg c = challenge(r, row.Status, row.Challenge);
    EXPECT_EQ(ZGwCallMgr::instance()->sendAuthCommand(nullptr, c, r, row.SendTo, 5999), row.Sent) << row.Challenge;
    if (!row.Expect) continue;
    const std::vector<Vocal::SipAuthHeader> answer = r.getAuth(row.Header);
    ASSERT_EQ(answer.size(), 1u) << row.Challenge;
    std::string text = answer[0].encode().convertString();
    for (const char* key : {"cnonce=\"", "response=\""}) {
      const size_t at = text.find(key);
      if (at == std::string::npos) continue;
      const size_t end = text.find('"', at + strlen(key));
      const std::string value = text.substr(at + strlen(key), end - at - strlen(key));
      if (key[0] == 'c') {
        EXPECT_EQ(value.size(), 8u);
        EXPECT_LT(strtoul(value.c_str(), nullptr, 16), 0x80000000UL);
      } else {
        EXPECT_EQ(value.size(), 32u);
      }
      text.replace(at + strlen(key), value.size(), key[0] == 'c' ? "C" : "R");
    }
    EXPECT_NE(text.find(row.Expect), std::string::npos) << text;
    EXPECT_EQ(r.getCSeq().number, cseq + 1);
    EXPECT_NE(r.getVia(0)->getBranch(), branch);
  }
  const std::string log = mark.Since();
  for (const char* secret : {"proxyPw", "anyPw", "alicePw", "MTAwMDpwcm94eVB3"})
    EXPECT_EQ(log.find(secret), std::string::npos) << secret;
  EXPECT_NE(log.find("Completed challenge response [Authorization: Basic ****]"), std::string::npos);
  // Unregistered, so no refresh stays behind.
  ASSERT_EQ(Register("1000", "", "127.0.0.9", 1), 0);
  std::unique_ptr<Vocal::SipCommand> off = registrar.Next("REGISTER");
  ASSERT_TRUE(off);
  registrar.Respond(*off, 200);
  ASSERT_TRUE(WaitEvents(IsReport, 5));
  Drain();
  EXPECT_EQ(CallsLeft(), 0);
}

// Placed calls ended before or while they are answered: the application's
// disconnect after a 180 and before any response (the CANCEL waiting for
// the first response, or meeting a 200), the far end's BYE before the
// answer, a challenge after a 180, an answer after a 183 with SDP.
TEST_F(Gateway, PlacedCallsEndedBeforeTheAnswer) {
  Start();
  FarEnd far("127.0.0.2");
  auto answer = [&](const Vocal::SipCommand& invite, int status) {
    Vocal::StatusMsg ok(invite, status);
    ::SdpSession sdp;
    EXPECT_TRUE(sdp.decode(CallerSdp(7000).c_str()));
    ok.setSdp(Vocal::SipSdp(sdp));
    ok.setContact(Vocal::SipNameAddr(Vocal::SipUrl(Data("sip:2000@127.0.0.2:5060"))));
    far.Send(ok);
  };
  enum Case { Cancel180, CancelBefore100, CancelMeets200, ByeAfter100, Challenge180, Answer183 };
  const struct {
    Case What;
    std::vector<std::pair<int, int>> Events;
  } rows[] = {
      {Cancel180, {{EV_GW_CALL_SUCCESS, 0}, {EV_GW_CHANNEL_FREE, 0}}},
      {CancelBefore100, {{EV_GW_CHANNEL_FREE, 0}}},
      {CancelMeets200, {{EV_GW_CHANNEL_FREE, 0}}},
      {ByeAfter100, {{EV_GW_CALL_FAIL, 487}, {EV_GW_CHANNEL_FREE, 0}}},
      {Challenge180, {{EV_GW_CALL_SUCCESS, 0}, {EV_GW_CALL_FAIL, 407}, {EV_GW_CHANNEL_FREE, 0}}},
      {Answer183, {{EV_GW_CALL_SUCCESS, 0}, {EV_GW_CONNECT, 0}, {EV_GW_CHANNEL_FREE, 0}}},
  };
  for (const auto& row : rows) {
    LogMark mark;
    const size_t events = EventCount();
    far.Flush();
    const std::vector<int> before = ChannelEvents(30);
    const size_t frees = std::count(before.begin(), before.end(), (int)EV_GW_CHANNEL_FREE);
    ASSERT_EQ(Seize(30, "1000", "2000", "127.0.0.2"), 0);
    std::unique_ptr<Vocal::SipCommand> invite = far.Next("INVITE");
    ASSERT_TRUE(invite) << row.What;
    auto channelEvents = [&] { return ChannelEventsSince(30, events); };
    switch (row.What) {
      case Cancel180: {
        far.Respond(*invite, 180);
        ASSERT_TRUE(WaitEvents([](const Event& e) { return e.Code == EV_GW_CALL_SUCCESS; }));
        ASSERT_EQ(Command(0, 30, CM_GW_DISCONNECT), 0);
        std::unique_ptr<Vocal::SipCommand> cancel = far.Next("CANCEL");
        ASSERT_TRUE(cancel);
        Drain();
        EXPECT_EQ(channelEvents().size(), 1u);  // no channel free yet
        // A 481 to the CANCEL ends the CANCEL only: the INVITE's 487 is
        // still awaited (the 200 after it a retransmission, dropped).
        {
          LogMark answered;
          far.Respond(*cancel, 481);
          ASSERT_TRUE(WaitLog(answered, "SIP MSG RX PROCESSED"));
          Drain();
          EXPECT_EQ(Calls(), 1);
          EXPECT_EQ(channelEvents().size(), 1u);
        }
        far.Respond(*cancel, 200);
        far.Respond(*invite, 487);
        std::unique_ptr<Vocal::SipCommand> ack = far.Next("ACK");
        ASSERT_TRUE(ack);
        EXPECT_EQ(ack->getCSeq().number, invite->getCSeq().number);
        break;
      }
      case CancelBefore100:
      case CancelMeets200: {
        ASSERT_EQ(Command(0, 30, CM_GW_DISCONNECT), 0);
        // The channel goes at once.
        ASSERT_TRUE(WaitEvents([](const Event& e) { return e.Code == EV_GW_CHANNEL_FREE && e.Object == 30; },
                               frees + 1));
        Drain();
        EXPECT_EQ(Sent(mark, "CANCEL "), 0);  // none before a response
        if (row.What == CancelBefore100) {
          far.Respond(*invite, 100);
          std::unique_ptr<Vocal::SipCommand> cancel = far.Next("CANCEL");
          ASSERT_TRUE(cancel);
          far.Respond(*cancel, 200);
          far.Respond(*invite, 487);
          ASSERT_TRUE(far.Next("ACK"));
        } else {
          answer(*invite, 200);
          std::unique_ptr<Vocal::SipCommand> ack = far.Next("ACK");
          ASSERT_TRUE(ack);
          EXPECT_STREQ(ack->getRequestURI().encode().c_str(), "sip:2000@127.0.0.2:5060");
          std::unique_ptr<Vocal::SipCommand> bye = far.Next("BYE");
          ASSERT_TRUE(bye);
          far.Respond(*bye, 200);
        }
        break;
      }
      case ByeAfter100: {
        far.Respond(*invite, 100);
        far.SendText("BYE sip:1000@127.0.0.1:5060 SIP/2.0\r\nVia: SIP/2.0/UDP 127.0.0.2:5060;branch=z9hG4bKbye1\r\n"
                     "From: <sip:2000@127.0.0.2>;tag=far1\r\nTo: " + invite->getFrom().encode().convertString() +
                     "\r\nCall-ID: " + invite->getSipCallId().encode().convertString() +
                     "\r\nCSeq: 1 BYE\r\nContent-Length: 0\r\n\r\n");
        ASSERT_TRUE(WaitSent(mark, "SIP/2.0 200", 1));
        break;
      }
      case Challenge180: {
        far.Respond(*invite, 180);
        Vocal::StatusMsg challenge(*invite, 407);
        Vocal::SipAuthHeader h;
        ASSERT_TRUE(h.decode("Digest realm=\"r\", nonce=\"n\""));
        challenge.addAuth("Proxy-Authenticate", h);
        far.Send(challenge);
        ASSERT_TRUE(far.Next("ACK"));
        break;
      }
      case Answer183: {
        // Earlier rows' events stay in the list: wait for one more.
        auto seen = [](int code) {
          std::lock_guard<std::mutex> hold(gMutex);
          return static_cast<size_t>(
              std::count_if(gEvents.begin(), gEvents.end(), [&](const Event& e) { return e.Code == code; }));
        };
        const size_t successes = seen(EV_GW_CALL_SUCCESS), connects = seen(EV_GW_CONNECT);
        answer(*invite, 183);
        ASSERT_TRUE(WaitEvents([](const Event& e) { return e.Code == EV_GW_CALL_SUCCESS; }, successes + 1));
        Drain();
        ZGwCall* call = ZGwCallMgr::instance()->findCall(ZGwDeviceMgr::instance()->getChannel(0, 30)->getCallId());
        ASSERT_TRUE(call);
        EXPECT_STREQ(call->getCallState()->name(), "Waiting2XX");
        answer(*invite, 200);
        ASSERT_TRUE(WaitEvents([](const Event& e) { return e.Code == EV_GW_CONNECT; }, connects + 1));
        ASSERT_TRUE(far.Next("ACK"));
        ASSERT_EQ(Command(0, 30, CM_GW_DISCONNECT), 0);
        std::unique_ptr<Vocal::SipCommand> bye = far.Next("BYE");
        ASSERT_TRUE(bye);
        far.Respond(*bye, 200);
        break;
      }
    }
    for (int i = 0; i < 100 && Calls() > 0; ++i) Drain();
    Drain();
    EXPECT_EQ(CallsLeft(), 0) << row.What;
    EXPECT_EQ(channelEvents(), row.Events) << row.What;
  }
}

// ---------------------------------------------------------------- transfers

namespace {

// A final response of far to invite with far's Contact (and an SDP for a 2xx).
std::unique_ptr<Vocal::StatusMsg> AnswerFrom(const FarEnd& far, const Vocal::SipCommand& invite, int status,
                                             const char* contact) {
  std::unique_ptr<Vocal::StatusMsg> answer(new Vocal::StatusMsg(invite, status));
  if (status < 300) {
    ::SdpSession sdp;
    EXPECT_TRUE(sdp.decode(CallerSdp(7000).c_str()));
    answer->setSdp(Vocal::SipSdp(sdp));
  }
  answer->setContact(Vocal::SipNameAddr(Vocal::SipUrl(Data(contact))));
  far.Send(*answer);
  return answer;
}

// A call placed on channel 30 to 2000 at UAS 1 (127.0.0.2), answered and
// acknowledged.
struct Placed {
  std::unique_ptr<Vocal::SipCommand> Invite;
  std::unique_ptr<Vocal::StatusMsg> Ok;
  std::string CallId() const { return Invite->getSipCallId().encode().convertString(); }
  std::string OurTag() const { return Invite->getFrom().getTag().convertString(); }
  std::string PeerTag() const { return Ok->getTo().getTag().convertString(); }
};

Placed PlaceAnswered(FarEnd& uas1) {
  Placed call;
  const size_t connects = CountEvents(EV_GW_CONNECT, 30);
  EXPECT_EQ(Seize(30, "1000", "2000", "127.0.0.2"), 0);
  call.Invite = uas1.Next("INVITE");
  if (!call.Invite) return call;
  call.Ok = AnswerFrom(uas1, *call.Invite, 200, "sip:2000@127.0.0.2:5060");
  EXPECT_TRUE(uas1.Next("ACK"));
  EXPECT_TRUE(WaitEvents([](const Event& e) { return e.Code == EV_GW_CONNECT && e.Object == 30; }, connects + 1));
  return call;
}

// A request of UAS 1 in the placed call's dialog.
std::string FromUas1(const Placed& call, const char* method, int cseq, const std::string& headers = "",
                     const std::string& sdp = "") {
  return std::string(method) + " sip:1000@127.0.0.1:5060 SIP/2.0\r\nVia: SIP/2.0/UDP 127.0.0.2:5060;branch=z9hG4bK" +
         method + std::to_string(cseq) + "\r\nFrom: " + call.Ok->getTo().encode().convertString() +
         "\r\nTo: " + call.Invite->getFrom().encode().convertString() + "\r\nCall-ID: " + call.CallId() +
         "\r\nCSeq: " + std::to_string(cseq) + " " + method + "\r\nContact: <sip:2000@127.0.0.2:5060>\r\n" + headers +
         (sdp.empty() ? "" : "Content-Type: application/sdp\r\n") + "Content-Length: " + std::to_string(sdp.size()) +
         "\r\n\r\n" + sdp;
}

std::string ReferFromUas1(const Placed& call, int cseq, const std::string& referTo) {
  return FromUas1(call, "REFER", cseq, "Refer-To: " + referTo + "\r\nReferred-By: <sip:2000@127.0.0.2>\r\n");
}

// The state of the call of that Call-ID, "" when it is gone (call thread idle).
std::string StateOf(const std::string& callId) {
  ZGwCall* call = ZGwCallMgr::instance()->findCall(Vocal::SipCallId(Data(callId.c_str())));
  return call ? call->getCallState()->name() : "";
}

// The call's state once it is the one expected (or after Eventually's wait).
std::string StateOnceAt(const std::string& callId, const std::string& expected) {
  Eventually([&] { return StateOf(callId) == expected; });
  return StateOf(callId);
}

// The in-dialog BYE of the placed call, as UAS 1 receives it.
void ExpectByeOfPlaced(const Vocal::SipCommand* bye, const Placed& call) {
  ASSERT_TRUE(bye);
  EXPECT_STREQ(bye->getRequestURI().encode().c_str(), "sip:2000@127.0.0.2:5060");
  EXPECT_EQ(bye->getFrom().getTag().convertString(), call.OurTag());
  EXPECT_EQ(bye->getTo().getTag().convertString(), call.PeerTag());
}

}  // namespace

// REFER from UAS 1 on a placed call: refused targets, then accepted ones
// with the follow-up INVITE to UAS 2 (127.0.0.4) answering, busy (UAS 1
// then taking its call back), redirecting, and UAS 1 leaving the first
// NOTIFY unanswered; the final NOTIFY, the wait for UAS 1's BYE and the
// channel's events.
TEST_F(Gateway, TransferByReferOnTheManualClock) {
  Start();
  ManualTimers clock;
  FarEnd uas1("127.0.0.2"), uas2("127.0.0.4");
  enum Target { Answers, Busy, Redirects, Silent };
  const char* const kReplaces = "abc@host;to-tag=11;from-tag=22";
  const struct {
    Target What;
    const char* ReferTo;
    bool PeerBye;   // UAS 1 hangs up once the final NOTIFY is answered
    bool TakeBack;  // UAS 1 sends a re-INVITE instead
    std::vector<std::pair<int, int>> Events;
  } rows[] = {
      {Answers, "<sip:3000@127.0.0.4>", true, false, {{EV_GW_CALL_HELD, 0}}},
      {Busy, "sip:3000@127.0.0.4", true, false, {{EV_GW_CALL_FAIL, 486}, {EV_GW_CHANNEL_FREE, 0}}},
      {Busy, "sip:3000@127.0.0.4", false, true, {{EV_GW_CALL_FAIL, 486}, {EV_GW_CHANNEL_FREE, 0}}},
      {Redirects, "<sip:3000@127.0.0.4?Replaces=abc%40host%3Bto-tag%3D11%3Bfrom-tag%3D22>", false, false,
       {{EV_GW_CALL_HELD, 0}}},
      {Silent, "<sip:3000@127.0.0.4>", false, false, {{EV_GW_CHANNEL_FREE, 0}}},
  };
  for (const auto& row : rows) {
    uas1.Flush();
    uas2.Flush();
    Placed call = PlaceAnswered(uas1);
    ASSERT_TRUE(call.Ok) << row.What;
    const std::string id = call.CallId();
    const size_t events = EventCount();
    int cseq = 2;
    if (row.What == Answers) {
      // Refused targets leave the call active.
      const std::string longText(61, 'u');
      const struct {
        std::string ReferTo;
        int Status;
      } refused[] = {
          {"<sip:3000>", 484},
          {"<sip:" + longText + "@127.0.0.4>", 484},
          {"<sip:3000@" + longText + ">", 484},
          {"<sip:3000@127.0.0.4?Replaces>", 484},
          {"<sip:3000@127.0.0.4?Replaces=abc%4>", 400},
          {"<sip:3000@127.0.0.4?Replaces=abc%0D%0AX:1%3Bto-tag%3D1%3Bfrom-tag%3D2>", 400},
      };
      for (const auto& r : refused) {
        uas1.SendText(ReferFromUas1(call, cseq++, r.ReferTo));
        std::unique_ptr<Vocal::StatusMsg> answer = uas1.NextResponse();
        ASSERT_TRUE(answer) << r.ReferTo;
        EXPECT_EQ(answer->getStatusCode(), r.Status) << r.ReferTo;
        Drain();
        EXPECT_EQ(StateOf(id), "Active") << r.ReferTo;
      }
    }
    LogMark mark;
    uas1.SendText(ReferFromUas1(call, cseq, row.ReferTo));
    std::unique_ptr<Vocal::StatusMsg> accepted = uas1.NextResponse();
    ASSERT_TRUE(accepted) << row.What;
    EXPECT_EQ(accepted->getStatusCode(), 202);
    std::unique_ptr<Vocal::SipCommand> first = uas1.Next("NOTIFY");
    ASSERT_TRUE(first) << row.What;
    EXPECT_STREQ(first->getRequestURI().encode().c_str(), "sip:2000@127.0.0.2:5060");
    EXPECT_EQ(first->getFrom().getTag().convertString(), call.OurTag());
    EXPECT_EQ(first->getTo().getTag().convertString(), call.PeerTag());
    EXPECT_STREQ(first->getHeader("Event").c_str(), "refer");
    EXPECT_STREQ(first->getHeader("Subscription-State").c_str(), "active;expires=300");
    EXPECT_STREQ(first->getContentType().c_str(), "message/sipfrag");
    EXPECT_STREQ(first->getBody().c_str(), "SIP/2.0 100 Trying\r\n\r\n");
    Drain();
    EXPECT_EQ(StateOf(id), "TransferNotify");

    if (row.What == Silent) {
      // The NOTIFY is not sent again; the BYE ends the call at 63.5 s.
      ASSERT_EQ(clock.Pending(), 1u);
      const long long start = clock.Now();
      std::vector<long long> byes;
      const long long end =
          FireUntil(clock, [this] { Drain(); }, mark, "BYE ", &byes, [&] { return StateOf(id).empty(); });
      EXPECT_EQ(end - start, 63500);
      EXPECT_EQ(byes, std::vector<long long>{start + 63500});
      EXPECT_EQ(Sent(mark, "NOTIFY "), 1);
      std::unique_ptr<Vocal::SipCommand> bye = uas1.Next("BYE");
      ExpectByeOfPlaced(bye.get(), call);
      EXPECT_EQ(ChannelEventsSince(30, events), row.Events);
      continue;
    }

    uas1.Respond(*first, 200);
    std::unique_ptr<Vocal::SipCommand> follow = uas2.Next("INVITE");
    ASSERT_TRUE(follow) << row.What;
    EXPECT_STREQ(follow->getRequestURI().encode().c_str(), "sip:3000@127.0.0.4");
    EXPECT_STREQ(follow->getHeader("Referred-By").c_str(), "<sip:2000@127.0.0.2>");
    EXPECT_STREQ(follow->getHeader("Replaces").c_str(), row.What == Redirects ? kReplaces : "");
    // A second REFER during the transfer is not answered.
    LogMark second;
    if (row.What == Answers) uas1.SendText(ReferFromUas1(call, cseq + 1, "<sip:4000@127.0.0.4>"));
    std::unique_ptr<Vocal::StatusMsg> outcome;
    if (row.What == Redirects) {
      AnswerFrom(uas2, *follow, 302, "sip:3001@127.0.0.4");
      ASSERT_TRUE(uas2.Next("ACK"));
      follow = uas2.Next("INVITE");
      ASSERT_TRUE(follow);
      EXPECT_STREQ(follow->getRequestURI().encode().c_str(), "sip:3001@127.0.0.4");
      EXPECT_STREQ(follow->getHeader("Referred-By").c_str(), "<sip:2000@127.0.0.2>");
      EXPECT_STREQ(follow->getHeader("Replaces").c_str(), kReplaces);
    }
    outcome = AnswerFrom(uas2, *follow, row.What == Busy ? 486 : 200, "sip:3000@127.0.0.4:5060");
    ASSERT_TRUE(uas2.Next("ACK"));
    std::unique_ptr<Vocal::SipCommand> final = uas1.Next("NOTIFY");
    ASSERT_TRUE(final) << row.What;
    EXPECT_STREQ(final->getHeader("Subscription-State").c_str(), "terminated;reason=noresource");
    const std::string body = final->getBody().convertString();
    EXPECT_EQ(body.rfind(row.What == Busy ? "SIP/2.0 486 Busy Here\r\n" : "SIP/2.0 200 OK\r\n", 0), 0u) << body;
    EXPECT_NE(body.find(follow->getSipCallId().encode().c_str()), std::string::npos) << body;
    EXPECT_EQ(final->getCSeq().number, first->getCSeq().number + 1);
    EXPECT_NE(final->getVia(0)->getBranch(), first->getVia(0)->getBranch());
    if (row.What == Answers) {
      EXPECT_EQ(Sent(second, "SIP/2.0 "), 0);
    }
    LogMark answered;
    uas1.Respond(*final, 200);
    ASSERT_TRUE(WaitLog(answered, "SIP MSG RX PROCESSED"));
    Drain();
    EXPECT_EQ(StateOf(id), "TransferCompletionWait");
    if (row.TakeBack) {
      // UAS 1 takes its call back with a re-INVITE: answered, the channel
      // the call's again without a word to the application, no timer left
      // once acknowledged; the hang-up is the old dialog's.
      uas1.SendText(FromUas1(call, "INVITE", cseq + 2, "", CallerSdp(7004)));
      std::unique_ptr<Vocal::StatusMsg> ok = uas1.NextResponse();
      ASSERT_TRUE(ok);
      EXPECT_EQ(ok->getStatusCode(), 200);
      EXPECT_TRUE(ok->getSdp());
      LogMark back;
      uas1.SendText(FromUas1(call, "ACK", cseq + 2));
      ASSERT_TRUE(WaitLog(back, "SIP MSG RX PROCESSED"));
      Drain();
      EXPECT_EQ(StateOf(id), "Active");
      ZGwCall* old = ZGwCallMgr::instance()->findCall(Vocal::SipCallId(Data(id.c_str())));
      ASSERT_TRUE(old);
      EXPECT_EQ(ZGwDeviceMgr::instance()->getChannel(0, 30)->getCallId(), old->myCallId);
      EXPECT_EQ(clock.Pending(), 0u);
      EXPECT_EQ(ChannelEventsSince(30, events), row.Events);
      const size_t frees = CountEvents(EV_GW_CHANNEL_FREE, 30);
      ASSERT_EQ(Command(0, 30, CM_GW_DISCONNECT), 0);
      std::unique_ptr<Vocal::SipCommand> bye = uas1.Next("BYE");
      ExpectByeOfPlaced(bye.get(), call);
      uas1.Respond(*bye, 200);
      ASSERT_TRUE(WaitEvents([](const Event& e) { return e.Code == EV_GW_CHANNEL_FREE && e.Object == 30; },
                             frees + 1));
      for (int i = 0; i < 100 && Calls() > 0; ++i) Drain();
      EXPECT_EQ(CallsLeft(), 0);
      continue;
    }
    if (row.PeerBye) {
      uas1.SendText(FromUas1(call, "BYE", cseq + 2));
      std::unique_ptr<Vocal::StatusMsg> ok = uas1.NextResponse();
      ASSERT_TRUE(ok);
      EXPECT_EQ(ok->getStatusCode(), 200);
    } else {
      // Without UAS 1's BYE the gateway sends its own after 30 s.
      ASSERT_EQ(clock.Pending(), 1u);
      const long long before = clock.Now();
      EXPECT_EQ(clock.FireNext() - before, 30000);
      std::unique_ptr<Vocal::SipCommand> bye = uas1.Next("BYE");
      ExpectByeOfPlaced(bye.get(), call);
    }
    Drain();
    EXPECT_EQ(StateOf(id), "");
    EXPECT_EQ(Sent(mark, "BYE "), row.PeerBye ? 0 : 1);
    EXPECT_EQ(Sent(mark, "NOTIFY "), 2);  // one final NOTIFY, also after the redirect
    // The old call's end sends nothing to the channel the follow-up call took.
    EXPECT_EQ(ChannelEventsSince(30, events), row.Events) << row.What;
    if (row.What != Busy) {
      // The application's hang-up reaches the follow-up call.
      ASSERT_EQ(Command(0, 30, CM_GW_DISCONNECT), 0);
      std::unique_ptr<Vocal::SipCommand> bye = uas2.Next("BYE");
      ASSERT_TRUE(bye);
      uas2.Respond(*bye, 200);
    }
    for (int i = 0; i < 100 && Calls() > 0; ++i) Drain();
    EXPECT_EQ(CallsLeft(), 0) << row.What;
  }
}

// A second 200 of our INVITE from another fork (its own tag and Contact):
// acknowledged and ended with a BYE that is sent again as any BYE (after
// 0.5 s, doubling up to 4 s) until its 200, or given up at 35.5 s; the
// call's own dialog goes on untouched until the application hangs up.
TEST_F(Gateway, ForkedDialogsByeSentAgainUntilAnswered) {
  Start();
  FarEnd uas1("127.0.0.2");
  for (bool answered : {true, false}) {
    ManualTimers clock;
    uas1.Flush();
    Placed call = PlaceAnswered(uas1);
    ASSERT_TRUE(call.Ok) << answered;
    Drain();
    ASSERT_EQ(clock.Pending(), 0u);
    LogMark mark;
    std::unique_ptr<Vocal::StatusMsg> fork(new Vocal::StatusMsg(*call.Invite, 200));
    Vocal::SipNameAddr to = fork->getTo();
    to.setTag("fork2");
    fork->setTo(to);
    fork->setSdp(*call.Ok->getSdp());
    fork->setContact(Vocal::SipNameAddr(Vocal::SipUrl(Data("sip:2001@127.0.0.2:5060"))));
    uas1.Send(*fork);
    std::unique_ptr<Vocal::SipCommand> ack = uas1.Next("ACK");
    ASSERT_TRUE(ack);
    EXPECT_STREQ(ack->getRequestURI().encode().c_str(), "sip:2001@127.0.0.2:5060");
    std::unique_ptr<Vocal::SipCommand> bye = uas1.Next("BYE");
    ASSERT_TRUE(bye);
    EXPECT_STREQ(bye->getRequestURI().encode().c_str(), "sip:2001@127.0.0.2:5060");
    EXPECT_EQ(bye->getTo().getTag().convertString(), "fork2");
    Drain();
    std::vector<long long> resent;
    if (answered) {
      for (long long at : {500, 1500}) {
        ASSERT_EQ(clock.FireNext(), at);
        Drain();
        resent.push_back(at);
      }
      EXPECT_EQ(Sent(mark, "BYE sip:2001@"), 3);
      for (int i = 0; i < 2; ++i) {
        std::unique_ptr<Vocal::SipCommand> again = uas1.Next("BYE");
        ASSERT_TRUE(again);
        EXPECT_EQ(again->getVia(0)->getBranch(), bye->getVia(0)->getBranch());
        EXPECT_EQ(again->getCSeq().number, bye->getCSeq().number);
      }
      LogMark ok;
      uas1.Respond(*bye, 200);
      ASSERT_TRUE(WaitLog(ok, "Response 200 to the BYE of a forked dialog"));
      Drain();
      EXPECT_EQ(clock.Pending(), 0u);
    } else {
      const long long end = FireUntil(clock, [this] { Drain(); }, mark, "BYE sip:2001@", &resent,
                                      [&] { return clock.Pending() == 0; });
      EXPECT_EQ(end, 35500);
      EXPECT_EQ(resent, (std::vector<long long>{500, 1500, 3500, 7500, 11500, 15500, 19500, 23500, 27500, 31500}));
      EXPECT_EQ(mark.Count("BYE of a forked dialog of call"), 1);
    }
    EXPECT_EQ(StateOf(call.CallId()), "Active") << answered;
    ASSERT_EQ(Command(0, 30, CM_GW_DISCONNECT), 0);
    std::unique_ptr<Vocal::SipCommand> last = uas1.Next("BYE");
    ASSERT_TRUE(last);
    while (last && last->getTo().getTag() == Data("fork2")) last = uas1.Next("BYE");
    ASSERT_TRUE(last);
    ExpectByeOfPlaced(last.get(), call);
    uas1.Respond(*last, 200);
    for (int i = 0; i < 100 && Calls() > 0; ++i) Drain();
    EXPECT_EQ(CallsLeft(), 0) << answered;
  }
}

// A call placed to UAS 1 whose 200 a proxy at 127.0.0.3 record-routed:
// every request of the dialog we send (the ACK, our data INFO, the NOTIFY
// of the REFER that comes through the proxy without Record-Route, the BYE
// that answers the NOTIFY's rejection) goes to the proxy, with the Route
// and UAS 1's Contact as request URI; UAS 1 gets nothing from us directly.
TEST_F(Gateway, RequestsOfARecordRoutedDialogGoToItsFirstHop) {
  Start();
  ManualTimers clock;  // the transfer's timers do not fire
  FarEnd uas1("127.0.0.2"), proxy("127.0.0.3");
  const size_t events = EventCount();
  ASSERT_EQ(Seize(30, "1000", "2000", "127.0.0.2"), 0);
  Placed call;
  call.Invite = uas1.Next("INVITE");
  ASSERT_TRUE(call.Invite);
  call.Ok.reset(new Vocal::StatusMsg(*call.Invite, 200));
  ::SdpSession sdp;
  ASSERT_TRUE(sdp.decode(CallerSdp(7000).c_str()));
  call.Ok->setSdp(Vocal::SipSdp(sdp));
  call.Ok->setContact(Vocal::SipNameAddr(Vocal::SipUrl(Data("sip:2000@127.0.0.2:5060"))));
  call.Ok->recordRoutes().push_back(Vocal::SipNameAddr(Vocal::SipUrl(Data("sip:127.0.0.3;lr"))));
  uas1.Send(*call.Ok);
  auto routed = [&](const char* method) {
    std::unique_ptr<Vocal::SipCommand> request = proxy.Next(method);
    EXPECT_TRUE(request) << method;
    if (!request) return request;
    EXPECT_STREQ(request->getRequestURI().encode().c_str(), "sip:2000@127.0.0.2:5060") << method;
    EXPECT_EQ(request->routes().size(), 1u) << method;
    if (!request->routes().empty()) {
      EXPECT_STREQ(request->routes()[0].encode().c_str(), "<sip:127.0.0.3;lr>") << method;
    }
    EXPECT_EQ(request->getFrom().getTag().convertString(), call.OurTag()) << method;
    EXPECT_EQ(request->getTo().getTag().convertString(), call.PeerTag()) << method;
    return request;
  };
  ASSERT_TRUE(routed("ACK"));
  ASSERT_TRUE(WaitEvents([](const Event& e) { return e.Code == EV_GW_CONNECT && e.Object == 30; }));
  std::string data = "through the proxy";
  ASSERT_EQ(Command(0, 30, CM_GW_SEND_INFO_DATA, &data[0]), 0);
  std::unique_ptr<Vocal::SipCommand> info = routed("INFO");
  ASSERT_TRUE(info);
  proxy.Respond(*info, 200);
  // UAS 1's REFER as the proxy forwards it: its Via on top, no Record-Route.
  std::string refer = ReferFromUas1(call, 2, "<sip:3000@127.0.0.4>");
  refer.replace(refer.find("Via: "), 0, "Via: SIP/2.0/UDP 127.0.0.3:5060;branch=z9hG4bKproxy2\r\n");
  proxy.SendText(refer);
  std::unique_ptr<Vocal::StatusMsg> accepted = proxy.NextResponse();
  ASSERT_TRUE(accepted);
  EXPECT_EQ(accepted->getStatusCode(), 202);
  std::unique_ptr<Vocal::SipCommand> notify = routed("NOTIFY");
  ASSERT_TRUE(notify);
  EXPECT_STREQ(notify->getHeader("Subscription-State").c_str(), "active;expires=300");
  EXPECT_STREQ(notify->getBody().c_str(), "SIP/2.0 100 Trying\r\n\r\n");
  // Rejected as a proxy does a request it cannot route: the BYE.
  proxy.Respond(*notify, 404);
  std::unique_ptr<Vocal::SipCommand> bye = routed("BYE");
  ASSERT_TRUE(bye);
  proxy.Respond(*bye, 200);
  EXPECT_FALSE(uas1.NextOf([](const Vocal::SipMsg&) { return true; }, 1));
  EXPECT_EQ(CallsLeft(), 0);
  EXPECT_EQ(ChannelEventsSince(30, events),
            (std::vector<std::pair<int, int>>{{EV_GW_CONNECT, 0}, {EV_GW_CHANNEL_FREE, 0}}));
}

// sipp calls through a "proxy" that record-routes (its own address; its
// Contact names a host where nothing answers), holds the call and
// transfers it to 3000 at the gateway, which the application refuses:
// our data INFO, both NOTIFYs and the BYE after the rejected final NOTIFY
// carry the Route (sipp checks) and go to that first hop (tshark reads
// the wire); the channel sees the hold and the follow-up call's failure.
TEST_F(Gateway, SippRecordRoutedCallHeldAndTransferred) {
  Start();
  rtp_test::LoCapture capture;
  const size_t events = EventCount();
  auto sipp = StartSipp(Scenario("record_route.xml"), "127.0.0.2", 5062);
  ASSERT_TRUE(SeizedOn30("1000|sipp|127.0.0.2:5062"));
  ASSERT_EQ(Command(0, 30, CM_GW_CONNECT), 0);
  ASSERT_TRUE(WaitEvents([](const Event& e) { return e.Code == EV_GW_CONNECT && e.Object == 30; }));
  std::string data = "routed";
  ASSERT_EQ(Command(0, 30, CM_GW_SEND_INFO_DATA, &data[0]), 0);
  // The transfer's INVITE reaches the gateway itself: refused (486).
  const int target = WaitSeizure("3000|1000|127.0.0.1");
  ASSERT_GE(target, 0);
  int32_t refuse[2] = {target, 3};
  ASSERT_EQ(Command(-1, -1, CM_GW_DISCONNECT, refuse), 0);
  EXPECT_EQ(SippStatus(*sipp), 0);
  EXPECT_EQ(CallsLeft(), 0);
  const std::string pcap = rtp_test::TmpPath("record_route.pcap");
  capture.Stop(pcap);
  EXPECT_EQ(ChannelEventsSince(30, events), (std::vector<std::pair<int, int>>{{EV_GW_CONNECT, 0},
                                                                             {EV_GW_CALL_HELD, 1},
                                                                             {EV_GW_CALL_FAIL, 486},
                                                                             {EV_GW_CHANNEL_FREE, 0}}));
  const std::string wire = rtp_test::Shell(
      "tshark -r " + pcap +
      " -Y 'sip.Method == \"INFO\" || sip.Method == \"NOTIFY\" || sip.Method == \"BYE\"' -T fields -E separator='|'"
      " -e ip.src -e ip.dst -e udp.dstport -e sip.Method -e sip.r-uri -e sip.Route 2>/dev/null");
  std::string expected;
  for (const char* method : {"INFO", "NOTIFY", "NOTIFY", "BYE"})
    expected += std::string("127.0.0.1|127.0.0.2|5062|") + method + "|sip:sipp@127.0.0.9:5099|<sip:127.0.0.2:5062;lr>\n";
  EXPECT_EQ(wire, expected);
}

// An INVITE from 127.0.0.4 naming a live call in its Replaces header: the
// value read in RFC 3891 form, matched on Call-ID and both tags (ours as
// to-tag), for a placed and a received call; the matching one takes the
// channel, answered at once, and the replaced peer gets the in-dialog BYE.
TEST_F(Gateway, InviteWithReplacesTakesTheChannelOfTheMatchingDialog) {
  Start();
  ManualTimers clock;  // the calls' timers do not fire
  FarEnd uas1("127.0.0.2"), uas2("127.0.0.4");
  Placed placed = PlaceAnswered(uas1);
  ASSERT_TRUE(placed.Ok);
  const std::string in = "replaced-in@127.0.0.2";
  LogMark received;
  InjectInvite(in);
  const int inId = WaitSeizure("1000|far|127.0.0.2:5064");
  ASSERT_GE(inId, 0);
  ASSERT_EQ(Bind(inId, 0, 31), 0);
  ASSERT_EQ(Command(0, 31, CM_GW_CONNECT), 0);
  ASSERT_TRUE(WaitSent(received, "SIP/2.0 200", 1));
  InjectRequest("ACK", 1, in);
  ASSERT_TRUE(WaitEvents([](const Event& e) { return e.Code == EV_GW_CONNECT && e.Object == 31; }));
  Drain();
  ZGwCall* incoming = ZGwCallMgr::instance()->findCall(Vocal::SipCallId(Data(in.c_str())));
  ASSERT_TRUE(incoming && incoming->get200());
  const std::string inTag = incoming->get200()->getTo().getTag().convertString();
  const std::string out = placed.CallId(), ours = placed.OurTag(), theirs = placed.PeerTag();

  const size_t events = EventCount();
  const struct {
    std::string Replaces;
    int Status;
    int Channel;  // taken over
  } rows[] = {
      {"nocallid", 400, -1},
      {"unknown@127.0.0.9;to-tag=" + ours + ";from-tag=" + theirs, 481, -1},
      {out + ";to-tag=x" + ours + ";from-tag=" + theirs, 481, -1},
      {out + ";to-tag=" + theirs + ";from-tag=" + ours, 481, -1},
      {out + ";to-tag=" + ours, 481, -1},
      {out + ";from-tag=" + theirs, 481, -1},
      {"replaced-in%40127.0.0.2;to-tag=f1;from-tag=" + inTag, 481, -1},
      {"replaced-in%40127.0.0.2;to-tag=" + inTag + ";from-tag=f1", 200, 31},
      {out + ";to-tag=" + ours + ";from-tag=" + theirs, 200, 30},
  };
  int n = 0;
  for (const auto& row : rows) {
    LogMark mark;
    const std::string id = "replacing-" + std::to_string(++n) + "@127.0.0.4";
    const std::string sdp = CallerSdp(7002);
    uas2.SendText("INVITE sip:1000@127.0.0.1:5060 SIP/2.0\r\nVia: SIP/2.0/UDP 127.0.0.4:5060;branch=z9hG4bKrep" +
                  std::to_string(n) + "\r\nFrom: <sip:5000@127.0.0.4>;tag=r" + std::to_string(n) +
                  "\r\nTo: <sip:1000@127.0.0.1>\r\nCall-ID: " + id + "\r\nCSeq: 1 INVITE\r\n"
                  "Contact: <sip:5000@127.0.0.4:5060>\r\nReplaces: " + row.Replaces +
                  "\r\nContent-Type: application/sdp\r\nContent-Length: " + std::to_string(sdp.size()) + "\r\n\r\n" +
                  sdp);
    std::unique_ptr<Vocal::StatusMsg> answer = uas2.NextResponse();
    ASSERT_TRUE(answer) << row.Replaces;
    if (row.Status != 200) {
      // Refused without a 100; the new call goes.
      EXPECT_EQ(answer->getStatusCode(), row.Status) << row.Replaces;
      Drain();
      EXPECT_EQ(StateOf(id), "") << row.Replaces;
      EXPECT_EQ(StateOf(out), "Active");
      EXPECT_EQ(StateOf(in), "Active");
      continue;
    }
    EXPECT_EQ(answer->getStatusCode(), 100);
    answer = uas2.NextResponse();
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->getStatusCode(), 200) << row.Replaces;
    ASSERT_TRUE(answer->getSdp());
    const int acks = gwStatGet(STAT_RX_ACK);
    uas2.SendText("ACK sip:1000@127.0.0.1:5060 SIP/2.0\r\nVia: SIP/2.0/UDP 127.0.0.4:5060;branch=z9hG4bKack" +
                  std::to_string(n) + "\r\nFrom: <sip:5000@127.0.0.4>;tag=r" + std::to_string(n) +
                  "\r\nTo: " + answer->getTo().encode().convertString() + "\r\nCall-ID: " + id +
                  "\r\nCSeq: 1 ACK\r\nContent-Length: 0\r\n\r\n");
    if (row.Channel == 30) {
      std::unique_ptr<Vocal::SipCommand> bye = uas1.Next("BYE");
      ExpectByeOfPlaced(bye.get(), placed);
      uas1.Respond(*bye, 200);
    } else {
      ASSERT_TRUE(WaitSent(mark, "BYE sip:far@127.0.0.2:5064", 1));
      EXPECT_NE(mark.Since().find("From: <sip:1000@127.0.0.1>;tag=" + inTag), std::string::npos);
    }
    ASSERT_TRUE(WaitLog(mark, "ACK sip:1000@127.0.0.1:5060 SIP/2.0"));
    // Its line is written as it arrives; the call thread counts it as it
    // takes it, and has handled it by the time it takes the next message.
    Eventually([&] { return gwStatGet(STAT_RX_ACK) > acks; });
    Drain();
    EXPECT_EQ(StateOf(id), "Active");
    ZGwCall* call = ZGwCallMgr::instance()->findCall(Vocal::SipCallId(Data(id.c_str())));
    ASSERT_TRUE(call);
    EXPECT_EQ(ZGwDeviceMgr::instance()->getChannel(0, row.Channel)->getCallId(), call->myCallId);
    // The replaced call ends with its BYE's answer (channel 30's peer gave it).
    EXPECT_EQ(StateOnceAt(row.Channel == 30 ? out : in, row.Channel == 30 ? "" : "Disconnecting"),
              row.Channel == 30 ? "" : "Disconnecting");
  }
  // Neither channel's application saw anything of the hand-overs.
  EXPECT_EQ(ChannelEventsSince(30, events), (std::vector<std::pair<int, int>>{}));
  EXPECT_EQ(ChannelEventsSince(31, events), (std::vector<std::pair<int, int>>{}));
  {
    std::lock_guard<std::mutex> hold(gMutex);
    for (size_t i = events; i < gEvents.size(); ++i) EXPECT_NE(gEvents[i].Code, EV_GW_SEIZURE);
  }
  // The new calls answer the application's hang-up.
  for (int channel : {30, 31}) {
    ASSERT_EQ(Command(0, channel, CM_GW_DISCONNECT), 0);
    std::unique_ptr<Vocal::SipCommand> bye = uas2.Next("BYE");
    ASSERT_TRUE(bye) << channel;
    uas2.Respond(*bye, 200);
  }  Drain();  // the hang-ups' timers started on the clock
}

namespace {

// The last message sent since mark whose start line begins with start, ""
// when none.
std::string LastSent(const LogMark& mark, const std::string& start) {
  const std::string log = mark.Since();
  const size_t at = log.rfind("] \n" + start);
  if (at == std::string::npos) return "";
  const size_t end = log.find("\n\n", at + 3);
  return log.substr(at + 3, end == std::string::npos ? std::string::npos : end - at - 3);
}

using gw_test::Occurrences;

// The version of a message's SDP origin line, "" without one.
std::string OriginVersion(const std::string& message) {
  const size_t at = message.find("\no=");
  if (at == std::string::npos) return "";
  std::istringstream fields(message.substr(at + 3, message.find('\r', at) - at - 3));
  std::string user, id, version;
  fields >> user >> id >> version;
  return version;
}

}  // namespace

// The caller's re-INVITEs on an active incoming call: retransmissions, the
// hold (c=0.0.0.0 whatever the direction, or sendonly or inactive media:
// the media line's, else the session's) with its events once each, a
// second hold offer while held answered as unchanged (our SDP as it was,
// Supported, no new media), the direction of each new answer (the mirror
// of the offer's; while held recvonly or inactive), one "ptime", the
// origin version one higher in each new description; the last answer
// never acknowledged: re-sent on the timer, then the in-dialog error BYE
// and EV_GW_CALL_FAIL 504.
TEST_F(Gateway, ReInvitesOfTheCallerAndTheUnacknowledgedAnswer) {
  Start();
  ManualTimers clock;
  const std::string id = "reinvite@127.0.0.2";
  const size_t first = EventCount();
  InjectInvite(id);
  ASSERT_TRUE(SeizedOn30("1000|far|127.0.0.2:5064"));
  ASSERT_EQ(Command(0, 30, CM_GW_CONNECT), 0);
  InjectRequest("ACK", 1, id);
  ASSERT_TRUE(WaitEvents([](const Event& e) { return e.Code == EV_GW_CONNECT && e.Object == 30; }));
  std::string port;  // of our last answer
  // Retransmissions answered again and nothing else: the first INVITE
  // (our 200 again), a hold without SDP (no second event), a resumption
  // (the same RTP port in its 200 again).
  {
    LogMark mark;
    InjectInvite(id);
    ASSERT_TRUE(WaitSent(mark, "SIP/2.0 200", 1));
    EXPECT_EQ(mark.Count("CSeq: 1 INVITE"), 2);  // received and sent
    for (int cseq : {2, 2, 3, 3}) InjectRequest("INVITE", cseq, id);
    ASSERT_TRUE(WaitSent(mark, "SIP/2.0 200", 5));
    InjectRequest("ACK", 3, id, CallerSdp(7000));
    Drain();
    // The media lines of our 200s: the first answer's port, none twice,
    // then the resumption's new port twice.
    std::vector<std::string> media, versions;
    const std::string log = mark.Since();
    for (size_t at = log.find("SIP MSG TX TO ["); at != std::string::npos; at = log.find("SIP MSG TX TO [", at + 1)) {
      const std::string sent = log.substr(at, log.find("\n\n", at) - at);
      const size_t m = sent.find("\nm=audio ");
      media.push_back(m == std::string::npos ? "" : sent.substr(m + 1, sent.find(' ', m + 9) - m - 1));
      versions.push_back(OriginVersion(sent));
    }
    ASSERT_EQ(media.size(), 5u) << log;
    EXPECT_EQ(media[1] + media[2], "");
    EXPECT_EQ(media[4], media[3]);
    EXPECT_NE(media[3], media[0]);
    EXPECT_EQ(versions, (std::vector<std::string>{"0", "", "", "1", "1"}));
    port = media[4];
  }
  const struct {
    const char* Name;
    const char* Address;
    const char* SessionLine;
    const char* MediaLine;
    const char* Answer;
    int Held;  // the EV_GW_CALL_HELD it raises, -1 none
    bool Unchanged;
  } rows[] = {
      {"recvonly", "127.0.0.2", "", "a=recvonly\r\n", "a=sendonly", -1, false},
      {"inactive", "127.0.0.2", "", "a=inactive\r\n", "a=inactive", 1, false},
      {"sendonly session, held", "127.0.0.2", "a=sendonly\r\n", "", "a=inactive", -1, true},
      {"media over session", "127.0.0.2", "a=sendonly\r\n", "a=sendrecv\r\n", "a=sendrecv", 0, false},
      {"0.0.0.0, recvonly", "0.0.0.0", "", "a=recvonly\r\n", "a=inactive", 1, false},
      {"0.0.0.0 again, sendrecv", "0.0.0.0", "", "a=sendrecv\r\n", "a=inactive", -1, true},
      {"recvonly resumes", "127.0.0.2", "", "a=recvonly\r\n", "a=sendonly", 0, false},
      {"sendonly", "127.0.0.2", "", "a=sendonly\r\n", "a=recvonly", 1, false},
      {"then inactive", "127.0.0.2", "", "a=inactive\r\n", "a=recvonly", -1, true},
      {"then 0.0.0.0", "0.0.0.0", "", "a=sendonly\r\n", "a=recvonly", -1, true},
      {"resumed", "127.0.0.2", "", "", "a=sendrecv", 0, false},  // never acknowledged
  };
  int cseq = 4, version = 1;
  for (const auto& row : rows) {
    LogMark mark;
    const size_t before = EventCount();
    const std::string sdp = std::string("v=0\r\no=- 1 ") + std::to_string(cseq) + " IN IP4 127.0.0.2\r\ns=-\r\nc=IN IP4 " +
                            row.Address + "\r\nt=0 0\r\n" + row.SessionLine +
                            "m=audio 7000 RTP/AVP 8\r\na=rtpmap:8 PCMA/8000\r\na=ptime:30\r\na=maxptime:60\r\n" +
                            row.MediaLine;
    InjectRequest("INVITE", cseq, id, sdp);
    ASSERT_TRUE(WaitSent(mark, "SIP/2.0 200", 1)) << row.Name;
    const std::string ok = LastSent(mark, "SIP/2.0 200");
    EXPECT_EQ(Occurrences(ok, "\na=ptime:"), 1) << row.Name << "\n" << ok;
    EXPECT_EQ(Occurrences(ok, "\na=sendrecv") + Occurrences(ok, "\na=sendonly") + Occurrences(ok, "\na=recvonly") +
                  Occurrences(ok, "\na=inactive"),
              1)
        << row.Name;
    EXPECT_NE(ok.find(std::string("\n") + row.Answer + "\r"), std::string::npos) << row.Name << "\n" << ok;
    if (!row.Unchanged) ++version;
    EXPECT_EQ(OriginVersion(ok), std::to_string(version)) << row.Name;
    EXPECT_EQ(HeaderOf(ok, "Supported"), row.Unchanged ? "replaces, timer" : "") << row.Name;
    const size_t m = ok.find("\nm=audio ");
    const std::string media = m == std::string::npos ? "" : ok.substr(m + 1, ok.find(' ', m + 9) - m - 1);
    if (row.Unchanged) {
      EXPECT_EQ(media, port) << row.Name;
    } else {
      EXPECT_NE(media, port) << row.Name;
    }
    port = media;
    if (std::string(row.Name) != "resumed") InjectRequest("ACK", cseq, id);
    Drain();
    std::vector<std::pair<int, int>> held;
    if (row.Held >= 0) held.push_back({EV_GW_CALL_HELD, row.Held});
    EXPECT_EQ(ChannelEventsSince(30, before), held) << row.Name;
    ++cseq;
  }
  Drain();

  LogMark unacknowledged;
  std::vector<long long> resent;
  const long long at = FireUntil(clock, [&] { Drain(); }, unacknowledged, "SIP/2.0 200", &resent,
                                 [] { return ChannelEvents(30).back() == EV_GW_CHANNEL_FREE; });
  EXPECT_EQ(at, 35500);
  EXPECT_EQ(resent, (std::vector<long long>{500, 1500, 3500, 7500, 11500, 15500, 19500, 23500, 27500, 31500}));
  // Each re-sent 200 is the last re-INVITE's.
  EXPECT_EQ(unacknowledged.Count("CSeq: 14 INVITE"), 10);
  const std::string bye = LastSent(unacknowledged, "BYE ");
  EXPECT_NE(bye.find("\r\nTo: <sip:far@127.0.0.2:5064>;tag=f1\r\n"), std::string::npos) << bye;
  EXPECT_EQ(ChannelEventsSince(30, first),
            (std::vector<std::pair<int, int>>{{EV_GW_CONNECT, 0},
                                              {EV_GW_CALL_HELD, 1},  // without SDP
                                              {EV_GW_CALL_HELD, 0},
                                              {EV_GW_CALL_HELD, 1},  // inactive
                                              {EV_GW_CALL_HELD, 0},
                                              {EV_GW_CALL_HELD, 1},  // 0.0.0.0
                                              {EV_GW_CALL_HELD, 0},
                                              {EV_GW_CALL_HELD, 1},  // sendonly
                                              {EV_GW_CALL_HELD, 0},
                                              {EV_GW_CALL_FAIL, 504},
                                              {EV_GW_CHANNEL_FREE, 0}}));
  InjectRequest("BYE", cseq, id);
  Drain();
  EXPECT_EQ(CallsLeft(), 0);
}
