// zserver-daemon: owns the boards through libq9r-server on behalf of the
// client processes. The system log gets start-up and client arrivals, the
// "zserver" log the rest.
#include <errno.h>
#include <fcntl.h>
#include <iconv.h>
#include <langinfo.h>
#include <locale.h>
#include <pwd.h>
#include <signal.h>
#include <string.h>
#include <sys/sem.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include <atomic>
#include <string>

#include "International.h"
#include "ZBaseException.h"
#include "ZHostSystem.h"
#include "ZLogger.h"
#include "ZServerApi.h"
#include "ZServerModule.h"
#include "ZSysLog.h"
#include "q9rapi.h"

namespace {

// Lock-free, so the signal handler may read it; set once the daemon can end in order.
std::atomic<int> gFinishReady{0};
int gSignalPipe[2] = {-1, -1};
std::string gCharset = "ANSI_X3.4-1968";

void UseServerLibrary() {
  Q9RCalls.Start = q9rStart;
  Q9RCalls.Stop = q9rStop;
  Q9RCalls.SendCommand = q9rSendCommand;
  Q9RCalls.SendRawCommand = q9rSendRawCommand;
  Q9RCalls.RegisterEventHandler = q9rRegisterEventHandler;
  Q9RCalls.RegisterMonitor = q9rRegisterMonitor;
  Q9RCalls.RegisterAudioListener = q9rRegisterAudioListener;
  Q9RCalls.GetDeviceCount = q9rGetDeviceCount;
  Q9RCalls.GetDeviceType = q9rGetDeviceType;
  Q9RCalls.GetDeviceConfig = q9rGetDeviceConfig;
  Q9RCalls.GetDeviceStatus = q9rGetDeviceStatus;
  Q9RCalls.GetChannelStats = q9rGetChannelStats;
  Q9RCalls.SetGlobalParam = q9rSetGlobalParam;
  Q9RCalls.GetCmdDef = q9rGetCmdDef;
  Q9RCalls.GetStructSize = q9rGetStructSize;
}

// Only hands the signal on: the signal thread decides.
void ZServer_ChildHandler(int signal) {
  if (!gFinishReady) _exit(1);
  const int saved = errno;
  const unsigned char number = static_cast<unsigned char>(signal);
  ssize_t n;
  do n = write(gSignalPipe[1], &number, 1);
  while (n < 0 && errno == EINTR);
  errno = saved;
}

// SIGTERM ends the daemon; SIGINT, SIGQUIT and SIGUSR1 only while no client
// is connected (the run state counts the daemon, the API and each client).
void* SignalThread(void*) {
  NotifyThreadInit();
  for (;;) {
    unsigned char number;
    const ssize_t n = read(gSignalPipe[0], &number, 1);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return nullptr;
    if (number != SIGTERM) {
      const int value = GlobalStateSemaphore >= 0 ? semctl(GlobalStateSemaphore, 0, GETVAL) : 0;
      if (value > 2) continue;
    }
    ZHostSystem::PulseSystemEvent(FinishEvent);
  }
}

void Handle(int signal, void (*handler)(int)) {
  struct sigaction action;
  memset(&action, 0, sizeof action);
  action.sa_handler = handler;
  sigemptyset(&action.sa_mask);
  sigaction(signal, &action, nullptr);
}

// The run state is readable by every user: tools that are not root tell
// from it whether the daemon runs.
void MakeReadable(int set) {
  union semun_arg {
    int val;
    semid_ds* buf;
    unsigned short* array;
  } arg;
  semid_ds ds;
  arg.buf = &ds;
  if (semctl(set, 0, IPC_STAT, arg) != 0 || (ds.sem_perm.mode & 0777) == 0644 || ds.sem_perm.uid != geteuid()) return;
  ds.sem_perm.mode = (ds.sem_perm.mode & ~0777) | 0644;
  semctl(set, 0, IPC_SET, arg);
}

// The texts are ISO-8859-1: a terminal or a pipe gets them in the
// charset of its locale (the text as it is when that cannot be done).
void WriteLocal(FILE* out, const std::string& text) {
  std::string converted = text;
  iconv_t cd = iconv_open((gCharset + "//TRANSLIT").c_str(), "ISO-8859-1");
  if (cd != reinterpret_cast<iconv_t>(-1)) {
    std::string in = text;
    std::string buffer(4 * in.size() + 16, '\0');
    char* from = &in[0];
    char* to = &buffer[0];
    size_t left = in.size(), room = buffer.size();
    if (iconv(cd, &from, &left, &to, &room) != static_cast<size_t>(-1) && left == 0)
      converted.assign(buffer.data(), buffer.size() - room);
    iconv_close(cd);
  }
  fputs(converted.c_str(), out);
  fflush(out);
}

void EchoToTerminal(const char* message) { WriteLocal(stderr, std::string(message) + "\n"); }

void ReopenStandardFiles() {
  const int in = open("/dev/null", O_RDONLY);
  const int out = open("/dev/null", O_WRONLY);
  if (in >= 0) dup2(in, 0);
  if (out >= 0) {
    dup2(out, 1);
    dup2(out, 2);
  }
  for (int fd : {in, out})
    if (fd > 2) close(fd);
}

}  // namespace

