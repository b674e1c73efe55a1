// zboard-emu --config FILE [--control PATH] [--log FILE] [--trace FILE]
// Serves the emulated boards of FILE at their driver node paths under the
// installation root until SIGINT or SIGTERM. Firmware events (images
// started, board resets, FPGA steps) are logged to stdout or the log file;
// every E1 firmware message in and out, with its time in ms, board and
// DSP, goes to the trace file.
#include <sched.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>

#include <string>

#include "ZEmuConfig.h"
#include "ZEmuCore.h"
#include "ZEmuE1Boards.h"
#include "ZEmuServer.h"
#include "ZEmuUsbServer.h"

namespace {

zemu::Server* gServer = nullptr;

void OnSignal(int) {
  if (gServer) gServer->RequestStop();
}

int Usage() {
  fprintf(stderr, "usage: zboard-emu --config FILE [--control PATH] [--log FILE] [--trace FILE]\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  std::string configPath, controlPath, logPath, tracePath;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--config" && i + 1 < argc)
      configPath = argv[++i];
    else if (a == "--control" && i + 1 < argc)
      controlPath = argv[++i];
    else if (a == "--log" && i + 1 < argc)
      logPath = argv[++i];
    else if (a == "--trace" && i + 1 < argc)
      tracePath = argv[++i];
    else
      return Usage();
  }
  if (configPath.empty()) return Usage();
  // A board's firmware never waits for the host's CPU: where the system
  // allows it, the emulator's threads run at the lowest real-time priority,
  // ahead of every normally scheduled process and below the host's
  // interface threads (else with the default policy). Its loops block
  // between requests and timers.
  sched_param lowest{};
  lowest.sched_priority = sched_get_priority_min(SCHED_FIFO);
  sched_setscheduler(0, SCHED_FIFO, &lowest);
  zemu::Config config;
  std::string error;
  if (!zemu::LoadConfig(configPath, &config, &error)) {
    fprintf(stderr, "zboard-emu: %s\n", error.c_str());
    return 1;
  }
  FILE* log = stdout;
  if (!logPath.empty() && !(log = fopen(logPath.c_str(), "a"))) {
    fprintf(stderr, "zboard-emu: cannot open %s\n", logPath.c_str());
    return 1;
  }
  FILE* trace = nullptr;
  if (!tracePath.empty() && !(trace = fopen(tracePath.c_str(), "a"))) {
    fprintf(stderr, "zboard-emu: cannot open %s\n", tracePath.c_str());
    return 1;
  }
  zemu::Core core(config);
  core.SetLog([log](const std::string& line) {
    fprintf(log, "%s\n", line.c_str());
    fflush(log);
  });
  if (trace)
    core.SetTrace([trace](const std::string& line) {
      fprintf(trace, "%s\n", line.c_str());
      fflush(trace);
    });
  zemu::Server server(&core, controlPath);
  if (!server.Bind(&error)) {
    fprintf(stderr, "zboard-emu: %s\n", error.c_str());
    return 1;
  }
  // USB boards: their own socket, served on a thread of their own.
  zemu::UsbCore usbCore(config.usb);
  usbCore.SetGsm(&core.Models().GsmNetwork(), config.gsm);
  usbCore.SetLog([log](const std::string& line) {
    fprintf(log, "%s\n", line.c_str());
    fflush(log);
  });
  zemu::UsbServer usbServer(&usbCore);
  if (!config.usb.empty() && !usbServer.Start(&error)) {
    fprintf(stderr, "zboard-emu: %s\n", error.c_str());
    return 1;
  }
  gServer = &server;
  struct sigaction sa;
  memset(&sa, 0, sizeof(sa));
  sa.sa_handler = OnSignal;
  sigaction(SIGINT, &sa, nullptr);
  sigaction(SIGTERM, &sa, nullptr);
  signal(SIGPIPE, SIG_IGN);
  printf("zboard-emu: %d board(s), control %s\n", core.BoardCount(), server.ControlPath().c_str());
  if (!config.usb.empty()) printf("zboard-emu: %d USB board(s), socket %s\n", usbCore.BoardCount(), usbServer.Path().c_str());
  printf("ready\n");
  fflush(stdout);
  server.Run();
  gServer = nullptr;
  server.Stop();
  usbServer.Stop();
  if (log != stdout) fclose(log);
  if (trace) fclose(trace);
  return 0;
}
