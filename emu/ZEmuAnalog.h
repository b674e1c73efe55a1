// Firmware models of the analog boards and their far ends (semantics in
// emu/ANALOG.md): the FXO board (DSP 0 runs both the line interfaces and
// the media model) with a central office on each channel, and the FXS
// board (DSP A the extension lines on internal open-CAS links, DSP B the
// media model) with a telephone on each line.
#pragma once

#include <stdint.h>

#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "ZEmuBoardFirmware.h"
#include "ZEmuE1Firmware.h"
#include "ZEmuMedia.h"

struct adsi_tx_state_s;
struct dtmf_rx_state_s;
struct dtmf_tx_state_s;
struct tone_gen_state_s;

namespace zemu {

// A far end's sound on an analog line, made and heard with spandsp: a
// 425 Hz cadence (tone_gen), caller id (the ADSI transmitter's DTMF
// standard), DTMF digits (dtmf_tx) and voice (noise) into the line; the
// line's output decoded by a DTMF receiver.
class LineSound {
 public:
  // heard: each digit decoded from the line's output.
  explicit LineSound(std::function<void(char)> heard);
  ~LineSound();
  LineSound(const LineSound&) = delete;
  LineSound& operator=(const LineSound&) = delete;
  // A 425 Hz cadence until Quiet: on and off times in ms, repeated; an
  // empty list is silence, a single 0 an endless tone. Voice until Quiet.
  void Tone(const std::vector<int>& times);
  void Voice();
  // Tone and voice end; caller id and digits play out.
  void Quiet();
  // "A<category and number>C" as the caller-number field of a message,
  // other texts as DTMF digits as they are.
  void CallerId(const std::string& text);
  void Dtmf(const std::string& digits);
  bool Playing() const { return mToneOn || mVoice || mAdsiOn || mDtmfOn; }
  // The next n A-law samples of the line's input.
  void Play(uint8_t* alaw, int n);
  // n A-law samples of the line's output.
  void Hear(const uint8_t* alaw, int n);

 private:
  static void Digits(void* user, const char* digits, int len);
  // The cadence's next n samples into out.
  void Cadence(int16_t* out, int n);
  std::function<void(char)> mHeard;
  ::tone_gen_state_s* mTone = nullptr;
  ::adsi_tx_state_s* mAdsi = nullptr;
  ::dtmf_tx_state_s* mDtmf = nullptr;
  ::dtmf_rx_state_s* mRx = nullptr;
  bool mToneOn = false, mVoice = false, mAdsiOn = false, mDtmfOn = false;
  std::vector<int> mCadence;
  size_t mStep = 0;
  int mLeft = 0;  // samples left of the cadence's step
  uint32_t mNoise = 0x2545F491;
  std::vector<int16_t> mMix, mPart, mIn;
};

// The board's media lines are its wire: a paired line's input is the line
// output of the other board's line.
class AnalogFirmware : public BoardFirmware, public MediaWire {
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
  // The office's settings: analog_number, analog_dialtone, analog_unknown
  // (the control socket's and the [analog] section's); OfficeWords checks
  // the words after the board and gives a tone's times.
  static bool IsOfficeCommand(const std::string& command);
  static bool OfficeWords(const std::string& command, const std::vector<std::string>& words, std::vector<int>* times);

  // FXS line n on DSP channel n, or n + 15 from line 15.
  static int LineToDsp(int line) { return line < 15 ? line : line + 15; }
  static int DspToLine(int dsp) { return dsp < 15 ? dsp : dsp >= 30 && dsp < 45 ? dsp - 15 : -1; }

  // Cables FXO channel `channel` of fxo to FXS line `line` of fxs: the
  // FXS ring reaches the FXO channel as ring bursts, the FXO hook the FXS
  // line as its telephone's, and each line's media input is the other's
  // output. Whatever either end was paired with is unpaired first. False
  // when a board is of the wrong kind or the line does not exist.
  static bool Pair(AnalogFirmware& fxo, int channel, AnalogFirmware& fxs, int line);
  // Unpairs a line of this board; false when it was not paired.
  bool Unpair(int line);
  // Adds the boards this one's lines are paired with to out.
  void PeerBoards(std::vector<int>* out) const;

  void Receive(uint8_t* alaw, bool* heard, int channels, int n) override;
  void Send(const uint8_t* alaw, int channels, int n) override;
  bool Ready(int n) override;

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
    AnalogFirmware* peer = nullptr;  // the other end of a pair
    int peerLine = -1;
    CableAudio audio{1};  // a pair's audio: the peer's line output
    std::unique_ptr<LineSound> sound;  // the office's or the telephone's
    uint64_t soundGeneration = 0;      // its tone and voice end with this call state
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
  // The office plays a 425 Hz cadence (LineSound::Tone's times) on an FXO
  // line while generation holds.
  void Tone(int line, const std::vector<int>& times, uint64_t generation);
  // "ON,OFF,..." (ms, pairs), "continuous" or "silence" as Tone's times;
  // false for another text.
  static bool ToneTimes(const std::string& text, std::vector<int>* times);
  // The far end's sound of a line (made on first use).
  LineSound& Sound(int line);
  // A digit the office decoded from the host's dialling.
  void Dialled(int line, char digit);
  void Answer(int line, uint64_t generation);
  void FarEndClears(int line);
  void PhoneHook(int line, bool off);
  // The pair's FXS end rings (on) or stops ringing the FXO channel.
  void PairRing(int line, bool on);
  // The audio a paired line receives, while both boards' media models
  // run; null otherwise (its queue stops).
  CableAudio* PairAudio(int line);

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
  bool mReversalAtAnswer = true;  // office: the polarity reverses at the answer, else at the far end's clearing
  bool mConfigured = false;
};

}  // namespace zemu
