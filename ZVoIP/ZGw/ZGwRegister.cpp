// Registrations at SIP registrars, and the gateway's credential store.
#include <string.h>

#include "RandomHex.h"
#include "SipAuth.h"
#include "ZGw.h"
#include "zLog.h"

using namespace Vocal;

namespace {

ZGwCallMgr* Mgr() { return ZGwCallMgr::instance(); }

// The longest refresh the timer service holds.
const unsigned long long kMaxRefreshMs = 0x7fffffffULL;

void CopyText(char* out, const Data& text) {
  // Clears the whole field and copies at most one byte less than its size, so the text always ends
  // in a zero.
  memset(out, 0, kGwText);
  text.getData(out, kGwText - 1);
}

bool SameKey(const ZVoIPRegister& a, const ZVoIPRegister& b) {
  // The password is not part of the key, so the same user and proxy with another password count as
  // a duplicate. An empty proxy matches only another empty one.
  return isEqualNoCase(gwText(a.user), gwText(b.user)) && isEqualNoCase(gwText(a.proxy), gwText(b.proxy));
}

// An Expires value: digits only, else 0 (missing).
unsigned long long ExpiresValue(const Data& text) {
  // Ten digits cannot overflow the 64-bit sum. "1800" gives 1800, while "30s" and "4294967296"
  // give 0, the latter for exceeding 32 bits.
  if (!text.length() || text.length() > 10) return 0;
  unsigned long long value = 0;
  for (int i = 0; i < text.length(); ++i) {
    const char c = text[i];
    if (c < '0' || c > '9') return 0;
    value = value * 10 + (unsigned)(c - '0');
  }
  return value > 0xffffffffULL ? 0 : value;
}

// The refresh interval of a 2xx: half its expiry, at least 10 s.
unsigned RefreshMs(const StatusMsg& response) {
  // The Expires header is used first, then the expires parameter of the first Contact. 1800 gives
  // 900000 ms; a missing value gives the lower bound of 10000; 4294967295 is cut to kMaxRefreshMs.
  unsigned long long expires = ExpiresValue(response.getHeader("Expires"));
  if (!expires && response.getNumContact() > 0) {
    const SipParam* p = findParam(response.getContact(0)->params(), "expires");
    if (p) expires = ExpiresValue(p->value);
  }
  unsigned long long ms = (expires / 2) * 1000ULL;
  if (ms < 10000) ms = 10000;
  if (ms > kMaxRefreshMs) ms = kMaxRefreshMs;
  return (unsigned)ms;
}

// The REGISTER of an entry (Expires set by the caller).
SipCommand* BuildRegister(const ZVoIPRegister& record, const Data& host) {
  // The unique_ptr frees the message if a step throws; release() then hands it to the caller. From
  // gets a fresh random tag, To has none, and Contact carries the gateway's own host and port,
  // where the registrar should send calls.
  std::unique_ptr<RegisterMsg> reg(new RegisterMsg);
  SipUrl uri;
  uri.setHost(host);
  reg->setRequestURI(uri);
  SipUrl to;
  to.setUserValue(gwText(record.user));
  to.setHost(host);
  reg->setTo(SipNameAddr(to));
  SipNameAddr from(gwPhoneUrl(gwText(record.user), host, 0));
  from.setTag(RandomHex::get(4));
  reg->setFrom(from);
  reg->setContact(SipNameAddr(gwPhoneUrl(gwText(record.user), Mgr()->getLocalHost(), Mgr()->getSipPort())));
  reg->setMaxForwards(70);
  return reg.release();
}

}  // namespace

// Never reads beyond kGwText - 1 bytes, even when the field has no terminating zero.
Data gwText(const char* field) { return Data(field, (int)strnlen(field, kGwText - 1)); }

SipUrl gwPhoneUrl(const Data& user, const Data& host, int port) {
  SipUrl url;
  url.setUserValue(user);
  url.setHost(host);
  url.setPort(port);
  setParam(url.params(), "user", "phone");
  return url;
}

RegisterState* RegisterState::instance() {
  static RegisterState* state = new RegisterState;
  return state;
}

