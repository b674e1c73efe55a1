// A GSM channel on its device with an emulated module in process, on the
// test clock: the modem's start, the LED and the status by modem state, the
// watchdog, a SIM that fails, and a line longer than an event holds, all
// through the device's event path.
#include <gtest/gtest.h>
#include <string.h>

#include <algorithm>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include "GsmPeers.h"
#include "ModemFixture.h"
#include "ZGsmDevice.h"
#include "ZMonitor.h"
#include "ZProtocolDefs.h"
#include "q9rcodes.h"

namespace {

using gsm_test::Clock;

// A USB GSM device of one modem whose board is a module: its text goes to
// the module, its control messages are kept with the time they were
// sent, and its events are kept.
class ModuleDevice : public ZGsmUSBHvxDevice {
 public:
  struct Sent {
    uint8_t sub;
    unsigned at;
  };
  struct Seen {
    int code, addInfo;
    std::string text;
  };

  explicit ModuleDevice(ZEmuGsmModule* module) : mModule(module) {
    mChannelCount = mLineChannels = 1;
    InitializeChannels();
    InitializeCallbacks();
  }
  ~ModuleDevice() override { ReleaseObjects(); }

  int SendRawCommand(unsigned char, const void* data, unsigned char size) override {
    const uint8_t* m = static_cast<const uint8_t*>(data);
    if (m[0] == ZGsmChannel::kMsgText && size >= 3) {
      mModule->Write(reinterpret_cast<const char*>(m + 3), m[2]);
    } else if (m[0] == ZGsmChannel::kMsgControl && size == 3) {
      std::lock_guard<std::mutex> l(mMutex);
      mControls.push_back(Sent{m[2], Clock().load()});
    }
    return 0;
  }
  void PutEvent(int, Q9R_EVENT* e) override {
    {
      std::lock_guard<std::mutex> l(mMutex);
      mEvents.push_back(Seen{e->Code, e->AddInfo,
                             e->Params && e->ParamSize > 0 ? std::string(static_cast<const char*>(e->Params)) : ""});
    }
    DeleteEvent(e);
  }

  // The module's output as one 189 block each (the device's event path).
  void Deliver(const std::string& text) {
    for (size_t at = 0; at < text.size(); at += 400) {
      const size_t n = std::min<size_t>(400, text.size() - at);
      std::vector<uint8_t> m{189, 0, static_cast<uint8_t>(n >> 8), static_cast<uint8_t>(n)};
      m.insert(m.end(), text.begin() + static_cast<long>(at), text.begin() + static_cast<long>(at + n));
      ProcessEvent(0, m.data(), zdmDispatch, static_cast<int>(m.size()));
    }
  }
  std::vector<Sent> Controls() {
    std::lock_guard<std::mutex> l(mMutex);
    return mControls;
  }
  std::vector<Seen> Events() {
    std::lock_guard<std::mutex> l(mMutex);
    return mEvents;
  }
  ZGsmChannel* Channel() { return GsmChannel(0); }

 private:
  ZEmuGsmModule* mModule;
  std::mutex mMutex;
  std::vector<Sent> mControls;
  std::vector<Seen> mEvents;
};

class GsmChannelClock : public gsm_test::ModemTest {
 protected:
  void SetUp() override {
    ModemTest::SetUp();
    if (!ProtocolDefsManager) ProtocolDefsManager = new ZProtocolDefsManager();
    if (!Monitor) Monitor = new ZMonitor();
    module_ = net_.AddModule("+5511990000900");
    device_.reset(new ModuleDevice(module_));
  }
  void TearDown() override {
    device_.reset();
    ModemTest::TearDown();
  }
  ZGsmChannel& Channel() { return *device_->Channel(); }
  Q9R_CHANNEL_STATUS Status() {
    Q9R_CHANNEL_STATUS s;
    memset(&s, 0, sizeof s);
    Channel().GetStatus(&s);
    return s;
  }
  // Module output through the device, the channel's tick and the network;
  // the clock stepped until pred holds (at most maxMs).
  bool Run(const std::function<bool()>& pred, unsigned maxMs, unsigned step = 50) {
    for (unsigned t = 0;; t += step) {
      const std::string out = module_->Read();
      if (!out.empty()) device_->Deliver(out);
      Channel().TickTimer();
      net_.Tick(Clock().load());
      if (pred()) return true;
      if (t >= maxMs) return false;
      Clock() += step;
      SettleTimers();
    }
  }
  bool Ready() {
    return Run([&] { return Channel().GetModem()->State() == msReady && Channel().IsActive(); }, 60000);
  }
  // The LED messages (2 off, 3 on) from index `from` of the controls on.
  std::string Leds(size_t from) {
    std::string out;
    const std::vector<ModuleDevice::Sent> c = device_->Controls();
    for (size_t i = from; i < c.size(); ++i)
      if (c[i].sub == ZGsmChannel::kCtlLedOff || c[i].sub == ZGsmChannel::kCtlLedOn)
        out += c[i].sub == ZGsmChannel::kCtlLedOn ? '+' : '-';
    return out;
  }
  int EventsWith(int code, int addInfo, size_t from) {
    const std::vector<ModuleDevice::Seen> e = device_->Events();
    int n = 0;
    for (size_t i = from; i < e.size(); ++i) n += e[i].code == code && e[i].addInfo == addInfo;
    return n;
  }

