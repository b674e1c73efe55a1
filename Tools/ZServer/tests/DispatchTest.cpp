// The client threads' requests over local connections, with a recording
// stand-in for the q9r calls: channel ownership, the streams a client
// leaves behind, pointer records, the files a client names, lengths from
// the peer, links between users and debug recordings; the routing of
// events to channel owners, monitoring per client, and the audio channels
// with raw peers of their own.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <memory>
#include <string>

#include "ApiStandIn.h"
#include "RawPeer.h"
#include "ShmPeer.h"
#include "TestSupport.h"
#include "ZBaseException.h"
#include "ZBoardStatus.h"
#include "ZNamedList.h"
#include "ZServerModule.h"
#include "ZServerSocket.h"
#include "ZWire.h"
#include "q9rcodes.h"

namespace {

using zserver_test::ApiStandIn;
using zserver_test::Call;
using zserver_test::Frame;
using zserver_test::RawPeer;

const uid_t kNobody = 65534;
// CM_SEIZE and CM_SYNC_SEIZE carry a 21-byte record.
const std::string kSeizeRecord(21, '\0');

Frame Seize(int device, int object, int code = CM_SEIZE) {
  return Frame::Command(device, object, code).Bytes(kSeizeRecord);
}

// A client as the daemon sees it: its command connection and, linked, its
// event connection with the token the daemon gave it.
struct Client {
  RawPeer command;
  RawPeer events;
  uint32_t token = 0;
};

class Dispatch : public ::testing::Test {
 protected:
  void SetUp() override {
    ApiStandIn::Get().Install();
    mModule.reset(new TServerModule(nullptr));
    mModule->CreateTables();
    mModule->SetActive(true);
  }
  void TearDown() override {
    mClients.clear();
    mModule->DataModuleDestroy();
    mModule.reset();
  }

  // A connection of user peer handed to a listener; the test's end.
  RawPeer Adopt(TServerSocket* listener, uid_t peer) {
    int pair[2];
    EXPECT_EQ(0, socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair));
    listener->GetServer()->InterceptCallback(pair[0], peer);
    return RawPeer(pair[1]);
  }
  // A client of user peer; its event connection of user eventsPeer, linked.
  Client& Connect(uid_t peer = 0, uid_t eventsPeer = 0, bool link = true) {
    mClients.emplace_back(new Client);
    Client& c = *mClients.back();
    c.command = Adopt(mModule->GetCommandListener(), peer);
    c.events = Adopt(mModule->GetEventListener(), eventsPeer);
    std::vector<uint8_t> frame = c.events.Bytes(5);
    EXPECT_EQ(5u, frame.size());
    if (frame.size() == 5 && frame[0] == 4) c.token = static_cast<uint32_t>(zserver_test::LittleI32(&frame[1]));
    if (link) {
      Frame f(4);
      f.I32(static_cast<int32_t>(c.token));
      EXPECT_TRUE(c.command.Send(f));
      EXPECT_EQ(2, Ask(c, Frame(35)));  // answered after the link
    }
    return c;
  }
  // A request and its i32 reply.
  static int Ask(Client& c, const Frame& f) {
    EXPECT_TRUE(c.command.Send(f));
    return c.command.I32();
  }
  uint32_t Owner(int device, int object) { return mModule->OwnerSlot(device, object)->load(); }

  std::unique_ptr<TServerModule> mModule;
  std::vector<std::unique_ptr<Client>> mClients;
};

TEST_F(Dispatch, RefusedOwningCommandLeavesTheOwnerAsItWas) {
  Client& a = Connect();
  Client& b = Connect();
  Client& unlinked = Connect(0, 0, false);
  ApiStandIn& api = ApiStandIn::Get();
  ASSERT_EQ(0, Ask(a, Seize(0, 3)));
  ASSERT_EQ(a.token, Owner(0, 3));

  struct {
    Client* client;
    int code;
    int result;
    uint32_t owner;  // afterwards
  } steps[] = {
      {&b, CM_MAKE_CALL, zsInvalidParams, a.token},  // another client's refused call
      {&unlinked, CM_CONNECT, zsInvalidState, a.token},
      {&b, CM_CONNECT, zsSuccess, b.token},  // accepted: the channel is b's
      {&a, CM_SYNC_SEIZE, zsFail, b.token},
      {&unlinked, CM_SEIZE, zsSuccess, 0},  // an unlinked client owns nothing
      {&a, CM_DISCONNECT, zsSuccess, 0},    // not an owning command
  };
  for (const auto& s : steps) {
    api.SetResult(s.code, s.result);
    Frame f = Frame::Command(0, 3, s.code);
    if (s.code == CM_MAKE_CALL || s.code == CM_DISCONNECT) f.Text("dest_addr=12A");
    if (s.code == CM_SEIZE || s.code == CM_SYNC_SEIZE) f.Bytes(kSeizeRecord);
    EXPECT_EQ(s.result, Ask(*s.client, f)) << s.code;
    EXPECT_EQ(s.owner, Owner(0, 3)) << s.code;
  }
  // Out of the tables: answered, nothing stored.
  EXPECT_EQ(0, Ask(a, Seize(0, 60)));
  EXPECT_EQ(0, Ask(a, Frame::Command(5, 0, CM_SEIZE)));
}

