// The E1 firmware model read by the host's own exchange code (PCI bridge,
// interfaces, device status buffer) on a preloaded board with a looped
// link.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "CoreFixture.h"

using namespace core_test;

namespace {

class E1ModelExchange : public CoreTest {
 protected:
  void SetUp() override {
    Build(BoardText("preloaded_id = 0 z2e1475aE85-60-BR 2.1.0\npreloaded_id = 1 z2e1475b 2.1.0 audio\n"
                    "[e1]\nloop = 0:0\n"),
          "z2e1475.dat");
  }
  const uint8_t* Status() { return device->GetIntfStatusBuffer(); }
};

TEST_F(E1ModelExchange, StatusAreaAndNameThroughTheInterfaces) {
  Pump(2);
  // Link 0 waits for its own configuration, link 1 has no cable.
  EXPECT_EQ(0x02, Status()[0]);
  EXPECT_EQ(0x01, Status()[1]);

  std::vector<uint8_t> timing(50, 0);
  timing[0] = 0x22;
  std::vector<uint8_t> channels(32, 3);
  channels[0] = 0x21;
  channels[1] = 0;
  ASSERT_EQ(0, Raw(0, timing));
  ASSERT_EQ(0, Raw(0, {0x20, 0, 0, 20, 20, 4, 0}));
  ASSERT_EQ(0, Raw(0, channels));
  ASSERT_EQ(0, Raw(0, {0x55, 0, 0}));
  ASSERT_EQ(0, Raw(0, {0x23}));
  ASSERT_EQ(0, Raw(1, {0x23}));
  for (int i = 0; i < 400 && Status()[0] != 0; ++i) {
    Pump();
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_EQ(0, Status()[0]);
  EXPECT_EQ(0x01, Status()[1]);
  EXPECT_STREQ("z2e1475aE85-60-BR 2.1.0", device->Intf(0)->GetName());
  EXPECT_STREQ("z2e1475b 2.1.0 audio", device->Intf(1)->GetName());
  EXPECT_TRUE(emu->Lines("checksum error").empty());
  EXPECT_EQ(0u, Count(ApiLog(), "invalid check sum"));
}

}  // namespace
