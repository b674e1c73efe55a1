/*
 * Runs libpri as a live ISDN endpoint for tests, either one instance facing the stack or another
 * socket, or two facing each other. Frames travel as single datagrams through the read and write
 * callbacks. Once constructed, an instance is used only on its pump thread, which takes queued
 * jobs, timers and arriving frames in turn. Events are copied into lists under mLock, where test
 * threads look for them, normally from a mark taken before the action. The pump must have ended
 * before the sockets are closed.
 */
#include "PriPeer.h"

extern "C" {
#include <libpri.h>
}
#include <errno.h>
#include <poll.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <chrono>
#include <deque>
#include <future>

namespace isdn_test {

namespace {

// libpri has no destructor for its instances: they stay reachable here.
struct pri* gInstances[256];
int gInstanceCount;
// One lock for the whole process, since the pump threads of several peers append to the same text.
std::mutex gMessageLock;
std::string gMessages;

// Installed as the error callback, so libpri's error lines are dropped and do not mix with the
// kept messages.
void Quiet(struct pri*, char*) {}
void KeepMessage(struct pri*, char* text) {
  std::lock_guard<std::mutex> g(gMessageLock);
  gMessages += text;
}

// The two text callbacks are global to libpri and are set before the instance is made, so lines
// written during creation are caught as well. A failed creation aborts the run, which spares the
// callers a null check.
struct pri* NewPri(int fd, int nodetype, pri_io_cb read, pri_io_cb write, void* user,
                   int switchType = PRI_SWITCH_EUROISDN_E1) {
  pri_set_error(Quiet);
  pri_set_message(KeepMessage);
  struct pri* p = pri_new_cb(fd, nodetype, switchType, read, write, user);
  if (!p) abort();
  if (switchType == PRI_SWITCH_QSIG) {
    pri_facility_enable(p);
    pri_transfer_enable(p, 1);
  }
  // From the 257th instance on the pointer is no longer kept here; the instance itself works the
  // same.
  if (gInstanceCount < 256) gInstances[gInstanceCount++] = p;
  return p;
}

// libpri reuses the event's storage, so whatever a test reads later must be copied now. pri_event
// is a union: only the member that belongs to e->e may be read. Fields an event does not supply
// keep their defaults, and call remains a pointer to libpri's own object.
PriEvent Copy(const pri_event* e) {
  PriEvent p;
  p.e = e->e;
  switch (e->e) {
    case PRI_EVENT_RING:
    case PRI_EVENT_INFO_RECEIVED:
      // libpri packs more than the channel number into this value, with the span above the low
      // eight bits: 0x0201 gives channel 1.
      p.channel = e->ring.channel & 0xFF;
      p.cref = e->ring.cref;
      p.complete = e->ring.complete;
      p.callingPres = e->ring.callingpres;
      p.callingPlan = e->ring.callingplan;
      p.calledPlan = e->ring.calledplan;
      p.called = e->ring.callednum;
      p.calling = e->ring.callingnum;
      p.call = e->ring.call;
      break;
    case PRI_EVENT_HANGUP:
    case PRI_EVENT_HANGUP_REQ:
    case PRI_EVENT_HANGUP_ACK:
      p.channel = e->hangup.channel & 0xFF;
      p.cause = e->hangup.cause;
      p.cref = e->hangup.cref;
      p.call = e->hangup.call;
      break;
    case PRI_EVENT_RINGING:
      p.channel = e->ringing.channel & 0xFF;
      p.cref = e->ringing.cref;
      p.call = e->ringing.call;
      break;
    case PRI_EVENT_ANSWER:
      p.channel = e->answer.channel & 0xFF;
      p.cref = e->answer.cref;
      p.call = e->answer.call;
      break;
    case PRI_EVENT_PROCEEDING:
    // libpri reports PROGRESS through the proceeding member too.
    case PRI_EVENT_PROGRESS:
      p.channel = e->proceeding.channel & 0xFF;
      p.cref = e->proceeding.cref;
      p.cause = e->proceeding.cause;
      p.call = e->proceeding.call;
      break;
    case PRI_EVENT_SETUP_ACK:
      p.channel = e->setup_ack.channel & 0xFF;
      p.call = e->setup_ack.call;
      break;
    case PRI_EVENT_RESTART:
      p.channel = e->restart.channel & 0xFF;
      break;
    case PRI_EVENT_RESTART_ACK:
      p.channel = e->restartack.channel & 0xFF;
      break;
    case PRI_EVENT_CONNECT_ACK:
      p.channel = e->connect_ack.channel & 0xFF;
      p.call = e->connect_ack.call;
      break;
    case PRI_EVENT_FACILITY:
      p.channel = e->facility.channel & 0xFF;
      p.cref = e->facility.cref;
      p.call = e->facility.call;
      // The list can be missing. Other subcommands are passed over, so connected stays empty
      // unless a connected-line update is present.
      if (const struct pri_subcommands* subs = e->facility.subcmds)
        for (int i = 0; i < subs->counter_subcmd && i < PRI_MAX_SUBCOMMANDS; i++)
          if (subs->subcmd[i].cmd == PRI_SUBCMD_CONNECTED_LINE)
            p.connected.push_back(subs->subcmd[i].u.connected_line.id.number.str);
      break;
  }
  return p;
}

// A frame for libpri, with the two frame-check bytes it strips.
int RecvFrame(int fd, void* buf, int len) {
  // Asks for two bytes less than the buffer holds, which leaves room for the check bytes added
  // below. A 3-byte frame is thus returned as 5.
  ssize_t n = recv(fd, buf, len > 2 ? len - 2 : 0, MSG_DONTWAIT);
  if (n <= 0) return -1;
  memset(static_cast<uint8_t*>(buf) + n, 0, 2);
  return (int)n + 2;
}

// A socket pair holds only a few datagrams (net.unix.max_dgram_qlen): a
// frame that finds it full waits in the backlog instead of being lost.
void SendFrame(int fd, const void* frame, size_t len, std::deque<Bytes>* backlog) {
  // While older frames are waiting, a new one must queue behind them even if the socket has room
  // again, or it would overtake them and arrive out of sequence.
  if (backlog->empty() && send(fd, frame, len, MSG_DONTWAIT) >= 0) return;
  const uint8_t* f = static_cast<const uint8_t*>(frame);
  backlog->emplace_back(f, f + len);
}

// Sends what the backlog holds while the socket takes it.
void Flush(int fd, std::deque<Bytes>* backlog) {
  // A frame leaves the queue only after the socket took it, so a refused send keeps both the frame
  // and the order.
  while (!backlog->empty() && send(fd, backlog->front().data(), backlog->front().size(), MSG_DONTWAIT) >= 0)
    backlog->pop_front();
}

// The stack's thread waits for room (the reader does not wait for it).
void SendWaiting(int fd, const void* frame, size_t len) {
  // Up to 1000 rounds of at most 10 ms, so about 10 s in all. poll returns early when there is
  // room, and an error other than EAGAIN ends the wait at once.
  for (int i = 0; i < 1000; i++) {
    if (send(fd, frame, len, MSG_DONTWAIT) >= 0 || errno != EAGAIN) return;
    pollfd out = {fd, POLLOUT, 0};
    poll(&out, 1, 10);
  }
}

// Shortens the given timeout to libpri's next timer. Due at 10.002 s with the clock at 9.999 s,
// the sum is 1000 - 997 = 3 ms. An overdue timer gives 0, and without a timer the timeout stays as
// it was.
int PollTimeout(struct pri* p, int timeout) {
  if (struct timeval* next = pri_schedule_next(p)) {
    struct timeval now;
    gettimeofday(&now, nullptr);
    long ms = (next->tv_sec - now.tv_sec) * 1000 + (next->tv_usec - now.tv_usec) / 1000;
    if (ms < timeout) timeout = ms < 0 ? 0 : (int)ms;
  }
  return timeout;
}

// Polls the list every 2 ms and gives up the lock in between so that the pump can append. The list
// is searched before the clock is checked, so even ms = 0 looks once, and an event recorded before
// the call counts if it lies at or after from.
bool Wait(std::mutex& lock, const std::vector<PriEvent>& events, int e, int ms, PriEvent* out,
          size_t from) {
  long long end = NowMs() + ms;
  for (;;) {
    {
      std::lock_guard<std::mutex> g(lock);
      for (size_t i = from; i < events.size(); i++) {
        if (events[i].e == e) {
          if (out) *out = events[i];
          return true;
        }
      }
    }
    if (NowMs() >= end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
}

}  // namespace

// The text grows over the whole process and is not cleared between peers, so it can include lines
// from earlier tests.
std::string PriMessages() {
  std::lock_guard<std::mutex> g(gMessageLock);
  return gMessages;
}

// ---------------------------------------------------------------------------
// One libpri peer

PriPeer::PriPeer(int nai, bool stackIsNetwork, int debug,
                 std::function<void(const uint8_t* frame, int len)> onStackFrame, bool directToStack)
    : mNai(nai), mDirect(directToStack), mOnStackFrame(std::move(onStackFrame)) {
  int fds[2];
  if (socketpair(AF_UNIX, SOCK_SEQPACKET, 0, fds) != 0) abort();
  mStackFd = fds[0];
  mPriFd = fds[1];
  // Attached first: a direct peer's first frame reaches the stack at once.
  Harness::Get().Attach(mNai, this);
  // libpri takes the side opposite to the stack. The last argument comes back through
  // pri_get_userdata, which is how the static callbacks find this object.
  mPri = NewPri(mPriFd, stackIsNetwork ? PRI_CPE : PRI_NETWORK, Read, Write, this);
  if (debug) pri_set_debug(mPri, debug);
  // Started last, because Pump uses mPri and the sockets from its first round.
  mThread = std::thread([this] { Pump(); });
}

// With mNai -1 and mStackFd left at -1 the stack half stays idle: poll ignores a negative
// descriptor, and the destructor has no link to detach.
PriPeer::PriPeer(Connected socket, bool network, int switchType, int debug) : mNai(-1), mPriFd(socket.fd) {
  mPri = NewPri(mPriFd, network ? PRI_NETWORK : PRI_CPE, Read, Write, this, switchType);
  if (debug) pri_set_debug(mPri, debug);
  mThread = std::thread([this] { Pump(); });
}

// Can be called again, as the destructor does after a test's own call. The pump sees the flag
// after its current round. Run must not be called afterwards: no thread would take the job and it
// would wait forever.
void PriPeer::Stop() {
  mStop = true;
  if (mThread.joinable()) mThread.join();
}

// The pump is joined and the link detached before the descriptors are closed, since both the pump
// and OnFrame use them.
PriPeer::~PriPeer() {
  Stop();
  if (mNai >= 0) Harness::Get().Attach(mNai, nullptr);
  if (mStackFd >= 0) close(mStackFd);
  close(mPriFd);
}

void PriPeer::OnFrame(int, const Bytes& frame) {
  if (mOnStackFrame) mOnStackFrame(frame.data(), (int)frame.size());
  SendWaiting(mStackFd, frame.data(), frame.size());
  ToPri++;
}

int PriPeer::Read(struct pri* p, void* buf, int len) {
  return RecvFrame(static_cast<PriPeer*>(pri_get_userdata(p))->mPriFd, buf, len);
}

int PriPeer::Write(struct pri* p, void* buf, int len) {
  PriPeer* self = static_cast<PriPeer*>(pri_get_userdata(p));
  // Such a frame holds nothing but check bytes. Here and below the full len is returned, because
  // libpri counts those two bytes as written.
  if (len <= 2) return len;
  // Without libpri's frame check bytes.
  if (self->mDirect) {
    const uint8_t* frame = static_cast<const uint8_t*>(buf);
    // Counted here because a direct frame skips the socket, where the pump counts the others.
    self->FromPri++;
    Harness::Inject(self->mNai, Bytes(frame, frame + len - 2));
    return len;
  }
  SendFrame(self->mPriFd, buf, (size_t)len - 2, &self->mBacklog);
  return len;
}

// Each round runs the waiting jobs, retries the backlog, sleeps until there is work, lets libpri
// handle one frame or its timers, and last passes one frame from the stack's end to the stack.
void PriPeer::Pump() {
  while (!mStop) {
    std::vector<std::function<void(struct pri*)>> jobs;
    {
      std::lock_guard<std::mutex> g(mLock);
      // The jobs are taken out under the lock but run without it, so a job may itself call methods
      // that lock mLock.
      jobs.swap(mJobs);
    }
    for (auto& j : jobs) j(mPri);
    Flush(mPriFd, &mBacklog);
    struct pollfd fds[2] = {{mStackFd, POLLIN, 0},
                            {mPriFd, (short)(POLLIN | (mBacklog.empty() ? 0 : POLLOUT)), 0}};
    // The 5 ms cap bounds how long a new job or Stop goes unnoticed, as neither of them wakes
    // poll.
    poll(fds, 2, PollTimeout(mPri, 5));
    pri_event* e = (fds[1].revents & POLLIN) ? pri_check_event(mPri) : pri_schedule_run(mPri);
    if (e) {
      std::function<void(struct pri*, const pri_event*)> onEvent;
      {
        std::lock_guard<std::mutex> g(mLock);
        if (KeepEvents) mEvents.push_back(Copy(e));
        // Set in the same locked section that records the event, so whoever has seen the RING can
        // rely on mLastRing.
        if (e->e == PRI_EVENT_RING) mLastRing = e->ring.call;
        // Copied so that it runs without mLock; a callback calling Mark or OnEvent would otherwise
        // deadlock.
        onEvent = mOnEvent;
      }
      if (onEvent) onEvent(mPri, e);
    }
    if (fds[0].revents & POLLIN) {
      uint8_t buf[512];
      ssize_t n = recv(mStackFd, buf, sizeof buf, MSG_DONTWAIT);
      if (n > 0) {
        FromPri++;
        Harness::Inject(mNai, Bytes(buf, buf + n));
      }
    }
  }
}

// Takes effect with the next event; one being delivered right now can still go to the previous
// function.
void PriPeer::OnEvent(std::function<void(struct pri*, const pri_event*)> fn) {
  std::lock_guard<std::mutex> g(mLock);
  mOnEvent = std::move(fn);
}

// Must not be called from the pump thread, such as from an event callback: the thread would wait
// for a job that only it can run.
void PriPeer::Run(const std::function<void(struct pri*)>& fn) {
  std::promise<void> done;
  {
    std::lock_guard<std::mutex> g(mLock);
    // Capturing fn and done by reference works only because Run does not return before the job has
    // finished.
    mJobs.push_back([&](struct pri* p) {
      fn(p);
      done.set_value();
    });
  }
  done.get_future().wait();
}

std::vector<int> PriPeer::Events() {
  std::lock_guard<std::mutex> g(mLock);
  std::vector<int> ids;
  for (const PriEvent& e : mEvents) ids.push_back(e.e);
  return ids;
}

// Events are only ever appended, so this count stays valid as the index of the first event after
// now.
size_t PriPeer::Mark() {
  std::lock_guard<std::mutex> g(mLock);
  return mEvents.size();
}

bool PriPeer::WaitEvent(int e, int ms, PriEvent* out, size_t from) {
  return Wait(mLock, mEvents, e, ms, out, from);
}

std::vector<PriEvent> PriPeer::EventsOf(int e, size_t from) {
  std::lock_guard<std::mutex> g(mLock);
  std::vector<PriEvent> out;
  for (size_t i = from; i < mEvents.size(); i++)
    if (mEvents[i].e == e) out.push_back(mEvents[i]);
  return out;
}

void PriPeer::ProceedLastRing() {
  Run([&](struct pri* p) {
    // Read without mLock, since the pump thread running this job is also the one that sets it.
    // Without a RING so far nothing is sent.
    if (mLastRing) pri_proceeding(p, mLastRing, 1, 0);
  });
}

// ---------------------------------------------------------------------------
// Two libpri instances and a passive tap

PriPair::PriPair(int nai) : mNai(nai) {
  // Both socket pairs must exist before either instance is made, because an instance may write to
  // the other side's feed during its creation.
  for (int i = 0; i < 2; i++) {
    int fds[2];
    if (socketpair(AF_UNIX, SOCK_SEQPACKET, 0, fds) != 0) abort();
    mSides[i].pair = this;
    mSides[i].index = i;
    mSides[i].fd = fds[0];
    mSides[i].feed = fds[1];
  }
  mSides[0].pri = NewPri(mSides[0].fd, PRI_NETWORK, Read, Write, &mSides[0]);
  mSides[1].pri = NewPri(mSides[1].fd, PRI_CPE, Read, Write, &mSides[1]);
  mThread = std::thread([this] { Pump(); });
}

PriPair::~PriPair() {
  Stop();
  for (Side& s : mSides) {
    close(s.fd);
    close(s.feed);
  }
}

void PriPair::Stop() {
  mStop = true;
  if (mThread.joinable()) mThread.join();
}

int PriPair::Read(struct pri* p, void* buf, int len) {
  return RecvFrame(static_cast<Side*>(pri_get_userdata(p))->fd, buf, len);
}

int PriPair::Write(struct pri* p, void* buf, int len) {
  Side* s = static_cast<Side*>(pri_get_userdata(p));
  if (len <= 2) return len;
  const uint8_t* frame = static_cast<const uint8_t*>(buf);
  // Side 0 writes into the feed of side 1, which side 1 reads from its own fd, and the other way
  // round.
  SendFrame(s->pair->mSides[1 - s->index].feed, frame, (size_t)len - 2, &s->backlog);
  if (s->pair->mNai >= 0) {
    // The tap gets the frame when libpri writes it, even if the copy for the other side still
    // waits in the backlog.
    Harness::Inject(s->pair->mNai, Bytes(frame, frame + len - 2), (uint8_t)s->index);
    s->pair->Tapped++;
  }
  return len;
}

void PriPair::Pump() {
  while (!mStop) {
    std::vector<std::function<void(struct pri*, struct pri*)>> jobs;
    {
      std::lock_guard<std::mutex> g(mLock);
      jobs.swap(mJobs);
    }
    for (auto& j : jobs) j(mSides[0].pri, mSides[1].pri);
    // The inner result is the cap for the outer call, so the earlier timer of the two instances
    // decides, with 5 ms at most.
    int timeout = PollTimeout(mSides[1].pri, PollTimeout(mSides[0].pri, 5));
    for (int i = 0; i < 2; i++) {
      // The backlog of a side belongs to the other side's feed, the same pairing as in Write.
      Flush(mSides[1 - i].feed, &mSides[i].backlog);
      if (!mSides[i].backlog.empty() && timeout > 1) timeout = 1;  // this thread makes the room
    }
    struct pollfd fds[2] = {{mSides[0].fd, POLLIN, 0}, {mSides[1].fd, POLLIN, 0}};
    poll(fds, 2, timeout);
    for (int i = 0; i < 2; i++) {
      pri_event* e =
          (fds[i].revents & POLLIN) ? pri_check_event(mSides[i].pri) : pri_schedule_run(mSides[i].pri);
      if (e) {
        std::function<void(int, struct pri*, const pri_event*)> onEvent;
        {
          std::lock_guard<std::mutex> g(mLock);
          if (KeepEvents) mEvents[i].push_back(Copy(e));
          onEvent = mOnEvent;
        }
        if (onEvent) onEvent(i, mSides[i].pri, e);
      }
    }
  }
}

void PriPair::OnEvent(std::function<void(int side, struct pri*, const pri_event*)> fn) {
  std::lock_guard<std::mutex> g(mLock);
  mOnEvent = std::move(fn);
}

// Both instances are idle while fn runs, so it can act on the two together. As with PriPeer, it
// must not be called from the pump thread or after Stop.
void PriPair::Run(const std::function<void(struct pri*, struct pri*)>& fn) {
  std::promise<void> done;
  {
    std::lock_guard<std::mutex> g(mLock);
    mJobs.push_back([&](struct pri* n, struct pri* c) {
      fn(n, c);
      done.set_value();
    });
  }
  done.get_future().wait();
}

bool PriPair::WaitEvent(int side, int e, int ms, PriEvent* out, size_t from) {
  return Wait(mLock, mEvents[side], e, ms, out, from);
}

std::vector<PriEvent> PriPair::EventsOf(int side, int e, size_t from) {
  std::lock_guard<std::mutex> g(mLock);
  std::vector<PriEvent> out;
  for (size_t i = from; i < mEvents[side].size(); i++)
    if (mEvents[side][i].e == e) out.push_back(mEvents[side][i]);
  return out;
}

// Each side has its own list, so a mark is meaningful only for the side it was taken from.
size_t PriPair::Mark(int side) {
  std::lock_guard<std::mutex> g(mLock);
  return mEvents[side].size();
}

}  // namespace isdn_test
