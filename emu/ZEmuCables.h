// E1 cables between emulated boards: board:link wired to board:link, a
// link looped onto itself, or left unplugged; and the E1 settings of the
// emulator configuration ([e1] section).
#pragma once

#include <map>
#include <string>
#include <utility>
#include <vector>

namespace zemu {

struct LinkEnd {
  int board = -1;
  int link = -1;
  LinkEnd() {}
  LinkEnd(int b, int l) : board(b), link(l) {}
  bool Valid() const { return board >= 0 && link >= 0; }
  bool operator==(const LinkEnd& o) const { return board == o.board && link == o.link; }
  bool operator!=(const LinkEnd& o) const { return !(*this == o); }
  bool operator<(const LinkEnd& o) const { return board != o.board ? board < o.board : link < o.link; }
};

class Cables {
 public:
  // Wires a to b (a loop when a == b); whatever was plugged at either end
  // is pulled first.
  void Plug(const LinkEnd& a, const LinkEnd& b);
  // Pulls the cable at a (both of its ends); false when none was plugged.
  bool Pull(const LinkEnd& a);
  // The far end of a's cable; invalid when unplugged.
  LinkEnd Peer(const LinkEnd& a) const;

 private:
  std::map<LinkEnd, LinkEnd> mPeer;
};

// E1 settings of the emulator configuration.
struct E1Settings {
  struct Wire {
    LinkEnd a, b;  // a == b: loop
  };
  std::vector<Wire> cables;
  std::map<int, std::string> country;  // board -> "BR", "MX", "AR", "CL", "UY", "VE"
  std::map<LinkEnd, int> idlePattern;  // initial transmitted ABCD pattern per link
  // Links whose far end is an outside peer on a socket at the path.
  std::vector<std::pair<LinkEnd, std::string>> externs;
  // Passive taps: board P's link 0 hears the frames a sends, link 1 b's.
  // The end written `extern` (peer 0 for a, 1 for b) is the outside peer
  // of the other end, an extern link: that tap link hears what the peer
  // sends (a and b then both name the extern link).
  struct Tap {
    int board;
    LinkEnd a, b;
    int peer = -1;
  };
  std::vector<Tap> taps;
};

// One key of the [e1] section:
//   cable = B:L B:L     loop = B:L     country = B CC     idle_pattern = B:L P
//   extern = B:L PATH     tap = P A:L B:L (either end may be `extern`)
// False with *why on a bad key or value.
bool ApplyE1Setting(E1Settings* s, const std::string& key, const std::string& value, std::string* why);
// "B:L" with B 0..39 and L 0..7.
bool ParseLinkEnd(const std::string& text, LinkEnd* out);
// Country code of an R2 variant ("BR" 0, "MX" 1, "AR" 2, "CL" 3, "UY" 4,
// "VE" 5); -1 when unknown.
int CountryCode(const std::string& text);

}  // namespace zemu
