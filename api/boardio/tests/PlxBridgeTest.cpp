// The PCI bridge's discovery, windows, registers and LEDs, and the shipped
// hardware descriptors against the emulator's memory layout.
#include <gtest/gtest.h>

#include <thread>

#include "BoardFixture.h"
#include "ZEmuEeprom.h"
#include "ZEmuFirmware.h"

using namespace board_test;

namespace {

// Brings up a whole emulated system in the order the code relies on: the emulator starts from the
// config text as the first member, then the data files and the API are put in place, then the
// bridge scans. The board stays null when the scan finds nothing, so Register and Context may only
// be called after a board was found. Destruction runs the other way: the board goes first because
// it holds a pointer to the bridge, and the emulator goes last.
struct BridgeSetup {
  explicit BridgeSetup(const std::string& config, const std::string& descriptor = "z2e1475.dat") : emu(config) {
    InstallData();
    UseZva();
    bridge.StartInitialization();
    if (bridge.GetFoundCount() > 0) board.reset(new Board(&bridge, 0, descriptor));
  }
  ~BridgeSetup() { board.reset(); }
  uint32_t Register(uint16_t offset) {
    PLX_STATUS s;
    return ZPlxAPI::PlxPci_PlxRegisterRead(board->object.get(), offset, &s);
  }
  ZPlxContext* Context(int i) { return static_cast<ZPlxContext*>(board->intf[i].Dsp().GetContext()); }
  // The reply has the form "ok 12"; dropping three characters leaves the number, and stoul throws
  // on a reply that holds none.
  unsigned long Requests(const std::string& node) { return std::stoul(emu.Control("requests " + node).substr(3)); }
  DirectEmulator emu;
  ZPlxBridge bridge;
  std::unique_ptr<Board> board;
};

TEST(PlxBridge, ScanSkipsDuplicatesAndForeignDevices) {
  std::string config = BoardText("zpci9030 0", "9030") + BoardText("zpci9030 1", "9030") +
                       BoardText("zpci9030 2", "9030", "device = 0x9054\nslot = 7\n") +
                       BoardText("zpex8311 0", "8311", "device = 0x86E1\nslot = 9\n");
  BridgeSetup s(config);
  // Boards 0 and 1 share bus and slot; the 0x9054 board is not listed.
  EXPECT_EQ(2, s.bridge.GetFoundCount());
  // The two are one of the 9030 pair and the 8311 board, so the device id decides what is listed,
  // not the node name.
  EXPECT_EQ(2, s.bridge.Boards().Count());
  EXPECT_STREQ("", s.bridge.GetErrorStr());
  // The board uses the bridge, so it has to be gone before FinishInitialization empties the list.
  s.board.reset();
  s.bridge.FinishInitialization();
  EXPECT_EQ(0, s.bridge.Boards().Count());
}

// The length comes from a chip-specific register: on the 9030, bits 3-4 of 0x30 select 0, 8, 16 or
// 32, so 0x18 gives 3 and thus 32, while 0x07 touches only lower bits and gives 0. The 8311 is
// read from register 0x18 instead.
TEST(PlxBridge, FirstReadLength) {
  struct Case {
    const char* chip;
    const char* reg;
    int length;
  } cases[] = {
      {"9030", "register = 0x30 0x10\n", 16},  // bits 3-4 = 2
      {"9030", "register = 0x30 0x08\n", 8},
      {"9030", "register = 0x30 0x18\n", 32},
      {"9030", "register = 0x30 0x07\n", 0},  // bits 3-4 = 0
      {"8311", "register = 0x18 0x0\n", 64},
      {"8311", "register = 0x18 0x2000\n", 16},
  };
  for (const Case& c : cases) {
    std::string node = std::string(c.chip) == "9030" ? "zpci9030 0" : "zpex8311 0";
    BridgeSetup s(BoardText(node, c.chip, c.reg));
    ASSERT_TRUE(s.board);
    EXPECT_EQ(c.length, s.bridge.GetFirstReadLength()) << c.chip << " " << c.reg;
    if (std::string(c.chip) == "9030") {
      EXPECT_EQ(0x80028000u, s.Register(0x50));
      // Compared with 0x30 as read back, not with a constant, because the cases seed that register
      // with different values.
      EXPECT_EQ(s.Register(0x30) + 0x2000000, s.Register(0x34));
    }
  }
}

// Counts emulator requests to tell a plain data transfer from one that also rewrites the address
// register. Address -1 means continue where the last transfer stopped; the window position is
// moved by hand to reach the edge without transferring 32K first.
TEST(PlxBridge, WindowContinuationAndAdvance) {
  BridgeSetup s(BoardText("zpci9030 0", "9030"));
  ZPlxContext* c = s.Context(0);
  EXPECT_EQ(0x10000, c->AddressRegister);
  EXPECT_EQ(0x8000, c->WindowEnd);
  EXPECT_EQ(2, c->WindowNumber);
  EXPECT_EQ(3, s.Context(1)->WindowNumber);
  uint8_t buf[16] = {};
  ASSERT_TRUE(s.bridge.SetAddr(c, 0x4000));
  // A transfer that ends exactly at the window end keeps the address.
  c->WindowPosition = c->WindowEnd - 4;
  unsigned long before = s.Requests("zpci9030_0");
  ASSERT_TRUE(s.bridge.ReadBuffer(c, -1, buf, 4));
  // One request: four bytes from WindowEnd - 4 just fit, so only the data moves.
  EXPECT_EQ(before + 1, s.Requests("zpci9030_0"));
  EXPECT_EQ(c->WindowEnd, c->WindowPosition);
  // One byte more rewrites it first.
  c->WindowPosition = c->WindowEnd - 4;
  ASSERT_TRUE(s.bridge.ReadBuffer(c, -1, buf, 6));
  // Two more requests, one for the address and one for the data, since six bytes would pass the
  // end by two.
  EXPECT_EQ(before + 3, s.Requests("zpci9030_0"));
  // After the rewrite the transfer begins at the window start, so the position is six bytes in.
  EXPECT_EQ(c->WindowStart + 6, c->WindowPosition);
  // Data addresses advance by words, program addresses by one.
  ASSERT_TRUE(s.bridge.ReadBuffer(c, 0x4010, buf, 10));
  // Ten bytes are five words: 0x4010 + 5 = 0x4015.
  EXPECT_EQ(0x4015, c->BoardAddress);
  ASSERT_TRUE(s.bridge.ReadBuffer(c, 0x0010, buf, 10));
  // The same ten bytes move a program address by just one, whatever the length.
  EXPECT_EQ(0x0011, c->BoardAddress);
  // 16-bit values travel high byte first.
  ASSERT_TRUE(s.bridge.WriteBuffer16(c, 0x4100, 0x1234));
  // 4660 is 0x1234, so the emulated memory holds the value unswapped.
  EXPECT_EQ("ok 4660", s.emu.Control("peek zpci9030_0 0 d 0x4100"));
  uint16_t v = 0;
  ASSERT_TRUE(s.bridge.ReadBuffer16(c, 0x4100, &v));
  EXPECT_EQ(0x1234, v);
  EXPECT_EQ(0x4101, c->BoardAddress);
  // Zero-byte transfers are refused with the bridge's text.
  EXPECT_FALSE(s.bridge.ReadBuffer(c, -1, buf, 0));
  EXPECT_STREQ("Null read buffer.", s.bridge.GetErrorStr());
  EXPECT_FALSE(s.bridge.WriteBuffer(c, -1, buf, 0));
  EXPECT_STREQ("Null write buffer.", s.bridge.GetErrorStr());
}

TEST(PlxBridge, TransfersLeavingTheWindowAreRefused) {
  BridgeSetup s(BoardText("zpci9030 0", "9030"));
  ZPlxContext* c = s.Context(0);
  // Two bytes more than the 0x8000-byte window; the full 0x8000 is accepted further down.
  std::vector<uint8_t> big(0x8002);
  int code = 0, device = 0;
  EXPECT_EQ("Transfer of 32770 bytes at address 0x4000 does not fit the data window.",
            Failure([&] { s.bridge.WriteBuffer(c, 0x4000, big.data(), static_cast<int>(big.size())); }, &code,
                    &device));
  EXPECT_EQ(6, code);
  EXPECT_EQ(0, device);
  EXPECT_TRUE(s.bridge.WriteBuffer(c, 0x4000, big.data(), 0x8000));
  // The bridge's mutex is free again.
  std::thread t([&] { EXPECT_TRUE(s.bridge.WriteBuffer16(c, 0x4000, 1)); });
  // Hangs if the refused transfer left the mutex locked. The write runs on another thread because
  // a recursive mutex would let its owner in again and hide that.
  t.join();
}

// Each case breaks one value of a good descriptor: an empty window, an address register at 0x100
// inside the data window, and a negative window start. CreateContext must refuse all three. The
// setup is done by hand because the failure has to be caught around that single call.
TEST(PlxBridge, DescriptorWindowsAreChecked) {
  struct Case {
    const char* from;
    const char* to;
  } cases[] = {{"PlxDataCtxSize=8000", "PlxDataCtxSize=0"},
               {"PlxAddrContext=10000", "PlxAddrContext=100"},
               {"PlxDataContext=0", "PlxDataContext=-10"}};
  for (const Case& c : cases) {
    const char* line = c.to;
    DirectEmulator emu(BoardText("zpci9030 0", "9030"));
    InstallData();
    UseZva();
    std::string text = tarvo_test::ReadFile(DataDir() + "z2e1475.dat");
    size_t at = text.find(c.from);
    // Stops if the shipped descriptor no longer contains the text; otherwise replace would throw
    // on npos.
    ASSERT_NE(std::string::npos, at);
    text.replace(at, strlen(c.from), c.to);
    tarvo_test::WriteFile(DataDir() + "bad.dat", text);
    ZPlxBridge bridge;
    bridge.StartInitialization();
    ZBoardEntry* e = static_cast<ZBoardEntry*>(bridge.Boards().Get(0)->Data);
    e->Claimed = 1;
    // Takes over the entry's device object; declared after the bridge and before the device, it
    // outlives the device and is freed before the bridge.
    std::unique_ptr<PLX_DEVICE_OBJECT> object(static_cast<PLX_DEVICE_OBJECT*>(e->DeviceObject));
    TestDevice device(0, &bridge, object.get(), DataDir() + "bad.dat");
    int code = 0;
    std::string failure = Failure([&] { bridge.CreateContext(&device, 0); }, &code);
    // Position 0 means the message starts with this text; what follows is not compared.
    EXPECT_EQ(0u, failure.find("Invalid PCI window in the hardware descriptor")) << line << failure;
    EXPECT_EQ(6, code);
  }
}

TEST(PlxBridge, ContextsLedsAndIdentification) {
  // Bit 20 of register 0x54 starts out set, so that switching LED 3 on, which clears it, is a
  // visible change.
  BridgeSetup s(BoardText("zpci9030 0", "9030", "register = 0x54 0x00100000\n"));
  EXPECT_EQ(nullptr, s.bridge.CreateContext(s.board->device.get(), 2));
  s.bridge.SetLedState(s.board->device.get(), 3, zlsOn);
  EXPECT_EQ(0u, s.Register(0x54) & 0x100000);
  s.bridge.SetLedState(s.board->device.get(), 1, zlsOn);
  // LED 1 has the opposite polarity to LED 3: on sets its bit, and the toggle clears it again.
  EXPECT_EQ(0x800u, s.Register(0x54) & 0x800);
  s.bridge.SetLedState(s.board->device.get(), 1, zlsToggle);
  EXPECT_EQ(0u, s.Register(0x54) & 0x800);
  s.bridge.SetLedState(s.board->device.get(), 0, zlsOff);
  PLX_STATUS st;
  // LED 0 is driven through PCI configuration register 0x48 rather than a local register, and off
  // sets its bit.
  EXPECT_EQ(0x80000u, ZPlxAPI::PlxPci_PciRegisterReadFast(s.board->object.get(), 0x48, &st) & 0x80000);
  EXPECT_TRUE(s.bridge.BootOnInterrupt(s.Context(0)));
  // The identification image: 64 EEPROM words, halves exchanged.
  ZVPD_Device_Type layout;
  int size = 0;
  // The caller owns the returned array and frees it with delete[]. Its size is 64 words of 4
  // bytes, 256 in all.
  uint8_t* image = s.bridge.StartDeviceVPD(&layout, s.board->object.get(), &size);
  EXPECT_EQ(zvpdPci9030, layout);
  EXPECT_EQ(256, size);
  std::vector<uint8_t> expect = zemu::BuildIdImage(s.emu.Core().BoardAt(0));
  EXPECT_EQ(0, memcmp(expect.data(), image, 256));
  EXPECT_EQ(4711, s.bridge.GetSerialNumber(layout, image));
  EXPECT_EQ(0, s.bridge.GetDeviceType(layout, image));
  delete[] image;
  // Armed only after the good image was read, so the next read has to fail with code 51.
  ASSERT_EQ("ok", s.emu.Control("eeprom_fails zpci9030_0 1"));
  int code = 0;
  EXPECT_EQ("Error reading vpd", Failure([&] { s.bridge.StartDeviceVPD(&layout, s.board->object.get(), &size); },
                                         &code));
  EXPECT_EQ(51, code);
  // Boot interrupt of a started DSP.
  EXPECT_EQ(2, s.bridge.WaitIntr(s.Context(1), 50));
  // The outcome of the load is ignored on purpose; only the interrupt that follows is checked.
  board_test::Failure([&] { s.board->intf[1].SendFile((DataDir() + "z2e1475b.zfw").c_str()); });
  EXPECT_EQ(0, s.bridge.WaitIntr(s.Context(1), 100));
}

// PEX 8311 boards move buffers by DMA to each DSP's board-local window.
TEST(PlxBridge, Pex8311DmaReachesEachDsp) {
  BridgeSetup s(BoardText("zpex8311 0", "8311", "device = 0x86E1\n"));
  ASSERT_TRUE(s.board);
  EXPECT_EQ(0, s.Context(0)->DmaBase);
  EXPECT_EQ(0x20000, s.Context(1)->DmaBase);
  EXPECT_EQ(0x7FFF, s.Context(0)->WindowEnd);
  EXPECT_FALSE(s.bridge.BootOnInterrupt(s.Context(0)));
  // DSP 1 is loaded before DSP 0, so the later load would show up as damage in DSP 1 if it went to
  // the wrong window.
  EXPECT_EQ("", Failure([&] { s.board->intf[1].SendFile((DataDir() + "z2e1475b.zfw").c_str()); }));
  EXPECT_EQ("", Failure([&] { s.board->intf[0].SendFile((DataDir() + "z2e1475aE85-60-BR.zfw").c_str()); }));
  EXPECT_EQ(0u, s.emu.Control("dsp zpex8311_0 1").find("ok running mailbox z2e1475b "));
  EXPECT_EQ(0u, s.emu.Control("dsp zpex8311_0 0").find("ok running mailbox z2e1475aE85-60-BR "));
  EXPECT_TRUE(s.board->intf[0].CheckDSPState());
  EXPECT_TRUE(s.board->intf[1].CheckDSPState());
  uint8_t bytes[4] = {1, 2, 3, 4};
  ASSERT_TRUE(s.board->intf[1].Dsp().WriteInterface(0x4100, bytes, 4));
  // Each byte takes a word of its own, in the high half: the third byte, 3, sits at 0x4102 as
  // 0x0300, which is 768. DSP 0 must still read 0 there.
  EXPECT_EQ("ok 768", s.emu.Control("peek zpex8311_0 1 d 0x4102"));
  EXPECT_EQ("ok 0", s.emu.Control("peek zpex8311_0 0 d 0x4102"));
}

// One memory layout serves every shipped descriptor.
TEST(Descriptors, MatchTheEmulatorLayout) {
  InstallData();
  std::vector<std::string> names = DataFiles(".dat");
  // Without a minimum count, an empty data directory would let the loop pass without checking
  // anything.
  ASSERT_GE(names.size(), 3u);
  for (const std::string& name : names) {
    ZConfigReader r;
    r.LoadFile((DataDir() + name).c_str(), false);
    if (r.GetIntDef("CommunicationType", 0) == 3) continue;  // USB boards: no DSP memory
    if (!r.ValueExists("DspIdmaDataMemAddr")) continue;      // the FXS boards' link files
    EXPECT_EQ(static_cast<int>(zemu::kDataBase), r.GetHexadecimal("DspIdmaDataMemAddr")) << name;
    EXPECT_EQ(static_cast<int>(zemu::kProgramBase), r.GetHexadecimal("DspIdmaProgMemAddr")) << name;
    EXPECT_EQ(static_cast<int>(zemu::kMailboxOffset), r.GetHexadecimal("CmdBufAddr")) << name;
    EXPECT_EQ(static_cast<int>(zemu::kMonitorOffset), r.GetHexadecimal("MonitorBufferAddr")) << name;
    EXPECT_EQ(static_cast<int>(zemu::kAddressRegister), r.GetHexadecimal("PlxAddrContext")) << name;
    int start = r.GetHexadecimal("PlxDataContext"), size = r.GetHexadecimal("PlxDataCtxSize");
    EXPECT_GE(start, 0);
    // The sum is one past the last address, so a window that ends exactly at the limit is allowed.
    EXPECT_LE(start + size, static_cast<int>(zemu::kDataWindowEnd)) << name;
    // Mailbox with its status area, and the monitor buffer, inside the
    // 8K data words of a type 0 DSP and clear of each other and of the
    // images' data block at 0x5000.
    int status = r.GetHexadecimal("MaxIntfStatusSize");
    int header = r.GetHexadecimal("CmdHeaderSize");
    for (const char* key : {"MaxCmdBufSizeA", "MaxCmdBufSizeB"}) {
      int max = r.GetHexadecimal(key);
      // First offset after the mailbox, with one extra word on either side of header and data. A
      // header of 2 and a maximum of 0x100 would end 0x104 above CmdBufAddr.
      int end = r.GetHexadecimal("CmdBufAddr") + 1 + header + max + 1;
      EXPECT_LT(header + max + status, 612) << name;
      EXPECT_LE(end, r.GetHexadecimal("MonitorBufferAddr")) << name;
    }
    // The status area lies below the mailbox, so it must not reach under offset 0.
    EXPECT_GE(r.GetHexadecimal("CmdBufAddr") - status, 0) << name;
    // These are offsets from the data base: 0x1000 above 0x4000 is the 0x5000 where the images'
    // data begins.
    EXPECT_LE(r.GetHexadecimal("MonitorBufferAddr") + r.GetHexadecimal("MonitorBufferSize"), 0x1000) << name;
    EXPECT_EQ(0, r.GetInteger("CommunicationType")) << name;
  }
}

}  // namespace
