// sipp as the far SIP end of the gateway at 127.0.0.1:5060: a scenario of
// the scenarios directory run from a local address and port, its exit status (with
// its error file on failure).
#pragma once

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <stdio.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "RtpTestNet.h"
#include "TestSupport.h"

namespace gw_test {

inline std::string Scenario(const char* name) {
  return tarvo_test::SourcePath(std::string("ZVoIP/ZGw/tests/scenarios/") + name);
}

inline std::unique_ptr<rtp_test::Process> StartSipp(const std::string& scenario, const char* local, int port,
                                                    int calls = 1, const std::string& extra = "") {
  return std::unique_ptr<rtp_test::Process>(new rtp_test::Process(
      "sipp -sf " + scenario + " 127.0.0.1:5060 -i " + local + " -p " + std::to_string(port) + extra + " -m " +
      std::to_string(calls) + " -nostdin -timeout 60 -timeout_error -trace_err -error_file " +
      rtp_test::TmpPath("sipp.err") + " >/dev/null 2>&1"));
}

// True once a socket is bound to address:port (sipp started), false after ms.
inline bool WaitForSocket(const char* address, int port, int ms = 60000) {
  in_addr a = {};
  if (inet_pton(AF_INET, address, &a) != 1) return false;
  char key[32];
  snprintf(key, sizeof key, " %08X:%04X ", (unsigned)a.s_addr, port);
  for (int waited = 0; waited < ms; waited += 10) {
    if (tarvo_test::ReadFile("/proc/net/udp").find(key) != std::string::npos) return true;
    poll(nullptr, 0, 10);
  }
  return false;
}

// sipp as a far end that waits for the gateway's request: running once its
// socket is bound.
inline std::unique_ptr<rtp_test::Process> StartListeningSipp(const std::string& scenario, const char* local,
                                                             int port, int calls = 1,
                                                             const std::string& extra = "") {
  std::unique_ptr<rtp_test::Process> sipp = StartSipp(scenario, local, port, calls, extra);
  EXPECT_TRUE(WaitForSocket(local, port)) << scenario;
  return sipp;
}

inline int SippStatus(rtp_test::Process& sipp) {
  const int status = sipp.Wait(90000);
  if (status != 0) ADD_FAILURE() << tarvo_test::ReadFile(rtp_test::TmpPath("sipp.err"));
  return status;
}

inline int RunSipp(const std::string& scenario, const char* local, int port, int calls = 1,
                   const std::string& extra = "") {
  return SippStatus(*StartSipp(scenario, local, port, calls, extra));
}

// A scenario file with each key of the pairs replaced by its value,
// written into the test root under name; its path.
inline std::string FilledScenario(const char* source, const std::string& name,
                                  const std::vector<std::pair<std::string, std::string>>& values) {
  std::string text = tarvo_test::ReadFile(Scenario(source));
  for (const auto& kv : values)
    for (size_t at; (at = text.find(kv.first)) != std::string::npos;) text.replace(at, kv.first.size(), kv.second);
  const std::string path = rtp_test::TmpPath(name);
  tarvo_test::WriteFile(path, text);
  return path;
}

// How often what occurs in text.
inline int Occurrences(const std::string& text, const std::string& what) {
  int n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

}  // namespace gw_test
