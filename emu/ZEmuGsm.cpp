/*
 * Emulates GSM modules that answer AT commands and a small network that connects them for calls
 * and short messages. Write collects host bytes into lines, Command acts on each line and queues
 * its answers, and Read takes the queued text. A call between two modules is a pair of records,
 * one at each end, linked by peer and index, so most call changes touch both ends and report to
 * both hosts. Entry points such as Write, Read, Uplink, Tick and Control take the network's
 * recursive mutex, while helpers such as Release, Accept and Dial rely on a caller that already
 * holds it. Tick supplies the time used for message stamps and the no-answer limit.
 */
#include "ZEmuGsm.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <chrono>

#include <spandsp.h>

namespace {

// The A-law code for zero level: sign bit 0x80 with the even bits inverted (XOR 0x55).
const uint8_t kAlawSilence = 0xD5;

// The steady clock has no fixed epoch, so only differences between these values mean anything; a
// change of the wall clock does not disturb them.
long long MonotonicMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// GSM default alphabet to ISO 8859-1 ('?' where 8859-1 has none).
const uint8_t kGsmToIso[128] = {
    0x40, 0xA3, 0x24, 0xA5, 0xE8, 0xE9, 0xF9, 0xEC, 0xF2, 0xC7, 0x0A, 0xD8, 0xF8, 0x0D, 0xC5, 0xE5,
    0x3F, 0x5F, 0x3F, 0x3F, 0x3F, 0x3F, 0x3F, 0x3F, 0x3F, 0x3F, 0x3F, 0x1B, 0xC6, 0xE6, 0xDF, 0xC9,
    0x20, 0x21, 0x22, 0x23, 0xA4, 0x25, 0x26, 0x27, 0x28, 0x29, 0x2A, 0x2B, 0x2C, 0x2D, 0x2E, 0x2F,
    0x30, 0x31, 0x32, 0x33, 0x34, 0x35, 0x36, 0x37, 0x38, 0x39, 0x3A, 0x3B, 0x3C, 0x3D, 0x3E, 0x3F,
    0xA1, 0x41, 0x42, 0x43, 0x44, 0x45, 0x46, 0x47, 0x48, 0x49, 0x4A, 0x4B, 0x4C, 0x4D, 0x4E, 0x4F,
    0x50, 0x51, 0x52, 0x53, 0x54, 0x55, 0x56, 0x57, 0x58, 0x59, 0x5A, 0xC4, 0xD6, 0xD1, 0xDC, 0xA7,
    0xBF, 0x61, 0x62, 0x63, 0x64, 0x65, 0x66, 0x67, 0x68, 0x69, 0x6A, 0x6B, 0x6C, 0x6D, 0x6E, 0x6F,
    0x70, 0x71, 0x72, 0x73, 0x74, 0x75, 0x76, 0x77, 0x78, 0x79, 0x7A, 0xE4, 0xF6, 0xF1, 0xFC, 0xE0,
};
// Second septets of an escape pair (after 0x1B), matched by position with kEscTo: 0x28 gives '{',
// 0x3C gives '['. Both arrays must keep the same length and order, since Unpack uses one index for
// both.
const char kEscFrom[] = {0x0A, 0x14, 0x28, 0x29, 0x2F, 0x3C, 0x3D, 0x3E, 0x40};
const char kEscTo[] = {0x0C, '^', '{', '}', '\\', '[', '~', ']', '|'};

std::string Hex(const std::vector<uint8_t>& b) {
  static const char d[] = "0123456789ABCDEF";
  std::string s;
  for (uint8_t v : b) {
    s += d[v >> 4];
    s += d[v & 15];
  }
  return s;
}

// An empty string succeeds with an empty result, so callers check for that themselves. On a bad
// digit the output keeps the bytes converted so far and must not be used.
bool FromHex(const std::string& h, std::vector<uint8_t>* out) {
  if (h.size() % 2) return false;
  out->clear();
  for (size_t i = 0; i < h.size(); i += 2) {
    char t[3] = {h[i], h[i + 1], 0};
    char* end;
    long v = strtol(t, &end, 16);
    if (*end) return false;
    out->push_back((uint8_t)v);
  }
  return true;
}

// Semi-octets carry the low nibble first: bytes 21 43 with 4 digits give "1234". Nibbles above 9
// become '*'. The caller must make sure that (digits + 1) / 2 bytes are readable.
std::string Semi(const uint8_t* p, int digits) {
  std::string s;
  for (int i = 0; i < digits; ++i) {
    int v = i % 2 ? p[i / 2] >> 4 : p[i / 2] & 15;
    s += (char)(v < 10 ? '0' + v : '*');
  }
  return s;
}

// Builds an address field: digit count (not octets), type 0x91 for a leading '+' or else 0x81,
// then swapped digits. An odd count is filled up with 0xF: "+123" gives 03 91 21 F3.
std::vector<uint8_t> Address(const std::string& number) {
  std::string d = number[0] == '+' ? number.substr(1) : number;
  std::vector<uint8_t> a{(uint8_t)d.size(), (uint8_t)(number[0] == '+' ? 0x91 : 0x81)};
  for (size_t i = 0; i < d.size(); i += 2)
    a.push_back((uint8_t)((d[i] - '0') | ((i + 1 < d.size() ? d[i + 1] - '0' : 15) << 4)));
  return a;
}

// 8859-1 text of packed septets, skipping `skip` leading septets.
std::string Unpack(const std::vector<uint8_t>& ud, int septets) {
  std::string s;
  for (int i = 0; i < septets; ++i) {
    // Septet i starts at bit 7 * i. Septet 1 starts at bit 7, so it takes the top bit of byte 0
    // and six bits of byte 1. With a shift of 0 or 1 the septet lies in one byte and needs no
    // second one.
    int bit = i * 7, byte = bit / 8, shift = bit % 8;
    if ((size_t)byte >= ud.size()) break;
    int v = ud[byte] >> shift;
    if (shift > 1 && (size_t)byte + 1 < ud.size()) v |= ud[byte + 1] << (8 - shift);
    v &= 0x7F;
    // An escape and the septet after it make one character, so the text can be shorter than the
    // septet count. Codes outside the table, such as the euro sign, become '?'.
    if (v == 0x1B && i + 1 < septets) {
      ++i;
      bit = i * 7, byte = bit / 8, shift = bit % 8;
      int n = ud[byte] >> shift;
      if (shift > 1 && (size_t)byte + 1 < ud.size()) n |= ud[byte + 1] << (8 - shift);
      n &= 0x7F;
      char c = '?';
      for (size_t k = 0; k < sizeof kEscFrom; ++k)
        if (kEscFrom[k] == n) c = kEscTo[k];
      s += c;
      continue;
    }
    s += (char)kGsmToIso[v];
  }
  return s;
}

}  // namespace

