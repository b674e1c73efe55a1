// Two fax modems of a device without a board, their audio pumped into each
// other, while starts, stops and line releases race the modem threads and
// the 2-second timer.
#include <atomic>
#include <thread>

#include "FaxPeers.h"
#include "UnitChannel.h"
#include "ZFaxModem.h"
#include "ZHostSystem.h"

namespace fax_modem {
namespace {

using namespace unit_test;

class FaxModemRace : public UnitTest {
 protected:
  void SetUp() override {
    UnitTest::SetUp();
    ZHostSystem::SetTestTickHook(nullptr);  // the timer service runs on real time
    Configure("");
    list.reset(new ZDeviceList(1));
    list->SetSystemConfig(new ZSystemConfig(false));
    Q9R::DeviceList.store(list.get());
    ASSERT_TRUE(list->Add(device.get()));
  }
  // The list owns the device now.
  void TearDown() override {
    device.release();
    UnitTest::TearDown();
  }
  ZFaxModem* Modem(int c) { return static_cast<ZFaxModem*>(Ch(c).GetFaxModem()); }
  static int Text(ZFaxModem* m, int (ZFaxModem::*f)(Q9R_COMMAND*), const std::string& params) {
    std::string copy = params;
    Q9R_COMMAND c = {0, 0, &copy[0]};
    return (m->*f)(&c);
  }
};

TEST_F(FaxModemRace, StartStopAndReleaseRaceTheThreads) {
  const std::string page = fax_test::LibtiffPages(tarvo_test::RootPath("/race.tif"), {1728}, 60);
  ZFaxModem* tx = Modem(0);
  ZFaxModem* rx = Modem(1);
  std::atomic<bool> pumping{true};
  std::thread pump([&] {
    uint8_t a[64], b[64];
    while (pumping.load()) {
      tx->SendAudio(a, 64);
      rx->SendAudio(b, 64);
      rx->ReceiveAudio(a, 64);
      tx->ReceiveAudio(b, 64);
      std::this_thread::sleep_for(std::chrono::milliseconds(1));  // the audio clock, 8 times real time
    }
  });
  int starts[2] = {0, 0};
  for (int round = 0; round < 8; ++round) {
    ASSERT_EQ(0, Text(rx, &ZFaxModem::StartFaxRx, "filename=" + tarvo_test::RootPath("/r" + std::to_string(round))));
    ++starts[1];
    ASSERT_EQ(0, Text(tx, &ZFaxModem::StartFaxTx, "orig_addr=1"));
    ASSERT_EQ(0, Text(tx, &ZFaxModem::AddFaxFile, "filename=" + page));
    ++starts[0];
    std::thread stopper([&, round] {
      std::this_thread::sleep_for(std::chrono::milliseconds(50 * round));
      if (round % 2)
        tx->CancelFaxTx();
      else
        tx->StopFax(10);
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(25 * round));
    rx->StopFax(10);
    stopper.join();
    tx->StopFax(10);
  }
  pumping.store(false);
  pump.join();
  // Every start ends with exactly one EV_FAX_CHANNEL_FREE.
  int free[2] = {0, 0};
  for (const Seen& s : device->Take())
    if (s.code == 80 && s.object < 2) ++free[s.object];
  EXPECT_EQ(starts[0], free[0]);
  EXPECT_EQ(starts[1], free[1]);
  EXPECT_EQ(0, tx->GetFaxStatus());
  EXPECT_EQ(0, rx->GetFaxStatus());
}

}  // namespace
}  // namespace fax_modem
