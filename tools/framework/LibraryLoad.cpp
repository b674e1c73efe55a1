/*
 * Turns a failed dlopen into an exception carrying dlerror's text, or the path without one.
 */
#include "LibraryLoad.h"

#include <dlfcn.h>

void* LoadToolLibrary(const std::string& path) {
  void* handle = dlopen(path.c_str(), RTLD_NOW | RTLD_GLOBAL);
  if (!handle) {
    const char* text = dlerror();
    throw LibraryLoadFailed(text ? text : path);
  }
  return handle;
}
