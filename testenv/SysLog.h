// The system log of a test's root: a datagram socket bound at
// $TARVO_ROOT/dev/log, every message kept in arrival order.
#pragma once

#include <gtest/gtest.h>
#include <stdio.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "TestSupport.h"

namespace tarvo_test {

class SysLog {
 public:
  SysLog() {
    mFd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un a = {};
    a.sun_family = AF_UNIX;
    snprintf(a.sun_path, sizeof a.sun_path, "%s", tarvo_test::RootPath("/dev/log").c_str());
    unlink(a.sun_path);
    EXPECT_EQ(0, bind(mFd, reinterpret_cast<sockaddr*>(&a), sizeof a));
    mReader = std::thread([this] { Read(); });
  }
  ~SysLog() {
    shutdown(mFd, SHUT_RDWR);
    mReader.join();
    close(mFd);
  }
  // Lines so far, each "<priority>date tag: message".
  std::vector<std::string> Lines() {
    std::lock_guard<std::mutex> l(mLock);
    return mLines;
  }
  size_t Mark() { return Lines().size(); }
  // The messages (after "]: ") from line from on.
  std::vector<std::string> Messages(size_t from = 0) {
    std::vector<std::string> out;
    std::vector<std::string> lines = Lines();
    for (size_t i = from; i < lines.size(); ++i) {
      const size_t at = lines[i].find("]: ");
      out.push_back(at == std::string::npos ? lines[i] : lines[i].substr(at + 3));
    }
    return out;
  }
  // Waits for a line containing text from line from on; its index or -1.
  int Wait(const std::string& text, size_t from = 0, int ms = 60000) {
    std::unique_lock<std::mutex> l(mLock);
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    for (;;) {
      for (size_t i = from; i < mLines.size(); ++i)
        if (mLines[i].find(text) != std::string::npos) return static_cast<int>(i);
      if (mChanged.wait_until(l, until) == std::cv_status::timeout) return -1;
    }
  }

 private:
  void Read() {
    char b[4096];
    for (;;) {
      const ssize_t n = recv(mFd, b, sizeof b, 0);
      if (n <= 0) return;
      std::lock_guard<std::mutex> l(mLock);
      mLines.emplace_back(b, static_cast<size_t>(n));
      mChanged.notify_all();
    }
  }

  int mFd;
  std::thread mReader;
  std::mutex mLock;
  std::condition_variable mChanged;
  std::vector<std::string> mLines;
};

}  // namespace tarvo_test
