// Atomic replacement of a whole file: the content goes to a unique file
// beside the path (the old file's mode and owner, or the creation mode less
// the umask for a new one), is made durable and renamed over the path, so
// that a failure at any point leaves the old file as it was. A link at the
// path is replaced, never written through.
#pragma once

#include <sys/types.h>

#include <string>

struct ReplaceFailure {
  enum Stage { none, open, write, rename } stage = none;
  int error = 0;  // errno of the failed step
};

// True when path holds content; otherwise the failed step in *failure.
bool replace_file(const std::string& path, const std::string& content, mode_t create_mode,
                  ReplaceFailure* failure);
