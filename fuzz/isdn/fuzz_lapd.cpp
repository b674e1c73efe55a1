// Received LAPD frames, with transmit confirmations, timer expiries, data
// requests and link events between them, through the data-link state
// machine of a user-side, a network-side and a passive link. Runs the
// machine synchronously, without the worker thread.
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include "IsdnCore.h"
#include "Lapd.h"
#include "Q931.h"

namespace {

unsigned gSum;

void PhyDataReq(int32_t, uint8_t* header, uint8_t* payload) {
  // Read what the host would read.
  for (int i = 1; i <= header[0]; i++) gSum += header[i];
  if (payload)
    for (int i = 1; i <= payload[0]; i++) gSum += payload[i];
}

bool Setup() {
  IsdnLog_detach();  // millions of lines otherwise
  Q9RInterface table = {};
  table.PhyDataReq = PhyDataReq;
  zIsdnRegisterInterfaceCallbacks(&table);
  IsdnMgr_reset();
  Q931Mgr_init();
  LapdMgr_init();
  for (int nai = 0; nai < 3; nai++) IsdnMgr_linkEnabledInd(nai, nai);
  return true;
}

void Run(IsdnEvent* e) {
  LapdMgr_data(e);
  delete e;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static bool ready = Setup();
  (void)ready;
  if (size < 1) return 0;
  int nai = data[0] % 3;
  size_t pos = 1;
  Run(new LapdMgrMsg(nai, leEstablish));
  while (pos + 2 <= size) {
    uint8_t op = data[pos] % 7;
    size_t len = data[pos + 1];
    pos += 2;
    if (len > size - pos) len = size - pos;
    const uint8_t* arg = data + pos;
    pos += len;
    switch (op) {
      case 0: {  // a received frame
        uint8_t* block = static_cast<uint8_t*>(malloc(len + 1));
        memcpy(block, arg, len);
        block[len] = (uint8_t)nai;
        LapdMessage* m = new LapdMessage;
        m->nai = nai;
        m->source = imPhysical;
        m->destination = imLapd;
        m->rxBuffer = block;
        if (!LapdMsg_decode(m, block, (int)len, nai == 1)) {
          delete m;
          break;
        }
        m->msgId = (uint8_t)m->code;
        Run(m);
        break;
      }
      case 1:
        Run(new LapdDataConf(nai, 1));
        break;
      case 2:
        Run(new LapdTimerMsg(nai, len % 3));
        break;
      case 3: {
        uint8_t* buf = SystemMgr_allocLargeBuf();
        buf[0] = (uint8_t)len;
        memcpy(buf + 1, arg, len);
        LapdServerMsg* req = new LapdServerMsg(nai, buf);
        LapdMgr_serverEntry(req);
        delete req;
        break;
      }
      case 4: {
        static const uint8_t kIds[] = {leEstablish, lePhysicalDown, leDeactivate};
        Run(new LapdMgrMsg(nai, kIds[len % 3]));
        break;
      }
      case 5:
        if (len & 1)
          zIsdnHostBusyInd();
        else
          zIsdnHostFreeInd();
        break;
      case 6:  // many data requests at once: the ring's limits
        for (size_t i = 0; i < len; i++) {
          uint8_t* buf = SystemMgr_allocLargeBuf();
          buf[0] = 1;
          buf[1] = (uint8_t)i;
          LapdServerMsg* req = new LapdServerMsg(nai, buf);
          LapdMgr_serverEntry(req);
          delete req;
        }
        break;
    }
  }
  // Leave nothing queued for the next input.
  Run(new LapdMgrMsg(nai, leDeactivate));
  return 0;
}
