// Emulated boards reached through the driver's direct port, without
// sockets: every board of the configuration by its node path, and the
// emulator's log lines.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "PciApi.h"
#include "ZDriverPort.h"
#include "ZEmuConfig.h"
#include "ZEmuCore.h"

// Runs an emulator core inside the test process and registers itself as the driver port's direct
// target. Requests arrive through Serves and Exchange, which turn a node path into a board index
// and hand the bytes to the core. Tests can also steer the core directly and read back the log
// lines it emitted.
class DirectEmulator : public ZDriverPort::Direct {
 public:
  explicit DirectEmulator(const std::string& text) {
    std::string error;
    zemu::Config config;
    // EXPECT, since ASSERT cannot return from a constructor; after a parse error Open still runs
    // with whatever config holds.
    EXPECT_TRUE(zemu::ParseConfig(text, &config, &error)) << error;
    Open(config);
  }
  explicit DirectEmulator(const zemu::Config& config) { Open(config); }
  ~DirectEmulator() override {
    // Runs before the members are destroyed, so the port no longer points here when mCore goes.
    ZPlxAPI::Reset();
    ZDriverPort::SetDirect(nullptr);
  }
  // The port and the log callback both hold this object's address, which a copy would not take
  // over.
  DirectEmulator(const DirectEmulator&) = delete;
  DirectEmulator& operator=(const DirectEmulator&) = delete;

  bool Serves(const std::string& path) override { return BoardOf(path) >= 0; }
  std::vector<uint8_t> Exchange(const std::string& path, const std::vector<uint8_t>& request) override {
    return mCore->HandleMessage(BoardOf(path), request.data(), request.size());
  }
  // The board index of a node path, or -1.
  int BoardOf(const std::string& path) const {
    // Linear search; if two boards gave the same path, the lower index would win.
    for (int i = 0; i < mCore->BoardCount(); ++i)
      if (path == zemu::NodePath(mCore->BoardAt(i).family, mCore->BoardAt(i).node)) return i;
    return -1;
  }
  zemu::Core& Core() { return *mCore; }
  std::string Control(const std::string& line) { return mCore->Control(line); }
  void Mailbox(const std::function<void(zemu::MailboxEngine&)>& fn, int board = 0) { mCore->WithMailbox(board, fn); }

  std::vector<std::string> Log() {
    std::lock_guard<std::mutex> l(mLogMutex);
    return mLog;
  }
  // Log lines containing part (and also).
  std::vector<std::string> Lines(const std::string& part, const std::string& also = "") {
    std::vector<std::string> out;
    // Log() returns a copy, so the mutex is not held while searching.
    for (const std::string& line : Log())
      if (line.find(part) != std::string::npos && line.find(also) != std::string::npos) out.push_back(line);
    return out;
  }

 private:
  void Open(const zemu::Config& config) {
    mCore.reset(new zemu::Core(config));
    mCore->SetLog([this](const std::string& line) {
      std::lock_guard<std::mutex> l(mLogMutex);
      mLog.push_back(line);
    });
    ZPlxAPI::Reset();
    // Comes last because Serves and Exchange dereference mCore, and the log callback should
    // already be in place for the first request.
    ZDriverPort::SetDirect(this);
  }

  std::unique_ptr<zemu::Core> mCore;
  std::mutex mLogMutex;
  std::vector<std::string> mLog;
};
