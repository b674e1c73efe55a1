// The SMS side of the modem: counting, listing, reading and erasing stored
// messages, broadcasts and status reports, and sending PDUs.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "ZGsmModem.h"

namespace {
const int kPieceChars = 220;
}

// Returns 0 both when a count is started and when the number is already known; the count itself
// arrives later through the modem's answers.
int ZGsmModem::CheckUnreadSMS() {
  Lock lock(this);
  if (mReadState != srIdle) return 7;
  if (mUnread < 0) CountUnreadSMS();
  return 0;
}

// The number starts at 0 because OnSMSCount adds one per unread header. The command switches to
// PDU mode for the listing and back to text mode, which the other read commands rely on.
void ZGsmModem::CountUnreadSMS() {
  mUnread = 0;
  SendCommand("AT+CMGF=0;+MMGL=0;+CMGF=1", 30000, &ZGsmModem::SMSCountingHandler, 0, srCounting);
}

int ZGsmModem::ListUnreadSMS() {
  Lock lock(this);
  if (mState != msReady || mReadState != srIdle) return 7;
  // An unknown count of -1 passes and is listed; a known 0 returns 11 without troubling the modem.
  if (mUnread == 0) return 11;
  mReadCount = 0;
  mUnread = 0;
  return SendCommand("AT+CMGF=0;+CMGL=0;+CMGF=1", 30000, &ZGsmModem::ListUnreadSMSHandler, 0,
                     srListing);
}

// Tells the owner at once when the count is known and the reader is idle. Otherwise the arrival is
// kept pending, and a count is started if none is known and nothing else is being read.
void ZGsmModem::OnSMSArrive() {
  if (mUnread >= 0) ++mUnread;
  if (mUnread < 0 || mReadState != srIdle) {
    mNewPending = true;
    if (mUnread < 0 && mReadState == srIdle) CountUnreadSMS();
    return;
  }
  mNewPending = false;
  mOwner->OnNewSMS(mUnread);
}

// Ends a count or listing. If the number became unknown it counts again first, unless recount is
// false, which lets SMSCountingHandler give up without starting over.
void ZGsmModem::OnSmsRelease(bool recount) {
  if (mUnread < 0 && recount) {
    CountUnreadSMS();
    return;
  }
  if (mReadState != srIdle) SetReadState(srIdle);
  if (mNewPending) {
    mNewPending = false;
    mOwner->OnNewSMS(mUnread < 0 ? 0 : mUnread);
  }
}

// Status 0 is received and unread. The state then leaves srCounting, so further headers are not
// counted until it is set back.
void ZGsmModem::OnSMSCount() {
  if (strcmp(GetSafeParam(1), "0") == 0 && mReadState == srCounting) {
    ++mUnread;
    SetReadState(srReceivingCount);
  }
}

bool ZGsmModem::SMSCountingHandler(int ev) {
  if (ev == meOK) {
    mCountRetries = 0;
    OnSmsRelease(true);
    return true;
  }
  // A failed chain may have stopped before its last part, so text mode is restored separately.
  SendCommand("AT+CMGF=1", 5000);
  mUnread = -1;
  // The first three failures each start a new count; the fourth gives up and leaves the number at
  // -1.
  if (++mCountRetries <= 3) {
    CountUnreadSMS();
  } else {
    mCountRetries = 0;
    OnSmsRelease(false);
  }
  return true;
}

// Turns each unread entry of the listing into two queued commands: index 3 gives AT+CMGR=3 and
// then AT+CMGD=3. The read is queued ahead of the erase because the message is gone afterwards.
void ZGsmModem::OnSMSList() {
  if (mReadState != srListing || !GetParam(0) || strcmp(GetSafeParam(1), "0") != 0) return;
  int index = NumParam(0, 0);
  if (index <= 0) {
    Log("MODEM_ERR: SMS stored in unexpected position");
  } else {
    ++mReadCount;
    char cmd[32];
    snprintf(cmd, sizeof cmd, "AT+CMGR=%d", index);
    SendCommand(cmd, 30000, nullptr, 0, srReading);
    snprintf(cmd, sizeof cmd, "AT+CMGD=%d", index);
    SendCommand(cmd, 30000, &ZGsmModem::SMSErasingHandler);
  }
  SetReadState(srReceivingList);
}