RegisterState::~RegisterState() { clear(); }

// Frees entries and their records but not the calls. A call's myRegisterInfo points to such a
// record, so the calls must be gone first.
void RegisterState::clear() {
  std::lock_guard<std::recursive_mutex> hold(myListMutex);
  for (ZRegisterListItem* item : myRegistrations) {
    delete item->record;
    delete item;
  }
  myRegistrations.clear();
}

// An entry whose proxy equals the domain wins at once; one with an empty proxy is the fallback.
// With entries (100, empty) and (100, A), domain A finds the second and domain B the first. The
// record still belongs to the list and is valid only while its entry keeps it.
ZVoIPRegister* RegisterState::GetUserPass(const Data& user, const Data& domain) {
  std::lock_guard<std::recursive_mutex> hold(myListMutex);
  ZVoIPRegister* candidate = nullptr;
  for (ZRegisterListItem* item : myRegistrations) {
    if (!isEqualNoCase(user, gwText(item->record->user))) continue;
    const Data proxy = gwText(item->record->proxy);
    if (!proxy.length()) candidate = item->record;
    else if (isEqualNoCase(domain, proxy)) return item->record;
  }
  return candidate;
}

// On success the list owns the record. Null means that the user and proxy are already present, and
// the record stays with the caller.
ZRegisterListItem* RegisterState::RegisterUser(ZVoIPRegister* record, ZGwRegisterCall* call) {
  std::lock_guard<std::recursive_mutex> hold(myListMutex);
  for (ZRegisterListItem* item : myRegistrations)
    if (SameKey(*item->record, *record)) return nullptr;
  ZRegisterListItem* item = new ZRegisterListItem{record, call};
  myRegistrations.push_back(item);
  return item;
}

// Returns 1 when no entry matches, 0 when the entry was removed, and 2 when the record took the
// entry's place and a REGISTER has to tell the registrar. After 2 the list owns the record.
int RegisterState::UnregisterUser(ZVoIPRegister* record, bool deleteCall) {
  SipCallId doomed;
  bool doom = false;
  int result;
  {
    std::lock_guard<std::recursive_mutex> hold(myListMutex);
    const bool unregistering = gwText(record->proxy).length() && record->unregister == 1;
    auto it = myRegistrations.begin();
    while (it != myRegistrations.end() && !SameKey(*(*it)->record, *record)) ++it;
    if (it == myRegistrations.end()) return 1;
    ZRegisterListItem* item = *it;
    if (deleteCall && item->call && item->call->myRegisterMsg) {
      // The Call-ID is copied while the list is locked, and the call is deleted by that id later,
      // so no call pointer is used outside the lock.
      doomed = item->call->myRegisterMsg->getSipCallId();
      doom = true;
    }
    // An entry without a proxy was never sent to a registrar and is removed directly. The second
    // test lets Release() remove an entry whose own record is the unregistering one, once its
    // request has ended.
    if (!unregistering || item->record->unregister) {
      myRegistrations.erase(it);
      delete item->record;
      delete item;
      result = 0;
    } else {
      // The stored password moves to the new record, so the entry keeps its credentials until the
      // registrar has answered.
      memcpy(record->password, item->record->password, kGwText);
      record->password[kGwText - 1] = 0;
      if (item->record != record) delete item->record;
      item->record = record;
      item->call = nullptr;
      result = 2;
    }
  }
  // No lock held while the call goes.
  if (doom) Mgr()->deleteCall(doomed);
  return result;
}

// Compares addresses and reads nothing from the record.
bool RegisterState::Holds(const ZVoIPRegister* record) {
  std::lock_guard<std::recursive_mutex> hold(myListMutex);
  for (ZRegisterListItem* item : myRegistrations)
    if (item->record == record) return true;
  return false;
}

void RegisterState::forgetCall(const ZGwRegisterCall* call) {
  std::lock_guard<std::recursive_mutex> hold(myListMutex);
  for (ZRegisterListItem* item : myRegistrations)
    if (item->call == call) item->call = nullptr;
}

