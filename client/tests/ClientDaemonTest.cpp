// Applications on libq9r-client through the real zserver-daemon on the
// emulated boards of two-e1.conf, each its own process, against the same
// applications on libq9r-server in process: the R2 call's events, the ISDN
// example's call on channels freed before it started, what the API
// answers, two clients at once, the configuration mirror while the daemon
// is stopped, a client killed while it holds a channel, a user the daemon
// refuses, thread starts without real-time rights, audio through the
// shared memory, a stopped listener's time-outs and overflows, and the
// channel of an owner that left.
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <stdio.h>

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>

#include <algorithm>
#include <condition_variable>
#include <future>
#include <map>
#include <mutex>
#include <set>
#include <sstream>

#include "ClientSupport.h"
#include "DaemonFixture.h"
#include "ShmPeer.h"

using client_test::Hex;

namespace {

// What a command prints, with the library path given.
std::string Output(const std::string& program, const std::string& args, const std::string& libraries) {
  return zserver_test::Output("LD_LIBRARY_PATH=" + libraries + " timeout 120 " + program + " " + args + " 2>&1");
}

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

bool RealtimePermitted() {
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setinheritsched(&attr, PTHREAD_EXPLICIT_SCHED);
  pthread_attr_setschedpolicy(&attr, SCHED_FIFO);
  sched_param param = {};
  param.sched_priority = 1;
  pthread_attr_setschedparam(&attr, &param);
  pthread_t t;
  const int rc = pthread_create(&t, &attr, [](void*) -> void* { return nullptr; }, nullptr);
  pthread_attr_destroy(&attr);
  if (rc == 0) pthread_join(t, nullptr);
  return rc == 0;
}

class ClientDaemon : public zserver_test::DaemonTest {
 protected:
  void TearDown() override {
    q9rStop();
    DaemonTest::TearDown();
  }
  static std::string ServerLibraries() { return tarvo_test::PluginDir(); }
  static std::string ClientLibraries() { return tarvo_test::PluginDir() + "/client:" + tarvo_test::PluginDir(); }
  static std::string StartClient() {
    const char* error = q9rStart(2, 1, 0);
    if (error) return error;
    q9rRegisterEventHandler(tarvo_test::RecordEvent);
    return "";
  }
  // A build program with the client library as its libq9r.so.
  static std::unique_ptr<tarvo_test::Child> ClientProgram(const std::vector<std::string>& argv) {
    const std::string saved = getenv("LD_LIBRARY_PATH") ? getenv("LD_LIBRARY_PATH") : "";
    setenv("LD_LIBRARY_PATH", ClientLibraries().c_str(), 1);
    std::unique_ptr<tarvo_test::Child> child(new tarvo_test::Child(argv));
    setenv("LD_LIBRARY_PATH", saved.c_str(), 1);
    return child;
  }
};

// The events of each channel: those of the call, from its seizure to the
// channels' release (the handler may print the first before the line of
// CM_MAKE_CALL's result).
std::map<std::string, std::vector<std::string>> CallEvents(const std::string& output) {
  std::map<std::string, std::vector<std::string>> out;
  for (const std::string& line : Lines(output)) {
    const size_t colon = line.find(": ");
    if (line.compare(0, 6, "board ") != 0 || line.find(" channel ") == std::string::npos || colon == std::string::npos)
      continue;
    out[line.substr(0, colon)].push_back(line.substr(colon + 2));
  }
  return out;
}

TEST_F(ClientDaemon, R2CallGivesTheEventsOfTheCallInProcess) {
  ASSERT_TRUE(StartEmulator());
  const std::string r2call = tarvo_test::BuildProgram("r2call");
  const std::string inProcess = Output(r2call, "", ServerLibraries());
  ASSERT_NE(std::string::npos, inProcess.find("\nstopped")) << inProcess;
  ASSERT_TRUE(StartDaemon());
  const std::string throughDaemon = Output(r2call, "", ClientLibraries());
  ASSERT_NE(std::string::npos, throughDaemon.find("\nstopped")) << throughDaemon;

  const auto expected = CallEvents(inProcess);
  EXPECT_EQ(expected, CallEvents(throughDaemon)) << inProcess << "\n----\n" << throughDaemon;
  ASSERT_EQ(1u, expected.count("board 0 channel 0"));
  ASSERT_EQ(1u, expected.count("board 1 channel 0"));
  EXPECT_EQ("EV_SEIZURE_START (AddInfo 0)", expected.at("board 1 channel 0").front());
  EXPECT_EQ("EV_CHANNEL_FREE (AddInfo 0)", expected.at("board 0 channel 0").back());
  EXPECT_EQ("EV_CHANNEL_FREE (AddInfo 0)", expected.at("board 1 channel 0").back());
}

// isdncall through the daemon once the ISDN link is up and every channel
// was freed, before it connected: it learns the free channels from their
// status records and places its call as in process.
TEST_F(ClientDaemon, IsdnCallOnChannelsFreedBeforeItStarted) {
  BoardFile(4721, tarvo_test::ReadFile(Example("4721.zsw")));
  BoardFile(4722, tarvo_test::ReadFile(Example("4722.zsw")));
  ASSERT_TRUE(StartEmulator(tarvo_test::ReadFile(Example("two-e1-isdn.conf"))));
  ASSERT_TRUE(StartDaemon());
  ASSERT_EQ("", StartClient());
  auto allFree = [] {
    for (int b = 0; b < 2; ++b)
      for (int c = 0; c < 30; ++c) {
        Q9R_CHANNEL_STATUS status;
        if (q9rGetDeviceStatus(b, zsoChannel + c, &status, sizeof status) != zsSuccess || status.CallStatus != zcsFree)
          return false;
      }
    return true;
  };
  const auto until = zserver_test::Clock::now() + std::chrono::seconds(120);
  while (!allFree() && zserver_test::Clock::now() < until) usleep(50000);
  ASSERT_TRUE(allFree()) << "the ISDN link did not come up";
  q9rStop();

  std::unique_ptr<tarvo_test::Child> call = ClientProgram({tarvo_test::BuildProgram("isdncall")});
  ASSERT_TRUE(call->WaitForEnd(120000));
  EXPECT_EQ(0, call->Wait()) << call->Output();
  const std::vector<std::string> lines = Lines(call->Output());
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ("stopped", lines.back()) << call->Output();
  const auto events = CallEvents(call->Output());
  ASSERT_EQ(1u, events.count("board 0 channel 0")) << call->Output();
  ASSERT_EQ(1u, events.count("board 1 channel 0")) << call->Output();
  const std::vector<std::string>& caller = events.at("board 0 channel 0");
  const std::vector<std::string>& called = events.at("board 1 channel 0");
  EXPECT_EQ("EV_SEIZURE_START (AddInfo 0)", called.front());
  EXPECT_TRUE(std::any_of(called.begin(), called.end(), [](const std::string& e) {
    return e.find("EV_NEW_CALL (AddInfo 0) dest_addr=\"1234\" orig_addr=\"5678\"") == 0;
  })) << call->Output();
  EXPECT_NE(caller.end(), std::find(caller.begin(), caller.end(), "EV_CALL_SUCCESS (AddInfo 0)")) << call->Output();
  EXPECT_NE(caller.end(), std::find(caller.begin(), caller.end(), "EV_CONNECT_REQUEST (AddInfo 0)")) << call->Output();
  EXPECT_EQ("EV_CHANNEL_FREE (AddInfo 0)", caller.back());
  EXPECT_EQ("EV_CHANNEL_FREE (AddInfo 0)", called.back());
}

// The probe's answers on both libraries; the lines that differ by design
// are listed.
TEST_F(ClientDaemon, ProbeAnswersAsInProcess) {
  ASSERT_TRUE(StartEmulator());
  const std::string probe = tarvo_test::BuildProgram("q9rprobe");
  const std::vector<std::string> inProcess = Lines(Output(probe, "list", ServerLibraries()));
  ASSERT_TRUE(StartDaemon());
  const std::vector<std::string> throughDaemon = Lines(Output(probe, "list", ClientLibraries()));
  ASSERT_EQ(inProcess.size(), throughDaemon.size());
  ASSERT_GT(inProcess.size(), 300u);
  EXPECT_EQ("stopped", inProcess.back());
  const std::map<std::string, std::pair<std::string, std::string>> differences = {
      // Before a start the server answers 1 (not started), the client 8
      // (no daemon) or 0, and its tables exist from the load.
      {"before start:",
       {"before start: count 0 type 1 config 1 status 1 struct 72 def 0",
        "before start: count 0 type 0 config 8 status 8 struct 72 def 1"}},
      // A device out of range: 5 from the server, 0 from the client.
      {"type -1:", {"type -1: 5", "type -1: 0"}},
      {"type 2:", {"type 2: 5", "type 2: 0"}},
  };
  for (size_t i = 0; i < inProcess.size(); ++i) {
    const std::string key = inProcess[i].substr(0, inProcess[i].find(':') + 1);
    auto d = differences.find(key);
    if (d == differences.end()) {
      EXPECT_EQ(inProcess[i], throughDaemon[i]);
    } else {
      EXPECT_EQ(d->second.first, inProcess[i]);
      EXPECT_EQ(d->second.second, throughDaemon[i]);
    }
  }
  for (const char* line : {"count 2", "new call params: dest_addr rc=0 '1234', no_such_key rc=5, behind=1",
                           "malformed: character '=' found without key", "malformed through q9rGetEventParam: 5",
                           "test command 0, event 1, object info is the command's object 1"})
    EXPECT_NE(throughDaemon.end(), std::find(throughDaemon.begin(), throughDaemon.end(), line)) << line;
}

// Two client processes at once: the same devices; a test command's event
// reaches only its sender.
TEST_F(ClientDaemon, TwoClientsAtOnce) {
  ASSERT_TRUE(StartDaemon());
  ASSERT_EQ("", StartClient());
  std::unique_ptr<tarvo_test::Child> other = ClientProgram({tarvo_test::BuildProgram("q9rprobe"), "watch"});
  ASSERT_TRUE(other->WaitForOutput("devices 2: 0 0\n", 60000));
  EXPECT_EQ(2, q9rGetDeviceCount());
  EXPECT_EQ(0, q9rGetDeviceType(1));

  Q9R_COMMAND test = {0, Q9R_CMD_TEST_EVENT, nullptr};
  ASSERT_EQ(0, q9rSendCommand(0, &test));
  const tarvo_test::Event mine =
      tarvo_test::Received().WaitFor([](const tarvo_test::Event& e) { return e.code == Q9R_EVT_TEST; });
  ASSERT_EQ(Q9R_EVT_TEST, mine.code);
  EXPECT_EQ(static_cast<int>(getpid()), mine.objectInfo);
  // The other's own event comes after this one on every connection.
  other->Kill(SIGUSR1);
  ASSERT_TRUE(other->WaitForOutput("own test event: kind -1", 30000));
  EXPECT_FALSE(other->WaitForOutput("foreign test event", 0));
  const std::vector<tarvo_test::Event> seen = tarvo_test::Received().All();
  EXPECT_EQ(1, std::count_if(seen.begin(), seen.end(), [](const tarvo_test::Event& e) { return e.code == Q9R_EVT_TEST; }));
}

// The mirror answers while the daemon cannot.
TEST_F(ClientDaemon, MirrorAnswersWhileTheDaemonIsStopped) {
  ASSERT_TRUE(StartDaemon());
  ASSERT_EQ("", StartClient());
  mDaemon->Kill(SIGSTOP);
  auto queries = std::async(std::launch::async, [] {
    Q9R_CHANNEL_CONFIG channel = {};
    Q9R_LINK_CONFIG link = {};
    Q9R_DEVICE_CONFIG device = {};
    Q9R_API_CONFIG api = {};
    std::ostringstream out;
    out << q9rGetDeviceConfig(1, zsoChannel + 59, &channel, sizeof channel) << q9rGetDeviceConfig(1, 1, &link, sizeof link)
        << q9rGetDeviceConfig(1, zsoDevice, &device, sizeof device) << q9rGetDeviceConfig(0, zsoAPI, &api, sizeof api)
        << " " << channel.Signaling << " " << link.LinkChannels << " " << device.SerialNumber << " " << api.Major << "."
        << api.Minor;
    return out.str();
  });
  const bool answered = queries.wait_for(std::chrono::seconds(20)) == std::future_status::ready;
  mDaemon->Kill(SIGCONT);
  EXPECT_TRUE(answered);
  EXPECT_EQ("0000 1 30 4712 2.1", queries.get());
}

// A client killed while it owns a channel with a stream: the daemon counts
// it gone, stops the stream, and another client takes the channel over.
TEST_F(ClientDaemon, KilledClientLeavesItsChannel) {
  TraceCommands();
  ASSERT_TRUE(StartDaemon());
  ASSERT_TRUE(WaitRunState(2));
  std::unique_ptr<tarvo_test::Child> holder = ClientProgram({tarvo_test::BuildProgram("q9rprobe"), "hold"});
  // The stream's result is the board's (12 while its media is not built):
  // the daemon marks the play either way.
  ASSERT_TRUE(holder->WaitForOutput("held\n", 60000)) << holder->Output();
  ASSERT_EQ(0u, holder->Output().find("seize 0\nseized 1\nstream ")) << holder->Output();
  ASSERT_TRUE(WaitRunState(3));
  const size_t logged = ServerLog().size();
  const std::string traced = CommandTrace();
  holder->Kill(SIGKILL);
  holder->Wait();
  EXPECT_TRUE(WaitRunState(2));
  EXPECT_TRUE(WaitServerLog("Cliente desconectado sem q9rStop", logged));
  bool stopped = false;
  for (int i = 0; i < 3000 && !stopped; ++i, usleep(10000))
    for (const std::string& line : Lines(CommandTrace().substr(traced.size())))
      stopped |= line.find("|D0 C05| -> CM_STOP_AUDIO") != std::string::npos;
  EXPECT_TRUE(stopped) << CommandTrace().substr(traced.size());

  ASSERT_EQ("", StartClient());
  EXPECT_EQ(0, client_test::SendCommand(0, 5, CM_DISCONNECT));
  ASSERT_EQ(EV_CHANNEL_FREE, tarvo_test::Received().WaitFor(0, 5, EV_CHANNEL_FREE).code);
  tarvo_test::Received().Clear();
  EXPECT_EQ(0, client_test::SendCommand(0, 5, CM_SEIZE));
  const tarvo_test::Event seized =
      tarvo_test::Received().WaitFor([](const tarvo_test::Event& e) { return e.device == 0 && e.object == 5; }, 30000);
  EXPECT_NE(-1, seized.code);
}

// argv run as nobody (65534) with no supplementary group; standard error
// joined to the output.
std::vector<std::string> AsNobody(const std::vector<std::string>& argv) {
  std::string command = "exec /usr/bin/setpriv --reuid=65534 --regid=65534 --clear-groups";
  for (const std::string& a : argv) command += " '" + a + "'";
  return {"/bin/sh", "-c", command + " 2>&1"};
}

// A user outside the daemon's group is refused at once and told which
// group grants the daemon (none, or the shm-group's): the client's start
// says so instead of waiting 10 s for an owner of the closed connection,
// and the query tool listing the boards through the daemon ends with it
// and a failure status instead of "No boards found!".
TEST_F(ClientDaemon, AUserOutsideTheGroupIsToldWhichGroupGrantsIt) {
  // The installation is the other user's to read.
  ASSERT_EQ(0, chmod(tarvo_test::RootPath("").c_str(), 0755));
  const std::string library = tarvo_test::RootPath("/usr/lib/libq9r-client.so");
  unlink(library.c_str());
  ASSERT_EQ(0, symlink((tarvo_test::PluginDir() + "/libq9r-client.so").c_str(), library.c_str()));
  const std::string refused = "O usu\341rio 65534 (nobody) n\343o pode usar o ZServer: ";
  struct Case {
    std::string group, told;
  };
  const Case cases[] = {
      {"", "s\363 root e o usu\341rio do ZServer podem; nenhum grupo foi definido em " + Marker("shm-group") + "."},
      {"staff", "s\363 root, o usu\341rio do ZServer e os membros do grupo 'staff' (definido em " + Marker("shm-group") +
                    ") podem."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.group.empty() ? "no group" : c.group);
    if (c.group.empty())
      unlink(Marker("shm-group").c_str());
    else
      tarvo_test::WriteFile(Marker("shm-group"), c.group + "\n");
    ASSERT_TRUE(StartDaemon());

    std::unique_ptr<tarvo_test::Child> probe = ClientProgram(AsNobody({tarvo_test::BuildProgram("q9rprobe"), "start"}));
    ASSERT_TRUE(probe->WaitForEnd(120000));
    EXPECT_EQ(1, probe->Wait());
    const std::string& out = probe->Output();
    EXPECT_EQ(0u, out.find("start: " + refused + c.told + "\nrefused after ")) << out;
    const size_t after = out.find("refused after ");
    ASSERT_NE(std::string::npos, after) << out;
    EXPECT_LT(atoi(out.c_str() + after + 14), 5000) << "told at once, not after the 10 s owner wait: " << out;

    tarvo_test::Child tool(AsNobody({tarvo_test::BuildProgram("q9rboardsconsole"), "-l"}));
    ASSERT_TRUE(tool.WaitForEnd(120000));
    EXPECT_EQ(1, tool.Wait());
    EXPECT_EQ("error: Unable to start Q9R client: " + refused + c.told + "\n", tool.Output());

    mDaemon->Kill(SIGTERM);
    ASSERT_EQ(0, WaitDaemon());
  }
}

// A line of ours to the system log: once it is read, everything sent
// before it was too.
void SysLogMarker(const std::string& text) {
  const int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_un a = {};
  a.sun_family = AF_UNIX;
  snprintf(a.sun_path, sizeof a.sun_path, "%s", tarvo_test::RootPath("/dev/log").c_str());
  sendto(fd, text.data(), text.size(), 0, reinterpret_cast<sockaddr*>(&a), sizeof a);
  close(fd);
}

// Without real-time rights each thread start warns once in the system log.
TEST_F(ClientDaemon, ThreadsWithoutRealtimeRightsWarn) {
  ASSERT_TRUE(StartDaemon());
  const std::string text = "AVISO: Inicializando threads da q9r-client SEM prioridade realtime!";
  struct Case {
    bool rights;
    size_t warnings;  // the dispatcher, the log reload thread, the event thread
  };
  for (const Case& c : {Case{false, 3}, Case{true, 0}}) {
    if (c.rights && !RealtimePermitted()) continue;
    SCOPED_TRACE(c.rights ? "with rights" : "without rights");
    std::vector<std::string> argv = {tarvo_test::BuildProgram("q9rprobe"), "start"};
    if (!c.rights) argv.insert(argv.begin(), {"/usr/bin/setpriv", "--bounding-set=-sys_nice", "--inh-caps=-sys_nice"});
    const size_t mark = mSysLog->Mark();
    std::unique_ptr<tarvo_test::Child> probe = ClientProgram(argv);
    ASSERT_TRUE(probe->WaitForOutput("started\n", 60000));
    const std::string tag = "q9r-client[" + std::to_string(probe->Pid()) + "]: ";
    EXPECT_EQ(0, probe->Wait());
    const std::string marker = "marker " + std::to_string(probe->Pid());
    SysLogMarker(marker);
    ASSERT_GE(mSysLog->Wait(marker, mark), 0);
    size_t warnings = 0;
    std::vector<std::string> lines = mSysLog->Lines();
    for (size_t i = mark; i < lines.size(); ++i) {
      if (lines[i].find(tag + text) == std::string::npos) continue;
      ++warnings;
      EXPECT_EQ(0u, lines[i].find("<172>")) << "LOG_LOCAL5 | LOG_WARNING: " << lines[i];
    }
    EXPECT_EQ(c.warnings, warnings);
  }
}

}  // namespace

