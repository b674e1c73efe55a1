// The USB bridge and the USB board interface against emulated USB boards
// reached through the libusb stand-in, with shortened discovery waits.
#include <gtest/gtest.h>

#include <set>

#include "UsbFixture.h"

using namespace usb_test;

namespace {

// Code and text of the ZException that fn raised, or (-1, "").
std::pair<int, std::string> Failure(const std::function<void()>& fn) {
  try {
    fn();
  } catch (ZException* e) {
    std::pair<int, std::string> out(e->GetCode(), e->GetMessage());
    delete e;
    return out;
  }
  return {-1, ""};
}

TEST_F(UsbTest, NoEmulatorMeansNoBus) {
  Scan();
  EXPECT_EQ(0, bridge->GetBusCount());
  EXPECT_EQ(0, bridge->GetFoundCount());
  EXPECT_STREQ("", bridge->GetErrorStr());
}

TEST_F(UsbTest, DiscoveryTakesMatchingBoardsOnly) {
  Build(UsbBoard(11, "application") + UsbBoard(12, "bootloader", "vendor = 0xC0E9\nbus = 2\n") +
        UsbBoard(13, "application", "bcd = 2\n") + UsbBoard(14, "application", "product = 0x6001\n"));
  EXPECT_EQ(2, bridge->GetBusCount());
  ASSERT_EQ(2, bridge->GetFoundCount());
  ASSERT_EQ(2, bridge->Boards().Count());
  std::set<int> buses;
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(-1, Entry(i)->Slot);
    EXPECT_EQ(0, Entry(i)->Claimed);
    buses.insert(Entry(i)->Bus);
  }
  EXPECT_EQ((std::set<int>{1, 2}), buses);
  // The first pass reset the matching boards only; they kept their program.
  EXPECT_EQ(1u, boards->Lines("usb0: bus reset").size());
  EXPECT_EQ(1u, boards->Lines("usb1: bus reset").size());
  EXPECT_TRUE(boards->Lines("usb2: bus reset").empty());
  EXPECT_TRUE(boards->Lines("usb3: bus reset").empty());
  EXPECT_EQ(0u, boards->Command("state usb0").find("ok application"));
  EXPECT_EQ(0u, boards->Command("state usb1").find("ok bootloader"));
}

TEST_F(UsbTest, NoMatchingBoardEndsAfterTheFirstPass) {
  // Waits that would outlast the test's time limit if discovery took them.
  ZATBridge::SettleMs = 3600 * 1000;
  Build(UsbBoard(13, "application", "bcd = 2\n"));
  EXPECT_EQ(1, bridge->GetBusCount());
  EXPECT_EQ(0, bridge->GetFoundCount());
}

TEST_F(UsbTest, IdentificationImage) {
  Build(UsbBoard(4321, "application", "year = 19\nchannels = 4\n"));
  ASSERT_EQ(1, bridge->GetFoundCount());
  ZVPD_Device_Type layout = zvpdPci9030;
  int size = 0;
  std::unique_ptr<uint8_t[]> image(bridge->StartDeviceVPD(&layout, Entry(0)->DeviceObject, &size));
  EXPECT_EQ(zvpdUsb, layout);
  ASSERT_EQ(132, size);
  EXPECT_EQ(4321, bridge->GetSerialNumber(layout, image.get()));
  EXPECT_EQ(zdtGSMUSB, bridge->GetDeviceType(layout, image.get()));
  EXPECT_EQ(1, zva2GetCheck(zvpdUsb, image.get()));
  EXPECT_EQ(19, zva2GetYear(zvpdUsb, image.get()));
  // (idVendor << 16) | idProduct after the 128 bytes read.
  const uint8_t word[4] = {0x00, 0x60, 0x6E, 0x21};
  EXPECT_EQ(0, memcmp(image.get() + 128, word, 4));
  EXPECT_EQ(6, Failure([&] { bridge->StartDeviceVPD(&layout, nullptr, &size); }).first);
}

