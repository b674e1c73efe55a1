// The client library against a scripted daemon: its exports, the start,
// what its requests carry, the global parameters, the configuration
// mirror, the event and monitor threads, and the failures that start its
// reconnection.
#include <errno.h>
#include <limits.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <memory>

#include "ClientSupport.h"
#include "ScriptedDaemon.h"

namespace {

using client_test::Handled;
using client_test::Request;
using client_test::ScriptedDaemon;
using client_test::Seen;

const std::string kRefusedVersion =
    "Incompatibilidade na vers\343o da API Q9R. Requerida pelo aplicativo: %s, Vers\343o m\355nima/m\341xima "
    "poss\355vel: 1.6.0/2.1.0";

class Client : public ::testing::Test {
 protected:
  void SetUp() override { mDaemon.reset(new ScriptedDaemon); }
  void TearDown() override {
    q9rStop();
    mDaemon.reset();
  }
  // q9rStart(2, 1, 0) with the recording handler; the error text or "".
  static std::string Start() {
    const char* error = q9rStart(2, 1, 0);
    if (error) return error;
    q9rRegisterEventHandler(client_test::Record);
    return "";
  }
  // The last request 33 the daemon got, after a call that made one.
  Request LastCommand() {
    std::vector<Request> all = mDaemon->Since(0, 33);
    return all.empty() ? Request{-1, {}} : all.back();
  }
  // Waits for a marker command (CM_SEIZE on channel 29) and returns the
  // requests 33 since mark: a call that sent nothing left only the marker.
  std::vector<Request> CommandsUntilMarker(size_t mark) {
    EXPECT_EQ(0, client_test::SendCommand(0, 29, CM_SEIZE));
    EXPECT_TRUE(mDaemon->WaitRequest(33, mark));
    return mDaemon->Since(mark, 33);
  }

  std::unique_ptr<ScriptedDaemon> mDaemon;
};

TEST(ClientLibrary, ExportsExactlyTheApi) {
  const std::set<std::string> expected = {
      "q9rStart",          "q9rStop",           "q9rSendCommand",     "q9rSendRawCommand",
      "q9rRegisterEventHandler", "q9rRegisterMonitor", "q9rRegisterAudioListener", "q9rGetDeviceCount",
      "q9rGetDeviceType",  "q9rGetDeviceConfig", "q9rGetDeviceStatus", "q9rGetChannelStats",
      "q9rGetEventParam",  "q9rSetGlobalParam",  "q9rGetCmdDef",       "q9rGetStructSize",
      "GetEventParam",     "_ZTI14ZBaseException", "_ZTS14ZBaseException", "_ZTIP14ZBaseException",
      "_ZTSP14ZBaseException"};
  EXPECT_EQ(expected, tarvo_test::DefinedDynamicSymbols(Q9R_CLIENT_LIB));
  // The library directory whose libq9r.so is the client.
  char target[256] = {0};
  const std::string dir = std::string(Q9R_CLIENT_LIB).substr(0, std::string(Q9R_CLIENT_LIB).rfind('/'));
  ASSERT_GT(readlink((dir + "/client/libq9r.so").c_str(), target, sizeof target - 1), 0);
  EXPECT_STREQ("../libq9r-client.so", target);
  // Its own calls of the API keep no relocation the loader could bind to a
  // program's forwarders.
  const std::set<std::string> relocated = tarvo_test::RelocatedSymbols(Q9R_CLIENT_LIB);
  ASSERT_FALSE(relocated.empty()) << "no relocation read";
  for (const char* name : {"q9rStart", "q9rStop", "q9rGetDeviceType", "q9rGetDeviceConfig", "q9rGetCmdDef"})
    EXPECT_EQ(0u, relocated.count(name)) << name;
}

// The versions an application may ask for; a refused one connects to
// nothing.
TEST_F(Client, StartVersions) {
  struct Case {
    int major, minor, build;
    std::string refused;  // the version the text names, "" when accepted
  };
  const Case cases[] = {{1, 5, 9, "1.5.9"}, {2, 1, 1, "2.1.1"}, {-1, 0, 0, "1.0.0"}, {2, 0, 77, ""}, {1, 6, 0, ""}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.major) + "." + std::to_string(c.minor) + "." + std::to_string(c.build));
    const int before = mDaemon->CommandConnections();
    const char* error = q9rStart(c.major, c.minor, c.build);
    if (c.refused.empty()) {
      EXPECT_EQ(nullptr, error) << error;
      EXPECT_EQ(before + 1, mDaemon->CommandConnections());
      EXPECT_EQ(2, q9rGetDeviceCount());
    } else {
      char text[300];
      snprintf(text, sizeof text, kRefusedVersion.c_str(), c.refused.c_str());
      ASSERT_NE(nullptr, error);
      EXPECT_EQ(std::string(text), error);
      EXPECT_EQ(before, mDaemon->CommandConnections());
      EXPECT_EQ(0, q9rGetDeviceCount());
    }
    q9rStop();
  }

  // A second start changes nothing.
  ASSERT_EQ("", Start());
  const int connections = mDaemon->CommandConnections();
  const char* again = q9rStart(2, 1, 0);
  ASSERT_NE(nullptr, again);
  EXPECT_EQ(std::string("API j\341 foi iniciada."), again);
  EXPECT_EQ(connections, mDaemon->CommandConnections());
  Q9R_CHANNEL_STATUS status;
  EXPECT_EQ(0, q9rGetDeviceStatus(0, zsoChannel, &status, sizeof status));
}

