// DSP access and firmware upload through the PCI bridge against an
// in-process emulated board.
#include <gtest/gtest.h>

#include <thread>

#include "BoardFixture.h"
#include "ZEmuZfw.h"

using namespace board_test;

namespace {

class DspTest : public ::testing::Test {
 protected:
  void SetUp() override { Start(BoardText("zpci9030 0", "9030", "dsps = 0 1\n")); }
  void Start(const std::string& config, const std::string& descriptor = "z2e1475.dat") {
    InstallData();
    UseZva();
    mBoard.reset();
    mBridge.reset();
    mEmu.reset();
    mEmu.reset(new DirectEmulator(config));
    mBridge.reset(new ZPlxBridge());
    mBridge->StartInitialization();
    ASSERT_EQ(1, mBridge->GetFoundCount());
    mBoard.reset(new Board(mBridge.get(), 0, descriptor));
  }
  void TearDown() override {
    mBoard.reset();
    mBridge.reset();
    mEmu.reset();
  }
  std::string Node() const { return "zpci9030_0"; }
  std::string DspState(int dsp) { return mEmu->Control("dsp " + Node() + " " + std::to_string(dsp)); }
  uint32_t Peek(int dsp, const char* mem, uint32_t addr) {
    std::string a = mEmu->Control("peek " + Node() + " " + std::to_string(dsp) + " " + mem + " " +
                                  std::to_string(addr));
    return static_cast<uint32_t>(std::stoul(a.substr(3)));
  }
  std::string Upload(int dsp, const std::string& file, int* code = nullptr) {
    std::string path = file[0] == '/' ? file : DataDir() + file;
    return Failure([&] { mBoard->intf[dsp].SendFile(path.c_str()); }, code);
  }
  std::string UploadText(int dsp, const std::string& text, int* code = nullptr) {
    std::string path = tarvo_test::RootPath("/tmp-image.zfw");
    tarvo_test::WriteFile(path, text);
    return Upload(dsp, path, code);
  }
  ZInterface& Intf(int i) { return mBoard->intf[i]; }