TEST_F(Dispatch, AClientLeavingStopsItsStreams) {
  ApiStandIn& api = ApiStandIn::Get();
  for (bool withStop : {false, true}) {
    SCOPED_TRACE(withStop ? "request 17" : "bare close");
    Client& a = Connect();
    ASSERT_EQ(0, Ask(a, Frame::Command(0, 2, CM_PLAY_FROM_FILE).Text("/tmp/a.wav")));
    ASSERT_EQ(0, Ask(a, Frame::Command(1, 4, CM_START_STREAM_BUFFER)));
    ASSERT_EQ(0, Ask(a, Frame::Command(1, 5, CM_START_STREAM_BUFFER)));
    ASSERT_EQ(0, Ask(a, Frame::Command(1, 5, CM_STOP_STREAM_BUFFER)));
    ASSERT_EQ(0, Ask(a, Seize(0, 7)));
    api.Clear();
    if (withStop) {
      ASSERT_TRUE(a.command.Send(Frame(17).I64(0x1234567890LL)));
    } else {
      a.command.Close();
    }
    EXPECT_TRUE(a.events.Closed()) << "its event connection is freed";
    if (withStop) {
      EXPECT_TRUE(a.command.Closed());
    }
    // Stopped once each, with "play and record"; nothing for channel 5.
    std::vector<Call> stops = api.Calls(CM_STOP_AUDIO);
    std::vector<std::pair<int, int>> channels;
    for (const Call& c : stops)
      if (c.object >= 0) {
        channels.push_back({c.device, c.object});
        EXPECT_EQ(std::vector<uint8_t>{3}, c.bytes);
      }
    EXPECT_EQ((std::vector<std::pair<int, int>>{{0, 2}, {1, 4}}), channels);
    // Request 17 also stops, on every device, the streams reading from the
    // process (its id's low 32 bits in the pointer).
    int byProcess = 0;
    for (const Call& c : stops)
      if (c.object == -1) {
        EXPECT_EQ(0x34567890u, c.pointer);
        ++byProcess;
      }
    EXPECT_EQ(withStop ? 2 : 0, byProcess);
    EXPECT_EQ(0u, Owner(0, 7));
  }
}

TEST_F(Dispatch, RecordsNamingProcessMemoryAreDropped) {
  Client& a = Connect();
  ApiStandIn& api = ApiStandIn::Get();
  // 100 and 116: the definition's size (as the 32-bit record) plus 8;
  // 101 and 117: their records.
  struct {
    int code, bytes;
  } cases[] = {{CM_PLAY_FROM_STREAM, 16}, {CM_PLAY_FROM_STREAM_EX, 20}, {CM_INTERNAL_PLAY, 16}, {CM_INTERNAL_PLAY_EX, 20}};
  for (const auto& c : cases) {
    Frame f = Frame::Command(0, 1, c.code);
    f.Bytes(std::string(c.bytes, '\x11'));
    EXPECT_EQ(zsFail, Ask(a, f)) << c.code;
  }
  EXPECT_EQ(2, Ask(a, Frame(35))) << "each record read whole";
  EXPECT_TRUE(api.Calls().empty());
}

TEST_F(Dispatch, StreamBufferRecord) {
  Client& a = Connect();
  Frame f = Frame::Command(1, 9, CM_ADD_STREAM_BUFFER);
  f.I32(0x1234).I32(5).Bytes("abcde");
  EXPECT_EQ(0, Ask(a, f));
  std::vector<Call> calls = ApiStandIn::Get().Calls(CM_ADD_STREAM_BUFFER);
  ASSERT_EQ(1u, calls.size());
  EXPECT_EQ(1, calls[0].device);
  EXPECT_EQ(9, calls[0].object);
  EXPECT_EQ(std::vector<uint8_t>({'a', 'b', 'c', 'd', 'e'}), calls[0].bytes);
}

