// E1 boards driven by a host through the driver sockets: images uploaded
// into the DSPs, the mailbox exchange word by word (status area, event
// block, command block, handshake), cables and injections through the
// control socket, and the message trace.
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <signal.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "TestSupport.h"
#include "ZEmuConfig.h"
#include "ZEmuCore.h"
#include "ZEmuE1Boards.h"
#include "ZEmuFirmware.h"
#include "ZEmuMailbox.h"
#include "ZEmuProtocol.h"
#include "ZEmuServer.h"

using namespace zemu;

namespace {

typedef std::vector<Message> Events;
typedef std::chrono::steady_clock Clock;

const uint32_t kMailbox = kDataBase + kMailboxOffset;
const char kImageA[] = "z2e1475aE85-60-BR 2.1.0";
const char kImageB[] = "z2e1475b 2.1.0 audio";

// Two type-0 boards with two links each; link 0 of board 0 cabled to link
// 0 of board 1.
const char kTwoBoards[] =
    "[board]\nnode = zpci9030 0\ntype = 0\nsubtype = 1\nserial = 4711\nchannels = 30 30\n"
    "[board]\nnode = zpci9030 1\ntype = 0\nsubtype = 1\nserial = 4712\nchannels = 30 30\n"
    "[e1]\ncable = 0:0 1:0\n";

int Connect(const std::string& path) {
  int fd = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
  sockaddr_un addr = {};
  addr.sun_family = AF_UNIX;
  snprintf(addr.sun_path, sizeof(addr.sun_path), "%s", path.c_str());
  if (fd >= 0 && connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

std::vector<uint8_t> Ask(int fd, const std::vector<uint8_t>& msg) {
  EXPECT_EQ(static_cast<ssize_t>(msg.size()), send(fd, msg.data(), msg.size(), MSG_NOSIGNAL));
  std::vector<uint8_t> reply(kMaxMessage);
  ssize_t n = recv(fd, reply.data(), reply.size(), 0);
  reply.resize(n > 0 ? static_cast<size_t>(n) : 0);
  return reply;
}

// Splits an event block's messages by the E1 event lengths.
Events Split(const std::vector<uint8_t>& bytes) {
  const MessageLengths& lengths = LengthsOf(kFamilyE1);
  Events out;
  size_t pos = 0;
  while (pos < bytes.size()) {
    uint8_t code = bytes[pos];
    size_t len = static_cast<size_t>(lengths.event[code]);
    if (code == 0xC0) {  // the text up to its NUL
      size_t nul = pos + 1;
      while (nul < bytes.size() && bytes[nul] != 0) ++nul;
      len = nul - pos + 1;
    } else if (lengths.event[code] == MessageLengths::kVariable) {
      len = pos + 1 < bytes.size() ? bytes[pos + 1] + 2u : 0;
    }
    if (len == 0 || pos + len > bytes.size()) {
      ADD_FAILURE() << "cannot split event code " << int(code);
      break;
    }
    out.emplace_back(bytes.begin() + static_cast<long>(pos), bytes.begin() + static_cast<long>(pos + len));
    pos += len;
  }
  return out;
}

// What one exchange read: the status area (upper bytes), word 62 whole,
// and the messages of the event block.
struct Read {
  std::vector<uint8_t> status;
  uint16_t word62 = 0;
  Events events;
  Clock::time_point at;
};

// The host side of one PCI 9030 board: driver requests on its node socket.
class Host {
 public:
  explicit Host(int node) : mFd(Connect(NodePath(kFamily9030, node))) {}
  ~Host() {
    if (mFd >= 0) close(mFd);
  }
  bool Ok() const { return mFd >= 0; }

  void SetAddress(int dsp, uint16_t address) {
    Request r = Transfer(0x7702, dsp, kAddressRegister, 2);
    r.data = {uint8_t(address >> 8), uint8_t(address)};
    Call(r);
  }
  void WriteUnits(int dsp, uint16_t address, const std::vector<uint16_t>& units) {
    SetAddress(dsp, address);
    Request r = Transfer(0x7702, dsp, 0, units.size() * 2);
    for (uint16_t u : units) {
      r.data.push_back(uint8_t(u >> 8));
      r.data.push_back(uint8_t(u));
    }
    Call(r);
  }
  std::vector<uint16_t> ReadWords(int dsp, uint16_t address, size_t count) {
    SetAddress(dsp, address);
    Reply reply = Call(Transfer(0x7701, dsp, 0, count * 2));
    std::vector<uint16_t> out;
    for (size_t i = 0; i + 1 < reply.data.size(); i += 2)
      out.push_back(static_cast<uint16_t>(reply.data[i] << 8 | reply.data[i + 1]));
    return out;
  }
  // Writes the identification text and the entry instruction: the DSP
  // starts the mailbox firmware with that id.
  void Upload(int dsp, const std::string& id) {
    std::vector<uint16_t> text;
    for (char c : id + std::string(1, '\0')) {
      text.push_back(0);
      text.push_back(static_cast<uint8_t>(c));
    }
    WriteUnits(dsp, static_cast<uint16_t>(kIdTextAddress), text);
    const uint32_t entry = EntryInstruction(kModelMailbox);
    WriteUnits(dsp, static_cast<uint16_t>(kProgramBase), {uint16_t(entry >> 8), uint16_t(entry & 0xFF)});
  }
  void ResetBoard() {
    Request r;
    r.code = 0x7764;
    Call(r);
  }
  // The firmware test of a new host process: zeros over the mailbox; the
  // firmware answers 0xFF in word 0.
  bool FirmwareTest(int dsp) {
    WriteUnits(dsp, static_cast<uint16_t>(kMailbox), std::vector<uint16_t>(10, 0));
    return ReadWords(dsp, static_cast<uint16_t>(kMailbox), 1).at(0) >> 8 == 0xFF;
  }
  // One exchange: read the status area and the event block, then write
  // the command block with these messages and the handshake.
  Read Exchange(int dsp, const Events& commands = {}) {
    Read got;
    const size_t s = dsp == 0 ? kStatusAreaWords : 0;
    std::vector<uint16_t> w = ReadWords(dsp, static_cast<uint16_t>(kMailbox - s), s + 3 + 300);
    got.at = Clock::now();
    for (size_t i = 0; i < s; ++i) got.status.push_back(static_cast<uint8_t>(w[i] >> 8));
    if (s) got.word62 = w[62];
    const uint16_t* block = w.data() + s;
    if (block[0] >> 8 == 0xFF && (block[1] | block[2])) {
      // The size is held low byte first.
      int d = (block[2] >> 8) << 8 | (block[1] >> 8);
      std::vector<uint8_t> bytes;
      uint32_t sum = 255u + static_cast<uint32_t>(d);
      for (int i = 0; i < d; ++i) {
        bytes.push_back(static_cast<uint8_t>(block[3 + i] >> 8));
        sum += bytes.back();
      }
      EXPECT_EQ(uint16_t(sum), uint16_t((block[d + 4] >> 8) << 8 | (block[d + 5] >> 8))) << "event checksum";
      got.events = Split(bytes);
    }
    std::vector<uint8_t> n;
    for (const Message& m : commands) n.insert(n.end(), m.begin(), m.end());
    std::vector<uint16_t> units;
    if (n.empty()) {
      units = {0, 0, 0, 0, 0x0100};
    } else {
      uint32_t sum = static_cast<uint32_t>(n.size()) + (dsp == 0 ? 1 : 0);
      for (uint8_t c : n) sum += c;
      std::vector<uint8_t> b{uint8_t(n.size() >> 8), uint8_t(n.size())};
      b.insert(b.end(), n.begin(), n.end());
      for (uint8_t c : {uint8_t(0), uint8_t(sum >> 8), uint8_t(sum), uint8_t(0)}) b.push_back(c);
      for (uint8_t c : b) units.push_back(static_cast<uint16_t>(c << 8));
    }
    WriteUnits(dsp, static_cast<uint16_t>(kMailbox + 1), units);
    WriteUnits(dsp, static_cast<uint16_t>(kMailbox), {1});
    return got;
  }

 private:
  Request Transfer(uint32_t code, int dsp, uint64_t offset, uint64_t bytes) {
    Request r;
    r.code = code;
    r.wordCount = 6;
    r.words[2] = static_cast<uint64_t>(2 + dsp);  // PCI 9030: windows 2 and 3
    r.words[3] = bytes;
    r.words[4] = 1;
    r.words[5] = offset;
    return r;
  }
  Reply Call(const Request& r) {
    std::vector<uint8_t> answer = Ask(mFd, EncodeRequest(r));
    Reply reply;
    EXPECT_TRUE(DecodeReply(answer.data(), answer.size(), &reply));
    EXPECT_EQ(0, reply.result) << "request 0x" << std::hex << r.code;
    return reply;
  }
  int mFd;
};

Message Seize(int ch, const std::string& a, int category) {
  Message m(13, 0);
  m[0] = 0x01;
  m[1] = static_cast<uint8_t>(ch);
  for (size_t i = 0; i < a.size(); ++i)
    m[2 + i / 2] = static_cast<uint8_t>(m[2 + i / 2] | (i % 2 ? a[i] - '0' : (a[i] - '0') << 4));
  m[12] = static_cast<uint8_t>(category);
  return m;
}

std::string Digits(const uint8_t* nib) {
  std::string s;
  for (int i = 0; i < 20; ++i) {
    int d = i % 2 ? nib[i / 2] & 0xF : nib[i / 2] >> 4;
    if (d == 0) break;
    s += d == 10 ? '0' : static_cast<char>('0' + d);
  }
  return s;
}

// Emulator in process behind its sockets, and one host per board.
class EmuE1Host : public ::testing::Test {
 protected:
  void Start(const std::string& config) {
    Config c;
    std::string error;
    ASSERT_TRUE(ParseConfig(config, &c, &error)) << error;
    mCore.reset(new Core(c));
    mServer.reset(new Server(mCore.get()));
    ASSERT_TRUE(mServer->Start(&error)) << error;
    mControl = Connect(mServer->ControlPath());
    ASSERT_GE(mControl, 0);
    for (int i = 0; i < static_cast<int>(c.boards.size()); ++i) {
      mHosts.emplace_back(new Host(c.boards[i].node));
      ASSERT_TRUE(mHosts.back()->Ok());
      mHosts.back()->Upload(1, kImageB);
      mHosts.back()->Upload(0, kImageA);
    }
    mEvents.resize(c.boards.size());
  }
  void TearDown() override {
    mHosts.clear();
    if (mControl >= 0) close(mControl);
    if (mServer) mServer->Stop();
  }
  std::string Control(const std::string& line) {
    std::vector<uint8_t> r = Ask(mControl, std::vector<uint8_t>(line.begin(), line.end()));
    return std::string(r.begin(), r.end());
  }
  Host& H(int b) { return *mHosts[static_cast<size_t>(b)]; }
  // The host's link configuration: 0x22, 0x2A, 0x2B, 0x20, 0x21, CRC4 20 ms later.
  void Configure(int b, int link, int sig, int digits) {
    const uint8_t l = static_cast<uint8_t>(link);
    Message t(50, 0);
    t[0] = 0x22;
    t[1] = l;
    t[6] = 1400 >> 8, t[7] = 1400 & 0xFF;
    t[10] = 4000 >> 8, t[11] = 4000 & 0xFF;
    Message c(32, 3);
    c[0] = 0x21;
    c[1] = l;
    Exchange(b, {t, {0x2A, l, 0x10, 160, 160, 160}, {0x2B, l, 0, 0, 0, 0},
                 {0x20, l, uint8_t(sig), uint8_t(digits), uint8_t(digits), 4, 0}, c});
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    Exchange(b, {{0x55, l, 0}});
  }
  // One exchange on DSP A; the events are kept per board.
  Read Exchange(int b, const Events& commands = {}) {
    Read r = H(b).Exchange(0, commands);
    for (const Message& m : r.events) mEvents[static_cast<size_t>(b)].push_back({m, r});
    return r;
  }
  // Exchanges every 5 ms on every board until board b got a message
  // starting with prefix (false after 10 s).
  bool WaitFor(int b, const Message& prefix, Read* read = nullptr) {
    for (auto until = Clock::now() + std::chrono::seconds(10); Clock::now() < until;) {
      for (size_t i = 0; i < mHosts.size(); ++i) Exchange(static_cast<int>(i));
      for (const auto& e : mEvents[static_cast<size_t>(b)])
        if (e.first.size() >= prefix.size() && std::equal(prefix.begin(), prefix.end(), e.first.begin())) {
          if (read) *read = e.second;
          return true;
        }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return false;
  }
  // Lets a configuration settle (a late CRC4 message settles its link
  // again), then drops the events so far.
  void Settle() {
    std::this_thread::sleep_for(std::chrono::milliseconds(150));
    for (size_t i = 0; i < mHosts.size(); ++i) {
      Exchange(static_cast<int>(i));
      Take(static_cast<int>(i));
    }
  }
  // The events of board b so far, taken.
  Events Take(int b) {
    Events out;
    for (const auto& e : mEvents[static_cast<size_t>(b)]) out.push_back(e.first);
    mEvents[static_cast<size_t>(b)].clear();
    return out;
  }
  static int Count(const Events& e, const Message& m) { return static_cast<int>(std::count(e.begin(), e.end(), m)); }

  std::unique_ptr<Core> mCore;
  std::unique_ptr<Server> mServer;
  int mControl = -1;
  std::vector<std::unique_ptr<Host>> mHosts;
  std::vector<std::vector<std::pair<Message, Read>>> mEvents;
};

TEST_F(EmuE1Host, SeizureCrossesTheCableThroughTheExchange) {
  Start(kTwoBoards);
  // Before any configuration: the far end of link 0 sends no frames, link
  // 1 has no cable; the clock runs free.
  Read before = Exchange(0);
  EXPECT_EQ(0x02, before.status[0]);
  EXPECT_EQ(0x01, before.status[1]);
  EXPECT_EQ(0x40, before.word62 & 0xFF);
  Configure(0, 0, 0, 20);
  Configure(1, 0, 0, 4);
  // Link up with its status byte in the same read.
  for (int b = 0; b < 2; ++b) {
    Read r;
    ASSERT_TRUE(WaitFor(b, {0xE7, 1, 0}, &r)) << b;
    EXPECT_EQ(0, r.status[0]);
    EXPECT_EQ(0x01, r.status[1]);  // link 1 unplugged
    Events e = Take(b);
    EXPECT_EQ(1, Count(e, {0xE7, 1, 0}));
    EXPECT_EQ(1, Count(e, {0xE3, 0, 0}));
  }

  Exchange(0, {Seize(1, "5678", 1)});
  ASSERT_TRUE(WaitFor(0, {0x82, 1}));
  ASSERT_TRUE(WaitFor(1, {0x86, 1}));
  Exchange(0, {{0x02, 1, 1}, {0x02, 1, 2}, {0x02, 1, 3}, {0x02, 1, 4}});
  Read r;
  ASSERT_TRUE(WaitFor(1, {0x81, 1}, &r));
  Events e = Take(1);
  for (uint8_t d = 1; d <= 4; ++d) EXPECT_EQ(1, Count(e, {0x87, 1, uint8_t(0x10 + d)})) << int(d);
  const Message& record = e.back();
  ASSERT_EQ(23u, record.size());
  EXPECT_EQ("1234", Digits(&record[2]));
  EXPECT_EQ(1, record[12]);
  EXPECT_EQ("5678", Digits(&record[13]));
  // Channel status bytes: outgoing on board 0, incoming on board 1.
  EXPECT_EQ(0x05, r.status[2]);
  EXPECT_EQ(0x01, Exchange(0).status[2]);
}

TEST_F(EmuE1Host, CablePatternsCountersAndInjectedReports) {
  Start(kTwoBoards);
  Configure(0, 0, 4, 20);  // CAS family: the host reads the line bits
  Configure(1, 0, 4, 20);
  ASSERT_TRUE(WaitFor(0, {0xE7, 1, 0}));
  ASSERT_TRUE(WaitFor(1, {0xE7, 1, 0}));
  Settle();

  // A pulse of pattern 1 on channel 1 of board 1 for 200 ms.
  const Clock::time_point sent = Clock::now();
  ASSERT_EQ("ok", Control("pattern 1 1 1 200"));
  Read first, second;
  ASSERT_TRUE(WaitFor(1, {0x87, 1, 0x1}, &first));
  ASSERT_TRUE(WaitFor(1, {0x87, 1, 0x9}, &second));
  // The emulator clock counts whole milliseconds.
  EXPECT_GE(std::chrono::duration_cast<std::chrono::milliseconds>(second.at - sent).count(), 198);
  EXPECT_EQ((Events{{0x87, 1, 0x1}, {0x87, 1, 0x9}}), Take(1));
  // An MFC signal of the far end on channel 2 (its detection on), heard
  // for 100 ms.
  Exchange(1, {{0x18, 2, 0xE8}});
  ASSERT_EQ("ok", Control("mfc 1 2 6"));
  ASSERT_TRUE(WaitFor(1, {0x87, 2, 0x10}));
  EXPECT_EQ((Events{{0x87, 2, 0x16}, {0x87, 2, 0x10}}), Take(1));

  // Counters injected come back in the 34-byte reply to 0x2F.
  ASSERT_EQ("ok", Control("counter 0 0 3 500"));
  ASSERT_EQ("ok", Control("counter 0 0 14 2"));
  Exchange(0, {{0x2F, 0}});
  ASSERT_TRUE(WaitFor(0, {0xD4, 0}));
  Events e = Take(0);
  ASSERT_EQ(1u, e.size());
  ASSERT_EQ(34u, e[0].size());
  EXPECT_EQ(500, e[0][2 + 2 * 3] << 8 | e[0][3 + 2 * 3]);
  EXPECT_EQ(2, e[0][2 + 2 * 14] << 8 | e[0][3 + 2 * 14]);

  // Hardware and clock reports; S0 in word 62's lower byte.
  ASSERT_EQ("ok", Control("hw 0 0xFC 0x25"));
  ASSERT_EQ("ok", Control("pll 0 8"));
  Read r;
  ASSERT_TRUE(WaitFor(0, {0xE4, 8}, &r));
  EXPECT_EQ((Events{{0xE3, 0xFC, 0x25}, {0xE4, 8}}), Take(0));
  EXPECT_EQ(0x48, r.word62 & 0xFF);

  // A report that comes after a block was offered joins it when the host
  // starts reading it: the next exchange carries it.
  Exchange(0);
  Take(0);
  ASSERT_EQ("ok", Control("meter 0 5"));
  EXPECT_EQ((Events{{0x85, 5}}), Exchange(0).events);

  // A pulled cable: signal lost on both ends, the status byte in the read
  // that carries the link-down report.
  ASSERT_EQ("ok", Control("pull 0:0"));
  for (int b = 0; b < 2; ++b) {
    ASSERT_TRUE(WaitFor(b, {0xE8, 1, 0}, &r)) << b;
    EXPECT_EQ(0x01, r.status[0]);
    e = Take(b);
    EXPECT_EQ(1, Count(e, {0xE3, 0, 0x01}));
  }
  EXPECT_NE(std::string::npos, Control("dump 0").find("link 0: down status 01")) << Control("dump 0");
  // Plugged again: up once more.
  ASSERT_EQ("ok", Control("plug 0:0 1:0"));
  ASSERT_TRUE(WaitFor(0, {0xE7, 1, 0}));

  // A board reset stops its firmware: the far end loses the frames.
  Take(1);
  H(0).ResetBoard();
  bool down = false;
  for (int i = 0; i < 2000 && !down; ++i) {
    r = Exchange(1);
    down = Count(r.events, {0xE8, 1, 0}) == 1;
    if (!down) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ASSERT_TRUE(down);
  EXPECT_EQ(0x02, r.status[0]);

  // Bad control commands are refused.
  for (const char* bad : {"pull 2:0", "pattern 1 61 1", "counter 0 0 15 1", "hw 5 0 0", "plug 0:0"})
    EXPECT_EQ(0u, Control(bad).find("error")) << bad;
}

// A D-channel frame goes out in board 0's exchange and lands at once on
// the far end of its cable and on the tap hearing it: their mailboxes are
// watched for reads from then on, so that the report joins the block their
// hosts read from the shared windows.
TEST_F(EmuE1Host, AFrameMarksTheMailboxesOfTheCabledBoards) {
  Start(std::string(kTwoBoards) +
        "[board]\nnode = zpci9030 2\ntype = 0\nsubtype = 1\nserial = 4713\nchannels = 30 30\n"
        "[e1]\ntap = 2 0:0 1:0\n");
  Configure(0, 0, 5, 0);
  Configure(1, 0, 5, 0);
  Configure(2, 0, 5, 0);
  Configure(2, 1, 5, 0);
  ASSERT_TRUE(WaitFor(2, {0xE7, 1, 1}));
  Settle();
  // Whether board b's DSP A mailbox is watched for reads.
  auto watched = [this](int b) {
    size_t size = 0;
    const int fd = mCore->SharedFd(b, &size);
    void* p = fd >= 0 ? mmap(nullptr, size, PROT_READ, MAP_SHARED, fd, 0) : MAP_FAILED;
    if (p == MAP_FAILED) return false;
    const uint32_t index = kMailbox & 0x3FFF;
    const uint32_t* word = reinterpret_cast<const uint32_t*>(static_cast<const uint8_t*>(p) + shm::kHeaderBytes +
                                                             shm::kDspReadWatchAt) +
                           index / 32;
    const bool on = (__atomic_load_n(word, __ATOMIC_SEQ_CST) >> (index % 32)) & 1;
    munmap(p, size);
    return on;
  };
  for (int b = 1; b < 3; ++b) EXPECT_FALSE(watched(b)) << b;
  Exchange(0, {{0x56, 5, 0, 3, 0x02, 0x01, 0x7F}});
  for (int b = 1; b < 3; ++b) {
    EXPECT_TRUE(watched(b)) << b;
    EXPECT_EQ(1, Count(Exchange(b).events, {0xE6, 5, 0, 3, 0x02, 0x01, 0x7F})) << b;
    EXPECT_FALSE(watched(b)) << b;
  }
}

TEST_F(EmuE1Host, HostRestartKeepsTheLinksAndHoldsReports) {
  Start("[board]\nnode = zpci9030 0\ntype = 0\nchannels = 30\n[e1]\nloop = 0:0\n");
  Configure(0, 0, 0, 20);
  ASSERT_TRUE(WaitFor(0, {0xE7, 1, 0}));
  Settle();

  // A new host process tests the firmware; a report made meanwhile waits
  // for its first non-empty command block.
  ASSERT_TRUE(H(0).FirmwareTest(0));
  ASSERT_EQ("ok", Control("pll 0 9"));
  for (int i = 0; i < 5; ++i) EXPECT_TRUE(Exchange(0).events.empty());
  // A warm start sends only 0x20/0x21 again, identical: the link stays.
  Message c(32, 3);
  c[0] = 0x21;
  Exchange(0, {{0x20, 0, 0, 20, 20, 4, 0}, c});
  ASSERT_TRUE(WaitFor(0, {0xE4, 9}));
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  Exchange(0);
  EXPECT_EQ((Events{{0xE4, 9}}), Take(0));
  EXPECT_EQ(0, Exchange(0).status[0]);

  // The trace holds every message with its time, board and DSP.
  std::string trace = Control("trace 200");
  EXPECT_NE(std::string::npos, trace.find(" B0 DSP A < 20 00 00 14 14 04 00")) << trace;
  EXPECT_NE(std::string::npos, trace.find(" B0 DSP A > E7 01 00")) << trace;
  EXPECT_NE(std::string::npos, trace.find(" B0 DSP A > E4 09")) << trace;

  // A trace longer than a control message keeps its newest lines.
  for (int i = 0; i < 20; ++i) Exchange(0, Events(90, Message{0x2E, 0}));
  Exchange(0, {{0x2F, 0}});
  trace = Control("trace 100000");
  EXPECT_EQ(0u, trace.find("ok\n"));
  EXPECT_LE(trace.size(), kMaxMessage);
  EXPECT_GT(trace.size(), kMaxMessage / 2);
  EXPECT_NE(std::string::npos, trace.find(" B0 DSP A < 2F 00")) << trace.substr(trace.size() - 200);
  EXPECT_EQ(0u, Control("trace 1").find("ok\n"));
}

// Which images run the E1 model, and with which country (the image's, else
// the configuration's); a preloaded board runs it when its id names an E1
// image; the example configuration cables both links.
TEST(EmuE1Boards, ImagesCountriesAndExampleCables) {
  Config c;
  std::string error;
  ASSERT_TRUE(ParseConfig(
      "[board]\nnode = zpci9030 0\nchannels = 30 30\n[board]\nnode = zpci9030 1\nchannels = 30\n"
      "[e1]\ncountry = 0 MX\n", &c, &error)) << error;
  E1Boards boards(c);
  struct Case {
    const char* id;
    bool model;
    int country;
  } cases[] = {
      {"z2e1475aE85-60-AR 2.1.0", true, 2},
      {"z2e1475aS85-60-VE 2.1.0", true, 5},
      {"z2e1475aE86-60 2.1.0", true, 1},  // no country in the id: the configuration's
      {"z2e1475af0 fpga loader", false, 0},
      {"z2e1475aSf1 fpga loader", false, 0},
      {"z2e1475b 2.1.0 audio", false, 0},
      {"preloaded", false, 0},
  };
  for (const Case& k : cases) {
    std::shared_ptr<BoardFirmware> m = boards.Started(0, {k.id, "z2e1475b 2.1.0 audio"});
    EXPECT_EQ(k.model, m != nullptr) << k.id;
    if (m) {
      EXPECT_EQ(k.country, boards.Network().Board(0).Country()) << k.id;
    }
  }
  // Board 1 has no configured country: Brazil.
  ASSERT_TRUE(boards.Started(1, {"z2e1475aE86-60 2.1.0"}));
  EXPECT_EQ(0, boards.Network().Board(1).Country());
  EXPECT_EQ(1, boards.Network().Board(1).Links());

  ASSERT_TRUE(ParseConfig("[board]\nnode = zpci9030 0\nchannels = 30\npreloaded = yes\n"
                          "preloaded_id = 0 z2e1475aE85-60-BR 2.1.0\n", &c, &error)) << error;
  EXPECT_EQ("z2e1475aE85-60-BR 2.1.0", c.boards[0].preloadedIds.at(0));
  Core core(c);
  bool model = false;
  core.WithMailbox(0, [&](MailboxEngine& m) { model = m.Model() != nullptr; });
  EXPECT_TRUE(model);
  ASSERT_TRUE(ParseConfig("[board]\nnode = zpci9030 0\nchannels = 30\npreloaded = yes\n"
                          "preloaded_id = 0 z2e1475aE85-60-BR 2.1.0\nfirmware = minimal\n", &c, &error)) << error;
  Core minimal(c);
  minimal.WithMailbox(0, [&](MailboxEngine& m) { model = m.Model() != nullptr; });
  EXPECT_FALSE(model);
  for (const char* bad : {"firmware = e1", "preloaded_id = 4 x", "preloaded_id = 0", "preloaded_id = z2e1475a"})
    EXPECT_FALSE(ParseConfig(std::string("[board]\n") + bad + "\n", &c, &error)) << bad;
  // A cable end must name a link of a configured board.
  for (const char* wire : {"cable = 0:0 1:1", "cable = 0:0 2:0", "loop = 0:2"}) {
    EXPECT_FALSE(ParseConfig(std::string("[board]\nchannels = 30 30\n[board]\nnode = zpci9030 1\nchannels = 30\n"
                                         "[e1]\n") + wire + "\n", &c, &error)) << wire;
    EXPECT_NE(std::string::npos, error.find("names no link")) << error;
  }

  ASSERT_TRUE(LoadConfig(tarvo_test::SourcePath("emu/examples/two-e1.conf"), &c, &error)) << error;
  E1Boards example(c);
  EXPECT_TRUE(example.Network().Peer(LinkEnd(0, 0)) == LinkEnd(1, 0));
  EXPECT_TRUE(example.Network().Peer(LinkEnd(0, 1)) == LinkEnd(1, 1));
}

// zboard-emu writes the trace file; DSP B answers the name request with
// its image's id.
TEST(EmuE1Program, TraceFile) {
  const std::string config = tarvo_test::RootPath("/e1.conf");
  const std::string trace = tarvo_test::RootPath("/trace.txt");
  tarvo_test::WriteFile(config, "[board]\nnode = zpci9030 0\ntype = 0\nchannels = 30\n");
  tarvo_test::Child emu({tarvo_test::BuildProgram("zboard-emu"), "--config", config, "--trace", trace});
  ASSERT_TRUE(emu.WaitForOutput("ready"));
  Host host(0);
  ASSERT_TRUE(host.Ok());
  host.Upload(1, kImageB);
  host.Upload(0, kImageA);
  host.Exchange(1, {{0x23}});
  Events got;
  for (int i = 0; i < 100 && got.empty(); ++i) got = host.Exchange(1).events;
  EXPECT_EQ((Events{Message{0xC0, 'z', '2', 'e', '1', '4', '7', '5', 'b', ' ', '2', '.', '1', '.', '0', ' ',
                            'a', 'u', 'd', 'i', 'o', 0}}),
            got);
  emu.Kill(SIGTERM);
  EXPECT_EQ(0, emu.Wait());
  std::string text = tarvo_test::ReadFile(trace);
  EXPECT_NE(std::string::npos, text.find(" B0 DSP B < 23")) << text;
  EXPECT_NE(std::string::npos, text.find(" B0 DSP B > C0 7A 32")) << text;
}

}  // namespace
