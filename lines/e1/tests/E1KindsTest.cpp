// The E1 device kinds brought up through the device list's start sequence
// on emulated boards: descriptors, firmware upload order, FPGA steps, the
// link configuration on the board, handler sets and channel counts.
#include <ctype.h>
#include <dirent.h>

#include <map>
#include <set>
#include <mutex>
#include <sstream>

#include "E1Fixture.h"
#include "DirectEmulator.h"
#include "PciApi.h"
#include "ZDeviceKinds.h"
#include "ZE1DeviceKinds.h"
#include "ZE1IPDevices.h"
#include "ZEmuConfig.h"
#include "ZEmuCore.h"
#include "ZPlxBridge.h"
#include "zva.h"
#include "ZHostSystem.h"

namespace e1_test {
namespace {

// Brings emulated E1 boards up through the real bridge and device list and checks what reached the
// board. The fixture copies the firmware data and registers the VPD readers, then Start writes a
// board file, builds the emulator from a board text, lets the bridge find it and starts one device
// kind on it. The tests then read the evidence back from the emulator, as load lines from its log
// and as the byte stream of one DSP. Those bytes can arrive after Start has returned, so a test
// calls Wait for a late message before it checks order or absence. A few tests skip the start
// sequence and examine handler tables, the IPSX check or the kind registry directly.
std::string DataDir() { return ZHostSystem::SystemPath("/etc/tarvo/") + "2.1.0/"; }

void InstallData() {
  ZHostSystem::MakeDirectory(ZHostSystem::SystemPath("/etc/tarvo/").c_str());
  ZHostSystem::MakeDirectory(DataDir().c_str());
  DIR* d = opendir(tarvo_test::BuildDataDir().c_str());
  // A failed ASSERT returns from this helper only, so SetUp goes on and the test still runs, with
  // the failure recorded.
  ASSERT_NE(d, nullptr);
  while (dirent* e = readdir(d)) {
    std::string name = e->d_name;
    // Skips "." and ".." as well as hidden files, since the copy is flat and reads each remaining
    // entry as a plain file.
    if (name[0] == '.') continue;
    tarvo_test::WriteFile(DataDir() + name, tarvo_test::ReadFile(tarvo_test::BuildDataDir() + "/" + name));
  }
  closedir(d);
}

// The emulator with the trace of its E1 firmware model: once DSP A runs an
// E1 signalling image the model takes every DSP's messages and traces them
// ("<" to the board) instead of the mailbox logging them.
class TracedEmulator : public DirectEmulator {
 public:
  // The callback captures this and fills mTrace under the mutex, because lines may be traced while
  // a test thread is reading them.
  explicit TracedEmulator(const std::string& text) : DirectEmulator(text) {
    Core().SetTrace([this](const std::string& line) {
      std::lock_guard<std::mutex> l(mTraceMutex);
      mTrace.push_back(line);
    });
  }
  // Detaches the callback while mTrace and its mutex still exist. Both are destroyed before the
  // base emulator, so a line traced in between would otherwise use dead members.
  ~TracedEmulator() override { Core().SetTrace(nullptr); }
  // Returns a copy, so callers can walk the lines without holding the lock while the emulator adds
  // more.
  std::vector<std::string> Trace() {
    std::lock_guard<std::mutex> l(mTraceMutex);
    return mTrace;
  }

