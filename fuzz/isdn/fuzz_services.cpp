// Facility contents through the service manager on a call of a user-side
// link, with the call transfer's objects around it. The first octet picks
// the scene:
//   bit 0     join allowed
//   bit 1     the receiving call's rerouting state 2 (else 0)
//   bits 2-3  0 no service object, 1 or 3 a transfer, 2 two joined calls
//   bits 4-5  the transfer's state (0 idle, 1 joined waiting, 2 identify
//             sent, 3 initiate sent)
//   bit 6     the contents arrive on the secondary call
//   bit 7     the secondary call delivered (state 4) instead of active
// The rest are the contents; they also go through the argument decoders
// and, as a whole message, through the NOTIFY relay. New legs and service
// objects are freed again with the calls.
#include <stdint.h>
#include <stdio.h>
#include <string.h>

#include "IsdnCore.h"
#include "Lapd.h"
#include "Q931.h"
#include "Q931Msg.h"
#include "Services.h"
#include "TransferOperations.h"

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

Q931Call* NewCall(uint8_t state, const char* number) {
  const int32_t id = Q931Mgr_createCall(0);
  Q931Call* call = id > 0 ? Q931Mgr_findCall(static_cast<uint32_t>(id)) : nullptr;
  if (!call) return nullptr;
  call->state = state;
  snprintf(call->numberText, sizeof call->numberText, "%s", number);
  return call;
}

void Arguments(const uint8_t* in, int n) {
  uint8_t out[256];
  CTInitiateArg initiate;
  if (initiate.decode(in, n)) initiate.encode(out);
  CTActiveArg().decode(in, n);
  CTCompleteArg().decode(in, n);
  CTUpdateArg().decode(in, n);
  SubaddressTransferArg().decode(in, n);
  SsctInitiateArg ssct;
  if (ssct.decode(in, n)) ssct.encode(out);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static bool ready = Setup();
  (void)ready;
  if (size < 1) return 0;
  const uint8_t scene = data[0];
  Q931Call* primary = NewCall(10, "100");
  Q931Call* secondary = NewCall(scene & 0x80 ? 4 : 10, "200");
  if (primary && secondary) {
    const int object = scene >> 2 & 3;
    if (object == 2) {
      CTTransit* t = new CTTransit;
      t->calls[0] = primary;
      t->calls[1] = secondary;
      primary->transit = secondary->transit = t;
    } else if (object) {
      CTTransferring* t = new CTTransferring;
      t->state = scene >> 4 & 3;
      t->primary = primary;
      t->secondary = secondary;
      t->rerouting = 1;
      t->join = scene & 1;
      primary->transferring = secondary->transferring = t;
    }
    Q931Call* call = scene & 0x40 ? secondary : primary;
    call->rerouting.state = scene & 2;
    Q931FacilityData facility = {};
    facility.length = static_cast<uint8_t>(size - 1 > 254 ? 254 : size - 1);
    memcpy(facility.data, data + 1, facility.length);
    processEncodedServiceData(&facility, call);
    Arguments(facility.data, facility.length);
    // The service may have cleared the call (a drop, a finalised object).
    if (call->transferring) {
      Q931RxProtMsg notify;
      notify.octets = data;
      notify.length = static_cast<uint32_t>(size > 260 ? 260 : size);
      Services_notify(call, &notify);
    }
  }
  Q931Mgr_cleanup();
  return 0;
}
