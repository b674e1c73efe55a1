/*
 * Encodes and decodes Q.931 messages around two file-wide variables: gTx, the message being built,
 * and gRx, the received message being read. To send, an init call writes the five header octets,
 * the add calls append elements in the order they are called, and Q931TxMsg_dataReq hands the
 * buffer to LAPD. To receive, Q931RxMsg_init points gRx at the octets of an indication, findIe
 * walks the elements, and the decoders check and unpack what it finds. No lock guards either
 * variable, so one build or decode must finish before another starts.
 */
#include "Q931Msg.h"

#include <string.h>

#include <algorithm>

#include "IsdnMonit.h"
#include "Lapd.h"
#include "Q931.h"

namespace {

// The message being built: buffer octet 0 takes the length, the message
// starts at octet 1. length counts every octet appended, also those that
// did not fit the buffer (such a message is refused when sent).
struct TxMsg {
  uint8_t* buffer = nullptr;
  int pos = 0;
  int length = 0;
} gTx;

// Borrowed from the caller of Q931RxMsg_init, together with the octets it points to; both must
// outlive the last decoder call.
Q931RxProtMsg* gRx;

// Without a buffer, after a failed init or a send, octets are only counted, so the encoders need
// no check of their own.
void Put(uint8_t octet) {
  if (gTx.buffer && gTx.pos < kLargeBufSize) gTx.buffer[gTx.pos++] = octet;
  gTx.length++;
}

void PutAll(const uint8_t* octets, int count) {
  for (int i = 0; i < count; i++) Put(octets[i]);
}

// Cut at 21 digits, the same limit the number decoders accept.
int Digits(const char* digits) { return (int)strnlen(digits, 21); }

// ---- reading ----

// Offset of the element after the one at offset pos.
uint32_t NextIe(uint32_t pos) {
  const uint8_t* m = gRx->octets;
  // An identifier with bit 8 set is a whole element in one octet; others carry a length octet.
  // With 08 02 at offsets 5 and 6, the next element is at 5 + 2 + 2 = 9. The result can lie past
  // the end, which stops the loop in findIe.
  if (m[pos] & 0x80) return pos + 1;
  if (pos + 1 >= gRx->length) return gRx->length;
  return pos + 2 + m[pos + 1];
}

// The contents of an element; result 1 when its length octet is missing or
// it runs past the end of the message.
struct Contents {
  const uint8_t* ie = nullptr;
  const uint8_t* at = nullptr;
  int length = 0;
};

int ContentsAt(const uint8_t* ie, Contents* c) {
  if (!ie) return qrAbsent;
  c->ie = ie;
  uint32_t pos = (uint32_t)(ie - gRx->octets);
  // c->at stays null on this refusal and the next; Q931RxMsg_decCause relies on that.
  if (pos + 1 >= gRx->length) return qrUnusable;
  c->length = ie[1];
  if (pos + 2 + (uint32_t)c->length > gRx->length) return qrUnusable;
  c->at = ie + 2;
  return qrDecoded;
}

// An element that is present, whole and has at least min contents octets.
int FindAtLeast(uint8_t id, int min, Contents* c, const uint8_t* previous = nullptr) {
  int r = ContentsAt(findIe(id, previous), c);
  if (r == qrDecoded && c->length < min) return qrUnusable;
  return r;
}

void CopyDigits(char* out, const uint8_t* from, int count) {
  memcpy(out, from, (size_t)count);
  out[count] = 0;
}

}  // namespace

// ---------------------------------------------------------------------------
// Building

bool Q931TxMsg_init(uint8_t type, uint16_t crv) {
  uint8_t* buf = SystemMgr_allocLargeBuf();
  if (!buf) {
    IsdnLog_log(ilcQ931, illError, "Failed to allocate buffer!!");
    gTx.buffer = nullptr;
    return false;
  }
  SystemMgr_freeBuf(gTx.buffer);  // an unsent message
  gTx.buffer = buf;
  gTx.pos = 1;
  gTx.length = 0;
  const uint8_t header[] = {0x08, 0x02, (uint8_t)(crv >> 8), (uint8_t)crv, type};
  PutAll(header, sizeof header);
  IsdnMonit_setCurrentCallId(-1);
  return true;
}