  ZEmuGsmModule* module_ = nullptr;
  std::unique_ptr<ModuleDevice> device_;
};

TEST_F(GsmChannelClock, LedAndStatusFollowTheModem) {
  Channel().StartUp();
  // Before the modem's start: not ready, the LED on; while it starts, the
  // LED blinks every 250 ms.
  ASSERT_TRUE(Run([&] { return Leds(0).size() >= 4; }, 2000));
  EXPECT_EQ(Status().AddInfo, zgsmNotReady);
  EXPECT_EQ(Leds(0).substr(0, 4), "++++");
  ASSERT_TRUE(Run([&] { return Channel().GetModem()->State() != msNotReady; }, 20000));
  const size_t starting = device_->Controls().size();
  ASSERT_TRUE(Ready());
  EXPECT_NE(Leds(starting).find("+-+"), std::string::npos) << Leds(starting);
  ASSERT_TRUE(Run([&] { return Status().AddInfo == zgsmIdle; }, 5000));
  size_t mark = device_->Controls().size();
  ASSERT_TRUE(Run([&] { return Leds(mark).size() >= 3; }, 2000));
  EXPECT_EQ(Leds(mark).substr(0, 3), "+++");
  // A call in progress: the LED blinks.
  ZEmuGsmModule* caller = net_.AddModule("+5511990000901");
  caller->Write("AT+CLIR=0;D+5511990000900;\r", 27);
  ASSERT_TRUE(Run([&] { return Status().AddInfo == zgsmCallInProgress; }, 5000));
  mark = device_->Controls().size();
  ASSERT_TRUE(Run([&] { return Leds(mark).size() >= 4; }, 2000));
  EXPECT_TRUE(Leds(mark) == "+-+-" || Leds(mark) == "-+-+") << Leds(mark);
  caller->Write("ATH\r", 4);
  ASSERT_TRUE(Run([&] { return Status().AddInfo == zgsmIdle; }, 5000));
  // Registration lost: a network error, the LED off.
  ASSERT_EQ(net_.Control("+5511990000900", "creg 0 1"), "OK");
  ASSERT_TRUE(Run([&] { return Status().AddInfo == zgsmNetworkError; }, 5000));
  mark = device_->Controls().size();
  ASSERT_TRUE(Run([&] { return Leds(mark).size() >= 2; }, 2000));
  EXPECT_EQ(Leds(mark).substr(0, 2), "--");
  ASSERT_EQ(net_.Control("+5511990000900", "creg 1 1"), "OK");
  EXPECT_TRUE(Run([&] { return Status().AddInfo == zgsmIdle; }, 5000));
}

TEST_F(GsmChannelClock, WatchdogRestartsASilentModem) {
  Channel().StartUp();
  ASSERT_TRUE(Ready());
  // Let the start settle: the last line arrives before the module falls
  // silent.
  Run([] { return false; }, 2000);
  ASSERT_EQ(net_.Control("+5511990000900", "silence on"), "OK");
  const unsigned silent = Clock().load();
  const size_t mark = device_->Controls().size();
  auto sent = [&](uint8_t sub) {
    const std::vector<ModuleDevice::Sent> c = device_->Controls();
    for (size_t i = mark; i < c.size(); ++i)
      if (c[i].sub == sub) return static_cast<long>(c[i].at);
    return -1L;
  };
  ASSERT_TRUE(Run([&] { return sent(ZGsmChannel::kCtlShutdown) >= 0; }, 310000, 500));
  const long reset = sent(ZGsmChannel::kCtlShutdown);
  EXPECT_GE(reset, static_cast<long>(silent) + 300000 - 2500);
  EXPECT_LE(reset, static_cast<long>(silent) + 300000 + 1000);
  // Off, then on again 9000 ms later (the reset's delay, then the start
  // message's).
  ASSERT_EQ(net_.Control("+5511990000900", "silence off"), "OK");
  ASSERT_TRUE(Run([&] { return sent(ZGsmChannel::kCtlStart) >= 0; }, 12000, 100));
  EXPECT_NEAR(sent(ZGsmChannel::kCtlStart) - reset, 9000, 200);
}

TEST_F(GsmChannelClock, FailedSimFailsTheChannelAndResetsTheModem) {
  Channel().StartUp();
  ASSERT_TRUE(Ready());
  const size_t events = device_->Events().size();
  const size_t controls = device_->Controls().size();
  // The SIM fails; the next registration loss makes the modem ask for it.
  ASSERT_EQ(net_.Control("+5511990000900", "sim failure"), "OK");
  ASSERT_EQ(net_.Control("+5511990000900", "creg 0 1"), "OK");
  ASSERT_TRUE(Run([&] { return EventsWith(EV_CHANNEL_FAIL, 13, events) > 0; }, 5000));
  EXPECT_EQ(Status().AddInfo, zgsmSIMCardError);
  ASSERT_TRUE(Run(
      [&] {
        const std::vector<ModuleDevice::Sent> c = device_->Controls();
        return std::any_of(c.begin() + static_cast<long>(controls), c.end(),
                           [](const ModuleDevice::Sent& s) { return s.sub == ZGsmChannel::kCtlShutdown; });
      },
      1000));
}

TEST_F(GsmChannelClock, LongLineIsCutToTheEventText) {
  Channel().StartUp();
  ASSERT_TRUE(Ready());
  const size_t events = device_->Events().size();
  device_->Deliver("\r\n" + std::string(1500, 'x') + "\r\n");
  const std::vector<ModuleDevice::Seen> e = device_->Events();
  std::vector<std::string> lines;
  for (size_t i = events; i < e.size(); ++i)
    if (e[i].code == EV_RECV_FROM_MODEM) lines.push_back(e[i].text);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0], std::string(1022, 'x'));
}