 private:
  std::mutex mTraceMutex;
  std::vector<std::string> mTrace;
};

// Takes exactly two hex digits. The casts matter because isxdigit is undefined for a negative
// char.
bool IsHexByte(const std::string& word) {
  return word.size() == 2 && isxdigit(static_cast<unsigned char>(word[0])) &&
         isxdigit(static_cast<unsigned char>(word[1]));
}

// Every byte a DSP of the emulated board received in its command blocks,
// as hex with a leading and a trailing space (so " 22 00 " finds a message
// start): the messages the mailbox logged while no model ran (a message it
// cannot delimit comes with the rest of its block), then those the model
// traced (each line "time Bn DSP d < bytes name").
// The model's trace when it runs, else the minimal firmware's log (which
// also logs the media DSP's messages under the model).
std::string Stream(TracedEmulator& emu, const std::string& dsp) {
  // Starts with the space that lets the first message match a pattern such as " 22 00 ".
  std::string traced = " ";
  const std::string in = " DSP " + dsp + " < ";
  for (const std::string& line : emu.Trace()) {
    size_t p = line.find(in);
    if (p == std::string::npos) continue;
    // Reads words after the "<" up to the first that is not a hex byte, which is the message name:
    // "DSP A < 21 00 03 name" adds "21 00 03 ".
    std::istringstream words(line.substr(p + in.size()));
    std::string word;
    while (words >> word && IsHexByte(word)) traced += word + " ";
  }
  // A length above 1 means at least one byte was traced. The mailbox log is then ignored entirely;
  // the two sources are not joined.
  if (traced.size() > 1) return traced;
  std::string out = " ";
  for (const std::string& line : emu.Lines("DSP " + dsp + " ")) {
    size_t p = line.find(" message ");
    if (p == std::string::npos) continue;
    // " message " is 9 characters long, so p + 9 is the first byte of the logged message.
    out += line.substr(p + 9) + " ";
  }
  return out;
}

// Builds the emulator's text for one board. The channels value has one number per link, so "30 30"
// gives two links and "30" gives one; preloaded makes the board look as if its firmware already
// runs.
std::string Board(int type, int subtype, int serial, bool preloaded, const std::string& channels = "30 30") {
  return "[board]\nnode = zpci9030 0\nchip = 9030\nbus = 2\nslot = 5\ntype = " + std::to_string(type) +
         "\nsubtype = " + std::to_string(subtype) + "\nserial = " + std::to_string(serial) +
         "\nchannels = " + channels + "\nregister = 0x30 0x10\ndsps = 1 1\npreloaded = " + (preloaded ? "1" : "0") +
         "\n";
}

// A device kind given its board the way discovery does.
template <class Kind>
class OnBoard : public Kind {
 public:
  // Takes over the entry's device object: mObject deletes it, while mBoardContext only borrows the
  // pointer. One entry can therefore serve only one OnBoard. The identification image has to be
  // read before the model, because zva2GetBoardSubType needs both the image and the layout filled
  // in by StartDeviceVPD.
  OnBoard(ZBridge* bridge, ZBoardEntry* entry, int index) {
    entry->Claimed = 1;
    mObject.reset(static_cast<PLX_DEVICE_OBJECT*>(entry->DeviceObject));
    this->mDeviceIndex = static_cast<uint8_t>(index);
    this->mBoardContext = entry->DeviceObject;
    ZVPD_Device_Type layout;
    int size = 0;
    this->mIdImage = bridge->StartDeviceVPD(&layout, entry->DeviceObject, &size);
    this->mIdLayout = layout;
    this->mDeviceModel = zva2GetBoardSubType(layout, this->mIdImage);
  }
  int Links() { return this->mLinkCount; }
  // GetVoIPCfg answers 0 on success, which is turned into true here; the null argument leaves out
  // the part the tests do not need.
  bool FirstVoIP(int* first) { return this->GetVoIPCfg(nullptr, first) == 0; }

