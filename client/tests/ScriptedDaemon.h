// A daemon written from the protocol's frame tables, in the test's
// process: it listens on the three ports, answers each request as the test
// scripts it, records what arrived, and pushes event and monitor frames.
// It knows no code of the daemon or the client.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <fcntl.h>
#include <poll.h>
#include <semaphore.h>
#include <stdint.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "q9rapi.h"
#include "q9rdefs.h"

namespace client_test {

// Writes the low byte first, whatever the host's byte order: 0x11223344 becomes 44 33 22 11. The
// cast to unsigned keeps the shifts of a negative value well defined.
inline void Put32(std::vector<uint8_t>& b, int32_t v) {
  for (int i = 0; i < 4; ++i) b.push_back(static_cast<uint8_t>(static_cast<uint32_t>(v) >> (8 * i)));
}
// The inverse of Put32. It reads four bytes without a check, so the caller must have them; the
// unsigned casts keep a top byte of 0x80 or more from overflowing a signed shift.
inline int32_t Get32(const uint8_t* p) {
  return static_cast<int32_t>(static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 |
                              static_cast<uint32_t>(p[2]) << 16 | static_cast<uint32_t>(p[3]) << 24);
}

// One request as it arrived: the opcode and the bytes after it.
struct Request {
  int opcode;
  std::vector<uint8_t> body;
  // Offsets count from the byte after the opcode, so request 36 has its device at 0 and its object
  // at 4. A body too short for the field gives INT32_MIN instead of a read past its end.
  int32_t I32(size_t at) const { return at + 4 <= body.size() ? Get32(&body[at]) : INT32_MIN; }
};

// The parameters of request 33 follow its 16 fixed bytes: a text for these
// codes, else the command's record (its 32-bit layout for the records
// holding pointers).
inline bool IsTextCode(int code) {
  static const std::set<int> codes = {3,  4,  5,  13, 14, 24, 26, 27,  28,  31,  69,  76,
                                      77, 80, 82, 84, 98, 99, 127, 146, 160, 161, 163, 8000};
  return codes.count(code) != 0;
}
// The definition's size is that of the native struct, where a pointer may take 8 bytes; on the
// wire a pointer takes 4. Code 101 thus has 8 + 4 + 4 = 16 bytes, and code 117 has 4 more.
inline int WireRecordSize(int code, int definitionSize) {
  switch (code) {
    case 101:  // {u64 process, buffer, size}
      return 16;
    case 117:  // and the codec
      return 20;
    default:
      return definitionSize;
  }
}

// The audio channels a daemon makes for its devices, unused: a start of
// the client opens the command channels.
class ScriptedChannels {
 public:
  // The handles are closed at once because the names keep the objects alive until they are
  // unlinked. Without O_EXCL, objects left by a run that was killed are reused instead of failing
  // the start.
  explicit ScriptedChannels(int devices) : mDevices(devices) {
    ForEach([](const std::string& name, bool region) {
      if (region) {
        const int fd = shm_open(name.c_str(), O_RDWR | O_CREAT, 0600);
        EXPECT_GE(fd, 0) << name;
        if (fd >= 0) {
          EXPECT_EQ(0, ftruncate(fd, 8192));
          close(fd);
        }
      } else {
        sem_t* s = sem_open(name.c_str(), O_CREAT, 0600, 0);
        EXPECT_NE(SEM_FAILED, s) << name;
        if (s != SEM_FAILED) sem_close(s);
      }
    });
  }
  // Removes only the names: a client that still has a region mapped keeps its mapping until it
  // unmaps it.
  ~ScriptedChannels() {
    ForEach([](const std::string& name, bool region) { region ? shm_unlink(name.c_str()) : sem_unlink(name.c_str()); });
  }

