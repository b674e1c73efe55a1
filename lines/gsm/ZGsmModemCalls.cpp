// The call side of the modem: call table, +MCST call state, call commands
// and release causes.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "ZGsmModem.h"

namespace {
// Indexed by call state. The entry for 6 also serves as the fallback for a state outside 0 to 6.
const char* const kCallIndexNames[] = {"Active",   "Held",    "Dialing", "Alerting",
                                       "Incoming", "Waiting", "Released"};
}

// Returns 7 when the modem or line is not free and 5 for an invalid number. The dialing bit is set
// ahead of the command, so a second call is refused while this one waits for its answer;
// MakeCallHandler takes the bit back on an error.
int ZGsmModem::MakeCall(const char* number, bool restricted) {
  Lock lock(this);
  // With hold enabled a new call may start beside an existing one, so only an incoming call or
  // another dial attempt blocks it: state 1 passes, 17 does not. Without hold any call blocks.
  bool busy = mHoldEnabled ? (mCallState & (16 | 32)) != 0 : mCallState != 0;
  if (mState != msReady || busy) {
    Log("MODEM_ERR: CM_MAKE_CALL while modem not available...");
    return 7;
  }
  // Only a dial string reaches the command line.
  if (!ZPDUConverter::IsValidNumber(number, true)) return 5;
  char cmd[64];
  // CLIR=1 withholds the caller's number and 2 shows it. The semicolon after the number makes it a
  // voice call.
  snprintf(cmd, sizeof cmd, "AT+CLIR=%s;D%s;", restricted ? "1" : "2", number);
  SetCallState(mCallState | 32);
  return SendCommand(cmd, 30000, &ZGsmModem::MakeCallHandler);
}

int ZGsmModem::Connect() {
  Lock lock(this);
  if (mState != msReady) {
    Log("MODEM_ERR: CM_CONNECT while modem not ready");
    return 7;
  }
  if (!mHoldEnabled) return mCallState == 16 ? SendCommand("ATA") : 7;
  if (!(mCallState & 16)) return 7;
  // Answered directly unless an active and a held call are both present.
  bool active = mCallState & 3, held = mCallState & 12;
  if (!active || !held) return SendCommand("ATA");
  // All places are taken, so the held call is first joined to the active one. CHLD=2 can then hold
  // that group and accept the waiting call.
  int r = SendCommand("AT+CHLD=3");
  if (r == 0) r = SendCommand("AT+CHLD=2");
  return r;
}

int ZGsmModem::Disconnect(int index) {
  Lock lock(this);
  if (mState != msReady) {
    Log("MODEM_ERR: CM_DISCONNECT while modem not ready");
    return 7;
  }
  if (index == -1 || !mHoldEnabled) return SendCommand("ATH");
  if (index < 0 || index > 5) return 5;
  // The incoming call is the only one, so hanging up rejects it and cannot touch another call.
  if (mCallState == 16) return SendCommand("ATH");
  char cmd[32];
  switch (mCalls[index].state) {
    case 0:
    case 1:
      // Releases one call and leaves the others. The modem counts from 1, so slot 0 becomes
      // AT+CHLD=11.
      snprintf(cmd, sizeof cmd, "AT+CHLD=1%d", index + 1);
      return SendCommand(cmd);
    case 2:
    case 3: return SendCommand("ATH");
    case 4:
    case 5: return SendCommand("AT+CHLD=0");
    default: return 7;
  }
}

int ZGsmModem::HoldSwitch() {
  Lock lock(this);
  if (!mHoldEnabled) return 12;
  // With a call waiting, CHLD=2 would accept that call instead of swapping the active and held
  // ones.
  if ((mCallState & 3) && (mCallState & 16)) return 7;
  return SendCommand("AT+CHLD=2", 30000, &ZGsmModem::CommandCodeHandler);
}

int ZGsmModem::MptyConf() {
  Lock lock(this);
  if (!mHoldEnabled) return 12;
  if (!(mCallState & 3) || !(mCallState & 12)) return 7;
  return SendCommand("AT+CHLD=3", 30000, &ZGsmModem::CommandCodeHandler);
}

