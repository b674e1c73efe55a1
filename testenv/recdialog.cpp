// A recording `dialog` for the tools' tests, put first on PATH. Each run
// takes the next call number k in $TARVO_DIALOG_DIR (default
// $TARVO_ROOT/recdialog), writes its argument vector to "call.<k>" (one
// escaped argument per line, KitText.h), copies its standard input to
// "input.<k>" for a gauge, then answers with line k of "answers" (the last
// line when there are fewer; status 0 without the file): "STATUS [REPLY]"
// exits with STATUS after writing the unescaped REPLY to standard error,
// "signal N" ends by signal N.
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <fstream>
#include <string>
#include <vector>

#include "KitText.h"

namespace {

std::string Directory() {
  if (const char* dir = getenv("TARVO_DIALOG_DIR")) return dir;
  const char* root = getenv("TARVO_ROOT");
  return std::string(root ? root : "") + "/recdialog";
}

// Takes the first free call number by creating its slot file, starting
// from the number the last run left in "next".
bool TakeCall(const std::string& dir, int* k) {
  std::ifstream next(dir + "/next");
  if (!(next >> *k) || *k < 0) *k = 0;
  for (;; ++*k) {
    const std::string path = dir + "/slot." + std::to_string(*k);
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd >= 0) {
      close(fd);
      break;
    }
    if (errno != EEXIST) return false;
  }
  const std::string hint = dir + "/next." + std::to_string(getpid());
  std::ofstream(hint) << *k + 1 << "\n";
  rename(hint.c_str(), (dir + "/next").c_str());
  return true;
}

void WriteAll(int fd, const std::string& bytes) {
  size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    done += static_cast<size_t>(n);
  }
}

}  // namespace

int main(int argc, char** argv) {
  const std::string dir = Directory();
  int k = 0;
  if (!TakeCall(dir, &k)) {
    fprintf(stderr, "recording dialog: cannot write in %s: %s\n", dir.c_str(), strerror(errno));
    return 254;
  }
  std::string record;
  bool gauge = false;
  for (int i = 0; i < argc; ++i) {
    record += tarvo_test::Escape(argv[i]) + "\n";
    gauge = gauge || strcmp(argv[i], "--gauge") == 0;
  }
  // Written whole under another name, then renamed: a reader never sees
  // part of it.
  const std::string call = dir + "/call." + std::to_string(k);
  const int fd = open((call + ".new").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd >= 0) {
    WriteAll(fd, record);
    close(fd);
  }
  rename((call + ".new").c_str(), call.c_str());

  if (gauge) {
    const int in = open((dir + "/input." + std::to_string(k)).c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    char buffer[4096];
    ssize_t n;
    while ((n = read(0, buffer, sizeof buffer)) != 0) {
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) break;
      if (in >= 0) WriteAll(in, std::string(buffer, static_cast<size_t>(n)));
    }
    if (in >= 0) close(in);
  }

  std::vector<std::string> answers;
  std::ifstream file(dir + "/answers");
  for (std::string line; std::getline(file, line);) answers.push_back(line);
  if (answers.empty()) return 0;
  const std::string& answer = answers[static_cast<size_t>(k) < answers.size() ? k : answers.size() - 1];
  if (answer.compare(0, 7, "signal ") == 0) {
    const int sig = atoi(answer.c_str() + 7);
    signal(sig, SIG_DFL);
    raise(sig);
    return 253;
  }
  const size_t blank = answer.find(' ');
  if (blank != std::string::npos) WriteAll(2, tarvo_test::Unescape(answer.substr(blank + 1)));
  return atoi(answer.c_str());
}
