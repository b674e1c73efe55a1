// Calls and messages between two modems through the emulated network.
#include <stdio.h>

#include "GsmPeers.h"
#include "ModemFixture.h"

using namespace gsm_test;

namespace {

// Two started modems, a_ as the caller or sender and b_ as the other side. The pointers come from
// the references Add returns, so a line must keep its address when another is added.
class PairTest : public ModemTest {
 protected:
  void SetUp() override {
    ModemTest::SetUp();
    a_ = &Add("5511900000001");
    b_ = &Add("5511900000002");
    Start(*a_);
    Start(*b_);
  }
  Line* a_;
  Line* b_;
};


// Puts each log entry on its own line for a failure message.
std::string Dump(const std::vector<std::string>& lines) {
  std::string s;
  for (const std::string& l : lines) s += "\n  " + l;
  return s;
}

void SetText(SmsSendInfo& s, const char* to, const std::string& text, int coding) {
  snprintf(s.destination, sizeof s.destination, "%s", to);
  s.text.assign(text.begin(), text.end());
  // The NUL is stored but not counted in textLength. For coding 16 the length counts hexadecimal
  // digits, four for each character.
  s.text.push_back(0);
  s.textLength = (int)text.size();
  s.coding = coding;
}

}  // namespace

TEST_F(PairTest, CallAnsweredAndHungUp) {
  // The marks are taken before the action, so that the checks look at what happens after it.
  size_t ma = a_->rec.Mark(), mb = b_->rec.Mark();
  ASSERT_EQ(a_->modem->MakeCall("5511900000002", false), 0);
  ASSERT_TRUE(Until([&] { return b_->rec.Has("OnNewCallEvent(0)", mb); }));
  EXPECT_TRUE(a_->rec.Has("OnCallSuccess(0)", ma));
  EXPECT_TRUE(b_->rec.Has("OnSeizureStart", mb));
  // A dial that shows the number uses CLIR=2, a restricted one CLIR=1. The final semicolon makes
  // it a voice call.
  EXPECT_EQ(a_->rec.SentCount("AT+CLIR=2;D5511900000002;"), 1);
  ASSERT_EQ(b_->modem->Connect(), 0);
  // One wait covers both sides, so the test does not depend on which of them reports first.
  ASSERT_TRUE(Until([&] { return a_->rec.Has("OnConnect(0)", ma) && b_->rec.Has("OnConnect(0)", mb); }));
  ASSERT_EQ(a_->modem->Disconnect(-1), 0);
  ASSERT_TRUE(Until([&] { return b_->rec.Has("OnRelease", mb) && a_->rec.Has("OnRelease", ma); }));
  // Cause 16 is normal call clearing, and both sides must see it, whoever hung up.
  EXPECT_TRUE(a_->rec.Has("OnDisconnect(0) code 16", ma));
  EXPECT_TRUE(b_->rec.Has("OnDisconnect(0) code 16", mb));
  EXPECT_EQ(a_->modem->CallState(), 0);
}

TEST_F(PairTest, BusyNoAnswerAndRefusedDials) {
  size_t ma = a_->rec.Mark();
  net_.Control("5511900000002", "busy on");
  ASSERT_EQ(a_->modem->MakeCall("5511900000002", false), 0);
  ASSERT_TRUE(Until([&] { return a_->rec.Has("OnCallFail(0) code 17", ma); }));
  // The next dial needs an idle modem, and the failure event alone does not prove that.
  ASSERT_TRUE(Until([&] { return a_->modem->CallState() == 0; }));
  net_.Control("5511900000002", "busy off");

  ma = a_->rec.Mark();
  net_.Control("5511900000002", "noanswer 45000");
  ASSERT_EQ(a_->modem->MakeCall("5511900000002", false), 0);
  ASSERT_TRUE(Until([&] { return a_->rec.Has("OnCallSuccess(0)", ma); }));
  // Taken once the call is through, so the difference below measures the ringing alone.
  unsigned start = Clock();
  // The call rings for 45000 ms, so the wait is given 60000. Cause 19 means no answer, unlike 17
  // for busy.
  ASSERT_TRUE(Until([&] { return a_->rec.Has("OnDisconnect(0) code 19", ma); }, 60000, 500, false));
  EXPECT_NEAR((int)(Clock() - start), 45000, 1500);
  ASSERT_TRUE(Until([&] { return a_->rec.Has("OnRelease", ma) && a_->modem->CallState() == 0; }));

  // The module refuses the dial.
  ma = a_->rec.Mark();
  net_.Control("5511900000001", "dialerror 3");
  ASSERT_EQ(a_->modem->MakeCall("5511900000002", false), 0);
  // MakeCall has returned 0 all the same: a refusal by the module comes later, as an event with
  // its code.
  ASSERT_TRUE(Until([&] { return a_->rec.Has("OnCallFail(0) code 3", ma); }));
  EXPECT_EQ(a_->modem->CallState(), 0);

  // Only dial strings reach the command.
  size_t sent = a_->rec.SentMark();
  EXPECT_EQ(a_->modem->MakeCall("123;+CMGD=1", false), 5);
  // 0x1A is Ctrl-Z, which ends a message text on a modem.
  EXPECT_EQ(a_->modem->MakeCall("12\x1a", false), 5);
  EXPECT_EQ(a_->modem->MakeCall("", false), 5);
  Pump();
  // Looked at after Pump, so a command that was only queued would show up too.
  EXPECT_TRUE(a_->rec.Sent(sent).empty());
}

