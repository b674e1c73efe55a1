// A far-end fax terminal on a media channel's line: spandsp's own T.30
// terminal on the model's sample clock, hearing the channel's line output
// and playing into its line input through A-law.
#pragma once

#include <stdint.h>

#include <memory>
#include <string>

struct fax_state_s;
struct t30_state_s;

namespace zemu {

// Spoils the rows of one page transmission of a spandsp terminal, in the
// bits it sends or in those it hears: every other row loses one data bit
// (a 1 that ends no EOL), so the receiver counts about half the rows bad,
// while the HDLC frames, the training check and the page's RTC stay whole.
// Transmissions are counted from 1 in line order, a repeated page too.
class FaxRowSpoiler {
 public:
  FaxRowSpoiler(fax_state_s* fax, bool sent, int transmission);
  ~FaxRowSpoiler();
  FaxRowSpoiler(const FaxRowSpoiler&) = delete;
  FaxRowSpoiler& operator=(const FaxRowSpoiler&) = delete;
  int Spoiled() const { return mSpoiled; }

 private:
  static void SetType(void* user, int type, int bitRate, int shortTrain, int useHdlc);
  static int GetBit(void* user);
  static void PutBit(void* user, int bit);
  int Filter(int bit);

  fax_state_s* mFax;
  bool mSent;
  int mTarget;
  void (*mInner)(void*, int, int, int, int);
  void* mInnerUser;
  int mTransmissions = 0;
  bool mImage = false;  // this modem run carries page data
  int mZeros = 0;       // zero bits in a row, to find EOLs
  int mPos = -1;        // bits since the last EOL, -1 before the first
  int mRow = 0;
  bool mRowDone = false;
  int mSpoiled = 0;
};

class FaxTerminal {
 public:
  // Sends (a TIFF file) or receives (into one) with an identification;
  // with spoil > 0, that page transmission is spoiled (FaxRowSpoiler).
  FaxTerminal(bool send, const std::string& file, const std::string& ident, int spoil = 0);
  ~FaxTerminal();
  FaxTerminal(const FaxTerminal&) = delete;
  FaxTerminal& operator=(const FaxTerminal&) = delete;
  // n samples of what the terminal says, then n of what it hears.
  void Play(int16_t* out, int n);
  void Hear(const int16_t* in, int n);
  // "running", or "CODE PAGES BIT_RATE REMOTE_ID" once the call ended.
  std::string Result() const;
  // The engine's phase E handler.
  static void OnPhaseE(t30_state_s* state, void* user, int code);

 private:
  fax_state_s* mFax;
  std::unique_ptr<FaxRowSpoiler> mSpoiler;
  bool mSend;
  int mCode = -1;
  int mPages = 0, mBitRate = 0;
  std::string mRemote;
};

}  // namespace zemu
