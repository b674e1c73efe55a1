// Firmware models: what a started DSP does. The model is chosen by the
// entry instruction of the uploaded image (opcode kEntryOpcode in bits
// 23-16, model id in bits 15-0) and sees every host access to the DSP's
// data memory.
#pragma once

#include <stdint.h>

#include <memory>
#include <string>
#include <vector>

namespace zemu {

struct Board;
struct Dsp;

// Memory layout every hardware descriptor of the PCI boards uses (DSP
// word addresses; bit 14 selects data memory).
const uint32_t kProgramBase = 0x0000;    // DspIdmaProgMemAddr: the entry instruction
const uint32_t kDataBase = 0x4000;       // DspIdmaDataMemAddr
const uint32_t kMailboxOffset = 0x0800;  // CmdBufAddr
const uint32_t kMonitorOffset = 0x0C00;  // MonitorBufferAddr
// Interface status area: the words just before the mailbox
// (MaxIntfStatusSize of the descriptors).
const uint32_t kStatusAreaWords = 0x80;
const uint32_t kIdTextAddress = 0x3F00;  // identification text, one character per program word
const int kIdTextMax = 99;
const uint32_t kEntryOpcode = 0x18;

enum ModelId { kModelUnknown = 0, kModelMailbox = 1, kModelFpgaLoader = 2 };

class Firmware {
 public:
  virtual ~Firmware() {}
  virtual const char* Name() const = 0;
  // The host wrote or read the data word at index (already aliased).
  virtual void DataAccess(Board& board, Dsp& dsp, bool write, uint32_t index) = 0;
  // The host is about to read count data words from address on.
  virtual void BeforeRead(Board&, Dsp&, uint32_t /*address*/, uint32_t /*count*/) {}
  // The data words (indexes) whose host reads and writes must reach
  // DataAccess: a host that maps the board's windows handles the others
  // itself.
  virtual void Watches(Board&, const Dsp&, std::vector<uint32_t>* reads, std::vector<uint32_t>* writes) = 0;
  // The image just started.
  virtual void Boot(Board&, Dsp&) {}
};

// The model for an id; null for an unknown one.
std::unique_ptr<Firmware> CreateFirmware(int model);
// Entry instruction of a model's images.
inline uint32_t EntryInstruction(int model) { return (kEntryOpcode << 16) | (static_cast<uint32_t>(model) & 0xFFFF); }

}  // namespace zemu