TEST_F(UsbTest, TransfersAndPing) {
  Build(UsbBoard(1, "application"));
  UsbDevice* d = Create(0);
  list->Add(d);
  d->SetBridge(bridge.get());
  ZATContext* c = d->Intf()->GetContext();
  ASSERT_NE(nullptr, c);
  EXPECT_EQ(512, c->MaxTransfer);
  const int frames = boards->Counter(0, "frames");
  std::vector<uint8_t> big(513, 0);
  EXPECT_EQ(-1, bridge->BulkWrite(c, big.data(), 513));
  EXPECT_EQ(frames, boards->Counter(0, "frames"));  // nothing reached the board
  EXPECT_EQ(-1, bridge->BulkWrite(nullptr, big.data(), 8));
  // Ping answers.
  struct {
    const char* setting;
    int answer;
  } pings[] = {{"0", 0}, {"B", 4}, {"p", 1}, {"P", 0}, {"x", 1}};
  for (const auto& p : pings) {
    EXPECT_EQ("ok", boards->Command(std::string("ping_byte usb0 ") + p.setting));
    EXPECT_EQ(p.answer, bridge->PingDevice(c, 500)) << p.setting;
  }
  ZPlxContext foreign;
  EXPECT_EQ(1, bridge->PingDevice(&foreign, 500));
  EXPECT_EQ(1, bridge->PingDevice(nullptr, 500));
}

TEST_F(UsbTest, RescanFindsTheSameBoardOnly) {
  Build(UsbBoard(1, "application") + UsbBoard(2, "application"));
  ASSERT_EQ(2, bridge->GetFoundCount());
  UsbDevice* d = Create(1);
  list->Add(d);
  d->SetBridge(bridge.get());
  const int serial = bridge->GetSerialNumber(zvpdUsb, const_cast<uint8_t*>(d->GetIdImage()));
  const int board = serial == 1 ? 0 : 1;
  const std::string before = boards->Command("state usb" + std::to_string(board));
  ASSERT_TRUE(bridge->Reset(d->GetDeviceObject(), true));
  EXPECT_TRUE(d->IsUnavailable());
  ZATContext* c = new ZATContext(static_cast<ZATBoard*>(d->GetDeviceObject()), 512);
  ASSERT_TRUE(bridge->ReScanDevice(d->GetIdImage(), &c));
  ASSERT_NE(nullptr, c);
  EXPECT_FALSE(d->IsUnavailable());
  // The found board is the one that was reset, now in its bootloader.
  EXPECT_EQ(4, bridge->PingDevice(c, 500));
  const std::string after = boards->Command("state usb" + std::to_string(board));
  EXPECT_EQ(0u, after.find("ok bootloader"));
  EXPECT_NE(before, after);
  delete c;

  // An image no board has: the search gives up and the device stays
  // unavailable.
  std::vector<uint8_t> other(d->GetIdImage(), d->GetIdImage() + 132);
  other[3] ^= 0x40;
  c = new ZATContext(static_cast<ZATBoard*>(d->GetDeviceObject()), 512);
  EXPECT_FALSE(bridge->ReScanDevice(other.data(), &c));
  EXPECT_EQ(nullptr, c);
  EXPECT_TRUE(d->IsUnavailable());
}

// ---------------------------------------------------------------- interface

TEST_F(UsbTest, BootloaderUploadThenApplication) {
  Build(UsbBoard(5, "bootloader"));
  UsbDevice* d = Start(0);
  EXPECT_EQ(1, d->uploads.load());
  EXPECT_EQ(1u, boards->Lines("bootloader upload started at 0x08004000").size());
  // 2048 bytes in records of 16.
  EXPECT_EQ(1u, boards->Lines("boot at 0x08004101 after 128 blocks (2048 bytes)").size());
  EXPECT_EQ(0u, boards->Command("state usb0").find("ok application"));
  EXPECT_TRUE(d->IsOperating());
  EXPECT_FALSE(d->IsUnavailable());
  EXPECT_STREQ("zgsmusb 2.1.0", d->Intf()->ReadIntfName());
  // The four descriptor commands and the name request reached the board.
  EXPECT_TRUE(WaitFor([&] { return boards->Counter(0, "commands") >= 5; }));
  EXPECT_TRUE(WaitFor([&] { return d->timers.load() > 0 && d->audio.load() > 0; }));
}

