/*
 * Runs R2 calls whose signalling is handled by the board, translating between its messages and the
 * application's commands and events. An outgoing make-call is split in two: the number is stored,
 * a seize is sent, and the digits are dialled when the acknowledgement arrives. An incoming
 * seizure becomes a new-call event, and answering waits for the board's authorisation, with flags
 * remembering whichever side came first. These flags, the category, the default line condition and
 * the number are shared between threads under mLock, which is released before commands are sent.
 */
#include "ZR2Channel.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "Q9RConfigReader.h"
#include "Q9RGlobals.h"
#include "ZDevice.h"
#include "ZDeviceList.h"
#include "ZInterface.h"
#include "ZLink.h"
#include "ZParams.h"
#include "q9rcodes.h"

namespace {

const int kCmSeize = 1;
const int kCmSyncSeize = 2;
const int kCmDisconnect = 5;
const int kCmSetLineCondition = 128;
const int kCmSendLineCondition = 129;
const int kCmDialMfc = 131;
const int kEvSeizeAck = 130;
const int kMaxDigits = 20;
// Room after the event header for the EV_NEW_CALL text.
const int kNewCallText = 140;

// The pointer must be a ZChannel, since the first cast is unchecked; the second returns null for
// channels of another kind.
ZR2Channel* AsR2(void* object) {
  return object ? dynamic_cast<ZR2Channel*>(static_cast<ZChannel*>(object)) : nullptr;
}

// Nibble-packed digits (10 bytes) to NUL-terminated ASCII (21 bytes).
void DigitsFromNibbles(char* out, const uint8_t* nibbles) {
  // Ten bytes unpack to twenty digits, and the zero in position 21 ends the string.
  unsigned char digits[kMaxDigits + 1] = {0};
  ZInterface::BreakNibbles(digits, nibbles, kMaxDigits / 2);
  ZInterface::E1DigitToAscii(digits, kMaxDigits);
  memcpy(out, digits, kMaxDigits + 1);
}

}  // namespace

ZR2Channel::ZR2Channel()
    : mCategory(1), mDefaultCondition(1), mBNumber{}, mConnectRequested(false), mPreConnectRequested(false),
      mAuthorised(false), mMakeCallPending(false) {}

ZR2Channel::~ZR2Channel() {}

ZLogger* ZR2Channel::GetLogger() {
  static ZLogger* logger = new ZLogger(zlsQ9R, zlqCallControl, "R2D_Q9R", "call_control", 16);
  return logger;
}

int ZR2Channel::Country() {
  ZDeviceList* list = Q9R::DeviceList.load();
  ZSystemConfig* config = list ? list->GetSysCfg() : nullptr;
  const int c = config ? config->GetCountry() : 0;
  // Anything outside 0 to 5 is treated as 0, as is a missing configuration.
  return c < 0 || c > 5 ? 0 : c;
}

int ZR2Channel::GetCategory() {
  std::lock_guard<std::recursive_mutex> g(mLock);
  return mCategory;
}

int ZR2Channel::GetDefaultLineCondition() {
  std::lock_guard<std::recursive_mutex> g(mLock);
  return mDefaultCondition;
}

int ZR2Channel::SendShort(uint8_t code, int channel) {
  // A negative channel means this one; the number on the wire counts from 1.
  const int ch = channel < 0 ? mIndex : channel;
  const uint8_t m[2] = {code, static_cast<uint8_t>(ch + 1)};
  return mDevice->SendRawCommand(static_cast<unsigned char>(mDevice->GetSignalingDspIndex()), m, 2);
}

void ZR2Channel::StartUp() {
  ZMixerChannel::StartUp();
  const int country = Country();
  std::lock_guard<std::recursive_mutex> g(mLock);
  // Sets the starting category and line condition by country: 2 and 1 for country 1, 1 and 6 for
  // countries 2 to 5, and 1 and 1 otherwise. Later commands can replace both.
  if (country == 1) {
    mCategory = 2;
    mDefaultCondition = 1;
  } else if (country >= 2 && country <= 5) {
    mCategory = 1;
    mDefaultCondition = 6;
  } else {
    mCategory = 1;
    mDefaultCondition = 1;
  }
}

