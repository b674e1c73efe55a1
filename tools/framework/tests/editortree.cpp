// option-editor-tree: the settings form of the option-tree editor on a small
// tree kept in the file named on the command line; "--no-board" shows the
// no-board box instead. Exit status 0 once the top menu is left.
#include <string>

#include "Configfile.h"
#include "International.h"
#include "OptionEditor.h"
#include "encoder.h"

namespace {

// Two subsections (descriptions of 5 and 12 bytes) and one option of each
// edit box kind.
class TreeFile : public Configfile {
 public:
  explicit TreeFile(const std::string& file)
      : Configfile("Arvore", "Arvore de teste"),
        mShort("Alfa", "Curta", false),
        mLong("Beta", "Doze bytes!!", false) {
    mShort.add(Option("Lista", "Lista de nomes", "",
                      Restriction(Restriction::Text, Restriction::Multiple, "um", "dois", "tres", nullptr)));
    mLong.add(Option("Modo", "Modo de uso", "B", Restriction(Restriction::Text, Restriction::Single, "A", "B", "C",
                                                           nullptr)));
    add(&mShort);
    add(&mLong);
    add(Option("Ligado", "Interruptor", "Desativado",
               Restriction(Restriction::Text, Restriction::Single, booleanValue[0], booleanValue[1], booleanValue[2])));
    add(Option("Tempo", "Tempo de espera", "0.50",
               Restriction(Restriction::Number, Restriction::Single, "s", 0, 2, 0.5)));
    add(Option("Nivel", "Nivel de sinal", "20",
               Restriction(Restriction::Number, Restriction::Single, "", 10, 30, 10)));
    add(Option("Passo", "Passo inteiro", "01", Restriction(Restriction::Number, Restriction::Single, "", 0, 2, 1)));
    add(Option("Nome", "Nome livre", "inicial", Restriction(Restriction::Text, Restriction::Single)));
    path = file;
    loaded = obtain();
  }

 private:
  Section mShort;
  Section mLong;
};

}  // namespace

int main(int argc, char** argv) {
  OptionEditor editor(encoder::ISO8859_1, OptionEditor::Settings);
  editor.backtitle = encoder::recode_env(encoder::ISO8859_1, "Editor de teste");
  InitConfigs();
  editor.ReadToTranslate();
  const std::string first = argc > 1 ? argv[1] : "";
  if (first == "--no-board") return editor.no_board_screen() == OptionEditor::Leave ? 0 : 1;
  TreeFile file(first);
  editor.config.push_back(&file);
  while (editor.main_section(&file, true)) {
  }
  return 0;
}
