// Messages of the call thread's queue: SIP messages (kind 0), gateway
// commands (1), timer expiries (2), the wake-up of stop (3), bindings from
// other threads (4) and channel events of the call thread (5).
#pragma once

#include <stdint.h>

enum ZMsgKind { ZMSG_SIP = 0, ZMSG_API = 1, ZMSG_TIMER = 2, ZMSG_CONTROL = 3, ZMSG_CHANNEL_EVENT = 5 };

class ZMsg {
 public:
  explicit ZMsg(int kind) : myKind(kind) {}
  virtual ~ZMsg() {}
  int getKind() const { return myKind; }

 private:
  int myKind;
};
