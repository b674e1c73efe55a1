#include "ZEmuFirmware.h"

#include "ZEmuBoardFirmware.h"
#include "ZEmuCore.h"

#include <utility>

namespace zemu {

namespace {

uint32_t Index(const Dsp& d, uint32_t address) { return address & (d.chipType == 0 ? 0x1FFF : 0x3FFF); }

// Running firmware: the mailbox engine. The host's write of the handshake
// word (1) hands the mailbox over: the command block at mailbox + 1 is
// taken and the event block written from word 0. Any other write of word 0
// (the firmware test) is answered with an empty ready block. Reports that
// come after a block was offered join it when the host starts reading it
// (word 0 is then watched), so they reach the host at its next exchange.
class MailboxFirmware : public Firmware {
 public:
  const char* Name() const override { return "mailbox"; }
  // A booted firmware offers an empty ready block.
  void Boot(Board& b, Dsp& d) override {
    const uint32_t mailbox = Index(d, kDataBase + kMailboxOffset);
    const size_t size = d.data.size();
    for (uint32_t i = 0; i < 3; ++i) d.data[(mailbox + i) % size] = i == 0 ? 0xFF00 : 0;
    mOpen = false;
    PutStatus(b, d);
    // A restarted audio DSP waits for the host's configuration again.
    MediaDsp* media = b.mailbox ? b.mailbox->Media() : nullptr;
    if (media && media->Dsp() == static_cast<int>(&d - b.dsps.data())) media->Reboot();
  }
  void DataAccess(Board& b, Dsp& d, bool write, uint32_t index) override {
    const uint32_t mailbox = Index(d, kDataBase + kMailboxOffset);
    const int dsp = static_cast<int>(&d - b.dsps.data());
    MediaDsp* media = b.mailbox ? b.mailbox->Media() : nullptr;
    if (media && media->Dsp() == dsp) media->DataAccess(d.data, write, index, mailbox, b.mailbox->MediaQueue());
    if (index != mailbox) return;
    const size_t size = d.data.size();
    auto at = [&](uint32_t i) -> uint16_t& { return d.data[(mailbox + i) % size]; };
    if (!write) {
      if (mReadsLeft > 0 && --mReadsLeft == 0) Put(at, mHeld);
      return;
    }
    mOpen = false;
    if (d.data[mailbox] != 1) {
      if (b.mailbox) b.mailbox->HostTest(static_cast<int>(&d - b.dsps.data()));
      at(0) = 0xFF00;
      at(1) = 0;
      at(2) = 0;
      return;
    }
    if (!b.mailbox) b.mailbox = std::make_shared<MailboxEngine>();
    if (media && media->Dsp() == dsp) media->Exchange(d.data, b.mailbox->MediaQueue());
    if (mFresh) {
      b.mailbox->Restart(dsp);
      mFresh = false;
    }
    b.mailbox->SetIdText(dsp, d.id);
    std::vector<uint8_t>& block = mBlock;
    block.clear();
    const int n = (at(1) >> 8) << 8 | (at(2) >> 8);
    const int length = n == 0 ? 5 : n + 6;
    for (int i = 0; i < length && i < 0x1000; ++i) block.push_back(static_cast<uint8_t>(at(1 + i) >> 8));
    std::vector<uint8_t> out = b.mailbox->Exchange(dsp, block.data(), static_cast<int>(block.size()));
    PutStatus(b, d);
    if (b.log)
      for (const std::string& line : b.mailbox->TakeLog()) b.Log(line);
    std::vector<uint8_t>& r2 = b.mailbox->Faults().r2Buffer;
    const uint32_t monitor = Index(d, kDataBase + kMonitorOffset);
    for (size_t i = 0; i < r2.size(); ++i) d.data[(monitor + i) % size] = static_cast<uint16_t>(r2[i] << 8);
    r2.clear();
    mReadsLeft = b.mailbox->TakeNotReady();
    if (mReadsLeft > 0) {
      mHeld = out;
      Put(at, {0x01});
    } else {
      Put(at, out);
      mOpen = true;
    }
  }
  void BeforeRead(Board& b, Dsp& d, uint32_t address, uint32_t count) override {
    const int dsp = static_cast<int>(&d - b.dsps.data());
    if (!mOpen || !b.mailbox || !b.mailbox->Pending(dsp)) return;
    const uint32_t mailbox = Index(d, kDataBase + kMailboxOffset);
    bool covers = false;
    for (uint32_t i = 0; i < count && !covers; ++i)
      covers = (address & kDataBase) && Index(d, kDataBase | ((address + i) & 0x3FFF)) == mailbox;
    if (!covers) return;
    std::vector<uint8_t> block = b.mailbox->Extend(dsp);
    if (block.empty()) return;
    const size_t size = d.data.size();
    auto at = [&](uint32_t i) -> uint16_t& { return d.data[(mailbox + i) % size]; };
    PutStatus(b, d);
    Put(at, block);
    if (b.log)
      for (const std::string& line : b.mailbox->TakeLog()) b.Log(line);
  }
  void Watches(Board& b, const Dsp& d, std::vector<uint32_t>* reads, std::vector<uint32_t>* writes) override {
    const int dsp = static_cast<int>(&d - b.dsps.data());
    const uint32_t mailbox = Index(d, kDataBase + kMailboxOffset);
    writes->push_back(mailbox);
    if (mReadsLeft > 0 || (mOpen && b.mailbox && b.mailbox->Pending(dsp))) reads->push_back(mailbox);
    MediaDsp* media = b.mailbox ? b.mailbox->Media() : nullptr;
    if (media && media->Dsp() == dsp) media->Watches(mailbox, reads, writes);
  }

