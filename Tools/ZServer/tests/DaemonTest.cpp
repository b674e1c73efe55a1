// zserver-daemon on the emulated boards of two-e1.conf, driven through its
// protocol by raw clients: start-up and shut-down, options and markers,
// signals, the request frames, who may connect and what a client that
// stops reading gets.
#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <pty.h>
#include <pwd.h>
#include <semaphore.h>
#include <signal.h>
#include <stdio.h>
#include <sys/mman.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <fstream>
#include <iconv.h>
#include <map>
#include <mutex>
#include <set>
#include <sstream>
#include <thread>

#include "DaemonFixture.h"
#include "ShmPeer.h"
#include "q9rcodes.h"

namespace {

using namespace zserver_test;

const uid_t kNobody = 65534;

int Mode(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 ? static_cast<int>(st.st_mode & 07777) : -1;
}

int Descriptors(pid_t pid) {
  int n = 0;
  DIR* d = opendir(("/proc/" + std::to_string(pid) + "/fd").c_str());
  if (!d) return -1;
  while (dirent* e = readdir(d))
    if (e->d_name[0] != '.') ++n;
  closedir(d);
  return n;
}

// Waits until every thread of process pid is stopped (a stop signal
// reaches the threads one by one).
bool AllThreadsStopped(pid_t pid, int ms = 30000) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  for (;;) {
    bool all = true;
    const std::string tasks = "/proc/" + std::to_string(pid) + "/task";
    if (DIR* d = opendir(tasks.c_str())) {
      while (dirent* e = readdir(d)) {
        if (e->d_name[0] == '.') continue;
        std::ifstream in(tasks + "/" + e->d_name + "/stat");
        std::string stat;
        if (!std::getline(in, stat)) continue;  // a thread that ended
        const size_t paren = stat.rfind(')');
        all = all && paren != std::string::npos && paren + 2 < stat.size() && stat[paren + 2] == 'T';
      }
      closedir(d);
    }
    if (all) return true;
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

std::string Today() {
  const time_t now = time(nullptr);
  tm t;
  localtime_r(&now, &t);
  char b[48];
  snprintf(b, sizeof b, "%04d.%02d.%02d/", t.tm_year + 1900, t.tm_mon + 1, t.tm_mday);
  return b;
}

// Channels (device, channel) the trace shows a command on.
std::set<std::pair<int, int>> TracedChannels(const std::string& trace, const std::string& command) {
  std::set<std::pair<int, int>> out;
  std::istringstream in(trace);
  std::string line;
  while (std::getline(in, line)) {
    int device, channel;
    const size_t at = line.find("|D");
    if (line.find("-> " + command) != std::string::npos && at != std::string::npos &&
        sscanf(line.c_str() + at, "|D%d C%d|", &device, &channel) == 2)
      out.insert({device, channel});
  }
  return out;
}

// The installation root laid out by the install target.
void InstallIntoRoot() {
  const std::string command = std::string("DESTDIR=") + tarvo_test::Root() + " " + TARVO_CMAKE + " --install " +
                              TARVO_BUILD_DIR + " >" + tarvo_test::RootPath("/install.log") + " 2>&1";
  ASSERT_EQ(0, system(command.c_str())) << tarvo_test::ReadFile(tarvo_test::RootPath("/install.log"));
  // Programs of the root find its libraries.
  setenv("LD_LIBRARY_PATH", tarvo_test::RootPath("/usr/lib").c_str(), 1);
  // The installed translations would make the daemon speak English: the
  // cases below read its Portuguese originals.
  tarvo_test::WriteFile(tarvo_test::RootPath("/etc/tarvo/config/language.cfg"), "PT\n");
}

TEST_F(DaemonTest, InstalledDaemonStartsCountsClientsAndStops) {
  InstallIntoRoot();
  EXPECT_EQ(0755, Mode(DaemonPath()));
  EXPECT_EQ(0, access(tarvo_test::RootPath("/usr/lib/libq9r-client.so").c_str(), R_OK));
  TraceCommands();
  // A stale "lastlog" naming an old folder.
  const std::string logRoot = tarvo_test::RootPath("/var/log/tarvo2.1/");
  ASSERT_EQ(0, mkdir((logRoot + "2001.01.01").c_str(), 0755));
  tarvo_test::WriteFile(tarvo_test::RootPath("/etc/tarvo/lastlog"), logRoot + "2001.01.01/");

  // Started with a mask that leaves everything open.
  const mode_t mask = umask(0);
  const size_t mark = mSysLog->Mark();
  const bool started = StartDaemon();
  umask(mask);
  ASSERT_TRUE(started);
  std::vector<std::string> messages = mSysLog->Messages(mark);
  const std::vector<std::string> startUp = {"TARVO - Servidor de Processos inicializando...",
                                            "Iniciando sistema (API Q9R)...", "Q9R 2.1.0 iniciada com sucesso.",
                                            "O sistema est\303\241 ativo."};
  EXPECT_EQ(startUp, messages);
  for (const std::string& l : mSysLog->Lines()) EXPECT_EQ(0u, l.find("<173>")) << "LOG_LOCAL5 | LOG_NOTICE: " << l;

  // The run state: the daemon, the API, each command client; readable by all.
  EXPECT_EQ(2, RunState());
  const key_t key = ftok(DaemonPath().c_str(), 66);
  const int set = semget(key, 1, 0);
  ASSERT_GE(set, 0);
  EXPECT_NE(std::string::npos, Output("ipcs -s -i " + std::to_string(set)).find("mode=0644")) << Output("ipcs -s -i " + std::to_string(set));
  {
    DaemonClient c = Connect();
    EXPECT_TRUE(WaitRunState(3));
  }
  EXPECT_TRUE(WaitRunState(2));

  // Loopback listeners for commands, events and monitoring, all three from
  // the start.
  const std::string listening = Output("ss -tln");
  for (const char* port : {"127.0.0.1:14123", "127.0.0.1:14124", "127.0.0.1:14122"})
    EXPECT_NE(std::string::npos, listening.find(port)) << listening;
  EXPECT_EQ(std::string::npos, listening.find("0.0.0.0:1412")) << listening;

  // The log folder of today, published in "lastlog" before the run state
  // was raised; folders 0755, files 0644.
  const std::string folder = logRoot + Today();
  EXPECT_EQ(folder, LogDirectory());
  EXPECT_EQ(0755, Mode(folder));
  EXPECT_EQ(0755, Mode(folder + Today()));
  EXPECT_EQ(0644, Mode(folder + "zserver.log"));
  EXPECT_EQ(0644, Mode(tarvo_test::RootPath("/etc/tarvo/lastlog")));
  const std::string log = ServerLog();
  EXPECT_NE(std::string::npos, log.find("| Placa 00: 4711 - ZnE1")) << log;
  EXPECT_NE(std::string::npos, log.find("| Placa 01: 4712 - ZnE1")) << log;

  // Every channel of both boards disconnected at start-up.
  EXPECT_EQ(120u, TracedChannels(CommandTrace(), "CM_DISCONNECT").size());

  const size_t end = mSysLog->Mark();
  mDaemon->Kill(SIGTERM);
  EXPECT_EQ(0, WaitDaemon());
  EXPECT_EQ(0, RunState());
  EXPECT_GE(mSysLog->Wait("Processo encerrado.", end), 0);
}

// Whether text is valid UTF-8, as iconv reads it.
bool ValidUtf8(const std::string& text) {
  iconv_t cd = iconv_open("UTF-8", "UTF-8");
  if (cd == reinterpret_cast<iconv_t>(-1)) return false;
  std::string in = text, out(text.size() * 4 + 4, '\0');
  char* from = &in[0];
  char* to = &out[0];
  size_t left = in.size(), room = out.size();
  const bool ok = iconv(cd, &from, &left, &to, &room) != static_cast<size_t>(-1) && left == 0;
  iconv_close(cd);
  return ok;
}

// The system log gets UTF-8 in both languages: the Portuguese texts
// (ISO 8859-1 in the program) recoded, a group name already in UTF-8 as it
// is.
TEST_F(DaemonTest, SystemLogLinesAreUtf8InBothLanguages) {
  tarvo_test::WriteFile(tarvo_test::RootPath("/etc/tarvo/languages/programs.lang"),
                        tarvo_test::ReadFile(tarvo_test::SourcePath("languages/programs.lang")));
  tarvo_test::WriteFile(Marker("shm-group"), "grupo-a\303\247\303\243o\n");
  struct Case {
    const char* language;  // language.cfg: anything but "PT" is English
    const char* active;
    const char* group;
    const char* end;
  };
  const Case cases[] = {
      {"PT\n", "O sistema est\303\241 ativo.",
       "ERRO: Grupo 'grupo-a\303\247\303\243o' inexistente, ignorando valor de 'shm-group'!", "Processo encerrado."},
      {"EN\n", "The system is active.",
       "ERROR: Group 'grupo-a\303\247\303\243o' does not exist, ignoring the value of 'shm-group'!", "Process ended."}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.language);
    tarvo_test::WriteFile(ConfigDir() + "language.cfg", c.language);
    const size_t mark = mSysLog->Mark();
    ASSERT_TRUE(StartDaemon({}, true, false));
    ASSERT_GE(mSysLog->Wait(c.active, mark, 120000), 0) << testing::PrintToString(mSysLog->Messages(mark));
    {
      DaemonClient client = Connect();
      EXPECT_EQ(2, Ask(client.command, Frame(35)));
    }
    mDaemon->Kill(SIGTERM);
    EXPECT_EQ(0, WaitDaemon());
    ASSERT_GE(mSysLog->Wait(c.end, mark), 0);
    const std::vector<std::string> messages = mSysLog->Messages(mark);
    EXPECT_NE(std::find(messages.begin(), messages.end(), c.active), messages.end());
    EXPECT_NE(std::find(messages.begin(), messages.end(), c.group), messages.end())
        << testing::PrintToString(messages);
    EXPECT_GE(messages.size(), 6u);
    const std::vector<std::string> lines = mSysLog->Lines();
    for (size_t i = mark; i < lines.size(); ++i) EXPECT_TRUE(ValidUtf8(lines[i])) << testing::PrintToString(lines[i]);
  }
}

TEST_F(DaemonTest, InstalledTreeBuildsAnApplication) {
  InstallIntoRoot();
  const std::string source = tarvo_test::RootPath("/app.cpp");
  tarvo_test::WriteFile(source,
                        "#include <stdio.h>\n#include <q9rapi.h>\n"
                        "int main() {\n"
                        "  const char* e = q9rStart(2, 1, 0);\n"
                        "  printf(\"start: %s\\n\", e ? e : \"ok\");\n"
                        "  printf(\"boards: %d\\n\", q9rGetDeviceCount());\n"
                        "  q9rStop();\n"
                        "  printf(\"stopped\\n\");\n"
                        "  return e ? 1 : 0;\n}\n");
  const std::string pkg = std::string("PKG_CONFIG_SYSROOT_DIR=") + tarvo_test::Root() +
                          " PKG_CONFIG_LIBDIR=" + tarvo_test::RootPath("/usr/lib/pkgconfig") + " pkg-config";
  const std::string flags = Output(pkg + " --cflags --libs libq9r");
  EXPECT_NE(std::string::npos, flags.find("-lq9r")) << flags;
  const std::string app = tarvo_test::RootPath("/app");
  const std::string log = tarvo_test::RootPath("/compile.log");
  const std::string compile = "c++ " TARVO_APP_FLAGS " -o " + app + " " + source + " $(" + pkg +
                              " --cflags --libs libq9r) >" + log + " 2>&1";
  ASSERT_EQ(0, system(compile.c_str())) << tarvo_test::ReadFile(log);
  EXPECT_NE(std::string::npos, Output("readelf -d " + app).find("Shared library: [libq9r.so]"));
  ASSERT_TRUE(StartEmulator());
  tarvo_test::Child run({app});
  EXPECT_TRUE(run.WaitForOutput("start: ok\nboards: 2\nstopped\n", 120000));
  EXPECT_EQ(0, run.Wait());
}

TEST(DaemonService, UnitFile) {
  const std::string unit = tarvo_test::SourcePath("Tools/ZServer/zserver-daemon.service");
  const std::string text = tarvo_test::ReadFile(unit);
  // Restarted after a pause, never given up: boards may appear later.
  for (const char* line : {"ExecStart=/usr/sbin/zserver-daemon\n", "KillSignal=SIGTERM\n", "Restart=on-failure\n",
                           "RestartSec=10\n", "StartLimitIntervalSec=0\n"})
    EXPECT_NE(std::string::npos, text.find(line)) << line;
  if (Output("command -v systemd-analyze").empty()) GTEST_SKIP() << "no systemd-analyze";
  // Nothing about the unit's own lines (the machine may lack the program
  // and the targets).
  const std::string verify = Output("systemd-analyze verify --man=no " + unit + " 2>&1");
  EXPECT_EQ(std::string::npos, verify.find(unit + ":")) << verify;
}

TEST_F(DaemonTest, FiniBootMarkerLeavesTheChannelsAlone) {
  TraceCommands();
  tarvo_test::WriteFile(Marker("fini-boot"), "");
  ASSERT_TRUE(StartDaemon());
  EXPECT_TRUE(TracedChannels(CommandTrace(), "CM_DISCONNECT").empty());
  EXPECT_NE(std::string::npos,
            ServerLog().find("Arquivo 'fini-boot' encontrado, ativando reboot do firmware ao finalizar..."));
}

// Without boards the daemon says so once and waits for them, its ports
// closed, quiet while boards it cannot take come and go; it starts as
// soon as they appear. A one-shot start ends at once; a wait ends on
// SIGTERM.
TEST_F(DaemonTest, WithoutBoardsItWaitsForThem) {
  size_t mark = mSysLog->Mark();
  ASSERT_TRUE(StartDaemon({"-js"}, false, false));
  EXPECT_EQ(1, WaitDaemon());
  EXPECT_GE(mSysLog->Wait("Erro ao iniciar: No Tarvo boards found.", mark), 0);

  mark = mSysLog->Mark();
  ASSERT_TRUE(StartDaemon({}, false, false));
  ASSERT_GE(mSysLog->Wait("Aguardando as placas Tarvo...", mark), 0);
  mDaemon->Kill(SIGTERM);
  EXPECT_EQ(0, WaitDaemon());
  EXPECT_GE(mSysLog->Wait("Processo encerrado.", mark), 0);
  EXPECT_EQ(0, RunState());

  mark = mSysLog->Mark();
  ASSERT_TRUE(StartDaemon({}, false, false));
  ASSERT_GE(mSysLog->Wait("Aguardando as placas Tarvo...", mark), 0);
  const std::vector<std::string> said = {"TARVO - Servidor de Processos inicializando...",
                                         "Iniciando sistema (API Q9R)...",
                                         "Erro ao iniciar: No Tarvo boards found.", "Aguardando as placas Tarvo..."};
  EXPECT_EQ(said, mSysLog->Messages(mark));
  // Counted as running; nobody may connect.
  EXPECT_EQ(1, RunState());
  EXPECT_FALSE(RawPeer::Connect(14123).IsOpen());
  EXPECT_FALSE(RawPeer::Connect(14124).IsOpen());

  // A node that is no board: the daemon tries it and says nothing of it.
  const size_t logged = ServerLog().size();
  ASSERT_EQ(0, tarvo_test::MakeDirectory(tarvo_test::RootPath("/dev/tarvo").c_str()));
  tarvo_test::WriteFile(tarvo_test::RootPath("/dev/tarvo/zpci9030_7"), "");
  ASSERT_TRUE(WaitUntil([&] { return ServerLog().find("| No Tarvo boards found.", logged) != std::string::npos; },
                        120000))
      << ServerLog();
  EXPECT_EQ(said, mSysLog->Messages(mark));
  unlink(tarvo_test::RootPath("/dev/tarvo/zpci9030_7").c_str());

  // The boards come: the daemon starts on them.
  const size_t before = mSysLog->Mark();
  ASSERT_TRUE(StartEmulator());
  ASSERT_GE(mSysLog->Wait("O sistema est\303\241 ativo.", before, 120000), 0) << ServerLog();
  EXPECT_EQ(2, RunState());
  DaemonClient c = Connect();
  EXPECT_EQ(2, Ask(c.command, Frame(35)));
}

// The usage on -h and --help (any case, beside options too): standard
// output, status 0; any other word: the same text on standard error,
// status 2. Nothing starts: no run state, no system log line, no board
// opened.
TEST_F(DaemonTest, UsageAndUnknownWords) {
  ASSERT_TRUE(StartEmulator());
  InstallBuildDaemon();
  const std::string requests = Control("requests zpci9030_0") + " / " + Control("requests zpex8311_0");
  const size_t mark = mSysLog->Mark();
  const std::string out = tarvo_test::RootPath("/usage.out"), err = tarvo_test::RootPath("/usage.err");
  auto run = [&](const std::string& words, const std::string& env = "") {
    return system((env + " timeout 120 " + DaemonPath() + " " + words + " >" + out + " 2>" + err).c_str());
  };
  const int status = run("-h");
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(0, WEXITSTATUS(status));
  const std::string usage = tarvo_test::ReadFile(out);
  EXPECT_EQ("", tarvo_test::ReadFile(err));
  EXPECT_EQ(0u, usage.find("\nUso: zserver-daemon [-ib] [-fb] [-js] [-novoip] [-debug]\n")) << usage;
  for (const char* line : {"\n-ib                         reinicia o firmware das placas ao iniciar\n",
                           "\n-fb                         reinicia o firmware das placas ao finalizar\n",
                           "\n-js                         inicia o sistema uma vez e termina, sem atender clientes\n",
                           "\n-novoip                     desativa a pilha VoIP\n",
                           "\n-debug                      ativa o debug de firmware e de call control\n",
                           "\n--help, -h                  esta mensagem\n"})
    EXPECT_NE(std::string::npos, usage.find(line)) << line << usage;
  for (const char* words : {"--help", "--HELP", "-novoip -h"}) {
    const int s = run(words);
    EXPECT_TRUE(WIFEXITED(s) && WEXITSTATUS(s) == 0) << words;
    EXPECT_EQ(usage, tarvo_test::ReadFile(out)) << words;
    EXPECT_EQ("", tarvo_test::ReadFile(err)) << words;
  }
  for (const char* words : {"-x", "-debug --bogus", "debug", "-h extra"}) {
    const int s = run(words);
    EXPECT_TRUE(WIFEXITED(s) && WEXITSTATUS(s) == 2) << words;
    EXPECT_EQ("", tarvo_test::ReadFile(out)) << words;
    EXPECT_EQ(usage, tarvo_test::ReadFile(err)) << words;
  }
  // In English with the installation's translations.
  ASSERT_EQ(0, system(("mkdir -p " + tarvo_test::RootPath("/etc/tarvo/languages") + " && cp " +
                       tarvo_test::SourcePath("languages/programs.lang") + " " +
                       tarvo_test::RootPath("/etc/tarvo/languages/"))
                          .c_str()));
  const int english = run("-h", "LANG=C");
  EXPECT_TRUE(WIFEXITED(english) && WEXITSTATUS(english) == 0);
  const std::string text = tarvo_test::ReadFile(out);
  EXPECT_EQ(0u, text.find("\nUsage: zserver-daemon [-ib] [-fb] [-js] [-novoip] [-debug]\n")) << text;
  EXPECT_NE(std::string::npos, text.find("\n-novoip                     turns the VoIP stack off\n")) << text;

  EXPECT_EQ(-1, RunState());
  EXPECT_TRUE(mSysLog->Messages(mark).empty());
  EXPECT_EQ(requests, Control("requests zpci9030_0") + " / " + Control("requests zpex8311_0"));
  EXPECT_FALSE(tarvo_test::FileExists(tarvo_test::RootPath("/run/tarvo/boards.lock")));
}

// Run by hand from a terminal the daemon stays there, in the foreground,
// and says on it what it logs (in the terminal's charset); Ctrl-C ends it.
TEST_F(DaemonTest, OnATerminalItSaysWhatItDoes) {
  ASSERT_TRUE(StartEmulator());
  InstallBuildDaemon();
  const size_t mark = mSysLog->Mark();
  int terminal = -1;
  const pid_t pid = forkpty(&terminal, nullptr, nullptr, nullptr);
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    setenv("LANG", "C.UTF-8", 1);
    execl(DaemonPath().c_str(), DaemonPath().c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  std::string screen;
  auto seen = [&](const std::string& text, int ms) {
    const auto until = Clock::now() + std::chrono::milliseconds(ms);
    while (screen.find(text) == std::string::npos) {
      const int left =
          static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()).count());
      pollfd p = {terminal, POLLIN, 0};
      if (left <= 0 || poll(&p, 1, left) <= 0) return false;
      char b[512];
      const ssize_t n = read(terminal, b, sizeof b);
      if (n <= 0) return false;
      screen.append(b, static_cast<size_t>(n));
    }
    return true;
  };
  EXPECT_TRUE(seen("O sistema est\303\241 ativo.\r\n", 120000)) << screen;
  EXPECT_EQ(0u, screen.find("TARVO - Servidor de Processos inicializando...\r\n"
                            "Iniciando sistema (API Q9R)...\r\n"
                            "Q9R 2.1.0 iniciada com sucesso.\r\n"
                            "O sistema est\303\241 ativo.\r\n"))
      << screen;
  const std::vector<std::string> logged = {"TARVO - Servidor de Processos inicializando...",
                                           "Iniciando sistema (API Q9R)...", "Q9R 2.1.0 iniciada com sucesso.",
                                           "O sistema est\303\241 ativo."};
  EXPECT_GE(mSysLog->Wait("O sistema est\303\241 ativo.", mark), 0);
  EXPECT_EQ(logged, mSysLog->Messages(mark));
  // Still on its terminal: the terminal's interrupt reaches it.
  ASSERT_EQ(1, write(terminal, "\003", 1));
  EXPECT_TRUE(seen("Processo encerrado.\r\n", 60000)) << screen;
  int status = 0;
  ASSERT_EQ(pid, waitpid(pid, &status, 0));
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  close(terminal);
}

