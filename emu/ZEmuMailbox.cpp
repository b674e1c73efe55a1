/*
 * Turns the bytes a host writes for a DSP into messages, acts on them and builds the event block
 * that answers. Exchange drives it: it checks and splits the block, hands the messages to the
 * firmware model or to Handle, runs Tick for the delayed answers, then lets Gather take reports
 * for BuildEventBlock. Replies wait in the per-DSP queues of mOut, so what does not fit goes into
 * a later block. Pending and Extend work on the block offered last and depend on the mOffer and
 * mGrowable state that Exchange leaves.
 */
#include "ZEmuMailbox.h"

#include <stdio.h>


namespace zemu {

namespace {

// Codes not listed keep length 0 from the zeroed struct, and ParseCommandBlock takes a 0 as
// unknown. A length counts the code byte itself.
MessageLengths MakeE1() {
  MessageLengths l{};
  auto cmd = [&](int from, int to, int n) {
    for (int c = from; c <= to; ++c) l.command[c] = n;
  };
  auto evt = [&](int from, int to, int n) {
    for (int c = from; c <= to; ++c) l.event[c] = n;
  };
  // Commands as the host's builders write them.
  cmd(0x01, 0x01, 13);  // seize
  cmd(0x03, 0x03, 2);
  cmd(0x04, 0x04, 3);
  cmd(0x05, 0x06, 2);
  cmd(0x0A, 0x0A, 2);
  cmd(0x10, 0x15, 2);
  cmd(0x17, 0x17, 2);
  cmd(0x18, 0x18, 3);
  cmd(0x23, 0x23, 1);  // name request
  cmd(0x24, 0x24, 2);
  cmd(0x2E, 0x2E, 2);
  cmd(0x30, 0x30, 4);  // R2 monitor level
  cmd(0x31, 0x31, 4);
  cmd(0x32, 0x32, 3);  // DTMF send
  cmd(0x36, 0x36, 4);
  cmd(0x38, 0x38, 5);
  cmd(0x39, 0x39, 3);
  cmd(0x3B, 0x3B, 4);
  cmd(0x3F, 0x3F, 6);
  cmd(0x40, 0x40, 6);
  cmd(0x43, 0x43, 4);
  cmd(0x44, 0x44, 1);  // echo canceller status request
  cmd(0x46, 0x46, 6);
  cmd(0x50, 0x50, 3);
  // Media DSP configuration (emu/MEDIA.md).
  cmd(0x2F, 0x2F, 1);
  cmd(0x33, 0x33, 12);
  cmd(0x34, 0x34, 5);
  cmd(0x37, 0x37, 6);
  cmd(0x3D, 0x3D, 31);
  cmd(0x49, 0x49, 5);
  cmd(0x4B, 0x4B, 3);
  cmd(0x4C, 0x4C, 1);
  cmd(0x52, 0x52, 3);
  // Reports.
  evt(0x81, 0x81, 23);
  evt(0x82, 0x86, 2);
  evt(0x87, 0x87, 3);
  evt(0x91, 0xAD, 2);
  evt(0xB1, 0xBF, 2);
  evt(0xC0, 0xC0, 1);  // identification: followed by its NUL-terminated text
  evt(0xC1, 0xC1, 2);
  evt(0xC2, 0xC2, 3);
  evt(0xC3, 0xC3, 2);
  evt(0xC4, 0xC4, 3);
  evt(0xC5, 0xC5, 2);
  evt(0xC6, 0xC7, 3);
  evt(0xC8, 0xC8, 1);
  evt(0xC9, 0xC9, 3);
  evt(0xCB, 0xCB, 2);
  evt(0xCC, 0xCC, 3);
  evt(0xCE, 0xD0, 1);
  evt(0xD4, 0xD4, 34);
  evt(0xD5, 0xD5, 3);
  evt(0xE1, 0xE1, 6);
  evt(0xE2, 0xE2, 4);
  evt(0xE3, 0xE3, 3);
  evt(0xE4, 0xE4, 2);
  evt(0xE5, 0xE9, MessageLengths::kVariable);
  evt(0xF0, 0xF0, 3);
  evt(0xF1, 0xF1, 2);
  return l;
}

std::string Hex(const Message& m) {
  std::string s;
  char b[4];
  for (uint8_t c : m) {
    snprintf(b, sizeof b, "%s%02X", s.empty() ? "" : " ", c);
    s += b;
  }
  return s;
}

}  // namespace

// The table is built on the first call and lives as long as the program, so an engine can hold a
// reference to it.
const MessageLengths& LengthsOf(Family) {
  static const MessageLengths e1 = MakeE1();
  return e1;
}

// A block takes N + 6 bytes: two of length, the messages, a zero, two of checksum and a zero. For
// DSP 0 the lone message 23 is 00 01 23 00 00 25 00, as 1 + 1 + 0x23 = 0x25; another DSP expects
// 0x24.
CommandBlock ParseCommandBlock(const uint8_t* bytes, int avail, int dsp, const MessageLengths& lengths) {
  CommandBlock b;
  if (avail < 5) {
    b.result = kBlockTruncated;
    return b;
  }
  int n = (bytes[0] << 8) | bytes[1];
  b.size = n;
  if (n == 0) {
    b.result = kBlockEmpty;
    return b;
  }
  if (avail < n + 6) {
    b.result = kBlockTruncated;
    return b;
  }
  uint32_t sum = static_cast<uint32_t>(n) + (dsp == 0 ? 1 : 0);
  for (int i = 0; i < n; ++i) sum += bytes[2 + i];
  uint16_t got = static_cast<uint16_t>((bytes[n + 3] << 8) | bytes[n + 4]);
  if (static_cast<uint16_t>(sum) != got) {
    b.result = kBlockBadChecksum;
    return b;
  }
  b.result = kBlockOk;
  const uint8_t* p = bytes + 2;
  int pos = 0;
  while (pos < n) {
    // The table has 128 entries, so higher codes must not index it. Without a usable length the
    // next message cannot be found: the rest goes to unparsed, while the result stays kBlockOk and
    // the earlier messages stand.
    int len = p[pos] < 128 ? lengths.command[p[pos]] : 0;
    if (len <= 0 || len > n - pos) {
      b.unparsed.assign(p + pos, p + n);
      break;
    }
    b.messages.emplace_back(p + pos, p + pos + len);
    pos += len;
  }
  return b;
}

// D is known only after the messages are copied, so its two bytes are filled in afterwards. A lone
// C8 gives FF 00 01 C8 00 01 C8: 255 + 1 + 200 = 456 = 0x01C8.
std::vector<uint8_t> BuildEventBlock(const std::vector<Message>& messages) {
  std::vector<uint8_t> out{0xFF, 0, 0};
  uint32_t d = 0;
  for (const Message& m : messages) {
    out.insert(out.end(), m.begin(), m.end());
    d += static_cast<uint32_t>(m.size());
  }
  uint32_t sum = 255u + d;
  for (size_t i = 3; i < out.size(); ++i) sum += out[i];
  out[1] = static_cast<uint8_t>(d >> 8);
  out[2] = static_cast<uint8_t>(d);
  out.push_back(0);
  out.push_back(static_cast<uint8_t>(sum >> 8));
  out.push_back(static_cast<uint8_t>(sum));
  return out;
}

MailboxEngine::MailboxEngine(Family family) : mLengths(LengthsOf(family)) {}

void MailboxEngine::Note(const std::string& text) {
  if (mClock) {
    mLog.push_back(mClock() + " " + text);
    return;
  }
  long long ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - mStart).count();
  char stamp[32];
  snprintf(stamp, sizeof stamp, "t=%lldms ", ms);
  mLog.push_back(stamp + text);
}

