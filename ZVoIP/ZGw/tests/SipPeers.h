// Real SIP peers of the gateway on loopback: baresip as a phone (headless,
// driven through its console module's UDP port, its microphone a tone file
// and its speaker recorded) and kamailio as a stateful record-routing
// proxy. Each is started by its constructor with configuration written
// into a folder of the test root and stopped by its destructor; their
// output goes to a file of that folder.
#pragma once

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <math.h>
#include <poll.h>
#include <signal.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "RtpTestNet.h"
#include "SippRun.h"
#include "TestSupport.h"

extern char** environ;

namespace gw_test {

// A program found in PATH (or /usr/sbin), "" when none.
inline std::string FindProgram(const std::string& name) {
  std::string path = getenv("PATH") ? getenv("PATH") : "/usr/bin:/bin";
  path += ":/usr/sbin:/sbin";
  for (size_t at = 0; at <= path.size();) {
    size_t end = path.find(':', at);
    if (end == std::string::npos) end = path.size();
    const std::string candidate = path.substr(at, end - at) + "/" + name;
    if (access(candidate.c_str(), X_OK) == 0) return candidate;
    at = end + 1;
  }
  return "";
}

// A program in a process group of its own, standard output and error into
// a file, HOME set; the destructor ends the group (SIGTERM, then SIGKILL
// after 10 s).
class PeerProcess {
 public:
  PeerProcess(const std::vector<std::string>& argv, const std::string& home, const std::string& output) {
    // Everything the child needs is built before the fork: the test
    // process has threads.
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e)
      if (strncmp(*e, "HOME=", 5) != 0) env.push_back(*e);
    env.push_back("HOME=" + home);
    std::vector<char*> args, envp;
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    for (const std::string& e : env) envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);
    const int out = open(output.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    const int in = open("/dev/null", O_RDONLY | O_CLOEXEC);
    mPid = fork();
    if (mPid == 0) {
      setpgid(0, 0);
      dup2(in, 0);
      dup2(out, 1);
      dup2(out, 2);
      if (chdir(home.c_str()) != 0) _exit(126);
      execve(args[0], args.data(), envp.data());
      _exit(127);
    }
    if (mPid > 0) setpgid(mPid, mPid);
    if (out >= 0) close(out);
    if (in >= 0) close(in);
  }
  ~PeerProcess() { Stop(); }
  PeerProcess(const PeerProcess&) = delete;
  PeerProcess& operator=(const PeerProcess&) = delete;

  bool Running() {
    if (mPid <= 0) return false;
    int status;
    if (waitpid(mPid, &status, WNOHANG) == 0) return true;
    mPid = -1;
    return false;
  }
  void Stop() {
    if (mPid <= 0) return;
    kill(-mPid, SIGTERM);
    for (int waited = 0; Running() && waited < 10000; waited += 10) poll(nullptr, 0, 10);
    kill(-mPid, SIGKILL);  // what is left of the group
    if (mPid > 0) waitpid(mPid, nullptr, 0);
    mPid = -1;
  }

 private:
  pid_t mPid = -1;
};

// Waits (at most ms) until the file holds text after its first `from`
// bytes.
inline bool WaitForFileText(const std::string& path, const std::string& text, size_t from = 0, int ms = 60000) {
  for (int waited = 0;; waited += 10) {
    const std::string all = tarvo_test::FileExists(path) ? tarvo_test::ReadFile(path) : std::string();
    if (all.size() > from && all.find(text, from) != std::string::npos) return true;
    if (waited >= ms) return false;
    poll(nullptr, 0, 10);
  }
}

