// The PLX access layer over the driver port, against emulated boards served
// by zboard-emu or by an in-process server.
#include <errno.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <thread>

#include "DirectEmulator.h"
#include "PciApi.h"
#include "TestSupport.h"
#include "ZDriverPort.h"
#include "ZEmuConfig.h"
#include "ZEmuCore.h"
#include "ZEmuServer.h"
#include "ZEmuShared.h"
#include "zva.h"

using tarvo_test::RootPath;

namespace {

// An emulator serving configuration text on a thread of this process; the
// board table is forgotten before and after.
class Emulator {
 public:
  // The server starts before the reset, so the next lookup builds the board table from its nodes.
  // EXPECT is used because a constructor cannot hold the returning ASSERT macros.
  explicit Emulator(const std::string& text) {
    std::string error;
    EXPECT_TRUE(zemu::ParseConfig(text, &mConfig, &error)) << error;
    mCore.reset(new zemu::Core(mConfig));
    mServer.reset(new zemu::Server(mCore.get()));
    EXPECT_TRUE(mServer->Start(&error)) << error;
    ZPlxAPI::Reset();
  }
  // The table is dropped before the server stops, so no entry outlives the node it came from.
  ~Emulator() {
    ZPlxAPI::Reset();
    mServer->Stop();
  }
  zemu::Core& Core() { return *mCore; }

 private:
  // The order matters: members are destroyed in reverse, the server before the core it points to
  // and the core before the configuration it was built from.
  zemu::Config mConfig;
  std::unique_ptr<zemu::Core> mCore;
  std::unique_ptr<zemu::Server> mServer;
};

// Fields left at all ones act as wildcards in the find, so bus, slot and device id are open and
// only the vendor and the two subsystem ids narrow the search.
PLX_DEVICE_KEY SearchKey() {
  PLX_DEVICE_KEY key;
  memset(&key, 0xFF, sizeof(key));
  key.VendorId = 0x10B5;
  key.SubVendorId = 0xC0E9;
  key.SubDeviceId = 0x6000;
  return key;
}

// n counts matching boards from 0. A find that succeeds fills the key with that board's data and a
// tag the open accepts; an unexpected status is recorded, but the key is returned all the same.
PLX_DEVICE_KEY Find(uint8_t n, PLX_STATUS expect = ApiSuccess) {
  PLX_DEVICE_KEY key = SearchKey();
  EXPECT_EQ(expect, ZPlxAPI::PlxPci_DeviceFind(&key, n));
  return key;
}

PLX_DEVICE_OBJECT Open(uint8_t n) {
  PLX_DEVICE_KEY key = Find(n);
  PLX_DEVICE_OBJECT object;
  EXPECT_EQ(ApiSuccess, ZPlxAPI::PlxPci_DeviceOpen(&key, &object));
  return object;
}

// The identification image as the PCI bridge assembles it.
std::vector<uint8_t> ReadImage(PLX_DEVICE_OBJECT* object) {
  std::vector<uint8_t> image(256);
  // Covers 64 words, the last at offset 252; the edge case table shows 256 refused.
  for (int off = 0; off < 256; off += 4) {
    uint32_t v = 0;
    EXPECT_EQ(ApiSuccess, ZPlxAPI::PlxPci_EepromReadByOffset(object, static_cast<uint16_t>(off), &v));
    // A word 0x44332211 is stored as 33 44 11 22: the halves change places, and within a half the
    // low byte comes first.
    image[off] = (v >> 16) & 0xFF;
    image[off + 1] = v >> 24;
    image[off + 2] = v & 0xFF;
    image[off + 3] = (v >> 8) & 0xFF;
  }
  return image;
}

// Gives a whole section ending in a newline, so results can be joined with + into one
// configuration; extra has to hold complete lines for the same reason. The emulator core numbers
// the boards by their order in the text.
std::string Board(const char* node, int bus, int slot, const char* extra = "") {
  return std::string("[board]\nnode = ") + node + "\nbus = " + std::to_string(bus) + "\nslot = " +
         std::to_string(slot) + "\n" + extra;
}

}  // namespace

TEST(PlxDirectPort, DecoysWithoutSockets) {
  zemu::Config config;
  std::string error;
  ASSERT_TRUE(zemu::LoadConfig(tarvo_test::SourcePath("emu/examples/decoys.conf"), &config, &error)) << error;
  // The emulator has to be in place before the reset, since the board count below builds the table
  // through it.
  DirectEmulator emu(config);
  ZPlxAPI::Reset();
  // The 8311 chip behind a 9030 node and the node refusing identification
  // are left out; the foreign device id and the duplicate bus/slot stay.
  ASSERT_EQ(4, ZPlxAPI::BoardCount());
  struct Row {
    int slot;
    uint16_t device;
    int serial;
    PLX_STATUS eeprom;
  } rows[] = {{5, 0x3001, 4711, ApiSuccess}, {6, 0x9050, 4801, ApiSuccess}, {5, 0x3001, 4802, ApiSuccess},
              {7, 0x3001, 4803, ApiFailed}};
  for (int i = 0; i < 4; ++i) {
    SCOPED_TRACE(i);
    PLX_DEVICE_KEY key = Find(static_cast<uint8_t>(i));
    EXPECT_EQ(rows[i].slot, key.slot);
    EXPECT_EQ(rows[i].device, key.DeviceId);
    PLX_DEVICE_OBJECT o;
    ASSERT_EQ(ApiSuccess, ZPlxAPI::PlxPci_DeviceOpen(&key, &o));
    uint32_t v = 0;
    // The fourth board is listed, opens and closes like the rest; only this read fails. Offset 136
    // is a multiple of 4 inside the image, so the offset is not the cause.
    EXPECT_EQ(rows[i].eeprom, ZPlxAPI::PlxPci_EepromReadByOffset(&o, 136, &v));
    if (rows[i].eeprom == ApiSuccess) {
      std::vector<uint8_t> image = ReadImage(&o);
      EXPECT_EQ(rows[i].serial, zva2GetSerial(2, image.data()));
    }
    EXPECT_EQ(ApiSuccess, ZPlxAPI::PlxPci_DeviceClose(&o));
  }
  EXPECT_FALSE(tarvo_test::FileExists(RootPath("/dev/tarvo/zpci9030_0")));
  // Runs while emu still exists, so the table does not outlast the boards it lists.
  ZPlxAPI::Reset();
}

