/*
 * Holds the key names of the command parameter classes and decodes the cadence list. A key's
 * position in its KeyList is its slot number, so reordering a list changes what GetValue returns
 * for an index. ZCadenceParams also turns its first slot into numbers, after Parse has filled the
 * slots.
 */
#include "ZParams.h"

#include <ctype.h>
#include <stdlib.h>
#include <strings.h>

const char* const ZLogRequestParams::KeyList[9] = {"source", "dispatcher", "options",
                                                   "filter_object", "device", "channel",
                                                   "link", "nai", "activate"};
const char* const ZMakeCallParams::KeyList[17] = {
    "dest_addr",   "orig_addr",  "sip_to",      "r2_categ_a",
    "network_dest_addr", "isdn_orig_type_of_number", "isdn_orig_numbering_plan",
    "isdn_orig_presentation", "isdn_dest_type_of_number", "isdn_dest_numbering_plan",
    "isdn_reverse_charge", "isdn_redirecting_number", "ring_on", "ring_off",
    "ring_on_ext", "ring_off_ext", "fxo_categ_a"};
const char* const ZRegisterParams::KeyList[4] = {"user", "password", "proxy", "unregister"};
const char* const ZRecordParams::KeyList[2] = {"file_name", "codec"};
const char* const ZRingBackParams::KeyList[3] = {"r2_cond_b", "sip_prov_resp", "isdn_cause"};
const char* const ZSSTransferParams::KeyList[2] = {"transferred_to", "await_connect"};
const char* const ZSMSParams::KeyList[11] = {
    "sms_to",        "sms_coding",   "sms_size",         "sms_data_header",
    "sms_user_port", "sms_confirm",  "sms_alert",        "sms_wap_src_port",
    "sms_wap_dest_port", "sms_wap_link", "sms_wap_expire_date"};
const char* const ZGSMParams::KeyList[1] = {"gsm_call_ref"};
const char* const ZCadenceParams::KeyList[2] = {"cadence_times", "mixer_track"};
const char* const ZCtBusBlockParams::KeyList[4] = {"range_count", "stream", "first_timeslot",
                                                   "enabled"};
const char* const ZFaxAddFileParams::KeyList[2] = {"filename", "last"};
// OrigAddr and orig_addr have slots of their own, so the spelling used in the text decides which
// of slots 0 and 1 is filled.
const char* const ZStartFaxParams::KeyList[4] = {"OrigAddr", "orig_addr", "rate", "header_text"};
const char* const ZWatchDogStartParams::KeyList[1] = {"timeout"};
const char* const ZCallTransferParams::KeyList[3] = {"secondary_call", "rerouteing", "join"};
const char* const ZSetInputModeParams::KeyList[1] = {"mode"};

// "250, 500 1000" gives three times and Count 3, while "continuous" in any letter case gives Count
// 0. A missing, empty or malformed list gives Count 1, as do a zero time or a seventeenth one;
// times decoded before the bad entry stay in Times.
ZCadenceParams::ZCadenceParams(const char* text) : ZKeyParams<2>(text, KeyList), Count(0) {
  for (int i = 0; i < kMaxTimes; ++i) Times[i] = 0;
  Parse();
  const char* p = GetValue(0);
  if (!p) {
    Count = 1;
    return;
  }
  if (strcasecmp(p, "continuous") == 0) return;
  if (!*p) {
    Count = 1;
    return;
  }
  int n = 0;
  while (*p) {
    if (!isdigit(static_cast<unsigned char>(*p)) || n == kMaxTimes) {
      Count = 1;
      return;
    }
    long v = 0;
    while (isdigit(static_cast<unsigned char>(*p))) {
      // Further digits are dropped once the value has nine, so it stays at or below 999999999 and
      // fits an int.
      if (v < 100000000L) v = v * 10 + (*p - '0');
      ++p;
    }
    if (v == 0) {
      Count = 1;
      return;
    }
    Times[n++] = static_cast<int>(v);
    while (*p == ' ' || *p == '\t' || *p == ',') ++p;
  }
  Count = n;
}
