// Line texts of the API monitors and of the board monitors.
#include <gtest/gtest.h>
#include <stdint.h>
#include <string.h>

#include <string>
#include <thread>
#include <vector>

#include "ZAppMonitors.h"
#include "ZBoardMonitors.h"
#include "ZMonitorText.h"
#include "ZProtocolDefs.h"
#include "q9rcodes.h"

namespace {

// Builds the command, formats it and hands back the line. The EXPECT_TRUE sits inside the helper,
// so a command that FormatCommand declines to trace counts as a failure here; tests of such
// commands call FormatCommand themselves.
std::string Cmd(int device, int object, int code, void* params, int result) {
  Q9R_COMMAND c = {object, code, params};
  std::string line;
  EXPECT_TRUE(ZAppCmdMonitor::FormatCommand(device, &c, result, &line));
  return line;
}

// Device 3 is the PR board and device 4 the GSM one; other numbers count as E1. The device numbers
// in the tables below pick the formatting this way, as with the ObjInfo suffix of device 3.
int TypeOfDevice(int device) { return device == 3 ? zdtPR : device == 4 ? zdtGSM : zdtE1; }

// Sets up the two process-wide things the application monitors consult, the protocol definitions
// and the device type lookup. The board monitor tests further down use plain TEST and run without
// them.
class MonitorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ProtocolDefsManager = new ZProtocolDefsManager;
    SetMonitorDeviceTypeLookup(TypeOfDevice);
  }
  // Undoes SetUp through the same globals. The pointer is set back to null after the delete so
  // that later tests can't reach the freed manager, and clearing the lookup again does no harm
  // when a test has already cleared it.
  void TearDown() override {
    SetMonitorDeviceTypeLookup(nullptr);
    delete ProtocolDefsManager;
    ProtocolDefsManager = nullptr;
  }
};

TEST_F(MonitorTest, CommandLines) {
  char makeCall[] = "dest_addr=1 orig_addr=2";
  unsigned char byte7[] = {7};
  int32_t forward[] = {1, 12};
  // One array serves two commands that label the same three numbers differently: T3 S4 I5 for
  // CM_MIXER, S3 TS4 E5 for CM_SEND_TO_CTBUS.
  int32_t mixer[] = {3, 4, 5};
  char dtmf[] = "5";
  Q9R_STREAM_BUFFER sb = {(void*)0x1000, 320};
  // The Pid is 2^32 + 7, so the line must show 4294967303; a value cut to 32 bits would print 7.
  Q9R_INTERNAL_PLAY ip = {4294967296ull + 7, (void*)0x2000, 160};
  int32_t listen[] = {250};
  // Objects are padded to two digits (5 gives C05, 123 stays C123). A result of 0 adds nothing, 5
  // and 12 add their names, and 99 and -1 print as plain numbers. Codes without a traced name
  // print in hex, 300 as 0x12C; code 256 does so too although Name() has an entry for it. For
  // CM_STOP_AUDIO the params pointer itself carries the number 4321 and is not an address to read
  // from.
  struct {
    int device, object, code;
    void* params;
    int result;
    const char* line;
  } cases[] = {
      {0, 5, CM_MAKE_CALL, makeCall, 5,
       "|D0 C05| -> CM_MAKE_CALL(dest_addr=1 orig_addr=2) = zsInvalidParams"},
      {0, 5, CM_MAKE_CALL, makeCall, 0, "|D0 C05| -> CM_MAKE_CALL(dest_addr=1 orig_addr=2)"},
      {1, 0, CM_CONNECT, nullptr, 0, "|D1 C00| -> CM_CONNECT"},
      {0, 123, CM_DISCONNECT, nullptr, 12, "|D0 C123| -> CM_DISCONNECT = zsNotAvailable"},
      {0, 1, 300, nullptr, 0, "|D0 C01| -> COMMAND 0x12C"},
      {0, 1, 256, nullptr, 0, "|D0 C01| -> COMMAND 0x100"},
      {0, 1, 163, nullptr, 0, "|D0 C01| -> COMMAND 0xA3"},
      {0, 1, 23 + 10, nullptr, 0, "|D0 C01| -> COMMAND 0x21"},
      {0, 2, CM_CAS_SEND_MFC, byte7, 0, "|D0 C02| -> CM_CAS_SEND_MFC(7)"},
      {0, 2, CM_SET_FORWARD_CHANNEL, forward, 0, "|D0 C02| -> CM_SET_FORWARD_CHANNEL(D1 C12)"},
      {0, 0, CM_MIXER, mixer, 0, "|D0 C00| -> CM_MIXER(T3 S4 I5)"},
      {0, 0, CM_SEND_TO_CTBUS, mixer, 0, "|D0 C00| -> CM_SEND_TO_CTBUS(S3 TS4 E5)"},
      {0, 2, CM_SEND_DTMF, dtmf, 0, "|D0 C02| -> CM_SEND_DTMF(5)"},
      {0, 2, CM_PLAY_FROM_STREAM, &sb, 0, "|D0 C02| -> CM_PLAY_FROM_STREAM(0x0x1000, 320)"},
      {0, 2, CM_INTERNAL_PLAY, &ip, 0,
       "|D0 C02| -> CM_INTERNAL_PLAY(Pid=4294967303, 0x0x2000, 160)"},
      {0, 2, CM_LISTEN, listen, 0, "|D0 C02| -> CM_LISTEN(250)"},
      {0, 2, CM_STOP_AUDIO, (void*)(intptr_t)4321, 0, "|D0 C02| -> CM_STOP_AUDIO(pid=4321)"},
      {0, 2, CM_MAKE_CALL, makeCall, 99, "|D0 C02| -> CM_MAKE_CALL(dest_addr=1 orig_addr=2) = 99"},
      {0, 2, CM_MAKE_CALL, makeCall, -1, "|D0 C02| -> CM_MAKE_CALL(dest_addr=1 orig_addr=2) = -1"},
      {0, 2, CM_MAKE_CALL, makeCall, 15, "|D0 C02| -> CM_MAKE_CALL(dest_addr=1 orig_addr=2) = "},
  };
  for (auto& c : cases) EXPECT_EQ(Cmd(c.device, c.object, c.code, c.params, c.result), c.line);
}

