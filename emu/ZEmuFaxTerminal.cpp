#include "ZEmuFaxTerminal.h"

#include <string.h>

#include <spandsp.h>

namespace zemu {

FaxTerminal::FaxTerminal(bool send, const std::string& file, const std::string& ident)
    : mFax(fax_init(nullptr, send)), mSend(send) {
  t30_state_t* t = fax_get_t30_state(mFax);
  t30_set_tx_ident(t, ident.c_str());
  if (send)
    t30_set_tx_file(t, file.c_str(), -1, -1);
  else
    t30_set_rx_file(t, file.c_str(), -1);
  t30_set_supported_image_sizes(t, T30_SUPPORT_215MM_WIDTH | T30_SUPPORT_255MM_WIDTH | T30_SUPPORT_303MM_WIDTH |
                                       T30_SUPPORT_UNLIMITED_LENGTH | T30_SUPPORT_A4_LENGTH | T30_SUPPORT_B4_LENGTH |
                                       T30_SUPPORT_US_LETTER_LENGTH | T30_SUPPORT_US_LEGAL_LENGTH);
  t30_set_phase_e_handler(t, OnPhaseE, this);
}

FaxTerminal::~FaxTerminal() { fax_free(mFax); }

void FaxTerminal::OnPhaseE(t30_state_t* t, void* user, int code) {
  FaxTerminal* f = static_cast<FaxTerminal*>(user);
  t30_stats_t st;
  t30_get_transfer_statistics(t, &st);
  f->mCode = code;
  f->mPages = f->mSend ? st.pages_tx : st.pages_rx;
  f->mBitRate = st.bit_rate;
  const char* id = t30_get_rx_ident(t);
  f->mRemote = id ? id : "";
}

void FaxTerminal::Play(int16_t* out, int n) {
  memset(out, 0, sizeof(int16_t) * static_cast<size_t>(n));
  fax_tx(mFax, out, n);
  for (int i = 0; i < n; ++i) out[i] = alaw_to_linear(linear_to_alaw(out[i]));
}

void FaxTerminal::Hear(const int16_t* in, int n) {
  int16_t s[256];
  for (int at = 0; at < n; at += 256) {
    const int k = n - at < 256 ? n - at : 256;
    for (int i = 0; i < k; ++i) s[i] = alaw_to_linear(linear_to_alaw(in[at + i]));
    fax_rx(mFax, s, k);
  }
}

std::string FaxTerminal::Result() const {
  if (mCode < 0) return "running";
  return std::to_string(mCode) + " " + std::to_string(mPages) + " " + std::to_string(mBitRate) + " " + mRemote;
}

}  // namespace zemu
