// The emulator core through its direct port: configuration, EEPROM words,
// registers, the DSP port, interrupts, DMA and the control commands.
#include <errno.h>
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <thread>

#include "ZEmuConfig.h"
#include "ZEmuCore.h"
#include "ZEmuEeprom.h"
#include "ZEmuProtocol.h"

using namespace zemu;

namespace {

// Returns a value, so it can only use EXPECT: a failed parse is reported and the test goes on with
// whatever was filled in.
Config Parse(const std::string& text) {
  Config c;
  std::string error;
  EXPECT_TRUE(ParseConfig(text, &c, &error)) << error;
  return c;
}

// Boards are numbered in the order of their sections: the 9030 is board 0 and the 8311, although
// its node is 3, is board 1. The two DSPs of board 0 differ in chip type (1 and 0), which the
// aliasing check relies on.
const char kTwoChips[] =
    "[board]\nnode = zpci9030 0\nchip = 9030\ndsps = 1 0\nregister = 0x30 0x18\n"
    "[board]\nnode = zpex8311 3\nchip = 8311\ndevice = 0x86E1\nbus = 4\nslot = 9\n";

// The word count is the length of the list, so a test can send too few words just by listing
// fewer.
Request Req(uint32_t code, std::initializer_list<uint64_t> words, std::vector<uint8_t> data = {}) {
  Request r;
  r.code = code;
  for (uint64_t w : words) r.words[r.wordCount++] = w;
  r.data = data;
  return r;
}

// Sets a DSP's address register through its window.
void SetAddress(Core& core, int board, uint64_t window, uint16_t address) {
  // The address goes high byte first, so 0x4010 is sent as 0x40, 0x10. The words that matter here
  // are the window, the byte count 2, the access type 1 and the offset of the address register. A
  // failed ASSERT leaves only this helper, not the test that called it.
  Reply r = core.Handle(board, Req(0x7702, {0, 0, window, 2, 1, kAddressRegister},
                                   {uint8_t(address >> 8), uint8_t(address)}));
  ASSERT_EQ(0, r.result);
}

}  // namespace

