/*
 * Answers the driver's requests for the emulated boards and runs the DSP and media models behind
 * them. A request enters through Handle, is carried out by HandleLocked and ends in Settle, which
 * refreshes the watches and wakes waiters; a blocking wait goes to WaitLocked instead. Window and
 * DMA transfers both end in PortStream, which moves the words and starts a DSP when its entry word
 * is written. Control commands, timers and frames from extern links come in by their own methods
 * and share the same state. mMutex guards it: outside the constructor, the methods that take a
 * Board expect the mutex to be held.
 */
#include "ZEmuCore.h"

#include <errno.h>
#include <stdlib.h>

#include <stdio.h>

#include <algorithm>
#include <chrono>
#include <sstream>

#include "ZEmuE1Boards.h"
#include "ZEmuEeprom.h"

namespace zemu {

namespace {

// The error is an errno value; the result of -1 marks the reply as failed.
Reply Refuse(uint32_t error) {
  Reply r;
  r.result = -1;
  r.error = error;
  return r;
}

Reply Words(int count, uint64_t w0 = 0, uint64_t w1 = 0) {
  Reply r;
  r.wordCount = count;
  r.words[0] = w0;
  r.words[1] = w1;
  return r;
}

// The E1/IP gateway boards whose VoIP lines follow their resource word.
bool IsGatewayType(int type) { return type == 4 || type == 6 || type == 8; }

// Base 0 takes "0x10" as 16 and "010" as 8. The minus sign is refused up front because strtoull
// would accept it and wrap to a huge number. errno is cleared first because strtoull sets it only
// on overflow and never resets it.
bool ParseNumber(const std::string& s, uint64_t* out) {
  if (s.empty() || s[0] == '-') return false;
  char* end = nullptr;
  errno = 0;
  unsigned long long v = strtoull(s.c_str(), &end, 0);
  if (errno || *end) return false;
  *out = v;
  return true;
}

// The mask to XOR into a word that is read; 0, for a word without a fault, changes nothing.
uint32_t Fault(const Dsp& d, uint32_t key) {
  auto it = d.readFaults.find(key);
  return it == d.readFaults.end() ? 0 : it->second;
}

const char* DspName(int dsp) {
  static const char* kNames[] = {"DSP A", "DSP B", "DSP C", "DSP D"};
  return dsp >= 0 && dsp < 4 ? kNames[dsp] : "DSP ?";
}

}  // namespace

void Board::Log(const std::string& line) const {
  // Tests the pointer and then the function behind it, since the function may be empty until
  // SetLog is called.
  if (log && *log) (*log)(NodeName(config.family, config.node) + ": " + line);
}

Core::Core(const Config& config) : mE1(new E1Boards(config)), mExterns(config.e1.externs) {
  for (const BoardConfig& bc : config.boards) {
    Board b;
    b.config = bc;
    // The address of the member is stored, not a copy of the function, so a log set later reaches
    // every board.
    b.log = &mLog;
    // PEX 8311: DSP B's DMA window lies 0x20000 above DSP A's.
    if (bc.chip == 0x8311 && !bc.registers.count(0)) b.registers[0] = 0xFFFE0000;
    b.eeprom = ImageToEepromWords(BuildIdImage(bc));
    // Comes after the default above, so a configured register wins. Offsets become array indexes:
    // 0x2C is index 11.
    for (const auto& kv : bc.registers) b.registers[kv.first / 4] = kv.second;
    // The device id goes into the high half: 0x3001 and 0x10B5 give 0x300110B5. A configured
    // pci_register at offset 0 replaces this word below, but request 0x7769 still answers from the
    // config fields.
    b.pciRegisters[0] = (uint32_t(bc.device) << 16) | bc.vendor;
    b.pciRegisters[0x2C / 4] = (uint32_t(bc.subDevice) << 16) | bc.subVendor;
    for (const auto& kv : bc.pciRegisters) b.pciRegisters[kv.first / 4] = kv.second;
    b.shared.reset(new SharedWindows(static_cast<int>(bc.dsps.size())));
    for (int type : bc.dsps) {
      const int i = static_cast<int>(b.dsps.size());
      Dsp d;
      d.chipType = type;
      // Data memory and address register live in the shared windows, so whoever maps them sees the
      // same words as the emulator.
      d.data = b.shared->Words(i);
      d.addressRegister = b.shared->Address(i);
      // Must agree with WindowDsp: DSP windows start at 0 on an 8311 and at 2 on the other chip.
      // The mask on the next line must agree with DataIndex in the same way.
      b.shared->Window(i).Store(static_cast<uint32_t>(i + (bc.chip == 0x8311 ? 0 : 2)));
      b.shared->IndexMask(i).Store(type == 0 ? 0x1FFF : 0x3FFF);
      if (bc.preloaded) {
        // Firmware already running (warm start).
        d.running = true;
        d.model = kModelMailbox;
        // The DSP is not in the list yet, so the size is its own index.
        auto id = bc.preloadedIds.find(static_cast<int>(b.dsps.size()));
        d.id = id == bc.preloadedIds.end() ? "preloaded" : id->second;
        d.firmware = CreateFirmware(kModelMailbox);
      }
      b.dsps.push_back(std::move(d));
    }
    // The media model of DSP B: the configured one, else one slot per
    // channel of the links, which the E1 model runs.
    MediaSettings media = bc.media;
    // A single-DSP board (FXO) runs the media model on its one DSP.
    if (bc.dsps.size() == 1) media.dsp = 0;
    // The gateway boards' VoIP lines: the resource word's count unless
    // "voip" gives one; on the multi-link IP boards (types 6 and 7) the
    // block carries the VoIP lines only.
    const int voip = bc.voip > 0 || !IsGatewayType(bc.type) ? bc.voip : static_cast<int>(std::min(bc.resources, 60u));
    // Two links of 30 channels and 20 VoIP lines add up to 80 slots. With "none" set nothing is
    // added.
    if (media.channels <= 0 && !media.none) {
      for (uint8_t n : bc.channels) media.channels += n;
      media.channels += voip;
    }
    media.voip = voip;
    media.voipSlotsOnly = voip > 0 && (bc.type == 6 || bc.type == 7);
    if (media.channels > 0) {
      std::shared_ptr<MediaDsp> model = std::make_shared<MediaDsp>(media);
      // The board is pushed further down, so the present size is the index it will get.
      mE1->SetMedia(static_cast<int>(mBoards.size()), model);
      // Only a media line with its own channel count puts the model into a mailbox here. A count
      // made from the links goes to the E1 boards alone.
      if (bc.media.channels > 0) {
        b.mailbox = std::make_shared<MailboxEngine>();
        b.mailbox->SetMedia(model);
      }
    }
    mBoards.push_back(std::move(b));
    // Has to follow the push: AttachModel works out the index from the board's place in mBoards,
    // and b has been moved from. One call is enough for all DSPs, because their ids are already
    // set.
    if (bc.preloaded && !mBoards.back().dsps.empty()) AttachModel(mBoards.back(), 0);
  }
  for (Board& b : mBoards) UpdateWatches(b);
}

Core::~Core() {}

void Core::AttachModel(Board& b, int dsp) {
  if (!b.mailbox) b.mailbox = std::make_shared<MailboxEngine>();
  // Pointer arithmetic, so b must be an element of mBoards and not a copy.
  const int index = static_cast<int>(&b - mBoards.data());
  std::vector<std::string> ids;
  for (const Dsp& d : b.dsps) ids.push_back(d.id);
  // The start of DSP A sets the model, or none with the minimal firmware. A later start of another
  // DSP only passes on the new ids, and only if there is a model.
  if (dsp == 0)
    b.mailbox->SetModel(b.config.minimalFirmware ? nullptr : mE1->Started(index, ids));
  else if (b.mailbox->Model())
    mE1->SetIds(index, ids);
}

int Core::FindNode(int family, int node) const {
  for (size_t i = 0; i < mBoards.size(); ++i)
    if (mBoards[i].config.family == family && mBoards[i].config.node == node) return static_cast<int>(i);
  return -1;
}

Reply Core::Handle(int board, const Request& request) {
  std::unique_lock<std::mutex> lock(mMutex);
  // Checked before indexing, so an unknown board gets an error reply and is not counted.
  if (board < 0 || board >= static_cast<int>(mBoards.size())) return Refuse(ENODEV);
  Board& b = mBoards[board];
  ++b.requests;
  // The wait gives up the mutex while it sleeps. The reference b stays good because mBoards does
  // not grow after the constructor.
  if (request.code == 0x7708) return WaitLocked(lock, b, request);
  Reply r = HandleLocked(b, request);
  Settle(board);
  return r;
}

void Core::HandlePosted(int board, int dsp, const Request& request) {
  // Handle locks the mutex itself, so it must not be held here. The reply is dropped, and the
  // served count rises even for a refused request, but only after its effects are in place.
  Handle(board, request);
  std::lock_guard<std::mutex> lock(mMutex);
  if (board >= 0 && board < BoardCount() && dsp >= 0 && dsp < mBoards[board].shared->Dsps())
    mBoards[board].shared->Served(dsp).Store(mBoards[board].shared->Served(dsp).Load() + 1);
}

// Only latches the event and notes that there is news. Waiters wake at the next Signal, so every
// path that raises an event has to end in Settle or Signal.
void Core::Raise(Board& b, int e) {
  b.Latch(e);
  mSignal = true;
}

// The full form, for changes that may touch any board. It remembers the count of fired timers, so
// that the next request can tell whether more have fired.
void Core::Settle() {
  mFiredSeen = mE1->Network().Fired();
  for (Board& b : mBoards) UpdateWatches(b);
  Signal();
}

// A request changes its board and those cabled to it, unless the network
// clock it ran fired a timer.
void Core::Settle(int board) {
  if (mE1->Network().Fired() != mFiredSeen) return Settle();
  UpdateWatches(mBoards[static_cast<size_t>(board)]);
  mNear.clear();
  mE1->Cabled(board, &mNear);
  // Cabled may name a board more than once, and each should be updated once: 2, 1, 2 becomes 1, 2.
  std::sort(mNear.begin(), mNear.end());
  mNear.erase(std::unique(mNear.begin(), mNear.end()), mNear.end());
  for (int n : mNear)
    if (n != board && n >= 0 && n < BoardCount()) UpdateWatches(mBoards[static_cast<size_t>(n)]);
  Signal();
}

// All boards and events share one condition variable, so every waiter wakes and looks for itself.
// mOnSignal runs with mMutex held and must not call a method that locks it, as the mutex is not
// recursive.
void Core::Signal() {
  if (!mSignal) return;
  mSignal = false;
  mSignalled.notify_all();
  if (mOnSignal) mOnSignal();
}

// The words whose host accesses the emulator must see, as the firmware
// models and the injected faults want them now, and what the shared
// windows tell the port about DMA. New watches are set before old ones
// are cleared.
void Core::UpdateWatches(Board& b) {
  SharedWindows& sh = *b.shared;
  // While injected failures are pending the direct flag is off, because the counts go down only in
  // HandleLocked, which has to see the transfers.
  uint32_t flags = b.failReads > 0 || b.failWrites > 0 ? 0 : shm::kDirect;
  if (sh.Flags().Load() != flags) sh.Flags().Store(flags);
  if (b.config.chip == 0x8311) {
    sh.DmaOpen().Store((b.dmaOpen[0] ? 1u : 0u) | (b.dmaOpen[1] ? 2u : 0u));
    // Worked out anew each time, since the host can rewrite register 0. With 0xFFFE0000 in it, 0
    // minus that gives 0x20000 for DSP B.
    for (size_t i = 0; i < b.dsps.size() && i < 2; ++i)
      sh.DmaBase(static_cast<int>(i)).Store(i == 0 ? 0 : 0u - b.registers[0]);
  }
  // Scratch lists kept between calls to spare allocations: [0] holds the words whose reads matter,
  // [1] those whose writes do.
  std::vector<uint32_t>* want = mWant;
  for (size_t i = 0; i < b.dsps.size(); ++i) {
    Dsp& d = b.dsps[i];
    want[0].clear();
    want[1].clear();
    if (d.running && d.firmware) d.firmware->Watches(b, d, &want[0], &want[1]);
    // PortStream applies the fault masks, so reads of faulted data words have to come through the
    // emulator.
    for (const auto& f : d.readFaults)
      if (f.first & kFaultData) want[0].push_back(f.first & ~kFaultData);
    for (int k = 0; k < 2; ++k) {
      std::vector<uint32_t>& w = want[k];
      // Sorted and without duplicates, both for the comparison with the last list and for the
      // binary searches below.
      std::sort(w.begin(), w.end());
      w.erase(std::unique(w.begin(), w.end()), w.end());
      if (w == d.watched[k]) continue;
      const bool reads = k == 0;
      const int dsp = static_cast<int>(i);
      // For example, going from 4, 8 to 8, 12 first sets 12 and then clears 4; the watch on 8 is
      // never interrupted.
      for (uint32_t x : w)
        if (!std::binary_search(d.watched[k].begin(), d.watched[k].end(), x)) sh.Watch(dsp, x, reads, true);
      for (uint32_t x : d.watched[k])
        if (!std::binary_search(w.begin(), w.end(), x)) sh.Watch(dsp, x, reads, false);
      // The new list becomes the remembered one, and the old buffer is reused.
      d.watched[k].swap(w);
    }
  }
}

// Waits: a latched event is taken by the first wait that sees it; a cancel
// ends the waits in progress, not later ones. The waiters bits tell a host
// that latches an event itself that a wait must hear of it.
int Core::BeginWaitLocked(Board& b, int e, uint64_t* ticket) {
  if (b.TakeLatch(e)) return 0;
  // The waiters bit goes up before the second look at the latch in CheckWaitLocked. A host that
  // latched the event between the first look and the bit told nobody, and that second look finds
  // it.
  if (b.waiting[e]++ == 0) b.shared->Waiters().Or(1u << e);
  *ticket = b.cancels[e];
  return CheckWaitLocked(b, e, *ticket);
}

// A cancel goes before a latched event, which then stays for a later wait. Any result but pending
// has already ended the wait, so the caller must not end it again.
int Core::CheckWaitLocked(Board& b, int e, uint64_t ticket) {
  int r = kWaitPending;
  if (b.cancels[e] != ticket)
    r = -1;
  else if (b.TakeLatch(e))
    r = 0;
  if (r != kWaitPending) EndWaitLocked(b, e);
  return r;
}

void Core::EndWaitLocked(Board& b, int e) {
  // The bit goes down with the last waiter on this event. The test for more than zero keeps a
  // surplus call from driving the count negative.
  if (b.waiting[e] > 0 && --b.waiting[e] == 0) b.shared->Waiters().And(~(1u << e));
}

Reply Core::WaitLocked(std::unique_lock<std::mutex>& lock, Board& b, const Request& r) {
  if (r.wordCount < 1 || r.words[0] >= kEventCount) return Refuse(EINVAL);
  const int e = static_cast<int>(r.words[0]);
  // Zero, or no second word, means to wait without limit.
  const uint64_t ms = r.wordCount >= 2 ? r.words[1] : 0;
  // One fixed deadline, so that wakeups meant for other waits do not stretch the time.
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  uint64_t ticket = 0;
  int result = BeginWaitLocked(b, e, &ticket);
  while (result == kWaitPending) {
    if (ms == 0) {
      mSignalled.wait(lock);
    } else if (mSignalled.wait_until(lock, until) == std::cv_status::timeout) {
      // A last look after the timeout, so an event that arrived just then is delivered and not
      // left behind. Only if there is still nothing is the wait ended here, with result 1.
      result = CheckWaitLocked(b, e, ticket);
      if (result == kWaitPending) {
        EndWaitLocked(b, e);
        result = 1;
      }
      break;
    }
    result = CheckWaitLocked(b, e, ticket);
  }
  // A cancelled wait is an error reply. A taken event answers 0 and a timeout 1.
  if (result < 0) return Refuse(ECANCELED);
  Reply out;
  out.result = result;
  return out;
}

// The form for callers that must not block: begin, then call CheckWait with the ticket after each
// signal. It counts as a request here because it does not pass through Handle. An unknown board
// throws, and the event must be below kEventCount.
int Core::BeginWait(int board, int event, uint64_t* ticket) {
  std::lock_guard<std::mutex> lock(mMutex);
  Board& b = mBoards.at(board);
  ++b.requests;
  return BeginWaitLocked(b, event, ticket);
}

int Core::CheckWait(int board, int event, uint64_t ticket) {
  std::lock_guard<std::mutex> lock(mMutex);
  return CheckWaitLocked(mBoards.at(board), event, ticket);
}

// For giving up a wait that is still pending, such as one whose caller has run out of time.
void Core::EndWait(int board, int event) {
  std::lock_guard<std::mutex> lock(mMutex);
  EndWaitLocked(mBoards.at(board), event);
}

void Core::SetOnSignal(std::function<void()> fn) {
  std::lock_guard<std::mutex> lock(mMutex);
  mOnSignal = std::move(fn);
}

int Core::SharedFd(int board, size_t* size) const {
  const SharedWindows& sh = *mBoards.at(board).shared;
  *size = sh.Size();
  return sh.Fd();
}

// The media models' audio rings run on this timer, not on the host's
// accesses (which reach the emulator only for words with side effects).
MediaDsp* Core::RunningMedia(Board& b) {
  // Null unless the model has started and its DSP exists and runs. The index is checked here so
  // that the callers can use it directly.
  MediaDsp* m = b.mailbox ? b.mailbox->Media() : nullptr;
  if (!m || !m->Started() || m->Dsp() < 0 || m->Dsp() >= static_cast<int>(b.dsps.size())) return nullptr;
  return b.dsps[static_cast<size_t>(m->Dsp())].running ? m : nullptr;
}

int Core::NextTimerMs() {
  std::lock_guard<std::mutex> lock(mMutex);
  // A negative value means that no timer is due; the media rings below may put in an earlier time.
  int ms = mE1->NextTimerMs();
  const long long now = std::chrono::duration_cast<std::chrono::microseconds>(
                            std::chrono::steady_clock::now().time_since_epoch())
                            .count();
  for (Board& b : mBoards)
    if (MediaDsp* m = RunningMedia(b)) {
      const long long left = m->NextTickUs() - now;
      // Rounded up to whole milliseconds: 1500 microseconds become 2. Rounding down would wake the
      // caller before the tick is due and have it spin on 0. The cap of 60000 keeps the value
      // within an int.
      const int wait = left <= 0 ? 0 : static_cast<int>(std::min<long long>((left + 999) / 1000, 60000));
      if (ms < 0 || wait < ms) ms = wait;
    }
  return ms;
}

void Core::ConnectExtern(size_t index, std::function<void(const uint8_t*, int)> send) {
  std::lock_guard<std::mutex> lock(mMutex);
  // The index counts the extern links in the order of the configuration; one past the end is
  // ignored.
  if (index >= mExterns.size()) return;
  mE1->Sync();
  mE1->Network().SetExtern(mExterns[index].first, std::move(send));
  Settle();
}

void Core::ExternFrame(size_t index, const uint8_t* frame, size_t length) {
  std::lock_guard<std::mutex> lock(mMutex);
  if (index >= mExterns.size()) return;
  mE1->Sync();
  mE1->Network().ExternFrame(mExterns[index].first, frame, static_cast<int>(length));
  Settle();
}

void Core::RunTimers() {
  std::lock_guard<std::mutex> lock(mMutex);
  mE1->Sync();
  // Taken after Sync, so that timers fired by it are counted.
  const bool fired = mE1->Network().Fired() != mFiredSeen;
  for (Board& b : mBoards)
    if (MediaDsp* m = RunningMedia(b)) {
      const long long ticks = m->Ticks();
      m->RunClock(b.dsps[static_cast<size_t>(m->Dsp())].data, b.mailbox->MediaQueue());
      // Only a block the ring made (its reports, its index word) changes
      // what the board watches.
      if (!fired && m->Ticks() != ticks) UpdateWatches(b);
    }
  // A fired timer may have changed any board, so all are settled. Otherwise the loop above has
  // already updated the boards that need it, and only the waiters remain to be woken.
  if (fired)
    Settle();
  else
    Signal();
}

std::vector<uint8_t> Core::HandleMessage(int board, const uint8_t* msg, size_t len) {
  Request r;
  // A message that cannot be decoded still gets a reply, and does not count as a request.
  if (!DecodeRequest(msg, len, &r)) return EncodeReply(Refuse(EINVAL));
  return EncodeReply(Handle(board, r));
}

bool Core::WindowDsp(const Board& b, uint64_t window, int* dsp) const {
  uint64_t first = b.config.chip == 0x8311 ? 0 : 2;
  // The first test keeps the unsigned subtraction from wrapping. A 9030 board with two DSPs has
  // them at windows 2 and 3.
  if (window < first || window - first >= b.dsps.size()) return false;
  *dsp = static_cast<int>(window - first);
  return true;
}

// On type 0 the mask 0x1FFF turns both 0x4000 and 0x6000 into index 0. On type 1 they stay apart,
// as 0 and 0x2000.
uint32_t Core::DataIndex(const Dsp& d, uint32_t address) const {
  // DSP type 0 has 8K words of data memory: 0x6000 reads as 0x4000.
  return address & (d.chipType == 0 ? 0x1FFF : 0x3FFF);
}

// The DSP's port: every 16-bit unit (high byte first) is one access at the
// address register; data words advance it by one, program words take two
// units (bits 23-8, then bits 7-0 in the low byte) and then advance it.
// Completing the program word at the program base starts the DSP.
void Core::PortStream(Board& b, int dsp, bool write, const uint8_t* in, uint8_t* out, size_t bytes) {
  Dsp& d = b.dsps[dsp];
  // Called once for the whole transfer, with its length in words, before the first word is
  // fetched.
  if (!write && d.running && d.firmware) d.firmware->BeforeRead(b, d, d.Address(), static_cast<uint32_t>(bytes / 2));
  for (size_t i = 0; i + 1 < bytes; i += 2) {
    uint16_t unit = write ? static_cast<uint16_t>((in[i] << 8) | in[i + 1]) : 0;
    const uint16_t address = d.Address();
    if (address & kDataSelect) {
      uint32_t at = DataIndex(d, address);
      if (write) {
        d.data[at] = unit;
      } else {
        unit = d.data[at];
        // The fault changes only the value handed out; the memory keeps the true word.
        if (!d.readFaults.empty()) unit ^= static_cast<uint16_t>(Fault(d, kFaultData | at));
      }
      // Wraps within the 14 address bits and stays in data memory.
      d.SetAddress(kDataSelect | ((address + 1) & 0x3FFF));
      d.lowHalf = false;
      // The model hears of the access after the word is stored and the address has moved on.
      if (d.running && d.firmware) d.firmware->DataAccess(b, d, write, at);
    } else {
      uint32_t at = address & 0x3FFF;
      uint32_t& word = d.program[at];
      uint32_t seen = d.readFaults.empty() ? word : word ^ Fault(d, at);
      // Writing the units 0x1234 and 0x0056 gives the word 0x123456. lowHalf is kept in the Dsp,
      // so the two halves may come in separate transfers.
      if (!d.lowHalf) {
        if (write)
          word = (word & 0xFF) | (uint32_t(unit) << 8);
        else
          unit = static_cast<uint16_t>(seen >> 8);
        d.lowHalf = true;
      } else {
        if (write)
          word = (word & 0xFFFF00) | (unit & 0xFF);
        else
          unit = static_cast<uint16_t>(seen & 0xFF);
        d.lowHalf = false;
        d.SetAddress((address + 1) & 0x3FFF);
        // Only a word written after setting the address to the base is
        // the entry instruction (not one reached by wrapping around).
        if (write && at == kProgramBase && d.addressedBase) Start(b, dsp, word);
        // Cleared by each completed program word, read or written. To start the DSP again, the
        // host has to set the address register to the base once more.
        d.addressedBase = false;
      }
    }
    if (!write) {
      out[i] = static_cast<uint8_t>(unit >> 8);
      out[i + 1] = static_cast<uint8_t>(unit);
    }
  }
}

// fn runs with mMutex held, so it may use the mailbox but must not call a locking method of Core.
void Core::WithMailbox(int board, const std::function<void(MailboxEngine&)>& fn) {
  std::lock_guard<std::mutex> lock(mMutex);
  Board& b = mBoards[board];
  if (!b.mailbox) b.mailbox = std::make_shared<MailboxEngine>();
  fn(*b.mailbox);
  Settle();
}

void Core::FailTransfers(int board, int reads, int writes) {
  std::lock_guard<std::mutex> lock(mMutex);
  mBoards[board].failReads = reads;
  mBoards[board].failWrites = writes;
  // Settling here turns the direct flag off at once, before the next transfer.
  Settle();
}

void Core::Start(Board& b, int dsp, uint32_t entry) {
  Dsp& d = b.dsps[dsp];
  // The top bits of the entry word must be the expected opcode; its low 16 bits are then the model
  // number.
  d.model = (entry >> 16) == kEntryOpcode ? static_cast<int>(entry & 0xFFFF) : kModelUnknown;
  d.firmware = CreateFirmware(d.model);
  d.running = true;
  d.loaderReads = 0;
  d.id.clear();
  // The id holds one character in the low byte of each program word and ends at a zero or after
  // kIdTextMax characters. It therefore has to be loaded before the entry word is written.
  for (int i = 0; i < kIdTextMax; ++i) {
    char c = static_cast<char>(d.program[(kIdTextAddress + i) & 0x3FFF] & 0xFF);
    if (!c) break;
    d.id += c;
  }
  char head[96];
  if (d.firmware)
    snprintf(head, sizeof(head), "%s started image \"", DspName(dsp));
  else
    snprintf(head, sizeof(head), "%s started unknown program 0x%06X \"", DspName(dsp), entry);
  b.Log(std::string(head) + d.id + "\" (" + (d.firmware ? d.firmware->Name() : "no model") + ")");
  // After the id is read, because AttachModel passes on the ids of all DSPs.
  if (d.model == kModelMailbox) AttachModel(b, dsp);
  // The DSP counts as running and its model is attached, but the host gets no sign of it.
  if (b.config.silentBoot) return;
  // Boot comes before the interrupt, so a host woken by it finds what the firmware has put in
  // place.
  if (d.firmware) d.firmware->Boot(b, d);
  // PCI 9030 boards signal the boot on the DSP's local interrupt.
  if (b.config.chip == 0x9030 && dsp < 2) Raise(b, dsp == 0 ? kLocal1 : kLocal2);
}

bool Core::Transfer(Board& b, int dsp, uint64_t offset, uint64_t bytes, bool write,
                    const std::vector<uint8_t>& in, std::vector<uint8_t>* out) {
  Dsp& d = b.dsps[dsp];
  if (write && in.size() != bytes) return false;
  if (offset == kAddressRegister && bytes == 2) {
    if (write) {
      d.SetAddress((in[0] << 8) | in[1]);
      // A new address drops a half-finished program word.
      d.lowHalf = false;
      d.addressedBase = d.Address() == kProgramBase;
    } else {
      out->assign({static_cast<uint8_t>(d.Address() >> 8), static_cast<uint8_t>(d.Address())});
    }
    return true;
  }
  // Comparing with what is left after offset avoids a sum that could overflow; the test of offset
  // before it keeps the subtraction from wrapping. Inside the window the offset selects no word,
  // as the address register does that.
  if (bytes == 0 || (bytes & 1) || offset >= kDataWindowEnd || bytes > kDataWindowEnd - offset) return false;
  if (!write) out->assign(bytes, 0);
  PortStream(b, dsp, write, write ? in.data() : nullptr, write ? nullptr : out->data(), bytes);
  return true;
}

Reply Core::HandleLocked(Board& b, const Request& r) {
  const BoardConfig& c = b.config;
  const uint64_t* w = r.words;
  auto need = [&](int n) { return r.wordCount >= n; };
  switch (r.code) {
    case 0x7701:
    case 0x7702: {  // memory window read / write
      if (!need(6)) return Refuse(EINVAL);
      // A reference, so the decrement below uses up the board's own count.
      int& fail = r.code == 0x7702 ? b.failWrites : b.failReads;
      if (fail > 0 && w[5] < kDataWindowEnd) {
        --fail;
        return Refuse(EIO);
      }
      int dsp = 0;
      // The words are the window in w[2], the byte count in w[3] and the offset in w[5].
      if (!WindowDsp(b, w[2], &dsp) || w[4] > 3) return Refuse(EINVAL);
      Reply out;
      if (!Transfer(b, dsp, w[5], w[3], r.code == 0x7702, r.data, &out.data)) return Refuse(EINVAL);
      return out;
    }
    case 0x7703:
    case 0x7705: {  // bridge / PCI configuration register read
      if (!need(2) || (w[0] & 3) || w[0] >= 0x1000) return Refuse(EINVAL);
      const std::vector<uint32_t>& regs = r.code == 0x7703 ? b.registers : b.pciRegisters;
      return Words(2, w[0], regs[w[0] / 4]);
    }
    case 0x7704:
    case 0x7706: {
      if (!need(2) || (w[0] & 3) || w[0] >= 0x1000) return Refuse(EINVAL);
      (r.code == 0x7704 ? b.registers : b.pciRegisters)[w[0] / 4] = static_cast<uint32_t>(w[1]);
      return Reply();
    }
    case 0x7707: {  // interrupt control
      if (!need(1) || w[0] > 2) return Refuse(EINVAL);
      if (w[0] == 0) b.interruptsEnabled = true;
      if (w[0] == 1) b.interruptsEnabled = false;
      if (w[0] != 2) return Reply();
      // With kLocal1 latched and interrupts enabled, a 9030 answers 0x41: bit 0 and bit 6.
      uint64_t status = 0;
      if (c.chip == 0x9030) {
        if (b.Latched(kLocal1)) status |= 1u << 0;
        if (b.Latched(kLocal2)) status |= 1u << 3;
        if (b.interruptsEnabled) status |= 1u << 6;
        if (b.Latched(kExtra)) status |= 1u << 7;
      } else {
        if (b.Latched(kDma0)) status |= 1u << 21;
        if (b.Latched(kDma1)) status |= 1u << 22;
      }
      return Words(1, status);
    }
    case 0x770E: {  // cancel the waits in progress
      if (!need(1) || w[0] >= kEventCount) return Refuse(EINVAL);
      if (b.waiting[w[0]] > 0) {
        // Raising the count makes the tickets of all present waits stale. A wait begun later
        // copies the new count and is not affected.
        ++b.cancels[w[0]];
        mSignal = true;
      }
      return Reply();
    }
    case 0x7709:
    case 0x770A:
    case 0x770D: {  // DMA channel open / close / control
      if (!need(2) || w[0] > 1 || c.chip != 0x8311) return Refuse(EINVAL);
      int ch = static_cast<int>(w[0]);
      if (r.code == 0x7709) {
        b.dmaOpen[ch] = true;
        b.dmaMode[ch] = static_cast<uint32_t>(w[1]);
      } else if (r.code == 0x770A) {
        // Closing a closed channel is an error, while opening an open one just replaces its mode.
        if (!b.dmaOpen[ch]) return Refuse(EINVAL);
        b.dmaOpen[ch] = false;
      } else if (w[1] > 2) {
        return Refuse(EINVAL);
      }
      return Reply();
    }
    case 0x770B: {  // DMA transfer to or from a DSP's data window at a board-local address
      if (!need(6) || c.chip != 0x8311 || w[2] > 1 || !b.dmaOpen[w[2]] || w[4] > 1) return Refuse(EINVAL);
      bool write = w[4] == 1;
      if (w[3] == 0 || (w[3] & 1) || w[3] > kMaxData || (write && r.data.size() != w[3]))
        return Refuse(EINVAL);
      uint64_t local = w[5];
      int dsp = -1;
      for (size_t i = 0; i < b.dsps.size() && i < 2; ++i) {
        // The cast keeps the result to 32 bits. With 0xFFFE0000 in register 0 the base is 0x20000,
        // and local address 0x20010 lies 0x10 into DSP B's window. If both windows match, the
        // later DSP is taken.
        uint64_t base = i == 0 ? 0 : uint32_t(0u - b.registers[0]);
        if (local >= base && local - base < kDataWindowEnd && w[3] <= kDataWindowEnd - (local - base))
          dsp = static_cast<int>(i);
      }
      if (dsp < 0) return Refuse(EINVAL);
      Reply out;
      if (!write) out.data.assign(w[3], 0);
      PortStream(b, dsp, write, write ? r.data.data() : nullptr, write ? nullptr : out.data.data(), w[3]);
      // Raised once the data has moved. The channel decides only which event this is; the local
      // address has already chosen the DSP.
      Raise(b, w[2] == 0 ? kDma0 : kDma1);
      return out;
    }
    case 0x7732:  // EEPROM present
      return Reply();
    case 0x7734: {  // one EEPROM word
      if (!need(6) || (w[5] & 3) || w[5] >= b.eeprom.size() * 4) return Refuse(EINVAL);
      if (c.eepromFails) return Refuse(EIO);
      uint32_t v = b.eeprom[w[5] / 4];
      Reply out;
      // Low byte first, unlike the DSP words: 0x11223344 goes out as 44 33 22 11.
      out.data = {static_cast<uint8_t>(v), static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v >> 16),
                  static_cast<uint8_t>(v >> 24)};
      return out;
    }
    case 0x7764:  // board reset
      ++b.resets;
      // Events not yet taken are lost, but waits in progress go on waiting.
      b.shared->Latches().Store(0);
      b.interruptsEnabled = false;
      // The DSPs stop and keep their memory; the FPGA keeps its state.
      for (Dsp& d : b.dsps) {
        d.running = false;
        d.firmware.reset();
        d.model = kModelUnknown;
        d.id.clear();
      }
      // The E1 side hears of the stop only if a model was attached.
      if (b.mailbox && b.mailbox->Model()) mE1->Stopped(static_cast<int>(&b - mBoards.data()));
      b.Log("reset, DSPs stopped");
      return Reply();
    case 0x7766:
      return Words(1, kDriverVersion);
    case 0x7767:
    case 0x7768:
    case 0x7769:
    case 0x776A: {
      if (c.refuseIdentify) return Refuse(EIO);
      // Bus in the high half, slot in the low: bus 1, slot 0 answers 0x10000.
      if (r.code == 0x7767) return Words(1, (uint64_t(c.bus & 0xFFFF) << 16) | (c.slot & 0xFFFF));
      if (r.code == 0x7768) return Words(1, c.chip);
      if (r.code == 0x7769) return Words(1, (uint64_t(c.device) << 16) | c.vendor);
      return Words(1, (uint64_t(c.subDevice) << 16) | c.subVendor);
    }
    default:
      return Refuse(ENOTTY);
  }
}

