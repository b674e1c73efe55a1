// The AT state machine against emulated modules: tables, start-up, SIM,
// registration and supervision.
#include "ModemFixture.h"

using namespace gsm_test;

// Rows worth keeping: leading blanks are skipped, an OK inside the quotes of a +CLCC line does not
// make it meOK, and an OK after other text does not count.
TEST(ModemTables, PrefixesMatchAtTheLineStart) {
  struct Case {
    const char* line;
    int event;
  } cases[] = {
      {"OK", meOK},
      {"  OK", meOK},
      {"+COPS: 0,0,\"TOKTEL\"", meCops},
      {"+CME ERROR: 3", meCmeError},
      {"ERROR", meError},
      {"+CMS ERROR: 500", meCmsError},
      {"NO CARRIER", meNoCarrier},
      {"> ", mePrompt},
      {"+CLCC: 1,0,0,0,0,\"OK\",129", meClcc},
      {"AT+CSQ?", meAT},
      {"hello OK", meUnknown},
      {"", meUnknown},
  };
  for (auto& c : cases) EXPECT_EQ(ZGsmModem::ParseEvent(c.line), c.event) << c.line;
}

// The rows show 16 and 32 added as flags for Waiting and Calling to a call part of 0, 1, 5 or 9:
// 49 is 32 + 16 + 1. For 19 the rest after 16 is 3, which is no such part, so the name is INVALID
// with the value in two hexadecimal digits. 64 lies beyond the flags and is unknown.
TEST(ModemTables, CallStateNames) {
  struct Case {
    int v;
    const char* name;
  } cases[] = {{0, "Idle"},
               {1, "SingleActive"},
               {5, "SingleActive+SingleHeld"},
               {9, "MultiHeld+SingleActive"},
               {16, "Waiting"},
               {32, "Calling"},
               {48, "Waiting+Calling"},
               {17, "SingleActive+Waiting"},
               {33, "SingleActive+Calling"},
               {49, "SingleActive+Waiting+Calling"},
               {19, "INVALID 0x13"},
               {10, "INVALID 0x0a"},
               {64, "<unknown>"}};
  for (auto& c : cases) {
    char name[40];
    ZGsmModem::CallStateName(c.v, name, sizeof name);
    EXPECT_STREQ(name, c.name) << c.v;
  }
  EXPECT_STREQ(ZGsmModem::ModemStateName(14), "<unknown>");
  EXPECT_STREQ(ZGsmModem::ModemStateName(0), "Ready");
}

// Lines go straight into ReceiveMessage, so the modem is neither started nor pumped here.
TEST_F(ModemTest, SignalAndFailCodes) {
  Line& l = Add("100");
  // Expected limits: strength 0 reads as 1, values from 32 to 98 such as 45 are held at 31, and 99
  // becomes 255 for unknown. An error rate of 9 is held at 7, while 99 or a missing rate gives
  // 255.
  struct Csq {
    const char* line;
    int strength, rate, relative;
  } csq[] = {{"+CSQ: 0,99", 1, 255, 0},   {"+CSQ: 99,0", 255, 0, 255},
             {"+CSQ: 31,9", 31, 7, 100},  {"+CSQ: 45,3", 31, 3, 100},
             {"+CSQ: 2,1", 2, 1, 2},      {"+CSQ: 15,", 15, 255, 65},
             {"+CSQ: 17", 17, 255, 73}};
  // One modem takes the lines in turn, so the rows without a rate also prove that the rate of the
  // line before is not kept.
  for (auto& c : csq) {
    l.modem->ReceiveMessage(c.line);
    EXPECT_EQ(l.modem->RawStrength(), c.strength) << c.line;
    EXPECT_EQ(l.modem->ErrorRate(), c.rate) << c.line;
    EXPECT_EQ(l.modem->GetRelativeSignalStrength(), c.relative) << c.line;
  }
  size_t mark = l.rec.Mark();
  l.modem->ReceiveMessage("+CSQ:");
  EXPECT_TRUE(l.rec.Has("MODEM_WRN: Signal strength missing, ignoring +CSQ...", mark));

  // Codes outside the known range fall back to a general one for their kind: +CME ERROR 285 to
  // 100, +CEER 129 to 1, +CMS ERROR 519 to 127. The OK row comes last, after a failure, to show
  // that OK clears the code to 0.
  struct Fail {
    const char* line;
    int code;
  } fail[] = {{"+CME ERROR: 284", 284}, {"+CME ERROR: 285", 100}, {"+CME ERROR: 0", 100},
              {"ERROR", 100},           {"+CEER: 128", 128},      {"+CEER: 129", 1},
              {"+CMS ERROR: 518", 518}, {"+CMS ERROR: 519", 127}, {"+CMS ERROR:", 127},
              {"OK", 0}};
  for (auto& f : fail) {
    l.modem->ReceiveMessage(f.line);
    EXPECT_EQ(l.modem->FailCode(), f.code) << f.line;
  }
}

