// The firmware model of one board family behind the mailbox engine: the
// messages of each command block in, the reports of each event block out,
// and the interface status area the host reads before the block.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <deque>
#include <utility>
#include <vector>

namespace zemu {

class MediaDsp;
typedef std::vector<uint8_t> Message;

class BoardFirmware {
 public:
  virtual ~BoardFirmware() {}
  // The message bytes of one command block (without size and checksum).
  virtual void Block(int dsp, const uint8_t* bytes, int size) = 0;
  // The reports to offer in the DSP's next event block, at most maxBytes
  // of them (the rest wait for the next block).
  virtual std::vector<Message> Exchange(int dsp, size_t maxBytes) = 0;
  // The interface status area as the host reads it: one byte per word in
  // the upper byte; empty for a board without one (its words untouched).
  virtual std::vector<uint16_t> StatusArea() const = 0;
  // A new host process took over: reports wait until it is operating.
  virtual void HostRestart() = 0;
  // True when the DSP has reports that Exchange would offer now.
  virtual bool Pending(int dsp) const = 0;
  // The media DSP model the firmware runs, or null; its reports go to the
  // firmware's queue of that DSP.
  virtual MediaDsp* Media() { return nullptr; }
  virtual std::deque<Message>* Reports(int) { return nullptr; }
};

// Takes the queued reports that fit in maxBytes from the front of q, each
// passed to note (the trace) as it leaves.
template <typename Note>
std::vector<Message> TakeReports(std::deque<Message>& q, size_t maxBytes, Note note) {
  std::vector<Message> out;
  size_t bytes = 0;
  while (!q.empty() && q.front().size() <= maxBytes - bytes) {
    bytes += q.front().size();
    note(q.front());
    out.push_back(std::move(q.front()));
    q.pop_front();
  }
  return out;
}

}  // namespace zemu