// For these codes FormatCommand returns false, which is why the Cmd helper can't be used.
TEST_F(MonitorTest, UntracedCommands) {
  std::string line;
  Q9R_STREAM_BUFFER sb = {nullptr, 0};
  Q9R_COMMAND add = {0, CM_ADD_STREAM_BUFFER, &sb};
  Q9R_COMMAND test = {0, Q9R_CMD_TEST_EVENT, nullptr};
  EXPECT_FALSE(ZAppCmdMonitor::FormatCommand(0, &add, 0, &line));
  EXPECT_FALSE(ZAppCmdMonitor::FormatCommand(0, &test, 0, &line));
}

// Passwords become three asterisks whatever their length, so the line doesn't reveal it. PIN
// digits are replaced one for one, four digits giving four asterisks.
TEST_F(MonitorTest, SecretsAreMasked) {
  char reg[] = "user=alice password=s3cret proxy=\"p.example\"";
  // Blanks around the equals sign and inside the quotes belong to the masked part: the output
  // closes up to password=*** and goes on with the next key.
  char quoted[] = "user=bob password = \"two words\" unregister=no";
  char modem[] = "AT+CPIN=\"1234\"";
  EXPECT_EQ(Cmd(0, 0, CM_SIP_REGISTER, reg, 0),
            "|D0 C00| -> CM_SIP_REGISTER(user=alice password=*** proxy=\"p.example\")");
  EXPECT_EQ(Cmd(0, 0, CM_SIP_REGISTER, quoted, 0),
            "|D0 C00| -> CM_SIP_REGISTER(user=bob password=*** unregister=no)");
  EXPECT_EQ(Cmd(4, 1, CM_SEND_TO_MODEM, modem, 0),
            "|D4 C01| -> CM_SEND_TO_MODEM(AT+CPIN=\"****\")");
  // The key has to match as a whole word, so oldpassword keeps its value. Single-quoted and bare
  // values are both masked.
  EXPECT_EQ(MaskPasswords("oldpassword=x password='y' password=z"),
            "oldpassword=x password=*** password=***");
  // The command is matched without regard to case and masking ends at the semicolon. The query
  // form after the carriage return has no PIN and stays as it is.
  EXPECT_EQ(MaskPins("at+cpin=99;+CSQ\rAT+CPIN?"), "at+cpin=**;+CSQ\rAT+CPIN?");
  // An empty value is masked as well, so the line doesn't tell that it was empty.
  EXPECT_EQ(MaskPasswords("password="), "password=***");
}