int RegisterState::sendEvent(int code, int status, const ZVoIPRegister* record) {
  GWLOG_INFO("TX TO Q9R: [%s, %d, %d] - AddInfo: %d", getQ9rEventName(code), -1, -1, status);
  // The handler gets the address of the leading event and finds the other fields behind it. The
  // password is not included, and without a record those fields stay zero.
  struct {
    Q9R_EVENT event;
    int32_t unregister;
    char user[kGwText];
    char proxy[kGwText];
  } ev;
  memset(&ev, 0, sizeof ev);
  ev.event.Code = code;
  ev.event.AddInfo = status;
  ev.event.DeviceId = -1;
  if (record) {
    ev.unregister = record->unregister;
    CopyText(ev.user, gwText(record->user));
    CopyText(ev.proxy, gwText(record->proxy));
  }
  return q9rEventHandler.load()(-1, &ev.event);
}

namespace {

// The entry of a record goes with the record (a record outside the list
// is freed), then the call of callId when given.
void Release(RegisterState* state, ZVoIPRegister* record, const SipCallId* callId) {
  // Either branch frees the record, so events that need it must be sent before.
  if (state->Holds(record))
    state->UnregisterUser(record, false);
  else
    delete record;
  if (callId) Mgr()->deleteCall(*callId);
}

}  // namespace

// Handles three cases: removing a registration, storing credentials without a proxy, which needs
// no network and is answered at once, and sending a REGISTER. In the last case the result comes
// later, through the response or the timer.
void RegisterState::processRegisterCommand(RegisterApiMsg* msg) {
  ZVoIPRegister* copy = new ZVoIPRegister(msg->myRegister);
  // The host's text may fill a whole field, so the last byte of each is forced to zero before it
  // is used as a string.
  copy->user[kGwText - 1] = copy->password[kGwText - 1] = copy->proxy[kGwText - 1] = 0;
  if (copy->unregister == 1) {
    const int r = UnregisterUser(copy, true);
    // 0 is reported as 200 and 1 as 404; the copy is not in the list then and is freed here. With
    // 2 the list owns it and the request is built below.
    if (r != 2) {
      sendEvent(EV_GW_SIP_REGISTER_INFO, r == 0 ? 200 : 404, copy);
      delete copy;
      return;
    }
  } else if (copy->unregister == 0 && !copy->proxy[0]) {
    if (RegisterUser(copy, nullptr)) {
      sendEvent(EV_GW_SIP_REGISTER_INFO, 200, copy);
    } else {
      sendEvent(EV_GW_SIP_REGISTER_INFO, 400, copy);
      delete copy;
    }
    return;
  }
  Data host = gwText(copy->proxy);
  if (!host.length()) {
    Mgr()->getProxyIp(host);
    CopyText(copy->proxy, host);
  }
  if (!validHost(host)) {
    GWLOG_ERR("pRegisterMsg==0");
    sendEvent(EV_GW_SIP_REGISTER_INFO, 500, copy);
    Release(this, copy, nullptr);
    return;
  }
  SipCommand* reg = BuildRegister(*copy, host);
  ZGwRegisterCall* call = static_cast<ZGwRegisterCall*>(Mgr()->createRegisterCall(reg->getSipCallId()));
  if (!call) {
    GWLOG_ERR("new ZGwRegisterCall returned NULL");
    delete reg;
    sendEvent(EV_GW_SIP_REGISTER_INFO, 500, copy);
    Release(this, copy, nullptr);
    return;
  }
  // The request outlives its first sending: the retry and refresh timers send it again, and
  // ~ZGwRegisterCall frees it.
  reg->setKeep(true);
  call->myRegisterMsg = reg;
  call->myRegisterInfo = copy;
  if (copy->unregister == 0) {
    // A duplicate leaves the copy outside the list, so it is freed here. The Call-ID is copied
    // first because deleting the call also frees reg.
    if (!RegisterUser(copy, call)) {
      sendEvent(EV_GW_SIP_REGISTER_INFO, 406, copy);
      delete copy;
      const SipCallId id = reg->getSipCallId();
      Mgr()->deleteCall(id);
      return;
    }
    reg->setHeader("Expires", "1800");
  } else {
    reg->setHeader("Expires", "0");
  }
  call->setDestinationIp(host);
  call->setDestinationPort(Mgr()->getSipPort());
  if (Mgr()->sendCommand(*reg, host, call->getDestinationPort())) {
    call->startTimer(REGISTER_RETRY_TIMER);
    call->setReceived100(false);
    return;
  }
  // The event reads the record, so it comes before Release().
  sendEvent(EV_GW_SIP_REGISTER_INFO, 400, copy);
  const SipCallId id = reg->getSipCallId();
  Mgr()->deleteCall(id);
  GWLOG_INFO("SIP_REGISTER transmission error");
  Release(this, copy, nullptr);
}

