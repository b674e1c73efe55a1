/*
 * Saves board files one after another and gathers the messages of those that fail.
 */
#include "BoardfileSave.h"

std::vector<std::string> provide_all(const std::vector<Boardfile*>& files) {
  std::vector<std::string> failures;
  for (Boardfile* file : files) {
    // Messages already present before this save, such as those from loading, stay out of the
    // result.
    const size_t before = file->messages.size();
    if (file->provide()) continue;
    failures.insert(failures.end(), file->messages.begin() + before, file->messages.end());
  }
  return failures;
}
