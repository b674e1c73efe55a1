// SMS-SUBMIT PDUs built and their bodies decoded per CPU second (7-bit
// single, 7-bit in three parts, UCS2), with libGammu's C functions
// encoding and decoding the same PDUs in the same run (ratio per message
// kind): GSM_EncodeSMSFrame of the messages its GSM_DecodePDUFrame read
// from our PDUs, and GSM_DecodePDUFrame of our PDUs (ours decodes the
// body, as the modem hands it over; libGammu the whole PDU).
#include <benchmark/benchmark.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include <gammu.h>

#include <map>
#include <string>
#include <vector>

#include "ZPDUConverter.h"

namespace {

// One message to measure. The name is both the benchmark's label and the key under which Gammu()
// keeps its results, so it must be unique.
struct Kind {
  const char* name;
  int coding;  // 7, 16
  // 0 for a message that is not split, otherwise the number of parts, which Build numbers from 1.
  int parts;
  // Plain characters for coding 7, four hexadecimal digits per character for coding 16.
  std::string text;
};

// The characters run from 00C0 to 00FE and start again after 63, so 70 of them give 280 digits:
// 140 octets, the most a single SMS holds.
std::string Ucs2Hex(int chars) {
  std::string h;
  char b[8];
  for (int i = 0; i < chars; ++i) {
    snprintf(b, sizeof b, "%04X", 0x00C0 + i % 0x3F);
    h += b;
  }
  return h;
}

// Repeats the sentence past the wanted length and cuts it. 150 characters fit the 160 septets of a
// single SMS; 400 need three parts of at most 153.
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
  // The same in every part, since the reference is what ties the parts of a split message
  // together.
  h.reference = 0x5A;
  return h;
}