 private:
  // Writes an answer from word 0. The PCI boards hold the size low byte
  // first (the host's bridge swaps it back); a lone handshake byte clears
  // the size so a repeated handshake hands over an empty block.
  template <class At>
  static void Put(At& at, const std::vector<uint8_t>& out) {
    const bool swapped = out.size() >= 3;
    for (size_t i = 0; i < out.size(); ++i) {
      const size_t from = swapped && (i == 1 || i == 2) ? 3 - i : i;
      at(static_cast<uint32_t>(i)) = static_cast<uint16_t>(out[from] << 8);
    }
    if (out.size() == 1) at(1) = at(2) = 0;
  }

  // The model's interface status area, on DSP A, before the mailbox.
  static void PutStatus(Board& b, Dsp& d) {
    if (&d != b.dsps.data() || !b.mailbox || !b.mailbox->Model()) return;
    std::vector<uint16_t> area = b.mailbox->Model()->StatusArea();
    // A model without one leaves the words alone (a single-DSP board's
    // audio ring keeps its index word there).
    if (area.empty()) return;
    const uint32_t first = Index(d, kDataBase + kMailboxOffset - kStatusAreaWords);
    for (uint32_t i = 0; i < kStatusAreaWords; ++i)
      d.data[(first + i) % d.data.size()] = i < area.size() ? area[i] : 0;
  }

  std::vector<uint8_t> mHeld;
  std::vector<uint8_t> mBlock;  // the command block taken (its storage kept)
  int mReadsLeft = 0;
  bool mFresh = true;  // first exchange since this image started
  bool mOpen = false;  // the engine's block is offered and may still grow
};

// FPGA loader: programs the FPGA, then answers at the data-memory base
// (the word the host cleared) with a non-zero word and an error code in
// the next word. It answers on the host's second poll.
class FpgaLoader : public Firmware {
 public:
  const char* Name() const override { return "fpga-loader"; }
  void Watches(Board& b, const Dsp& d, std::vector<uint32_t>* reads, std::vector<uint32_t>*) override {
    if (!b.fpgaSilent && d.loaderReads >= 0) reads->push_back(Index(d, kDataBase));
  }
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
