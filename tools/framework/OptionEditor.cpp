/*
 * Lets the user walk an option tree and edit it through dialog boxes. main_section loops over one
 * section: config_section_screen shows the menu and stores the pick in an Entry, then
 * config_option_screen edits the option or main_section calls itself for the subsection. Screens
 * answer Confirmed, Back or Leave; Leave leads to main_exit, which asks about saving only when a
 * file needs writing. Once quit_prog is set, the nested levels return one after another. The
 * board-file form needs its button texts from ReadToTranslate before the first screen.
 */
#include "OptionEditor.h"

#include <algorithm>
#include <iostream>
#include <stdexcept>

#include "Format.h"
#include "International.h"
#include "Strings.h"

namespace {

std::string Tag(size_t number) { return (Format("%02d") % static_cast<int>(number)).str(); }

// The index of the entry a reply names, entries numbered from first; false
// when the reply is no decimal number or names no entry.
bool Index(const std::string& reply, unsigned first, size_t count, size_t& index) {
  unsigned long n = 0;
  try {
    n = Strings::toulong(reply, 10);
  } catch (const Strings::invalid_value&) {
    return false;
  }
  // With first 1 and count 3, "03" gives index 2, while "00" and "04" are refused.
  if (n < first || n - first >= count) return false;
  index = n - first;
  return true;
}

// A GSM PIN: "PIN" and digits.
bool IsPin(const std::string& name) {
  // The length test demands at least one digit: "PIN1" passes, "PIN" alone does not.
  return name.size() > 3 && name.compare(0, 3, "PIN") == 0 &&
         name.find_first_not_of("0123456789", 3) == std::string::npos;
}

}  // namespace

std::string OptionEditor::text(const char* portuguese) const {
  return encoder::recode_env(mTexts, ztxt(portuguese));
}

// The editor's own texts are written in UTF-8: held in the editor's
// encoding before they are looked up.
std::string OptionEditor::own(const char* utf8) const {
  std::string held = mTexts == encoder::UTF8 ? std::string(utf8) : encoder::recode(encoder::UTF8, mTexts, utf8);
  return encoder::recode_env(mTexts, ztxt(held));
}

// The Settings form does not read fixed, so confirm_text and the other stored texts can stay empty
// there.
std::string OptionEditor::button(const std::string& fixed, const char* portuguese) const {
  return mForm == BoardFiles ? fixed : std::string(ztxt(portuguese));
}

// Translates in place, so a second call would look up the translation instead of the title the
// tool set.
void OptionEditor::ReadToTranslate() { backtitle = ztxt(backtitle); }

void OptionEditor::ReadToTranslate(const char* title) {
  backtitle = text(title);
  confirm_text = text("Confirmar");
  choose_text = text("Selecionar");
  exit_text = text("Sair");
  back_text = text("Retornar");
  cancel_text = text("Cancelar");
}

int OptionEditor::closed(dialoguer::result_type result) {
  if (result == dialoguer::result_none) {
    std::cerr << "Error: Unable to wait for dialog, still not running?" << std::endl;
  } else if (result == dialoguer::result_missing) {
    std::cerr << "Error: 'dialog' not found! Have you read the installation instructions?" << std::endl;
  }
  return Leave;
}

void OptionEditor::label(dialoguer::window& box, const std::string& ok, const std::string& cancel,
                         const std::string& third) const {
  box.label(dialoguer::button_ok, ok);
  box.label(dialoguer::button_cancel, cancel);
  if (!third.empty()) box.label(dialoguer::button_help, third);
}

void OptionEditor::entries(Section* section, std::vector<Section*>& sections,
                           std::vector<Option*>& options) const {
  std::vector<Section*> allSections;
  std::vector<Option*> allOptions;
  section->sections(allSections);
  section->options(allOptions);
  // The Settings form lists entries with or without a description; only the board-file form
  // filters them.
  const bool all = mForm == Settings;
  for (Section* s : allSections)
    if (all || !s->description.empty()) sections.push_back(s);
  for (Option* o : allOptions)
    if (all || !o->description.empty()) options.push_back(o);
}

