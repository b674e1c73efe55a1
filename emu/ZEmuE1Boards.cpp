/*
 * Picks the firmware model that answers for a board, from the board's configured type and the
 * identification text of the started image, and hands it to the mailbox engine behind a thin
 * adapter. The per-board tables share one index, the board's place in the configuration.
 * Conference models exist from construction, while analog and GSM models are built at first use
 * and then kept across restarts. Mailbox traffic, image starts and control lines first advance one
 * shared network clock to the elapsed real time, so the models change state when called rather
 * than from a thread here. Nothing here takes a lock, so callers must serialize their calls.
 */
#include "ZEmuE1Boards.h"

#include <stdlib.h>

#include <sstream>

#include "ZEmuProtocol.h"

#include <algorithm>

namespace zemu {

// A board's E1 or conference firmware as the mailbox engine sees it:
// every access first brings the network clock up to now.
template <class Firmware>
class E1Boards::Model : public BoardFirmware {
 public:
  Model(E1Boards& boards, Firmware& firmware) : mBoards(boards), mFirmware(firmware) {}
  void Block(int dsp, const uint8_t* bytes, int size) override {
    mBoards.Sync();
    mFirmware.Block(dsp, bytes, size);
  }
  // Syncing first lets messages caused by timers already due go out in this same exchange.
  std::vector<Message> Exchange(int dsp, size_t maxBytes) override {
    mBoards.Sync();
    return mFirmware.Exchange(dsp, maxBytes);
  }
  // The five calls from here on forward without a Sync, so they show the state as of the last
  // clock advance.
  std::vector<uint16_t> StatusArea() const override { return mFirmware.StatusArea(); }
  bool Pending(int dsp) const override { return mFirmware.Pending(dsp); }
  void HostRestart() override { mFirmware.HostRestart(); }
  MediaDsp* Media() override { return mFirmware.Media(); }
  std::deque<Message>* Reports(int dsp) override { return mFirmware.Reports(dsp); }

