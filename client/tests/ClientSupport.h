// What the client library's tests share: the events the application's
// handler saw, with where their parameters lay, and the client's own log.
#pragma once

#include <glob.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "TestSupport.h"
#include "q9rapi.h"
#include "q9rcodes.h"

namespace client_test {

// Bytes as upper-case hex digits, two a byte.
inline std::string Hex(const std::string& bytes) {
  static const char digits[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : bytes) {
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out;
}

struct Seen {
  int object, code, addInfo, device, objectInfo, paramSize, kind;
  bool paramsBehind;  // Params just past the header
  std::string params;
};

class Seens {
 public:
  void Add(const Seen& s) {
    std::lock_guard<std::mutex> l(mLock);
    mSeen.push_back(s);
    mChanged.notify_all();
  }
  std::vector<Seen> All() {
    std::lock_guard<std::mutex> l(mLock);
    return mSeen;
  }
  // The first event from index from on that matches; code -1 after ms.
  Seen Wait(const std::function<bool(const Seen&)>& match, size_t from = 0, int ms = 20000) {
    std::unique_lock<std::mutex> l(mLock);
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    for (size_t i = from;; ++i) {
      while (i >= mSeen.size())
        if (mChanged.wait_until(l, until) == std::cv_status::timeout && i >= mSeen.size())
          return Seen{-1, -1, 0, 0, 0, 0, 0, false, ""};
      if (match(mSeen[i])) return mSeen[i];
    }
  }
  Seen WaitCode(int code, size_t from = 0, int ms = 20000) {
    return Wait([code](const Seen& s) { return s.code == code; }, from, ms);
  }
  size_t Mark() { return All().size(); }

 private:
  std::mutex mLock;
  std::condition_variable mChanged;
  std::vector<Seen> mSeen;
};

inline Seens& Handled() {
  static Seens seen;
  return seen;
}

inline int Record(int object, Q9R_EVENT* e) {
  Seen s{object, e->Code, e->AddInfo, e->DeviceId, e->ObjectInfo, e->ParamSize, e->ObjectKind,
         e->Params == reinterpret_cast<char*>(e) + sizeof(Q9R_EVENT), ""};
  if (e->Params && e->ParamSize > 0) s.params.assign(e->Params, static_cast<size_t>(e->ParamSize));
  Handled().Add(s);
  return 0;
}

// Files below the log root whose name matches pattern ("*" allowed), in
// the dated folders.
inline std::vector<std::string> LogFiles(const std::string& pattern) {
  std::vector<std::string> out;
  for (const char* depth : {"/*/", "/*/*/"}) {
    glob_t found;
    const std::string p = tarvo_test::RootPath("/var/log/tarvo2.1") + depth + pattern;
    if (glob(p.c_str(), 0, nullptr, &found) == 0) {
      for (size_t i = 0; i < found.gl_pathc; ++i) out.push_back(found.gl_pathv[i]);
      globfree(&found);
    }
  }
  return out;
}

// The connection log and traces of the client library in process pid.
inline std::string ClientLog(pid_t pid = getpid()) {
  std::string out;
  for (const std::string& f : LogFiles("q9r-c.*." + std::to_string(pid) + ".log")) out += tarvo_test::ReadFile(f);
  return out;
}

inline size_t Count(const std::string& text, const std::string& part) {
  size_t n = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

// Waits until the client's log holds text past offset from.
inline bool WaitClientLog(const std::string& text, size_t from = 0, int ms = 20000, pid_t pid = getpid()) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  for (;;) {
    const std::string log = ClientLog(pid);
    if (log.size() > from && log.find(text, from) != std::string::npos) return true;
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

inline int SendCommand(int device, int object, int code, void* params = nullptr) {
  Q9R_COMMAND c = {object, code, params};
  return q9rSendCommand(device, &c);
}

}  // namespace client_test