// The stored reference 0x0005 goes out as 0x8005. The trace call id is set after Q931TxMsg_init,
// which resets it to -1.
bool Q931TxMsg_initWithCall(uint8_t type, const Q931Call* call, uint32_t callId) {
  if (!Q931TxMsg_init(type, (uint16_t)((call->crv ^ 0x8000) & 0xFFFF))) return false;
  IsdnMonit_setCurrentCallId((int)callId);
  return true;
}

void Q931TxMsg_dataReq(int nai) {
  uint8_t* buf = gTx.buffer;
  if (!buf) return;
  // Cleared first, so a second send without a new init does nothing and the next init does not
  // free a buffer already handed on.
  gTx.buffer = nullptr;
  if (gTx.length > kQ931MaxTxLength) {
    IsdnLog_logNai(ilcQ931, illError, nai,
                   "Q931 message %s of %d octets not sent: more than %d octets", getQ931MsgName(buf[5]),
                   gTx.length, kQ931MaxTxLength);
    SystemMgr_freeBuf(buf);
    return;
  }
  buf[0] = (uint8_t)gTx.length;
  uint16_t crv = (uint16_t)(buf[3] << 8 | buf[4]);
  LapdServerMsg req(nai, buf);
  LapdMgr_serverEntry(&req);
  IsdnMonit_Q931ChannelMsgTx(nai, buf[0], buf + 1, crv);
}

// Channel 0 asks for any channel with a one-octet element. Channel 5, exclusive, becomes 18 03 A9
// 83 85, the last octet being 5 with its extension bit set.
int Q931TxMsg_addChannelId(const Q931ChannelId& channel) {
  if (channel.channel == 0) {
    const uint8_t any[] = {qiChannelId, 1, 0xA3};
    PutAll(any, sizeof any);
    return qrDecoded;
  }
  const uint8_t one[] = {qiChannelId, 3, (uint8_t)(channel.exclusive ? 0xA9 : 0xA1), 0x83,
                         (uint8_t)(channel.channel | 0x80)};
  PutAll(one, sizeof one);
  return qrDecoded;
}

// Only the last channel gets bit 8, which ends the list: channels 1 and 2 give 18 04 A1 83 01 82.
int Q931TxMsg_addRestartChannels(const uint8_t* channels, int count) {
  const uint8_t head[] = {qiChannelId, (uint8_t)(count + 2), 0xA1, 0x83};
  PutAll(head, sizeof head);
  for (int i = 0; i < count; i++) Put(i == count - 1 ? (uint8_t)(channels[i] | 0x80) : channels[i]);
  return qrDecoded;
}

// Capability 8 takes two contents octets, 88 90; others get a third, so 0 gives 80 90 A3.
int Q931TxMsg_addBearerCapability(uint8_t capability) {
  bool digital = capability == 8;
  const uint8_t ie[] = {qiBearerCapability, (uint8_t)(digital ? 2 : 3), (uint8_t)(capability | 0x80),
                        0x90, 0xA3};
  PutAll(ie, digital ? 4 : 5);
  return qrDecoded;
}

int Q931TxMsg_addCause(uint8_t cause) {
  const uint8_t ie[] = {qiCause, 2, 0x80, (uint8_t)(cause | 0x80)};
  PutAll(ie, sizeof ie);
  return qrDecoded;
}

int Q931TxMsg_addReverseCharging(uint8_t value) {
  const uint8_t ie[] = {qiReverseCharging, 1, (uint8_t)(value ? 0x81 : 0x80)};
  PutAll(ie, sizeof ie);
  return qrDecoded;
}

int Q931TxMsg_addProgressInd(uint8_t description, bool network) {
  const uint8_t ie[] = {qiProgressInd, 2, (uint8_t)(network ? 0x81 : 0x80),
                        (uint8_t)(description | 0x80)};
  PutAll(ie, sizeof ie);
  return qrDecoded;
}

int Q931TxMsg_addCallState(uint8_t state) {
  const uint8_t ie[] = {qiCallState, 1, state};
  PutAll(ie, sizeof ie);
  return qrDecoded;
}

