// The DSP side of the mailbox protocol: command-block parser, event-block
// builder, the message lengths of each board family (data), and the
// minimal firmware that answers the messages the host relies on.
#pragma once

#include <stdint.h>

#include <chrono>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "ZEmuBoardFirmware.h"
#include "ZEmuMedia.h"

namespace zemu {

class BoardFirmware;
typedef std::vector<uint8_t> Message;

// Lengths of the messages of one board family: host-to-board codes 0..127
// and board-to-host codes 128..255 (0 = unknown, kVariable = carries its
// own length).
struct MessageLengths {
  static constexpr int kVariable = -1;
  int command[128];
  int event[256];
};
enum Family { kFamilyE1 = 0 };
const MessageLengths& LengthsOf(Family family);

// Command block as the host writes it at mailbox + 1: N high, N low, the
// messages, 0, checksum high, low, 0. The empty block is 0, 0, 0, 0 and
// the handshake's low byte.
enum BlockResult { kBlockEmpty, kBlockOk, kBlockBadChecksum, kBlockTruncated };
struct CommandBlock {
  BlockResult result = kBlockEmpty;
  int size = 0;  // N
  std::vector<Message> messages;
  std::vector<uint8_t> unparsed;  // bytes after an unknown code
};
// bytes: the block, avail of them. dsp 0 adds 1 to the checksum.
CommandBlock ParseCommandBlock(const uint8_t* bytes, int avail, int dsp, const MessageLengths& lengths);

// Event block from word 0: 0xFF, D high, D low, the messages, 0, checksum
// high, low (255 + D + the message bytes).
std::vector<uint8_t> BuildEventBlock(const std::vector<Message>& messages);

// Seize answers of the minimal firmware, per channel.
struct SeizePolicy {
  int answer = 0x82;  // event code: 0x82 success, 166/167/170/171/172 failures, 0 none
  int delayExchanges = 0;  // exchanges before the answer
};

// Faults the host must survive.
struct MailboxFaults {
  bool badEventChecksum = false;  // next event block has a wrong checksum
  bool oversizeBlock = false;     // next event block announces 0x1000 bytes
  bool checksumAnswer = false;    // next answer is the handshake byte 0x80
  int invalidHandshake = 0;       // next answer's handshake byte (0 = none)
  int notReady = 0;               // host reads of the next answer that see "not ready"
  int burst = 0;                  // exchanges that each carry one extra report
  std::vector<uint8_t> r2Buffer;  // written once into the R2 monitor buffer
};

// The firmware of one board: per-DSP queues of outgoing events, answers
// to the commands, a log of every message with its DSP and time.
class MailboxEngine {
 public:
  explicit MailboxEngine(Family family = kFamilyE1);

  void SetIdText(int dsp, const std::string& text) {
    std::string& t = mIdText[dsp];
    if (t != text) t = text;
  }
  void SetSeizePolicy(int channel, const SeizePolicy& p) { mSeize[channel] = p; }
  MailboxFaults& Faults() { return mFaults; }
  const std::vector<std::string>& Log() const { return mLog; }
  // The log lines not taken yet.
  std::vector<std::string> TakeLog() {
    std::vector<std::string> out(mLog.begin() + static_cast<long>(mTaken), mLog.end());
    mTaken = mLog.size();
    return out;
  }
  void SetClock(std::function<std::string()> clock) { mClock = clock; }

  // One exchange on a DSP: the host wrote block (avail bytes); returns the
  // event block to offer from word 0 (a lone handshake byte when not
  // ready). Reports stay held until the DSP's first non-empty command
  // block.
  std::vector<uint8_t> Exchange(int dsp, const uint8_t* block, int avail);

  // Reads of the answer just built that must still see "not ready".
  int TakeNotReady() {
    int n = mFaults.notReady;
    mFaults.notReady = 0;
    return n;
  }
  // A DSP (re)started: its reports are held again until its first
  // non-empty command block.
  void Restart(int dsp) { mHeard[dsp] = false; }
  // Queues an unsolicited report on a DSP.
  void Report(int dsp, const Message& m) { mOut[dsp].push_back(m); }
  // The board's media DSP model (ring, lines, detection), or null: the
  // firmware model's when it runs one.
  void SetMedia(std::shared_ptr<MediaDsp> media) { mMedia = media; }
  MediaDsp* Media() { return mModel && mModel->Media() ? mModel->Media() : mMedia.get(); }
  // Where the media model's reports wait.
  std::deque<Message>& MediaQueue();
  // A DSP's queue of reports not sent yet.
  std::deque<Message>& Queue(int dsp) { return mOut[dsp]; }
  // A board family's firmware model takes the messages of every command
  // block and gives the reports (null: the minimal firmware).
  void SetModel(std::shared_ptr<BoardFirmware> model) { mModel = std::move(model); }
  BoardFirmware* Model() const { return mModel.get(); }
  // The host tested the firmware (a new host process): reports are held
  // until its first non-empty command block.
  void HostTest(int dsp);
  // True when reports wait that the DSP's last offered block can still
  // take; Extend adds them and returns the grown block (empty when none
  // fit or the block may not grow).
  bool Pending(int dsp);
  std::vector<uint8_t> Extend(int dsp);
  int MaxEventSize() const { return mMaxEventSize; }
  void SetMaxEventSize(int n) { mMaxEventSize = n; }

 private:
  void Handle(int dsp, const Message& m);
  void Tick();
  void Note(const std::string& text);

  const MessageLengths& mLengths;
  std::shared_ptr<BoardFirmware> mModel;
  std::map<int, std::string> mIdText;
  std::map<int, SeizePolicy> mSeize;
  std::map<int, std::deque<Message>> mOut;
  std::map<int, bool> mHeard;
  // Per DSP: the reports of the last event block, and whether it may grow
  // (a plain block, not one a fault changed).
  std::map<int, std::vector<Message>> mOffer;
  std::map<int, bool> mGrowable;
  void Gather(int dsp, std::vector<Message>* send, int size);
  struct Delayed {
    int dsp, left;
    Message m;
  };
  std::vector<Delayed> mDelayed;
  MailboxFaults mFaults;
  std::vector<std::string> mLog;
  std::function<std::string()> mClock;
  int mMaxEventSize = 200;
  size_t mTaken = 0;
  std::shared_ptr<MediaDsp> mMedia;
  std::chrono::steady_clock::time_point mStart = std::chrono::steady_clock::now();
};

}  // namespace zemu
