// logreload-host: a process that waits for logging reloads. "api" starts the
// API on the installed boards first and prints link events ("link up D L",
// "link down D L"); "log" only logs. Prints "started", "listening" once its
// reload thread waits, and "r2 signaling on|off" as its filter changes.
// Runs until killed.
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include "ZLogger.h"
#include "q9rapi.h"
#include "q9rcodes.h"

namespace {

int Events(int object, Q9R_EVENT* event) {
  if (event->Code == EV_PHYSICAL_LINK_UP || event->Code == EV_PHYSICAL_LINK_DOWN) {
    printf("link %s %d %d\n", event->Code == EV_PHYSICAL_LINK_UP ? "up" : "down", event->DeviceId, object);
    fflush(stdout);
  }
  return 0;
}

void Reloaded() {
  static int count = 0;
  printf("reloaded %d\n", ++count);
  fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  const bool api = argc > 1 && strcmp(argv[1], "api") == 0;
  if (api) {
    if (const char* error = q9rStart(2, 1, 0)) {
      printf("start failed: %s\n", error);
      return 1;
    }
    q9rRegisterEventHandler(Events);
  }
  ZLogger log(zlsQ9R, -1, "HST", "host", 2);
  if (!api) ZLogger::SetFilterConfigCallback(Reloaded);
  log.Info("host up");
  printf("started\n");
  fflush(stdout);
  while (ZLogManager::GetMe()->GetReloadSemaphore() < 0) usleep(20000);
  printf("listening\n");
  fflush(stdout);
  bool on = false;
  for (;;) {
    const bool now = ZLogger::IsOptionActive(zlsR2, zlrSignaling);
    if (now != on) {
      printf("r2 signaling %s\n", now ? "on" : "off");
      fflush(stdout);
      on = now;
    }
    usleep(10000);
  }
}
