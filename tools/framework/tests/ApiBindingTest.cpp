// The run-time binding of the API: Q9RLibrary and its choice between the
// client and the server library, the forwarding q9r functions, and the
// Q9RAPI wrapper, on the scripted library and end to end on emulated
// boards through the probe.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <sys/sem.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "EmuBoards.h"
#include "Q9RAPI.h"
#include "Q9RLibrary.h"
#include "ToolsKit.h"
#include "ZHostSystem.h"

namespace {

using tarvo_test::FakeApi;
using Texts = std::vector<std::string>;

// Goes through ZHostSystem's path mapping, so the result can be compared directly with the path
// RegisteredFile reports.
std::string RootLibrary(const char* name) { return ZHostSystem::SystemPath((std::string("/usr/lib/") + name).c_str()); }

// The file the registered library was loaded from.
std::string RegisteredFile() {
  Dl_info info;
  // The address held in the registered object's q9rStart leads dladdr to the file that contains
  // it. The answer is thus what was really loaded, not what was asked for, and it is empty when
  // nothing is registered or the address lies in no loaded file.
  if (!Q9RLibrary::_singleton || !dladdr(reinterpret_cast<void*>(Q9RLibrary::_singleton->q9rStart), &info))
    return "";
  return info.dli_fname;
}

class Binding : public ::testing::Test {
 protected:
  void SetUp() override { tarvo_test::InstallToolLibraries(); }
};

TEST_F(Binding, LibraryThatCannotBeLoaded) {
  const std::string path = tarvo_test::RootPath("/usr/lib/absent.so");
  try {
    // The constructor has to throw without registering itself: the object never comes to exist, so
    // a pointer left in _singleton would dangle.
    Q9RLibrary library(path);
    FAIL() << "loaded";
  } catch (const Q9RLibrary::LoadFailed& e) {
    EXPECT_NE(std::string::npos, std::string(e.what()).find(path)) << e.what();
  }
  EXPECT_EQ(nullptr, Q9RLibrary::_singleton) << "nothing registered";
}

TEST_F(Binding, TwoObjectsShareTheLoadedLibrary) {
  FakeApi().Count(3).Write();
  Q9RLibrary* first = new Q9RLibrary(RootLibrary("libq9r-client.so"));
  Q9RLibrary second(RootLibrary("libq9r-client.so"));
  EXPECT_EQ(first, Q9RLibrary::_singleton) << "the first one loaded registers";
  // Destroying the registered object clears the registration and does not pass it on to second.
  // second must still reach its own entry points afterwards, so one object going away may not
  // unload the library under the other.
  delete first;
  EXPECT_EQ(nullptr, Q9RLibrary::_singleton);
  EXPECT_EQ(3, second.q9rGetDeviceCount());
}

TEST_F(Binding, ForwardersWithNothingRegistered) {
  EXPECT_STREQ("Q9R Library not loaded yet, unable to start!", q9rStart(2, 1, 0));
  q9rStop();
  q9rRegisterEventHandler(nullptr);
  q9rRegisterAudioListener(nullptr, nullptr);
  Q9R_COMMAND command = {0, 1, nullptr};
  char buffer[72];
  int value = 0;
  // With nothing registered each forwarder answers by itself: a count of 0, so that a loop over
  // the devices does nothing, type 17, and status 12 for the rest. The calls run while this table
  // is being filled; the loop below only compares the results.
  const struct {
    const char* name;
    int got, expected;
  } cases[] = {
      {"q9rGetDeviceCount", q9rGetDeviceCount(), 0},
      {"q9rGetDeviceType", q9rGetDeviceType(0), 17},
      {"q9rSendCommand", q9rSendCommand(0, &command), 12},
      {"q9rSendRawCommand", q9rSendRawCommand(0, 0, buffer, 1), 12},
      {"q9rRegisterMonitor", q9rRegisterMonitor(nullptr, nullptr, nullptr), 12},
      {"q9rSetGlobalParam", q9rSetGlobalParam(2, 1), 12},
      {"q9rGetDeviceConfig", q9rGetDeviceConfig(0, 256, buffer, 72), 12},
      {"q9rGetDeviceStatus", q9rGetDeviceStatus(0, 0, buffer, 32), 12},
      {"q9rGetEventParam", q9rGetEventParam(nullptr, "x", buffer, 10), 12},
      {"q9rGetChannelStats", q9rGetChannelStats(0, 0, 0, &value), 12},
  };
  for (const auto& c : cases) EXPECT_EQ(c.expected, c.got) << c.name;
  Q9RAPI api(false);
  try {
    // start gets the same text that q9rStart returned above and carries it unchanged in the
    // exception.
    api.start();
    FAIL() << "started";
  } catch (const Q9RAPI::start_failed& e) {
    EXPECT_EQ("Q9R Library not loaded yet, unable to start!", e.text);
  }
}

TEST_F(Binding, ForwarderOfAMissingEntryPoint) {
  // Loads, but holds none of the entry points.
  Q9RLibrary library(tarvo_test::ZvaLibrary());
  // Registration depends on the file being loadable, not on its entry points being found. The
  // forwarders then answer just as they do with no library at all.
  EXPECT_EQ(&library, Q9RLibrary::_singleton);
  EXPECT_STREQ("Q9R Library not loaded yet, unable to start!", q9rStart(2, 1, 0));
  EXPECT_EQ(17, q9rGetDeviceType(0));
}

// The daemon's run-state set: absent, or created with a value.
const struct RunState {
  const char* name;
  bool keyFile;
  int value;  // -1: no set
  // The library expected: the client for a value above zero, the server for zero and wherever
  // there is no set.
  const char* library;
} kRunStates[] = {
    {"no key file", false, -1, "libq9r-server.so"},
    {"no set", true, -1, "libq9r-server.so"},
    {"value 0", true, 0, "libq9r-server.so"},
    {"value 1", true, 1, "libq9r-client.so"},
    {"value 3", true, 3, "libq9r-client.so"},
};

int DaemonSet(bool create) {
  // A negative result means the set could not be opened, so with create false this also serves as
  // the check that none exists.
  return ZHostSystem::OpenSemaphoreSet("/usr/sbin/zserver-daemon", 66, 1, create, 0600, nullptr);
}

TEST_F(Binding, CheckAndLoadChoosesByTheDaemonsRunState) {
  for (const RunState& c : kRunStates) {
    SCOPED_TRACE(c.name);
    const std::string key = tarvo_test::RootPath("/usr/sbin/zserver-daemon");
    // Removes the key file of the previous round, so that "no key file" holds wherever it stands
    // in the table.
    unlink(key.c_str());
    if (c.keyFile) tarvo_test::WriteFile(key, "");
    if (c.value >= 0) {
      ASSERT_EQ(0, semctl(DaemonSet(true), 0, SETVAL, c.value));
    }
    // A missing key file or set is a normal state that selects the server library, so nothing may
    // be printed for it.
    testing::internal::CaptureStderr();
    // The rounds share one process, so between "value 0" and "value 1" the registration has to
    // move from the server library to the client library.
    EXPECT_TRUE(Q9RLibrary::checkAndLoad());
    EXPECT_EQ("", testing::internal::GetCapturedStderr());
    EXPECT_EQ(RootLibrary(c.library), RegisteredFile());
    // Nothing was created on the way.
    if (c.value < 0 && c.keyFile) {
      EXPECT_LT(DaemonSet(false), 0);
    }
    // System V semaphore sets outlive the process that made them, so the set is removed by hand or
    // it would remain after the test.
    if (c.value >= 0) semctl(DaemonSet(false), 0, IPC_RMID);
  }
}

TEST_F(Binding, CheckAndLoadRefusesAnotherUsersSet) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to create a set as another user";
  // Another local user creates the set first, "running".
  ASSERT_NE(-1, tarvo_test::RunStateOfAnotherUser());
  testing::internal::CaptureStderr();
  // A set owned by another user must decide nothing, although it says "running". The call fails
  // and registers no library, instead of falling back to the server library as it does when there
  // is no set.
  EXPECT_FALSE(Q9RLibrary::checkAndLoad());
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(0u, err.find("error: unable to open ZServer semaphone: ")) << err;
  EXPECT_NE(std::string::npos, err.find("another user")) << err;
  EXPECT_EQ(nullptr, Q9RLibrary::_singleton);
}

