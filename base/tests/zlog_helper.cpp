// zlog-helper: a second process for the reload tests.
//   zlog-helper log NAME   logs "helper up" into NAME.<pid>, prints "ready"
//                          and runs until killed
//   zlog-helper grab       takes the reload mutex, prints "ready" and runs
//                          until killed, never giving it back
#include <fcntl.h>
#include <semaphore.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include "ZLogger.h"

int main(int argc, char** argv) {
  if (argc == 3 && strcmp(argv[1], "log") == 0) {
    ZLogger log(zlsQ9R, -1, "HLP", argv[2], 2);
    log.Info("helper up");
    printf("ready\n");
    fflush(stdout);
    for (;;) pause();
  }
  if (argc == 2 && strcmp(argv[1], "grab") == 0) {
    sem_t* s = sem_open(ZLogManager::kReloadMutexName, O_CREAT, 0664, 1);
    if (s == SEM_FAILED || sem_wait(s) != 0) {
      perror("zlog-helper: reload mutex");
      return 1;
    }
    printf("ready\n");
    fflush(stdout);
    for (;;) pause();
  }
  fprintf(stderr, "usage: zlog-helper log NAME | grab\n");
  return 2;
}