int Q931TxMsg_addRestartIndicator(uint8_t restartClass) {
  const uint8_t ie[] = {qiRestartIndicator, 1, restartClass};
  PutAll(ie, sizeof ie);
  return qrDecoded;
}

int Q931TxMsg_addHighLayerCompatibility(uint8_t identification) {
  const uint8_t ie[] = {qiHighLayerCompatibility, 2, 0x91, identification};
  PutAll(ie, sizeof ie);
  return qrDecoded;
}

int Q931TxMsg_addSendingComplete() {
  Put(qiSendingComplete);
  return qrDecoded;
}

// A negative length counts as 0 and a long one is cut to the size of uu.data; the length octet
// adds one for the protocol octet.
int Q931TxMsg_addUserUser(const ZUserInformationEx& uu) {
  int n = std::min(std::max(uu.length, 0), (int)sizeof uu.data);
  Put(qiUserUser);
  Put((uint8_t)(n + 1));
  Put((uint8_t)uu.protocol);
  PutAll(uu.data, n);
  return qrDecoded;
}

int Q931TxMsg_addFacility(uint8_t profile, const Q931FacilityData& facility) {
  Put(qiFacility);
  Put((uint8_t)(facility.length + 1));
  Put((uint8_t)(0x80 | (profile & 0x1F)));
  PutAll(facility.data, facility.length);
  return qrDecoded;
}

int Q931TxMsg_addOctets(const uint8_t* octets, int count) {
  // With 240 octets already in, 7 more are accepted and 8 refused. Subtracting from the limit, not
  // adding to count, keeps a huge count from overflowing.
  if (count < 0 || count > kQ931MaxTxLength - gTx.length) return qrUnusable;
  PutAll(octets, count);
  return qrDecoded;
}

// Data beyond 20 octets is cut. Type 2 with oddEven 1 gives 0x80 + 0x20 + 0x08 = 0xA8.
int Q931TxMsg_addSubaddress(uint8_t id, const Q931CallingPartySubaddress& s) {
  int n = std::min<int>(s.length, 20);
  Put(id);
  Put((uint8_t)(n + 1));
  Put((uint8_t)(0x80 | (s.type & 7) << 4 | (s.oddEven & 1) << 3));
  PutAll(s.data, n);
  return qrDecoded;
}

int Q931TxMsg_addCallingNumber(const Q931CallingPartyNumber& number) {
  int n = Digits(number.digits);
  // A presentation of 255 leaves octet 3a out. Bit 8 of octet 3 tells the reader which form it is:
  // typePlan 0x21 with presentation 1 goes out as 21 A0, without presentation as A1.
  bool octet3a = number.presentation != 255;
  Put(qiCallingNumber);
  Put((uint8_t)(n + (octet3a ? 2 : 1)));
  if (octet3a) {
    Put(number.typePlan & 0x7F);
    Put((uint8_t)(0x80 | (number.presentation & 3) << 5));
  } else {
    Put((uint8_t)(number.typePlan | 0x80));
  }
  PutAll(reinterpret_cast<const uint8_t*>(number.digits), n);
  return qrDecoded;
}

int Q931TxMsg_addCalledNumber(const Q931CalledPartyNumber& number) {
  int n = Digits(number.digits);
  Put(qiCalledNumber);
  Put((uint8_t)(n + 1));
  Put((uint8_t)(number.typePlan | 0x80));
  PutAll(reinterpret_cast<const uint8_t*>(number.digits), n);
  return qrDecoded;
}

// ---------------------------------------------------------------------------
// Reading

void Q931RxMsg_init(Q931RxProtMsg* msg, uint8_t msgId, uint32_t callId,
                    const LapdClientMsg* indication, int nai) {
  msg->nai = nai;
  msg->msgId = msgId;
  msg->callId = callId;
  msg->source = imLapd;
  msg->destination = imQ931;
  msg->octets = indication->info;
  msg->length = indication->infoLength;
  gRx = msg;
  IsdnMonit_setCurrentCallId((int)callId);
}

// Needs a current message of at least four octets. The reference octets 80 05 give 0x8005, or
// 0x10008005 on a passive link.
uint32_t Q931RxMsg_getCrv() {
  uint32_t crv = (uint32_t)gRx->octets[2] << 8 | gRx->octets[3];
  if (IsdnMgr_ifIsPriPassive(gRx->nai)) crv |= 0x10000000;
  return crv;
}

