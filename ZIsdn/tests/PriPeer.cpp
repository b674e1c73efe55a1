#include "PriPeer.h"

extern "C" {
#include <libpri.h>
}
#include <poll.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <chrono>
#include <future>

#include "IsdnHarness.h"

namespace isdn_test {

namespace {
PriPeer* gPeer;
// libpri 1.4 has no destructor for its instances: they stay reachable here.
struct pri* gInstances[64];
int gInstanceCount;
void Quiet(struct pri*, char*) {}
}  // namespace

PriPeer::PriPeer(int nai, bool stackIsNetwork) : mNai(nai) {
  int fds[2];
  if (socketpair(AF_UNIX, SOCK_SEQPACKET, 0, fds) != 0) abort();
  mStackFd = fds[0];
  mPriFd = fds[1];
  pri_set_error(Quiet);
  pri_set_message(Quiet);
  mPri = pri_new_cb(mPriFd, stackIsNetwork ? PRI_CPE : PRI_NETWORK, PRI_SWITCH_EUROISDN_E1, Read,
                    Write, this);
  if (!mPri) abort();
  if (gInstanceCount < 64) gInstances[gInstanceCount++] = mPri;
  gPeer = this;
  mThread = std::thread([this] { Pump(); });
}

void PriPeer::Stop() {
  mStop = true;
  if (mThread.joinable()) mThread.join();
}

PriPeer::~PriPeer() {
  Stop();
  Harness::Get().Sink = nullptr;
  close(mStackFd);
  close(mPriFd);
  gPeer = nullptr;
}

void PriPeer::Attach() { Harness::Get().Sink = Sink; }

void PriPeer::Sink(int32_t, const std::vector<uint8_t>& frame) {
  PriPeer* p = gPeer;
  if (p->OnStackFrame) p->OnStackFrame(frame.data(), (int)frame.size());
  send(p->mStackFd, frame.data(), frame.size(), MSG_DONTWAIT);
  p->ToPri++;
}

int PriPeer::Read(struct pri* p, void* buf, int len) {
  PriPeer* self = static_cast<PriPeer*>(pri_get_userdata(p));
  ssize_t n = recv(self->mPriFd, buf, len > 2 ? len - 2 : 0, MSG_DONTWAIT);
  if (n <= 0) return -1;
  memset(static_cast<uint8_t*>(buf) + n, 0, 2);  // the frame check bytes libpri strips
  return (int)n + 2;
}

int PriPeer::Write(struct pri* p, void* buf, int len) {
  PriPeer* self = static_cast<PriPeer*>(pri_get_userdata(p));
  if (len <= 2) return len;
  send(self->mPriFd, buf, len - 2, MSG_DONTWAIT);  // without libpri's frame check bytes
  return len;
}

void PriPeer::Pump() {
  while (!mStop) {
    std::vector<std::function<void(struct pri*)>> jobs;
    {
      std::lock_guard<std::mutex> g(mLock);
      jobs.swap(mJobs);
    }
    for (auto& j : jobs) j(mPri);
    int timeout = 5;
    if (struct timeval* next = pri_schedule_next(mPri)) {
      struct timeval now;
      gettimeofday(&now, nullptr);
      long ms = (next->tv_sec - now.tv_sec) * 1000 + (next->tv_usec - now.tv_usec) / 1000;
      if (ms < timeout) timeout = ms < 0 ? 0 : (int)ms;
    }
    struct pollfd fds[2] = {{mStackFd, POLLIN, 0}, {mPriFd, POLLIN, 0}};
    poll(fds, 2, timeout);
    pri_event* e = nullptr;
    if (fds[1].revents & POLLIN) {
      e = pri_check_event(mPri);
    } else {
      e = pri_schedule_run(mPri);
    }
    if (e) {
      std::lock_guard<std::mutex> g(mLock);
      mEvents.push_back(e->e);
      if (e->e == PRI_EVENT_RING) mLastRing = e->ring.call;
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

void PriPeer::Run(const std::function<void(struct pri*)>& fn) {
  std::promise<void> done;
  {
    std::lock_guard<std::mutex> g(mLock);
    mJobs.push_back([&](struct pri* p) {
      fn(p);
      done.set_value();
    });
  }
  done.get_future().wait();
}

std::vector<int> PriPeer::Events() {
  std::lock_guard<std::mutex> g(mLock);
  return mEvents;
}

bool PriPeer::WaitEvent(int e, int ms) {
  long long end = NowMs() + ms;
  while (NowMs() < end) {
    for (int x : Events())
      if (x == e) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return false;
}

void PriPeer::ProceedLastRing() {
  Run([&](struct pri* p) {
    if (mLastRing) pri_proceeding(p, static_cast<q931_call*>(mLastRing), 1, 0);
  });
}

}  // namespace isdn_test