TEST(EmuConfig, ParsesBoardsAndRejectsBadLines) {
  // Numbers are given in decimal and in hex on purpose: slot 0x1f must come out as 31.
  Config c = Parse(
      "# comment\n[board]\nnode = zpex8311 7\nbus = 3\nslot = 0x1f\nserial = 65535\n"
      "channels = 30 0 30\nregister = 0x18 0x4000\npci_register = 0x48 1\ndsps = 0\n"
      "checksum = bad\nrecord = legacy\neeprom_fails = yes\nrefuse_identify = no\n");
  ASSERT_EQ(1u, c.boards.size());
  const BoardConfig& b = c.boards[0];
  EXPECT_EQ(kFamily8311, b.family);
  EXPECT_EQ(7, b.node);
  EXPECT_EQ(31, b.slot);
  EXPECT_EQ(65535, b.serial);
  EXPECT_EQ(30, b.channels[2]);
  // Only three channel counts were given; the entries after them stay 0.
  EXPECT_EQ(0, b.channels[3]);
  EXPECT_EQ(0x4000u, b.registers.at(0x18));
  EXPECT_EQ(1u, b.pciRegisters.at(0x48));
  EXPECT_EQ(std::vector<int>{0}, b.dsps);
  EXPECT_TRUE(b.badChecksum && b.legacyRecord && b.eepromFails && !b.refuseIdentify);

  // A text without any section is valid and means no boards.
  EXPECT_TRUE(Parse("").boards.empty());

  // Faults seen in a single line are reported with that line's number. Those that need the
  // finished configuration, such as a pair naming a board of the wrong type or a node used twice,
  // are reported without one.
  struct Bad {
    const char* text;
    const char* error;
  } bad[] = {
      {"node = zpci9030 0\n", "line 1: key outside a [board] section"},
      {"[board]\nnode = zpci9030 20\n", "line 2: node must be"},
      {"[board]\nserial = 65536\n", "line 2: bad value for serial"},
      {"[board]\nserial = -1\n", "line 2: bad value for serial"},
      {"[board]\nchip = 9054\n", "line 2: chip must be"},
      {"[board]\nregister = 0x31 1\n", "line 2: register takes"},
      {"[board]\nchannels = 1 2 3 4 5 6 7 8 9\n", "line 2: channels takes"},
      {"[board]\nwhat = 1\n", "line 2: unknown key what"},
      {"[boards]\n", "line 1: unknown section"},
      {"[board]\nserial 5\n", "line 2: expected key = value"},
      {"[board]\nnode = zpci9030 1\n[board]\nnode = zpci9030 1\n", "node zpci9030_1 configured twice"},
      {"[analog]\npair = 0:1\n", "line 2: pair wants"},
      {"[analog]\npair = 0:1 1:x\n", "line 2: pair wants"},
      {"[analog]\nwire = 0:1 1:2\n", "line 2: unknown key wire"},
      {"[board]\ntype = 9\nchannels = 15\n[analog]\npair = 0:0 0:1\n", "pair: board 0 is not an FXO board"},
      {"[board]\ntype = 1\nchannels = 4\n[analog]\ndialtone = 0 250\n", "line 5: dialtone wants B TONE"},
      {"[board]\ntype = 1\nchannels = 4\n[analog]\nunknown = x continuous\n", "line 5: unknown wants B TONE"},
      {"[board]\ntype = 1\nchannels = 4\n[analog]\nnumber = 0 1000\n", "line 5: number wants B NUMBER"},
      {"[board]\ntype = 1\nchannels = 4\n[analog]\npolarity = 0 hangup\n", "line 5: polarity wants B answer|clearing"},
      {"[board]\ntype = 10\nchannels = 15\n[analog]\npolarity = 0 answer\n", "polarity: board 0 is not an FXO board"},
      {"[board]\ntype = 1\nchannels = 4\n[analog]\nnumber = 0 1000 ring 1,1\n", "line 5: number wants B NUMBER"},
      {"[board]\ntype = 1\nchannels = 4\n[analog]\nnumber = 0 1000 700000,1\n", "line 5: number wants B NUMBER"},
      {"[board]\ntype = 10\nchannels = 15\n[analog]\nnumber = 0 1000 busy\n", "number: board 0 is not an FXO board"},
      {"[board]\ntype = 1\nchannels = 4\n[analog]\ndialtone = 1 silence\n", "dialtone: board 1 is not an FXO board"},
      {"[board]\ntype = 1\nchannels = 4\n[analog]\npair = 0:0 1:1\n", "pair: board 1 is not an FXS board"},
      {"[board]\ntype = 1\nchannels = 4\n[board]\nnode = zpci9030 1\ntype = 10\nchannels = 15\n[analog]\npair = 0:4 1:0\n",
       "pair: no such channel or line"},
      {"[board]\ntype = 1\nchannels = 4\n[board]\nnode = zpci9030 1\ntype = 10\nchannels = 15\n[analog]\npair = 0:3 1:15\n",
       "pair: no such channel or line"},
  };
  for (const Bad& b : bad) {
    Config c2;
    std::string error;
    EXPECT_FALSE(ParseConfig(b.text, &c2, &error)) << b.text;
    // Position 0 means the message must start with the expected text; what follows it is free to
    // change.
    EXPECT_EQ(0u, error.find(b.error)) << b.text << " -> " << error;
  }
}