TEST_F(Binding, CheckAndLoadReportsALibraryThatCannotBeLoaded) {
  // Without a run-state set the server library is the one chosen, so that is the one replaced
  // here. The call must fail with nothing registered rather than turn to the client library.
  tarvo_test::PlaceLibrary("/usr/lib/libq9r-server.so", "");
  testing::internal::CaptureStderr();
  EXPECT_FALSE(Q9RLibrary::checkAndLoad());
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(0u, err.find("error: unable to load Q9R library: ")) << err;
  EXPECT_NE(std::string::npos, err.find("libq9r-server.so")) << err;
  EXPECT_EQ(nullptr, Q9RLibrary::_singleton);
}

// Q9RAPI over the scripted library, registered as a tool registers it.
class ScriptedApi : public Binding {
 protected:
  void Load(const FakeApi& fake) {
    // The script has to be written before the library object exists, because the library reads it
    // only once. A test therefore adds all its special answers to the fake first and calls Load
    // afterwards.
    fake.Write();
    mLibrary.reset(new Q9RLibrary(RootLibrary("libq9r-client.so")));
  }
  // Three devices: an E1 board (60 channels, 2 links), a GSM board
  // (4 channels, no link) and an FXS board (8 channels), all readable.
  static FakeApi ThreeDevices() {
    FakeApi f;
    f.Start("").Count(3);
    // Parallel arrays indexed by device number: device 1, for example, is the GSM board with 4
    // channels and no link.
    const int types[] = {zdtE1, zdtGSM, zdtFXS}, channels[] = {60, 4, 8}, links[] = {2, 0, 0};
    for (int d = 0; d < 3; ++d) {
      // The object number tells the records apart: 256 + d is the record of device d (257 for the
      // GSM board), 4096 + c that of channel c, and a bare l that of link l. The 0 after it is the
      // status, meaning success.
      f.Type(d, types[d]).Config(d, 256 + d, 0, FakeApi::Words({links[d], channels[d]}, 72));
      for (int c = 0; c < channels[d]; ++c) f.Config(d, 4096 + c, 0, FakeApi::Words({1}, 12));
      // The fourth word comes back as LinkChannels, so the two links of 30 make up the E1 board's
      // 60 channels.
      for (int l = 0; l < links[d]; ++l) f.Config(d, l, 0, FakeApi::Words({1, 4, 4, 30}, 44));
    }
    return f;
  }
  // The raw messages sent, "device dsp : bytes".
  static Texts Raw() {
    Texts out;
    // Calls returns the whole log since the script was loaded, so the result grows with each raw
    // command. 18 is the length of the prefix with its blank, which the substr cuts off.
    for (const std::string& line : FakeApi::Calls())
      if (line.compare(0, 18, "q9rSendRawCommand ") == 0) out.push_back(line.substr(18));
    return out;
  }
  // Keeps the library registered for the whole test. As a fixture member it outlives the Q9RAPI
  // objects, which are locals of the test bodies.
  std::unique_ptr<Q9RLibrary> mLibrary;
};

