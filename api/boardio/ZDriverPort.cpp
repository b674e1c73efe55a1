#include "ZDriverPort.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <string.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

namespace {

const int kMaxWords = 8;
const size_t kMaxData = 65536;
const size_t kMaxReply = 12 + 8 * kMaxWords + kMaxData;
const unsigned int kWaitRequest = 0x7708;
// An emulator's extension: its board's memory windows as a memfd.
const unsigned int kMapRequest = 0x7780;
// How much longer than its own time-out an event wait waits for the
// emulator's answer.
const int kWaitGraceMs = 5000;
// The longest wait for the emulator to take a request or answer it.
std::atomic<int> gReplyLimitMs(ZDriverPort::kReplyLimitMs);

// The shared windows an emulator hands over (its layout, little-endian).
namespace shm {
const uint32_t kMagic = 0x4D48535A;
const uint32_t kVersion = 1;
const uint32_t kMaxDsps = 4;
const uint32_t kNone = 0xFFFFFFFF;
const uint32_t kDirect = 1;
const uint32_t kPosted = 0x80000000;
const size_t kHeaderBytes = 4096;
const size_t kMagicAt = 0, kVersionAt = 4, kDspCountAt = 8, kFlagsAt = 12, kLatchesAt = 16, kWaitersAt = 20,
             kDmaOpenAt = 24, kAddressRegisterAt = 28, kDataWindowAt = 32, kSelectAt = 36, kAddressMaskAt = 40,
             kWordsAt = 44, kDspInfoAt = 64, kDspInfoBytes = 16;
const uint32_t kWords = 0x4000;
const size_t kDspAddressAt = 0, kDspPostedAt = 4, kDspServedAt = 8, kDspReadWatchAt = 2048, kDspWriteWatchAt = 4096,
             kDspDataAt = 8192;
const size_t kDspBytes = kDspDataAt + 2 * kWords;
const uint32_t kDmaEvent0 = 3;  // event code of DMA channel 0 (1: code 4)
}  // namespace shm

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

// A connected socket to an emulator node whose server is allowed, or -1
// with errno set.
int Connect(const char* path) {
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
  return fd;
}

// A board's memory windows mapped from an emulator, as a driver maps a
// board's windows: the data memory and address register of each DSP,
// which the port reads and writes itself, the words whose accesses the
// emulator must see, the latches and what DMA reaches. Everything the
// port indexes with is checked or masked here; the emulator may change
// the mapped words at any time.
class Windows {
 public:
  ~Windows() {
    if (mBase) munmap(mBase, mSize);
  }
  // Maps fd when it is an owner-only sealed memfd of the expected layout;
  // null otherwise.
  static std::unique_ptr<Windows> Map(int fd, uint64_t size);

  uint32_t Load(size_t at) const { return __atomic_load_n(Word(at), __ATOMIC_SEQ_CST); }
  void Store(size_t at, uint32_t v) { __atomic_store_n(Word(at), v, __ATOMIC_SEQ_CST); }
  uint32_t Or(size_t at, uint32_t bits) { return __atomic_fetch_or(Word(at), bits, __ATOMIC_SEQ_CST); }

  int Dsps() const { return mDsps; }
  uint32_t AddressRegister() const { return mAddressRegister; }
  uint32_t DataWindow() const { return mDataWindow; }
  // The DSP behind a memory window number, or -1.
  int WindowDsp(uint64_t window) const {
    for (int i = 0; i < mDsps; ++i)
      if (mWindow[i] == window) return i;
    return -1;
  }
  uint32_t DmaBase(int dsp) const { return Load(shm::kDspInfoAt + dsp * shm::kDspInfoBytes + 4); }
  bool Direct() const { return Load(shm::kFlagsAt) & shm::kDirect; }