TEST(EmuEeprom, WordsUndoTheHostsByteOrder) {
  // The host stores EEPROM word 0xAABBCCDD as 0xBB, 0xAA, 0xDD, 0xCC.
  std::vector<uint8_t> image = {0xBB, 0xAA, 0xDD, 0xCC};
  // Each 16-bit half is stored low byte first, with the high half in front: 0xBB, 0xAA gives
  // 0xAABB and 0xDD, 0xCC gives 0xCCDD.
  EXPECT_EQ(std::vector<uint32_t>{0xAABBCCDDu}, ImageToEepromWords(image));
  EXPECT_EQ(image, EepromWordsToImage({0xAABBCCDDu}));

  BoardConfig b;
  b.serial = 12345;
  b.year = 11;
  b.type = 3;
  b.subType = 5;
  b.recordVersion = 1;
  b.boardVersion = 2;
  std::vector<uint8_t> img = BuildIdImage(b);
  ASSERT_EQ(256u, img.size());
  // In order: record version 1, subtype 5, type 3, the serial 12345 (0x3039) low byte first, year
  // 11 and board version 2.
  const uint8_t expect[] = {0x01, 0x05, 0x03, 0x39, 0x30, 0x0B, 0x02};
  EXPECT_EQ(0, memcmp(expect, img.data() + kRecordOffset, sizeof(expect)));
  // The check sum is stored low byte first at bytes 147 to 150 of the image. The top byte is
  // widened before the shift so that it cannot run into the sign bit of an int.
  uint32_t stored = img[147] | (img[148] << 8) | (img[149] << 16) | (uint32_t(img[150]) << 24);
  EXPECT_EQ(RecordChecksum(img.data() + kRecordOffset), stored);
  b.badChecksum = true;
  std::vector<uint8_t> bad = BuildIdImage(b);
  // A bad check sum is the right one plus one, so it is certain to differ.
  EXPECT_EQ(stored + 1, bad[147] | (bad[148] << 8) | (bad[149] << 16) | (uint32_t(bad[150]) << 24));
  // A record of zero bytes sums to the seed.
  uint8_t zero[kRecordSize] = {};
  EXPECT_EQ(0xC0E9u, RecordChecksum(zero));
}

TEST(EmuCore, IdentificationRegistersAndEeprom) {
  Core core(Parse(kTwoChips));
  ASSERT_EQ(2, core.BoardCount());
  // The result is the board's index, not its node number, and -1 when no board has that family and
  // node.
  EXPECT_EQ(1, core.FindNode(kFamily8311, 3));
  EXPECT_EQ(-1, core.FindNode(kFamily8311, 0));
  // Code 0x7767 answers with the bus in the upper half and the slot in the lower: bus 4, slot 9
  // gives 0x40009. In the answer to 0x7769 the configured device 0x86E1 is the upper half.
  struct Row {
    int board;
    uint32_t code;
    uint64_t word;
  } rows[] = {
      {0, 0x7767, (1u << 16) | 0}, {0, 0x7768, 0x9030}, {0, 0x7769, 0x300110B5}, {0, 0x776A, 0x6000C0E9},
      {1, 0x7767, (4u << 16) | 9}, {1, 0x7768, 0x8311}, {1, 0x7769, 0x86E110B5}, {0, 0x7766, kDriverVersion},
  };
  for (const Row& r : rows) {
    Reply rep = core.Handle(r.board, Req(r.code, {0}));
    EXPECT_EQ(0, rep.result);
    ASSERT_EQ(1, rep.wordCount);
    EXPECT_EQ(r.word, rep.words[0]) << std::hex << r.code;
  }
  // Registers keep what is written; the configured value is read first.
  EXPECT_EQ(0x18u, core.Handle(0, Req(0x7703, {0x30, 0})).words[1]);
  EXPECT_EQ(0, core.Handle(0, Req(0x7704, {0x54, 0x800})).result);
  EXPECT_EQ(0x800u, core.Handle(0, Req(0x7703, {0x54, 0})).words[1]);
  EXPECT_EQ(0x300110B5u, core.Handle(0, Req(0x7705, {0, 0})).words[1]);
  // 0x31 is not a multiple of four; 0x1000 is, and is refused all the same.
  EXPECT_EQ(EINVAL, core.Handle(0, Req(0x7703, {0x31, 0})).error);
  EXPECT_EQ(EINVAL, core.Handle(0, Req(0x7703, {0x1000, 0})).error);
  // An unknown request code has an error of its own, ENOTTY, so a caller can tell it from bad
  // arguments.
  EXPECT_EQ(ENOTTY, core.Handle(0, Req(0x7799, {})).error);
  // EEPROM words, and offsets outside or unaligned refused.
  Reply w = core.Handle(0, Req(0x7734, {0, 0, 0, 0, 0, 0}));
  ASSERT_EQ(4u, w.data.size());
  // The sixth word is the byte offset. 256 is the first one past the 256-byte image, 6 is not a
  // multiple of four, and the last request has too few words to hold an offset.
  EXPECT_EQ(-1, core.Handle(0, Req(0x7734, {0, 0, 0, 0, 0, 256})).result);
  EXPECT_EQ(-1, core.Handle(0, Req(0x7734, {0, 0, 0, 0, 0, 6})).result);
  EXPECT_EQ(-1, core.Handle(0, Req(0x7734, {0})).result);
}