TEST_F(UsbTest, WarmStartKeepsTheApplication) {
  Build(UsbBoard(6, "application"));
  UsbDevice* d = Start(0);
  EXPECT_EQ(0, d->uploads.load());
  EXPECT_TRUE(boards->Lines("bootloader").empty());
  EXPECT_STREQ("zgsmusb 2.1.0", d->Intf()->ReadIntfName());
}

TEST_F(UsbTest, ForcedUploadResetsTheApplicationIntoItsBootloader) {
  Build(UsbBoard(16, "application"));
  Q9R::SetGlobalParam(zgpInitBoot, 1);
  UsbDevice* d = Start(0);
  EXPECT_EQ(1, d->uploads.load());
  EXPECT_EQ(1u, boards->Lines("usb0: reset request, bootloader next").size());
  EXPECT_EQ(1u, boards->Lines("usb0: boot at").size());
  EXPECT_EQ(0u, boards->Command("state usb0").find("ok application"));
  EXPECT_FALSE(d->IsUnavailable());
  EXPECT_STREQ("zgsmusb 2.1.0", d->Intf()->ReadIntfName());
}

TEST_F(UsbTest, EventsReachTheDeviceAndTheApplication) {
  Build(UsbBoard(7, "application"));
  UsbDevice* d = Start(0);
  // The identification text and a device event (EV_INVALID_COMMAND, 2
  // bytes), in this order: once the event is dispatched the text was
  // received, before the name request below could bring the board's own.
  EXPECT_EQ("ok", boards->Command("event usb0 C06E616D6500"));
  EXPECT_EQ("ok", boards->Command("event usb0 C17F"));
  EXPECT_TRUE(WaitFor([&] {
    for (int code : d->Dispatched())
      if (code == 0xC1) return true;
    return false;
  }));
  EXPECT_STREQ("name", d->Intf()->ReadIntfName());
  EXPECT_TRUE(WaitFor([&] { return ApiLog().find("Invalid command in interface: 7F") != std::string::npos; }));
}

TEST_F(UsbTest, EventWalkStopsAtTheReceivedLength) {
  Build(UsbBoard(8, "application"));
  UsbDevice* d = Start(0);
  // Two EV_INVALID_COMMAND messages of which only the first was received;
  // bytes beyond the length are stale.
  const uint8_t payload[] = {0xC1, 0x01, 0xC1, 0x02};
  auto before = d->Dispatched().size();
  d->Intf()->DispatchEventBuffer(payload, 2, zdmDispatch);
  auto seen = d->Dispatched();
  ASSERT_EQ(before + 1, seen.size());
  // A message cut by the end of the payload is not read past it: the
  // second walk logs the first message again, and only it.
  d->Intf()->DispatchEventBuffer(payload, 3, zdmDispatch);
  EXPECT_TRUE(WaitFor([&] { return Count(ApiLog(), "Invalid command in interface: 01") == 2; }));
  EXPECT_EQ(std::string::npos, ApiLog().find("Invalid command in interface: 02"));
}

