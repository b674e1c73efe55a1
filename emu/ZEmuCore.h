// The emulator core: every emulated board's state behind one lock. Per
// board its PLX chip (bridge and PCI configuration registers, EEPROM,
// memory windows, interrupt latches, DMA channels) and per DSP an address
// port over program and data memory. Data memory, address registers and
// latches lie in the board's shared windows (ZEmuShared.h), which a host
// may map and use beside the requests.
#pragma once

#include <stdint.h>

#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "ZEmuConfig.h"
#include "ZEmuFirmware.h"
#include "ZEmuMailbox.h"
#include "ZEmuProtocol.h"
#include "ZEmuShared.h"

namespace zemu {

class E1Boards;

// Memory window layout shared by both chips: the data window at offsets
// 0 to kDataWindowEnd of the DSP's window, the address register (2 bytes,
// high byte first) at kAddressRegister. PCI 9030 boards reach DSP A and B
// through windows 2 and 3, PEX 8311 boards through windows 0 and 1 (or DMA
// channels 0 and 1).
const uint32_t kDataWindowEnd = 0x8000;
const uint32_t kAddressRegister = 0x10000;
// Word addresses: bit 14 set selects data memory, clear program memory.
const uint32_t kDataSelect = 0x4000;
const int kProgramWords = 0x4000;
const int kDataWords = 0x4000;
// Driver version answered to request 0x7766.
const uint32_t kDriverVersion = 0x020100;
// Interrupt event codes.
enum EventCode { kLocal1 = 0, kLocal2 = 1, kExtra = 2, kDma0 = 3, kDma1 = 4, kEventCount = 5 };

struct Dsp {
  int chipType = 1;
  std::vector<uint32_t> program = std::vector<uint32_t>(kProgramWords, 0);  // 24-bit words
  WordMemory data;  // kDataWords, in the board's shared windows
  SharedWord addressRegister;
  uint16_t Address() const { return static_cast<uint16_t>(addressRegister.Load()); }
  void SetAddress(uint32_t a) { addressRegister.Store(a & 0xFFFF); }
  bool lowHalf = false;  // next program access is the word's low byte
  bool addressedBase = false;  // the address register was set to the program base
  // Stopped after a reset: memory reads return what was written. Writing
  // the entry instruction starts it with the image's firmware model.
  bool running = false;
  int model = kModelUnknown;
  std::string id;  // identification text of the running image
  std::shared_ptr<Firmware> firmware;
  int loaderReads = 0;  // FPGA loader: host polls of its answer word
  // Injected read faults: host reads of a word return it XOR the mask
  // (key: index, plus kFaultData for data memory).
  std::map<uint32_t, uint32_t> readFaults;
  // Data words watched in the shared windows now (reads, writes).
  std::vector<uint32_t> watched[2];
};
const uint32_t kFaultData = 0x10000;

struct Board {
  BoardConfig config;
  std::vector<uint32_t> eeprom;  // 64 words
  std::vector<uint32_t> registers = std::vector<uint32_t>(0x400, 0);
  std::vector<uint32_t> pciRegisters = std::vector<uint32_t>(0x400, 0);
  std::vector<Dsp> dsps;
  bool interruptsEnabled = false;
  // Interrupt latches live in the shared windows: a host's DMA transfer
  // latches its channel there.
  std::unique_ptr<SharedWindows> shared;
  bool Latched(int e) const { return (shared->Latches().Load() >> e) & 1; }
  void Latch(int e) { shared->Latches().Or(1u << e); }
  bool TakeLatch(int e) { return (shared->Latches().And(~(1u << e)) >> e) & 1; }
  // Waits pending per event code, and a count that a cancel advances.
  int waiting[kEventCount] = {};
  uint64_t cancels[kEventCount] = {};
  bool dmaOpen[2] = {};
  uint32_t dmaMode[2] = {};
  int resets = 0;
  unsigned long requests = 0;
  // FPGA: loader steps completed (kept across board resets), the error
  // code the next loader answers with, and a loader that never answers.
  int fpgaStage = 0;
  uint16_t fpgaError = 0;
  bool fpgaSilent = false;
  std::function<void(const std::string&)>* log = nullptr;
  void Log(const std::string& line) const;
  // Mailbox firmware of the board's DSPs (created at first use) and the
  // number of data-window reads and writes still to refuse.
  std::shared_ptr<MailboxEngine> mailbox;
  int failReads = 0;
  int failWrites = 0;
};

class Core {
 public:
  explicit Core(const Config& config);
  ~Core();

  int BoardCount() const { return static_cast<int>(mBoards.size()); }
  // Board index behind a node, or -1.
  int FindNode(int family, int node) const;
  const BoardConfig& BoardAt(int board) const { return mBoards[board].config; }
  // The E1, analog and GSM models of the boards (the GSM network serves
  // the USB GSM boards too).
  E1Boards& Models() { return *mE1; }

  // One driver request on a board's node. An event wait (0x7708) blocks
  // until the event, a cancel or its time-out.
  Reply Handle(int board, const Request& request);
  // The same for an encoded message (what the socket port receives); a
  // malformed message is answered with -1 and EINVAL.
  std::vector<uint8_t> HandleMessage(int board, const uint8_t* msg, size_t len);