// The network pointer is borrowed and must stay valid for the module's whole life, because even
// simple queries lock its mutex.
ZEmuGsmModule::ZEmuGsmModule(ZEmuGsmNetwork* net, const std::string& number)
    : mNet(net), mNumber(number) {}

ZEmuGsmModule::~ZEmuGsmModule() {
  if (mTones) dtmf_tx_free(mTones);
}

// Sends one block of the host's audio to the far end of each active call. Queued DTMF digits
// replace the speech, and the same block goes to every party of a multiparty call.
void ZEmuGsmModule::Uplink(const uint8_t* alaw, size_t n) {
  std::lock_guard<std::recursive_mutex> g(mNet->Mutex());
  const uint8_t* out = alaw;
  if (mTones) {
    mToneSamples.resize(n);
    // Returns how many samples were generated, 0 once no digits are left. If the tones end inside
    // the block, only its first part is replaced and the rest stays speech.
    const int got = dtmf_tx(mTones, mToneSamples.data(), static_cast<int>(n));
    if (got > 0) {
      mToneAlaw.assign(alaw, alaw + n);
      for (int i = 0; i < got; ++i) mToneAlaw[static_cast<size_t>(i)] = linear_to_alaw(mToneSamples[static_cast<size_t>(i)]);
      out = mToneAlaw.data();
    }
  }
  for (const CallRec& c : mCalls) {
    // Both ends must be active: a far end that holds the call, or has not answered yet, gets no
    // audio.
    const CallRec* f = c.stat == 0 ? Far(c) : nullptr;
    if (!f || f->stat != 0) continue;
    std::deque<uint8_t>& q = c.peer->mDownlink;
    q.insert(q.end(), out, out + n);
    while (q.size() > kMaxDownlink) q.pop_front();
  }
}

// Fills all n bytes in any case, with silence after the queued audio runs out. The result tells
// whether a call is active, not whether real audio was there.
bool ZEmuGsmModule::Downlink(uint8_t* alaw, size_t n) {
  std::lock_guard<std::recursive_mutex> g(mNet->Mutex());
  size_t i = 0;
  for (; i < n && !mDownlink.empty(); ++i) {
    alaw[i] = mDownlink.front();
    mDownlink.pop_front();
  }
  for (; i < n; ++i) alaw[i] = kAlawSilence;
  if (InCall()) return true;
  // Without an active call the rest of the queue is dropped, so the next call does not start with
  // old audio.
  mDownlink.clear();
  return false;
}

// Also called by Downlink with the mutex already held, which works because the mutex is recursive.
bool ZEmuGsmModule::InCall() const {
  std::lock_guard<std::recursive_mutex> g(mNet->Mutex());
  for (const CallRec& c : mCalls)
    if (c.stat == 0) return true;
  return false;
}

// Hands out a holder selection once: the request goes back to -1 (none), so a second call gets -1
// until the host selects again.
int ZEmuGsmModule::TakeHolderRequest() {
  std::lock_guard<std::recursive_mutex> g(mNet->Mutex());
  const int h = mHolderRequest;
  mHolderRequest = -1;
  return h;
}

// Carries the settings the host made on the old module over to this one. Half-received input is
// dropped only for a different module; when a module takes over from itself, its pending line or
// PDU goes on.
void ZEmuGsmModule::TakeOver(ZEmuGsmModule& old) {
  std::lock_guard<std::recursive_mutex> g(mNet->Mutex());
  mEcho = old.mEcho;
  mCmeeZero = old.mCmeeZero;
  mWaiting = old.mWaiting;
  mCcwaShown = old.mCcwaShown;
  mToneTenths = old.mToneTenths;
  if (&old != this) {
    mIn.clear();
    mPduMode = false;
  }
  // Undoes the "+CREG: 0" that a deselecting AT+MIOC sent: the real registration state is reported
  // again, once, if either module was deselected.
  if (old.mDeselected || mDeselected) {
    old.mDeselected = mDeselected = false;
    Out("+CREG: " + std::to_string(mCreg));
  }
}

// Frames a line with CR LF on both sides; OutRaw is for text that must go out unframed, such as
// the echo and the PDU prompt.
void ZEmuGsmModule::Out(const std::string& text) { mOut += "\r\n" + text + "\r\n"; }
void ZEmuGsmModule::OutRaw(const std::string& text) { mOut += text; }
void ZEmuGsmModule::Final(const std::string& r) { Out(r); }

std::string ZEmuGsmModule::Read() {
  std::lock_guard<std::recursive_mutex> g(mNet->Mutex());
  std::string s;
  s.swap(mOut);
  return s;
}

