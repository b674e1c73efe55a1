// The Debian packages, built once by the fixture's set-up test, installed
// into each case's fresh root with dpkg -x and run from there alone: the
// programs started see no program, library or data file of the build tree
// on any path (their search and library paths name the root's folders).
#include <errno.h>
#include <ctype.h>
#include <glob.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <iostream>
#include <iterator>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "SysLog.h"
#include "TestSupport.h"
#include "Tmux.h"

extern char** environ;

namespace {

using tarvo_test::Child;
using tarvo_test::FileExists;
using tarvo_test::ReadFile;
using tarvo_test::RootPath;
using tarvo_test::WriteFile;

const int kWaitMs = 60000;

// A shell command's standard output and standard error, and its status.
struct Ran {
  std::string out;
  int status;
};

Ran Shell(const std::string& command) {
  Ran run{"", -1};
  FILE* p = popen((command + " 2>&1").c_str(), "r");
  if (!p) return run;
  char b[4096];
  size_t n;
  while ((n = fread(b, 1, sizeof b, p)) > 0) run.out.append(b, n);
  const int status = pclose(p);
  run.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return run;
}

std::string Quote(const std::string& word) {
  std::string out = "'";
  for (char c : word) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

std::vector<std::string> Glob(const std::string& pattern) {
  std::vector<std::string> out;
  glob_t g{};
  if (glob(pattern.c_str(), 0, nullptr, &g) == 0)
    for (size_t i = 0; i < g.gl_pathc; ++i) out.push_back(g.gl_pathv[i]);
  globfree(&g);
  return out;
}

// The build tree and the packages, read before the environment loses them.
struct Build {
  std::string tree;      // the build folder
  std::string packages;  // its packages/ folder
  std::string source;    // the source folder (peers' inputs only)
};

const Build& TheBuild() {
  static const Build build = [] {
    Build b;
    char* real = realpath(tarvo_test::BuildProgram("..").c_str(), nullptr);
    b.tree = real ? real : "";
    free(real);
    b.packages = b.tree + "/packages";
    b.source = tarvo_test::SourcePath("");
    return b;
  }();
  return build;
}

std::string Deb(const std::string& package) {
  const std::vector<std::string> found = Glob(TheBuild().packages + "/" + package + "_*.deb");
  return found.size() == 1 ? found[0] : std::string();
}

class Installed : public testing::Test {
 protected:
  void SetUp() override {
    const Build& build = TheBuild();
    for (const char* package : {"tarvo", "tarvo-emulator"})
      ASSERT_FALSE(Deb(package).empty()) << package << " not built in " << build.packages
                                         << " (ctest runs packages.build)";
    ASSERT_NO_FATAL_FAILURE(Install());
    // Peers' inputs are copied into the root before the source tree is
    // forgotten.
    WriteFile(RootPath("/peer/options.xml"),
              ReadFile(build.source + "/ZVoIP/ZGw/tests/scenarios/options_uac.xml"));
    setenv("PATH", (RootPath("/usr/sbin") + ":" + RootPath("/usr/bin") + ":/usr/sbin:/usr/bin:/sbin:/bin").c_str(), 1);
    setenv("LD_LIBRARY_PATH", RootPath("/usr/lib").c_str(), 1);
    setenv("LANG", "C.UTF-8", 1);
    for (const char* name : {"LC_ALL", "LANGUAGE", "TARVO_BIN", "TARVO_SOURCE", "PKG_CONFIG_PATH"}) unsetenv(name);
    ASSERT_EQ(0, chdir(tarvo_test::Root().c_str()));
    setenv("PWD", tarvo_test::Root().c_str(), 1);
    unsetenv("OLDPWD");
    for (char** e = environ; *e; ++e)
      ASSERT_EQ(nullptr, strstr(*e, build.tree.c_str())) << "the build tree in the environment: " << *e;
  }

  // The packages into the root: unpacked.
  virtual void Install() {
    for (const char* package : {"tarvo", "tarvo-emulator"}) {
      const Ran x = Shell("dpkg -x " + Quote(Deb(package)) + " " + Quote(tarvo_test::Root()));
      ASSERT_EQ(0, x.status) << x.out;
    }
  }

  static std::string In(const std::string& path) { return RootPath(path); }

  // Board files and settings of the emulator package's examples into the
  // configuration folder.
  static void Configure(const std::vector<std::string>& files) {
    for (const std::string& f : files)
      WriteFile(In("/etc/tarvo/config/" + f), ReadFile(In("/usr/share/tarvo-emulator/examples/" + f)));
  }

  void StartEmulator(const std::string& config) {
    mEmulator.reset(new Child({In("/usr/bin/zboard-emu"), "--config", In("/usr/share/tarvo-emulator/examples/" + config),
                               "--log", In("/emu.log")}));
    ASSERT_TRUE(mEmulator->WaitForOutput("ready\n", kWaitMs)) << mEmulator->Output();
  }

  // The installed daemon, once it reports the system active.
  void StartDaemon() {
    mSysLog.reset(new tarvo_test::SysLog);
    mDaemon.reset(new Child({In("/usr/sbin/zserver-daemon")}));
    bool active = false;
    for (int waited = 0; !active && waited < 120000; waited += 200) {
      active = mSysLog->Wait("The system is active.", 0, 200) >= 0;
      if (!active && mDaemon->Wait(0) != -1) break;  // it ended
    }
    ASSERT_TRUE(active) << testing::PrintToString(mSysLog->Messages());
    // Its program, libraries and plug-ins all from the root.
    for (const Child* c : {mEmulator.get(), mDaemon.get()}) {
      if (!c) continue;
      const std::string maps = ReadFile("/proc/" + std::to_string(c->Pid()) + "/maps");
      EXPECT_EQ(std::string::npos, maps.find(TheBuild().tree)) << maps;
      EXPECT_NE(std::string::npos, maps.find(tarvo_test::Root() + "/usr/")) << maps;
    }
  }

  void StopDaemon() {
    mDaemon->Kill(SIGTERM);
    EXPECT_EQ(0, mDaemon->Wait()) << testing::PrintToString(mSysLog->Messages());
    mDaemon.reset();
  }

  void TearDown() override {
    if (mDaemon) {
      mDaemon->Kill(SIGTERM);
      mDaemon->Wait();
    }
  }

  std::unique_ptr<Child> mEmulator;
  std::unique_ptr<tarvo_test::SysLog> mSysLog;
  std::unique_ptr<Child> mDaemon;
};

// pkg-config over the root's libq9r.pc only.
std::string PkgConfig() {
  return "PKG_CONFIG_SYSROOT_DIR=" + Quote(tarvo_test::Root()) +
         " PKG_CONFIG_LIBDIR=" + Quote(RootPath("/usr/lib/pkgconfig")) + " pkg-config --cflags --libs libq9r";
}

Ran Compile(const std::string& source, const std::string& program) {
  return Shell("c++ -std=c++17 -o " + Quote(program) + " " + Quote(source) + " $(" + PkgConfig() + ")");
}

// ---------------------------------------------------------------- contents

std::string Field(const std::string& deb, const std::string& field) {
  std::string value = Shell("dpkg-deb -f " + Quote(deb) + " " + field).out;
  while (!value.empty() && value.back() == '\n') value.pop_back();
  return value;
}

// The package names of a Depends field, versions dropped.
std::set<std::string> DependedOn(const std::string& depends) {
  std::set<std::string> out;
  size_t at = 0;
  while (at < depends.size()) {
    size_t end = depends.find(',', at);
    if (end == std::string::npos) end = depends.size();
    std::string item = depends.substr(at, end - at);
    item.erase(0, item.find_first_not_of(' '));
    item = item.substr(0, item.find_first_of(" (|"));
    if (!item.empty()) out.insert(item);
    at = end + 1;
  }
  return out;
}

// The Debian package that holds the shared library a program of the root
// loads for soname (as ldd resolves it, the root's libraries first).
std::string PackageOf(const std::string& program, const std::string& soname) {
  // "name => path (address)", or "path (address)" for the loader.
  const Ran ldd = Shell("ldd " + Quote(program) + " | awk -v s=" + Quote(soname) +
                        " '$1 == s && $2 == \"=>\" { print $3 } $1 ~ (\"/\" s \"$\") { print $1 }'");
  std::string path = ldd.out.substr(0, ldd.out.find('\n'));
  if (path.empty()) return std::string();
  for (const std::string& candidate : {path, path.compare(0, 5, "/usr/") == 0 ? path.substr(4) : "/usr" + path}) {
    const Ran owner = Shell("dpkg -S " + Quote(candidate));
    const size_t colon = owner.out.find_first_of(":");
    if (owner.status == 0 && colon != std::string::npos) return owner.out.substr(0, colon);
  }
  return std::string();
}

// Every file the programs and libraries load by fixed path or bare name is
// in the package that is installed for real boards; the emulator's files
// are in a package of their own.
TEST(Packages, ContentsFoldersAndDependencies) {
  const std::string tarvo = Deb("tarvo"), emulator = Deb("tarvo-emulator");
  ASSERT_FALSE(tarvo.empty());
  ASSERT_FALSE(emulator.empty());
  const std::string contents = Shell("dpkg-deb -c " + Quote(tarvo)).out;
  const std::string emulated = Shell("dpkg-deb -c " + Quote(emulator)).out;
  const char* const kRuntime[] = {
      "./usr/sbin/zserver-daemon", "./usr/lib/systemd/system/zserver-daemon.service", "./usr/lib/libq9r-server.so",
      "./usr/lib/libq9r.so -> libq9r-server.so", "./usr/lib/libq9r-client.so",
      "./usr/lib/tarvo/client/libq9r.so -> ../../libq9r-client.so", "./usr/lib/zgw.so", "./usr/lib/zva.so",
      "./usr/lib/libzva.so -> zva.so", "./usr/lib/libzisdn.so", "./usr/lib/pkgconfig/libq9r.pc",
      "./usr/include/tarvo/q9rapi.h", "./usr/include/tarvo/ZBaseException.h",
      "./etc/tarvo/languages/programs.lang", "./etc/tarvo/languages/ZLogConfig.lang",
      "./etc/tarvo/languages/ZCPConfig.lang", "./etc/tarvo/languages/Q9R-C.lang",
      "./usr/sbin/q9rwizard", "./usr/sbin/q9rconfig", "./usr/sbin/q9rboardsconsole", "./usr/sbin/tarvowizard",
      "./usr/sbin/q9rsimulate", "./usr/sbin/q9rcpwizard", "./usr/sbin/q9rlogconfig", "./usr/sbin/q9rsystemconfig",
      "./usr/sbin/q9ranswerinfoconfig", "./usr/share/doc/tarvo/examples/r2call.cpp",
      "./usr/share/doc/tarvo/examples/isdncall.cpp", "./usr/share/doc/tarvo/examples/sipbridge.cpp",
      "./usr/share/doc/tarvo/examples/ExampleEvents.h", "./usr/share/doc/tarvo/examples/sipp-answer.xml",
      "./usr/share/doc/tarvo/examples/zvoip.cfg",
  };
  for (const char* path : kRuntime) EXPECT_NE(std::string::npos, contents.find(path)) << path;
  // The folders, owned by root, open to read.
  for (const std::string line : {"./etc/tarvo/config/", "./etc/tarvo/2.1.0/", "./etc/zserver/", "./var/log/tarvo2.1/"}) {
    const size_t at = contents.find(line + "\n");
    ASSERT_NE(std::string::npos, at) << line;
    const std::string entry = contents.substr(contents.rfind('\n', at) + 1, at - contents.rfind('\n', at) - 1);
    EXPECT_EQ(0u, entry.find("drwxr-xr-x root/root")) << entry;
  }
  for (const char* path : {"./usr/bin/zboard-emu", "./etc/tarvo/2.1.0/z2e1475.dat",
                           "./usr/share/tarvo-emulator/examples/two-e1.conf",
                           "./usr/share/tarvo-emulator/examples/e1gw-sip.conf",
                           "./usr/share/doc/tarvo-emulator/README.md", "./usr/share/doc/tarvo-emulator/MEDIA.md",
                           "./usr/share/doc/tarvo-emulator/GSM.md", "./usr/share/doc/tarvo-emulator/ANALOG.md"}) {
    EXPECT_NE(std::string::npos, emulated.find(path)) << path;
    EXPECT_EQ(std::string::npos, contents.find(path)) << path << " in the package for real boards";
  }
  // Files under /etc are configuration files the administrator keeps.
  const std::string conffiles = Shell("dpkg-deb --ctrl-tarfile " + Quote(tarvo) + " | tar -xO ./conffiles").out;
  EXPECT_NE(std::string::npos, conffiles.find("/etc/tarvo/languages/programs.lang\n")) << conffiles;

  // What the binaries link, as the package system names it, and what the
  // tools run and load by name: dialog and libusb 0.1.
  const std::string root = RootPath("/x");
  ASSERT_EQ(0, Shell("dpkg -x " + Quote(tarvo) + " " + root + " && dpkg -x " + Quote(emulator) + " " + root).status);
  // The emulator's notes: the README's emulator section on its own.
  const std::string notes = ReadFile(root + "/usr/share/doc/tarvo-emulator/README.md");
  EXPECT_EQ(0u, notes.find("# Board emulator\n")) << notes.substr(0, 200);
  EXPECT_NE(std::string::npos, notes.find("zboard-emu.ctl")) << notes;
  EXPECT_NE(std::string::npos, notes.find("\n## USB boards\n")) << notes;
  for (const char* other : {"# Installation", "# Server daemon", "# Layout"})
    EXPECT_EQ(std::string::npos, notes.find(other)) << other;
  // package -> soname -> a program that links it
  std::map<std::string, std::map<std::string, std::string>> needed;
  const Ran elfs = Shell("find " + root + "/usr -type f \\( -name '*.so' -o -perm -u+x \\) | sort");
  for (size_t at = 0; at < elfs.out.size();) {
    const size_t end = elfs.out.find('\n', at);
    const std::string file = elfs.out.substr(at, end - at);
    at = end + 1;
    const std::string package = file.find("/usr/bin/zboard-emu") != std::string::npos ? "tarvo-emulator" : "tarvo";
    EXPECT_EQ(std::string::npos, Shell("readelf -d " + Quote(file)).out.find("PATH)")) << file << ": a library path";
    const Ran dynamic = Shell("readelf -d " + Quote(file) + " | sed -n 's/.*(NEEDED).*\\[\\(.*\\)\\]/\\1/p'");
    for (size_t p = 0; p < dynamic.out.size();) {
      const size_t e = dynamic.out.find('\n', p);
      needed[package].emplace(dynamic.out.substr(p, e - p), file);
      p = e + 1;
    }
  }
  // The tools load libusb 0.1 by name; the server library links it.
  EXPECT_EQ(1u, needed["tarvo"].count("libusb-0.1.so.4"));
  const std::set<std::string> own = {"libq9r-server.so", "libq9r.so", "zva.so", "libzisdn.so"};
  for (const auto& entry : needed) {
    const std::string depends = Field(entry.first == "tarvo" ? tarvo : emulator, "Depends");
    const std::set<std::string> declared = DependedOn(depends);
    std::set<std::string> expected;
    for (const auto& linked : entry.second) {
      if (own.count(linked.first)) continue;
      const std::string package = PackageOf(linked.second, linked.first);
      EXPECT_FALSE(package.empty()) << linked.first << " of " << linked.second;
      if (!package.empty()) expected.insert(package);
    }
    if (entry.first == "tarvo") expected.insert("dialog");
    for (const std::string& package : expected)
      EXPECT_EQ(1u, declared.count(package)) << entry.first << " lacks " << package << ": " << depends;
    for (const std::string& package : declared)
      EXPECT_EQ(1u, expected.count(package)) << entry.first << " declares " << package << ": " << depends;
    std::cout << entry.first << " Depends: " << depends << "\n";
  }
  // The libraries of the fax engine, TIFF pages, GSM, G.729, SIP, digests
  // and USB among them, whatever their package's version suffix.
  const std::set<std::string> declared = DependedOn(Field(tarvo, "Depends"));
  for (const std::string library : {"libspandsp", "libtiff", "libgsm", "libbcg729", "libosip2", "libnettle", "libusb-0.1"})
    EXPECT_TRUE(std::any_of(declared.begin(), declared.end(),
                            [&](const std::string& package) { return package.compare(0, library.size(), library) == 0; }))
        << library;
}

// lintian finds no error but the fixed library names', which are overridden
// with their reasons.
TEST(Packages, Lintian) {
  if (Shell("command -v lintian").status != 0) GTEST_SKIP() << "lintian not installed";
  // Overridden tags show as "O:" (and count for lintian's status).
  const Ran lintian = Shell("lintian --show-overrides " + Quote(Deb("tarvo")) + " " + Quote(Deb("tarvo-emulator")));
  std::cout << lintian.out;
  EXPECT_NE(std::string::npos, lintian.out.find("\nO: ")) << lintian.out;
  EXPECT_EQ(std::string::npos, ("\n" + lintian.out).find("\nE: ")) << lintian.out;
  EXPECT_EQ(std::string::npos, lintian.out.find("unused-override")) << lintian.out;
  for (const char* library : {"usr/lib/libq9r-server.so", "usr/lib/libq9r-client.so", "usr/lib/zgw.so"})
    EXPECT_NE(std::string::npos,
              lintian.out.find(std::string("O: tarvo: sharedobject-in-library-directory-missing-soname [") + library))
        << library;
}

// ---------------------------------------------------------------- running

// An application built against the installed headers and libq9r.pc alone:
// every header compiles on its own, the exception root among them.
TEST_F(Installed, HeadersBuildAnApplication) {
  for (const char* header : {"q9r.h", "q9rapi.h", "q9rcodes.h", "q9rdefs.h", "TarvoExport.h", "ZBaseException.h"}) {
    WriteFile(In("/one.cpp"), std::string("#include <") + header + ">\nint main() { return 0; }\n");
    const Ran c = Compile(In("/one.cpp"), In("/one"));
    EXPECT_EQ(0, c.status) << header << ": " << c.out;
  }
  WriteFile(In("/app.cpp"),
            "#include <stdio.h>\n#include <q9rapi.h>\n#include <q9rdefs.h>\n#include <ZBaseException.h>\n"
            "int main() {\n"
            "  Q9R_EVENT event = {};\n"
            "  char value[8];\n"
            "  try {\n"
            "    printf(\"%d\\n\", GetEventParam(&event, \"x\", value, sizeof value));\n"
            "  } catch (ZBaseException* e) {\n"
            "    printf(\"%s\\n\", e->GetMessage());\n"
            "    delete e;\n"
            "  }\n"
            "  return 0;\n}\n");
  const Ran c = Compile(In("/app.cpp"), In("/app"));
  ASSERT_EQ(0, c.status) << c.out;
  EXPECT_NE(std::string::npos, Shell("readelf -d " + In("/app")).out.find("Shared library: [libq9r.so]"));
  const Ran app = Shell(Quote(In("/app")));
  EXPECT_EQ(0, app.status) << app.out;
}

// Two emulated E1 boards cabled to each other, the installed daemon on them,
// the example application built from the installed tree placing an R2 call
// through the daemon (the client route: /usr/lib/tarvo/client first in its
// library path), then the query tool and the chaining wizard listing the
// boards through the daemon.
TEST_F(Installed, CallThroughTheDaemonAndToolsListTheBoards) {
  Configure({"4711.zsw", "4712.zsw"});
  ASSERT_NO_FATAL_FAILURE(StartEmulator("two-e1.conf"));
  ASSERT_NO_FATAL_FAILURE(StartDaemon());
  // The installed translations: the daemon reports in English.
  const std::vector<std::string> startUp = {"TARVO - Process Server starting...", "Starting the system (Q9R API)...",
                                            "Q9R 2.1.0 started successfully.", "The system is active."};
  EXPECT_EQ(startUp, mSysLog->Messages());

  const Ran c = Compile(In("/usr/share/doc/tarvo/examples/r2call.cpp"), In("/r2call"));
  ASSERT_EQ(0, c.status) << c.out;
  size_t mark = mSysLog->Mark();
  {
    Child app({"/usr/bin/env", "LD_LIBRARY_PATH=" + In("/usr/lib/tarvo/client"), In("/r2call")});
    EXPECT_TRUE(app.WaitForOutput("stopped\n", 180000)) << app.Output();
    EXPECT_EQ(0, app.Wait()) << app.Output();
    for (const char* line : {"2 boards\n", "CM_MAKE_CALL: 0\n", "board 1 channel 0: EV_NEW_CALL (AddInfo 1) dest_addr=\"1234\"",
                             "board 0 channel 0: EV_CALL_SUCCESS", "CM_DISCONNECT: 0\n",
                             "board 0 channel 0: EV_CHANNEL_FREE"})
      EXPECT_NE(std::string::npos, app.Output().find(line)) << line << "\n" << app.Output();
  }
  EXPECT_GE(mSysLog->Wait("Client connected.", mark), 0) << "the call did not go through the daemon";

  mark = mSysLog->Mark();
  Child console({In("/usr/sbin/q9rboardsconsole"), "-c"});
  ASSERT_TRUE(console.WaitForEnd(kWaitMs));
  EXPECT_EQ(0, console.Wait());
  EXPECT_NE(std::string::npos, console.Output().find("count=2\n4711:Z2E1-475E:60:")) << console.Output();
  EXPECT_NE(std::string::npos, console.Output().find("\n4712:Z2E1-475E:60:")) << console.Output();
  EXPECT_GE(mSysLog->Wait("Client connected.", mark), 0) << "the console did not ask the daemon";

  // The wizard's welcome, then its first step (q9rwizard, found on the
  // search path) asked for a scenario per link: the boards' links.
  tarvo_test::TmuxPane wizard({In("/usr/sbin/tarvowizard")});
  ASSERT_TRUE(wizard.Answer("Welcome to the Tarvo Configuration Wizard!", {"Enter"}, kWaitMs)) << wizard.Screen();
  ASSERT_TRUE(wizard.Answer("How are the E1 links used?", {"3", "Enter"}, kWaitMs)) << wizard.Screen();
  ASSERT_TRUE(wizard.WaitFor("4712-1", kWaitMs)) << wizard.Screen();
  const std::string screen = wizard.Screen();
  for (const char* link : {"4711-0", "4711-1", "4712-0", "4712-1"})
    EXPECT_NE(std::string::npos, screen.find(link)) << screen;
}

// An E1/IP gateway board: the installed daemon starts its VoIP channels with
// the installed zgw.so, which answers sipp's OPTIONS.
TEST_F(Installed, GatewayBoardAnswersOptions) {
  Configure({"4741.zsw", "4712.zsw", "zvoip.cfg"});
  ASSERT_NO_FATAL_FAILURE(StartEmulator("e1gw-sip.conf"));
  ASSERT_NO_FATAL_FAILURE(StartDaemon());
  const std::string maps = ReadFile("/proc/" + std::to_string(mDaemon->Pid()) + "/maps");
  EXPECT_NE(std::string::npos, maps.find(In("/usr/lib/zgw.so"))) << maps;
  const Ran sipp = Shell("sipp -sf " + Quote(In("/peer/options.xml")) +
                         " 127.0.0.1:5060 -i 127.0.0.1 -p 5070 -m 1 -nostdin -timeout 60 -timeout_error -trace_err"
                         " -error_file " + Quote(In("/sipp.err")) + " >/dev/null");
  EXPECT_EQ(0, sipp.status) << (FileExists(In("/sipp.err")) ? ReadFile(In("/sipp.err")) : sipp.out);
}

// Every board file the emulator package ships reads in the tools' board-file
// model without an error, each on the emulated boards it was written for.
TEST_F(Installed, ShippedBoardFilesLoadInTheTools) {
  const struct {
    const char* boards;
    std::vector<std::string> files;
  } cases[] = {
      {"two-e1.conf", {"4711.zsw", "4712.zsw"}},
      {"two-e1-isdn.conf", {"4721.zsw", "4722.zsw"}},
      {"e1-voip.conf", {"4731.zsw"}},
      {"e1gw-sip.conf", {"4741.zsw", "4712.zsw"}},
  };
  std::set<std::string> loaded;
  for (const auto& c : cases) {
    for (const std::string& f : Glob(In("/etc/tarvo/config/*.zsw"))) unlink(f.c_str());
    Configure(c.files);
    mEmulator.reset();
    ASSERT_NO_FATAL_FAILURE(StartEmulator(c.boards));
    const Ran list = Shell("q9rboardsconsole -l");
    EXPECT_EQ(0, list.status) << c.boards << ":\n" << list.out;
    std::string lower = list.out;
    std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char ch) { return tolower(ch); });
    EXPECT_EQ(std::string::npos, lower.find("error")) << c.boards << ":\n" << list.out;
    for (const std::string& file : c.files) {
      const std::string serial = file.substr(0, file.find('.'));
      EXPECT_NE(std::string::npos, list.out.find("Board " + serial + " is a ")) << c.boards << ":\n" << list.out;
      loaded.insert(file);
    }
  }
  for (const std::string& shipped : Glob(In("/usr/share/tarvo-emulator/examples/*.zsw"))) {
    const std::string name = shipped.substr(shipped.rfind('/') + 1);
    EXPECT_EQ(1u, loaded.count(name)) << name << " is shipped but not loaded here";
  }
}

