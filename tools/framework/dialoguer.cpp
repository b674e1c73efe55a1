/*
 * Runs the external program for one box at a time and collects its exit status and answer. The
 * dialog method builds the command line, starts the child and keeps its process id and the
 * parent's two pipe ends; wait then turns the exit status into a result, and read_result fetches
 * the answer. Showing another box or destroying the window goes through release, which never
 * blocks: children still running join a list shared by all windows and are reaped at a later
 * release.
 */
#include "dialoguer.h"

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>

#include "Format.h"

namespace dialoguer {

namespace {

// Children of windows that went away before their child ended (an
// information box, a gauge just closed); reaped without blocking.
std::vector<pid_t>& Unreaped() {
  static std::vector<pid_t> pids;
  return pids;
}

void ReapEnded() {
  std::vector<pid_t>& pids = Unreaped();
  // Zero means still running and keeps the entry; a reaped child or a failed waitpid drops it.
  pids.erase(std::remove_if(pids.begin(), pids.end(), [](pid_t pid) { return waitpid(pid, nullptr, WNOHANG) != 0; }),
             pids.end());
}

std::string Number(unsigned value) { return (Format("%d") % static_cast<int>(value)).str(); }

// Makes fd the descriptor target of the child, open across exec.
void Place(int fd, int target) {
  // With equal descriptors dup2 would do nothing and leave close-on-exec set, so the flag is
  // cleared by hand; otherwise the copy made by dup2 starts without it.
  if (fd == target)
    fcntl(fd, F_SETFD, 0);
  else
    dup2(fd, target);
}

}  // namespace

window::window(const std::string& title, const std::string& backtitle, unsigned width, unsigned height)
    : mTitle(title), mBacktitle(backtitle), mWidth(width), mHeight(height) {}

window::~window() { release(); }

void window::release() {
  if (mInput >= 0) close(mInput);
  if (mResult >= 0) close(mResult);
  mInput = mResult = -1;
  // A child already waited for is skipped, since its process id may by now belong to another
  // process.
  if (mChild > 0 && !mWaited && waitpid(mChild, nullptr, WNOHANG) == 0) Unreaped().push_back(mChild);
  mChild = -1;
  mWaited = false;
  mEnd = result_none;
  ReapEnded();
}

void window::label(button_type button, const std::string& text) {
  const unsigned slot = static_cast<unsigned>(button);
  // The unsigned conversion turns a negative button into a large number, so it also lands in slot
  // 4 and the index stays within the array.
  mLabels[slot <= 3 ? slot : 4] = text;
}

bool window::dialog(const std::string& option, const std::string& text, const std::vector<std::string>& arguments) {
  return dialog(option, text, std::vector<std::string>(), arguments);
}

bool window::dialog(const std::string& option, const std::string& text, const std::vector<std::string>& leading,
                    const std::vector<std::string>& arguments) {
  // Everything is built before the child exists: it shares the parent's
  // memory until it runs the program (vfork), so it only switches
  // descriptors and the SIGPIPE disposition, then runs the program or ends.
  std::vector<std::string> words{"dialog"};
  words.insert(words.end(), leading.begin(), leading.end());
  const std::string& ok = mLabels[button_ok];
  const std::string& cancel = mLabels[button_cancel];
  const std::string& help = mLabels[button_help];
  const std::string& extra = mLabels[button_extra];
  const std::string& exit = mLabels[button_exit];
  if (!extra.empty()) words.insert(words.end(), {"--extra-button", "--extra-label", extra});
  if (!help.empty()) words.insert(words.end(), {"--help-button", "--help-label", help});
  // Both spellings are passed so that the label applies to yes/no boxes as well as to those with
  // OK and Cancel.
  if (!cancel.empty()) words.insert(words.end(), {"--no-label", cancel, "--cancel-label", cancel});
  if (!ok.empty()) words.insert(words.end(), {"--yes-label", ok, "--ok-label", ok});
  if (!exit.empty()) words.insert(words.end(), {"--exit-label", exit});
  words.insert(words.end(), {"--title", mTitle, "--backtitle", mBacktitle});
  words.insert(words.end(), {option, text, Number(mHeight), Number(mWidth)});
  words.insert(words.end(), arguments.begin(), arguments.end());
  std::vector<char*> argv;
  // These pointers lead into words, which must not grow or change from here until the program has
  // been started.
  for (std::string& w : words) argv.push_back(&w[0]);
  argv.push_back(nullptr);

  int input[2], result[2];
  // Close-on-exec keeps the parent's ends out of the child; holding the write end of its own
  // input, it would never see end of file.
  if (pipe2(input, O_CLOEXEC) != 0) return false;
  if (pipe2(result, O_CLOEXEC) != 0) {
    close(input[0]);
    close(input[1]);
    return false;
  }
  const pid_t pid = vfork();
  if (pid < 0) {
    for (int fd : {input[0], input[1], result[0], result[1]}) close(fd);
    return false;
  }
  if (pid == 0) {
    Place(input[0], 0);
    Place(result[1], 2);
    // The tool may ignore SIGPIPE; dialog gets the default back.
    signal(SIGPIPE, SIG_DFL);
    execvp("dialog", argv.data());
    // This is reached only when execvp fails. The parent still gets true from this method and
    // learns of the failure from wait, which maps 123 to result_missing.
    _exit(123);
  }
  close(input[0]);
  // While the parent held this write end, reading the result pipe could never reach end of file.
  close(result[1]);
  // The previous box is let go only once the new child exists, so a failure above leaves its pipes
  // and state intact.
  release();
  mInput = input[1];
  mResult = result[0];
  mChild = pid;
  return true;
}

result_type window::wait() {
  if (mChild <= 0) return result_none;
  // A child can be reaped only once, so later calls answer from the stored result.
  if (mWaited) return mEnd;
  int status = 0;
  pid_t got;
  do {
    got = waitpid(mChild, &status, 0);
  } while (got < 0 && errno == EINTR);
  mWaited = true;
  if (got != mChild || WIFSIGNALED(status) || !WIFEXITED(status)) return mEnd = result_error;
  switch (WEXITSTATUS(status)) {
    case 0:
      return mEnd = result_ok;
    case 1:
      return mEnd = result_cancel;
    case 2:
      return mEnd = result_help;
    case 3:
      return mEnd = result_extra;
    case 123:
      return mEnd = result_missing;
    default:
      return mEnd = result_error;
  }
}

std::string window::read_result(size_t size) const {
  if (mResult < 0) return std::string();
  std::string buffer(size, '\0');
  ssize_t n;
  do {
    // Blocks while the child runs without having written; after its end the pipe still holds what
    // it wrote. Bytes read here are gone for a second call.
    n = read(mResult, &buffer[0], size);
  } while (n < 0 && errno == EINTR);
  if (n <= 0) return std::string();
  buffer.resize(static_cast<size_t>(n));
  return buffer.substr(0, buffer.find('\0'));
}

}  // namespace dialoguer