bool ZGsmModem::ListUnreadSMSHandler(int ev) {
  if (ev != meOK) SendCommand("AT+CMGF=1", 5000);
  OnSmsRelease(true);
  return true;
}

bool ZGsmModem::SMSErasingHandler(int) { return true; }

// The description goes to the owner before the data, and the reader becomes idle after both.
void ZGsmModem::ReportReceived() {
  mOwner->OnSMSInfo(mRecv);
  mOwner->OnSMSData(mRecv);
  SetReadState(srIdle);
}

// The number of parameters tells the kind: one at position 10 is a message with its body length,
// one at position 6 without it a status report, and anything else is handled as a broadcast.
void ZGsmModem::OnSMSRead() {
  mRecv.Reset();
  if (GetParam(6) && GetParam(10)) {
    mRecv.kind = 1;
    int dcs = NumParam(7, 0);
    // Bits 2 and 3 of the coding scheme select the alphabet: 0x04 gives 8 for 8-bit data, 0x08
    // gives 16 for UCS2.
    mRecv.coding = ((dcs >> 2) & 3) * 8;
    mRecv.classPresent = (dcs & 0x10) != 0;
    mRecv.length = NumParam(10, 0);
    if (mRecv.length < 0) mRecv.length = 0;
    mRecv.headerPresent = (NumParam(5, 0) & 0x40) != 0;
    snprintf(mRecv.origin, sizeof mRecv.origin, "%s", GetSafeParam(1));
    snprintf(mRecv.timeStamp, sizeof mRecv.timeStamp, "%s", GetSafeParam(3));
    snprintf(mRecv.serviceCentre, sizeof mRecv.serviceCentre, "%s", GetSafeParam(8));
    // With a length the body follows, and the channel must know how many characters to take
    // verbatim. With 0 the message is reported now, since no body will trigger it.
    if (mRecv.length) {
      mOwner->SetBodyCount(mRecv.length);
      SetReadState(srReceivingReading);
    } else {
      ReportReceived();
    }
  } else if (GetParam(6)) {
    mRecv.kind = 2;
    snprintf(mRecv.origin, sizeof mRecv.origin, "%s", GetSafeParam(3));
    snprintf(mRecv.timeStamp, sizeof mRecv.timeStamp, "%s", GetSafeParam(5));
    snprintf(mRecv.dischargeTime, sizeof mRecv.dischargeTime, "%s", GetSafeParam(6));
    mRecv.status = NumParam(7, -1);
    ReportReceived();
  } else {
    OnSMSBroadcast();
  }
}

void ZGsmModem::OnSMSBroadcast() {
  mRecv.Reset();
  mRecv.kind = 3;
  mRecv.serial = NumParam(0, -1);
  mRecv.messageId = NumParam(1, -1);
  mRecv.coding = ((NumParam(2, 0) >> 2) & 3) * 8;
  mRecv.page = NumParam(3, -1);
  mRecv.pageCount = NumParam(4, -1);
  SetReadState(srBroadcast);
}

// Chooses between three forms of body: encoded text to decode, a part of a concatenated message,
// and plain text to copy. Every path ends in ReportReceived.
void ZGsmModem::OnSMSBody(const char* line) {
  bool message = mReadState == srReceivingReading;
  bool concat = mRecv.headerPresent && ZPDUConverter::IsDataHeaderMMS(line);
  // Codings 0 and 8 are copied as they came. A concatenated part in coding 16 is left to the
  // branch below, which also extracts the part numbers.
  if (message && mRecv.coding != 0 && mRecv.coding != 8 && !(concat && mRecv.coding == 16)) {
    if (mDecodeSMS) {
      if (!ZPDUConverter::PduToText(line, mRecv.length, mRecv.coding, mRecv.text,
                                    sizeof mRecv.text, &mRecv.length))
        mRecv.text[0] = 0;
    } else {
      snprintf(mRecv.text, sizeof mRecv.text, "%s", line);
    }
  } else if (concat) {
    ZPDUConverter::DecodeMMStoText(mRecv.text, sizeof mRecv.text, &mRecv.length,
                                   &mRecv.partCount, &mRecv.partNumber, &mRecv.reference,
                                   mRecv.coding, mRecv.length, line);
  } else {
    snprintf(mRecv.text, sizeof mRecv.text, "%s", line);
  }
  ReportReceived();
}