uint8_t ZR2Channel::BuildSeize(const uint8_t* params, uint8_t* message) {
  uint8_t category;
  {
    std::lock_guard<std::recursive_mutex> g(mLock);
    // The category is copied under the lock so that the message can be built outside it.
    category = mCategory;
    mConfirmPending = false;
    mAppDisconnected = false;
  }
  return BuildSeizeMessage(params, category, message);
}

// Parameters are fully checked before anything is stored, so a refused call leaves the category
// and the pending number unchanged. Success means the seize was accepted; dialling follows in
// OnSeizeResult.
int ZR2Channel::MakeCall(ZMakeCallParams* params) {
  if (!params) return zsInvalidParams;
  bool any = false;
  int present = 0;
  for (int i = 0; i < params->Count(); ++i)
    if (params->GetValue(i)) {
      any = true;
      ++present;
    }
  if (!any) return zsInvalidParams;
  const char* dest = params->GetValue(0);
  if (!dest || !*dest || strlen(dest) > kMaxDigits) return zsInvalidParams;
  char number[kMaxDigits + 1] = {0};
  snprintf(number, sizeof number, "%s", dest);
  if (!IsValidNumber(number)) return zsInvalidParams;
  const char* orig = params->GetValue(1);
  // An empty origin is accepted, and the same limit of twenty digits applies as for the
  // destination.
  if (present > 1 && orig && *orig && (strlen(orig) > kMaxDigits || !IsValidNumber(orig))) return zsInvalidParams;
  int category = -1;
  if (const char* categ = params->GetValue(3)) {
    char* end = nullptr;
    long v = strtol(categ, &end, 10);
    // Text that is not a whole number becomes 255, which the range check below rejects.
    if (!*categ || !end || *end) v = 255;
    const uint8_t low = static_cast<uint8_t>(v);
    // One comparison covers both ends: 0 minus 1 wraps to 255 and fails, while 1 to 15 give 0 to
    // 14 and pass.
    if (static_cast<uint8_t>(low - 1) > 14) return zsInvalidParams;
    category = low;
  }
  ZLink* link = GetLinkRecord();
  // Without a link record the synchronous seize is used.
  const bool sync = !link || link->SyncMakeCall;
  char a[kMaxDigits + 1] = {0};
  if (orig) snprintf(a, sizeof a, "%s", orig);
  {
    std::lock_guard<std::recursive_mutex> g(mLock);
    memcpy(mBNumber, number, sizeof mBNumber);
    // The category is not limited to this call; it stays for later seizes until something sets it
    // again.
    if (category >= 0) mCategory = static_cast<uint8_t>(category);
    // Set before the seize is sent, because its result may be handled on another thread before
    // SendCommand returns.
    mMakeCallPending = true;
  }
  // Not under the lock: the synchronous seize waits for the exchange thread.
  return SendCommand(sync ? kCmSyncSeize : kCmSeize, orig ? a : nullptr);
}

// Turns a seize acknowledgement into dialling when a make-call is pending. The seize event is then
// deleted and null returned, so the application does not see this intermediate step.
Q9R_EVENT* ZR2Channel::OnSeizeResult(uint8_t* message) {
  bool dial;
  {
    std::lock_guard<std::recursive_mutex> g(mLock);
    // Answer flags belong to one call and are cleared here so that the new one starts without
    // them.
    mConnectRequested = mPreConnectRequested = mAuthorised = false;
    dial = message && message[0] == kEvSeizeAck && mMakeCallPending;
    // A refused seize ends the make-call: its number must not go out with
    // a later seize of the application's own.
    if (message && message[0] != kEvSeizeAck) mMakeCallPending = false;
  }
  Q9R_EVENT* e = ZChannel::OnSeizeResult(message);
  if (!dial) return e;
  if (e) ZDevice::DeleteEvent(e);
  char number[kMaxDigits + 1];
  {
    std::lock_guard<std::recursive_mutex> g(mLock);
    memcpy(number, mBNumber, sizeof number);
  }
  SendCommand(kCmDialMfc, number);
  return nullptr;
}