TEST_F(MonitorTest, BinaryParametersStayWithinTheirRecord) {
  // A seize record of 21 bytes without terminator, followed by bytes that
  // must not be printed.
  std::vector<char> seize(40, 'Q');
  // Copying 21 bytes leaves out the literal's terminator, so the record runs straight into the Q
  // bytes. A Q in the line would mean the formatter had read beyond the 21 bytes.
  memcpy(seize.data(), "123456789012345678901", 21);
  EXPECT_EQ(Cmd(0, 1, CM_SEIZE, seize.data(), 0), "|D0 C01| -> CM_SEIZE(123456789012345678901)");
  // SIP data: a count and raw bytes print as hex, 252 bytes at most.
  Q9R_SIP_DATA sip = {};
  // The count prints first as four bytes, lowest first, so 2 shows as 02 00 00 00. The dump
  // doesn't stop after the two data bytes: the zeros behind them are printed too.
  sip.Size = 2;
  sip.Data[0] = 0xAB;
  sip.Data[1] = 0xCD;
  std::string line = Cmd(0, 1, CM_SEND_SIP_DATA, &sip, 0);
  // rfind with position 0 can only match at the start, which makes this a prefix test. The code is
  // 23 (0x17), one of those without a name, hence COMMAND in place of a CM_ text.
  EXPECT_EQ(line.rfind("|D0 C01| -> COMMAND 0x17(02 00 00 00 AB CD 00", 0), 0u) << line;
  // Each byte takes two digits and a blank, with no blank after the last: 252 * 3 - 1 = 755
  // characters between the parentheses.
  EXPECT_EQ(line.size(), strlen("|D0 C01| -> COMMAND 0x17()") + 252 * 3 - 1);
  // A device of unknown type uses the records' own sizes.
  SetMonitorDeviceTypeLookup(nullptr);
  EXPECT_EQ(Cmd(9, 1, CM_SEIZE, seize.data(), 0), "|D9 C01| -> CM_SEIZE(123456789012345678901)");
}

// User information: the header and the octets its length counts, from a
// block no longer than that; a length past the record stops at the record.
TEST_F(MonitorTest, UserInformationStaysWithinItsLength) {
  // length is what the header claims, shown is what may be printed. A claim of 1000 is cut to the
  // record's data size, 32 octets for CM_USER_INFORMATION and 256 for CM_USER_INFORMATION_EX.
  struct Case {
    int code;
    uint32_t length;
    size_t shown;  // octets after the header
  } cases[] = {{CM_USER_INFORMATION, 3, 3}, {CM_USER_INFORMATION_EX, 0, 0}, {CM_USER_INFORMATION, 1000, 32},
               {CM_USER_INFORMATION_EX, 1000, 256}};
  for (const Case& c : cases) {
    // The block holds the 8 header bytes and the expected octets and nothing more, so a formatter
    // that trusted a length of 1000 would read outside the allocation.
    std::vector<uint8_t> block(8 + c.shown, 0xAB);
    const uint32_t protocol = 4;
    memcpy(&block[0], &protocol, 4);
    memcpy(&block[4], &c.length, 4);
    const std::string line = Cmd(0, 2, c.code, block.data(), 0);
    std::string hex = "04 00 00 00";
    // Appends the length as it lies in memory, lowest byte first: 1000 is 0x3E8 and gives E8 03 00
    // 00.
    for (int i = 0; i < 4; ++i) hex += StrPrintf(" %02X", (c.length >> (8 * i)) & 0xFF);
    for (size_t i = 0; i < c.shown; ++i) hex += " AB";
    // The parentheses are part of the searched text, so an octet too many or too few fails the
    // test.
    EXPECT_NE(line.find("(" + hex + ")"), std::string::npos) << line;
  }
}