// Starts that fail, each closing what it opened; the application stops
// after each, and a later start on a daemon that answers succeeds.
TEST_F(Client, StartFailures) {
  struct Case {
    const char* what;
    std::function<void(ScriptedDaemon::Script&)> script;
    std::string error;
  };
  const std::string longText(299, 'a');
  const Case cases[] = {
      {"refusal of 300 bytes",
       [&](ScriptedDaemon::Script& s) {
         s.startLength = 300;
         s.refusal = longText + std::string(1, '\0');
       },
       std::string(100, 'a')},
      {"negative refusal length", [](ScriptedDaemon::Script& s) { s.startLength = -4; },
       "Erro na requisi\347\343o de servi\347os."},
      // The daemon's refusal of a user it does not admit, read where the
      // start's reply is due (the daemon wrote it on accepting).
      {"this user refused, a group named",
       [](ScriptedDaemon::Script& s) {
         s.refusal = std::string("shm-group=nogroup", 18);
         s.startLength = 18;
       },
       "O usu\341rio 0 (root) n\343o pode usar o ZServer: s\363 root, o usu\341rio do ZServer e os membros do grupo "
       "'nogroup' (definido em " +
           tarvo_test::RootPath("/etc/zserver/shm-group") + ") podem."},
      {"this user refused, no group",
       [](ScriptedDaemon::Script& s) {
         s.refusal = std::string("shm-group=", 11);
         s.startLength = 11;
       },
       "O usu\341rio 0 (root) n\343o pode usar o ZServer: s\363 root e o usu\341rio do ZServer podem; nenhum grupo foi "
       "definido em " +
           tarvo_test::RootPath("/etc/zserver/shm-group") + "."},
      {"no devices",
       [](ScriptedDaemon::Script& s) {
         s.startLength = 0;
         s.deviceCount = 0;
       },
       "Erro durante conex\343o, verifique configura\347\343o de firewall."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    mDaemon->Edit(c.script);
    const int closed = mDaemon->ClosedCommands();
    const char* error = q9rStart(2, 1, 0);
    ASSERT_NE(nullptr, error);
    EXPECT_EQ(c.error, error);
    // The connection is dropped, the client not started.
    for (int i = 0; i < 1000 && mDaemon->ClosedCommands() == closed; ++i) usleep(10000);
    EXPECT_EQ(closed + 1, mDaemon->ClosedCommands());
    EXPECT_EQ(zsServerCommFail, client_test::SendCommand(0, 0, CM_SEIZE));
    q9rStop();
  }
  mDaemon->Edit([](ScriptedDaemon::Script& s) { s.deviceCount = 2; });
  EXPECT_EQ("", Start());
  EXPECT_EQ(0, client_test::SendCommand(0, 0, CM_SEIZE));

  // Without a daemon.
  q9rStop();
  mDaemon.reset();
  const char* error = q9rStart(2, 1, 0);
  ASSERT_NE(nullptr, error);
  EXPECT_EQ(std::string("N\343o foi poss\355vel conectar ao ZServer."), error);
}

TEST_F(Client, WhatCommandsCarry) {
  ASSERT_EQ("", Start());
  const std::string folder = tarvo_test::RootPath("/tmp/app");
  tarvo_test::WriteFile(folder + "/play.wav", "RIFF");
  ASSERT_EQ(0, chdir(folder.c_str()));
  char canonical[PATH_MAX];
  ASSERT_NE(nullptr, realpath(folder.c_str(), canonical));

  // CM_SEIZE without parameters: 21 zero bytes; the record stays as it was.
  Q9R_COMMAND seize = {3, CM_SEIZE, nullptr};
  ASSERT_EQ(0, q9rSendCommand(0, &seize));
  EXPECT_EQ(nullptr, seize.Params);
  Request r = LastCommand();
  ASSERT_EQ(16u + 21, r.body.size());
  EXPECT_EQ(0, r.I32(0));
  EXPECT_EQ(3, r.I32(4));
  EXPECT_EQ(CM_SEIZE, r.I32(8));
  EXPECT_EQ(std::vector<uint8_t>(21, 0), std::vector<uint8_t>(r.body.begin() + 16, r.body.end()));

  // Paths arrive absolute: a file that exists, and one still to be made.
  struct PathCase {
    int code;
    std::string given, sent;
  };
  const PathCase paths[] = {{CM_PLAY_FROM_FILE, "play.wav", std::string(canonical) + "/play.wav"},
                            {CM_RECORD_TO_FILE, "./new.wav", std::string(canonical) + "/new.wav"}};
  for (const PathCase& p : paths) {
    std::string text = p.given;
    Q9R_COMMAND c = {1, p.code, &text[0]};
    ASSERT_EQ(0, q9rSendCommand(0, &c));
    EXPECT_EQ(p.given, static_cast<char*>(c.Params));
    r = LastCommand();
    ASSERT_GT(r.body.size(), 20u);
    EXPECT_EQ(static_cast<int>(p.sent.size()) + 1, r.I32(16));
    EXPECT_EQ(p.sent, std::string(reinterpret_cast<char*>(&r.body[20])));
  }

  // The test command carries the process id as its object, in the
  // caller's record too.
  Q9R_COMMAND test = {0, Q9R_CMD_TEST_EVENT, nullptr};
  ASSERT_EQ(0, q9rSendCommand(0, &test));
  EXPECT_EQ(static_cast<int>(getpid()), test.Object);
  r = LastCommand();
  EXPECT_EQ(16u, r.body.size());
  EXPECT_EQ(static_cast<int>(getpid()), r.I32(4));

  // A CM_MAKE_CALL text of 1018 characters fills 1040 bytes.
  std::string call = "dest_addr=" + std::string(1008, '1');
  ASSERT_EQ(1018u, call.size());
  EXPECT_EQ(0, client_test::SendCommand(0, 0, CM_MAKE_CALL, &call[0]));
  EXPECT_EQ(1040u, 1 + LastCommand().body.size());
  EXPECT_EQ(call, std::string(reinterpret_cast<char*>(&LastCommand().body[20])));

  // Refused here, nothing sent.
  size_t mark = mDaemon->Mark();
  std::string longer = call + "1";
  int32_t above = 1001, within = 5;
  char audio[16];
  Q9R_STREAM_BUFFER none = {audio, 0}, tooMuch = {audio, 8001}, fits = {audio, 320};
  EXPECT_EQ(zsInvalidParams, client_test::SendCommand(0, 0, CM_MAKE_CALL, &longer[0]));
  EXPECT_EQ(zsFail, client_test::SendCommand(0, 0, CM_PLAY_FROM_STREAM, &none));
  EXPECT_EQ(zsFail, client_test::SendCommand(0, 0, CM_PLAY_FROM_STREAM_EX, &none));
  EXPECT_EQ(zsFail, client_test::SendCommand(0, 0, CM_LISTEN));
  EXPECT_EQ(zsFail, client_test::SendCommand(0, 0, CM_PREPARE_FOR_LISTEN));
  EXPECT_EQ(zsFail, client_test::SendCommand(0, 0, CM_LISTEN, &above));
  EXPECT_EQ(zsInvalidParams, client_test::SendCommand(0, 0, CM_ADD_STREAM_BUFFER, &none));
  EXPECT_EQ(zsInvalidParams, client_test::SendCommand(0, 0, CM_ADD_STREAM_BUFFER, &tooMuch));
  // No send channel for the audio yet.
  EXPECT_EQ(zsFail, client_test::SendCommand(0, 0, CM_ADD_STREAM_BUFFER, &fits));
  std::vector<uint8_t> raw(1028, 0x55);
  EXPECT_EQ(zsInvalidParams, q9rSendRawCommand(0, 0, raw.data(), 1028));
  EXPECT_EQ(1u, CommandsUntilMarker(mark).size());
  EXPECT_TRUE(mDaemon->Since(mark, 32).empty());

  // What fits goes.
  mark = mDaemon->Mark();
  EXPECT_EQ(0, client_test::SendCommand(0, 0, CM_LISTEN, &within));
  EXPECT_EQ(0, q9rSendRawCommand(0, 1, raw.data(), 1027));
  std::vector<Request> sent = mDaemon->Since(mark);
  ASSERT_EQ(2u, sent.size());
  EXPECT_EQ(CM_LISTEN, sent[0].I32(8));
  EXPECT_EQ(5, sent[0].I32(16));
  EXPECT_EQ(12u + 1027, sent[1].body.size());

  // Replies up to 100 are results; a larger one is a broken reply.
  mDaemon->Edit([](ScriptedDaemon::Script& s) { s.results[33] = 100; });
  EXPECT_EQ(100, client_test::SendCommand(0, 0, CM_SEIZE));
  mDaemon->Edit([](ScriptedDaemon::Script& s) { s.results[33] = 101; });
  const size_t log = client_test::ClientLog().size();
  EXPECT_EQ(zsServerCommFail, client_test::SendCommand(0, 0, CM_SEIZE));
  EXPECT_TRUE(client_test::WaitClientLog("SendSocketCommand returns fail. Line 284", log));
  EXPECT_TRUE(client_test::WaitClientLog("Erro de conex\343o, entrando na q9rStop. Linha: 943", log));
}

// q9rSetGlobalParam before a start: stored, sent at the start; index 7
// stays in the client. Run with and without index 7 set to 1.
class GlobalParameters : public Client, public ::testing::WithParamInterface<bool> {};

TEST_P(GlobalParameters, StoredAndSentAtTheStart) {
  const bool tracesOff = GetParam();
  tarvo_test::WriteFile(tarvo_test::RootPath("/etc/tarvo/config/zlog.cfg"), "[IntfQ9R_C]\nValue=true\nAudioEvent=true\n");
  EXPECT_EQ(zsInvalidParams, q9rSetGlobalParam(8, 0));
  EXPECT_EQ(zsInvalidParams, q9rSetGlobalParam(-1, 0));
  if (tracesOff) {
    EXPECT_EQ(0, q9rSetGlobalParam(7, 1));
  }
  EXPECT_EQ(0, q9rSetGlobalParam(3, 1));
  EXPECT_EQ(0, mDaemon->CommandConnections());

  ASSERT_EQ("", Start());
  std::vector<Request> all = mDaemon->Requests();
  std::vector<std::pair<int, int>> parameters;
  size_t count = all.size();
  for (size_t i = 0; i < all.size(); ++i) {
    if (all[i].opcode == 41) parameters.push_back({all[i].I32(0), all[i].I32(4)});
    if (all[i].opcode == 35 && count == all.size()) count = i;
  }
  EXPECT_EQ((std::vector<std::pair<int, int>>{{3, 1}}), parameters);
  ASSERT_LT(count, all.size());
  for (size_t i = count; i < all.size(); ++i) EXPECT_NE(41, all[i].opcode);

  // The command trace of the client's own log.
  ASSERT_EQ(0, client_test::SendCommand(0, 4, CM_SEIZE));
  const std::string log = client_test::ClientLog();
  EXPECT_EQ(tracesOff ? 0u : 1u, client_test::Count(log, "|D0 C04| -> CM_SEIZE")) << log;
}

INSTANTIATE_TEST_SUITE_P(TraceSwitch, GlobalParameters, ::testing::Bool());

TEST_F(Client, ConfigurationMirror) {
  mDaemon->Edit([](ScriptedDaemon::Script& s) { s.refusedObjects = {520}; });
  ASSERT_EQ("", Start());
  const size_t built = mDaemon->Since(0, 36).size();
  // API, per device: device, two firmware, two links, four channels, 17
  // CT-bus values.
  EXPECT_EQ(1u + 2 * (1 + 2 + 2 + 4 + 17), built);

  // Held objects answer here; the others go to the daemon.
  size_t mark = mDaemon->Mark();
  Q9R_CHANNEL_CONFIG channel;
  Q9R_LINK_CONFIG link;
  Q9R_DEVICE_CONFIG device;
  Q9R_API_CONFIG api;
  int32_t value = -1;
  EXPECT_EQ(0, q9rGetDeviceConfig(1, zsoChannel + 3, &channel, sizeof channel));
  EXPECT_EQ(1, channel.Signaling);
  EXPECT_EQ(zsoChannel + 3, channel.AutoEnabledFeatures);
  EXPECT_EQ(0, q9rGetDeviceConfig(0, zsoLink + 1, &link, sizeof link));
  EXPECT_EQ(1, link.IncomingDigits);
  EXPECT_EQ(0, q9rGetDeviceConfig(1, zsoDevice, &device, sizeof device));
  EXPECT_STREQ("4712", device.SerialNumber);
  EXPECT_EQ(0, q9rGetDeviceConfig(0, zsoAPI, &api, sizeof api));
  EXPECT_EQ(0, q9rGetDeviceConfig(0, 521, &value, 4));
  EXPECT_EQ(521, value);
  EXPECT_EQ(0, mDaemon->Since(mark, 36).size());
  struct Asked {
    int object, size, result;
  };
  // 526 is no cell of the copy, 520 failed at the build, 130 is a
  // firmware kind an E1 device does not have.
  for (const Asked& a : {Asked{526, 4, 0}, Asked{520, 4, zsInvalidParams}, Asked{130, 104, 0}}) {
    SCOPED_TRACE(a.object);
    mark = mDaemon->Mark();
    uint8_t record[104];
    EXPECT_EQ(a.result, q9rGetDeviceConfig(0, a.object, record, a.size));
    std::vector<Request> asked = mDaemon->Since(mark, 36);
    ASSERT_EQ(1u, asked.size());
    EXPECT_EQ(a.object, asked[0].I32(4));
  }

  // A wrong size.
  const size_t log = client_test::ClientLog().size();
  EXPECT_EQ(zsInvalidParams, q9rGetDeviceConfig(0, zsoLink, &link, 40));
  EXPECT_TRUE(client_test::WaitClientLog("GetStructSize( 0, 0 ) retornou 44 em GetDeviceConfig, mas foi passado 40.",
                                         log, 1000));

  // A stop drops the copy, the next start builds it again.
  q9rStop();
  mark = mDaemon->Mark();
  ASSERT_EQ("", Start());
  EXPECT_EQ(built, mDaemon->Since(mark, 36).size());
}

// One object refused at the build leaves the copy not ready: every query
// goes to the daemon.
TEST_F(Client, RefusedObjectLeavesTheMirrorNotReady) {
  mDaemon->Edit([](ScriptedDaemon::Script& s) { s.refusedObjects = {533}; });
  ASSERT_EQ("", Start());
  for (int i = 0; i < 2; ++i) {
    const size_t mark = mDaemon->Mark();
    Q9R_CHANNEL_CONFIG channel;
    EXPECT_EQ(0, q9rGetDeviceConfig(0, zsoChannel, &channel, sizeof channel));
    EXPECT_EQ(1u, mDaemon->Since(mark, 36).size());
  }
}

TEST_F(Client, EventFrames) {
  ASSERT_EQ("", Start());
  ASSERT_TRUE(mDaemon->WaitEventConnection());
  const int self = static_cast<int>(getpid());
  const size_t mark = Handled().Mark();
  mDaemon->SendEvents(ScriptedDaemon::EventFrame(3, 33, 7, 1, 2, 0, 1));
  mDaemon->SendEvents(ScriptedDaemon::EventFrame(300, 34, 0, 0, 0, 4, 1, std::string("a=1\0", 4)));
  mDaemon->SendEvents(ScriptedDaemon::EventFrame(0, Q9R_EVT_TEST, 0, 0, self + 1, 0, -1));
  mDaemon->SendEvents(ScriptedDaemon::EventFrame(0, Q9R_EVT_TEST, 0, 0, self, 0, -1));
  const Seen own = Handled().WaitCode(Q9R_EVT_TEST, mark);
  ASSERT_EQ(Q9R_EVT_TEST, own.code);
  EXPECT_EQ(self, own.objectInfo);
  std::vector<Seen> seen = Handled().All();
  seen.erase(seen.begin(), seen.begin() + static_cast<long>(mark));
  ASSERT_EQ(3u, seen.size());
  // No parameters: Params just past the header all the same.
  EXPECT_EQ(3, seen[0].object);
  EXPECT_EQ(33, seen[0].code);
  EXPECT_EQ(7, seen[0].addInfo);
  EXPECT_EQ(1, seen[0].device);
  EXPECT_EQ(0, seen[0].paramSize);
  EXPECT_TRUE(seen[0].paramsBehind);
  // The object's low byte.
  EXPECT_EQ(44, seen[1].object);
  EXPECT_EQ(std::string("a=1\0", 4), seen[1].params);
  EXPECT_TRUE(seen[1].paramsBehind);
}

// Code 256 reloads the logging and reaches no handler.
TEST_F(Client, ReloadEvent) {
  tarvo_test::WriteFile(tarvo_test::RootPath("/usr/lib/libq9r.so"), "");
  ASSERT_EQ("", Start());
  ASSERT_TRUE(mDaemon->WaitEventConnection());
  auto zlog = [] {
    const std::string path = tarvo_test::RootPath("/var/log/tarvo2.1/zlog.log");
    return tarvo_test::FileExists(path) ? tarvo_test::ReadFile(path) : std::string();
  };
  // The reload thread waits before it listens.
  for (int i = 0; i < 2000 && zlog().find("Reload config thread started") == std::string::npos; ++i) usleep(10000);
  const size_t loads = client_test::Count(zlog(), "Carregando configuracoes");
  const size_t mark = Handled().Mark();
  mDaemon->SendEvents(ScriptedDaemon::EventFrame(0, Q9R_CMD_RELOAD_LOG, 0, 0, 0, 0, 3));
  bool reloaded = false;
  for (int i = 0; i < 2000 && !reloaded; ++i, usleep(10000))
    reloaded = client_test::Count(zlog(), "Carregando configuracoes") > loads;
  EXPECT_TRUE(reloaded) << zlog();
  mDaemon->SendEvents(ScriptedDaemon::EventFrame(0, 35, 0, 0, 0, 0, 3));
  ASSERT_EQ(35, Handled().WaitCode(35, mark).code);
  for (const Seen& s : Handled().All()) EXPECT_NE(Q9R_CMD_RELOAD_LOG, s.code);
}

// A size a block cannot have: EV_INTERNAL_FAIL 1000 in its place, and the
// connection counts as broken.
class InvalidEventSize : public Client, public ::testing::WithParamInterface<int> {};

TEST_P(InvalidEventSize, GivesAnInternalFailAndAReconnection) {
  ASSERT_EQ("", Start());
  ASSERT_TRUE(mDaemon->WaitEventConnection());
  const size_t log = client_test::ClientLog().size();
  mDaemon->SendEvents(ScriptedDaemon::EventFrame(9, 33, 0, 1, 0, GetParam(), 1, std::string(64, 'x')));
  const Seen fail = Handled().WaitCode(EV_INTERNAL_FAIL);
  ASSERT_EQ(EV_INTERNAL_FAIL, fail.code);
  EXPECT_EQ(1000, fail.addInfo);
  EXPECT_EQ(0, fail.paramSize);
  EXPECT_EQ(0, fail.kind);
  EXPECT_TRUE(client_test::WaitClientLog(
      "CLIENT INTERNAL FAIL, invalid size=" + std::to_string(GetParam()) + " Code=32 AddInfo=1000 ParamSize=0", log));
  EXPECT_TRUE(client_test::WaitClientLog("Erro de comunica\347\343o. Iniciando processo de reconex\343o.", log));
  EXPECT_EQ(zsServerCommFail, client_test::SendCommand(0, 0, CM_SEIZE));
}

INSTANTIATE_TEST_SUITE_P(Sizes, InvalidEventSize, ::testing::Values(5000, -7));

// A handler that throws ends the dispatcher after one error line.
TEST_F(Client, ThrowingHandlerEndsTheDispatcher) {
  ASSERT_EQ(nullptr, q9rStart(2, 1, 0));
  q9rRegisterEventHandler([](int object, Q9R_EVENT* e) {
    client_test::Record(object, e);
    if (e->Code == 77) throw 1;
    return 0;
  });
  ASSERT_TRUE(mDaemon->WaitEventConnection());
  const size_t log = client_test::ClientLog().size();
  for (int code : {76, 77, 78}) mDaemon->SendEvents(ScriptedDaemon::EventFrame(1, code, 0, 0, 0, 0, 1));
  ASSERT_EQ(77, Handled().WaitCode(77).code);
  // The event thread has read everything once it sees the end.
  mDaemon->CloseEventConnections();
  ASSERT_TRUE(client_test::WaitClientLog("Saindo da thread socket rx", log));
  std::vector<int> codes;
  for (const Seen& s : Handled().All()) codes.push_back(s.code);
  EXPECT_EQ((std::vector<int>{76, 77}), codes);
  EXPECT_EQ(1u, client_test::Count(client_test::ClientLog().substr(log),
                                   "External exception in event callback 1 ExceptionCode 00000000 EV:4D Dev:0 Obj:1"));
}

// The event connection ends while the daemon lives: the probe fails at
// once and the reconnection starts, instead of running on without events.
TEST_F(Client, EndedEventConnectionStartsTheReconnection) {
  ASSERT_EQ("", Start());
  ASSERT_TRUE(mDaemon->WaitEventConnection());
  const size_t log = client_test::ClientLog().size();
  mDaemon->CloseEventConnections();
  EXPECT_TRUE(client_test::WaitClientLog("Erro de comunica\347\343o (write), socket de eventos fechado", log));
  EXPECT_TRUE(client_test::WaitClientLog("Erro de comunica\347\343o. Iniciando processo de reconex\343o.", log));
  const size_t mark = mDaemon->Mark();
  EXPECT_EQ(zsServerCommFail, client_test::SendCommand(0, 0, CM_SEIZE));
  EXPECT_TRUE(mDaemon->Since(mark, 33).empty());
}

// A reply that stops short: 8, the command connection closed, the
// reconnection started.
class CutReply : public Client, public ::testing::WithParamInterface<std::pair<int, int>> {};

TEST_P(CutReply, GivesEightAndAReconnection) {
  const int opcode = GetParam().first, site = GetParam().second;
  ASSERT_EQ("", Start());
  const int closed = mDaemon->ClosedCommands();
  mDaemon->Edit([opcode](ScriptedDaemon::Script& s) { s.cutReplies = {opcode}; });
  const size_t log = client_test::ClientLog().size();
  uint8_t record[64];
  int result = -1;
  switch (opcode) {
    case 33:
      result = client_test::SendCommand(0, 0, CM_SEIZE);
      break;
    case 36:
      result = q9rGetDeviceConfig(0, 526, record, 4);
      break;
    default:
      result = q9rGetDeviceStatus(0, zsoChannel, record, 16);
      break;
  }
  EXPECT_EQ(zsServerCommFail, result);
  EXPECT_TRUE(client_test::WaitClientLog("entrando na q9rStop. Linha: " + std::to_string(site), log));
  EXPECT_EQ(closed, mDaemon->ClosedCommands());  // the daemon's end closed it, not a request 17
  EXPECT_TRUE(mDaemon->Since(0, 17).empty());
}

INSTANTIATE_TEST_SUITE_P(Requests, CutReply,
                         ::testing::Values(std::make_pair(33, 943), std::make_pair(36, 1159),
                                           std::make_pair(37, 1246)));

namespace monitor {
std::mutex lock;
std::vector<std::string> calls;
void Note(const char* which, unsigned char* data, int device) {
  std::lock_guard<std::mutex> l(lock);
  char line[64];
  snprintf(line, sizeof line, "%s %d %02x%02x%02x", which, device, data[0], data[1], data[2]);
  calls.push_back(line);
}
void Events(unsigned char* data, int device) { Note("events", data, device); }
void Commands(unsigned char* data, int device) { Note("commands", data, device); }
void Buffers(unsigned char* data, int device) { Note("buffers", data, device); }
std::vector<std::string> Calls() {
  std::lock_guard<std::mutex> l(lock);
  return calls;
}
bool WaitCalls(size_t n) {
  for (int i = 0; i < 2000 && Calls().size() < n; ++i) usleep(10000);
  return Calls().size() >= n;
}
}  // namespace monitor

TEST_F(Client, MonitorFrames) {
  ASSERT_EQ("", Start());
  // Only the event monitor: other kinds are dropped.
  ASSERT_EQ(0, q9rRegisterMonitor(monitor::Events, nullptr, nullptr));
  ASSERT_TRUE(mDaemon->WaitMonitorConnection());
  std::vector<Request> asked = mDaemon->Since(0, 34);
  ASSERT_EQ(1u, asked.size());
  EXPECT_EQ(std::vector<uint8_t>{1}, asked[0].body);
  auto frame = [](int kind, int device, const std::vector<uint8_t>& bytes) {
    std::vector<uint8_t> f = {static_cast<uint8_t>(kind), static_cast<uint8_t>(device)};
    client_test::Put32(f, static_cast<int32_t>(bytes.size()));
    f.insert(f.end(), bytes.begin(), bytes.end());
    return f;
  };
  mDaemon->SendMonitor(frame(2, 7, {0x02, 0xAA, 0xBB}));
  mDaemon->SendMonitor(frame(1, 4, {0x01, 0xCC, 0x00}));
  ASSERT_TRUE(monitor::WaitCalls(1));

  // All three; kind 0 is skipped.
  ASSERT_EQ(0, q9rRegisterMonitor(monitor::Events, monitor::Commands, monitor::Buffers));
  EXPECT_EQ(7, mDaemon->Since(0, 34).back().body[0]);
  mDaemon->SendMonitor({0});
  mDaemon->SendMonitor(frame(2, 7, {0x02, 0xAA, 0xBB}));
  mDaemon->SendMonitor(frame(3, 1, {'a', 'b', 0}));
  ASSERT_TRUE(monitor::WaitCalls(3));
  EXPECT_EQ((std::vector<std::string>{"events 4 01cc00", "commands 7 02aabb", "buffers 1 616200"}), monitor::Calls());

  // A length no frame has ends the thread with EV_INTERNAL_FAIL 8.
  const size_t log = client_test::ClientLog().size();
  std::vector<uint8_t> huge = {1, 0};
  client_test::Put32(huge, 5000);
  mDaemon->SendMonitor(huge);
  const Seen fail = Handled().WaitCode(EV_INTERNAL_FAIL);
  EXPECT_EQ(8, fail.addInfo);
  EXPECT_EQ(255, fail.object);
  EXPECT_TRUE(client_test::WaitClientLog("CLIENT INTERNAL FAIL ZMonThread::Execute catch(...) line 73", log));

  ASSERT_EQ(0, q9rRegisterMonitor(nullptr, nullptr, nullptr));
  EXPECT_EQ(0, mDaemon->Since(0, 34).back().body[0]);
}

// Another user's listeners on the command and event ports, in a child
// process: each connection's bytes are counted, and it is closed once any
// arrive or its peer closes.
class Impostor {
 public:
  static const uid_t kUser = 65534;
  struct Report {
    int accepted = -1, bytes = -1;
  };

  explicit Impostor(const std::vector<int>& ports) {
    int ready[2], report[2];
    if (pipe(ready) != 0 || pipe(report) != 0) return;
    mChild = fork();
    if (mChild == 0) {
      close(ready[0]);
      close(report[0]);
      Run(ports, ready[1], report[1]);
    }
    close(ready[1]);
    close(report[1]);
    mReport = report[0];
    char ok = 0;
    mReady = read(ready[0], &ok, 1) == 1 && ok == 1;
    close(ready[0]);
  }
  ~Impostor() {
    if (mChild > 0) {
      kill(mChild, SIGKILL);
      waitpid(mChild, nullptr, 0);
    }
    if (mReport >= 0) close(mReport);
  }
  bool Ready() const { return mReady; }
  // What it saw once count connections came and ended.
  Report Wait(int count) {
    Report r;
    int values[2];
    pollfd p = {mReport, POLLIN, 0};
    if (poll(&p, 1, 60000) == 1 && read(mReport, values, sizeof values) == static_cast<ssize_t>(sizeof values) &&
        values[0] >= count) {
      r.accepted = values[0];
      r.bytes = values[1];
    }
    return r;
  }

 private:
  // Only system calls in the child: the parent has threads.
  [[noreturn]] static void Run(const std::vector<int>& ports, int ready, int report) {
    if (setgid(kUser) != 0 || setuid(kUser) != 0) _exit(3);
    pollfd fds[16];
    int n = 0;
    for (int port : ports) {
      const int fd = socket(AF_INET, SOCK_STREAM, 0);
      sockaddr_in a = {};
      a.sin_family = AF_INET;
      a.sin_port = htons(static_cast<uint16_t>(port));
      a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(fd, 8) != 0) _exit(4);
      fds[n++] = {fd, POLLIN, 0};
    }
    const int listeners = n;
    const char ok = 1;
    if (write(ready, &ok, 1) != 1) _exit(5);
    int accepted = 0, bytes = 0, ended = 0;
    for (;;) {
      if (poll(fds, static_cast<nfds_t>(n), -1) <= 0) continue;
      for (int i = 0; i < n; ++i) {
        if (!fds[i].revents) continue;
        if (i < listeners) {
          const int c = accept(fds[i].fd, nullptr, nullptr);
          if (c >= 0 && n < 16) {
            fds[n++] = {c, POLLIN, 0};
            ++accepted;
          }
          continue;
        }
        char b[256];
        const ssize_t got = recv(fds[i].fd, b, sizeof b, 0);
        if (got > 0) bytes += static_cast<int>(got);
        close(fds[i].fd);
        fds[i].fd = -1;
        ++ended;
        const int values[2] = {accepted, bytes};
        if (ended == accepted && write(report, values, sizeof values) != static_cast<ssize_t>(sizeof values)) _exit(6);
      }
    }
  }

  pid_t mChild = -1;
  int mReport = -1;
  bool mReady = false;
};

