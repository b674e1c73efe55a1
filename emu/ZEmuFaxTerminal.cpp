/*
 * Runs a spandsp fax terminal on 16-bit samples that pass through A-law both ways, and can damage
 * one chosen page transmission between the T.30 engine and its image modem. Play and Hear drive
 * the engine, and the values OnPhaseE stores at the end of the call are what Result prints. The
 * damage comes from hooking the engine's mode change handler, which puts a bit filter on the
 * page's modem.
 */
#include "ZEmuFaxTerminal.h"

#include <string.h>

// The spoiler reaches the terminal's modems and mode handlers.
#define SPANDSP_EXPOSE_INTERNAL_STRUCTURES
#include <spandsp.h>

namespace zemu {

// Needs a terminal already set up by fax_init: the handler found here is kept and called on every
// mode change.
FaxRowSpoiler::FaxRowSpoiler(fax_state_t* fax, bool sent, int transmission)
    : mFax(fax), mSent(sent), mTarget(transmission) {
  t30_state_t* t = &fax->t30;
  t30_set_handler_t** handler = sent ? &t->set_tx_type_handler : &t->set_rx_type_handler;
  void** user = sent ? &t->set_tx_type_user_data : &t->set_rx_type_user_data;
  mInner = *handler;
  mInnerUser = *user;
  *handler = SetType;
  *user = this;
}

// Puts back all three modems, as earlier pages may have left this object as callback data in more
// than one; the terminal must still exist.
FaxRowSpoiler::~FaxRowSpoiler() {
  t30_state_t* t = &mFax->t30;
  auto& m = mFax->modems.fast_modems;
  if (mSent) {
    t->set_tx_type_handler = mInner;
    t->set_tx_type_user_data = mInnerUser;
    v17_tx_set_get_bit(&m.v17_tx, t30_non_ecm_get_bit, t);
    v29_tx_set_get_bit(&m.v29_tx, t30_non_ecm_get_bit, t);
    v27ter_tx_set_get_bit(&m.v27ter_tx, t30_non_ecm_get_bit, t);
  } else {
    t->set_rx_type_handler = mInner;
    t->set_rx_type_user_data = mInnerUser;
    v17_rx_set_put_bit(&m.v17_rx, t30_non_ecm_put_bit, t);
    v29_rx_set_put_bit(&m.v29_rx, t30_non_ecm_put_bit, t);
    v27ter_rx_set_put_bit(&m.v27ter_rx, t30_non_ecm_put_bit, t);
  }
}

// The terminal's own mode change, then its image modem's bits through the
// filter. Page data runs with the short train flag, the training check
// without it.
void FaxRowSpoiler::SetType(void* user, int type, int bitRate, int shortTrain, int useHdlc) {
  FaxRowSpoiler* s = static_cast<FaxRowSpoiler*>(user);
  // Goes first: a bit callback set by the inner handler would otherwise replace the filter
  // installed below.
  s->mInner(s->mInnerUser, type, bitRate, shortTrain, useHdlc);
  s->mImage = false;
  s->mZeros = 0;
  s->mPos = -1;
  s->mRow = 0;
  // Pages sent in HDLC frames leave here too, neither filtered nor counted.
  if (useHdlc || !shortTrain) return;
  auto& m = s->mFax->modems.fast_modems;
  switch (type) {
    case T30_MODEM_V17:
      s->mSent ? v17_tx_set_get_bit(&m.v17_tx, GetBit, s) : v17_rx_set_put_bit(&m.v17_rx, PutBit, s);
      break;
    case T30_MODEM_V29:
      s->mSent ? v29_tx_set_get_bit(&m.v29_tx, GetBit, s) : v29_rx_set_put_bit(&m.v29_rx, PutBit, s);
      break;
    case T30_MODEM_V27TER:
      s->mSent ? v27ter_tx_set_get_bit(&m.v27ter_tx, GetBit, s) : v27ter_rx_set_put_bit(&m.v27ter_rx, PutBit, s);
      break;
    default:
      return;
  }
  s->mImage = true;
  ++s->mTransmissions;
}

// Rows count from 1 at each EOL, and even rows lose their first 1 after the tag position. For
// example, after the EOL of row 2 the bits 1 0 0 1 become 1 0 0 0: the first passes at mPos 0, the
// last is cleared at mPos 3. The 1 ending an EOL returns early, so the RTC stays whole.
int FaxRowSpoiler::Filter(int bit) {
  if (bit && mZeros >= 11) {  // an EOL: a row starts
    mZeros = 0;
    mPos = 0;
    ++mRow;
    mRowDone = false;
    return bit;
  }
  // The bit after an EOL may be the 1-D/2-D tag: the first data bit spoiled
  // is later.
  if (bit && mImage && mTransmissions == mTarget && mPos >= 1 && !mRowDone && mRow % 2 == 0) {
    mRowDone = true;
    ++mSpoiled;
    bit = 0;
  }
  // A cleared bit counts as a zero, so mZeros follows the run the receiver gets.
  mZeros = bit ? 0 : mZeros + 1;
  if (mPos >= 0) ++mPos;
  return bit;
}

int FaxRowSpoiler::GetBit(void* user) {
  FaxRowSpoiler* s = static_cast<FaxRowSpoiler*>(user);
  const int bit = t30_non_ecm_get_bit(&s->mFax->t30);
  return bit < 0 ? bit : s->Filter(bit);
}

// Negative values are the demodulator's status reports.
void FaxRowSpoiler::PutBit(void* user, int bit) {
  FaxRowSpoiler* s = static_cast<FaxRowSpoiler*>(user);
  t30_non_ecm_put_bit(&s->mFax->t30, bit < 0 ? bit : s->Filter(bit));
}

FaxTerminal::FaxTerminal(bool send, const std::string& file, const std::string& ident, int spoil)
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
  if (spoil > 0) mSpoiler.reset(new FaxRowSpoiler(mFax, send, spoil));
}

FaxTerminal::~FaxTerminal() {
  // The spoiler's destructor writes into the fax state, so it must run before fax_free.
  mSpoiler.reset();
  fax_free(mFax);
}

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
  // fax_tx may produce fewer than n samples; the rest stays silence.
  memset(out, 0, sizeof(int16_t) * static_cast<size_t>(n));
  fax_tx(mFax, out, n);
  for (int i = 0; i < n; ++i) out[i] = alaw_to_linear(linear_to_alaw(out[i]));
}

void FaxTerminal::Hear(const int16_t* in, int n) {
  int16_t s[256];
  // Works through a 256-sample buffer because the input is const: n = 600 gives 256, 256 and 88.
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
