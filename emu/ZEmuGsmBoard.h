// Firmware model of the PCI GSM boards (semantics in emu/GSM.md): DSP 0
// carries each channel's AT text to and from its GSM module, powers the
// modules, keeps their LEDs, answers the CT-bus status request, and runs
// the media model.
#pragma once

#include <stdint.h>

#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "ZEmuBoardFirmware.h"
#include "ZEmuMedia.h"

class ZEmuGsmModule;
class ZEmuGsmNetwork;

namespace zemu {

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

// One modem of a GSM board: the modules of its SIM holders (made on
// first use), the one in use, power and LED. The host's text reaches the
// module in use while the modem is on; a holder selection it asks for
// moves the modem to that holder's module.
class GsmModem {
 public:
  enum { kLedOff = 2, kLedOn = 3, kPowerOff = 10, kPowerOn = 12 };
  // make(holder): the module of a holder of this modem.
  GsmModem(std::function<ZEmuGsmModule*(int)> make, int holders);

  void Write(const uint8_t* text, size_t n);
  // {0x4E, ch, sub}.
  void Control(uint8_t sub);
  // The module's output while on (dropped while off).
  std::string Read();
  bool HasOutput() const;
  // A new firmware life: off, nothing of the last one's output.
  void Reset();
  ZEmuGsmModule* Module() const { return mModule; }
  int Holder() const { return mHolder; }
  bool Powered() const { return mPowered; }
  bool Led() const { return mLed; }

 private:
  std::function<ZEmuGsmModule*(int)> mMake;
  std::vector<ZEmuGsmModule*> mHolders;
  ZEmuGsmModule* mModule = nullptr;
  int mHolder = 0;
  bool mPowered = false, mLed = false;
  std::string mCarried;  // the last holder's output not read before the switch
};

class GsmFirmware : public BoardFirmware, public MediaWire {
 public:
  enum {
    kText = 0x4D, kControl = 0x4E, kCtBusRequest = 89, kFromModem = 187, kCtBusStatus = 214,
    kReferenceFail = 228
  };
  // make(channel, holder): the module of a channel's holder.
  GsmFirmware(ZEmuGsmNetwork& net, int channels, int holders, std::function<ZEmuGsmModule*(int, int)> make,
              std::shared_ptr<MediaDsp> media);
  ~GsmFirmware() override;

  // The media model's lines: each channel's call audio.
  void Receive(uint8_t* alaw, bool* heard, int channels, int n) override;
  void Send(const uint8_t* alaw, int channels, int n) override;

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
  // ("ok on|off"), gsm_holder B CH ("ok H", the holder in use).
  std::string Control(const std::string& command, const std::vector<std::string>& words);

 private:
  void Handle(const Message& m);
  // The modules' output as 187 reports.
  void Collect();

  ZEmuGsmNetwork& mNet;
  std::vector<std::unique_ptr<GsmModem>> mChannels;
  std::shared_ptr<MediaDsp> mMedia;
  std::deque<Message> mOut;
  bool mOperating = false;
  uint8_t mClock = 0;
  std::string mIdText;
};

}  // namespace zemu
