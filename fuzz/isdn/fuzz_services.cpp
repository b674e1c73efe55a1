// Facility contents through the service manager on a call of a user-side
// link: the first octet picks the call's rerouting state, the rest are the
// contents. A rerouting's new leg placed by an ssctInitiate is freed again.
#include <stdint.h>
#include <string.h>

#include "IsdnCore.h"
#include "Lapd.h"
#include "Q931.h"
#include "Services.h"

namespace {

int32_t ClientEntry(Q931ClientMsg*) { return 0; }
uint8_t GetTimeSlot(uint32_t) { return 255; }
void PhyDataReq(int32_t, uint8_t*, uint8_t*) {}

bool Setup() {
  IsdnLog_detach();
  IsdnMgr_reset();
  LapdMgr_init();
  Q931Mgr_init();
  IsdnMgr_linkEnabledInd(0, 0);
  Q9RInterface table = {};
  table.ClientEntry = ClientEntry;
  table.GetTimeSlot = GetTimeSlot;
  table.PhyDataReq = PhyDataReq;
  zIsdnRegisterInterfaceCallbacks(&table);
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static bool ready = Setup();
  (void)ready;
  if (size < 1) return 0;
  const int32_t id = Q931Mgr_createCall(0);
  Q931Call* call = id > 0 ? Q931Mgr_findCall(static_cast<uint32_t>(id)) : nullptr;
  if (!call) return 0;
  call->state = 10;
  call->rerouting.state = data[0] & 2;
  Q931FacilityData facility = {};
  facility.length = static_cast<uint8_t>(size - 1 > 254 ? 254 : size - 1);
  memcpy(facility.data, data + 1, facility.length);
  processEncodedServiceData(&facility, call);
  Q931Mgr_cleanup();
  return 0;
}