int ZGsmModem::MptySplit(int index) {
  Lock lock(this);
  if (!mHoldEnabled) return 12;
  // The mask keeps bits 2, 4 and 8, so the result is 2 when a conference is active and nothing is
  // held. States 2 and 18 pass; 6 fails because of its held call.
  if ((mCallState & 14) != 2 || index < 0 || index > 5) return 7;
  char cmd[32];
  snprintf(cmd, sizeof cmd, "AT+CHLD=2%d", index + 1);
  return SendCommand(cmd, 30000, &ZGsmModem::CommandCodeHandler);
}

bool ZGsmModem::CommandCodeHandler(int ev) {
  if (ev == meOK)
    mOwner->OnCmdStatus(zgmcSuccess);
  else if (ev == meCmeError || ev == meError)
    mOwner->OnCmdStatus(mFailCode);
  return true;
}

bool ZGsmModem::MakeCallHandler(int ev) {
  if (ev == meOK) return true;
  if (ev == meCmeError || ev == meError) {
    // The bit goes first, so that the remaining state tells whether another call still needs the
    // channel.
    SetCallState(mCallState & ~32);
    mOwner->OnCallFail(0);
    if (mCallState == 0) OnChannelRelease();
  }
  return CheckSIMFailure(mFailCode);
}

// Callers request the cause only after a successful push, so a dropped entry sends no AT+CEER and
// later answers still match the stack.
bool ZGsmModem::PushDisconnect(int index) {
  if (mDisconnectCount >= kMaxDisconnects) {
    Log("MODEM_ERR: Disconnect stack full, call index %d dropped", index);
    return false;
  }
  mDisconnects[mDisconnectCount++] = index;
  return true;
}

// Marks every slot, then lets the +CLCC lines clear the marks. CallListWorkaroundHandler looks for
// slots that stayed marked.
void ZGsmModem::CheckCalls() {
  for (Call& c : mCalls) c.mark = true;
  SendCommand("AT+CLCC", 5000, &ZGsmModem::CallListWorkaroundHandler);
}

void ZGsmModem::OnMdmCallStt() {
  int v = NumParam(0, -1);
  if (mState == msInitChannel && v >= 1 && v <= 16) InitHandler(meOK);
  // Maps the modem's number to call state bits, for example 7 to 5 (active and held) and 14 to 21
  // (active, held and incoming). The first two entries are not read.
  static const int map[17] = {-1, -1, 16, 1, 2, 4, 8, 5, 6, 9, 17, 18, 20, 24, 21, 22, 25};
  if (v >= 2 && v <= 16) {
    SetCallState(map[v]);
  } else if (v == 64) {
    SetCallState(mCallState | 32);
  } else if (v == 1) {
    // Idle during a dial attempt may just mean that the call is not listed yet. The dialing bit is
    // therefore kept until the call list confirms or refutes the attempt.
    if (mCallState & 32) {
      Log("MODEM_DBG: OnMdmCallStt: checking call state (if still valid)...");
      CheckCalls();
      SetCallState(32);
      return;
    }
    bool calls = false;
    for (const Call& c : mCalls) calls |= c.state != 6;
    if (calls) {
      Log("MODEM_DBG: OnMdmCallStt: call state idle, but still got calls: forcing CLCC "
          "re-evaluation...");
      CheckCalls();
    }
    SetCallState(0);
  }
}

