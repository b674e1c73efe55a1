#include "ZDsp.h"

#include <stdio.h>
#include <string.h>

#include <algorithm>
#include <vector>

#include "ZBridge.h"
#include "ZHostSystem.h"
#include "ZInterface.h"

namespace {

const int kMaxLine = 19;
// The most bytes one upload transfer moves.
const int kMaxUploadBytes = 16384;

// One line without its line end, cut to kMaxLine characters; false at the
// end of the file. A longer line sets *overLong.
bool ReadZfwLine(FILE* f, char* line, bool* overLong) {
  int c, n = 0, total = 0;
  bool any = false;
  while ((c = fgetc(f)) != EOF) {
    any = true;
    if (c == '\n') break;
    if (n < kMaxLine) line[n++] = static_cast<char>(c);
    if (c != '\r') ++total;
  }
  if (n > 0 && line[n - 1] == '\r') --n;
  line[n] = '\0';
  *overLong = total > kMaxLine;
  return any;
}

bool IsHex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// Hexadecimal value of up to eight digits after leading blanks; -1 when
// the text holds none.
int ReadHex(const char* s, int maxDigits = 8) {
  while (*s == ' ' || *s == '\t') ++s;
  uint32_t v = 0;
  int digits = 0;
  while (digits < maxDigits && IsHex(*s)) {
    char c = *s++;
    v = v * 16 + static_cast<uint32_t>(c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10);
    ++digits;
  }
  if (digits == 0 || (digits == maxDigits && IsHex(*s))) return -1;
  return static_cast<int>(v);
}

// One block of an image: its header's address, the address of its first
// value (after the entry instruction in the block at the program base),
// its values and, once its check line came, the running sum there.
struct ZfwBlock {
  bool program = false;
  bool base = false;
  int start = 0;
  int first = 0;
  std::vector<uint32_t> values;
  bool checked = false;
  uint32_t sum = 0;
};

// Reads a whole image into its blocks and entry instruction; the error
// text of the first fault, nullptr for an image that may be written.
template <class Next>
const char* ReadImage(Next& next, int programBase, std::vector<ZfwBlock>* blocks, int* entry) {
  int state = 0;  // 0 no block open, 1 its header read, 2 its values
  uint32_t sum = 0;
  bool haveEntry = false;
  char line[kMaxLine + 1];
  while (next(line)) {
    const char c = line[0];
    if (c == '@') {
      char addrLine[kMaxLine + 1];
      const int address = next(addrLine) ? ReadHex(addrLine) : -1;
      if (address == -1) return "ZFW file error: invalid address.";
      blocks->emplace_back();
      ZfwBlock& b = blocks->back();
      b.program = line[1] == 'P';
      b.start = b.first = address;
      b.base = b.program && address == programBase;
      if (b.program) sum = static_cast<uint32_t>(address);
      state = 1;
      if (b.base) {
        char entryLine[kMaxLine + 1];
        if (!next(entryLine)) return "ZFW file error: invalid instruction.";
        *entry = ReadHex(entryLine);
        haveEntry = true;
        sum += static_cast<uint32_t>(*entry);
        state = 2;
        b.first = programBase + 1;
      }
    } else if (c == '#') {
      if (state != 2) return "ZFW file error: unexpected check sum.";
      const int given = static_cast<int>(strlen(line)) > 4 ? ReadHex(line + 4) : -1;
      if (given == -1 || static_cast<uint32_t>(given) != sum) return "ZFW file error: invalid data check sum.";
      blocks->back().checked = true;
      blocks->back().sum = sum;
      state = 0;
    } else if (c == 0x1B) {
      if (line[1] != 0x1B) return "ZFW file error: invalid <scape> found.";
      if (line[2] == 'o') break;
    } else {
      if (state == 0) return "ZFW file error: invalid instruction(2).";
      const int value = ReadHex(line);
      if (value == -1) return "ZFW file error: invalid instruction(3).";
      blocks->back().values.push_back(static_cast<uint32_t>(value));
      sum += static_cast<uint32_t>(value);
      state = 2;
    }
  }
  // An image without its entry block has nothing to start.
  if (!haveEntry) return "ZFW file error: invalid instruction.";
  // Only the entry instruction may write the program base: a write there
  // starts the DSP.
  for (const ZfwBlock& b : *blocks) {
    const int64_t from = b.first, to = from + static_cast<int64_t>(b.values.size());
    if (programBase >= from && programBase < to) return "ZFW file error: invalid address.";
  }
  return nullptr;
}

class FileCloser {
 public:
  explicit FileCloser(FILE* f) : mFile(f) {}
  ~FileCloser() {
    if (mFile) fclose(mFile);
  }

