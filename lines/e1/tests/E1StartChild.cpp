// A second application process for the two-board tests: starts the API on
// the boards the emulator serves (as a test left them), records what the
// start gives, stops the API and writes the record to a file.
//
//   e1_start_child OUTPUT [MS]
//
// OUTPUT lines: "start ok" or "start error <text>", "devices <n>", one
// "event <device> <object> <code> <addinfo>" per event received during
// the MS milliseconds (default 1000) after the start, then "stopped".
#include <stdio.h>
#include <stdlib.h>

#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "q9rapi.h"

namespace {

std::mutex gMutex;
std::vector<std::string> gEvents;

int OnEvent(int object, Q9R_EVENT* e) {
  char line[96];
  snprintf(line, sizeof line, "event %d %d %d %d", e->DeviceId, object, e->Code, e->AddInfo);
  std::lock_guard<std::mutex> l(gMutex);
  gEvents.push_back(line);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    fprintf(stderr, "usage: e1_start_child OUTPUT [MS]\n");
    return 2;
  }
  const int ms = argc > 2 ? atoi(argv[2]) : 1000;
  std::string out;
  const char* error = q9rStart(2, 1, 0);
  if (error) {
    out += std::string("start error ") + error + "\n";
  } else {
    out += "start ok\n";
    q9rRegisterEventHandler(OnEvent);
    out += "devices " + std::to_string(q9rGetDeviceCount()) + "\n";
    std::this_thread::sleep_for(std::chrono::milliseconds(ms > 0 ? ms : 0));
  }
  q9rStop();
  {
    std::lock_guard<std::mutex> l(gMutex);
    for (const std::string& e : gEvents) out += e + "\n";
  }
  out += "stopped\n";
  FILE* f = fopen(argv[1], "w");
  if (!f) return 1;
  fputs(out.c_str(), f);
  fclose(f);
  return 0;
}