TEST_F(PairTest, WorkaroundWithoutCallListReportsBusyCause) {
  // Set for the caller's number, since it is the caller that must do without the call list; the
  // busy state belongs to the called side.
  net_.Control("5511900000001", "noclcc on");
  net_.Control("5511900000002", "busy on");
  size_t ma = a_->rec.Mark();
  ASSERT_EQ(a_->modem->MakeCall("5511900000002", false), 0);
  ASSERT_TRUE(Until([&] { return a_->rec.Has("OnRelease", ma); }));
  // Shows that the cause below came by the workaround and not by the normal path.
  EXPECT_TRUE(a_->rec.Has("MODEM_WRN: Activating workaround for non-CLCC call disconnection.", ma));
  // The busy cause, not the code of the dial's "OK".
  EXPECT_TRUE(a_->rec.Has("OnDisconnect(0) code 17", ma));
}

TEST_F(PairTest, RestrictedDialHidesTheNumber) {
  size_t mb = b_->rec.Mark();
  // The leading "+" must survive into the dial command.
  ASSERT_EQ(a_->modem->MakeCall("+5511900000002", true), 0);
  ASSERT_TRUE(Until([&] { return b_->rec.Has("OnNewCallEvent(0)", mb); }));
  EXPECT_EQ(a_->rec.SentCount("AT+CLIR=1;D+5511900000002;"), 1);
  ZGsmStatus st;
  b_->modem->GetGsmStatus(&st);
  // The call is recorded as incoming, state 4, though its number is empty.
  EXPECT_STREQ(st.Calls[0].Number, "");
  EXPECT_EQ(st.Calls[0].State, 4);
}

// Three modules; the first with hold and multiparty on.
class HoldTest : public ModemTest {
 protected:
  void SetUp() override {
    ModemTest::SetUp();
    a_ = &Add("5511900000001");
    b_ = &Add("5511900000002");
    c_ = &Add("5511900000003");
    // Only a_ gets hold. b_ keeps the default, on which the last step of
    // WaitingCallWithAnActiveOne relies.
    a_->modem->SetHoldEnabled(true);
    Start(*a_);
    Start(*b_);
    Start(*c_);
  }
  // b calls a and a answers.
  void Connected() {
    size_t ma = a_->rec.Mark();
    ASSERT_EQ(b_->modem->MakeCall("5511900000001", false), 0);
    ASSERT_TRUE(Until([&] { return a_->rec.Has("OnNewCallEvent(0)", ma); }));
    ASSERT_EQ(a_->modem->Connect(), 0);
    // Waits for the state as well as the event, since the tests go on with calls that need an
    // active one.
    ASSERT_TRUE(Until([&] { return a_->rec.Has("OnConnect(0)", ma) && a_->modem->CallState() == 1; }));
  }
  Line* a_;
  Line* b_;
  Line* c_;
};