 private:
  FILE* mFile;
};

}  // namespace

ZDsp::ZDsp()
    : mAddress(0),
      mBridge(nullptr),
      mContext(nullptr),
      mAccessMutex(nullptr),
      mInterface(nullptr),
      mDataBase(0),
      mProgramBase(0),
      mDspType(1) {}

ZDsp::~ZDsp() { delete mContext; }

void ZDsp::SetBridge(ZBridge* bridge, ZBridgeContext* context, ZInterface* interface) {
  if (context != mContext) delete mContext;
  mBridge = bridge;
  mContext = context;
  mInterface = interface;
}

void ZDsp::Lock() {
  if (mAccessMutex) ZHostSystem::EnterLocalMutex(mAccessMutex);
}

void ZDsp::Unlock() {
  if (mAccessMutex) ZHostSystem::LeaveLocalMutex(mAccessMutex);
}

void ZDsp::ReportError(int code, const char* text) {
  if (mInterface) mInterface->ReportError(code, text);
}

int ZDsp::SetAddr(int address) {
  Lock();
  bool ok = mBridge && mBridge->SetAddr(mContext, address);
  Unlock();
  if (ok)
    mAddress = address;
  else
    ReportError(2, mBridge ? mBridge->GetErrorStr() : "No bridge.");
  return ok;
}

int ZDsp::WriteBuffer(int address, void* data, int bytes) {
  if (bytes == 0) {
    ReportError(2, "Trying to write a null buffer.");
    return 0;
  }
  if (!mBridge) return 0;
  Lock();
  bool ok;
  try {
    ok = mBridge->WriteBuffer(mContext, address, data, bytes);
  } catch (...) {
    Unlock();
    throw;
  }
  Unlock();
  return ok;
}

int ZDsp::ReadBuffer(int address, void* data, int bytes) {
  if (bytes == 0) {
    ReportError(2, "Trying to read to a null buffer.");
    return 0;
  }
  if (!mBridge) return 0;
  Lock();
  bool ok;
  try {
    ok = mBridge->ReadBuffer(mContext, address, data, bytes);
  } catch (...) {
    Unlock();
    throw;
  }
  Unlock();
  return ok;
}

int ZDsp::WriteSingleData(int address, uint16_t value) {
  if (!mBridge) return 0;
  Lock();
  bool ok;
  try {
    ok = mBridge->WriteBuffer16(mContext, address, value);
  } catch (...) {
    Unlock();
    throw;
  }
  Unlock();
  return ok;
}

int ZDsp::ReadSingleData(int address, uint16_t* value) {
  if (!mBridge) return 0;
  Lock();
  bool ok;
  try {
    ok = mBridge->ReadBuffer16(mContext, address, value);
  } catch (...) {
    Unlock();
    throw;
  }
  Unlock();
  return ok;
}

int ZDsp::WriteInterface(int address, void* bytes, int count) {
  if (count <= 0) return WriteBuffer(address, nullptr, 0);
  int words = (count + 1) & ~1;
  std::vector<uint8_t> tmp(2 * count + 2, 0);
  const uint8_t* in = static_cast<const uint8_t*>(bytes);
  for (int i = 0; i < count; ++i) tmp[2 * i] = in[i];
  return WriteBuffer(address, tmp.data(), 2 * words);
}

