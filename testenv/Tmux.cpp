/*
 * Runs a program in a detached tmux session and drives it from outside. The constructor writes a
 * shell script and a tmux configuration into a directory of its own and starts the session from
 * them. Each later command goes through Tmux(), which runs a client that finds the same server
 * through TMUX_TMPDIR. The screen is polled with capture-pane, while the exit status and
 * redirected output are read from files the script leaves in mDir.
 */
#include "Tmux.h"

#include <errno.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <stdexcept>
#include <thread>

#include "TestSupport.h"

namespace tarvo_test {

namespace {

std::string Quote(const std::string& word) {
  std::string out = "'";
  // A single quote cannot be escaped inside single quotes, so it closes them, adds an escaped
  // quote and opens them again: it's becomes 'it'\''s'.
  for (char c : word) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

// Polls done until it holds or ms have passed.
template <typename F>
bool Until(F done, int ms) {
  auto limit = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  for (;;) {
    // Tested before the clock, so done runs at least once even with ms 0.
    if (done()) return true;
    if (std::chrono::steady_clock::now() > limit) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

}  // namespace

TmuxPane::TmuxPane(const std::vector<std::string>& argv) : TmuxPane(argv, Options()) {}

TmuxPane::TmuxPane(const std::vector<std::string>& argv, const Options& options) {
  static std::atomic<int> serial(0);
  // The pid separates programs that share a root, the serial number the panes within one program.
  mDir = RootPath("/tmux." + std::to_string(getpid()) + "." + std::to_string(serial++));
  // LC_ALL would override LANG, so it is unset. The settings in options.env follow and may set it
  // again.
  std::string script = "#!/bin/sh\nexport LANG=" + Quote(options.lang) + "\nunset LC_ALL LANGUAGE\n";
  for (const std::string& e : options.env) {
    // Splits at the first '=': "A=b=c" exports A as "b=c", and an entry without '=' is exported
    // empty.
    const size_t eq = e.find('=');
    script += "export " + e.substr(0, eq) + "=" + Quote(eq == std::string::npos ? "" : e.substr(eq + 1)) + "\n";
  }
  for (const std::string& a : argv) script += Quote(a) + " ";
  script += "2>" + Quote(mDir + "/stderr");
  if (options.stdoutToFile) script += " >" + Quote(mDir + "/stdout");
  // The status is written under another name and then renamed, because WaitExit() takes the file's
  // existence as the end; a file seen before its text was in would read as status 0.
  script += "\necho $? >" + Quote(mDir + "/status.new") + " && mv " + Quote(mDir + "/status.new") + " " +
            Quote(mDir + "/status") + "\n";
  WriteFile(mDir + "/run.sh", script);
  // The whole window is the pane: no status line.
  WriteFile(mDir + "/tmux.conf", "set -g remain-on-exit on\nset -g status off\n");
  Tmux({"-f", mDir + "/tmux.conf", "new-session", "-d", "-s", "kit", "-x", std::to_string(options.width), "-y",
        std::to_string(options.height), "sh " + Quote(mDir + "/run.sh")});
}

TmuxPane::~TmuxPane() { Tmux({"kill-server"}); }

std::string TmuxPane::Tmux(const std::vector<std::string>& args) const {
  int out[2];
  if (pipe(out) != 0) throw std::runtime_error("pipe");
  const pid_t pid = fork();
  if (pid < 0) throw std::runtime_error("fork");
  if (pid == 0) {
    dup2(out[1], 1);
    close(out[0]);
    close(out[1]);
    // Set in the child only, leaving the test's own environment alone. TMUX is removed because a
    // test started inside tmux would otherwise reach that outer server.
    setenv("TMUX_TMPDIR", mDir.c_str(), 1);
    unsetenv("TMUX");
    std::vector<char*> v{const_cast<char*>("tmux")};
    for (const std::string& a : args) v.push_back(const_cast<char*>(a.c_str()));
    v.push_back(nullptr);
    execvp("tmux", v.data());
    _exit(127);
  }
  close(out[1]);
  std::string text;
  char buffer[4096];
  ssize_t n;
  // Reads to the end before waitpid, since a client blocked on a full pipe would never exit.
  while ((n = read(out[0], buffer, sizeof buffer)) != 0) {
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) break;
    text.append(buffer, static_cast<size_t>(n));
  }
  close(out[0]);
  while (waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
  }
  return text;
}

std::string TmuxPane::Screen() const { return Tmux({"capture-pane", "-p", "-t", "kit"}); }

bool TmuxPane::WaitFor(const std::string& text, int ms) const {
  return WaitScreen([&](const std::string& screen) { return screen.find(text) != std::string::npos; }, ms);
}

bool TmuxPane::WaitScreen(const std::function<bool(const std::string&)>& done, int ms) const {
  return Until([&] { return done(Screen()); }, ms);
}

bool TmuxPane::Answer(const std::string& text, const std::vector<std::string>& keys, int ms) const {
  if (!WaitFor(text, ms)) return false;
  Keys(keys);
  return true;
}

void TmuxPane::Keys(const std::vector<std::string>& keys) const {
  std::vector<std::string> args{"send-keys", "-t", "kit"};
  args.insert(args.end(), keys.begin(), keys.end());
  Tmux(args);
}

// With -l the text goes in as characters; without it "Enter" would press the key.
void TmuxPane::Type(const std::string& text) const { Tmux({"send-keys", "-t", "kit", "-l", text}); }

bool TmuxPane::WaitExit(int ms) const {
  return Until([&] { return FileExists(mDir + "/status"); }, ms);
}

int TmuxPane::Status() const {
  if (!FileExists(mDir + "/status")) return -1;
  return atoi(ReadFile(mDir + "/status").c_str());
}

std::string TmuxPane::Stderr() const {
  return FileExists(mDir + "/stderr") ? ReadFile(mDir + "/stderr") : std::string();
}

std::string TmuxPane::Stdout() const {
  return FileExists(mDir + "/stdout") ? ReadFile(mDir + "/stdout") : std::string();
}

}  // namespace tarvo_test