TEST_F(HoldTest, HoldSecondCallAndMultiparty) {
  Connected();
  size_t ma = a_->rec.Mark(), sa = a_->rec.SentMark();
  ASSERT_EQ(a_->modem->HoldSwitch(), 0);
  ASSERT_TRUE(Until([&] { return a_->rec.Has("OnCallHoldStart(0)", ma); }));
  // Counted from sa on, so CHLD commands from other steps do not disturb the result.
  EXPECT_EQ(a_->rec.SentCount("AT+CHLD=2", sa), 1);
  EXPECT_TRUE(a_->rec.Has("OnCmdStatus(32767)", ma));
  EXPECT_EQ(a_->modem->CallState(), 4);  // SingleHeld

  // A second call waits while the first is held.
  ma = a_->rec.Mark();
  ASSERT_EQ(c_->modem->MakeCall("5511900000001", false), 0);
  ASSERT_TRUE(Until([&] { return a_->rec.Has("OnNewCallEvent(1)", ma); }));
  // The first incoming call reports a seizure, a waiting one must not: the line is in use already.
  EXPECT_FALSE(a_->rec.Has("OnSeizureStart", ma));
  // CallState is a set of bits: 1 single active, 2 multiparty, 4 single held, 16 waiting and 32
  // dialing. Here the held call and the waiting one add up to 20.
  EXPECT_EQ(a_->modem->CallState(), 4 | 16);
  sa = a_->rec.SentMark();
  size_t mc = c_->rec.Mark();
  ASSERT_EQ(a_->modem->Connect(), 0);
  ASSERT_TRUE(Until([&] { return a_->rec.Has("OnConnect(1)", ma) && c_->rec.Has("OnConnect(0)", mc); }));
  // The whole list is compared: with the first call already held, ATA alone answers the second and
  // no CHLD may go with it.
  EXPECT_EQ(a_->rec.Sent(sa), std::vector<std::string>{"ATA"});
  ASSERT_TRUE(Until([&] { return a_->modem->CallState() == 5; }));  // SingleActive+SingleHeld

  // Held and active joined.
  ma = a_->rec.Mark();
  ASSERT_EQ(a_->modem->MptyConf(), 0);
  ASSERT_TRUE(Until([&] {
    // Both calls must report the join. The state is then 2 alone, as neither counts as a single
    // call any more.
    return a_->rec.Has("OnCallMptyStart(0)", ma) && a_->rec.Has("OnCallMptyStart(1)", ma) &&
           a_->modem->CallState() == 2;
  }));
  EXPECT_TRUE(a_->rec.Has("OnCmdStatus(32767)", ma));
  EXPECT_TRUE(a_->rec.Has("OnCallHoldStop(0)", ma));
  ZGsmStatus st;
  a_->modem->GetGsmStatus(&st);
  EXPECT_EQ(st.Calls[0].State, 0);
  EXPECT_EQ(st.Calls[1].State, 0);
  // Bit 1 marks a member of the multiparty call; the mask leaves the other flags out of the check.
  EXPECT_EQ(st.Calls[0].Flags & 1, 1);
  EXPECT_EQ(st.Calls[1].Flags & 5, 5);  // multiparty, mobile-terminated

  // One call split off, the other held.
  ma = a_->rec.Mark();
  ASSERT_EQ(a_->modem->MptySplit(1), 0);
  // Call 1 stays active on its own and call 0 goes on hold, which gives 1 + 4 = 5 again.
  ASSERT_TRUE(Until([&] { return a_->rec.Has("OnCallMptyStop(1)", ma) && a_->modem->CallState() == 5; }));
  EXPECT_TRUE(a_->rec.Has("OnCallHoldStart(0)", ma));
  EXPECT_TRUE(a_->rec.Has("OnCmdStatus(32767)", ma));

  // Hanging up the held call leaves the active one.
  ma = a_->rec.Mark();
  size_t mb = b_->rec.Mark();
  ASSERT_EQ(a_->modem->Disconnect(0), 0);
  ASSERT_TRUE(Until([&] { return a_->rec.Has("OnDisconnect(0) code 16", ma) && b_->rec.Has("OnRelease", mb); }));
  // CHLD=1 followed by a call number releases that one call. The modem counts from 1 and the
  // interface from 0, so call 0 gives 11.
  EXPECT_EQ(a_->rec.SentCount("AT+CHLD=11"), 1);
  // OnRelease stands for the end of the last call, and call 1 is still up.
  EXPECT_FALSE(a_->rec.Has("OnRelease", ma));
  ASSERT_TRUE(Until([&] { return a_->modem->CallState() == 1; }));
  ASSERT_EQ(a_->modem->Disconnect(-1), 0);
  // mc dates from before the second call was answered, so it covers the whole of c's call.
  ASSERT_TRUE(Until([&] { return a_->rec.Has("OnRelease", ma) && c_->rec.Has("OnRelease", mc); }));
  EXPECT_TRUE(a_->rec.Has("OnDisconnect(1) code 16", ma));
}