// Lengths from the peer that take a request past 1040 bytes, and requests
// whose bytes stop coming, close that connection; other clients go on.
TEST_F(Dispatch, BadLengthsCloseTheConnection) {
  Client& other = Connect();
  struct {
    const char* name;
    Frame frame;
    bool closes;
  } cases[] = {
      {"raw -1", Frame(32).I32(0).I32(0).I32(-1), true},
      {"raw 1028", Frame(32).I32(0).I32(0).I32(1028).Bytes(std::string(1028, 'r')), true},
      {"raw 1027", Frame(32).I32(0).I32(0).I32(1027).Bytes(std::string(1027, 'r')), false},
      {"text -1", Frame::Command(0, 0, CM_MAKE_CALL).I32(-1), true},
      {"text 1020", Frame::Command(0, 0, CM_MAKE_CALL).I32(1020).Bytes(std::string(1020, 't')), true},
      {"text 1019", Frame::Command(0, 0, CM_MAKE_CALL).I32(1019).Bytes(std::string(1019, 't')), false},
      {"audio -4", Frame::Command(0, 0, CM_ADD_STREAM_BUFFER).I32(0).I32(-4), true},
      {"audio 1016", Frame::Command(0, 0, CM_ADD_STREAM_BUFFER).I32(0).I32(1016).Bytes(std::string(1016, 'a')), true},
      {"audio 1015", Frame::Command(0, 0, CM_ADD_STREAM_BUFFER).I32(0).I32(1015).Bytes(std::string(1015, 'a')), false},
      {"raw max", Frame(32).I32(0).I32(0).I32(INT32_MAX), true},
      {"text max", Frame::Command(0, 0, CM_MAKE_CALL).I32(INT32_MAX), true},
      {"audio max", Frame::Command(0, 0, CM_ADD_STREAM_BUFFER).I32(0).I32(INT32_MAX), true},
      {"cut", Frame::Command(0, 0, CM_MAKE_CALL).I32(40).Bytes("dest_addr="), true},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    Client& a = Connect();
    ASSERT_TRUE(a.command.Send(c.frame));
    if (c.closes) {
      EXPECT_TRUE(a.command.Closed());
    } else {
      EXPECT_NE(INT32_MIN, a.command.I32());
      EXPECT_EQ(2, Ask(a, Frame(35)));
    }
    EXPECT_EQ(2, Ask(other, Frame(35)));
  }
}

TEST_F(Dispatch, UnknownOpcodeIsSkipped) {
  Client& a = Connect();
  ASSERT_TRUE(a.command.Send(Frame(99)));
  EXPECT_EQ(2, Ask(a, Frame(35)));
}

TEST_F(Dispatch, LinksOnlyToAnEventConnectionOfTheSameUser) {
  Client& mixed = Connect(0, kNobody);  // event connection of another user
  ASSERT_EQ(0, Ask(mixed, Seize(0, 1)));
  EXPECT_EQ(0u, Owner(0, 1)) << "not linked";
  Client& same = Connect(kNobody, kNobody);
  ASSERT_EQ(0, Ask(same, Seize(0, 2)));
  EXPECT_EQ(same.token, Owner(0, 2));
  EXPECT_NE(mixed.token, same.token);
}

TEST_F(Dispatch, DebugRecordingHolder) {
  Client& a = Connect();
  Client& b = Connect();
  ApiStandIn& api = ApiStandIn::Get();
  ASSERT_EQ(0, Ask(a, Frame::Command(0, 1, 8000).Text("/tmp/debug.wav")));
  ASSERT_EQ(1u, api.Calls(CM_RECORD_TO_FILE).size()) << "8000 is sent as CM_RECORD_TO_FILE";
  EXPECT_EQ(zsInvalidState, Ask(b, Frame::Command(0, 1, CM_STOP_RECORD)));
  EXPECT_TRUE(api.Calls(CM_STOP_RECORD).empty());
  EXPECT_EQ(0, Ask(b, Frame::Command(0, 1, 8001)));
  EXPECT_EQ(1u, api.Calls(CM_STOP_RECORD).size());
  EXPECT_EQ(0, Ask(b, Frame::Command(0, 1, CM_STOP_RECORD)));
  EXPECT_EQ(2u, api.Calls(CM_STOP_RECORD).size());
}