TEST(PlxWithZboardEmu, ListsTheExampleBoards) {
  struct Expect {
    int bus, slot;
    uint32_t chip;
    uint16_t device;
    int serial;
    // Passed to the zva2 getters; it follows the chip here, 2 for 0x9030 and 4 for 0x8311.
    int layout;
  };
  struct Case {
    const char* file;
    std::vector<Expect> boards;
  } cases[] = {
      {"emu/examples/one-e1.conf", {{2, 5, 0x9030, 0x3001, 4711, 2}}},
      {"emu/examples/two-e1.conf", {{2, 5, 0x9030, 0x3001, 4711, 2}, {3, 0, 0x8311, 0x86E1, 4712, 4}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    tarvo_test::Child emu({tarvo_test::BuildProgram("zboard-emu"), "--config", tarvo_test::SourcePath(c.file)});
    // Waiting for this output keeps the find from running before the nodes exist.
    ASSERT_TRUE(emu.WaitForOutput("ready"));
    ZPlxAPI::Reset();
    for (size_t i = 0; i < c.boards.size(); ++i) {
      const Expect& e = c.boards[i];
      PLX_DEVICE_KEY key = Find(static_cast<uint8_t>(i));
      EXPECT_EQ(e.bus, key.bus);
      EXPECT_EQ(e.slot, key.slot);
      EXPECT_EQ(0x10B5, key.VendorId);
      EXPECT_EQ(e.device, key.DeviceId);
      EXPECT_EQ(0xC0E9, key.SubVendorId);
      EXPECT_EQ(0x6000, key.SubDeviceId);
      EXPECT_EQ(i, key.BoardIndex);
      PLX_DEVICE_OBJECT object;
      ASSERT_EQ(ApiSuccess, ZPlxAPI::PlxPci_DeviceOpen(&key, &object));
      uint32_t chip = 0;
      // Starts at 9 so that the expected 0 shows the call wrote it.
      uint8_t revision = 9;
      ASSERT_EQ(ApiSuccess, ZPlxAPI::PlxPci_ChipTypeGet(&object, &chip, &revision));
      EXPECT_EQ(e.chip, chip);
      EXPECT_EQ(e.chip, object.ChipType);
      EXPECT_EQ(0, revision);
      std::vector<uint8_t> image = ReadImage(&object);
      EXPECT_EQ(1, zva2GetCheck(e.layout, image.data()));
      EXPECT_EQ(e.serial, zva2GetSerial(e.layout, image.data()));
      EXPECT_EQ(26, zva2GetYear(e.layout, image.data()));
      EXPECT_EQ(0, zva2GetBoardType(e.layout, image.data()));
      EXPECT_EQ(1, zva2GetBoardSubType(e.layout, image.data()));
      EXPECT_EQ(3, zva2GetBoardVersion(e.layout, image.data()));
      EXPECT_EQ(2, zva2GetLinkCount(e.layout, image.data()));
      EXPECT_EQ(30, zva2GetChannelCount(e.layout, image.data(), 1));
      EXPECT_EQ(ApiSuccess, ZPlxAPI::PlxPci_DeviceClose(&object));
    }
    // One past the last board.
    Find(static_cast<uint8_t>(c.boards.size()), ApiFailed);
    ZPlxAPI::Reset();
    // The program has to turn SIGTERM into an orderly exit with status 0.
    emu.Kill(SIGTERM);
    EXPECT_EQ(0, emu.Wait());
    // The server removes its sockets.
    EXPECT_FALSE(tarvo_test::FileExists(RootPath("/dev/tarvo/zpci9030_0")));
  }
}

TEST(PlxWithZboardEmu, RefusesABadConfiguration) {
  // The serial is not a number. The program must exit with 1 by itself, which is why no signal is
  // sent before the wait.
  tarvo_test::WriteFile(RootPath("/bad.conf"), "[board]\nnode = zpci9030 0\nserial = x\n");
  tarvo_test::Child emu({tarvo_test::BuildProgram("zboard-emu"), "--config", RootPath("/bad.conf")});
  EXPECT_EQ(1, emu.Wait());
}

// Part of the access layer's contract, one row per configuration.
TEST(PlxEdgeCases, Table) {
  // The tag row adds a third node numbered 3, so that board has node number 3 but board index 2,
  // and the row can set either to zero by itself.
  const std::string two9030 = Board("zpci9030 0", 1, 1) + Board("zpci9030 1", 1, 2);
  struct Row {
    const char* name;
    std::string config;
    std::function<void(Emulator&)> check;
  } rows[] = {
      {"no node opens: 513 for n = 0, not 516", "",
       [](Emulator&) {
         Find(0, ApiFailed);
         PLX_DEVICE_KEY key = SearchKey();
         // No find succeeded, so the tag is set by hand to take the open past its tag check. With
         // no node present it then reports ApiNoActiveDriver, where the find reported ApiFailed.
         key.IsValidTag = kPlxTagValid;
         PLX_DEVICE_OBJECT object;
         EXPECT_EQ(ApiNoActiveDriver, ZPlxAPI::PlxPci_DeviceOpen(&key, &object));
         EXPECT_EQ(0, ZPlxAPI::BoardCount());
       }},
      {"a chip that does not match its node family is left out",
       Board("zpex8311 0", 1, 1, "chip = 9030\n") + Board("zpci9030 0", 1, 2, "chip = 8311\n") +
           Board("zpci9030 1", 1, 3),
       [](Emulator&) {
         EXPECT_EQ(1, ZPlxAPI::BoardCount());
         EXPECT_EQ(3, Find(0).slot);
       }},
      {"a node refusing the identification requests is left out",
       Board("zpci9030 0", 1, 1, "refuse_identify = yes\n") + Board("zpex8311 2", 4, 1, "chip = 8311\n"),
       [](Emulator&) {
         EXPECT_EQ(1, ZPlxAPI::BoardCount());
         PLX_DEVICE_KEY key = Find(0);
         // The node number comes from the node name, zpex8311 2, while the board index counts
         // listed boards and is 0 because the refusing one was dropped.
         EXPECT_EQ(2, key.NodeNumber);
         EXPECT_EQ(0, key.BoardIndex);
       }},
      {"any device id matches; n = 2 skips non-matching records",
       Board("zpci9030 0", 1, 1) + Board("zpci9030 1", 1, 2, "subdevice = 0x6001\n") +
           Board("zpci9030 2", 1, 3, "device = 0x9050\n") + Board("zpci9030 3", 1, 4),
       [](Emulator&) {
         // A different subsystem id does not keep a board off the list; it counts in the find
         // only. For n = 1 the 0x6001 board is passed over and the 0x9050 board is found.
         EXPECT_EQ(4, ZPlxAPI::BoardCount());
         EXPECT_EQ(0x9050, Find(1).DeviceId);
         PLX_DEVICE_KEY key = Find(2);
         EXPECT_EQ(4, key.slot);
         // The third match is the fourth record, so the index is 3.
         EXPECT_EQ(3, key.BoardIndex);
         PLX_DEVICE_KEY none = SearchKey();
         // Only records 0 and 3 have this device id, so n = 2 has no match although four boards
         // are listed. That gives ApiInvalidDevice, whereas n equal to the board count gave
         // ApiFailed in the example test.
         none.DeviceId = 0x3001;
         EXPECT_EQ(ApiInvalidDevice, ZPlxAPI::PlxPci_DeviceFind(&none, 2));
         EXPECT_EQ(kPlxTagInvalid, none.IsValidTag);
       }},
      {"a duplicate bus and slot is listed twice", Board("zpci9030 0", 2, 5) + Board("zpci9030 1", 2, 5),
       [](Emulator&) {
         // Matches are counted by position, so both nodes stay reachable although their bus and
         // slot agree.
         EXPECT_EQ(5, Find(0).slot);
         EXPECT_EQ(5, Find(1).slot);
       }},
      {"a wrong key tag gives 528 only with node number and board index non-zero", two9030 + Board("zpci9030 3", 1, 3),
       [](Emulator&) {
         PLX_DEVICE_OBJECT object;
         struct Tag {
           uint8_t node, index;
           PLX_STATUS expect;
         } tags[] = {{3, 2, ApiInvalidDeviceInfo}, {0, 2, ApiFailed}, {3, 0, ApiFailed}};
         for (const Tag& t : tags) {
           // Found afresh for each tag, because the lines below overwrite three of its fields.
           PLX_DEVICE_KEY key = Find(2);
           key.IsValidTag = 0x12345678;
           key.NodeNumber = t.node;
           key.BoardIndex = t.index;
           EXPECT_EQ(t.expect, ZPlxAPI::PlxPci_DeviceOpen(&key, &object));
         }
         PLX_DEVICE_KEY key = Find(0);
         // The tag is valid here; index 3 is one past the three listed boards, so the index alone
         // makes the open fail.
         key.BoardIndex = 3;
         EXPECT_EQ(ApiFailed, ZPlxAPI::PlxPci_DeviceOpen(&key, &object));
         EXPECT_EQ(ApiNullParam, ZPlxAPI::PlxPci_DeviceOpen(&key, nullptr));
       }},
      {"EEPROM offsets: 522 for 6, 514 for a null result, 513 when the read fails",
       Board("zpci9030 0", 1, 1) + Board("zpci9030 1", 1, 2, "eeprom_fails = yes\n"),
       [](Emulator&) {
         PLX_DEVICE_OBJECT good = Open(0), bad = Open(1);
         uint32_t v = 0;
         EXPECT_EQ(ApiInvalidOffset, ZPlxAPI::PlxPci_EepromReadByOffset(&good, 6, &v));
         // The offset is bad as well, which shows that the null check comes before the offset
         // check.
         EXPECT_EQ(ApiNullParam, ZPlxAPI::PlxPci_EepromReadByOffset(&good, 6, nullptr));
         EXPECT_EQ(ApiSuccess, ZPlxAPI::PlxPci_EepromReadByOffset(&good, 252, &v));
         // 256 passes the multiple-of-4 check and fails only at the read, being past the last word
         // at 252.
         EXPECT_EQ(ApiFailed, ZPlxAPI::PlxPci_EepromReadByOffset(&good, 256, &v));
         EXPECT_EQ(ApiFailed, ZPlxAPI::PlxPci_EepromReadByOffset(&bad, 0, &v));
         PLX_STATUS s = ApiFailed;
         // Presence is reported even for the board whose reads fail, so true does not promise
         // readable data. s starts at ApiFailed to show that it gets written.
         EXPECT_TRUE(ZPlxAPI::PlxPci_EepromPresent(&bad, &s));
         EXPECT_EQ(ApiSuccess, s);
       }},
      {"DMA on a PCI 9030 board: 515 after the object check, 528 before it", Board("zpci9030 0", 1, 1),
       [](Emulator&) {
         PLX_DEVICE_OBJECT o = Open(0);
         PLX_DMA_PROP prop = {};
         uint8_t buffer[4];
         // Buffer address, board-local address, byte count and direction; 1 moves data from the
         // board to the buffer and 0 the other way.
         PLX_DMA_PARAMS params = {reinterpret_cast<uintptr_t>(buffer), 0, 4, 1};
         EXPECT_EQ(ApiUnsupportedFunction, ZPlxAPI::PlxPci_DmaChannelOpen(&o, 0, &prop));
         EXPECT_EQ(ApiUnsupportedFunction, ZPlxAPI::PlxPci_DmaChannelClose(&o, 0));
         EXPECT_EQ(ApiUnsupportedFunction, ZPlxAPI::PlxPci_DmaControl(&o, 0, DmaAbort));
         EXPECT_EQ(ApiUnsupportedFunction, ZPlxAPI::PlxPci_DmaTransferUserBuffer(&o, 0, &params, 1000));
         EXPECT_EQ(ApiUnsupportedFunction, ZPlxAPI::PlxPci_DmaStatus(&o, 0));
         PLX_DEVICE_OBJECT invalid = o;
         // No board is open under index 5. This is answered before the chip is considered, so the
         // 9030's refusal is not reached.
         invalid.OpenIndex = 5;
         EXPECT_EQ(ApiInvalidDeviceInfo, ZPlxAPI::PlxPci_DmaChannelOpen(&invalid, 0, &prop));
         EXPECT_EQ(ApiInvalidDeviceInfo, ZPlxAPI::PlxPci_DmaStatus(&invalid, 0));
         EXPECT_EQ(ApiInvalidDeviceInfo, ZPlxAPI::PlxPci_DmaTransferUserBuffer(&invalid, 0, &params, 1000));
         // The object is still the invalid one, so the byte count is seen to be checked first. The
         // order is parameters, object, chip.
         params.ByteCount = 0;
         EXPECT_EQ(ApiNullParam, ZPlxAPI::PlxPci_DmaTransferUserBuffer(&invalid, 0, &params, 1000));
       }},
      {"close twice: 512, then 513; reopen after close", Board("zpci9030 0", 1, 1),
       [](Emulator&) {
         PLX_DEVICE_KEY key = Find(0);
         PLX_DEVICE_OBJECT o;
         ASSERT_EQ(ApiSuccess, ZPlxAPI::PlxPci_DeviceOpen(&key, &o));
         EXPECT_EQ(ApiSuccess, ZPlxAPI::PlxPci_DeviceClose(&o));
         // Closing marks the caller's own object with -1 and 255. After that a second close and a
         // chip query are refused, each with a different status.
         EXPECT_EQ(-1, o.OpenIndex);
         EXPECT_EQ(255, o.BoardIndex);
         EXPECT_EQ(ApiFailed, ZPlxAPI::PlxPci_DeviceClose(&o));
         uint32_t chip;
         uint8_t rev;
         EXPECT_EQ(ApiInvalidDeviceInfo, ZPlxAPI::PlxPci_ChipTypeGet(&o, &chip, &rev));
         // The key stays usable after a close and opens the board again without a new find.
         ASSERT_EQ(ApiSuccess, ZPlxAPI::PlxPci_DeviceOpen(&key, &o));
         EXPECT_EQ(ApiSuccess, ZPlxAPI::PlxPci_ChipTypeGet(&o, &chip, &rev));
         EXPECT_EQ(0x9030u, chip);
       }},
      {"bus/slot register access; bus 255 and slot 32 answer 528", Board("zpci9030 0", 2, 31),
       [](Emulator&) {
         PLX_STATUS s = ApiSuccess;
         // The 513 comes back as the register value while the status reads ApiSuccess, so before
         // the table exists the status alone does not reveal a failed read.
         EXPECT_EQ(uint32_t(ApiFailed), ZPlxAPI::PlxPci_PciRegisterRead(2, 31, 0, 0, &s));  // table not built
         EXPECT_EQ(ApiSuccess, s);
         // Called for its find, which builds the table; the object is not kept, as the calls below
         // go by bus and slot.
         Open(0);
         // Register 0 holds the device id 0x3001 in its upper half and the vendor id 0x10B5 in its
         // lower.
         EXPECT_EQ(0x300110B5u, ZPlxAPI::PlxPci_PciRegisterRead(2, 31, 0, 0, &s));
         EXPECT_EQ(ApiSuccess, s);
         EXPECT_EQ(ApiSuccess, ZPlxAPI::PlxPci_PciRegisterWrite(2, 31, 0, 0x48, 0x80000));
         EXPECT_EQ(0x80000u, ZPlxAPI::PlxPci_PciRegisterRead(2, 31, 0, 0x48, &s));
         struct Miss {
           uint8_t bus, slot;
         } misses[] = {{255, 0}, {2, 32}, {255, 255}, {2, 30}};
         // Slot 30 is a proper slot number with no board in it, and it gets the same answer as the
         // numbers out of range.
         for (const Miss& m : misses) {
           s = ApiSuccess;
           EXPECT_EQ(0xFFFFFFFFu, ZPlxAPI::PlxPci_PciRegisterRead(m.bus, m.slot, 0, 0, &s));
           EXPECT_EQ(ApiInvalidDeviceInfo, s);
           EXPECT_EQ(ApiInvalidDeviceInfo, ZPlxAPI::PlxPci_PciRegisterWrite(m.bus, m.slot, 0, 0, 0));
         }
       }},
      {"a node that is not a socket is opened as a file and left out", "",
       [](Emulator&) {
         ZPlxAPI::Reset();
         // The file must exist before the find below builds the table. Because it can be opened,
         // the later open answers ApiFailed, where the first row got ApiNoActiveDriver.
         tarvo_test::WriteFile(RootPath("/dev/tarvo/zpci9030_4"), "");
         Find(0, ApiFailed);
         EXPECT_EQ(0, ZPlxAPI::BoardCount());
         PLX_DEVICE_KEY key = SearchKey();
         key.IsValidTag = kPlxTagValid;
         key.BoardIndex = 0;
         PLX_DEVICE_OBJECT o;
         EXPECT_EQ(ApiFailed, ZPlxAPI::PlxPci_DeviceOpen(&key, &o));  // the driver was found
         // No server owns this file, so it is removed by hand before another table is built.
         unlink(RootPath("/dev/tarvo/zpci9030_4").c_str());
       }},
  };
  // Each row gets its own emulator, gone at the end of the round, so neither nodes nor table carry
  // over. An ASSERT inside a row's function leaves that function only, and the later rows still
  // run.
  for (Row& row : rows) {
    SCOPED_TRACE(row.name);
    Emulator emu(row.config);
    row.check(emu);
  }
}

TEST(PlxOperations, RegistersWindowsAndVersions) {
  Emulator emu(Board("zpci9030 0", 1, 1, "register = 0x30 0x10\n") +
               Board("zpex8311 0", 1, 2, "chip = 8311\ndevice = 0x86E1\nregister = 0x18 0x4000\n"));
  // The core knows these as boards 0 and 1, in the order of the configuration.
  PLX_DEVICE_OBJECT pci = Open(0), pex = Open(1);
  PLX_STATUS s = ApiFailed;
  EXPECT_EQ(0x10u, ZPlxAPI::PlxPci_PlxRegisterRead(&pci, 0x30, &s));
  EXPECT_EQ(ApiSuccess, s);
  EXPECT_EQ(ApiSuccess, ZPlxAPI::PlxPci_PlxRegisterWrite(&pci, 0x34, 0x2000010));
  EXPECT_EQ(0x2000010u, ZPlxAPI::PlxPci_PlxRegisterRead(&pci, 0x34, nullptr));
  // 0x31 is not a multiple of 4; the refusal shows in the status.
  ZPlxAPI::PlxPci_PlxRegisterRead(&pci, 0x31, &s);
  EXPECT_EQ(ApiFailed, s);
  EXPECT_EQ(ApiSuccess, ZPlxAPI::PlxPci_PciRegisterWriteFast(&pci, 0x48, 7));
  EXPECT_EQ(7u, ZPlxAPI::PlxPci_PciRegisterReadFast(&pci, 0x48, &s));
  PLX_DEVICE_OBJECT bad = pci;
  // Only the copy is spoiled, so pci stays usable. The register read reports such an object as
  // ApiInvalidDeviceInfo, the fast write as ApiNullParam.
  bad.OpenIndex = -1;
  EXPECT_EQ(0xFFFFFFFFu, ZPlxAPI::PlxPci_PlxRegisterRead(&bad, 0x30, &s));
  EXPECT_EQ(ApiInvalidDeviceInfo, s);
  EXPECT_EQ(ApiNullParam, ZPlxAPI::PlxPci_PciRegisterWriteFast(&bad, 0x48, 7));

  uint8_t major, minor, rev;
  EXPECT_EQ(ApiSuccess, ZPlxAPI::PlxPci_DriverVersion(&pci, &major, &minor, &rev));
  EXPECT_EQ(2, major);
  EXPECT_EQ(1, minor);
  EXPECT_EQ(0, rev);
  EXPECT_EQ(ApiNullParam, ZPlxAPI::PlxPci_DriverVersion(&pci, nullptr, &minor, &rev));
  EXPECT_EQ(ApiSuccess, ZPlxAPI::PlxPci_ApiVersion(&major, &minor, &rev));
  EXPECT_EQ(2, major);
  EXPECT_EQ(ApiSuccess, ZPlxAPI::PlxPci_DeviceReset(&pci));
  EXPECT_EQ("ok 1", emu.Core().Control("resets zpci9030_0"));

  // Address register, then data words through DSP A's window (2).
  uint8_t address[2] = {0x40, 0x08};
  // The address goes high byte first: 0x40, 0x08 selects data address 0x4008.
  ASSERT_EQ(ApiSuccess, ZPlxAPI::PlxPci_PciBarSpaceWrite(&pci, 2, zemu::kAddressRegister, address, 2, BitSize16, 0));
  uint8_t words[6] = {0x11, 0x22, 0x33, 0x44, 0x55, 0x66};
  ASSERT_EQ(ApiSuccess, ZPlxAPI::PlxPci_PciBarSpaceWrite(&pci, 2, 0, words, 6, BitSize32, 0));
  // Words also go high byte first, and each one advances the address: 0x1122 lands at 0x4008,
  // 0x3344 at 0x4009 and 0x5566 at 0x400A.
  EXPECT_EQ(0x3344u, emu.Core().ReadDspWord(0, 0, true, 0x4009));
  // The write left the address at 0x400B, so it is set back before the read.
  ASSERT_EQ(ApiSuccess, ZPlxAPI::PlxPci_PciBarSpaceWrite(&pci, 2, zemu::kAddressRegister, address, 2, BitSize16, 0));
  uint8_t back[6] = {};
  ASSERT_EQ(ApiSuccess, ZPlxAPI::PlxPci_PciBarSpaceRead(&pci, 2, 0, back, 6, BitSize32, 0));
  EXPECT_EQ(0, memcmp(words, back, 6));
  EXPECT_EQ(ApiNullParam, ZPlxAPI::PlxPci_PciBarSpaceRead(&pci, 2, 0, nullptr, 6, BitSize32, 0));
  EXPECT_EQ(ApiNullParam, ZPlxAPI::PlxPci_PciBarSpaceRead(&pci, 2, 0, back, 0, BitSize32, 0));
  EXPECT_EQ(ApiFailed, ZPlxAPI::PlxPci_PciBarSpaceRead(&pci, 4, 0, back, 2, BitSize32, 0));
  std::vector<uint8_t> huge(70000);
  EXPECT_EQ(ApiFailed, ZPlxAPI::PlxPci_PciBarSpaceWrite(&pci, 2, 0, huge.data(), huge.size(), BitSize32, 0));

  // DMA on the PEX 8311 board: mode word of the bridge's properties.
  PLX_DMA_PROP prop = {};
  prop.Width = 1;
  prop.WaitStates = 6;
  // Width 1 gives bit 0 and the 6 wait states, shifted left by 2, give 0x18, together 0x19;
  // 0x20000 is present although no field here asks for it. Bit5 and Bit21 then add 0x20 and
  // 0x200000.
  EXPECT_EQ(0x00020019u, ZPlxAPI::DmaModeWord(&prop));
  prop.Bit5 = prop.Bit21 = 1;
  EXPECT_EQ(0x00220039u, ZPlxAPI::DmaModeWord(&prop));
  // Cleared because the same properties open the channel below.
  prop.Bit5 = prop.Bit21 = 0;
  EXPECT_EQ(ApiFailed, ZPlxAPI::PlxPci_DmaChannelClose(&pex, 1));
  ASSERT_EQ(ApiSuccess, ZPlxAPI::PlxPci_DmaChannelOpen(&pex, 1, &prop));
  emu.Core().WriteDspWord(1, 1, true, 0x4000, 0xCAFE);
  // DSP B of this board is behind window 1. The DMA parameters select only the window; where the
  // words land inside the DSP comes from the address set here, 0x4008.
  ASSERT_EQ(ApiSuccess, ZPlxAPI::PlxPci_PciBarSpaceWrite(&pex, 1, zemu::kAddressRegister, address, 2, BitSize16, 0));
  uint8_t dma[4] = {0xFE, 0xED, 0xFA, 0xCE};
  // DSP B's data window lies at board-local 0x20000 (bridge register 0).
  PLX_DMA_PARAMS params = {reinterpret_cast<uintptr_t>(dma), 0x20000, 4, 0};
  ASSERT_EQ(ApiSuccess, ZPlxAPI::PlxPci_DmaTransferUserBuffer(&pex, 1, &params, 1000));
  EXPECT_EQ(0xFEEDu, emu.Core().ReadDspWord(1, 1, true, 0x4008));
  // The transfer advanced the address by two words, to 0x400A, so it is set back for the read.
  ASSERT_EQ(ApiSuccess, ZPlxAPI::PlxPci_PciBarSpaceWrite(&pex, 1, zemu::kAddressRegister, address, 2, BitSize16, 0));
  uint8_t got[4] = {};
  params = {reinterpret_cast<uintptr_t>(got), 0x20000, 4, 1};
  ASSERT_EQ(ApiSuccess, ZPlxAPI::PlxPci_DmaTransferUserBuffer(&pex, 1, &params, 1000));
  EXPECT_EQ(0, memcmp(dma, got, 4));
  // With no transfer under way a resume is expected to answer ApiDmaDone; the conditional turns
  // that one status into ApiSuccess and any other into ApiFailed.
  EXPECT_EQ(ApiSuccess, ZPlxAPI::PlxPci_DmaControl(&pex, 1, DmaResume) == ApiDmaDone ? ApiSuccess : ApiFailed);
  EXPECT_EQ(ApiFailed, ZPlxAPI::PlxPci_DmaControl(&pex, 1, static_cast<PLX_DMA_COMMAND>(3)));
  // The channel is open and the call still fails, but with another status than the 9030 board's
  // ApiUnsupportedFunction.
  EXPECT_EQ(ApiFailed, ZPlxAPI::PlxPci_DmaStatus(&pex, 1));
  EXPECT_EQ(ApiSuccess, ZPlxAPI::PlxPci_DmaChannelClose(&pex, 1));

  // Operations that do not reach the driver.
  EXPECT_EQ(ApiFailed, ZPlxAPI::PlxPci_EepromWriteByOffset(&pci, 0, 0));
  // The last argument is null too, but the invalid object is what gets reported.
  EXPECT_EQ(ApiInvalidDeviceInfo, ZPlxAPI::PlxPci_PciBarMap(&bad, 0, nullptr));
  EXPECT_EQ(ApiNullParam, ZPlxAPI::PlxPci_IoPortRead(&pci, 0, nullptr, 4, BitSize8));
  EXPECT_EQ(ApiFailed, ZPlxAPI::PlxPci_IoPortWrite(&pci, 0, back, 4, BitSize8));
  EXPECT_EQ(0xFFFFFFFFu, ZPlxAPI::PlxPci_PlxMappedRegisterRead(&pci, 0, nullptr));
  EXPECT_EQ(ApiUnsupportedFunction, ZPlxAPI::PlxPci_VpdRead(&pci, 0));
  EXPECT_EQ(ApiUnsupportedFunction, ZPlxAPI::PlxPci_PerformanceGetStatistics());
}

TEST(PlxOperations, InterruptsNotificationsAndWaits) {
  Emulator emu(Board("zpci9030 0", 1, 1) + Board("zpex8311 0", 1, 2, "chip = 8311\n"));
  PLX_DEVICE_OBJECT o = Open(0), pex = Open(1);
  PLX_INTERRUPT sources = {};
  PLX_NOTIFY_OBJECT notify = {};
  // An empty source set leaves no event to choose, so the registration fails.
  EXPECT_EQ(ApiFailed, ZPlxAPI::PlxPci_NotificationRegisterFor(&o, &sources, &notify));
  // One code comes out however many sources are set. By position the fifth field wins with 2, then
  // the first with 0, the second with 1, the third with 3 and the fourth with 4; so {0, 1, 1, 0,
  // 0, 0} gives 1.
  struct Choice {
    PLX_INTERRUPT sources;
    uint32_t code;
  } choices[] = {{{1, 1, 1, 1, 1, 0}, 2}, {{1, 1, 0, 0, 0, 0}, 0}, {{0, 1, 1, 0, 0, 0}, 1},
                 {{0, 0, 1, 1, 0, 0}, 3}, {{0, 0, 0, 1, 0, 0}, 4}};
  for (Choice& c : choices) {
    ASSERT_EQ(ApiSuccess, ZPlxAPI::PlxPci_NotificationRegisterFor(&o, &c.sources, &notify));
    EXPECT_EQ(c.code, notify.EventCode);
  }
  EXPECT_EQ(ApiNullParam, ZPlxAPI::PlxPci_InterruptEnable(&o, nullptr));
  EXPECT_EQ(ApiSuccess, ZPlxAPI::PlxPci_InterruptEnable(&o, &sources));

  // Time-out, then an event raised while waiting without a limit.
  notify.EventCode = 1;
  EXPECT_EQ(ApiWaitTimeout, ZPlxAPI::PlxPci_NotificationWait(&o, &notify, 20));
  // The pause lets the wait below begin first. The event raised is number 1, the same as the code
  // waited for.
  std::thread raiser([&] {
    usleep(30000);
    EXPECT_EQ("ok", emu.Core().Control("irq zpci9030_0 1"));
  });
  EXPECT_EQ(ApiSuccess, ZPlxAPI::PlxPci_NotificationWait(&o, &notify, 0xFFFFFFFFFFFFFFFFull));
  raiser.join();

  // A cancel from another thread ends the wait.
  std::atomic<bool> waiting(true);
  // The cancel is repeated because one sent before the wait has begun has nothing to end. The flag
  // is cleared only after the wait has returned, which lets this thread finish and be joined.
  std::thread canceller([&] {
    while (waiting) {
      EXPECT_EQ(ApiSuccess, ZPlxAPI::PlxPci_NotificationCancel(&o, &notify));
      usleep(5000);
    }
  });
  // A limit of 0 does not poll: the wait lasts until the cancel and ends in ApiFailed, not
  // ApiWaitTimeout.
  EXPECT_EQ(ApiFailed, ZPlxAPI::PlxPci_NotificationWait(&o, &notify, 0));
  waiting = false;
  canceller.join();
  EXPECT_EQ(ApiNullParam, ZPlxAPI::PlxPci_NotificationWait(&o, nullptr, 0));

  // Status bits by board kind.
  emu.Core().RaiseInterrupt(0, zemu::kLocal1);
  emu.Core().RaiseInterrupt(0, zemu::kExtra);
  PLX_INTERRUPT st;
  ASSERT_EQ(ApiSuccess, ZPlxAPI::PlxPci_NotificationStatus(&o, &notify, &st));
  // PciMain is set without having been raised. It reflects whether the board's interrupts are
  // enabled, as the disable below clears it even with an empty source set.
  EXPECT_TRUE(st.LocalToPci1 && st.Extra && st.PciMain && !st.LocalToPci2 && !st.DmaChannel0);
  EXPECT_EQ(ApiSuccess, ZPlxAPI::PlxPci_InterruptDisable(&o, &sources));
  ASSERT_EQ(ApiSuccess, ZPlxAPI::PlxPci_NotificationStatus(&o, &notify, &st));
  EXPECT_FALSE(st.PciMain);
  emu.Core().RaiseInterrupt(1, zemu::kDma1);
  ASSERT_EQ(ApiSuccess, ZPlxAPI::PlxPci_NotificationStatus(&pex, &notify, &st));
  EXPECT_TRUE(st.DmaChannel1 && !st.DmaChannel0 && !st.LocalToPci1);
  EXPECT_EQ(ApiNullParam, ZPlxAPI::PlxPci_NotificationStatus(&pex, &notify, nullptr));
}

// Both sides accept only root or their own user.
// Through the shared windows the port moves plain data itself; what has
// side effects (program memory, injected faults, doorbells) still reaches
// the emulator, and a DMA transfer still latches its channel.
TEST(PlxOperations, SharedWindowsCarryPlainTransfers) {
  // DSP A is type 1 and DSP B type 0. Preloading has DSP A's firmware running from the start,
  // which the handshake further down needs.
  Emulator emu(Board("zpci9030 0", 1, 1, "dsps = 1 0\npreloaded = yes\n") +
               Board("zpex8311 0", 1, 2, "chip = 8311\ndevice = 0x86E1\n"));
  PLX_DEVICE_OBJECT pci = Open(0), pex = Open(1);
  // Yields "ok" and the number of requests the emulator has served for the node. The same text
  // before and after an access means that the port handled it alone.
  auto requests = [&](const char* node) { return emu.Core().Control(std::string("requests ") + node); };
  // Splits the address high byte first, so 0x6010 goes out as 60 10. An ASSERT in here ends this
  // function only, not the test.
  auto setAddress = [](PLX_DEVICE_OBJECT* o, uint8_t window, uint16_t a) {
    uint8_t bytes[2] = {uint8_t(a >> 8), uint8_t(a)};
    ASSERT_EQ(ApiSuccess, ZPlxAPI::PlxPci_PciBarSpaceWrite(o, window, zemu::kAddressRegister, bytes, 2, BitSize16, 0));
  };
  // Taken after the opens, so their own requests stay out of the comparison.
  const std::string quiet = requests("zpci9030_0");
  // DSP B has 8K words: 0x6010 is 0x4010.
  setAddress(&pci, 3, 0x6010);
  uint8_t words[4] = {0x12, 0x34, 0x56, 0x78};
  ASSERT_EQ(ApiSuccess, ZPlxAPI::PlxPci_PciBarSpaceWrite(&pci, 3, 0, words, 4, BitSize32, 0));
  EXPECT_EQ(0x1234u, emu.Core().ReadDspWord(0, 1, true, 0x4010));
  EXPECT_EQ(0x5678u, emu.Core().ReadDspWord(0, 1, true, 0x4011));
  uint8_t at[2] = {};
  ASSERT_EQ(ApiSuccess, ZPlxAPI::PlxPci_PciBarSpaceRead(&pci, 3, zemu::kAddressRegister, at, 2, BitSize16, 0));
  EXPECT_EQ(0x60, at[0]);
  // Two words on from 0x6010 is 0x6012: the register keeps the address as it was set and does not
  // fold it to 0x4012.
  EXPECT_EQ(0x12, at[1]);
  // The window already stands at 0x6012, which is this word, so the read below needs no new
  // address.
  emu.Core().WriteDspWord(0, 1, true, 0x4012, 0xA55A);
  uint8_t back[2] = {};
  ASSERT_EQ(ApiSuccess, ZPlxAPI::PlxPci_PciBarSpaceRead(&pci, 3, 0, back, 2, BitSize32, 0));
  EXPECT_EQ(0xA5, back[0]);
  EXPECT_EQ(0x5A, back[1]);
  EXPECT_EQ(quiet, requests("zpci9030_0"));

  // An injected fault is read through the emulator.
  ASSERT_EQ("ok", emu.Core().Control("fault zpci9030_0 1 d 0x4013 0x00FF"));
  // The previous read moved the window on to this word. The fault turns the stored 0x1200 into
  // 0x12FF.
  emu.Core().WriteDspWord(0, 1, true, 0x4013, 0x1200);
  ASSERT_EQ(ApiSuccess, ZPlxAPI::PlxPci_PciBarSpaceRead(&pci, 3, 0, back, 2, BitSize32, 0));
  EXPECT_EQ(0x12, back[0]);
  EXPECT_EQ(0xFF, back[1]);
  // Program memory too: its address, then the two units of a word.
  setAddress(&pci, 3, 0x0020);
  // A 24-bit program word travels as two 16-bit units: 0x1800 carries its upper 16 bits and the
  // low byte of 0x0007 its last 8, which gives 0x180007.
  uint8_t program[4] = {0x18, 0x00, 0x00, 0x07};
  ASSERT_EQ(ApiSuccess, ZPlxAPI::PlxPci_PciBarSpaceWrite(&pci, 3, 0, program, 4, BitSize32, 0));
  EXPECT_EQ(0x180007u, emu.Core().ReadDspWord(0, 1, false, 0x20));
  // Three requests were added: the faulted read, the program address and the program write.
  // substr(3) drops the "ok " before the number.
  EXPECT_EQ("ok " + std::to_string(std::stoul(quiet.substr(3)) + 3), requests("zpci9030_0"));

  // The handshake of DSP A's running firmware is a doorbell: the firmware
  // answers the host's test with a ready block, which the port then reads.
  setAddress(&pci, 2, zemu::kDataBase + zemu::kMailboxOffset);
  uint8_t zero[2] = {0, 0};
  ASSERT_EQ(ApiSuccess, ZPlxAPI::PlxPci_PciBarSpaceWrite(&pci, 2, 0, zero, 2, BitSize16, 0));
  // The one-word write moved the address past the mailbox word, so it is set back before the
  // answer is read.
  setAddress(&pci, 2, zemu::kDataBase + zemu::kMailboxOffset);
  ASSERT_EQ(ApiSuccess, ZPlxAPI::PlxPci_PciBarSpaceRead(&pci, 2, 0, back, 2, BitSize16, 0));
  EXPECT_EQ(0xFF, back[0]);

  // DMA to DSP A of the PEX 8311 board, served by the port, latches
  // channel 0; a wait in progress for it hears of the latch.
  PLX_DMA_PROP prop = {};
  ASSERT_EQ(ApiSuccess, ZPlxAPI::PlxPci_DmaChannelOpen(&pex, 0, &prop));
  // Taken after the channel was opened, so that only the address and the transfer are measured.
  const std::string before = requests("zpex8311_0");
  setAddress(&pex, 0, 0x4100);
  uint8_t dma[4] = {0xFE, 0xED, 0xFA, 0xCE};
  PLX_DMA_PARAMS params = {reinterpret_cast<uintptr_t>(dma), 0, 4, 0};
  ASSERT_EQ(ApiSuccess, ZPlxAPI::PlxPci_DmaTransferUserBuffer(&pex, 0, &params, 1000));
  EXPECT_EQ(0xFACEu, emu.Core().ReadDspWord(1, 0, true, 0x4101));
  EXPECT_EQ(before, requests("zpex8311_0"));
  PLX_INTERRUPT st;
  // Code 3 stands for DMA channel 0, the third source of the registration table.
  PLX_NOTIFY_OBJECT notify = {3};
  ASSERT_EQ(ApiSuccess, ZPlxAPI::PlxPci_NotificationStatus(&pex, &notify, &st));
  EXPECT_TRUE(st.DmaChannel0 && !st.DmaChannel1);
  EXPECT_EQ(ApiSuccess, ZPlxAPI::PlxPci_NotificationWait(&pex, &notify, 1000));  // takes that latch
  std::atomic<int> waited(-1);
  // With a limit of 0 this blocks until an event comes. The loop below holds the transfer back
  // until the emulator counts the wait, so the latch has to wake a wait in progress.
  std::thread waiter([&] { waited = ZPlxAPI::PlxPci_NotificationWait(&pex, &notify, 0); });
  while (emu.Core().Control("waits zpex8311_0") != "ok 1") std::this_thread::yield();
  // The address is not set again, so the data go on to 0x4102; only the latch matters here.
  ASSERT_EQ(ApiSuccess, ZPlxAPI::PlxPci_DmaTransferUserBuffer(&pex, 0, &params, 1000));
  waiter.join();
  EXPECT_EQ(ApiSuccess, waited.load());
}

// The port maps an emulator's windows only when the memfd is owner-only,
// sealed against shrinking and of the size the layout gives; otherwise
// every access stays a request. A stand-in emulator hands one of each.
TEST(DriverPortCredentials, SharedWindowsOnlyWhenOwnerOnlyAndSealed) {
  struct Case {
    const char* name;
    mode_t mode;
    bool sealed;
    size_t extra;
    bool mapped;
  } cases[] = {{"owner only, sealed", 0600, true, 0, true},
               {"group readable", 0640, true, 0, false},
               {"not sealed", 0600, false, 0, false},
               {"larger than the layout", 0600, true, 4096, false}};
  const std::string path = RootPath("/dev/tarvo/zpci9030_7");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The memory: a board's windows with one DSP, its window 2 direct.
    zemu::SharedWindows model(1);
    // DSP 0 is tied to window 2, marked direct and given data address 0x4000, so a read of that
    // window can be answered from the memory alone.
    model.Window(0).Store(2);
    model.Flags().Store(zemu::shm::kDirect);
    model.Address(0).Store(0x4000);
    // A separate memfd lets each case choose mode, seals and size; the model supplies only the
    // contents.
    int mem = memfd_create("windows", MFD_CLOEXEC | MFD_ALLOW_SEALING);
    ASSERT_GE(mem, 0);
    std::vector<uint8_t> image(model.Size());
    ASSERT_EQ(static_cast<ssize_t>(image.size()), pread(model.Fd(), image.data(), image.size(), 0));
    image.resize(image.size() + c.extra);
    ASSERT_EQ(static_cast<ssize_t>(image.size()), pwrite(mem, image.data(), image.size(), 0));
    ASSERT_EQ(0, fchmod(mem, c.mode));
    // Sealing comes after the write, because the write grows the empty file and F_SEAL_GROW would
    // refuse that.
    if (c.sealed) {
      ASSERT_EQ(0, fcntl(mem, F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW));
    }
    // A node that answers the map request with it and counts the reads.
    unlink(path.c_str());
    // SOCK_SEQPACKET keeps message boundaries, so one recv below returns one request.
    int listener = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    sockaddr_un addr = {};
    addr.sun_family = AF_UNIX;
    snprintf(addr.sun_path, sizeof(addr.sun_path), "%s", path.c_str());
    ASSERT_EQ(0, bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)));
    // Listening before the port opens the node lets its connection queue until the thread accepts
    // it.
    ASSERT_EQ(0, listen(listener, 1));
    std::atomic<int> reads(0);
    // Serves a single client and ends when recv returns 0 because that client has closed.
    std::thread node([&] {
      int peer = accept(listener, nullptr, nullptr);
      std::vector<uint8_t> buf(zemu::kMaxMessage);
      ssize_t n;
      while ((n = recv(peer, buf.data(), buf.size(), 0)) > 0) {
        zemu::Request q;
        zemu::Reply r;
        if (!zemu::DecodeRequest(buf.data(), static_cast<size_t>(n), &q)) break;
        int pass = -1;
        if (q.code == zemu::kMapRequest) {
          r.wordCount = 1;
          // The size reported is the memfd's real one, extra bytes included, so in the last case
          // only the comparison with the layout can refuse it.
          r.words[0] = image.size();
          pass = mem;
        } else if (q.code == 0x7701) {
          ++reads;
          r.data.assign(q.words[3], 0);
        }
        std::vector<uint8_t> out = zemu::EncodeReply(r);
        iovec iov = {out.data(), out.size()};
        msghdr m = {};
        m.msg_iov = &iov;
        m.msg_iovlen = 1;
        // Declared outside the if because sendmsg still reads it afterwards.
        char control[CMSG_SPACE(sizeof(int))] = {};
        if (pass >= 0) {
          m.msg_control = control;
          m.msg_controllen = sizeof(control);
          cmsghdr* h = CMSG_FIRSTHDR(&m);
          h->cmsg_level = SOL_SOCKET;
          h->cmsg_type = SCM_RIGHTS;
          h->cmsg_len = CMSG_LEN(sizeof(int));
          memcpy(CMSG_DATA(h), &pass, sizeof(int));
        }
        // MSG_NOSIGNAL keeps a departed client from ending the test process with SIGPIPE.
        sendmsg(peer, &m, MSG_NOSIGNAL);
      }
      close(peer);
    });
    int fd = ZDriverPort::Open(path.c_str());
    ASSERT_GE(fd, 0);
    uint8_t two[2] = {};
    uint64_t rec[6] = {reinterpret_cast<uintptr_t>(two), 0, 2, 2, 2, 0};
    EXPECT_EQ(0, ZDriverPort::Ioctl(fd, 0x7701, rec, 6));
    // A mapped window answers from memory and the node sees no read; otherwise the one read
    // arrives as a request.
    EXPECT_EQ(c.mapped ? 0 : 1, reads.load());
    // Must come before the join, as the node thread leaves its loop only when the connection
    // closes.
    ZDriverPort::Close(fd);
    node.join();
    close(listener);
    close(mem);
  }
}