void RegisterState::process(ZMsg* msg, ZGwCall* call, ZGwChannel*) {
  switch (msg->getKind()) {
    case ZMSG_SIP:
      if (static_cast<SipMsg*>(msg)->isResponse()) {
        processSipResponse(static_cast<StatusMsg*>(msg), call);
      } else {
        GWLOG_WARN("UNHANDLED SIP MSG RX");
        GWLOG_WARN("\n%s\n", maskCredentials(static_cast<SipMsg*>(msg)->encode()).c_str());
      }
      return;
    case ZMSG_TIMER:
      processTimerExpired(static_cast<TimerMsg*>(msg), call);
      return;
    case ZMSG_API:
      GWLOG_WARN("App command (%d) not handled", static_cast<ApiMsg*>(msg)->myCommand);
      return;
    default:
      GWLOG_WARN("Unhandled event");
  }
}

void RegisterState::processSipResponse(StatusMsg* response, ZGwCall* base) {
  if (!base->isRegister()) {
    GWLOG_WARN("Register state in non register call");
    return;
  }
  ZGwRegisterCall* call = static_cast<ZGwRegisterCall*>(base);
  const int status = response->getStatusCode();
  // The id and the record pointer are taken now because deleteCall() ends the call. The record is
  // not freed with it, so it can still be reported afterwards.
  const SipCallId id = call->getSipCallId();
  ZVoIPRegister* record = call->myRegisterInfo;
  if (status == 100) {
    // Stops further copies of the request, but the retry timer runs on and still limits the wait.
    call->setReceived100(true);
    return;
  }
  if (status >= 200 && status <= 299) {
    call->stopTimer();
    if (!record) {
      GWLOG_WARN("REGISTER: call without vpregister");
      if (!Mgr()->deleteCall(id)) GWLOG_ERR("REGISTER: deleteCall() failed");
    } else if (record->unregister) {
      if (!Mgr()->deleteCall(id)) GWLOG_WARN("UNREGISTER: deleteCall() failed");
      sendEvent(EV_GW_SIP_REGISTER_INFO, status, record);
      Release(this, record, nullptr);
    } else {
      sendEvent(EV_GW_SIP_REGISTER_INFO, 200, record);
      // A granted 1800 s means a new REGISTER after 900 s, well before the registration ends.
      call->startRegisterTimer(RefreshMs(*response));
    }
    return;
  }
  gwStatAdd(STAT_RX_400);
  call->stopTimer();
  // One challenge is answered with credentials. When myAuthSent is already set, another 401 or 407
  // counts as a refusal and ends the registration below.
  if (record && !call->myAuthSent && (status == 401 || status == 407)) {
    if (response->getCSeq().method == "REGISTER" && call->myRegisterMsg) {
      call->setReceived100(false);
      if (Mgr()->sendAuthCommand(call, *response, *call->myRegisterMsg, call->getDestinationIp(),
                                 call->getDestinationPort())) {
        call->restartTimer(REGISTER_RETRY_TIMER);
        return;
      }
    } else {
      GWLOG_WARN("REGISTER -> 401/407 without register msg");
    }
  }
  if (record) {
    if (!Mgr()->deleteCall(id)) GWLOG_ERR("INP REGISTER: deleteCall() failed");
    sendEvent(EV_GW_SIP_REGISTER_INFO, status, record);
    Release(this, record, nullptr);
  } else {
    GWLOG_WARN("INP REGISTER: call without vpregister");
    if (!Mgr()->deleteCall(id)) GWLOG_ERR("INP REGISTER: deleteCall() failed");
  }
}