// Started as a session leader (as a service manager starts it), the daemon
// does not try to leave a session it leads.
TEST_F(DaemonTest, AsASessionLeaderItKeepsItsSession) {
  ASSERT_TRUE(StartEmulator());
  InstallBuildDaemon();
  const size_t mark = mSysLog->Mark();
  mDaemon.reset(new tarvo_test::Child({"/usr/bin/setsid", DaemonPath()}));
  ASSERT_GE(mSysLog->Wait("O sistema est\303\241 ativo.", mark, 120000), 0);
  const std::vector<std::string> logged = {"TARVO - Servidor de Processos inicializando...",
                                           "Iniciando sistema (API Q9R)...", "Q9R 2.1.0 iniciada com sucesso.",
                                           "O sistema est\303\241 ativo."};
  EXPECT_EQ(logged, mSysLog->Messages(mark));
  EXPECT_EQ(mDaemon->Pid(), getsid(mDaemon->Pid()));
}

// Options and marker files, each in a daemon of its own.
struct StartCase {
  const char* name;
  std::vector<std::string> args;
  const char* marker;         // file in /etc/zserver, or null
  const char* markerText;
  bool active;                // listens for clients
  const char* sysLog;         // expected in the system log, or null
  const char* serverLog;      // expected in the "zserver" log, or null
  bool warning;               // the system-log line is a warning
};

