// Loads the library named by its argument globally, as a tool that defines
// the q9r functions itself does, starts it (without boards: it fails) and
// ends without stopping it: the library's own stop at unload must run its
// own q9rStop, never this program's.
#include <dlfcn.h>
#include <stdio.h>

#include "q9rapi.h"

void q9rStop() { printf("trap: the library called the program's q9rStop\n"); }

int main(int argc, char** argv) {
  if (argc != 2) return 64;
  void* library = dlopen(argv[1], RTLD_NOW | RTLD_GLOBAL);
  if (!library) {
    printf("load: %s\n", dlerror());
    return 1;
  }
  auto start = reinterpret_cast<decltype(&q9rStart)>(dlsym(library, "q9rStart"));
  const char* text = start(2, 1, 0);
  printf("start: %s\n", text ? text : "(none)");
  fflush(stdout);
  return 0;
}
