// What the gateway fuzz targets share: a logger whose lines go to
// /dev/null, and a check that names its line.
#pragma once

#include <stdio.h>
#include <stdlib.h>

void UseNullLogger();
// Mounts a file of text over file (the target runs under tarvo-isolate;
// aborts otherwise).
void IsolateFile(const char* file, const char* text);

#define Check(ok)                                                           \
  do {                                                                      \
    if (!(ok)) {                                                            \
      fprintf(stderr, "%s:%d: check failed: %s\n", __FILE__, __LINE__, #ok); \
      abort();                                                              \
    }                                                                       \
  } while (0)