TEST(DriverPortCredentials, ServerRefusesAnotherUser) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to run a peer as another user";
  Emulator emu(Board("zpci9030 0", 1, 1));
  std::string path = RootPath("/dev/tarvo/zpci9030_0");
  // File permissions are opened all the way down, so that a refusal can only come from the
  // server's check of the peer.
  chmod(path.c_str(), 0666);
  chmod(RootPath("/dev/tarvo").c_str(), 0755);
  chmod(RootPath("/dev").c_str(), 0755);
  chmod(tarvo_test::Root().c_str(), 0755);
  // The child reports through its exit status: 3 when it could not change user, 4 when the open
  // failed, 5 when the request was answered and 0 when it was refused. _exit keeps it from running
  // the parent's cleanup.
  pid_t pid = fork();
  if (pid == 0) {
    // The group goes first, since after setuid the process may no longer change it.
    if (setgid(65534) != 0 || setuid(65534) != 0) _exit(3);
    int fd = ZDriverPort::Open(path.c_str());
    if (fd < 0) _exit(4);
    uint64_t word = 0;
    // The server hung up: the request fails.
    _exit(ZDriverPort::Ioctl(fd, 0x7768, &word, 1) == -1 ? 0 : 5);
  }
  int status = 0;
  ASSERT_EQ(pid, waitpid(pid, &status, 0));
  ASSERT_TRUE(WIFEXITED(status));
  if (WEXITSTATUS(status) == 3) GTEST_SKIP() << "cannot change user here";
  EXPECT_EQ(0, WEXITSTATUS(status));
  // The own user is served.
  int fd = ZDriverPort::Open(path.c_str());
  ASSERT_GE(fd, 0);
  uint64_t word = 0;
  // The same request succeeds for the own user and returns the chip type, so the refusal above was
  // due to the user.
  EXPECT_EQ(0, ZDriverPort::Ioctl(fd, 0x7768, &word, 1));
  EXPECT_EQ(0x9030u, word);
  ZDriverPort::Close(fd);
}