TEST_F(ScriptedApi, SnapshotAndItsLookups) {
  Load(ThreeDevices());
  Q9RAPI api(true);
  api.start();
  ASSERT_EQ(3u, api.device_count());
  EXPECT_EQ(zdtGSM, api.device_type(1));
  EXPECT_EQ(60u, api.channels(0).size());
  EXPECT_EQ(2u, api.links(0).size());
  EXPECT_EQ(30, api.links(0)[1].LinkChannels);
  // The FXS board has channels 0 to 7, so 7 is the last valid number and 8 the first one refused.
  EXPECT_EQ(1, api.channel(2, 7).Signaling);
  EXPECT_THROW(api.channel(2, 8), Q9RAPI::invalid_channel);
  // A bad device number in a channel lookup is reported as invalid_channel; only the device lookup
  // reports invalid_device.
  EXPECT_THROW(api.channel(-1, 0), Q9RAPI::invalid_channel);
  EXPECT_THROW(api.device(3), Q9RAPI::invalid_device);
  // start has already taken the snapshot, so init must return without asking the library anything;
  // a second reading would lengthen the call log.
  const size_t calls = FakeApi::Calls().size();
  api.init();
  EXPECT_EQ(calls, FakeApi::Calls().size()) << "a second init changes nothing";
  EXPECT_EQ(3u, api.device_count());
  api.stop();
  EXPECT_EQ(0u, api.device_count());
  EXPECT_EQ("q9rStop", FakeApi::Calls().back());
}

