// Libraries the tools load by path, with immediate binding and global
// visibility.
#pragma once

#include <string>

// Thrown by value when a library cannot be loaded or lacks a function; the
// loader's text.
class LibraryLoadFailed {
 public:
  explicit LibraryLoadFailed(const std::string& text) : mText(text) {}
  const char* what() const { return mText.c_str(); }

 private:
  std::string mText;
};

// The handle of the library at path; LibraryLoadFailed when the loader
// refuses it.
void* LoadToolLibrary(const std::string& path);