TEST_F(HoldTest, WaitingCallWithAnActiveOne) {
  Connected();
  size_t ma = a_->rec.Mark(), mc = c_->rec.Mark();
  ASSERT_EQ(c_->modem->MakeCall("5511900000001", false), 0);
  // 17 is an active call (1) plus a waiting one (16).
  ASSERT_TRUE(Until([&] { return a_->rec.Has("OnNewCallEvent(1)", ma) && a_->modem->CallState() == 17; }));
  EXPECT_TRUE(c_->rec.Has("OnCallSuccess(0)", mc));
  size_t sa = a_->rec.SentMark();
  // With a call waiting the switch is refused with 7. The caller must first answer or reject that
  // call.
  EXPECT_EQ(a_->modem->HoldSwitch(), 7);
  // Rejected: the caller hears busy, the first call stays.
  ASSERT_EQ(a_->modem->Disconnect(1), 0);
  ASSERT_TRUE(Until([&] { return c_->rec.Has("OnDisconnect(0) code 17", mc); }));
  // CHLD=0 turns the waiting call away and leaves the active one alone. ATH hangs up, so it must
  // not appear.
  EXPECT_EQ(a_->rec.SentCount("AT+CHLD=0", sa), 1);
  EXPECT_EQ(a_->rec.SentCount("ATH", sa), 0);
  ASSERT_TRUE(Until([&] { return a_->modem->CallState() == 1; }));
  EXPECT_FALSE(a_->rec.Has("OnRelease", ma));

  // b without hold takes no waiting call: busy.
  ASSERT_EQ(c_->modem->Disconnect(-1), 0);
  mc = c_->rec.Mark();
  ASSERT_EQ(c_->modem->MakeCall("5511900000002", false), 0);
  // Here the call fails outright, while the rejected one above had already rung at a_ and so ended
  // with OnDisconnect.
  ASSERT_TRUE(Until([&] { return c_->rec.Has("OnCallFail(0) code 17", mc); }));
}

TEST_F(ModemTest, CallListEdgeCases) {
  Line& l = Add("100");
  Start(l);
  size_t mark = l.rec.Mark();
  // Lines are fed in directly, without the network. Index 7 is 6 when counted from 0, one past the
  // six that DisconnectStackIsBounded uses.
  l.modem->ReceiveMessage("+CLCC: 7,0,0,0,0,\"1\",129");
  EXPECT_TRUE(l.rec.Has("MODEM_ERR: Received invalid index '6' from modem!", mark));
  ZGsmStatus st;
  l.modem->GetGsmStatus(&st);
  // State 6 marks a record without a call; the invalid line must not have touched any of them.
  for (auto& c : st.Calls) EXPECT_EQ(c.State, 6);

  // Idle report while dialing: the call list is checked again.
  ASSERT_EQ(l.modem->MakeCall("200", false), 0);
  ASSERT_TRUE(Until([&] { return l.rec.Has("OnCallFail(0) code 17", mark); }));  // no such SIM: busy
  // New marks, because the failed dial above has left a failure event and call list queries of its
  // own in the log.
  mark = l.rec.Mark();
  size_t sent = l.rec.SentMark();
  l.modem->ReceiveMessage("+MCST: 64");
  // The first report must have put the modem into dialing, or the idle report after it would test
  // nothing.
  ASSERT_EQ(l.modem->CallState() & 32, 32);
  l.modem->ReceiveMessage("+MCST: 1");
  // The list shows no call, so the failure carries index -1 and code 0 in place of a real call and
  // cause.
  ASSERT_TRUE(Until([&] { return l.rec.Has("OnCallFail(-1) code 0", mark); }));
  EXPECT_EQ(l.rec.SentCount("AT+CLCC", sent), 1);
  EXPECT_EQ(l.modem->CallState(), 0);

  // A number that does not fit the record is cut within it.
  l.modem->ReceiveMessage("+CLCC: 2,1,4,0,0,\"123456789012345678901234\",129");
  l.modem->GetGsmStatus(&st);
  // 19 of the 24 digits are kept, and the text still ends properly. Index 2 of the line is record
  // 1.
  EXPECT_STREQ(st.Calls[1].Number, "1234567890123456789");
}

TEST_F(ModemTest, DisconnectStackIsBounded) {
  Line& l = Add("100");
  l.modem->SetHoldEnabled(true);
  Start(l);
  size_t mark = l.rec.Mark();
  // Six calls released, then a seventh report for index 1 again.
  for (int i = 1; i <= 6; ++i) {
    // Each index becomes active and is then released with state 6, all without a Pump in between.
    char line[64];
    snprintf(line, sizeof line, "+CLCC: %d,0,0,0,0,\"1\",129", i);
    l.modem->ReceiveMessage(line);
    snprintf(line, sizeof line, "+CLCC: %d,0,6,0,0,\"1\",129", i);
    l.modem->ReceiveMessage(line);
  }
  l.modem->ReceiveMessage("+CLCC: 1,0,0,0,0,\"1\",129");
  // The seventh release finds no room. It must be reported and dropped, not written past the end.
  l.modem->ReceiveMessage("+CLCC: 1,0,6,0,0,\"1\",129");
  EXPECT_TRUE(l.rec.Has("MODEM_ERR: Disconnect stack full, call index 0 dropped", mark));
}

