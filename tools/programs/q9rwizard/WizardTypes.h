// The wizard's enumerations, the signalling mappings and the reading of
// dialog replies.
#pragma once

#include <string>

#include "Optional.h"

enum signaling_type {
  sig_r2_br = 0,
  sig_rdsi = 1,
  sig_unused = 2,
  sig_line_side = 3,
  sig_cas_el7 = 4,
  sig_open_cas = 5,
  sig_open_ccs = 6,
  sig_variable = 7,
};

enum scene_type {
  ceo_scene = 0,  // every link to the public exchange
  mix_scene = 1,  // link 0 to the public exchange, link 1 to a PABX
  pbx_scene = 2,  // every link to a PABX
  var_scene = 3,  // chosen link by link; never stored
};

// 0 no E1 board, 1 E1 boards with one link at most, 2 one with several.
enum e1_board_type { e1_none = 0, e1_single = 1, e1_multiple = 2 };

// The value of the link option Sinalizacao for a signalling.
const char* signaling_to_sinalizacao(signaling_type value, bool network, bool passive);
signaling_type sinalizacao_to_signaling(const std::string& text);
// True when the link goes to a PABX under the scene.
bool is_refer_source(const Optional<scene_type>& scene, int link);

// A menu's tag as a number; false when the tag is not a decimal number.
bool reply_number(const std::string& reply, unsigned long& value);
// A list's "serial-link" tag; false unless it splits at "-" into exactly
// two numbers.
bool reply_board_link(const std::string& reply, unsigned long& serial, unsigned long& link);