TEST_F(ScriptedApi, ChannelConfigurationFailureAndFini) {
  FakeApi fake = ThreeDevices();
  // Replaces the good answer that ThreeDevices gave for channel 3 of device 0 with status 2, whose
  // text is "Time Out".
  fake.Config(0, 4096 + 3, 2);
  Load(fake);
  Q9RAPI api(false);
  try {
    api.start();
    FAIL() << "started";
  } catch (const Q9RAPI::start_failed& e) {
    EXPECT_EQ("q9rGetDeviceConfig(dev=0,chan=3): Time Out", e.text);
  }
  EXPECT_EQ(3u, api.device_count()) << "left as far as it got";
  // The exception leaves the partial snapshot in place, and fini is what drops it. After that even
  // device 0 is unknown.
  api.fini();
  EXPECT_EQ(0u, api.device_count());
  EXPECT_THROW(api.device(0), Q9RAPI::invalid_device);
}

// A device or link record that cannot be read (one process each: the
// scripted library reads its script once).
struct Unreadable {
  const char* name;
  // The object follows the numbering of ThreeDevices: 257 is the record of device 1, while 1 on
  // device 0 is its second link.
  int device, object, status;
  const char* text;
};
// GoogleTest finds this overload by the argument's type and prints the name instead of the raw
// bytes of the struct.
void PrintTo(const Unreadable& u, std::ostream* out) { *out << u.name; }

class UnreadableRecord : public ScriptedApi, public testing::WithParamInterface<Unreadable> {};

TEST_P(UnreadableRecord, StopsTheSnapshotWithItsText) {
  const Unreadable& c = GetParam();
  FakeApi fake = ThreeDevices();
  fake.Config(c.device, c.object, c.status);
  Load(fake);
  Q9RAPI api(false);
  try {
    // init reads the snapshot without start, so a bad record ends in the same start_failed here.
    api.init();
    FAIL() << "initialised";
  } catch (const Q9RAPI::start_failed& e) {
    EXPECT_EQ(c.text, e.text);
  }
  api.fini();
  EXPECT_EQ(0u, api.device_count());
}

// Status 1 has a text of its own; 13 has none, so the message gives the number instead.
INSTANTIATE_TEST_SUITE_P(Cases, UnreadableRecord,
                         testing::Values(Unreadable{"Device", 1, 257, 1, "q9rGetDeviceConfig(dev=1): Failure"},
                                         Unreadable{"Link", 0, 1, 13,
                                                    "q9rGetDeviceConfig(dev=0,link=1): Unknown library status (13)"}),
                         [](const testing::TestParamInfo<Unreadable>& info) { return std::string(info.param.name); });