// Messages through the channel's commands: a long 7-bit text with escapes
// goes in parts of at most 152 septets; a text one of whose parts cannot be
// built sends nothing and uses up no reference.
TEST_F(GsmChannelClock, LongMessagesGoWholeOrNotAtAll) {
  Channel().StartUp();
  ASSERT_TRUE(Ready());
  const std::string self = "+5511990000900", far = "+5511990000901";
  net_.AddModule(far);
  // A reference file the channel can keep.
  const std::string refs = ZGsmChannel::RefNumberPath();
  std::filesystem::create_directories(refs.substr(0, refs.rfind('/')));
  const std::string to = "sms_to=\"" + far + "\"";
  auto send = [&](const std::string& text, const std::string& params) {
    Q9R_COMMAND prepare = {0, CM_PREPARE_SMS, const_cast<char*>(text.c_str())};
    EXPECT_EQ(ZGsmChannel::CmdPrepareSMS(&Channel(), &prepare, nullptr), 0);
    Q9R_COMMAND c = {0, CM_SEND_SMS, const_cast<char*>(params.c_str())};
    return ZGsmChannel::CmdSendSMS(&Channel(), &c, nullptr);
  };
  auto submits = [&] {
    std::vector<std::string> out;
    const std::string all = net_.Control(self, "submits");
    for (size_t a = 0, b; (b = all.find('\n', a)) != std::string::npos; a = b + 1) out.push_back(all.substr(a, b - a));
    return out;
  };
  // gammu's fields of a SUBMIT: Number|Text|Coding|Class|ID8bit|PartNumber|AllParts.
  auto fields = [](const std::string& pdu) {
    std::vector<std::string> f;
    const std::string g = gsm_test::Gammu(pdu, gsm_test::ScratchDir());
    for (size_t a = 0, b = 0; b != std::string::npos; a = b + 1) f.push_back(g.substr(a, (b = g.find('|', a)) - a));
    return f;
  };
  auto sent = [&](size_t events) { return Run([&] { return EventsWith(EV_SMS_SEND_RESULT, 0, events) == 1; }, 10000); };

  // 194 characters, 16 of them escaped: 210 septets in two parts.
  std::string text(194, 'a');
  for (int i = 0; i < 194; ++i) text[i] = static_cast<char>('a' + i % 26);
  for (int i = 0; i < 16; ++i) text[10 + 11 * i] = "^{}[]~\\"[i % 7];
  size_t events = device_->Events().size();
  ASSERT_EQ(send(text, to), 0);
  ASSERT_TRUE(sent(events));
  std::vector<std::string> pdus = submits();
  ASSERT_EQ(pdus.size(), 2u);
  std::string joined;
  std::vector<std::string> first;
  for (int i = 0; i < 2; ++i) {
    const std::vector<std::string> f = fields(pdus[i]);
    ASSERT_EQ(f.size(), 7u);
    EXPECT_EQ(f[0], far);
    EXPECT_LE(ZPDUConverter::SeptetCount(reinterpret_cast<const uint8_t*>(f[1].data()), static_cast<int>(f[1].size())),
              152);
    EXPECT_EQ(f[5], std::to_string(i + 1));
    EXPECT_EQ(f[6], "2");
    if (i == 0) first = f;
    EXPECT_EQ(f[4], first[4]);
    joined += f[1];
  }
  EXPECT_EQ(joined, text);

  // UCS2 of 135 characters whose third part is not hexadecimal: refused,
  // nothing sent.
  const size_t before = net_.Control(self, "submits").size();
  events = device_->Events().size();
  std::string ucs2;
  for (int i = 0; i < 134; ++i) ucs2 += "0041";
  EXPECT_EQ(send(ucs2 + "00G1", to + " sms_coding=\"ucs2\""), zsFail);
  Run([] { return false; }, 3000);
  EXPECT_EQ(net_.Control(self, "submits").size(), before);
  EXPECT_EQ(EventsWith(EV_SMS_SEND_RESULT, 0, events), 0);
  EXPECT_EQ(Channel().GetModem()->SmsWriteState(), swIdle);
  // The next long message takes the reference after the first one's.
  events = device_->Events().size();
  ASSERT_EQ(send(std::string(200, 'r'), to), 0);
  ASSERT_TRUE(sent(events));
  pdus = submits();
  ASSERT_EQ(pdus.size(), 4u);
  EXPECT_EQ(fields(pdus[2])[4], std::to_string(atoi(first[4].c_str()) + 1));
}

