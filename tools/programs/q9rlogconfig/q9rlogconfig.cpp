// q9rlogconfig: the logging options of "zlog.cfg". With -e/-d it switches
// single options and saves the file; otherwise a menu edits the file in an
// editor or asks every running process to reload it. Texts are ISO-8859-1
// literals, translated and recoded to the terminal's encoding.
#include <errno.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <iostream>
#include <string>
#include <vector>

#include "Arguments.h"
#include "Format.h"
#include "International.h"
#include "Logfile.h"
#include "OptionEditor.h"
#include "Strings.h"
#include "ZHostSystem.h"
#include "ZLogger.h"
#include "dialoguer.h"
#include "encoder.h"

namespace {

const char* const kProgram = "q9rlogconfig";

// The numbers double as the menu's tags: option_screen prints them with %d and turns the chosen
// tag back into this type.
enum opt_type { EDIT_CONFIG = 0, ACTIVATE_CONFIG = 1 };

// Built before main, so before InitList has loaded translations: it is recoded for the terminal
// but not looked up with ztxt.
const std::string backtitle =
    encoder::recode_env(encoder::ISO8859_1, "Ferramenta altera\347\343o e ativa\347\343o dos Logs");

// The lookup comes first, on the ISO-8859-1 bytes of the literal, and its result is recoded; a
// literal typed in another encoding would come out garbled.
std::string TR(const char* text) { return encoder::recode_env(encoder::ISO8859_1, ztxt(text)); }

const char kLogOptions[] =
    "Log options may be any of the following:\n"
    "\n"
    "  Q9R:Value\n  Q9R:CallProgress\n  Q9R:CallAnalyzer\n  Q9R:CadenceRecog\n  Q9R:CallControl\n  Q9R:Fax\n"
    "  IntfQ9R:Value\n  IntfQ9R:AudioEvent\n"
    "  IntfQ9R_C:Value\n  IntfQ9R_C:AudioEvent\n"
    "  ISDN:Value\n  ISDN:Lapd\n  ISDN:Q931\n"
    "  R2:Value\n  R2:Signaling\n  R2:State\n"
    "  Firmware:Value\n  Firmware:FwHdlcMsg\n  Firmware:FwLinkErrors\n  Firmware:FwModemChar\n"
    "  Audio:Value\n  Audio:DSP\n  Audio:Q9R\n"
    "  SS7:Value\n  SS7:MTP2States\n  SS7:MTP2Debug\n  SS7:MTP3Management\n  SS7:MTP3Test\n  SS7:MTP3Debug\n"
    "  SS7:ISUPStates\n  SS7:ISUPDebug\n  SS7:ISUPMessages\n"
    "\n";

void error_report(const Logfile& file) {
  std::cerr << "Some error has occurred..." << std::endl;
  for (const std::string& message : file.messages) std::cerr << "ERROR: " << message << std::endl;
}

// -d values first, then -e values; a value naming no option saves nothing.
int command_line_edit(const Arguments::Parameters& parameters) {
  Logfile file;
  // A missing file has to stop here, since provide() would create one with the default values.
  if (!file.loaded) {
    error_report(file);
    return 1;
  }
  // One unknown name spoils the save, but the loops run on so that a single call reports them all.
  bool named = true;
  // With this order "-e R2:Value -d R2:Value" leaves the option on, whatever the order on the
  // command line.
  for (const char* action : {"disable", "enable"}) {
    const char* display = action[0] == 'd' ? "Desativado" : "Ativado";
    for (const Arguments::Parameter& value : parameters.fetch_all(action, true)) {
      if (file.set_named(value.text(), display)) continue;
      file.messages.push_back((::Format("unknown log option '%s'") % value.text()).str());
      named = false;
    }
  }
  // The short circuit keeps provide() from touching the file once a name was unknown.
  if (!named || !file.provide()) {
    error_report(file);
    return 1;
  }
  return 0;
}

// Gives 0 with the entry in choice; main_run leaves its loop on anything else. On entry choice
// tells which line to preselect, so the cursor returns to the last action.
int option_screen(opt_type& choice) {
  dialoguer::menu box(TR(" Op\347\365es do sistema de logs "), backtitle, 50, 20, " ", 10,
                      {{(::Format("%d") % EDIT_CONFIG).str(), TR("Modificar arquivo de configura\347\343o")},
                       {(::Format("%d") % ACTIVATE_CONFIG).str(), TR("Ativar novas configura\347\365es")}});
  box.label(dialoguer::button_cancel, ztxt("Sair"));
  box.selected((::Format("%d") % choice).str());
  box.show();
  const dialoguer::result_type result = box.wait();
  switch (result) {
    case dialoguer::result_ok:
      try {
        choice = static_cast<opt_type>(Strings::toulong(box.option(), 10));
      } catch (const Strings::invalid_value&) {
        return 2;
      }
      return 0;
    case dialoguer::result_cancel:
    case dialoguer::result_error:
      return 1;
    default:
      return OptionEditor::closed(result);
  }
}

int result_screen(const std::string& title, const std::string& text) {
  dialoguer::msgbox box(title, backtitle, 60, 14, text);
  box.label(dialoguer::button_ok, "OK");
  box.show();
  OptionEditor::closed(box.wait());
  return 2;
}

int success_screen() {
  return result_screen(TR(" Comando enviado. "),
                       "\n" + TR("As novas configura\347\343os de log est\343o ativas e em uso.") + "\n");
}

int fail_screen(const char* reason) {
  return result_screen(TR(" Comando n\343o enviado. "),
                       "\n" + TR("Ocorreu um falha durante a tentativa de envio do comando:\n") + TR(reason) + "\n");
}

// Each activation sends one request to every process's reload thread; with
// no process waiting the file applies at each start.
const char* Reload() {
  std::string reason;
  // Only zrrFailed yields a text; null makes main_run report success, even when no process was
  // waiting.
  if (ZLogger::SendReloadRequest(&reason) == ZLogger::zrrFailed) return "Command has returned error status.";
  return nullptr;
}

// A variable set to an empty text counts as unset, so an empty EDITOR falls through to SVN_EDITOR
// and then nano.
const char* GetEditor() {
  for (const char* name : {"EDITOR", "SVN_EDITOR"}) {
    const char* value = getenv(name);
    if (value && *value) return value;
  }
  return "nano";
}

void Execute() {
  const std::string path = ZHostSystem::SystemPath("/etc/tarvo/config/zlog.cfg");
  const char* editor = GetEditor();
  const pid_t pid = fork();
  if (pid < 0) return;
  if (pid == 0) {
    // The editor's value is run as one program name, found through PATH, with no shell to split
    // off arguments. argv[0] is a blank and the path is the only real argument.
    const char* args_editor[] = {" ", path.c_str(), nullptr};
    execvp(editor, const_cast<char* const*>(args_editor));
    std::cerr << "unable to execute '" << editor << "': " << strerror(errno) << std::endl;
    // _exit ends the child without the parent's exit handlers and static destructors, which must
    // run only once.
    _exit(123);
  }
  int status = 0;
  // A signal may interrupt the wait; going on with the menu then would put two programs on one
  // terminal.
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
}

void main_run() {
  opt_type choice = EDIT_CONFIG;
  while (option_screen(choice) == 0) {
    if (choice == EDIT_CONFIG) {
      Execute();
    } else if (choice == ACTIVATE_CONFIG) {
      if (const char* reason = Reload())
        fail_screen(reason);
      else
        success_screen();
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  Arguments arguments(std::string(kProgram) + " -- logging options configuration program.");
  arguments.insert(Arguments::Option("enable", "e", "enable <string> log option", Arguments::String));
  arguments.insert(Arguments::Option("disable", "d", "disable <string> log option", Arguments::String));
  Arguments::Parameters parameters;
  // A negative status means go on; zero or more is the exit code of a call already answered, such
  // as help, version or an argument error.
  const int status = tool_command_line(arguments, kProgram, argc, argv, parameters);
  if (status >= 0) {
    if (status == 0 && parameters.check("help")) std::cout << kLogOptions;
    return status;
  }
  if (parameters.check("disable") || parameters.check("enable")) return command_line_edit(parameters);

  InitConfigs();
  InitList(ZHostSystem::SystemPath("/etc/tarvo/languages/ZLogConfig.lang"));
  main_run();
  return 0;
}