  // A posted request for a DSP: handled like any, answered with nothing
  // and counted in the DSP's served word.
  void HandlePosted(int board, int dsp, const Request& request);
  // Event waits that must not block (the socket port): Begin answers at
  // once (result 0 event) or returns kWaitPending with the wait's ticket;
  // Check answers a pending wait (0, or -1 with ECANCELED) or returns
  // kWaitPending; End forgets a pending wait (its time-out or its peer
  // went away).
  static const int kWaitPending = 2;
  int BeginWait(int board, int event, uint64_t* ticket);
  int CheckWait(int board, int event, uint64_t ticket);
  void EndWait(int board, int event);
  // Called (from any thread, with the core's lock held) when a latch was
  // raised or a wait cancelled.
  void SetOnSignal(std::function<void()> fn);
  // A board's shared windows: memfd (-1 when not shareable) and size.
  int SharedFd(int board, size_t* size) const;
  // Milliseconds until the firmware models' next timer (-1: none), and
  // running them up to now.
  int NextTimerMs();
  void RunTimers();

  // Control commands (test inspection and fault injection), one line each:
  //   irq NODE CODE | peek NODE DSP d|p ADDR | poke NODE DSP d|p ADDR VALUE
  //   resets NODE | eeprom_fails NODE 0|1 | refuse_identify NODE 0|1 | ping
  //   requests NODE (requests that reached the board) | waits NODE (event
  //   waits in progress)
  //   dsp NODE DSP (answers "ok running MODEL ID" or "ok stopped")
  //   fpga NODE (steps loaded) | fpga_error NODE CODE | fpga_silent NODE 0|1
  //   fault NODE DSP d|p ADDR MASK (host reads of the word return it XOR
  //   MASK; 0 removes the fault)
  //   media_... NODE ...: the media DSP model's commands (emu/MEDIA.md)
  // NODE is a node name such as zpci9030_0. The E1 network's commands
  // (plug, loop, pull, pattern, meter, counter, hw, pll, dump, trace; see
  // E1Network::Control) name boards by their index in the configuration.
  // Answers "ok[ value]" or "error reason".
  std::string Control(const std::string& line);

  // E1 links whose far end is an outside peer ([e1] extern), with their
  // socket paths.
  const std::vector<std::pair<LinkEnd, std::string>>& Externs() const { return mExterns; }
  // The outside peer of Externs()[index] connected (send takes the link's
  // D-channel frames, under the core's lock) or gone (null send).
  void ConnectExtern(size_t index, std::function<void(const uint8_t* frame, int length)> send);
  // A frame from the outside peer of Externs()[index].
  void ExternFrame(size_t index, const uint8_t* frame, size_t length);

  // Receives one line per firmware event (image started, board reset,
  // FPGA step); set before the first request.
  void SetLog(std::function<void(const std::string&)> log);
  // Receives every E1 firmware message in and out, timestamped, with its
  // board and DSP.
  void SetTrace(std::function<void(const std::string&)> trace);

  // Direct inspection for in-process users.
  void RaiseInterrupt(int board, int code);
  uint32_t ReadDspWord(int board, int dsp, bool dataMemory, uint32_t address);
  // Runs fn on a board's mailbox firmware under the core's lock.
  void WithMailbox(int board, const std::function<void(MailboxEngine&)>& fn);
  // The next reads / writes of a board's data windows fail with EIO.
  void FailTransfers(int board, int reads, int writes);
  void WriteDspWord(int board, int dsp, bool dataMemory, uint32_t address, uint32_t value);

 private:
  Reply HandleLocked(Board& b, const Request& r);
  Reply WaitLocked(std::unique_lock<std::mutex>& lock, Board& b, const Request& r);
  int BeginWaitLocked(Board& b, int e, uint64_t* ticket);
  int CheckWaitLocked(Board& b, int e, uint64_t ticket);
  void EndWaitLocked(Board& b, int e);
  // After a request or command: the watched words of every board (or of
  // the boards a request on board can change) and the waiters woken by a
  // signal.
  void Settle();
  void Settle(int board);
  void Signal();
  MediaDsp* RunningMedia(Board& b);
  void UpdateWatches(Board& b);
  void Raise(Board& b, int e);
  // One control command (Control adds the settling after it).
  std::string ControlCommand(const std::string& line);
  bool WindowDsp(const Board& b, uint64_t window, int* dsp) const;
  bool Transfer(Board& b, int dsp, uint64_t offset, uint64_t bytes, bool write,
                const std::vector<uint8_t>& in, std::vector<uint8_t>* out);
  void PortStream(Board& b, int dsp, bool write, const uint8_t* in, uint8_t* out, size_t bytes);
  void Start(Board& b, int dsp, uint32_t entry);
  uint32_t DataIndex(const Dsp& d, uint32_t address) const;
  int NodeBoard(const std::string& name) const;
  // A DSP of b started a mailbox image: DSP A picks the board's firmware
  // model.
  void AttachModel(Board& b, int dsp);

  std::mutex mMutex;
  std::condition_variable mSignalled;
  bool mSignal = false;  // a latch raised or a wait cancelled since Settle
  uint64_t mFiredSeen = 0;  // the network's timers fired at the last full Settle
  std::vector<int> mNear;   // Settle(board)'s boards
  std::vector<uint32_t> mWant[2];  // UpdateWatches' words (kept for their storage)
  std::function<void()> mOnSignal;
  // Before the boards: their mailbox engines hold its models.
  std::unique_ptr<E1Boards> mE1;
  std::vector<std::pair<LinkEnd, std::string>> mExterns;
  std::vector<Board> mBoards;
  std::function<void(const std::string&)> mLog;
};

}  // namespace zemu
