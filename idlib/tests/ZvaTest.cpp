// The identification library against hand-made images and against the
// emulator's independent EEPROM generator.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <thread>
#include <string.h>

#include <functional>
#include <random>

#include "ZBaseException.h"
#include "ZEmuEeprom.h"
#include "zva.h"

namespace {

const int kLayouts[] = {2, 4, 8, 22};

int RecordOffset(int layout) { return layout == 2 || layout == 4 ? 136 : 0; }
int WriteBackOffset(int layout) { return layout == 2 ? 12 : layout == 4 ? 68 : 128; }

std::vector<uint8_t> Image(int layout, const std::vector<uint8_t>& record, uint32_t writeBack = 1) {
  std::vector<uint8_t> img(zva2GetInternalSize(layout), 0);
  memcpy(img.data() + RecordOffset(layout), record.data(), record.size());
  memcpy(img.data() + WriteBackOffset(layout), &writeBack, 4);
  return img;
}

std::string ThrownText(std::function<void()> call) {
  try {
    call();
  } catch (ZBaseException* e) {
    std::string text = e->GetMessage() ? e->GetMessage() : "";
    delete e;
    return text;
  }
  return "(nothing thrown)";
}

}  // namespace

TEST(Zva, SizesAndDecodedFields) {
  struct Size {
    int layout, size, extra;
  } sizes[] = {{2, 256, 0}, {4, 256, 0}, {8, 132, 4}, {22, 132, 4}};
  for (const Size& s : sizes) {
    EXPECT_EQ(s.size, zva2GetInternalSize(s.layout));
    EXPECT_EQ(s.extra, zva2GetDiffExtraSize(s.layout));
  }
  for (int layout : kLayouts) {
    SCOPED_TRACE(layout);
    std::vector<uint8_t> rec = {0x01, 0x05, 0x03, 0x39, 0x30, 0x0B, 0x02, 1, 2, 3, 4, 0, 0, 0, 0,
                                30,   0,    30,   0,    0,    0,    0,    31, 0x78, 0x56, 0x34, 0x92};
    std::vector<uint8_t> img = Image(layout, rec);
    EXPECT_EQ(1, zva2GetVer(layout, img.data()));
    EXPECT_EQ(5, zva2GetBoardSubType(layout, img.data()));
    EXPECT_EQ(3, zva2GetBoardType(layout, img.data()));
    EXPECT_EQ(12345, zva2GetSerial(layout, img.data()));
    EXPECT_EQ(11, zva2GetYear(layout, img.data()));
    EXPECT_EQ(2, zva2GetBoardVersion(layout, img.data()));
    EXPECT_EQ(static_cast<int>(0x92345678u), zva2GetResources(layout, img.data()));
    EXPECT_EQ(3, zva2GetLinkCount(layout, img.data()));
    EXPECT_EQ(30, zva2GetChannelCount(layout, img.data(), 0));
    EXPECT_EQ(31, zva2GetChannelCount(layout, img.data(), 7));
    EXPECT_EQ(0, zva2GetChannelCount(layout, img.data(), 8));
    EXPECT_EQ(30, zva2GetChannelCount(layout, img.data(), 256 + 2));  // modulo 256
    EXPECT_EQ(0, zva2GetChannelCount(layout, img.data(), -1));
  }
  // The zva functions are layout 2.
  std::vector<uint8_t> rec = {0x07, 0x02, 0x01, 0xD2, 0x04, 0x10, 0x09};
  std::vector<uint8_t> img = Image(2, rec);
  EXPECT_EQ(7, zvaGetVer(img.data()));
  EXPECT_EQ(1, zvaGetBoardType(img.data()));
  EXPECT_EQ(2, zvaGetBoardSubType(img.data()));
  EXPECT_EQ(1234, zvaGetSerial(img.data()));
  EXPECT_EQ(16, zvaGetYear(img.data()));
  EXPECT_EQ(9, zvaGetBoardVersion(img.data()));
  EXPECT_EQ(0, zvaGetLinkCount(img.data()));
  EXPECT_EQ(0, zvaGetChannelCount(img.data(), 0));
  EXPECT_EQ(0, zvaGetResources(img.data()));
}

TEST(Zva, SeededChecksum) {
  std::vector<uint8_t> zero(27, 0);
  EXPECT_EQ(0, zva2GetCheck(2, Image(2, zero).data()));
  std::vector<uint8_t> seeded = zero;
  seeded[11] = 0xE9;
  seeded[12] = 0xC0;
  EXPECT_EQ(1, zva2GetCheck(2, Image(2, seeded).data()));
  EXPECT_EQ(1, zvaGetCheck(Image(2, seeded).data()));
  // One record byte 0x80.
  std::vector<uint8_t> one = zero;
  one[0] = 0x80;
  uint32_t v = (0xC0E9 + 0x80) ^ 0x80;
  memcpy(one.data() + 11, &v, 4);
  EXPECT_EQ(1, zva2GetCheck(8, Image(8, one).data()));
  one[23] = 1;  // resources are covered
  EXPECT_EQ(0, zva2GetCheck(8, Image(8, one).data()));
}