// chosen works both ways: on entry it names the line to preselect, and on Confirmed it holds the
// user's pick.
int OptionEditor::config_section_screen(Section* section, Entry& chosen, bool top) {
  std::vector<Section*> sections;
  std::vector<Option*> options;
  entries(section, sections, options);
  const bool shortcuts = mForm == BoardFiles;

  // A lone subsection opens without a menu. False from main_section means that ending is already
  // settled, so quit_prog is set to keep the caller from asking again.
  if (shortcuts && sections.size() == 1 && options.empty()) {
    if (main_section(sections[0])) return Back;
    quit_prog = true;
    return Leave;
  }
  if (shortcuts && sections.empty() && options.size() == 1) {
    // No menu stands behind a lone option, so its box opens again after each confirmed edit until
    // the user goes back or leaves.
    for (;;) {
      const int result = config_option_screen(options[0]);
      if (result == Confirmed) continue;
      return result == Back ? Back : Leave;
    }
  }

  size_t width = 0;
  for (Section* s : sections) width = std::max(width, s->description.size());
  // The result is itself a format: a width of 12 gives "%-12s --->", which lines up the arrows
  // behind the descriptions.
  const std::string subsection = (Format("%%-%ds --->") % static_cast<int>(width)).str();
  dialoguer::menu_items items;
  std::string selected;
  size_t number = first();
  for (Section* s : sections) {
    items.emplace_back(Tag(number), (Format(subsection) % s->description).str());
    if (chosen == Entry(s)) selected = Tag(number);
    ++number;
  }
  for (Option* o : options) {
    items.emplace_back(Tag(number), o->description);
    if (chosen == Entry(o)) selected = Tag(number);
    ++number;
  }

  dialoguer::menu box((Format(" %s ") % section->description).str(), backtitle, 75, 20, "", 10, items);
  const bool leaves = top && mForm == Settings;  // Cancel is "Sair"
  label(box, button(choose_text, "Selecionar"), leaves ? button(exit_text, "Sair") : button(back_text, "Retornar"),
        leaves ? std::string() : button(exit_text, "Sair"));
  if (!selected.empty()) box.selected(selected);
  box.show();
  const dialoguer::result_type result = box.wait();
  if (result != dialoguer::result_ok) {
    // In the top Settings menu Cancel and Esc mean leaving. Passed on as Back, they would make
    // main_section return without the save question.
    const int end = ended(result);
    return leaves && end == Back ? Leave : end;
  }
  // Tags run through the subsections first and the options after them. With two subsections, three
  // options and numbering from 1, "04" gives n = 3 and picks options[1].
  size_t n = 0;
  if (!Index(box.option(), first(), sections.size() + options.size(), n)) return Leave;
  if (n < sections.size())
    chosen = Entry(sections[n]);
  else
    chosen = Entry(options[n - sections.size()]);
  return Confirmed;
}

int OptionEditor::ended(dialoguer::result_type result) {
  switch (result) {
    case dialoguer::result_cancel:
    case dialoguer::result_error:
      return Back;
    case dialoguer::result_help:
    case dialoguer::result_extra:
      return Leave;
    default:
      return closed(result);
  }
}

// The allowed values decide the box: with none, a PIN name gets a password box and other names a
// text box; otherwise Single gets a radio list and the rest a checklist. Confirmed means that the
// box was answered, not that the option changed.
int OptionEditor::config_option_screen(Option* option) {
  const std::string title = (Format(" %s ") % option->description).str();
  const std::string confirm = button(confirm_text, "Confirmar"), cancel = button(cancel_text, "Cancelar"),
                    leave = button(exit_text, "Sair");
  std::vector<std::string> values;
  option->restriction.allowed(values);

  if (values.empty() && IsPin(option->name)) {
    // Asked without echo and without the PIN held; an empty reply keeps it.
    dialoguer::passwordbox box(title, backtitle, 75, 20, "");
    label(box, confirm, cancel, leave);
    box.show();
    const dialoguer::result_type result = box.wait();
    if (result != dialoguer::result_ok) return ended(result);
    const std::string entered = box.value();
    if (!entered.empty()) option->set(entered);
    return Confirmed;
  }
  if (values.empty()) {
    std::string current;
    option->get(current);
    dialoguer::inputbox box(title, backtitle, 75, 20, "", current);
    label(box, confirm, cancel, leave);
    box.show();
    const dialoguer::result_type result = box.wait();
    if (result != dialoguer::result_ok) return ended(result);
    // Unlike in the PIN box, an empty reply is stored.
    option->set(box.value());
    return Confirmed;
  }

  std::vector<dialoguer::list_item_type> items;
  // The unit appears only in the label; the tag in the reply leads back to values[n], which is
  // what gets set.
  for (size_t i = 0; i < values.size(); ++i)
    items.emplace_back(Tag(i + first()), (Format("%s %s") % values[i] % option->restriction.unit).str(),
                       option->equals(values[i]));
  size_t n = 0;
  if (option->restriction.numeral == Restriction::Single) {
    dialoguer::radiolist box(title, backtitle, 75, 20, "", 10, items);
    label(box, confirm, cancel, leave);
    box.show();
    const dialoguer::result_type result = box.wait();
    if (result != dialoguer::result_ok) return ended(result);
    // dialog answers nothing when no item is on (the current value is not
    // offered): the option stays as it is. A reply naming no item sets
    // nothing; in the settings form it leaves.
    const std::string reply = box.option();
    if (reply.empty()) return Confirmed;
    if (Index(reply, first(), values.size(), n))
      option->set(values[n]);
    else if (mForm == Settings)
      return Leave;
    return Confirmed;
  }
  dialoguer::checklist box(title, backtitle, 75, 20, "", 10, items);
  label(box, confirm, cancel, leave);
  box.show();
  const dialoguer::result_type result = box.wait();
  if (result != dialoguer::result_ok) return ended(result);
  // Tags that name no item are skipped, and a reply without ticks sets an empty list.
  std::vector<std::string> chosen;
  for (const std::string& tag : box.options())
    if (Index(tag, first(), values.size(), n)) chosen.push_back(values[n]);
  option->set(chosen);
  return Confirmed;
}

