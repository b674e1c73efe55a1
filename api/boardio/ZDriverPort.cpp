#include "ZDriverPort.h"

#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

namespace {

const int kMaxWords = 8;
const size_t kMaxData = 65536;
const size_t kMaxReply = 12 + 8 * kMaxWords + kMaxData;
const int kPending = 2;  // emulator: the polled event has not happened yet

// One connection to an emulator; requests on it are serialised. A direct
// link holds a placeholder descriptor and the in-process emulator.
struct Link {
  std::mutex mutex;
  ZDriverPort::Direct* direct = nullptr;
  std::string path;
  std::vector<uint8_t> reply;  // under mutex
};

std::atomic<ZDriverPort::Direct*> gDirect(nullptr);

std::mutex gLinksMutex;
std::map<int, std::shared_ptr<Link>>& Links() {
  static std::map<int, std::shared_ptr<Link>> links;
  return links;
}

std::shared_ptr<Link> FindLink(int fd) {
  std::lock_guard<std::mutex> lock(gLinksMutex);
  auto it = Links().find(fd);
  return it == Links().end() ? nullptr : it->second;
}

void Put32(std::vector<uint8_t>* out, uint32_t v) {
  for (int i = 0; i < 4; ++i) out->push_back(static_cast<uint8_t>(v >> (8 * i)));
}

uint32_t Get32(const uint8_t* p) {
  return uint32_t(p[0]) | (uint32_t(p[1]) << 8) | (uint32_t(p[2]) << 16) | (uint32_t(p[3]) << 24);
}

bool PeerAllowed(int fd) {
  struct ucred cred;
  socklen_t len = sizeof(cred);
  if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || len != sizeof(cred)) return false;
  return cred.uid == 0 || cred.uid == geteuid();
}

// Where the request's data lies and which way it goes.
struct DataPlan {
  uint8_t* buffer = nullptr;
  size_t bytes = 0;
  bool toBoard = false;
};

bool PlanData(unsigned int request, const uint64_t* w, int words, DataPlan* plan) {
  switch (request) {
    case 0x7701:
    case 0x7702:
    case 0x770B:
      if (words < 6) return false;
      if (w[3] > kMaxData) return false;
      plan->buffer = reinterpret_cast<uint8_t*>(static_cast<uintptr_t>(w[0]));
      plan->bytes = static_cast<size_t>(w[3]);
      plan->toBoard = request == 0x7702 || (request == 0x770B && w[4] == 1);
      return plan->bytes == 0 || plan->buffer != nullptr;
    case 0x7734:
      if (words < 6 || w[0] == 0) return false;
      plan->buffer = reinterpret_cast<uint8_t*>(static_cast<uintptr_t>(w[0]));
      plan->bytes = 4;
      return true;
    default:
      return true;
  }
}