TEST(EmuCore, DspPortDataAndProgramMemory) {
  Core core(Parse(kTwoChips));
  // Data memory: bit 14 selects it; each 16-bit unit (high byte first) is a word.
  SetAddress(core, 0, 2, 0x4010);
  // On the 9030 board, window 2 leads to DSP 0 and window 3 to DSP 1. Four bytes make two words,
  // and the port steps on after each, so they land at 0x10 and 0x11.
  Reply w = core.Handle(0, Req(0x7702, {0, 0, 2, 4, 2, 0x100}, {0x12, 0x34, 0xAB, 0xCD}));
  ASSERT_EQ(0, w.result);
  EXPECT_EQ(0x1234u, core.ReadDspWord(0, 0, true, 0x10));
  EXPECT_EQ(0xABCDu, core.ReadDspWord(0, 0, true, 0x11));
  SetAddress(core, 0, 2, 0x4011);
  // Reads one word from 0x11, which moves the port on to 0x12; the address register check below
  // depends on this read.
  Reply r = core.Handle(0, Req(0x7701, {0, 0, 2, 2, 1, 0}));
  EXPECT_EQ((std::vector<uint8_t>{0xAB, 0xCD}), r.data);
  // The address register reads back where the port stands.
  EXPECT_EQ((std::vector<uint8_t>{0x40, 0x12}), core.Handle(0, Req(0x7701, {0, 0, 2, 2, 1, kAddressRegister})).data);

  // Program memory: two units per 24-bit word, bits 23-8 then bits 7-0.
  SetAddress(core, 0, 3, 0x0100);
  // The units 0x1234 and 0x0056 make the word 0x123456, so eight bytes fill two program words.
  ASSERT_EQ(0, core.Handle(0, Req(0x7702, {0, 0, 3, 8, 2, 0}, {0x12, 0x34, 0x00, 0x56, 0xAB, 0xCD, 0x00, 0xEF})).result);
  EXPECT_EQ(0x123456u, core.ReadDspWord(0, 1, false, 0x100));
  EXPECT_EQ(0xABCDEFu, core.ReadDspWord(0, 1, false, 0x101));
  // Starting at the second word shows that the address counts whole 24-bit words, not 16-bit
  // units.
  SetAddress(core, 0, 3, 0x0101);
  EXPECT_EQ((std::vector<uint8_t>{0xAB, 0xCD, 0x00, 0xEF}), core.Handle(0, Req(0x7701, {0, 0, 3, 4, 2, 0})).data);

  // DSP B of board 0 is chip type 0: 0x6000 aliases 0x4000.
  core.WriteDspWord(0, 1, true, 0x4000, 0x4321);
  EXPECT_EQ(0x4321u, core.ReadDspWord(0, 1, true, 0x6000));
  // DSP A has chip type 1 and no such alias, so its word at 0x6000 stays 0.
  core.WriteDspWord(0, 0, true, 0x4000, 0x1111);
  EXPECT_EQ(0u, core.ReadDspWord(0, 0, true, 0x6000));

  // Windows and offsets outside the layout are refused.
  struct Bad {
    int board;
    std::initializer_list<uint64_t> words;
    std::vector<uint8_t> data;
  } bad[] = {
      {0, {0, 0, 0, 2, 1, 0}, {}},                    // window 0 is no DSP on a 9030 board
      {1, {0, 0, 2, 2, 1, 0}, {}},                    // 8311 board has DSPs on 0 and 1
      {0, {0, 0, 2, 3, 1, 0}, {}},                    // odd count
      {0, {0, 0, 2, 2, 1, kDataWindowEnd - 1}, {}},   // leaves the window
      {0, {0, 0, 2, 4, 1, 0}, {1, 2}},                // data shorter than the count
      {0, {0, 0, 2, 2, 7, 0}, {}},                    // access type
  };
  for (const Bad& b : bad) {
    // A row without data is sent as a read (0x7701), a row with data as a write (0x7702).
    Request q = Req(b.data.empty() ? 0x7701 : 0x7702, b.words, b.data);
    EXPECT_EQ(-1, core.Handle(b.board, q).result);
  }
  // Window 1 does work on the 8311 board, so the refusal of window 2 above was about the window
  // number.
  EXPECT_EQ(0, core.Handle(1, Req(0x7701, {0, 0, 1, 2, 1, 0})).result);
}