TEST_F(MonitorTest, SubAddressDumpIsClamped) {
  // Two records of 32 bytes, called then calling. In each, the type is at offset 0, the odd flag
  // at 4, the length at 8 and up to 20 data octets from 12.
  unsigned char pair[64] = {};
  int32_t type = 2, len = 3, badLen = 200;
  memcpy(pair, &type, 4);
  pair[4] = 1;
  memcpy(pair + 8, &len, 4);
  pair[12] = 0x11;
  pair[13] = 0x22;
  pair[14] = 0x33;
  // The calling record claims 200 octets where 20 fit. Its type and flag stay zero from the
  // initializer, which gives Type:0 and Odd:F. The line repeats the claimed 200 but dumps just the
  // 20 octets of the record.
  memcpy(pair + 32 + 8, &badLen, 4);
  memset(pair + 32 + 12, 0x44, 20);
  std::string expected =
      "|D0 C01| -> CM_ISDN_SEND_SUBADDRESSES(Called[Type:2, Odd:T, Length:3, Data: 11 22 33 ] "
      "Calling[Type:0, Odd:F, Length:200, Data: ";
  for (int i = 0; i < 20; ++i) expected += "44 ";
  expected += "])";
  EXPECT_EQ(Cmd(0, 1, CM_ISDN_SEND_SUBADDRESSES, pair, 0), expected);

  // The same 64 bytes as an event. Header and parameters share one block, and Params points behind
  // the header, so the vector must not be resized after Params is set.
  std::vector<char> block(sizeof(Q9R_EVENT) + 64);
  Q9R_EVENT* e = (Q9R_EVENT*)block.data();
  e->Code = EV_ISDN_SUBADDRESSES;
  e->ParamSize = 64;
  e->Params = block.data() + sizeof(Q9R_EVENT);
  memcpy(e->Params, pair, 64);
  const std::string text = ZAppEvtMonitor::VerboseEvent(1, e);
  // Only the start is compared; in the event form " - " stands before each of the two records.
  EXPECT_EQ(text.rfind(" - Called[Type:2, Odd:T, Length:3, Data: 11 22 33 ]  - Calling[", 0), 0u) << text;
}

// An event block with a parameter area.
struct Ev {
  // Holds the event header and, right behind it, the parameter bytes. Params points into this
  // buffer: a move keeps that valid, but a copy's Params still points into the source, so the
  // source has to outlive the copy.
  std::vector<char> bytes;
  Ev(int device, int code, int addInfo, const void* params = nullptr, int size = 0)
      : bytes(sizeof(Q9R_EVENT) + size) {
    Q9R_EVENT* e = get();
    e->Code = code;
    e->AddInfo = addInfo;
    e->DeviceId = device;
    // A fixed value that shows up in the line only where ObjInfo is printed, as for device 3.
    e->ObjectInfo = 77;
    e->ParamSize = size;
    // Without parameters the pointer is null, as in the EV_NEW_CALL case that prints its AddInfo
    // alone.
    e->Params = size ? bytes.data() + sizeof(Q9R_EVENT) : nullptr;
    if (size) memcpy(e->Params, params, size);
  }
  Q9R_EVENT* get() { return (Q9R_EVENT*)bytes.data(); }
};

// Takes the event by value and expects zelTrace, so events that are skipped or rejected need a
// direct FormatEvent call.
std::string EvLine(int object, Ev ev) {
  std::string line;
  EXPECT_EQ(ZAppEvtMonitor::FormatEvent(object, ev.get(), &line), zelTrace);
  return line;
}