// What a phone's speaker plays: ALSA's "file" PCM writes it into a FIFO
// that a thread reads at 16000 bytes (8000 samples) a second, so that the
// player (whose "null" slave has no clock) runs in real time.
class SpeakerRecording {
 public:
  explicit SpeakerRecording(const std::string& path) : mPath(path) {
    unlink(path.c_str());
    if (mkfifo(path.c_str(), 0600) != 0) return;
    // Read and write: never an end of file between two calls.
    mFd = open(path.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
    if (mFd < 0) return;
    fcntl(mFd, F_SETPIPE_SZ, 4096);  // about 128 ms ahead at most
    mThread = std::thread([this] { Run(); });
  }
  ~SpeakerRecording() {
    mStop = true;
    if (mThread.joinable()) mThread.join();
    if (mFd >= 0) close(mFd);
    unlink(mPath.c_str());
  }
  SpeakerRecording(const SpeakerRecording&) = delete;
  SpeakerRecording& operator=(const SpeakerRecording&) = delete;

  // The samples played since the last call.
  std::vector<int16_t> Take() {
    std::lock_guard<std::mutex> l(mMutex);
    std::vector<int16_t> out;
    out.swap(mSamples);
    return out;
  }

 private:
  void Run() {
    const auto start = std::chrono::steady_clock::now();
    rtp_test::Pacer pacer(20);
    long taken = 0;
    std::vector<uint8_t> bytes;
    while (!mStop) {
      pacer.Next();
      const long due =
          std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count() * 16;
      char b[4096];
      for (long want = due - taken; want > 0;) {
        const ssize_t n = read(mFd, b, (size_t)std::min<long>(want, sizeof b));
        if (n <= 0) break;
        bytes.insert(bytes.end(), b, b + n);
        want -= n;
      }
      taken = due;
      std::lock_guard<std::mutex> l(mMutex);
      size_t i = 0;
      for (; i + 1 < bytes.size(); i += 2) mSamples.push_back((int16_t)(bytes[i] | (bytes[i + 1] << 8)));
      bytes.erase(bytes.begin(), bytes.begin() + (long)i);
    }
  }

  std::string mPath;
  int mFd = -1;
  std::atomic<bool> mStop{false};
  std::thread mThread;
  std::mutex mMutex;
  std::vector<int16_t> mSamples;
};

// kamailio on address:5060 as a stateful record-routing proxy: REGISTERs
// kept in memory, requests for its own domain to the registered phones and
// any other user of its domain to gateway:5060, in-dialog requests by
// their Route headers only ("404 Not here" without one, as its stock
// configuration).
class Kamailio {
 public:
  Kamailio(const std::string& address, const std::string& gateway) : mDir(rtp_test::TmpPath("kamailio-" + address)) {
    tarvo_test::MakeDirectory(mDir.c_str());
    const std::string cfg = mDir + "/kamailio.cfg";
    tarvo_test::WriteFile(cfg, "#!KAMAILIO\n"
                               "debug=2\nlog_stderror=yes\nchildren=2\nauto_aliases=no\n"
                               "listen=udp:" + address + ":5060\n"
                               "loadmodule \"tm.so\"\nloadmodule \"sl.so\"\nloadmodule \"rr.so\"\n"
                               "loadmodule \"pv.so\"\nloadmodule \"maxfwd.so\"\nloadmodule \"textops.so\"\n"
                               "loadmodule \"siputils.so\"\nloadmodule \"usrloc.so\"\nloadmodule \"registrar.so\"\n"
                               "loadmodule \"xlog.so\"\n"
                               "request_route {\n"
                               "  xlog(\"L_INFO\", \"request $rm $ru from $si:$sp\\n\");\n"
                               "  if (!mf_process_maxfwd_header(\"10\")) { sl_send_reply(\"483\", \"Too Many Hops\"); exit; }\n"
                               "  if (has_totag()) {\n"
                               "    if (loose_route()) { route(RELAY); }\n"
                               "    if (is_method(\"ACK\")) { if (t_check_trans()) { route(RELAY); } exit; }\n"
                               "    sl_send_reply(\"404\", \"Not here\");\n"
                               "    exit;\n"
                               "  }\n"
                               "  if (is_method(\"CANCEL\")) { if (t_check_trans()) { route(RELAY); } exit; }\n"
                               "  if (is_method(\"REGISTER\")) { save(\"location\"); exit; }\n"
                               "  t_check_trans();\n"
                               "  remove_hf(\"Route\");\n"
                               "  if (is_method(\"INVITE|SUBSCRIBE\")) { record_route(); }\n"
                               "  if (uri == myself && !lookup(\"location\")) { $rd = \"" + gateway + "\"; $rp = 5060; }\n"
                               "  route(RELAY);\n"
                               "}\n"
                               "route[RELAY] { if (!t_relay()) { sl_reply_error(); } exit; }\n");
    const std::string program = FindProgram("kamailio");
    if (program.empty()) return;
    mProcess.reset(new PeerProcess({program, "-DD", "-E", "-f", cfg}, mDir, LogPath()));
    mAddress = address;
  }
  // The socket bound (requests wait in it until its workers read them).
  bool Ready(int ms = 60000) { return mProcess && WaitForSocket(mAddress.c_str(), 5060, ms); }
  std::string LogPath() const { return mDir + "/kamailio.log"; }
  std::string Log() const { return tarvo_test::FileExists(LogPath()) ? tarvo_test::ReadFile(LogPath()) : ""; }