namespace {

// What this process's audio listener heard, per (device, mixer).
struct Heard {
  std::mutex lock;
  std::condition_variable changed;
  std::map<std::pair<int, int>, std::string> audio;
  std::set<int> sizes;
};
Heard gHeard;

void OnHeard(int device, int mixer, const char* data, int size) {
  std::lock_guard<std::mutex> l(gHeard.lock);
  gHeard.audio[{device, mixer}].append(data, static_cast<size_t>(size));
  gHeard.sizes.insert(size);
  gHeard.changed.notify_all();
}

bool WaitHeard(int device, int mixer, const std::string& pattern, int ms = 60000) {
  std::unique_lock<std::mutex> l(gHeard.lock);
  return gHeard.changed.wait_for(l, std::chrono::milliseconds(ms), [&] {
    return gHeard.audio[{device, mixer}].find(pattern) != std::string::npos;
  });
}

// Waits until any block of the mixer was heard.
bool WaitAnyHeard(int device, int mixer, int ms = 60000) {
  std::unique_lock<std::mutex> l(gHeard.lock);
  return gHeard.changed.wait_for(l, std::chrono::milliseconds(ms),
                                 [&] { return !gHeard.audio[{device, mixer}].empty(); });
}

int AddStreamBuffer(int device, int channel, const std::string& audio) {
  Q9R_STREAM_BUFFER buffer = {const_cast<char*>(audio.data()), static_cast<uint32_t>(audio.size())};
  Q9R_COMMAND c = {channel, CM_ADD_STREAM_BUFFER, &buffer};
  return q9rSendCommand(device, &c);
}

// A byte pattern of n A-law samples that silence never gives.
std::string Pattern(size_t n, int seed) {
  std::string out;
  for (size_t i = 0; i < n; ++i) out += static_cast<char>(0x80 | ((i * 37 + seed) & 0x7f));
  return out;
}

}  // namespace