// The gateway example built from the installed sources with the installed
// header and libq9r.pc and run in process with the installed settings: an
// R2 call from the E1 board reaches the gateway board, which calls sipp
// (the installed scenario) over SIP, bridges the two calls, carries the
// caller's tone across and clears both.
TEST_F(Installed, GatewayExampleBridgesAnR2CallToSipp) {
  const std::string examples = In("/usr/share/doc/tarvo/examples/");
  Configure({"4741.zsw", "4712.zsw"});
  WriteFile(In("/etc/tarvo/config/zvoip.cfg"), ReadFile(examples + "zvoip.cfg"));
  const Ran c = Compile(examples + "sipbridge.cpp", In("/sipbridge"));
  ASSERT_EQ(0, c.status) << c.out;
  ASSERT_NO_FATAL_FAILURE(StartEmulator("e1gw-sip.conf"));
  const std::string tone = In("/tmp/tone.wav");
  const Ran sox = Shell("sox -n -r 8000 -c 1 -e a-law " + Quote(tone) + " synth 2 sine 1000 vol -10dB");
  ASSERT_EQ(0, sox.status) << sox.out;

  // sipp answers on 127.0.0.2:5060 once its socket is bound.
  Child sipp({"/bin/sh", "-c",
              "exec sipp -sf " + Quote(examples + "sipp-answer.xml") +
                  " -i 127.0.0.2 -p 5060 -mp 6000 -rtp_echo -s 2000 -m 1 -nostdin -timeout 180 -timeout_error"
                  " -trace_err -error_file " + Quote(In("/tmp/sipp.err")) + " >/dev/null 2>&1"});
  bool bound = false;
  for (int waited = 0; !bound && waited < kWaitMs; waited += 100) {
    bound = ReadFile("/proc/net/udp").find(" 0200007F:13C4 ") != std::string::npos;
    if (!bound) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  ASSERT_TRUE(bound) << "sipp did not bind 127.0.0.2:5060";

  Child app({In("/sipbridge"), "127.0.0.2", tone});
  EXPECT_TRUE(app.WaitForOutput("stopped\n", 180000)) << app.Output();
  EXPECT_EQ(0, app.Wait()) << app.Output();
  for (const char* line : {"board 0 channel 0: EV_NEW_CALL (AddInfo 1) dest_addr=\"2000\"", "CM_MAKE_CALL (SIP): 0\n",
                           "board 0 channel 30: EV_CONNECT_REQUEST", "CM_MIXER channel 0 hears channel 30: 0\n",
                           "CM_MIXER channel 30 hears channel 0: 0\n", "board 1 channel 0: EV_END_OF_STREAM",
                           "board 0 channel 30: EV_CHANNEL_FREE"})
    EXPECT_NE(std::string::npos, app.Output().find(line)) << line << "\n" << app.Output();
  if (HasFailure()) sipp.Kill();
  EXPECT_EQ(0, sipp.Wait()) << (FileExists(In("/tmp/sipp.err")) ? ReadFile(In("/tmp/sipp.err")) : std::string());
}

// ---------------------------------------------------------------- screens

// A text as the screen shows it: ISO 8859-1 bytes as UTF-8 (a text that is
// UTF-8 already stays).
std::string Utf8(const std::string& text) {
  bool utf8 = true;
  for (size_t i = 0; i < text.size() && utf8; ++i) {
    const unsigned char c = text[i];
    if (c < 0x80) continue;
    const size_t n = (c & 0xE0) == 0xC0 ? 1 : (c & 0xF0) == 0xE0 ? 2 : (c & 0xF8) == 0xF0 ? 3 : 0;
    utf8 = n > 0 && i + n < text.size();
    for (size_t k = 1; utf8 && k <= n; ++k) utf8 = (static_cast<unsigned char>(text[i + k]) & 0xC0) == 0x80;
    i += n;
  }
  if (utf8) return text;
  std::string out;
  for (unsigned char c : text) {
    if (c < 0x80) {
      out += static_cast<char>(c);
    } else {
      out += static_cast<char>(0xC0 | (c >> 6));
      out += static_cast<char>(0x80 | (c & 0x3F));
    }
  }
  return out;
}

// Blanks collapsed, frame characters (box drawing, blocks, arrows) as
// blanks: a text wrapped over lines reads as one.
std::string Flat(const std::string& text) {
  std::string out;
  bool blank = true;
  for (size_t i = 0; i < text.size(); ++i) {
    const unsigned char c = text[i];
    bool space = c == ' ' || c == '\n' || c == '\t';
    size_t skip = 0;
    if (c == 0xE2 && i + 2 < text.size()) {
      const unsigned char c1 = text[i + 1];
      // U+2190-U+21FF arrows, U+2500-U+259F box drawing and blocks.
      if (c1 == 0x86 || c1 == 0x87 || c1 == 0x94 || c1 == 0x95 || c1 == 0x96) {
        space = true;
        skip = 2;
      }
    }
    if (space) {
      if (!blank) out += ' ';
      blank = true;
      i += skip;
      continue;
    }
    out += static_cast<char>(c);
    blank = false;
  }
  while (!out.empty() && out.back() == ' ') out.pop_back();
  return out;
}

bool Letter(unsigned char c) { return isalnum(c) || c >= 0x80; }

// Whether flat holds the flat text as whole words.
bool Shows(const std::string& flat, const std::string& text) {
  const std::string needle = Flat(text);
  if (needle.empty()) return false;
  for (size_t at = flat.find(needle); at != std::string::npos; at = flat.find(needle, at + 1)) {
    const bool before = at == 0 || !Letter(flat[at - 1]) || !Letter(needle.front());
    const size_t end = at + needle.size();
    const bool after = end == flat.size() || !Letter(flat[end]) || !Letter(needle.back());
    if (before && after) return true;
  }
  return false;
}

// Portuguese -> English of a translation file, both as the screen shows
// them.
std::map<std::string, std::string> Translations(const std::string& path) {
  std::map<std::string, std::string> out;
  std::ifstream in(path, std::ios::binary);
  for (std::string line; std::getline(in, line);) {
    const size_t end = line.find("/]");
    const size_t marker = line.find(":EN[", end);
    if (line.empty() || line[0] != '[' || end == std::string::npos || marker == std::string::npos) continue;
    const size_t valueEnd = line.find("/]", marker + 4);
    const std::string portuguese = Flat(Utf8(line.substr(1, end - 1)));
    const std::string english = Flat(line.substr(marker + 4, valueEnd - marker - 4));
    if (!portuguese.empty()) out[portuguese] = english;
  }
  return out;
}

// The texts the sources pass through the translation layer for a
// translation file (languages/texts.py), flat, as the screen shows them.
std::set<std::string> Collected(const std::string& file) {
  const std::string source = TheBuild().source;
  const Ran list = Shell("python3 " + Quote(source + "/languages/texts.py") + " list " + file + " " + Quote(source));
  EXPECT_EQ(0, list.status) << list.out;
  std::set<std::string> out;
  for (size_t at = 0; at < list.out.size();) {
    size_t end = list.out.find('\n', at);
    if (end == std::string::npos) end = list.out.size();
    const std::string line = list.out.substr(at, end - at);
    at = end + 1;
    if (line.size() > 3 && line[0] == '[' && line.compare(line.size() - 2, 2, "/]") == 0)
      out.insert(Flat(Utf8(line.substr(1, line.size() - 3))));
  }
  return out;
}

struct ScreenProgram {
  const char* program;
  const char* boards;      // emulator configuration
  const char* languages;   // translation file
  // A text of each screen checked (Portuguese, UTF-8): the first, then the
  // one Enter leads to, and so on.
  std::vector<std::string> landmarks;
  std::vector<std::string> kept;  // texts of the screens the program does not translate
};

void PrintTo(const ScreenProgram& p, std::ostream* os) { *os << p.program; }

class Screens : public Installed, public testing::WithParamInterface<ScreenProgram> {
 protected:
  // The screens of a run in a terminal of 100 x 30, each once it shows its
  // landmark, Enter pressed after each but the last; flat.
  std::vector<std::string> OpeningScreens(const std::vector<std::string>& landmarks) {
    tarvo_test::TmuxPane pane({In(std::string("/usr/sbin/") + GetParam().program)});
    std::vector<std::string> screens;
    for (const std::string& landmark : landmarks) {
      if (!screens.empty()) pane.Keys({"Enter"});
      screens.push_back(Drawn(pane, landmark));
      if (HasFatalFailure()) break;
    }
    return screens;
  }

  static std::string Drawn(const tarvo_test::TmuxPane& pane, const std::string& landmark) {
    std::string flat;
    for (int waited = 0; waited < kWaitMs; waited += 100) {
      flat = Flat(pane.Screen());
      if (Shows(flat, landmark)) {
        // The screen drawn whole: the same twice in a row.
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        const std::string again = Flat(pane.Screen());
        if (again == flat) return flat;
        flat = again;
        continue;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    ADD_FAILURE() << "no \"" << landmark << "\" on the screen:\n" << pane.Screen() << pane.Stderr();
    return flat;
  }
};

// In English (no language.cfg, LANG=C.UTF-8) the opening screens show no
// Portuguese text of the translation file (but those the program shows as
// they are) and no other accented text; with language.cfg "PT" the same
// screens show the Portuguese original of every English text seen.
TEST_P(Screens, OpeningScreensTranslated) {
  const ScreenProgram& p = GetParam();
  Configure({"4711.zsw", "4712.zsw"});
  ASSERT_NO_FATAL_FAILURE(StartEmulator(p.boards));
  const std::map<std::string, std::string> texts = Translations(In(std::string("/etc/tarvo/languages/") + p.languages));
  ASSERT_FALSE(texts.empty());
  std::vector<std::string> english;
  for (const std::string& landmark : p.landmarks) {
    const auto found = texts.find(Flat(landmark));
    ASSERT_NE(found, texts.end()) << landmark;
    english.push_back(found->second);
  }
  // Every text the program may pass through the translation layer, those
  // the file lacks included.
  std::set<std::string> portuguese = Collected(p.languages);
  for (const auto& t : texts) portuguese.insert(t.first);

  const std::vector<std::string> screens = OpeningScreens(english);
  ASSERT_EQ(p.landmarks.size(), screens.size());
  std::vector<std::vector<std::string>> seenOn;
  for (const std::string& flat : screens) {
    std::string rest = flat;
    for (const std::string& kept : p.kept)
      for (size_t at; (at = rest.find(kept)) != std::string::npos;) rest.replace(at, kept.size(), " ");
    std::vector<std::string> seen;
    for (const auto& t : texts)
      if (t.first != t.second && Shows(flat, t.second)) seen.push_back(t.first);
    for (const std::string& text : portuguese) {
      if (texts.count(text) && texts.at(text) == text) continue;
      EXPECT_FALSE(Shows(rest, text)) << "untranslated: \"" << text << "\" on\n" << flat;
    }
    // A text that is part of a longer one seen ("Board" in the back title)
    // proves nothing.
    const std::vector<std::string> all = seen;
    seen.erase(std::remove_if(seen.begin(), seen.end(),
                              [&](const std::string& s) {
                                for (const std::string& other : all)
                                  if (other != s && texts.at(other).find(texts.at(s)) != std::string::npos) return true;
                                return false;
                              }),
               seen.end());
    for (unsigned char c : rest) EXPECT_LT(c, 0x80) << "accented text left on\n" << flat;
    std::cout << p.program << ": translated texts seen:\n";
    for (const std::string& s : seen) std::cout << "  \"" << s << "\" -> \"" << texts.at(s) << "\"\n";
    EXPECT_FALSE(seen.empty()) << flat;
    seenOn.push_back(seen);
  }

  WriteFile(In("/etc/tarvo/config/language.cfg"), "PT\n");
  std::vector<std::string> landmarks;
  for (const std::string& landmark : p.landmarks) landmarks.push_back(Flat(landmark));
  const std::vector<std::string> again = OpeningScreens(landmarks);
  ASSERT_EQ(seenOn.size(), again.size());
  for (size_t i = 0; i < again.size(); ++i)
    for (const std::string& s : seenOn[i]) EXPECT_TRUE(Shows(again[i], s)) << "no \"" << s << "\" on\n" << again[i];
}

INSTANTIATE_TEST_SUITE_P(
    Installed, Screens,
    testing::Values(
        ScreenProgram{"q9rwizard", "two-e1.conf", "programs.lang", {"Bem vindo ao Assistente de Configuração da Tarvo!"},
                      {}},
        // The board menu, then the first board's sections under the root
        // section's description, which is recoded but not translated.
        ScreenProgram{"q9rconfig", "two-e1.conf", "programs.lang", {" Selecione a placa. ", "Opções gerais de áudio"},
                      {"Configuração da placa"}},
        ScreenProgram{"tarvowizard", "two-e1.conf", "programs.lang",
                      {"Nas telas seguintes, serão realizadas perguntas de acordo "}, {}},
        // The board menu's buttons are shown as they are.
        ScreenProgram{"q9rsimulate", "two-e1.conf", "programs.lang", {" Selecione a placa. "}, {"<Selecionar>", "Sair"}},
        ScreenProgram{"q9rcpwizard", "office.conf", "ZCPConfig.lang",
                      {"Bem vindo ao Assistente de Configuração de Cadências da Tarvo!"}, {}},
        // The back title is shown as it is.
        ScreenProgram{"q9rlogconfig", "two-e1.conf", "ZLogConfig.lang", {" Opções do sistema de logs "},
                      {"Ferramenta alteração e ativação dos Logs"}},
        ScreenProgram{"q9rsystemconfig", "two-e1.conf", "programs.lang", {"Configurações Gerais"}, {}},
        ScreenProgram{"q9ranswerinfoconfig", "two-e1.conf", "programs.lang", {"Configurações gerais"}, {}}),
    [](const testing::TestParamInfo<ScreenProgram>& info) { return std::string(info.param.program); });

// ---------------------------------------------------------------- maintainer scripts

// The maintainer scripts of the daemon's package with the Debian helpers
// replaced by recorders: their calls, one line each.
class MaintainerScripts : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(0, Shell("dpkg-deb -e " + Quote(Deb("tarvo")) + " " + Quote(RootPath("/control"))).status);
    // /fake: all three helpers; /fake-systemd: systemd's alone.
    for (const char* dir : {"/fake", "/fake-systemd"})
      for (const char* helper : {"systemctl", "deb-systemd-invoke", "deb-systemd-helper"}) {
        if (std::string(dir) == "/fake-systemd" && std::string(helper) == "deb-systemd-helper") continue;
        WriteFile(RootPath(std::string(dir) + "/" + helper),
                  std::string("#!/bin/sh\necho \"") + helper + " $*\" >>" + Quote(RootPath("/calls")) + "\n");
        chmod(RootPath(std::string(dir) + "/" + helper).c_str(), 0755);
      }
  }

  // Runs a script with the arguments; the calls it made.
  std::string Script(const std::string& name, const std::string& arguments, const std::string& env) {
    unlink(RootPath("/calls").c_str());
    const Ran run = Shell("env DPKG_MAINTSCRIPT_PACKAGE=tarvo DPKG_MAINTSCRIPT_NAME=" + name + " " + env + " " +
                          Quote(RootPath("/control/" + name)) + " " + arguments);
    EXPECT_EQ(0, run.status) << name << " " << arguments << ": " << run.out;
    return FileExists(RootPath("/calls")) ? ReadFile(RootPath("/calls")) : std::string();
  }
};

// Installed into another root (DPKG_ROOT): the unit is enabled there by the
// real helper, and systemd, which runs for another system, is not called.
TEST_F(MaintainerScripts, EnableTheUnitInAnotherRoot) {
  const std::string root = RootPath("/target");
  ASSERT_EQ(0, Shell("dpkg -x " + Quote(Deb("tarvo")) + " " + Quote(root)).status);
  const std::string calls = Script("postinst", "configure", "DPKG_ROOT=" + Quote(root) + " PATH=" +
                                                                Quote(RootPath("/fake-systemd")) + ":/usr/bin:/bin");
  EXPECT_EQ("", calls);
  char target[256] = {};
  ASSERT_GT(readlink((root + "/etc/systemd/system/multi-user.target.wants/zserver-daemon.service").c_str(), target,
                     sizeof target - 1),
            0);
  EXPECT_STREQ("/usr/lib/systemd/system/zserver-daemon.service", target);
}

// On this system: systemctl and the service only where systemd runs
// (/run/systemd/system); the unit's enabling in both cases.
TEST_F(MaintainerScripts, SystemctlOnlyWhereSystemdRuns) {
  // A private /run in the test's own mount namespace.
  ASSERT_EQ(0, mount("tmpfs", "/run", "tmpfs", MS_NOSUID | MS_NODEV, "mode=0755")) << strerror(errno);
  const std::string path = "PATH=" + Quote(RootPath("/fake")) + ":/usr/bin:/bin";
  std::string calls = Script("postinst", "configure ''", path);
  EXPECT_NE(std::string::npos, calls.find("deb-systemd-helper enable zserver-daemon.service\n")) << calls;
  EXPECT_EQ(std::string::npos, calls.find("systemctl")) << calls;
  EXPECT_EQ(std::string::npos, calls.find("deb-systemd-invoke")) << calls;
  EXPECT_EQ(std::string::npos, Script("prerm", "remove", path).find("deb-systemd-invoke")) << calls;
  calls = Script("postrm", "remove", path);
  EXPECT_EQ(std::string::npos, calls.find("systemctl")) << calls;

  ASSERT_EQ(0, mkdir("/run/systemd", 0755));
  ASSERT_EQ(0, mkdir("/run/systemd/system", 0755));
  const struct {
    const char* script;
    const char* arguments;
    const char* calls;
  } cases[] = {
      {"postinst", "configure ''",
       "deb-systemd-helper unmask zserver-daemon.service\n"
       "deb-systemd-helper --quiet was-enabled zserver-daemon.service\n"
       "deb-systemd-helper enable zserver-daemon.service\n"
       "systemctl --system daemon-reload\n"
       "deb-systemd-invoke start zserver-daemon.service\n"},
      {"postinst", "configure 2.1.0",
       "deb-systemd-helper unmask zserver-daemon.service\n"
       "deb-systemd-helper --quiet was-enabled zserver-daemon.service\n"
       "deb-systemd-helper enable zserver-daemon.service\n"
       "systemctl --system daemon-reload\n"
       "deb-systemd-invoke restart zserver-daemon.service\n"},
      {"prerm", "upgrade 2.1.0", ""},
      {"prerm", "remove", "deb-systemd-invoke stop zserver-daemon.service\n"},
      {"postrm", "remove", "systemctl --system daemon-reload\ndeb-systemd-helper mask zserver-daemon.service\n"},
      {"postrm", "purge",
       "systemctl --system daemon-reload\n"
       "deb-systemd-helper purge zserver-daemon.service\n"
       "deb-systemd-helper unmask zserver-daemon.service\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.calls, Script(c.script, c.arguments, path)) << c.script << " " << c.arguments;
}

// The purge removes the daemon's core dump folder in the shared temporary
// folder only when root made it: another user's folder of that name stays
// with what it holds.
TEST_F(MaintainerScripts, PurgeRemovesOnlyRootsCoreFolder) {
  const std::string root = RootPath("/target");
  const std::string cores = root + "/var/tmp/zserver";
  const struct {
    uid_t owner;
    bool removed;
  } cases[] = {{0, true}, {65534, false}};
  for (const auto& c : cases) {
    WriteFile(cores + "/core.1", "core");
    if (chown(cores.c_str(), c.owner, c.owner) != 0) GTEST_SKIP() << "no chown here: " << strerror(errno);
    Script("postrm", "purge", "DPKG_ROOT=" + Quote(root) + " PATH=" + Quote(RootPath("/fake")) + ":/usr/bin:/bin");
    EXPECT_EQ(!c.removed, FileExists(cores + "/core.1")) << "owner " << c.owner;
    Shell("rm -rf " + Quote(cores));
  }
}

// ---------------------------------------------------------------- removal and purge

// The packages installed with dpkg into the root as into a system of its
// own: its database in /var/lib/dpkg, the maintainer scripts run outside a
// chroot with DPKG_ROOT naming the root. A package of the test's holds the
// folders that a Debian system's base packages hold (base-files, and
// init-system-helpers for the unit's state), as they would on a real system.
class Dpkg : public Installed {
 protected:
  void Install() override {
    for (const char* dir : {"/var/lib/dpkg/info", "/var/lib/dpkg/updates", "/tmp/base/DEBIAN", "/tmp/base/etc/systemd/system",
                            "/tmp/base/usr/bin", "/tmp/base/usr/sbin", "/tmp/base/usr/lib", "/tmp/base/usr/include",
                            "/tmp/base/usr/share/doc", "/tmp/base/var/lib/systemd", "/tmp/base/var/log",
                            "/tmp/base/var/tmp", "/tmp/base/run"})
      ASSERT_EQ(0, Shell("mkdir -p " + Quote(In(dir))).status);
    WriteFile(In("/var/lib/dpkg/status"), "");
    WriteFile(In("/tmp/base/DEBIAN/control"),
              "Package: base-folders\nVersion: 1\nArchitecture: all\nMaintainer: Tarvo tests <tests@tarvo.example>\n"
              "Description: the folders of a Debian system's base packages\n .\n");
    const Ran base = Shell("dpkg-deb --root-owner-group -b " + Quote(In("/tmp/base")) + " " + Quote(In("/tmp/base.deb")));
    ASSERT_EQ(0, base.status) << base.out;
    Ran installed = Run(tarvo_test::Root(), "-i " + Quote(In("/tmp/base.deb")));
    ASSERT_EQ(0, installed.status) << installed.out;
    mBefore = Files(tarvo_test::Root());
    installed = Run(tarvo_test::Root(), "-i " + Quote(Deb("tarvo")) + " " + Quote(Deb("tarvo-emulator")));
    ASSERT_EQ(0, installed.status) << installed.out;
    mInstalled = Files(tarvo_test::Root());
  }

  static Ran Run(const std::string& root, const std::string& arguments) {
    return Shell("dpkg --root=" + Quote(root) + " --force-script-chrootless --force-depends --log=/dev/null " +
                 arguments);
  }

  // Every path below a root but dpkg's database, the device and temporary
  // folders and the test's own files.
  static std::set<std::string> Files(const std::string& root) {
    const Ran find = Shell("cd " + Quote(root) +
                           " && find . -mindepth 1 \\( -path ./var/lib/dpkg -o -path ./dev -o -path ./tmp -o -path ./peer"
                           " -o -path ./emu.log \\) -prune -o -print");
    std::set<std::string> out;
    for (size_t at = 0; at < find.out.size();) {
      const size_t end = find.out.find('\n', at);
      out.insert(find.out.substr(at + 2, end - at - 2));
      at = end + 1;
    }
    return out;
  }

  // What a dpkg run printed as warnings.
  static std::string Warnings(const std::string& out) {
    std::string warnings;
    for (size_t at = 0; at < out.size();) {
      size_t end = out.find('\n', at);
      if (end == std::string::npos) end = out.size();
      const std::string line = out.substr(at, end - at);
      if (line.find("warning") != std::string::npos) warnings += line + "\n";
      at = end + 1;
    }
    return warnings;
  }

  std::set<std::string> mBefore;     // before the packages
  std::set<std::string> mInstalled;  // the packages installed
};

std::string Listed(const std::set<std::string>& paths) {
  std::string out;
  for (const std::string& p : paths) out += "  " + p + "\n";
  return out;
}

// The programs run and make their files, the administrator writes a board
// file and settings: removal keeps all of it and the packages' configuration
// files unchanged; the purge leaves nothing of it behind, whichever package
// goes first, and dpkg finds no folder of theirs left full.
TEST_F(Dpkg, RemoveKeepsTheConfigurationPurgeLeavesNothing) {
  // The administrator's: the user side's board file, the language, the
  // logging options and the daemon's core dumps.
  Configure({"4721.zsw"});
  WriteFile(In("/etc/tarvo/config/language.cfg"), "EN\n");
  WriteFile(In("/etc/tarvo/config/zlog.cfg"), "[ISDN]\nValue=true\n");
  WriteFile(In("/etc/zserver/coredump"), "");
  ASSERT_NO_FATAL_FAILURE(StartEmulator("two-e1-isdn.conf"));
  // The programs': the network side's board file from the editor, a logging
  // option switched, the daemon's start on ISDN links (settings, log
  // folder and its pointer, the ISDN stack's flags) and stop.
  const Ran defaults = Shell("q9rconfig -d");
  ASSERT_EQ(0, defaults.status) << defaults.out;
  const Ran option = Shell("q9rlogconfig -e ISDN:Q931");
  EXPECT_EQ(0, option.status) << option.out;
  ASSERT_NO_FATAL_FAILURE(StartDaemon());
  ASSERT_NO_FATAL_FAILURE(StopDaemon());
  mEmulator->Kill(SIGTERM);
  mEmulator->Wait();
  // The administrator sets the ISDN stack's flags the library created.
  WriteFile(In("/etc/tarvo/2.1.0/isdn.dat"), "mQ931Log=true\n");

  std::set<std::string> made;
  const std::set<std::string> now = Files(tarvo_test::Root());
  std::set_difference(now.begin(), now.end(), mInstalled.begin(), mInstalled.end(), std::inserter(made, made.end()));
  std::cout << "made by the programs and the administrator:\n" << Listed(made);
  for (const char* path : {"etc/tarvo/config/4722.zsw", "etc/tarvo/config/zcp.cfg", "etc/tarvo/config/zsystem.cfg",
                           "etc/tarvo/config/zvoip.cfg", "etc/tarvo/config/fax.cfg", "etc/tarvo/lastlog",
                           "etc/tarvo/2.1.0/isdn.dat", "var/tmp/zserver", "var/log/tarvo2.1/zlog.log"})
    EXPECT_EQ(1u, made.count(path)) << path;
  EXPECT_NE(std::string::npos, ReadFile(In("/etc/tarvo/config/zlog.cfg")).find("\nQ931=true\n"))
      << ReadFile(In("/etc/tarvo/config/zlog.cfg"));
  // Their contents, and the configuration files', as removal must keep them.
  std::map<std::string, std::string> kept;
  const std::string conffiles = Shell("cat " + Quote(In("/var/lib/dpkg/info/tarvo.conffiles")) + " " +
                                      Quote(In("/var/lib/dpkg/info/tarvo-emulator.conffiles"))).out;
  for (size_t at = 0; at < conffiles.size();) {
    const size_t end = conffiles.find('\n', at);
    kept[conffiles.substr(at + 1, end - at - 1)] = "";
    at = end + 1;
  }
  EXPECT_GT(kept.size(), 10u);
  for (const std::string& path : made) {
    struct stat st;
    if (path.compare(0, 4, "etc/") == 0 && stat(In("/" + path).c_str(), &st) == 0 && S_ISREG(st.st_mode)) kept[path] = "";
  }
  for (auto& k : kept) k.second = ReadFile(In("/" + k.first));

  // Copies of this system, one for each way of purging: after a removal or
  // at once, the emulator's package first (as apt orders it) or last.
  const struct {
    const char* root;       // the copy, in the test's root
    const char* remove;     // a dpkg run before the purges, if any
    const char* purges[2];  // dpkg runs, in order
  } cases[] = {
      {"/tmp/removed-emulator-first", "-r tarvo tarvo-emulator", {"-P tarvo-emulator tarvo", nullptr}},
      {"/tmp/removed-tarvo-first", "-r tarvo tarvo-emulator", {"-P tarvo", "-P tarvo-emulator"}},
      {"/tmp/emulator-first", nullptr, {"-P tarvo-emulator tarvo", nullptr}},
      {"/tmp/tarvo-first", nullptr, {"-P tarvo", "-P tarvo-emulator"}},
  };
  for (const auto& c : cases) {
    const Ran copied = Shell("mkdir " + Quote(In(c.root)) + " && tar -C " + Quote(tarvo_test::Root()) +
                             " --exclude=./tmp --exclude=./dev -cf - . | tar -C " + Quote(In(c.root)) + " -xpf -");
    ASSERT_EQ(0, copied.status) << copied.out;
  }

  const Ran removed = Run(tarvo_test::Root(), "-r tarvo tarvo-emulator");
  ASSERT_EQ(0, removed.status) << removed.out;
  EXPECT_EQ("", Warnings(removed.out)) << removed.out;
  const std::set<std::string> left = Files(tarvo_test::Root());
  for (const std::string& path : made) EXPECT_EQ(1u, left.count(path)) << path << " removed";
  for (const auto& k : kept) {
    ASSERT_TRUE(FileExists(In("/" + k.first))) << k.first << " removed";
    EXPECT_EQ(k.second, ReadFile(In("/" + k.first))) << k.first << " changed";
  }
  EXPECT_FALSE(FileExists(In("/usr/sbin/zserver-daemon")));

  for (const auto& c : cases) {
    const std::string root = In(c.root);
    std::string out;
    for (const char* run : {c.remove, c.purges[0], c.purges[1]}) {
      if (!run) continue;
      const Ran ran = Run(root, run);
      EXPECT_EQ(0, ran.status) << c.root << ": " << run << ": " << ran.out;
      EXPECT_EQ("", Warnings(ran.out)) << c.root << ": " << run << ":\n" << ran.out;
      out += ran.out;
    }
    // The host software's package removed first (it then no longer holds
    // the firmware folder); one run purges in the order asked.
    if (c.remove) {
      EXPECT_LT(out.find("Removing tarvo ("), out.find("Removing tarvo-emulator (")) << c.root << ":\n" << out;
    }
    if (!c.purges[1]) {
      const size_t purged = c.remove ? out.find("Purging configuration files for ") : out.find("Removing ");
      EXPECT_EQ(purged, out.find(c.remove ? "Purging configuration files for tarvo-emulator (" : "Removing tarvo-emulator ("))
          << c.root << ":\n" << out;
    }
    std::set<std::string> extra;
    const std::set<std::string> after = Files(root);
    std::set_difference(after.begin(), after.end(), mBefore.begin(), mBefore.end(), std::inserter(extra, extra.end()));
    EXPECT_TRUE(extra.empty()) << c.root << ": left after the purge:\n" << Listed(extra);
    for (const char* package : {"tarvo", "tarvo-emulator"})
      EXPECT_NE(0, Shell("dpkg --root=" + Quote(root) + " -s " + package).status) << c.root << ": " << package;
  }
}

}  // namespace
