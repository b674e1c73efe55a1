// Text-mode screens drawn by the external `dialog` program, one child
// process per screen: a box is built, labelled, shown, waited for, and then
// its answer is read. The button comes back in the child's exit status, the
// answer on its standard error (the result pipe).
#pragma once

#include <sys/types.h>

#include <string>
#include <utility>
#include <vector>

namespace dialoguer {

// The label that window::label sets.
enum button_type {
  button_ok = 0,
  button_cancel = 1,
  button_help = 2,
  button_extra = 3,
  button_exit = 4,  // also any value other than 0 to 3
};

// What window::wait gives.
enum result_type {
  result_none = 0,     // no child was started
  result_missing = 1,  // exit status 123: `dialog` could not be run
  result_ok = 2,       // 0
  result_cancel = 3,   // 1
  result_help = 4,     // 2
  result_extra = 5,    // 3 (the rename button of an input menu)
  result_error = 6,    // any other status (255: Escape) or a signal
};

// The base of every box: title, back title, size, the five button labels,
// and the child with its two pipes. A window owns its pipe ends: they are
// close-on-exec, and closed when the window is destroyed or shown again.
class window {
 public:
  window(const std::string& title, const std::string& backtitle, unsigned width, unsigned height);
  virtual ~window();
  window(const window&) = delete;
  window& operator=(const window&) = delete;

  // Blocks until the child ends and maps its end; 0 when none was started.
  // A second call gives the first one's result.
  virtual result_type wait();

  void label(button_type button, const std::string& text);

 protected:
  // Starts the child for one box: "dialog", the leading options, the labels,
  // the titles, the box option, the text, height and width, the arguments.
  // False (nothing recorded) when a pipe or the process cannot be created.
  bool dialog(const std::string& option, const std::string& text, const std::vector<std::string>& leading,
              const std::vector<std::string>& arguments);
  bool dialog(const std::string& option, const std::string& text, const std::vector<std::string>& arguments);

  // One read of at most size bytes from the result pipe, up to the first
  // NUL; empty when nothing could be read.
  std::string read_result(size_t size) const;

  std::string mTitle;
  std::string mBacktitle;
  unsigned mWidth;
  unsigned mHeight;
  int mInput = -1;   // write end of the child's standard input
  int mResult = -1;  // read end of the child's standard error
  pid_t mChild = -1;
  std::string mLabels[5];  // OK, Cancel, Help, Extra, Exit

 private:
  // Closes the pipes and reaps the child when it has ended (later else).
  void release();

  bool mWaited = false;
  result_type mEnd = result_none;
};

// One item of a radio or check list.
struct list_item_type {
  list_item_type(const std::string& tag, const std::string& item, bool on) : tag(tag), item(item), on(on) {}
  std::string tag;
  std::string item;
  bool on;
};

// One field of a form; rows and columns inside the form area.
struct form_item_type {
  form_item_type(const std::string& label, unsigned label_row, unsigned label_column, const std::string& item,
                 unsigned field_row, unsigned field_column, unsigned field_length, unsigned input_length)
      : label(label),
        label_row(label_row),
        label_column(label_column),
        item(item),
        field_row(field_row),
        field_column(field_column),
        field_length(field_length),
        input_length(input_length) {}
  std::string label;
  unsigned label_row;
  unsigned label_column;
  std::string item;  // the field's initial text
  unsigned field_row;
  unsigned field_column;
  unsigned field_length;  // visible width
  unsigned input_length;  // longest entry
};

// The answer of an input menu.
enum choice_kind { choice_selected = 0, choice_renamed = 1, choice_none = 2 };
struct choice_type {
  int kind = choice_none;
  std::string tag;
  std::string text;
};

typedef std::vector<std::pair<std::string, std::string> > menu_items;  // (tag, item text)

class msgbox : public window {
 public:
  msgbox(const std::string& title, const std::string& backtitle, unsigned width, unsigned height,
         const std::string& text);
  bool show();

