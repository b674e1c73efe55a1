// LAPD: frame codec, events, connection table and data-link state machine.
#pragma once

#include <stdint.h>
#include <stdlib.h>

#include "IsdnCore.h"

// Frame codes (control octet with P/F cleared) and LAPD events.
enum LapdEventId : uint8_t {
  leI = 0,
  leRR = 1,
  leUI = 3,
  leRNR = 5,
  leREJ = 9,
  leDM = 15,
  leDISC = 67,
  leUA = 99,
  leSABME = 111,
  leFRMR = 135,
  leDataReq = 176,
  leEstablish = 184,
  lePhysicalDown = 186,
  leDeactivate = 187,
  leDataConf = 192,
  leTimer = 248,
};

// Q.931 data-link events (destination 1).
enum Q931DlcEventId : uint8_t {
  qeEstablished = 160,
  qeReleased = 161,
  qeDataInd = 168,
  qeQueueHigh = 169,
  qeQueueLow = 170,
};

static const uint32_t kLapdNoFrame = 255;
// Address, control and N201 = 260 information octets.
static const int kLapdMaxFrame = 264;
static const int kLapdRingSize = 120;
static const int kLapdWindow = 7;
static const int kLapdN200 = 3;

enum LapdTimerIndex { ltT200 = 0, ltT203 = 1, ltRejectRecovery = 2 };

// A decoded frame, or the frame a connection is preparing to send.
class LapdMessage : public IsdnEvent {
 public:
  LapdMessage() {}
  ~LapdMessage() override { free(rxBuffer); }
  LapdMessage(const LapdMessage&) = delete;
  LapdMessage& operator=(const LapdMessage&) = delete;

  uint8_t isCommand = 0;
  uint8_t sapi = 0;
  uint8_t tei = 0;
  uint32_t ns = 0;
  uint32_t nr = 0;
  uint8_t pf = 0;
  uint32_t code = kLapdNoFrame;
  uint8_t* info = nullptr;  // received: octets after octet 4; sent: a Q.931 buffer
  uint32_t infoLength = 0;
  uint32_t totalLength = 0;
  uint8_t* rxBuffer = nullptr;  // the host's malloc'd frame
};

class LapdTimerMsg : public IsdnEvent {
 public:
  LapdTimerMsg(int n, int index) : IsdnEvent(n, leTimer, imTimer, imLapd), timer(index) {}
  int32_t timer;
};

class LapdDataConf : public IsdnEvent {
 public:
  LapdDataConf(int n, uint8_t v) : IsdnEvent(n, leDataConf, imPhysical, imLapd), value(v) {}
  uint8_t value;
};

class LapdMgrMsg : public IsdnEvent {
 public:
  LapdMgrMsg(int n, uint8_t id, uint8_t src = imLinkManager) : IsdnEvent(n, id, src, imLapd) {}
};

class Q931MgrMsg : public IsdnEvent {
 public:
  Q931MgrMsg(int n, uint8_t id, uint8_t src = imLinkManager) : IsdnEvent(n, id, src, imQ931) {}
};

// A Q.931 message to send: a large buffer (length octet, then the octets).
// The buffer is released with the event unless the send queue took it.
class LapdServerMsg : public IsdnEvent {
 public:
  LapdServerMsg(int n, uint8_t* buf) : IsdnEvent(n, leDataReq, imQ931, imLapd), buffer(buf) {}
  ~LapdServerMsg() override {
    if (release) SystemMgr_freeBuf(buffer);
  }
  LapdServerMsg(const LapdServerMsg&) = delete;
  LapdServerMsg& operator=(const LapdServerMsg&) = delete;
  uint8_t* buffer;
  uint8_t release = 1;
};

// Received I-frame contents handed to Q.931.
class LapdClientMsg : public IsdnEvent {
 public:
  LapdClientMsg(int n, const uint8_t* i, uint32_t len)
      : IsdnEvent(n, qeDataInd, imLapd, imQ931), info(i), infoLength(len) {}
  const uint8_t* info;
  uint32_t infoLength;
};

struct LapdConnection {
  uint8_t state;
  std::atomic<int32_t> nai;
  uint8_t peerBusy;
  uint8_t rejectException;
  uint8_t ackPending;
  LapdMessage pending;
  int32_t rc;
  uint8_t ready;
  uint8_t* ring[kLapdRingSize];
  uint32_t va;
  uint32_t oldest;
  uint32_t vs;
  uint32_t next;
  uint32_t vr;
  uint32_t tail;
  uint32_t count;
  uint64_t timers[3];
  uint32_t highWater;
  uint32_t lowWater;
  uint8_t queueWarning;
};

enum LapdState : uint8_t {
  lsReleased = 0,
  lsEstablishing = 1,
  lsReleasing = 2,
  lsEstablished = 3,
  lsTimerRecovery = 4,
  lsPassive = 5,
  lsDisabled = 6,
};

// ---- codec ----
// Decodes a frame of at least 3 octets (4 for I and S frames); false when
// it is too short or too long. isNetwork: this side is the network.
bool LapdMsg_decode(LapdMessage* msg, const uint8_t* frame, int length, bool isNetwork);
// Header of the frame to send: out[0] = header octet count, then the octets.
void LapdMsg_encodeHeader(const LapdMessage& frame, bool isNetwork, uint8_t out[5]);
void LapdMsg_phyDataReq(LapdMessage* frame, int nai);

// ---- manager ----
void LapdMgr_init();
void LapdMgr_updateTimers(int nai);
int LapdMgr_initNai(int nai);
LapdConnection* LapdMgr_getLapdConnection(int nai);
void LapdMgr_phyDataInd(int nai, uint8_t* frame, int length);
void LapdMgr_phyDataConf(int nai, int value);
void LapdMgr_timerExpired(void* event);
void LapdMgr_data(IsdnEvent* event);
void LapdMgr_serverEntry(IsdnEvent* event);
// Stops every timer and releases every queued buffer (after the worker ended).
void LapdMgr_cleanup();

// ---- connection ----
void LapdConn_init(LapdConnection* conn, int nai);
int LapdConn_data(LapdConnection* conn, IsdnEvent* event);
void LapdConn_checkTxReady();
void LapdConn_txReady(LapdConnection* conn, uint8_t value);
void LapdConn_startTimer(int index);
void LapdConn_stopTimer(int index);
void LapdConn_release(LapdConnection* conn);
