// The ten boxes: their arguments and the reading of their answers.
#include <errno.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include "Format.h"
#include "Strings.h"
#include "dialoguer.h"

namespace dialoguer {

namespace {

std::string Number(unsigned value) { return (Format("%d") % static_cast<int>(value)).str(); }

// "--default-item" and the tag when one is set.
std::vector<std::string> Leading(const std::string& tag) {
  if (tag.empty()) return std::vector<std::string>();
  return {"--default-item", tag};
}

// Upper limits handed to read_result(). A checklist gets the larger one because its answer can
// hold many tags, while the other boxes return one tag or one line.
const size_t kAnswerBytes = 256;
const size_t kListAnswerBytes = 4096;

}  // namespace

msgbox::msgbox(const std::string& title, const std::string& backtitle, unsigned width, unsigned height,
               const std::string& text)
    : window(title, backtitle, width, height), mText(text) {}

bool msgbox::show() { return dialog("--msgbox", mText, {}); }

infobox::infobox(const std::string& title, const std::string& backtitle, unsigned width, unsigned height,
                 const std::string& text)
    : window(title, backtitle, width, height), mText(text) {}

bool infobox::show() { return dialog("--infobox", mText, {}); }

// WNOHANG keeps this from blocking: waitpid returns 0 while dialog is still running, and mChild
// then stays as it is. Once the child is reaped, mChild becomes -1 so that it is not waited for a
// second time.
result_type infobox::wait() {
  // dialog draws the box and ends by itself; an ended child is reaped now,
  // a running one when the window is released.
  if (mChild > 0 && waitpid(mChild, nullptr, WNOHANG) == mChild) mChild = -1;
  return result_ok;
}

inputbox::inputbox(const std::string& title, const std::string& backtitle, unsigned width, unsigned height,
                   const std::string& text, const std::string& value)
    : window(title, backtitle, width, height), mText(text), mValue(value) {}

// compare() looks at no more than the first two characters, so an empty value or "-5" goes through
// unchanged, while "--x" is preceded by "--".
bool inputbox::show() {
  // dialog would take a value beginning with "--" as an option of its own.
  if (mValue.compare(0, 2, "--") == 0) return dialog("--inputbox", mText, {"--", mValue});
  return dialog("--inputbox", mText, {mValue});
}

std::string inputbox::value() const { return read_result(kAnswerBytes); }

passwordbox::passwordbox(const std::string& title, const std::string& backtitle, unsigned width, unsigned height,
                         const std::string& text)
    : window(title, backtitle, width, height), mText(text) {}

bool passwordbox::show() { return dialog("--passwordbox", mText, {}); }

std::string passwordbox::value() const { return read_result(kAnswerBytes); }

gauge::gauge(const std::string& title, const std::string& backtitle, unsigned width, unsigned height,
             const std::string& text, unsigned percent)
    : window(title, backtitle, width, height), mText(text), mPercent(percent) {}

bool gauge::show() {
  // Writing to a dialog that has already ended would raise SIGPIPE and end this program. With the
  // signal ignored, write() fails instead and update() returns false. The setting holds for the
  // whole process and stays after the gauge is gone.
  signal(SIGPIPE, SIG_IGN);
  return dialog("--gauge", mText, {Number(mPercent)});
}

// Returns true only if all bytes went out in one write. Only an interrupted call is repeated, and
// without an open input nothing is written.
bool gauge::write_input(const std::string& bytes) {
  if (mInput < 0) return false;
  ssize_t n;
  do {
    n = write(mInput, bytes.data(), bytes.size());
  } while (n < 0 && errno == EINTR);
  return n == static_cast<ssize_t>(bytes.size());
}

bool gauge::update(const std::string& text) {
  mText = text;
  // dialog takes the lines between two XXX marks as the new prompt text.
  return write_input((Format("XXX\n%s\nXXX\n") % text).str());
}

bool gauge::update(unsigned percent) {
  mPercent = percent;
  // A number alone on its line moves the bar: 40 is sent as "40" and a line feed.
  return write_input((Format("%d\n") % static_cast<int>(percent)).str());
}

// Closing the pipe gives dialog the end of its input, which ends the gauge. Setting mInput to -1
// makes a second call harmless and lets later updates return false.
void gauge::destroy() {
  if (mInput >= 0) close(mInput);
  mInput = -1;
}

menu::menu(const std::string& title, const std::string& backtitle, unsigned width, unsigned height,
           const std::string& text, unsigned menu_height, const menu_items& items)
    : window(title, backtitle, width, height), mText(text), mMenuHeight(menu_height), mItems(items) {}

// Shared by menu and inputmenu, which differ only in the option name. The height comes first, then
// tag and text of each item: height 5 with one item gives "5", "a", "Alpha".
bool menu::show(const char* option) {
  std::vector<std::string> arguments{Number(mMenuHeight)};
  for (const auto& item : mItems) arguments.insert(arguments.end(), {item.first, item.second});
  return dialog(option, mText, Leading(mDefault), arguments);
}

bool menu::show() { return show("--menu"); }

std::string menu::option() const { return read_result(kAnswerBytes); }

inputmenu::inputmenu(const std::string& title, const std::string& backtitle, unsigned width, unsigned height,
                     const std::string& text, unsigned menu_height, const menu_items& items)
    : menu(title, backtitle, width, height, text, menu_height, items) {}

bool inputmenu::show() { return menu::show("--inputmenu"); }

choice_type inputmenu::option() const { return parse(read_result(kAnswerBytes)); }

// Splits the answer into at most three pieces, so a new text keeps its spaces: "RENAMED t1 new
// name" gives the tag "t1" and the text "new name". A single piece is a plain selection. An empty
// answer or any other form returns the choice as first constructed. Tags must not contain spaces,
// since "my tag" would make two pieces.
choice_type inputmenu::parse(const std::string& answer) {
  choice_type choice;
  if (answer.empty()) return choice;
  std::vector<std::string> pieces;
  Strings::tokenize(answer, pieces, " ", 3, true);
  if (pieces.size() == 3 && pieces[0] == "RENAMED") {
    choice.kind = choice_renamed;
    choice.tag = pieces[1];
    choice.text = pieces[2];
  } else if (pieces.size() == 1) {
    choice.kind = choice_selected;
    choice.tag = pieces[0];
  }
  return choice;
}

radiolist::radiolist(const std::string& title, const std::string& backtitle, unsigned width, unsigned height,
                     const std::string& text, unsigned list_height, const std::vector<list_item_type>& items)
    : window(title, backtitle, width, height), mText(text), mListHeight(list_height), mItems(items) {}

// Shared by radiolist and checklist. Each item adds three arguments: its tag, its text and "on" or
// "off".
bool radiolist::show(const char* option) {
  std::vector<std::string> arguments{Number(mListHeight)};
  for (const list_item_type& item : mItems) arguments.insert(arguments.end(), {item.tag, item.item, item.on ? "on" : "off"});
  return dialog(option, mText, Leading(mDefault), arguments);
}

bool radiolist::show() { return show("--radiolist"); }

std::string radiolist::option() const { return read_result(kAnswerBytes); }

checklist::checklist(const std::string& title, const std::string& backtitle, unsigned width, unsigned height,
                     const std::string& text, unsigned list_height, const std::vector<list_item_type>& items)
    : radiolist(title, backtitle, width, height, text, list_height, items) {}

bool checklist::show() { return radiolist::show("--checklist"); }

std::vector<std::string> checklist::options() const { return parse(read_result(kListAnswerBytes)); }

// Splits the answer at white space, with quotes holding a tag together. The answer "a b" c "d\"e"
// gives three tags: a b, then c, then d"e. Backslashes are special only inside quotes; an unquoted
// tag keeps them.
std::vector<std::string> checklist::parse(const std::string& answer) {
  std::vector<std::string> tags;
  size_t i = 0;
  const size_t n = answer.size();
  for (;;) {
    while (i < n && isspace(static_cast<unsigned char>(answer[i]))) ++i;
    if (i >= n) break;
    std::string tag;
    if (answer[i] == '"') {
      // A quoted tag ends at the next unescaped quote (or the text's end).
      for (++i; i < n && answer[i] != '"'; ++i) {
        // The backslash is dropped and the next character taken as it is, so an escaped quote does
        // not end the tag. A backslash at the very end of the text has nothing to escape and is
        // kept.
        if (answer[i] == '\\' && i + 1 < n) ++i;
        tag += answer[i];
      }
      // Steps over the closing quote. If it is missing, i already equals n, and the next round
      // ends the loop.
      if (i < n) ++i;
    } else {
      while (i < n && !isspace(static_cast<unsigned char>(answer[i]))) tag += answer[i++];
    }
    // Empty quotes add an empty tag.
    tags.push_back(tag);
  }
  return tags;
}

form::form(const std::string& title, const std::string& backtitle, unsigned width, unsigned height,
           const std::string& text, unsigned form_height, const std::vector<form_item_type>& fields)
    : window(title, backtitle, width, height), mText(text), mFormHeight(form_height), mFields(fields) {}

// Each field adds eight arguments, and dialog reads them by position: label with its row and
// column, initial text with its row and column, then the two lengths. Changing the order would
// shift every following field.
bool form::show() {
  std::vector<std::string> arguments{Number(mFormHeight)};
  for (const form_item_type& f : mFields)
    arguments.insert(arguments.end(), {f.label, Number(f.label_row), Number(f.label_column), f.item,
                                       Number(f.field_row), Number(f.field_column), Number(f.field_length),
                                       Number(f.input_length)});
  return dialog("--form", mText, Leading(mDefault), arguments);
}

std::vector<std::string> form::options() const { return read_lines(mResult); }

// Reads the descriptor to its end, one entry per line. A negative descriptor or a failed dup() or
// fdopen() gives an empty result.
std::vector<std::string> form::read_lines(int fd) {
  std::vector<std::string> lines;
  if (fd < 0) return lines;
  // fclose() also closes the descriptor below it, so the stream gets a copy and fd stays open for
  // its owner. Both share one read position, so a second call does not return the same lines
  // again.
  const int copy = dup(fd);
  if (copy < 0) return lines;
  FILE* in = fdopen(copy, "r");
  if (!in) {
    close(copy);
    return lines;
  }
  char buffer[256];
  while (fgets(buffer, sizeof buffer, in)) {
    // Cuts the line at the first carriage return or line feed. Without either, strcspn() gives the
    // length, and the zero byte overwrites itself. An empty line stays in the result as an empty
    // string, so later fields keep their places.
    buffer[strcspn(buffer, "\r\n")] = '\0';
    lines.push_back(buffer);
  }
  fclose(in);
  return lines;
}

}  // namespace dialoguer