 private:
  // Neither reference is owned: the adapter must not outlive E1Boards. A restarted board gets a
  // new adapter over the same firmware object.
  E1Boards& mBoards;
  Firmware& mFirmware;
};

namespace {

const int kConferenceType = 2;
const int kFxoType = 1, kFxoVoIPType = 5, kFxsType = 9, kFxsHvxType = 10, kGsmType = 11, kGsmHvxType = 12;
const int kGsmChannels = 4;

bool IsFxoImage(const std::string& id) { return id.compare(0, 4, "zfxo") == 0; }
// "zgsm1" passes and "zgsmf1" does not; a text shorter than the prefix simply compares unequal.
bool IsGsmImage(const std::string& id) { return id.compare(0, 4, "zgsm") == 0 && id.compare(0, 5, "zgsmf") != 0; }

// Links of a board: up to the last link with channels.
int LinksOf(const BoardConfig& b) {
  // Gaps count, so link numbers stay positions: channels on links 0 and 2 alone give 3, and no
  // channels give 0.
  int links = 0;
  for (int i = 0; i < 8; ++i)
    if (b.channels[i]) links = i + 1;
  return links;
}

}  // namespace

E1Boards::E1Boards(const Config& config) {
  for (const BoardConfig& b : config.boards) {
    // A conference board still gets a network entry, with 0 links, because skipping it would shift
    // the indexes of the boards after it.
    mNet.AddBoard(b.type == kConferenceType ? 0 : LinksOf(b));
    // mConf.size() is read before the new entry is added, so it equals this board's index. Other
    // types get a null entry, which later serves as the test for a conference board.
    mConf.emplace_back(b.type == kConferenceType
                           ? new ConfFirmware(mNet, mBus, static_cast<int>(mConf.size()))
                           : nullptr);
    mTypes.push_back(b.type);
    mSerials.push_back(b.serial);
    // A full PCI GSM board of sub-model 1 has two SIM holders per modem.
    mGsmHolders.push_back(b.type == kGsmType && b.subType == 1 ? 2 : 1);
    // FXO boards state their line count directly in channels[0]; otherwise it is 15 per link, so
    // two links give 30.
    mLines.push_back(b.type == kFxoType || b.type == kFxoVoIPType ? b.channels[0] : LinksOf(b) * 15);
  }
  mAnalog.resize(mConf.size());
  mGsm.resize(mConf.size());
  mSims = config.gsm;
  mMedia.resize(mConf.size());
  mPairs = config.analogPairs;
  mOffice = config.analogOffice;
  mNet.Apply(config.e1);
  // Runs after Apply so that the remembered country is the one the settings left. Started falls
  // back to it when an image names none.
  for (int i = 0; i < mNet.Boards(); ++i) {
    mCountry.push_back(mNet.Board(i).Country());
    mNet.Board(i).SetBus(&mBus);
  }
}

bool E1Boards::IsE1Image(const std::string& id) {
  // "z2e1475a1" is accepted, while texts going on with "f" or "Sf" after the common prefix are
  // refused.
  return id.compare(0, 8, "z2e1475a") == 0 && id.compare(0, 9, "z2e1475af") != 0 &&
         id.compare(0, 10, "z2e1475aSf") != 0;
}

// The first DSP's text alone selects the model; the position in ids is the DSP number. Null means
// that no model here fits the image.
std::shared_ptr<BoardFirmware> E1Boards::Started(int board, const std::vector<std::string>& ids) {
  if (board < 0 || board >= mNet.Boards() || ids.empty()) return nullptr;
  const size_t i = static_cast<size_t>(board);
  const bool fxs = mTypes[i] == kFxsType || mTypes[i] == kFxsHvxType;
  // Must come before the E1 test: FXS boards run images with an E1 text, which would otherwise get
  // the E1 model. A "zfxo" image selects the analog model whatever the board type.
  if ((fxs && IsE1Image(ids[0])) || IsFxoImage(ids[0])) {
    Sync();
    AnalogFirmware& a = Analog(i);
    a.FirmwareStart();
    for (size_t d = 0; d < ids.size(); ++d) a.SetIdText(static_cast<int>(d), ids[d]);
    return std::make_shared<Model<AnalogFirmware>>(*this, a);
  }
  if (IsGsmImage(ids[0]) && (mTypes[i] == kGsmType || mTypes[i] == kGsmHvxType)) {
    Sync();
    GsmFirmware* g = GsmModel(board);
    g->FirmwareStart();
    g->SetIdText(ids[0]);
    return std::make_shared<Model<GsmFirmware>>(*this, *g);
  }
  if (!IsE1Image(ids[0])) return nullptr;
  Sync();
  if (ConfFirmware* conf = mConf[static_cast<size_t>(board)].get()) {
    conf->FirmwareStart();
    SetIds(board, ids);
    return std::make_shared<Model<ConfFirmware>>(*this, *conf);
  }
  E1Firmware& f = mNet.Board(board);
  // The country is set anew at each start, since an earlier image may have left a different one. A
  // negative result means the text names no country.
  int country = E1Firmware::CountryOfImage(ids[0]);
  f.SetCountry(country >= 0 ? country : mCountry[board]);
  SetIds(board, ids);
  f.FirmwareStart();
  return std::make_shared<Model<E1Firmware>>(*this, f);
}

// Builds the model on the first call and returns the same one afterwards. The index is not checked
// here, so callers must pass a valid board.
GsmFirmware* E1Boards::GsmModel(int board) {
  const size_t i = static_cast<size_t>(board);
  if (!mGsm[i])
    mGsm[i].reset(new GsmFirmware(
        mGsmNet, kGsmChannels, mGsmHolders[i],
        [this, board, i](int c, int h) {
          return GsmModuleOf(mGsmNet, mSims, std::to_string(board), mSerials[i], c, h);
        },
        mMedia[i]));
  return mGsm[i].get();
}

void E1Boards::SetMedia(int board, std::shared_ptr<MediaDsp> media) {
  if (board < 0 || board >= mNet.Boards()) return;
  // Stored before the move below empties the parameter. Analog and GSM models are handed this
  // entry when they are built, so media should be set before their first use.
  mMedia[static_cast<size_t>(board)] = media;
  mNet.Board(board).SetMedia(std::move(media));
}

void E1Boards::Stopped(int board) {
  if (board < 0 || board >= mNet.Boards()) return;
  Sync();
  // Restarts the models that already exist and builds none, so stopping a board that never started
  // an image stays cheap.
  if (mConf[static_cast<size_t>(board)]) mConf[static_cast<size_t>(board)]->FirmwareStart();
  if (mAnalog[static_cast<size_t>(board)]) mAnalog[static_cast<size_t>(board)]->FirmwareStart();
  if (mGsm[static_cast<size_t>(board)]) mGsm[static_cast<size_t>(board)]->FirmwareStart();
  mNet.Board(board).FirmwareStart();
}

// GSM models are not covered: Started gives them the first text itself.
void E1Boards::SetIds(int board, const std::vector<std::string>& ids) {
  if (board < 0 || board >= mNet.Boards()) return;
  for (size_t i = 0; i < ids.size(); ++i) {
    mNet.Board(board).SetIdText(static_cast<int>(i), ids[i]);
    if (mConf[static_cast<size_t>(board)]) mConf[static_cast<size_t>(board)]->SetIdText(static_cast<int>(i), ids[i]);
    if (mAnalog[static_cast<size_t>(board)]) mAnalog[static_cast<size_t>(board)]->SetIdText(static_cast<int>(i), ids[i]);
  }
}

bool E1Boards::IsCommand(const std::string& word) {
  static const char* const kCommands[] = {"plug",        "loop",      "pull",         "pattern",    "meter",
                                          "counter",     "hw",        "pll",          "dump",       "trace",
                                          "conf_hw",     "conf_ref",  "conf_members", "conf_config", "hdlc_frag",
                                          "hdlc_drop",   "hdlc_hold", "hdlc_status",  "report",     "kept",
                                          "mfc"};
  // These two families match by prefix, but "conf_" commands must be in the table as whole words,
  // although Control routes them by prefix.
  if (word.compare(0, 7, "analog_") == 0 || word.compare(0, 4, "gsm_") == 0) return true;
  for (const char* c : kCommands)
    if (word == c) return true;
  return false;
}

std::string E1Boards::Control(const std::string& line) {
  Sync();
  if (line.compare(0, 5, "conf_") == 0) {
    std::istringstream in(line);
    std::vector<std::string> w;
    for (std::string t; in >> t;) w.push_back(t);
    char* end = nullptr;
    const long board = w.size() >= 2 ? strtol(w[1].c_str(), &end, 10) : -1;
    // The word count must be tested first, since end is still null with fewer than two words. A
    // number with a tail, such as "3x", leaves *end at "x" and is refused.
    if (w.size() < 2 || *end || board < 0 || board >= static_cast<long>(mConf.size()) ||
        !mConf[static_cast<size_t>(board)])
      return "error not a conference board";
    return mConf[static_cast<size_t>(board)]->Control(w);
  }
  if (line.compare(0, 4, "gsm_") == 0) {
    std::istringstream in(line);
    std::vector<std::string> w;
    for (std::string t; in >> t;) w.push_back(t);
    // gsm_net NUMBER COMMAND...: the network's control line for a SIM.
    if (w[0] == "gsm_net") {
      if (w.size() < 3) return "error gsm_net NUMBER COMMAND";
      // Searching past the number finds the command even if it repeats the number's text. Cutting
      // the original line keeps its spacing: "gsm_net 100 a  b" passes on "a  b" with both spaces.
      const size_t at = line.find(w[2], line.find(w[1]) + w[1].size());
      return mGsmNet.Control(w[1], line.substr(at));
    }
    char* end = nullptr;
    const long board = w.size() >= 2 ? strtol(w[1].c_str(), &end, 10) : -1;
    if (w.size() < 2 || *end || board < 0 || board >= static_cast<long>(mGsm.size()) ||
        (mTypes[static_cast<size_t>(board)] != kGsmType && mTypes[static_cast<size_t>(board)] != kGsmHvxType))
      return "error not a GSM board";
    // Builds the model if needed, so commands work before the board's image starts. The command
    // and board words are stripped from the arguments.
    return GsmModel(static_cast<int>(board))->Control(w[0], std::vector<std::string>(w.begin() + 2, w.end()));
  }
  if (line.compare(0, 7, "analog_") == 0) {
    std::istringstream in(line);
    std::vector<std::string> w;
    for (std::string t; in >> t;) w.push_back(t);
    char* end = nullptr;
    const long board = w.size() >= 2 ? strtol(w[1].c_str(), &end, 10) : -1;
    if (w.size() < 2 || *end || board < 0 || board >= static_cast<long>(mAnalog.size()))
      return "error not an analog board";
    const size_t i = static_cast<size_t>(board);
    if (!IsAnalog(i)) return "error not an analog board";
    // Far ends may be set before the board's image starts.
    if (w[0] == "analog_pair" && w.size() == 5) {
      // The words are command, FXO board, channel, FXS board, line. With another word count the
      // command falls through to the model's own Control.
      const long other = strtol(w[3].c_str(), &end, 10);
      if (*end || other < 0 || other >= static_cast<long>(mAnalog.size()) || !IsAnalog(static_cast<size_t>(other)))
        return "error not an analog board";
      return AnalogFirmware::Pair(Analog(i), atoi(w[2].c_str()), Analog(static_cast<size_t>(other)), atoi(w[4].c_str()))
                 ? "ok"
                 : "error not an FXO channel and an FXS line";
    }
    if (w[0] == "analog_unpair" && w.size() == 3) return Analog(i).Unpair(atoi(w[2].c_str())) ? "ok" : "error not paired";
    return Analog(i).Control(w[0], std::vector<std::string>(w.begin() + 2, w.end()));
  }
  std::string answer = mNet.Control(line);
  // An answer must fit one message of the control socket: a long trace
  // keeps its newest lines.
  if (answer.size() > kMaxMessage) {
    // The cut falls on a line break, and the offset of 3 leaves room for "ok". With a limit of 100
    // and an answer of 150, the search starts at 53, so at most 97 characters follow "ok". Without
    // a later line break, just "ok" remains.
    size_t cut = answer.find('\n', answer.size() - kMaxMessage + 3);
    answer = "ok" + (cut == std::string::npos ? std::string() : answer.substr(cut));
  }
  return answer;
}

bool E1Boards::IsAnalog(size_t i) const {
  return mTypes[i] == kFxsType || mTypes[i] == kFxsHvxType || mTypes[i] == kFxoType || mTypes[i] == kFxoVoIPType;
}

AnalogFirmware& E1Boards::Analog(size_t i) {
  // Does nothing for a model that exists, so the configured office commands are replayed once,
  // when the model is built.
  auto make = [this](size_t j) {
    if (mAnalog[j]) return;
    const bool fxs = mTypes[j] == kFxsType || mTypes[j] == kFxsHvxType;
    mAnalog[j].reset(new AnalogFirmware(mNet, static_cast<int>(j), fxs ? AnalogFirmware::kFxs : AnalogFirmware::kFxo,
                                        mLines[j], mMedia[j]));
    for (const AnalogOfficeSetting& o : mOffice)
      if (o.board == static_cast<int>(j)) mAnalog[j]->Control(o.command, o.words);
  };
  make(i);
  // The configuration's pairs with an end on this board: both ends made
  // and cabled.
  for (auto p = mPairs.begin(); p != mPairs.end();) {
    // Far ends are built with make rather than Analog, so there is no recursion: a far board's
    // other pairs wait until Analog is called for that board.
    const size_t fxo = static_cast<size_t>(p->fxoBoard), fxs = static_cast<size_t>(p->fxsBoard);
    if (fxo != i && fxs != i) {
      ++p;
      continue;
    }
    make(fxo);
    make(fxs);
    AnalogFirmware::Pair(*mAnalog[fxo], p->fxoChannel, *mAnalog[fxs], p->fxsLine);
    // Erasing the pair makes the cabling happen once; a later analog_unpair is therefore not
    // undone by the next call.
    p = mPairs.erase(p);
  }
  return *mAnalog[i];
}

int E1Boards::NextTimerMs() const {
  uint64_t at = 0;
  if (!mNet.NextTimer(&at)) return -1;
  const uint64_t now = static_cast<uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - mStart).count());
  // Times count from mStart: at 1250 with now 1000 gives 250, an overdue timer gives 0. The cap of
  // 60000 keeps the value within int, so a caller may wake early and must ask again.
  return at <= now ? 0 : static_cast<int>(std::min<uint64_t>(at - now, 60000));
}

void E1Boards::Cabled(int board, std::vector<int>* out) const {
  if (board < 0 || static_cast<size_t>(board) >= mTypes.size()) return;
  const size_t i = static_cast<size_t>(board);
  mNet.Neighbours(board, out);
  if (mAnalog[i]) mAnalog[i]->PeerBoards(out);
  // GSM boards have no cable between them but share one GSM network, so each counts all the others
  // as reachable: with GSM boards 0, 2 and 3, board 2 adds 0 and 3.
  auto gsm = [this](size_t j) { return mTypes[j] == kGsmType || mTypes[j] == kGsmHvxType; };
  if (gsm(i))
    for (size_t j = 0; j < mTypes.size(); ++j)
      if (j != i && gsm(j)) out->push_back(static_cast<int>(j));
}

void E1Boards::Sync() {
  uint64_t now = static_cast<uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - mStart).count());
  // The comparison keeps the unsigned subtraction from wrapping and makes a second call within the
  // same millisecond do nothing. With the network at 100 and 130 elapsed, it advances by 30.
  if (now > mNet.Now()) mNet.Advance(static_cast<uint32_t>(now - mNet.Now()));
}

}  // namespace zemu
