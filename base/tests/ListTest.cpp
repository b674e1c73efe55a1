/*
 * Exercises the pointer list, the UU text codec, number parsing and the formatted exception. The
 * list tests store addresses of one shared int array, so the order of a list can be read back as
 * plain indexes and compared with a vector. The codec tests pin fixed vectors first, then cover
 * short groups, capacity limits and characters outside the code, and end with round trips over
 * many lengths.
 */
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "ZBaseException.h"
#include "ZList.h"
#include "ZUUEncDec.h"

namespace {

int gData[8];

// The data pointers of the list, head to tail, as indexes into gData.
std::vector<int> Contents(ZList& list) {
  std::vector<int> out;
  // Subtracting gData turns an address into its index, so this holds only for nodes whose Data
  // points into gData.
  for (ZListNode* n = list.Head(); n; n = n->Next) out.push_back((int)((int*)n->Data - gData));
  return out;
}

void Fill(ZList& list, int n) {
  for (int i = 0; i < n; ++i) list.Add(&gData[i]);
}

}  // namespace

TEST(List, GetClampsToTheEnds) {
  ZList empty;
  EXPECT_EQ(empty.Get(0), nullptr);
  EXPECT_EQ(empty.Get(-5), nullptr);
  EXPECT_EQ(empty.Get(3), nullptr);

  ZList list;
  Fill(list, 7);
  struct Case {
    int index;
    // Indexes below 0 give the head and those past the end give the tail: with 7 nodes, -5 yields
    // 0 and 17 yields 6.
    int want;
  } cases[] = {{-5, 0}, {0, 0}, {1, 1}, {3, 3}, {4, 4}, {5, 5}, {6, 6}, {17, 6}};
  for (const Case& c : cases)
    EXPECT_EQ((int*)list.Get(c.index)->Data - gData, c.want) << c.index;
  // The back links agree with the forward ones.
  int pos = 6;
  for (ZListNode* n = list.Tail(); n; n = n->Prev) EXPECT_EQ((int*)n->Data - gData, pos--);
}

TEST(List, InsertAddAndRemove) {
  ZList list;
  Fill(list, 3);
  list.Insert(&gData[5], 3);   // index == count appends
  list.Insert(&gData[6], 0);   // becomes the head
  list.Insert(&gData[7], 2);   // before the node at 2
  list.Insert(&gData[4], -1);  // appends
  // From 0 1 2 the order grows to 0 1 2 5, then 6 0 1 2 5, then 6 0 7 1 2 5, and 4 goes last.
  EXPECT_EQ(Contents(list), (std::vector<int>{6, 0, 7, 1, 2, 5, 4}));
  EXPECT_EQ(list.Count(), 7);
  for (ZListNode* n = list.Head(); n; n = n->Next) EXPECT_EQ(n->Owner, &list);

  // Each step works on the list the step before left: 0 drops 6, the tail drops 4, and index 2 of
  // 0 7 1 2 5 drops 1.
  list.Remove(0);
  list.Remove(list.Tail());
  list.Remove(2);
  EXPECT_EQ(Contents(list), (std::vector<int>{0, 7, 2, 5}));
  EXPECT_EQ(list.Count(), 4);
  list.Clear();
  EXPECT_EQ(list.Count(), 0);
  EXPECT_EQ(list.Head(), nullptr);
  EXPECT_EQ(list.Tail(), nullptr);
}

TEST(List, RemovingTheOnlyNodeEmptiesTheList) {
  ZList list;
  ZListNode* n = list.Add(&gData[0]);
  list.Remove(n);
  EXPECT_EQ(list.Count(), 0);
  EXPECT_EQ(list.Head(), nullptr);
  EXPECT_EQ(list.Tail(), nullptr);
}

TEST(List, SetOnEmptyListStoresNothing) {
  ZList list;
  EXPECT_EQ(list.Set(0, &gData[1]), nullptr);
  Fill(list, 2);
  EXPECT_EQ(list.Set(9, &gData[5])->Data, &gData[5]);  // the tail
  EXPECT_EQ(Contents(list), (std::vector<int>{0, 5}));
}

TEST(List, SectionLockIsRecursive) {
  ZList list;
  EXPECT_TRUE(list.ActivateSection(true));
  list.Lock();
  // A second Lock by the same thread would hang here if the section were not recursive.
  list.Lock();
  list.Add(&gData[0]);
  list.Unlock();
  list.Unlock();
  EXPECT_FALSE(list.ActivateSection(false));
}