uint8_t Q931RxMsg_getQ931MsgId() { return gRx->octets[4]; }

const uint8_t* findIe(uint8_t id, const uint8_t* previous) {
  if (!gRx || gRx->length < (uint32_t)kQ931MinRxLength) return nullptr;
  const uint8_t* m = gRx->octets;
  // previous must point into the current message, at the start of an element.
  uint32_t pos = previous ? NextIe((uint32_t)(previous - m)) : 5;
  while (pos < gRx->length) {
    if (m[pos] == id) return m + pos;
    pos = NextIe(pos);
  }
  return nullptr;
}

int Q931RxMsg_decBearerCapability(uint8_t* capability) {
  Contents c;
  int r = FindAtLeast(qiBearerCapability, 1, &c);
  if (r == qrDecoded) *capability = c.at[0] & 0x1F;
  return r;
}

// Sets present only when the element is whole and never clears it, so the caller must zero it
// beforehand.
int Q931RxMsg_decReverseCharging(uint8_t* present) {
  Contents c;
  int r = ContentsAt(findIe(qiReverseCharging), &c);
  if (r == qrDecoded) *present = 1;
  return r;
}

int Q931RxMsg_decRedirectingNumber(uint8_t* present) {
  Contents c;
  int r = ContentsAt(findIe(qiRedirectingNumber), &c);
  if (r == qrDecoded) *present = 1;
  return r;
}

// exclusive is written even when the result is qrAbsent. Contents A9 83 85 give exclusive 1 and
// channel 5; A3 has both low bits set, meaning any channel, and is reported as absent with channel
// 0.
int Q931RxMsg_decChannelId(Q931ChannelId* channel) {
  Contents c;
  int r = FindAtLeast(qiChannelId, 1, &c);
  if (r != qrDecoded) return r;
  channel->exclusive = (c.at[0] >> 3) & 1;
  if ((c.at[0] & 3) == 3) {
    channel->channel = 0;
    return qrAbsent;
  }
  if (c.length < 3) return qrUnusable;
  channel->channel = c.at[2] & 0x7F;
  return qrDecoded;
}

// The pointer goes into the received message, and the octets keep their extension bit: contents A1
// 83 01 82 give count 2 with 01 82. Contents of just two octets give count 0.
int Q931RxMsg_decRestartChannels(const uint8_t** channels, int* count) {
  Contents c;
  int r = FindAtLeast(qiChannelId, 2, &c);
  if (r != qrDecoded) return r;
  *channels = c.at + 2;
  *count = c.length - 2;
  return qrDecoded;
}

int Q931RxMsg_decCallState(uint8_t* state) {
  Contents c;
  int r = FindAtLeast(qiCallState, 1, &c);
  if (r == qrDecoded) *state = c.at[0];
  return r;
}

int Q931RxMsg_decRestartIndicator(uint8_t* restartClass) {
  Contents c;
  int r = FindAtLeast(qiRestartIndicator, 1, &c);
  if (r == qrDecoded) *restartClass = c.at[0];
  return r;
}

int Q931RxMsg_decHighLayerCompatibility(uint8_t* identification) {
  Contents c;
  int r = FindAtLeast(qiHighLayerCompatibility, 2, &c);
  if (r == qrDecoded) *identification = c.at[1] & 0x7F;
  return r;
}

int Q931RxMsg_decSendingComplete() { return findIe(qiSendingComplete) ? qrDecoded : qrAbsent; }

int Q931RxMsg_decUserUser(ZUserInformationEx* uu) {
  Contents c;
  int r = FindAtLeast(qiUserUser, 1, &c);
  if (r != qrDecoded) return r;
  uu->protocol = c.at[0];
  uu->length = c.length - 1;
  memcpy(uu->data, c.at + 1, (size_t)uu->length);
  return qrDecoded;
}

int Q931RxMsg_decFacility(Q931FacilityData* facility) {
  Contents c;
  int r = FindAtLeast(qiFacility, 1, &c);
  if (r != qrDecoded) return r;
  facility->length = (uint8_t)(c.length - 1);
  memcpy(facility->data, c.at + 1, facility->length);
  return qrDecoded;
}