bool ZEmuGsmModule::HasOutput() const {
  std::lock_guard<std::recursive_mutex> g(mNet->Mutex());
  return !mOut.empty();
}

// Works byte by byte, so commands may arrive in pieces of any size. In PDU mode, entered by
// AT+CMGS, bytes are gathered until Ctrl-Z (0x1A) submits or Esc (0x1B) cancels; otherwise a CR
// ends a command line and LF is ignored.
void ZEmuGsmModule::Write(const char* data, size_t n) {
  std::lock_guard<std::recursive_mutex> g(mNet->Mutex());
  for (size_t i = 0; i < n; ++i) {
    char c = data[i];
    if (mPduMode) {
      if (c == 0x1A) {
        std::string pdu;
        pdu.swap(mIn);
        // The mode ends before the PDU is checked, so the host is back at command input even when
        // SubmitPdu refuses it.
        mPduMode = false;
        SubmitPdu(pdu);
      } else if (c == 0x1B) {
        mIn.clear();
        mPduMode = false;
        Final("OK");
      } else if (c == '\r') {
        // A line end inside a PDU: the host gave up on it.
        mIn.clear();
        mPduMode = false;
        Final("+CMS ERROR: 304");
      } else if (c != '\n' && mIn.size() < 2 * kMaxLine) {
        mIn += c;
      }
      continue;
    }
    if (c == '\n') continue;
    if (c != '\r') {
      // Excess characters are dropped, but the line then has exactly kMaxLine characters, which
      // Command takes as the sign of an overlong line and answers with ERROR.
      if (mIn.size() < kMaxLine) mIn += c;
      continue;
    }
    std::string line;
    line.swap(mIn);
    // A silenced module still consumes its input but neither echoes nor answers, so these commands
    // are lost and not run later.
    if (mSilent || line.empty()) continue;
    if (mEcho) OutRaw(line + "\r");
    Command(line);
  }
}

