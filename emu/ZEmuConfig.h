// Board emulator configuration: the emulated PCI boards behind the driver
// nodes, read from a text file of [board] sections with key = value lines.
#pragma once

#include <stdint.h>

#include <map>
#include <string>
#include <vector>

#include "ZEmuCables.h"
#include "ZEmuGsmBoard.h"
#include "ZEmuMedia.h"
#include "ZEmuUsb.h"

namespace zemu {

// Node families of the driver.
enum NodeFamily { kFamily9030 = 0, kFamily8311 = 1 };

struct BoardConfig {
  int family = kFamily9030;  // node name family
  int node = 0;              // node number 0..19
  int bus = 1;
  int slot = 0;
  uint16_t vendor = 0x10B5;
  uint16_t device = 0x3001;
  uint16_t subVendor = 0xC0E9;
  uint16_t subDevice = 0x6000;
  uint32_t chip = 0x9030;  // answer to the chip-type request
  // Identification record.
  uint16_t serial = 1;
  uint8_t year = 0;
  uint8_t type = 0;
  uint8_t subType = 0;
  uint8_t recordVersion = 1;
  uint8_t boardVersion = 1;
  uint32_t checkDsp = 0;
  uint8_t channels[8] = {0, 0, 0, 0, 0, 0, 0, 0};
  uint32_t resources = 0;
  bool badChecksum = false;  // stored checksum off by one
  bool legacyRecord = false; // older record with the marker text
  // Registers: bridge-chip registers and PCI configuration registers.
  std::map<uint32_t, uint32_t> registers;
  std::map<uint32_t, uint32_t> pciRegisters;
  // DSP chip types (0: 8K data memory, 0x6000 aliases 0x4000; 1: 16K).
  std::vector<int> dsps = {1, 1};
  // DSP firmware already running at start (warm start).
  bool preloaded = false;
  // Identification texts of the preloaded images by DSP ("preloaded" when
  // none is given).
  std::map<int, std::string> preloadedIds;
  // The DSPs run the minimal firmware whatever image they start, not the
  // board family's firmware model.
  bool minimalFirmware = false;
  bool silentBoot = false;  // a started image neither interrupts nor offers a ready block
  // Decoys.
  bool eepromFails = false;   // every EEPROM read is refused
  bool refuseIdentify = false; // bus/slot, ids and chip requests refused
  // Media DSP model: "media = CHANNELS BYTES [BLOCKS]" (emu/MEDIA.md).
  MediaSettings media;
};

// "pair = B:CH B:LINE" of the [analog] section: FXO board B's channel CH
// cabled to FXS board B's line LINE.
struct AnalogPairSetting {
  int fxoBoard = -1, fxoChannel = -1, fxsBoard = -1, fxsLine = -1;
};

// "number = B NUMBER ...", "dialtone = B TONE" or "unknown = B TONE" of the
// [analog] section: FXO board B's office, as analog_number, analog_dialtone
// and analog_unknown set it on the control socket.
struct AnalogOfficeSetting {
  int board = -1;
  std::string command;             // "analog_number", "analog_dialtone", "analog_unknown"
  std::vector<std::string> words;  // the words after the board
};

struct Config {
  std::vector<BoardConfig> boards;
  E1Settings e1;  // [e1] section: cables, countries, idle patterns
  std::vector<AnalogPairSetting> analogPairs;  // [analog] section
  std::vector<AnalogOfficeSetting> analogOffice;  // [analog] section
  std::vector<UsbBoardConfig> usb;  // [usb] sections: the USB boards
  std::vector<GsmSim> gsm;  // [gsm] section: the SIMs of the GSM boards
};

// Parses configuration text. On failure returns false and sets *error to
// "line N: reason".
bool ParseConfig(const std::string& text, Config* out, std::string* error);
// Reads and parses a file.
bool LoadConfig(const std::string& path, Config* out, std::string* error);

// "zpci9030_%i" or "zpex8311_%i".
std::string NodeName(int family, int node);
// The node path under the installation root ($TARVO_ROOT when set).
std::string NodePath(int family, int node);
// Root-prefixed fixed path.
std::string RootedPath(const std::string& fixedPath);

}  // namespace zemu