// Runs fn on another thread once a request more than before reached
// board 0 (the wait just begun: a wait starts under the lock that counts it).
std::thread OnceWaiting(Core& core, unsigned long before, std::function<void()> fn) {
  // The thread holds core by reference, so the caller must join it before core goes away. It keeps
  // its own copies of the count and of fn.
  return std::thread([&core, before, fn] {
    while (core.Control("requests zpci9030_0") == "ok " + std::to_string(before)) std::this_thread::yield();
    fn();
  });
}

// Cuts off the leading "ok " of the answer, so "ok 12" becomes 12. Take the count before starting
// the wait, or the wait itself is already in it and the helper thread never sees a change.
unsigned long Requests(Core& core) { return std::stoul(core.Control("requests zpci9030_0").substr(3)); }

TEST(EmuCore, InterruptLatchesWaitsAndCancel) {
  Core core(Parse(kTwoChips));
  // Nothing latched: the wait ends at its time-out.
  EXPECT_EQ(1, core.Handle(0, Req(0x7708, {0, 10})).result);
  core.RaiseInterrupt(0, kLocal1);
  // Status shows the latch before a wait takes it.
  EXPECT_EQ(0, core.Handle(0, Req(0x7707, {0, 0})).result);
  // The status word shows bits 0 and 6, 0x41. Reading it leaves the latch alone, as the wait that
  // follows still gets its interrupt.
  EXPECT_EQ((1u << 0) | (1u << 6), core.Handle(0, Req(0x7707, {2, 0})).words[0]);
  // Result 0 means an interrupt was taken and 1 that time ran out. The first wait uses up the
  // latch, so the second one, for the same event, times out.
  EXPECT_EQ(0, core.Handle(0, Req(0x7708, {0, 10})).result);
  EXPECT_EQ(1, core.Handle(0, Req(0x7708, {0, 10})).result);
  // An interrupt raised during a wait without a limit ends it.
  std::thread raiser = OnceWaiting(core, Requests(core), [&] { EXPECT_EQ("ok", core.Control("irq zpci9030_0 1")); });
  // A time-out of 0 waits without a limit, so only the other thread's interrupt can end this call.
  EXPECT_EQ(0, core.Handle(0, Req(0x7708, {1, 0})).result);
  raiser.join();
  // A cancel ends the wait in progress only.
  EXPECT_EQ(0, core.Handle(0, Req(0x770E, {1})).result);
  // The cancel before this found no wait to end and is not remembered: the result is a time-out,
  // not -1.
  EXPECT_EQ(1, core.Handle(0, Req(0x7708, {1, 10})).result);
  std::thread canceller =
      OnceWaiting(core, Requests(core), [&] { EXPECT_EQ(0, core.Handle(0, Req(0x770E, {1})).result); });
  Reply c = core.Handle(0, Req(0x7708, {1, 0}));
  canceller.join();
  EXPECT_EQ(-1, c.result);
  // The error code tells a cancelled wait from a refused one, as both return -1.
  EXPECT_EQ(uint32_t(ECANCELED), c.error);
  // There is no event 5. The request must be refused at once, since with a time-out of 0 it would
  // otherwise hang the test.
  EXPECT_EQ(-1, core.Handle(0, Req(0x7708, {5, 0})).result);
  // Reset clears the latches and counts.
  core.RaiseInterrupt(0, kLocal2);
  // The latch raised just before must be gone after the reset, so the wait for it times out.
  EXPECT_EQ(0, core.Handle(0, Req(0x7764, {})).result);
  EXPECT_EQ(1, core.Handle(0, Req(0x7708, {1, 10})).result);
  EXPECT_EQ("ok 1", core.Control("resets zpci9030_0"));
}

