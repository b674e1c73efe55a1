// Codec CPU per second of audio: each adaptor encodes and decodes 300 s of
// speech-like audio in 20 ms blocks (iLBC buffers them into its 30 ms
// frames) and decodes its payloads a frame at a time; channels per core is
// one over the sum. In the same run sox (G.711, GSM) and ffmpeg (GSM, G.729
// and iLBC decoding) do the same work on the same audio; the counters give
// ours over theirs.
#include <benchmark/benchmark.h>
#include <math.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "CodecAdaptor.h"
#include "CodecStates.h"
#include "TestSupport.h"
#include "ZLogger.h"
#include "zLog.h"

using namespace Vocal::UA;

namespace {

const int kSeconds = 300;
const int kFrame = 160;

double Cpu(int who) {
  rusage u;
  getrusage(who, &u);
  return (double)u.ru_utime.tv_sec + u.ru_utime.tv_usec / 1e6 + (double)u.ru_stime.tv_sec + u.ru_stime.tv_usec / 1e6;
}

std::string Dir() {
  const char* root = getenv("TARVO_ROOT");
  return std::string(root ? root : "/tmp") + "/";
}

const std::vector<int16_t>& Audio() {
  static std::vector<int16_t> audio = [] {
    std::vector<int16_t> a;
    for (int i = 0; i < 8000 * kSeconds; i++) {
      const double t = i / 8000.0;
      double v = 0;
      for (int k = 1; k <= 3; k++) v += sin(2 * M_PI * (140 + 20 * sin(2 * M_PI * 0.7 * t)) * k * t + k) / k;
      a.push_back((int16_t)lrint(6000 * (0.55 + 0.45 * sin(2 * M_PI * 3 * t)) * v));
    }
    tarvo_test::WriteFile(Dir() + "audio.raw", std::string((const char*)a.data(), a.size() * 2));
    return a;
  }();
  return audio;
}

// CPU seconds of a shell command line (its children's time).
double Peer(const std::string& command) {
  const double before = Cpu(RUSAGE_CHILDREN);
  if (system(("cd " + Dir() + " && " + command + " >/dev/null 2>&1").c_str()) != 0) return -1;
  return Cpu(RUSAGE_CHILDREN) - before;
}

struct Row {
  CodecAdaptor* codec;
  const char* soxType;         // sox's file type, or NULL
  const char* ffmpegDecoder;   // ffmpeg's demuxer and decoder, or NULL
  int frameBytes = 0;          // bytes a decode, 0 for those of 20 ms
  const char* fileHeader = "";  // before the payloads in ffmpeg's file
};

void BM_Codec(benchmark::State& state, Row row) {
  static ZLogger* logger = new ZLogger(zlsSIP, -1, "ZGW", "bench-codecs", 16);
  SetGlobalLog(logger);
  const std::vector<int16_t>& audio = Audio();
  CodecStates states;
  std::string encoded;
  double enc = 0, dec = 0;
  for (auto _ : state) {
    char out[4096];
    encoded.clear();
    double start = Cpu(RUSAGE_SELF);
    for (size_t at = 0; at + kFrame <= audio.size(); at += kFrame) {
      int length = sizeof out;
      if (row.codec->encode((const char*)&audio[at], kFrame * 2, out, length, &states) >= 0)
        encoded.append(out, (size_t)length);
    }
    enc = Cpu(RUSAGE_SELF) - start;
    const int unit = row.frameBytes ? row.frameBytes : (int)encoded.size() * kFrame / (int)(audio.size());
    char pcm[4096];
    start = Cpu(RUSAGE_SELF);
    for (size_t at = 0; at + (size_t)unit <= encoded.size(); at += (size_t)unit) {
      int length = sizeof pcm;
      row.codec->decode(encoded.data() + at, unit, pcm, length, &states);
    }
    dec = Cpu(RUSAGE_SELF) - start;
  }
  state.counters["enc_cpu_per_s"] = enc / kSeconds;
  state.counters["dec_cpu_per_s"] = dec / kSeconds;
  state.counters["channels_per_core"] = kSeconds / (enc + dec);
  const std::string raw = "-t raw -r 8000 -e signed -b 16 -c 1";
  if (row.soxType) {
    const std::string type = row.soxType;
    const std::string file = "sox." + std::string(type == "gsm" ? "gsm" : "bin");
    const std::string as = type == "gsm" ? "-t gsm" : "-t raw -r 8000 -c 1 -e " + type;
    const double soxEnc = Peer("sox -D " + raw + " audio.raw " + as + " " + file);
    const double soxDec = Peer("sox -D " + as + " " + file + " " + raw + " sox.raw");
    if (soxEnc > 0) state.counters["enc_vs_sox"] = enc / soxEnc;
    if (soxDec > 0) state.counters["dec_vs_sox"] = dec / soxDec;
  }
  if (row.ffmpegDecoder) {
    tarvo_test::WriteFile(Dir() + "ours.bin", row.fileHeader + encoded);
    const double ff = Peer(std::string("ffmpeg -nostdin -y -f ") + row.ffmpegDecoder +
                           " -i ours.bin -f s16le -ar 8000 -ac 1 ffmpeg.raw");
    if (ff > 0) state.counters["dec_vs_ffmpeg"] = dec / ff;
  }
}

CodecG711U gUlaw(0);
CodecG711A gAlaw(0);
CodecGSM gGsm(0);
CodecG729 gG729(0);
CodecDVI4 gDvi(0);
CodeciLBC gIlbc(0);

BENCHMARK_CAPTURE(BM_Codec, PCMU, Row{&gUlaw, "u-law", nullptr})->Iterations(1)->Unit(benchmark::kSecond);
BENCHMARK_CAPTURE(BM_Codec, PCMA, Row{&gAlaw, "a-law", nullptr})->Iterations(1)->Unit(benchmark::kSecond);
BENCHMARK_CAPTURE(BM_Codec, GSM, Row{&gGsm, "gsm", "gsm"})->Iterations(1)->Unit(benchmark::kSecond);
BENCHMARK_CAPTURE(BM_Codec, G729, Row{&gG729, nullptr, "g729"})->Iterations(1)->Unit(benchmark::kSecond);
BENCHMARK_CAPTURE(BM_Codec, iLBC, Row{&gIlbc, nullptr, "ilbc", 50, "#!iLBC30\n"})
    ->Iterations(1)
    ->Unit(benchmark::kSecond);
BENCHMARK_CAPTURE(BM_Codec, DVI4, Row{&gDvi, nullptr, nullptr})->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace

BENCHMARK_MAIN();