// The audio listener and the stream buffer through the shared memory: one
// holder at a time, listened blocks from the board's line input, stream
// audio on the board's line output, the command channel's refusals for a
// raw writer, and all of it again after the daemon restarted.
TEST_F(ClientDaemon, AudioThroughSharedMemory) {
  ASSERT_TRUE(StartDaemon());
  ASSERT_EQ("", StartClient());
  zserver_test::DaemonClient a = Connect();
  EXPECT_EQ(0, Ask(a.command, zserver_test::Frame(48).U8(2)));
  const size_t logged = ServerLog().size();
  q9rRegisterAudioListener(nullptr, OnHeard);
  EXPECT_TRUE(WaitServerLog("AudioHandler j\341 esta ocupada -> 1", logged));
  // The holder goes (as a killed process would): the listener is free.
  a.command.Close();
  a.events.Close();
  ASSERT_TRUE(WaitServerLog("Cliente desconectou", logged));
  q9rRegisterAudioListener(nullptr, OnHeard);

  int32_t ms = 40;
  Q9R_COMMAND listen = {3, CM_LISTEN, &ms};
  ASSERT_EQ(0, q9rSendCommand(0, &listen));
  const std::string heard = Pattern(400, 1);
  ASSERT_NE(std::string::npos, Control("media_inject zpci9030_0 3 " + Hex(heard)).find("ok")) << "inject";
  EXPECT_TRUE(WaitHeard(0, 3, heard));
  {
    std::lock_guard<std::mutex> l(gHeard.lock);
    EXPECT_EQ(std::set<int>{320}, gHeard.sizes);
  }

  auto streams = [&](const std::string& what, bool capture) {
    SCOPED_TRACE(what);
    EXPECT_EQ(0, client_test::SendCommand(0, 4, CM_START_STREAM_BUFFER));
    Control("media_capture zpci9030_0 4");
    const std::string played = Pattern(320, 2);
    EXPECT_EQ(0, AddStreamBuffer(0, 4, played));
    // 8000 bytes cross; the answer is the stream ring's (it holds less).
    const int whole = AddStreamBuffer(0, 4, Pattern(8000, 3));
    EXPECT_TRUE(whole == zsSuccess || whole == zsOverflow) << whole;
    std::string captured;
    for (int i = 0; capture && i < 3000 && captured.find(Hex(played)) == std::string::npos; ++i, usleep(10000)) {
      const std::string more = Control("media_capture zpci9030_0 4");
      if (more.compare(0, 3, "ok ") == 0) captured += more.substr(3);
    }
    if (capture) {
      EXPECT_NE(std::string::npos, captured.find(Hex(played)));
    }
    EXPECT_EQ(0, client_test::SendCommand(0, 4, CM_STOP_STREAM_BUFFER));
  };
  streams("first run", true);

  // A raw writer of the command channel: sizes beyond the audio's room and
  // records naming process memory never reach the API.
  {
    zserver_test::ShmPeer writer(true, 0);
    ASSERT_TRUE(writer.Open());
    EXPECT_EQ(zsInvalidParams, writer.Request(4, CM_ADD_STREAM_BUFFER, zserver_test::ShmPeer::StreamRecord(9000)));
    for (int code : {CM_PLAY_FROM_STREAM, CM_INTERNAL_PLAY, CM_PLAY_FROM_STREAM_EX, CM_INTERNAL_PLAY_EX})
      EXPECT_EQ(zsFail, writer.Request(4, code, std::vector<uint8_t>(16, 0))) << code;
  }

  // A restarted daemon made its channels anew: the client's reconnection
  // opens them again.
  const size_t mark = tarvo_test::Received().Mark();
  mDaemon->Kill(SIGTERM);
  EXPECT_EQ(0, WaitDaemon());
  ASSERT_TRUE(StartDaemon({}, false));
  int reconnect = -1;
  for (int i = 0; i < 120 && reconnect != EV_CLIENT_RECONNECT; ++i) {
    Q9R_CHANNEL_STATUS status;
    q9rGetDeviceStatus(0, zsoChannel, &status, sizeof status);
    reconnect = tarvo_test::Received()
                    .WaitFor([](const tarvo_test::Event& e) { return e.code == EV_CLIENT_RECONNECT; }, 1000, mark)
                    .code;
  }
  ASSERT_EQ(EV_CLIENT_RECONNECT, reconnect);
  // The emulated board's line tap stays empty after the second start of
  // its firmware: the results show the channel works.
  streams("after the restart", false);
}

