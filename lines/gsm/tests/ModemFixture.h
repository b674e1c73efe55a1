// Modems joined to emulated GSM modules in one process, on a test clock.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "ZEmuGsm.h"
#include "ZGsmLineAssembler.h"
#include "ZGsmModem.h"
#include "TestSupport.h"
#include "TimerManager.h"

namespace gsm_test {

// The test clock: GetTick (and so the timer service) reads it.
inline std::atomic<unsigned>& Clock() {
  // One clock for the whole program, even when several test files include this header. SetUp puts
  // it back to 1000, so a case does not inherit the time an earlier one reached.
  static std::atomic<unsigned> now{1000};
  return now;
}
inline unsigned TestTick(unsigned) { return Clock().load(); }

// A channel that records what the modem reports.
class Recorder : public ZGsmModemOwner {
 public:
  Recorder(ZEmuGsmModule* module) : module_(module) {}

  // The raw text goes to sent_ and a copy with the PIN masked goes to log_. Both are recorded
  // before failSends is looked at, so a refused command still shows up in SentCount.
  int SendATCmdThroughDSP(const char* text, bool lineEnd) override {
    std::string t(text);
    {
      std::lock_guard<std::mutex> g(mu_);
      sent_.push_back(t);
      char shown[1100];
      ZGsmLineAssembler::MaskPin(text, shown, sizeof shown);
      log_.push_back(std::string("MODEM_TX : ") + shown + (lineEnd ? " <brk=yes>" : " <brk=no>"));
    }
    // Added after recording, so tests compare commands without the carriage return.
    if (lineEnd) t += "\r";
    // With failSends at 2, the next two calls return 5 and write nothing to the module; the third
    // returns 0 and is written.
    int r = failSends > 0 ? (--failSends, 5) : 0;
    if (r == 0) module_->Write(t.data(), t.size());
    return r;
  }
  void ModemTrace(const char* line) override { Add(line, true); }
  void SetBodyCount(int count) override { if (assembler) assembler->SetBodyCount(count); }
  void OnFail(int code) override { Event("OnFail(" + std::to_string(code) + ")"); }
  void OnRelease() override { Event("OnRelease"); }
  void OnActiveChannel() override { Event("OnActiveChannel"); }
  void ResetModem() override { Event("ResetModem"); }
  void OnSeizureStart() override { Event("OnSeizureStart"); }
  void OnNewCallEvent(int i) override { Event("OnNewCallEvent(" + std::to_string(i) + ")"); }
  void OnConnect(int i) override { Event("OnConnect(" + std::to_string(i) + ")"); }
  void OnCallSuccess(int i) override { Event("OnCallSuccess(" + std::to_string(i) + ")"); }
  void OnCallFail(int i) override { Coded("OnCallFail", i); }
  void OnDisconnect(int i) override { Coded("OnDisconnect", i); }
  void OnCallHoldStart(int i) override { Event("OnCallHoldStart(" + std::to_string(i) + ")"); }
  void OnCallHoldStop(int i) override { Event("OnCallHoldStop(" + std::to_string(i) + ")"); }
  void OnCallMptyStart(int i) override { Event("OnCallMptyStart(" + std::to_string(i) + ")"); }
  void OnCallMptyStop(int i) override { Event("OnCallMptyStop(" + std::to_string(i) + ")"); }
  void OnCmdStatus(int c) override { Event("OnCmdStatus(" + std::to_string(c) + ")"); }
  void OnNewSMS(int c) override { Event("OnNewSMS(" + std::to_string(c) + ")"); }
  void OnSMSInfo(const SmsRecvInfo& info) override {
    {
      // The inner block releases mu_ before Event locks it again; one thread must not lock a
      // std::mutex twice. Storing first also means that a test which sees the event in the log
      // finds its entry in Received().
      std::lock_guard<std::mutex> g(mu_);
      received.push_back(info);
    }
    Event("OnSMSInfo(" + std::to_string(info.kind) + ")");
  }
  void OnSMSData(const SmsRecvInfo&) override { Event("OnSMSData"); }
  void OnSMSSendResult(int c) override { Event("OnSMSSendResult(" + std::to_string(c) + ")"); }

  // Marks into the logs: checks look only after them.
  size_t Mark() {
    // log_ only grows, so the index keeps pointing at the first line added after the call.
    std::lock_guard<std::mutex> g(mu_);
    return log_.size();
  }
  size_t SentMark() {
    std::lock_guard<std::mutex> g(mu_);
    return sent_.size();
  }
  int Count(const std::string& line, size_t from = 0) {
    std::lock_guard<std::mutex> g(mu_);
    int n = 0;
    for (size_t i = from; i < log_.size(); ++i) n += log_[i] == line;
    return n;
  }
  bool Has(const std::string& line, size_t from = 0) { return Count(line, from) > 0; }
  int SentCount(const std::string& cmd, size_t from = 0) {
    std::lock_guard<std::mutex> g(mu_);
    int n = 0;
    for (size_t i = from; i < sent_.size(); ++i) n += sent_[i] == cmd;
    return n;
  }
  std::vector<std::string> Sent(size_t from = 0) {
    std::lock_guard<std::mutex> g(mu_);
    // A copy made under the lock, so the caller can walk it while other threads add commands. from
    // must not exceed the number recorded, as a mark from SentMark cannot.
    return std::vector<std::string>(sent_.begin() + from, sent_.end());
  }
  std::vector<std::string> Log(size_t from = 0) {
    std::lock_guard<std::mutex> g(mu_);
    return std::vector<std::string>(log_.begin() + from, log_.end());
  }
  std::vector<SmsRecvInfo> Received() {
    std::lock_guard<std::mutex> g(mu_);
    return received;
  }