void PrintTo(const StartCase& c, std::ostream* out) { *out << c.name; }

class DaemonStart : public DaemonTest, public ::testing::WithParamInterface<StartCase> {};

TEST_P(DaemonStart, OptionsAndMarkers) {
  const StartCase& c = GetParam();
  if (c.marker) tarvo_test::WriteFile(Marker(c.marker), c.markerText);
  if (std::string(c.name) == "coredump_link") {
    ASSERT_EQ(0, mkdir(tarvo_test::RootPath("/var/tmp").c_str(), 01777));
    ASSERT_EQ(0, symlink(tarvo_test::RootPath("/tmp").c_str(), tarvo_test::RootPath("/var/tmp/zserver").c_str()));
  } else if (std::string(c.name) == "coredump") {
    ASSERT_EQ(0, mkdir(tarvo_test::RootPath("/var/tmp").c_str(), 01777));
  }
  const size_t mark = mSysLog->Mark();
  ASSERT_TRUE(StartDaemon(c.args, true, false));
  const int last = mSysLog->Wait(c.active ? "O sistema est\303\241 ativo." : "Processo encerrado.", mark, 120000);
  ASSERT_GE(last, 0);
  if (c.sysLog) {
    const int line = mSysLog->Wait(c.sysLog, mark);
    ASSERT_GE(line, 0) << c.sysLog;
    // LOG_LOCAL5 with LOG_WARNING or LOG_NOTICE.
    EXPECT_EQ(0u, mSysLog->Lines()[line].find(c.warning ? "<172>" : "<173>")) << mSysLog->Lines()[line];
  }
  if (c.serverLog) {
    EXPECT_NE(std::string::npos, ServerLog().find(c.serverLog)) << ServerLog();
  }
  const std::string coreFolder = tarvo_test::RootPath("/var/tmp/zserver");
  if (std::string(c.name) == "coredump") {
    EXPECT_EQ(0700, Mode(coreFolder));
    char cwd[4096] = {};
    EXPECT_GT(readlink(("/proc/" + std::to_string(mDaemon->Pid()) + "/cwd").c_str(), cwd, sizeof cwd - 1), 0);
    EXPECT_EQ(coreFolder, cwd);
  }
  if (std::string(c.name) == "coredump_link") {
    char cwd[4096] = {};
    EXPECT_GT(readlink(("/proc/" + std::to_string(mDaemon->Pid()) + "/cwd").c_str(), cwd, sizeof cwd - 1), 0);
    EXPECT_EQ("/", std::string(cwd));
  }
  if (c.active) {
    // The audio channels of both devices: the daemon's user, and its group
    // unless the shm-group names one.
    const bool grouped = std::string(c.name) == "group";
    const group* named = getgrnam("nogroup");
    ASSERT_TRUE(named);
    for (int device : {0, 1}) {
      for (bool command : {false, true}) {
        ShmPeer peer(command, device);
        for (const std::string& file :
             {ShmPeer::File(peer.Name()), ShmPeer::File("sem." + peer.ServerName()), ShmPeer::File("sem." + peer.ClientName())}) {
          struct stat st;
          ASSERT_EQ(0, lstat(file.c_str(), &st)) << file;
          EXPECT_EQ(grouped ? 0660u : 0600u, st.st_mode & 07777) << file;
          EXPECT_EQ(geteuid(), st.st_uid) << file;
          EXPECT_EQ(grouped ? named->gr_gid : getegid(), st.st_gid) << file;
        }
      }
    }
    DaemonClient client = Connect();
    EXPECT_EQ(2, Ask(client.command, Frame(35)));
    mDaemon->Kill(SIGTERM);
  } else {
    // Never listened: nothing but the start and the end.
    EXPECT_EQ(-1, mSysLog->Wait("Cliente", mark, 1));
  }
  EXPECT_EQ(0, WaitDaemon());
}