void Core::SetLog(std::function<void(const std::string&)> log) {
  std::lock_guard<std::mutex> lock(mMutex);
  mLog = std::move(log);
}

void Core::SetTrace(std::function<void(const std::string&)> trace) {
  std::lock_guard<std::mutex> lock(mMutex);
  mE1->SetTrace(std::move(trace));
}

void Core::RaiseInterrupt(int board, int code) {
  std::lock_guard<std::mutex> lock(mMutex);
  // Bad numbers are ignored without an error.
  if (board >= 0 && board < BoardCount() && code >= 0 && code < kEventCount) Raise(mBoards[board], code);
  Settle();
}

// Reads memory directly: no fault mask is applied and the address register does not move. An
// unknown board or DSP throws.
uint32_t Core::ReadDspWord(int board, int dsp, bool dataMemory, uint32_t address) {
  std::lock_guard<std::mutex> lock(mMutex);
  Dsp& d = mBoards.at(board).dsps.at(dsp);
  return dataMemory ? d.data[DataIndex(d, address)] : d.program[address & 0x3FFF];
}

// The value is cut to 16 bits for data and 24 for program memory. Writing the program base this
// way does not start the DSP.
void Core::WriteDspWord(int board, int dsp, bool dataMemory, uint32_t address, uint32_t value) {
  std::lock_guard<std::mutex> lock(mMutex);
  Dsp& d = mBoards.at(board).dsps.at(dsp);
  if (dataMemory)
    d.data[DataIndex(d, address)] = static_cast<uint16_t>(value);
  else
    d.program[address & 0x3FFF] = value & 0xFFFFFF;
}