TEST_F(ScriptedApi, DspOfADevice) {
  Load(ThreeDevices());
  // The flag decides what get_dsp does with an unknown device. With true it throws invalid_device;
  // with false it answers as for a board with two DSPs, 1 for audio and 0 for signaling.
  Q9RAPI strict(true), lenient(false);
  strict.init();
  lenient.init();
  EXPECT_EQ(1, strict.get_dsp(0, Q9RAPI::dtAudio)) << "E1";
  EXPECT_EQ(0, strict.get_dsp(0, Q9RAPI::dtSignaling));
  EXPECT_EQ(0, strict.get_dsp(1, Q9RAPI::dtAudio)) << "GSM: one DSP";
  EXPECT_EQ(0, strict.get_dsp(1, Q9RAPI::dtSignaling));
  EXPECT_EQ(1, strict.get_dsp(2, Q9RAPI::dtAudio)) << "FXS";
  try {
    strict.get_dsp(5, Q9RAPI::dtAudio);
    FAIL() << "no exception";
  } catch (const Q9RAPI::invalid_device& e) {
    EXPECT_EQ(5, e.device);
  }
  EXPECT_EQ(1, lenient.get_dsp(5, Q9RAPI::dtAudio));
  EXPECT_EQ(0, lenient.get_dsp(-1, Q9RAPI::dtSignaling));
}

TEST_F(ScriptedApi, MixerRecordMessages) {
  Load(ThreeDevices());
  Q9RAPI api(false);
  api.init();
  // The expected text is the device, the DSP and then the bytes: after 3F 03 come object, track,
  // source and index. Object and index go out as their low byte, so 300 (12C hex) is sent as 2C
  // and 260 (104 hex) as 04. Generator indexes 0, 1 and 2 become 0F, 08 and 0D, and 3 becomes FF.
  // Play and CTbus sources are sent as FF FF.
  const struct {
    int device, object, track;
    ZMixerSource source;
    int index;
    const char* sent;
  } cases[] = {
      {0, 7, 2, zmsGenerator, 1, "0 1 : 3F 03 07 02 09 08"},
      {0, 7, 2, zmsPlay, 1, "0 1 : 3F 03 07 02 FF FF"},
      {0, 7, 2, zmsGenerator, 0, "0 1 : 3F 03 07 02 09 0F"},
      {0, 7, 2, zmsGenerator, 2, "0 1 : 3F 03 07 02 09 0D"},
      {0, 7, 2, zmsGenerator, 3, "0 1 : 3F 03 07 02 09 FF"},
      {0, 300, 1, zmsChannel, 260, "0 1 : 3F 03 2C 01 05 04"},
      {0, 3, 0, zmsNoDelayChannel, 9, "0 1 : 3F 03 03 00 0A 09"},
      {0, 3, 0, zmsCTbus, 9, "0 1 : 3F 03 03 00 FF FF"},
      {1, 2, 1, zmsChannel, 0, "1 0 : 3F 03 02 01 05 00"},  // GSM: its one DSP
  };
  for (const auto& c : cases) {
    // The log keeps the messages of earlier cases, so the count before the call is needed to prove
    // that exactly one was added.
    const size_t before = Raw().size();
    EXPECT_EQ(0, api.mixerRecord(c.device, c.object, static_cast<uint8_t>(c.track), c.source, c.index));
    const Texts sent = Raw();
    ASSERT_EQ(before + 1, sent.size());
    EXPECT_EQ(c.sent, sent.back());
  }
}