void ZGsmModem::OnCallListCalls() {
  int index = NumParam(0, 0);
  if (index < 1 || index > 6) {
    Log("MODEM_ERR: Received invalid index '%d' from modem!", index - 1);
    return;
  }
  int i = index - 1;
  Call& c = mCalls[i];
  // The old values are saved before the slot is overwritten, because the events below are raised
  // on changes and not on each repeated listing.
  int old = c.state;
  int oldFlags = c.flags;
  c.state = NumParam(2, 6);
  c.mode = NumParam(3, 3);
  snprintf(c.number, sizeof c.number, "%s", GetSafeParam(5));
  // An incoming call with type 145 outside a conference gives 4 | 2 = 6.
  c.flags = (NumParam(1, 0) == 1 ? 4 : 0) | (NumParam(4, 0) == 1 ? 1 : 0) |
            (NumParam(6, 0) == 145 ? 2 : 0);
  Log("MODEM_DBG: call %d: %s", i, kCallIndexNames[c.state >= 0 && c.state <= 6 ? c.state : 6]);
  // The XOR picks out a change of the multiparty bit, so each join or split is told once.
  if ((c.state == 0 || c.state == 1 || c.state == 6) && ((c.flags ^ oldFlags) & 1)) {
    if (c.flags & 1)
      mOwner->OnCallMptyStart(i);
    else
      mOwner->OnCallMptyStop(i);
  }
  switch (c.state) {
    case 0:
      if (old == 1) mOwner->OnCallHoldStop(i);
      if (old != 0) mOwner->OnConnect(i);
      break;
    case 1:
      if (old != 1) mOwner->OnCallHoldStart(i);
      break;
    case 3:
      if (old != 3) mOwner->OnCallSuccess(i);
      break;
    case 4:
    case 5:
      // Only a slot that was free holds a new call. If it is the sole call the channel is seized
      // first; if hold is off, a further call is rejected with CHLD=0.
      if (old == 6 && (mCallState & 16)) {
        if (mCallState == 16) {
          mOwner->OnSeizureStart();
          mOwner->OnNewCallEvent(i);
        } else if (!mHoldEnabled) {
          SendCommand("AT+CHLD=0");
        } else {
          mOwner->OnNewCallEvent(i);
        }
      }
      break;
    case 6:
      if (old != 6 && (mHoldEnabled || index == 1)) {
        // The release is not reported yet. It waits for the +CEER answer, so that the owner hears
        // of it when the cause is known.
        c.releasedState = old;
        if (PushDisconnect(i)) SendCommand("AT+CEER", 5000);
      }
      break;
  }
  c.mark = false;
}

bool ZGsmModem::CallListWorkaroundHandler(int) {
  for (int i = 0; i < 6; ++i) {
    Call& c = mCalls[i];
    if (c.mark && c.state != 6) {
      Log("MODEM_DBG: zoombie call at index '%d', clearing state!", i);
      c.releasedState = c.state;
      c.state = 6;
      if (PushDisconnect(i)) SendCommand("AT+CEER", 5000);
      break;
    }
  }
  bool all = true;
  for (const Call& c : mCalls) all &= c.state == 6;
  if (all) {
    if (mCallState & 32) {
      Log("MODEM_DBG: dialing not valid anymore, generating 'call fail'...");
      mOwner->OnCallFail(-1);
    }
    Log("MODEM_DBG: no call has been found, releasing channel..");
    SetCallState(0);
  }
  return true;
}

// The order matters: the workaround tests the dialing bit, so it must run before that bit is
// cleared.
void ZGsmModem::OnNoCarrierBusyNoAnswer(int failCode) {
  // The cause is set before the workaround reports the release.
  mFailCode = failCode;
  CheckOutgoingDisconnect();
  SetCallState(mCallState & ~32);
  // Set again, so that this cause remains even if a call above changed it.
  mFailCode = failCode;
}

// Covers a dialed call that never entered the call table. No slot would be released and no cause
// requested for it, so its end is reported here.
void ZGsmModem::CheckOutgoingDisconnect() {
  if (!(mCallState & 32)) {
    Log("MODEM_DBG: Not calling, skipping outgoing call workaround...");
    return;
  }
  for (const Call& c : mCalls)
    if (c.state != 6) {
      Log("MODEM_DBG: Found CLCC record, skipping outgoing call workaround...");
      return;
    }
  Log("MODEM_WRN: Activating workaround for non-CLCC call disconnection.");
  mOwner->OnDisconnect(0);
  mOwner->OnRelease();
}

void ZGsmModem::OnCallError() {
  if (mDisconnectCount <= 0) {
    Log("MODEM_EVT: \"+CEER: %d\" unexpected.", mFailCode);
    return;
  }
  // Popped before the state check, so that an ignored answer also uses up its entry.
  int i = mDisconnects[--mDisconnectCount];
  if (mState != msReady) {
    Log("MODEM_WRN: Ignoring disconnection, modem not ready.");
    return;
  }
  // A call released while still dialing counts as failed; one that had got further, such as
  // alerting, as disconnected.
  if (mCalls[i].releasedState == 2)
    mOwner->OnCallFail(i);
  else
    mOwner->OnDisconnect(i);
  // The channel is released after the last pending cause, and not while another call remains.
  if (mDisconnectCount == 0 && mCallState == 0) mOwner->OnRelease();
}

void ZGsmModem::OnChannelRelease() {
  Log("MODEM_DBG: OnChannelRelease");
  SetCallState(0);
  mOwner->OnRelease();
}