int main(int argc, char** argv) {
  // The charset of the user's locale, for what the daemon writes to its
  // standard files; it keeps the C locale.
  if (setlocale(LC_CTYPE, "")) gCharset = nl_langinfo(CODESET);
  setlocale(LC_CTYPE, "C");
  InitConfigs();
  InitList(ZHostSystem::SystemPath("/etc/tarvo/languages/programs.lang"));
  // Asked for its usage, or given a word it does not know: it says its
  // options and starts nothing.
  switch (TServerModule::CheckCommandLine(argc, argv)) {
    case 1:
      WriteLocal(stdout, TServerModule::Usage());
      return 0;
    case 2:
      WriteLocal(stderr, TServerModule::Usage());
      return 2;
    default:
      break;
  }
  SavedArgc = argc;
  SavedArgv = argv;
  UseServerLibrary();

  // Run from a terminal it stays there and says what it does there too.
  const bool terminal = isatty(STDERR_FILENO) == 1;
  ZSysLog::Open("zserver-daemon", true, LOG_LOCAL5);
  if (terminal) ZSysLog::SetEcho(EchoToTerminal);
  ZSysLog::Write(LOG_NOTICE, "%s", ztxt("TARVO - Servidor de Processos inicializando..."));

  // Files and folders this process creates are never writable by group or
  // others. The log folder is settled (and "lastlog" written) before the
  // run state is raised: once raised, a process follows "lastlog".
  umask(umask(0) | 022);
  std::string logDirectory;
  ZLogger::GetLogDirectory(logDirectory);

  std::string error;
  GlobalStateSemaphore = ZHostSystem::OpenSemaphoreSet("/usr/sbin/zserver-daemon", 66, 1, true, 0644, &error);
  if (GlobalStateSemaphore < 0) {
    ZSysLog::Write(LOG_NOTICE, ztxt("Erro ao inicializar sem\341foro global: %s."), error.c_str());
    return 1;
  }
  MakeReadable(GlobalStateSemaphore);
  // Another daemon counts in the run state (the kernel takes a dead one's
  // units back): this one leaves at once.
  if (semctl(GlobalStateSemaphore, 0, GETVAL) > 0) {
    ZSysLog::Write(LOG_NOTICE, ztxt("O zserver-daemon j\341 est\341 em execu\347\343o (processo %d)."),
                   semctl(GlobalStateSemaphore, 0, GETPID));
    return 1;
  }
  if (!ChangeGlobalState(1)) {
    ZSysLog::Write(LOG_NOTICE, ztxt("Erro ao escrever no sem\341foro global: %s."), strerror(errno));
    return 1;
  }

  if (getuid() == 0 || geteuid() == 0) {
    if (passwd* root = getpwnam("root")) {
      if (setuid(root->pw_uid) != 0) {
        ZSysLog::Write(LOG_NOTICE, ztxt("Erro ao executar setuid: %s."), strerror(errno));
        return 1;
      }
    }
  }

  // A service manager has made it a session leader already; run by hand
  // from a terminal it stays in the foreground there. Otherwise it leaves
  // its terminal and session.
  const bool leader = getsid(0) == getpid();
  bool detached = leader;
  bool ownSession = false;
  if (!leader && !terminal) {
    ownSession = detached = setsid() >= 0;
    if (!detached) ZSysLog::Write(LOG_NOTICE, ztxt("Erro executando setsid(): %s: continuando."), strerror(errno));
  }

  if (pipe2(gSignalPipe, O_CLOEXEC) == 0) ZHostSystem::DestroyThread(ZHostSystem::StartThread(SignalThread, nullptr));
  for (int s : {SIGUSR1, SIGTERM, SIGQUIT, SIGINT}) Handle(s, ZServer_ChildHandler);
  Handle(SIGCHLD, SIG_DFL);
  for (int s : {SIGTSTP, SIGTTOU, SIGTTIN, SIGHUP, SIGPIPE}) Handle(s, SIG_IGN);

  if (chdir("/") != 0) {
    if (!detached) {
      ZSysLog::Write(LOG_NOTICE, ztxt("Erro realizando chdir(/): %s."), strerror(errno));
      return 1;
    }
    ZSysLog::Write(LOG_NOTICE, ztxt("Erro realizando chdir(/) inicial: %s."), strerror(errno));
  }

  FinishEvent = ZHostSystem::CreateSystemEvent(nullptr);
  gFinishReady = 1;
  int result = 0;
  TServerModule* module = nullptr;
  try {
    module = new TServerModule(nullptr);
    module->DataModuleCreate();
    if (!module->IsStarted()) {
      result = module->EndedWaiting() ? 0 : 1;
    } else if (module->IsActive()) {
      if (ownSession) ReopenStandardFiles();
      ZHostSystem::WaitEvent(FinishEvent, ZHostSystem::kInfinite);
    }
    // Threads still running keep the module they use.
    if (module->DataModuleDestroy()) delete module;
  } catch (ZBaseException* e) {
    ZSysLog::Write(LOG_NOTICE, ztxt("Processo encerrado com erro: %s."), e->GetMessage() ? e->GetMessage() : "");
    delete e;
    ZSysLog::Close();
    return 1;
  }
  ZSysLog::Write(LOG_NOTICE, "%s", ztxt("Processo encerrado."));
  ZSysLog::Close();
  return result;
}
