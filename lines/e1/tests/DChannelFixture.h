// E1 devices without boards (board 0: ISDN links 0 and 1, board 1: ISDN
// link 0 and an R2 link) with a stand-in ISDN stack in the program that
// records what the host hands it. The program exports its symbols
// (ENABLE_EXPORTS) so the manager finds the stack's functions in it.
#pragma once

#include <stdlib.h>

#include "E1Fixture.h"
#include "ZHDLCManager.h"
#include "ZISDNChannel.h"
#include "ZISDNManager.h"
#include "q9rcodes.h"
#include "ZHostSystem.h"

#define STACK_API extern "C" __attribute__((visibility("default")))

namespace {

struct StandInStack {
  std::mutex lock;
  Q9RInterface host = {};
  std::vector<std::pair<int, std::vector<uint8_t>>> frames;  // nai, bytes with the link byte
  std::vector<std::pair<int, int>> confirmations;           // nai, ok
  int flagsPassed = 0;
  ZIsdnMonitoringFlags flags = {};
  uint32_t nextCall = 100;
};
StandInStack& Stack() {
  static StandInStack s;
  return s;
}

}  // namespace

STACK_API int zIsdnInit() { return 0; }
STACK_API int zIsdnShutDown() { return 0; }
STACK_API uint8_t zIsdnIsLocalFree(int32_t) { return 1; }
STACK_API uint8_t zIsdnIsLinkUp(int32_t) { return 1; }
STACK_API uint8_t zIsdnIsRemoteFree(int32_t) { return 1; }
STACK_API void zIsdnLinkDeactivateInd(int32_t) {}
STACK_API void zIsdnLinkActivateInd(int32_t) {}
STACK_API void zIsdnLinkDeactivateReq(int32_t) {}
STACK_API void zIsdnLinkActivateReq(int32_t) {}
STACK_API int zIsdnSetDDRDigitCount(int32_t, int32_t) { return 0; }
STACK_API int zIsdnLinkEnabledInd(int32_t, int32_t) { return 0; }
STACK_API void zIsdnHostFreeInd() {}
STACK_API void zIsdnHostBusyInd() {}
STACK_API void zIsdnServerEntry(IsdnEvent* request) { delete request; }
STACK_API int32_t zIsdnCreateCall(int32_t) {
  std::lock_guard<std::mutex> g(Stack().lock);
  return static_cast<int32_t>(Stack().nextCall++);
}
STACK_API void zIsdnMessageInit(Q931ServerMsg* r, int32_t id, uint32_t callId, int32_t nai) {
  r->msgId = static_cast<uint8_t>(id);
  r->callId = callId;
  r->nai = nai;
}
STACK_API void zIsdnPhyDataInd(int32_t nai, uint8_t* frame, int32_t length) {
  std::lock_guard<std::mutex> g(Stack().lock);
  Stack().frames.push_back({nai, std::vector<uint8_t>(frame, frame + length + 1)});
  free(frame);
}
STACK_API void zIsdnPhyDataConf(int32_t nai, int32_t ok) {
  std::lock_guard<std::mutex> g(Stack().lock);
  Stack().confirmations.push_back({nai, ok});
}
STACK_API int zIsdnRegisterInterfaceCallbacks(Q9RInterface* table) {
  Stack().host = *table;
  return 0;
}
STACK_API void zIsdnSetMonitoringFlags(ZIsdnMonitoringFlags* flags) {
  ++Stack().flagsPassed;
  Stack().flags = *flags;
}
STACK_API int zIsdnSetConfig(int32_t, ISDNInterfaceConfig*) { return 0; }

namespace e1_test {

// A D-channel event {code, n + 2, link, control, data}.
std::vector<uint8_t> Ev(uint8_t code, uint8_t link, uint8_t control, int n, uint8_t fill = 0x11) {
  std::vector<uint8_t> e = {code, static_cast<uint8_t>(n + 2), link, control};
  for (int i = 0; i < n; ++i) e.push_back(static_cast<uint8_t>(fill + i));
  return e;
}

class DChannel : public E1Test {
 protected:
  void SetUp() override {
    E1Test::SetUp();
    ZISDNManager::LibraryName = nullptr;  // the functions above
    System("");
    // NAI 0 and 1: board 0 links 0 and 1; NAI 2: board 1 link 0 (link 1 R2).
    const std::string keys = "HabilitaLinkComoRefer=false\nPrefixoCentralPublica=@\n";
    BoardFile(100, "[Link0]\nSinalizacao=RDSI\n" + keys + "[Link1]\nSinalizacao=RDSI Rede\n" + keys);
    BoardFile(101, "[Link0]\nSinalizacao=RDSI\n" + keys + "[Link1]\nSinalizacao=R2 Digital\n" + keys);
    for (int serial : {100, 101}) {
      TestE1Device* d = Add(0, 2, serial);
      d->GetE1Config().Load(d, zectAll);
      d->InitializeChannels();
      d->SendConfig();
      boards.push_back(d);
    }
    manager = ZISDNManager::Existing();
    ASSERT_NE(nullptr, manager);
    ASSERT_EQ(3, manager->GetLinkCount());
  }
  void TearDown() override {
    ZISDNManager::DeleteInstance();
    E1Test::TearDown();
  }
  // The ISDN log of the day (a dated file in the day's folder).
  static std::string IsdnLog() {
    ZSystemTime t;
    ZHostSystem::GetTime(&t);
    char day[16];
    snprintf(day, sizeof day, "%04d.%02d.%02d", t.Year, t.Month, t.Day);
    return Log("isdn") + Log(std::string(day) + "/isdn");
  }
  void Deliver(int board, std::vector<uint8_t> e) { ZHDLCManager::EvtDataInd(boards[board], e.data(), nullptr); }
  static std::vector<std::pair<int, std::vector<uint8_t>>> Frames() {
    std::lock_guard<std::mutex> g(Stack().lock);
    auto out = Stack().frames;
    Stack().frames.clear();
    return out;
  }

  std::vector<TestE1Device*> boards;
  ZISDNManager* manager = nullptr;
};

}  // namespace e1_test