 private:
  // Constructor and destructor both walk the names through here, so what is created is also
  // removed. Each device gets two regions and four semaphores, numbered with two digits: device 3
  // ends in _03.
  template <typename F>
  void ForEach(F f) {
    char name[96];
    for (int d = 0; d < mDevices; ++d) {
      for (const char* format : {"TARVO_Q9RAPI_RT_AUDIOHANDLER_%02i", "TARVO_Q9RAPI_RT_AUDIOCMDHANDLER_%02i"}) {
        snprintf(name, sizeof name, format, d);
        f(name, true);
      }
      for (const char* format : {"TARVO_Q9RAPI_RT_AUDIOHANDLER_SERVER_W_%02i", "TARVO_Q9RAPI_RT_AUDIOHANDLER_CLIENT_W_%02i",
                                 "TARVO_Q9RAPI_RT_AUDIOHANDLER_SERVER_CMD_W_%02i",
                                 "TARVO_Q9RAPI_RT_AUDIOHANDLER_CLIENT_CMD_W_%02i"}) {
        snprintf(name, sizeof name, format, d);
        f(name, false);
      }
    }
  }
  int mDevices;
};

// One thread accepts on all ports and each command connection gets a thread of its own, while
// event and monitor connections are only written to. mLock guards the script while replies are
// built, the recorded requests and the connection lists; mChanged wakes the waiting test when a
// request or connection arrives. Record sizes come from the library's own q9rGetStructSize and
// q9rGetCmdDef.
class ScriptedDaemon {
 public:
  // What the daemon answers; set before the client asks.
  struct Script {
    // Sent as it stands and not compared with the size of refusal, so a test can announce more or
    // fewer bytes than follow.
    int startLength = 0;         // request 18: 0 accepts; else the refusal's length field
    std::string refusal;         // the bytes after a non-zero length
    int deviceCount = 2;         // request 35
    std::vector<int> types = {0, 0};
    int links = 2, channels = 4;  // the device records
    std::set<int> refusedObjects;  // request 36 answers 5 for these
    // An opcode without an entry answers 0. Requests 18, 35 and 40 don't look here, and for 36 a
    // refusal comes first.
    std::map<int, int> results;    // opcode -> i32 reply (33, 32, 34, 41, 48, ...)
    // Requests whose reply stops after two bytes, the connection closed.
    std::set<int> cutReplies;
  };

  ScriptedDaemon() { Listen(); }
  ~ScriptedDaemon() { Stop(); }
  ScriptedDaemon(const ScriptedDaemon&) = delete;
  ScriptedDaemon& operator=(const ScriptedDaemon&) = delete;

  // Listens on the three ports (again after Stop).
  void Listen() {
    // Made once and kept across Stop and Listen, so a restarted daemon offers the same channels.
    if (!mChannels) mChannels.reset(new ScriptedChannels(kChannelDevices));
    mStop = false;
    for (int port : {14123, 14124, 14122}) {
      const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      const int on = 1;
      // Lets a Listen soon after Stop bind again while old connections of the port are still in
      // TIME_WAIT.
      setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
      sockaddr_in a = {};
      a.sin_family = AF_INET;
      a.sin_port = htons(static_cast<uint16_t>(port));
      a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(fd, 8) != 0) {
        ADD_FAILURE() << "listen on " << port << ": " << strerror(errno);
        close(fd);
        continue;
      }
      mListeners.push_back({fd, port});
    }
    mAcceptor = std::thread([this] { Accept(); });
  }

  // Closes the listeners and every connection, like a daemon that ends.
  void Stop() {
    // The order matters. mStop comes first, so that connections ended here aren't counted as
    // closed by the client. The acceptor is joined before the listeners are closed and mThreads is
    // walked, because it uses both. A second call finds nothing left to do, which lets the
    // destructor follow an explicit Stop.
    mStop = true;
    if (mAcceptor.joinable()) mAcceptor.join();
    for (auto& l : mListeners) close(l.first);
    mListeners.clear();
    {
      // Shutdown wakes the threads blocked in recv. The lock must be released before the joins,
      // since a serving thread may need it to finish its request; the descriptors are closed only
      // after the joins, so no thread can use a number that was given out again.
      std::lock_guard<std::mutex> l(mLock);
      for (int fd : mOpen) shutdown(fd, SHUT_RDWR);
    }
    for (std::thread& t : mThreads) t.join();
    mThreads.clear();
    std::lock_guard<std::mutex> l(mLock);
    for (int fd : mOpen) close(fd);
    mOpen.clear();
    mEvents.clear();
    mMonitors.clear();
  }

  // The change runs with mLock held, so it must not call methods that take the lock, such as
  // Requests or SendEvents.
  void Edit(const std::function<void(Script&)>& change) {
    std::lock_guard<std::mutex> l(mLock);
    change(mScript);
  }