  size_t AddressAt(int dsp) const { return DspBase(dsp) + shm::kDspAddressAt; }
  // Posted writes the emulator has not finished yet.
  bool Owed(int dsp) const {
    return Load(DspBase(dsp) + shm::kDspPostedAt) != Load(DspBase(dsp) + shm::kDspServedAt);
  }
  void Post(int dsp) { __atomic_fetch_add(Word(DspBase(dsp) + shm::kDspPostedAt), 1, __ATOMIC_SEQ_CST); }
  bool IsData(uint32_t address) const { return (address & mSelect) != 0; }
  uint32_t Next(uint32_t address) const { return mSelect | ((address + 1) & mAddressMask); }
  uint32_t Index(int dsp, uint32_t address) const { return address & mIndexMask[dsp]; }
  bool Watched(int dsp, uint32_t index, bool reads) const {
    const size_t at = DspBase(dsp) + (reads ? shm::kDspReadWatchAt : shm::kDspWriteWatchAt) + 4 * (index / 32);
    return (Load(at) >> (index % 32)) & 1;
  }
  // Whether any of the count indexes from first is watched.
  bool AnyWatched(int dsp, uint32_t first, uint32_t count, bool reads) const {
    const size_t base = DspBase(dsp) + (reads ? shm::kDspReadWatchAt : shm::kDspWriteWatchAt);
    for (uint32_t i = first, end = first + count; i < end;) {
      const uint32_t bit = i % 32, take = std::min<uint32_t>(32 - bit, end - i);
      const uint32_t mask = (take == 32 ? 0xFFFFFFFFu : ((1u << take) - 1)) << bit;
      if (Load(base + 4 * (i / 32)) & mask) return true;
      i += take;
    }
    return false;
  }
  uint32_t AddressMask() const { return mAddressMask; }
  // Whether consecutive addresses reach consecutive words (a mask of low bits).
  bool LowBitsIndex(int dsp) const { return (mIndexMask[dsp] & (mIndexMask[dsp] + 1)) == 0; }
  uint16_t* Data(int dsp) const { return reinterpret_cast<uint16_t*>(mBase + DspBase(dsp) + shm::kDspDataAt); }

 private:
  Windows() {}
  uint32_t* Word(size_t at) const { return reinterpret_cast<uint32_t*>(mBase + at); }
  size_t DspBase(int dsp) const { return shm::kHeaderBytes + static_cast<size_t>(dsp) * shm::kDspBytes; }

  uint8_t* mBase = nullptr;
  size_t mSize = 0;
  int mDsps = 0;
  uint32_t mAddressRegister = 0, mDataWindow = 0, mSelect = 0, mAddressMask = 0;
  uint32_t mWindow[shm::kMaxDsps] = {};
  uint32_t mIndexMask[shm::kMaxDsps] = {};
};

std::unique_ptr<Windows> Windows::Map(int fd, uint64_t size) {
  struct stat st;
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || (st.st_mode & 077) != 0 ||
      (st.st_uid != 0 && st.st_uid != geteuid()) || static_cast<uint64_t>(st.st_size) != size)
    return nullptr;
  const int seals = fcntl(fd, F_GET_SEALS);
  if (seals < 0 || !(seals & F_SEAL_SHRINK)) return nullptr;
  if (size < shm::kHeaderBytes || size > shm::kHeaderBytes + shm::kMaxDsps * shm::kDspBytes) return nullptr;
  void* p = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  if (p == MAP_FAILED) return nullptr;
  std::unique_ptr<Windows> w(new Windows);
  w->mBase = static_cast<uint8_t*>(p);
  w->mSize = size;
  const uint32_t dsps = w->Load(shm::kDspCountAt);
  w->mAddressRegister = w->Load(shm::kAddressRegisterAt);
  w->mDataWindow = w->Load(shm::kDataWindowAt);
  w->mSelect = w->Load(shm::kSelectAt);
  w->mAddressMask = w->Load(shm::kAddressMaskAt);
  const bool singleBit = w->mSelect != 0 && (w->mSelect & (w->mSelect - 1)) == 0;
  if (w->Load(shm::kMagicAt) != shm::kMagic || w->Load(shm::kVersionAt) != shm::kVersion || dsps == 0 ||
      dsps > shm::kMaxDsps || size != shm::kHeaderBytes + dsps * shm::kDspBytes ||
      w->Load(shm::kWordsAt) != shm::kWords || !singleBit || w->mAddressMask >= 0x10000 ||
      w->mDataWindow == 0 || w->mDataWindow > 0x10000 || (w->mDataWindow & 1))
    return nullptr;
  w->mDsps = static_cast<int>(dsps);
  for (int i = 0; i < w->mDsps; ++i) {
    w->mWindow[i] = w->Load(shm::kDspInfoAt + i * shm::kDspInfoBytes);
    w->mIndexMask[i] = w->Load(shm::kDspInfoAt + i * shm::kDspInfoBytes + 8) & (shm::kWords - 1);
  }
  return w;
}

