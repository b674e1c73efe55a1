// Module output through the line assembler into the modem, in every read
// and write state: quotes, long lines, bad indexes, parameter counts.
#include <stdint.h>

#include <string>

#include "ZGsmLineAssembler.h"
#include "ZGsmModem.h"

namespace {

class Sink : public ZGsmModemOwner {
 public:
  int SendATCmdThroughDSP(const char*, bool) override { return 0; }
  void ModemTrace(const char*) override {}
  void SetBodyCount(int count) override { if (assembler) assembler->SetBodyCount(count); }
  void OnFail(int) override {}
  void OnRelease() override {}
  void OnActiveChannel() override {}
  void ResetModem() override {}
  void OnSeizureStart() override {}
  void OnNewCallEvent(int) override {}
  void OnConnect(int) override {}
  void OnCallSuccess(int) override {}
  void OnCallFail(int) override {}
  void OnDisconnect(int) override {}
  void OnCallHoldStart(int) override {}
  void OnCallHoldStop(int) override {}
  void OnCallMptyStart(int) override {}
  void OnCallMptyStop(int) override {}
  void OnCmdStatus(int) override {}
  void OnNewSMS(int) override {}
  void OnSMSInfo(const SmsRecvInfo&) override {}
  void OnSMSData(const SmsRecvInfo&) override {}
  void OnSMSSendResult(int) override {}
  ZGsmLineAssembler* assembler = nullptr;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  Sink sink;
  ZGsmModem modem(&sink);
  ZGsmLineAssembler lines(&modem, nullptr, nullptr);
  sink.assembler = &lines;
  modem.SetHoldEnabled(data[0] & 1);
  modem.StartUp();
  // The first byte picks a state to start from: the lines that lead there.
  static const char* const lead[] = {
      "",
      "OK\r\n",                                             // InitModem
      "+CMGR: \"REC UNREAD\",\"1\",,\"t\",129,64,0,0,\"2\",145,20\r\n",  // a body
      "+CBM: 1,2,0,1,1\r\n",                                // a broadcast body
      "+MMGL: 1,0,,5\r\n",                                  // a counted PDU
  };
  std::string first = lead[(data[0] >> 1) % 5];
  lines.Put(first.data(), (int)first.size());
  if (data[0] & 0x40) {
    SmsSendInfo s;
    snprintf(s.destination, sizeof s.destination, "123");
    s.text.assign(300, 'a');
    s.textLength = 300;
    modem.SendSMS(s);  // refused unless Ready; the write state matters for ">"
  }
  lines.Put((const char*)data + 1, (int)size - 1);
  modem.TickTimer();
  ZGsmStatus st;
  modem.GetGsmStatus(&st);
  return 0;
}