// Runs one command line without its CR. Most commands are matched as whole lines, in the exact
// combined form expected, and the rest by prefix. The tests run top down and the bare "AT" prefix
// near the end accepts whatever is left, so new commands must go before it.
void ZEmuGsmModule::Command(const std::string& line) {
  auto is = [&](const char* p) { return line.compare(0, strlen(p), p) == 0; };
  char buf[256];
  if (line.size() >= kMaxLine) return Final("ERROR");
  if (line == "ATE0") {
    mEcho = false;
    return Final("OK");
  }
  if (line == "AT+GMI") return Out("+GMI: \"Tarvo emulator\""), Final("OK");
  if (line == "AT+CGMM?") return Out("+CGMM: \"GSM900\",\"GSM1800\",\"G24\""), Final("OK");
  if (line == "AT+CGMR") return Out("+CGMR: \"E24.00.01R\""), Final("OK");
  if (line == "AT+CGSN") return Out("+CGSN: \"3570000000056789098\""), Final("OK");
  if (line == "AT+CPIN?") {
    if (mSim == "ready") return Out("+CPIN: READY"), Final("OK");
    if (mSim == "pin") return Out("+CPIN: SIM PIN"), Final("OK");
    if (mSim == "puk") return Out("+CPIN: SIM PUK"), Final("OK");
    // A missing SIM gives error 10; any state word other than the four known ones counts as a SIM
    // failure, 13.
    return Final(mSim == "none" ? "+CME ERROR: 10" : "+CME ERROR: 13");
  }
  if (is("AT+CPIN=")) {
    std::string pin = line.substr(8);
    if (pin.size() >= 2 && pin.front() == '"' && pin.back() == '"') pin = pin.substr(1, pin.size() - 2);
    // The PIN is accepted only while the SIM waits for one. Failed tries are not counted, so they
    // never lead to the PUK state.
    if (mSim == "pin" && pin == mPin) {
      mSim = "ready";
      return Final("OK");
    }
    return Final("+CME ERROR: 16");
  }
  if (line == "AT+CSQ?" || line == "AT+CSQ") {
    snprintf(buf, sizeof buf, "+CSQ: %d,%d", mRssi, mBer);
    return Out(buf), Final("OK");
  }
  if (line == "AT+CREG?") {
    snprintf(buf, sizeof buf, "+CREG: 2,%d", mCreg);
    return Out(buf), Final("OK");
  }
  if (line == "AT+COPS?") return Out("+COPS: 0,0,\"" + mOperator + "\""), Final("OK");
  if (line == "AT+CMEE?") {
    Out(mCmeeZero ? "+CMEE: 0" : "+CMEE: 1");
    return Final("OK");
  }
  if (line == "AT+CMEE=1") {
    mCmeeZero = false;
    return Final("OK");
  }
  if (line == "AT+CEER") {
    snprintf(buf, sizeof buf, "+CEER: %d", mLastCause);
    return Out(buf), Final("OK");
  }
  // Both list forms print the unread messages, but only +CMGL marks them read; after +MMGL the
  // same messages show up again in the next list.
  bool count = line == "AT+CMGF=0;+MMGL=0;+CMGF=1";
  if (count || line == "AT+CMGF=0;+CMGL=0;+CMGF=1") {
    // Set by the "listerror" control command: this many list commands fail before lists work
    // again.
    if (mListErrors > 0) {
      --mListErrors;
      return Final("ERROR");
    }
    for (Stored& s : mStore) {
      if (s.read) continue;
      snprintf(buf, sizeof buf, "%s: %d,0,,%d", count ? "+MMGL" : "+CMGL", s.index,
               (int)(s.ud.size() + 14));
      Out(buf);
      // The leading 0x00 is an empty service-centre address. An empty origin, as from a caller
      // without a number, is sent as "0".
      std::vector<uint8_t> pdu{0x00, (uint8_t)s.fo};
      std::vector<uint8_t> oa = Address(s.origin.empty() ? "0" : s.origin);
      pdu.insert(pdu.end(), oa.begin(), oa.end());
      // Protocol identifier, coding scheme, seven time stamp octets with swapped digits (the same
      // day as Stamp(), time zero) and the user data length.
      pdu.insert(pdu.end(), {0x00, (uint8_t)s.dcs, 0x62, 0x21, 0x61, 0, 0, 0, 0,
                             (uint8_t)s.udl});
      pdu.insert(pdu.end(), s.ud.begin(), s.ud.end());
      mOut += Hex(pdu) + "\r\n";
      if (!count) s.read = true;
    }
    return Final("OK");
  }
  if (is("AT+CMGR=")) {
    int index = atoi(line.c_str() + 8);
    for (Stored& s : mStore)
      if (s.index == index) {
        s.read = true;
        mOut += CmgrAnswer(s);
        return Final("OK");
      }
    return Final("+CMS ERROR: 321");
  }
  if (is("AT+CMGD=")) {
    int index = atoi(line.c_str() + 8);
    // Store never gives an index twice, so at most one message matches and the element that moves
    // into the erased place need not be looked at. OK is the answer even if none matched.
    for (size_t i = 0; i < mStore.size(); ++i)
      if (mStore[i].index == index) mStore.erase(mStore.begin() + i);
    return Final("OK");
  }
  int length = 0;
  // The final result waits for the PDU: Write collects it after the prompt and SubmitPdu compares
  // its size with the length announced here.
  if (sscanf(line.c_str(), "AT+CMGF=0;+CMGS=%d;+CMGF=1", &length) == 1) {
    mPduMode = true;
    mPduLength = length;
    mIn.clear();
    OutRaw("\r\n> ");
    return;
  }
  char clir[8], number[64];
  // A dial line looks like "AT+CLIR=1;D0123;". The field widths 7 and 63 leave room for the
  // terminating zero in the buffers.
  if (sscanf(line.c_str(), "AT+CLIR=%7[^;];D%63[^;];", clir, number) == 2) {
    if (mDialError) {
      snprintf(buf, sizeof buf, "+CME ERROR: %d", mDialError);
      mDialError = 0;
      return Final(buf);
    }
    // Call states are 0 active, 1 held, 2 dialing, 3 alerting, 4 incoming, 5 waiting. Only one
    // call at a time may be in setup, and Dial needs a free index, which is checked here.
    if (FindStat(2) || FindStat(3) || FindStat(4) || FindStat(5) || !FreeIndex())
      return Final("+CME ERROR: 3");
    Final("OK");
    // Active calls go on hold before the new record exists. OK has already been sent, so the host
    // sees the result of its command before the reports of the call.
    if (Hold(0, 1)) ReportState();
    mNet->Dial(this, number, strcmp(clir, "1") == 0);
    return;
  }
  if (line == "ATA") {
    CallRec* c = FindStat(4);
    if (!c) c = FindStat(5);
    if (!c) return Final("NO CARRIER");
    Final("OK");
    // Must come before Accept, or the call just answered would be put on hold too. Hold changes
    // records in place, so c stays valid.
    Hold(0, 1);
    Accept(c);
    return;
  }
  if (line == "ATH") {
    Final("OK");
    while (!mCalls.empty()) ReleaseWithFar(mCalls.front().index, 16, nullptr, 16, "NO CARRIER");
    return;
  }
  if (is("AT+CCWA=")) {
    int n = 0, mode = 0;
    sscanf(line.c_str() + 8, "%d,%d", &n, &mode);
    // The first number only switches the +CCWA line on or off; the second sets call waiting
    // itself. A mode other than 0 or 1 leaves call waiting as it is, and a mode left out counts as
    // 0.
    mCcwaShown = n == 1;
    if (mode == 0 || mode == 1) mWaiting = mode == 1;
    return Final("OK");
  }
  if (is("AT+CHLD=")) {
    // Chld sends OK itself, ahead of its call reports, so only an error is left to send here.
    std::string error = Chld(line.substr(8));
    if (!error.empty()) Final(error);
    return;
  }
  if (is("AT+MIOC=") || is("AT+VTD=") || is("AT+VTS=")) {
    // Kept for the "heard" control command, with a time in front; beyond 200 entries the oldest
    // goes.
    mHeard.push_back(std::to_string(MonotonicMs()) + " " + line);
    if (mHeard.size() > 200) mHeard.erase(mHeard.begin());
    if (is("AT+VTD=")) {
      const int n = atoi(line.c_str() + 7);
      mToneTenths = n < 1 ? 1 : n > 255 ? 255 : n;
    } else if (is("AT+VTS=")) {
      if (!mTones) mTones = dtmf_tx_init(nullptr);
      // Tone length in milliseconds with a 50 ms pause: a duration of 2 tenths gives 200 ms. The
      // generator is made on first use and kept, and Uplink turns the queued digits into sound.
      dtmf_tx_set_timing(mTones, 100 * mToneTenths, 50);
      std::string digits;
      for (size_t i = 7; i < line.size(); ++i)
        if (strchr("0123456789*#ABCD", line[i])) digits += line[i];
      dtmf_tx_put(mTones, digits.c_str(), static_cast<int>(digits.size()));
    } else {
      // Holder selection "01111111,0xxxx0ab" (holder 2a + b); with a 1 at
      // the sixth place of the second field, no holder.
      const size_t comma = line.find(',');
      const std::string v = comma == std::string::npos ? "" : line.substr(comma + 1);
      if (v.size() != 8) return Final("ERROR");
      Final("OK");
      if (v[5] == '0') {
        // Places seven and eight of the field are the two holder bits: '1' and '0' ask for holder
        // 2. The request waits until TakeHolderRequest fetches it.
        mHolderRequest = (v[6] == '1' ? 2 : 0) + (v[7] == '1' ? 1 : 0);
      } else if (!mDeselected) {
        // The flag keeps a repeated deselection from reporting the loss of registration again;
        // TakeOver clears it.
        mDeselected = true;
        Out("+CREG: 0");
      }
      return;
    }
    return Final("OK");
  }
  if (is("AT")) return Final("OK");
  Final("ERROR");
}