// The PDUs of a message, one per part.
std::vector<std::string> Build(const Kind& k) {
  std::vector<std::string> pdus;
  char out[1024];
  int octets = 0;
  // Without parts this runs once with p = 0; with three it runs for 1, 2 and 3. Each call gets the
  // whole text, and the header tells which part is wanted. One failure empties the result, which
  // the callers test for.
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

// Walks the fields of an SMS-SUBMIT in order, p counting octets (two digits each). It expects a
// complete PDU, as Build returns it.
Body BodyOf(const std::string& pdu, int coding) {
  auto octet = [&](size_t i) { return ZPDUConverter::HexToNum(pdu.c_str() + 2 * i); };
  size_t p = 1 + octet(0);  // service centre
  int fo = octet(p++);
  ++p;                          // message reference
  int digits = octet(p++);
  // Two digits share an octet and an odd one is padded: 13 digits take 7 octets, and the type
  // makes 8.
  p += 1 + (digits + 1) / 2;    // type and digits
  p += 2;                       // protocol identifier, DCS
  // Bits 3 and 4 give the validity period's format: relative takes one octet, the other two
  // formats seven, and none is present when both are clear.
  if ((fo & 0x18) == 0x10) p += 1;
  else if (fo & 0x18) p += 7;
  int udl = octet(p++);
  Body b;
  b.hex = pdu.substr(2 * p);
  b.coding = coding == 16 ? 16 : 0;
  // UCS2 user data is counted in octets, so 140 becomes 70 characters.
  b.length = coding == 16 ? udl / 2 : udl;
  // The user data header flag, set on the parts of a split message; it makes Decode take the
  // multipart route.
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


// libGammu's messages per CPU second: encoding the messages its decoder
// read from our PDUs, and decoding our PDUs. Each lasts at least
// gGammuSeconds of CPU.
struct GammuRates {
  double build = 0, decode = 0;
};
double gGammuSeconds = 0.2;

// Turns the digits into the binary form libGammu reads; a last digit without a partner is dropped.
std::vector<unsigned char> Octets(const std::string& hex) {
  std::vector<unsigned char> out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2)
    out.push_back(static_cast<unsigned char>(ZPDUConverter::HexToNum(hex.c_str() + i)));
  return out;
}

// A pass handles one whole message with all its parts, so the result compares with the count in
// BM_Build and BM_Decode. The first pass is unconditional, and the loop ends only once time was
// spent, so the division is never by zero. A failed pass gives 0.
template <typename Pass>
double Rate(Pass pass) {
  long long n = 0;
  const double start = ThreadCpu();
  double spent = 0;
  do {
    if (!pass()) return 0;
    ++n;
    spent = ThreadCpu() - start;
  } while (spent < gGammuSeconds);
  return n / spent;
}

GammuRates Gammu(const Kind& k) {
  // Measured once per kind and shared by both benchmarks, which the library may also enter several
  // times. A failure is kept as zero rates.
  static std::map<std::string, GammuRates> done;
  auto it = done.find(k.name);
  if (it != done.end()) return it->second;
  GSM_Debug_Info* debug = GSM_GetGlobalDebug();
  std::vector<std::vector<unsigned char>> pdus;
  for (const std::string& p : Build(k)) pdus.push_back(Octets(p));
  std::vector<GSM_SMSMessage> messages(pdus.size());
  for (size_t i = 0; i < pdus.size(); ++i) {
    size_t end = 0;
    GSM_SetDefaultSMSData(&messages[i]);
    if (GSM_DecodePDUFrame(debug, &messages[i], pdus[i].data(), pdus[i].size(), &end, TRUE) != ERR_NONE)
      return done[k.name] = GammuRates();
  }
  GammuRates r;
  unsigned char frame[1024];
  GSM_SMSMessage sms;
  r.build = Rate([&] {
    for (const GSM_SMSMessage& m : messages) {
      int length = 0;
      // The encoder gets a copy because it takes a writable message; each pass then starts from
      // the same decoded one.
      sms = m;
      if (GSM_EncodeSMSFrame(debug, &sms, frame, PHONE_SMSSubmit, &length, TRUE) != ERR_NONE) return false;
      benchmark::DoNotOptimize(frame[0]);
    }
    return true;
  });
  r.decode = Rate([&] {
    for (const std::vector<unsigned char>& p : pdus) {
      size_t end = 0;
      if (GSM_DecodePDUFrame(debug, &sms, p.data(), p.size(), &end, TRUE) != ERR_NONE) return false;
      benchmark::DoNotOptimize(sms.Length);
    }
    return true;
  });
  return done[k.name] = r;
}

// Above 1 the ratio means ours is faster; it is 0 when libGammu gave no rate.
void Report(benchmark::State& state, long long messages, double cpu, double gammu) {
  const double ours = cpu > 0 ? static_cast<double>(messages) / cpu : 0;
  state.counters["msgs_per_cpu_s"] = ours;
  state.counters["gammu_msgs_per_cpu_s"] = gammu;
  state.counters["ratio"] = gammu > 0 ? ours / gammu : 0;
}

void BM_Build(benchmark::State& state) {
  const Kind& k = Kinds()[state.range(0)];
  state.SetLabel(k.name);
  // Tried once before timing, because the loop below does not act on a failed conversion.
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
  // Taken before Gammu() runs, or its CPU time would count as ours.
  const double cpu = ThreadCpu() - start;
  Report(state, messages, cpu, Gammu(k).build);
}

void BM_Decode(benchmark::State& state) {
  const Kind& k = Kinds()[state.range(0)];
  state.SetLabel(k.name);
  std::vector<Body> bodies;
  // The PDUs are taken apart here, outside the timed loop, which then measures Decode alone.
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
  // The bodies were joined in part order, so they must give the original text. UCS2 is checked
  // only for decoding without an error.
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

// The arguments are indexes into Kinds(), so the range must follow its length.
BENCHMARK(BM_Build)->DenseRange(0, 2);
BENCHMARK(BM_Decode)->DenseRange(0, 2);

}  // namespace

int main(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    // 21 is the length of the option's name with its equals sign. This must be read before
    // Initialize, which removes the options it knows from argv.
    if (a.rfind("--benchmark_min_time=", 0) == 0 && atof(a.c_str() + 21) < 1) gGammuSeconds = 0.01;
  }
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