TEST_F(ModemTest, StartUpWalksTheScript) {
  Line& l = Add("100");
  size_t mark = l.rec.Mark();
  Start(l);
  std::vector<std::string> expected = {
      "AT", "ATZ0", "ATE0", "AT+MIOD=01111111,0,01111100", "ATS7=255", "AT+GMI", "AT+CGMM?",
      "AT+CGMR", "AT+CGSN", "AT+CMEE=1", "AT+CEER=1", "AT+MADIGITAL=1", "AT+MPCMC=1",
      "AT+CRTT=8,0", "AT+CRC=1", "AT+CMGF=1", "AT+CNMI=3,1,2,2,0", "AT+CLCC=1", "AT+CKPD=e",
      "AT+MCST=1", "AT+MIOC=01111111,01110000", "AT+CPIN?", "AT+VTD=1", "AT+CALM=1",
      "AT+CLIP=0", "AT+CSDH=1", "AT+CSCS=\"8859-1\"", "AT+CSQ?", "AT+CREG=2", "AT+CREG?",
      "AT+COPS?", "AT+CCFC=4,0", "AT+CCWA=1,0,7"};
  std::vector<std::string> sent = l.rec.Sent();
  // Checked before resize, which would pad a shorter list with empty strings. Commands sent after
  // the script are cut off and not compared.
  ASSERT_GE(sent.size(), expected.size());
  sent.resize(expected.size());
  EXPECT_EQ(sent, expected);
  const char* states[] = {"SearchModem", "InitModem", "PreInitCard", "InitCard", "InitPIN",
                          "InitServices", "InitCallForward", "InitChannel", "Ready"};
  // The prefix "MODEM_STT: MdmState: " is 21 characters long, so substr(21) leaves the bare state
  // name. Comparing the full list also fails if a state is entered twice or out of order.
  std::vector<std::string> walked;
  for (const std::string& s : l.rec.Log(mark))
    if (s.rfind("MODEM_STT: MdmState: ", 0) == 0) walked.push_back(s.substr(21));
  EXPECT_EQ(walked, std::vector<std::string>(std::begin(states), std::end(states)));
  EXPECT_TRUE(l.rec.Has("OnActiveChannel", mark));
  ZGsmStatus st;
  l.modem->GetGsmStatus(&st);
  EXPECT_STREQ(st.Operator, "TOKTEL");
  // The module's 19-character serial is cut to 15 within its field.
  EXPECT_STREQ(st.Serial, "357000000005678");
  EXPECT_EQ(st.SignalStrength, 79);
}

// The recorder keeps raw commands apart from the log. SentCount can therefore look for the real
// digits, while the loop over the log demands that they appear in no line, replies and events
// included.
TEST_F(ModemTest, SimPinIsSentAndNeverShown) {
  Line& l = Add("100");
  net_.Control("100", "sim pin");
  net_.Control("100", "pin 1234");
  l.modem->SetPIN("1234");
  Start(l);
  EXPECT_EQ(l.rec.SentCount("AT+CPIN=\"1234\""), 1);
  for (const std::string& line : l.rec.Log())
    EXPECT_EQ(line.find("1234"), std::string::npos) << line;
  EXPECT_TRUE(l.rec.Has("MODEM_TX : AT+CPIN=\"****\" <brk=yes>"));
}

TEST_F(ModemTest, WrongPinFailsOnce) {
  Line& l = Add("100");
  net_.Control("100", "sim pin");
  l.modem->SetPIN("9999");
  ASSERT_EQ(l.modem->StartUp(), 0);
  ASSERT_TRUE(Until([&] { return l.rec.Has("OnFail(16)"); }, 20000));
  EXPECT_EQ(l.modem->State(), msSIMCardError);
  size_t mark = l.rec.Mark();
  // A minute passes in one jump, followed by a single round of ticks, which must not report the
  // failure again.
  Clock() += 60000;
  Pump();
  EXPECT_EQ(l.rec.Count("OnFail(16)"), 1);
  EXPECT_FALSE(l.rec.Has("OnFail(16)", mark));
}

TEST_F(ModemTest, NoSimPollsEveryFiveSeconds) {
  Line& l = Add("100");
  net_.Control("100", "sim none");
  ASSERT_EQ(l.modem->StartUp(), 0);
  ASSERT_TRUE(Until([&] { return l.rec.Has("OnFail(10)"); }, 20000));
  // Taken after the failure, so the AT+CPIN? of the start-up is not counted as a poll.
  size_t sent = l.rec.SentMark();
  unsigned start = Clock();
  ASSERT_TRUE(Until([&] { return l.rec.SentCount("AT+CPIN?", sent) >= 1; }, 10000));
  unsigned first = Clock();
  ASSERT_TRUE(Until([&] { return l.rec.SentCount("AT+CPIN?", sent) >= 2; }, 10000));
  // The clock moves in steps of 100 ms, so 200 allows for two steps of lateness.
  EXPECT_NEAR((int)(first - start), 5000, 200);
  EXPECT_NEAR((int)(Clock() - first), 5000, 200);
  EXPECT_EQ(l.rec.Count("OnFail(10)"), 1);
}

