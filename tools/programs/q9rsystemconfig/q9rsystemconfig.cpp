// q9rsystemconfig: the general settings ("zsystem.cfg") edited in dialog
// screens; the board options offer the boards that may join the CT-bus.
#include <string>
#include <vector>

#include "Arguments.h"
#include "BoardInfo.h"
#include "International.h"
#include "OptionEditor.h"
#include "Systemfile.h"
#include "ZDevType.h"
#include "ZHostSystem.h"
#include "encoder.h"

namespace {

const char* const kProgram = "q9rsystemconfig";

OptionEditor editor(encoder::ISO8859_1, OptionEditor::Settings);
Systemfile* config = nullptr;

// The boards that may join the CT-bus, by their serial as the device core
// names them, in discovery order.
ZSystemOptions::BoardList bus_boards() {
  ZSystemOptions::BoardList boards;
  for (unsigned i = 0; i < BoardInfo::getDeviceCount(); ++i) {
    const BoardInfo* board = BoardInfo::getDevice(i);
    const ZDeviceType type = ZDevType::get_device_type(board->serial, static_cast<ZDeviceType>(board->type));
    if (type == zdtFXO || type == zdtFXOVoIP || type == zdtE1Hvx || type == zdtFXS) continue;
    boards.push_back(std::to_string(board->serial));
  }
  return boards;
}

void main_run() {
  std::vector<Section*> sections;
  config->sections(sections);
  while (editor.main_section(sections.front(), true)) {
  }
}

}  // namespace

int main(int argc, char** argv) {
  editor.backtitle =
      encoder::recode_env(encoder::ISO8859_1, "Ferramenta de configura\347\343o da TARVO -- Op\347\365es gerais");
  InitConfigs();
  InitList(ZHostSystem::SystemPath("/etc/tarvo/languages/programs.lang"));
  editor.ReadToTranslate();

  Arguments arguments(std::string(kProgram) + " -- general configuration program.");
  Arguments::Parameters parameters;
  const int end = tool_command_line(arguments, kProgram, argc, argv, parameters);
  if (end >= 0) return end;

  if (!BoardInfo::queryDevices()) {
    editor.no_board_screen();
    BoardInfo::finalize();
    return 1;
  }
  config = new Systemfile(bus_boards());
  editor.config = {config};
  main_run();
  editor.config.clear();
  delete config;
  config = nullptr;
  BoardInfo::finalize();
  return 0;
}