TEST(EmuCore, DmaOnPex8311Only) {
  Core core(Parse(kTwoChips));
  // Opening a DMA channel already fails on the 9030 board.
  EXPECT_EQ(-1, core.Handle(0, Req(0x7709, {0, 0x20019})).result);
  EXPECT_EQ(-1, core.Handle(1, Req(0x770A, {0, 0})).result);  // not open
  // Board 1 can do DMA, but a transfer is refused until its channel has been opened.
  EXPECT_EQ(-1, core.Handle(1, Req(0x770B, {0, 1000, 0, 2, 1, 0}, {1, 2})).result);
  ASSERT_EQ(0, core.Handle(1, Req(0x7709, {0, 0x20019})).result);
  SetAddress(core, 1, 0, 0x4020);
  // The fifth word is the direction: 1 writes the data to the DSP, 0 reads from it. DMA uses the
  // DSP's own address register, which is why it is set first.
  ASSERT_EQ(0, core.Handle(1, Req(0x770B, {0, 1000, 0, 4, 1, 0}, {0xDE, 0xAD, 0xBE, 0xEF})).result);
  EXPECT_EQ(0xDEADu, core.ReadDspWord(1, 0, true, 0x20));
  EXPECT_EQ(0xBEEFu, core.ReadDspWord(1, 0, true, 0x21));
  // The write moved the address on by two words, so it must be set again to read the same data
  // back.
  SetAddress(core, 1, 0, 0x4020);
  EXPECT_EQ((std::vector<uint8_t>{0xDE, 0xAD, 0xBE, 0xEF}), core.Handle(1, Req(0x770B, {0, 1000, 0, 4, 0, 0})).data);
  EXPECT_EQ(1u << 21, core.Handle(1, Req(0x7707, {2, 0})).words[0]);
  EXPECT_EQ(0, core.Handle(1, Req(0x770D, {0, 2})).result);
  EXPECT_EQ(-1, core.Handle(1, Req(0x770D, {0, 3})).result);
  // Closing succeeds now that the channel is open; the same request failed at the start.
  EXPECT_EQ(0, core.Handle(1, Req(0x770A, {0, 0})).result);
}