TEST_F(PairTest, MessagesArriveWithTheirCodings) {
  struct Case {
    const char* what;
    std::string text;
    // parts is 0 for a single message.
    int coding, parts;
    const char* expected;  // text at the receiver (empty: the sent text)
    // The receiver reports 7-bit text as coding 0, not as the 7 used for sending.
    int rxCoding;
  };
  std::string long200(200, 'q');
  // Changing letters make a lost, doubled or swapped part show up in the joined text, which equal
  // letters would hide.
  for (int i = 0; i < 200; ++i) long200[i] = (char)('a' + i % 26);
  Case cases[] = {
      {"7-bit", "Ola {mundo} [x]", 7, 0, "", 0},
      {"8-bit", "ABC", 8, 0, "414243", 8},
      {"ucs2", "00E9004100420043", 16, 0, "\xe9" "ABC", 16},
      {"200 characters", long200, 7, 2, "", 0},
  };
  for (auto& c : cases) {
    size_t ma = a_->rec.Mark(), mb = b_->rec.Mark();
    SmsSendInfo s;
    SetText(s, "5511900000002", c.text, c.coding);
    // Only part 1 is asked for. The modem must send the second part itself, from the same SendSMS
    // call.
    if (c.parts) {
      s.partCount = c.parts;
      s.currentPart = 1;
      s.reference = 42;
    }
    ASSERT_EQ(a_->modem->SendSMS(s), 0) << c.what;
    ASSERT_TRUE(Until([&] { return a_->rec.Has("OnSMSSendResult(0)", ma); }, 5000, 50))
        << c.what << Dump(a_->rec.Log(ma));
    // One result for the whole message, however many parts it took.
    EXPECT_EQ(a_->rec.Count("OnSMSSendResult(0)", ma), 1) << c.what;
    int want = c.parts ? c.parts : 1;
    // Waits for the idle state too, so that listing does not start while the count is still being
    // read.
    ASSERT_TRUE(Until([&] { return b_->modem->UnreadCount() == want &&
                                   b_->modem->SmsReadState() == srIdle; }))
        << c.what;
    EXPECT_TRUE(b_->rec.Has("OnNewSMS(" + std::to_string(want) + ")", mb));
    // The list of received messages grows over all the cases, so only the last ones belong to this
    // case.
    size_t before = b_->rec.Received().size();
    ASSERT_EQ(b_->modem->ListUnreadSMS(), 0) << c.what;
    ASSERT_TRUE(Until([&] { return b_->rec.Received().size() >= before + want &&
                                   b_->modem->SmsReadState() == srIdle; }))
        << c.what;
    std::vector<SmsRecvInfo> got = b_->rec.Received();
    std::string joined;
    for (size_t i = got.size() - want; i < got.size(); ++i) {
      EXPECT_EQ(got[i].kind, 1);
      EXPECT_EQ(got[i].coding, c.rxCoding) << c.what;
      EXPECT_STREQ(got[i].origin, "5511900000001");
      if (c.parts > 0) {
        EXPECT_EQ(got[i].partCount, c.parts);
        EXPECT_EQ(got[i].reference, 42);
      }
      joined += got[i].text;
    }
    // The 8-bit case arrives as the hexadecimal text "414243", while UCS2 comes back as 8859-1
    // characters. The other cases must return what was sent.
    EXPECT_EQ(joined, *c.expected ? c.expected : c.text) << c.what;
  }
}

TEST_F(PairTest, ConfirmGivesAStatusReport) {
  size_t ma = a_->rec.Mark();
  SmsSendInfo s;
  SetText(s, "5511900000002", "report me", 7);
  s.confirm = true;
  ASSERT_EQ(a_->modem->SendSMS(s), 0);
  // The report comes back to the sender as a new message and has to be listed like one.
  ASSERT_TRUE(Until([&] { return a_->rec.Has("OnNewSMS(1)", ma); }));
  ASSERT_EQ(a_->modem->ListUnreadSMS(), 0);
  ASSERT_TRUE(Until([&] { return a_->rec.Has("OnSMSInfo(2)", ma); }));
  SmsRecvInfo r = a_->rec.Received().back();
  // The origin of a report is the number the message went to, not a sender.
  EXPECT_STREQ(r.origin, "5511900000002");
  // Status 0 means that the message was delivered.
  EXPECT_EQ(r.status, 0);
}

TEST_F(PairTest, WapPushArrivesAsHexadecimal) {
  size_t ma = a_->rec.Mark(), mb = b_->rec.Mark();
  SmsSendInfo s;
  // A text together with a link gives the form that carries both. The ports are left alone, so the
  // default destination 2948 appears below as 0B84.
  SetText(s, "5511900000002", "News", 8);
  snprintf(s.wapLink, sizeof s.wapLink, "http://example.test/n");
  s.wapLinkLength = (int)strlen(s.wapLink);
  ASSERT_EQ(a_->modem->SendSMS(s), 0);
  ASSERT_TRUE(Until([&] { return a_->rec.Has("OnSMSSendResult(0)", ma); }));
  ASSERT_TRUE(Until([&] { return b_->rec.Has("OnNewSMS(1)", mb); }));
  ASSERT_EQ(b_->modem->ListUnreadSMS(), 0);
  ASSERT_TRUE(Until([&] { return b_->rec.Has("OnSMSInfo(1)", mb); }));
  SmsRecvInfo r = b_->rec.Received().back();
  // The header is not taken off for a push: the text starts with the header's own octets.
  EXPECT_TRUE(r.headerPresent);
  EXPECT_EQ(r.coding, 8);
  // The user data header with the WAP ports, then WSP push of an SI.
  EXPECT_EQ(std::string(r.text).substr(0, 18), "0B0504" "0B84" "0000" "0003");
  EXPECT_NE(std::string(r.text).find("0B0604" "03AE81EA"), std::string::npos) << r.text;
}

