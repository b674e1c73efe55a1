// What the gateway fuzz targets share: a logger whose lines go to
// /dev/null, and a check that names its line.
#pragma once

#include <stdio.h>
#include <stdlib.h>

void UseNullLogger();

#define Check(ok)                                                           \
  do {                                                                      \
    if (!(ok)) {                                                            \
      fprintf(stderr, "%s:%d: check failed: %s\n", __FILE__, __LINE__, #ok); \
      abort();                                                              \
    }                                                                       \
  } while (0)
