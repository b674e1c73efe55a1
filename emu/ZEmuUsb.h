// The emulated USB GSM boards: their bus presence and re-enumeration, the
// vendor control requests, the bootloader (version, data blocks, boot)
// and the application firmware's frame exchange. Reached through the
// libusb stand-in (ZEmuUsbWire.h) or in process.
#pragma once

#include <stdint.h>

#include <chrono>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

class ZEmuGsmNetwork;
struct dtmf_rx_state_s;

namespace zemu {

namespace usbwire {
struct Request;
}
class GsmModem;
struct GsmSim;

// One [usb] section of the emulator configuration.
struct UsbBoardConfig {
  uint32_t bus = 1;  // bus location
  uint16_t vendor = 0x216E;
  uint16_t product = 0x6000;
  uint16_t bcd = 0x0001;
  // Identification record (layout 8: at offset 0 of the 128 bytes read).
  uint16_t serial = 1;
  uint8_t year = 0;
  uint8_t type = 14;
  uint8_t subType = 0;
  uint8_t recordVersion = 1;
  uint8_t boardVersion = 1;
  uint8_t channels[8] = {4, 0, 0, 0, 0, 0, 0, 0};
  uint32_t resources = 0;
  bool application = false;  // the application firmware runs at power-up
  std::string id = "zgsmusb 2.1.0";  // identification text (message 0xC0)
};
// Applies one key of a [usb] section; false with *why on a bad one.
bool ApplyUsbSetting(UsbBoardConfig* board, const std::string& key, const std::string& value,
                     std::string* why);

const int kUsbImageBytes = 128;
// The 128 bytes answered to control request 0x32.
std::vector<uint8_t> BuildUsbIdImage(const UsbBoardConfig& board);

// Frames: u16 L, u16 type (or response byte and flags), u32 check word,
// L payload bytes; at most 512 bytes.
const int kFrameHeader = 8;
const int kFrameMax = 512;
// 32-bit sum of the first word and of the L payload bytes.
uint32_t FrameCheck(const uint8_t* frame, int payload);
std::vector<uint8_t> BuildFrame(uint16_t type, const std::vector<uint8_t>& payload);
// Length of the host-to-board GSM firmware message at m (left bytes
// there), 0 when unknown.
int GsmCommandLength(const uint8_t* m, int left);
// Audio bytes of a channel in a block (8 ms of A-law).
const int kUsbAudioBytes = 64;

// Delay between a board dropping off the bus and its reappearance.
const int kReenumerateMs = 200;

class UsbCore {
 public:
  typedef std::chrono::steady_clock Clock;
  // What one connection of the stand-in is bound to.
  struct Link {
    int board = -1;
    uint32_t id = 0;
  };

  explicit UsbCore(const std::vector<UsbBoardConfig>& boards);
  UsbCore(const UsbCore&) = delete;
  UsbCore& operator=(const UsbCore&) = delete;

  int BoardCount() const { return static_cast<int>(mBoards.size()); }
  // One encoded request of a connection; the encoded reply.
  std::vector<uint8_t> Handle(Link* link, const uint8_t* msg, size_t len);

  // Control commands, one line each (BOARD is usb0, usb1, ... in
  // configuration order):
  //   state BOARD (answers "ok absent|bootloader|application ID")
  //   unplug BOARD 0|1 | ping_byte BOARD CHAR|0 | boot_version BOARD N
  //   block_error BOARD N | bad_check BOARD COUNT | wrong_length BOARD COUNT
  //   response_code BOARD CODE COUNT | event BOARD HEX (queues a message)
  //   counters BOARD (answers "ok frames F commands C audio A blocks B")
  //   modem BOARD (answers "ok power on|off led on|off holder H")
  //   audio_fault BOARD high|length|short COUNT (the next COUNT audio
  //   answers: a non-zero high half, a length other than what follows,
  //   cut to 4 bytes)
  // Answers "ok[ value]" or "error reason".
  std::string Command(const std::string& line);

  // One line per firmware event (resets, re-enumeration, upload, boot).
  void SetLog(std::function<void(const std::string&)> log);
  // The modem of each GSM board (types 14 and 15): its four SIM holders'
  // modules on net, their SIMs from sims (board "usbN").
  void SetGsm(ZEmuGsmNetwork* net, const std::vector<GsmSim>& sims);

 private:
  enum Mode { kBootloader, kApplication };
  struct Board {
    UsbBoardConfig config;
    std::vector<uint8_t> image;
    bool present = true;
    bool unplugged = false;
    uint32_t id = 0;
    Mode mode = kBootloader;
    Mode nextMode = kBootloader;
    Clock::time_point reappearAt;
    bool vanishAfterRead = false;  // boot answered: re-enumerate once it is read
    int configuration = 0;
    bool claimed = false;
    std::vector<uint8_t> reply;  // answer waiting for the next bulk read
    uint8_t flags = 0;           // errors of the last frame received
    std::deque<std::vector<uint8_t>> events;
    // GSM boards: the modem (channel 0), the audio clock of its answers,
    // the DTMF receiver of the downlink.
    std::shared_ptr<GsmModem> modem;
    Clock::time_point audioAt;
    std::shared_ptr<dtmf_rx_state_s> dtmf;
    int audioHigh = 0, audioLength = 0, audioShort = 0;
    // Knobs.
    int pingByte = 0;
    int bootVersion = 1;
    int blockError = 0;
    int badCheck = 0;
    int wrongLength = 0;
    int forcedCode = 0;
    int forcedCount = 0;
    // Counters.
    int frames = 0, commands = 0, audio = 0, blocks = 0, bytes = 0;
  };

  void Refresh(Board& b);
  void Vanish(Board& b, Mode next, const char* why);
  bool Live(const Board& b, const Link& link) const;
  std::vector<uint8_t> HandleLocked(Link* link, const usbwire::Request& r);
  int Control(Board& b, uint32_t type, uint32_t request, uint32_t size, std::vector<uint8_t>* out);
  void Frame(Board& b, const uint8_t* frame, int size);
  void BootloaderFrame(Board& b, const uint8_t* frame, int size);
  void ApplicationFrame(Board& b, const uint8_t* frame, int size);
  std::vector<uint8_t> Answer(Board& b, uint16_t type, const std::vector<uint8_t>& payload);
  std::vector<uint8_t> AudioAnswer(Board& b);
  void AudioReply(Board& b, const uint8_t* audio, int bytes);
  void GsmMessage(Board& b, const uint8_t* m, int n);
  void CollectModem(Board& b);
  void Log(const Board& b, const std::string& text);
  int Index(const Board& b) const { return static_cast<int>(&b - mBoards.data()); }

  std::mutex mMutex;
  std::vector<Board> mBoards;
  uint32_t mNextId = 1;
  std::function<void(const std::string&)> mLog;
  ZEmuGsmNetwork* mGsmNet = nullptr;
};

}  // namespace zemu
