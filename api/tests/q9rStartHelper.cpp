// Starts and stops the shipped server library once and prints what it
// answered: the start text (or "started"), then the device count after
// the stop.
#include <stdio.h>

#include "q9rapi.h"

int main() {
  const char* text = q9rStart(2, 1, 0);
  printf("start: %s\n", text ? text : "started");
  q9rStop();
  printf("count after stop: %d\n", q9rGetDeviceCount());
  fflush(stdout);
  return 0;
}