// ---- sending ----

int ZGsmModem::SendSMS(SmsSendInfo& info) {
  Lock lock(this);
  // A coding other than 7, 8 or 16 gives -1 and is refused with 5, as is a text longer than its
  // limit.
  int capacity = info.coding == 7 ? 38760 : info.coding == 8 ? 33660 : info.coding == 16 ? 15810
                                                                                         : -1;
  if (capacity < 0 || info.textLength > capacity || info.textLength < 0) return 5;
  if ((int)info.text.size() < info.textLength) return 5;
  if (!ZPDUConverter::IsValidNumber(info.destination, false)) return 5;
  if (mState != msReady || mCallState != 0) return 7;
  if (&info != &mSend) mSend = info;
  // Every part is built before the first goes out, so that a text that
  // cannot be sent sends nothing; only then is a reference taken.
  std::vector<BuiltPart> parts;
  if (!BuildParts(&parts)) {
    Log("MODEM_ERR: Unable to convert string in PDU text...");
    // With no PDU stored, a later prompt is answered with a line break instead of old data.
    mSend.pdu[0] = 0;
    mParts.clear();
    return 1;
  }
  if (mSend.partCount > 0) {
    const int reference = mOwner->TakeSmsReference();
    if (reference >= 0 && reference != mSend.reference) {
      // The reference is written inside each part, so all of them are built again with the new
      // one.
      mSend.reference = reference;
      BuildParts(&parts);
    }
  }
  mParts.swap(parts);
  mPartAt = 0;
  return SendBuiltPart();
}

// Builds from mSend into the caller's list, which is emptied first. On false the list may hold
// some parts and must not be sent.
bool ZGsmModem::BuildParts(std::vector<BuiltPart>* parts) {
  parts->clear();
  ZPDUConverter::PduHeader h;
  memcpy(h.number, mSend.destination, strnlen(mSend.destination, sizeof h.number - 1));
  h.dataHeader = mSend.dataHeader;
  h.confirm = mSend.confirm;
  // 0x10000 lies outside the 16-bit port range and so stands for no port.
  h.userPort = mSend.userPort < 0 ? 0x10000u : (unsigned)mSend.userPort;
  h.alert = mSend.alert;
  h.partCount = mSend.partCount;
  h.reference = mSend.reference;
  h.coding = mSend.coding;
  h.wapSourcePort = mSend.wapSourcePort;
  h.wapDestPort = mSend.wapDestPort;
  h.wapLink = mSend.wapLink;
  h.wapLinkLength = mSend.wapLinkLength;
  h.wapExpiryDays = mSend.wapExpiryDays;
  const char* text = mSend.text.empty() ? "" : mSend.text.data();
  const int last = mSend.partCount > 0 ? mSend.partCount : mSend.currentPart;
  for (int part = mSend.currentPart; part <= last; ++part) {
    h.currentPart = part;
    // One byte smaller than mSend.pdu, which leaves room for the 0x1A: at most 1021 characters,
    // the 0x1A and the terminator fill its 1023 bytes.
    char pdu[sizeof mSend.pdu - 1];
    int octets = 0;
    bool ok;
    if (mSend.wapLinkLength > 0) {
      SMSSubmitPduHeader wap;
      ok = wap.WapPDUGenerator(text, mSend.textLength, pdu, sizeof pdu, &octets, h);
    } else {
      ok = ZPDUConverter::TextToPdu(text, mSend.textLength, mSend.coding, pdu, sizeof pdu,
                                    &octets, h);
    }
    if (!ok) return false;
    parts->push_back(BuiltPart{pdu, octets});
  }
  return !parts->empty();
}

int ZGsmModem::SendBuiltPart() {
  if (mPartAt >= mParts.size()) return 1;
  const BuiltPart& part = mParts[mPartAt];
  // 0x1A (Ctrl-Z) tells the modem that the PDU is complete.
  snprintf(mSend.pdu, sizeof mSend.pdu, "%s\x1a", part.pdu.c_str());
  mSend.pduLength = part.octets;
  mLastPart = mPartAt + 1 >= mParts.size();
  char cmd[64];
  // +CMGS wants the length without the service centre field, here one octet: 20 octets are
  // announced as 19.
  snprintf(cmd, sizeof cmd, "AT+CMGF=0;+CMGS=%d;+CMGF=1", part.octets - 1);
  return SendCommand(cmd, 30000, &ZGsmModem::SendSMSHandler, 0, 0, swSending);
}