namespace {

const uid_t kNobody = 65534;

// Stream buffers of this client on board 0: channel 4 streams (0, or 9 when
// its ring is full), channel 5 does not (1). The number of results that
// were not their request's own.
int ForeignResults(int rounds) {
  const std::string audio = Pattern(160, 5);
  int wrong = 0;
  for (int i = 0; i < rounds; ++i) {
    const int streaming = AddStreamBuffer(0, 4, audio);
    const int idle = AddStreamBuffer(0, 5, audio);
    wrong += (streaming != zsSuccess && streaming != zsOverflow) + (idle != zsFail);
  }
  return wrong;
}

// A raw client of board 0's command channel in a child process, asking for
// a stream buffer of 9000 bytes (5) rounds times: the child's exit status
// counts the results that were not 5 (at most 100).
pid_t RawSender(int rounds) {
  const pid_t child = fork();
  if (child != 0) return child;
  zserver_test::ShmPeer writer(true, 0);
  int wrong = writer.Open() ? 0 : rounds;
  for (int i = 0; i < rounds && writer.Open(); ++i)
    wrong += writer.Request(6, CM_ADD_STREAM_BUFFER, zserver_test::ShmPeer::StreamRecord(9000)) != zsInvalidParams;
  _exit(wrong > 100 ? 100 : wrong);
}

}  // namespace