  std::unique_ptr<DirectEmulator> mEmu;
  std::unique_ptr<ZPlxBridge> mBridge;
  std::unique_ptr<Board> mBoard;
};

TEST(ZExceptionTest, Constructors) {
  ZException a(3, 6, "text");
  EXPECT_EQ(3, a.GetDevice());
  EXPECT_EQ(0, a.GetInterface());
  EXPECT_EQ(6, a.GetCode());
  EXPECT_STREQ("text", a.GetMessage());
  ZException b(6, "%s not formatted");
  EXPECT_EQ(-1, b.GetDevice());
  EXPECT_STREQ("%s not formatted", b.GetMessage());
  ZException c(2, 1, 5, "x");
  EXPECT_EQ(2, c.GetDevice());
  EXPECT_EQ(1, c.GetInterface());
  ZException d(4, 7, static_cast<unsigned char>(1));
  EXPECT_STREQ("", d.GetMessage());
  EXPECT_EQ(1, d.GetInterface());
}

// Every loader error: code 6, the device and interface, the DSP never
// started, nothing written at the program base, and a file refused as a
// whole before any of its words went to the board.
TEST_F(DspTest, ZfwErrorTexts) {
  const std::string esc = "\x1b\x1b";
  struct Case {
    std::string image;
    std::string text;
  } cases[] = {
      {"#CS 00000000\n", "ZFW file error: unexpected check sum."},
      {"@PA\n0100\n#CS 00000100\n", "ZFW file error: unexpected check sum."},
      {"@PA\n0100\n1\n2\n3\n#CS 00000107\n", "ZFW file error: invalid data check sum."},
      {"@PA\n0100\n1\n#\n", "ZFW file error: invalid data check sum."},
      {"@PA\n0100\n1\n#CS FFFFFFFF\n", "ZFW file error: invalid data check sum."},
      {"@PA\nzz\n", "ZFW file error: invalid address."},
      {"@PA\n", "ZFW file error: invalid address."},
      {"@PA\n0000\n", "ZFW file error: invalid instruction."},
      {"5\n", "ZFW file error: invalid instruction(2)."},
      {"@PA\n0100\n1\n2\n3\n#CS 00000106\n7\n", "ZFW file error: invalid instruction(2)."},
      {"@PA\n0100\nqq\n", "ZFW file error: invalid instruction(3)."},
      {"@PA\n0100\n123456789\n", "ZFW file error: invalid instruction(3)."},
      {"\x1bX\n", "ZFW file error: invalid <scape> found."},
      // A good block, then a bad line: the block is not written either.
      {"@PA\n0100\n1\n2\n3\n#CS 00000106\n@PA\n0000\n180001\nqq\n", "ZFW file error: invalid instruction(3)."},
      // A data block addressed at the program base, its sums right: the
      // write there would start the DSP.
      {"@PA\n0000\n180001\n#CS 00180001\n@DA\n0000\n0018\n0002\n#CS 0018001B\n", "ZFW file error: invalid address."},
      // No entry block: nothing to start.
      {"@PA\n0100\n1\n#CS 00000101\n" + esc + "o\n", "ZFW file error: invalid instruction."},
      {"", "ZFW file error: invalid instruction."},
      // The entry block's check line never came.
      {"@PA\n0000\n180001\n5\n" + esc + "o\n", "Firmware upload error: invalid final check sum."},
      // A data block whose start differs from the running sum.
      {"@PA\n0000\n180001\n#CS 00180001\n@DA\n5000\n1\n#CS 00180002\n",
       "Firmware upload error: check sum error."},
  };
  for (const Case& c : cases) {
    int code = 0, device = 0, interface = 0;
    std::string path = tarvo_test::RootPath("/bad.zfw");
    tarvo_test::WriteFile(path, c.image);
    std::string text = Failure([&] { Intf(1).SendFile(path.c_str()); }, &code, &device, &interface);
    EXPECT_EQ(c.text, text) << c.image;
    EXPECT_EQ(6, code);
    EXPECT_EQ(0, device);
    EXPECT_EQ(1, interface);
    EXPECT_EQ("ok stopped", DspState(1)) << c.image;
    EXPECT_EQ(0u, Peek(1, "p", 0)) << c.image;
    EXPECT_EQ(0u, Peek(1, "p", 0x100)) << c.image;
  }
  int code = 0;
  std::string missing = DataDir() + "absent.zfw";
  EXPECT_EQ("Firmware file not found.[" + missing + "]", Upload(0, missing, &code));
  EXPECT_EQ(6, code);
  // The access mutex was released on every error: another thread gets it.
  std::thread other([&] {
    Intf(0).LockAccess();
    Intf(0).UnlockAccess();
  });
  other.join();
}

TEST_F(DspTest, MinimalImagesAndEscapeLines) {
  const std::string esc = "\x1b\x1b";
  // Only the entry block: written at the end, read back from base + 1.
  EXPECT_EQ("", UploadText(0, "@PA\n0000\n180001\n7\n#CS 00180008\n" + esc + "o\n"));
  EXPECT_EQ(0x180001u, Peek(0, "p", 0));
  EXPECT_EQ(7u, Peek(0, "p", 1));
  EXPECT_EQ("ok running mailbox ", DspState(0));
  // A program block at 0x100 with values 1, 2, 3 carries 0x106; an escape
  // line not ending the image is skipped; CR LF line ends; the end of the
  // file ends the image too.
  EXPECT_EQ("", UploadText(1, esc + "x comment\r\n@PA\r\n0100\r\n1\r\n2\r\n3\r\n#CS 00000106\r\n@PA\n0000\n"
                                    "180001\n#CS 00180001\n"));
  EXPECT_EQ(3u, Peek(1, "p", 0x102));
  EXPECT_EQ("ok running mailbox ", DspState(1));
}

// Lines beyond the loader's 19 characters lose their tail with a warning
// each; the image loads as if the tail were not there.
TEST_F(DspTest, OverLongLinesLoseTheirTailWithAWarning) {
  const std::string esc = "\x1b\x1b";
  const std::string tail(40, 'z');
  EXPECT_EQ("", UploadText(0, esc + "x a comment of more than nineteen characters\n@PA\n0000\n180001\n"
                                    "7                  " + tail + "\n#CS 00180008\n" + esc + "o\n"));
  EXPECT_EQ(7u, Peek(0, "p", 1));
  EXPECT_EQ("ok running mailbox ", DspState(0));
  const std::vector<std::string>& w = mBoard->device->warnings;
  ASSERT_EQ(2u, w.size());
  EXPECT_NE(std::string::npos, w[0].find("ZFW file warning: line 1 longer than 19 characters, the rest dropped."));
  EXPECT_NE(std::string::npos, w[1].find("line 5 longer than 19"));
}

// A word corrupted on read-back: the block check or the final check fails
// and the DSP never starts.
TEST_F(DspTest, CorruptedReadBack) {
  struct Case {
    const char* memory;
    uint32_t address;
    const char* text;
  } cases[] = {
      {"p", 0x3F01, "Firmware upload error: check sum error."},      // identification block
      {"d", 0x5003, "Firmware upload error: check sum error."},      // data block
      {"p", 0x0005, "Firmware upload error: invalid final check sum."},  // entry block
  };
  for (const Case& c : cases) {
    std::string fault = "fault " + Node() + " 0 " + c.memory + " " + std::to_string(c.address);
    ASSERT_EQ("ok", mEmu->Control(fault + " 4"));
    int code = 0;
    EXPECT_EQ(c.text, Upload(0, "z2e1475aE85-60-BR.zfw", &code)) << c.memory << c.address;
    EXPECT_EQ(6, code);
    EXPECT_EQ("ok stopped", DspState(0));
    EXPECT_EQ(0u, Peek(0, "p", 0));
    ASSERT_EQ("ok", mEmu->Control(fault + " 0"));
  }
  EXPECT_EQ("", Upload(0, "z2e1475aE85-60-BR.zfw"));
  EXPECT_EQ("ok running mailbox z2e1475aE85-60-BR 2.1.0", DspState(0));
}

// Every shipped image loads on either chip type and starts its model.
TEST_F(DspTest, ShippedImages) {
  std::vector<std::string> images = DataFiles(".zfw");
  ASSERT_GE(images.size(), 21u);
  for (const std::string& name : images) {
    // Intel HEX images belong to the USB boards' microcontroller.
    if (tarvo_test::ReadFile(DataDir() + name).compare(0, 1, ":") == 0) continue;
    for (int dsp = 0; dsp < 2; ++dsp) {
      EXPECT_EQ("", Upload(dsp, name)) << name;
      // FPGA loaders: the E1 boards' "af"/"aSf" images, the conference
      // board's "zcf573f0" to "zcf573f2", the FXO boards' "dulmo" and the
      // GSM boards' "zgsmf".
      bool loader = name.find("af") != std::string::npos || name.find("aSf") != std::string::npos ||
                    name.compare(0, 7, "zcf573f") == 0 || name.compare(0, 5, "dulmo") == 0 ||
                    name.compare(0, 5, "zgsmf") == 0;
      std::string expect = std::string("ok running ") + (loader ? "fpga-loader " : "mailbox ") +
                           name.substr(0, name.size() - 4) + " ";
      EXPECT_EQ(0u, DspState(dsp).rfind(expect, 0)) << DspState(dsp) << " / " << expect;
    }
  }
}

// A window smaller than the image's blocks: the upload moves them in
// pieces, each at its own address, and every word lands where a full
// window puts it; a word corrupted in a later piece fails the check.
TEST_F(DspTest, UploadInPiecesOfASmallWindow) {
  zemu::ZfwSpec spec;
  spec.id = "pieces";
  spec.programWords = 11;
  spec.dataAddress = 0x5000;
  spec.dataWords = 13;
  std::string error;
  const std::string image = zemu::GenerateZfw(spec, &error);
  ASSERT_FALSE(image.empty()) << error;
  auto memory = [&] {
    std::vector<uint32_t> words;
    for (uint32_t a = 0; a < 0x10; ++a) words.push_back(Peek(0, "p", a));
    for (uint32_t a = 0x3F00; a < 0x3F08; ++a) words.push_back(Peek(0, "p", a));
    for (uint32_t a = 0x5000; a < 0x5010; ++a) words.push_back(Peek(0, "d", a));
    return words;
  };
  ASSERT_EQ("", UploadText(0, image));
  const std::vector<uint32_t> whole = memory();
  // 12 bytes: three program words or six data words a transfer.
  std::string descriptor = tarvo_test::ReadFile(DataDir() + "z2e1475.dat");
  const size_t at = descriptor.find("PlxDataCtxSize=8000");
  ASSERT_NE(std::string::npos, at);
  descriptor.replace(at, 19, "PlxDataCtxSize=C");
  tarvo_test::WriteFile(DataDir() + "small-window.dat", descriptor);
  Start(BoardText("zpci9030 0", "9030", "dsps = 0 1\n"), "small-window.dat");
  EXPECT_EQ("", UploadText(0, image));
  EXPECT_EQ(whole, memory());
  EXPECT_EQ("ok running mailbox pieces", DspState(0));
  Start(BoardText("zpci9030 0", "9030", "dsps = 0 1\n"), "small-window.dat");
  ASSERT_EQ("ok", mEmu->Control("fault " + Node() + " 0 d " + std::to_string(0x5000 + 8) + " 4"));
  EXPECT_EQ("Firmware upload error: check sum error.", UploadText(0, image));
  EXPECT_EQ("ok stopped", DspState(0));
}

TEST_F(DspTest, IdentifyChipAndFirmwareState) {
  // DSP A aliases 0x6000 onto 0x4000 (type 0), DSP B does not.
  EXPECT_EQ(0x4321, Intf(0).IdentifyChip());
  EXPECT_EQ(0, Intf(0).GetDspType());
  EXPECT_EQ(1, Intf(1).GetDspType());
  EXPECT_EQ(0x1234, Intf(1).IdentifyChip());
  EXPECT_EQ(1, Intf(1).GetDspType());
  EXPECT_FALSE(Intf(0).CheckDSPState());
  EXPECT_FALSE(Intf(1).CheckDSPState());
  EXPECT_EQ("", Upload(1, "z2e1475b.zfw"));
  EXPECT_FALSE(Intf(0).CheckDSPState());
  EXPECT_TRUE(Intf(1).CheckDSPState());
  // A board reset stops the DSPs.
  ASSERT_TRUE(mBridge->Reset(mBoard->object.get(), true));
  EXPECT_FALSE(Intf(1).CheckDSPState());
}

TEST_F(DspTest, PreloadedBoardRunsWithoutUpload) {
  Start(BoardText("zpci9030 0", "9030", "preloaded = yes\n"));
  EXPECT_TRUE(Intf(0).CheckDSPState());
  EXPECT_TRUE(Intf(1).CheckDSPState());
}

TEST_F(DspTest, MailboxBytesAndProgramWords) {
  ZDsp& dsp = Intf(0).Dsp();
  uint8_t out[5] = {0x11, 0x22, 0x33, 0x44, 0x55};
  ASSERT_TRUE(dsp.WriteInterface(0x4800, out, 5));
  // One byte per word, upper byte; an odd count gets a trailing zero word.
  EXPECT_EQ(0x1100u, Peek(0, "d", 0x4800));
  EXPECT_EQ(0x5500u, Peek(0, "d", 0x4804));
  EXPECT_EQ(0u, Peek(0, "d", 0x4805));
  uint8_t in[5] = {};
  ASSERT_TRUE(dsp.ReadInterface(0x4800, in, 5));
  EXPECT_EQ(0, memcmp(in, out, 5));
  int words[2] = {0x123456, 0xABCDEF};
  ASSERT_TRUE(dsp.WriteProgram(0x200, &words[0], 1));
  ASSERT_TRUE(dsp.WriteProgram(-1, &words[1], 1));
  EXPECT_EQ(0x123456u, Peek(0, "p", 0x200));
  EXPECT_EQ(0xABCDEFu, Peek(0, "p", 0x201));
  int back[1] = {0};
  ASSERT_TRUE(dsp.ReadProgram(0x201, back, 1));
  EXPECT_EQ(0xABCDEF, back[0]);
  uint16_t v = 0;
  ASSERT_TRUE(dsp.WriteSingleData(0x4100, 0x1234));
  EXPECT_EQ(0x1234u, Peek(0, "d", 0x4100));
  ASSERT_TRUE(dsp.ReadSingleData(0x4100, &v));
  EXPECT_EQ(0x1234, v);
  int code = 0;
  EXPECT_EQ("Trying to write a null buffer.", Failure([&] { dsp.WriteBuffer(0x4100, out, 0); }, &code));
  EXPECT_EQ(2, code);
  EXPECT_EQ("Trying to read to a null buffer.", Failure([&] { dsp.ReadBuffer(0x4100, in, 0); }));
}

TEST_F(DspTest, FpgaSteps) {
  int mem = mBoard->device->GetDescriptorHex("DspIdmaDataMemAddr");
  int resets = std::stoi(mEmu->Control("resets " + Node()).substr(3));
  for (const char* step : {"z2e1475af0.zfw", "z2e1475af1.zfw", "z2e1475af2.zfw"}) {
    EXPECT_EQ("", Failure([&] { Intf(0).FpgaStep(step, mem); })) << step;
    // The step ends with a board reset: the loader stops.
    EXPECT_EQ("ok stopped", DspState(0));
  }
  EXPECT_EQ("ok 3", mEmu->Control("fpga " + Node()));
  EXPECT_EQ("ok " + std::to_string(resets + 3), mEmu->Control("resets " + Node()));
  ASSERT_EQ("ok", mEmu->Control("fpga_error " + Node() + " 5"));
  int code = 0;
  EXPECT_EQ("Error loading FPGA, code 5", Failure([&] { Intf(0).FpgaStep("z2e1475aSf0.zfw", mem); }, &code));
  EXPECT_EQ(6, code);
  EXPECT_EQ("ok 3", mEmu->Control("fpga " + Node()));
  EXPECT_EQ("Firmware file not found.[" + DataDir() + "absent.zfw]",
            Failure([&] { Intf(0).FpgaStep("absent.zfw", mem); }));
}

// The built images and the generator's refusals.
TEST(ZfwGenerator, DataBlockPlacement) {
  zemu::ZfwSpec spec;
  spec.id = std::string(99, 'z');
  spec.dataAddress = 0x5000;
  spec.dataWords = 4;
  std::string error;
  EXPECT_EQ("", zemu::GenerateZfw(spec, &error));  // below the running sum
  EXPECT_NE(std::string::npos, error.find("at or above"));
  spec.id = "x";
  std::string text = zemu::GenerateZfw(spec, &error);
  EXPECT_NE(std::string::npos, text.find("@DA\n5000\n"));
  for (size_t at = 0, next; at < text.size(); at = next + 1) {
    next = text.find('\n', at);
    EXPECT_LE(next - at, 19u);
  }
}

}  // namespace