INSTANTIATE_TEST_SUITE_P(
    Table, DaemonStart,
    ::testing::Values(
        StartCase{"debug_upper_case", {"-DEBUG"}, nullptr, "", true, nullptr,
                  "Argumento '-debug' detectado, ativando debug de firmware e call control...", false},
        StartCase{"one_shot", {"-js"}, nullptr, "", false, "Sistema iniciado com sucesso...",
                  "Argumento '-js' detectado, desativando reboot do firmware...", false},
        StartCase{"unknown_group", {}, "shm-group", "sem-grupo-tal\r\n", true,
                  "ERRO: Grupo 'sem-grupo-tal' inexistente, ignorando valor de 'shm-group'!", nullptr, true},
        StartCase{"group", {}, "shm-group", "nogroup", true, "AVISO: Utilizando grupo 'nogroup' para canais de dados.",
                  nullptr, true},
        StartCase{"no_voip", {"-novoip"}, "no-voip", "", true, nullptr,
                  "Arquivo 'no-voip' encontrado, desativando stack VoIP...", false},
        StartCase{"coredump", {}, "coredump", "", true, nullptr,
                  "Arquivo 'coredump' encontrado, configurando para gerar coredumps...", false},
        StartCase{"coredump_link", {}, "coredump", "", true, "recusado", nullptr, true}),
    [](const ::testing::TestParamInfo<StartCase>& i) { return std::string(i.param.name); });

// A channel that cannot be made ends the daemon with 1, before it listens.
TEST_F(DaemonTest, ChannelsThatCannotBeMadeEndTheDaemon) {
  if (mount("tmpfs", "/dev/shm", "tmpfs", MS_RDONLY, "size=64k") != 0) GTEST_SKIP() << "no mount: " << strerror(errno);
  const size_t mark = mSysLog->Mark();
  ASSERT_TRUE(StartDaemon({}, true, false));
  const int status = WaitDaemon();
  umount("/dev/shm");
  EXPECT_EQ(1, status);
  EXPECT_NE(std::string::npos, ServerLog().find("Erro criando memoria compartilhada para RX, errno: Read-only file system"))
      << ServerLog();
  EXPECT_EQ(-1, mSysLog->Wait("O sistema est\303\241 ativo.", mark, 1));
  EXPECT_GE(mSysLog->Wait("Erro ao iniciar: ", mark), 0);
}

// The audio channels' objects in /dev/shm, each with its inode.
std::map<std::string, ino_t> ChannelObjects() {
  std::map<std::string, ino_t> found;
  if (DIR* folder = opendir("/dev/shm")) {
    while (const dirent* entry = readdir(folder)) {
      struct stat st;
      const std::string name = entry->d_name;
      if (name.find("TARVO_Q9RAPI_RT_") != std::string::npos && lstat(("/dev/shm/" + name).c_str(), &st) == 0)
        found[name] = st.st_ino;
    }
    closedir(folder);
  }
  return found;
}

std::string Names(const std::map<std::string, ino_t>& objects) {
  std::string out;
  for (const auto& o : objects) out += o.first + "\n";
  return out;
}

// The three objects of a channel as they sit in /dev/shm.
std::vector<std::string> ChannelFiles(bool command, int device) {
  ShmPeer peer(command, device);
  return {peer.Name(), "sem." + peer.ServerName(), "sem." + peer.ClientName()};
}