// One request and its reply on an emulator link. Returns the result and
// fills the reply words; -1 with errno on a failure of the link itself.
int RoundTrip(int fd, Link* link, unsigned int request, const uint64_t* words, int count,
              const DataPlan& plan, uint64_t* back, int* backCount) {
  std::vector<uint8_t> msg;
  msg.reserve(8 + 8 * count + (plan.toBoard ? plan.bytes : 0));
  Put32(&msg, request);
  Put32(&msg, static_cast<uint32_t>(count));
  for (int i = 0; i < count; ++i) {
    // Host addresses stay in the host.
    uint64_t v = (i == 0 && plan.buffer) ? 0 : words[i];
    Put32(&msg, static_cast<uint32_t>(v));
    Put32(&msg, static_cast<uint32_t>(v >> 32));
  }
  if (plan.toBoard) msg.insert(msg.end(), plan.buffer, plan.buffer + plan.bytes);

  // The reply lives with the link, not in the thread: a thread's own
  // objects are destroyed before the exit handlers run, and the library's
  // stop at exit still exchanges.
  const uint8_t* reply;
  ssize_t n;
  std::vector<uint8_t> answer;
  std::unique_lock<std::mutex> lock(link->mutex, std::defer_lock);
  if (link->direct) {
    answer = link->direct->Exchange(link->path, msg);
    n = static_cast<ssize_t>(answer.size());
    reply = answer.data();
  } else {
    lock.lock();
    if (send(fd, msg.data(), msg.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(msg.size())) return -1;
    link->reply.resize(kMaxReply + 1);
    do {
      n = recv(fd, link->reply.data(), link->reply.size(), MSG_TRUNC);
    } while (n < 0 && errno == EINTR);
    reply = link->reply.data();
  }
  if (n < 0) return -1;
  if (n < 12 || static_cast<size_t>(n) > kMaxReply) {
    errno = EIO;
    return -1;
  }
  int32_t result = static_cast<int32_t>(Get32(reply));
  uint32_t error = Get32(reply + 4);
  uint32_t wc = Get32(reply + 8);
  size_t head = 12 + 8 * size_t(wc);
  if (wc > static_cast<uint32_t>(kMaxWords) || static_cast<size_t>(n) < head) {
    errno = EIO;
    return -1;
  }
  if (result < 0) {
    errno = error ? static_cast<int>(error) : EIO;
    return -1;
  }
  size_t dataBytes = static_cast<size_t>(n) - head;
  bool expectData = plan.buffer && !plan.toBoard && result == 0;
  if (expectData ? dataBytes != plan.bytes : dataBytes != 0) {
    errno = EIO;
    return -1;
  }
  *backCount = static_cast<int>(wc);
  for (uint32_t i = 0; i < wc; ++i)
    back[i] = uint64_t(Get32(reply + 12 + 8 * i)) | (uint64_t(Get32(reply + 16 + 8 * i)) << 32);
  if (expectData && dataBytes) memcpy(plan.buffer, reply + head, dataBytes);
  return result;
}

unsigned long long NowMs() {
  timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return static_cast<unsigned long long>(t.tv_sec) * 1000 + t.tv_nsec / 1000000;
}

int EmulatorIoctl(int fd, Link* link, unsigned int request, uint64_t* record, int words) {
  if (words < 0 || words > kMaxWords || (words > 0 && !record)) {
    errno = EINVAL;
    return -1;
  }
  DataPlan plan;
  if (!PlanData(request, record, words, &plan)) {
    errno = EINVAL;
    return -1;
  }
  uint64_t back[kMaxWords];
  int backCount = 0;
  if (request != 0x7708) {
    int r = RoundTrip(fd, link, request, record, words, plan, back, &backCount);
    if (r < 0) return -1;
    for (int i = 0; i < backCount && i < words; ++i) record[i] = back[i];
    return r;
  }
  // Event wait: poll every millisecond until the event, a cancel or the
  // time-out (0: no limit).
  if (words < 2) {
    errno = EINVAL;
    return -1;
  }
  uint64_t poll[3] = {record[0], record[1], 1};
  unsigned long long start = NowMs();
  for (;;) {
    int r = RoundTrip(fd, link, request, poll, 3, plan, back, &backCount);
    if (r != kPending) return r < 0 ? -1 : r;
    poll[2] = 0;
    if (record[1] != 0 && NowMs() - start >= record[1]) return 1;
    timespec ms = {0, 1000000};
    nanosleep(&ms, nullptr);
  }
}

}  // namespace

void ZDriverPort::SetDirect(Direct* direct) { gDirect = direct; }

int ZDriverPort::Open(const char* path) {
  if (!path) {
    errno = EINVAL;
    return -1;
  }
  Direct* direct = gDirect;
  if (direct && direct->Serves(path)) {
    int fd = eventfd(0, EFD_CLOEXEC);
    if (fd < 0) return -1;
    std::shared_ptr<Link> link = std::make_shared<Link>();
    link->direct = direct;
    link->path = path;
    std::lock_guard<std::mutex> lock(gLinksMutex);
    Links()[fd] = link;
    return fd;
  }
  struct stat st;
  if (stat(path, &st) != 0) return -1;
  if (!S_ISSOCK(st.st_mode)) return open(path, O_RDWR | O_CLOEXEC);

  sockaddr_un addr;
  memset(&addr, 0, sizeof(addr));
  addr.sun_family = AF_UNIX;
  size_t len = strlen(path);
  if (len >= sizeof(addr.sun_path)) {
    errno = ENAMETOOLONG;
    return -1;
  }
  memcpy(addr.sun_path, path, len + 1);
  int fd = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) {
    int e = errno;
    close(fd);
    errno = e;
    return -1;
  }
  if (!PeerAllowed(fd)) {
    close(fd);
    errno = EACCES;
    return -1;
  }
  std::lock_guard<std::mutex> lock(gLinksMutex);
  Links()[fd] = std::make_shared<Link>();
  return fd;
}

int ZDriverPort::Ioctl(int fd, unsigned int request, uint64_t* record, int words) {
  std::shared_ptr<Link> link = FindLink(fd);
  if (link) return EmulatorIoctl(fd, link.get(), request, record, words);
  return ioctl(fd, request, record);
}

int ZDriverPort::Close(int fd) {
  {
    std::lock_guard<std::mutex> lock(gLinksMutex);
    Links().erase(fd);
  }
  return close(fd);
}
