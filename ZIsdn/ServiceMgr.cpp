// Supplementary-service manager. No service is bound yet: every hand-off
// is accepted and has no effect.
#include "Services.h"

void ServiceMgr_init() {}
void processEncodedServiceData(const Q931FacilityData*, Q931Call*) {}
void Services_singleStepTransferReq(Q931Call*, SingleStepTransferReq*) {}
void Services_callTransferReq(Q931Call*, Q931Call*, const CallTransferReq*) {}
void Services_ctTimer1Expired(Q931Call*) {}
void Services_ctTimer3Expired(Q931Call*) {}
void Services_notify(Q931Call*, const Q931RxProtMsg*) {}
void Services_connected(Q931Call*) {}
void Services_clearedByPeer(Q931Call*) {}
void Services_clearedByUser(Q931Call*) {}
void Services_callCleared(Q931Call*) {}
void Services_finalize(Q931Call*) {}
