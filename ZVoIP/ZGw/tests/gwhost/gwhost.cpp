// gwhost: a host for the gateway plug-in, for tests and benchmarks. It loads
// "zgw.so" as the API library does, exports the q9rSendCommand that the
// plug-in calls for audio to the board (code 121: blocks counted per
// channel), feeds gwListener with A-law silence on bound channels, and
// answers incoming calls by a policy:
//   bind       bind the call to the next free channel
//   ring       bind, then CM_GW_RINGBACK
//   connect    bind, CM_GW_RINGBACK, CM_GW_CONNECT
//   refuse:C   CM_GW_DISCONNECT {call id, C} to -1/-1
// Every event is printed as "event <code> <device>/<object> <AddInfo>".
// Standard input: "stat" prints the plug-in's statistics; "quit" or its end
// stops the plug-in and exits 0.
//
// gwhost [-i ip] [-p port] [-d voip,count,first]... [-policy P] [-plugin path]
#include <dlfcn.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <atomic>
#include <chrono>
#include <iostream>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "q9r.h"

namespace {

enum {
  kCmDisconnect = 5,
  kCmConnect = 6,
  kCmRingback = 7,
  kCmSetSignalingPeer = 8,
  kCmAudioToBoard = 121,
  kEvChannelFree = 1,
  kEvSeizure = 2,
};

struct DeviceChannels {
  int32_t voip;
  int32_t count;
  int32_t first;
};

struct Plugin {
  int (*configure)(const char*, const char*, DeviceChannels*, int, int, int, int, int, int, int*, int);
  const char* (*start)();
  void (*stop)();
  int (*send)(int, Q9R_COMMAND*);
  intptr_t (*registerHandler)(int (*)(int, Q9R_EVENT*));
  void (*dumpStat)();
  void (*listener)(int, int, char*, int);
};

Plugin gPlugin;
std::vector<DeviceChannels> gLayout;
std::string gPolicy = "bind";
std::mutex gMutex;
std::map<std::pair<int, int>, bool> gBound;  // device, channel -> bound
std::map<std::pair<int, int>, long> gAudio;  // blocks to the board
std::atomic<bool> gRunning{true};

void Print(const std::string& line) {
  std::lock_guard<std::mutex> hold(gMutex);
  std::cout << line << std::endl;
}

// The next channel without a call, in layout order.
bool NextFree(int* device, int* channel) {
  std::lock_guard<std::mutex> hold(gMutex);
  for (int d = 0; d < (int)gLayout.size(); ++d)
    for (int c = gLayout[d].first; gLayout[d].voip && c < gLayout[d].first + gLayout[d].count; ++c)
      if (!gBound[{d, c}]) {
        gBound[{d, c}] = true;
        *device = d;
        *channel = c;
        return true;
      }
  return false;
}

void Send(int device, int object, int code, void* params) {
  Q9R_COMMAND cmd = {object, code, params};
  const int result = gPlugin.send(device, &cmd);
  if (result != 0)
    Print("command " + std::to_string(code) + " " + std::to_string(device) + "/" + std::to_string(object) +
          " result " + std::to_string(result));
}

int OnEvent(int object, Q9R_EVENT* e) {
  Print("event " + std::to_string(e->Code) + " " + std::to_string(e->DeviceId) + "/" + std::to_string(object) + " " +
        std::to_string(e->AddInfo));
  if (e->Code == kEvChannelFree) {
    std::lock_guard<std::mutex> hold(gMutex);
    gBound[{e->DeviceId, object}] = false;
  }
  if (e->Code != kEvSeizure) return 0;
  const int callId = e->AddInfo;
  int device, channel;
  if (gPolicy.rfind("refuse:", 0) == 0 || !NextFree(&device, &channel)) {
    int32_t refuse[2] = {callId, gPolicy.rfind("refuse:", 0) == 0 ? atoi(gPolicy.c_str() + 7) : 4};
    Send(-1, -1, kCmDisconnect, refuse);
    return 0;
  }
  Send(device, channel, kCmSetSignalingPeer, (void*)(intptr_t)callId);
  if (gPolicy == "ring" || gPolicy == "connect") Send(device, channel, kCmRingback, nullptr);
  if (gPolicy == "connect") Send(device, channel, kCmConnect, nullptr);
  return 0;
}

// 20 ms of A-law silence to every bound channel.
void FeedListener() {
  char block[160];
  memset(block, 0xD5, sizeof block);
  auto at = std::chrono::steady_clock::now();
  while (gRunning.load()) {
    std::vector<std::pair<int, int>> bound;
    {
      std::lock_guard<std::mutex> hold(gMutex);
      for (const auto& b : gBound)
        if (b.second) bound.push_back(b.first);
    }
    for (const auto& b : bound) gPlugin.listener(b.first, b.second, block, sizeof block);
    at += std::chrono::milliseconds(20);
    std::this_thread::sleep_until(at);
  }
}

template <class F>
bool Bind(void* lib, const char* name, F* out) {
  *out = (F)dlsym(lib, name);
  if (!*out) fprintf(stderr, "gwhost: %s missing in the plug-in\n", name);
  return *out != nullptr;
}

}  // namespace

