/*
 * Turns the text of a configuration file into a Config and checks it as a whole before the caller
 * gets it. ParseConfig walks the lines, lets the last section header decide which setter receives
 * each key, and stops at the first bad line. References between sections are checked only after
 * the last line, so a cable, tap or analog pair may stand above the boards it names. The result is
 * built in a local Config and copied out last, so a failed parse leaves the caller's Config as it
 * was.
 */
#include "ZEmuConfig.h"

#include <errno.h>
#include <stdlib.h>

#include <fstream>
#include <sstream>

#include "ZEmuAnalog.h"
#include "ZEmuText.h"

namespace zemu {

namespace {

// A text of blanks alone gives an empty string, and the early return keeps npos out of substr.
// Carriage returns count as blanks, which lets files with CRLF line ends parse.
std::string Trim(const std::string& s) {
  size_t b = s.find_first_not_of(" \t\r\n");
  if (b == std::string::npos) return std::string();
  size_t e = s.find_last_not_of(" \t\r\n");
  return s.substr(b, e - b + 1);
}

// The match is exact, so "Yes" is refused. On an unknown word *out keeps its old value.
bool Flag(const std::string& text, bool* out) {
  if (text == "yes" || text == "true" || text == "1" || text == "on") {
    *out = true;
    return true;
  }
  if (text == "no" || text == "false" || text == "0" || text == "off") {
    *out = false;
    return true;
  }
  return false;
}

// Applies one key; false with *why on a bad value or unknown key.
bool Apply(BoardConfig* b, const std::string& key, const std::string& value, std::string* why) {
  std::vector<std::string> w = Words(value);
  unsigned long long n = 0;
  // For keys that take exactly one number. The callers pass as hi the largest value the field can
  // hold, for example 0xFF for a uint8_t, so the casts after the check lose no bits. Nothing is
  // written to the board when the check fails.
  auto one = [&](unsigned long long hi, unsigned long long* v) {
    if (w.size() != 1 || !Number(w[0], hi, v)) {
      *why = "bad value for " + key;
      return false;
    }
    return true;
  };
  auto flag = [&](bool* v) {
    if (w.size() != 1 || !Flag(w[0], v)) {
      *why = "bad value for " + key;
      return false;
    }
    return true;
  };
  // Family and number come from one key and are stored only when both words are good.
  if (key == "node") {
    if (w.size() != 2 || (w[0] != "zpci9030" && w[0] != "zpex8311") || !Number(w[1], 19, &n)) {
      *why = "node must be zpci9030 or zpex8311 and a number 0 to 19";
      return false;
    }
    b->family = w[0] == "zpci9030" ? kFamily9030 : kFamily8311;
    b->node = static_cast<int>(n);
    return true;
  }
  if (key == "bus") { if (!one(0xFFFF, &n)) return false; b->bus = static_cast<int>(n); return true; }
  if (key == "slot") { if (!one(0xFFFF, &n)) return false; b->slot = static_cast<int>(n); return true; }
  if (key == "vendor") { if (!one(0xFFFF, &n)) return false; b->vendor = static_cast<uint16_t>(n); return true; }
  if (key == "device") { if (!one(0xFFFF, &n)) return false; b->device = static_cast<uint16_t>(n); return true; }
  if (key == "subvendor") { if (!one(0xFFFF, &n)) return false; b->subVendor = static_cast<uint16_t>(n); return true; }
  if (key == "subdevice") { if (!one(0xFFFF, &n)) return false; b->subDevice = static_cast<uint16_t>(n); return true; }
  if (key == "chip") {
    // Compared as text, so "0x9030" is refused. The digits are then read as hexadecimal: "8311"
    // becomes 0x8311.
    if (w.size() != 1 || (w[0] != "9030" && w[0] != "8311")) {
      *why = "chip must be 9030 or 8311";
      return false;
    }
    b->chip = w[0] == "9030" ? 0x9030 : 0x8311;
    return true;
  }
  if (key == "serial") { if (!one(0xFFFF, &n)) return false; b->serial = static_cast<uint16_t>(n); return true; }
  if (key == "year") { if (!one(0xFF, &n)) return false; b->year = static_cast<uint8_t>(n); return true; }
  if (key == "type") { if (!one(0xFF, &n)) return false; b->type = static_cast<uint8_t>(n); return true; }
  if (key == "subtype") { if (!one(0xFF, &n)) return false; b->subType = static_cast<uint8_t>(n); return true; }
  if (key == "record_version") { if (!one(0xFF, &n)) return false; b->recordVersion = static_cast<uint8_t>(n); return true; }
  if (key == "board_version") { if (!one(0xFF, &n)) return false; b->boardVersion = static_cast<uint8_t>(n); return true; }
  if (key == "check_dsp") { if (!one(0xFFFFFFFFull, &n)) return false; b->checkDsp = static_cast<uint32_t>(n); return true; }
  if (key == "resources") { if (!one(0xFFFFFFFFull, &n)) return false; b->resources = static_cast<uint32_t>(n); return true; }
  if (key == "channels") {
    // Channel count per link, links 0 to 7.
    if (w.empty() || w.size() > 8) {
      *why = "channels takes 1 to 8 counts";
      return false;
    }
    // All eight counts are cleared first, so a short list leaves the other links empty and a
    // repeated key replaces the earlier one. "channels = 30 30" gives 30, 30 and six zeros.
    for (int i = 0; i < 8; ++i) b->channels[i] = 0;
    for (size_t i = 0; i < w.size(); ++i) {
      if (!Number(w[i], 0xFF, &n)) {
        *why = "bad value for channels";
        return false;
      }
      b->channels[i] = static_cast<uint8_t>(n);
    }
    return true;
  }
  if (key == "register" || key == "pci_register") {
    unsigned long long off = 0, v = 0;
    unsigned long long limit = key == "register" ? 0xFFC : 0xFFC;
    // Core keeps the registers as an array indexed by offset / 4, hence the multiple of 4; the
    // highest offset, 0xFFC, becomes index 1023. A repeated offset keeps the last value.
    if (w.size() != 2 || !Number(w[0], limit, &off) || (off & 3) || !Number(w[1], 0xFFFFFFFFull, &v)) {
      *why = key + " takes an offset (multiple of 4) and a value";
      return false;
    }
    (key == "register" ? b->registers : b->pciRegisters)[static_cast<uint32_t>(off)] =
        static_cast<uint32_t>(v);
    return true;
  }
  if (key == "dsps") {
    if (w.empty() || w.size() > 4) {
      *why = "dsps takes 1 to 4 chip types";
      return false;
    }
    // The list starts out with two default DSPs. Without the clear, "dsps = 0" would give a board
    // with three.
    b->dsps.clear();
    for (const std::string& t : w) {
      if (!Number(t, 1, &n)) {
        *why = "DSP chip type must be 0 or 1";
        return false;
      }
      b->dsps.push_back(static_cast<int>(n));
    }
    return true;
  }
  if (key == "checksum") {
    if (w.size() != 1 || (w[0] != "good" && w[0] != "bad")) {
      *why = "checksum must be good or bad";
      return false;
    }
    b->badChecksum = w[0] == "bad";
    return true;
  }
  if (key == "record") {
    if (w.size() != 1 || (w[0] != "current" && w[0] != "legacy")) {
      *why = "record must be current or legacy";
      return false;
    }
    b->legacyRecord = w[0] == "legacy";
    return true;
  }
  if (key == "media") {
    if (w.size() == 1 && w[0] == "none") {
      // Starting from fresh settings drops the channel count of an earlier media line, which Core
      // would otherwise still act on.
      b->media = MediaSettings();
      b->media.none = true;
      return true;
    }
    // 16 blocks stand when the third word is left out.
    unsigned long long ch = 0, bytes = 0, blocks = 16;
    if (w.size() < 2 || w.size() > 3 || !Number(w[0], 255, &ch) || !Number(w[1], 512, &bytes) || bytes == 0 ||
        (w.size() == 3 && (!Number(w[2], 16, &blocks) || blocks == 0))) {
      *why = "media takes none, or a channel count, the bytes per channel and block, and at most 16 blocks";
      return false;
    }
    // A count of 0 passes. Core then adds up the links' channels itself, unless "none" was set,
    // and keeps the block size given here.
    b->media.channels = static_cast<int>(ch);
    b->media.slotBytes = static_cast<int>(bytes);
    b->media.blocks = static_cast<int>(blocks);
    return true;
  }
  if (key == "voip") {
    if (w.size() != 1 || !Number(w[0], 60, &n)) {
      *why = "voip takes a count of 0 to 60 VoIP channels";
      return false;
    }
    // On a gateway board 0 does not turn the VoIP lines off: Core then takes the count from
    // resources, at most 60.
    b->voip = static_cast<int>(n);
    return true;
  }
  if (key == "preloaded") return flag(&b->preloaded);
  if (key == "firmware") {
    if (w.size() != 1 || (w[0] != "model" && w[0] != "minimal")) {
      *why = "firmware must be model or minimal";
      return false;
    }
    b->minimalFirmware = w[0] == "minimal";
    return true;
  }
  if (key == "preloaded_id") {
    // DSP index, then the whole rest of the value (an image id may hold
    // spaces), at most 99 characters.
    size_t space = value.find_first_of(" \t");
    // ParseConfig has trimmed the value, so the first blank ends the DSP index. "1 boot image"
    // gives DSP 1 and the text "boot image". A '#' cannot be part of the text, because comments
    // are cut off before.
    std::string text = space == std::string::npos ? std::string() : Trim(value.substr(space));
    if (space == std::string::npos || !Number(value.substr(0, space), 3, &n) || text.empty() || text.size() > 99) {
      *why = "preloaded_id takes a DSP 0 to 3 and a text of 1 to 99 characters";
      return false;
    }
    b->preloadedIds[static_cast<int>(n)] = text;
    return true;
  }
  if (key == "silent_boot") return flag(&b->silentBoot);
  if (key == "eeprom_fails") return flag(&b->eepromFails);
  if (key == "refuse_identify") return flag(&b->refuseIdentify);
  *why = "unknown key " + key;
  return false;
}

// "B:N", B and N not negative.
bool ParseBoardAndNumber(const std::string& text, int* board, int* n) {
  const size_t colon = text.find(':');
  if (colon == std::string::npos) return false;
  char* end = nullptr;
  const long b = strtol(text.c_str(), &end, 10);
  // The first number must end exactly at the colon, so "3x:1" fails. For ":5" strtol converts
  // nothing and end also lies on the colon, which is why colon == 0 needs its own test.
  if (end != text.c_str() + colon || colon == 0) return false;
  const char* rest = text.c_str() + colon + 1;
  const long v = strtol(rest, &end, 10);
  // end == rest catches "3:" with nothing after the colon. A number too large for a long comes
  // back as the largest or smallest long and fails the range test.
  if (*end || end == rest || b < 0 || v < 0 || b > 255 || v > 255) return false;
  *board = static_cast<int>(b);
  *n = static_cast<int>(v);
  return true;
}

// The [analog] section: "pair = B:CH B:LINE" and the office's "number",
// "dialtone", "unknown" and "polarity" (board first, then the control
// command's words).
bool ApplyAnalogSetting(Config* cfg, const std::string& key, const std::string& value, std::string* why) {
  std::istringstream in(value);
  if (key == "number" || key == "dialtone" || key == "unknown" || key == "polarity") {
    AnalogOfficeSetting o;
    // The prefix is seven characters long; ParseConfig cuts it off again with substr(7) for its
    // error text.
    o.command = "analog_" + key;
    std::string word;
    bool board = false;
    if (in >> word) {
      char* end = nullptr;
      o.board = static_cast<int>(strtol(word.c_str(), &end, 10));
      // The whole word must be a number. Whether such a board exists is checked after the last
      // line, when all boards are known.
      board = !*end && o.board >= 0;
    }
    while (in >> word) o.words.push_back(word);
    std::vector<int> times;
    // The remaining words are checked here so that a bad one is reported with its line number.
    // Only the verdict is used; the times are dropped and the words stored as text.
    if (!board || !AnalogFirmware::OfficeWords(o.command, o.words, &times)) {
      *why = key == "polarity" ? "polarity wants B answer|clearing"
                               : key + (key == "number" ? " wants B NUMBER answer|busy|disconnect|[tone] TONE"
                                                        : " wants B TONE") +
                                     " (TONE: ON,OFF,... ms, continuous or silence)";
      return false;
    }
    cfg->analogOffice.push_back(o);
    return true;
  }
  std::string a, b, extra;
  AnalogPairSetting p;
  if (key != "pair") {
    *why = "unknown key " + key;
    return false;
  }
  // Reading a third word has to fail, so anything after the two ends is an error.
  if (!(in >> a >> b) || (in >> extra) || !ParseBoardAndNumber(a, &p.fxoBoard, &p.fxoChannel) ||
      !ParseBoardAndNumber(b, &p.fxsBoard, &p.fxsLine)) {
    *why = "pair wants B:CHANNEL B:LINE";
    return false;
  }
  cfg->analogPairs.push_back(p);
  return true;
}

// A pair's ends: a channel of an FXO board (type 1 or 5) and a line of an
// FXS board (type 9 or 10, 15 lines a link).
bool CheckAnalogPair(const std::vector<BoardConfig>& boards, const AnalogPairSetting& p, std::string* why) {
  // A board number past the end gives type -1, which matches no board type, so it needs no error
  // of its own. Negative numbers were already refused by ParseBoardAndNumber.
  const auto type = [&](int b) { return b < static_cast<int>(boards.size()) ? boards[static_cast<size_t>(b)].type : -1; };
  if (type(p.fxoBoard) != 1 && type(p.fxoBoard) != 5) {
    *why = "pair: board " + std::to_string(p.fxoBoard) + " is not an FXO board";
    return false;
  }
  if (type(p.fxsBoard) != 9 && type(p.fxsBoard) != 10) {
    *why = "pair: board " + std::to_string(p.fxsBoard) + " is not an FXS board";
    return false;
  }
  // Links count up to the last one with channels, gaps included: counts of 0 0 30 make 3 links.
  int links = 0;
  for (int i = 0; i < 8; ++i)
    if (boards[static_cast<size_t>(p.fxsBoard)].channels[i]) links = i + 1;
  if (p.fxoChannel >= boards[static_cast<size_t>(p.fxoBoard)].channels[0] || p.fxsLine >= links * 15) {
    *why = "pair: no such channel or line";
    return false;
  }
  return true;
}

}  // namespace

bool ParseConfig(const std::string& text, Config* out, std::string* error) {
  Config cfg;
  BoardConfig* board = nullptr;
  bool inE1 = false, inGsm = false, inAnalog = false;
  UsbBoardConfig* usb = nullptr;
  std::istringstream in(text);
  std::string raw;
  int lineNo = 0;
  // Takes lineNo by reference and so names the line being read at the time of the call. The checks
  // after the loop set *error themselves, since they belong to no single line.
  auto fail = [&](const std::string& why) {
    *error = "line " + std::to_string(lineNo) + ": " + why;
    return false;
  };
  while (std::getline(in, raw)) {
    // Counted before blank lines are skipped, so the number agrees with an editor's.
    ++lineNo;
    std::string line = raw;
    size_t hash = line.find('#');
    if (hash != std::string::npos) line.erase(hash);
    line = Trim(line);
    if (line.empty()) continue;
    if (line[0] == '[') {
      // Each header sets all three flags anew, so at most one is true. The board pointer may stay
      // set, because the flags and usb are tested before it below.
      inE1 = line == "[e1]";
      inGsm = line == "[gsm]";
      inAnalog = line == "[analog]";
      usb = nullptr;
      if (inE1 || inGsm || inAnalog) continue;
      if (line == "[usb]") {
        if (cfg.usb.size() >= 16) return fail("more than 16 USB boards");
        cfg.usb.emplace_back();
        // Valid until the next emplace_back, which may move the elements; that happens only at
        // another [usb] header, which sets the pointer again.
        usb = &cfg.usb.back();
        board = nullptr;
        continue;
      }
      if (line != "[board]") return fail("unknown section " + line);
      // Two families with nodes 0 to 19 make 40 nodes, so a 41st board would have to repeat one.
      if (cfg.boards.size() >= 40) return fail("more than 40 boards");
      cfg.boards.emplace_back();
      board = &cfg.boards.back();
      continue;
    }
    // Only the first '=' splits, so a value may contain more of them.
    size_t eq = line.find('=');
    if (eq == std::string::npos) return fail("expected key = value");
    std::string key = Trim(line.substr(0, eq));
    std::string value = Trim(line.substr(eq + 1));
    std::string why;
    if (inE1) {
      if (!ApplyE1Setting(&cfg.e1, key, value, &why)) return fail(why);
      continue;
    }
    if (inAnalog) {
      if (!ApplyAnalogSetting(&cfg, key, value, &why)) return fail(why);
      continue;
    }
    if (usb) {
      if (!ApplyUsbSetting(usb, key, value, &why)) return fail(why);
      continue;
    }
    if (inGsm) {
      if (!ApplyGsmSetting(&cfg.gsm, key, value, &why)) return fail(why);
      continue;
    }
    // Reached without a board only by lines above the first header.
    if (!board) return fail("key outside a [board] section");
    if (!Apply(board, key, value, &why)) return fail(why);
  }
  // Cable ends name links of configured boards (links up to the last one
  // with channels).
  auto linksOf = [&cfg](int board) {
    int links = 0;
    // An unknown board has 0 links, so even its link 0 is refused.
    if (board < static_cast<int>(cfg.boards.size()))
      for (int i = 0; i < 8; ++i)
        if (cfg.boards[board].channels[i]) links = i + 1;
    return links;
  };
  // Returns true when the link is missing, with *error already set, so that the callers can chain
  // several ends with ||.
  auto noLink = [&](const char* what, const LinkEnd& e) {
    if (e.link < linksOf(e.board)) return false;
    *error = std::string(what) + " " + std::to_string(e.board) + ":" + std::to_string(e.link) +
             " names no link of a configured board";
    return true;
  };
  for (const E1Settings::Wire& w : cfg.e1.cables)
    for (const LinkEnd& e : {w.a, w.b})
      if (noLink("cable end", e)) return false;
  for (const E1Settings::Tap& t : cfg.e1.taps) {
    // The tap's own board must reach link 1, that is, have at least two links.
    if (noLink("tap", LinkEnd(t.board, 1)) || noLink("tapped link", t.a) || noLink("tapped link", t.b)) return false;
    // With a negative peer the tap needs no extern link. Otherwise its a end must be one of the
    // externs.
    bool outside = t.peer < 0;
    for (const auto& e : cfg.e1.externs) outside = outside || e.first == t.a;
    if (!outside) {
      *error = "tap's extern end: " + std::to_string(t.a.board) + ":" + std::to_string(t.a.link) +
               " is no extern link";
      return false;
    }
  }
  for (const AnalogPairSetting& p : cfg.analogPairs) {
    std::string why;
    if (!CheckAnalogPair(cfg.boards, p, &why)) {
      *error = why;
      return false;
    }
  }
  for (const AnalogOfficeSetting& o : cfg.analogOffice) {
    // The same -1 for an unknown board as in CheckAnalogPair.
    const int type = o.board < static_cast<int>(cfg.boards.size()) ? cfg.boards[static_cast<size_t>(o.board)].type : -1;
    if (type != 1 && type != 5) {
      *error = o.command.substr(7) + ": board " + std::to_string(o.board) + " is not an FXO board";
      return false;
    }
  }
  // Two boards cannot stand behind one node.
  for (size_t i = 0; i < cfg.boards.size(); ++i)
    for (size_t j = i + 1; j < cfg.boards.size(); ++j)
      if (cfg.boards[i].family == cfg.boards[j].family && cfg.boards[i].node == cfg.boards[j].node) {
        *error = "node " + NodeName(cfg.boards[i].family, cfg.boards[i].node) + " configured twice";
        return false;
      }
  *out = cfg;
  return true;
}

bool LoadConfig(const std::string& path, Config* out, std::string* error) {
  std::ifstream f(path, std::ios::binary);
  if (!f) {
    *error = "cannot read " + path;
    return false;
  }
  std::stringstream ss;
  ss << f.rdbuf();
  // The path goes in front of the parser's text, giving "path: line N: reason" for a bad line.
  if (!ParseConfig(ss.str(), out, error)) {
    *error = path + ": " + *error;
    return false;
  }
  return true;
}

std::string NodeName(int family, int node) {
  // Every family other than kFamily9030 gets the zpex8311_ name.
  return (family == kFamily9030 ? "zpci9030_" : "zpex8311_") + std::to_string(node);
}

std::string RootedPath(const std::string& fixedPath) {
  const char* root = getenv("TARVO_ROOT");
  // An empty variable counts as unset. Root and path are joined without a separator, so the fixed
  // path must begin with a slash: root /tmp/x gives /tmp/x/dev/tarvo/zpci9030_0.
  if (!root || !*root) return fixedPath;
  return std::string(root) + fixedPath;
}

std::string NodePath(int family, int node) {
  return RootedPath("/dev/tarvo/" + NodeName(family, node));
}

}  // namespace zemu