int ZDsp::ReadInterface(int address, void* bytes, int count) {
  if (count <= 0) return ReadBuffer(address, nullptr, 0);
  int words = (count + 1) & ~1;
  std::vector<uint8_t> tmp(2 * count + 2, 0);
  int ok = ReadBuffer(address, tmp.data(), 2 * words);
  uint8_t* out = static_cast<uint8_t*>(bytes);
  for (int i = 0; i < count; ++i) out[i] = tmp[2 * i];
  return ok;
}

int ZDsp::WriteProgram(int address, int* words, int count) {
  for (int i = 0; i < count; ++i) {
    uint32_t v = static_cast<uint32_t>(words[i]);
    uint8_t b[4] = {static_cast<uint8_t>(v >> 16), static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v >> 24),
                    static_cast<uint8_t>(v)};
    memcpy(&words[i], b, 4);
  }
  return WriteBuffer(address, words, 4 * count);
}

int ZDsp::ReadProgram(int address, int* words, int count) {
  int ok = ReadBuffer(address, words, 4 * count);
  for (int i = 0; i < count; ++i) {
    uint8_t b[4];
    memcpy(b, &words[i], 4);
    words[i] = static_cast<int>((uint32_t(b[0]) << 16) | (uint32_t(b[1]) << 8) | (uint32_t(b[2]) << 24) | b[3]);
  }
  return ok;
}

void ZDsp::Reset() {}

int ZDsp::WaitIntr(int ms) { return mBridge ? mBridge->WaitIntr(mContext, ms) : 1; }

void ZDsp::ClearDM(int bytes, uint8_t) {
  if (bytes <= 0) return;
  std::vector<uint8_t> zero(bytes, 0);
  WriteBuffer(mDataBase, zero.data(), bytes);
}

uint16_t ZDsp::IdentifyChip() {
  uint16_t v = 0;
  WriteSingleData(0x6000, 0x1234);
  WriteSingleData(0x4000, 0x4321);
  ReadSingleData(0x6000, &v);
  if (v == 0x4321)
    mDspType = 0;
  else if (v == 0x1234)
    mDspType = 1;
  return v;
}

// A failed transfer during an upload ends it with the bridge's reason.
void ZDsp::Check(int ok) {
  if (!ok) ReportError(2, mBridge ? mBridge->GetErrorStr() : "No bridge.");
}