// Answers the modem's prompt with the stored PDU, in one go if it is short and otherwise in timed
// pieces.
void ZGsmModem::OnPrompt() {
  // A prompt with nothing to send would leave the modem waiting for text, so a line break is sent.
  if (!mSend.pdu[0]) {
    mOwner->SendATCmdThroughDSP("\r\n", false);
    return;
  }
  SetWriteState(swWriting);
  int len = (int)strlen(mSend.pdu);
  if (len <= kPieceChars) {
    mOwner->SendATCmdThroughDSP(mSend.pdu, true);
    mSend.pdu[0] = 0;
    return;
  }
  mPieces.assign(mSend.pdu, mSend.pdu + len);
  mSend.pdu[0] = 0;
  // Rounded up: 500 characters make (500 + 219) / 220 = 3 pieces of 220, 220 and 60, sent after 0,
  // 100 and 200 ms.
  mPieceCount = (len + kPieceChars - 1) / kPieceChars;
  mPieceSent = 0;
  // No other command reaches the modem until the last piece.
  mPiecesHeld = true;
  for (int i = 0; i < mPieceCount; ++i) ArmTimer(tkSmsPiece, 100 * i, i);
}

void ZGsmModem::SendMsgPart(int piece) {
  // Drops a timer that fires after the transfer has ended or out of turn.
  if (!mPiecesHeld || piece != mPieceSent) return;
  int start = piece * kPieceChars;
  int n = (int)mPieces.size() - start;
  if (n > kPieceChars) n = kPieceChars;
  std::string text(mPieces.data() + start, n);
  bool last = piece == mPieceCount - 1;
  int r = mOwner->SendATCmdThroughDSP(text.c_str(), last);
  ++mPieceSent;
  // After a failed piece the rest would be a broken PDU, so the line is ended and the remaining
  // timers are cancelled.
  if (r != 0) {
    mOwner->SendATCmdThroughDSP("\r\n", false);
    EndPieces();
    return;
  }
  if (last) EndPieces();
}

// May be called repeatedly: the last piece, a failed piece and the answer handlers all come here.
void ZGsmModem::EndPieces() {
  if (!mPiecesHeld && mPieces.empty()) return;
  mPiecesHeld = false;
  mPieces.clear();
  mPieceCount = mPieceSent = 0;
  DisarmTimers(tkSmsPiece);
}

// Runs on the answer to each part. An OK sends the next part or reports success; any other event
// ends the whole message. The remaining pieces are dropped first, since the modem has already
// answered.
bool ZGsmModem::SendSMSHandler(int ev) {
  EndPieces();
  if (ev == meOK) {
    if (mLastPart) {
      mFailCode = 0;
      // Record and state are cleared before the owner is told, so a new message started from the
      // callback is not wiped.
      mSend.Reset();
      SetWriteState(swIdle);
      mOwner->OnSMSSendResult(zgscNone);
      return true;
    }
    // One result per message: the next part goes out at once.
    ++mSend.currentPart;
    ++mPartAt;
    Log("GSM: More Messages to Send. Sending part(%d) of (%d)", mSend.currentPart,
        mSend.partCount);
    int r = SendBuiltPart();
    if (r == 0) return true;
    mFailCode = r;
    SetWriteState(swIdle);
    mSend.Reset();
    mOwner->OnSMSSendResult(r);
    return true;
  }
  if (ev == meCmeError) CheckSIMFailure(mFailCode);
  OnSMSError();
  mSend.Reset();
  if (mWriteState != swIdle) SetWriteState(swIdle);
  return true;
}

// The state decides whose error it is: a send gets its result, a count becomes unknown again, and
// anything else is just logged.
void ZGsmModem::OnSMSError() {
  if (mWriteState == swWriting || mWriteState == swSending) {
    EndPieces();
    SetWriteState(swIdle);
    mOwner->OnSMSSendResult(mFailCode);
  } else if (mReadState == srCounting) {
    SetReadState(srIdle);
    mUnread = -1;
  } else {
    Log("MODEM_EVT: \"+CMS ERROR: %d\" unexpected.", mFailCode);
  }
}
