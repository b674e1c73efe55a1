// A far-end fax terminal on a media channel's line: spandsp's own T.30
// terminal on the model's sample clock, hearing the channel's line output
// and playing into its line input through A-law.
#pragma once

#include <stdint.h>

#include <string>

struct fax_state_s;
struct t30_state_s;

namespace zemu {

class FaxTerminal {
 public:
  // Sends (a TIFF file) or receives (into one) with an identification.
  FaxTerminal(bool send, const std::string& file, const std::string& ident);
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
  bool mSend;
  int mCode = -1;
  int mPages = 0, mBitRate = 0;
  std::string mRemote;
};

}  // namespace zemu