TEST(DriverPortCredentials, ClientRefusesAServerOfAnotherUser) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to run a server as another user";
  std::string dir = RootPath("/dev/tarvo");
  chmod(tarvo_test::Root().c_str(), 0755);
  chmod(RootPath("/dev").c_str(), 0755);
  // The other user has to create its socket in this directory.
  chmod(dir.c_str(), 0777);
  // Carries one byte from the child: r once its node is bound, x when it could not change user.
  int ready[2];
  ASSERT_EQ(0, pipe(ready));
  pid_t pid = fork();
  if (pid == 0) {
    close(ready[0]);
    if (setgid(65534) != 0 || setuid(65534) != 0) {
      ssize_t n = write(ready[1], "x", 1);
      (void)n;
      _exit(3);
    }
    zemu::Config config;
    std::string error;
    zemu::ParseConfig(Board("zpci9030 0", 1, 1), &config, &error);
    zemu::Core core(config);
    zemu::Server server(&core);
    if (!server.Bind(&error)) _exit(4);
    chmod(zemu::NodePath(0, 0).c_str(), 0666);
    // Sent only after the bind and chmod, so the parent does not try a node that is not there yet.
    ssize_t n = write(ready[1], "r", 1);
    (void)n;
    server.Run();
    _exit(0);
  }
  // With its own write end closed, the parent's read returns 0 if the child exits without a byte,
  // instead of blocking.
  close(ready[1]);
  char c = 0;
  ASSERT_EQ(1, read(ready[0], &c, 1));
  close(ready[0]);
  if (c != 'r') {
    waitpid(pid, nullptr, 0);
    GTEST_SKIP() << "cannot change user here";
  }
  errno = 0;
  // The node's mode lets anyone connect, so EACCES comes from the port's check of who runs the
  // server.
  EXPECT_EQ(-1, ZDriverPort::Open(RootPath("/dev/tarvo/zpci9030_0").c_str()));
  EXPECT_EQ(EACCES, errno);
  // Drops any earlier table so that the find has to try the node again.
  ZPlxAPI::Reset();
  Find(0, ApiFailed);  // the node did not open
  // The child stays in its serving loop, so it is killed and then reaped.
  kill(pid, SIGKILL);
  waitpid(pid, nullptr, 0);
}
