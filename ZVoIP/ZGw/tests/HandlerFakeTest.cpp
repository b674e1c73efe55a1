// The VoIP handler against the stand-in gateway library: the channel chosen
// for incoming calls over two devices of 30 VoIP channels, the refusals, the
// event table, the registration report and what CM_SIP_REGISTER sends.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <string.h>

#include <functional>
#include <string>
#include <vector>

#include "FakeGateway.h"
#include "Q9RGlobals.h"
#include "TestSupport.h"
#include "ZAudioManager.h"
#include "ZChannel.h"
#include "ZDevice.h"
#include "ZDeviceList.h"
#include "ZDynamicLibrary.h"
#include "ZException.h"
#include "ZMonitor.h"
#include "ZProtocolDefs.h"
#include "ZVoIPHandler.h"

namespace {

using Gw = ZVoIPHandler;


// A channel at a VoIP position: records what the handler makes it do;
// busy and locked give its status.
class VoIPPosition : public ZChannel, public ZVoIPChannelEvents {
 public:
  // Starts as SIP for all; the VoIPDevice constructor switches positions outside the VoIP range to
  // R2.
  int signaling = zsigSIP;
  bool busy = false;
  bool locked = false;
  // Calls in the order they came, as text. Tests read the first or last entry, so they clear the
  // list when older entries would get in the way.
  std::vector<std::string> actions;

  uint8_t BuildSeize(const uint8_t*, uint8_t*) override { return 0; }
  ZLogger* GetLogger() override { return GenericCCLogger(); }
  int GetSignaling() override { return signaling; }
  int GetAutoEnableFeatures() override { return 0; }
  int GetAudioStatus() override { return zmtSilence; }
  int Connect() override { return zsSuccess; }
  int MakeCall(ZMakeCallParams*) override { return zsSuccess; }
  int Disconnect() override { return zsSuccess; }
  Q9R_EVENT* OnSeizure(uint8_t*) override { return nullptr; }
  Q9R_EVENT* OnToneDetected(uint8_t*) override { return nullptr; }
  Q9R_EVENT* OnPulseDetected(uint8_t*) override { return nullptr; }
  bool IsCallProgressDependent(int) override { return false; }
  // The base fills the record first and the two test flags then overwrite its fields. A locked
  // channel that is not busy reports CallStatus 0 with bit 0x40 in AddInfo, so CallStatus alone
  // makes it look free.
  void GetStatus(Q9R_CHANNEL_STATUS* status) override {
    ZChannel::GetStatus(status);
    status->CallStatus = busy ? 1 : 0;
    status->AddInfo = locked ? 0x40 : 0;
  }

  void OnRelease() override { actions.push_back("release"); }
  // Unlike the other recorders this one also runs the base method: EventTable expects the event
  // with code 3 in the device's queue afterwards.
  Q9R_EVENT* OnConnect() override {
    actions.push_back("connect");
    return ZChannel::OnConnect();
  }
  void OnDisconnect() override { actions.push_back("disconnect"); }
  void OnCallSuccess() override { actions.push_back("success"); }
  void OnCallFail(int cause) override { actions.push_back("fail " + std::to_string(cause)); }
  void OnHold(int held) override { actions.push_back("hold " + std::to_string(held)); }
  void OnVoIPInfoData(const char* text) override { actions.push_back(std::string("info ") + text); }
  void OnVoIPDtmfDetected(char digit) override { actions.push_back(std::string("dtmf ") + digit); }
  // The text starts with "seizure", which Seizures() counts by, followed by the called number, the
  // caller and the caller's network address.
  void OnSeizure(const ZVoIPSeizureRecord* r) override {
    actions.push_back(std::string("seizure ") + r->dest_addr + " " + r->orig_addr + " " + r->network_orig_addr);
  }
};

// 60 channels; with VoIP the last 30 are VoIP positions, the first 30
// other (R2) channels.
class VoIPDevice : public ZDevice {
 public:
  static const int kChannels = 60;
  // With voip false all 60 channels become R2. With voip true channels 0 to 29 become R2 and 30 to
  // 59 keep the SIP default, in step with the first channel and count set here.
  VoIPDevice(int index, bool voip) {
    mDeviceIndex = static_cast<uint8_t>(index);
    mStarted.store(true);  // its queued events are delivered
    SetDeviceType(zdtE1);
    mChannelCount = kChannels;
    mVoIPCapable = voip;
    mFirstVoIPChannel = voip ? 30 : 0;
    mVoIPChannelCount = voip ? 30 : 0;
    for (int i = 0; i < kChannels; ++i) {
      mChannels[i].Initialize(this, i);
      if (i < 30 || !voip) mChannels[i].signaling = zsigR2Digital;
    }
  }
  void InitializeCallbacks() override {}
  const char* GetDeviceFileName() override { return "z2e1475.dat"; }
  void ConfigCommon(ZConfigReader*) override {}
  void InitializeChannels() override {}
  // As the boards' devices: an index out of range throws.
  ZChannel* GetChannel(int index) override {
    // The exception is thrown as a pointer, so it has to be caught as one. EventTable reaches this
    // with channel 60, the first index past the end.
    if (index < 0 || index >= kChannels) throw new ZException(mDeviceIndex, "Canal inv\341lido");
    return &mChannels[index];
  }
  VoIPPosition& At(int index) { return mChannels[index]; }
  void LedEvent() override {}
  void SendFirmware() override {}
  void RealignBuffer(void*, int, ZAlignMode) override {}