void MailboxEngine::Handle(int dsp, const Message& m) {
  const char letter = static_cast<char>('A' + dsp);
  Note(std::string("DSP ") + letter + " message " + Hex(m));
  // The media model has first refusal; it returns false for another DSP's messages and for codes
  // it does not know, which then reach the switch.
  if (mMedia && mMedia->Handle(dsp, m, mOut[mMedia->Dsp()])) return;
  switch (m[0]) {
    case 0x23: {
      Message a{0xC0};
      const std::string& t = mIdText[dsp];
      a.insert(a.end(), t.begin(), t.end());
      a.push_back(0);
      mOut[dsp].push_back(a);
      break;
    }
    case 0x01: {
      int channel = m[1];  // index + 1
      // Policies are keyed from 0 while the message counts channels from 1; the answer repeats the
      // host's number.
      SeizePolicy p = mSeize.count(channel - 1) ? mSeize[channel - 1] : SeizePolicy();
      if (p.answer == 0) break;
      Message a{static_cast<uint8_t>(p.answer), static_cast<uint8_t>(channel)};
      // The exchange carrying the seize counts too: with a delay of 2 its own Tick leaves 1, and
      // the next exchange on any DSP queues the answer.
      if (p.delayExchanges > 0)
        mDelayed.push_back({dsp, p.delayExchanges, a});
      else
        mOut[dsp].push_back(a);
      break;
    }
    case 0x32:
      mOut[dsp].push_back(Message{0xC5, m[1]});
      break;
    case 0x44:
      mOut[dsp].push_back(Message{0xD5, 0x20, 0x40});
      break;
    default:
      break;
  }
}

// A model that keeps its own report queue for the DSP takes precedence over mOut; without a media
// model DSP 1 is assumed.
std::deque<Message>& MailboxEngine::MediaQueue() {
  const int dsp = Media() ? Media()->Dsp() : 1;
  std::deque<Message>* q = mModel ? mModel->Reports(dsp) : nullptr;
  return q ? *q : mOut[dsp];
}

