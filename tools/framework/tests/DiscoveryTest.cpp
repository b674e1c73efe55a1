// Board discovery on emulated boards: the direct route through the driver
// nodes, libzva and libusb (the stand-in), and the daemon route through the
// client library (the scripted one, relaying to the server library where
// real boards are wanted).
#include <gtest/gtest.h>
#include <string.h>

#include <string>
#include <vector>

#include "BoardInfo.h"
#include "EmuBoards.h"
#include "PciApi.h"
#include "ToolsKit.h"

namespace {

using tarvo_test::FakeApi;
using Texts = std::vector<std::string>;

struct Expected {
  int bus, slot, serial, type, model, year, resources;
  std::vector<int> channels;
  int version, format;
};

void ExpectBoards(const std::vector<Expected>& expected) {
  ASSERT_EQ(expected.size(), BoardInfo::getDeviceCount());
  for (size_t i = 0; i < expected.size(); ++i) {
    const BoardInfo* b = BoardInfo::getDevice(static_cast<unsigned>(i));
    const Expected& e = expected[i];
    SCOPED_TRACE("board " + std::to_string(i));
    EXPECT_EQ(e.bus, b->bus);
    EXPECT_EQ(e.slot, b->slot);
    EXPECT_EQ(e.serial, b->serial);
    EXPECT_EQ(e.type, b->type);
    EXPECT_EQ(e.model, b->model);
    EXPECT_EQ(e.year, b->year);
    EXPECT_EQ(e.resources, b->resources);
    EXPECT_EQ(static_cast<int>(e.channels.size()), b->links);
    EXPECT_EQ(e.channels, b->channels);
    EXPECT_EQ(e.version, b->version);
    EXPECT_EQ(e.format, b->format);
  }
  EXPECT_EQ(nullptr, BoardInfo::getDevice(static_cast<unsigned>(expected.size())));
}

// The boards of emu/examples/two-e1.conf as both routes list them (the
// daemon route has no year, version or format).
std::vector<Expected> TwoE1(bool direct) {
  return {{2, 5, 4711, 0, 1, direct ? 26 : 0, 0, {30, 30}, direct ? 3 : 0, direct ? 1 : 0},
          {3, 0, 4712, 0, 1, direct ? 26 : 0, 0, {30, 30}, direct ? 3 : 0, direct ? 1 : 0}};
}

class Discovery : public tarvo_test::EmuBoards {
 protected:
  void SetUp() override {
    EmuBoards::SetUp();
    tarvo_test::InstallToolLibraries();
  }
  // As a tool ends.
  void TearDown() override {
    BoardInfo::finalize();
    EmuBoards::TearDown();
  }
};

// decoys.conf (one good board, a foreign device id, a second board at the
// first one's bus and slot, an unreadable EEPROM, two boards the driver
// leaves out) with a PEX 8311 board and two USB boards, the second with
// release number 2.
std::string DirectBoards() {
  return tarvo_test::ReadFile(tarvo_test::SourcePath("emu/examples/decoys.conf")) +
         "[board]\nnode = zpex8311 1\nbus = 4\nslot = 2\ndevice = 0x86E1\nchip = 8311\nserial = 5001\nyear = 25\n"
         "type = 7\nsubtype = 2\nboard_version = 4\nrecord_version = 3\nresources = 0x1234\n"
         "channels = 30 30 30 30\n"
         "[usb]\nserial = 6001\ntype = 142\nsubtype = 3\nyear = 24\nchannels = 4\n"
         "[usb]\nvendor = 0xC0E9\nbcd = 2\nserial = 6002\n";
}

const std::vector<Expected> kDirect = {
    {2, 5, 4711, 0, 1, 0, 0, {30, 30}, 1, 1},
    {4, 2, 5001, 7, 2, 25, 0x1234, {30, 30, 30, 30}, 4, 3},
    // USB: bus location 1, position 0; type 142 (0x8E) read as its low 7 bits.
    {1, 0, 6001, 14, 3, 24, 0, {4}, 1, 1},
};

TEST_F(Discovery, DirectRouteListsEachGoodBoardOnce) {
  StartEmulator(DirectBoards());
  testing::internal::CaptureStderr();
  EXPECT_TRUE(BoardInfo::queryDevices());
  EXPECT_EQ("", testing::internal::GetCapturedStderr()) << "the unreadable EEPROM is left out silently";
  ExpectBoards(kDirect);
  EXPECT_EQ(Texts(), BoardInfo::_errors);
  BoardInfo::finalize();
  EXPECT_EQ(0u, BoardInfo::getDeviceCount());
  EXPECT_TRUE(BoardInfo::queryDevices()) << "the first query's result";
  EXPECT_EQ(0u, BoardInfo::getDeviceCount()) << "no second look";
}

TEST_F(Discovery, DirectRouteFindsLibusbUnderItsSoname) {
  tarvo_test::PlaceLibrary("/usr/lib/libusb.so", "");
  StartEmulator(DirectBoards());
  EXPECT_TRUE(BoardInfo::queryDevices());
  ExpectBoards(kDirect);
  EXPECT_EQ(Texts(), BoardInfo::_errors);
}

TEST_F(Discovery, DirectRouteOnTwoE1) {
  StartEmulator();
  EXPECT_TRUE(BoardInfo::queryDevices());
  ExpectBoards(TwoE1(true));
}

// A library the direct route cannot use (one process each: a library once
// loaded stays loaded under its name).
struct Unusable {
  const char* name;
  const char* path;
  std::string (*target)();  // null: removed
  bool found;
  const char* error;        // the one error text starts so; empty: none
};

void PrintTo(const Unusable& u, std::ostream* out) { *out << u.name; }

class DirectRouteLibraries : public Discovery, public testing::WithParamInterface<Unusable> {};

TEST_P(DirectRouteLibraries, OneTextAndTheRoutesThatNeedIt) {
  const Unusable& c = GetParam();
  tarvo_test::PlaceLibrary(c.path, c.target ? c.target() : "");
  StartEmulator(DirectBoards());
  EXPECT_EQ(c.found, BoardInfo::queryDevices());
  EXPECT_EQ(c.found ? 3u : 0u, BoardInfo::getDeviceCount());
  if (!*c.error) {
    EXPECT_EQ(Texts(), BoardInfo::_errors);
  } else {
    ASSERT_EQ(1u, BoardInfo::_errors.size());
    EXPECT_EQ(0u, BoardInfo::_errors[0].find(c.error)) << BoardInfo::_errors[0];
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, DirectRouteLibraries,
    testing::Values(Unusable{"NoZva", "/usr/lib/libzva.so", nullptr, false, "Unable load '/usr/lib/libzva.so': "},
                    Unusable{"ZvaLackingAFunction", "/usr/lib/libzva.so", tarvo_test::UsbStub, false,
                             "Unable load '/usr/lib/libzva.so': Cannot load dynamic function: zva2GetCheck."},
                    // The soname is found after the fixed path's library is refused.
                    Unusable{"UsbLackingAFunction", "/usr/lib/libusb.so", tarvo_test::ZvaLibrary, true, ""}),
    [](const testing::TestParamInfo<Unusable>& info) { return std::string(info.param.name); });

TEST_F(Discovery, DaemonRouteAsksThroughTheClientLibrary) {
  tarvo_test::RunStateHolder daemon;
  FakeApi().Relay(tarvo_test::ServerLibrary()).Write();
  StartEmulator();
  EXPECT_TRUE(BoardInfo::queryDevices());
  ExpectBoards(TwoE1(false));
  EXPECT_EQ(Texts(), BoardInfo::_errors);
  const Texts calls = FakeApi::Calls();
  ASSERT_FALSE(calls.empty());
  EXPECT_EQ("q9rStart 2 1 0", calls.front());
  EXPECT_EQ("q9rStop", calls.back());
}

// The start's error, its own period not doubled, is also why the boards
// could not be listed.
TEST_F(Discovery, DaemonRouteStartFailure) {
  tarvo_test::RunStateHolder daemon;
  FakeApi().Start("the daemon does not answer.").Write();
  EXPECT_FALSE(BoardInfo::queryDevices());
  EXPECT_EQ(Texts{"Unable to start Q9R client: the daemon does not answer."}, BoardInfo::_errors);
  EXPECT_EQ(BoardInfo::_errors[0], BoardInfo::_failure);
  EXPECT_EQ((Texts{"q9rStart 2 1 0", "q9rStop"}), FakeApi::Calls()) << "stopped after the failed start";
  EXPECT_FALSE(BoardInfo::queryDevices()) << "the first query's result";
  EXPECT_EQ(2u, FakeApi::Calls().size()) << "no second start";
}

TEST_F(Discovery, DaemonRouteWithoutTheClientLibraryTriesAgain) {
  tarvo_test::RunStateHolder daemon;
  tarvo_test::PlaceLibrary("/usr/lib/libq9r-client.so", "");
  FakeApi().Start("").Count(1).Type(0, 11).Config(0, 256, 0, FakeApi::Words({0, 4}, 72)).Write();
  EXPECT_FALSE(BoardInfo::queryDevices());
  ASSERT_EQ(1u, BoardInfo::_errors.size());
  EXPECT_EQ(0u, BoardInfo::_errors[0].find("Unable load '/usr/lib/libq9r-client.so': ")) << BoardInfo::_errors[0];
  EXPECT_EQ(BoardInfo::_errors[0], BoardInfo::_failure);
  tarvo_test::PlaceLibrary("/usr/lib/libq9r-client.so", tarvo_test::FakeLibrary());
  EXPECT_TRUE(BoardInfo::queryDevices());
  EXPECT_EQ("", BoardInfo::_failure);
  ExpectBoards({{0, 0, 0, 11, 0, 0, 0, {4}, 0, 0}});
}

TEST_F(Discovery, DaemonRouteRefusesALibraryLackingAnEntryPoint) {
  tarvo_test::RunStateHolder daemon;
  tarvo_test::PlaceLibrary("/usr/lib/libq9r-client.so", tarvo_test::ZvaLibrary());
  EXPECT_FALSE(BoardInfo::queryDevices());
  EXPECT_EQ(Texts{"Unable load '/usr/lib/libq9r-client.so': Cannot load dynamic function: q9rStart."},
            BoardInfo::_errors);
  EXPECT_EQ(nullptr, BoardInfo::_q9r);
}

// A device configuration: link count, channel count, model (word 6), bus
// and slot (words 8, 9), the capacity word (11) and the serial bytes (60
// to 71, copied without a terminator of their own).
std::vector<uint8_t> Device(int links, int channels, int model, int bus, int slot, int capacity,
                            const std::string& serial) {
  std::vector<uint8_t> r = FakeApi::Words({links, channels, 0, 0, 0, 0, model, 0, bus, slot, 0, capacity}, 72);
  memcpy(&r[60], serial.data(), std::min<size_t>(serial.size(), 12));
  return r;
}

TEST_F(Discovery, DaemonRouteRecords) {
  tarvo_test::RunStateHolder daemon;
  FakeApi fake;
  fake.Start("").Count(5);
  // 0: two links, the second unreadable.
  fake.Type(0, 0).Config(0, 256, 0, Device(2, 60, 1, 2, 5, 7, std::string("1234\0", 5)));
  fake.Config(0, 0, 0, FakeApi::Words({1, 4, 4, 30}, 44));
  // 1: its configuration cannot be read.
  fake.Type(1, 0).Config(1, 256, 5);
  // 2: no link count: one link of the channel count; a serial that is no number.
  fake.Type(2, 9).Config(2, 256, 0, Device(0, 30, 2, 3, 1, 0, std::string("12x\0", 4)));
  // 3: twelve letters and no terminator.
  fake.Type(3, 11).Config(3, 256, 0, Device(-1, 2, 0, 0, 0, 0, "ABCDEFGHIJKL"));
  // 4: more links than a board has: 64 read, none readable.
  fake.Type(4, 0).Config(4, 256, 0, Device(70, 2100, 0, 9, 9, 0, "99"));
  fake.Write();
  EXPECT_TRUE(BoardInfo::queryDevices());
  ExpectBoards({{2, 5, 1234, 0, 1, 0, 7, {30, 0}, 0, 0},
                {3, 1, 0, 9, 2, 0, 0, {30}, 0, 0},
                {0, 0, 0, 11, 0, 0, 0, {2}, 0, 0},
                {9, 9, 99, 0, 0, 0, 0, std::vector<int>(64, 0), 0, 0}});
  Texts errors{"Unable to get configuration for link '1' at device '0', ignoring...",
               "Unable to get configuration for device '1', ignoring..."};
  for (int j = 0; j < 64; ++j)
    errors.push_back("Unable to get configuration for link '" + std::to_string(j) + "' at device '4', ignoring...");
  EXPECT_EQ(errors, BoardInfo::_errors);
  BoardInfo::finalize();
  EXPECT_EQ(0u, BoardInfo::getDeviceCount());
  EXPECT_EQ(nullptr, BoardInfo::getDevice(0));
}

}  // namespace