TEST_F(PairTest, LongPduGoesInPiecesAndErrorsReportOnce) {
  // To a 13-digit number a 7-bit PDU text is 32 + 2 * octets characters,
  // Ctrl-Z added: 106 characters give 219 in one piece, 107 give 221 in two
  // (220 and 1), 160 give 313 (220 and 93).
  struct Case {
    // Plain letters, so each character takes one septet: 106 of them are 742 bits, or 93 octets,
    // and the text has 32 + 186 + 1 = 219 characters.
    int chars;
    // Sizes of the pieces of the PDU text, without the command that goes before them.
    std::vector<size_t> pieces;
  } cases[] = {{106, {219}}, {107, {220, 1}}, {160, {220, 93}}};
  for (auto& c : cases) {
    size_t ma = a_->rec.Mark();
    size_t sent = a_->rec.SentMark();
    SmsSendInfo s;
    SetText(s, "5511900000002", std::string(c.chars, 'p'), 7);
    ASSERT_EQ(a_->modem->SendSMS(s), 0);
    ASSERT_TRUE(Until([&] { return a_->rec.Has("OnSMSSendResult(0)", ma); }, 5000, 50));
    std::vector<std::string> out = a_->rec.Sent(sent);
    // Entry 0 is the send command, so the pieces start at entry 1. Without this check the loop
    // could read past the end.
    ASSERT_GE(out.size(), 1 + c.pieces.size()) << c.chars;
    for (size_t i = 0; i < c.pieces.size(); ++i) {
      EXPECT_EQ(out[1 + i].size(), c.pieces[i]) << c.chars << " piece " << i;
      bool last = i + 1 == c.pieces.size();
      // Only the last piece may carry the break mark; an earlier one would end the message too
      // soon.
      EXPECT_TRUE(a_->rec.Has("MODEM_TX : " + out[1 + i] + (last ? " <brk=yes>" : " <brk=no>"), ma));
    }
  }

  // A refusal by the network: one result with its code.
  size_t ma = a_->rec.Mark();
  net_.Control("5511900000001", "cms 500");
  SmsSendInfo e;
  SetText(e, "5511900000002", "x", 7);
  ASSERT_EQ(a_->modem->SendSMS(e), 0);
  ASSERT_TRUE(Until([&] { return a_->rec.Has("OnSMSSendResult(500)", ma); }));
  // Gives a second result the chance to appear before the events are counted.
  Pump();
  EXPECT_EQ(a_->rec.Count("OnSMSSendResult(500)", ma), 1);
  EXPECT_EQ(a_->modem->SmsWriteState(), swIdle);

  // A destination with an AT command inside.
  SmsSendInfo bad;
  // The literal is split because the A would otherwise be read as a third digit of the hexadecimal
  // escape.
  SetText(bad, "123\x1a" "AT+CMGD=1", "x", 7);
  EXPECT_EQ(a_->modem->SendSMS(bad), 5);
}

TEST_F(PairTest, PieceFailureReleasesTheModem) {
  size_t ma = a_->rec.Mark();
  SmsSendInfo s;
  // 160 characters give two pieces, so a send can fail after the writing has begun.
  SetText(s, "5511900000002", std::string(160, 'p'), 7);
  ASSERT_EQ(a_->modem->SendSMS(s), 0);
  // The failure is set only once the writing has started; set earlier, it could hit the send
  // command instead.
  ASSERT_TRUE(Until([&] { return a_->modem->SmsWriteState() == swWriting; }));
  a_->rec.failSends = 1;
  size_t sent = a_->rec.SentMark();
  // A line end closes the cut PDU, so that the module stops waiting for the rest.
  ASSERT_TRUE(Until([&] { return a_->rec.SentCount("\r\n", sent) == 1; }, 1000, 50));
  // The module answers the cut PDU; the modem takes commands again.
  ASSERT_TRUE(Until([&] { return a_->rec.Has("OnSMSSendResult(304)", ma); }, 2000, 50))
      << Dump(a_->rec.Log(ma));
  EXPECT_EQ(a_->rec.Count("OnSMSSendResult(304)", ma), 1);
  sent = a_->rec.SentMark();
  // Any later command would do: it shows that the failed message no longer blocks the modem.
  ASSERT_EQ(a_->modem->SendDtmf('5'), 0);
  ASSERT_TRUE(Until([&] { return a_->rec.SentCount("AT+VTS=\"5\"", sent) == 1; }));
}