// Files named by a client that is neither root nor this process's user:
// tested as that user, passed on as canonical paths.
TEST_F(Dispatch, FilesAClientNames) {
  const std::string dir = tarvo_test::RootPath("/files");
  // The user must reach the folder: the root is private to this test.
  ASSERT_EQ(0, chmod(tarvo_test::Root().c_str(), 0755));
  tarvo_test::WriteFile(dir + "/open/readable.wav", "x");
  tarvo_test::WriteFile(dir + "/open/secret.wav", "x");
  tarvo_test::WriteFile(dir + "/open/fax.tif", "x");
  ASSERT_EQ(0, chmod(dir.c_str(), 0755));
  ASSERT_EQ(0, chmod((dir + "/open").c_str(), 0755));
  ASSERT_EQ(0, chmod((dir + "/open/secret.wav").c_str(), 0600));
  ASSERT_EQ(0, mkdir((dir + "/drop box").c_str(), 0755));
  ASSERT_EQ(0, chown((dir + "/drop box").c_str(), kNobody, kNobody));
  ASSERT_EQ(0, symlink((dir + "/open/readable.wav").c_str(), (dir + "/link.wav").c_str()));
  ASSERT_EQ(0, symlink((dir + "/open/secret.wav").c_str(), (dir + "/secret-link.wav").c_str()));
  ASSERT_EQ(0, symlink((dir + "/drop box").c_str(), (dir + "/inbox").c_str()));

  struct {
    int code;
    std::string text;
    int result;
    std::string sent;  // the text the API gets ("" : nothing sent)
  } cases[] = {
      {CM_PLAY_FROM_FILE, dir + "/open/readable.wav", 0, dir + "/open/readable.wav"},
      {CM_PLAY_FROM_FILE, dir + "/link.wav", 0, dir + "/open/readable.wav"},
      {CM_PLAY_FROM_FILE, dir + "/open/../open/./readable.wav", 0, dir + "/open/readable.wav"},
      {CM_PLAY_FROM_FILE, dir + "/open/secret.wav", 5, ""},
      {CM_PLAY_FROM_FILE, dir + "/secret-link.wav", 5, ""},
      {CM_PLAY_FROM_FILE, dir + "/open/missing.wav", 5, ""},
      {CM_RECORD_TO_FILE, dir + "/drop box/new.wav", 0, dir + "/drop box/new.wav"},
      {CM_RECORD_TO_FILE, dir + "/open/new.wav", 5, ""},
      {8000, dir + "/open/readable.wav", 5, ""},  // exists, not the user's to write
      {CM_RECORD_TO_FILE_EX, "codec=1 file_name=\"" + dir + "/drop box/../drop box/x.wav\"", 0,
       "codec=1 file_name=\"" + dir + "/drop box/x.wav\""},
      {CM_RECORD_TO_FILE_EX, "file_name=" + dir + "/open/x.wav codec=1", 5, ""},
      {CM_RECORD_TO_FILE_EX, "codec=1", 0, "codec=1"},  // names no file
      {CM_RECORD_TO_FILE_EX, "file_name='unterminated", 5, ""},
      {CM_ADD_FAX_FILE, "filename=" + dir + "/open/fax.tif last=1", 0, "filename=" + dir + "/open/fax.tif last=1"},
      {CM_ADD_FAX_FILE, "filename=" + dir + "/link.wav", 0, "filename=" + dir + "/open/readable.wav"},
      {CM_START_FAX_RX, "filename=" + dir + "/inbox/in.tif", 0, "filename=\"" + dir + "/drop box/in.tif\""},
      {CM_START_FAX_RX, "filename=/etc/passwd", 5, ""},
  };
  ApiStandIn& api = ApiStandIn::Get();
  Client& nobody = Connect(kNobody, kNobody);
  Client& root = Connect();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    api.Clear();
    EXPECT_EQ(c.result, Ask(nobody, Frame::Command(0, 0, c.code).Text(c.text)));
    std::vector<Call> calls = api.Calls();
    if (c.sent.empty()) {
      EXPECT_TRUE(calls.empty());
    } else {
      ASSERT_EQ(1u, calls.size());
      EXPECT_EQ(c.sent, calls[0].text);
    }
  }
  // Root's paths pass as they are.
  api.Clear();
  EXPECT_EQ(0, Ask(root, Frame::Command(0, 0, CM_PLAY_FROM_FILE).Text(dir + "/secret-link.wav")));
  ASSERT_EQ(1u, api.Calls().size());
  EXPECT_EQ(dir + "/secret-link.wav", api.Calls()[0].text);
}

TEST(NamedList, UniqueNames) {
  ZNamedList list;
  EXPECT_EQ(0, list.Add("a", 1));
  EXPECT_EQ(3, list.Add("a", 2));
  EXPECT_EQ(0, list.Add("b", 2));
  bool found = false;
  EXPECT_EQ(2, list.GetByName("b", &found));
  EXPECT_TRUE(found);
  EXPECT_EQ(0, list.GetByName("c", &found));
  EXPECT_FALSE(found);
  EXPECT_EQ(1, ZNamedList::GetData(list.Head()));
  EXPECT_EQ(11, list.Remove("c"));
  EXPECT_EQ(0, list.Remove("a"));
  EXPECT_THROW(
      try { list.SetUnique(true); } catch (ZBaseException* e) {
        EXPECT_STREQ("Cannot change uniqueness on a non-empty named list", e->GetMessage());
        delete e;
        throw 1;
      },
      int);
  list.Clear([](const char* name, intptr_t) { EXPECT_STREQ("b", name); });
  EXPECT_EQ(0, list.Count());
  list.SetUnique(false);
  EXPECT_EQ(0, list.Add("x", 1));
  EXPECT_EQ(0, list.Add("x", 2));
}