// The host's entry that the plug-in finds by name.
extern "C" __attribute__((visibility("default"))) int q9rSendCommand(int device, Q9R_COMMAND* cmd) {
  if (cmd && cmd->Cmd == kCmAudioToBoard) {
    std::lock_guard<std::mutex> hold(gMutex);
    ++gAudio[{device, cmd->Object}];
  }
  return 0;
}

int main(int argc, char** argv) {
  std::string ip = "127.0.0.1", plugin = "zgw.so";
  int port = 5060;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string key = argv[i], value = argv[i + 1];
    if (key == "-i") {
      ip = value;
    } else if (key == "-p") {
      port = atoi(value.c_str());
    } else if (key == "-policy") {
      gPolicy = value;
    } else if (key == "-plugin") {
      plugin = value;
    } else if (key == "-d") {
      DeviceChannels d = {0, 0, 0};
      if (sscanf(value.c_str(), "%d,%d,%d", &d.voip, &d.count, &d.first) != 3) {
        fprintf(stderr, "gwhost: bad device %s\n", value.c_str());
        return 2;
      }
      gLayout.push_back(d);
    } else {
      fprintf(stderr, "gwhost: unknown option %s\n", key.c_str());
      return 2;
    }
  }
  if (gLayout.empty()) gLayout = {{1, 30, 30}};
  void* lib = dlopen(plugin.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!lib) {
    fprintf(stderr, "gwhost: %s\n", dlerror());
    return 1;
  }
  if (!Bind(lib, "gwConfigure", &gPlugin.configure) || !Bind(lib, "gwStart", &gPlugin.start) ||
      !Bind(lib, "gwStop", &gPlugin.stop) || !Bind(lib, "gwSendCommand", &gPlugin.send) ||
      !Bind(lib, "gwRegisterEventHandler", &gPlugin.registerHandler) ||
      !Bind(lib, "gwDumpStat", &gPlugin.dumpStat) || !Bind(lib, "gwListener", &gPlugin.listener))
    return 1;
  if (gPlugin.configure(ip.c_str(), "@", gLayout.data(), (int)gLayout.size(), port, 10000, 12000, 20, 16, nullptr,
                        0) != 0) {
    fprintf(stderr, "gwhost: gwConfigure failed\n");
    return 1;
  }
  gPlugin.registerHandler(OnEvent);
  if (const char* error = gPlugin.start()) {
    fprintf(stderr, "gwhost: %s\n", error);
    return 1;
  }
  Print("started " + ip + ":" + std::to_string(port));
  std::thread feeder(FeedListener);
  for (std::string line; std::getline(std::cin, line) && line != "quit";)
    if (line == "stat") gPlugin.dumpStat();
  gRunning = false;
  feeder.join();
  gPlugin.stop();
  std::lock_guard<std::mutex> hold(gMutex);
  for (const auto& a : gAudio) std::cout << "audio " << a.first.first << "/" << a.first.second << " " << a.second << "\n";
  std::cout << "stopped" << std::endl;
  return 0;
}