TEST(Zva, MaskWritesTheRecordBackOnlyWithAWriteBackWord) {
  for (int layout : kLayouts) {
    SCOPED_TRACE(layout);
    std::vector<uint8_t> rec(27, 0);
    rec[3] = 0x10;
    rec[11] = 0xAA;  // checksum bytes stay as they were
    rec[15] = 30;
    const uint8_t resources[4] = {4, 3, 2, 1};
    const uint8_t channels[8] = {30, 30, 30, 30, 0, 0, 0, 0};
    std::vector<uint8_t> img = Image(layout, rec, 0);
    std::vector<uint8_t> before = img;
    zva2MaskResources(layout, img.data(), resources, channels);
    EXPECT_EQ(before, img);

    img = Image(layout, rec, 0x6000C0E9);
    before = img;
    zva2MaskResources(layout, img.data(), resources, channels);
    EXPECT_EQ(4, zva2GetLinkCount(layout, img.data()));
    EXPECT_EQ(0x01020304, zva2GetResources(layout, img.data()));
    EXPECT_EQ(16, zva2GetSerial(layout, img.data()));
    EXPECT_EQ(0xAA, img[RecordOffset(layout) + 11]);
    // Only the record area changed.
    for (size_t i = 0; i < img.size(); ++i) {
      if (i < size_t(RecordOffset(layout)) || i >= size_t(RecordOffset(layout) + 27)) {
        EXPECT_EQ(before[i], img[i]);
      }
    }
  }
  std::vector<uint8_t> img = Image(2, std::vector<uint8_t>(27, 0), 5);
  const uint8_t res[4] = {9, 0, 0, 0}, ch[8] = {1, 0, 0, 0, 0, 0, 0, 0};
  zvaMaskResources(img.data(), res, ch);
  EXPECT_EQ(9, zvaGetResources(img.data()));
}

TEST(Zva, LegacyRecord) {
  struct Case {
    const char* digits;
    int serial, type, subType;
  } cases[] = {{"00123", 123, 0, 1}, {"00110", 110, 0, 1}, {"00109", 109, 0, 0},
               {"00001", 1, 0, 0},   {"00000", 0, 1, 0},   {"65535", 65535, 0, 1}};
  for (int layout : kLayouts) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::to_string(layout) + " " + c.digits);
      std::vector<uint8_t> img(zva2GetInternalSize(layout), 0x55);
      uint8_t* r = img.data() + RecordOffset(layout);
      r[59] = 'T', r[58] = 'A', r[61] = 'R', r[60] = 'V', r[63] = 'O', r[118] = 0x3C, r[119] = 0x01;
      const int at[5] = {94, 97, 96, 99, 98};
      for (int i = 0; i < 5; ++i) r[at[i]] = c.digits[i];
      EXPECT_EQ(c.serial, zva2GetSerial(layout, img.data()));
      EXPECT_EQ(c.type, zva2GetBoardType(layout, img.data()));
      EXPECT_EQ(c.subType, zva2GetBoardSubType(layout, img.data()));
      EXPECT_EQ(2, zva2GetLinkCount(layout, img.data()));
      EXPECT_EQ(30, zva2GetChannelCount(layout, img.data(), 1));
      EXPECT_EQ(0, zva2GetYear(layout, img.data()));
      EXPECT_EQ(0, zva2GetVer(layout, img.data()));
      EXPECT_EQ(0, zva2GetResources(layout, img.data()));
      EXPECT_EQ(0, zva2GetCheck(layout, img.data()));
      // Any marker byte missing makes it a current record.
      r[63] = 'X';
      EXPECT_EQ(0x5555, zva2GetSerial(layout, img.data()));
    }
  }
}

TEST(Zva, BadLayoutAndNullArgumentsThrowAndLaterCallsWork) {
  const std::string layoutText =
      "N\343o foi poss\355vel identificar interface de comunica\347\343o de uma ou mais placas!";
  std::vector<uint8_t> img(256, 0);
  const uint8_t res[4] = {}, ch[8] = {};
  std::vector<std::function<void()>> calls = {
      [] { zva2GetInternalSize(3); },
      [] { zva2GetDiffExtraSize(3); },
      [&] { zva2GetVer(3, img.data()); },
      [&] { zva2GetSerial(3, img.data()); },
      [&] { zva2GetCheck(3, img.data()); },
      [&] { zva2GetChannelCount(3, img.data(), 0); },
      [&] { zva2MaskResources(3, img.data(), res, ch); },
  };
  for (auto& call : calls) EXPECT_EQ(layoutText, ThrownText(call));
  EXPECT_EQ("Erro lendo campos do VPD.", ThrownText([] { zva2GetSerial(2, nullptr); }));
  EXPECT_EQ("Erro lendo campos do VPD.", ThrownText([&] { zva2MaskResources(2, img.data(), nullptr, ch); }));
  EXPECT_EQ("Erro lendo campos do VPD.", ThrownText([&] { zva2MaskResources(2, img.data(), res, nullptr); }));
  // The mutex was released on every path: another thread gets through
  // (the mutex is recursive, so this thread would pass a held one).
  // Detached, so a held mutex fails the test instead of hanging it.
  auto done = std::make_shared<std::promise<int>>();
  std::future<int> other = done->get_future();
  std::thread([done] {
    std::vector<uint8_t> blank(256, 0);
    done->set_value(zva2GetInternalSize(2) + zva2GetSerial(2, blank.data()));
  }).detach();
  ASSERT_EQ(std::future_status::ready, other.wait_for(std::chrono::seconds(30)));
  EXPECT_EQ(256, other.get());
}