// One connection to an emulator; requests on it are serialised. A direct
// link holds a placeholder descriptor and the in-process emulator.
struct Link {
  std::mutex mutex;
  ZDriverPort::Direct* direct = nullptr;
  std::string path;
  // The reply buffer of socket requests, under mutex. It lives with the
  // link, not in the thread: a thread's own objects are destroyed before
  // the exit handlers run, and the library's stop at exit still exchanges.
  std::vector<uint8_t> reply;
  // An emulator that let a request's limit pass (under mutex): its
  // connection is out of step, every later request fails at once.
  bool silent = false;
  // Socket links: the mapped windows (none when the emulator offers
  // none) and idle connections for event waits.
  std::unique_ptr<Windows> windows;
  std::mutex waitMutex;
  std::vector<int> waitFds;
  ~Link() {
    for (int fd : waitFds) close(fd);
  }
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

std::vector<uint8_t> Encode(unsigned int request, const uint64_t* words, int count, const DataPlan& plan) {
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
  return msg;
}

// Decodes a reply of n bytes: the result (-1 with errno on a refusal or a
// malformed reply), the words written back and the data read.
int Decode(const uint8_t* reply, ssize_t n, const DataPlan& plan, uint64_t* back, int* backCount) {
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

ssize_t Receive(int fd, uint8_t* reply, size_t size) {
  ssize_t n;
  do {
    n = recv(fd, reply, size, MSG_TRUNC);
  } while (n < 0 && errno == EINTR);
  if (n == 0) errno = EPIPE;
  return n <= 0 ? -1 : n;
}

// Waits (at most the reply limit) until fd is ready for events; false,
// with the link silent from now on, when the emulator let it pass.
bool Ready(int fd, Link* link, short events) {
  pollfd p = {fd, events, 0};
  int ready;
  do {
    ready = poll(&p, 1, gReplyLimitMs.load());
  } while (ready < 0 && errno == EINTR);
  if (ready != 0) return true;
  link->silent = true;
  errno = ETIMEDOUT;
  return false;
}

// Sends one request on a socket link (under its mutex); false with errno.
bool SendRequest(int fd, Link* link, const std::vector<uint8_t>& msg) {
  if (link->silent) {
    errno = ETIMEDOUT;
    return false;
  }
  for (;;) {
    const ssize_t n = send(fd, msg.data(), msg.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n == static_cast<ssize_t>(msg.size())) return true;
    if (n >= 0 || (errno != EAGAIN && errno != EINTR)) return false;
    if (errno == EAGAIN && !Ready(fd, link, POLLOUT)) return false;
  }
}

// One request and its reply on an emulator link. Returns the result and
// fills the reply words; -1 with errno on a failure of the link itself.
int RoundTrip(int fd, Link* link, unsigned int request, const uint64_t* words, int count, const DataPlan& plan,
              uint64_t* back, int* backCount) {
  std::vector<uint8_t> msg = Encode(request, words, count, plan);
  if (link->direct) {
    std::vector<uint8_t> answer = link->direct->Exchange(link->path, msg);
    return Decode(answer.data(), static_cast<ssize_t>(answer.size()), plan, back, backCount);
  }
  std::lock_guard<std::mutex> lock(link->mutex);
  if (!SendRequest(fd, link, msg) || !Ready(fd, link, POLLIN)) return -1;
  link->reply.resize(kMaxReply + 1);
  ssize_t n = Receive(fd, link->reply.data(), link->reply.size());
  if (n < 0) return -1;
  return Decode(link->reply.data(), n, plan, back, backCount);
}

// A transfer of units 16-bit units at a DSP's address register, done in
// the mapped windows: 1 done, 0 it touches a watched word (the emulator
// must see it), -1 the address is not in data memory.
int PortTransfer(Windows& w, int dsp, bool toBoard, uint8_t* buffer, size_t units) {
  const size_t at = w.AddressAt(dsp);
  const uint32_t start = w.Load(at) & 0xFFFF;
  if (!w.IsData(start)) return -1;
  // The usual case: the units lie in a run of consecutive words (neither
  // the address nor the data index wraps), checked and copied as one.
  const uint32_t first = w.Index(dsp, start);
  if (units > 0 && w.LowBitsIndex(dsp) && (start & w.AddressMask()) + (units - 1) <= w.AddressMask()) {
    const uint32_t last = w.Index(dsp, w.Next(static_cast<uint32_t>(start + units - 2)));
    if (units == 1 || last == first + units - 1) {
      if (w.AnyWatched(dsp, first, static_cast<uint32_t>(units), !toBoard)) return 0;
      uint16_t* data = w.Data(dsp) + first;
      if (toBoard)
        for (size_t i = 0; i < units; ++i) data[i] = static_cast<uint16_t>((buffer[2 * i] << 8) | buffer[2 * i + 1]);
      else
        for (size_t i = 0; i < units; ++i) {
          const uint16_t v = data[i];
          buffer[2 * i] = static_cast<uint8_t>(v >> 8);
          buffer[2 * i + 1] = static_cast<uint8_t>(v);
        }
      w.Store(at, w.Next(static_cast<uint32_t>(start + units - 1)));
      return 1;
    }
  }
  uint32_t address = start;
  for (size_t i = 0; i < units; ++i, address = w.Next(address))
    if (w.Watched(dsp, w.Index(dsp, address), !toBoard)) return 0;
  uint16_t* data = w.Data(dsp);
  address = start;
  for (size_t i = 0; i < units; ++i, address = w.Next(address)) {
    uint16_t& word = data[w.Index(dsp, address)];
    if (toBoard) {
      word = static_cast<uint16_t>((buffer[2 * i] << 8) | buffer[2 * i + 1]);
    } else {
      const uint16_t v = word;
      buffer[2 * i] = static_cast<uint8_t>(v >> 8);
      buffer[2 * i + 1] = static_cast<uint8_t>(v);
    }
  }
  w.Store(at, address);
  return 1;
}

enum LocalResult { kAsRequest, kDone, kPost, kDoneTellWaiter };

// A window or DMA transfer served from the mapped windows where the
// emulator would do nothing but move the bytes; everything else, and
// whatever looks unusual, goes to the emulator as a request. *dsp: the
// DSP it reaches.
LocalResult Local(Windows& w, unsigned int request, const uint64_t* r, const DataPlan& plan, int* dspOut) {
  if (!w.Direct()) return kAsRequest;
  const size_t bytes = plan.bytes;
  if (request == 0x7701 || request == 0x7702) {
    // A posted write still due uses the DSP's address register: until it
    // is done, the DSP's accesses queue behind it as requests.
    const int dsp = w.WindowDsp(r[2]);
    if (dsp < 0 || r[4] > 3 || w.Owed(dsp)) return kAsRequest;
    *dspOut = dsp;
    const uint64_t offset = r[5];
    if (offset == w.AddressRegister() && bytes == 2) {
      const size_t at = w.AddressAt(dsp);
      if (plan.toBoard) {
        const uint32_t v = (uint32_t(plan.buffer[0]) << 8) | plan.buffer[1];
        // Program memory has side effects on its address (starting a DSP).
        if (!w.IsData(v)) return kAsRequest;
        w.Store(at, v);
      } else {
        const uint32_t v = w.Load(at);
        plan.buffer[0] = static_cast<uint8_t>(v >> 8);
        plan.buffer[1] = static_cast<uint8_t>(v);
      }
      return kDone;
    }
    if (bytes == 0 || (bytes & 1) || offset >= w.DataWindow() || bytes > w.DataWindow() - offset) return kAsRequest;
    const int done = PortTransfer(w, dsp, plan.toBoard, plan.buffer, bytes / 2);
    return done > 0 ? kDone : done == 0 && plan.toBoard ? kPost : kAsRequest;
  }
  // DMA: the channel must be open and the board-local address inside a
  // DSP's DMA window (the last DSP whose window holds it).
  if (r[2] > 1 || !((w.Load(shm::kDmaOpenAt) >> r[2]) & 1) || r[4] > 1 || bytes == 0 || (bytes & 1)) return kAsRequest;
  int dsp = -1;
  for (int i = 0; i < w.Dsps() && i < 2; ++i) {
    const uint64_t base = w.DmaBase(i);
    if (base != shm::kNone && r[5] >= base && r[5] - base < w.DataWindow() && bytes <= w.DataWindow() - (r[5] - base))
      dsp = i;
  }
  if (dsp < 0 || w.Owed(dsp)) return kAsRequest;
  *dspOut = dsp;
  const int done = PortTransfer(w, dsp, plan.toBoard, plan.buffer, bytes / 2);
  if (done < 0 || (done == 0 && !plan.toBoard)) return kAsRequest;
  if (done == 0) return kPost;
  // The transfer latches its channel's event; a pending wait must hear.
  const uint32_t bit = 1u << (shm::kDmaEvent0 + r[2]);
  w.Or(shm::kLatchesAt, bit);
  return (w.Load(shm::kWaitersAt) & bit) ? kDoneTellWaiter : kDone;
}

// An event wait on a connection of its own, so that the link stays free
// for the board's other requests (and the cancel) while it lasts.
int Wait(Link* link, uint64_t* record) {
  {
    std::lock_guard<std::mutex> lock(link->mutex);
    if (link->silent) {
      errno = ETIMEDOUT;
      return -1;
    }
  }
  int fd = -1;
  {
    std::lock_guard<std::mutex> lock(link->waitMutex);
    if (!link->waitFds.empty()) {
      fd = link->waitFds.back();
      link->waitFds.pop_back();
    }
  }
  if (fd < 0 && (fd = Connect(link->path.c_str())) < 0) return -1;
  const uint64_t limit = record[1];
  std::vector<uint8_t> msg = Encode(kWaitRequest, record, 2, DataPlan());
  if (send(fd, msg.data(), msg.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(msg.size())) {
    close(fd);
    return -1;
  }
  pollfd p = {fd, POLLIN, 0};
  const long long ms = limit == 0 ? -1 : static_cast<long long>(limit) + kWaitGraceMs;
  int ready;
  do {
    ready = poll(&p, 1, ms < 0 || ms > 0x7FFFFFFF ? -1 : static_cast<int>(ms));
  } while (ready < 0 && errno == EINTR);
  if (ready <= 0) {
    // The emulator did not answer: the connection's state is unknown.
    close(fd);
    return 1;
  }
  // A wait's reply carries words only.
  uint8_t reply[12 + 8 * kMaxWords + 1];
  ssize_t n = Receive(fd, reply, sizeof reply);
  if (n > 0 && static_cast<size_t>(n) >= sizeof reply) {
    close(fd);
    errno = EIO;
    return -1;
  }
  uint64_t back[kMaxWords];
  int backCount = 0;
  int r = n < 0 ? -1 : Decode(reply, n, DataPlan(), back, &backCount);
  if (n < 0) {
    close(fd);
    return -1;
  }
  const int e = errno;
  {
    std::lock_guard<std::mutex> lock(link->waitMutex);
    link->waitFds.push_back(fd);
  }
  errno = e;
  return r;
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
  if (request == kWaitRequest && !link->direct) {
    if (words < 2) {
      errno = EINVAL;
      return -1;
    }
    return Wait(link, record);
  }
  if (link->windows && (request == 0x7701 || request == 0x7702 || request == 0x770B)) {
    int dsp = 0;
    switch (Local(*link->windows, request, record, plan, &dsp)) {
      case kDone:
        return 0;
      case kPost: {
        // A write with side effects (a doorbell) that the emulator takes
        // without an answer.
        std::vector<uint8_t> msg = Encode(shm::kPosted | (uint32_t(dsp) << 16) | request, record, words, plan);
        std::lock_guard<std::mutex> lock(link->mutex);
        link->windows->Post(dsp);
        if (!SendRequest(fd, link, msg)) return -1;
        return 0;
      }
      case kDoneTellWaiter: {
        uint64_t status[1] = {2};
        uint64_t back[kMaxWords];
        int backCount = 0;
        RoundTrip(fd, link, 0x7707, status, 1, DataPlan(), back, &backCount);
        return 0;
      }
      case kAsRequest:
        break;
    }
  }
  uint64_t back[kMaxWords];
  int backCount = 0;
  int r = RoundTrip(fd, link, request, record, words, plan, back, &backCount);
  if (r < 0) return -1;
  for (int i = 0; i < backCount && i < words; ++i) record[i] = back[i];
  return r;
}

// The board's windows, when the emulator behind fd offers them.
std::unique_ptr<Windows> MapWindows(int fd) {
  std::vector<uint8_t> msg = Encode(kMapRequest, nullptr, 0, DataPlan());
  if (send(fd, msg.data(), msg.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(msg.size())) return nullptr;
  std::vector<uint8_t> reply(kMaxReply + 1);
  iovec iov = {reply.data(), reply.size()};
  union {
    cmsghdr align;
    char bytes[CMSG_SPACE(sizeof(int))];
  } control;
  msghdr m = {};
  m.msg_iov = &iov;
  m.msg_iovlen = 1;
  m.msg_control = control.bytes;
  m.msg_controllen = sizeof(control.bytes);
  ssize_t n;
  do {
    n = recvmsg(fd, &m, MSG_CMSG_CLOEXEC);
  } while (n < 0 && errno == EINTR);
  int passed = -1;
  for (cmsghdr* c = CMSG_FIRSTHDR(&m); c; c = CMSG_NXTHDR(&m, c))
    if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_RIGHTS && c->cmsg_len == CMSG_LEN(sizeof(int)))
      memcpy(&passed, CMSG_DATA(c), sizeof(int));
  std::unique_ptr<Windows> windows;
  uint64_t back[kMaxWords];
  int backCount = 0;
  if (n > 0 && !(m.msg_flags & (MSG_TRUNC | MSG_CTRUNC)) && passed >= 0 &&
      Decode(reply.data(), n, DataPlan(), back, &backCount) == 0 && backCount == 1)
    windows = Windows::Map(passed, back[0]);
  if (passed >= 0) close(passed);
  return windows;
}

}  // namespace

void ZDriverPort::SetDirect(Direct* direct) { gDirect = direct; }

void ZDriverPort::SetReplyLimit(int ms) { gReplyLimitMs = ms > 0 ? ms : kReplyLimitMs; }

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
  int fd = Connect(path);
  if (fd < 0) return -1;
  std::shared_ptr<Link> link = std::make_shared<Link>();
  link->path = path;
  link->windows = MapWindows(fd);
  std::lock_guard<std::mutex> lock(gLinksMutex);
  Links()[fd] = link;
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
