// A USB board served by the emulator program, found and started with the
// unshortened discovery and search waits: the bootloader upload, the
// application after the rescan, the identification text through frames,
// an unplug that makes the device unavailable, and a board that never
// names itself.
#include <gtest/gtest.h>

#include "UsbFixture.h"

using namespace usb_test;

namespace {

class UsbSlowTest : public UsbTest {
 protected:
  void SetUp() override {
    fast = false;
    UsbTest::SetUp();
  }
};

TEST_F(UsbSlowTest, BootloaderBoardThroughItsLife) {
  const std::string config = tarvo_test::RootPath("/emu-usb.conf");
  const std::string log = tarvo_test::RootPath("/emu-usb.log");
  tarvo_test::WriteFile(config, UsbBoard(4711, "bootloader") + UsbBoard(4712, "application", "bcd = 2\n"));
  tarvo_test::Child emulator({tarvo_test::BuildProgram("zboard-emu"), "--config", config, "--log", log});
  ASSERT_TRUE(emulator.WaitForOutput("ready"));
  Scan();
  ASSERT_EQ(1, bridge->GetFoundCount());
  UsbDevice* d = Start(0);
  const std::string lines = tarvo_test::ReadFile(log);
  EXPECT_NE(std::string::npos, lines.find("usb0: bus reset, program kept"));
  EXPECT_NE(std::string::npos, lines.find("usb0: bootloader upload started at 0x08004000"));
  EXPECT_NE(std::string::npos, lines.find("usb0: boot at 0x08004101 after 128 blocks (2048 bytes)"));
  EXPECT_NE(std::string::npos, lines.find("application running"));
  EXPECT_EQ(std::string::npos, lines.find("usb1:"));  // the decoy is left alone
  EXPECT_EQ(0u, SocketCommand("state usb0").find("ok application"));
  EXPECT_TRUE(d->IsOperating());
  EXPECT_STREQ("zgsmusb 2.1.0", d->Intf()->ReadIntfName());

  EXPECT_EQ("ok", SocketCommand("unplug usb0 1"));
  EXPECT_TRUE(WaitFor([&] { return d->IsUnavailable() && d->kills.load() == 1; }));
  EXPECT_TRUE(WaitFor([&] { return ApiLog().find("USB read fail, device unplugged?") != std::string::npos; }));
}

TEST_F(UsbSlowTest, NameRequestsOnASilentBoard) {
  Build(UsbBoard(7, "application"));
  UsbDevice* d = Create(0);
  list->Add(d);
  d->SetBridge(bridge.get());  // no exchange runs: no answer ever comes
  const auto begin = std::chrono::steady_clock::now();
  EXPECT_STREQ("", d->Intf()->ReadIntfName());
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - begin);
  EXPECT_GE(ms.count(), 5151);
  EXPECT_EQ(101, d->Intf()->GetPendingCount() + d->Intf()->GetOverflowCount());
}

}  // namespace