// The command channel's results: a client killed between its post and its
// wait leaves a result nobody takes, and the next client's stream buffers
// still each get their own; so do those of two processes sending on one
// device at once.
TEST_F(ClientDaemon, EachStreamBufferGetsItsOwnResult) {
  ASSERT_TRUE(StartDaemon());
  ASSERT_EQ("", StartClient());
  q9rRegisterAudioListener(nullptr, OnHeard);
  ASSERT_EQ(0, client_test::SendCommand(0, 4, CM_START_STREAM_BUFFER));
  ASSERT_EQ(0, ForeignResults(3));

  const pid_t killed = fork();
  if (killed == 0) {
    zserver_test::ShmPeer writer(true, 0);
    if (writer.Open()) writer.Post(5, CM_ADD_STREAM_BUFFER, zserver_test::ShmPeer::StreamRecord(9000));
    raise(SIGKILL);
    _exit(1);
  }
  int status = 0;
  ASSERT_EQ(killed, waitpid(killed, &status, 0));
  ASSERT_TRUE(WIFSIGNALED(status));
  ASSERT_EQ(0, ForeignResults(10));

  const pid_t other = RawSender(300);
  const int mine = ForeignResults(150);
  ASSERT_EQ(other, waitpid(other, &status, 0));
  EXPECT_EQ(0, mine);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(0, WEXITSTATUS(status)) << "the other process's results that were not its own";
  EXPECT_EQ(0, client_test::SendCommand(0, 4, CM_STOP_STREAM_BUFFER));
}