TEST_F(ScriptedApi, FailedCallsBecomeExceptions) {
  FakeApi fake = ThreeDevices();
  // The script makes command 7 return 5, the parameter "known" succeed with "the value", and raw
  // commands return 4. What has no line of its own keeps its default: command 8 succeeds and the
  // parameter "missing" gives 5.
  fake.Line("command 7 5").Line("param known 0 the value").Line("raw 4");
  Load(fake);
  Q9RAPI api(false);
  api.start();
  try {
    api.command(2, 3, 7, "key=value");
    FAIL() << "no exception";
  } catch (const Q9RAPI::failed_command& e) {
    EXPECT_EQ(7, e.code);
    EXPECT_EQ(2, e.device);
    EXPECT_EQ(3, e.object);
    EXPECT_EQ(5, e.status);
  }
  EXPECT_EQ(0, api.command(0, 1, 8));
  EXPECT_EQ(0, api.mixer(0, 1, 2, zmsGenerator, 1));
  // The log line holds device, object and command number, which shows that mixer goes out as an
  // ordinary command and not as a raw message like mixerRecord.
  EXPECT_EQ("q9rSendCommand 0 1 96", FakeApi::Calls().back());
  try {
    // The length is given because the message contains a zero byte, at which a plain C string
    // would end.
    api.raw_command(1, 0, std::string("\x3F\x00", 2));
    FAIL() << "no exception";
  } catch (const Q9RAPI::failed_raw_command& e) {
    EXPECT_EQ(1, e.device);
    EXPECT_EQ(0, e.dsp);
    EXPECT_EQ(4, e.status);
  }
  Q9R_EVENT event = {};
  // The text is filled beforehand to show that get_param appends to it. This form returns the
  // status and leaves the text alone on failure, while the form without an output argument throws.
  std::string out = "x=";
  EXPECT_EQ(0, api.get_param(&event, "known", out));
  EXPECT_EQ("x=the value", out);
  EXPECT_EQ(5, api.get_param(&event, "missing", out));
  EXPECT_EQ("x=the value", out) << "unchanged";
  try {
    api.get_param(&event, "missing");
    FAIL() << "no exception";
  } catch (const Q9RAPI::get_param_failed& e) {
    EXPECT_EQ("missing", e.name);
    EXPECT_EQ(5, e.status);
  }
}

// The probe, a tool-like program that exports its forwarders, on the server
// library and the two emulated E1 boards of two-e1.conf.
class ApiEndToEnd : public tarvo_test::EmuBoards {
 protected:
  void SetUp() override {
    EmuBoards::SetUp();
    tarvo_test::InstallToolLibraries();
  }
};

TEST_F(ApiEndToEnd, SnapshotAndMixerRecordThroughTheServerLibrary) {
  StartEmulator();
  // Taken before the probe starts, so that the search below covers whatever the probe sends,
  // however early.
  const size_t mark = TraceMark();
  // The same arguments as the first case of MixerRecordMessages, so the same bytes must reach the
  // board.
  tarvo_test::Child probe({tarvo_test::BuildProgram("tools-probe"), "api", "--mixer-record", "0", "7", "2",
                           std::to_string(zmsGenerator), "1"});
  // Once "stopped" has appeared, the lines printed before it are in the output as well, so it can
  // be searched without further waiting.
  ASSERT_TRUE(probe.WaitForOutput("stopped", 60000));
  const std::string out = probe.Output();
  EXPECT_NE(std::string::npos, out.find("devices: 2\n")) << out;
  for (int d = 0; d < 2; ++d) {
    EXPECT_NE(std::string::npos, out.find("device " + std::to_string(d) + ": type=0 links=2 channels=60 ")) << out;
    for (int l = 0; l < 2; ++l)
      EXPECT_NE(std::string::npos, out.find("link " + std::to_string(d) + " " + std::to_string(l) + ": signaling=1 "));
    // The colon after the number matters: without it "channel 0 1" would also be found in the line
    // of channel 10.
    for (int c = 0; c < 60; ++c)
      EXPECT_NE(std::string::npos,
                out.find("channel " + std::to_string(d) + " " + std::to_string(c) + ": signaling=1 "));
  }
  EXPECT_NE(std::string::npos, out.find("mixerRecord: 0\n")) << out;
  // To board 0's DSP B, DSP 1 of an E1 board.
  EXPECT_TRUE(WaitMessages(mark, 0, 'B', true, "3F 03 07 02 09 08"));
  EXPECT_EQ(0, probe.Wait());
}

}  // namespace