Q9R_EVENT* ZR2Channel::OnSeizure(uint8_t* message) {
  if (!message) return nullptr;
  Q9R_EVENT* seizure = mDevice->MakeEvent(EV_SEIZURE, message[12], kSeizureParams);
  memset(seizure->Params, 0, kSeizureParams);
  // The destination takes the first 21 bytes of Params and the origin the next 21, each being
  // twenty digits and a terminator.
  DigitsFromNibbles(seizure->Params, message + 2);
  DigitsFromNibbles(seizure->Params + 21, message + 13);
  uint8_t condition;
  {
    std::lock_guard<std::recursive_mutex> g(mLock);
    mAppDisconnected = false;
    mConnectRequested = mPreConnectRequested = mAuthorised = false;
    condition = mDefaultCondition;
  }
  // The kNoLineCondition value suppresses the automatic reply, leaving the condition to the
  // application.
  if (condition != kNoLineCondition) {
    const uint8_t m[3] = {4, static_cast<uint8_t>(message[1] + 1), condition};
    mDevice->SendRawCommand(static_cast<unsigned char>(mDevice->GetSignalingDspIndex()), m, 3);
  }
  // In compatibility mode the seizure event itself is delivered. Otherwise it serves as the source
  // of the new-call event and is deleted once its fields and numbers have been copied.
  if (Q9R::GetGlobalParam(zgpSeizureCompat)) return seizure;
  Q9R_EVENT* call = mDevice->MakeEvent(EV_NEW_CALL, message[12], kNewCallText);
  call->DeviceId = seizure->DeviceId;
  call->ObjectInfo = seizure->ObjectInfo;
  call->ObjectKind = seizure->ObjectKind;
  const int n = snprintf(call->Params, kNewCallText, "dest_addr=\"%s\" orig_addr=\"%s\" r2_categ_a=\"%d\"",
                         seizure->Params, seizure->Params + 21, message[12]);
  // The size includes the terminator: 60 characters give 61, and text cut off at the buffer gives
  // 140.
  call->ParamSize = (n < kNewCallText ? n : kNewCallText - 1) + 1;
  ZDevice::DeleteEvent(seizure);
  return call;
}

int ZR2Channel::Connect() {
  bool authorised;
  {
    std::lock_guard<std::recursive_mutex> g(mLock);
    // Setting the request and reading the authorisation in one locked step mirrors ConnAuthorised.
    // Whichever runs second sees both flags and sends the connect, so the answer is not lost when
    // the two cross.
    mConnectRequested = true;
    authorised = mAuthorised;
  }
  if (authorised) {
    const int r = SendShort(5);
    ThrowEvConnect();
    return r;
  }
  ZE1Channel::Connect();
  if (GetCallStatus() == zcsIncoming && GetAutoDoubleAnswer()) ZChannel::CmdDoubleAnswer(this, nullptr, nullptr);
  return zsSuccess;
}

int ZR2Channel::PreConnect() {
  // Applies to the called side; an outgoing call is refused.
  if (GetCallStatus() == zcsOutgoing) return zsInvalidState;
  bool authorised;
  {
    std::lock_guard<std::recursive_mutex> g(mLock);
    mPreConnectRequested = true;
    authorised = mAuthorised;
  }
  if (authorised && GetCallStatus() == zcsIncoming) return SendShort(6);
  return zsSuccess;
}

Q9R_EVENT* ZR2Channel::ConnAuthorised(int channel) {
  bool pre, connect;
  {
    std::lock_guard<std::recursive_mutex> g(mLock);
    mAuthorised = true;
    pre = mPreConnectRequested;
    connect = mConnectRequested;
  }
  // When both were requested, the pre-connect goes out before the connect.
  if (pre) SendShort(6, channel);
  if (!connect) return nullptr;
  SendShort(5, channel);
  return OnConnect();
}

Q9R_EVENT* ZR2Channel::OnDisconnect(uint8_t* message) {
  // Done before the base class runs, while the status still shows an incoming call.
  if (GetCallStatus() == zcsIncoming) ConfirmClearForward();
  return ZE1Channel::OnDisconnect(message);
}

