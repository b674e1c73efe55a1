// A program run in a tmux pane of its own (own server, socket under the
// root through TMUX_TMPDIR): the screen read back, keys sent, the exit
// status and standard error kept in files. The pane stays after the
// program ends, so its last screen can still be read.
#pragma once

#include <functional>
#include <string>
#include <vector>

namespace tarvo_test {

class TmuxPane {
 public:
  struct Options {
    std::string lang = "C.UTF-8";
    std::vector<std::string> env;  // further "NAME=value" settings
    int width = 100;
    int height = 30;
    bool stdoutToFile = false;  // else standard output is the pane
  };

  explicit TmuxPane(const std::vector<std::string>& argv);
  TmuxPane(const std::vector<std::string>& argv, const Options& options);
  ~TmuxPane();
  TmuxPane(const TmuxPane&) = delete;
  TmuxPane& operator=(const TmuxPane&) = delete;

  // The visible screen, one line per row, trailing blanks cut.
  std::string Screen() const;
  // Polls the screen until it holds text (false after ms).
  bool WaitFor(const std::string& text, int ms = 20000) const;
  // Polls the screen until done(screen) holds (false after ms).
  bool WaitScreen(const std::function<bool(const std::string&)>& done, int ms = 20000) const;
  // Keys by tmux name ("Enter", "Tab", "Escape", "Down", "Space", "C-u"...).
  void Keys(const std::vector<std::string>& keys) const;
  // Waits for text (WaitFor), then sends the keys; false when it never showed.
  bool Answer(const std::string& text, const std::vector<std::string>& keys, int ms = 20000) const;
  // Literal text typed.
  void Type(const std::string& text) const;
  // Waits until the program has ended; false after ms.
  bool WaitExit(int ms = 20000) const;
  // The exit status (128 + signal when killed); -1 while it runs.
  int Status() const;
  std::string Stderr() const;
  std::string Stdout() const;

 private:
  std::string Tmux(const std::vector<std::string>& args) const;

  std::string mDir;
};

}  // namespace tarvo_test