 private:
  VoIPPosition mChannels[kChannels];
};

// The stand-in's own functions, from the loaded library.
int (*fakeGwTake)(FakeGwCommand*, int);
// Sets what the gateway answers to one command code; tests put it back to 0 once they have used
// it.
void (*fakeGwSetResult)(int, int);
int (*fakeGwDeliver)(int, Q9R_EVENT*);
int (*fakeGwHeard)(int*, int*, char*, int);

// The parameter text is copied into a string, so an entry stays valid after the event is gone; an
// event without parameters gives an empty text.
struct Delivered {
  int object, code, addInfo, kind;
  std::string text;
};
// Global because Collect has no argument to carry a test's own list. It is not emptied between
// tests, so each one clears it before flushing a queue.
std::vector<Delivered> gDelivered;
int Collect(int object, Q9R_EVENT* e) {
  gDelivered.push_back({object, e->Code, e->AddInfo, e->ObjectKind, e->Params ? std::string(e->Params) : ""});
  return 0;
}

class HandlerAtFakeGateway : public ::testing::Test {
 protected:
  // The order matters: the device list must be in place and the library loaded before the handler
  // is built and started on them. Googletest calls TearDown even when an assertion stops this half
  // way, hence the null defaults of the members.
  void SetUp() override {
    Q9R::ResetState();
    ProtocolDefsManager = new ZProtocolDefsManager();
    Monitor = new ZMonitor();
    mList = new ZDeviceList(4);
    // Device 0 has no VoIP channels; devices 1 and 2 have 30 each.
    for (int i = 0; i < 3; ++i) {
      mDevices[i] = new VoIPDevice(i, i > 0);
      ASSERT_TRUE(mList->Add(mDevices[i]));
    }
    Q9R::DeviceList = mList;
    // The search position is static and outlives a handler. Without this reset the first call of a
    // test would not reliably land on device 1, channel 30.
    ZVoIPHandler::mLastDev = 0;
    ZVoIPHandler::mNextChannel = 0;
    mLib = new ZGWLib("zgw.so");
    // RTLD_NOLOAD only yields a handle to a library that is already loaded, so the functions
    // looked up below act on the same copy the handler talks to. The handle counts as a reference,
    // which TearDown gives back with dlclose.
    mFake = dlopen("zgw.so", RTLD_NOW | RTLD_NOLOAD);
    ASSERT_TRUE(mFake);
    fakeGwTake = (decltype(fakeGwTake))dlsym(mFake, "fakeGwTake");
    fakeGwSetResult = (decltype(fakeGwSetResult))dlsym(mFake, "fakeGwSetResult");
    fakeGwDeliver = (decltype(fakeGwDeliver))dlsym(mFake, "fakeGwDeliver");
    fakeGwHeard = (decltype(fakeGwHeard))dlsym(mFake, "fakeGwHeard");
    // Another library under the same name would lack these symbols and dlsym would return null.
    ASSERT_TRUE(fakeGwTake && fakeGwSetResult && fakeGwDeliver && fakeGwHeard) << "the stand-in gateway is not the one loaded";
    VoIPHandler = new ZVoIPHandler(mLib);
    // One row per device, by index, with the same figures the VoIPDevice constructor sets: none
    // for device 0, first channel 30 and 30 channels for devices 1 and 2.
    DeviceChannels layout[] = {{0, 0, 0}, {1, 30, 30}, {1, 30, 30}};
    ASSERT_EQ(VoIPHandler->Start("127.0.0.1", "@", layout, 3, 5060, 10000, 12000, 24, 24, nullptr, 0), nullptr);
    ASSERT_TRUE(VoIPHandler->IsStarted());
    // Throws away whatever starting the handler sent, so a test sees only the commands it caused.
    Take();
  }
  // Takes things down in the reverse direction: the handler goes before the library it uses, and
  // the global list pointer is cleared before the list is deleted.
  void TearDown() override {
    delete VoIPHandler;
    VoIPHandler = nullptr;
    delete mLib;
    if (mFake) dlclose(mFake);
    Monitor->SetStopping();
    Q9R::DeviceList = nullptr;
    delete mList;
    delete Monitor;
    Monitor = nullptr;
    delete ProtocolDefsManager;
    ProtocolDefsManager = nullptr;
    Q9R::ResetState();
  }
  // Fetches at most 64 commands and shrinks the vector to the number returned. What has been
  // fetched does not come back on the next call.
  std::vector<FakeGwCommand> Take() {
    std::vector<FakeGwCommand> out(64);
    out.resize(fakeGwTake(out.data(), (int)out.size()));
    return out;
  }
  // An event as the gateway builds it, its parameter block after the header.
  static int Deliver(int object, int code, int addInfo, int device, const void* block = nullptr, int size = 0) {
    // Header and block share one buffer, with Params pointing just past the header. The buffer
    // dies on return, so whoever needs the data later must have copied it by then.
    std::vector<char> buffer(sizeof(Q9R_EVENT) + size);
    Q9R_EVENT* e = (Q9R_EVENT*)buffer.data();
    e->Code = code;
    e->AddInfo = addInfo;
    e->DeviceId = device;
    if (block) memcpy(buffer.data() + sizeof(Q9R_EVENT), block, size);
    e->Params = block ? buffer.data() + sizeof(Q9R_EVENT) : nullptr;
    e->ParamSize = size;
    return fakeGwDeliver(object, e);
  }
  // An incoming call: the channel it was bound to as "device/channel", or
  // "refused" when the gateway was told to refuse it with cause 4.
  std::string Incoming(int callId) {
    ZVoIPSeizureRecord r = {};
    strcpy(r.dest_addr, "4000");
    strcpy(r.orig_addr, "alice");
    strcpy(r.network_orig_addr, "127.0.0.2");
    // Object and device are -1 because the call has no channel yet; the call id travels in
    // AddInfo. The result is 0 even when the call ends up refused: the refusal is a command, not a
    // return value.
    EXPECT_EQ(Deliver(-1, Gw::kEvSeizure, callId, -1, &r, sizeof r), 0);
    // One word per command in sending order, each with a trailing space, so a failed binding reads
    // "1/30 refused ". An unexpected command shows up as "cmd" and its number and breaks the
    // comparison.
    std::string out;
    for (const FakeGwCommand& c : Take()) {
      if (c.Cmd == Gw::kCmSetSignalingPeer) {
        EXPECT_EQ(c.Value, callId);
        out += std::to_string(c.Device) + "/" + std::to_string(c.Object) + " ";
      } else if (c.Cmd == Gw::kCmDisconnect && c.Device == -1 && c.Object == -1 && c.Pair[0] == callId && c.Pair[1] == 4) {
        out += "refused ";
      } else {
        out += "cmd " + std::to_string(c.Cmd) + " ";
      }
    }
    return out;
  }
  void ForEachVoIP(const std::function<void(VoIPPosition&)>& f) {
    for (int d = 1; d < 3; ++d)
      for (int c = 30; c < 60; ++c) f(mDevices[d]->At(c));
  }
  size_t Seizures() {
    size_t n = 0;
    ForEachVoIP([&](VoIPPosition& p) {
      // rfind with position 0 can only match at the start, so this adds 1 for each entry that
      // begins with "seizure".
      for (const std::string& a : p.actions) n += a.rfind("seizure", 0) == 0;
    });
    return n;
  }

