// dialog-onebox: shows one box of the tools' dialog layer and prints what
// its reader gives, one escaped line each (KitText.h):
//   show=0|1, result=N, then answer=TEXT (menu, radio list, input box),
//   option=TEXT per entry (check list, form) or kind=K, tag=TEXT, text=TEXT
//   (input menu).
//
//   dialog-onebox [--out FILE] [--title T] [--backtitle B] [--size W H]
//                 [--label BUTTON TEXT]... [--default TAG] [--control FIFO]
//                 KIND TEXT ARGUMENTS...
//     msgbox | infobox TEXT
//     inputbox TEXT VALUE
//     gauge TEXT PERCENT         commands from the named pipe FIFO, one a
//                                line: "percent N", "text T" (each prints
//                                update=0|1), "destroy"; at its end the
//                                gauge is waited for. "pid=N" is printed
//                                first.
//     menu | inputmenu TEXT HEIGHT (TAG ITEM)...
//     radiolist | checklist TEXT HEIGHT (TAG ITEM on|off)...
//     form TEXT HEIGHT (LABEL ROW COL ITEM ROW COL LENGTH INPUT)...
#include <stdio.h>
#include <stdlib.h>

#include <fstream>
#include <string>
#include <vector>

#include "KitText.h"
#include "dialoguer.h"

namespace {

FILE* gOut = stdout;

void Print(const std::string& key, const std::string& value) {
  fprintf(gOut, "%s=%s\n", key.c_str(), tarvo_test::Escape(value).c_str());
  fflush(gOut);
}

struct Settings {
  std::string title = "Title", backtitle = "Back title", selected, control;
  unsigned width = 60, height = 20;
  std::vector<std::pair<int, std::string> > labels;
};

unsigned Number(const std::string& text) { return static_cast<unsigned>(strtoul(text.c_str(), nullptr, 10)); }

template <typename Box>
void Labels(Box& box, const Settings& s) {
  for (const auto& l : s.labels) box.label(static_cast<dialoguer::button_type>(l.first), l.second);
}

// Shows, waits and prints the common lines.
template <typename Box>
void Run(Box& box, const Settings& s) {
  Labels(box, s);
  Print("show", box.show() ? "1" : "0");
  Print("result", std::to_string(box.wait()));
}

// A box with items and a default item: shown, waited for, its answer
// printed.
template <typename Box, typename Items, typename Answer>
void Listed(const Settings& s, const std::string& text, unsigned height, const Items& items, Answer answer) {
  Box box(s.title, s.backtitle, s.width, s.height, text, height, items);
  box.selected(s.selected);
  Run(box, s);
  answer(box);
}

// A gauge whose child can be named.
class NamedGauge : public dialoguer::gauge {
 public:
  using dialoguer::gauge::gauge;
  pid_t child() const { return mChild; }
};

int RunGauge(const Settings& s, const std::string& text, unsigned percent) {
  NamedGauge box(s.title, s.backtitle, s.width, s.height, text, percent);
  Labels(box, s);
  Print("show", box.show() ? "1" : "0");
  Print("pid", std::to_string(box.child()));
  std::ifstream control(s.control);
  for (std::string line; std::getline(control, line);) {
    if (line.compare(0, 8, "percent ") == 0)
      Print("update", box.update(Number(line.substr(8))) ? "1" : "0");
    else if (line.compare(0, 5, "text ") == 0)
      Print("update", box.update(line.substr(5)) ? "1" : "0");
    else if (line == "destroy")
      box.destroy();
  }
  box.destroy();
  Print("result", std::to_string(box.wait()));
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> a(argv + 1, argv + argc);
  Settings s;
  size_t i = 0;
  for (; i < a.size() && a[i].compare(0, 2, "--") == 0; ++i) {
    const std::string& o = a[i];
    if (o == "--out" && i + 1 < a.size()) {
      gOut = fopen(a[++i].c_str(), "w");
      if (!gOut) return 2;
    } else if (o == "--title" && i + 1 < a.size()) {
      s.title = a[++i];
    } else if (o == "--backtitle" && i + 1 < a.size()) {
      s.backtitle = a[++i];
    } else if (o == "--size" && i + 2 < a.size()) {
      s.width = Number(a[++i]);
      s.height = Number(a[++i]);
    } else if (o == "--label" && i + 2 < a.size()) {
      const int button = atoi(a[++i].c_str());
      s.labels.push_back({button, a[++i]});
    } else if (o == "--default" && i + 1 < a.size()) {
      s.selected = a[++i];
    } else if (o == "--control" && i + 1 < a.size()) {
      s.control = a[++i];
    } else {
      fprintf(stderr, "dialog-onebox: unknown option %s\n", o.c_str());
      return 64;
    }
  }
  if (i + 1 >= a.size()) {
    fprintf(stderr, "dialog-onebox: KIND TEXT ARGUMENTS... expected\n");
    return 64;
  }
  const std::string kind = a[i], text = a[i + 1];
  std::vector<std::string> rest(a.begin() + i + 2, a.end());
  auto at = [&rest](size_t k) { return k < rest.size() ? rest[k] : std::string(); };

  if (kind == "msgbox") {
    dialoguer::msgbox box(s.title, s.backtitle, s.width, s.height, text);
    Run(box, s);
  } else if (kind == "infobox") {
    dialoguer::infobox box(s.title, s.backtitle, s.width, s.height, text);
    Run(box, s);
  } else if (kind == "inputbox") {
    dialoguer::inputbox box(s.title, s.backtitle, s.width, s.height, text, at(0));
    Run(box, s);
    Print("answer", box.value());
  } else if (kind == "gauge") {
    return RunGauge(s, text, Number(at(0)));
  } else if (kind == "menu" || kind == "inputmenu") {
    dialoguer::menu_items items;
    for (size_t k = 1; k + 1 < rest.size(); k += 2) items.push_back({rest[k], rest[k + 1]});
    if (kind == "menu")
      Listed<dialoguer::menu>(s, text, Number(at(0)), items, [](auto& box) { Print("answer", box.option()); });
    else
      Listed<dialoguer::inputmenu>(s, text, Number(at(0)), items, [](auto& box) {
        const dialoguer::choice_type c = box.option();
        Print("kind", std::to_string(c.kind));
        Print("tag", c.tag);
        Print("text", c.text);
      });
  } else if (kind == "radiolist" || kind == "checklist") {
    std::vector<dialoguer::list_item_type> items;
    for (size_t k = 1; k + 2 < rest.size(); k += 3) items.emplace_back(rest[k], rest[k + 1], rest[k + 2] == "on");
    if (kind == "radiolist")
      Listed<dialoguer::radiolist>(s, text, Number(at(0)), items, [](auto& box) { Print("answer", box.option()); });
    else
      Listed<dialoguer::checklist>(s, text, Number(at(0)), items, [](auto& box) {
        for (const std::string& o : box.options()) Print("option", o);
      });
  } else if (kind == "form") {
    std::vector<dialoguer::form_item_type> fields;
    for (size_t k = 1; k + 7 < rest.size(); k += 8)
      fields.emplace_back(rest[k], Number(rest[k + 1]), Number(rest[k + 2]), rest[k + 3], Number(rest[k + 4]),
                          Number(rest[k + 5]), Number(rest[k + 6]), Number(rest[k + 7]));
    Listed<dialoguer::form>(s, text, Number(at(0)), fields, [](auto& box) {
      for (const std::string& o : box.options()) Print("option", o);
    });
  } else {
    fprintf(stderr, "dialog-onebox: unknown box %s\n", kind.c_str());
    return 64;
  }
  return 0;
}
