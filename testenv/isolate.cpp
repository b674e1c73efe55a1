// tarvo-isolate: runs a program under a private installation root inside
// its own IPC, network, mount and PID namespaces.
//
//   tarvo-isolate [--keep] [--root DIR] [--env NAME=VALUE]... [--] program [args...]
//
// The root is a new temporary directory (or DIR) holding the empty
// directories of an installation; TARVO_ROOT names it.  /dev/shm is a
// private tmpfs, /proc is remounted for the new PID namespace and the
// loopback interface is up, so System V sets, POSIX names and fixed ports
// are private to the run.  Every process left behind ends with the program.
// The root is removed afterwards unless --keep, --root or TARVO_KEEP_ROOT.
// With TARVO_RUSAGE_LOG set, a line "<cpu s> <wall s> <program args>" is
// appended to that file at the end (the suites' cost per test).

#include <errno.h>
#include <fcntl.h>
#include <ftw.h>
#include <net/if.h>
#include <sched.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <time.h>

namespace {

const char* const kRootDirs[] = {
    "etc", "etc/tarvo", "etc/tarvo/config", "etc/tarvo/languages",
    "etc/zserver", "var", "var/log", "dev", "dev/tarvo", "usr", "usr/lib",
    "usr/sbin", "tmp",
};

void Die(const char* what) {
  fprintf(stderr, "tarvo-isolate: %s: %s\n", what, strerror(errno));
  exit(125);
}

void WriteFile(const char* path, const std::string& text) {
  int fd = open(path, O_WRONLY);
  if (fd < 0) Die(path);
  if (write(fd, text.data(), text.size()) != (ssize_t)text.size()) Die(path);
  close(fd);
}

// Enter the namespaces; without root rights map the caller into a user
// namespace first.
void EnterNamespaces() {
  const int flags = CLONE_NEWIPC | CLONE_NEWNET | CLONE_NEWNS | CLONE_NEWPID;
  if (unshare(flags) == 0) return;
  if (errno != EPERM) Die("unshare");
  uid_t uid = geteuid();
  gid_t gid = getegid();
  if (unshare(flags | CLONE_NEWUSER) != 0) Die("unshare (user namespace)");
  WriteFile("/proc/self/setgroups", "deny");
  WriteFile("/proc/self/uid_map", std::to_string(uid) + " " + std::to_string(uid) + " 1");
  WriteFile("/proc/self/gid_map", std::to_string(gid) + " " + std::to_string(gid) + " 1");
}

void LoopbackUp() {
  int s = socket(AF_INET, SOCK_DGRAM, 0);
  if (s < 0) Die("socket");
  struct ifreq ifr;
  memset(&ifr, 0, sizeof ifr);
  strncpy(ifr.ifr_name, "lo", IFNAMSIZ - 1);
  if (ioctl(s, SIOCGIFFLAGS, &ifr) != 0) Die("SIOCGIFFLAGS lo");
  ifr.ifr_flags |= IFF_UP | IFF_RUNNING;
  if (ioctl(s, SIOCSIFFLAGS, &ifr) != 0) Die("SIOCSIFFLAGS lo");
  close(s);
}

int RemoveEntry(const char* path, const struct stat*, int, struct FTW*) {
  remove(path);
  return 0;
}

pid_t gProgram = -1;

void Forward(int sig) {
  if (gProgram > 0) kill(gProgram, sig);
}

// PID 1 of the new namespace: run the program, reap every orphan, and leave
// with the program's status (the kernel then ends whatever is left).
// Appends one line in a single write, so runs in parallel do not mix.
void LogUsage(const char* path, const timespec& started, char** argv) {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  rusage usage{};
  getrusage(RUSAGE_CHILDREN, &usage);
  double cpu = usage.ru_utime.tv_sec + usage.ru_stime.tv_sec +
               (usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
  double wall = (now.tv_sec - started.tv_sec) + (now.tv_nsec - started.tv_nsec) / 1e9;
  char head[64];
  snprintf(head, sizeof head, "%.2f %.2f", cpu, wall);
  std::string line = head;
  for (char** a = argv; *a; ++a) line += std::string(" ") + *a;
  line += "\n";
  int fd = open(path, O_WRONLY | O_CREAT | O_APPEND, 0644);
  if (fd < 0) return;
  if (write(fd, line.data(), line.size()) < 0) {
  }
  close(fd);
}

[[noreturn]] void RunInit(char** argv) {
  prctl(PR_SET_PDEATHSIG, SIGKILL);
  if (mount("proc", "/proc", "proc", MS_NOSUID | MS_NODEV | MS_NOEXEC, nullptr) != 0)
    Die("mount /proc");
  gProgram = fork();
  if (gProgram < 0) Die("fork");
  if (gProgram == 0) {
    execvp(argv[0], argv);
    fprintf(stderr, "tarvo-isolate: cannot run %s: %s\n", argv[0], strerror(errno));
    _exit(127);
  }
  struct sigaction sa;
  memset(&sa, 0, sizeof sa);
  sa.sa_handler = Forward;
  sigaction(SIGTERM, &sa, nullptr);
  sigaction(SIGINT, &sa, nullptr);
  sigaction(SIGHUP, &sa, nullptr);
  for (;;) {
    int status;
    pid_t pid = wait(&status);
    if (pid < 0) {
      if (errno == EINTR) continue;
      _exit(125);
    }
    if (pid == gProgram) {
      if (WIFSIGNALED(status)) _exit(128 + WTERMSIG(status));
      _exit(WEXITSTATUS(status));
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  bool keep = getenv("TARVO_KEEP_ROOT") != nullptr;
  std::string root;
  int i = 1;
  for (; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--keep") {
      keep = true;
    } else if (a == "--env" && i + 1 < argc) {
      putenv(argv[++i]);
    } else if (a == "--root" && i + 1 < argc) {
      root = argv[++i];
      keep = true;
    } else if (a == "--") {
      ++i;
      break;
    } else {
      break;
    }
  }
  if (i >= argc) {
    fprintf(stderr, "usage: tarvo-isolate [--keep] [--root DIR] [--env NAME=VALUE]... [--] program [args...]\n");
    return 125;
  }

  if (root.empty()) {
    const char* tmp = getenv("TMPDIR");
    std::string tmpl = std::string(tmp && *tmp ? tmp : "/tmp") + "/tarvo-root.XXXXXX";
    if (!mkdtemp(&tmpl[0])) Die("mkdtemp");
    root = tmpl;
  } else {
    mkdir(root.c_str(), 0755);
    char* real = realpath(root.c_str(), nullptr);
    if (!real) Die(root.c_str());
    root = real;
    free(real);
  }
  for (const char* d : kRootDirs) mkdir((root + "/" + d).c_str(), 0755);
  setenv("TARVO_ROOT", root.c_str(), 1);
  setenv("TMPDIR", (root + "/tmp").c_str(), 1);

  EnterNamespaces();
  if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) Die("mount private /");
  if (mount("tmpfs", "/dev/shm", "tmpfs", MS_NOSUID | MS_NODEV, "mode=1777") != 0)
    Die("mount /dev/shm");
  LoopbackUp();

  timespec started{};
  clock_gettime(CLOCK_MONOTONIC, &started);
  pid_t init = fork();
  if (init < 0) Die("fork");
  if (init == 0) RunInit(argv + i);

  signal(SIGINT, SIG_IGN);
  int status = 0;
  while (waitpid(init, &status, 0) < 0 && errno == EINTR) {
  }
  int rc = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  if (const char* log = getenv("TARVO_RUSAGE_LOG")) LogUsage(log, started, argv + i);
  if (keep) {
    fprintf(stderr, "tarvo-isolate: root kept in %s\n", root.c_str());
  } else {
    nftw(root.c_str(), RemoveEntry, 32, FTW_DEPTH | FTW_PHYS);
  }
  return rc;
}