// Whatever way the daemon ends, its channels' objects go: at its stop, or
// at the next start after it was killed, a start that fails included.
TEST_F(DaemonTest, ChannelObjectsGoWithTheDaemon) {
  // SIGTERM with a client connected; SIGINT once the last client left.
  for (int signal : {SIGTERM, SIGINT}) {
    ASSERT_TRUE(StartDaemon());
    EXPECT_EQ(12u, ChannelObjects().size()) << Names(ChannelObjects());
    {
      DaemonClient c = Connect();
      ASSERT_TRUE(WaitRunState(3));
      if (signal == SIGTERM) mDaemon->Kill(signal);
    }
    if (signal == SIGINT) {
      ASSERT_TRUE(WaitRunState(2));
      mDaemon->Kill(signal);
    }
    ASSERT_EQ(0, WaitDaemon(120000));
    EXPECT_TRUE(ChannelObjects().empty()) << signal << ":\n" << Names(ChannelObjects());
  }

  // Killed: its objects stay until the next start, which finds no boards
  // and waits for them.
  ASSERT_TRUE(StartDaemon());
  mDaemon->Kill(SIGKILL);
  ASSERT_EQ(128 + SIGKILL, WaitDaemon(120000));
  EXPECT_EQ(12u, ChannelObjects().size()) << Names(ChannelObjects());
  StopEmulator();
  const size_t waiting = mSysLog->Mark();
  ASSERT_TRUE(StartDaemon({}, false, false));
  ASSERT_GE(mSysLog->Wait("Aguardando as placas Tarvo...", waiting, 120000), 0);
  EXPECT_TRUE(ChannelObjects().empty()) << Names(ChannelObjects());
  mDaemon->Kill(SIGTERM);
  ASSERT_EQ(0, WaitDaemon(120000));
  EXPECT_NE(std::string::npos,
            ServerLog().find("Leftover of an earlier run removed: /dev/shm/TARVO_Q9RAPI_RT_AUDIOHANDLER_01"))
      << ServerLog();

  // Killed on two boards, started again on one: board 1's objects go.
  ASSERT_TRUE(StartDaemon());
  mDaemon->Kill(SIGKILL);
  ASSERT_EQ(128 + SIGKILL, WaitDaemon(120000));
  StopEmulator();
  ASSERT_TRUE(StartEmulator(tarvo_test::ReadFile(Example("one-e1.conf"))));
  ASSERT_TRUE(StartDaemon());
  std::map<std::string, ino_t> expected;
  for (bool command : {false, true})
    for (const std::string& file : ChannelFiles(command, 0)) expected[file] = 0;
  std::map<std::string, ino_t> left = ChannelObjects();
  for (auto& o : left) o.second = 0;
  EXPECT_EQ(expected, left) << Names(left);
  mDaemon->Kill(SIGTERM);
  ASSERT_EQ(0, WaitDaemon(120000));
  EXPECT_TRUE(ChannelObjects().empty()) << Names(ChannelObjects());
}