// The pointer is good only until a call is added to or removed from mCalls; code that releases
// calls in between keeps the index instead.
ZEmuGsmModule::CallRec* ZEmuGsmModule::FindCall(int index) {
  for (CallRec& c : mCalls)
    if (c.index == index) return &c;
  return nullptr;
}

ZEmuGsmModule::CallRec* ZEmuGsmModule::FindStat(int stat) {
  for (CallRec& c : mCalls)
    if (c.stat == stat) return &c;
  return nullptr;
}

// The link must hold in both directions. If the far call has ended and its index was reused for
// another call, the back link does not match and the result is null.
ZEmuGsmModule::CallRec* ZEmuGsmModule::Far(const CallRec& c) {
  if (!c.peer) return nullptr;
  CallRec* f = c.peer->FindCall(c.peerIndex);
  return f && f->peer == this && f->peerIndex == c.index ? f : nullptr;
}

// The lowest free index from 1 to 6, or 0 when all six are in use; callers take 0 as "no room".
int ZEmuGsmModule::FreeIndex() const {
  for (int i = 1; i <= 6; ++i) {
    bool used = false;
    for (const CallRec& c : mCalls) used |= c.index == i;
    if (!used) return i;
  }
  return 0;
}

// The state is passed separately because Release reports 6 (released), a value that is not stored
// in a record. The last field is 145 for a number with '+', else 129.
void ZEmuGsmModule::ReportCall(const CallRec& c, int stat) {
  if (mNoClcc) return;
  char buf[128];
  snprintf(buf, sizeof buf, "+CLCC: %d,%d,%d,0,%d,\"%s\",%d", c.index, c.dir, stat, c.mpty ? 1 : 0,
           c.number.c_str(), !c.number.empty() && c.number[0] == '+' ? 145 : 129);
  Out(buf);
}

// +MCST from the calls: active and held parts, waiting bit; 64 while dialing.
void ZEmuGsmModule::ReportState() {
  int bits = 0;
  bool dialing = false;
  for (const CallRec& c : mCalls) {
    if (c.stat == 0) bits |= c.mpty ? 2 : 1;
    if (c.stat == 1) bits |= c.mpty ? 8 : 4;
    if (c.stat == 4 || c.stat == 5) bits |= 16;
    dialing |= c.stat == 2 || c.stat == 3;
  }
  // Each bit sum is looked up by position in kMcst. One active (1) and one held call (4) give 5,
  // reported as 7; active plus waiting (17) gives 10. Sums not in the table give no line, and the
  // idle row is left out while dialing.
  static const int kBits[] = {0, 1, 2, 4, 8, 5, 6, 9, 16, 17, 18, 20, 24, 21, 22, 25};
  static const int kMcst[] = {1, 3, 4, 5, 6, 7, 8, 9, 2, 10, 11, 12, 13, 14, 15, 16};
  for (size_t i = 0; i < sizeof kBits / sizeof kBits[0]; ++i)
    if (kBits[i] == bits && (bits || !dialing)) Out("+MCST: " + std::to_string(kMcst[i]));
  if (dialing) Out("+MCST: 64");
}

// Ends this side only. The report needs the record and so comes before the erase, while the state
// is computed after it from the calls that remain. An unknown index does nothing.
void ZEmuGsmModule::Release(int index, int cause, const char* result) {
  CallRec* c = FindCall(index);
  if (!c) return;
  if (result) Out(result);
  ReportCall(*c, 6);
  mCalls.erase(mCalls.begin() + (c - mCalls.data()));
  mLastCause = cause;
  ReportState();
}

// Releases a call and its far end; the far end's result line only when
// that was its last call.
void ZEmuGsmModule::ReleaseWithFar(int index, int cause, const char* result, int farCause,
                                   const char* farResult) {
  CallRec* c = FindCall(index);
  if (!c) return;
  // The far record and the peer are fetched first: once this end is erased, the back link can no
  // longer be checked and c is invalid.
  CallRec* f = Far(*c);
  ZEmuGsmModule* peer = c->peer;
  Release(index, cause, result);
  if (f) peer->Release(f->index, farCause, peer->mCalls.size() == 1 ? farResult : nullptr);
}

// Moves every call in one state to another and reports each. The far ends are not told; their
// records stay as they are. The caller sends the state report, if needed.
bool ZEmuGsmModule::Hold(int stat, int to) {
  bool changed = false;
  for (CallRec& c : mCalls)
    if (c.stat == stat) {
      c.stat = to;
      ReportCall(c, to);
      changed = true;
    }
  return changed;
}

// An incoming or waiting call answered: both ends active.
void ZEmuGsmModule::Accept(CallRec* c) {
  // Works for incoming and waiting calls alike. Other active calls must already be held or
  // released, since nothing here moves them.
  CallRec* f = Far(*c);
  c->stat = 0;
  ReportCall(*c, 0);
  ReportState();
  if (f) {
    f->stat = 0;
    c->peer->ReportCall(*f, 0);
    c->peer->ReportState();
  }
}

