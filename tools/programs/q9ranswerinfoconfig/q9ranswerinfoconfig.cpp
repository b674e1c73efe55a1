// q9ranswerinfoconfig: the answer-detection settings ("zcinfo.cfg") edited
// in dialog screens; the silence setting shown only in the human-answer
// mode.
#include <stdexcept>
#include <string>

#include "Answerfile.h"
#include "Arguments.h"
#include "International.h"
#include "OptionEditor.h"
#include "ZHostSystem.h"
#include "encoder.h"

namespace {

const char* const kProgram = "q9ranswerinfoconfig";

OptionEditor editor(encoder::ISO8859_1, OptionEditor::Settings);
Answerfile* config = nullptr;

// The silence setting follows the mode just edited.
void follow_mode(Option* option) {
  // The stored form is "0" or "1" whatever the display language. Running this after a cancelled
  // box is harmless, since an existing silence value is kept.
  std::string value;
  if (option->name == "AnAnswerVocal" && option->store(value))
    config->settings.enableAnswerSilenceDuration(value == "1");
}

// The editor's navigation loop with the mode step after each option box.
bool main_section(Section* section, bool top) {
  OptionEditor::Entry chosen(section);
  for (;;) {
    const int result = editor.config_section_screen(section, chosen, top);
    if (result == OptionEditor::Back) return true;
    if (result == OptionEditor::Leave) {
      // Declining to exit returns to the same screen; accepting returns false, which unwinds each
      // nested call.
      if (editor.main_exit()) return false;
      continue;
    }
    if (result != OptionEditor::Confirmed) continue;
    if (Option* const* held = chosen.head()) {
      for (;;) {
        const int edit = editor.config_option_screen(*held);
        // Done before the result is examined, so the silence setting matches the mode even when
        // the box is left through the exit question.
        follow_mode(*held);
        if (edit == OptionEditor::Confirmed || edit == OptionEditor::Back) break;
        if (edit == OptionEditor::Leave && editor.main_exit()) return false;
      }
    } else if (Section* const* sub = chosen.tail().head()) {
      if (!main_section(*sub, false)) return false;
    } else {
      throw std::runtime_error("unable to visit empty value");
    }
  }
}

void main_run() {
  // Going back from the top screen returns true and shows it again; only an accepted exit ends the
  // loop.
  while (main_section(&config->settings, true)) {
  }
}

}  // namespace

int main(int argc, char** argv) {
  editor.backtitle =
      encoder::recode_env(encoder::ISO8859_1, "Ferramenta de configura\347\343o da TARVO -- Op\347\365es gerais");
  if (InitConfigs()) {
    InitList(ZHostSystem::SystemPath("/etc/tarvo/languages/programs.lang"));
    editor.ReadToTranslate();
  }

  Arguments arguments(std::string(kProgram) + " -- answer detection configuration program.");
  Arguments::Parameters parameters;
  const int end = tool_command_line(arguments, kProgram, argc, argv, parameters);
  // A result of 0 or more is the exit status, for example 0 for -v, and the configuration file is
  // then not even read.
  if (end >= 0) return end;

  config = new Answerfile;
  editor.config = {config};
  main_run();
  // The editor lets go of its pointer before the object is deleted.
  editor.config.clear();
  delete config;
  config = nullptr;
  return 0;
}