TEST_F(ModemTest, CountingAndListing) {
  Line& l = Add("100");
  Start(l);
  // Counted 0 at start-up: nothing to list.
  ASSERT_TRUE(Until([&] { return l.modem->UnreadCount() == 0 && l.modem->SmsReadState() == srIdle; }));
  size_t sent = l.rec.SentMark();
  // With a known count of 0, listing is refused with 11 and no command goes out.
  EXPECT_EQ(l.modem->ListUnreadSMS(), 11);
  Pump();
  EXPECT_TRUE(l.rec.Sent(sent).empty());
}

// The count after start-up fails: three retries, then the count stays
// unknown until a new message makes the modem count again.
TEST_F(ModemTest, FailingCountRetriesThreeTimes) {
  // Switches to PDU mode, lists the messages and goes back to text mode, all in one command line.
  const char* kCount = "AT+CMGF=0;+MMGL=0;+CMGF=1";
  struct Case {
    const char* number;
    // Three failures leave the fourth and last try to succeed, so 0 messages are known. From four
    // on no try is left, and -1 means unknown.
    int failures, unread;
  } cases[] = {{"100", 3, 0}, {"101", 4, -1}, {"102", 5, -1}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.failures);
    Line& l = Add(c.number);
    net_.Control(c.number, "listerror " + std::to_string(c.failures));
    Start(l);
    // When the listing fails, the rest of its line is not carried out, so text mode is set again
    // by a command of its own: three failures give 3 + 1 = 4 of them, five give 4 + 1 = 5.
    ASSERT_TRUE(Until([&] {
      return l.rec.SentCount(kCount) == 4 && l.modem->SmsReadState() == srIdle &&
             l.rec.SentCount("AT+CMGF=1") == std::min(c.failures, 4) + 1;  // one at start-up
    }, 30000));
    for (int i = 0; i < 50; ++i) {  // 5 s more: no further count
      // The clock is moved by hand, so the 5 s pass without real waiting.
      Clock() += 100;
      SettleTimers();
      Pump();
    }
    EXPECT_EQ(l.rec.SentCount(kCount), 4);
    EXPECT_EQ(l.modem->UnreadCount(), c.unread);
  }
  // A message arriving while the count is unknown counts again.
  net_.Control("102", "listerror 0");
  // The line added last is the one with number "102", whose count is still unknown.
  Line& l = *lines_.back();
  size_t mark = l.rec.Mark(), sent = l.rec.SentMark();
  ASSERT_EQ(net_.Control("102", "deliver 00040C9155118888777700006221610100000003" "61F118"), "OK");
  ASSERT_TRUE(Until([&] { return l.rec.Has("OnNewSMS(1)", mark); }));
  // The new message starts one count, not another round of retries.
  EXPECT_EQ(l.rec.SentCount(kCount, sent), 1);
}

TEST_F(ModemTest, CellBroadcasts) {
  Line& l = Add("100");
  Start(l);
  // The count at start-up must be over, so that its state changes do not mix with those checked
  // here.
  ASSERT_TRUE(Until([&] { return l.modem->SmsReadState() == srIdle && l.modem->UnreadCount() == 0; }));
  size_t mark = l.rec.Mark();
  ASSERT_EQ(net_.Control("100", "cbm Aviso: chuva forte, 18h"), "OK");
  ASSERT_TRUE(Until([&] { return l.rec.Has("OnSMSData", mark); }));
  SmsRecvInfo r = l.rec.Received().back();
  EXPECT_EQ(r.kind, 3);
  EXPECT_STREQ(r.text, "Aviso: chuva forte, 18h");
  EXPECT_EQ(r.serial, 1);
  EXPECT_EQ(r.messageId, 50);
  EXPECT_EQ(r.coding, 0);
  EXPECT_EQ(r.page, 1);
  EXPECT_EQ(r.pageCount, 1);
  // A broadcast sent straight to the modem needs no reading, so the state is idle again at once.
  EXPECT_EQ(l.modem->SmsReadState(), srIdle);

  // A stored broadcast read back (no seventh parameter), then a message
  // line after its body is handled as a line again.
  mark = l.rec.Mark();
  l.modem->ReceiveMessage("+CMGR: 7,4383,8,2,3");  // DCS 8: UCS2
  // The header line only announces the broadcast; in this state the next line is taken as its
  // body, whatever it looks like.
  EXPECT_EQ(l.modem->SmsReadState(), srBroadcast);
  l.modem->ReceiveMessage("00410042");
  r = l.rec.Received().back();
  EXPECT_EQ(r.kind, 3);
  EXPECT_EQ(r.serial, 7);
  EXPECT_EQ(r.messageId, 4383);
  EXPECT_EQ(r.coding, 16);
  EXPECT_EQ(r.page, 2);
  EXPECT_EQ(r.pageCount, 3);
  // UCS2 broadcasts stay hexadecimal, unlike UCS2 messages, which arrive converted.
  EXPECT_STREQ(r.text, "00410042");
  l.modem->ReceiveMessage("+CMTI: \"SM\",1");
  EXPECT_TRUE(l.rec.Has("OnNewSMS(1)", mark));
}