// A member of the shm-group shrinks board 0's regions while audio flows:
// the daemon goes on, and this client keeps hearing its listened audio and
// sending its stream buffers.
TEST_F(ClientDaemon, RegionsShrunkByAGroupMember) {
  tarvo_test::WriteFile(Marker("shm-group"), "nogroup\n");
  ASSERT_TRUE(StartDaemon());
  ASSERT_EQ("", StartClient());
  q9rRegisterAudioListener(nullptr, OnHeard);
  int32_t ms = 40;
  Q9R_COMMAND listen = {3, CM_LISTEN, &ms};
  ASSERT_EQ(0, q9rSendCommand(0, &listen));
  ASSERT_EQ(0, client_test::SendCommand(0, 4, CM_START_STREAM_BUFFER));
  const std::string first = Pattern(400, 7);
  ASSERT_NE(std::string::npos, Control("media_inject zpci9030_0 3 " + Hex(first)).find("ok"));
  ASSERT_TRUE(WaitHeard(0, 3, first));
  ASSERT_EQ(0, ForeignResults(2));

  const size_t logged = ServerLog().size();
  const pid_t member = fork();
  if (member == 0) {
    if (setgid(kNobody) != 0 || setuid(kNobody) != 0) _exit(3);
    for (const char* name : {"TARVO_Q9RAPI_RT_AUDIOHANDLER_00", "TARVO_Q9RAPI_RT_AUDIOCMDHANDLER_00"}) {
      const int fd = shm_open(name, O_RDWR, 0);
      if (fd < 0 || ftruncate(fd, 0) != 0) _exit(4);
      close(fd);
    }
    _exit(0);
  }
  int status = 0;
  ASSERT_EQ(member, waitpid(member, &status, 0));
  ASSERT_TRUE(WIFEXITED(status));
  ASSERT_EQ(0, WEXITSTATUS(status)) << "the member could not shrink the regions";

  const std::string second = Pattern(400, 9);
  ASSERT_NE(std::string::npos, Control("media_inject zpci9030_0 3 " + Hex(second)).find("ok"));
  EXPECT_TRUE(WaitHeard(0, 3, second));
  EXPECT_EQ(0, ForeignResults(5));
  EXPECT_TRUE(WaitServerLog("TARVO_Q9RAPI_RT_AUDIOHANDLER_00 was shrunk under its mapping: brought back", logged));
  // The daemon still answers.
  zserver_test::DaemonClient other = Connect();
  EXPECT_EQ(2, Ask(other.command, zserver_test::Frame(35)));
  EXPECT_EQ(0, client_test::SendCommand(0, 4, CM_STOP_STREAM_BUFFER));
}

