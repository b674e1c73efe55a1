// zboard-emu --config FILE [--control PATH]
// Serves the emulated boards of FILE at their driver node paths under the
// installation root until SIGINT or SIGTERM.
#include <signal.h>
#include <stdio.h>
#include <string.h>

#include <string>

#include "ZEmuConfig.h"
#include "ZEmuCore.h"
#include "ZEmuServer.h"

namespace {

zemu::Server* gServer = nullptr;

void OnSignal(int) {
  if (gServer) gServer->RequestStop();
}

int Usage() {
  fprintf(stderr, "usage: zboard-emu --config FILE [--control PATH]\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  std::string configPath, controlPath;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if ((a == "--config" || a == "--control") && i + 1 < argc)
      (a == "--config" ? configPath : controlPath) = argv[++i];
    else
      return Usage();
  }
  if (configPath.empty()) return Usage();
  zemu::Config config;
  std::string error;
  if (!zemu::LoadConfig(configPath, &config, &error)) {
    fprintf(stderr, "zboard-emu: %s\n", error.c_str());
    return 1;
  }
  zemu::Core core(config);
  zemu::Server server(&core, controlPath);
  if (!server.Bind(&error)) {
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
  printf("zboard-emu: %d board(s), control %s\nready\n", core.BoardCount(), server.ControlPath().c_str());
  fflush(stdout);
  server.Run();
  gServer = nullptr;
  server.Stop();
  return 0;
}