TEST(BoardStatus, RecordsFromTheConfiguration) {
  ApiStandIn& api = ApiStandIn::Get();
  struct {
    int type, channels, voip, configResult;
    const char* serial;
    int links, records, serialNumber;
  } cases[] = {
      {zdtE1, 60, 0, zsSuccess, "12345", 2, 60, 12345},
      {zdtPR, 30, 0, zsSuccess, "4711", 2, 60, 4711},  // whatever its record says
      {zdtE1, 60, 0, zsFail, "4711", 0, 0, 0},          // a failed query: no channels
      // FXS boards: 15 lines a link, the VoIP channels after them.
      {zdtFXS, 34, 4, zsSuccess, "4741", 2, 34, 4741},
      {zdtFXSHvx, 15, 0, zsSuccess, "4742", 1, 15, 4742},
  };
  for (const auto& c : cases) {
    api.Install();
    api.Type = c.type;
    api.Channels = c.channels;
    api.VoIPChannels = c.voip;
    api.ConfigResult = c.configResult;
    api.Serial = c.serial;
    ZBoardStatus board;
    EXPECT_EQ(c.configResult, board.Initialize(0));
    EXPECT_EQ(c.links, board.GetLinkCount()) << c.type;
    EXPECT_EQ(c.records, board.GetChannelCount());
    EXPECT_EQ(c.serialNumber, board.GetSerial());
    api.Clear();
    board.DisconnectAllChannels();
    EXPECT_EQ(static_cast<size_t>(c.records), api.Calls(CM_DISCONNECT).size());
  }
  // Locks: both directions, state bits 1 and 2; a refusal gives 1.
  api.Install();
  ZBoardStatus board;
  board.Initialize(0);
  EXPECT_EQ(0, board.LockChannel(3));
  uint8_t state = 0;
  board.GetChannelStatus(3, &state);
  EXPECT_EQ(6, state);
  api.SetResult(CM_LOCK_OUTGOING, zsInvalidState);
  EXPECT_EQ(1, board.LockLink(1));
  EXPECT_EQ(1u, api.Calls(CM_LOCK_OUTGOING).size() - 1) << "stopped at channel 30";
  api.SetResult(CM_UNLOCK_INCOMING, zsFail);
  EXPECT_EQ(1, board.UnlockChannel(3));
}

}  // namespace

// ---------------------------------------------------------------- routing and audio

namespace {

using Ev = zserver_test::EventFrame;
using zserver_test::NextEvent;

void Emit(int object, int code, int device, int kind, int params = 0) {
  std::vector<char> bytes(params > 0 ? params : 1, 'p');
  Q9R_EVENT e = {};
  e.Code = code;
  e.DeviceId = device;
  e.ObjectKind = kind;
  e.ParamSize = params;
  e.Params = params > 0 ? bytes.data() : nullptr;
  E1EventHandler(object, &e);
}

const int kMarker = 0x7777;  // a device event every client gets

// A client thread finishes its leaving after its event connection closed.
template <typename F>
bool WaitUntil(F done) {
  for (int i = 0; i < 3000 && !done(); ++i) usleep(10000);
  return done();
}

}  // namespace

class Routing : public Dispatch {
 protected:
  void SetUp() override {
    Dispatch::SetUp();
    mModule->GetEventListener()->Activate();
  }
  // Which clients got code before the marker that follows it.
  std::string Reached(int object, int code, int device, int kind, int params = 0) {
    Emit(object, code, device, kind, params);
    Emit(0, kMarker, device, 3);
    std::string out;
    for (size_t i = 0; i < mClients.size(); ++i) {
      Client& c = *mClients[i];
      if (!c.events.Open()) continue;
      Ev e = NextEvent(c.events);
      if (e.code == code) {
        out += static_cast<char>('A' + i);
        e = NextEvent(c.events);
      }
      EXPECT_EQ(kMarker, e.code) << "client " << i << " after code " << code;
    }
    return out;
  }
  void WaitEventConnectionGone(uint32_t token) {
    ZServerSocket* events = mModule->GetEventListener()->GetServer();
    for (int i = 0; i < 3000; ++i) {
      events->Lock();
      const bool listed = events->Find(token) != nullptr;
      events->Unlock();
      if (!listed) return;
      usleep(10000);
    }
    ADD_FAILURE() << "event connection still listed";
  }
};

TEST_F(Routing, ChannelEventsGoToTheirOwner) {
  Client& a = Connect();
  Connect();
  ASSERT_EQ(0, Ask(a, Seize(0, 3)));
  struct {
    int object, code, kind, params;
    const char* reached;
  } steps[] = {
      {3, EV_CALL_SUCCESS, 1, 0, "A"},      // the owner alone
      {3, EV_SEIZE_FAIL, 1, 0, "A"},        // to the owner, which it ends
      {3, EV_CONNECT, 1, 0, "AB"},          // no owner: all
      {60, EV_CONNECT, 1, 0, "AB"},         // beyond the channel count
      {3, 77, 3, 0, "AB"},                  // a device event
      {-1, 78, -1, 0, "AB"},                // object kind -1
      {0, 79, 3, ZWire::kMaxEventParams, "AB"},  // 1007 bytes: one 1040-byte frame
      {0, 80, 3, ZWire::kMaxEventParams + 1, ""},  // 1008: nobody
  };
  for (const auto& s : steps) EXPECT_EQ(s.reached, Reached(s.object, s.code, 0, s.kind, s.params)) << s.code;

  // Seizure start, new call, free and fail clear the owner and go to all.
  for (int code : {EV_SEIZURE_START, EV_NEW_CALL, EV_CHANNEL_FREE, EV_CHANNEL_FAIL}) {
    ASSERT_EQ(0, Ask(a, Seize(0, 3)));
    EXPECT_EQ("AB", Reached(3, code, 0, 1)) << code;
    EXPECT_EQ(0u, Owner(0, 3)) << code;
  }
  // An owner whose event connection closed counts as not connected.
  ASSERT_EQ(0, Ask(a, Seize(0, 4)));
  a.events.Close();
  WaitEventConnectionGone(a.token);
  EXPECT_EQ("B", Reached(4, EV_CONNECT, 0, 1));
}