int ZR2Channel::Disconnect() {
  if (GetCallStatus() == zcsIncoming) {
    const int confirmed = DisconnectIncoming();
    // A negative result means the incoming path did not settle the disconnect, and the general one
    // below continues.
    if (confirmed >= 0) return confirmed;
  }
  if (GetForcedDisconnect()) return SendShort(7);
  const int at = GetE1TimeSlot() + 2;
  // A zero status byte for this timeslot marks the call free before the command is sent. The test
  // is skipped when there is no buffer or the position lies beyond it.
  if (mDevice->GetIntfStatusBuffer() && at < mDevice->GetIntfStatusSize() && mDevice->GetIntfStatusByte(at) == 0)
    SetCallStatus(zcsFree);
  SendFirmwareMappedCommand(kCmDisconnect);
  return zsSuccess;
}

int ZR2Channel::RingBack(ZRingBackParams* params) {
  int condition;
  if (const char* text = params ? params->GetValue(0) : nullptr) {
    char* end = nullptr;
    const long v = strtol(text, &end, 10);
    // Trailing characters are refused, so "6x" is invalid although it begins with a number.
    if (!*text || *end || v < 1 || v > 15) return zsInvalidParams;
    condition = static_cast<int>(v);
  } else {
    const int country = Country();
    // Without a parameter the condition depends on the country, 6 for countries 2 to 5 and 1 for
    // the rest.
    condition = country >= 2 && country <= 5 ? 6 : 1;
  }
  uint8_t value = static_cast<uint8_t>(condition);
  return SendCommand(kCmSendLineCondition, &value);
}

int ZR2Channel::EndOfNumber() { return SendShort(10); }

int ZR2Channel::SendFail(int code) {
  SendFirmwareMappedCommand(code);
  return zsSuccess;
}

int ZR2Channel::Lock(int code) {
  SendFirmwareMappedCommand(code);
  return zsSuccess;
}

int ZR2Channel::Unlock(int code) {
  SendFirmwareMappedCommand(code);
  return zsSuccess;
}

Q9R_EVENT* ZR2Channel::OnFail(uint8_t* message) {
  Q9R_EVENT* e = ZMixerChannel::OnFail(message);
  if (e && message && message[0] >= 161 && message[0] <= 165) e->AddInfo = message[0] - 160;
  return e;
}

Q9R_EVENT* ZR2Channel::OnRelease(uint8_t* message) {
  Q9R_EVENT* e = ZE1Channel::OnRelease(message);
  std::lock_guard<std::recursive_mutex> g(mLock);
  // Clearing the pending make-call keeps the old number from being dialled on the acknowledgement
  // of a later seize.
  mMakeCallPending = mConfirmPending = mAppDisconnected = false;
  return e;
}

Q9R_EVENT* ZR2Channel::OnMfcReceived(int value) {
  ZLink* link = GetLinkRecord();
  // Digits are reported only when the link's configuration asks for them.
  if (!link || !link->ReportReceivedDigits) return nullptr;
  char digit;
  if (value == 10)
    digit = '0';
  else if (value >= 0 && value <= 9)
    digit = static_cast<char>('0' + value);
  else
    return nullptr;
  return mDevice->MakeEvent(EV_DIALED_DIGIT, digit, 0);
}

int ZR2Channel::gbIntlToGeneric(int country, int s) {
  // B-signal s (index) to the generic code, 255 for none; countries 2 to 4
  // share one table.
  static const uint8_t kShared[9] = {255, 6, 3, 2, 4, 7, 255, 5, 8};
  static const uint8_t kCountry5[9] = {255, 6, 3, 2, 4, 7, 1, 255, 255};
  switch (country) {
    case 1:
      // Country 1 needs no table: 1, 2 and 5 already are generic codes and other signals have
      // none.
      return s == 1 || s == 2 || s == 5 ? s : 255;
    case 2:
    case 3:
    case 4:
      // Country 3 with signal 5 gives 7; an index outside the table gives 255.
      return s >= 0 && s < 9 ? kShared[s] : 255;
    case 5:
      return s >= 0 && s < 9 ? kCountry5[s] : 255;
    default:
      return s;
  }
}

