// tarvowizard: the whole set-up in one run (a welcome box, the E1 wizard,
// the cadence wizard, a congratulations box); with -c, the board files of
// the boards neither wizard configures written, and the status telling
// whether one of the wizards has a board to configure. Texts are
// ISO-8859-1 literals, translated and recoded piece by piece.
#include <errno.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include <initializer_list>
#include <iostream>
#include <string>
#include <vector>

#include "Arguments.h"
#include "BoardInfo.h"
#include "Boardfile.h"
#include "Format.h"
#include "International.h"
#include "OptionEditor.h"
#include "ZDevType.h"
#include "ZHostSystem.h"
#include "dialoguer.h"
#include "encoder.h"

namespace {

const char* const kProgram = "tarvowizard";

std::string backtitle = encoder::recode_env(encoder::ISO8859_1, "Assistente de configura\347\343o da TARVO");

std::string TR(const char* text) { return encoder::recode_env(encoder::ISO8859_1, ztxt(text)); }

void ReadToTranslate() { backtitle = ztxt(backtitle); }

// The boards the two wizards configure.
bool wizard_family(ZDeviceType type) {
  return type == zdtE1 || type == zdtFXO || type == zdtE1GW || type == zdtFXOVoIP || type == zdtE1IP ||
         type == zdtE1Hvx || type == zdtE1FXSHvx;
}

// Confirmed when the box ended through a button.
bool box_confirmed(dialoguer::msgbox& box) {
  box.show();
  const dialoguer::result_type result = box.wait();
  if (result == dialoguer::result_none || result == dialoguer::result_missing) {
    OptionEditor::closed(result);
    return false;
  }
  return result != dialoguer::result_error;
}

// The line breaks are neither translated nor recoded.
std::string pieces(std::initializer_list<const char*> list) {
  std::string text;
  for (const char* piece : list)
    text += std::string(piece).find_first_not_of('\n') == std::string::npos ? std::string(piece) : TR(piece);
  return text;
}

bool welcome_screen() {
  dialoguer::msgbox box(
      ztxt(" Bem-vindo! "), ztxt(backtitle), 60, 19,
      pieces({"\n", "Bem vindo ao Assistente de Configura\347\343o da Tarvo!", "\n\n",
              "Nas telas seguintes, ser\343o realizadas perguntas de acordo ", "com as placas instaladas no sistema.  ",
              "No caso de placas com links/troncos E1, ", "perguntas sobre a sinaliza\347\343o que ser\341 ",
              "utilizada no sistema; para placas anal\363gicas, ",
              "dados sobre a conex\343o da placa ser\343o requisitados  ",
              "para configura\347\343o autom\341tica das cad\352ncias.", "\n\n",
              "ATEN\307\303O: Esteja de posse destas informa\347\365es antes de ",
              "continuar o process de configura\347\343o.\n"}));
  box.label(dialoguer::button_ok, ztxt("Prosseguir"));
  return box_confirmed(box);
}

bool congratulations_screen() {
  dialoguer::msgbox box(
      TR(" Parab\351ns! "), backtitle, 60, 15,
      pieces({"\n", "Parab\351ns! Voc\352 acabou de configurar sua(s) placa(s) Tarvo ",
              "em seu sistema GNU/Linux. Agora voc\352 j\341 pode iniciar seus programas ",
              "e usufruir de todas as funcionalidades oferecidas pelas placas.", "\n\n",
              "ATEN\307\303O: Verifique se os programas utilizados necessitam de configura\347\365es ",
              "pr\363prias para funcionar corretamente."}));
  box.label(dialoguer::button_ok, "Sair");
  return box_confirmed(box);
}

// A step program's end: 0 done, 3 left by the user, anything else failed
// (127 when it could not run, 128 + signal, -1 without a child).
int run_step(const char* program) {
  const pid_t pid = fork();
  if (pid < 0) return -1;
  if (pid == 0) {
    const char* const argv[] = {program, "--global", nullptr};
    execvp(program, const_cast<char* const*>(argv));
    std::cerr << "unable to execute '" << program << "': " << strerror(errno) << std::endl;
    _exit(127);
  }
  int status = 0;
  while (waitpid(pid, &status, 0) < 0)
    if (errno != EINTR) return -1;
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  return 128 + (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
}

// Every board outside the wizards' family gets its board file written.
bool load_save_and_check() {
  bool family = false;
  for (unsigned i = 0; i < BoardInfo::getDeviceCount(); ++i) {
    const BoardInfo& b = *BoardInfo::getDevice(i);
    const ZDeviceType type = ZDevType::get_device_type(b.serial, static_cast<ZDeviceType>(b.type));
    if (wizard_family(type)) {
      family = true;
      continue;
    }
    Boardfile file(static_cast<uint32_t>(b.serial), b.links < 0 ? 0 : static_cast<uint32_t>(b.links),
                   std::vector<int32_t>(b.channels.begin(), b.channels.end()), type);
    if (file.provide()) continue;
    for (const std::string& message : file.messages) std::cerr << "ERROR: " << message << std::endl;
    std::string line;
    std::getline(std::cin, line);
  }
  BoardInfo::finalize();
  return family;
}

}  // namespace

int main(int argc, char** argv) {
  Arguments arguments(std::string(kProgram) + " -- complete configuration wizard.");
  arguments.insert(Arguments::Option("check", "c", "returns '0' if there is any FXO or E1 board in the system",
                                     Arguments::NoValue));
  Arguments::Parameters parameters;
  const int status = tool_command_line(arguments, kProgram, argc, argv, parameters);
  if (status >= 0) return status;
  if (parameters.check("check")) {
    if (!BoardInfo::queryDevices()) {
      BoardInfo::finalize();
      return 1;
    }
    return load_save_and_check() ? 0 : 1;
  }

  InitConfigs();
  InitList(ZHostSystem::SystemPath("/etc/tarvo/languages/programs.lang"));
  ReadToTranslate();
  if (!welcome_screen()) return 1;
  // A step the user left (3) ends the chain as done; one that failed or
  // could not run ends it with status 1.
  for (const char* step : {"q9rwizard", "q9rcpwizard"}) {
    const int end = run_step(step);
    if (end == 3) return 0;
    if (end != 0) return 1;
  }
  return congratulations_screen() ? 0 : 3;
}
