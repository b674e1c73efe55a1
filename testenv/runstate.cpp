// zserver-runstate: holds the server daemon's run-state semaphore set the
// way the daemon does, for tests that run before the daemon exists.
// Creates the key file "/usr/sbin/zserver-daemon" under the root, creates
// or opens the set ftok(key file, 66), raises semaphore 0 by one with
// SEM_UNDO, prints "ready" and sleeps until killed.
#include <errno.h>
#include <stdio.h>
#include <string.h>
#include <sys/sem.h>
#include <unistd.h>

#include <string>

#include "ZHostSystem.h"

int main() {
  std::string key = ZHostSystem::SystemPath("/usr/sbin/zserver-daemon");
  if (access(key.c_str(), F_OK) != 0) {
    FILE* f = fopen(key.c_str(), "a");
    if (!f) {
      fprintf(stderr, "zserver-runstate: cannot create %s: %s\n", key.c_str(), strerror(errno));
      return 1;
    }
    fclose(f);
  }
  std::string error;
  int id = ZHostSystem::OpenSemaphoreSet("/usr/sbin/zserver-daemon", 66, 1, true, 0644, &error);
  if (id < 0) {
    fprintf(stderr, "zserver-runstate: %s\n", error.c_str());
    return 1;
  }
  sembuf op;
  op.sem_num = 0;
  op.sem_op = 1;
  op.sem_flg = SEM_UNDO;
  if (semop(id, &op, 1) != 0) {
    fprintf(stderr, "zserver-runstate: semop: %s\n", strerror(errno));
    return 1;
  }
  printf("ready\n");
  fflush(stdout);
  for (;;) pause();
}