  std::vector<Request> Requests() {
    std::lock_guard<std::mutex> l(mLock);
    return mRequests;
  }
  // The requests are never cleared, not even by Stop, so a mark stays valid for Since and
  // WaitRequest across a restart.
  size_t Mark() { return Requests().size(); }
  std::vector<Request> Since(size_t mark, int opcode = -1) {
    std::vector<Request> out;
    std::vector<Request> all = Requests();
    for (size_t i = mark; i < all.size(); ++i)
      if (opcode < 0 || all[i].opcode == opcode) out.push_back(all[i]);
    return out;
  }
  // Waits for a request of opcode after mark; false after ms.
  bool WaitRequest(int opcode, size_t mark = 0, int ms = 20000) {
    // A request already recorded after the mark satisfies the wait at once. Its reply may not have
    // been sent yet, because Serve records first and answers afterwards.
    std::unique_lock<std::mutex> l(mLock);
    return mChanged.wait_for(l, std::chrono::milliseconds(ms), [&] {
      for (size_t i = mark; i < mRequests.size(); ++i)
        if (mRequests[i].opcode == opcode) return true;
      return false;
    });
  }
  // Counts the connections ever accepted; it doesn't fall when one closes.
  int CommandConnections() const { return mCommandConnections.load(); }
  // Command connections whose client closed them.
  int ClosedCommands() const { return mClosedCommands.load(); }
  // Waits until count event connections are open.
  bool WaitEventConnection(size_t count = 1, int ms = 20000) {
    std::unique_lock<std::mutex> l(mLock);
    return mChanged.wait_for(l, std::chrono::milliseconds(ms), [&] { return mEvents.size() >= count; });
  }
  bool WaitMonitorConnection(int ms = 20000) {
    std::unique_lock<std::mutex> l(mLock);
    return mChanged.wait_for(l, std::chrono::milliseconds(ms), [&] { return !mMonitors.empty(); });
  }

  // Bytes to every event (or monitor) connection.
  void SendEvents(const std::vector<uint8_t>& bytes) { SendTo(mEvents, bytes); }
  void SendMonitor(const std::vector<uint8_t>& bytes) { SendTo(mMonitors, bytes); }
  // An event frame: [0][object][28-byte header][params], ParamSize as given.
  static std::vector<uint8_t> EventFrame(int object, int code, int addInfo, int device, int objectInfo,
                                         int paramSize, int kind, const std::string& params = "") {
    // The fixed part is 1 + 4 + 28 = 33 bytes, so params "a=1" make a frame of 36. As paramSize
    // isn't derived from params, a test can send a frame whose size and text disagree.
    std::vector<uint8_t> b = {0};
    Put32(b, object);
    for (int32_t v : {code, addInfo, device, objectInfo, 0x11223344, paramSize, kind}) Put32(b, v);
    b.insert(b.end(), params.begin(), params.end());
    return b;
  }
  // Ends the event connections only (the command connections stay).
  void CloseEventConnections() {
    std::lock_guard<std::mutex> l(mLock);
    // Only shut down here: the descriptors stay in mOpen, and Stop closes them.
    for (int fd : mEvents) shutdown(fd, SHUT_RDWR);
    mEvents.clear();
  }

 private:
  void Accept() {
    while (!mStop) {
      std::vector<pollfd> p;
      for (auto& l : mListeners) p.push_back({l.first, POLLIN, 0});
      // The 50 ms limit bounds how long Stop waits for this thread to notice mStop. Entry i of p
      // belongs to listener i, which holds because mListeners doesn't change while the thread
      // runs.
      if (poll(p.data(), p.size(), 50) <= 0) continue;
      for (size_t i = 0; i < p.size(); ++i) {
        if (!(p[i].revents & POLLIN)) continue;
        const int fd = accept4(mListeners[i].first, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) continue;
        const int on = 1;
        // Sends small frames at once instead of holding them back to be merged.
        setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
        std::lock_guard<std::mutex> l(mLock);
        mOpen.push_back(fd);
        switch (mListeners[i].second) {
          case 14123:
            ++mCommandConnections;
            mThreads.emplace_back([this, fd] { Serve(fd); });
            break;
          case 14124: {
            // The first frame of an event connection is 5 bytes: a 4, then a number, 0x5A000001
            // for the first one. It is sent under the same lock that adds the descriptor to
            // mEvents, so no event frame can get ahead of it.
            std::vector<uint8_t> link = {4};
            Put32(link, static_cast<int32_t>(0x5A000000 + mEvents.size() + 1));
            send(fd, link.data(), link.size(), MSG_NOSIGNAL);
            mEvents.push_back(fd);
            break;
          }
          default:
            mMonitors.push_back(fd);
            break;
        }
        mChanged.notify_all();
      }
    }
  }