 private:
  std::unique_ptr<PLX_DEVICE_OBJECT> mObject;
};

// The text must keep starting with "[Geral]\n", which is 8 characters: several tests call
// replace(0, 8, ...) to put extra keys into that section.
const char kR2File[] =
    "[Geral]\n[Link0]\nSinalizacao=R2 Digital\nHabilitaLinkComoRefer=true\nPrefixoCentralPublica=@\n"
    "[Link1]\nSinalizacao=R2 Digital\nHabilitaLinkComoRefer=false\nPrefixoCentralPublica=@\n";

class E1Kinds : public E1Test {
 protected:
  void SetUp() override {
    E1Test::SetUp();
    InstallData();
    // The bridge and the E1 devices read the identification image through these functions, so they
    // are registered before any test creates a bridge.
    ZVpdFunctions f = {zva2GetInternalSize, zva2GetDiffExtraSize, zva2GetSerial, zva2GetBoardType};
    ZPlxBridge::SetVpdFunctions(f);
    ZE1Device::SetVpdFunctions({zva2GetSerial, zva2GetChannelCount, zva2GetLinkCount, zva2GetResources});
  }
  // The base fixture is torn down while the bridge and emulator still exist, then the bridge goes
  // before the emulator it works on. HvxFirmwareByModel also calls this in mid-test, so it must
  // leave a state from which SetUp can begin again.
  void TearDown() override {
    E1Test::TearDown();
    bridge.reset();
    emu.reset();
  }
  // Callers give the serial twice, in the board text and as the argument, and the two must agree
  // because the board file is stored under the serial. The emulator has to exist before the bridge
  // looks for boards, and only the first board found is used. The device goes into the list before
  // it is started; the tests do not delete the returned pointer.
  template <class Kind>
  OnBoard<Kind>* Start(const std::string& boards, const std::string& file, int serial) {
    BoardFile(serial, file);
    emu.reset(new TracedEmulator(boards));
    bridge.reset(new ZPlxBridge());
    bridge->StartInitialization();
    System("", bridge->GetFoundCount());
    ZBoardEntry* e = static_cast<ZBoardEntry*>(bridge->Boards().Get(0)->Data);
    OnBoard<Kind>* d = new OnBoard<Kind>(bridge.get(), e, 0);
    list->Add(d);
    list->StartDevice(d, bridge.get());
    return d;
  }
  // Waits until the DSP received bytes (hex) count times.
  size_t Wait(const std::string& dsp, const std::string& bytes, size_t count = 1) {
    size_t n = 0;
    // At most 500 polls of 10 ms, about 5 seconds. The last count is returned even on timeout, so
    // callers compare it with the number they expect. Polling ends once count is reached, so a
    // duplicate arriving later is not seen.
    for (int i = 0; i < 500; ++i) {
      n = Count(Stream(*emu, dsp), " " + bytes + " ");
      if (n >= count) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return n;
  }
  static size_t Count(const std::string& text, const std::string& part) {
    size_t n = 0;
    // Moves on by one character, not by the length of the part, since neighbouring matches share a
    // space: " 44 44 " holds " 44 " at 0 and at 3, which counts as 2.
    for (size_t p = text.find(part); p != std::string::npos; p = text.find(part, p + 1)) ++n;
    return n;
  }
  // The parts appear in this order in the DSP's stream.
  bool InOrder(const std::string& dsp, const std::vector<std::string>& parts) {
    // Takes one snapshot and does not wait, so the last expected message must already have
    // arrived.
    const std::string stream = Stream(*emu, dsp);
    size_t at = 0;
    for (const std::string& part : parts) {
      at = stream.find(" " + part + " ", at);
      if (at == std::string::npos) {
        ADD_FAILURE() << "missing " << part << " in" << stream;
        return false;
      }
      // Steps past the leading space only, which leaves the closing space free to open the next
      // part. Other messages may lie between the parts.
      ++at;
    }
    return true;
  }

  // Declared before bridge, so implicit destruction would also drop the bridge first.
  std::unique_ptr<TracedEmulator> emu;
  std::unique_ptr<ZPlxBridge> bridge;
};

TEST_F(E1Kinds, MultiLinkBoardColdStart) {
  OnBoard<ZnE1Device>* d = Start<ZnE1Device>(Board(0, 1, 4100, false), kR2File, 4100);
  EXPECT_EQ(d->Links(), 2);
  EXPECT_EQ(d->GetChannelCount(), 60);
  EXPECT_STREQ(d->GetDeviceFileName(), "z2e1475.dat");
  EXPECT_STREQ(d->GetName(), "4100");
  // Model 1: the FPGA steps, then DSP B, then DSP A.
  EXPECT_EQ(emu->Lines("FPGA step").size(), 3u);
  // The log keeps the order of loading, so the indexes below also prove that DSP B starts before
  // DSP A.
  std::vector<std::string> started = emu->Lines("(mailbox)");
  ASSERT_EQ(started.size(), 2u);
  EXPECT_NE(started[0].find("DSP B"), std::string::npos);
  EXPECT_NE(started[0].find("z2e1475b"), std::string::npos);
  EXPECT_NE(started[1].find("DSP A"), std::string::npos);
  EXPECT_NE(started[1].find("z2e1475aE8"), std::string::npos);
  // The link messages of both links on DSP A, the CRC4 message after them.
  ASSERT_EQ(Wait("A", "55 01 00"), 1u);
  // Link 0 is configured completely before link 1. The 55 messages are left out of this list
  // because they are delayed and may fall between the others; they are checked separately below.
  EXPECT_TRUE(InOrder("A", {"44", "22 00 00 04 00 1E", "2A 00 30 A0 A0 A0", "2B 00 00 00 00 00",
                            "20 00 00 14 14 04 00", "21 00 03", "22 01 00 04", "2A 01 10 A0 A0 A0",
                            "2B 01 00 00 00 00", "20 01 00 14 14 04 00", "21 01 03", "50 00 01", "50 0E 00",
                            "2E 00", "2F 00", "2E 01", "2F 01"}));
  // Each link's CRC4 message follows its configuration 20 ms later.
  EXPECT_TRUE(InOrder("A", {"21 00 03", "55 00 00"}));
  EXPECT_TRUE(InOrder("A", {"21 01 03", "55 01 00"}));
  // Sent once for the board and not once per link. The count covers a byte 44 anywhere in the
  // stream, not just at the start of a message.
  EXPECT_EQ(Count(Stream(*emu, "A"), " 44 "), 1u);
  EXPECT_EQ(Wait("B", "4F 01"), 1u);
  EXPECT_EQ(d->GetLink(0)->LinkChannels, 30);
  EXPECT_TRUE(d->IsStarted());
}

// Differs from the cold start above only in subtype 0: no FPGA step is logged, yet both DSPs are
// still loaded, with another image for DSP A.
TEST_F(E1Kinds, ModelZeroBoardSkipsTheFpga) {
  Start<ZnE1Device>(Board(0, 0, 4101, false), kR2File, 4101);
  EXPECT_TRUE(emu->Lines("FPGA step").empty());
  std::vector<std::string> started = emu->Lines("(mailbox)");
  ASSERT_EQ(started.size(), 2u);
  EXPECT_NE(started[1].find("z2e1475aE85-60-BR"), std::string::npos);
}

TEST_F(E1Kinds, WarmStartSendsOnlyTheLinkSignalling) {
  Start<ZnE1Device>(Board(0, 1, 4102, true), kR2File, 4102);
  EXPECT_TRUE(emu->Lines("(mailbox)").empty());
  ASSERT_EQ(Wait("A", "2F 01"), 1u);
  // The absence checks below need this pause. After a cold start the CRC4 message follows its
  // link's configuration by 20 ms, so an unwanted one would have arrived by now.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  // Each part joins two messages, so here nothing may come between the 20 and the 21 of a link.
  EXPECT_TRUE(InOrder("A", {"20 00 00 14 14 04 00 21 00 03", "20 01 00 14 14 04 00 21 01 03"}));
  const std::string stream = Stream(*emu, "A");
  // These patterns have no closing space, so they match as prefixes, whatever bytes follow.
  for (const char* absent : {" 22 00 00 04", " 2A 00 30", " 2B 01 00", " 55 00 00", " 55 01 00"})
    EXPECT_EQ(stream.find(absent), std::string::npos) << absent;
}

// Two links give channels 0 to 59 and the option adds 4 more, which makes 64. The first VoIP
// channel is therefore 60: channel 61 answers SIP, while 45, on the second link, keeps its R2
// signalling.
TEST_F(E1Kinds, TwoLinkBoardWithAdditionalVoIP) {
  const std::string file = std::string(kR2File).replace(0, 8, "[Geral]\nEnable2E1475VoIP=true\n");
  OnBoard<ZnE1Device>* d = Start<ZnE1Device>(Board(0, 1, 4103, false), file, 4103);
  EXPECT_TRUE(d->HasAdditionalVoIP());
  EXPECT_EQ(d->GetChannelCount(), 64);
  EXPECT_EQ(d->GetH100ChannelCount(), 68);
  EXPECT_EQ(d->GetBaseChannelCount(), 64);
  int first = 0;
  ASSERT_TRUE(d->FirstVoIP(&first));
  EXPECT_EQ(first, 60);
  EXPECT_EQ(d->GetChannelSignaling(61), zsigSIP);
  EXPECT_EQ(d->GetChannelSignaling(45), zsigR2Digital);
  EXPECT_STREQ(d->GetDeviceFileName(), "z2e1475v.dat");
  EXPECT_NE(emu->Lines("(mailbox)")[0].find("z2e147v4"), std::string::npos);
  EXPECT_EQ(Wait("A", "45 FF 04 03 3C 02 78"), 1u);
}

// Uses the same key as the test above but a single link: the count stays 30 and both file names
// stay those of the plain board, so the option has no effect here.
TEST_F(E1Kinds, OneLinkBoardIgnoresAdditionalVoIP) {
  const std::string file = std::string(kR2File).replace(0, 8, "[Geral]\nEnable2E1475VoIP=true\n");
  OnBoard<ZnE1Device>* d = Start<ZnE1Device>(Board(0, 1, 4104, false, "30"), file, 4104);
  EXPECT_EQ(d->Links(), 1);
  EXPECT_EQ(d->GetChannelCount(), 30);
  EXPECT_STREQ(d->GetDeviceFileName(), "z2e1475.dat");
  EXPECT_STREQ(d->GetDspBFileName(), "z2e1475b.zfw");
}

TEST_F(E1Kinds, HvxFirmwareByModel) {
  struct Case {
    int model;
    const char* fpga;
    const char* dspA;
    bool warning;
  } cases[] = {{1, "z2e1475af", "z2e1475aE85-60-BR", true}, {0, "z2e1475aSf", "z2e1475aS85-60-BR", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.model);
    // Only log text from this pass is searched. Model 1 runs first and logs the warning, which
    // could otherwise be found again in the pass for model 0.
    const size_t logged = Log("q9r").size();
    Start<ZE1HvxDevice>(Board(7, c.model, 4200 + c.model, false), kR2File, 4200 + c.model);
    EXPECT_EQ(emu->Lines("FPGA step").size(), 3u);
    std::vector<std::string> started = emu->Lines("(mailbox)");
    ASSERT_EQ(started.size(), 2u);
    EXPECT_NE(started[1].find(c.dspA), std::string::npos) << started[1];
    EXPECT_EQ(Log("q9r").find("FPGA correction of ZE1Hvx, Z2E1 based effected in version 1.6.0", logged) !=
                  std::string::npos,
              c.warning);
    // The opening quote pins the start of the file name and the added 0 picks one of the numbered
    // FPGA files, so exactly one line is expected.
    EXPECT_EQ(emu->Lines(std::string("\"") + c.fpga + "0").size(), 1u);
    // Raw H.100 configuration is refused on model 0 only.
    const uint8_t m[3] = {0x50, 9, 1};
    EXPECT_EQ(list->Get(0)->SendRawCommand(0, m, 3), c.model == 1 ? 0 : zsNotAvailable);
    // Run by hand so that the second model gets a fresh fixture; the framework's own TearDown then
    // matches the last SetUp.
    TearDown();
    SetUp();
  }
}

TEST_F(E1Kinds, E1AndFxsHvxBoard) {
  // The two times are equal on purpose: the check is "greater or equal", so 500 against 500 must
  // already give the warning looked for below.
  const std::string file = std::string(kR2File).replace(0, 8, "[Geral]\nFlashValidationTime=500\nFlashThresholdTime=500\n");
  OnBoard<ZE1FXSHvxDevice>* d = Start<ZE1FXSHvxDevice>(Board(16, 1, 4500, false, "30"), file, 4500);
  // 30 channels of the single E1 link plus 15 more.
  EXPECT_EQ(d->GetChannelCount(), 45);
  EXPECT_EQ(d->Links(), 1);
  EXPECT_STREQ(d->GetDeviceFileName(), "z2e1hvx.dat");
  // All three FPGA files are of the aSf series, which ZE1HvxDevice uses for model 0, although this
  // board is model 1.
  EXPECT_EQ(emu->Lines("\"z2e1475aSf").size(), 3u);
  std::vector<std::string> started = emu->Lines("(mailbox)");
  ASSERT_EQ(started.size(), 2u);
  EXPECT_NE(started[0].find("zfxs61"), std::string::npos);
  EXPECT_NE(started[1].find("z2e1475aS85-60-BR"), std::string::npos);
  EXPECT_NE(Log("q9r").find("Config FlashThresholdTime >= FlashValidationTime, using default value (0)"),
            std::string::npos);
  EXPECT_TRUE(d->IsStarted());
  // A channel message for channel byte 46 is skipped whole.
  Q9R_CMD_DEF* def = d->GetEvtDef(160);
  ASSERT_NE(def, nullptr);
  uint8_t m[2] = {160, 46};
  // The return value is the number of bytes consumed. With 45 channels, 46 is out of range, and
  // returning the full length lets the caller go on to the next message. The byte itself must stay
  // as it was.
  EXPECT_EQ(d->ProcessEvent(0, m, zdmDispatch, 2), static_cast<int>(def->Length));
  EXPECT_EQ(m[1], 46);
  // No raw H.100 configuration on this kind.
  const uint8_t h[3] = {0x50, 9, 1};
  EXPECT_EQ(d->SendRawCommand(0, h, 3), zsNotAvailable);
}

TEST_F(E1Kinds, PassiveRecordBoard) {
  // There is no Link1 section, although the board has two links; the signalling of channel 45
  // below depends on this.
  const std::string file =
      "[Geral]\n[Link0]\nSinalizacao=R2 Aberto\nConfGeral1=20\nHabilitaLinkComoRefer=true\nPrefixoCentralPublica=@\n";
  OnBoard<ZE1PRDevice>* d = Start<ZE1PRDevice>(Board(3, 1, 4300, false), file, 4300);
  EXPECT_EQ(d->Links(), 2);
  EXPECT_EQ(d->GetChannelCount(), 60);
  EXPECT_NE(emu->Lines("(mailbox)")[0].find("z2e1pr"), std::string::npos);
  EXPECT_EQ(d->GetEnabledResources(), 6);
  // Each channel's own timeslot and its partner's; the channels' own
  // messages, made by the events of the running model, may come between.
  for (const char* mix : {"3F 03 23 00 05 23", "3F 03 23 01 05 05", "3F 03 00 00 05 00", "3F 03 00 01 05 1E"})
    EXPECT_EQ(Wait("B", mix), 1u) << mix;
  // In hex, 23 is channel 35 and 1E is 30. Channel 0 gets its own slot 0 and then its partner's
  // 30, and channel 35 gets 35 and then 5, so partners lie 30 apart. The waits above make sure all
  // four messages are there before the order is checked.
  EXPECT_TRUE(InOrder("B", {"3F 03 00 00 05 00", "3F 03 00 01 05 1E", "3F 03 23 00 05 23", "3F 03 23 01 05 05"}));
  // No beep configuration, sent or read, and the board's audio is only
  // read (the multi-link board beside it for contrast).
  EXPECT_EQ(Count(Stream(*emu, "B"), " 4B "), 0u);
  EXPECT_EQ(Log("config").find("[DuracaoBeep]"), std::string::npos);
  EXPECT_FALSE(d->WritesAudioBack());
  EXPECT_TRUE(ZnE1Device().WritesAudioBack());
  // Both links read section Link0.
  EXPECT_EQ(d->GetChannelSignaling(45), zsigOpenR2);
  // Events are reported by link and timeslot.
  Q9R_EVENT* e = d->MakeEvent(1, 0, 0);
  // PrepareEvent rewrites the variable in place: 35 is 30 + 5, so it becomes timeslot 5 and the
  // link, 1, goes into ObjectInfo.
  int object = 35;
  EXPECT_TRUE(d->PrepareEvent(object, e));
  EXPECT_EQ(object, 5);
  EXPECT_EQ(e->ObjectInfo, 1);
  ZDevice::DeleteEvent(e);
}

TEST_F(E1Kinds, HandlerSetsOfTheKinds) {
  // Rows pair by index with the devices array below, so both must keep the same order.
  struct Case {
    int set, commands, events;
  } cases[] = {{ZE1HandlerSets::zhsE1, 93, 70},   {ZE1HandlerSets::zhsHvx, 71, 70},  {ZE1HandlerSets::zhsPR, 36, 38},
               {ZE1HandlerSets::zhsE1GW, 92, 70}, {ZE1HandlerSets::zhsE1IP, 86, 70}, {ZE1HandlerSets::zhsIPSX, 75, 69},
               {ZE1HandlerSets::zhsGWIP, 83, 70}};
  System("");
  BoardFile(100, kR2File);
  ZnE1Device e1;
  ZE1HvxDevice hvx;
  ZE1PRDevice pr;
  ZE1GWDevice gw;
  ZE1IPDevice ip;
  ZE1IPSXDevice ipsx;
  ZGWIPDevice gwip;
  ZDevice* devices[] = {&e1, &hvx, &pr, &gw, &ip, &ipsx, &gwip};
  for (size_t k = 0; k < 7; ++k) {
    const Case& c = cases[k];
    ZDevice* d = devices[k];
    // Called directly because these devices have no board and do not pass through the start
    // sequence.
    d->InitializeCallbacks();
    int n = 0;
    const int* codes = ZE1HandlerSets::CommandCodes(c.set, &n);
    EXPECT_EQ(n, c.commands) << c.set;
    const std::set<int> commands(codes, codes + n);
    for (int code = 0; code < ZProtocolDefs::kEntries; ++code) {
      void* h = d->GetCmdHandlers()->Get(code);
      // A command slot counts as empty when it is null or holds CmdNotAvailable; for events, null
      // is the only empty value.
      const bool attached = h && h != reinterpret_cast<void*>(&ZProtocolDefs::CmdNotAvailable);
      // Compares in both directions, so a listed code without a handler fails just as a handler
      // without a listed code does.
      EXPECT_EQ(commands.count(code) == 1, attached) << "set " << c.set << " command " << code;
    }
    codes = ZE1HandlerSets::EventCodes(c.set, &n);
    EXPECT_EQ(n, c.events) << c.set;
    const std::set<int> events(codes, codes + n);
    for (int code = 0; code < ZProtocolDefs::kEntries; ++code) {
      const bool attached = d->GetEvtHandlers()->Get(code) != nullptr;
      EXPECT_EQ(events.count(code) == 1, attached) << "set " << c.set << " event " << code;
    }
  }
  // Attached handlers reach the device; unattached codes answer 12.
  Q9R_COMMAND setup = {0, 147, nullptr};
  // The device has no board, so zsFail shows that the handler ran; the same command on hvx, which
  // has no handler for it, gives zsNotAvailable.
  EXPECT_EQ(e1.SendCommand(&setup), zsFail);
  Q9R_COMMAND reset = {5, 241, nullptr};
  EXPECT_EQ(e1.SendCommand(&reset), zsInvalidParams);
  EXPECT_EQ(pr.SendCommand(&reset), zsInvalidParams);
  Q9R_COMMAND other = {0, 3, nullptr};
  EXPECT_EQ(e1.SendCommand(&other), zsNotAvailable);
  EXPECT_EQ(hvx.SendCommand(&setup), zsNotAvailable);
  // The VoIP boards' own rows: fax on the gateway and IP-only boards, call
  // progress not on the IP-only board, play and record not on IPSX,
  // EV_CALL_FAIL's code 173 not on IPSX.
  const struct {
    ZDevice* device;
    int code;
    bool attached;
  } rows[] = {{&gw, 80, true},     {&gwip, 85, true},  {&ip, 80, false},   {&ipsx, 84, false},  {&gwip, 54, false},
              {&gw, 54, true},     {&ipsx, 98, false}, {&ip, 98, true},    {&ip, 127, true},    {&gwip, 127, false},
              {&gw, 163, false},   {&gwip, 22, false}, {&ipsx, 35, true}};
  // These fixed codes catch what the loop above cannot: a code exchanged for another in both the
  // list and the device, with the count unchanged.
  for (const auto& row : rows) {
    void* h = row.device->GetCmdHandlers()->Get(row.code);
    EXPECT_EQ(h && h != reinterpret_cast<void*>(&ZProtocolDefs::CmdNotAvailable), row.attached) << row.code;
  }
  EXPECT_EQ(ipsx.GetEvtHandlers()->Get(173), nullptr);
  EXPECT_NE(gw.GetEvtHandlers()->Get(173), nullptr);
}

TEST_F(E1Kinds, CheckFor2E1IPSX) {
  // Through the emulated board's identification image.
  emu.reset(new TracedEmulator(Board(7, 0, 4400, false)));
  bridge.reset(new ZPlxBridge());
  bridge->StartInitialization();
  ZBoardEntry* e = static_cast<ZBoardEntry*>(bridge->Boards().Get(0)->Data);
  ZVPD_Device_Type layout;
  int size = 0;
  uint8_t* id = bridge->StartDeviceVPD(&layout, e->DeviceObject, &size);
  // The cases cover CRLF, a last line without a newline, and the same key in another section
  // before or after [Geral], where only the value in [Geral] counts. An unclosed section header is
  // an error, and its text gets the file's path in place of %s.
  struct Case {
    const char* file;  // null: no board file
    bool result;
    const char* error;
  } cases[] = {
      {nullptr, false, nullptr},
      {"[Geral]\nEnable2E1IPSX=true\n", true, nullptr},
      {"[Geral]\r\nEnable2E1IPSX=true", true, nullptr},
      {"[Link0]\nEnable2E1IPSX=true\n[Geral]\nEnable2E1IPSX=false\n", false, nullptr},
      {"[Geral]\nEnable2E1IPSX=false\n[Link0]\nEnable2E1IPSX=true\n", false, nullptr},
      {"[Geral\nEnable2E1IPSX=true\n", false, "Invalid section in the pre configuration file.[%s]"},
  };
  const std::string path = ZHostSystem::SystemPath("/etc/tarvo/config/4400.zsw");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file ? c.file : "none");
    // The file name follows the serial 4400 held in the identification image, so each case
    // overwrites or removes the same file.
    if (c.file)
      BoardFile(4400, c.file);
    else
      unlink(path.c_str());
    try {
      EXPECT_EQ(ZE1HvxDevice::CheckFor2E1IPSX(id, layout), c.result);
      // Reached only when nothing was thrown, so a case that expects an error fails here if the
      // call returns.
      EXPECT_EQ(c.error, nullptr);
    } catch (ZException* ex) {
      ASSERT_NE(c.error, nullptr);
      char text[512];
      snprintf(text, sizeof text, c.error, path.c_str());
      EXPECT_STREQ(ex->GetMessage(), text);
      EXPECT_EQ(ex->GetCode(), 6);
      EXPECT_EQ(ex->GetDevice(), -1);
      // The exception is thrown as a pointer, so the handler has to delete it.
      delete ex;
    }
  }
  // The image from StartDeviceVPD is an array that this test owns, as no device has taken it.
  delete[] id;
}

TEST_F(E1Kinds, RegisteredWithTheDeviceKinds) {
  ZDeviceKinds::RegisterBuiltIn();
  for (int type : {zdtE1, zdtPR, zdtE1Hvx, zdtE1FXSHvx, zdtE1GW, zdtE1IP, zdtGWIP}) EXPECT_NE(ZDeviceKinds::Find(0, type), nullptr) << type;
  ZDeviceKindArgs args = {0, zdtE1, 1, 100, nullptr, 0, 2};
  // Find returns a factory, which is called with the arguments at once. The new device belongs to
  // the test and is deleted without being started.
  ZDevice* d = ZDeviceKinds::Find(0, zdtE1)(args);
  EXPECT_NE(dynamic_cast<ZnE1Device*>(d), nullptr);
  delete d;
  args.type = zdtE1FXSHvx;
  d = ZDeviceKinds::Find(0, zdtE1FXSHvx)(args);
  EXPECT_EQ(d->GetDeviceType(), zdtE1FXSHvx);
  delete d;
}

}  // namespace
}  // namespace e1_test