void RegisterState::processTimerExpired(TimerMsg* timer, ZGwCall* base) {
  if (!base->isRegister()) {
    GWLOG_ERR("Register state timer in non register call");
    return;
  }
  ZGwRegisterCall* call = static_cast<ZGwRegisterCall*>(base);
  if (timer->myTimer == REFRESH_REGISTER_TIMER) {
    // This timer has fired, so its id is cleared and stopRegisterTimer() will not stop it again.
    call->myRegisterTimerId = 0;
    if (!call->myRegisterMsg) return;
    // A new request for the registrar: CSeq one higher, a new branch, the
    // last credentials.
    SipCommand& reg = *call->myRegisterMsg;
    SipCSeq cseq = reg.getCSeq();
    cseq.number++;
    reg.setCSeq(cseq);
    reg.flushViaList();
    reg.addOwnVia();
    Mgr()->sendCommand(reg, call->getDestinationIp(), call->getDestinationPort());
    // The flag still belongs to the previous exchange; left set, it would keep the retry timer
    // from repeating this request.
    call->setReceived100(false);
    call->startTimer(REGISTER_RETRY_TIMER);
    return;
  }
  if (timer->myTimer != REGISTER_RETRY_TIMER) return;
  call->myTimerId = 0;
  // At 31999 the wait goes on, at 32000 it ends and the host gets 408. After a 100 nothing is sent
  // again, but the time still counts.
  if (call->myTimerElapsed <= 31999) {
    if (!call->received100() && call->myRegisterMsg)
      Mgr()->sendCommand(*call->myRegisterMsg, call->getDestinationIp(), call->getDestinationPort());
    call->restartTimer(REGISTER_RETRY_TIMER);
    return;
  }
  if (!call->myRegisterMsg) {
    GWLOG_ERR("pRegisterMsg==0");
    return;
  }
  ZVoIPRegister* record = call->myRegisterInfo;
  if (!record) {
    Mgr()->deleteCall(call->getSipCallId());
    return;
  }
  sendEvent(EV_GW_SIP_REGISTER_INFO, 408, record);
  // Copied, because Release() needs the id while the call that holds it is being deleted.
  const SipCallId id = call->getSipCallId();
  Release(this, record, &id);
}

// ------------------------------------------------------------ the call

ZGwRegisterCall::~ZGwRegisterCall() {
  // No list entry may keep a pointer to this call. The refresh timer is stopped next, so it cannot
  // fire for a call that is gone.
  RegisterState::instance()->forgetCall(this);
  stopRegisterTimer();
  delete myRegisterMsg;
}

// Stops the previous timer first, so one refresh at most is pending, and gives the new one its own
// serial.
void ZGwRegisterCall::startRegisterTimer(unsigned ms) {
  stopRegisterTimer();
  myRegisterTimerSerial = newTimerSerial();
  myRegisterTimerId = ZGwTimers::instance()->start(
      ms, new TimerMsg(REFRESH_REGISTER_TIMER, myCallId, myRegisterTimerSerial), ZGwCallMgr::timerCallback);
}

void ZGwRegisterCall::stopRegisterTimer() {
  // Cleared even when no timer runs: an expiry that is already queued then fails the test in
  // takeTimer(). The message handed back by stop() belongs to this call and is freed here.
  myRegisterTimerSerial = 0;
  if (!myRegisterTimerId) return;
  delete (TimerMsg*)ZGwTimers::instance()->stop(myRegisterTimerId);
  myRegisterTimerId = 0;
}

bool ZGwRegisterCall::takeTimer(const TimerMsg& timer) {
  if (timer.myTimer != REFRESH_REGISTER_TIMER) return ZGwCall::takeTimer(timer);
  // Accepts an expiry once, and only from the latest start. If serial 7 was replaced by 8, a
  // queued 7 is refused; 8 is taken and the serial becomes 0, so a second 8 is refused too.
  if (!timer.mySerial || timer.mySerial != myRegisterTimerSerial) return false;
  myRegisterTimerSerial = 0;
  return true;
}