TEST(UUEncoding, KnownVectors) {
  struct Case {
    std::string bytes;
    std::string text;
  } cases[] = {
      {"Man", "36%N"},
      {"\xFF", "_P"},
      {std::string("\0", 1), "  "},
      {"Ma", "36$"},
      {"", ""},
      {"ManMan", "36%N36%N"},
  };
  // Each six bits become the character 32 plus their value: Man splits into 19, 22, 5 and 46,
  // giving 3, 6, % and N. One byte left over takes two characters and two take three, with no
  // padding.
  for (const Case& c : cases) {
    std::string out = "old";
    ZUUEncDec::CodeToUU((const unsigned char*)c.bytes.data(), (int)c.bytes.size(), &out);
    EXPECT_EQ(out, c.text) << c.bytes;
    unsigned char back[16];
    int n = ZUUEncDec::DecodeFromUU(&out, back, sizeof back);
    EXPECT_EQ(std::string((char*)back, (size_t)n), c.bytes);
  }
}

TEST(UUEncoding, PartialGroupsAndCapacity) {
  unsigned char out[8];
  std::string five = "36%N3", six = "36%N36";
  EXPECT_EQ(ZUUEncDec::DecodeFromUU(&five, out, sizeof out), 3);  // last character ignored
  // Two spare characters carry 12 bits, enough for one byte; a single one carries only 6.
  EXPECT_EQ(ZUUEncDec::DecodeFromUU(&six, out, sizeof out), 4);
  // Never writes past the capacity.
  unsigned char small[4] = {1, 2, 3, 4};
  std::string eight = "36%N36%N";
  EXPECT_EQ(ZUUEncDec::DecodeFromUU(&eight, small, 3), -1);
  // Even the first group, which would fit in 3 bytes, is not stored when the whole result does not
  // fit.
  EXPECT_EQ(small[0], 1);
  EXPECT_EQ(ZUUEncDec::DecodeFromUU(&eight, small, 4), -1);
  unsigned char exact[6];
  EXPECT_EQ(ZUUEncDec::DecodeFromUU(&eight, exact, 6), 6);
}

TEST(UUEncoding, CharactersOutsideTheCodeKeepTheirLowSixBits) {
  // Text from the network: control characters and bytes above the code
  // decode without undefined shifts (checked under UndefinedBehaviorSanitizer).
  std::string text("\x1f\x01\xff\x80", 4);
  unsigned char out[3];
  // Subtracting 32 and keeping six bits maps 0x1f to -1, so 63, and 0xff to 223, so 31.
  ASSERT_EQ(ZUUEncDec::DecodeFromUU(&text, out, sizeof out), 3);
  // Six-bit values 63, 33, 31, 32.
  EXPECT_EQ(out[0], (63 << 2 | 33 >> 4) & 0xFF);
  EXPECT_EQ(out[1], (33 << 4 | 31 >> 2) & 0xFF);
  EXPECT_EQ(out[2], (31 << 6 | 32) & 0xFF);
}

TEST(UUEncoding, RoundTripsEveryLength) {
  std::mt19937 rng(12345);
  for (int length = 0; length <= 300; ++length) {
    std::vector<unsigned char> data((size_t)length);
    for (auto& b : data) b = (unsigned char)rng();
    std::string text;
    ZUUEncDec::CodeToUU(data.data(), length, &text);
    // Length 4 gives 4 + 2 = 6 characters, length 5 gives 4 + 3 = 7.
    ASSERT_EQ((int)text.size(), length / 3 * 4 + (length % 3 ? length % 3 + 1 : 0));
    for (char c : text) ASSERT_TRUE(c >= 32 && c <= 95) << (int)c;
    std::vector<unsigned char> back((size_t)length + 1);
    ASSERT_EQ(ZUUEncDec::DecodeFromUU(&text, back.data(), length), length);
    back.resize((size_t)length);
    ASSERT_EQ(back, data) << length;
  }
}

TEST(FromString, StreamSemantics) {
  // Parsing stops at the first character that cannot continue the number; the second argument
  // comes back when no number can be read.
  EXPECT_EQ(from_string(" 42a", 7), 42);
  EXPECT_EQ(from_string("-3", 7), -3);
  EXPECT_EQ(from_string("abc", 7), 7);
  EXPECT_EQ(from_string("", 7), 7);
}

TEST(Exception, TextIsCutTo1024AndReadyTextsStayLiteral) {
  std::string longText(2000, 'x');
  ZBaseException* e = new ZBaseException("%s", longText.c_str());
  EXPECT_EQ(std::string(e->GetMessage()), std::string(1024, 'x'));
  delete e;
  // The text is passed as an argument, so its percent signs are not read as format directives.
  e = new ZBaseException("%s", "100% %s %n");
  EXPECT_STREQ(e->GetMessage(), "100% %s %n");
  delete e;
  e = new ZBaseException(nullptr);
  EXPECT_EQ(e->GetMessage(), nullptr);
  delete e;
  try {
    throw new ZBaseException("code %d", 7);
  } catch (ZBaseException* caught) {
    EXPECT_STREQ(caught->GetMessage(), "code 7");
    delete caught;
  }
}
