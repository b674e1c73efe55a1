// The file codecs: decode and encode throughput (engine samples per CPU
// second) of each codec on the same files as sox converting them in the
// same run (ratio per codec), and the worst audio manager block of a
// 60-slot block in which every slot plays or records. The files last
// TARVO_AUDIO_BENCH_SECONDS (default 10; the figures use 3600).
#include <benchmark/benchmark.h>
#include <sys/resource.h>
#include <time.h>

#include <algorithm>

#include <chrono>
#include <map>
#include <string>

#include "AudioFixture.h"

using namespace audio_test;

namespace {

int Seconds() {
  const char* v = getenv("TARVO_AUDIO_BENCH_SECONDS");
  const int s = v ? atoi(v) : 0;
  return s > 0 ? s : 10;
}

struct Format {
  const char* name;
  const char* encoding;  // sox arguments
  int codec;
};
const Format kFormats[] = {
    {"alaw", "-r 8000 -e a-law", zciALaw},         {"ulaw", "-r 8000 -e u-law", zciULaw},
    {"pcm8", "-r 8000 -e unsigned -b 8", zciPCM8K}, {"pcm11", "-r 11025 -e unsigned -b 8", zciPCM11K},
    {"dvi", "-r 8000 -e ima-adpcm", zciDVI},       {"gsm", "-r 8000 -e gsm-full-rate", zciGSM},
};

// The files made in this run.
std::map<std::string, std::string> gMade;

// The file of a format, made once per run.
std::string File(const Format& f) {
  std::string& path = gMade[f.name];
  if (path.empty()) {
    path = "/tmp/tarvo-bench-" + std::to_string(getpid()) + "-" + f.name + ".wav";
    Shell("sox -n -c 1 " + std::string(f.encoding) + " " + path + " synth " + std::to_string(Seconds()) +
          " sine 300-3400 vol 0.5");
  }
  return path;
}

double ChildCpu() {
  rusage u;
  getrusage(RUSAGE_CHILDREN, &u);
  return u.ru_utime.tv_sec + u.ru_stime.tv_sec + (u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// CPU seconds of sox running a conversion.
double SoxCpu(const std::string& arguments) {
  const double before = ChildCpu();
  Shell("sox -D " + arguments + " 2>/dev/null");
  return ChildCpu() - before;
}

double ThreadCpu() {
  timespec t;
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + t.tv_nsec / 1e9;
}

// Our rate (samples over our CPU seconds), sox's, and their ratio.
void Report(benchmark::State& state, long long samples, double cpu, double sox) {
  const double ours = cpu > 0 ? static_cast<double>(samples) / cpu : 0;
  state.counters["samples_per_cpu_s"] = ours;
  state.counters["sox_samples_per_cpu_s"] = sox;
  state.counters["ratio"] = sox > 0 ? ours / sox : 0;
}

void BM_Decode(benchmark::State& state) {
  const Format& f = kFormats[state.range(0)];
  const std::string path = File(f);
  state.SetLabel(f.name);
  long long samples = 0;
  double cpu = 0;
  for (auto _ : state) {
    const double t0 = ThreadCpu();
    const Bytes out = Decode(path, 64);
    cpu += ThreadCpu() - t0;
    samples += static_cast<long long>(out.size());
  }
  const double soxSeconds = SoxCpu(path + " -t al -r 8000 /dev/null");
  const double perFile = static_cast<double>(samples) / static_cast<double>(state.iterations());
  Report(state, samples, cpu, soxSeconds > 0 ? perFile / soxSeconds : 0);
}
BENCHMARK(BM_Decode)->DenseRange(0, 5)->Unit(benchmark::kMillisecond)->Iterations(1);

void BM_Encode(benchmark::State& state) {
  const Format& f = kFormats[state.range(0)];
  state.SetLabel(f.name);
  const Bytes input = SoxAlaw(File(kFormats[0]));
  ZCodecs codecs;
  ZCodec* codec = codecs.GetCodecByIndex(f.codec);
  const std::string out = "/tmp/tarvo-bench-" + std::to_string(getpid()) + "-out.wav";
  uint8_t scratch[64];
  long long samples = 0;
  double cpu = 0;
  for (auto _ : state) {
    const double t0 = ThreadCpu();
    FILE* file = fopen(out.c_str(), "wb");
    setvbuf(file, nullptr, _IOFBF, 32768);
    codec->InitializeFile(file);
    for (size_t at = 0; at + 64 <= input.size(); at += 64) codec->EncodeToFile(&input[at], scratch, file, 64);
    codec->FinalizeFile(file, ftell(file));
    fclose(file);
    cpu += ThreadCpu() - t0;
    samples += static_cast<long long>(input.size());
  }
  const double soxSeconds = SoxCpu(File(kFormats[0]) + " -c 1 " + f.encoding + " " + out);
  unlink(out.c_str());
  Report(state, samples, cpu, soxSeconds > 0 ? static_cast<double>(input.size()) / soxSeconds : 0);
}
// The codecs that record: A-law, u-law, DVI ADPCM, GSM.
BENCHMARK(BM_Encode)->Arg(0)->Arg(1)->Arg(4)->Arg(5)->Unit(benchmark::kMillisecond)->Iterations(1);

// 30 slots play GSM files and 30 record GSM: the costliest block there is.
void BM_FullBlock(benchmark::State& state) {
  if (!ProtocolDefsManager) ProtocolDefsManager = new ZProtocolDefsManager();
  if (!Monitor) Monitor = new ZMonitor();
  AudioDevice device(60, 64);
  ZAudioManager* a = device.Audio();
  const std::string gsm = File(kFormats[5]);
  for (int ch = 0; ch < 30; ++ch) a->PlayFile(ch, gsm.c_str());
  for (int ch = 30; ch < 60; ++ch)
    a->Record(ch, ("/tmp/tarvo-bench-" + std::to_string(getpid()) + "-rec" + std::to_string(ch) + ".wav").c_str(), zciGSM);
  Bytes block(60 * 64, 0x55);
  double worst = 0, total = 0;
  long long blocks = 0;
  for (auto _ : state) {
    const auto t0 = std::chrono::steady_clock::now();
    a->UpdateData(block.data(), 64);
    const double us = std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count();
    worst = std::max(worst, us);
    total += us;
    ++blocks;
  }
  for (int ch = 0; ch < 60; ++ch) a->Stop(ch, ztxBoth);
  for (int ch = 30; ch < 60; ++ch) unlink(("/tmp/tarvo-bench-" + std::to_string(getpid()) + "-rec" + std::to_string(ch) + ".wav").c_str());
  state.counters["worst_us"] = worst;
  state.counters["mean_us"] = blocks ? total / static_cast<double>(blocks) : 0;
}
BENCHMARK(BM_FullBlock)->Iterations(20000)->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  for (const auto& made : gMade) unlink(made.second.c_str());
  return 0;
}
