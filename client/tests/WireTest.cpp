// The frames as they travel, against bytes written from the protocol's
// tables.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <string.h>
#include <sys/mman.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "SysLog.h"
#include "ZShmChannel.h"
#include "ZSysLog.h"
#include "ZWire.h"
#include "q9rcodes.h"

namespace {

// The list holds ints so that hex values and characters can be mixed; the range constructor then
// narrows each one to a byte.
std::vector<uint8_t> Bytes(std::initializer_list<int> b) { return std::vector<uint8_t>(b.begin(), b.end()); }

// The header takes 33 bytes: a leading 0, the 4-byte object and seven 32-bit fields, low byte
// first. The three parameter bytes, "ab" with its ending zero, make it 36.
TEST(Wire, EventFrame) {
  char params[] = "ab";
  Q9R_EVENT e = {EV_NEW_CALL, 1, 1, 7, params, 3, 1};
  uint8_t frame[ZWire::kMaxFrame];
  ASSERT_EQ(36, ZWire::EncodeEventFrame(5, e, frame));
  // [0][object][Code, AddInfo, DeviceId, ObjectInfo, Params as 0,
  // ParamSize, kind][parameters]
  EXPECT_EQ(Bytes({0,    5, 0, 0, 0, 14, 0, 0, 0, 1, 0, 0, 0, 1, 0, 0, 0, 7, 0, 0, 0,
                   0,    0, 0, 0, 3, 0,  0, 0, 1, 0, 0, 0, 'a', 'b', 0}),
            std::vector<uint8_t>(frame, frame + 36));

  Q9R_EVENT back;
  // Decoding starts at frame + 5, past the leading byte and the object, neither of which belongs
  // to the event's own fields.
  ZWire::DecodeEventHeader(frame + 5, &back);
  EXPECT_EQ(EV_NEW_CALL, back.Code);
  EXPECT_EQ(7, back.ObjectInfo);
  EXPECT_EQ(3, back.ParamSize);
  EXPECT_EQ(1, back.ObjectKind);
  // A pointer has no meaning in a frame, so Params comes back null although ParamSize is 3; the
  // parameter bytes themselves start at frame + 33.
  EXPECT_EQ(nullptr, back.Params);
}

TEST(Wire, EventFrameLimits) {
  std::vector<char> params(1008, 'p');
  uint8_t frame[ZWire::kMaxFrame];
  struct {
    // The longest frame is 1040 bytes: 33 of header and 1007 of parameters. One byte more is
    // refused, as is a negative size, while size 0 gives the bare header.
    int paramSize;
    int length;  // 0: not sent
  } cases[] = {{1007, 1040}, {1008, 0}, {0, 33}, {-1, 0}};
  for (const auto& c : cases) {
    Q9R_EVENT e = {EV_DISCONNECT, 0, 0, 0, c.paramSize > 0 ? params.data() : nullptr, c.paramSize, 1};
    EXPECT_EQ(c.length, ZWire::EncodeEventFrame(-1, e, frame)) << c.paramSize;
  }
  // A test event: object -1, kind -1, no parameters.
  Q9R_EVENT test = {Q9R_EVT_TEST, 0, 0, 1234, nullptr, 0, -1};
  ASSERT_EQ(33, ZWire::EncodeEventFrame(-1, test, frame));
  EXPECT_EQ(Bytes({0, 0xFF, 0xFF, 0xFF, 0xFF, 0x21, 0x43, 0x65, 0}), std::vector<uint8_t>(frame, frame + 9));
  // ObjectInfo is the fourth field, at 5 + 3 x 4 = 17, and 1234 is 0x04D2. The kind below is the
  // seventh, at 5 + 6 x 4 = 29.
  EXPECT_EQ(Bytes({0xD2, 0x04, 0, 0}), std::vector<uint8_t>(frame + 17, frame + 21));
  EXPECT_EQ(Bytes({0xFF, 0xFF, 0xFF, 0xFF}), std::vector<uint8_t>(frame + 29, frame + 33));
}

TEST(Wire, LinkFrameAndCommandRecord) {
  uint8_t link[ZWire::kLinkFrameSize];
  ZWire::EncodeLinkFrame(0x89ABCDEFu, link);
  EXPECT_EQ(Bytes({4, 0xEF, 0xCD, 0xAB, 0x89}), std::vector<uint8_t>(link, link + 5));

  uint8_t record[ZWire::kCommandRecordSize];
  ZWire::EncodeCommandRecord({3, CM_MAKE_CALL, 0xDEADBEEFu}, record);
  EXPECT_EQ(Bytes({3, 0, 0, 0, 13, 0, 0, 0, 0xEF, 0xBE, 0xAD, 0xDE}), std::vector<uint8_t>(record, record + 12));
  const ZWire::CommandRecord r = ZWire::DecodeCommandRecord(record);
  EXPECT_EQ(3, r.Object);
  EXPECT_EQ(CM_MAKE_CALL, r.Code);
  EXPECT_EQ(0xDEADBEEFu, r.Params);

  uint8_t pid[8];
  ZWire::PutI64(pid, -2);
  EXPECT_EQ(Bytes({0xFE, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}), std::vector<uint8_t>(pid, pid + 8));
  EXPECT_EQ(-2, ZWire::GetI64(pid));
}

TEST(Wire, RecordSizesAndTextCommands) {
  // Records holding a pointer travel in their 32-bit layout.
  struct {
    // The definition column is the size with 8-byte pointers, the wire column the size with 4-byte
    // ones. Codes whose two sizes agree pass through unchanged.
    int code, definition, wire;
  } sizes[] = {{CM_ADD_STREAM_BUFFER, 16, 8}, {CM_PLAY_FROM_STREAM, 16, 8}, {CM_PLAY_FROM_STREAM_EX, 24, 12},
               {CM_INTERNAL_PLAY, 24, 16},    {CM_INTERNAL_PLAY_EX, 32, 20}, {CM_SEND_SIP_DATA, 252, 252},
               {CM_STOP_AUDIO, 1, 1},         {CM_SEIZE, 0, 0}};
  for (const auto& s : sizes) EXPECT_EQ(s.wire, ZWire::RecordSize(s.code, s.definition)) << s.code;

  for (int code : {3, 4, 5, 13, 14, 24, 26, 27, 28, 31, 69, 76, 77, 80, 82, 84, 98, 99, 127, 146, 160, 161, 163, 8000})
    EXPECT_TRUE(ZWire::IsTextCommand(code)) << code;
  // Several of these sit right beside accepted codes (2 and 3, 99 and 100, 8000 and 8001), so a
  // plain range check would not pass.
  for (int code : {1, 2, 6, 100, 101, 103, 120, 121, 210, 8001, 0x123456}) EXPECT_FALSE(ZWire::IsTextCommand(code)) << code;
}

// A region shrunk under its mapping: the size check brings it back, and an
// access that meets the shrunk pages ends as a failed access, not as a
// bus error; one outside a guard still ends the process.
TEST(SharedRegion, ShrunkUnderItsMapping) {
  const char name[] = "tarvo_wire_shrunk";
  // A region left by an aborted run would make the O_EXCL open below fail.
  shm_unlink(name);
  const int fd = shm_open(name, O_RDWR | O_CREAT | O_EXCL, 0600);
  ASSERT_GE(fd, 0);
  const int size = ZShm::RegionSize();
  ASSERT_EQ(0, ftruncate(fd, size));
  uint8_t* region = static_cast<uint8_t*>(mmap(nullptr, static_cast<size_t>(size), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0));
  ASSERT_NE(MAP_FAILED, static_cast<void*>(region));
  // Starts as the opposite of the expected result, to prove that Ensure writes it.
  bool lost = true;
  EXPECT_TRUE(ZShm::Ensure(fd, size, &lost));
  EXPECT_FALSE(lost);
  EXPECT_TRUE(ZShm::Guarded([&] { memset(region, 0x5A, static_cast<size_t>(size)); }));

  // The mapping keeps its full length but no page of it has a file behind it now, so touching it
  // raises a bus error.
  ASSERT_EQ(0, ftruncate(fd, 0));
  int touched = 0;
  EXPECT_FALSE(ZShm::Guarded([&] {
    memset(region, 1, static_cast<size_t>(size));
    touched = 1;
  }));
  EXPECT_EQ(0, touched);
  // The death happens in a child process, so the test goes on. It has to come before Ensure gives
  // the pages back.
  EXPECT_DEATH(region[size - 1] = 1, "");

  // The file grows again under the old mapping, which is usable without a new mmap; the new pages
  // read as zero instead of 0x5A.
  EXPECT_TRUE(ZShm::Ensure(fd, size, &lost));
  EXPECT_TRUE(lost);
  uint8_t last = 0xFF;
  EXPECT_TRUE(ZShm::Guarded([&] { last = region[size - 1]; }));
  EXPECT_EQ(0, last) << "what the region held is lost";
  munmap(region, static_cast<size_t>(size));
  close(fd);
  shm_unlink(name);
}

// What a message becomes in the system log: ISO 8859-1 recoded, UTF-8 as
// it is, and a message cut at 1023 bytes never ends in half a character.
TEST(SystemLog, MessagesReachTheLogAsUtf8) {
  struct Case {
    const char* name;
    std::string text, logged;
  };
  // 1022 bytes and a two-byte character make 1024, one over the limit, so the whole character has
  // to go.
  const std::string x1022(1022, 'x');
  const Case cases[] = {
      {"ascii", "Cliente conectou.", "Cliente conectou."},
      {"latin1", "O sistema est\341 ativo.", "O sistema est\303\241 ativo."},
      {"utf8", "grupo 'a\303\247\303\243o'", "grupo 'a\303\247\303\243o'"},
      {"latin1_mixed_with_utf8", "N\343o: a\303\247", "N\303\243o: a\303\203\302\247"},
      {"utf8_cut", x1022 + "\303\247 tail", x1022},
      {"latin1_cut", std::string(1100, '\343'), [] {
         // The cut counts bytes before recoding: 1023 of the 1100 are kept and each becomes two,
         // 2046 bytes in the log.
         std::string r;
         for (int i = 0; i < 1023; ++i) r += "\303\243";
         return r;
       }()},
  };
  tarvo_test::SysLog log;
  ZSysLog::Open("wire-test", true, LOG_LOCAL5);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const size_t mark = log.Mark();
    ZSysLog::Write(LOG_NOTICE, "%s", c.text.c_str());
    // Once this second line has arrived, the one under test has too, so the lines can be read
    // without a race.
    ZSysLog::Write(LOG_NOTICE, "end of %s", c.name);
    ASSERT_GE(log.Wait(std::string("end of ") + c.name, mark), 0);
    const std::vector<std::string> lines = log.Lines();
    // The priority is facility times 8 plus level: local5 is 21, notice is 5, and 21 x 8 + 5 =
    // 173.
    ASSERT_EQ(0u, lines[mark].find("<173>"));
    EXPECT_EQ(c.logged, log.Messages(mark)[0]);
  }
  ZSysLog::Close();
}

}  // namespace