  void SendTo(std::vector<int>& to, const std::vector<uint8_t>& bytes) {
    std::lock_guard<std::mutex> l(mLock);
    // Holding the lock keeps frames from different test threads from mixing. MSG_NOSIGNAL turns a
    // write to a closed connection into an error instead of a SIGPIPE that would end the test
    // process.
    for (int fd : to) send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
  }

  // One recv may return just part of the bytes, so this loops until all n are there; false means
  // the connection ended or failed first.
  static bool Recv(int fd, void* out, size_t n) {
    uint8_t* at = static_cast<uint8_t*>(out);
    while (n > 0) {
      const ssize_t got = recv(fd, at, n, 0);
      if (got <= 0) return false;
      at += got;
      n -= static_cast<size_t>(got);
    }
    return true;
  }
  static void Reply(int fd, const std::vector<uint8_t>& b) { send(fd, b.data(), b.size(), MSG_NOSIGNAL); }

  // Reads mScript without locking, so the caller must hold mLock, as Serve does.
  int ResultFor(int opcode, int fallback) {
    auto r = mScript.results.find(opcode);
    return r == mScript.results.end() ? fallback : r->second;
  }

  // Bytes after the opcode that a request carries; -1 for an unknown one.
  bool ReadBody(int fd, int opcode, std::vector<uint8_t>* body) {
    auto take = [&](size_t n) {
      const size_t at = body->size();
      body->resize(at + n);
      return n == 0 || Recv(fd, body->data() + at, n);
    };
    switch (opcode) {
      case 4:
        return take(4);
      case 17:
        return take(8);
      case 18:
        return take(12);
      case 32:
        // The third fixed field is the length of what follows; && makes sure it has arrived before
        // it is read.
        return take(12) && take(static_cast<size_t>(Get32(&(*body)[8])));
      case 33: {
        if (!take(16)) return false;
        const int device = Get32(&(*body)[0]), code = Get32(&(*body)[8]);
        // The text's length comes after the 16 fixed bytes: a text of 20 bytes gives a body of 16
        // + 4 + 20 = 40.
        if (IsTextCode(code)) return take(4) && take(static_cast<size_t>(Get32(&(*body)[16])));
        int size = 0;
        // A negative device, code 0x123456 and a command without a definition carry no record. A
        // device beyond the scripted types is looked up as type 0.
        if (device >= 0 && code != 0x123456) {
          const int type = device < static_cast<int>(mScript.types.size()) ? mScript.types[device] : 0;
          if (const Q9R_CMD_DEF* def = q9rGetCmdDef(type, 0, code)) size = WireRecordSize(code, def->ParamSize);
        }
        return take(static_cast<size_t>(size));
      }
      case 34:
      case 48:
        return take(1);
      case 35:
        return true;
      case 36:
      case 37:
      case 41:
        return take(8);
      case 40:
        return take(4);
      case 49:
        return take(12);
      default:
        return false;
    }
  }

  // A configuration record of the script: device records name the link
  // and channel counts, others carry (device, object) in their first bytes.
  std::vector<uint8_t> ConfigRecord(int device, int object, int size) {
    // Each record tells which request it answers: device 1 has serial number "4712", and a 4-byte
    // record for device 1, object 2 holds 1002. Sizes below 8 other than 4 stay zero.
    std::vector<uint8_t> r(static_cast<size_t>(size), 0);
    if (object >= 256 && object <= 324) {
      Q9R_DEVICE_CONFIG c = {};
      c.LinkCount = mScript.links;
      c.ChannelCount = mScript.channels;
      snprintf(c.SerialNumber, sizeof c.SerialNumber, "%d", 4711 + device);
      memcpy(r.data(), &c, sizeof c);
    } else if (size >= 8) {
      memcpy(r.data(), &device, 4);
      memcpy(r.data() + 4, &object, 4);
    } else if (size == 4) {
      const int32_t v = device * 1000 + object;
      memcpy(r.data(), &v, 4);
    }
    return r;
  }

