// The command and event formatters over the mix of an R2 call run on two
// emulated E1 boards: the commands of answered and refused calls as sent,
// and every event the API delivered for them, copied as received (header
// and parameter area). Time per rendered line.
#include <benchmark/benchmark.h>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "EmuBoards.h"
#include "Verbose.h"

namespace {

using tarvo_test::Received;

struct SentCommand {
  int device, object, code;
  std::vector<char> params;  // empty: no parameters
};

// An event copied into one block: the header, then its parameter area.
struct RecordedEvent {
  std::vector<char> block;
  int object;
  const Q9R_EVENT* get() const { return reinterpret_cast<const Q9R_EVENT*>(block.data()); }
};

std::mutex gMutex;
std::vector<RecordedEvent> gEvents;
std::vector<SentCommand> gCommands;

int Record(int object, Q9R_EVENT* e) {
  const size_t size = e->Params && e->ParamSize > 0 ? static_cast<size_t>(e->ParamSize) : 0;
  RecordedEvent r{std::vector<char>(sizeof(Q9R_EVENT) + size), object};
  Q9R_EVENT* copy = reinterpret_cast<Q9R_EVENT*>(r.block.data());
  *copy = *e;
  if (size) memcpy(r.block.data() + sizeof(Q9R_EVENT), e->Params, size);
  copy->Params = e->Params ? r.block.data() + sizeof(Q9R_EVENT) : nullptr;
  {
    std::lock_guard<std::mutex> l(gMutex);
    gEvents.push_back(std::move(r));
  }
  return tarvo_test::RecordEvent(object, e);
}

class Rig : public tarvo_test::EmuBoardsRig {
 public:

  // The call run; false (naming the step) when a step did not come.
  bool Run() {
    if (!Start().empty()) return false;
    q9rRegisterEventHandler(Record);
    if (!LinksUp()) return false;
    for (int ch = 0; ch < 4; ++ch) {
      Command(0, ch, CM_MAKE_CALL, "dest_addr=1234 orig_addr=5678 r2_categ_a=1");
      if (!Wait(1, ch, EV_NEW_CALL)) return false;
      Command(1, ch, CM_CONNECT);
      if (!Wait(0, ch, EV_CONNECT)) return false;
      Command(0, ch, CM_DISCONNECT);
      if (!Wait(0, ch, EV_CHANNEL_FREE) || !Wait(1, ch, EV_CHANNEL_FREE)) return false;
    }
    // Refused: no automatic answer, then the busy condition.
    const int ch = 4, none = 255, busy = 2;
    Command(1, ch, CM_SET_LINE_CONDITION, &none, sizeof none);
    Command(0, ch, CM_MAKE_CALL, "dest_addr=1234 orig_addr=5678");
    if (!Wait(1, ch, EV_NEW_CALL)) return false;
    Command(1, ch, CM_SEND_LINE_CONDITION, &busy, sizeof busy);
    if (!Wait(0, ch, EV_CALL_FAIL)) return false;
    Command(0, ch, CM_DISCONNECT);
    return Wait(1, ch, EV_CHANNEL_FREE);
  }

 private:
  static bool Wait(int device, int object, int code) {
    if (Received().WaitFor(device, object, code).code == code) return true;
    fprintf(stderr, "no %s on %d:%d\n", Verbose::eventName(code).c_str(), device, object);
    return false;
  }
  static void Command(int device, int object, int code, const char* text = nullptr) {
    Command(device, object, code, text, text ? strlen(text) + 1 : 0);
  }
  static void Command(int device, int object, int code, const void* params, size_t size) {
    SentCommand c{device, object, code, std::vector<char>(static_cast<const char*>(params),
                                                          static_cast<const char*>(params) + size)};
    Q9R_COMMAND command = {object, code, size ? c.params.data() : nullptr};
    q9rSendCommand(device, &command);
    std::lock_guard<std::mutex> l(gMutex);
    gCommands.push_back(std::move(c));
  }
};

// Each iteration renders every recorded item once.
template <typename T, typename Render>
void RenderAll(benchmark::State& state, const std::vector<T>& items, Render render) {
  size_t bytes = 0;
  for (auto _ : state)
    for (const T& item : items) bytes += render(item).size();
  benchmark::DoNotOptimize(bytes);
  state.counters["per_line"] = benchmark::Counter(static_cast<double>(state.iterations() * items.size()),
                                                     benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
  state.counters["lines"] = static_cast<double>(items.size());
}

void BM_EventLines(benchmark::State& state) {
  RenderAll(state, gEvents, [](const RecordedEvent& e) {
    return Verbose::event(zsigR2Digital, e.object, e.get(), Verbose::R2_COUNTRY_BR, Verbose::HUMAN);
  });
}
BENCHMARK(BM_EventLines);

void BM_CommandLines(benchmark::State& state) {
  RenderAll(state, gCommands, [](const SentCommand& c) {
    return Verbose::command(c.code, c.device, c.object, c.params.empty() ? nullptr : c.params.data(),
                            Verbose::R2_COUNTRY_BR, Verbose::HUMAN);
  });
}
BENCHMARK(BM_CommandLines);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  {
    Rig rig;
    if (!rig.Run()) {
      fprintf(stderr, "the call run did not complete\n");
      return 1;
    }
  }
  // The API stopped: the recorded mix no longer grows.
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