// What a live daemon holds is not a leftover: neither the clean-up at
// start-up nor the channels' creation takes it, and a start that cannot
// make its channels removes those it made.
TEST_F(DaemonTest, ChannelObjectsOfALiveDaemonStay) {
  // Listener channel 01 as a live daemon has it: the region locked.
  ShmPeer live(false, 1);
  const int held = shm_open(live.Name().c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  ASSERT_GE(held, 0) << strerror(errno);
  struct flock lock;
  memset(&lock, 0, sizeof lock);
  lock.l_type = F_RDLCK;
  lock.l_whence = SEEK_SET;
  ASSERT_EQ(0, fcntl(held, F_OFD_SETLK, &lock)) << strerror(errno);
  std::vector<sem_t*> semaphores;
  for (const std::string& name : {live.ServerName(), live.ClientName()})
    semaphores.push_back(sem_open(name.c_str(), O_CREAT | O_EXCL, 0600, 0));
  // Leftovers: command channel 00 whole, the listener region 00 alone,
  // and a region of another user.
  auto make = [](const std::string& file, uid_t owner) {
    const std::string path = "/dev/shm/" + file;
    tarvo_test::WriteFile(path, "");
    ASSERT_EQ(0, chown(path.c_str(), owner, static_cast<gid_t>(-1))) << path;
  };
  for (const std::string& file : ChannelFiles(true, 0)) make(file, geteuid());
  make(ChannelFiles(false, 0)[0], geteuid());
  make("TARVO_Q9RAPI_RT_AUDIOCMDHANDLER_05", kNobody);
  std::map<std::string, ino_t> kept;
  for (const std::string& file : ChannelFiles(false, 1)) kept[file] = ChannelObjects()[file];
  kept["TARVO_Q9RAPI_RT_AUDIOCMDHANDLER_05"] = ChannelObjects()["TARVO_Q9RAPI_RT_AUDIOCMDHANDLER_05"];
  ASSERT_EQ(8u, ChannelObjects().size()) << Names(ChannelObjects());

  // A start without boards (it waits for them): the leftovers go, the
  // rest stays as it was.
  const size_t waiting = mSysLog->Mark();
  ASSERT_TRUE(StartDaemon({}, false, false));
  ASSERT_GE(mSysLog->Wait("Aguardando as placas Tarvo...", waiting, 120000), 0);
  EXPECT_EQ(kept, ChannelObjects()) << Names(ChannelObjects());
  mDaemon->Kill(SIGTERM);
  ASSERT_EQ(0, WaitDaemon(120000));

  // With boards: listener channel 01 cannot be made, the start fails, and
  // the channels it made before are gone.
  ASSERT_TRUE(StartDaemon({}, true, false));
  ASSERT_EQ(1, WaitDaemon(120000));
  EXPECT_NE(std::string::npos, ServerLog().find("Erro criando memoria compartilhada para TX, errno: Device or resource busy"))
      << ServerLog();
  EXPECT_EQ(kept, ChannelObjects()) << Names(ChannelObjects());
  for (sem_t* s : semaphores)
    if (s != SEM_FAILED) sem_close(s);
  close(held);
}

TEST_F(DaemonTest, Signals) {
  // SIGINT without clients ends the daemon.
  ASSERT_TRUE(StartDaemon());
  size_t mark = mSysLog->Mark();
  mDaemon->Kill(SIGINT);
  EXPECT_EQ(0, WaitDaemon());
  EXPECT_GE(mSysLog->Wait("Processo encerrado.", mark), 0);

  // With a client, SIGINT, SIGQUIT and SIGUSR1 are ignored: the client
  // leaves before the daemon begins to end.
  ASSERT_TRUE(StartDaemon());
  {
    DaemonClient c = Connect();
    ASSERT_TRUE(WaitRunState(3));
    for (int s : {SIGINT, SIGQUIT, SIGUSR1}) {
      mDaemon->Kill(s);
      EXPECT_EQ(2, Ask(c.command, Frame(35))) << s;
    }
  }
  ASSERT_TRUE(WaitRunState(2));
  mDaemon->Kill(SIGINT);
  EXPECT_EQ(0, WaitDaemon());
  const std::string log = ServerLog();
  const size_t left = log.rfind("Cliente desconectou: ");
  const size_t ending = log.rfind("Liberando recursos...");
  ASSERT_NE(std::string::npos, left);
  ASSERT_NE(std::string::npos, ending);
  EXPECT_LT(left, ending);

  // SIGTERM in the middle of a request ends the daemon at once: the
  // request's read ends with the connection, not after its 5000 ms.
  ASSERT_TRUE(StartDaemon());
  DaemonClient c = Connect();
  ASSERT_TRUE(c.command.Send(Frame::Command(0, 0, CM_MAKE_CALL).I32(40).Bytes("dest_")));
  // The daemon has read what came of the request.
  const auto until = Clock::now() + std::chrono::seconds(60);
  while (Output("ss -Htn state established '( sport = :14123 )'").compare(0, 2, "0 ") != 0 && Clock::now() < until)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  mDaemon->Kill(SIGTERM);
  EXPECT_EQ(0, WaitDaemon());
  EXPECT_TRUE(c.command.Closed());
  const std::string ended = ServerLog();
  EXPECT_NE(std::string::npos, ended.find("GenericRead ERROR: SOCKET READ ERROR: size = 40, ret = 0")) << ended;
  EXPECT_EQ(std::string::npos, ended.find("SOCKET READ TIMEOUT")) << ended;
}

// The request frames as the protocol's tables give them, against the real
// API on the emulated boards.
TEST_F(DaemonTest, RequestFrames) {
  ASSERT_TRUE(StartDaemon());
  DaemonClient a = Connect();
  DaemonClient b = Connect();
  EXPECT_NE(0u, a.token);
  EXPECT_NE(0u, b.token);
  EXPECT_NE(a.token, b.token);
  RawPeer& r = a.command;

  struct {
    int major, minor, build;
    const char* refusal;  // null: accepted
  } versions[] = {{2, 1, 0, nullptr},
                  {2, 1, -5, nullptr},
                  {2, 1, 1, "Conflito de vers\343o. API Servidor: 2.1.0 API Cliente: 2.1.1"},
                  {2, 0, 0, "Conflito de vers\343o. API Servidor: 2.1.0 API Cliente: 2.0.0"},
                  {3, 1, 0, "Conflito de vers\343o. API Servidor: 2.1.0 API Cliente: 3.1.0"}};
  for (const auto& v : versions) {
    ASSERT_TRUE(r.Send(Frame(18).I32(v.major).I32(v.minor).I32(v.build)));
    if (v.refusal)
      EXPECT_EQ(v.refusal, r.CountedText());
    else
      EXPECT_EQ(0, r.I32());
  }
  ASSERT_TRUE(r.Send(Frame(16)));
  EXPECT_EQ("Conflito de vers\343o entre a API do servidor e a API cliente", r.CountedText());

  EXPECT_EQ(2, Ask(r, Frame(35)));
  EXPECT_EQ(zdtE1, Ask(r, Frame(40).I32(1)));
  EXPECT_EQ(zsInvalidParams, Ask(r, Frame(40).I32(7)));

  // 36: result and the whole record, zeros for a device that is not there.
  ASSERT_TRUE(r.Send(Frame(36).I32(7).I32(256)));
  std::vector<uint8_t> missing = r.Bytes(76);
  ASSERT_EQ(76u, missing.size());
  EXPECT_EQ(zsInvalidParams, LittleI32(missing.data()));
  EXPECT_EQ(std::vector<uint8_t>(72, 0), std::vector<uint8_t>(missing.begin() + 4, missing.end()));
  ASSERT_TRUE(r.Send(Frame(36).I32(1).I32(256)));
  std::vector<uint8_t> device = r.Bytes(76);
  ASSERT_EQ(76u, device.size());
  EXPECT_EQ(0, LittleI32(device.data()));
  EXPECT_EQ(2, LittleI32(&device[4])) << "links";
  EXPECT_EQ(60, LittleI32(&device[8])) << "channels";
  EXPECT_EQ("4712", std::string(reinterpret_cast<char*>(&device[4 + 60])));

  // 37: a status size of 0 answers the result alone (the next reply is
  // the next request's); a channel status is 16 bytes.
  EXPECT_EQ(zsInvalidParams, Ask(r, Frame(37).I32(0).I32(100)));
  EXPECT_EQ(2, Ask(r, Frame(35)));
  ASSERT_TRUE(r.Send(Frame(37).I32(0).I32(4096)));
  EXPECT_EQ(20u, r.Bytes(20).size());
  EXPECT_EQ(2, Ask(r, Frame(35)));

  EXPECT_EQ(zsInvalidParams, Ask(r, Frame(41).I32(8).I32(1)));
  EXPECT_EQ(zsSuccess, Ask(r, Frame(41).I32(3).I32(0)));
  ASSERT_TRUE(r.Send(Frame(49).I32(0).I32(0).I32(0)));
  EXPECT_EQ(8u, r.Bytes(8).size());
  EXPECT_EQ(2, Ask(r, Frame(35)));

  // 32: the message reaches the board.
  const size_t traced = TraceMark();
  EXPECT_EQ(zsSuccess, Ask(r, Frame(32).I32(0).I32(0).I32(2).U8(0x2F).U8(0)));
  EXPECT_TRUE(WaitMessages(traced, 0, 'A', true, "2F 00"));

  // A text command without a text: the length 0 and nothing else.
  const int disconnect = Ask(r, Frame::Command(0, 5, CM_DISCONNECT).I32(0));
  EXPECT_GE(disconnect, 0);
  EXPECT_LE(disconnect, 12);
  EXPECT_EQ(2, Ask(r, Frame(35)));

  // An unknown opcode is logged and skipped.
  const size_t logged = ServerLog().size();
  ASSERT_TRUE(r.Send(Frame(99)));
  EXPECT_EQ(2, Ask(r, Frame(35)));
  EXPECT_TRUE(WaitServerLog("Invalid operation 99", logged));

  // The test command: its event, with the sender's process id, to every
  // client.
  const int pid = 4242;
  EXPECT_EQ(zsSuccess, Ask(r, Frame::Command(0, pid, Q9R_CMD_TEST_EVENT)));
  for (DaemonClient* c : {&a, &b}) {
    // Link events of the start may still come before it.
    std::vector<uint8_t> e = c->events.Bytes(33);
    for (int skipped = 0; e.size() == 33 && LittleI32(&e[5]) != Q9R_EVT_TEST && skipped < 100; ++skipped) {
      const int params = LittleI32(&e[25]);
      ASSERT_TRUE(params >= 0 && c->events.Bytes(static_cast<size_t>(params)).size() == static_cast<size_t>(params));
      e = c->events.Bytes(33);
    }
    ASSERT_EQ(33u, e.size());
    EXPECT_EQ(0, e[0]);
    EXPECT_EQ(-1, LittleI32(&e[1])) << "object";
    EXPECT_EQ(Q9R_EVT_TEST, LittleI32(&e[5]));
    EXPECT_EQ(0, LittleI32(&e[13])) << "device";
    EXPECT_EQ(pid, LittleI32(&e[17])) << "ObjectInfo";
    EXPECT_EQ(0, LittleI32(&e[21])) << "Params";
    EXPECT_EQ(0, LittleI32(&e[25])) << "ParamSize";
    EXPECT_EQ(-1, LittleI32(&e[29])) << "kind";
  }

  // An event connection whose peer closes is freed (its socket and its
  // wake-up pipe).
  {
    RawPeer extra = RawPeer::Connect(14124);
    ASSERT_EQ(5u, extra.Bytes(5).size());
    const int open = Descriptors(mDaemon->Pid());
    extra.Close();
    const auto until = Clock::now() + std::chrono::seconds(60);
    while (Descriptors(mDaemon->Pid()) > open - 3 && Clock::now() < until)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(open - 3, Descriptors(mDaemon->Pid()));
  }

  // 17: logged, nothing replied, the connections end.
  const size_t before = ServerLog().size();
  ASSERT_TRUE(a.command.Send(Frame(17).I64(0x1234)));
  EXPECT_TRUE(a.command.Closed());
  EXPECT_TRUE(a.events.Closed());
  EXPECT_TRUE(WaitServerLog("PID: 00001234", before));
  EXPECT_NE(std::string::npos, ServerLog().find("| q9rStop: ", before));

  // A bare close.
  const size_t closed = ServerLog().size();
  b.command.Close();
  EXPECT_TRUE(WaitServerLog("Cliente desconectado sem q9rStop", closed));
  EXPECT_TRUE(b.events.Closed()) << "its event connection is freed";
}

// Who may connect: loopback peers only, and of root, the daemon's user or
// the shm-group.
TEST_F(DaemonTest, PeerAddressesAndUsers) {
  ASSERT_TRUE(StartDaemon());
  const size_t before = ServerLog().size();
  for (int port : {14123, 14124}) {
    RawPeer other = RawPeer::Connect(port, "127.0.0.2");
    ASSERT_TRUE(other.IsOpen());
    EXPECT_TRUE(other.EndsWithoutData()) << port;
  }
  // The listener takes its connections in order: once the next client is
  // answered, an accepted one would have logged its arrival before it.
  DaemonClient fine = Connect();
  EXPECT_EQ(2, Ask(fine.command, Frame(35)));
  const std::string arrivals = ServerLog().substr(before);
  int commands = 0;
  for (size_t at = arrivals.find("(CMD)"); at != std::string::npos; at = arrivals.find("(CMD)", at + 1)) ++commands;
  EXPECT_EQ(1, commands) << arrivals;
  EXPECT_TRUE(WaitRunState(3));

  // A client of another user, connecting from a child process: 0 when it
  // gets the link frame, 1 when it is told the daemon admits no group
  // before the connection ends.
  auto asNobody = [] {
    const pid_t child = fork();
    if (child == 0) {
      if (setgid(kNobody) != 0 || setuid(kNobody) != 0) _exit(3);
      RawPeer events = RawPeer::Connect(14124);
      std::vector<uint8_t> first = events.Bytes(5, 30000);
      if (first.size() == 5 && first[0] == 4) _exit(0);
      const std::vector<uint8_t> refusal = {11, 0, 0, 0, 's', 'h', 'm', '-', 'g', 'r', 'o', 'u', 'p', '=', 0};
      std::vector<uint8_t> rest = events.Bytes(refusal.size() - first.size(), 30000);
      first.insert(first.end(), rest.begin(), rest.end());
      _exit(first == refusal && events.EndsWithoutData() ? 1 : 2);
    }
    int status = 0;
    waitpid(child, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  };
  const size_t logged = ServerLog().size();
  EXPECT_EQ(1, asNobody()) << "refused, and told";
  EXPECT_TRUE(WaitServerLog("peer user 65534 is not allowed", logged));

  // A member of the shm-group is let in.
  fine = DaemonClient();
  mDaemon->Kill(SIGTERM);
  ASSERT_EQ(0, WaitDaemon());
  tarvo_test::WriteFile(Marker("shm-group"), "nogroup\n");
  ASSERT_TRUE(StartDaemon());
  EXPECT_EQ(0, asNobody()) << "accepted";
}

// A socket of another user on a port, in a child process: bound and
// listening until the object goes, or refused (the bind's errno).
class ForeignPort {
 public:
  ForeignPort(const char* address, int port, bool reuse) {
    int status[2];
    if (pipe(status) != 0) return;
    mChild = fork();
    if (mChild == 0) {
      close(status[0]);
      int result = EPERM;
      if (setgid(kNobody) == 0 && setuid(kNobody) == 0) {
        const int fd = socket(AF_INET, SOCK_STREAM, 0);
        const int on = 1;
        if (reuse) {
          setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
          setsockopt(fd, SOL_SOCKET, SO_REUSEPORT, &on, sizeof on);
        }
        sockaddr_in a = {};
        a.sin_family = AF_INET;
        a.sin_port = htons(static_cast<uint16_t>(port));
        inet_pton(AF_INET, address, &a.sin_addr);
        result = bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && listen(fd, 4) == 0 ? 0 : errno;
      }
      if (write(status[1], &result, sizeof result) != sizeof result || result != 0) _exit(1);
      pause();
      _exit(0);
    }
    close(status[1]);
    if (read(status[0], &mResult, sizeof mResult) != sizeof mResult) mResult = -1;
    close(status[0]);
  }
  ~ForeignPort() {
    if (mChild <= 0) return;
    kill(mChild, SIGKILL);
    waitpid(mChild, nullptr, 0);
  }
  // 0 listening, else the errno of its bind or listen.
  int Result() const { return mResult; }

 private:
  pid_t mChild = -1;
  int mResult = -1;
};

// Another user who holds the monitor port first: the daemon does not start,
// says which port, and stops the API (its fini-boot reset shows it) before
// it ends with 1. Started first, the daemon holds its three ports: another
// user can take none of them, on its address or on any.
TEST_F(DaemonTest, APortOfAnotherUserEndsTheStart) {
  {
    ForeignPort held("127.0.0.1", 14122, false);
    ASSERT_EQ(0, held.Result());
    ASSERT_TRUE(StartEmulator());
    const size_t mark = mSysLog->Mark();
    ASSERT_TRUE(StartDaemon({"-fb"}, false, false));
    ASSERT_GE(mSysLog->Wait("Erro ao iniciar: N\303\243o foi poss\303\255vel escutar na porta TCP 14122: ", mark), 0);
    EXPECT_EQ(1, WaitDaemon());
    const int end = mSysLog->Wait("Processo encerrado", mark);
    ASSERT_GE(end, 0);
    EXPECT_EQ("Processo encerrado.", mSysLog->Messages(static_cast<size_t>(end))[0]) << "an orderly end";
    // The ports come first: the API never started on the boards.
    EXPECT_EQ(-1, mSysLog->Wait("Iniciando sistema", mark, 1));
    EXPECT_EQ(std::string::npos, EmuLog().find("reset, DSPs stopped")) << EmuLog();
    EXPECT_EQ("ok 0 / ok 0", Control("resets zpci9030_0") + " / " + Control("resets zpex8311_0"));
    EXPECT_EQ(0, RunState());
  }
  ASSERT_TRUE(StartDaemon({}, false));
  for (int port : {14122, 14123, 14124}) {
    for (const char* address : {"127.0.0.1", "0.0.0.0"}) {
      for (bool reuse : {false, true}) {
        SCOPED_TRACE(std::string(address) + ":" + std::to_string(port) + (reuse ? " reusing" : ""));
        EXPECT_EQ(EADDRINUSE, ForeignPort(address, port, reuse).Result());
      }
    }
  }
  DaemonClient c = Connect();
  EXPECT_EQ(2, Ask(c.command, Frame(35)));
}

// A peer that wrote a request and closed before the daemon took its
// connection is nobody's any more: refused, its request never run.
TEST_F(DaemonTest, APeerGoneBeforeItsAcceptIsRefused) {
  ASSERT_TRUE(StartDaemon());
  const size_t before = ServerLog().size();
  mDaemon->Kill(SIGSTOP);
  ASSERT_TRUE(AllThreadsStopped(mDaemon->Pid()));
  {
    RawPeer gone = RawPeer::Connect(14123);
    ASSERT_TRUE(gone.IsOpen());
    ASSERT_TRUE(gone.Send(Frame(35)));
  }
  mDaemon->Kill(SIGCONT);
  EXPECT_TRUE(WaitServerLog("Connection on port 14123 refused: its peer user is unknown", before));
  DaemonClient fine = Connect();
  EXPECT_EQ(2, Ask(fine.command, Frame(35)));
  // The listener takes its connections in order: an accepted one would
  // have logged its arrival before the next client's.
  std::istringstream arrivals(ServerLog().substr(before));
  size_t commands = 0;
  for (std::string line; std::getline(arrivals, line);)
    commands += line.find("Cliente conectou: ") != std::string::npos && line.find("(CMD)") != std::string::npos;
  EXPECT_EQ(1u, commands) << ServerLog().substr(before);
}

// A client that stops reading its events loses its event connection; what
// it reads afterwards is whole frames, then the end. The others go on.
TEST_F(DaemonTest, AClientThatStopsReadingNeverReadsACutFrame) {
  ASSERT_TRUE(StartDaemon());
  // The stalled client's event connection with a small window.
  RawPeer stalled;
  {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int small = 4096;
    setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    sockaddr_in to = {};
    to.sin_family = AF_INET;
    to.sin_port = htons(14124);
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(0, connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to));
    stalled = RawPeer(fd);
  }
  ASSERT_EQ(5u, stalled.Bytes(5).size());
  // A client with no event connection of its own makes events for all.
  RawPeer sender = RawPeer::Connect(14123);
  const size_t logged = ServerLog().size();
  bool dropped = false;
  for (int round = 0; round < 400 && !dropped; ++round) {
    const int batch = 500;
    std::vector<uint8_t> requests;
    for (int i = 0; i < batch; ++i) {
      const Frame f = Frame::Command(0, i, Q9R_CMD_TEST_EVENT);
      requests.insert(requests.end(), f.Data().begin(), f.Data().end());
    }
    ASSERT_TRUE(sender.Send(requests.data(), requests.size()));
    for (int i = 0; i < batch; ++i) ASSERT_EQ(zsSuccess, sender.I32());
    dropped = ServerLog().find("closed: no room for a frame", logged) != std::string::npos;
  }
  ASSERT_TRUE(WaitServerLog("closed: no room for a frame of 33 bytes", logged));
  EXPECT_EQ(2, Ask(sender, Frame(35)));

  size_t total = 0, frames = 0;
  std::vector<uint8_t> frame;
  for (;;) {
    uint8_t b[33];
    pollfd p = {stalled.Fd(), POLLIN, 0};
    ASSERT_EQ(1, poll(&p, 1, 30000));
    const ssize_t n = recv(stalled.Fd(), b, sizeof b, 0);
    if (n <= 0) break;
    total += static_cast<size_t>(n);
    frame.insert(frame.end(), b, b + n);
    while (frame.size() >= 33) {
      EXPECT_EQ(0, frame[0]);
      EXPECT_EQ(Q9R_EVT_TEST, LittleI32(&frame[5]));
      frame.erase(frame.begin(), frame.begin() + 33);
      ++frames;
    }
  }
  EXPECT_GT(frames, 0u);
  EXPECT_EQ(0u, total % 33) << "a cut frame at the end";
}

}  // namespace

