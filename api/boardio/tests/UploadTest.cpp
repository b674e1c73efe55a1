// Firmware upload of an E1 board in the E1 device's order, against
// zboard-emu, and the FPGA loader's time limit.
#include <gtest/gtest.h>

#include "BoardFixture.h"
#include "ZDynamicLibrary.h"
#include "ZHostSystem.h"

using namespace board_test;

namespace {

TEST(Upload, E1BoardThroughZboardEmu) {
  // Each case pairs the chip types written to the configuration with the DSP A image they must
  // lead to and the identification the emulator then logs.
  struct Case {
    const char* dsps;
    const char* dspAImage;
    const char* dspAId;
  } cases[] = {
      {"0 1", "z2e1475aE86-60.zfw", "z2e1475aE86-60 2.1.0"},
      {"1 1", "z2e1475aE85-60-BR.zfw", "z2e1475aE85-60-BR 2.1.0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.dsps);
    InstallData();
    // The identification functions through the library loader.
    ZVALib zva("zva.so");
    ZPlxBridge::SetVpdLibrary(&zva);
    std::string config = tarvo_test::RootPath("/e1.conf"), log = tarvo_test::RootPath("/emu.log");
    // The log is compared as a whole at the end, so lines left by the previous case would make
    // this one fail.
    unlink(log.c_str());
    tarvo_test::WriteFile(config, BoardText("zpci9030 0", "9030", std::string("dsps = ") + c.dsps + "\n"));
    tarvo_test::Child emu({tarvo_test::BuildProgram("zboard-emu"), "--config", config, "--log", log});
    ASSERT_TRUE(emu.WaitForOutput("ready"));
    ZPlxAPI::Reset();
    {
      // This scope destroys the board and the bridge before the emulator is told to end.
      ZPlxBridge bridge;
      bridge.StartInitialization();
      ASSERT_EQ(1, bridge.GetFoundCount());
      Board board(&bridge);
      bridge.FinishInitialization();
      ZVPD_Device_Type layout;
      int size = 0;
      // The returned image is an array that the caller owns, hence the delete[] after the serial
      // number is read.
      uint8_t* image = bridge.StartDeviceVPD(&layout, board.object.get(), &size);
      EXPECT_EQ(4711, bridge.GetSerialNumber(layout, image));
      delete[] image;
      // Firmware check, chip identification, hard reset, FPGA steps,
      // DSP B, then DSP A by its chip type.
      for (ZInterface& i : board.intf) {
        // False is expected here and true after the upload, so the later check proves that the
        // images were started.
        EXPECT_FALSE(i.CheckDSPState());
        i.IdentifyChip();
      }
      ASSERT_TRUE(bridge.Reset(board.object.get(), true));
      int mem = board.device->GetDescriptorHex("DspIdmaDataMemAddr");
      std::string failure = Failure([&] {
        for (const char* step : {"z2e1475af0.zfw", "z2e1475af1.zfw", "z2e1475af2.zfw"})
          board.intf[0].FpgaStep(step, mem);
        // Type 0 takes the E86 image and other types the E85 one. The case "0 1" expects E86, so
        // the first number of dsps decides.
        std::string a = board.intf[0].GetDspType() == 0 ? "z2e1475aE86-60.zfw" : "z2e1475aE85-60-BR.zfw";
        EXPECT_EQ(c.dspAImage, a);
        board.intf[1].SendFile((DataDir() + "z2e1475b.zfw").c_str());
        board.intf[0].SendFile((DataDir() + a).c_str());
      });
      EXPECT_EQ("", failure);
      EXPECT_TRUE(board.intf[0].CheckDSPState());
      EXPECT_TRUE(board.intf[1].CheckDSPState());
      ZPlxAPI::PlxPci_DeviceClose(board.object.get());
    }
    emu.Kill(15);
    EXPECT_EQ(0, emu.Wait());
    std::string text = tarvo_test::ReadFile(log);
    std::string expect;
    // Image names count from 0 and logged steps from 1: step 1 belongs to z2e1475af0. Each step
    // ends in a reset, which stops the loader before the next one is sent.
    for (int step = 1; step <= 3; ++step)
      expect += std::string("zpci9030_0: DSP A started image \"z2e1475af") + char('0' + step - 1) +
                " fpga loader\" (fpga-loader)\nzpci9030_0: FPGA step " + std::to_string(step) +
                " loaded\nzpci9030_0: reset, DSPs stopped\n";
    expect += "zpci9030_0: DSP B started image \"z2e1475b 2.1.0 audio\" (mailbox)\n";
    expect += std::string("zpci9030_0: DSP A started image \"") + c.dspAId + "\" (mailbox)\n";
    // The leading reset line comes from the explicit Reset before the upload. Comparing the full
    // text also catches extra or reordered steps.
    EXPECT_EQ("zpci9030_0: reset, DSPs stopped\n" + expect, text);
  }
}

TEST(Upload, FpgaLoaderThatNeverAnswers) {
  InstallData();
  UseZva();
  DirectEmulator emu(BoardText("zpci9030 0", "9030"));
  ZPlxBridge bridge;
  bridge.StartInitialization();
  Board board(&bridge);
  ASSERT_EQ("ok", emu.Control("fpga_silent zpci9030_0 1"));
  int code = 0;
  unsigned int begin = ZHostSystem::GetTick();
  EXPECT_EQ("FPGA loader did not answer.", Failure([&] { board.intf[0].FpgaStep("z2e1475af0.zfw", 0x4000); }, &code));
  EXPECT_EQ(3, code);
  // The loader gets at least 10 seconds before the step fails, so this test runs that long. The
  // unsigned difference stays right when the tick counter wraps.
  EXPECT_GE(ZHostSystem::GetTick() - begin, 10000u);
  EXPECT_EQ("ok 0", emu.Control("fpga zpci9030_0"));
}

}  // namespace