int ZR2Channel::CmdSetCallerCategory(void* object, Q9R_COMMAND* command, Q9R_CMD_DEF*) {
  ZR2Channel* c = AsR2(object);
  if (!c) return zsNotAvailable;
  // A missing parameter counts as category 0.
  const uint8_t v = command && command->Params ? *static_cast<const uint8_t*>(command->Params) : 0;
  if (v > 15) return zsInvalidParams;
  std::lock_guard<std::recursive_mutex> g(c->mLock);
  c->mCategory = v;
  return zsSuccess;
}

int ZR2Channel::CmdSendLineCond(void* object, Q9R_COMMAND* command, Q9R_CMD_DEF*) {
  ZR2Channel* c = AsR2(object);
  if (!c || !command) return zsNotAvailable;
  if (c->GetSignaling() != zsigR2Digital) return zsInvalidParams;
  const uint8_t v = command->Params ? *static_cast<const uint8_t*>(command->Params) : 0;
  // Leaves 0 to 15 and 255 as accepted values.
  if (v >= 16 && v <= 254) return zsInvalidParams;
  if (command->Cmd == kCmSendLineCondition) {
    const uint8_t m[3] = {4, static_cast<uint8_t>(c->mIndex + 1), v};
    c->mDevice->SendRawCommand(static_cast<unsigned char>(c->mDevice->GetSignalingDspIndex()), m, 3);
  } else if (command->Cmd == kCmSetLineCondition) {
    std::lock_guard<std::recursive_mutex> g(c->mLock);
    // Stored for the next seizure, whereas the other command sends its condition immediately.
    c->mDefaultCondition = v;
  }
  return zsSuccess;
}

Q9R_EVENT* ZR2Channel::EvtConnAuth(void* object, unsigned char* message, Q9R_CMD_DEF*) {
  ZR2Channel* c = AsR2(object);
  if (!c || !message) return nullptr;
  // The index in the message counts from 0; SendShort adds the 1.
  return c->ConnAuthorised(message[1]);
}

Q9R_EVENT* ZR2Channel::EvtTermRemDisponivel(void* object, unsigned char* message, Q9R_CMD_DEF*) {
  ZR2Channel* c = AsR2(object);
  if (!c || !message) return nullptr;
  if (c->GetEnabledFeatures() & 0x2) c->SetCallPhase(2);
  // The condition is the offset from 144, so message 145 reports 1.
  return c->mDevice->MakeEvent(EV_CALL_SUCCESS, message[0] - 144, 0);
}

Q9R_EVENT* ZR2Channel::EvtTermRemIndisponivel(void* object, unsigned char* message, Q9R_CMD_DEF*) {
  ZR2Channel* c = AsR2(object);
  if (!c || !message) return nullptr;
  int signal;
  Q9R_EVENT* e;
  // This message carries no signal in its code, so it is reported as 4 and marked with 164 in
  // ObjectInfo.
  if (message[0] == 173) {
    signal = 4;
    e = c->mDevice->MakeEvent(EV_CALL_FAIL, 4, 0);
    e->ObjectInfo = 164;
  } else {
    signal = message[0] - 176;
    e = c->mDevice->MakeEvent(EV_CALL_FAIL, signal, 0);
  }
  // Statistics use the generic code, so the countries share their counters. For country 2, message
  // 179 is signal 3, which maps to 2 and increments statistic 6. Codes 1, 5 and 6 are not counted,
  // and a signal with no mapping falls to the default.
  switch (gbIntlToGeneric(Country(), signal)) {
    case 1:
    case 5:
    case 6:
      break;
    case 2: c->IncrementStat(6); break;
    case 3: c->IncrementStat(9); break;
    case 4: c->IncrementStat(12); break;
    case 7: c->IncrementStat(10); break;
    case 8: c->IncrementStat(11); break;
    default: c->IncrementStat(14); break;
  }
  return e;
}