bool OptionEditor::main_section(Section* section, bool top) {
  // chosen outlives each menu, so the next one opens on the entry last visited. It starts as the
  // section itself, which matches none of the listed entries, so nothing is preselected at first.
  Entry chosen(section);
  for (;;) {
    const int result = config_section_screen(section, chosen, top);
    // Tested before result, because the lone-subsection shortcut returns Leave when the save
    // question has already been dealt with.
    if (quit_prog) return false;
    if (result == Back) return true;
    if (result == Leave) {
      if (main_exit()) return false;
      continue;
    }
    if (result != Confirmed) continue;
    if (Option* const* held = chosen.head()) {
      Option* option = *held;
      // A Leave that main_exit() turns down shows the same option again; Confirmed and Back return
      // to the menu.
      for (;;) {
        const int edit = config_option_screen(option);
        if (edit == Confirmed || edit == Back) break;
        if (edit == Leave && (quit_prog = main_exit())) return false;
      }
      if (quit_prog) return false;
    } else if (Section* const* sub = chosen.tail().head()) {
      // False from a nested section ends the levels above it too, without another save question.
      if (!main_section(*sub)) {
        quit_prog = true;
        return false;
      }
    } else {
      throw std::runtime_error("unable to visit empty value");
    }
  }
}

int OptionEditor::config_save_screen(bool& save) {
  dialoguer::menu box(own(" Confirmação de salvamento. "), backtitle, 60, 10, "", 4,
                      {{"s", own("Salvar as modificações.")}, {"n", own("Não salvar as modificações.")}});
  label(box, button(confirm_text, "Confirmar"), button(back_text, "Retornar"), "");
  box.show();
  const dialoguer::result_type result = box.wait();
  if (result != dialoguer::result_ok) return ended(result);
  const std::string reply = box.option();
  if (reply != "s" && reply != "n") return Leave;
  save = reply == "s";
  return Confirmed;
}

// A file that was not loaded counts as modified, so leaving offers to write it even without edits.
bool OptionEditor::was_modified() const {
  for (const Configfile* file : config)
    if (!file->loaded || file->modified()) return true;
  return false;
}

bool OptionEditor::main_exit() {
  if (!was_modified()) return true;
  bool save = true;
  const int result = config_save_screen(save);
  if (result == Back) return false;
  // Leave ends the program without saving. It is also the answer when dialog is missing, where
  // staying would only bring up the same failing menu again and again.
  if (result != Confirmed || !save) return true;
  // Every file is tried; the messages of those that failed are shown and
  // the user stays, to save again or to leave without saving.
  const std::vector<std::string> failures = provide_all(config);
  if (failures.empty()) return true;
  std::string messages = "\n";
  for (const std::string& failure : failures) messages += failure + "\n";
  dialoguer::msgbox box(own(" Confirmação de salvamento. "), backtitle, 70, 6 + static_cast<unsigned>(failures.size()),
                        messages);
  box.label(dialoguer::button_ok, "OK");
  box.show();
  // The answer does not matter here; the call is made for the error line printed when dialog did
  // not run.
  ended(box.wait());
  return false;
}

int OptionEditor::no_board_screen() {
  const std::string message = "\n" + own("Sistema já inicializado, ou nenhuma placa foi encontrada em seu sistema.") +
                              "\n\n" + own("Verifique se o módulo do kernel foi devidamente carregado, ") +
                              own("e se não há outros programas abertos utilizando as placas.") + "\n";
  dialoguer::msgbox box(ztxt(" Nenhuma placa encontrada. "), backtitle, 60, 14, message);
  box.label(dialoguer::button_ok, "OK");
  box.show();
  return closed(box.wait());
}