TEST(EmuCore, DecoysAndControlCommands) {
  Core core(Parse("[board]\nnode = zpci9030 0\neeprom_fails = yes\n[board]\nnode = zpci9030 1\nrefuse_identify = yes\n"));
  EXPECT_EQ(uint32_t(EIO), core.Handle(0, Req(0x7734, {0, 0, 0, 0, 0, 0})).error);
  // The refusing board turns down all four identification requests, not just the first.
  for (uint32_t code : {0x7767u, 0x7768u, 0x7769u, 0x776Au}) EXPECT_EQ(-1, core.Handle(1, Req(code, {0})).result);
  // The rows run in order on one core, and later ones build on earlier ones: each peek reads what
  // the poke before it stored. Answers are decimal, so 0xBEEF comes back as 48879 and 0x123456 as
  // 1193046. Data words hold 16 bits, so 0x10000 is a bad value.
  struct Row {
    const char* command;
    const char* answer;
  } rows[] = {
      {"ping", "ok"},
      {"eeprom_fails zpci9030_0 0", "ok"},
      {"poke zpci9030_0 1 d 0x4005 0xBEEF", "ok"},
      {"peek zpci9030_0 1 d 0x4005", "ok 48879"},
      {"poke zpci9030_0 0 p 0x10 0x123456", "ok"},
      {"peek zpci9030_0 0 p 0x10", "ok 1193046"},
      {"poke zpci9030_0 0 d 0x10 0x10000", "error bad value"},
      {"peek zpci9030_0 2 d 0", "error bad DSP"},
      {"peek zpci9030_0 0 x 0", "error memory must be d or p"},
      {"irq zpci9030_0 5", "error bad event code"},
      {"irq zpci9030_9 0", "error unknown node zpci9030_9"},
      {"irq", "error missing node"},
      {"", "error empty command"},
      {"fly zpci9030_0", "error unknown command fly"},
  };
  for (const Row& r : rows) EXPECT_EQ(r.answer, core.Control(r.command)) << r.command;
  // The EEPROM read that failed at the top now works, because a row of the table switched the
  // failure off.
  EXPECT_EQ(4u, core.Handle(0, Req(0x7734, {0, 0, 0, 0, 0, 0})).data.size());
}

TEST(EmuProtocol, MalformedMessagesAreRefused) {
  Core core(Parse(kTwoChips));
  Request r = Req(0x7768, {0});
  std::vector<uint8_t> msg = EncodeRequest(r);
  Reply rep;
  std::vector<uint8_t> out = core.HandleMessage(0, msg.data(), msg.size());
  ASSERT_TRUE(DecodeReply(out.data(), out.size(), &rep));
  EXPECT_EQ(0x9030u, rep.words[0]);
  // Short, word count too large, word count beyond the message.
  std::vector<std::vector<uint8_t>> bad = {
      {1, 2, 3},
      {0x68, 0x77, 0, 0, 9, 0, 0, 0},
      {0x68, 0x77, 0, 0, 2, 0, 0, 0, 1, 2, 3},
  };
  // The last two messages carry the valid code 0x7768, low byte first, so only their word counts,
  // 9 and 2, can be at fault. Even three stray bytes get a well-formed reply, which keeps a peer
  // from waiting for nothing.
  for (const auto& m : bad) {
    out = core.HandleMessage(0, m.data(), m.size());
    ASSERT_TRUE(DecodeReply(out.data(), out.size(), &rep));
    EXPECT_EQ(-1, rep.result);
    EXPECT_EQ(uint32_t(EINVAL), rep.error);
  }
}

// DMA reaches the DSP whose board-local window holds the address, whatever
// the channel.
TEST(EmuCore, DmaByBoardLocalAddress) {
  Core core(Parse(kTwoChips));
  ASSERT_EQ(0, core.Handle(1, Req(0x7709, {0, 0x20019})).result);
  // Sets the address of DSP B only; the transfer below must find that DSP by its local address
  // although it runs on channel 0.
  SetAddress(core, 1, 1, 0x4030);
  // Channel 0 to DSP B's window at 0x20000 (bridge register 0 = 0xFFFE0000).
  ASSERT_EQ(0, core.Handle(1, Req(0x770B, {0, 1000, 0, 2, 1, 0x20000}, {0x12, 0x34})).result);
  EXPECT_EQ(0x1234u, core.ReadDspWord(1, 1, true, 0x30));
  // DSP A must be untouched, or the channel number would have picked the target.
  EXPECT_EQ(0u, core.ReadDspWord(1, 0, true, 0x30));
  // Outside both windows, or past a window's end: refused.
  EXPECT_EQ(-1, core.Handle(1, Req(0x770B, {0, 1000, 0, 2, 1, 0x10000}, {1, 2})).result);
  // Four bytes from 0x7FFE would reach 0x8001, so the start alone lying inside a window is not
  // enough.
  EXPECT_EQ(-1, core.Handle(1, Req(0x770B, {0, 1000, 0, 4, 1, 0x7FFE}, {1, 2, 3, 4})).result);
}

