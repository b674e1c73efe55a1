// Protocol trace of the stack: name tables, formatters and trace lines.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "ZIsdnTypes.h"

// Name tables; a value outside a table is formatted into the table's own
// buffer, valid until the next use of that table on the worker thread.
const char* getLapdMsgName(uint32_t code);
const char* getLapdStateName(uint32_t state);
const char* getQ931MsgName(uint32_t type);
const char* getQ931IeName(uint32_t id);
const char* getLapdLogName(uint32_t reason);
const char* getQ931LogName(uint32_t reason);
const char* getQ931StateName(uint32_t state);
// Trace name of a host-interface event, the fallback formatted into buf.
const char* getAppInterfaceName(uint32_t msgId, char* buf, size_t size);

// Decoded frame text into out (always terminated). sent: the frame is ours;
// isNetwork: this side is the network.
void formatLapdMsg(char* out, size_t size, const uint8_t* frame, int length, bool sent,
                   bool isNetwork);
// Decoded Q.931 message into out; stops when out is full.
void formatQ931Msg(char* out, size_t size, const uint8_t* msg, int length);

void IdsnMonit_SetMonitFlags(const ZIsdnMonitoringFlags* flags);
void IsdnMonit_init();
void IsdnMonit_LapdMsgRx(int nai, int length, const uint8_t* frame);
void IsdnMonit_LapdMsgTx(int nai, const uint8_t* header, const uint8_t* payload);
void IsdnMonit_LapdState(int nai, uint32_t state);
void IsdnMonit_LapdLog(int nai, uint32_t reason);
void IsdnMonit_Q931ChannelMsgRx(int nai, int length, const uint8_t* msg, uint32_t reference);
void IsdnMonit_Q931ChannelMsgTx(int nai, int length, const uint8_t* msg, uint32_t reference);
void IsdnMonit_Q931State(int nai, const char* stateName, uint32_t reference);
void IsdnMonit_Q931Log(int nai, uint32_t reason, uint32_t reference);
// Host-interface trace; onHostThread selects the caller's own name buffer.
void IsdnMonit_AppInterface(const IsdnEvent* event, bool onHostThread);
// The call id printed after "K" in Q.931 lines.
void IsdnMonit_setCurrentCallId(int callId);
