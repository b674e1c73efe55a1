// Firmware models of the analog boards and their far ends (semantics in
// emu/ANALOG.md): the FXO board (DSP 0 runs both the line interfaces and
// the media model) with a central office on each channel, and the FXS
// board (DSP A the extension lines on internal open-CAS links, DSP B the
// media model) with a telephone on each line.
#pragma once

#include <stdint.h>

#include <deque>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "ZEmuBoardFirmware.h"

namespace zemu {

class E1Network;
class MediaDsp;

class AnalogFirmware : public BoardFirmware {
 public:
  enum Kind { kFxo, kFxs };
  // lines: FXO channels, or FXS internal links x 15.
  AnalogFirmware(E1Network& net, int board, Kind kind, int lines, std::shared_ptr<MediaDsp> media);
  ~AnalogFirmware() override;

  void Block(int dsp, const uint8_t* bytes, int size) override;
  std::vector<Message> Exchange(int dsp, size_t maxBytes) override;
  std::vector<uint16_t> StatusArea() const override;
  void HostRestart() override { mOperating.clear(); }
  bool Pending(int dsp) const override;
  MediaDsp* Media() override { return mMedia.get(); }
  std::deque<Message>* Reports(int dsp) override { return &mOut[dsp]; }
  // A new firmware life: line states, far ends and reports gone.
  void FirmwareStart();
  void SetIdText(int dsp, const std::string& text) { mIdText[dsp] = text; }
  Kind GetKind() const { return mKind; }

  // The words after "analog_<command> B" (see ANALOG.md); "ok[ ...]" or
  // "error reason".
  std::string Control(const std::string& command, const std::vector<std::string>& words);

  // FXS line n on DSP channel n, or n + 15 from line 15.
  static int LineToDsp(int line) { return line < 15 ? line : line + 15; }
  static int DspToLine(int dsp) { return dsp < 15 ? dsp : dsp >= 30 && dsp < 45 ? dsp - 15 : -1; }

 private:
  struct Line {
    bool offHook = false;   // FXO: the host holds the line; FXS: the telephone is off-hook
    bool ringing = false;   // FXS: the host rings the telephone
    bool incoming = false;  // FXO: the office rings the line
    bool present = true;    // FXO: the line is plugged
    bool released = false;  // FXS: 0xA0 sent in this life
    std::vector<std::pair<uint64_t, bool>> rings;  // FXS: ring changes (ms, on)
    int daughter = 15;
    std::string dialled;    // FXO: digits the office decoded
    std::string heard;      // FXS: DTMF the telephone decoded
    uint64_t generation = 0;  // ends timelines of an earlier call
  };

  void Handle(int dsp, const Message& m);
  void Report(int dsp, const Message& m);
  int SignalDsp() const { return 0; }
  int MediaDspIndex() const;
  Line* At(int line);
  // FXO: the host seized (1, 5) or released (3) the line.
  void Hook(int line, bool off);
  void Ring(int line, const std::vector<int>& cadence, int bursts, const std::string& callerId, size_t step,
            uint64_t generation);
  // Detector reports of a 425 Hz cadence on an FXO line while generation
  // holds: on and off times in ms, repeated; an empty list is silence, a
  // single 0 one endless tone.
  void Tone(int line, const std::vector<int>& times, size_t step, uint64_t generation);
  void Tone(int line, uint32_t on, uint32_t off, uint64_t generation) {
    Tone(line, {static_cast<int>(on), static_cast<int>(off)}, 0, generation);
  }
  // "ON,OFF,...", "continuous" or "silence" as Tone's times; false for
  // another text.
  static bool ToneTimes(const std::string& text, std::vector<int>* times);
  // DTMF detector reports of digits on a DSP's channel.
  void Digits(int dsp, int channel, const std::string& digits);
  void Dialled(int line, int code);
  void Answer(int line, uint64_t generation);
  void PhoneHook(int line, bool off);

  E1Network& mNet;
  int mBoard;
  Kind mKind;
  std::shared_ptr<MediaDsp> mMedia;
  std::vector<Line> mLines;
  std::map<int, bool> mOperating;
  std::map<int, std::deque<Message>> mOut;
  std::map<int, std::string> mIdText;
  std::map<std::string, std::string> mNumbers;  // office: number -> answer|busy|disconnect|tone
  std::map<std::string, std::vector<int>> mNumberTones;  // office: number -> the tone it plays
  std::vector<int> mDialTone = {400, 400};
  std::vector<int> mUnknownTone;  // after the first digit of an unknown number (silence)
  bool mConfigured = false;
};

}  // namespace zemu