 private:
  std::string mText;
};

// A box without buttons: wait() gives result_ok at once and the child,
// which ends by itself, is reaped later without blocking.
class infobox : public window {
 public:
  infobox(const std::string& title, const std::string& backtitle, unsigned width, unsigned height,
          const std::string& text);
  bool show();
  result_type wait() override;

 private:
  std::string mText;
};

class inputbox : public window {
 public:
  inputbox(const std::string& title, const std::string& backtitle, unsigned width, unsigned height,
           const std::string& text, const std::string& value);
  bool show();
  std::string value() const;

 private:
  std::string mText;
  std::string mValue;
};

// An input box whose entry is not echoed; it has no initial value, so the
// secret never stands on dialog's command line.
class passwordbox : public window {
 public:
  passwordbox(const std::string& title, const std::string& backtitle, unsigned width, unsigned height,
              const std::string& text);
  bool show();
  std::string value() const;

 private:
  std::string mText;
};

// A progress gauge fed through its child's standard input while it runs;
// destroy() closes that input and the child ends. Showing one makes the
// process ignore SIGPIPE, so an update after the child has ended gives
// false instead of killing the tool.
class gauge : public window {
 public:
  gauge(const std::string& title, const std::string& backtitle, unsigned width, unsigned height,
        const std::string& text, unsigned percent);
  bool show();
  // "XXX\n<text>\nXXX\n"; false when not written whole.
  bool update(const std::string& text);
  // "<percent>\n"; the percent is stored also when the write fails.
  bool update(unsigned percent);
  void destroy();

 private:
  bool write_input(const std::string& bytes);

  std::string mText;
  unsigned mPercent;
};

class menu : public window {
 public:
  menu(const std::string& title, const std::string& backtitle, unsigned width, unsigned height,
       const std::string& text, unsigned menu_height, const menu_items& items);
  void selected(const std::string& tag) { mDefault = tag; }
  bool show();
  // The chosen tag as written.
  std::string option() const;

 protected:
  bool show(const char* option);

  std::string mText;
  unsigned mMenuHeight;
  menu_items mItems;
  std::string mDefault;
};

class inputmenu : public menu {
 public:
  inputmenu(const std::string& title, const std::string& backtitle, unsigned width, unsigned height,
            const std::string& text, unsigned menu_height, const menu_items& items);
  bool show();
  choice_type option() const;
  // "RENAMED tag text" gives kind 1, one word kind 0, anything else kind 2.
  static choice_type parse(const std::string& answer);
};

class radiolist : public window {
 public:
  radiolist(const std::string& title, const std::string& backtitle, unsigned width, unsigned height,
            const std::string& text, unsigned list_height, const std::vector<list_item_type>& items);
  void selected(const std::string& tag) { mDefault = tag; }
  bool show();
  std::string option() const;

 protected:
  bool show(const char* option);

  std::string mText;
  unsigned mListHeight;
  std::vector<list_item_type> mItems;
  std::string mDefault;
};

class checklist : public radiolist {
 public:
  checklist(const std::string& title, const std::string& backtitle, unsigned width, unsigned height,
            const std::string& text, unsigned list_height, const std::vector<list_item_type>& items);
  bool show();
  // The chosen tags in the order printed.
  std::vector<std::string> options() const;
  // dialog's check-list output: blank-separated tags, a tag holding blanks,
  // quotes or backslashes double-quoted with those escaped by a backslash.
  static std::vector<std::string> parse(const std::string& answer);
};

class form : public window {
 public:
  form(const std::string& title, const std::string& backtitle, unsigned width, unsigned height,
       const std::string& text, unsigned form_height, const std::vector<form_item_type>& fields);
  void selected(const std::string& tag) { mDefault = tag; }
  bool show();
  // One value per field, in field order.
  std::vector<std::string> options() const;
  // The lines of fd through a stream on a duplicate of it, each cut at its
  // first CR or LF; a line longer than 255 bytes gives several entries.
  static std::vector<std::string> read_lines(int fd);

 private:
  std::string mText;
  unsigned mFormHeight;
  std::vector<form_item_type> mFields;
  std::string mDefault;
};

}  // namespace dialoguer