TEST_F(MonitorTest, EventLines) {
  const char call[] = "dest_addr=10 orig_addr=20";
  const char sms[] = "sms_data=hi";
  // Two text fields of 21 bytes, at 0 and 21. The line prints the second one first: 5000, then
  // 4000.
  char seizure[44] = {};
  strcpy(seizure, "4000");
  strcpy(seizure + 21, "5000");
  // Three fields of 61 bytes, 183 in all: to, from and the address. The line puts from ahead of
  // to.
  char voip[183] = {};
  strcpy(voip, "to@b");
  strcpy(voip + 61, "from@a");
  strcpy(voip + 122, "10.1.1.1");
  // How an AddInfo without a name prints depends on the event and its value: EV_SEIZE_FAIL gives
  // "Unknown Value" for 5 but the bare number for 9, and EV_CHANNEL_FAIL falls back to hex.
  // EV_REFERENCE_FAIL takes the device in its text from the object argument, so 2 appears there
  // while the prefix says D0.
  struct {
    int object;
    Ev ev;
    const char* line;
  } cases[] = {
      {5, Ev(0, EV_CONNECT, 0), "|D0 C05| <- EV_CONNECT"},
      {5, Ev(0, EV_DISCONNECT, 16), "|D0 C05| <- EV_DISCONNECT(16)"},
      {5, Ev(0, EV_SEIZE_FAIL, 5), "|D0 C05| <- EV_SEIZE_FAIL(Unknown Value: 0x5 - 5)"},
      {5, Ev(0, EV_SEIZE_FAIL, 3), "|D0 C05| <- EV_SEIZE_FAIL(zsfChannelBusy - 3)"},
      {5, Ev(0, EV_SEIZE_FAIL, 9), "|D0 C05| <- EV_SEIZE_FAIL(9)"},
      {5, Ev(0, EV_CAS_LINE_STT_CHANGED, 0xAB), "|D0 C05| <- EV_CAS_LINE_STT_CHANGED(0xAB)"},
      {5, Ev(0, EV_NEW_CALL, 0, call, sizeof call),
       "|D0 C05| <- EV_NEW_CALL(0, [dest_addr=10 orig_addr=20])"},
      {5, Ev(0, EV_NEW_CALL, 2), "|D0 C05| <- EV_NEW_CALL(2)"},
      {5, Ev(0, EV_DTMF_DETECTED, '7'), "|D0 C05| <- EV_DTMF_DETECTED(7)"},
      {5, Ev(0, EV_CALL_ANSWER_INFO, 1), "|D0 C05| <- EV_CALL_ANSWER_INFO(zcsiAnsweringMachine - 1)"},
      {5, Ev(0, EV_CALL_ANSWER_INFO, 5), "|D0 C05| <- EV_CALL_ANSWER_INFO(5)"},
      {1, Ev(0, EV_ISDN_QUEUE_STATUS, 1),
       "|D0 C01| <- EV_ISDN_QUEUE_STATUS(ziltWarningThresholdReached - 1)"},
      {5, Ev(0, EV_CHANNEL_FAIL, 2), "|D0 C05| <- EV_CHANNEL_FAIL(zfcLocalFail - 0x02)"},
      {5, Ev(0, EV_CHANNEL_FAIL, 0x10), "|D0 C05| <- EV_CHANNEL_FAIL(0x10)"},
      {2, Ev(0, EV_REFERENCE_FAIL, 0),
       "|D0 C02| <- EV_REFERENCE_FAIL - lost network reference of the master CTBus board. Device: 2"},
      {-1, Ev(0, EV_INTERNAL_FAIL, 0), "|D0 C-1| <- EV_INTERNAL_FAIL(0)"},
      {-1, Ev(0, EV_INTERNAL_FAIL, 8), "|D0 C-1| <- EV_INTERNAL_FAIL(zifClientCommFail - 8)"},
      {1, Ev(0, EV_HARDWARE_FAIL, 512), "|D0 C01| <- EV_HARDWARE_FAIL - H100 failure. addinfo: 0x200 obj: 1"},
      {1, Ev(0, EV_HARDWARE_FAIL, 3), "|D0 C01| <- EV_HARDWARE_FAIL - AddInfo: (0x3) - obj: 1"},
      {5, Ev(0, EV_SEIZURE, 1, seizure, sizeof seizure), "|D0 C05| <- EV_SEIZURE(1,5000,4000)"},
      {5, Ev(0, EV_VOIP_SEIZURE, 0, voip, sizeof voip),
       "|D0 C05| <- EV_VOIP_SEIZURE(0,from=[from@a],to=[to@b],from_ip=[10.1.1.1])"},
      {5, Ev(4, EV_SMS_DATA, 0, sms, sizeof sms), "|D4 C05| <- EV_SMS_DATA(sms_data=hi)"},
      {5, Ev(0, 2, 0), "|D0 C05| <- EVENT 0x02"},
      {5, Ev(0, 256, 0), "|D0 C05| <- EVENT 0x100"},
      {5, Ev(3, EV_CONNECT, 0), "|D3 C05| <- EV_CONNECT - ObjInfo=77"},
  };
  // Passing c.ev copies it; its Params goes on pointing into the table's element, which lives
  // until the loop is done.
  for (auto& c : cases) EXPECT_EQ(EvLine(c.object, c.ev), c.line);
}

TEST_F(MonitorTest, EventTextsStayWithinTheirFields) {
  // Records without terminators print at most their field widths.
  char seizure[44];
  // Fills all 44 bytes, so neither field has a terminator and each must stop at 21 characters.
  memset(seizure, 'A', sizeof seizure);
  std::string line = EvLine(1, Ev(0, EV_SEIZURE, 0, seizure, sizeof seizure));
  EXPECT_EQ(line, "|D0 C01| <- EV_SEIZURE(0," + std::string(21, 'A') + "," + std::string(21, 'A') + ")");
  // A short record gives empty texts.
  line = EvLine(1, Ev(0, EV_VOIP_SEIZURE, 0, "x", 1));
  // The single byte lies in the first field, to. The other two start at 61 and 122, beyond the
  // record's one byte, and must come out empty without being read.
  EXPECT_EQ(line, "|D0 C01| <- EV_VOIP_SEIZURE(0,from=[],to=[x],from_ip=[])");
  // An unterminated text stops at its size.
  line = EvLine(1, Ev(0, EV_SMS_INFO, 0, "abcdef", 3));
  EXPECT_EQ(line, "|D0 C01| <- EV_SMS_INFO(abc)");
}