namespace {

bool Has(const std::vector<int>& codes, int code) { return std::find(codes.begin(), codes.end(), code) != codes.end(); }

}  // namespace

// An R2 call between the cabled boards, made by client A and answered by
// client B: each channel's events go to the client whose command took it.
TEST_F(DaemonTest, ChannelEventsReachTheirOwner) {
  ASSERT_TRUE(StartDaemon());
  DaemonClient a = Connect();
  DaemonClient b = Connect();
  EventLog aSeen(a.events), bSeen(b.events);
  const Frame call = Frame::Command(0, 0, CM_MAKE_CALL).Text("dest_addr=1234 orig_addr=5678 r2_categ_a=1");
  int made = -1;
  // The links come up after the start.
  for (int i = 0; i < 600 && made != 0; ++i, usleep(100000)) made = Ask(a.command, call);
  ASSERT_EQ(0, made);
  EXPECT_EQ(zsInvalidParams, Ask(b.command, Frame::Command(0, 0, CM_MAKE_CALL).Text("dest_addr=12A")));
  for (EventLog* seen : {&aSeen, &bSeen}) ASSERT_TRUE(seen->Wait(1, 0, EV_NEW_CALL));
  ASSERT_EQ(0, Ask(b.command, Frame::Command(1, 0, CM_CONNECT)));
  ASSERT_TRUE(aSeen.Wait(0, 0, EV_CONNECT));
  ASSERT_EQ(0, Ask(a.command, Frame::Command(0, 0, CM_DISCONNECT).I32(0)));
  for (EventLog* seen : {&aSeen, &bSeen}) {
    ASSERT_TRUE(seen->Wait(0, 0, EV_CHANNEL_FREE));
    ASSERT_TRUE(seen->Wait(1, 0, EV_CHANNEL_FREE));
  }
  const std::vector<int> a0 = aSeen.Codes(0, 0), b0 = bSeen.Codes(0, 0), a1 = aSeen.Codes(1, 0), b1 = bSeen.Codes(1, 0);
  EXPECT_TRUE(Has(a0, EV_CALL_SUCCESS));
  EXPECT_EQ(std::vector<int>{EV_CHANNEL_FREE}, b0) << "A's channel: only the free to B";
  for (EventLog* seen : {&aSeen, &bSeen}) {
    const std::vector<int> codes = seen->Codes(1, 0);
    EXPECT_TRUE(Has(codes, EV_SEIZURE_START));
    EXPECT_TRUE(Has(codes, EV_NEW_CALL));
  }
  EXPECT_TRUE(Has(b1, EV_DISCONNECT));
  // After the new call A heard of B's channel only its free.
  const auto newCall = std::find(a1.begin(), a1.end(), EV_NEW_CALL);
  ASSERT_NE(a1.end(), newCall);
  EXPECT_EQ(std::vector<int>{EV_CHANNEL_FREE}, std::vector<int>(newCall + 1, a1.end()));
}