// Free, end of stream and fail clear the channel's play mark in every
// client: a leaving client then stops only the streams still marked.
TEST_F(Routing, ChannelEndsClearPlayMarks) {
  ApiStandIn& api = ApiStandIn::Get();
  Client& a = Connect();
  Client& b = Connect();
  for (int channel : {4, 5, 6, 7}) ASSERT_EQ(0, Ask(a, Frame::Command(1, channel, CM_START_STREAM_BUFFER)));
  ASSERT_EQ(0, Ask(b, Frame::Command(1, 4, CM_START_STREAM_BUFFER)));
  Emit(4, EV_CHANNEL_FREE, 1, 1);
  Emit(5, EV_END_OF_STREAM, 1, 2);
  Emit(6, EV_CHANNEL_FAIL, 1, 1);
  Emit(0, kMarker, 1, 3);
  for (Client* c : {&a, &b}) {
    int seen = 0;
    while (seen < 4 && NextEvent(c->events).code != kMarker) ++seen;
    EXPECT_LT(seen, 4);
  }
  api.Clear();
  a.command.Close();
  b.command.Close();
  EXPECT_TRUE(a.events.Closed());
  EXPECT_TRUE(b.events.Closed());
  std::vector<std::pair<int, int>> stopped;
  for (const Call& c : api.Calls(CM_STOP_AUDIO)) stopped.push_back({c.device, c.object});
  EXPECT_EQ((std::vector<std::pair<int, int>>{{1, 7}}), stopped);
}

class AudioChannels : public Routing {
 protected:
  void SetUp() override {
    Routing::SetUp();
    mModule->CreateAudio();
  }
};

// Names, size, modes and the command channel's requests, as a raw writer
// maps it.
TEST_F(AudioChannels, CommandChannelRequests) {
  const int page = static_cast<int>(sysconf(_SC_PAGESIZE));
  for (int device : {0, 1}) {
    for (bool command : {true, false}) {
      zserver_test::ShmPeer peer(command, device);
      ASSERT_TRUE(peer.Open()) << peer.Name();
      EXPECT_EQ(std::max(2 * page, 8192), peer.Size());
      for (const std::string& file : {zserver_test::ShmPeer::File(peer.Name()),
                                      zserver_test::ShmPeer::File("sem." + peer.ServerName()),
                                      zserver_test::ShmPeer::File("sem." + peer.ClientName())}) {
        struct stat st;
        ASSERT_EQ(0, lstat(file.c_str(), &st)) << file;
        EXPECT_EQ(0600u, st.st_mode & 07777) << file;
        EXPECT_EQ(geteuid(), st.st_uid) << file;
      }
    }
  }
  zserver_test::ShmPeer writer(true, 1);
  ApiStandIn& api = ApiStandIn::Get();
  api.SetResult(CM_ADD_STREAM_BUFFER, zsOverflow);
  std::vector<uint8_t> audio(8000);
  for (size_t i = 0; i < audio.size(); ++i) audio[i] = static_cast<uint8_t>(i * 7);
  struct {
    int code, size, result;
    bool reachesApi;
  } cases[] = {
      {CM_ADD_STREAM_BUFFER, 320, zsOverflow, true},
      {CM_ADD_STREAM_BUFFER, 8000, zsOverflow, true},
      {CM_ADD_STREAM_BUFFER, 8001, zsInvalidParams, false},
      {CM_ADD_STREAM_BUFFER, 9000, zsInvalidParams, false},
      {CM_ADD_STREAM_BUFFER, 0, zsInvalidParams, false},
      {CM_ADD_STREAM_BUFFER, -1, zsInvalidParams, false},
      {CM_PLAY_FROM_STREAM, 8, zsFail, false},
      {CM_INTERNAL_PLAY, 8, zsFail, false},
      {CM_PLAY_FROM_STREAM_EX, 8, zsFail, false},
      {CM_INTERNAL_PLAY_EX, 8, zsFail, false},
  };
  for (const auto& c : cases) {
    api.Clear();
    const std::vector<uint8_t> bytes(audio.begin(), audio.begin() + std::min(std::max(c.size, 0), 8000));
    EXPECT_EQ(c.result, writer.Request(9, c.code, zserver_test::ShmPeer::StreamRecord(c.size), bytes))
        << c.code << " " << c.size;
    const std::vector<Call> calls = api.Calls();
    ASSERT_EQ(c.reachesApi ? 1u : 0u, calls.size()) << c.code << " " << c.size;
    if (c.reachesApi) {
      EXPECT_EQ(1, calls[0].device);
      EXPECT_EQ(9, calls[0].object);
      EXPECT_EQ(bytes, calls[0].bytes);
    }
  }
  // Any other command runs with its record.
  api.Clear();
  EXPECT_EQ(zsSuccess, writer.Request(2, CM_STOP_AUDIO, {3}));
  ASSERT_EQ(1u, api.Calls(CM_STOP_AUDIO).size());
  EXPECT_EQ(std::vector<uint8_t>{3}, api.Calls(CM_STOP_AUDIO)[0].bytes);
}