  void Serve(int fd) {
    for (;;) {
      uint8_t opcode;
      if (!Recv(fd, &opcode, 1)) {
        // Only an end between two requests counts as closed by the client; one inside a body ends
        // the thread uncounted.
        if (!mStop) ++mClosedCommands;
        return;
      }
      Request request{opcode, {}};
      if (!ReadBody(fd, opcode, &request.body)) return;
      std::vector<uint8_t> reply;
      bool cut = false;
      {
        std::lock_guard<std::mutex> l(mLock);
        // Recorded before the reply goes out, so a test whose API call has returned finds the
        // request in Requests().
        mRequests.push_back(request);
        mChanged.notify_all();
        switch (opcode) {
          case 4:
          case 17:
            break;
          case 18:
            Put32(reply, mScript.startLength);
            if (mScript.startLength != 0) reply.insert(reply.end(), mScript.refusal.begin(), mScript.refusal.end());
            break;
          case 35:
            Put32(reply, mScript.deviceCount);
            break;
          case 40: {
            const int d = request.I32(0);
            Put32(reply, d >= 0 && d < static_cast<int>(mScript.types.size()) ? mScript.types[d] : 5);
            break;
          }
          case 36: {
            const int d = request.I32(0), object = request.I32(4);
            const int size = q9rGetStructSize(0, object);
            const bool refused = mScript.refusedObjects.count(object) || d < 0 || d >= mScript.deviceCount;
            Put32(reply, refused ? 5 : ResultFor(36, 0));
            // A refusal still carries a full record, of zeros, so the reply always has 4 + size
            // bytes and the client stays in step with the stream.
            std::vector<uint8_t> record = refused ? std::vector<uint8_t>(size, 0) : ConfigRecord(d, object, size);
            reply.insert(reply.end(), record.begin(), record.end());
            break;
          }
          case 37: {
            const int size = q9rGetStructSize(1, request.I32(4));
            Put32(reply, ResultFor(37, 0));
            // Byte i holds i, so a field copied from a wrong offset shows in its value.
            for (int i = 0; i < size; ++i) reply.push_back(static_cast<uint8_t>(i));
            break;
          }
          case 49:
            Put32(reply, ResultFor(49, 0));
            Put32(reply, 77);
            break;
          default:
            Put32(reply, ResultFor(opcode, 0));
            break;
        }
        if (mScript.cutReplies.count(opcode)) {
          reply.resize(2);
          cut = true;
        }
      }
      // Sent after the lock is released, so a client slow to read doesn't hold up the test or
      // other connections.
      if (!reply.empty()) Reply(fd, reply);
      if (cut) {
        // The client sees the connection end in the middle of the reply. The descriptor isn't
        // closed here because Stop closes everything in mOpen, and a second close could hit a
        // reused number.
        shutdown(fd, SHUT_RDWR);
        return;
      }
    }
  }

  Script mScript;
  // Atomic because the acceptor and the serving threads read it without the lock.
  std::atomic<bool> mStop{false};
  std::vector<std::pair<int, int>> mListeners;  // descriptor, port
  std::thread mAcceptor;
  std::vector<std::thread> mThreads;
  std::mutex mLock;
  std::condition_variable mChanged;
  // Owns the accepted descriptors of all three ports; mEvents and mMonitors hold some of the same
  // numbers for sending and never close them.
  std::vector<int> mOpen;
  std::vector<int> mEvents;
  std::vector<int> mMonitors;
  std::vector<Request> mRequests;
  std::atomic<int> mCommandConnections{0};
  std::atomic<int> mClosedCommands{0};
  // Fixed, not taken from the script's deviceCount: the channels exist before a test edits the
  // script.
  static const int kChannelDevices = 8;
  std::unique_ptr<ScriptedChannels> mChannels;
};

}  // namespace client_test