namespace {

// The listening application (q9rprobe listen on board 0 channel 3) as its
// own process, and a third client reading its events raw.
class StoppedListener : public ClientDaemon {
 protected:
  void TearDown() override {
    if (mProbe) {
      mProbe->Kill(SIGKILL);
      mProbe->Wait();
    }
    mThirdSeen.reset();
    ClientDaemon::TearDown();
  }
  void StartListening() {
    ASSERT_TRUE(StartDaemon());
    mThird = Connect();
    mThirdSeen.reset(new zserver_test::EventLog(mThird.events));
    mProbe = ClientProgram({tarvo_test::BuildProgram("q9rprobe"), "listen"});
    ASSERT_TRUE(mProbe->WaitForOutput("listen 0\nheard 1\n", 120000)) << mProbe->Output();
  }
  // The third client's events of code, read after its test command's event
  // (which the daemon sends after any earlier event).
  std::vector<zserver_test::EventFrame> SeenBeforeRoundTrip(int code) {
    const size_t tests = mThirdSeen->With(Q9R_EVT_TEST).size();
    EXPECT_EQ(0, Ask(mThird.command, zserver_test::Frame::Command(0, 1, Q9R_CMD_TEST_EVENT)));
    EXPECT_TRUE(mThirdSeen->WaitCode(Q9R_EVT_TEST, tests + 1));
    return mThirdSeen->With(code);
  }
  // The blocks the probe heard so far.
  int Blocks() {
    const std::string answer = "blocks " + std::to_string(++mAsked) + ": ";
    mProbe->Kill(SIGUSR1);
    if (!mProbe->WaitForOutput(answer, 30000)) return -1;
    const std::string& out = mProbe->Output();
    return atoi(out.c_str() + out.find(answer) + answer.size());
  }
  static int Count(const std::string& text, const std::string& what) {
    int n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
  }

  std::unique_ptr<tarvo_test::Child> mProbe;
  int mAsked = 0;
  zserver_test::DaemonClient mThird;
  std::unique_ptr<zserver_test::EventLog> mThirdSeen;
};

}  // namespace

// Realtime path: the stopped listener's first time-out is only logged, the
// second switches the listener off with one 241 to every client.
TEST_F(StoppedListener, TwoTimeOutsSwitchTheListenerOff) {
  StartListening();
  const size_t logged = ServerLog().size();
  mProbe->Kill(SIGSTOP);
  ASSERT_TRUE(mThirdSeen->WaitCode(EV_CLIENT_AUDIOLISTENER_TIMEOUT));
  const size_t off = ServerLog().size();
  const std::string timeout = "Timeout no semaforo da Audio Handler mixer=3 dev=0";
  EXPECT_EQ(2, Count(ServerLog().substr(logged), timeout)) << ServerLog().substr(logged);
  const std::vector<zserver_test::EventFrame> events = SeenBeforeRoundTrip(EV_CLIENT_AUDIOLISTENER_TIMEOUT);
  ASSERT_EQ(1u, events.size());
  EXPECT_EQ(-1, events[0].device);
  EXPECT_EQ(-1, events[0].kind);
  // Switched off: the next blocks wait for nobody (a third time-out would
  // come 3000 ms after the second).
  EXPECT_FALSE(WaitServerLog(timeout, off, 4500)) << ServerLog().substr(off);
}

