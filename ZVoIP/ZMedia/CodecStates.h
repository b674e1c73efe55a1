// The codec state of one call: DVI4 predictor, GSM, G.729 and iLBC coders
// with their stores of samples waiting for a whole frame.
#pragma once

#include <stdint.h>

#include "Ilbc.h"

struct gsm_state;
struct bcg729EncoderChannelContextStruct_struct;
struct bcg729DecoderChannelContextStruct_struct;

namespace Vocal {
namespace UA {

struct DVI4State {
  int16_t predicted = 0;
  uint8_t index = 0;
  uint8_t reserved = 0;
};

struct CodecStates {
  // Stores: a TDM block holds at most 400 samples; what one block leaves
  // past a frame waits here.
  static const int GSM_STORE = 400;
  static const int G729_STORE = 640;
  static const int ILBC_STORE = 960;

  CodecStates();
  ~CodecStates();
  CodecStates(const CodecStates&) = delete;
  CodecStates& operator=(const CodecStates&) = delete;

  DVI4State dvi4;
  gsm_state* gsmEncoder = nullptr;
  gsm_state* gsmDecoder = nullptr;
  int16_t gsmStore[GSM_STORE] = {};
  int gsmPending = 0;
  bcg729EncoderChannelContextStruct_struct* g729Encoder = nullptr;
  bcg729DecoderChannelContextStruct_struct* g729Decoder = nullptr;
  int16_t g729Store[G729_STORE] = {};
  int g729Pending = 0;
  ilbc::Encoder ilbcEncoder;
  ilbc::Decoder ilbcDecoder{true};  // with its enhancer
  int16_t ilbcStore[ILBC_STORE] = {};
  int ilbcPending = 0;
};

}  // namespace UA
}  // namespace Vocal
