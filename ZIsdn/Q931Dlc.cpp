// Interim Q.931 data-link connection: stands in for the Q.931 layer until it
// arrives. It accepts every link, records the data-link events it receives
// (established, released, I-frame contents, queue warnings), reports link up
// and the queue warnings to the host, and answers every host request with
// RELEASE_IND, since no call context exists yet.
#include <string.h>

#include <deque>
#include <mutex>
#include <vector>

#include "IsdnMonit.h"
#include "Lapd.h"

#define ISDN_API extern "C" TARVO_EXPORT

namespace {

struct Record {
  int msgId;
  int nai;
  std::vector<uint8_t> data;
};

std::mutex gLock;
std::deque<Record> gRecords;
// Set at a link's first establishment and cleared only by Q931Dlc_reset, so a link that goes down
// and comes back is not reported up again.
bool gReportedUp[kIsdnMaxLinks];

// Copies the octets, so a record outlives the message it came from. The null default with length 0
// gives empty data.
void Keep(int msgId, int nai, const uint8_t* data = nullptr, uint32_t len = 0) {
  std::lock_guard<std::mutex> g(gLock);
  gRecords.push_back(Record{msgId, nai, std::vector<uint8_t>(data, data + len)});
}

void Report(int nai, uint8_t msgId) {
  IsdnEvent e(nai, msgId, imQ931, imHost);
  if (IsdnHost.ManagementEntry) IsdnHost.ManagementEntry(&e);
}

}  // namespace

int Q931Dlc_initNai(int) { return 1; }

void Q931Dlc_reset() {
  std::lock_guard<std::mutex> g(gLock);
  gRecords.clear();
  memset(gReportedUp, 0, sizeof(gReportedUp));
}

// Host requests and data-link events share this entry, told apart by source. A host event must be
// a Q931Msg, since the cast reads its callId for the answer.
void Q931Dlc_data(IsdnEvent* e) {
  if (e->source == imHost) {
    Q931ReleaseInd rel;
    rel.nai = e->nai;
    rel.msgId = Q931_RELEASE_IND;
    rel.source = imQ931;
    rel.destination = imHost;
    rel.callId = static_cast<Q931Msg*>(e)->callId;
    IsdnMonit_AppInterface(&rel, false);
    if (IsdnHost.ClientEntry) IsdnHost.ClientEntry(&rel);
    return;
  }
  bool linkOk = e->nai >= 0 && e->nai < kIsdnMaxLinks;
  switch (e->msgId) {
    case qeEstablished:
      Keep(e->msgId, e->nai);
      // The range check guards only the array; an event of a link outside it is still recorded.
      if (linkOk && !gReportedUp[e->nai]) {
        gReportedUp[e->nai] = true;
        Report(e->nai, ISDN_MGMT_LINK_UP);
      }
      break;
    case qeReleased:
      Keep(e->msgId, e->nai);
      break;
    case qeQueueHigh:
      Keep(e->msgId, e->nai);
      Report(e->nai, ISDN_MGMT_QUEUE_HIGH);
      break;
    case qeQueueLow:
      Keep(e->msgId, e->nai);
      Report(e->nai, ISDN_MGMT_QUEUE_LOW);
      break;
    default:
      IsdnLog_logNai(ilcQ931, illWarning, e->nai, "Unhandled data-link event %d", e->msgId);
  }
}

void Q931Dlc_dataInd(LapdClientMsg* msg) { Keep(msg->msgId, msg->nai, msg->info, msg->infoLength); }

ISDN_API int zIsdnTestDataReq(int32_t nai, const uint8_t* message, int32_t len) {
  // The length has to fit the single octet buf[0], hence 255.
  if (len < 0 || len > 255 || (len > 0 && !message)) return 0;
  uint8_t* buf = SystemMgr_allocLargeBuf();
  if (!buf) return 0;
  buf[0] = (uint8_t)len;
  if (len) memcpy(buf + 1, message, (size_t)len);
  ZIsdn_insertMsg(new LapdServerMsg(nai, buf));
  return 1;
}

// Takes out the oldest record and returns its message id, or -1 when there is none. *len is the
// room in data on entry and the full record length on return: a 10-octet record with *len 4 copies
// 4 octets and sets *len to 10. The record is gone even when it was cut.
ISDN_API int zIsdnTestGetRecord(int32_t* nai, uint8_t* data, int32_t* len) {
  std::lock_guard<std::mutex> g(gLock);
  if (gRecords.empty()) return -1;
  Record r = std::move(gRecords.front());
  gRecords.pop_front();
  if (nai) *nai = r.nai;
  if (len) {
    int32_t n = (int32_t)r.data.size();
    if (data) {
      if (n > *len) n = *len;
      if (n > 0) memcpy(data, r.data.data(), (size_t)n);
    }
    *len = (int32_t)r.data.size();
  }
  return r.msgId;
}