  ZDeviceList* mList = nullptr;
  VoIPDevice* mDevices[3] = {};
  ZGWLib* mLib = nullptr;
  void* mFake = nullptr;
};

TEST_F(HandlerAtFakeGateway, IncomingCallsRotateOverTheVoIPChannels) {
  // Device 1's channels in order, then device 2's, then back to device 1.
  std::string expected, got;
  // Call 29 gets 1/59, call 30 gets 2/30 and call 60 is back at 1/30. The channels never turn busy
  // by themselves, so only the moving position spreads the calls.
  for (int i = 0; i < 61; ++i) {
    const int device = i < 30 || i == 60 ? 1 : 2;
    expected += std::to_string(device) + "/" + std::to_string(30 + i % 30) + " ";
    got += Incoming(100 + i);
  }
  EXPECT_EQ(got, expected);
  EXPECT_EQ(mDevices[1]->At(30).actions.front(), "seizure 4000 alice 127.0.0.2");
  // A channel freed behind the position is taken only after the wrap; busy
  // and locked ones are passed.
  for (int c = 31; c < 60; ++c) mDevices[1]->At(c).busy = true;
  // The last call took 1/30, so the search goes on at 1/31. It passes 29 busy channels, the locked
  // 2/30 and the busy 2/31, and stops at 2/32.
  mDevices[2]->At(30).locked = true;
  mDevices[2]->At(31).busy = true;
  EXPECT_EQ(Incoming(200), "2/32 ");
  ForEachVoIP([](VoIPPosition& p) { p.busy = true; });
  // The only free channel now lies behind the position, which stands after 2/32, so the search has
  // to wrap to find it.
  mDevices[1]->At(30).busy = false;
  EXPECT_EQ(Incoming(201), "1/30 ");
}

TEST_F(HandlerAtFakeGateway, NoChannelOrARefusedBindingRefusesTheCall) {
  const size_t before = Seizures();
  ForEachVoIP([](VoIPPosition& p) { p.busy = true; });
  // Ten channels are left not busy but locked, which must not be enough to take the call.
  for (int c = 40; c < 50; ++c) {
    mDevices[2]->At(c).busy = false;
    mDevices[2]->At(c).locked = true;
  }
  EXPECT_EQ(Incoming(300), "refused ");
  ForEachVoIP([](VoIPPosition& p) { p.busy = p.locked = false; });
  // The gateway now rejects the binding itself. The expected text shows that one channel is tried
  // and the call then refused, with no attempt on the next free channel.
  fakeGwSetResult(Gw::kCmSetSignalingPeer, 5);
  EXPECT_EQ(Incoming(301), "1/30 refused ");
  fakeGwSetResult(Gw::kCmSetSignalingPeer, 0);
  // A channel must not hear of a call it was never bound to, so neither refusal may add a seizure.
  EXPECT_EQ(Seizures(), before);
  // No API event on any device.
  gDelivered.clear();
  for (VoIPDevice* d : mDevices) d->FlushSaveEvents(Collect);
  EXPECT_TRUE(gDelivered.empty());
}

TEST_F(HandlerAtFakeGateway, EventTable) {
  VoIPPosition& p = mDevices[1]->At(33);
  // Result 0 also covers the unknown code 99, 5 means no such device, and 1 a channel that is out
  // of range or not a VoIP position, such as channel 1 or channel 33 of device 0. In the DTMF row
  // the digit is the low byte: 0x135 gives 0x35, the character 5.
  const struct {
    int object, code, addInfo, device, result;
    const char* action;  // on device 1 channel 33, "" for none
  } rows[] = {
      {33, Gw::kEvConnect, 0, 1, 0, "connect"},
      {33, Gw::kEvCallFail, 486, 1, 0, "fail 486"},
      {33, Gw::kEvDtmfDetected, 0x135, 1, 0, "dtmf 5"},
      {33, Gw::kEvChannelFree, 0, 1, 0, "release"},
      {33, 99, 0, 1, 0, ""},
      {33, Gw::kEvConnect, 0, 5, 5, ""},
      {33, Gw::kEvConnect, 0, -1, 5, ""},
      {1, Gw::kEvConnect, 0, 1, 1, ""},
      {60, Gw::kEvConnect, 0, 1, 1, ""},
      {-1, Gw::kEvChannelFree, 0, 1, 1, ""},
      {33, Gw::kEvConnect, 0, 0, 1, ""},
  };
  for (const auto& r : rows) {
    p.actions.clear();
    EXPECT_EQ(Deliver(r.object, r.code, r.addInfo, r.device), r.result) << r.code << " " << r.device << "/" << r.object;
    EXPECT_EQ(p.actions.empty() ? "" : p.actions.back(), r.action) << r.code << " " << r.device << "/" << r.object;
  }
  // The channel's EV_CONNECT queued for the application.
  gDelivered.clear();
  mDevices[1]->FlushSaveEvents(Collect);
  // Only the first row's connect reached a channel; the later connect rows were turned away. The
  // other actions are overridden without calling the base, so they queue nothing.
  ASSERT_EQ(gDelivered.size(), 1u);
  EXPECT_EQ(gDelivered[0].code, 3);
  EXPECT_EQ(gDelivered[0].object, 33);
  // Stopping: every event refused, incoming calls too.
  VoIPHandler->SetStopping();
  p.actions.clear();
  EXPECT_EQ(Deliver(33, Gw::kEvConnect, 0, 1), 1);
  // Differs from having no free channel: there the result is 0 and a refusal is sent, here the
  // result is 1 and, as checked below, nothing is sent.
  EXPECT_EQ(Deliver(-1, Gw::kEvSeizure, 7, -1), 1);
  EXPECT_TRUE(p.actions.empty());
  EXPECT_TRUE(Take().empty());
}

TEST_F(HandlerAtFakeGateway, RegistrationReportOnTheFirstVoIPDevice) {
  struct {
    // The layout the handler reads: the flag at offset 0, the user at 4 and the proxy at 65. Each
    // text field holds 60 characters and the terminating zero, which the first report fills
    // completely.
    int32_t unregister;
    char user[61];
    char proxy[61];
  } block = {1, {}, {}};
  const std::string longUser(60, 'u'), longProxy(60, 'p');
  strcpy(block.user, longUser.c_str());
  strcpy(block.proxy, longProxy.c_str());
  EXPECT_EQ(Deliver(-1, Gw::kEvSipRegisterInfo, 408, -1, &block, sizeof block), 0);
  block.unregister = 0;
  // The shorter text leaves old letters behind its terminating zero; the expected report shows
  // that reading stops at the zero.
  strcpy(block.user, "alice");
  strcpy(block.proxy, "p.example");
  EXPECT_EQ(Deliver(-1, Gw::kEvSipRegisterInfo, 200, -1, &block, sizeof block), 0);
  gDelivered.clear();
  // Devices 0 and 2 are flushed first to prove the reports did not go there; device 1 is the first
  // with VoIP channels.
  mDevices[0]->FlushSaveEvents(Collect);
  mDevices[2]->FlushSaveEvents(Collect);
  EXPECT_TRUE(gDelivered.empty());
  mDevices[1]->FlushSaveEvents(Collect);
  ASSERT_EQ(gDelivered.size(), 2u);
  EXPECT_EQ(gDelivered[0].code, 17);
  EXPECT_EQ(gDelivered[0].addInfo, 408);
  EXPECT_EQ(gDelivered[0].kind, zeokApi);
  EXPECT_EQ(gDelivered[0].text, "user=\"" + longUser + "\" proxy=\"" + longProxy + "\" unregister");
  EXPECT_EQ(gDelivered[1].addInfo, 200);
  EXPECT_EQ(gDelivered[1].text, "user=\"alice\" proxy=\"p.example\"");
}

TEST_F(HandlerAtFakeGateway, SipRegisterRecords) {
  const struct {
    const char* text;
    // 0 when the record was sent, 5 when the text was turned down: user missing, user empty or a
    // quote left open.
    int result;
    // The value "no" counts as 1, while FALSE, an empty value and an absent field give 0.
    int unregister;  // -1: nothing sent
    const char* user;
    const char* password;
    const char* proxy;
  } rows[] = {
      {"user=alice password=s3cret proxy=p.example unregister=FALSE", 0, 0, "alice", "s3cret", "p.example"},
      {"user=alice unregister=no", 0, 1, "alice", "", ""},
      {"user=alice unregister=\"\"", 0, 0, "alice", "", ""},
      {"user=bob password=\"a b\"", 0, 0, "bob", "a b", ""},
      {"password=s3cret", 5, -1, "", "", ""},
      {"user= password=s3cret", 5, -1, "", "", ""},
      {"user=\"alice password=s3cret", 5, -1, "", "", ""},
  };
  for (const auto& r : rows) {
    Q9R_COMMAND cmd = {0, Gw::kCmSipRegister, (void*)r.text};
    EXPECT_EQ(VoIPHandler->CmdSipRegister(&cmd), r.result) << r.text;
    const std::vector<FakeGwCommand> sent = Take();
    if (r.unregister < 0) {
      EXPECT_TRUE(sent.empty()) << r.text;
      continue;
    }
    ASSERT_EQ(sent.size(), 1u) << r.text;
    EXPECT_EQ(sent[0].Device, -1);
    EXPECT_EQ(sent[0].Object, -1);
    int32_t unregister;
    // Register is a plain character buffer, so the number is copied out rather than read through a
    // cast pointer. The texts follow in fields of 61 bytes: 4, 4 + 61 = 65 and 65 + 61 = 126.
    memcpy(&unregister, sent[0].Register, 4);
    EXPECT_EQ(unregister, r.unregister) << r.text;
    EXPECT_STREQ(sent[0].Register + 4, r.user);
    EXPECT_STREQ(sent[0].Register + 65, r.password);
    EXPECT_STREQ(sent[0].Register + 126, r.proxy);
  }
  // The gateway's own result is the command's.
  fakeGwSetResult(Gw::kCmSipRegister, 9);
  Q9R_COMMAND cmd = {0, Gw::kCmSipRegister, (void*)"user=alice"};
  EXPECT_EQ(VoIPHandler->CmdSipRegister(&cmd), 9);
  fakeGwSetResult(Gw::kCmSipRegister, 0);
}

// The audio manager's listened blocks of VoIP streams reach the gateway's
// listener while the handler lives, and nothing once it is gone.
TEST_F(HandlerAtFakeGateway, ListenedVoIPBlocksReachTheGateway) {
  uint8_t block[160];
  // Every byte differs from the others, so a shifted or repeated part would fail the comparison.
  for (int i = 0; i < 160; ++i) block[i] = static_cast<uint8_t>(i);
  ZAudioManager::VoIPAudio(2, 7, block, sizeof block);
  int device = -1, channel = -1;
  // Larger than the block, so a length other than 160 would show in either direction.
  char heard[200];
  ASSERT_EQ(160, fakeGwHeard(&device, &channel, heard, sizeof heard));
  EXPECT_EQ(2, device);
  EXPECT_EQ(7, channel);
  EXPECT_EQ(0, memcmp(block, heard, sizeof block));
  delete VoIPHandler;
  // Cleared so that TearDown's delete does nothing instead of deleting the handler twice.
  VoIPHandler = nullptr;
  ZAudioManager::VoIPAudio(2, 7, block, sizeof block);
  // The first block was already fetched above, so -1 means that nothing new arrived.
  EXPECT_EQ(-1, fakeGwHeard(&device, &channel, heard, sizeof heard));
}

}  // namespace