// EV_SMS_DATA carries the whole text the modem delivered: an 8-bit
// message's hexadecimal body, UCS2 left undecoded, a cell broadcast.
TEST_F(GsmChannelClock, ReceivedTextsArriveWhole) {
  Channel().StartUp();
  ASSERT_TRUE(Ready());
  const std::string self = "+5511990000900";
  Channel().GetModem()->SetDecodeReceivedSMS(false);
  struct Case {
    const char* what;
    std::string control, text;
  } cases[] = {
      {"8-bit", "deliver 00040C915511888877770004622161010000000A00112233445566778899", "00112233445566778899"},
      {"ucs2", "deliver 00040C91551188887777000862216101000000060041004200E9", "0041004200E9"},
      {"broadcast", "cbm Aviso: chuva forte", "Aviso: chuva forte"},
  };
  for (const Case& c : cases) {
    const size_t events = device_->Events().size();
    ASSERT_EQ(net_.Control(self, c.control), "OK") << c.what;
    if (c.control[0] == 'd') {
      ASSERT_TRUE(Run([&] { return EventsWith(EV_NEW_SMS, 1, events) == 1; }, 5000)) << c.what;
      Q9R_COMMAND get = {0, CM_GET_SMS, nullptr};
      ASSERT_EQ(ZGsmChannel::CmdGetSMS(&Channel(), &get, nullptr), 0) << c.what;
    }
    std::string data = "<none>";
    ASSERT_TRUE(Run(
        [&] {
          const std::vector<ModuleDevice::Seen> e = device_->Events();
          for (size_t i = events; i < e.size(); ++i)
            if (e[i].code == EV_SMS_DATA) data = e[i].text;
          return data != "<none>";
        },
        10000))
        << c.what;
    EXPECT_EQ(data, c.text) << c.what;
    ASSERT_TRUE(Run([&] { return Channel().GetModem()->SmsReadState() == srIdle; }, 5000));
  }
}

}  // namespace
