// FXO lines against the emulator's central office and FXS lines against
// its telephones, through the public API.
#include <gtest/gtest.h>

#include <string>

#include "EmuBoards.h"
#include "TestSupport.h"

namespace {

using tarvo_test::Event;
using tarvo_test::Received;

const int kFxo = 0, kFxs = 1;

class AnalogLines : public tarvo_test::EmuBoards {
 protected:
  void SetUp() override {
    EmuBoards::SetUp();
    BoardFile(4731, "TempoFlash=150\n");
    BoardFile(4741, "RingOn1=1000\nRingOff1=4000\nRingOn2=1000\nRingOff2=4000\n");
  }
  std::string StartAnalog() {
    if (!StartEmulator(tarvo_test::ReadFile(Example("analog.conf")))) return "no emulator";
    return Start();
  }
  Event Wait(int device, int object, int code, size_t from) {
    return Received().WaitFor(
        [=](const Event& e) { return e.device == device && e.object == object && e.code == code; },
        tarvo_test::kWaitMs, from);
  }
};

TEST_F(AnalogLines, BoardsStart) {
  ASSERT_EQ(StartAnalog(), "");
  ASSERT_EQ(q9rGetDeviceCount(), 2);
  EXPECT_EQ(q9rGetDeviceType(kFxo), zdtFXO);
  EXPECT_EQ(q9rGetDeviceType(kFxs), zdtFXSHvx);
  Q9R_DEVICE_CONFIG fxo = {}, fxs = {};
  ASSERT_EQ(q9rGetDeviceConfig(kFxo, 0, &fxo, sizeof fxo), 0);
  ASSERT_EQ(q9rGetDeviceConfig(kFxs, 0, &fxs, sizeof fxs), 0);
  EXPECT_EQ(fxo.ChannelCount, 4);
  EXPECT_EQ(fxs.ChannelCount, 30);
}

}  // namespace