 private:
  std::string mDir, mAddress;
  std::unique_ptr<PeerProcess> mProcess;
};

// baresip as user@domain, registered at the domain (the proxy), SIP on
// 127.0.0.1:sipPort, its console on UDP 127.0.0.1:sipPort + 500, RTP
// within 20000 + 10 × (sipPort - 5000) and the 98 ports above; PCMU and
// PCMA; incoming calls answered at once. Its microphone plays a sine of
// toneHz (-10 dBFS) from the start of each call (for 400 s: the end of the
// file ends the call); its speaker is recorded (Speaker).
class Baresip {
 public:
  Baresip(const std::string& user, const std::string& domain, int sipPort, int toneHz)
      : mDir(rtp_test::TmpPath("baresip-" + user)), mConsPort(sipPort + 500) {
    tarvo_test::MakeDirectory(mDir.c_str());
    const int rtp = 20000 + 10 * (sipPort - 5000);
    tarvo_test::WriteFile(mDir + "/config",
                          "poll_method epoll\n"
                          "sip_listen 127.0.0.1:" + std::to_string(sipPort) + "\n"
                          "net_interface 127.0.0.1\n"
                          "rtp_ports " + std::to_string(rtp) + "-" + std::to_string(rtp + 98) + "\n"
                          "call_local_timeout 120\n"
                          // Its default receive buffer (20-160 ms) underruns every
                          // 240 ms with 24 ms packets.
                          "audio_buffer 40-400\n"
                          "audio_player alsa,speaker\n"
                          "audio_source aufile," + mDir + "/tone.wav\n"
                          "audio_alert alsa,null\n"
                          "auplay_srate 8000\nausrc_srate 8000\nauplay_channels 1\nausrc_channels 1\n"
                          "module_path /usr/lib/baresip/modules\n"
                          "module cons.so\nmodule g711.so\nmodule aufile.so\nmodule alsa.so\n"
                          "module_app account.so\nmodule_app menu.so\n"
                          "cons_listen 127.0.0.1:" + std::to_string(mConsPort) + "\n");
    tarvo_test::WriteFile(mDir + "/accounts",
                          "<sip:" + user + "@" + domain + ">;regint=600;answermode=auto\n");
    // The speaker: raw samples into the FIFO, no clock of its own.
    tarvo_test::WriteFile(mDir + "/.asoundrc", "pcm.speaker {\n  type file\n  slave.pcm \"null\"\n  file \"" + mDir +
                                                   "/speaker.fifo\"\n  format \"raw\"\n}\n");
    mSpeaker.reset(new SpeakerRecording(mDir + "/speaker.fifo"));
    rtp_test::Shell("sox -n -r 8000 -c 1 -b 16 " + mDir + "/tone.wav synth 400 sine " + std::to_string(toneHz) +
                    " vol 0.316 2>&1");
    const std::string program = FindProgram("baresip");
    if (program.empty()) return;
    mProcess.reset(new PeerProcess({program, "-f", mDir}, mDir, OutputPath()));
  }
  ~Baresip() {
    mProcess.reset();
    mSpeaker.reset();
  }

  // Started and registered at its domain.
  bool Ready(int ms = 60000) {
    return mProcess && WaitForFileText(OutputPath(), "baresip is ready.", 0, ms) &&
           WaitForFileText(OutputPath(), " 200 OK ", 0, ms);
  }
  // Keys to its console, a command line as "/dial sip:2000@127.0.0.3\n".
  void Keys(const std::string& keys) { mConsole.SendTo(keys, mConsPort); }
  // Its output so far; its size as a mark for WaitFor.
  std::string Output() const { return tarvo_test::FileExists(OutputPath()) ? tarvo_test::ReadFile(OutputPath()) : ""; }
  size_t Mark() const { return Output().size(); }
  bool WaitFor(const std::string& text, size_t mark, int ms = 60000) const {
    return WaitForFileText(OutputPath(), text, mark, ms);
  }
  SpeakerRecording& Speaker() { return *mSpeaker; }

 private:
  std::string OutputPath() const { return mDir + "/baresip.out"; }

  std::string mDir;
  int mConsPort;
  rtp_test::Peer mConsole;
  std::unique_ptr<SpeakerRecording> mSpeaker;
  std::unique_ptr<PeerProcess> mProcess;
};

// Relative power of f in windows of n linear samples at 8000 Hz (1 for a
// pure tone at f, when n holds whole periods).
inline std::vector<double> TonePowers(const std::vector<int16_t>& samples, double f, size_t n) {
  std::vector<double> out;
  const double k = 2 * cos(2 * M_PI * f / 8000.0);
  for (size_t at = 0; at + n <= samples.size(); at += n) {
    double s1 = 0, s2 = 0, energy = 0;
    for (size_t i = at; i < at + n; ++i) {
      const double x = samples[i];
      energy += x * x;
      const double s = x + k * s1 - s2;
      s2 = s1;
      s1 = s;
    }
    out.push_back(energy > 0 ? (s1 * s1 + s2 * s2 - k * s1 * s2) / (energy * n / 2) : 0);
  }
  return out;
}

}  // namespace gw_test