// Wake-ups of the command channel that carry no waiting request, as a
// client that gave up after its wait leaves them (its request answered
// since, or none written): neither run nor answered. The daemon takes its
// wake-ups one at a time, so one is handled once the next is taken.
TEST_F(AudioChannels, WakeUpsWithoutAWaitingRequestGetNoAnswer) {
  zserver_test::ShmPeer writer(true, 1);
  ASSERT_TRUE(writer.Open());
  ApiStandIn& api = ApiStandIn::Get();
  for (bool answered : {false, true}) {
    SCOPED_TRACE(answered ? "its request answered" : "none written");
    if (answered) {
      ASSERT_EQ(zsSuccess, writer.Request(2, CM_STOP_AUDIO, {3}));
    }
    api.Clear();
    ASSERT_EQ(0, writer.ClientPosts());
    writer.PostServer();
    ASSERT_TRUE(writer.WaitServerTaken());
    writer.PostServer();
    ASSERT_TRUE(writer.WaitServerTaken());
    EXPECT_EQ(0, writer.ClientPosts());
    EXPECT_TRUE(api.Calls().empty());
  }
  // Requests still get their own results.
  EXPECT_EQ(zsSuccess, writer.Request(2, CM_STOP_AUDIO, {3}));
  EXPECT_EQ(1u, api.Calls(CM_STOP_AUDIO).size());
}

// A region somebody made under a channel's name before the daemon is
// replaced: its mapping sees nothing of what the daemon writes.
TEST(AudioChannelNames, PlantedObjectIsReplaced) {
  ApiStandIn::Get().Install();
  const int fd = shm_open("TARVO_Q9RAPI_RT_AUDIOHANDLER_00", O_RDWR | O_CREAT, 0666);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(0, ftruncate(fd, 8192));
  uint8_t* planted = static_cast<uint8_t*>(mmap(nullptr, 8192, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0));
  close(fd);
  ASSERT_NE(MAP_FAILED, static_cast<void*>(planted));
  sem_t* plantedSem = sem_open("TARVO_Q9RAPI_RT_AUDIOHANDLER_SERVER_W_00", O_CREAT, 0666, 5);
  ASSERT_NE(SEM_FAILED, plantedSem);
  {
    TServerModule module(nullptr);
    module.CreateTables();
    module.CreateAudio();
    zserver_test::ShmPeer peer(false, 0);
    ASSERT_TRUE(peer.Open());
    peer.Region()[100] = 0x5A;
    EXPECT_EQ(0, planted[100]);
    int value = -1;
    ASSERT_EQ(0, sem_getvalue(plantedSem, &value));
    EXPECT_EQ(5, value) << "the planted semaphore is not the channel's";
    module.DataModuleDestroy();
  }
  munmap(planted, 8192);
  sem_close(plantedSem);
}

// The audio listener: one holder, the realtime path and its switch-off,
// the buffered path and its overflow report.
TEST_F(AudioChannels, ListenerOwnerAndRealtimePath) {
  Client& a = Connect();
  Client& b = Connect();
  ApiStandIn& api = ApiStandIn::Get();
  EXPECT_EQ(0, Ask(a, Frame(48).U8(2)));
  EXPECT_EQ(E1AudioHandler, api.AudioListener.load());
  EXPECT_EQ(1, Ask(b, Frame(48).U8(2)));
  // A leaving holder frees the listener.
  a.command.Close();
  EXPECT_TRUE(a.events.Closed());
  EXPECT_TRUE(WaitUntil([&] { return api.AudioListener.load() == nullptr; }));
  EXPECT_EQ(0, Ask(b, Frame(48).U8(2)));

  zserver_test::ShmPeer reader(false, 0);
  ASSERT_TRUE(reader.Open());
  const int room = reader.Size() - 8;
  std::vector<char> block(room + 1);
  for (size_t i = 0; i < block.size(); ++i) block[i] = static_cast<char>(i * 13 + 1);
  E1AudioHandler(0, 3, block.data(), room);  // region - 8 bytes fit
  ASSERT_TRUE(reader.WaitClient(30000));
  EXPECT_EQ(3, reader.GetI32(0));
  EXPECT_EQ(room, reader.GetI32(4));
  EXPECT_EQ(0, memcmp(reader.Region() + 8, block.data(), room));
  reader.PostServer();
  // One byte more is dropped: nothing is written, the slot stays free.
  reader.PutI32(4, -5);
  E1AudioHandler(0, 4, block.data(), room + 1);
  E1AudioHandler(0, 5, block.data(), 320);
  ASSERT_TRUE(reader.WaitClient(30000));
  EXPECT_EQ(5, reader.GetI32(0));
  EXPECT_EQ(320, reader.GetI32(4));

  // The slot is not freed: the first time-out only logs, the second
  // switches the listener off and tells every client.
  E1AudioHandler(0, 6, block.data(), 320);
  EXPECT_EQ(E1AudioHandler, api.AudioListener.load());
  Emit(0, kMarker, 0, 3);
  EXPECT_EQ(kMarker, NextEvent(b.events).code) << "no event after one time-out";
  E1AudioHandler(0, 7, block.data(), 320);
  const Ev timeout = NextEvent(b.events);
  EXPECT_EQ(EV_CLIENT_AUDIOLISTENER_TIMEOUT, timeout.code);
  EXPECT_EQ(-1, timeout.object);
  EXPECT_EQ(-1, timeout.device);
  EXPECT_EQ(-1, timeout.kind);
  EXPECT_EQ(nullptr, api.AudioListener.load());
  // Switched off, the listener may be taken again.
  Client& c = Connect();
  EXPECT_EQ(0, Ask(c, Frame(48).U8(2)));
}

