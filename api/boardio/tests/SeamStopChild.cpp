// An application for the seam tests: starts the API on the boards the
// emulator serves with a short reply limit, prints "started", and on
// SIGUSR1 stops the API and prints "stopped".
//
//   boardio_seam_child REPLY_LIMIT_MS
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>

#include "ZDriverPort.h"
#include "q9rapi.h"

int main(int argc, char** argv) {
  if (argc < 2) {
    fprintf(stderr, "usage: boardio_seam_child REPLY_LIMIT_MS\n");
    return 2;
  }
  sigset_t usr1;
  sigemptyset(&usr1);
  sigaddset(&usr1, SIGUSR1);
  pthread_sigmask(SIG_BLOCK, &usr1, nullptr);
  ZDriverPort::SetReplyLimit(atoi(argv[1]));
  if (const char* error = q9rStart(2, 1, 0)) {
    printf("start error %s\n", error);
    q9rStop();
    return 3;
  }
  printf("started\n");
  fflush(stdout);
  int sig = 0;
  sigwait(&usr1, &sig);
  q9rStop();
  printf("stopped\n");
  fflush(stdout);
  return 0;
}