TEST_F(MonitorTest, EventsNotTraced) {
  std::string line;
  Ev test(0, Q9R_EVT_TEST, 0);
  EXPECT_EQ(ZAppEvtMonitor::FormatEvent(0, test.get(), &line), zelSkip);
  // A negative device is rejected with zelError, yet the line is filled with a message carrying
  // the code in hex and the AddInfo in two digits.
  Ev orphan(-1, 0x30, 7);
  EXPECT_EQ(ZAppEvtMonitor::FormatEvent(0, orphan.get(), &line), zelError);
  EXPECT_EQ(line, "Event 0x30 AddInfo 07: DEVICE < 0");
}

TEST(CodeNames, MapsKeepTheirLists) {
  EXPECT_EQ(ZAppCmdMonitor::Name(CM_MAKE_CALL), "CM_MAKE_CALL");
  EXPECT_EQ(ZAppCmdMonitor::Name(256), "-- LOG UPDATE CMD --");
  EXPECT_EQ(ZAppEvtMonitor::Name(256), "--LOG UPDATE EVT--");
  EXPECT_EQ(ZAppEvtMonitor::Name(EV_CLIENT_BUFFERED_AUDIOLISTENER_OVERFLOW),
            "EV_CLIENT_BUFFERED_AUDIOLISTENER_OVERFLOW");
  int commands = 0, events = 0;
  // The range includes 256, whose log update entries count in both totals. Adding or removing a
  // name changes these totals and the sum in ConcurrentFirstUse.
  for (unsigned code = 0; code <= 256; ++code) {
    commands += !ZAppCmdMonitor::Name(code).empty();
    events += !ZAppEvtMonitor::Name(code).empty();
  }
  EXPECT_EQ(commands, 112);
  EXPECT_EQ(events, 58);
  // Codes without names, among them names the tables use.
  for (unsigned code : {23u, 32u, 63u, 71u, 77u, 83u, 163u, 243u, 255u, 0u, 1000u})
    EXPECT_EQ(ZAppCmdMonitor::Name(code), "") << code;
  for (unsigned code : {2u, 20u, 30u, 71u, 80u, 97u, 243u, 245u, 0u})
    EXPECT_EQ(ZAppEvtMonitor::Name(code), "") << code;
  // Lookups of absent codes leave the map as it was.
  int again = 0;
  for (unsigned code = 0; code <= 256; ++code) again += !ZAppCmdMonitor::Name(code).empty();
  EXPECT_EQ(again, 112);
  EXPECT_STREQ(CommandResultNames[13], "zsUNDEFINED");
  // EXPECT_STREQ tells null from empty, so this slot must hold an empty string and not a null
  // pointer.
  EXPECT_STREQ(CommandResultNames[19], "");
}

// The name tables are built on first use by whichever thread comes first;
// lookups of absent codes never write.
TEST(CodeNames, ConcurrentFirstUse) {
  std::vector<std::thread> threads;
  // One counter per thread. Each thread writes only its own element and the vector keeps its size,
  // so no lock is needed; the counters are read after the joins.
  std::vector<int> named(8, 0);
  for (int t = 0; t < 8; ++t)
    threads.emplace_back([t, &named] {
      for (unsigned code = 0; code <= 300; ++code) {
        named[t] += !ZAppCmdMonitor::Name(code).empty();
        named[t] += !ZAppEvtMonitor::Name(code).empty();
        // Code 255 has no message name, so 0 to 254 add 255 to each thread's count.
        if (code < 255) named[t] += ZIntfMonitor::MessageName((int)code) != nullptr;
        // Called just to have its lookup run concurrently too; the result isn't counted.
        ZR2Monitor::LineSign((int)code);
      }
    });
  for (auto& th : threads) th.join();
  for (int n : named) EXPECT_EQ(n, 112 + 58 + 255);
}

// ---------------------------------------------------------------- board monitors