TEST_F(UsbTest, ResponseCodeOneSendsNoCommands) {
  Build(UsbBoard(9, "application"));
  UsbDevice* d = Start(0);
  EXPECT_TRUE(WaitFor([&] { return boards->Counter(0, "commands") >= 4; }));
  // The start's commands still in flight arrive first.
  int commands = boards->Counter(0, "commands");
  for (int i = 0; i < 50; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    const int now = boards->Counter(0, "commands");
    if (now == commands) break;
    commands = now;
  }
  EXPECT_EQ("ok", boards->Command("response_code usb0 1 1000000"));
  // An exchange whose poll was answered before the code changed may still
  // send the queue; two frames more hold a poll answered with code 1, and
  // the exchange before it is over.
  const int frames = boards->Counter(0, "frames");
  EXPECT_TRUE(WaitFor([&] { return boards->Counter(0, "frames") >= frames + 2; }));
  const uint8_t echo[] = {0x17, 0x01};
  d->SendRawCommand(0, echo, 2);
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(commands, boards->Counter(0, "commands"));
  EXPECT_EQ(1, d->Intf()->GetPendingCount());
  // Code 2 with the check-error and size-error flags: one warning, and the
  // reply is used (the command goes out).
  EXPECT_EQ("ok", boards->Command("response_code usb0 0x62 1"));
  EXPECT_TRUE(WaitFor([&] { return boards->Counter(0, "commands") == commands + 1; }));
  EXPECT_TRUE(WaitFor([&] { return ApiLog().find("CRC error in last sent buffer") != std::string::npos; }));
  EXPECT_EQ(std::string::npos, ApiLog().find("Frame size error in last sent buffer"));
}

TEST_F(UsbTest, BadRepliesAreRefused) {
  Build(UsbBoard(10, "application"));
  UsbDevice* d = Start(0);
  EXPECT_EQ("ok", boards->Command("wrong_length usb0 1"));
  EXPECT_TRUE(WaitFor([&] { return Count(ApiLog(), "Error receiving evet buffer, unknow response") == 1; }));
  EXPECT_EQ("ok", boards->Command("bad_check usb0 1"));
  EXPECT_TRUE(WaitFor([&] { return Count(ApiLog(), "Invalid CRC in event buffer") == 1; }));
  EXPECT_EQ("ok", boards->Command("response_code usb0 7 1"));
  EXPECT_TRUE(WaitFor([&] { return Count(ApiLog(), "Error receiving evet buffer, unknow response") == 2; }));
  // The exchange goes on.
  EXPECT_STREQ("zgsmusb 2.1.0", d->Intf()->ReadIntfName());
  EXPECT_FALSE(d->IsUnavailable());
}

TEST_F(UsbTest, QueueLimitAndOverflow) {
  Build(UsbBoard(11, "application"));
  UsbDevice* d = Create(0);
  list->Add(d);
  d->SetBridge(bridge.get());  // no threads: the queue only fills
  ZATInterface* intf = d->Intf();
  EXPECT_EQ(504, intf->GetMaxPayload());
  auto message = [](int n) {
    uint8_t* m = new uint8_t[n + 1]();
    m[0] = static_cast<uint8_t>(n);
    m[1] = 0x17;
    return m;
  };
  for (int i = 0; i < 4; ++i) EXPECT_TRUE(intf->AddCommand(message(100)));
  EXPECT_EQ(400, intf->GetQueuedBytes());
  EXPECT_TRUE(intf->AddCommand(message(95)));  // 495 > 504 - 10
  EXPECT_EQ(400, intf->GetQueuedBytes());
  EXPECT_EQ(1, intf->GetOverflowCount());
  EXPECT_TRUE(intf->AddCommand(message(90)));  // 490 fits
  EXPECT_EQ(490, intf->GetQueuedBytes());
}

