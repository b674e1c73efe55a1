// SMS-SUBMIT PDUs built and their bodies decoded per CPU second (7-bit
// single, 7-bit in three parts, UCS2), with python3-gammu encoding and
// decoding the same PDUs in the same run (ratio per message kind). gammu's
// figures include the interpreter's cost per call; the run lasts
// TARVO_GSM_BENCH_SECONDS per gammu measurement (default 0.1).
#include <benchmark/benchmark.h>
#include <stdio.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include <map>
#include <string>
#include <vector>

#include "GsmPeers.h"
#include "ZPDUConverter.h"

namespace {

using gsm_test::Shell;

struct Kind {
  const char* name;
  int coding;  // 7, 16
  int parts;
  std::string text;
};

std::string Ucs2Hex(int chars) {
  std::string h;
  char b[8];
  for (int i = 0; i < chars; ++i) {
    snprintf(b, sizeof b, "%04X", 0x00C0 + i % 0x3F);
    h += b;
  }
  return h;
}

std::string Latin(int chars) {
  static const char kWords[] = "Reuniao amanha as 10h na sala 3, confirme por favor. ";
  std::string t;
  while ((int)t.size() < chars) t += kWords;
  return t.substr(0, chars);
}

const std::vector<Kind>& Kinds() {
  static const std::vector<Kind> kinds = {
      {"single7", 7, 0, Latin(150)},
      {"parts7x3", 7, 3, Latin(400)},
      {"ucs2", 16, 0, Ucs2Hex(70)},
  };
  return kinds;
}

ZPDUConverter::PduHeader Header(const Kind& k, int part) {
  ZPDUConverter::PduHeader h;
  snprintf(h.number, sizeof h.number, "+5511987654321");
  h.coding = k.coding;
  h.partCount = k.parts;
  h.currentPart = part;
  h.reference = 0x5A;
  return h;
}

// The PDUs of a message, one per part.
std::vector<std::string> Build(const Kind& k) {
  std::vector<std::string> pdus;
  char out[1024];
  int octets = 0;
  for (int p = k.parts ? 1 : 0; p <= k.parts; ++p) {
    if (!ZPDUConverter::TextToPdu(k.text.data(), (int)k.text.size(), k.coding, out, sizeof out,
                                  &octets, Header(k, p)))
      return {};
    pdus.push_back(out);
  }
  return pdus;
}

// A PDU's user data (hexadecimal) and its length as the module reports it
// (septets for 7-bit, characters for UCS2).
struct Body {
  std::string hex;
  int length;
  int coding;  // as received: 0 or 16
  bool header;
};

Body BodyOf(const std::string& pdu, int coding) {
  auto octet = [&](size_t i) { return ZPDUConverter::HexToNum(pdu.c_str() + 2 * i); };
  size_t p = 1 + octet(0);  // service centre
  int fo = octet(p++);
  ++p;                          // message reference
  int digits = octet(p++);
  p += 1 + (digits + 1) / 2;    // type and digits
  p += 2;                       // protocol identifier, DCS
  if ((fo & 0x18) == 0x10) p += 1;
  else if (fo & 0x18) p += 7;
  int udl = octet(p++);
  Body b;
  b.hex = pdu.substr(2 * p);
  b.coding = coding == 16 ? 16 : 0;
  b.length = coding == 16 ? udl / 2 : udl;
  b.header = (fo & 0x40) != 0;
  return b;
}

bool Decode(const Body& b, char* out, int size) {
  int len = 0, parts = 0, part = 0, ref = 0;
  if (b.header)
    return ZPDUConverter::DecodeMMStoText(out, size, &len, &parts, &part, &ref, b.coding,
                                          b.length, b.hex.c_str());
  return ZPDUConverter::PduToText(b.hex.c_str(), b.length, b.coding, out, size, &len);
}

double ThreadCpu() {
  timespec t;
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + t.tv_nsec / 1e9;
}


// gammu's messages per CPU second: EncodePDU of the messages its DecodePDU
// read from our PDUs, and DecodePDU of our PDUs.
struct GammuRates {
  double build = 0, decode = 0;
};

GammuRates Gammu(const Kind& k) {
  static std::map<std::string, GammuRates> done;
  auto it = done.find(k.name);
  if (it != done.end()) return it->second;
  const char* seconds = getenv("TARVO_GSM_BENCH_SECONDS");
  std::string script = "/tmp/tarvo-gsm-bench-" + std::to_string(getpid()) + ".py";
  FILE* f = fopen(script.c_str(), "w");
  if (!f) return {};
  fputs(
      "import gammu, sys, time\n"
      "T = float(sys.argv[1])\n"
      "pdus = [bytes.fromhex(p) for p in sys.argv[2:]]\n"
      "msgs = [gammu.DecodePDU(p, SMSC=True) for p in pdus]\n"
      "def rate(fn):\n"
      "    n = 0\n"
      "    t0 = time.process_time()\n"
      "    while True:\n"
      "        fn()\n"
      "        n += 1\n"
      "        t = time.process_time() - t0\n"
      "        if t >= T: return n / t\n"
      "def enc():\n"
      "    for m in msgs: gammu.EncodePDU(m, Layout='Submit')\n"
      "def dec():\n"
      "    for p in pdus: gammu.DecodePDU(p, SMSC=True)\n"
      "print(rate(enc), rate(dec))\n",
      f);
  fclose(f);
  std::string cmd = "/usr/bin/python3 " + script + " " + (seconds ? seconds : "0.1");
  for (const std::string& p : Build(k)) cmd += " " + p;
  std::string out = Shell(cmd + " 2>/dev/null");
  unlink(script.c_str());
  GammuRates r;
  if (sscanf(out.c_str(), "%lf %lf", &r.build, &r.decode) != 2) r = GammuRates();
  return done[k.name] = r;
}

void Report(benchmark::State& state, long long messages, double cpu, double gammu) {
  const double ours = cpu > 0 ? static_cast<double>(messages) / cpu : 0;
  state.counters["msgs_per_cpu_s"] = ours;
  state.counters["gammu_msgs_per_cpu_s"] = gammu;
  state.counters["ratio"] = gammu > 0 ? ours / gammu : 0;
}

void BM_Build(benchmark::State& state) {
  const Kind& k = Kinds()[state.range(0)];
  state.SetLabel(k.name);
  if (Build(k).empty()) {
    state.SkipWithError("PDU not built");
    return;
  }
  char out[1024];
  int octets = 0;
  long long messages = 0;
  const double start = ThreadCpu();
  for (auto _ : state) {
    for (int p = k.parts ? 1 : 0; p <= k.parts; ++p) {
      bool ok = ZPDUConverter::TextToPdu(k.text.data(), (int)k.text.size(), k.coding, out,
                                         sizeof out, &octets, Header(k, p));
      benchmark::DoNotOptimize(ok);
      benchmark::DoNotOptimize(out[0]);
    }
    ++messages;
  }
  const double cpu = ThreadCpu() - start;
  Report(state, messages, cpu, Gammu(k).build);
}

void BM_Decode(benchmark::State& state) {
  const Kind& k = Kinds()[state.range(0)];
  state.SetLabel(k.name);
  std::vector<Body> bodies;
  for (const std::string& p : Build(k)) bodies.push_back(BodyOf(p, k.coding));
  if (bodies.empty()) {
    state.SkipWithError("PDU not built");
    return;
  }
  char out[1024];
  std::string text;
  for (const Body& b : bodies) {
    if (!Decode(b, out, sizeof out)) {
      state.SkipWithError("body not decoded");
      return;
    }
    text += out;
  }
  if (k.coding == 7 && text != k.text) {
    state.SkipWithError("body decoded wrongly");
    return;
  }
  long long messages = 0;
  const double start = ThreadCpu();
  for (auto _ : state) {
    for (const Body& b : bodies) {
      bool ok = Decode(b, out, sizeof out);
      benchmark::DoNotOptimize(ok);
      benchmark::DoNotOptimize(out[0]);
    }
    ++messages;
  }
  const double cpu = ThreadCpu() - start;
  Report(state, messages, cpu, Gammu(k).decode);
}

BENCHMARK(BM_Build)->DenseRange(0, 2);
BENCHMARK(BM_Decode)->DenseRange(0, 2);

}  // namespace

BENCHMARK_MAIN();