TEST(ClockMonitor, Lines) {
  // The first two bytes choose the kind: E3 with FE is the CTbus, E3 with a small number a link,
  // E3 with 20 a hardware error, E4 the PLL. In the CTbus state each low bit is one alarm, and a
  // clear bit leaves blanks of the name's width: 0x05 sets bits 0 and 2, CT_A and SCbus. A state
  // of 0xFF means no device and isn't read as alarms.
  struct {
    unsigned char m[3];
    ZClockLine kind;
    const char* line;
  } cases[] = {
      {{0xE3, 0xFE, 0x05}, zclCtbus, "|D1|    [E3FE05] - CTbus state: alarms {CT_A,    ,SCbus,    ,     }"},
      {{0xE3, 0xFE, 0x00}, zclCtbus, "|D1|    [E3FE00] - CTbus state: no alarms"},
      {{0xE3, 0xFE, 0xFF}, zclCtbus, "|D1|    [E3FEFF] - Switch is not present or with problems"},
      {{0xE3, 0xFE, 0x1F}, zclCtbus, "|D1|    [E3FE1F] - CTbus state: alarms {CT_A,CT_B,SCbus,MVIP,M.PLL}"},
      {{0xE3, 0x01, 0x03}, zclLink, "|D1 L1| [E30103] - Error"},
      {{0xE3, 0x00, 0x10}, zclLink, "|D1 L0| [E30010] - Link state: ALR (remote alarm)"},
      {{0xE3, 0x07, 0xFF}, zclLink, "|D1 L7| [E307FF] - Framer is not present or with problems"},
      {{0xE3, 0x20, 0x09}, zclHardware, "|D1| Hardware error dev: 20 -> erro: 9"},
      {{0xE4, 0x09, 0x00}, zclPll, "|D1|    [E409  ] - M.PLL state: Link 1"},
      {{0xE4, 0x07, 0x00}, zclPll, "|D1|    [E407  ] - M.PLL state: CT_NETREF"},
      {{0xE4, 0x05, 0x00}, zclPll, "|D1|    [E405  ] - M.PLL state: "},
  };
  for (auto& c : cases) {
    std::string line;
    EXPECT_EQ(ZClockMonitor::FormatEvent(1, c.m, &line), c.kind);
    EXPECT_EQ(line, c.line);
  }
  unsigned char other[3] = {0x81, 0, 0};
  std::string line;
  EXPECT_EQ(ZClockMonitor::FormatEvent(1, other, &line), zclNone);
  EXPECT_EQ(ZClockMonitor::ClockRefText(2, 3), "|D2|             - board reference: Line sync - Link 1");
  EXPECT_EQ(ZClockMonitor::ClockRefText(2, 7), "|D2|             - board reference: Unknow");
  EXPECT_EQ(ZClockMonitor::ClockRefText(2, 9), "|D2| ");
}

TEST(R2Monitor, Records) {
  // Channels count from 1 in the record and from 0 in the line, so 31 prints as C30. For signals
  // the low half of the code is the value: 0xE5 gives 0101, 0xA3 the digit 3. The accented letters
  // are single Latin-1 bytes, written in octal because a hex escape would swallow a following
  // letter such as d or a.
  struct {
    unsigned char code, channel;
    const char* line;
  } cases[] = {
      {0xE5, 1, "|D0 C00| SIN_LIN_TX: ABCD=0101"},
      {0xCF, 3, "|D0 C02| SIN_LIN_RX: ABCD=1111"},
      {0x80, 2, "|D0 C01| SIN_REG_RX: cifra MFC=0 (sil\352ncio)"},
      {0xA3, 2, "|D0 C01| SIN_REG_TX: cifra MFC=3"},
      {0x45, 11, "|D0 C10| EST_LIN: Aguardando o termino da troca MFC"},
      {0x07, 1, "|D0 C00| EST_REG: Aguardando identidade"},
      {0xB0, 1, "|D0 C00| EST_REG: Inicia IGE (MFC Entrada)"},
      {0xB1, 1, "|D0 C00| EST_REG: Inicia IGS (MFC Sa\355da)"},
      {0x40, 31, "|D0 C30| EST_LIN: Juntor de sa\355da livre"},
  };
  for (auto& c : cases) EXPECT_EQ(ZR2Monitor::RecordText(0, c.code, c.channel), c.line);
  EXPECT_STREQ(ZR2Monitor::LineSign(0), "0000");
  EXPECT_STREQ(ZR2Monitor::LineSign(8), "1000");
}