TEST_F(ModemTest, GammuDeliversReadBack) {
  Line& l = Add("100");
  Start(l);
  // Prints one PDU per line. The arguments are 1 for Unicode, the text, and the bits of the
  // reference. It needs Python with the gammu module, and a /tmp that can be written to.
  const char* script =
      "import gammu,sys\n"
      "u=sys.argv[1]=='1'\n"
      "text=sys.argv[2]\n"
      "kind='ConcatenatedTextLong16bit' if sys.argv[3]=='16' else 'ConcatenatedTextLong'\n"
      "parts=gammu.EncodeSMS({'Entries':[{'ID':kind,'Buffer':text}],'Unicode':u})\n"
      "for p in parts:\n"
      "  p['Type']='Deliver'; p['Number']='+5511988887777'; p['SMSC']={'Number':'+5511000'}\n"
      "  import datetime; p['DateTime']=datetime.datetime(2026,12,16,10,20,30)\n"
      "  print(gammu.EncodePDU(p,Layout='Deliver').hex())\n";
  FILE* f = fopen("/tmp/gsm_gammu_deliver.py", "w");
  ASSERT_TRUE(f);
  fputs(script, f);
  fclose(f);
  // References of 8 and 16 bits (information elements 00 and 08).
  struct Case {
    // The texts are just over the 160 septets or 70 characters of a single message, so that each
    // makes two parts.
    bool unicode;
    std::string text;
    int coding, referenceBits;
  } cases[] = {{false, std::string(170, 'g'), 0, 8},
               {true, std::string(75, 'u'), 16, 8},
               {false, std::string(168, 'h'), 0, 16},
               {true, std::string(73, 'w'), 16, 16}};
  for (auto& c : cases) {
    SCOPED_TRACE(c.text.substr(0, 1) + " " + std::to_string(c.referenceBits));
    // The texts are runs of one letter, so they need no quoting in the command.
    std::string out = Shell("/usr/bin/python3 /tmp/gsm_gammu_deliver.py " +
                            std::string(c.unicode ? "1 " : "0 ") + c.text + " " +
                            std::to_string(c.referenceBits));
    std::vector<std::string> pdus;
    for (size_t a = 0, b; a < out.size(); a = b + 1) {
      b = out.find('\n', a);
      // Takes a last line without a line end as well; a then passes the end and stops the loop.
      if (b == std::string::npos) b = out.size();
      pdus.push_back(out.substr(a, b - a));
    }
    // Must stop the test here, since the checks after the loop use the first two references.
    ASSERT_EQ(pdus.size(), 2u) << out;
    std::string joined;
    std::vector<int> references, numbers;
    for (const std::string& p : pdus) {
      size_t mark = l.rec.Mark();
      ASSERT_EQ(net_.Control("100", "deliver " + p), "OK");
      ASSERT_TRUE(Until([&] { return l.rec.Has("OnNewSMS(1)", mark); }));
      // Each part is listed before the next one is delivered, so the count reported is 1 both
      // times.
      ASSERT_EQ(l.modem->ListUnreadSMS(), 0);
      ASSERT_TRUE(Until([&] { return l.rec.Has("OnSMSInfo(1)", mark); }));
      SmsRecvInfo r = l.rec.Received().back();
      EXPECT_STREQ(r.origin, "+5511988887777");
      EXPECT_EQ(r.coding, c.coding);
      EXPECT_EQ(r.partCount, 2);
      EXPECT_TRUE(r.headerPresent);
      // Uses the reported length, not the NUL, so a wrong length shows up as well.
      joined += std::string(r.text, r.length);
      references.push_back(r.reference);
      numbers.push_back(r.partNumber);
      ASSERT_TRUE(Until([&] { return l.modem->SmsReadState() == srIdle; }));
    }
    EXPECT_EQ(joined, c.text);
    // The parts of one message share a reference, which is how a receiver knows that they belong
    // together.
    EXPECT_EQ(references[0], references[1]);
    EXPECT_EQ(numbers, (std::vector<int>{1, 2}));
  }
}