TEST_F(ModemTest, RegistrationWaitsTimesOutAndRecovers) {
  Line& l = Add("100");
  net_.Control("100", "creg 2");
  ASSERT_EQ(l.modem->StartUp(), 0);
  // Both are awaited because the state can be entered before its registration query has gone out.
  ASSERT_TRUE(Until([&] { return l.modem->State() == msInitServices && l.rec.SentCount("AT+CREG?"); },
                    20000));
  // Searching: keeps waiting.
  Clock() += 100000;
  // The jump of 100 s is longer than the 60 s limit tested below, so a modem that timed the search
  // in the same way would fail here.
  Pump();
  EXPECT_EQ(l.modem->State(), msInitServices);
  EXPECT_FALSE(l.rec.Has("OnFail(32)"));
  // Answer form with 0: 60 s, then the failure.
  net_.Control("100", "creg 0");
  // The modem learns of the changed status from an answer, so the test asks again. The second
  // AT+CREG? then marks the start of the 60 s.
  l.modem->SendCommand("AT+CREG?", 30000, nullptr);
  ASSERT_TRUE(Until([&] { return l.rec.SentCount("AT+CREG?") >= 2; }));
  unsigned start = Clock();
  ASSERT_TRUE(Until([&] { return l.rec.Has("OnFail(32)"); }, 70000, 500));
  EXPECT_NEAR((int)(Clock() - start), 60000, 1000);
  EXPECT_EQ(l.modem->State(), msRegistryError);
}

TEST_F(ModemTest, UnsolicitedLossResetsAfterSeventySeconds) {
  Line& l = Add("100");
  Start(l);
  size_t mark = l.rec.Mark();
  size_t sent = l.rec.SentMark();
  net_.Control("100", "creg 0 1");
  // No clock time is allowed: an unsolicited loss has to be reported at once, unlike the answer
  // form, which waits 60 s.
  ASSERT_TRUE(Until([&] { return l.rec.Has("OnFail(32)", mark); }));
  // The count starts at the mark, so this is a new SIM query caused by the loss and not the one
  // from start-up.
  EXPECT_EQ(l.rec.SentCount("AT+CPIN?", sent), 1);
  unsigned start = Clock();
  ASSERT_TRUE(Until([&] { return l.rec.Has("ResetModem", mark); }, 80000, 500));
  // Measured from the failure report; 1000 is two steps of 500 ms.
  EXPECT_NEAR((int)(Clock() - start), 70000, 1000);
  EXPECT_TRUE(l.rec.Has("Found G24 bug \"SpuriousRegistryLoss\" in device: 0, modem: 0 (E24.00.01R)",
                        mark));
}

TEST_F(ModemTest, SilenceEndsInModemErrorAndCmeeZeroRestarts) {
  Line& l = Add("100");
  Start(l);
  size_t mark = l.rec.Mark();
  size_t sent = l.rec.SentMark();
  net_.Control("100", "silence on");
  l.modem->SendCommand("AT+CSQ?", 30000, nullptr);
  // Up to 400 steps of one second. The last argument leaves out SettleTimers, so the loop does not
  // wait for the timer service after each step.
  ASSERT_TRUE(Until([&] { return l.rec.Has("OnFail(1)", mark); }, 400000, 1000, false));
  // Five unanswered probes come before the modem gives up and reports code 1.
  EXPECT_EQ(l.rec.SentCount("AT+CMEE?", sent), 5);
  EXPECT_EQ(l.modem->State(), msModemError);
  EXPECT_TRUE(l.rec.Has("MODEM_ERR: No communication to modem.", mark));

  // The module comes back having lost its settings.
  net_.Control("100", "silence off");
  net_.Control("100", "cmee0");
  // A fresh mark, so that the Ready awaited below belongs to the restart and not to the first
  // start.
  mark = l.rec.Mark();
  // Start-up sets AT+CMEE=1, so an answer of 0 tells the modem that the module has lost its
  // settings. It then walks the states again from SearchModem.
  l.modem->SendCommand("AT+CMEE?", 30000, nullptr);
  ASSERT_TRUE(Until([&] { return l.modem->State() == msReady && l.rec.Has("MODEM_STT: MdmState: Ready", mark); },
                    200000));
  EXPECT_TRUE(l.rec.Has("MODEM_WRN: Modem performed spurious reset, power supply failure? Restarting...",
                        mark));
  EXPECT_TRUE(l.rec.Has("MODEM_STT: MdmState: SearchModem", mark));
}