namespace {

struct MonitorFrame {
  int kind = -1, device = -1;
  std::vector<uint8_t> data;
};

MonitorFrame NextMonitorFrame(RawPeer& monitor, int ms) {
  MonitorFrame f;
  std::vector<uint8_t> head = monitor.Bytes(6, ms);
  if (head.size() != 6) return f;
  const int n = LittleI32(&head[2]);
  if (n < 0 || n > 506) return f;
  f.data = monitor.Bytes(static_cast<size_t>(n), ms);
  if (f.data.size() != static_cast<size_t>(n)) return f;
  f.kind = head[0];
  f.device = head[1];
  return f;
}

// Reads frames until every kind in wanted came; those of them seen. Each
// frame carries its message with its length byte, or its text with the NUL
// (the kind-3 texts go to texts when given).
std::set<int> MonitorKinds(RawPeer& monitor, const std::set<int>& wanted, std::set<std::string>* texts = nullptr,
                           int ms = 60000) {
  std::set<int> seen;
  const auto until = Clock::now() + std::chrono::milliseconds(ms);
  while (!std::includes(seen.begin(), seen.end(), wanted.begin(), wanted.end()) && Clock::now() < until) {
    const MonitorFrame f = NextMonitorFrame(monitor, 1000);
    if (f.kind < 0) continue;
    if (wanted.count(f.kind)) seen.insert(f.kind);
    EXPECT_GE(f.device, 0);
    EXPECT_LE(f.device, 1);
    if (f.kind == 3) {
      EXPECT_EQ(0, f.data.back());
      EXPECT_EQ(f.data.size() - 1, strlen(reinterpret_cast<const char*>(f.data.data())));
      if (texts) texts->insert(reinterpret_cast<const char*>(f.data.data()));
    } else if (!f.data.empty()) {
      EXPECT_EQ(f.data.size(), static_cast<size_t>(f.data[0]) + 1) << "kind " << f.kind;
    } else {
      ADD_FAILURE() << "an empty frame of kind " << f.kind;
    }
  }
  return seen;
}

}  // namespace

// Two monitoring clients see the event and command frames of an R2 call and
// the texts of the board's R2 monitor buffer; one switching off leaves the
// other's frames flowing.
TEST_F(DaemonTest, MonitorFramesForEveryMonitoringClient) {
  ASSERT_TRUE(StartDaemon());
  DaemonClient a = Connect();
  DaemonClient b = Connect();
  ASSERT_EQ(0, Ask(a.command, Frame(34).U8(1)));
  ASSERT_EQ(0, Ask(b.command, Frame(34).U8(1)));
  RawPeer aMonitor = RawPeer::Connect(14122), bMonitor = RawPeer::Connect(14122);
  const Frame call = Frame::Command(0, 0, CM_MAKE_CALL).Text("dest_addr=1234 orig_addr=5678 r2_categ_a=1");
  int made = -1;
  for (int i = 0; i < 600 && made != 0; ++i, usleep(100000)) made = Ask(a.command, call);
  ASSERT_EQ(0, made);
  const std::set<int> all = {1, 2};
  EXPECT_EQ(all, MonitorKinds(aMonitor, all));
  EXPECT_EQ(all, MonitorKinds(bMonitor, all));
  // The firmware's R2 monitor text on board 0, filling the 64-byte buffer
  // without a NUL (one byte per DSP word, in its high byte).
  std::string text;
  for (int i = 0; i < 64; ++i) text += static_cast<char>('A' + i % 26);
  for (size_t i = text.size(); i-- > 0;) {
    char poke[64];
    snprintf(poke, sizeof poke, "poke zpci9030_0 0 d 0x%X %d", 0x4C00 + static_cast<int>(i), text[i] << 8);
    ASSERT_EQ("ok", Control(poke));
  }
  for (RawPeer* monitor : {&aMonitor, &bMonitor}) {
    std::set<std::string> texts;
    EXPECT_EQ(std::set<int>{3}, MonitorKinds(*monitor, {3}, &texts));
    EXPECT_EQ(std::set<std::string>{text}, texts);
  }
  ASSERT_EQ("ok", Control("poke zpci9030_0 0 d 0x4C00 0"));
  ASSERT_EQ(0, Ask(a.command, Frame(34).U8(0)));
  ASSERT_EQ(0, Ask(a.command, Frame::Command(0, 0, CM_DISCONNECT).I32(0)));
  EXPECT_EQ(std::set<int>{2}, MonitorKinds(bMonitor, {2}));
}