// AT+CHLD (the final result sent here, an error returned): 0 rejects the incoming or waiting call (the caller gets BUSY) or
// releases the held ones; 1 releases the active ones and takes the waiting
// or held ones; 1x releases call x; 2 holds the active ones and takes the
// waiting or held ones; 2x keeps only x active (out of the multiparty); 3
// joins active and held into a multiparty.
std::string ZEmuGsmModule::Chld(const std::string& arg) {
  std::vector<int> indexes;
  // Collects indexes, not pointers, because releasing a call shifts the records in mCalls.
  auto all = [&](int stat) {
    indexes.clear();
    for (const CallRec& c : mCalls)
      if (c.stat == stat) indexes.push_back(c.index);
    return !indexes.empty();
  };
  CallRec* w = FindStat(5);
  if (!w) w = FindStat(4);
  int waiting = w ? w->index : 0;
  // A waiting call takes precedence: held calls are released only when there is none. Cause 17 is
  // user busy, 16 normal clearing.
  if (arg == "0") {
    if (waiting) {
      Final("OK");
      ReleaseWithFar(waiting, 17, nullptr, 17, "BUSY");
      return "";
    }
    if (!all(1)) return "+CME ERROR: 3";
    Final("OK");
    for (int i : indexes) ReleaseWithFar(i, 16, nullptr, 16, "NO CARRIER");
    return "";
  }
  if (arg == "1" || arg == "2") {
    if (mCalls.empty() || (!waiting && !FindStat(0) && !FindStat(1))) return "+CME ERROR: 3";
    Final("OK");
    bool release = arg == "1";
    if (release && all(0))
      for (int i : indexes) ReleaseWithFar(i, 16, nullptr, 16, "NO CARRIER");
    all(1);  // the held calls, before the active ones go on hold
    if (!release) Hold(0, 1);
    // With a waiting call only that one is taken, and the calls held before stay held.
    if (waiting) {
      Accept(FindCall(waiting));
      return "";
    }
    for (int i : indexes) {
      CallRec* c = FindCall(i);
      c->stat = 0;
      ReportCall(*c, 0);
    }
    ReportState();
    return "";
  }
  if (arg.size() == 2 && (arg[0] == '1' || arg[0] == '2')) {
    CallRec* x = FindCall(arg[1] - '0');
    // Splitting a call off (2x) needs x to be an active member of a multiparty; releasing it (1x)
    // works in any state.
    if (!x || (arg[0] == '2' && (x->stat != 0 || !x->mpty))) return "+CME ERROR: 3";
    int index = x->index;
    Final("OK");
    if (arg[0] == '1') {
      ReleaseWithFar(index, 16, nullptr, 16, "NO CARRIER");
      return "";
    }
    for (CallRec& c : mCalls)
      if (c.index != index && c.stat == 0) c.stat = 1;
    // Counts the members that remain without x. From a multiparty of three, two remain and stay
    // one, now on hold; from a multiparty of two, the single one left becomes an ordinary call.
    int left = 0;
    for (CallRec& c : mCalls) left += c.mpty && c.index != index;
    for (CallRec& c : mCalls) {
      if (c.index == index || left < 2) c.mpty = false;
      ReportCall(c, c.stat);
    }
    ReportState();
    return "";
  }
  if (arg == "3") {
    if (!FindStat(0) || !FindStat(1)) return "+CME ERROR: 3";
    Final("OK");
    for (CallRec& c : mCalls)
      if (c.stat == 0 || c.stat == 1) {
        c.stat = 0;
        c.mpty = true;
        ReportCall(c, 0);
      }
    ReportState();
    return "";
  }
  return "+CME ERROR: 3";
}

std::string ZEmuGsmModule::CmgrAnswer(const Stored& s) {
  char buf[512];
  if (s.report) {
    snprintf(buf, sizeof buf, "+CMGR: \"REC UNREAD\",6,%d,\"%s\",129,\"%s\",\"%s\",%d\r\n",
             s.mr, s.origin.c_str(), s.stamp.c_str(), s.stamp.c_str(), s.status);
    return buf;
  }
  // Bits 3-2 of the coding scheme: 0 is the 7-bit alphabet, 2 is UCS2. A scheme of 8 gives 2.
  int alphabet = (s.dcs >> 2) & 3;
  bool header = s.fo & 0x40;
  std::string body;
  int length;
  // Only 7-bit text without a user data header is sent readable; anything else goes out as hex.
  // The length then counts characters for UCS2 (8 octets give 4) and is otherwise the length field
  // of the message.
  if (alphabet == 0 && !header) {
    body = Unpack(s.ud, s.udl);
    length = (int)body.size();
  } else {
    body = Hex(s.ud);
    length = alphabet == 2 ? (int)s.ud.size() / 2 : s.udl;
  }
  snprintf(buf, sizeof buf, "+CMGR: \"REC UNREAD\",\"%s\",,\"%s\",%d,%d,0,%d,\"+550000\",145,%d\r\n",
           s.origin.c_str(), s.stamp.c_str(), s.origin[0] == '+' ? 145 : 129, s.fo, s.dcs,
           length);
  return buf + body + "\r\n";
}

// Takes a copy and gives it its own index and unread mark, whatever the caller had set there.
// Status reports are announced with +CDSI, messages with +CMTI.
void ZEmuGsmModule::Store(const Stored& in) {
  Stored s = in;
  s.index = mNextIndex++;
  s.read = false;
  mStore.push_back(s);
  char buf[64];
  snprintf(buf, sizeof buf, "%s: \"SM\",%d", s.report ? "+CDSI" : "+CMTI", s.index);
  Out(buf);
}

