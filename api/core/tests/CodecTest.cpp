// The mailbox codecs of both sides against each other, the message
// lengths of the emulator against the host's tables, the event ring and
// the digit conversions.
#include <gtest/gtest.h>

#include <map>
#include <random>
#include <string>
#include <vector>

#include "ZEmuMailbox.h"
#include "ZException.h"
#include "ZInterface.h"
#include "ZMailbox.h"
#include "ZProtocolDefs.h"

namespace {

// The first byte of each input message is its length and is not copied: lengths 3 and 2 give the 5
// payload bytes. The byte sum is 5+24+5+1+3+7 = 45, and interface 0 adds 1, so the low checksum
// byte is 0x2E there and 0x2D on interface 1.
TEST(Codec, CommandBlockExampleAndEmptyBlock) {
  const uint8_t a[] = {3, 0x18, 0x05, 0x01}, b[] = {2, 0x03, 0x07};
  uint8_t out[32];
  for (int intf : {0, 1}) {
    int w = ZMailbox::BuildCommandBlock({a, b}, intf, out);
    ASSERT_EQ(w, 5 + 2 + ZMailbox::kCmdHeaderSize);
    const uint16_t sum = 5 + 0x18 + 0x05 + 0x01 + 0x03 + 0x07 + (intf == 0 ? 1 : 0);
    const std::vector<uint8_t> want = {0, 5, 0x18, 0x05, 0x01, 0x03, 0x07, 0, uint8_t(sum >> 8), uint8_t(sum), 0};
    EXPECT_EQ(std::vector<uint8_t>(out, out + w), want) << intf;
  }
  ZMailbox::BuildEmptyBlock(1, out);
  EXPECT_EQ(std::vector<uint8_t>(out, out + 5), (std::vector<uint8_t>{0, 0, 0, 0, 1}));
  // The emulator takes the empty block as empty on every DSP, never as a
  // checksum error.
  for (int dsp : {0, 1})
    EXPECT_EQ(zemu::ParseCommandBlock(out, 5, dsp, zemu::LengthsOf(zemu::kFamilyE1)).result, zemu::kBlockEmpty);
}

// Random message lists through the host's builder and the emulator's
// parser, and through the emulator's builder and the host's reader;
// lists reach past 255 bytes so the checksum carries N and D whole.
TEST(Codec, PropertyBothDirections) {
  const zemu::MessageLengths& len = zemu::LengthsOf(zemu::kFamilyE1);
  std::vector<int> commands, events;
  // Commands are drawn from the codes below 128 and events from those above. A code needs a
  // positive length to qualify, because the loops below build each message to exactly that size.
  for (int c = 0; c < 128; ++c)
    if (len.command[c] > 0) commands.push_back(c);
  for (int c = 128; c < 256; ++c)
    if (len.event[c] > 0 && c != 0xC0) events.push_back(c);
  // The fixed seed gives the same sequence on each run, so a failing round number can be
  // reproduced.
  std::mt19937 rng(4711);
  bool above255 = false;
  for (int round = 0; round < 300; ++round) {
    const int count = 1 + static_cast<int>(rng() % 150);
    std::vector<std::vector<uint8_t>> msgs;
    int total = 0;
    for (int i = 0; i < count; ++i) {
      int code = commands[rng() % commands.size()];
      // The table length counts the code byte but not the length prefix: a command of length 3
      // becomes {3, code, x, y}.
      std::vector<uint8_t> m = {uint8_t(len.command[code]), uint8_t(code)};
      for (int k = 1; k < len.command[code]; ++k) m.push_back(uint8_t(rng()));
      total += len.command[code];
      msgs.push_back(m);
    }
    above255 |= total > 255;
    std::vector<const uint8_t*> ptrs;
    for (auto& m : msgs) ptrs.push_back(m.data());
    std::vector<uint8_t> block(total + 16);
    const int dsp = round % 2;
    int w = ZMailbox::BuildCommandBlock(ptrs, dsp, block.data());
    zemu::CommandBlock parsed = zemu::ParseCommandBlock(block.data(), w, dsp, len);
    ASSERT_EQ(parsed.result, zemu::kBlockOk) << round;
    ASSERT_EQ(parsed.messages.size(), msgs.size());
    // The parser returns messages without the length prefix, hence the comparison from begin() +
    // 1.
    for (size_t i = 0; i < msgs.size(); ++i)
      EXPECT_EQ(parsed.messages[i], std::vector<uint8_t>(msgs[i].begin() + 1, msgs[i].end()));
    // The same block read as the other DSP's fails its checksum.
    EXPECT_EQ(zemu::ParseCommandBlock(block.data(), w, 1 - dsp, len).result, zemu::kBlockBadChecksum);

    // Second direction: event messages start with their code and have no length prefix, so the
    // reader has to find their ends from the length table.
    std::vector<zemu::Message> evs;
    for (int i = 0; i < count; ++i) {
      int code = events[rng() % events.size()];
      zemu::Message m = {uint8_t(code)};
      for (int k = 1; k < len.event[code]; ++k) m.push_back(uint8_t(rng()));
      evs.push_back(m);
    }
    std::vector<uint8_t> eb = zemu::BuildEventBlock(evs);
    ZMailbox::EventBlock read;
    ASSERT_TRUE(ZMailbox::ReadEventBlock(eb.data(), static_cast<int>(eb.size()), &read));
    EXPECT_TRUE(read.ChecksumOk);
    std::vector<zemu::Message> walked;
    // The callback's return value tells the walk how far to advance, so each message is copied
    // with the length that also leads to the next one.
    ZMailbox::WalkEvents(read.Messages, read.Size, [&](const uint8_t* m, int) {
      int n = len.event[m[0]];
      walked.emplace_back(m, m + n);
      return n;
    });
    EXPECT_EQ(walked, evs);
    // Flipping one bit of the last byte must spoil the checksum but not the structure: the read
    // still succeeds and only ChecksumOk turns false.
    eb[eb.size() - 1] ^= 1;
    ASSERT_TRUE(ZMailbox::ReadEventBlock(eb.data(), static_cast<int>(eb.size()), &read));
    EXPECT_FALSE(read.ChecksumOk);
  }
  // Guards the test itself: if no random list had passed 255 bytes, the carry into the high length
  // and checksum bytes would have gone untested.
  EXPECT_TRUE(above255);
}

// The offset reported is where the walk stopped: the start of the message that ended it, or the
// block size when it ran through. Code 0x82 takes 2 bytes, so the three faulty cases all stop at
// 2, and the complete one at 4.
TEST(Codec, WalkStopsInsideTheBlock) {
  struct Case {
    std::vector<uint8_t> bytes;
    ZMailbox::WalkEnd end;
    int offset;
  } cases[] = {
      {{0x82, 1, 0x82, 2}, ZMailbox::kWalkDone, 4},
      {{0x82, 1, 0, 0x82, 2}, ZMailbox::kWalkZero, 2},
      {{0x82, 1, 0x7E, 0x82, 2}, ZMailbox::kWalkUnknown, 2},
      {{0x82, 1, 0xD4, 1, 2}, ZMailbox::kWalkTruncated, 2},
  };
  const zemu::MessageLengths& len = zemu::LengthsOf(zemu::kFamilyE1);
  for (const Case& c : cases) {
    int offset = -1;
    // Codes below 128 get length 0, which makes 0x7E end the walk as unknown. For 0xD4 the table
    // asks for more than the 3 bytes left, which ends it as truncated.
    auto end = ZMailbox::WalkEvents(c.bytes.data(), static_cast<int>(c.bytes.size()),
                                    [&](const uint8_t* m, int) { return m[0] >= 128 ? len.event[m[0]] : 0; }, &offset);
    EXPECT_EQ(end, c.end);
    EXPECT_EQ(offset, c.offset);
  }
}

// The emulator's lengths against the host's E1 tables. Commands follow the
// builders where the tables disagree with them.
TEST(Codec, EmulatorLengthsMatchTheHostTables) {
  ZProtocolDefsManager defs;
  const zemu::MessageLengths& len = zemu::LengthsOf(zemu::kFamilyE1);
  for (int code = 128; code < 256; ++code) {
    Q9R_CMD_DEF* d = defs.GetDef(zdtE1, zctEvent, code);
    ASSERT_NE(d, nullptr);
    // A frame-scope event with table length 0 has no fixed size, which the emulator expresses as
    // kVariable instead of 0.
    if (d->Scope == zcdFrame && d->Length == 0)
      EXPECT_EQ(len.event[code], zemu::MessageLengths::kVariable) << code;
    else
      EXPECT_EQ(len.event[code], static_cast<int>(d->Length)) << code;
  }
  // Keyed by firmware code; these lengths replace the table's in the comparison below.
  const std::map<int, int> builderLengths = {{0x43, 4}, {0x3F, 6}, {0x3B, 4}, {0x38, 5}};
  for (int api = 0; api < 256; ++api) {
    Q9R_CMD_DEF* d = defs.GetDef(zdtE1, zctCommand, api);
    // The host table is indexed by API code, and RefCode gives the firmware code that indexes the
    // emulator's table. Entries without a firmware code or a length have nothing to compare.
    if (!d || d->RefCode == 0 || d->Length == 0) continue;
    auto it = builderLengths.find(static_cast<int>(d->RefCode));
    EXPECT_EQ(len.command[d->RefCode], it != builderLengths.end() ? it->second : static_cast<int>(d->Length))
        << "API command " << api << " firmware code " << d->RefCode;
  }
}

TEST(Ring, OverwritesTheOldestAndReportsOnce) {
  ZEventBufferList ring;
  ring.SetBufSize(16, 20);
  uint8_t block[16] = {0};
  int reports = 0;
  std::string text;
  // The ring holds 200 blocks, so 260 adds overwrite 60 and leave blocks 60 to 259. Had the Add
  // that threw dropped its own block, the oldest one left would be 59.
  for (int i = 0; i < 260; ++i) {
    block[0] = static_cast<uint8_t>(i);
    try {
      ring.Add(block, sizeof block);
    } catch (ZException* e) {
      ++reports;
      text = e->GetMessage();
      EXPECT_EQ(e->GetCode(), 10);
      delete e;
    }
  }
  EXPECT_EQ(reports, 1);
  EXPECT_EQ(text, "Circular event buffer overflow, buffer ignored H1 T1 C200");
  EXPECT_TRUE(ZEventBufferList::IsInOverflow());
  EXPECT_EQ(ring.GetCount(), 200);
  // The oldest kept is block 60; a second episode within 10 s is silent.
  EXPECT_EQ(ring.PopTail()[0], 60);
  // PopTail freed one slot, so this Add fits and ends the overflow. The next one overflows again;
  // an exception from it would fail the test, which is how the silence is checked.
  ring.Add(block, sizeof block);
  EXPECT_FALSE(ZEventBufferList::IsInOverflow());
  ring.Add(block, sizeof block);
  EXPECT_TRUE(ZEventBufferList::IsInOverflow());
  int n = 0;
  while (ring.PopTail()) ++n;
  EXPECT_EQ(n, 200);
}

TEST(Digits, Conversions) {
  // In these pairs the high nibble is the keypad row and the low nibble is 4 plus the column: '0'
  // in row 3, column 1 gives 0x35.
  const std::pair<char, int> dtmf[] = {{'1', 0x04}, {'A', 0x07}, {'4', 0x14}, {'7', 0x24},
                                       {'*', 0x34}, {'0', 0x35}, {'#', 0x36}, {'D', 0x37}};
  for (auto& p : dtmf) {
    EXPECT_EQ(ZInterface::AsciiToDtmf(p.first), p.second) << p.first;
    EXPECT_EQ(ZInterface::DtmfToAscii(static_cast<unsigned char>(p.second)), p.first);
  }
  // Values outside the keypad set come back unchanged in both directions.
  EXPECT_EQ(ZInterface::AsciiToDtmf('x'), 'x');
  EXPECT_EQ(ZInterface::DtmfToAscii(0x08), 0x08);
  unsigned char e1[4] = {'1', '0', 0, 0};
  // The digit '0' is coded as 10, which leaves 0 free as the terminator. The count of 3 takes in
  // that terminator, and it must survive both conversions for the string comparison to hold.
  ZInterface::AsciiToE1Digit(e1, 3);
  EXPECT_EQ(e1[0], 1);
  EXPECT_EQ(e1[1], 10);
  ZInterface::E1DigitToAscii(e1, 3);
  EXPECT_STREQ(reinterpret_cast<char*>(e1), "10");
  const unsigned char packed[2] = {0x12, 0xA3};
  unsigned char nibbles[4], again[2];
  // The high nibble comes first, so 0xA3 gives 10 and then 3. The count is in bytes here but in
  // nibbles for BuildNibbles.
  ZInterface::BreakNibbles(nibbles, packed, 2);
  EXPECT_EQ(std::vector<int>(nibbles, nibbles + 4), (std::vector<int>{1, 2, 10, 3}));
  ZInterface::BuildNibbles(again, nibbles, 4);
  EXPECT_EQ(again[0], 0x12);
  EXPECT_EQ(again[1], 0xA3);
}

}  // namespace