TEST_F(AudioChannels, BufferedPathReportsOneOverflowPerRun) {
  Client& a = Connect();
  ASSERT_EQ(0, Ask(a, Frame(48).U8(2)));
  mModule->SetListenerBuffer(5);
  zserver_test::ShmPeer reader(false, 0);
  ASSERT_TRUE(reader.Open());
  const std::vector<char> block(320, 'x');
  // The reader keeps the slot: the queue of mixer 3 fills and the first
  // refusal is reported once, with the mixer in the header's last field.
  auto overflows = [&] {
    Emit(0, kMarker, 0, 3);
    int n = 0;
    for (Ev e = NextEvent(a.events); e.code != kMarker; e = NextEvent(a.events)) {
      if (e.code == -1) {
        ADD_FAILURE() << "no marker";
        break;
      }
      EXPECT_EQ(EV_CLIENT_BUFFERED_AUDIOLISTENER_OVERFLOW, e.code);
      EXPECT_EQ(3, e.kind);
      EXPECT_EQ(0, e.device);
      EXPECT_EQ(0, e.object);
      ++n;
    }
    return n;
  };
  // The reader takes a block of mixer 2 and keeps the slot; the next
  // block of mixer 2 holds the listener's thread in its wait (up to 3 s),
  // so the counts of mixer 3 change only by what is added.
  E1AudioHandler(0, 2, block.data(), 320);
  ASSERT_TRUE(reader.WaitClient(30000));
  E1AudioHandler(0, 2, block.data(), 320);
  for (int i = 0; i < 20; ++i) E1AudioHandler(0, 3, block.data(), 320);
  EXPECT_EQ(1, overflows());
  for (int i = 0; i < 5; ++i) E1AudioHandler(0, 3, block.data(), 320);
  EXPECT_EQ(0, overflows()) << "later refusals stay silent";
  // Blocks flow again once the reader frees the slot; a new run of
  // refusals is reported again.
  reader.PostServer();
  ASSERT_TRUE(reader.WaitClient(30000));
  EXPECT_EQ(2, reader.GetI32(0));
  reader.PostServer();
  ASSERT_TRUE(reader.WaitClient(30000));
  EXPECT_EQ(3, reader.GetI32(0));
  for (int i = 0; i < 20; ++i) E1AudioHandler(0, 3, block.data(), 320);
  EXPECT_LE(1, overflows());
}

// Monitoring stays while any client's last request 34 was on.
TEST_F(Routing, MonitorCallbacksStayForOtherClients) {
  Client& a = Connect();
  Client& b = Connect();
  ApiStandIn& api = ApiStandIn::Get();
  EXPECT_EQ(0, Ask(a, Frame(34).U8(1)));
  EXPECT_EQ(0, Ask(b, Frame(34).U8(1)));
  EXPECT_EQ(E1MonitorEventHandler, api.MonitorEvents.load());
  // Frames: a message with its length byte, a text with its NUL, cut to
  // 505 characters.
  RawPeer monitor = Adopt(mModule->GetMonitorListener(), 0);
  unsigned char message[12] = {11, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11};
  E1MonitorEventHandler(message, 1);
  std::string text(600, 'r');
  E1MonitorBufferHandler(reinterpret_cast<unsigned char*>(&text[0]), 0);
  std::vector<uint8_t> frame = monitor.Bytes(6 + 12);
  ASSERT_EQ(18u, frame.size());
  EXPECT_EQ(1, frame[0]);
  EXPECT_EQ(1, frame[1]);
  EXPECT_EQ(12, zserver_test::LittleI32(&frame[2]));
  EXPECT_EQ(0, memcmp(&frame[6], message, 12));
  frame = monitor.Bytes(6 + 506);
  ASSERT_EQ(512u, frame.size());
  EXPECT_EQ(3, frame[0]);
  EXPECT_EQ(506, zserver_test::LittleI32(&frame[2]));
  EXPECT_EQ(std::string(505, 'r') + '\0', std::string(frame.begin() + 6, frame.end()));

  EXPECT_EQ(0, Ask(a, Frame(34).U8(0)));
  EXPECT_EQ(E1MonitorEventHandler, api.MonitorEvents.load()) << "b still monitors";
  b.command.Close();  // a client that leaves counts as off
  EXPECT_TRUE(WaitUntil([&] { return api.MonitorEvents.load() == nullptr; }));
}