void ZEmuGsmModule::SubmitPdu(const std::string& hex) {
  std::vector<uint8_t> b;
  // The first octet is the size of the service-centre address, which the announced length leaves
  // out together with this octet. With an empty address, AT+CMGS=14 needs 15 octets.
  if (!FromHex(hex, &b) || b.empty() || (int)b.size() - 1 - b[0] != mPduLength)
    return Final("+CMS ERROR: 304");
  // A failure set by the "cms" control command hits one submission only and is then cleared.
  if (mCmsError) {
    char buf[32];
    snprintf(buf, sizeof buf, "+CMS ERROR: %d", mCmsError);
    mCmsError = 0;
    return Final(buf);
  }
  mSubmits.push_back(hex);
  int mr = mNextMr++ & 0xFF;
  char buf[32];
  snprintf(buf, sizeof buf, "+CMGS: %d", mr);
  Out(buf);
  Final("OK");
  // Delivered last, without the service-centre part: a message to the own number is then announced
  // after the OK, and Deliver can take the reference for a status report from mNextMr - 1.
  mNet->Deliver(this, hex.substr(2 + 2 * b[0]));
}

// ---- network ----

ZEmuGsmNetwork::ZEmuGsmNetwork() {}

// Asking again for a number returns the existing module with its state. The network owns it, so
// the caller must not delete it.
ZEmuGsmModule* ZEmuGsmNetwork::AddModule(const std::string& number) {
  std::lock_guard<std::recursive_mutex> g(mMutex);
  auto& m = mModules[number];
  if (!m) m.reset(new ZEmuGsmModule(this, number));
  return m.get();
}

// A leading '+' is ignored on either side: "+551" finds a module added as "551" and the other way
// round. Null when there is none.
ZEmuGsmModule* ZEmuGsmNetwork::Module(const std::string& number) {
  std::lock_guard<std::recursive_mutex> g(mMutex);
  std::string n = number[0] == '+' ? number.substr(1) : number;
  for (auto& m : mModules) {
    const std::string& k = m.first;
    if (k == number || k == n || (k[0] == '+' && k.substr(1) == n)) return m.second.get();
  }
  return nullptr;
}

std::string ZEmuGsmNetwork::Stamp() const {
  char buf[32];
  // The day is fixed and the time of day comes from the last Tick, starting over after 24 hours:
  // 3661000 ms gives 01:01:01.
  unsigned s = mNow / 1000;
  snprintf(buf, sizeof buf, "26/12/16,%02u:%02u:%02u+00", s / 3600 % 24, s / 60 % 60, s % 60);
  return buf;
}

// Needs a free index at the caller, which Command has checked. The caller's record is made before
// the callee is judged, so even a call to an unknown number is first reported as dialing and then
// released with BUSY.
void ZEmuGsmNetwork::Dial(ZEmuGsmModule* from, const std::string& number, bool hidden) {
  ZEmuGsmModule* to = Module(number);
  ZEmuGsmModule::CallRec c;
  c.index = from->FreeIndex();
  c.stat = 2;
  c.number = number;
  from->mCalls.push_back(c);
  from->Out("+MCST: 64");
  from->ReportCall(c, 2);
  // A callee with calls takes another one as waiting when call waiting is on.
  bool waiting = to && !to->mCalls.empty();
  // A callee with calls accepts another one only with call waiting on and no other call of its own
  // in setup.
  if (!to || to == from || to->mBusy || to->mSilent || !to->FreeIndex() ||
      (waiting && (!to->mWaiting || to->FindStat(2) || to->FindStat(3) || to->FindStat(4) ||
                   to->FindStat(5)))) {
    from->Release(c.index, 17, "BUSY");
    return;
  }
  ZEmuGsmModule::CallRec t;
  t.index = to->FreeIndex();
  t.stat = waiting ? 5 : 4;
  t.dir = 1;
  // An empty number marks a withheld caller identity.
  t.number = hidden ? "" : from->mNumber;
  t.peer = from;
  t.peerIndex = c.index;
  to->mCalls.push_back(t);
  if (waiting && to->mCcwaShown)
    to->Out("+CCWA: \"" + t.number + "\"," + (t.number[0] == '+' ? "145" : "129") + ",1");
  to->ReportState();
  to->ReportCall(t, t.stat);
  if (!waiting) to->Out("RING");
  // c was only a copy, so the stored record is looked up to complete the link. From here on Far
  // works from both ends, and the no-answer time starts.
  ZEmuGsmModule::CallRec* f = from->FindCall(c.index);
  f->peer = to;
  f->peerIndex = t.index;
  f->stat = 3;
  f->alertingSince = mNow;
  from->ReportCall(*f, 3);
}

void ZEmuGsmNetwork::Tick(uint32_t now) {
  std::lock_guard<std::recursive_mutex> g(mMutex);
  mNow = now;
  for (auto& m : mModules) {
    ZEmuGsmModule* a = m.second.get();
    for (size_t i = 0; i < a->mCalls.size(); ++i) {
      const ZEmuGsmModule::CallRec& c = a->mCalls[i];
      if (c.stat == 3 && now - c.alertingSince >= mNoAnswerMs) {
        a->ReleaseWithFar(c.index, 19, "NO ANSWER", 19, nullptr);
        // The release has erased the record that c refers to, so the loop must end here. Command
        // lets a module have only one call in setup, so no other alerting call is missed.
        break;
      }
    }
  }
}

