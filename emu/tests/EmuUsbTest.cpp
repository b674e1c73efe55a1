// The emulated USB boards in process: configuration, bus presence and
// re-enumeration, the stale connections of a board that re-enumerated,
// and the control lines.
#include <errno.h>
#include <gtest/gtest.h>

#include <thread>

#include "ZEmuConfig.h"
#include "ZEmuGsm.h"
#include "ZEmuGsmBoard.h"
#include "ZEmuUsb.h"
#include "ZEmuUsbWire.h"

namespace {

using namespace zemu;

// Drives UsbCore without a socket: Call encodes a request, passes it to Handle with a Link and
// splits the reply into a 32-bit result and the data after it. The Link stands for one client
// connection and carries its state between calls, so a board is opened, configured and claimed, in
// that order, before bulk transfers. Output is fetched in two steps, a request frame written to
// endpoint 0x01 and then a read from 0x82. The tests cover configuration, re-enumeration, command
// frames, a GSM call and the text commands.
struct Answer {
  int32_t result;
  std::vector<uint8_t> data;
};

// Takes up to five arguments and drops further ones without a word; places not given keep the
// request's defaults. The reply must hold at least the four result bytes, since they are read with
// no length check.
Answer Call(UsbCore& core, UsbCore::Link* link, uint32_t op, std::vector<uint32_t> args = {},
            std::vector<uint8_t> data = {}) {
  usbwire::Request r;
  r.op = op;
  for (size_t i = 0; i < args.size() && i < 5; ++i) r.args[i] = args[i];
  r.data = data;
  std::vector<uint8_t> msg = usbwire::EncodeRequest(r);
  std::vector<uint8_t> reply = core.Handle(link, msg.data(), msg.size());
  Answer a{static_cast<int32_t>(usbwire::Get32(reply.data())), {reply.begin() + 4, reply.end()}};
  return a;
}

// Listing works on a fresh Link that has opened nothing. The result is the number of records, and
// a negative one gives an empty list because the loop does not run.
std::vector<usbwire::Record> List(UsbCore& core) {
  UsbCore::Link link;
  Answer a = Call(core, &link, usbwire::kList);
  std::vector<usbwire::Record> out;
  for (int i = 0; i < a.result; ++i) out.push_back(usbwire::GetRecord(&a.data[usbwire::kRecordSize * i]));
  return out;
}

TEST(EmuUsbTest, Configuration) {
  Config c;
  std::string error;
  ASSERT_TRUE(ParseConfig("[usb]\nserial = 7\nprogram = application\nbcd = 2\nid = x y\n[usb]\nbus = 3\n", &c, &error))
      << error;
  ASSERT_EQ(2u, c.usb.size());
  EXPECT_EQ(7, c.usb[0].serial);
  EXPECT_TRUE(c.usb[0].application);
  EXPECT_EQ(2, c.usb[0].bcd);
  EXPECT_EQ("x y", c.usb[0].id);
  EXPECT_EQ(3u, c.usb[1].bus);
  // The second section sets only its bus, so 14 is the default type.
  EXPECT_EQ(14, c.usb[1].type);
  // Each text breaks one rule: an unknown program name, bus zero, a serial out of range, a key of
  // [board] sections, nine channels.
  const char* bad[] = {"[usb]\nprogram = rom\n", "[usb]\nbus = 0\n", "[usb]\nserial = 70000\n",
                       "[usb]\nnode = zpci9030 0\n", "[usb]\nchannels = 1 2 3 4 5 6 7 8 9\n"};
  for (const char* text : bad) EXPECT_FALSE(ParseConfig(text, &c, &error)) << text;
}

TEST(EmuUsbTest, ReenumerationMakesOldConnectionsStale) {
  UsbBoardConfig b;
  b.application = true;
  UsbCore core({b});
  auto devices = List(core);
  ASSERT_EQ(1u, devices.size());
  EXPECT_EQ(0x216E, devices[0].vendor);
  UsbCore::Link link;
  ASSERT_EQ(0, Call(core, &link, usbwire::kOpen, {devices[0].id}).result);
  EXPECT_EQ(-EINVAL, Call(core, &link, usbwire::kClaim, {0}).result);  // configuration 1 first
  ASSERT_EQ(0, Call(core, &link, usbwire::kSetConfiguration, {1}).result);
  ASSERT_EQ(0, Call(core, &link, usbwire::kClaim, {0}).result);
  // Identification bytes and ping.
  Answer id = Call(core, &link, usbwire::kControl, {0xC0, 0x32, 0, 0, 128});
  // The arguments are request type, request, value, index and length. In USB terms 0xC0 is a
  // vendor request from device to host, so the 128 bytes asked for come back as data.
  EXPECT_EQ(128, id.result);
  EXPECT_EQ(14, id.data[2]);
  EXPECT_EQ('P', Call(core, &link, usbwire::kControl, {0xC0, 0x33, 0, 0, 1}).data.at(0));
  // A bus reset: gone at once, back under a new id with the program kept.
  EXPECT_EQ(0, Call(core, &link, usbwire::kReset).result);
  EXPECT_TRUE(List(core).empty());
  EXPECT_EQ(-ENODEV, Call(core, &link, usbwire::kBulkRead, {0x82, 0, 0, 0, 512}).result);
  // The extra 50 ms give the board slack to be back on the bus before it is listed.
  std::this_thread::sleep_for(std::chrono::milliseconds(kReenumerateMs + 50));
  devices = List(core);
  ASSERT_EQ(1u, devices.size());
  EXPECT_NE(link.id, devices[0].id);
  // The link still holds the old id, so it stays dead although the board is back. A client has to
  // list again and open the new id.
  EXPECT_EQ(-ENODEV, Call(core, &link, usbwire::kSetConfiguration, {1}).result);
  EXPECT_EQ(0u, core.Command("state usb0").find("ok application"));
}

TEST(EmuUsbTest, EventRequestAndCommandFrame) {
  UsbBoardConfig b;
  b.application = true;
  UsbCore core({b});
  UsbCore::Link link;
  Call(core, &link, usbwire::kOpen, {List(core).at(0).id});
  Call(core, &link, usbwire::kSetConfiguration, {1});
  Call(core, &link, usbwire::kClaim, {0});
  // The name request, then an event request that carries the answer.
  Call(core, &link, usbwire::kBulkWrite, {0x01}, BuildFrame(4, {0x23}));
  // Frame type 3 asks for pending output; the read below then collects it.
  Call(core, &link, usbwire::kBulkWrite, {0x01}, BuildFrame(3, {}));
  // The first argument is the endpoint and the fifth the most bytes wanted, the same places
  // usb_bulk_read in the stub fills.
  Answer a = Call(core, &link, usbwire::kBulkRead, {0x82, 0, 0, 0, 512});
  ASSERT_GE(a.result, 8);
  EXPECT_EQ(2, a.data[2]);  // commands wanted, no error flags
  // Eight header bytes, 0xC0, the text and one closing byte: with the 13 characters expected here
  // the text fills offsets 9 to 21 and the result is 23.
  const std::string text(a.data.begin() + 9, a.data.begin() + a.result - 1);
  EXPECT_EQ(0xC0, a.data[8]);
  EXPECT_EQ("zgsmusb 2.1.0", text);
  // The check word at offset 4 is worked out from the start of the frame and the payload length,
  // 23 - 8 = 15.
  EXPECT_EQ(FrameCheck(a.data.data(), a.result - 8), usbwire::Get32(&a.data[4]));
  // A command frame with a wrong check word is reported with the next reply.
  std::vector<uint8_t> bad = BuildFrame(4, {0x17, 0x01});
  // Byte 4 belongs to the check word, so header and payload stay intact and only the check can
  // fail.
  bad[4] ^= 1;
  Call(core, &link, usbwire::kBulkWrite, {0x01}, bad);
  Call(core, &link, usbwire::kBulkWrite, {0x01}, BuildFrame(3, {}));
  a = Call(core, &link, usbwire::kBulkRead, {0x82, 0, 0, 0, 512});
  // The 2 of a normal reply plus bit 0x20, which reports the bad frame.
  EXPECT_EQ(0x22, a.data.at(2));
  // Nothing more to read.
  EXPECT_EQ(-ETIMEDOUT, Call(core, &link, usbwire::kBulkRead, {0x82, 0, 0, 0, 512}).result);
}

// A USB GSM board's modem: its text and power messages, its output as 189
// blocks, a call's audio both ways in whole blocks, the audio faults.
TEST(EmuUsbTest, GsmModemTextAndCallAudio) {
  UsbBoardConfig b;
  b.application = true;
  b.type = 15;
  UsbCore core({b});
  ZEmuGsmNetwork net;
  GsmSim sim;
  sim.board = "usb0";
  sim.number = "+551100";
  // The SIM is tied to the board by the name usb0 and gives it the number that the far module
  // dials below.
  core.SetGsm(&net, {sim});
  ZEmuGsmModule* far = net.AddModule("+551199");
  UsbCore::Link link;
  Call(core, &link, usbwire::kOpen, {List(core).at(0).id});
  Call(core, &link, usbwire::kSetConfiguration, {1});
  Call(core, &link, usbwire::kClaim, {0});
  // Asks for events and returns the payload without its 8 header bytes; a failed or shorter read
  // gives an empty vector.
  auto poll = [&] {
    Call(core, &link, usbwire::kBulkWrite, {0x01}, BuildFrame(3, {}));
    const Answer a = Call(core, &link, usbwire::kBulkRead, {0x82, 0, 0, 0, 512});
    return a.result >= 8 ? std::vector<uint8_t>(a.data.begin() + 8, a.data.begin() + a.result) : std::vector<uint8_t>();
  };
  // A text message is 0x4D, 0, a one-byte length and the characters, so it holds 255 at most.
  auto text = [](const std::string& t) {
    std::vector<uint8_t> m{0x4D, 0, static_cast<uint8_t>(t.size())};
    m.insert(m.end(), t.begin(), t.end());
    return m;
  };
  // Text before the power is not heard; then a command, split over two
  // messages of one frame, and the answer with its echo.
  Call(core, &link, usbwire::kBulkWrite, {0x01}, BuildFrame(4, text("AT+CGMR\r")));
  // The 0x4E message switches the power on ahead of the text in the same frame. "AT" and "E0\r"
  // come as separate messages, so the modem has to join them into one command.
  std::vector<uint8_t> frame{0x4E, 0, 12};
  for (uint8_t c : text("AT")) frame.push_back(c);
  for (uint8_t c : text("E0\r")) frame.push_back(c);
  Call(core, &link, usbwire::kBulkWrite, {0x01}, BuildFrame(4, frame));
  const std::string answer = "ATE0\r\r\nOK\r\n";
  // The block's length byte is 11: five characters of echo and six of the answer. The exact
  // comparison also shows that the AT+CGMR sent before power left no output.
  std::vector<uint8_t> block{189, 0, 0, static_cast<uint8_t>(answer.size())};
  block.insert(block.end(), answer.begin(), answer.end());
  EXPECT_EQ(poll(), block);
  EXPECT_EQ(core.Command("modem usb0"), "ok power on led off holder 0");
  // No call: the audio answer carries nothing.
  Call(core, &link, usbwire::kBulkWrite, {0x01}, BuildFrame(1, {}));
  // Frame type 1 asks for audio. Without a call only the header comes back, and its first word,
  // the byte count, is zero.
  EXPECT_EQ(Call(core, &link, usbwire::kBulkRead, {0x82, 0, 0, 0, 512}).data, std::vector<uint8_t>(8, 0));
  // A call from the far module, answered.
  far->Write("AT+CLIR=0;D+551100;\r", 20);
  Call(core, &link, usbwire::kBulkWrite, {0x01}, BuildFrame(4, text("ATA\r")));
  // The call's progress texts are drained at both ends and not checked.
  poll();
  far->Read();
  // The far end's audio comes down in whole blocks of 64 bytes; the
  // reply's goes up.
  std::vector<uint8_t> sound(kUsbAudioBytes);
  for (int i = 0; i < kUsbAudioBytes; ++i) sound[static_cast<size_t>(i)] = static_cast<uint8_t>(i);
  far->Uplink(sound.data(), sound.size());
  // 20 ms cover at least two ticks of that clock.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));  // the board's 8 ms audio clock
  Call(core, &link, usbwire::kBulkWrite, {0x01}, BuildFrame(1, {}));
  Answer a = Call(core, &link, usbwire::kBulkRead, {0x82, 0, 0, 0, 512});
  ASSERT_GE(a.result, 8 + kUsbAudioBytes);
  // The first word counts the audio bytes after the header. One block of 64 makes a result of 72,
  // and further blocks are allowed.
  const uint32_t n = usbwire::Get32(&a.data[0]);
  EXPECT_EQ(n % kUsbAudioBytes, 0u);
  EXPECT_EQ(static_cast<int>(n), a.result - 8);
  EXPECT_EQ(std::vector<uint8_t>(a.data.begin() + 8, a.data.begin() + 8 + kUsbAudioBytes), sound);
  std::vector<uint8_t> reply(8 + kUsbAudioBytes, 0);
  usbwire::Put32(&reply[0], 0x20000 | kUsbAudioBytes);
  // Values 100 to 163 do not overlap the 0 to 63 sent the other way, so audio looped back to its
  // sender would not match.
  for (int i = 0; i < kUsbAudioBytes; ++i) reply[static_cast<size_t>(8 + i)] = static_cast<uint8_t>(100 + i);
  Call(core, &link, usbwire::kBulkWrite, {0x01}, reply);
  std::vector<uint8_t> heard(kUsbAudioBytes);
  EXPECT_TRUE(far->Downlink(heard.data(), heard.size()));
  EXPECT_EQ(heard, std::vector<uint8_t>(reply.begin() + 8, reply.end()));
  // The faults of the next answers.
  struct {
    const char* fault;
    // What the faulty header must show: high, a nonzero upper half of the first word; longer, a
    // length that disagrees with the bytes delivered.
    bool high, longer;
    int size;  // -1: any
  } faults[] = {{"high", true, false, -1}, {"length", false, true, -1}, {"short", false, false, 4}};
  for (const auto& f : faults) {
    // The fault is set for one answer only: the next round's checks would fail if it were still in
    // force.
    ASSERT_EQ(core.Command(std::string("audio_fault usb0 ") + f.fault + " 1"), "ok");
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    Call(core, &link, usbwire::kBulkWrite, {0x01}, BuildFrame(1, {}));
    a = Call(core, &link, usbwire::kBulkRead, {0x82, 0, 0, 0, 512});
    if (f.size >= 0) {
      // Four bytes are less than a header, so there is nothing further to decode.
      EXPECT_EQ(a.result, f.size) << f.fault;
      continue;
    }
    ASSERT_GE(a.result, 8) << f.fault;
    const uint32_t head = usbwire::Get32(&a.data[0]);
    EXPECT_EQ((head >> 16) != 0, f.high) << f.fault;
    EXPECT_EQ(static_cast<int>(head & 0xFFFF) != a.result - 8, f.longer) << f.fault;
  }
}

TEST(EmuUsbTest, ControlLines) {
  // One core serves the whole table, so the order of the lines matters: usb0 starts in its
  // bootloader, as the default configuration has no application, and is absent once unplug has
  // run.
  UsbCore core({UsbBoardConfig()});
  struct {
    const char* line;
    const char* answer;
  } table[] = {
      {"state usb0", "ok bootloader"},  {"state usb1", "error unknown board usb1"},
      {"ping_byte usb0 pp", "error ping_byte takes one character or 0"},
      {"event usb0 C", "error event takes 1 to 100 hex bytes"},
      {"event usb0 ZZ", "error bad hex byte"},  {"jump usb0", "error unknown command jump"},
      {"", "error empty command"},               {"unplug usb0 1", "ok"},
      {"state usb0", "ok absent"},
  };
  // Finding the text at position 0 makes this a prefix match; a line may answer with more.
  for (const auto& t : table) EXPECT_EQ(0u, core.Command(t.line).find(t.answer)) << t.line;
}

}  // namespace