// The switched-off holder goes on running: its receive threads take none
// of the blocks of the client that holds the listener next.
TEST_F(StoppedListener, TheNextHolderHearsEveryBlock) {
  StartListening();
  mProbe->Kill(SIGSTOP);
  ASSERT_TRUE(mThirdSeen->WaitCode(EV_CLIENT_AUDIOLISTENER_TIMEOUT));
  mProbe->Kill(SIGCONT);
  ASSERT_TRUE(mProbe->WaitForOutput("listener off\n", 60000)) << mProbe->Output();
  const int before = Blocks();
  ASSERT_GE(before, 1);
  ASSERT_EQ("", StartClient());
  const size_t logged = ServerLog().size();
  q9rRegisterAudioListener(nullptr, OnHeard);
  // The pattern goes once the new holder's receive thread has taken a block
  // (the daemon hands it the mixer's blocks, quiet ones too, from the
  // registration on; one it does not take within the daemon's time-out is
  // lost, as when it starts late on a loaded host).
  ASSERT_TRUE(WaitAnyHeard(0, 3)) << ServerLog().substr(logged);
  const std::string heard = Pattern(4000, 11);
  ASSERT_NE(std::string::npos, Control("media_inject zpci9030_0 3 " + Hex(heard)).find("ok"));
  EXPECT_TRUE(WaitHeard(0, 3, heard)) << ServerLog().substr(logged);
  // At most the block it was handed before the time-outs, which it may
  // still take as it goes on.
  EXPECT_LE(Blocks(), before + 1) << "blocks the switched-off holder took";
}

// Buffered path (the listener-buffer marker): with the listener stopped,
// the mixer's five queued blocks refuse the next with one 242 carrying the
// mixer; the refusals of the next 3000 ms, until the sender's time-out
// frees a place, stay silent. Stopped again after it caught up, a new run
// is reported.
TEST_F(StoppedListener, BufferedOverflowOncePerRun) {
  tarvo_test::WriteFile(Marker("listener-buffer"), "");
  StartListening();
  const std::string timeout = "Timeout no semaforo da listener assincrona";
  size_t reported = 0;
  for (int run = 1; run <= 2; ++run) {
    SCOPED_TRACE(run);
    const size_t logged = ServerLog().size();
    mProbe->Kill(SIGSTOP);
    ASSERT_TRUE(mThirdSeen->WaitCode(EV_CLIENT_BUFFERED_AUDIOLISTENER_OVERFLOW, reported + 1));
    // Blocks come every 40 ms: dozens are refused before the time-out.
    ASSERT_TRUE(WaitServerLog(timeout, logged));
    const std::vector<zserver_test::EventFrame> overflows =
        SeenBeforeRoundTrip(EV_CLIENT_BUFFERED_AUDIOLISTENER_OVERFLOW);
    const int timeouts = Count(ServerLog().substr(logged), timeout);
    EXPECT_LE(overflows.size() - reported, static_cast<size_t>(timeouts) + 1) << "one per run of refusals";
    EXPECT_EQ(0, overflows.back().object) << "the device";
    EXPECT_EQ(0, overflows.back().device);
    EXPECT_EQ(3, overflows.back().kind) << "the mixer";
    reported = overflows.size();
    // Going on, the listener drains the queue and hears new blocks.
    mProbe->Kill(SIGCONT);
    const int before = Blocks();
    int now = before;
    for (int i = 0; i < 600 && now >= 0 && now < before + 10; ++i, usleep(100000)) now = Blocks();
    ASSERT_GE(now, before + 10) << mProbe->Output();
  }
}

// The application that made a call leaves, by q9rStop (request 17) or
// killed: its channel's next events, which went to it alone, reach every
// remaining client.
TEST_F(ClientDaemon, AChannelWhoseOwnerLeftSpeaksToAll) {
  ASSERT_TRUE(StartDaemon());
  for (const bool killed : {false, true}) {
    SCOPED_TRACE(killed ? "killed" : "request 17");
    zserver_test::DaemonClient b = Connect(), c = Connect();
    zserver_test::EventLog bSeen(b.events), cSeen(c.events);
    std::unique_ptr<tarvo_test::Child> a = ClientProgram({tarvo_test::BuildProgram("q9rprobe"), "call"});
    ASSERT_TRUE(a->WaitForOutput("call 0\n", 120000)) << a->Output();
    for (zserver_test::EventLog* seen : {&bSeen, &cSeen}) ASSERT_TRUE(seen->Wait(1, 0, EV_NEW_CALL));
    ASSERT_TRUE(WaitRunState(5));
    if (killed) {
      a->Kill(SIGKILL);
    } else {
      a->Kill(SIGUSR1);
      EXPECT_TRUE(a->WaitForOutput("stopped\n", 60000));
    }
    a->Wait();
    ASSERT_TRUE(WaitRunState(4));
    ASSERT_EQ(0, Ask(b.command, zserver_test::Frame::Command(1, 0, CM_CONNECT)));
    for (zserver_test::EventLog* seen : {&bSeen, &cSeen}) EXPECT_TRUE(seen->Wait(0, 0, EV_CONNECT));
    ASSERT_EQ(0, Ask(b.command, zserver_test::Frame::Command(1, 0, CM_DISCONNECT).I32(0)));
    for (zserver_test::EventLog* seen : {&bSeen, &cSeen}) EXPECT_TRUE(seen->Wait(0, 0, EV_DISCONNECT));
    // The call ends for the next run.
    ASSERT_EQ(0, Ask(b.command, zserver_test::Frame::Command(0, 0, CM_DISCONNECT).I32(0)));
    for (zserver_test::EventLog* seen : {&bSeen, &cSeen}) {
      ASSERT_TRUE(seen->Wait(0, 0, EV_CHANNEL_FREE));
      ASSERT_TRUE(seen->Wait(1, 0, EV_CHANNEL_FREE));
    }
  }
}