TEST(Zva, LoadsUnderBothNamesAndThrowsAcrossTheBoundary) {
  for (const char* name : {"zva.so", "libzva.so"}) {
    SCOPED_TRACE(name);
    void* lib = dlopen(name, RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(nullptr, lib) << dlerror();
    typedef int (*SizeFn)(int);
    SizeFn size = reinterpret_cast<SizeFn>(dlsym(lib, "zva2GetInternalSize"));
    ASSERT_NE(nullptr, size);
    EXPECT_EQ(132, size(22));
    EXPECT_NE(std::string::npos, ThrownText([&] { size(7); }).find("identificar"));
    for (const char* fn : {"zva2GetCheck", "zva2GetVer", "zva2GetBoardType", "zva2GetBoardSubType",
                           "zva2GetBoardVersion", "zva2GetChannelCount", "zva2GetYear", "zva2GetSerial",
                           "zva2GetResources", "zva2GetLinkCount", "zva2MaskResources", "zva2GetDiffExtraSize",
                           "zvaGetSerial", "zvaMaskResources"})
      EXPECT_NE(nullptr, dlsym(lib, fn)) << fn;
    EXPECT_EQ(nullptr, dlsym(lib, "_ZN4ZVpd14LoadFromBufferEPKh"));  // internals stay hidden
    dlclose(lib);
  }
}

// The emulator's generator writes records with its own code; the library
// must read back what it was given, for random boards.
TEST(Zva, GeneratorRoundTrip) {
  std::mt19937 rng(20261215);
  for (int i = 0; i < 500; ++i) {
    zemu::BoardConfig b;
    b.chip = (rng() & 1) ? 0x9030 : 0x8311;
    b.serial = static_cast<uint16_t>(rng());
    b.year = static_cast<uint8_t>(rng());
    b.type = static_cast<uint8_t>(rng());
    b.subType = static_cast<uint8_t>(rng());
    b.recordVersion = static_cast<uint8_t>(rng());
    b.boardVersion = static_cast<uint8_t>(rng());
    b.checkDsp = rng();
    b.resources = rng();
    int links = 0;
    for (int l = 0; l < 8; ++l) {
      b.channels[l] = (rng() % 3) ? static_cast<uint8_t>(rng()) : 0;
      if (b.channels[l]) ++links;
    }
    b.badChecksum = (rng() % 4) == 0;
    int layout = b.chip == 0x9030 ? 2 : 4;
    // Through the EEPROM words and back, as the host reads them.
    std::vector<uint8_t> img = zemu::EepromWordsToImage(zemu::ImageToEepromWords(zemu::BuildIdImage(b)));
    ASSERT_EQ(b.serial, zva2GetSerial(layout, img.data()));
    ASSERT_EQ(b.year, zva2GetYear(layout, img.data()));
    ASSERT_EQ(b.type, zva2GetBoardType(layout, img.data()));
    ASSERT_EQ(b.subType, zva2GetBoardSubType(layout, img.data()));
    ASSERT_EQ(b.recordVersion, zva2GetVer(layout, img.data()));
    ASSERT_EQ(b.boardVersion, zva2GetBoardVersion(layout, img.data()));
    ASSERT_EQ(static_cast<int>(b.resources), zva2GetResources(layout, img.data()));
    ASSERT_EQ(links, zva2GetLinkCount(layout, img.data()));
    for (int l = 0; l < 8; ++l) ASSERT_EQ(b.channels[l], zva2GetChannelCount(layout, img.data(), l));
    ASSERT_EQ(b.badChecksum ? 0 : 1, zva2GetCheck(layout, img.data()));
    // The write-back word is set, so a mask lands in the image.
    const uint8_t res[4] = {1, 0, 0, 0}, ch[8] = {30, 30, 0, 0, 0, 0, 0, 0};
    zva2MaskResources(layout, img.data(), res, ch);
    ASSERT_EQ(2, zva2GetLinkCount(layout, img.data()));
    ASSERT_EQ(1, zva2GetResources(layout, img.data()));
  }
  // The legacy option writes a record the library recognises.
  zemu::BoardConfig legacy;
  legacy.legacyRecord = true;
  legacy.serial = 123;
  std::vector<uint8_t> img = zemu::BuildIdImage(legacy);
  EXPECT_EQ(123, zva2GetSerial(2, img.data()));
  EXPECT_EQ(1, zva2GetBoardSubType(2, img.data()));
  EXPECT_EQ(0, zva2GetCheck(2, img.data()));
}
