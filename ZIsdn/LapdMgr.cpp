// LAPD frame codec and manager: the connection table, timer values and the
// entry points from the host, the timer service and Q.931.
#include <string.h>

#include "IsdnMonit.h"
#include "Lapd.h"

namespace {

// A slot is free while its nai is -1, and lookups compare nai, so a link's position here need not
// equal its number. gTimerValues below differs: it is indexed by the link number itself.
LapdConnection gConnections[kIsdnMaxLinks];
int gTimerValues[kIsdnMaxLinks][3];

}  // namespace

bool LapdMsg_decode(LapdMessage* m, const uint8_t* frame, int length, bool isNetwork) {
  if (length < 3 || length > kLapdMaxFrame) return false;
  uint8_t c1 = frame[2];
  bool uFrame = (c1 & 1) && (c1 & 3) != 1;
  if (!uFrame && length < 4) return false;
  uint8_t cr = (frame[0] >> 1) & 1;
  // The C/R bit depends on direction: the user side sends commands with 0, the network side with
  // 1. A network receiver therefore inverts the bit it reads.
  m->isCommand = isNetwork ? !cr : cr;
  m->sapi = frame[0] & 0xFC;
  m->tei = frame[1] & 0xFE;
  m->ns = 0;
  m->nr = 0;
  m->info = nullptr;
  m->infoLength = 0;
  if (uFrame) {
    m->pf = (c1 >> 4) & 1;
  } else {
    m->pf = frame[3] & 1;
    m->ns = c1 >> 1;
    m->nr = frame[3] >> 1;
  }
  if (c1 & 1) {
    // Bit 4 is masked out because a U frame carries P/F there; 0x7F and 0x6F both yield code 0x6F,
    // with the bit kept in pf.
    m->code = c1 & 0xEF;
  } else {
    m->code = leI;
    // The payload is not copied, so the receive buffer must stay valid until the message has been
    // handled.
    m->info = const_cast<uint8_t*>(frame) + 4;
    m->infoLength = (uint32_t)length - 4;
  }
  m->totalLength = (uint32_t)length;
  return true;
}

void LapdMsg_encodeHeader(const LapdMessage& f, bool isNetwork, uint8_t out[5]) {
  bool cr = isNetwork ? f.isCommand : !f.isCommand;
  out[1] = cr ? 0x02 : 0x00;
  out[2] = 0x01;
  if (f.code == leI) {
    out[3] = (uint8_t)(f.ns << 1);
    out[4] = (uint8_t)((f.nr << 1) | (f.pf & 1));
    out[0] = 4;
  } else if ((f.code & 3) == 1) {
    out[3] = (uint8_t)f.code;
    out[4] = (uint8_t)((f.nr << 1) | (f.pf & 1));
    out[0] = 4;
  } else {
    out[3] = (uint8_t)(f.code | (f.pf ? 0x10 : 0));
    out[0] = 3;
  }
}

void LapdMsg_phyDataReq(LapdMessage* frame, int nai) {
  uint8_t header[5];
  LapdMsg_encodeHeader(*frame, IsdnMgr_ifIsPriNetwork(nai), header);
  uint8_t* payload = frame->code == leI ? frame->info : nullptr;
  if (IsdnHost.PhyDataReq) IsdnHost.PhyDataReq(nai, header, payload);
  IsdnMonit_LapdMsgTx(nai, header, payload);
}

void LapdMgr_init() {
  for (int i = 0; i < kIsdnMaxLinks; i++) {
    LapdMgr_updateTimers(i);
    gConnections[i].nai = -1;
  }
}

void LapdMgr_updateTimers(int nai) {
  if (nai < 0 || nai >= kIsdnMaxLinks) return;
  const ISDNInterfaceConfig* c = IsdnMgr_getConfig(nai);
  gTimerValues[nai][ltT200] = c->T200;
  gTimerValues[nai][ltT203] = c->T203;
  gTimerValues[nai][ltRejectRecovery] = c->TRejectRecovery;
}

int IsdnMgr_getLapdTimerValue(int nai, int index) {
  if (nai < 0 || nai >= kIsdnMaxLinks || index < 0 || index > 2) return 0;
  return gTimerValues[nai][index];
}

int LapdMgr_initNai(int nai) {
  for (LapdConnection& c : gConnections) {
    if (c.nai == -1) {
      LapdConn_init(&c, nai);
      return 1;
    }
  }
  IsdnLog_log(ilcLapd, illError, "LapdManager: no nai context available...");
  return 0;
}

LapdConnection* LapdMgr_getLapdConnection(int nai) {
  for (LapdConnection& c : gConnections)
    if (c.nai == nai) return &c;
  IsdnLog_log(ilcLapd, illError, "Can't find LAPD connection");
  return nullptr;
}

void LapdMgr_phyDataInd(int nai, uint8_t* frame, int length) {
  LapdMessage* m = new LapdMessage;
  m->nai = nai;
  m->source = imPhysical;
  m->destination = imLapd;
  m->rxBuffer = frame;
  if (!LapdMsg_decode(m, frame, length, IsdnMgr_ifIsPriNetwork(nai))) {
    // A frame that is too short is dropped silently; an oversized one is logged as well.
    if (length > kLapdMaxFrame)
      IsdnLog_logNai(ilcLapd, illWarning, nai, "Frame of %d octets refused", length);
    delete m;
    return;
  }
  m->msgId = (uint8_t)m->code;
  ZIsdn_insertMsg(m);
}

void LapdMgr_phyDataConf(int nai, int value) { ZIsdn_insertMsg(new LapdDataConf(nai, (uint8_t)value)); }

void LapdMgr_timerExpired(void* event) { ZIsdn_insertMsg(static_cast<IsdnEvent*>(event)); }

void LapdMgr_data(IsdnEvent* event) {
  LapdConnection* conn = nullptr;
  for (LapdConnection& c : gConnections)
    if (c.nai == event->nai) conn = &c;
  if (!conn) {
    IsdnLog_log(ilcLapd, illError, "PANIC: pConn == NULL");
    return;
  }
  if (event->source == imPhysical) {
    // A transmit confirmation carries no frame, so it must branch off before the cast to
    // LapdMessage below. It marks the transmitter ready and bypasses the connection's state
    // machine.
    if (event->msgId == leDataConf) {
      LapdConn_txReady(conn, 1);
      LapdConn_checkTxReady();
      return;
    }
    LapdMessage* m = static_cast<LapdMessage*>(event);
    IsdnMonit_LapdMsgRx(event->nai, (int)m->totalLength, m->rxBuffer);
  }
  LapdConn_data(conn, event);
  LapdConn_checkTxReady();
}

void LapdMgr_serverEntry(IsdnEvent* event) {
  LapdConnection* conn = LapdMgr_getLapdConnection(event->nai);
  if (!conn) return;
  LapdConn_data(conn, event);
  LapdConn_checkTxReady();
}

void LapdMgr_cleanup() {
  for (LapdConnection& c : gConnections)
    if (c.nai != -1) LapdConn_release(&c);
}
