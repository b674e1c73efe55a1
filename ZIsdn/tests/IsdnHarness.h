// Test harness around libzisdn: the eight host callbacks, captured frames,
// management events and indications, and helpers to inject peer frames.
#pragma once

#include <stdint.h>

#include <condition_variable>
#include <deque>
#include <mutex>
#include <string>
#include <vector>

#include "ZIsdnTypes.h"

namespace isdn_test {

typedef std::vector<uint8_t> Bytes;

// A frame as the stack sent it, decoded by the test's own reading of Q.921.
struct Frame {
  int nai = -1;
  Bytes raw;
  bool command = false;  // as the peer reads it
  int code = -1;         // 0 I, else control octet with P/F cleared
  int ns = -1, nr = -1;
  int pf = 0;
  Bytes info;
  std::string Describe() const;
};

class Harness {
 public:
  static Harness& Get();
  // Registers the callbacks and starts the stack. autoConfirm: every frame
  // the stack sends is confirmed at once with zIsdnPhyDataConf.
  void Start(bool autoConfirm = true);
  void Stop();

  // Per-link configuration with short LAPD timers.
  static ISDNInterfaceConfig Config(int t200, int t203, int tRej = 20000);

  // The next frame sent by the stack within ms, decoded for a link of that
  // side (network: this stack is the network side). False on time-out.
  bool NextFrame(Frame* out, int ms, bool network = false);
  // True when no frame arrives within ms.
  bool NoFrame(int ms);
  size_t PendingFrames();

  // Management events seen (msgId, nai).
  std::vector<std::pair<int, int>> Management();
  std::vector<int> Indications();
  bool WaitManagement(int msgId, int ms);

  // Injects a received frame (copied into a malloc'd block with the origin
  // link octet after it).
  static void Inject(int nai, const Bytes& frame);

  // PhyDataReq sink, replaceable (libpri harness).
  void (*Sink)(int32_t nai, const Bytes& frame) = nullptr;
  bool AutoConfirm = true;

  std::mutex Lock;
  std::condition_variable Cond;
  std::deque<Frame> Frames;
  std::vector<std::pair<int, int>> Mgmt;
  std::vector<int> Ind;
  int ActivateRequests = 0;
};

// Stand-in records: waits for msgId (other records before it are skipped
// and returned in skipped when given). True when found within ms.
bool WaitRecord(int msgId, int ms, Bytes* data = nullptr, std::vector<int>* skipped = nullptr);
// Every record currently held.
std::vector<int> DrainRecords();

// Frames of the peer for a stack on the given side (network: the stack is
// the network side, so the peer is the user side).
Bytes PeerU(int code, bool command, int pf, bool network = false);
Bytes PeerS(int code, bool command, int nr, int pf, bool network = false);
Bytes PeerI(int ns, int nr, int p, const Bytes& info, bool network = false);

// The stack's log file "isdn" (all of it), and whether it has text.
std::string IsdnLog();
// Waits for text in the ISDN log from offset `from` on (see LogMark).
bool WaitLog(const std::string& text, int ms, size_t from = 0);
// The ISDN log's size: a mark for WaitLog.
size_t LogMark();

// Milliseconds of a monotonic clock.
long long NowMs();

}  // namespace isdn_test