TEST(R2Monitor, BufferEndsAtTerminatorOrLength) {
  // Pairs of code and channel. Code 0x01 ends the list, so the valid record after it must not
  // appear.
  const unsigned char buf[] = {0xE5, 1, 0x80, 2, 0x01, 0, 0x45, 1};
  auto lines = ZR2Monitor::FormatBuffer(0, buf, sizeof buf);
  // ASSERT and not EXPECT, since the next line indexes the vector.
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[1], "|D0 C01| SIN_REG_RX: cifra MFC=0 (sil\352ncio)");
  // No terminator: the length ends it (an odd last byte is no record).
  const unsigned char open[] = {0x45, 1, 0x45, 2, 0x45};
  EXPECT_EQ(ZR2Monitor::FormatBuffer(0, open, sizeof open).size(), 2u);
  // The terminator is recognised by its code alone; the channel 5 beside it doesn't matter.
  const unsigned char first[] = {0x01, 5, 0x45, 1};
  EXPECT_TRUE(ZR2Monitor::FormatBuffer(0, first, sizeof first).empty());
  EXPECT_TRUE(ZR2Monitor::FormatBuffer(0, nullptr, 4).empty());
}

TEST(IntfMonitor, Dumps) {
  const unsigned char five[] = {1, 2, 3, 4, 5};
  const unsigned char three[] = {1, 2, 3};
  // Longer dumps set the first two and the last two bytes apart from the middle; three bytes are
  // simply separated.
  EXPECT_EQ(ZIntfMonitor::VerboseBuffer(five, 5), "0102 03 0405");
  EXPECT_EQ(ZIntfMonitor::VerboseBuffer(three, 3), "01 02 03");
  EXPECT_EQ(ZIntfMonitor::VerboseBuffer(three, 0), "");
  ZIntfMonitor m(1, 3);
  EXPECT_EQ(m.FormatBuffer(true, five, 5), "|PB3| -> 0102 03 0405");
  EXPECT_EQ(m.FormatBuffer(false, three, 3), "|PB3| <- 01 02 03");
  // A PIN on its way to a modem (message 0x4D) is masked in the dump only.
  unsigned char pin[] = {0x4D, 1, 14, 'A', 'T', '+', 'C', 'P', 'I', 'N', '=', '"', '1', '2', '3', '4', '"', '\r'};
  std::string dump = ZIntfMonitor::VerboseBuffer(pin, sizeof pin);
  // The four PIN digits show as 2A, the asterisk, and the other bytes keep their values.
  EXPECT_EQ(dump, "4D01 0E41542B4350494E3D222A2A2A2A 220D");
  // The digits in the caller's buffer must survive, since masking is for the log and not for the
  // message.
  EXPECT_EQ(pin[12], '1');
}

// Codes below 0x80 carry the prefix CHL_, those from 0x80 on CLH_. A code without a name of its
// own gets the prefix and its hex value, so only 0xFF and values outside the byte range tested
// here give null.
TEST(IntfMonitor, MessageNames) {
  EXPECT_STREQ(ZIntfMonitor::MessageName(0x00), "CHL_NADA");
  EXPECT_STREQ(ZIntfMonitor::MessageName(0x08), "CHL_08");
  EXPECT_STREQ(ZIntfMonitor::MessageName(0x93), "CLH_TERM_REM_DISP_B3");
  EXPECT_STREQ(ZIntfMonitor::MessageName(0xB9), "CLH_TERM_REM_INDISP_B9");
  EXPECT_STREQ(ZIntfMonitor::MessageName(0xE9), "CLH_HDLC_ERROR_IND");
  EXPECT_STREQ(ZIntfMonitor::MessageName(0xFE), "CLH_FE");
  EXPECT_EQ(ZIntfMonitor::MessageName(0xFF), nullptr);
  EXPECT_EQ(ZIntfMonitor::MessageName(-1), nullptr);
  int named = 0;
  // Counts the names that differ from the generic form. The loop has to stop before 255, where
  // MessageName returns null and strcmp would read through it.
  for (int c = 0; c < 255; ++c) {
    char generic[16];
    snprintf(generic, sizeof generic, c < 0x80 ? "CHL_%02X" : "CLH_%02X", c);
    named += strcmp(ZIntfMonitor::MessageName(c), generic) != 0;
  }
  EXPECT_EQ(named, 143);
}

}  // namespace
