// GSM devices and channels without a board: the USB audio exchange against
// a scripted transport, the CT-bus status and preset of the PCI board, raw
// commands, channel event texts, statistics by cause and the reference
// numbers of the shared file.
#include <gtest/gtest.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "GsmPeers.h"
#include "Q9RGlobals.h"
#include "ZException.h"
#include "ZGsmDevice.h"
#include "ZMonitor.h"
#include "ZProtocolDefs.h"

namespace {

void Globals() {
  if (!ProtocolDefsManager) ProtocolDefsManager = new ZProtocolDefsManager();
  if (!Monitor) Monitor = new ZMonitor();
}

// A USB GSM device with one channel's audio block of 32 bytes.
class AudioDevice : public ZGsmUSBHvxDevice {
 public:
  explicit AudioDevice(int block) {
    mChannelCount = mLineChannels = 1;
    mAudioBufferSize = block;
    mAudioChannelCount = 1;
    mAudioBlockSize = block;
    mAudioBlock.reset(new uint8_t[block]());
  }
  void SetHoldOff(int n) { mUnderrunHoldOff.store(n); }
};

// Answers the request with a scripted answer; records the writes.
class Script : public ZGsmUSBDevice::Transport {
 public:
  std::vector<uint8_t> answer;
  int readResult = -2;  // -2: the answer's size
  std::vector<std::vector<uint8_t>> writes;
  int Write(const void* data, int bytes) override {
    const uint8_t* p = static_cast<const uint8_t*>(data);
    writes.emplace_back(p, p + bytes);
    return bytes;
  }
  int Read(void* data, int bytes) override {
    const int n = readResult != -2 ? readResult : static_cast<int>(answer.size());
    if (n > 0) memcpy(data, answer.data(), static_cast<size_t>(std::min(n, bytes)));
    return n;
  }
};

std::vector<uint8_t> Frame(uint32_t head, int audio) {
  std::vector<uint8_t> f(8 + audio, 0);
  for (int i = 0; i < 4; ++i) f[i] = static_cast<uint8_t>(head >> (8 * i));
  for (int i = 0; i < audio; ++i) f[8 + i] = static_cast<uint8_t>(i);
  return f;
}

TEST(GsmUsbAudio, ExchangeCases) {
  Globals();
  struct Case {
    const char* what;
    std::vector<uint8_t> answer;
    int readResult;
    int replyLength;  // -1: no reply written
    bool holdOffDecreased;
  } cases[] = {
      {"8 bytes, length 0", Frame(0, 0), -2, -1, true},
      {"80 bytes in blocks of 32", Frame(80, 80), -2, 64, true},
      {"less than a block", Frame(20, 20), -2, 0, true},
      {"non-zero high half", Frame(0x10050, 80), -2, -1, false},
      {"length other than bytes - 8", Frame(96, 80), -2, -1, true},
      {"short read", Frame(0, 0), 5, -1, true},
  };
  for (const Case& c : cases) {
    AudioDevice d(32);
    d.SetHoldOff(3);
    Script s;
    s.answer = c.answer;
    s.readResult = c.readResult;
    d.ExchangeAudio(s);
    ASSERT_GE(s.writes.size(), 1u) << c.what;
    EXPECT_EQ(s.writes[0], Frame(0x10000, 0)) << c.what << ": the request";
    if (c.replyLength < 0) {
      EXPECT_EQ(s.writes.size(), 1u) << c.what;
    } else {
      ASSERT_EQ(s.writes.size(), 2u) << c.what;
      const std::vector<uint8_t>& r = s.writes[1];
      ASSERT_EQ(r.size(), 8u + c.replyLength) << c.what;
      const uint32_t head = r[0] | r[1] << 8 | r[2] << 16 | static_cast<uint32_t>(r[3]) << 24;
      EXPECT_EQ(head, 0x20000u | static_cast<uint32_t>(c.replyLength)) << c.what;
      // Without an audio manager the blocks go back as they came.
      for (int i = 0; i < c.replyLength; ++i) EXPECT_EQ(r[8 + i], i) << c.what;
    }
    EXPECT_EQ(d.GetUnderrunHoldOff(), c.holdOffDecreased ? 2 : 3) << c.what;
  }
}

class PciDevice : public ZGsmDevice {
 public:
  // voip: the VoIP positions behind the four modems (8 on type 11).
  explicit PciDevice(int voip = 0) {
    SetChannels(4, voip, 4);
    InitializeChannels();
  }
  int Queued(unsigned char dsp, const void* data, unsigned char size) { return SendRawCommand(dsp, data, size); }
};

TEST(GsmPciDevice, PresetStatusAndRawCommands) {
  Globals();
  PciDevice d;
  const int preset[14] = {1, 0, 2, 0, 0, 0, 0, 0, 0, 1, 2, 2, 2, 2};
  for (int i = 0; i < 14; ++i) EXPECT_EQ(d.H100().GetConfig(i), preset[i]) << i;
  // Status 4 on a slave: 0x20, 1, and both clock bits.
  d.H100().SetRole(0);
  uint8_t m[2] = {214, 4};
  ZGsmDevice::CtBusStatus(&d, m, nullptr);
  Q9R_H100_STATUS st;
  d.H100().GetH100Status(&st);
  EXPECT_EQ(st.Value[1], 1);  // first byte bit 5
  EXPECT_EQ(st.Value[2], 0);  // first byte bit 4
  EXPECT_EQ(st.Value[8], 1);  // second byte, low three bits
  EXPECT_EQ(st.Value[9], 3);  // third byte
  m[1] = 1;
  ZGsmDevice::CtBusStatus(&d, m, nullptr);
  d.H100().GetH100Status(&st);
  EXPECT_EQ(st.Value[1], 0);
  EXPECT_EQ(st.Value[2], 1);  // a clock while slave
  EXPECT_EQ(st.Value[9], 2);
  // The H.100 set-up message is refused before the interface.
  const uint8_t setup[3] = {80, 0, 0};
  EXPECT_EQ(d.Queued(0, setup, 3), 1);
  // Channels outside the device.
  bool refused = false;
  try {
    d.GetChannel(4);
  } catch (ZException* e) {
    refused = strcmp(e->GetMessage(), "Canal inv\341lido") == 0;
    delete e;
  }
  EXPECT_TRUE(refused);
  EXPECT_EQ(d.GsmChannel(3)->GetSimHolders(), 1);
  d.ReleaseObjects();
}

// The VoIP positions: VoIP channels, inactive ones with VoIP off (global
// parameter 5).
TEST(GsmPciDevice, VoIPPositions) {
  Globals();
  for (const bool off : {false, true}) {
    Q9R::SetGlobalParam(zgpNoVoIP, off ? 1 : 0);
    PciDevice d(8);
    for (int i = 0; i < 12; ++i) {
      EXPECT_EQ(d.GetChannel(i)->GetSignaling(), i < 4 ? zsigGSM : off ? zsigInactive : zsigSIP) << i << " " << off;
      EXPECT_EQ(d.GetChannel(i)->IsVoIP(), i >= 4) << i << " " << off;
    }
    d.ReleaseObjects();
  }
  Q9R::SetGlobalParam(zgpNoVoIP, 0);
}

TEST(GsmChannelTexts, SmsInfoFragments) {
  SmsRecvInfo s;
  s.Reset();
  s.kind = 1;
  strcpy(s.origin, "+5511");
  strcpy(s.timeStamp, "26/12/16,10:00:00+00");
  s.length = 13;
  s.coding = 0;
  EXPECT_EQ(ZGsmChannel::SmsInfoText(s),
            "sms_type=\"message\" sms_from=\"+5511\" sms_date=\"26/12/16,10:00:00+00\" sms_size=\"13\" "
            "sms_coding=\"iso88591\"");
  s.headerPresent = s.classPresent = true;
  s.partCount = 2;
  s.partNumber = 1;
  s.reference = 7;
  s.coding = 8;
  EXPECT_EQ(ZGsmChannel::SmsInfoText(s),
            "sms_type=\"message\" sms_from=\"+5511\" sms_date=\"26/12/16,10:00:00+00\" sms_size=\"13\" "
            "sms_coding=\"user\" sms_data_header=\"TRUE\" sms_concat=\"TRUE\" sms_concat_ref=\"7\" "
            "sms_concat_part_id=\"1\" sms_concat_parts=\"2\" sms_alert=\"TRUE\"");
  s.kind = 3;
  s.coding = 16;
  s.serial = 1;
  s.messageId = 50;
  s.page = 1;
  s.pageCount = 1;
  EXPECT_EQ(ZGsmChannel::SmsInfoText(s),
            "sms_type=\"broadcast\" sms_serial=\"1\" sms_id=\"50\" sms_page=\"1\" sms_page_count=\"1\" "
            "sms_size=\"13\" sms_coding=\"ucs2\"");
}

TEST(GsmChannelTexts, StatisticsByCause) {
  const int table[][2] = {{0, -1}, {16, -1}, {17, 6}, {18, 7}, {19, 7}, {21, 8}, {29, 8}, {22, 9}, {1, 10},
                          {28, 10}, {27, 11}, {34, 12}, {42, 12}, {3, 13}, {38, 13}, {41, 13}, {127, 14}};
  for (const auto& t : table) EXPECT_EQ(ZGsmChannel::StatOfCause(t[0]), t[1]) << t[0];
}

TEST(GsmReference, NumbersRunToTwoHundredFiftySixThenOne) {
  const std::string path = gsm_test::ScratchDir() + "zgsmrefnumber.dat";
  unlink(path.c_str());
  EXPECT_EQ(ZGsmChannel::NextRefNumber(path), 1);
  for (int n = 2; n <= 256; ++n) ASSERT_EQ(ZGsmChannel::NextRefNumber(path), n);
  EXPECT_EQ(ZGsmChannel::NextRefNumber(path), 1);
  EXPECT_EQ(ZGsmChannel::NextRefNumber(path), 2);
  // An unreadable number starts again at 1.
  FILE* f = fopen(path.c_str(), "w");
  fputs("garbage\n", f);
  fclose(f);
  EXPECT_EQ(ZGsmChannel::NextRefNumber(path), 1);
  EXPECT_EQ(ZGsmChannel::NextRefNumber(path), 2);
  // A file that cannot be made: 1 every time.
  const std::string none = gsm_test::ScratchDir() + "no/such/dir/zgsmrefnumber.dat";
  EXPECT_EQ(ZGsmChannel::NextRefNumber(none), 1);
  EXPECT_EQ(ZGsmChannel::NextRefNumber(none), 1);
}

}  // namespace