  ZGsmModem* modem = nullptr;
  ZGsmLineAssembler* assembler = nullptr;
  std::atomic<int> failSends{0};  // sends refused from now on

 private:
  void Add(const std::string& line, bool) {
    std::lock_guard<std::mutex> g(mu_);
    log_.push_back(line);
  }
  void Event(const std::string& e) { Add(e, false); }
  // Call events carry the fail code at the time they are reported.
  void Coded(const char* name, int i) {
    // Gives, for example, "OnCallFail(1) code 100"; the code is -1 while no modem is attached.
    Event(std::string(name) + "(" + std::to_string(i) + ") code " +
          std::to_string(modem ? modem->FailCode() : -1));
  }

  ZEmuGsmModule* module_;
  std::mutex mu_;
  std::vector<std::string> sent_;
  std::vector<std::string> log_;
  std::vector<SmsRecvInfo> received;
};

// One line's loop: the modem sends through rec into the module, and Pump carries the module's
// output through the assembler back to the modem. The modem holds a pointer to rec and the trace
// callback holds this, so a Line has to stay at one address.
struct Line {
  // rec is built from module, so module must stay declared first. Destruction runs the other way:
  // assembler and modem go before the recorder they report to.
  Line(ZEmuGsmNetwork& net, const std::string& number)
      : module(net.AddModule(number)), rec(module) {
    modem.reset(new ZGsmModem(&rec));
    rec.modem = modem.get();
    assembler.reset(new ZGsmLineAssembler(
        modem.get(), [this](const char* l) { rec.ModemTrace(l); }, nullptr));
    rec.assembler = assembler.get();
  }
  ZEmuGsmModule* module;
  Recorder rec;
  std::unique_ptr<ZGsmModem> modem;
  std::unique_ptr<ZGsmLineAssembler> assembler;
};

class ModemTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Clock() = 1000;
    tarvo_test::SetTestTickHook(TestTick);
  }
  void TearDown() override {
    // The modems are destroyed while the test clock is still hooked in, so none of them sees the
    // tick source change.
    lines_.clear();
    tarvo_test::SetTestTickHook(nullptr);
  }

  Line& Add(const std::string& number) {
    // lines_ holds pointers, so references returned earlier stay valid when the vector grows.
    lines_.emplace_back(new Line(net_, number));
    return *lines_.back();
  }

  // Module output to the modems, the channel ticks and the network.
  void Pump() {
    for (auto& l : lines_) {
      std::string out = l->module->Read();
      if (!out.empty()) l->assembler->Put(out.data(), (int)out.size());
      l->modem->TickTimer();
    }
    net_.Tick(Clock().load());
  }

  // Steps the clock (by at most step ms, the shortest timer a test waits
  // on) until pred holds; real waits only for the timer thread.
  bool Until(const std::function<bool()>& pred, unsigned maxMs = 0, unsigned step = 100,
             bool timers = true) {
    // Two limits apply: maxMs bounds how far the test clock moves, and this one bounds real time.
    // Once maxMs is used up the loop keeps pumping at a standing clock. With maxMs 0 the condition
    // has to come true without any test time passing.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    unsigned advanced = 0;
    while (std::chrono::steady_clock::now() < deadline) {
      Pump();
      // Tested before the clock moves on, so after a return of true Clock() is the time at which
      // the condition was first seen, at most about one step late.
      if (pred()) return true;
      if (advanced < maxMs) {
        Clock() += step;
        advanced += step;
        if (timers) SettleTimers();
      } else {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
    }
    return pred();
  }

  // Returns once the timer service has fired everything due now: a probe
  // due now fires after them.
  static void SettleTimers() {
    std::atomic<bool> fired{false};
    TimerManager::instance()->startTimer(
        0, &fired, [](void* c) { static_cast<std::atomic<bool>*>(c)->store(true); });
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!fired && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }

  // Starts a modem and waits for Ready.
  void Start(Line& l) {
    // A failed ASSERT leaves only this helper, and the calling test carries on after it.
    ASSERT_EQ(l.modem->StartUp(), 0);
    ASSERT_TRUE(Until([&] { return l.modem->State() == msReady; }, 200000));
  }

  // Declared before lines_, so the network outlives the lines that took their modules from it.
  ZEmuGsmNetwork net_;
  std::vector<std::unique_ptr<Line>> lines_;
};

}  // namespace gsm_test
