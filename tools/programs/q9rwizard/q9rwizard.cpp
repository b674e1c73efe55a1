// q9rwizard: the E1 links of the installed boards, configured by scene and
// signalling in a few dialog screens; every board file is rewritten at the
// end of a completed run.
#include <iostream>
#include <string>

#include "Arguments.h"
#include "BoardInfo.h"
#include "Format.h"
#include "International.h"
#include "Wizard.h"
#include "ZHostSystem.h"

namespace {

const char* const kProgram = "q9rwizard";

Optional<signaling_type> global_signal(sig_r2_br);
Optional<scene_type> global_scene;

// Runs the screens as a step machine and returns the exit status: 0 done, 1 for a declined
// welcome, no E1 board or a failed write, 3 when the user quits later.
int Run(WizardBoards& boards, bool global) {
  const e1_board_type e1 = boards.e1_class();
  if (global && e1 == e1_none) return 0;
  global_scene = e1 == e1_multiple ? mix_scene : ceo_scene;
  for (int step = 1;;) {
    switch (step) {
      case 1:
        if (global) {
          // Going back from the scene menu under --global lands here and shows that menu again.
          step = 2;
        } else if (e1 == e1_none) {
          no_e1_boards_screen();
          return 1;
        } else {
          if (!welcome_screen()) return 1;
          step = 2;
        }
        break;
      case 2: {
        const int answer = scene_screen(global_scene, e1);
        if (answer == 2) return 3;
        // 0 goes on to signalling, 1 goes back, and the remaining answer opens the per-link list.
        step = answer == 0 ? 4 : answer == 1 ? 1 : 3;
        break;
      }
      case 3: {
        const int answer = scene_links_screen(boards);
        if (answer == 2) return 3;
        step = answer == 0 ? 4 : 2;
        break;
      }
      case 4: {
        const int answer = signaling_screen(global_signal, global_scene, e1);
        if (answer == 2) return 3;
        // Back leads to the scene menu even when the scenes were chosen link by link in step 3.
        step = answer == 0 ? 6 : answer == 1 ? 2 : 5;
        break;
      }
      case 5: {
        const int answer = signaling_links_screen(boards, global_scene);
        if (answer == 2) return 3;
        step = answer == 0 ? 6 : 4;
        break;
      }
      case 6:
        // Leaving this screen returns before apply_answers runs, so no board file is touched.
        if (!global && !congratulations_screen()) return 3;
        step = 7;
        break;
      default: {
        // A file that could not be written keeps its old content; the
        // others are written all the same.
        const std::vector<std::string> failures = apply_answers(boards, global_signal, global_scene);
        for (const std::string& message : failures) std::cerr << kProgram << ": " << message << std::endl;
        return failures.empty() ? 0 : 1;
      }
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  InitConfigs();
  InitList(ZHostSystem::SystemPath("/etc/tarvo/languages/programs.lang"));
  ReadToTranslate();

  const std::string version = (::Format("%s v%d.%d") % kProgram % 2 % 1).str();
  Arguments arguments(std::string(kProgram) + " -- boards configuration wizard.");
  arguments.insert(Arguments::Option("help", "h", "this help message", Arguments::NoValue));
  arguments.insert(Arguments::Option("version", "v", "show version", Arguments::NoValue));
  arguments.insert(Arguments::Option("global", "g", "no welcome/congratulations/error screen", Arguments::NoValue));
  Arguments::Parameters parameters;
  if (!arguments.process(argc, argv, parameters)) {
    std::cerr << kProgram << ": arguments error: " << arguments.error() << std::endl;
    return 1;
  }
  // Help is checked before version, so "-h -v" prints just the help.
  if (parameters.check("help")) {
    arguments.format(std::cout);
    return 0;
  }
  if (parameters.check("version")) {
    std::cout << version << std::endl;
    return 0;
  }

  // The query comes before --global is read, so its error screen appears in both modes.
  if (!BoardInfo::queryDevices()) {
    query_error_screen();
    BoardInfo::finalize();
    return 2;
  }
  const bool global = parameters.check("global");
  int status;
  {
    // The inner scope destroys boards before BoardInfo::finalize runs. Catching wizard_exit inside
    // it means an early end from Run still passes through both the destructor and finalize, and
    // its status becomes the exit code.
    WizardBoards boards;
    boards.discover();
    try {
      status = Run(boards, global);
    } catch (const wizard_exit& end) {
      status = end.status;
    }
  }
  BoardInfo::finalize();
  return status;
}
