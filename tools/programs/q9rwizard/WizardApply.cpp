// The wizard's boards and the step that applies the answers.
#include "BoardInfo.h"
#include "BoardfileSave.h"
#include "Format.h"
#include "Wizard.h"
#include "ZDevType.h"

namespace {

// Keeps the discovered boards in four parallel vectors and puts the wizard's answers into their
// board files. discover() feeds add(), which fills the vectors together. adjust_option() and
// SignalingByRole() walk the E1-family boards and reach each link through link_section(), where a
// missing section becomes null and is skipped. apply_answers() changes the signalling, then the
// role and digit options, and last passes the files to provide_all().
bool E1Family(ZDeviceType type) { return type == zdtE1 || type == zdtE1GW || type == zdtE1IP || type == zdtE1Hvx; }

// Every link of each E1-family board: what the user side and the network
// side of the signalling give, by the link's HabilitaLinkComoRefer.
void SignalingByRole(WizardBoards& boards, signaling_type signaling) {
  for (size_t i = 0; i < boards.count(); ++i) {
    if (!E1Family(boards.types[i])) continue;
    for (int32_t n = 0; n < boards.links[i]; ++n) {
      Section* link = link_section(boards.files[i], n);
      std::string refer;
      // A link without the section or without a readable role is left as it is.
      if (!link || !link->store("HabilitaLinkComoRefer", refer)) continue;
      // A role of "false" selects the network side, any other the user side.
      link->change("Sinalizacao", signaling_to_sinalizacao(signaling, refer == "false", false));
    }
  }
}

}  // namespace

Section* link_section(Boardfile* file, unsigned long link) {
  // section_find reports a missing section by an exception; callers get null and can test for it.
  try {
    return file->section_find((::Format("Link%d") % static_cast<unsigned>(link)).str(), false);
  } catch (const Section::not_found&) {
    return nullptr;
  }
}

WizardBoards::~WizardBoards() {
  // add() creates the files with new and this is where they are released, which is why the struct
  // can't be copied.
  for (Boardfile* file : files) delete file;
}

void WizardBoards::discover() {
  for (unsigned i = 0; i < BoardInfo::getDeviceCount(); ++i) {
    const BoardInfo* board = BoardInfo::getDevice(i);
    const ZDeviceType type = ZDevType::get_device_type(board->serial, static_cast<ZDeviceType>(board->type));
    add(board->serial, type, board->links, std::vector<int32_t>(board->channels.begin(), board->channels.end()));
  }
}

void WizardBoards::add(int32_t serial, ZDeviceType type, int32_t linkCount, const std::vector<int32_t>& channels) {
  // A negative count gives a board file with no links, while the links vector keeps the number as
  // it came.
  const uint32_t count = linkCount < 0 ? 0 : static_cast<uint32_t>(linkCount);
  // The four vectors must grow together, since one index is used for all of them.
  files.push_back(new Boardfile(static_cast<uint32_t>(serial), count, channels, type));
  types.push_back(type);
  serials.push_back(serial);
  links.push_back(linkCount);
}

int WizardBoards::board_from_serial(int32_t serial) const {
  for (size_t i = 0; i < serials.size(); ++i)
    if (serials[i] == serial) return static_cast<int>(i);
  return -1;
}

e1_board_type WizardBoards::e1_class() const {
  e1_board_type e1 = e1_none;
  for (size_t i = 0; i < count(); ++i) {
    const ZDeviceType type = types[i];
    if (type == zdtE1 || type == zdtE1IP || type == zdtE1Hvx || type == zdtE1FXSHvx) {
      // One board with more than one link settles the answer, whatever the others are. A zdtE1GW
      // board counts as single even with several links.
      if (links[i] > 1) return e1_multiple;
      e1 = e1_single;
    } else if (type == zdtE1GW) {
      e1 = e1_single;
    }
  }
  return e1;
}

void adjust_option(WizardBoards& boards, int target, const std::string& name, const std::string& value) {
  for (size_t i = 0; i < boards.count(); ++i) {
    if (!E1Family(boards.types[i])) continue;
    const int first = target < 0 ? 0 : target;
    // With target -1 a board of two links runs from 0 to 1. Target 1 on a board of one link finds
    // no section and changes nothing.
    const int last = target < 0 ? boards.links[i] - 1 : target;
    for (int n = first; n <= last; ++n) {
      if (Section* link = link_section(boards.files[i], n)) link->change(name, value);
    }
  }
}

std::vector<std::string> apply_answers(WizardBoards& boards, const Optional<signaling_type>& signaling,
                                       const Optional<scene_type>& scene) {
  if (signaling.present()) {
    const signaling_type s = signaling.value();
    const std::string user = signaling_to_sinalizacao(s, false, false);
    const std::string network = signaling_to_sinalizacao(s, true, false);
    if (!scene.present()) {
      // Without a common scene each link's own role picks the side.
      SignalingByRole(boards, s);
    } else if (scene.value() == ceo_scene) {
      adjust_option(boards, -1, "Sinalizacao", user);
    } else if (scene.value() == mix_scene) {
      // The mixed scene sets links 0 and 1 of each board; further links keep their values.
      adjust_option(boards, 0, "Sinalizacao", user);
      adjust_option(boards, 1, "Sinalizacao", network);
    } else if (scene.value() == pbx_scene) {
      adjust_option(boards, -1, "Sinalizacao", network);
    }
  }
  if (scene.present()) {
    if (scene.value() == ceo_scene) {
      adjust_option(boards, -1, "HabilitaLinkComoRefer", "true");
      adjust_option(boards, -1, "NumDigEntrada", "04");
    } else if (scene.value() == mix_scene) {
      adjust_option(boards, 0, "HabilitaLinkComoRefer", "true");
      adjust_option(boards, 0, "NumDigEntrada", "04");
      adjust_option(boards, 1, "HabilitaLinkComoRefer", "false");
      adjust_option(boards, 1, "NumDigEntrada", "20");
    } else if (scene.value() == pbx_scene) {
      adjust_option(boards, -1, "HabilitaLinkComoRefer", "false");
      adjust_option(boards, -1, "NumDigEntrada", "20");
    }
  }
  return provide_all(boards.files);
}