// Turns a submitted message into a stored one at the receiver. Data too short for its fields is
// dropped without a sign to the sender, who already has the OK.
void ZEmuGsmNetwork::Deliver(ZEmuGsmModule* from, const std::string& tpduHex) {
  std::vector<uint8_t> t;
  if (!FromHex(tpduHex, &t) || t.size() < 7) return;
  size_t p = 0;
  uint8_t fo = t[p++];
  int mr = t[p++];
  (void)mr;
  int digits = t[p++];
  uint8_t toa = t[p++];
  // The address digits are followed by at least three more octets: protocol identifier, coding
  // scheme and the data length.
  if (p + (digits + 1) / 2 + 3 > t.size()) return;
  std::string number = (toa == 0x91 ? "+" : "") + Semi(&t[p], digits);
  p += (digits + 1) / 2;
  ++p;  // protocol identifier
  uint8_t dcs = t[p++];
  int vpf = (fo >> 3) & 3;
  // Validity period: format 2 takes one octet, 1 and 3 take seven, 0 has none.
  p += vpf == 2 ? 1 : vpf ? 7 : 0;
  if (p >= t.size()) return;
  int udl = t[p++];
  ZEmuGsmModule::Stored s{};
  s.origin = from->mNumber;
  s.stamp = Stamp();
  // Becomes a delivery with "no more messages" set; only the user data header bit (0x40) is kept,
  // which the receiver needs to tell a header from text.
  s.fo = 0x04 | (fo & 0x40);
  s.dcs = dcs;
  s.udl = udl;
  s.ud.assign(t.begin() + p, t.end());
  ZEmuGsmModule* to = Module(number);
  if (to) to->Store(s);
  // The sender asked for a status report: 0 for delivered, 65 when no module has the number, in
  // which case the message itself is lost.
  if (fo & 0x20) {
    ZEmuGsmModule::Stored r{};
    r.report = true;
    r.origin = number;
    r.stamp = Stamp();
    r.mr = (from->mNextMr - 1) & 0xFF;
    r.status = to ? 0 : 65;
    from->Store(r);
  }
}

// Sets up a module's behaviour or reads its logs from outside. The command is a word and, after
// the first space, an argument that may hold spaces itself; a missing or non-numeric argument
// counts as 0 where a number is used.
std::string ZEmuGsmNetwork::Control(const std::string& number, const std::string& command) {
  std::lock_guard<std::recursive_mutex> g(mMutex);
  ZEmuGsmModule* m = Module(number);
  if (!m) return "no such module";
  std::string word = command.substr(0, command.find(' '));
  std::string arg = command.size() > word.size() ? command.substr(word.size() + 1) : "";
  int a = atoi(arg.c_str());
  if (word == "creg") {
    int unsolicited = 0;
    sscanf(arg.c_str(), "%d %d", &a, &unsolicited);
    m->mCreg = a;
    if (unsolicited) m->Out("+CREG: " + std::to_string(a));
  } else if (word == "csq") {
    // A value left out keeps its former setting.
    sscanf(arg.c_str(), "%d %d", &m->mRssi, &m->mBer);
  } else if (word == "sim") {
    m->mSim = arg;
  } else if (word == "pin") {
    m->mPin = arg;
  } else if (word == "silence") {
    m->mSilent = arg == "on";
  } else if (word == "cmee0") {
    // Returns both settings to what they are before the host sends AT+CMEE=1 and ATE0.
    m->mCmeeZero = true;
    m->mEcho = true;
  } else if (word == "cops") {
    m->mOperator = arg;
  } else if (word == "cms") {
    m->mCmsError = a;
  } else if (word == "listerror") {
    m->mListErrors = a;
  } else if (word == "dialerror") {
    m->mDialError = a;
  } else if (word == "noclcc") {
    m->mNoClcc = arg == "on";
  } else if (word == "busy") {
    m->mBusy = arg == "on";
  } else if (word == "noanswer") {
    // Applies to the whole network, although the command names one module.
    mNoAnswerMs = (uint32_t)a;
  } else if (word == "deliver") {
    // A DELIVER with its service-centre address, as gammu encodes it.
    std::vector<uint8_t> b;
    if (!FromHex(arg, &b) || b.empty() || b.size() < (size_t)b[0] + 12) return "bad pdu";
    size_t p = 1 + b[0];
    ZEmuGsmModule::Stored s{};
    s.fo = b[p++];
    int digits = b[p++];
    uint8_t toa = b[p++];
    // Ten octets must follow the address: protocol identifier, coding scheme, seven for the time
    // stamp and the data length.
    if (p + (digits + 1) / 2 + 10 > b.size()) return "bad pdu";
    s.origin = (toa == 0x91 ? "+" : "") + Semi(&b[p], digits);
    p += (digits + 1) / 2 + 1;
    s.dcs = b[p++];
    // Skips the time stamp in the PDU; the network's own time is used instead.
    p += 7;
    s.udl = b[p++];
    s.ud.assign(b.begin() + p, b.end());
    s.stamp = Stamp();
    m->Store(s);
  } else if (word == "cbm") {
    m->Out("+CBM: 1,50,0,1,1");
    m->mOut += arg + "\r\n";
  } else if (word == "submits") {
    std::string all;
    for (const std::string& s : m->mSubmits) all += s + "\n";
    return all;
  } else if (word == "heard") {
    std::string all;
    for (const std::string& s : m->mHeard) all += s + "\n";
    return all;
  } else if (word == "hangup") {
    // Each pass removes the first call, and its far end with it, until none is left. The host gets
    // NO CARRIER only with the last one.
    while (!m->mCalls.empty())
      m->ReleaseWithFar(m->mCalls.front().index, 16, m->mCalls.size() == 1 ? "NO CARRIER" : nullptr,
                        16, "NO CARRIER");
  } else {
    return "unknown command";
  }
  return "OK";
}