TEST_F(UsbTest, FirmwareUploadFailures) {
  tarvo_test::WriteFile(DataDir() + "noboot.zfw", ":10400000000102030405060708090A0B0C0D0E0F38\n:00000001FF");
  tarvo_test::WriteFile(DataDir() + "noend.zfw", ":10400000000102030405060708090A0B0C0D0E0F38\n");
  tarvo_test::WriteFile(DataDir() + "long.zfw", ":10400000000102030405060708090A0B0C0D0E0F38 \n:00000001FF\n");
  struct {
    const char* knob;
    const char* firmware;
    const char* text;
  } cases[] = {
      {"boot_version usb0 2", "zgsmusb.zfw", "ZATUSB: bootloader not supported"},
      {"block_error usb0 7", "zgsmusb.zfw", "ZATUSB: bootloader returns failure in last sent block (7)"},
      {"ping_byte usb0 p", "zgsmusb.zfw", "ZATUSB: unknow firmware running"},
      {"bad_check usb0 2", "zgsmusb.zfw",
       "ZATUSB: write failed while confirmating delivery of last firmware block (crc)"},
      // A version reply announcing more than it carries.
      {"wrong_length usb0 1", "zgsmusb.zfw", "ZATUSB: error reading bootload version"},
      {nullptr, "missing.zfw", nullptr},
      {nullptr, "noboot.zfw", "ZATUSB: invalid firmware line (header)"},
      {nullptr, "noend.zfw", "ZATUSB: firmware not initialized, firmware file may be corrupt"},
      {nullptr, "long.zfw", "ZATUSB: invalid firmware line (size)"},
  };
  for (const auto& c : cases) {
    Build(UsbBoard(12, "bootloader"));
    if (c.knob) {
      EXPECT_EQ("ok", boards->Command(c.knob));
    }
    auto failure = Failure([&] { Start(0, c.firmware); });
    EXPECT_EQ(6, failure.first) << c.firmware;
    if (c.text) {
      EXPECT_EQ(c.text, failure.second) << (c.knob ? c.knob : c.firmware);
    } else {
      EXPECT_EQ(0u, failure.second.find("Firmware file not found.[/")) << failure.second;
      EXPECT_NE(std::string::npos, failure.second.find("/2.1.0/missing.zfw]")) << failure.second;
    }
    EXPECT_EQ(0u, boards->Command("state usb0").find("ok bootloader"));
  }
}

TEST_F(UsbTest, UnplugMakesTheDeviceUnavailable) {
  Build(UsbBoard(13, "application"));
  UsbDevice* d = Start(0);
  EXPECT_STREQ("zgsmusb 2.1.0", d->Intf()->ReadIntfName());
  TakeEvents();
  EXPECT_EQ("ok", boards->Command("unplug usb0 1"));
  EXPECT_TRUE(WaitFor([&] { return d->IsUnavailable() && d->kills.load() == 1; }));
  EXPECT_TRUE(WaitFor([&] { return ApiLog().find("USB read fail, device unplugged?") != std::string::npos; }));
  EXPECT_EQ(1u, Count(ApiLog(), "USB read fail, device unplugged?"));
  // Request and loop threads ended; commands are refused.
  Q9R_COMMAND c = {0, 5, nullptr};
  EXPECT_EQ(zsFail, d->SendCommand(&c));
  // The channels' failures and the device failure reach the application.
  std::vector<Received> events;
  EXPECT_TRUE(WaitFor([&] {
    for (const Received& r : TakeEvents()) events.push_back(r);
    for (const Received& r : events)
      if (r.code == 51) return true;
    return false;
  }));
}

TEST_F(UsbTest, StartOfAnUnavailableDevice) {
  Build(UsbBoard(14, "application"));
  UsbDevice* d = Create(0);
  list->Add(d);
  d->SetBridge(bridge.get());
  d->SetUnavailable(true);
  d->StartOperation();
  EXPECT_EQ(1, d->kills.load());
  d->SetOperating(true);
  d->Intf()->StartCommunication();
  EXPECT_FALSE(d->IsOperating());
  EXPECT_TRUE(d->Intf()->IsStopped());
  EXPECT_TRUE(d->Intf()->ThreadsEnded());
  EXPECT_TRUE(WaitFor([&] { return ApiLog().find("ZATUSB: firmware not running") != std::string::npos; }));
}

using UsbDeathTest = UsbTest;

TEST_F(UsbDeathTest, ThreadErrorEndsTheProcessWithAFailureStatus) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        Build(UsbBoard(15, "application"));
        UsbDevice* d = Start(0);
        d->throwOnEvent.store(true);
        boards->Command("event usb0 C17F");
        for (;;) pause();
      },
      ::testing::ExitedWithCode(1), "");
}

}  // namespace