// Program word writes: the word at the base, after addressing the base,
// starts the DSP with the model its entry instruction names; a board reset
// stops it and keeps memory and FPGA state.
TEST(EmuCore, EntryInstructionStartsTheDsp) {
  Core core(Parse(kTwoChips));
  std::vector<std::string> log;
  core.SetLog([&](const std::string& line) { log.push_back(line); });
  // Identification text at 0x3F00.
  SetAddress(core, 0, 2, 0x3F00);
  // Twelve bytes are three instructions, each with one character in its low byte: 'h', 'i' and the
  // closing NUL. The text is written before the start so that the start can report it.
  ASSERT_EQ(0, core.Handle(0, Req(0x7702, {0, 0, 2, 12, 2, 0}, {0, 0, 0, 'h', 0, 0, 0, 'i', 0, 0, 0, 0})).result);
  EXPECT_EQ("ok stopped", core.Control("dsp zpci9030_0 0"));
  // Reaching the base by wrapping around does not start it.
  SetAddress(core, 0, 2, 0x3FFF);
  uint32_t entry = EntryInstruction(kModelMailbox);
  // Two program words: a zero for 0x3FFF, then the entry instruction, which lands on address 0
  // after the wrap. It is split like any program word, bits 23-8 first, then a zero byte and bits
  // 7-0.
  std::vector<uint8_t> two = {0, 0, 0, 0, uint8_t(entry >> 16), uint8_t(entry >> 8), 0, uint8_t(entry)};
  ASSERT_EQ(0, core.Handle(0, Req(0x7702, {0, 0, 2, 8, 2, 0}, two)).result);
  EXPECT_EQ("ok stopped", core.Control("dsp zpci9030_0 0"));
  // Addressing the base directly and writing the same instruction is what makes the difference.
  SetAddress(core, 0, 2, 0);
  ASSERT_EQ(0, core.Handle(0, Req(0x7702, {0, 0, 2, 4, 2, 0},
                                  {uint8_t(entry >> 16), uint8_t(entry >> 8), 0, uint8_t(entry)})).result);
  EXPECT_EQ("ok running mailbox hi", core.Control("dsp zpci9030_0 0"));
  // Exactly one line: neither the text nor the wrapped write may have logged a start.
  ASSERT_EQ(1u, log.size());
  EXPECT_EQ("zpci9030_0: DSP A started image \"hi\" (mailbox)", log[0]);
  // The boot interrupt of DSP A.
  EXPECT_EQ(1u, core.Handle(0, Req(0x7707, {2, 0})).words[0] & 1);
  ASSERT_EQ(0, core.Handle(0, Req(0x7764, {})).result);
  EXPECT_EQ("ok stopped", core.Control("dsp zpci9030_0 0"));
  // The entry instruction is still in memory, so the DSP is stopped by the reset itself and not by
  // losing its program.
  EXPECT_EQ(entry, core.ReadDspWord(0, 0, false, 0));
  EXPECT_EQ("zpci9030_0: reset, DSPs stopped", log.back());
  // An unknown entry instruction runs no model.
  SetAddress(core, 0, 3, 0);
  // DSP B gets 0x123456 as its entry instruction. It counts as running, but without a known model.
  // The expected answer ends in a space because no identification text was written for this DSP,
  // which leaves the image name empty.
  ASSERT_EQ(0, core.Handle(0, Req(0x7702, {0, 0, 3, 4, 2, 0}, {0x12, 0x34, 0, 0x56})).result);
  EXPECT_EQ("ok running unknown ", core.Control("dsp zpci9030_0 1"));
}

TEST(EmuConfig, PreloadedBoards) {
  Core core(Parse("[board]\nnode = zpci9030 0\npreloaded = yes\n"));
  // The DSP runs from the start, without any program write, and "preloaded" stands where the image
  // name would be.
  EXPECT_EQ("ok running mailbox preloaded", core.Control("dsp zpci9030_0 1"));
  // The board has DSPs 0 and 1 even though its section names none, so 2 is the first bad index.
  EXPECT_EQ("error bad DSP", core.Control("dsp zpci9030_0 2"));
}
