// Supplementary services of the calls: every hand-off of the Q.931 call
// actions to the services passes here. The services run on the worker
// thread, inside the call actions.
#pragma once

#include "ZIsdnTypes.h"

struct Q931Call;
class Q931RxProtMsg;

void ServiceMgr_init();
// Contents of a Facility element received on the call (SETUP, FACILITY,
// DISCONNECT).
void processEncodedServiceData(const Q931FacilityData* facility, Q931Call* call);
// The host's requests on an active call.
void Services_singleStepTransferReq(Q931Call* call, SingleStepTransferReq* request);
void Services_callTransferReq(Q931Call* primary, Q931Call* secondary, const CallTransferReq* request);
// Call transfer timers 1 and 3 expired on the call.
void Services_ctTimer1Expired(Q931Call* call);
void Services_ctTimer3Expired(Q931Call* call);
// The call's running timer is a transfer's, which runs until the transfer
// ends: the call's own timer stops leave it alone.
bool Services_holdsTimer(const Q931Call* call);
// A NOTIFY received on the call.
void Services_notify(Q931Call* call, const Q931RxProtMsg* message);
// The call connected (after its CONNECTED_IND).
void Services_connected(Q931Call* call);
// The call is being cleared: by the peer (DISCONNECT without Facility), by
// the host (DISC_REQ), and for any reason (joined calls).
void Services_clearedByPeer(Q931Call* call);
void Services_clearedByUser(Q931Call* call);
void Services_callCleared(Q931Call* call);
// The context is reset: its service objects are released.
void Services_finalize(Q931Call* call);
