// The record of one E1 link of a board: what its configuration messages
// set up, the options its channels read, and its last error counters.
#pragma once

#include <stdint.h>

class ZE1Device;

const int kLinkCounterCount = 15;  // ZLinkErrorCounter values
const int kLinkChannels = 30;      // channels (timeslots) per link
const int kMaxLinks = 8;

struct ZLink {
  int32_t Number;
  uint8_t Config20[7];  // last messages 0x20, 0x21, 0x2A, 0x2B from the link byte on
  uint8_t Config21[32];
  uint8_t Config2A[6];
  uint8_t Config2B[6];
  int32_t Signaling;         // ZSignaling
  int32_t IncomingDigits;    // NumDigEntrada
  int32_t CallerIdPosition;  // OrdemPedIdent
  int32_t LinkChannels;      // from the identification record
  int32_t ClockReference;    // 1: the board takes its clock from this link
  char LinkText[24];         // public-exchange prefix
  uint8_t LocalRingBack;
  uint8_t ConfirmIncomingDisconnect;
  uint8_t ConfirmOutgoingDisconnect;
  uint8_t ReportReceivedDigits;
  uint8_t SyncMakeCall;
  int32_t ErrorCounters[kLinkCounterCount];  // by ZLinkErrorCounter
  ZE1Device* Owner;
};
