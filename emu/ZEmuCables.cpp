/*
 * Keeps which E1 link end is wired to which, and turns the keys of the [e1] section into an
 * E1Settings. The map holds a cable once per end, so a search can start from either side, and Plug
 * and Pull keep the two entries in step. The parser takes one key at a time; a refused key sets
 * *why and leaves the settings as they were.
 */
#include "ZEmuCables.h"

#include <utility>

#include "ZEmuText.h"

namespace zemu {

void Cables::Plug(const LinkEnd& a, const LinkEnd& b) {
  // Pulling both ends first keeps a third end from pointing at a link that has moved: with 0:0
  // wired to 1:0, plugging 0:0 into 2:0 also drops the entry of 1:0.
  Pull(a);
  Pull(b);
  mPeer[a] = b;
  mPeer[b] = a;
}

bool Cables::Pull(const LinkEnd& a) {
  auto it = mPeer.find(a);
  if (it == mPeer.end()) return false;
  // Copied before the erase, which invalidates the iterator. For a loop b equals a, and the second
  // erase finds nothing.
  LinkEnd b = it->second;
  mPeer.erase(it);
  mPeer.erase(b);
  return true;
}

LinkEnd Cables::Peer(const LinkEnd& a) const {
  auto it = mPeer.find(a);
  return it == mPeer.end() ? LinkEnd() : it->second;
}

bool ParseLinkEnd(const std::string& text, LinkEnd* out) {
  size_t colon = text.find(':');
  if (colon == std::string::npos) return false;
  unsigned long long b = 0, l = 0;
  if (!Number(text.substr(0, colon), 39, &b) || !Number(text.substr(colon + 1), 7, &l)) return false;
  *out = LinkEnd(static_cast<int>(b), static_cast<int>(l));
  return true;
}

int CountryCode(const std::string& text) {
  // The position in the table is the code returned, so the order must stay.
  static const char* const kCodes[] = {"BR", "MX", "AR", "CL", "UY", "VE"};
  for (int i = 0; i < 6; ++i)
    if (text == kCodes[i]) return i;
  return -1;
}

bool ApplyE1Setting(E1Settings* s, const std::string& key, const std::string& value, std::string* why) {
  std::vector<std::string> w = Words(value);
  LinkEnd a, b;
  if (key == "cable") {
    if (w.size() != 2 || !ParseLinkEnd(w[0], &a) || !ParseLinkEnd(w[1], &b) || a == b) {
      *why = "cable must name two different board:link ends";
      return false;
    }
    s->cables.push_back({a, b});
    return true;
  }
  if (key == "loop") {
    if (w.size() != 1 || !ParseLinkEnd(w[0], &a)) {
      *why = "loop must name one board:link";
      return false;
    }
    s->cables.push_back({a, a});
    return true;
  }
  if (key == "country") {
    unsigned long long board = 0;
    if (w.size() != 2 || !Number(w[0], 39, &board) || CountryCode(w[1]) < 0) {
      *why = "country must be a board and one of BR MX AR CL UY VE";
      return false;
    }
    s->country[static_cast<int>(board)] = w[1];
    return true;
  }
  if (key == "idle_pattern") {
    unsigned long long p = 0;
    if (w.size() != 2 || !ParseLinkEnd(w[0], &a) || !Number(w[1], 15, &p)) {
      *why = "idle_pattern must be a board:link and a pattern 0 to 15";
      return false;
    }
    s->idlePattern[a] = static_cast<int>(p);
    return true;
  }
  if (key == "extern") {
    bool taken = w.size() != 2 || !ParseLinkEnd(w[0], &a) || w[1][0] != '/';
    for (const auto& e : s->externs) taken = taken || e.first == a || e.second == w[1];
    if (taken) {
      *why = "extern must name a board:link and an absolute socket path, each once";
      return false;
    }
    s->externs.push_back({a, w[1]});
    return true;
  }
  if (key == "tap") {
    unsigned long long p = 0;
    // The side written extern, or -1 for neither. With both written extern, peer is 0 and the
    // second word then fails to parse as a link end, so the tap is refused.
    const int peer = w.size() == 3 ? (w[1] == "extern" ? 0 : w[2] == "extern" ? 1 : -1) : -1;
    bool bad = w.size() != 3 || !Number(w[0], 39, &p) || (peer != 0 && !ParseLinkEnd(w[1], &a)) ||
               (peer != 1 && !ParseLinkEnd(w[2], &b)) || (peer < 0 && a == b);
    if (peer == 0) a = b;
    if (peer == 1) b = a;
    bad = bad || static_cast<int>(p) == a.board || static_cast<int>(p) == b.board;
    // What each tap link hears: a link's own frames, or its peer's.
    auto heard = [](const LinkEnd& e, int side, int peerSide) { return std::make_pair(e, side == peerSide); };
    // A tap takes two streams, and none may be taken twice. After "5 0:0 extern", which takes the
    // frames of 0:0 and those of its peer, "6 0:0 1:0" is refused because it would hear 0:0 again.
    for (const auto& t : s->taps)
      for (int i = 0; i < 2; ++i)
        for (int j = 0; j < 2; ++j)
          bad = bad || t.board == static_cast<int>(p) ||
                heard(i ? t.b : t.a, i, t.peer) == heard(j ? b : a, j, peer);
    if (bad) {
      *why = "tap must name a board and two different board:link ends of other boards, or one end and extern "
             "(the outside peer of that extern link), each once";
      return false;
    }
    E1Settings::Tap t;
    t.board = static_cast<int>(p);
    t.a = a;
    t.b = b;
    t.peer = peer;
    s->taps.push_back(t);
    return true;
  }
  *why = "unknown key " + key;
  return false;
}

}  // namespace zemu
