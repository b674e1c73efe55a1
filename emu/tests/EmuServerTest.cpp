// The socket port: node and control sockets, malformed and oversize
// messages, several peers.
#include <errno.h>
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include "TestSupport.h"
#include "ZEmuConfig.h"
#include "ZEmuCore.h"
#include "ZEmuProtocol.h"
#include "ZEmuServer.h"

using namespace zemu;

namespace {

// Exercises the emulator's server over real Unix sockets under the test root, with one Core behind
// all of them. Messages are SOCK_SEQPACKET records, so one send and one recv make a whole
// exchange. The first test covers binding, routing to two nodes, bad messages and the control
// socket; the second receives a board's memory as a descriptor and compares it with a poke made
// directly on the core. A server must be started before a client connects.
int Connect(const std::string& path) {
  int fd = socket(AF_UNIX, SOCK_SEQPACKET, 0);
  sockaddr_un addr = {};
  addr.sun_family = AF_UNIX;
  snprintf(addr.sun_path, sizeof(addr.sun_path), "%s", path.c_str());
  if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

// The buffer holds kMaxMessage bytes because recv cuts off the rest of a longer record. A closed
// connection (0) and a failed recv (-1) both come back as an empty vector.
std::vector<uint8_t> Ask(int fd, const std::vector<uint8_t>& msg) {
  EXPECT_EQ(static_cast<ssize_t>(msg.size()), send(fd, msg.data(), msg.size(), MSG_NOSIGNAL));
  std::vector<uint8_t> reply(kMaxMessage);
  ssize_t n = recv(fd, reply.data(), reply.size(), 0);
  reply.resize(n > 0 ? n : 0);
  return reply;
}

std::string AskText(int fd, const std::string& line) {
  std::vector<uint8_t> r = Ask(fd, std::vector<uint8_t>(line.begin(), line.end()));
  return std::string(r.begin(), r.end());
}

}  // namespace

TEST(EmuServer, NodesControlAndBadMessages) {
  Config config;
  std::string error;
  ASSERT_TRUE(ParseConfig("[board]\nnode = zpci9030 2\n[board]\nnode = zpex8311 19\nchip = 8311\n", &config, &error));
  Core core(config);
  // A stale socket is replaced; any other file at a node path is kept.
  tarvo_test::WriteFile(tarvo_test::RootPath("/dev/tarvo/zpex8311_19"), "keep");
  {
    Server blocked(&core);
    // The plain file sits at the second board's path, yet the first board's node must be missing
    // too: a failed Bind leaves no partial set of sockets.
    EXPECT_FALSE(blocked.Bind(&error));
    EXPECT_NE(std::string::npos, error.find("is not a socket")) << error;
    EXPECT_FALSE(tarvo_test::FileExists(tarvo_test::RootPath("/dev/tarvo/zpci9030_2")));
  }
  unlink(tarvo_test::RootPath("/dev/tarvo/zpex8311_19").c_str());
  {
    Server stale(&core);
    ASSERT_TRUE(stale.Bind(&error)) << error;
  }
  Server server(&core);
  ASSERT_TRUE(server.Start(&error)) << error;
  struct stat st;
  ASSERT_EQ(0, stat(NodePath(kFamily8311, 19).c_str(), &st));
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
  // On Linux, connecting needs write permission on the socket file, so 0660 admits owner and group
  // only.
  EXPECT_EQ(0660u, st.st_mode & 0777);

  int a = Connect(NodePath(kFamily9030, 2));
  int b = Connect(NodePath(kFamily8311, 19));
  int ctl = Connect(tarvo_test::RootPath("/dev/tarvo/zboard-emu.ctl"));
  ASSERT_GE(a, 0);
  ASSERT_GE(b, 0);
  ASSERT_GE(ctl, 0);
  Request chip;
  chip.code = 0x7768;
  chip.wordCount = 1;
  Reply r;
  // The same request goes to both nodes; the differing first words show that each socket reaches
  // its own board.
  std::vector<uint8_t> out = Ask(b, EncodeRequest(chip));
  ASSERT_TRUE(DecodeReply(out.data(), out.size(), &r));
  EXPECT_EQ(0x8311u, r.words[0]);
  out = Ask(a, EncodeRequest(chip));
  ASSERT_TRUE(DecodeReply(out.data(), out.size(), &r));
  EXPECT_EQ(0x9030u, r.words[0]);

  // Malformed and oversize messages are answered; the connection stays.
  out = Ask(a, {1, 2, 3});
  ASSERT_TRUE(DecodeReply(out.data(), out.size(), &r));
  EXPECT_EQ(uint32_t(EINVAL), r.error);
  // A record larger than the send buffer fails in send with EMSGSIZE. The bigger buffer lets the
  // message leave this side, so that the error checked below is the server's answer.
  int size = 1 << 20;
  setsockopt(a, SOL_SOCKET, SO_SNDBUF, &size, sizeof(size));
  out = Ask(a, std::vector<uint8_t>(kMaxMessage + 100, 0));
  ASSERT_TRUE(DecodeReply(out.data(), out.size(), &r));
  EXPECT_EQ(uint32_t(EMSGSIZE), r.error);
  out = Ask(a, EncodeRequest(chip));
  ASSERT_TRUE(DecodeReply(out.data(), out.size(), &r));
  EXPECT_EQ(0, r.result);

  // Control commands reach the same core.
  EXPECT_EQ("ok", AskText(ctl, "ping"));
  EXPECT_EQ("ok", AskText(ctl, "poke zpci9030_2 0 d 0x4001 77"));
  EXPECT_EQ(77u, core.ReadDspWord(0, 0, true, 0x4001));
  // Four messages went out on this node: chip, three stray bytes, the oversize one, chip. Only the
  // two chip requests count.
  EXPECT_EQ("ok 2", AskText(ctl, "requests zpci9030_2"));  // well-formed ones
  EXPECT_EQ("error unknown node zpci9030_0", AskText(ctl, "resets zpci9030_0"));

  // A peer that goes away does not disturb the others.
  close(a);
  out = Ask(b, EncodeRequest(chip));
  ASSERT_TRUE(DecodeReply(out.data(), out.size(), &r));
  EXPECT_EQ(0, r.result);
  close(b);
  close(ctl);
  server.Stop();
  EXPECT_FALSE(tarvo_test::FileExists(NodePath(kFamily9030, 2)));
  EXPECT_FALSE(tarvo_test::FileExists(tarvo_test::RootPath("/dev/tarvo/zboard-emu.ctl")));
}

// A board's windows reach a host as a memfd: owner-only, sealed, no larger
// than the board's memory windows, and the board's very memory.
TEST(EmuServer, SharedWindowsOfABoard) {
  Config config;
  std::string error;
  ASSERT_TRUE(ParseConfig("[board]\nnode = zpci9030 4\ndsps = 1 1 1\n", &config, &error)) << error;
  Core core(config);
  Server server(&core);
  ASSERT_TRUE(server.Start(&error)) << error;
  int node = Connect(NodePath(kFamily9030, 4));
  ASSERT_GE(node, 0);
  Request map;
  map.code = kMapRequest;
  std::vector<uint8_t> msg = EncodeRequest(map);
  ASSERT_EQ(static_cast<ssize_t>(msg.size()), send(node, msg.data(), msg.size(), 0));
  std::vector<uint8_t> reply(kMaxMessage);
  iovec iov = {reply.data(), reply.size()};
  // Ask will not do here: the descriptor travels as ancillary data, which needs recvmsg and a
  // control buffer with room for one int.
  char control[CMSG_SPACE(sizeof(int))];
  msghdr m = {};
  m.msg_iov = &iov;
  m.msg_iovlen = 1;
  m.msg_control = control;
  m.msg_controllen = sizeof(control);
  ssize_t n = recvmsg(node, &m, MSG_CMSG_CLOEXEC);
  Reply r;
  ASSERT_TRUE(DecodeReply(reply.data(), static_cast<size_t>(n), &r));
  ASSERT_EQ(0, r.result);
  cmsghdr* c = CMSG_FIRSTHDR(&m);
  ASSERT_TRUE(c && c->cmsg_type == SCM_RIGHTS);
  int fd = -1;
  memcpy(&fd, CMSG_DATA(c), sizeof(fd));
  struct stat st;
  ASSERT_EQ(0, fstat(fd, &st));
  EXPECT_EQ(0600u, st.st_mode & 0777);
  EXPECT_EQ(static_cast<uint64_t>(st.st_size), r.words[0]);
  // Each DSP's window reaches its address register at kAddressRegister.
  EXPECT_LE(static_cast<uint64_t>(st.st_size), 3 * (kAddressRegister + 2));
  // The shrink and grow seals fix the size, so a client cannot truncate memory that others have
  // mapped; F_SEAL_SEAL fixes the set of seals. The mask ignores other seals that may be set.
  const int seals = fcntl(fd, F_GET_SEALS);
  EXPECT_EQ(F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_SEAL, seals & (F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_SEAL));
  EXPECT_NE(0, ftruncate(fd, 0));
  void* p = mmap(nullptr, static_cast<size_t>(st.st_size), PROT_READ, MAP_SHARED, fd, 0);
  ASSERT_NE(MAP_FAILED, p);
  const uint8_t* base = static_cast<const uint8_t*>(p);
  uint32_t magic = 0;
  memcpy(&magic, base + shm::kMagicAt, 4);
  EXPECT_EQ(shm::kMagic, magic);
  EXPECT_EQ("ok", core.Control("poke zpci9030_4 2 d 0x4123 0xBEEF"));
  uint16_t word = 0;
  // Data address 0x4123 of DSP 2 is word 0x123 of its data window, 0x246 bytes in, after the
  // header and two whole DSP areas. The mapping is older than the poke, so the value can only
  // arrive through shared memory.
  memcpy(&word, base + shm::kHeaderBytes + 2 * shm::kDspBytes + shm::kDspDataAt + 2 * 0x123, 2);
  EXPECT_EQ(0xBEEF, word);
  munmap(p, static_cast<size_t>(st.st_size));
  close(fd);
  close(node);
  server.Stop();
}