int Q931RxMsg_decCalledNumber(Q931CalledPartyNumber* number) {
  Contents c;
  int r = FindAtLeast(qiCalledNumber, 1, &c);
  if (r != qrDecoded) return r;
  if (c.length > 22) return qrUnusable;
  number->typePlan = c.at[0] & 0x7F;
  CopyDigits(number->digits, c.at + 1, c.length - 1);
  return qrDecoded;
}

int Q931RxMsg_decCallingNumber(Q931CallingPartyNumber* number) {
  Contents c;
  int r = FindAtLeast(qiCallingNumber, 1, &c);
  if (r != qrDecoded) return r;
  // Bit 8 clear announces octet 3a. Contents starting 21 A3 give typePlan 0x21, presentation 1 and
  // screening 3; without 3a both fields become 255, and a presentation of 255 makes the encoder
  // omit the octet too.
  bool octet3a = !(c.at[0] & 0x80);
  int first = octet3a ? 2 : 1;
  // Refuses an octet 3a that is announced but missing, and more than 21 digits.
  if (c.length < first || c.length - first > 21) return qrUnusable;
  number->typePlan = c.at[0] & 0x7F;
  number->presentation = octet3a ? (c.at[1] >> 5) & 3 : 255;
  number->screening = octet3a ? c.at[1] & 3 : 255;
  CopyDigits(number->digits, c.at + first, c.length - first);
  return qrDecoded;
}

int Q931RxMsg_decSubaddress(uint8_t id, Q931CallingPartySubaddress* s) {
  Contents c;
  int r = FindAtLeast(id, 1, &c);
  if (r != qrDecoded) return r;
  s->type = (c.at[0] >> 4) & 7;
  s->oddEven = (c.at[0] >> 3) & 1;
  s->length = (uint8_t)std::min(c.length - 1, 20);
  // Cleared first, since only s->length octets are copied and the rest would keep old data.
  memset(s->data, 0, sizeof s->data);
  memcpy(s->data, c.at + 1, s->length);
  return qrDecoded;
}

// When the first element does not decode, progress and its chain stay untouched. Otherwise an
// existing next element is reused, or removed when the message has no usable second one, so a
// repeated decode leaves no stale entry.
int Q931RxMsg_decProgressInd(Q931ProgInd* progress) {
  Contents c;
  int r = FindAtLeast(qiProgressInd, 2, &c);
  if (r != qrDecoded) return r;
  progress->description = c.at[1] & 0x7F;
  Contents second;
  if (FindAtLeast(qiProgressInd, 2, &second, c.ie) == qrDecoded) {
    if (!progress->next) progress->next = new Q931ProgInd;
    progress->next->description = second.at[1] & 0x7F;
  } else {
    delete progress->next;
    progress->next = nullptr;
  }
  return qrDecoded;
}

// Elements already chained to cause are reused and new ones allocated as needed. An unusable
// element is skipped; the result is qrUnusable only when none decoded.
int Q931RxMsg_decCause(Q931Cause* cause) {
  int result = qrAbsent;
  Q931Cause* last = nullptr;
  for (const uint8_t* ie = findIe(qiCause); ie; ie = findIe(qiCause, ie)) {
    Contents c;
    // The value is octet 4 when octet 3 ends with its extension bit, else octet 5.
    int valueAt = 2;
    if (ContentsAt(ie, &c) == qrDecoded && c.length >= 1 && (c.at[0] & 0x80)) valueAt = 1;
    // Contents 80 90 have the value at index 1, 0x90 & 0x7F = 16; contents 00 80 90 have it at
    // index 2.
    if (!c.at || c.length <= valueAt) {
      if (result == qrAbsent) result = qrUnusable;
      continue;
    }
    Q931Cause* target = last ? last->next : cause;
    if (!target) target = last->next = new Q931Cause;
    target->cause = c.at[valueAt] & 0x7F;
    last = target;
    result = qrDecoded;
  }
  if (last) {
    delete last->next;
    last->next = nullptr;
  }
  return result;
}
