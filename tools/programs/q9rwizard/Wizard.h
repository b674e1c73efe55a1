// The E1 wizard: the boards with their board files, the screens and the
// step that applies the answers.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "Boardfile.h"
#include "WizardTypes.h"

// The discovered boards in discovery order; the board files are owned.
struct WizardBoards {
  WizardBoards() = default;
  ~WizardBoards();
  WizardBoards(const WizardBoards&) = delete;
  WizardBoards& operator=(const WizardBoards&) = delete;

  // A board file for every discovered board (simulated types applied).
  void discover();
  void add(int32_t serial, ZDeviceType type, int32_t links, const std::vector<int32_t>& channels);
  size_t count() const { return files.size(); }
  // The position of the first board with serial, -1 when none has it.
  int board_from_serial(int32_t serial) const;
  e1_board_type e1_class() const;

  std::vector<Boardfile*> files;
  std::vector<ZDeviceType> types;
  std::vector<int32_t> serials;
  std::vector<int32_t> links;  // as discovery reported them
};

// The link section "Link<link>" of a board file; null when there is none.
Section* link_section(Boardfile* file, unsigned long link);

// Ends the program with a status from inside a screen.
struct wizard_exit {
  int status;
};

// The screen texts, translated (and recoded) from the Portuguese ones.
void ReadToTranslate();

void no_e1_boards_screen();
bool welcome_screen();
void query_error_screen();
bool congratulations_screen();
int scene_screen(Optional<scene_type>& scene, e1_board_type e1);
int scene_links_screen(WizardBoards& boards);
int scene_link_screen(WizardBoards& boards, unsigned long serial, unsigned long link);
int signaling_screen(Optional<signaling_type>& signaling, Optional<scene_type> scene, e1_board_type e1);
int signaling_links_screen(WizardBoards& boards, Optional<scene_type> scene);
int signaling_link_screen(WizardBoards& boards, Optional<scene_type> scene, unsigned long serial,
                          unsigned long link);
const std::string& signaling_to_string(signaling_type value);

// adj_section_spec: -1 every link of a board, n >= 0 the link n.
void adjust_option(WizardBoards& boards, int target, const std::string& name, const std::string& value);
// The answers into the board files, then every file written; the messages
// of the files that could not be written (empty when all were).
std::vector<std::string> apply_answers(WizardBoards& boards, const Optional<signaling_type>& signaling,
                                       const Optional<scene_type>& scene);