void MailboxEngine::HostTest(int dsp) {
  Restart(dsp);
  if (mModel) mModel->HostRestart();
}

void MailboxEngine::Tick() {
  for (auto it = mDelayed.begin(); it != mDelayed.end();) {
    if (--it->left <= 0) {
      mOut[it->dsp].push_back(it->m);
      it = mDelayed.erase(it);
    } else {
      ++it;
    }
  }
}

std::vector<uint8_t> MailboxEngine::Exchange(int dsp, const uint8_t* block, int avail) {
  const char letter = static_cast<char>('A' + dsp);
  CommandBlock cb = ParseCommandBlock(block, avail, dsp, mLengths);
  bool refused = false;
  if (cb.result == kBlockBadChecksum) {
    Note(std::string("DSP ") + letter + " command block checksum error");
    refused = true;
  } else if (cb.result == kBlockOk) {
    char head[64];
    snprintf(head, sizeof head, "DSP %c block N=%d", letter, cb.size);
    Note(head);
    // Only a valid non-empty block releases the held reports; an empty one merely polls.
    mHeard[dsp] = true;
    if (mModel) {
      // The media DSP's messages are logged as the minimal firmware logs them.
      if (MediaDsp* media = Media())
        if (media->Dsp() == dsp)
          for (const Message& m : cb.messages) Note(std::string("DSP ") + letter + " message " + Hex(m));
      // The model gets the raw message bytes, including those the parser could not split.
      mModel->Block(dsp, block + 2, cb.size);
    } else {
      for (const Message& m : cb.messages) Handle(dsp, m);
      if (!cb.unparsed.empty()) Note(std::string("DSP ") + letter + " unknown message " + Hex(cb.unparsed));
    }
  }
  Tick();
  // Cleared before the early returns, so after a lone handshake byte Extend cannot grow an older
  // block. Those returns also leave the queued reports untouched.
  mGrowable[dsp] = false;
  if (refused) return {0x80};
  if (mFaults.checksumAnswer) {
    mFaults.checksumAnswer = false;
    return {0x80};
  }
  if (mFaults.invalidHandshake) {
    uint8_t h = static_cast<uint8_t>(mFaults.invalidHandshake);
    mFaults.invalidHandshake = 0;
    return {h};
  }
  std::vector<Message> send;
  if (mHeard[dsp]) {
    if (mFaults.burst > 0) {
      --mFaults.burst;
      send.push_back(Message{0xC8});
    }
    Gather(dsp, &send, 0);
  }
  std::vector<uint8_t> out = BuildEventBlock(send);
  // Read before the fault flags are cleared below, as a block altered by a fault must not be
  // rebuilt by Extend.
  mGrowable[dsp] = !mFaults.badEventChecksum && !mFaults.oversizeBlock;
  mOffer[dsp] = std::move(send);
  if (mFaults.badEventChecksum) {
    mFaults.badEventChecksum = false;
    out[out.size() - 1] ^= 0x5A;
  }
  if (mFaults.oversizeBlock) {
    mFaults.oversizeBlock = false;
    const int d = 0x1000;
    out[1] = static_cast<uint8_t>(d >> 8);
    out[2] = static_cast<uint8_t>(d);
  }
  return out;
}

// The model's reports, then the queued ones, while they fit.
void MailboxEngine::Gather(int dsp, std::vector<Message>* send, int size) {
  // Sizes count message bytes only, not the six bytes of framing. The model fills the room first
  // and the queue gets what is left.
  if (mModel)
    for (Message& m : mModel->Exchange(dsp, static_cast<size_t>(mMaxEventSize - size))) {
      size += static_cast<int>(m.size());
      send->push_back(std::move(m));
    }
  auto& q = mOut[dsp];
  // Reports go out whole and in order: the first that does not fit waits, along with those behind
  // it.
  while (!q.empty() && size + static_cast<int>(q.front().size()) <= mMaxEventSize) {
    size += static_cast<int>(q.front().size());
    send->push_back(q.front());
    q.pop_front();
  }
}

bool MailboxEngine::Pending(int dsp) {
  // True does not promise growth: a waiting report may still be too large for the room left.
  if (!mHeard[dsp] || !mGrowable[dsp]) return false;
  return (mModel && mModel->Pending(dsp)) || !mOut[dsp].empty();
}

std::vector<uint8_t> MailboxEngine::Extend(int dsp) {
  if (!Pending(dsp)) return {};
  std::vector<Message>& offer = mOffer[dsp];
  int size = 0;
  for (const Message& m : offer) size += static_cast<int>(m.size());
  const size_t before = offer.size();
  // Adds to the stored offer itself, so a further call continues from there. The whole block is
  // rebuilt because D and the checksum change with each added report.
  Gather(dsp, &offer, size);
  if (offer.size() == before) return {};
  return BuildEventBlock(offer);
}

}  // namespace zemu
