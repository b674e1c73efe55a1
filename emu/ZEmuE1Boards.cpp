#include "ZEmuE1Boards.h"

#include "ZEmuProtocol.h"

#include <algorithm>

namespace zemu {

// A board's E1 firmware as the mailbox engine sees it: every access first
// brings the network clock up to now.
class E1Boards::Model : public BoardFirmware {
 public:
  Model(E1Boards& boards, E1Firmware& firmware) : mBoards(boards), mFirmware(firmware) {}
  void Block(int dsp, const uint8_t* bytes, int size) override {
    mBoards.Sync();
    mFirmware.Block(dsp, bytes, size);
  }
  std::vector<Message> Exchange(int dsp, size_t maxBytes) override {
    mBoards.Sync();
    return mFirmware.Exchange(dsp, maxBytes);
  }
  std::vector<uint16_t> StatusArea() const override { return mFirmware.StatusArea(); }
  bool Pending(int dsp) const override { return mFirmware.Pending(dsp); }
  void HostRestart() override { mFirmware.HostRestart(); }

 private:
  E1Boards& mBoards;
  E1Firmware& mFirmware;
};

namespace {

// Links of a board: up to the last link with channels.
int LinksOf(const BoardConfig& b) {
  int links = 0;
  for (int i = 0; i < 8; ++i)
    if (b.channels[i]) links = i + 1;
  return links;
}

}  // namespace

E1Boards::E1Boards(const Config& config) {
  for (const BoardConfig& b : config.boards) mNet.AddBoard(LinksOf(b));
  mNet.Apply(config.e1);
  for (int i = 0; i < mNet.Boards(); ++i) mCountry.push_back(mNet.Board(i).Country());
}

bool E1Boards::IsE1Image(const std::string& id) {
  return id.compare(0, 8, "z2e1475a") == 0 && id.compare(0, 9, "z2e1475af") != 0 &&
         id.compare(0, 10, "z2e1475aSf") != 0;
}

std::shared_ptr<BoardFirmware> E1Boards::Started(int board, const std::vector<std::string>& ids) {
  if (board < 0 || board >= mNet.Boards() || ids.empty() || !IsE1Image(ids[0])) return nullptr;
  Sync();
  E1Firmware& f = mNet.Board(board);
  int country = E1Firmware::CountryOfImage(ids[0]);
  f.SetCountry(country >= 0 ? country : mCountry[board]);
  SetIds(board, ids);
  f.FirmwareStart();
  return std::make_shared<Model>(*this, f);
}

void E1Boards::Stopped(int board) {
  if (board < 0 || board >= mNet.Boards()) return;
  Sync();
  mNet.Board(board).FirmwareStart();
}

void E1Boards::SetIds(int board, const std::vector<std::string>& ids) {
  if (board < 0 || board >= mNet.Boards()) return;
  for (size_t i = 0; i < ids.size(); ++i) mNet.Board(board).SetIdText(static_cast<int>(i), ids[i]);
}

bool E1Boards::IsCommand(const std::string& word) {
  static const char* const kCommands[] = {"plug",      "loop",      "pull",      "pattern",     "meter",
                                          "counter",   "hw",        "pll",       "dump",        "trace",
                                          "hdlc_frag", "hdlc_drop", "hdlc_hold", "hdlc_status", "report"};
  for (const char* c : kCommands)
    if (word == c) return true;
  return false;
}

std::string E1Boards::Control(const std::string& line) {
  Sync();
  std::string answer = mNet.Control(line);
  // An answer must fit one message of the control socket: a long trace
  // keeps its newest lines.
  if (answer.size() > kMaxMessage) {
    size_t cut = answer.find('\n', answer.size() - kMaxMessage + 3);
    answer = "ok" + (cut == std::string::npos ? std::string() : answer.substr(cut));
  }
  return answer;
}

int E1Boards::NextTimerMs() const {
  uint64_t at = 0;
  if (!mNet.NextTimer(&at)) return -1;
  const uint64_t now = static_cast<uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - mStart).count());
  return at <= now ? 0 : static_cast<int>(std::min<uint64_t>(at - now, 60000));
}

void E1Boards::Sync() {
  uint64_t now = static_cast<uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - mStart).count());
  if (now > mNet.Now()) mNet.Advance(static_cast<uint32_t>(now - mNet.Now()));
}

}  // namespace zemu