void ZDsp::SendFile(const char* path) {
  FILE* f = fopen(path, "rb");
  if (!f) {
    char text[1024];
    snprintf(text, sizeof(text), "Firmware file not found.[%s]", path);
    ReportError(6, text);
    return;
  }
  FileCloser closer(f);
  Lock();
  struct Unlocker {
    ZDsp* d;
    ~Unlocker() { d->Unlock(); }
  } unlocker{this};

  // Lines are read into fixed buffers: the tail of a longer one is dropped
  // with a warning.
  int lineNumber = 0;
  auto next = [&](char* out) {
    bool overLong = false;
    const bool read = ReadZfwLine(f, out, &overLong);
    ++lineNumber;
    if (overLong && mInterface) {
      char text[1200];
      snprintf(text, sizeof text, "ZFW file warning: line %d longer than %d characters, the rest dropped.[%s]",
               lineNumber, kMaxLine, path);
      mInterface->Warning(text);
    }
    return read;
  };
  // A block's values go to the board in transfers as large as the
  // bridge's window takes (word by word where it names no limit); the
  // port streams them to the DSP in order either way.
  int limit = mBridge ? mBridge->TransferLimit(mContext) : 0;
  if (limit > kMaxUploadBytes) limit = kMaxUploadBytes;
  limit &= ~3;
  std::vector<uint8_t> pending;
  int first = 0;    // the block's first value address
  int written = 0;  // its values already on the board
  // Every piece after a block's first is addressed again (a transfer to
  // program memory advances the context's board address by one only).
  auto flush = [&](bool program) {
    for (size_t at = 0; at < pending.size();) {
      const size_t n = std::min(pending.size() - at, static_cast<size_t>(limit));
      if (written > 0) Check(SetAddr(first + written));
      Check(WriteBuffer(-1, pending.data() + at, static_cast<int>(n)));
      written += static_cast<int>(n) / (program ? 4 : 2);
      at += n;
    }
    pending.clear();
  };
  // Reads count values back from address `from` (already set); the sum of
  // the values read.
  auto readBack = [&](int from, bool program, int count) {
    uint32_t total = 0;
    if (limit == 0) {
      for (int i = 0; i < count; ++i) {
        if (program) {
          int v = 0;
          Check(ReadProgram(-1, &v, 1));
          total += static_cast<uint32_t>(v);
        } else {
          uint16_t v = 0;
          Check(ReadSingleData(-1, &v));
          total += v;
        }
      }
      return total;
    }
    const int perPiece = limit / (program ? 4 : 2);
    std::vector<int> words(static_cast<size_t>(program ? perPiece : 0));
    std::vector<uint8_t> bytes(static_cast<size_t>(program ? 0 : limit));
    for (int done = 0; done < count;) {
      const int n = std::min(count - done, perPiece);
      if (done > 0) Check(SetAddr(from + done));
      if (program) {
        Check(ReadProgram(-1, words.data(), n));
        for (int i = 0; i < n; ++i) total += static_cast<uint32_t>(words[i]);
      } else {
        Check(ReadBuffer(-1, bytes.data(), 2 * n));
        for (int i = 0; i < n; ++i) total += static_cast<uint32_t>((bytes[2 * i] << 8) | bytes[2 * i + 1]);
      }
      done += n;
    }
    return total;
  };
  // The whole image is read and checked before any word is written: a
  // file that is refused leaves the board as it was.
  std::vector<ZfwBlock> blocks;
  int entry = 0;
  if (const char* error = ReadImage(next, mProgramBase, &blocks, &entry)) return ReportError(6, error);
  uint32_t savedSum = 0;
  int savedCount = 0;
  for (const ZfwBlock& block : blocks) {
    if (!block.values.empty()) {
      first = block.first;
      written = 0;
      Check(SetAddr(first));
      for (uint32_t v : block.values) {
        if (limit == 0) {
          if (block.program) {
            int w = static_cast<int>(v);
            Check(WriteProgram(-1, &w, 1));
          } else {
            Check(WriteSingleData(-1, static_cast<uint16_t>(v)));
          }
          continue;
        }
        // The byte order of WriteProgram and WriteSingleData.
        if (block.program)
          pending.insert(pending.end(), {static_cast<uint8_t>(v >> 16), static_cast<uint8_t>(v >> 8),
                                         static_cast<uint8_t>(v >> 24), static_cast<uint8_t>(v)});
        else
          pending.insert(pending.end(), {static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v)});
        if (pending.size() >= static_cast<size_t>(limit)) flush(block.program);
      }
      flush(block.program);
    }
    if (!block.checked) continue;
    if (block.base) {
      savedSum = block.sum;
      savedCount = static_cast<int>(block.values.size());
      continue;
    }
    Check(SetAddr(block.start));
    const uint32_t rest = block.sum - static_cast<uint32_t>(block.start) -
                          readBack(block.start, block.program, static_cast<int>(block.values.size()));
    if (rest != 0) return ReportError(6, "Firmware upload error: check sum error.");
  }
  Check(SetAddr(mProgramBase + 1));
  const uint32_t rest = savedSum - static_cast<uint32_t>(entry) - readBack(mProgramBase + 1, true, savedCount);
  if (rest != 0) return ReportError(6, "Firmware upload error: invalid final check sum.");
  Check(SetAddr(mProgramBase));
  int w = entry;
  Check(WriteProgram(-1, &w, 1));
}