// While no daemon runs, another user listening on its ports is refused
// before any request reaches it: the start fails naming the port and the
// user, and the impostor never gets a byte.
TEST_F(Client, ImpostorOnTheDaemonPortsGetsNoRequest) {
  mDaemon.reset();
  Impostor impostor({14123, 14124});
  ASSERT_TRUE(impostor.Ready());
  const char* error = q9rStart(2, 1, 0);
  ASSERT_NE(nullptr, error);
  EXPECT_EQ(std::string("A porta 14123 n\343o \351 do ZServer: o processo que atende nela \351 do usu\341rio 65534 "
                        "(nobody). Conex\343o encerrada."),
            error);
  const Impostor::Report seen = impostor.Wait(1);
  EXPECT_EQ(1, seen.accepted) << "the event connection is never opened";
  EXPECT_EQ(0, seen.bytes);
  q9rStop();
}

// Shared-memory objects that are not the daemon's are refused at the start:
// another user's, writable by others, or a region shorter than a channel.
TEST_F(Client, ChannelsThatAreNotTheDaemonsAreRefused) {
  const std::string region = "TARVO_Q9RAPI_RT_AUDIOCMDHANDLER_01";
  const std::string semaphore = "/dev/shm/sem.TARVO_Q9RAPI_RT_AUDIOHANDLER_CLIENT_CMD_W_01";
  struct Case {
    const char* what;
    std::function<int(int fd)> spoil, mend;
    std::string named;
  };
  const Case cases[] = {
      {"another user's region", [](int fd) { return fchown(fd, Impostor::kUser, static_cast<gid_t>(-1)); },
       [](int fd) { return fchown(fd, 0, static_cast<gid_t>(-1)); }, region},
      {"region writable by others", [](int fd) { return fchmod(fd, 0666); }, [](int fd) { return fchmod(fd, 0600); },
       region},
      {"region too short", [](int fd) { return ftruncate(fd, 4096); }, [](int fd) { return ftruncate(fd, 8192); },
       region},
      {"semaphore writable by others", [&](int) { return chmod(semaphore.c_str(), 0666); },
       [&](int) { return chmod(semaphore.c_str(), 0600); }, semaphore.substr(13)},
  };
  const int fd = shm_open(region.c_str(), O_RDWR, 0);
  ASSERT_GE(fd, 0);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_EQ(0, c.spoil(fd));
    const char* error = q9rStart(2, 1, 0);
    ASSERT_NE(nullptr, error);
    EXPECT_EQ(0u, std::string(error).find("Memoria compartilhada para TX recusada (" + c.named + ")")) << error;
    q9rStop();
    ASSERT_EQ(0, c.mend(fd));
  }
  close(fd);
  EXPECT_EQ("", Start());
}

}  // namespace
