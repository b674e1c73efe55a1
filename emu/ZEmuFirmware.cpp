#include "ZEmuFirmware.h"

#include "ZEmuCore.h"

namespace zemu {

namespace {

uint32_t Index(const Dsp& d, uint32_t address) { return address & (d.chipType == 0 ? 0x1FFF : 0x3FFF); }

// Running firmware before the mailbox engine: every host write of the
// mailbox's handshake word is answered with an empty event block (0xFF in
// the handshake byte, size 0), which is what the firmware test expects.
class MailboxFirmware : public Firmware {
 public:
  const char* Name() const override { return "mailbox"; }
  void DataAccess(Board&, Dsp& d, bool write, uint32_t index) override {
    uint32_t mailbox = Index(d, kDataBase + kMailboxOffset);
    if (!write || index != mailbox) return;
    d.data[mailbox] = 0xFF00;
    d.data[(mailbox + 1) % d.data.size()] = 0;
    d.data[(mailbox + 2) % d.data.size()] = 0;
  }
};

// FPGA loader: programs the FPGA, then answers at the data-memory base
// (the word the host cleared) with a non-zero word and an error code in
// the next word. It answers on the host's second poll.
class FpgaLoader : public Firmware {
 public:
  const char* Name() const override { return "fpga-loader"; }
  void DataAccess(Board& b, Dsp& d, bool write, uint32_t index) override {
    uint32_t answer = Index(d, kDataBase);
    if (write || index != answer || b.fpgaSilent || d.loaderReads < 0) return;
    if (++d.loaderReads < 2) return;
    d.loaderReads = -1;  // answered
    d.data[answer] = 1;
    d.data[answer + 1] = b.fpgaError;
    if (b.fpgaError) {
      b.Log("FPGA loader failed with code " + std::to_string(b.fpgaError));
      b.fpgaError = 0;
    } else {
      ++b.fpgaStage;
      b.Log("FPGA step " + std::to_string(b.fpgaStage) + " loaded");
    }
  }
};

}  // namespace

std::unique_ptr<Firmware> CreateFirmware(int model) {
  switch (model) {
    case kModelMailbox:
      return std::unique_ptr<Firmware>(new MailboxFirmware());
    case kModelFpgaLoader:
      return std::unique_ptr<Firmware>(new FpgaLoader());
    default:
      return nullptr;
  }
}

}  // namespace zemu
