// q9rcpwizard: measures the call-progress cadences (dial tone, ringback,
// busy, fast busy) of the exchange an FXO board is connected to and stores
// them in "zcp.cfg".
#include <errno.h>
#include <string.h>
#include <sys/sem.h>
#include <unistd.h>

#include <iostream>
#include <memory>
#include <string>

#include "Arguments.h"
#include "CpWizard.h"
#include "Format.h"
#include "International.h"
#include "Q9RAPI.h"
#include "Q9RLibrary.h"
#include "Strings.h"
#include "Verbose.h"
#include "ZHostSystem.h"
#include "ZPWizard.h"
#include "dialoguer.h"
#include "encoder.h"

namespace {

const char* const kProgram = "q9rcpwizard";

// Empty until main fills them after loading the language list. The screens read them when they are
// built, so none may be shown before that.
std::string backtitle, next_text, back_text, out_text;
Q9RAPI q9rapi(false);
Q9RLibrary* q9r_library = nullptr;
// Stays null until main has built the wizard. Leave tests it to decide whether q9rStop must be
// called, so set it only once the library is loaded.
ZPWizard* tone_wizard = nullptr;

// Translated and recoded.
std::string TR(const char* text) { return encoder::recode_env(encoder::ISO8859_1, ztxt(text)); }
// Recoded only.
std::string R(const std::string& text) { return encoder::recode_env(encoder::ISO8859_1, text); }

// Looks up each piece on its own before joining, so the pieces are separate translation keys:
// moving words from one literal to the next changes both keys.
std::string Text(std::initializer_list<const char*> pieces) {
  std::string text;
  for (const char* piece : pieces) text += TR(piece);
  return text;
}

// The two ends that mean dialog did not run: their message, true.
bool NotRun(dialoguer::result_type end) {
  // These messages go to stderr because no dialog screen can be shown in either case.
  if (end == dialoguer::result_missing) {
    std::cerr << "Error: 'dialog' not found! Have you read the installation instructions?" << std::endl;
    return true;
  }
  if (end == dialoguer::result_none) {
    std::cerr << "Error: Unable to wait for dialog, still not running?" << std::endl;
    return true;
  }
  return false;
}

// A three-button screen's end: -1 after OK, else its step result.
int ThreeButtons(dialoguer::result_type end) {
  if (NotRun(end)) return 2;
  if (end == dialoguer::result_ok) return -1;
  // Cancel carries the "Retornar" label, so it means one step back (1). Help carries "Sair" and
  // gives 2, as does any end not named here.
  return end == dialoguer::result_cancel ? 1 : 2;
}

void Buttons(dialoguer::window& w) {
  w.label(dialoguer::button_ok, next_text);
  w.label(dialoguer::button_cancel, back_text);
  w.label(dialoguer::button_help, out_text);
}

// A message box with OK; true when it ended through a button.
bool Confirm(const std::string& title, unsigned width, unsigned height, const std::string& text) {
  dialoguer::msgbox box(title, backtitle, width, height, text);
  box.label(dialoguer::button_ok, next_text);
  box.show();
  const dialoguer::result_type end = box.wait();
  if (NotRun(end)) return false;
  return end != dialoguer::result_error;
}

// The end is not checked, so a missing 'dialog' is reported by the next screen that passes its
// result to NotRun.
void bootup_screen() {
  dialoguer::infobox box(ztxt(" Inicializando... "), backtitle, 40, 5, "\n" + TR("Inicializado as placas, aguarde....\n\n"));
  box.show();
  box.wait();
}

bool welcome_screen() {
  // The octal escapes are ISO 8859-1 letters, the encoding TR converts from. Accented text typed
  // here as UTF-8 would come out garbled.
  return Confirm(ztxt(" Bem-vindo! "), 72, 16,
                 "\n" + Text({"Bem vindo ao Assistente de Configura\347\343o de Cad\352ncias da Tarvo!\n\n",
                              "Nas telas seguintes, ser\343o realizadas algumas perguntas sobre os ",
                              "par\342metros necess\341rios para a configura\347\343o autom\341tica das cad\352ncias ",
                              "utilizadas nas placas FXO do sistema.\n\n",
                              "ATEN\307\303O: Esteja de posse das informa\347\365es relativas \340 interconex\343o das ",
                              "placas do sistema e do seu PABX/central p\372blica (n\372mero dos ramais e/ou ",
                              "das linhas) e certifique-se que o zserver esteja DESABILITADO ",
                              "antes de continuar este processo!"}));
}

// Confirm's answer is dropped because Run ends with status 1 however the box was closed.
void no_analog_boards_screen() {
  Confirm(TR(" Sem placas anal\363gicas. "), 70, 12,
          "\n" + Text({"N\343o foi poss\355vel detectar nenhuma placa anal\363gica no seu sistema. ",
                       "O assistente ir\341 encerrar agora."}));
}

void exception_wizard_screen(const std::string& what) {
  // The text is joined with a run-time message, so it can't serve as a lookup key and is only
  // recoded, not translated.
  Confirm(ztxt(" Erro inicializando detector. "), 70, 11,
          R("\nOcorreu um erro ao inicializar o detector de cad\352ncias: \n \n" + what));
}

bool failed_detection_screen() {
  return Confirm(TR(" Erro detectando cad\352ncias. "), 70, 12,
                 "\n" + Text({"N\343o foi poss\355vel realizar a detec\347\343o das cad\352ncias, verifique as ",
                              "conex\365es entre a placa e o PABX e/ou central p\372blica e os n\372mero ",
                              "repassados para o programa de configura\347\343o."}));
}

bool repeated_cadence_screen() {
  return Confirm(TR(" Erro detectando cad\352ncias. "), 70, 12,
                 "\n" + Text({"As cad\352ncias de tom de chamando (ringback) e ocudado (busy ou fast busy) ",
                              "foram detectadas como sendo uma mesma cad\352ncia. Confira os n\372meros repassados ",
                              "para o programa de configura\347\343o."}));
}

bool congratulations_screen() {
  return Confirm(R(" Parab\351ns! "), 72, 10,
                 "\n" + Text({"Parab\351ns: voc\352 acaba de configurar suas placas anal\363gicas para ",
                              "o seu PABX e/ou central p\372blica. Agora j\341 \351 poss\355vel realizar ",
                              "liga\347\365es a partir de suas placas anal\363gicas FXO!"}));
}

bool IsAnalog(int type) { return type == zdtFXO || type == zdtFXOVoIP; }

std::string Serial(unsigned device) {
  const Q9R_DEVICE_CONFIG& c = q9rapi.device(static_cast<int>(device));
  // strnlen stops at the field's size, so a serial number that fills the whole field without a
  // closing NUL is not read past its end.
  return std::string(c.SerialNumber, strnlen(c.SerialNumber, sizeof c.SerialNumber));
}

// Only analog boards are listed, so a menu row is not a device index. With a non-analog device 0
// and an FXO device 1 the menu has one row, yet board must become 1. The serial number therefore
// serves as the tag and is matched back to a device. board changes only when 0 is returned.
int choose_board_screen(unsigned& board) {
  dialoguer::menu_items items;
  for (unsigned d = 0; d < q9rapi.device_count(); ++d) {
    const int type = q9rGetDeviceType(static_cast<int>(d));
    if (!IsAnalog(type)) continue;
    items.push_back({Serial(d), Verbose::deviceName(type, q9rapi.device(static_cast<int>(d)).DeviceModel,
                                                    Verbose::HUMAN)});
  }
  const unsigned n = static_cast<unsigned>(items.size());
  // The window grows with the list: two boards give a height of 13 with 2 menu rows.
  dialoguer::menu menu(ztxt(" Escolha a placa. "), backtitle, 50, n + 11,
                       "\n" + TR("Escolha a placa a utilizar como refer\352ncia para detec\347\343o de cad\352ncias: \n \n"),
                       n, items);
  Buttons(menu);
  menu.show();
  const int end = ThreeButtons(menu.wait());
  if (end >= 0) return end;
  const std::string tag = menu.option();
  for (unsigned d = 0; d < q9rapi.device_count(); ++d)
    if (Serial(d) == tag) {
      board = d;
      return 0;
    }
  return 2;
}

// Offers the channels left after taking off the VoIP ones, numbered from zero: ChannelCount 8 with
// VoIPChannelCount 4 gives 00 to 03. A board with none left ends the wizard, since an empty menu
// has nothing to pick.
int choose_channel_screen(unsigned board, unsigned& channel) {
  const Q9R_DEVICE_CONFIG& c = q9rapi.device(static_cast<int>(board));
  const int n = c.ChannelCount - c.VoIPChannelCount;
  if (n <= 0) return 2;
  dialoguer::menu_items items;
  for (int i = 0; i < n; ++i) items.push_back({(::Format("%02d") % i).str(), ""});
  // At most 8 rows are visible at once, which caps the window's height at 19 for boards with more
  // channels.
  const unsigned height = n < 8 ? static_cast<unsigned>(n) : 8;
  // The pattern is translated before the board number goes in, because the lookup key must be the
  // text with '%02d' still in it. R recodes the finished string below.
  const std::string first =
      (::Format(ztxt("\nEscolha o canal da placa '%02d' a utilizar como refer\352ncia ")) % static_cast<int>(board)).str();
  dialoguer::menu menu(ztxt(" Escolha o canal da placa. "), backtitle, 50, height + 11,
                       R(first) + TR("para detec\347\343o de cad\352ncias: \n \n"), height, items);
  Buttons(menu);
  menu.show();
  const int end = ThreeButtons(menu.wait());
  if (end >= 0) return end;
  unsigned long v;
  try {
    v = Strings::toulong(menu.option(), 10);
  } catch (const Strings::invalid_value&) {
    // A tag that can't be read as a number ends the wizard instead of leaving a stale channel
    // selected.
    return 2;
  }
  channel = static_cast<unsigned>(v);
  return 0;
}

int input_numbers_screen(std::string& first, std::string& second, std::string& third) {
  // Run keeps the three strings between steps, so coming back after a failed detection shows the
  // numbers entered before.
  const std::string shown[3] = {first, second, third};
  for (;;) {
    // Labels sit on rows 1, 4 and 7, each with its 22-wide input on the row below. The field order
    // fixes the order of the values read back, and so which number is dialled for which cadence.
    const std::vector<dialoguer::form_item_type> fields = {
        {TR("N\372mero de ramal livre (deve ficar at\351 o final do teste):"), 1, 3, shown[0], 2, 4, 22, 22},
        {TR("N\372mero do ramal utilizado para discagem (tom de ocupado):"), 4, 3, shown[1], 5, 4, 22, 22},
        {TR("N\372mero de ramal inv\341lido (ocupado r\341pido):"), 7, 3, shown[2], 8, 4, 22, 22}};
    dialoguer::form form(TR(" Informe os n\372meros a discar. "), backtitle, 67, 19,
                         "\n" + TR("Digite os n\372meros de refer\352ncia necess\341rios para a detec\347\343o de cad\352ncias: \n \n"),
                         8, fields);
    Buttons(form);
    form.show();
    const int end = ThreeButtons(form.wait());
    if (end >= 0) return end;
    const std::vector<std::string> values = form.options();
    if (values.size() != 3) return 2;
    first = values[0];
    second = values[1];
    third = values[2];
    // The first two numbers are required: if either is empty the form comes up again. The third
    // may be left blank here.
    if (!first.empty() && !second.empty()) return 0;
  }
}

// The pattern needs exactly one %s, for the cadence's description. Recoding comes last so that it
// covers the description too.
std::string GaugeText(const char* pattern, ZCandenceType kind) {
  return R((::Format(pattern) % cadenceDescription(kind)).str());
}

// Measures four cadences in turn on one channel and saves them only after the last pass. Returns
// Run's step answers: 0 when saved, 1 to go back to the numbers, 2 to leave the wizard. Each
// return after gauge.show() destroys the gauge first, before any other screen is drawn.
int process_detection(unsigned board, unsigned channel, std::string first, std::string second, std::string third) {
  dialoguer::gauge gauge(ztxt(" Detectando... "), backtitle, 70, 10,
                         " \n \n" + TR("Realizando o processo de detec\347\343o..."), 0);
  try {
    tone_wizard->LoadListFromConfig();
    tone_wizard->recordAudio = false;
    if (!tone_wizard->SetBoardChannel(static_cast<int>(board), static_cast<int>(channel))) return 2;
    gauge.show();
    // Percentage already earned. Each finished pass adds 25, so the passes start at 0, 25, 50 and
    // 75 and the last one ends at 100.
    unsigned base = 0;
    // The index matches cadenceFromNumber's. Pass 0 sets no number; passes 1 to 3 use the free,
    // the busy and the invalid number in the form's order.
    const std::string* numbers[4] = {nullptr, &first, &second, &third};
    for (unsigned i = 0; i < 4; ++i) {
      const ZCandenceType kind = cadenceFromNumber(i);
      if (numbers[i]) tone_wizard->SetCallingNumber(numbers[i]->c_str());
      gauge.update(GaugeText(" \n \nCad\352ncia '%s': \n \n Detectando...", kind));
      // kRunning is the only answer that means a detection has started. Polling after any other
      // would wait on a measurement that was never begun.
      if (tone_wizard->DoWizardDetection(kind, false, false) != ZPWizard::kRunning) {
        gauge.destroy();
        return 2;
      }
      int progress = 0, code;
      while ((code = tone_wizard->PoolWizardResult(&progress)) == ZPWizard::kRunning) {
        gauge.update(detection_percent(base, progress));
        ZHostSystem::Delay(200);
        // Cleared before each poll so that a value from an earlier round can't be carried into the
        // gauge.
        progress = 0;
      }
      if (code == ZPWizard::kNew) {
        gauge.update(GaugeText(" \n \nCad\352ncia '%s': \n \n Detectada com sucesso!", kind));
        gauge.update(base + 25);
        tone_wizard->AddCurrentCadencyToWorkingList(cadenceName(kind).c_str());
        // Leaves the success text on screen for half a second before the next pass overwrites it.
        ZHostSystem::Delay(500);
        base += 25;
        continue;
      }
      if (code == ZPWizard::kRepeated) {
        const int t = tone_wizard->GetLastRepeatedType();
        // Finding a known cadence again is fine if it has the same type, or if busy and fast busy
        // sound alike on this exchange. Such a pass counts as done but adds nothing to the working
        // list. Ringback matching busy, for example, fails the test and points to wrong numbers.
        if (t == kind || (kind == zctBusy && t == zctFastBusy) || (kind == zctFastBusy && t == zctBusy)) {
          base += 25;
          continue;
        }
        tone_wizard->ClearCurrentCadency();
        gauge.destroy();
        return repeated_cadence_screen() ? 1 : 2;
      }
      gauge.destroy();
      // A cancelled detection returns to the numbers without an error screen; other failures, such
      // as kTimeOut or kDialFailed, show one first.
      if (code == ZPWizard::kCancelled) return 1;
      return failed_detection_screen() ? 1 : 2;
    }
    // Reached only when all four passes succeeded. The commit must come before the save, because
    // the new cadences are still only in the working list.
    tone_wizard->CommitWorkingList(true);
    tone_wizard->SaveListToFile();
    gauge.destroy();
    return 0;
  } catch (ZBaseException* e) {
    gauge.destroy();
    // The message may be null, which std::string can't be built from, so an empty text stands in.
    // It must be read before the delete below.
    exception_wizard_screen(e->GetMessage() ? e->GetMessage() : "");
    delete e;
    return 2;
  }
}

// Steps: 1 welcome, 2 board, 3 channel, 4 numbers, 5 detection, 6 congratulations. An answer of 0
// moves forward, 1 moves back and 2 ends with status 3. The choices live outside the loop, so
// going back keeps them.
int Run(bool global, bool analog) {
  unsigned board = 0, channel = 0;
  std::string first, second, third;
  for (int step = 1;;) {
    int answer = 0;
    switch (step) {
      case 1:
        if (!analog) {
          // With --global, having no analog board is not an error: the run ends without a screen
          // and with status 0.
          if (global) return 0;
          no_analog_boards_screen();
          return 1;
        }
        if (!global && !welcome_screen()) return 1;
        step = 2;
        continue;
      case 2: answer = choose_board_screen(board); break;
      case 3: answer = choose_channel_screen(board, channel); break;
      case 4: answer = input_numbers_screen(first, second, third); break;
      case 5:
        answer = process_detection(board, channel, first, second, third);
        if (answer == 1) {
          step = 4;
          continue;
        }
        break;
      case 6:
        // The cadences are already saved here, so status 3 at this point only means the closing
        // screen failed.
        if (!global && !congratulations_screen()) return 3;
        return 0;
    }
    if (answer == 2) return 3;
    if (answer == 0) ++step;
    if (answer == 1) --step;
  }
}

// Ends the process. A started API is stopped first, as the library does
// when it is unloaded at a normal exit (whose stop runs after the runtime's
// own statics are gone): the boards are left reset, ready for the next
// application.
[[noreturn]] void Leave(int status) {
  // _exit does not flush the C++ streams, so messages still buffered would be lost without these
  // two calls.
  std::cout.flush();
  std::cerr.flush();
  if (tone_wizard) q9rStop();
  _exit(status);
}

// The library to load: the client library while zserver-daemon runs. Only
// an existing set owned by root or this user is believed; none means no
// daemon. False after the message.
bool LibraryPath(std::string& path) {
  std::string reason;
  const int id = ZHostSystem::OpenSemaphoreSet("/usr/sbin/zserver-daemon", 66, 1, false, 0, &reason);
  // ENOENT just means no daemon has created the set; any other failure stops the start. errno must
  // be read before another call can change it.
  if (id < 0 && errno != ENOENT) {
    std::cerr << "Unable to open ZServer semaphone: " << reason << std::endl;
    return false;
  }
  // A set that exists but holds 0 counts as no running daemon and selects the server library.
  const bool daemon = id >= 0 && semctl(id, 0, GETVAL) != 0;
  path = ZHostSystem::SystemPath(daemon ? "/usr/lib/libq9r-client.so" : "/usr/lib/libq9r-server.so");
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  InitConfigs();
  InitList(ZHostSystem::SystemPath("/etc/tarvo/languages/ZCPConfig.lang"));
  backtitle = TR("Assistente de Configura\347\343o de Cad\352ncias da TARVO");
  next_text = ztxt("Prosseguir");
  back_text = ztxt("Retornar");
  out_text = ztxt("Sair");

  const std::string version = (::Format("%s v%d.%d") % kProgram % 2 % 1).str();
  Arguments arguments(std::string(kProgram) + " -- cadences configuration program.");
  arguments.insert(Arguments::Option("help", "h", "this help message", Arguments::NoValue));
  arguments.insert(Arguments::Option("version", "v", "show version", Arguments::NoValue));
  arguments.insert(Arguments::Option("global", "g", "no welcome/congratulations/error screen", Arguments::NoValue));
  Arguments::Parameters parameters;
  // Arguments are handled before the first screen and the library load, so --help and --version
  // work without 'dialog' or a board.
  if (!arguments.process(argc, argv, parameters)) {
    std::cerr << kProgram << ": arguments error: " << arguments.error() << std::endl;
    return 1;
  }
  if (parameters.check("help")) {
    arguments.format(std::cout);
    return 0;
  }
  if (parameters.check("version")) {
    std::cout << version << std::endl;
    return 0;
  }
  const bool global = parameters.check("global");

  bootup_screen();
  std::string path;
  if (!LibraryPath(path)) Leave(1);
  try {
    // The library must be loaded before the wizard is built and q9rapi.init() runs, as both depend
    // on it. Failures from here to the device scan end with status 4.
    q9r_library = new Q9RLibrary(path);
  } catch (const Q9RLibrary::LoadFailed& e) {
    exception_wizard_screen(e.what());
    Leave(4);
  }
  bool analog = false;
  try {
    // Once this is assigned, Leave also calls q9rStop, so a failure in q9rapi.init() just below
    // still stops the API.
    tone_wizard = new ZPWizard;
    q9rapi.init();
    for (unsigned d = 0; d < q9rapi.device_count(); ++d)
      if (IsAnalog(q9rGetDeviceType(static_cast<int>(d)))) analog = true;
  } catch (ZBaseException* e) {
    // The exception is not deleted here, unlike in process_detection, because Leave ends the
    // process at once.
    exception_wizard_screen(e->GetMessage() ? e->GetMessage() : "");
    Leave(4);
  } catch (const Q9RAPI::start_failed& e) {
    exception_wizard_screen(e.text);
    Leave(4);
  }
  // Run's status goes through Leave rather than a plain return, so that the API is stopped before
  // any static object is destroyed.
  Leave(Run(global, analog));
}
