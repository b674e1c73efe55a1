/*
 * Translates signalling codes to and from the Portuguese option texts, tells which side a link is
 * on under a scene, and parses dialog replies. The text mapping is not symmetric: network and
 * passive variants fold back into one code, and an unlisted text such as "Desativado" or "Inativo"
 * comes back as sig_variable.
 */
#include "WizardTypes.h"

#include <climits>
#include <vector>

#include "Strings.h"

const char* signaling_to_sinalizacao(signaling_type value, bool network, bool passive) {
  switch (value) {
    case sig_r2_br:
      return passive ? "R2 Aberto" : "R2 Digital";
    case sig_rdsi:
      // Passive is tested first, so it wins even when network is also true.
      return passive ? "RDSI Passivo" : network ? "RDSI Rede" : "RDSI Usuario";
    case sig_line_side:
      return "Line Side";
    case sig_cas_el7:
      return "CAS EL7";
    case sig_open_cas:
      return "CAS Aberto";
    case sig_open_ccs:
      return "CCS Aberto";
    default:
      return "Inativo";
  }
}

signaling_type sinalizacao_to_signaling(const std::string& text) {
  if (text == "R2 Digital" || text == "R2 Aberto") return sig_r2_br;
  if (text == "RDSI Rede" || text == "RDSI Usuario" || text == "RDSI Passivo") return sig_rdsi;
  if (text == "Line Side") return sig_line_side;
  if (text == "CAS EL7") return sig_cas_el7;
  if (text == "CAS Aberto") return sig_open_cas;
  if (text == "CCS Aberto") return sig_open_ccs;
  return sig_variable;
}

bool is_refer_source(const Optional<scene_type>& scene, int link) {
  if (!scene.present()) return false;
  switch (scene.value()) {
    case mix_scene:
      return link % 2 != 0;
    case pbx_scene:
      return true;
    default:
      return false;
  }
}

bool reply_number(const std::string& reply, unsigned long& value) {
  try {
    value = Strings::toulong(reply, 10);
    return true;
  } catch (const Strings::invalid_value&) {
    return false;
  }
}

bool reply_board_link(const std::string& reply, unsigned long& serial, unsigned long& link) {
  std::vector<std::string> parts;
  // "0123-1" gives serial 123 and link 1, read in base 10. When the link part fails, serial has
  // already been overwritten.
  if (Strings::tokenize(reply, parts, "-", LONG_MAX, true) != 2) return false;
  return reply_number(parts[0], serial) && reply_number(parts[1], link);
}
