// The E1 boards of an emulator: one E1 firmware model per configured board
// on one E1 network (the [e1] cabling, countries and idle patterns), its
// clock driven by real time. A board runs its model while DSP A runs an E1
// signalling image; the model serves every DSP of the board.
#pragma once

#include <stdint.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "ZEmuAnalog.h"
#include "ZEmuBoardFirmware.h"
#include "ZEmuConference.h"
#include "ZEmuConfig.h"
#include "ZEmuE1Firmware.h"
#include "ZEmuGsm.h"
#include "ZEmuGsmBoard.h"

namespace zemu {

class E1Boards {
 public:
  explicit E1Boards(const Config& config);
  E1Boards(const E1Boards&) = delete;
  E1Boards& operator=(const E1Boards&) = delete;

  // DSP A of a board started an image; ids are the identification texts of
  // the board's DSPs (DSP A first). A new firmware life of the board's
  // model, or null when DSP A's image is not an E1 signalling image. The
  // country is the one DSP A's id names, else the configuration's. A
  // board of type 2 runs the conference model on the same images.
  std::shared_ptr<BoardFirmware> Started(int board, const std::vector<std::string>& ids);
  // The board was reset: its firmware stopped, its links go down.
  void Stopped(int board);
  // The media model a board's DSP B runs inside the E1 model.
  void SetMedia(int board, std::shared_ptr<MediaDsp> media);
  // Another DSP of a board that runs its model started an image.
  void SetIds(int board, const std::vector<std::string>& ids);
  // True for the E1 signalling images ("z2e1475a..."; FPGA loaders aside).
  static bool IsE1Image(const std::string& id);

  // Control commands of the network (see E1Network::Control), after the
  // clock caught up with real time.
  std::string Control(const std::string& line);
  static bool IsCommand(const std::string& word);
  // Every trace line as it is made.
  void SetTrace(std::function<void(const std::string&)> sink) { mNet.SetTraceSink(std::move(sink)); }
  // Runs the network clock up to now.
  void Sync();
  // Milliseconds until the network's next timer falls due (-1: none).
  int NextTimerMs() const;
  // Adds to out the boards a request on board can change besides itself:
  // those cabled to it (E1 cables and taps, analog pairs) and, for a GSM
  // board, the other GSM boards (one radio network). The network's timers
  // may change any board (E1Network::Fired).
  void Cabled(int board, std::vector<int>* out) const;
  E1Network& Network() { return mNet; }
  // The emulator's CT-bus.
  CtBus& Bus() { return mBus; }
  // The network of every GSM module (the USB GSM boards' too).
  ZEmuGsmNetwork& GsmNetwork() { return mGsmNet; }
  const std::vector<GsmSim>& GsmSims() const { return mSims; }

 private:
  template <class Firmware>
  class Model;
  bool IsAnalog(size_t board) const;
  // A board's analog model, made on first use with the pairs it is an
  // end of.
  AnalogFirmware& Analog(size_t board);
  E1Network mNet;
  CtBus mBus;
  // The conference boards' models (null for the other boards).
  std::vector<std::unique_ptr<ConfFirmware>> mConf;
  // The analog boards' models, made when their image starts (FXS boards
  // by type, FXO boards by image), and each board's media model.
  std::vector<std::unique_ptr<AnalogFirmware>> mAnalog;
  std::vector<int> mTypes, mLines;
  std::vector<std::shared_ptr<MediaDsp>> mMedia;
  std::vector<AnalogPairSetting> mPairs;  // the configuration's, until both boards have a model
  std::vector<AnalogOfficeSetting> mOffice;  // the configuration's office tones, set on each FXO model made
  std::vector<int> mCountry;  // per board: the configuration's country (BR when none)
  // The PCI GSM boards' models (made when their image starts), their
  // SIMs and the network of all GSM modules.
  ZEmuGsmNetwork mGsmNet;
  std::vector<GsmSim> mSims;
  std::vector<std::unique_ptr<GsmFirmware>> mGsm;
  std::vector<int> mSerials;
  std::vector<int> mGsmHolders;
  GsmFirmware* GsmModel(int board);
  std::chrono::steady_clock::time_point mStart = std::chrono::steady_clock::now();
};

}  // namespace zemu
