// Round trips of one driver request through the socket port, with the
// emulator on a thread of this process or in zboard-emu, and through the
// direct port. The host issues about six requests per exchange.
#include <benchmark/benchmark.h>
#include <string.h>
#include <time.h>

#include <memory>

#include "PciApi.h"
#include "TestSupport.h"
#include "ZDriverPort.h"
#include "ZEmuConfig.h"
#include "ZEmuCore.h"
#include "ZEmuServer.h"

namespace {

const char kConfig[] = "[board]\nnode = zpci9030 0\nregister = 0x30 0x10\n";

double ProcessCpuSeconds() {
  timespec t;
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return t.tv_sec + t.tv_nsec / 1e9;
}

zemu::Config Config() {
  zemu::Config c;
  std::string error;
  zemu::ParseConfig(kConfig, &c, &error);
  return c;
}

void RunRegisterReads(benchmark::State& state, int fd, const char* cpuCounter) {
  double cpu0 = ProcessCpuSeconds();
  for (auto _ : state) {
    uint64_t rec[2] = {0x30, 0};
    if (ZDriverPort::Ioctl(fd, 0x7703, rec, 2) != 0) state.SkipWithError("request refused");
    benchmark::DoNotOptimize(rec[1]);
  }
  double cpu = ProcessCpuSeconds() - cpu0;
  state.SetItemsProcessed(state.iterations());
  state.counters[cpuCounter] = benchmark::Counter(cpu * 1e6 * 6 / state.iterations());
}

// Emulator on a thread: the CPU figure covers both sides.
void BM_SocketPortInProcess(benchmark::State& state) {
  zemu::Config config = Config();
  zemu::Core core(config);
  zemu::Server server(&core);
  std::string error;
  if (!server.Start(&error)) {
    state.SkipWithError(error.c_str());
    return;
  }
  int fd = ZDriverPort::Open(zemu::NodePath(zemu::kFamily9030, 0).c_str());
  RunRegisterReads(state, fd, "cpu_us_per_exchange_both_sides");
  ZDriverPort::Close(fd);
  server.Stop();
}
BENCHMARK(BM_SocketPortInProcess);

// Emulator in zboard-emu: the CPU figure is the host side alone.
void BM_SocketPortZboardEmu(benchmark::State& state) {
  std::string conf = tarvo_test::RootPath("/bench.conf");
  tarvo_test::WriteFile(conf, kConfig);
  tarvo_test::Child emu({tarvo_test::BuildProgram("zboard-emu"), "--config", conf});
  if (!emu.WaitForOutput("ready")) {
    state.SkipWithError("zboard-emu did not start");
    return;
  }
  int fd = ZDriverPort::Open(zemu::NodePath(zemu::kFamily9030, 0).c_str());
  RunRegisterReads(state, fd, "host_cpu_us_per_exchange");
  ZDriverPort::Close(fd);
}
BENCHMARK(BM_SocketPortZboardEmu)->UseRealTime();

// The direct port: encoding and the core alone.
void BM_DirectPort(benchmark::State& state) {
  zemu::Config config = Config();
  zemu::Core core(config);
  zemu::Request r;
  r.code = 0x7703;
  r.wordCount = 2;
  r.words[0] = 0x30;
  std::vector<uint8_t> msg = zemu::EncodeRequest(r);
  for (auto _ : state) benchmark::DoNotOptimize(core.HandleMessage(0, msg.data(), msg.size()));
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_DirectPort);

// A 64-byte window read, the size of a short mailbox read.
void BM_WindowRead64(benchmark::State& state) {
  zemu::Config config = Config();
  zemu::Core core(config);
  zemu::Server server(&core);
  std::string error;
  if (!server.Start(&error)) {
    state.SkipWithError(error.c_str());
    return;
  }
  ZPlxAPI::Reset();
  PLX_DEVICE_KEY key;
  memset(&key, 0xFF, sizeof(key));
  PLX_DEVICE_OBJECT o;
  if (ZPlxAPI::PlxPci_DeviceFind(&key, 0) != ApiSuccess || ZPlxAPI::PlxPci_DeviceOpen(&key, &o) != ApiSuccess) {
    state.SkipWithError("no board");
    server.Stop();
    return;
  }
  uint8_t buffer[64];
  for (auto _ : state) {
    if (ZPlxAPI::PlxPci_PciBarSpaceRead(&o, 2, 0, buffer, sizeof(buffer), BitSize32, 0) != ApiSuccess)
      state.SkipWithError("read refused");
  }
  state.SetBytesProcessed(state.iterations() * sizeof(buffer));
  ZPlxAPI::Reset();
  server.Stop();
}
BENCHMARK(BM_WindowRead64);

}  // namespace

BENCHMARK_MAIN();
