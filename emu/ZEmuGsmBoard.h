// Firmware model of the PCI GSM boards (semantics in emu/GSM.md): DSP 0
// carries each channel's AT text to and from its GSM module, powers the
// modules, keeps their LEDs, answers the CT-bus status request, and runs
// the media model.
#pragma once

#include <stdint.h>

#include <deque>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "ZEmuBoardFirmware.h"

class ZEmuGsmModule;
class ZEmuGsmNetwork;

namespace zemu {

class MediaDsp;

// One SIM of the [gsm] section: its holder on a board's channel.
struct GsmSim {
  std::string board;  // "N" for the N-th [board], "usbN" for a USB board
  int channel = 0;
  int holder = 0;
  std::string number;
  std::string pin;    // empty: the module's default
  std::string state;  // empty: ready
};
// Applies one key of a [gsm] section ("sim = BOARD CHANNEL HOLDER NUMBER
// [PIN [STATE]]"); false with *why on a bad one.
bool ApplyGsmSetting(std::vector<GsmSim>* sims, const std::string& key, const std::string& value,
                     std::string* why);
// The module of a board's channel and holder, made on the network from
// the configured SIM (or a number of its own: board, channel and holder).
ZEmuGsmModule* GsmModuleOf(ZEmuGsmNetwork& net, const std::vector<GsmSim>& sims, const std::string& board,
                           int serial, int channel, int holder);

class GsmFirmware : public BoardFirmware {
 public:
  enum {
    kText = 0x4D, kControl = 0x4E, kCtBusRequest = 89, kFromModem = 187, kCtBusStatus = 214,
    kReferenceFail = 228
  };
  GsmFirmware(ZEmuGsmNetwork& net, std::vector<ZEmuGsmModule*> modules, std::shared_ptr<MediaDsp> media);
  ~GsmFirmware() override;

  void Block(int dsp, const uint8_t* bytes, int size) override;
  std::vector<Message> Exchange(int dsp, size_t maxBytes) override;
  std::vector<uint16_t> StatusArea() const override { return {}; }
  void HostRestart() override { mOperating = false; }
  bool Pending(int dsp) const override;
  MediaDsp* Media() override { return mMedia.get(); }
  std::deque<Message>* Reports(int dsp) override { return dsp == 0 ? &mOut : nullptr; }
  // A new firmware life: modules off, reports gone.
  void FirmwareStart();
  void SetIdText(const std::string& text) { mIdText = text; }

  // gsm_led B CH (answers "ok on|off"), gsm_clock B VALUE (the status
  // byte of the 214 answer), gsm_ref B STATUS (reports 228), gsm_power B CH
  // ("ok on|off").
  std::string Control(const std::string& command, const std::vector<std::string>& words);

 private:
  struct Channel {
    ZEmuGsmModule* module = nullptr;
    bool powered = false;
    bool led = false;
  };
  void Handle(const Message& m);
  // The modules' output as 187 reports.
  void Collect();

  ZEmuGsmNetwork& mNet;
  std::vector<Channel> mChannels;
  std::shared_ptr<MediaDsp> mMedia;
  std::deque<Message> mOut;
  bool mOperating = false;
  uint8_t mClock = 0;
  std::string mIdText;
};

}  // namespace zemu
