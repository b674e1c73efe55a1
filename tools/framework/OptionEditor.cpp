#include "OptionEditor.h"

#include <algorithm>
#include <iostream>
#include <stdexcept>

#include "Format.h"
#include "International.h"
#include "Strings.h"

namespace {

std::string Tag(size_t number) { return (Format("%02d") % static_cast<int>(number)).str(); }

// The entry number a reply names, 0 when it is no decimal number.
unsigned long Number(const std::string& reply) {
  try {
    return Strings::toulong(reply, 10);
  } catch (const Strings::invalid_value&) {
    return 0;
  }
}

// A GSM PIN: "PIN" and digits.
bool IsPin(const std::string& name) {
  return name.size() > 3 && name.compare(0, 3, "PIN") == 0 &&
         name.find_first_not_of("0123456789", 3) == std::string::npos;
}

}  // namespace

std::string OptionEditor::text(const char* portuguese) const {
  return encoder::recode_env(mTexts, ztxt(portuguese));
}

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

void OptionEditor::entries(Section* section, std::vector<Section*>& sections, std::vector<Option*>& options) {
  std::vector<Section*> allSections;
  std::vector<Option*> allOptions;
  section->sections(allSections);
  section->options(allOptions);
  for (Section* s : allSections)
    if (!s->description.empty()) sections.push_back(s);
  for (Option* o : allOptions)
    if (!o->description.empty()) options.push_back(o);
}

int OptionEditor::config_section_screen(Section* section, Entry& chosen) {
  std::vector<Section*> sections;
  std::vector<Option*> options;
  entries(section, sections, options);

  if (sections.size() == 1 && options.empty()) {
    if (main_section(sections[0])) return Back;
    quit_prog = true;
    return Leave;
  }
  if (sections.empty() && options.size() == 1) {
    for (;;) {
      const int result = config_option_screen(options[0]);
      if (result == Confirmed) continue;
      return result == Back ? Back : Leave;
    }
  }

  size_t width = 0;
  for (Section* s : sections) width = std::max(width, s->description.size());
  const std::string subsection = (Format("%%-%ds --->") % static_cast<int>(width)).str();
  dialoguer::menu_items items;
  std::string selected;
  size_t number = 0;
  for (Section* s : sections) {
    items.emplace_back(Tag(++number), (Format(subsection) % s->description).str());
    if (chosen == Entry(s)) selected = Tag(number);
  }
  for (Option* o : options) {
    items.emplace_back(Tag(++number), o->description);
    if (chosen == Entry(o)) selected = Tag(number);
  }

  dialoguer::menu box((Format(" %s ") % section->description).str(), backtitle, 75, 20, "", 10, items);
  label(box, choose_text, back_text, exit_text);
  if (!selected.empty()) box.selected(selected);
  box.show();
  const dialoguer::result_type result = box.wait();
  if (result != dialoguer::result_ok) return ended(result);
  const unsigned long n = Number(box.option());
  if (n == 0 || n > sections.size() + options.size()) return Leave;
  if (n <= sections.size())
    chosen = Entry(sections[n - 1]);
  else
    chosen = Entry(options[n - 1 - sections.size()]);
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

int OptionEditor::config_option_screen(Option* option) {
  const std::string title = (Format(" %s ") % option->description).str();
  std::vector<std::string> values;
  option->restriction.allowed(values);

  if (values.empty() && IsPin(option->name)) {
    // Asked without echo and without the PIN held; an empty reply keeps it.
    dialoguer::passwordbox box(title, backtitle, 75, 20, "");
    label(box, confirm_text, cancel_text, exit_text);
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
    label(box, confirm_text, cancel_text, exit_text);
    box.show();
    const dialoguer::result_type result = box.wait();
    if (result != dialoguer::result_ok) return ended(result);
    option->set(box.value());
    return Confirmed;
  }

  std::vector<dialoguer::list_item_type> items;
  for (size_t i = 0; i < values.size(); ++i)
    items.emplace_back(Tag(i + 1), (Format("%s %s") % values[i] % option->restriction.unit).str(),
                       option->equals(values[i]));
  if (option->restriction.numeral == Restriction::Single) {
    dialoguer::radiolist box(title, backtitle, 75, 20, "", 10, items);
    label(box, confirm_text, cancel_text, exit_text);
    box.show();
    const dialoguer::result_type result = box.wait();
    if (result != dialoguer::result_ok) return ended(result);
    // A reply naming no item sets nothing.
    const unsigned long n = Number(box.option());
    if (n >= 1 && n <= values.size()) option->set(values[n - 1]);
    return Confirmed;
  }
  dialoguer::checklist box(title, backtitle, 75, 20, "", 10, items);
  label(box, confirm_text, cancel_text, exit_text);
  box.show();
  const dialoguer::result_type result = box.wait();
  if (result != dialoguer::result_ok) return ended(result);
  std::vector<std::string> chosen;
  for (const std::string& tag : box.options()) {
    const unsigned long n = Number(tag);
    if (n >= 1 && n <= values.size()) chosen.push_back(values[n - 1]);
  }
  option->set(chosen);
  return Confirmed;
}

bool OptionEditor::main_section(Section* section) {
  Entry chosen(section);
  for (;;) {
    const int result = config_section_screen(section, chosen);
    if (quit_prog) return false;
    if (result == Back) return true;
    if (result == Leave) {
      if (main_exit()) return false;
      continue;
    }
    if (result != Confirmed) continue;
    if (Option* const* held = chosen.head()) {
      Option* option = *held;
      for (;;) {
        const int edit = config_option_screen(option);
        if (edit == Confirmed || edit == Back) break;
        if (edit == Leave && (quit_prog = main_exit())) return false;
      }
      if (quit_prog) return false;
    } else if (Section* const* sub = chosen.tail().head()) {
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
  dialoguer::menu box(text(" Confirmação de salvamento. "), backtitle, 60, 10, "", 4,
                      {{"s", text("Salvar as modificações.")}, {"n", text("Não salvar as modificações.")}});
  label(box, confirm_text, back_text, "");
  box.show();
  const dialoguer::result_type result = box.wait();
  if (result != dialoguer::result_ok) return ended(result);
  const std::string reply = box.option();
  if (reply != "s" && reply != "n") return Leave;
  save = reply == "s";
  return Confirmed;
}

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
  if (result != Confirmed || !save) return true;
  // Every file is tried; the messages of those that failed are shown and
  // the user stays, to save again or to leave without saving.
  const std::vector<std::string> failures = provide_all(config);
  if (failures.empty()) return true;
  std::string messages = "\n";
  for (const std::string& failure : failures) messages += failure + "\n";
  dialoguer::msgbox box(text(" Confirmação de salvamento. "), backtitle, 70, 6 + static_cast<unsigned>(failures.size()),
                        messages);
  box.label(dialoguer::button_ok, "OK");
  box.show();
  ended(box.wait());
  return false;
}