int Core::NodeBoard(const std::string& name) const {
  for (size_t i = 0; i < mBoards.size(); ++i)
    if (NodeName(mBoards[i].config.family, mBoards[i].config.node) == name) return static_cast<int>(i);
  return -1;
}

std::string Core::Control(const std::string& line) {
  // ControlCommand locks the mutex itself and lets go of it on return, so the lock here can only
  // come after it. Settling follows every command, even a failed one.
  std::string answer = ControlCommand(line);
  std::lock_guard<std::mutex> lock(mMutex);
  Settle();
  return answer;
}

std::string Core::ControlCommand(const std::string& line) {
  std::istringstream in(line);
  std::vector<std::string> w;
  std::string t;
  while (in >> t) w.push_back(t);
  if (w.empty()) return "error empty command";
  if (w[0] == "ping") return "ok";
  if (E1Boards::IsCommand(w[0])) {
    std::lock_guard<std::mutex> lock(mMutex);
    return mE1->Control(line);
  }
  if (w.size() < 2) return "error missing node";
  std::lock_guard<std::mutex> lock(mMutex);
  int board = NodeBoard(w[1]);
  if (board < 0) return "error unknown node " + w[1];
  Board& b = mBoards[board];
  if (w[0].compare(0, 6, "media_") == 0) {
    MediaDsp* media = b.mailbox ? b.mailbox->Media() : nullptr;
    if (!media) return "error no media model";
    return media->Control(w);
  }
  uint64_t n[3] = {};
  // w[2] and w[4] are read as numbers into n[0] and n[2]. w[3] is left out because fault, peek and
  // poke have the letter d or p there.
  for (size_t i = 2; i < w.size() && i < 5; ++i)
    if (i != 3 && !ParseNumber(w[i], &n[i - 2])) return "error bad number " + w[i];
  if (w[0] == "irq" && w.size() == 3) {
    if (n[0] >= kEventCount) return "error bad event code";
    Raise(b, static_cast<int>(n[0]));
    return "ok";
  }
  if (w[0] == "resets" && w.size() == 2) return "ok " + std::to_string(b.resets);
  if (w[0] == "requests" && w.size() == 2) return "ok " + std::to_string(b.requests);
  if (w[0] == "waits" && w.size() == 2) {
    // The waits now in progress, added up over all events of the board.
    int n = 0;
    for (int e = 0; e < kEventCount; ++e) n += b.waiting[e];
    return "ok " + std::to_string(n);
  }
  if (w[0] == "fpga" && w.size() == 2) return "ok " + std::to_string(b.fpgaStage);
  if (w[0] == "fpga_error" && w.size() == 3) {
    if (n[0] > 0xFFFF) return "error bad code";
    b.fpgaError = static_cast<uint16_t>(n[0]);
    return "ok";
  }
  if (w[0] == "fpga_silent" && w.size() == 3) {
    b.fpgaSilent = n[0] != 0;
    return "ok";
  }
  if (w[0] == "dsp" && w.size() == 3) {
    if (n[0] >= b.dsps.size()) return "error bad DSP";
    const Dsp& d = b.dsps[n[0]];
    if (!d.running) return "ok stopped";
    return std::string("ok running ") + (d.firmware ? d.firmware->Name() : "unknown") + " " + d.id;
  }
  if ((w[0] == "eeprom_fails" || w[0] == "refuse_identify") && w.size() == 3) {
    (w[0] == "eeprom_fails" ? b.config.eepromFails : b.config.refuseIdentify) = n[0] != 0;
    return "ok";
  }
  if (w[0] == "fault" && w.size() == 6) {
    uint64_t addr = 0, mask = 0;
    if (n[0] >= b.dsps.size()) return "error bad DSP";
    if (w[3] != "d" && w[3] != "p") return "error memory must be d or p";
    if (!ParseNumber(w[4], &addr) || addr > 0xFFFF || !ParseNumber(w[5], &mask) || mask > 0xFFFFFF)
      return "error bad address or mask";
    Dsp& d = b.dsps[n[0]];
    // The key uses the reduced index, so on a type 0 DSP a fault at 0x4000 also shows at 0x6000. A
    // mask of 1 makes 0x0010 read as 0x0011, and a mask of 0 removes the fault.
    uint32_t key = w[3] == "d" ? kFaultData | DataIndex(d, static_cast<uint32_t>(addr))
                               : static_cast<uint32_t>(addr & 0x3FFF);
    if (mask)
      d.readFaults[key] = static_cast<uint32_t>(mask);
    else
      d.readFaults.erase(key);
    return "ok";
  }
  if ((w[0] == "peek" && w.size() == 5) || (w[0] == "poke" && w.size() == 6)) {
    uint64_t addr = 0, value = 0;
    if (n[0] >= b.dsps.size()) return "error bad DSP";
    if (w[3] != "d" && w[3] != "p") return "error memory must be d or p";
    if (!ParseNumber(w[4], &addr) || addr > 0xFFFF) return "error bad address";
    Dsp& d = b.dsps[n[0]];
    bool data = w[3] == "d";
    if (w[0] == "peek") {
      // Gives the stored word, without any fault mask.
      uint32_t v = data ? d.data[DataIndex(d, static_cast<uint32_t>(addr))] : d.program[addr & 0x3FFF];
      return "ok " + std::to_string(v);
    }
    if (!ParseNumber(w[5], &value) || value > (data ? 0xFFFFu : 0xFFFFFFu)) return "error bad value";
    if (data)
      d.data[DataIndex(d, static_cast<uint32_t>(addr))] = static_cast<uint16_t>(value);
    else
      d.program[addr & 0x3FFF] = static_cast<uint32_t>(value);
    return "ok";
  }
  return "error unknown command " + w[0];
}

}  // namespace zemu
