/*
 * Checks how Configfile reads "Name=value" files with optional section headers and writes them
 * back. obtain applies the lines of the file to declared options and collects complaints in
 * messages; provide serializes to a ".new" file beside the target and then renames it into place.
 * FlatFile uses the base class with its options at the root, while BoardLike maps headers to two
 * sections through select and writes them itself in serialize. The tests compare whole files and
 * message lists, so both the wording and the order count.
 */
#include <gtest/gtest.h>

#include <dirent.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <sstream>
#include <string>
#include <vector>

#include "Configfile.h"
#include "TestSupport.h"

namespace {

using tarvo_test::ReadFile;
using tarvo_test::RootPath;
using tarvo_test::WriteFile;
using Texts = std::vector<std::string>;

// The options using this are declared with the default "Desativado", yet it reads back and is
// written as "false".
Restriction Boolean() {
  return Restriction(Restriction::Text, Restriction::Single, booleanValue[0], booleanValue[1],
                     booleanValue[2]);
}

std::string ConfigDir() { return RootPath("/etc/tarvo/config"); }

// Files in dir other than the given ones (left-over temporary files).
Texts OtherFiles(const std::string& dir, const Texts& known) {
  Texts out;
  DIR* d = opendir(dir.c_str());
  // A directory that cannot be opened gives an empty list, the same as one without left-over
  // files.
  if (!d) return out;
  while (dirent* e = readdir(d)) {
    const std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    bool isKnown = false;
    for (const std::string& k : known) isKnown = isKnown || k == name;
    if (!isKnown) out.push_back(name);
  }
  closedir(d);
  return out;
}

// The base class with a flat option tree: every header selects the root.
class FlatFile : public Configfile {
 public:
  explicit FlatFile(const std::string& p) : Configfile("flat", "flat file") {
    add(Option("Enable", "on/off", "Desativado", Boolean()));
    add(Option("Name", "free", "", Restriction(Restriction::Text, Restriction::Single)));
    // A single digit comes back with a leading zero, like the default: 8 is read back as "08".
    add(Option("Count", "n", "00",
               Restriction(Restriction::Number, Restriction::Single, "", 0, 100, 1)));
    // The constructor does not read the file, so a test can call provide first or choose when to
    // call obtain.
    path = p;
  }
};

// A file with headers, as the tools' board files have.
class BoardLike : public Configfile {
 public:
  explicit BoardLike(const std::string& p)
      : Configfile("board", "board file"), geral("Geral", "general", false),
        link("Link0", "link", false) {
    geral.add(Option("Enable", "on/off", "Desativado", Boolean()));
    geral.add(Option("Name", "free", "", Restriction(Restriction::Text, Restriction::Single)));
    geral.add(Option("Timeout", "ms", "100",
                     Restriction(Restriction::Number, Restriction::Single, "ms", 0, 1000, 50)));
    link.add(Option("Signalling", "signalling", "R2 Digital",
                    Restriction(Restriction::Text, Restriction::Single, "R2 Digital", "ISDN",
                                nullptr)));
    link.add(Option("Channels", "channels", "@",
                    Restriction(Restriction::Text, Restriction::Multiple, "1", "2", "3", nullptr)));
    add(&geral);
    add(&link);
    path = p;
    ignore("Obsolete");
    // Has to come last: reading needs the path, the sections and the ignored name. Inside this
    // constructor's body the virtual select already resolves to the one below.
    loaded = obtain();
  }

  bool select(Section** current, std::string name) override {
    // The empty name is the selection made before any header, so leading lines go to Geral.
    // Returning false makes the reader refuse the lines that follow until the next accepted
    // header.
    if (name.empty() || name == "Geral") {
      *current = &geral;
    } else if (name == "Link0") {
      *current = &link;
    } else {
      return false;
    }
    return true;
  }

  bool serialize(std::ostream& out) override {
    // Refuses before anything is written, which lets a test reach the failure path of provide.
    if (refuse) return false;
    out << "[Geral]\n";
    recurse(out, &geral);
    out << "[Link0]\n";
    recurse(out, &link);
    return true;
  }

  Section geral, link;
  bool refuse = false;
};

std::string Value(Section& s, const char* name) {
  // An empty text is returned as "" here, although the file shows it as "@".
  std::string v;
  EXPECT_TRUE(s.store(name, v)) << name;
  return v;
}

// Mixes good lines with one of each troublesome kind: an undeclared name before the first header,
// a refused value followed by a good one, undeclared names inside known sections, an unknown
// section, an ignored name and a value that itself contains "=".
const char kGoldenIn[] =
    "Stray=1\n"
    "# board file\n"
    "[Geral]\n"
    "Enable=maybe\n"
    "Enable=true\n"
    "Name=@\n"
    "Enable2E1IPSX=true\n"
    "Timeout=250\n"
    "\n"
    "[Unknown]\n"
    "Key=1\n"
    "[Link0]\n"
    "Obsolete=1\n"
    "Signalling=ISDN\n"
    "Channels=1,2\n"
    "Future=x=y\n";

// The result after Timeout is set to 300. Each section lists its declared options in name order
// and then the undeclared ones it kept. The comment, the stray first line, the unknown section and
// the ignored name are gone.
const char kGoldenOut[] =
    "[Geral]\n"
    "Enable=true\n"
    "Name=@\n"
    "Timeout=300\n"
    "Enable2E1IPSX=true\n"
    "[Link0]\n"
    "Channels=1,2\n"
    "Signalling=ISDN\n"
    "Future=x=y\n";

TEST(Configfile, GoldenRewrite) {
  const std::string path = ConfigDir() + "/1234.zsw";
  WriteFile(path, kGoldenIn);
  BoardLike file(path);
  ASSERT_TRUE(file.loaded);
  // Enable2E1IPSX and Future are reported although a rewrite keeps them, whereas the ignored
  // Obsolete and the comment line give no message.
  EXPECT_EQ(file.messages,
            (Texts{"option 'Stray' does not exist or '1' is not a valid value (at section 'Geral')",
                   "option 'Enable' does not exist or 'maybe' is not a valid value (at section "
                   "'Geral')",
                   "option 'Enable2E1IPSX' does not exist or 'true' is not a valid value (at "
                   "section 'Geral')",
                   "erroneous section 'Unknown'", "no section for option 'Key=1'",
                   "option 'Future' does not exist or 'x=y' is not a valid value (at section "
                   "'Link0')"}));
  // Each declared option had a valid value in the file, so none counts as modified. An option
  // missing from the file would.
  EXPECT_FALSE(file.modified());
  ASSERT_EQ(file.option_find("Timeout", true)->set("300"), (std::vector<bool>{true, true}));
  EXPECT_TRUE(file.modified());
  ASSERT_TRUE(file.provide()) << file.messages.back();
  EXPECT_EQ(ReadFile(path), kGoldenOut);
  EXPECT_TRUE(OtherFiles(ConfigDir(), {"1234.zsw"}).empty());
  EXPECT_TRUE(file.modified());  // writing clears no flag

  // A failed write leaves the old file byte for byte and says so.
  ASSERT_EQ(file.option_find("Timeout", true)->set("350")[Option::Accepted], true);
  struct rlimit old;
  ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &old), 0);
  // By default SIGXFSZ would kill the process when the limit is exceeded; ignored, it lets the
  // write fail with "File too large".
  signal(SIGXFSZ, SIG_IGN);
  struct rlimit small = old;
  // 20 bytes are fewer than the file needs, so the write breaks off. Only the soft limit is
  // lowered, which allows raising it again afterwards.
  small.rlim_cur = 20;
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
  const bool written = file.provide();
  // Restored before the result is examined, so that the limit does not affect anything the test
  // writes later.
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &old), 0);
  EXPECT_FALSE(written);
  EXPECT_EQ(file.messages.back(), "unable to write file '" + path + ".new': File too large");
  EXPECT_EQ(ReadFile(path), kGoldenOut);
  EXPECT_TRUE(OtherFiles(ConfigDir(), {"1234.zsw"}).empty());

  // Read back, the kept line survives again.
  BoardLike again(path);
  // The 350 set before the failed write existed only in the first object, so a new one reads 300.
  EXPECT_EQ(Value(again, "Timeout"), "300");
  ASSERT_TRUE(again.provide());
  EXPECT_EQ(ReadFile(path), kGoldenOut);
}

TEST(Configfile, MissingAndEmptyFiles) {
  const std::string path = ConfigDir() + "/none.cfg";
  FlatFile missing(path);
  EXPECT_FALSE(missing.obtain());
  EXPECT_EQ(missing.messages,
            (Texts{"unable to open file '" + path + "': No such file or directory"}));
  // None of these contents has an option line. obtain returns false as for a missing file, but
  // without a message.
  for (const char* content : {"", "# only\n\n#comments\n", "\r\n\n"}) {
    WriteFile(path, content);
    FlatFile empty(path);
    EXPECT_FALSE(empty.obtain()) << content;
    EXPECT_TRUE(empty.messages.empty());
    EXPECT_EQ(Value(empty, "Enable"), "false");
    // The default is in use and the file does not contain it, so the option counts as modified.
    EXPECT_TRUE(empty.option_find("Enable", false)->modified);
  }
}

struct LineCase {
  const char* content;
  const char* option;
  const char* value;  // expected file form afterwards
  Texts messages;
};

TEST(Configfile, LineRules) {
  // The last good value wins, and 300, though beyond the limit of 100, gives no message, unlike
  // "x", which is no number. Blanks belong to the name or value. "[Geral" without "=" is an
  // erroneous separator, but "[Geral=1" counts as an option line. "#" starts a comment only in the
  // first column, and just one carriage return is removed from the line end.
  const LineCase cases[] = {
      {"Name=@\n", "Name", "", {}},
      {"Name=x\nName=\n", "Name", "", {}},
      {"Name=a=b\n", "Name", "a=b", {}},
      {"Count=7\nCount=300\nCount=8\n", "Count", "08", {}},
      {"Count=x\n", "Count", "00",
       {"option 'Count' does not exist or 'x' is not a valid value (at section 'flat')"}},
      {"Name =x\n", "Name", "",
       {"option 'Name ' does not exist or 'x' is not a valid value (at section 'flat')"}},
      {"Enable= true\n", "Enable", "false",
       {"option 'Enable' does not exist or ' true' is not a valid value (at section 'flat')"}},
      {"[Geral\n", "Name", "", {"erroneous separator '[Geral'"}},
      {"[Geral=1\n", "Name", "",
       {"option '[Geral' does not exist or '1' is not a valid value (at section 'flat')"}},
      {" #x=1\n", "Name", "",
       {"option ' #x' does not exist or '1' is not a valid value (at section 'flat')"}},
      {"[any]\nName=h\n[]\nCount=4\n", "Name", "h", {}},
      {"Name=last", "Name", "last", {}},  // no final line end
      {"Name=a\r\nCount=3\r\n", "Name", "a", {}},
      {"Name=a\r\r\n", "Name", "a\r", {}},
  };
  const std::string path = ConfigDir() + "/flat.cfg";
  for (const LineCase& c : cases) {
    WriteFile(path, c.content);
    FlatFile file(path);
    // Refused lines do not make the read fail, even where the file has no other; they show only in
    // the messages.
    EXPECT_TRUE(file.obtain()) << c.content;
    EXPECT_EQ(Value(file, c.option), c.value) << c.content;
    EXPECT_EQ(file.messages, c.messages) << c.content;
  }
}

TEST(Configfile, CarriageReturnsReadLikeLineFeeds) {
  const std::string lf =
      "[Geral]\nEnable=true\nBad line\nName=x y\n[Nope]\nName=z\n[Link0]\nSignalling=ISDN\n";
  std::string crlf;
  for (char c : lf) crlf += c == '\n' ? std::string("\r\n") : std::string(1, c);
  WriteFile(ConfigDir() + "/lf", lf);
  WriteFile(ConfigDir() + "/crlf", crlf);
  BoardLike a(ConfigDir() + "/lf"), b(ConfigDir() + "/crlf");
  EXPECT_EQ(a.messages, b.messages);
  // One each for the line without "=", the refused header "[Nope]" and the option under it.
  EXPECT_EQ(a.messages.size(), 3u);
  for (const char* name : {"Enable", "Name", "Signalling"}) EXPECT_EQ(Value(a, name), Value(b, name));
  EXPECT_EQ(Value(b, "Name"), "x y");
}

TEST(Configfile, RefusedHeaderAndDefaultSelection) {
  const std::string path = ConfigDir() + "/b.zsw";
  // The first line goes to Geral by default. Everything between the refused "[Other]" and
  // "[Link0]" is dropped, so Name keeps "before" and Enable its default.
  WriteFile(path, "Name=before\n[Other]\nName=x\nJunk\nEnable=true\n[Link0]\nSignalling=ISDN\n");
  BoardLike file(path);
  EXPECT_TRUE(file.loaded);
  EXPECT_EQ(Value(file, "Name"), "before");  // default selection: Geral
  EXPECT_EQ(Value(file, "Enable"), "false");
  EXPECT_EQ(file.messages,
            (Texts{"erroneous section 'Other'", "no section for option 'Name=x'",
                   "erroneous separator 'Junk'", "no section for option 'Enable=true'"}));
}

class RefusingDefault : public FlatFile {
 public:
  using FlatFile::FlatFile;
  bool select(Section** current, std::string name) override {
    // Accepts named headers but not the selection made before the first line, so the read ends
    // before "Name=x" is applied.
    if (name.empty()) return false;
    *current = this;
    return true;
  }
};

TEST(Configfile, DefaultSelectionRefused) {
  const std::string path = ConfigDir() + "/r.cfg";
  WriteFile(path, "Name=x\n");
  RefusingDefault file(path);
  EXPECT_FALSE(file.obtain());
  EXPECT_EQ(file.messages, (Texts{"default selection has failed!"}));
  EXPECT_EQ(Value(file, "Name"), "");
}

TEST(Configfile, ObtainAgainAppliesOnTop) {
  const std::string path = ConfigDir() + "/f.cfg";
  WriteFile(path, "Name=one\nCount=5\n");
  FlatFile file(path);
  ASSERT_TRUE(file.obtain());
  EXPECT_FALSE(file.option_find("Name", false)->modified);
  EXPECT_TRUE(file.option_find("Enable", false)->modified);  // not in the file
  WriteFile(path, "Name=two\nNope=1\n");
  ASSERT_TRUE(file.obtain());
  EXPECT_EQ(Value(file, "Name"), "two");
  // Count is absent from the second file and keeps the value of the first: reading again does not
  // reset options to their defaults.
  EXPECT_EQ(Value(file, "Count"), "05");
  EXPECT_EQ(file.messages.size(), 1u);
}

// Undeclared names are kept in their section after its own options, in file
// order; obsolete (ignored) names, refused values of declared names and lines
// outside an accepted header are not.
TEST(Configfile, WhatARewriteKeeps) {
  const std::string path = ConfigDir() + "/k.zsw";
  WriteFile(path,
            "Early=1\n"
            "[Link0]\nZeta=2\nAlpha=1\nObsolete=3\nSignalling=bogus\nZeta=4\n"
            "[Bad]\nLost=1\n"
            "[Geral]\nTimeout=07\nMore=@\n");
  BoardLike file(path);
  ASSERT_TRUE(file.provide());
  // Undeclared lines are kept one by one and not merged by name, so Zeta appears twice with Alpha
  // still between. The refused values 07 and "bogus" leave Timeout and Signalling at their
  // defaults.
  EXPECT_EQ(ReadFile(path),
            "[Geral]\nEnable=false\nName=@\nTimeout=100\nMore=@\n"
            "[Link0]\nChannels=@\nSignalling=R2 Digital\nZeta=2\nAlpha=1\nZeta=4\n");
}

TEST(Configfile, FlatWriteInNameOrder) {
  const std::string path = ConfigDir() + "/flat.cfg";
  // An empty value is written back as "@" and 3 as "03", so even accepted lines may change their
  // form.
  WriteFile(path, "# c\n\nName=\nCount=3\nEnable=true\nZ=1\n");
  FlatFile file(path);
  ASSERT_TRUE(file.obtain());
  ASSERT_TRUE(file.provide());
  // Without a header nothing undeclared is kept.
  EXPECT_EQ(ReadFile(path), "Count=03\nEnable=true\nName=@\n");
}

TEST(Configfile, FirstWriteModeAndKeptModeAndOwner) {
  const std::string path = ConfigDir() + "/m.cfg";
  // The mask applies only to the first write: 0666 without the bits of 027 gives the 0640 expected
  // below.
  const mode_t oldMask = umask(027);
  FlatFile file(path);
  ASSERT_TRUE(file.provide());
  umask(oldMask);
  struct stat st;
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0640u);

  // The rename puts a new file in place of the old one, so mode and owner survive only if provide
  // copies them. 0604 differs from what the first write produced, which makes the copy visible.
  ASSERT_EQ(chmod(path.c_str(), 0604), 0);
  // Giving the file to another owner needs privileges, so the owner is checked only where this
  // succeeds.
  const bool privileged = chown(path.c_str(), 1234, 4321) == 0;
  ASSERT_TRUE(file.provide());
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0604u);
  if (privileged) {
    EXPECT_EQ(st.st_uid, 1234u);
    EXPECT_EQ(st.st_gid, 4321u);
  }
}

TEST(Configfile, StaleNewFileDoesNotBlock) {
  const std::string path = ConfigDir() + "/s.cfg";
  // A directory with something in it is the most stubborn left-over, as neither unlink nor rmdir
  // can remove it. provide has to clear it to create its new file.
  ASSERT_EQ(mkdir((path + ".new").c_str(), 0755), 0);
  WriteFile(path + ".new/x", "stale");
  FlatFile file(path);
  ASSERT_TRUE(file.provide()) << file.messages.back();
  EXPECT_EQ(ReadFile(path), "Count=00\nEnable=false\nName=@\n");
}

TEST(Configfile, WriteFailures) {
  // No directory to create the new file in.
  {
    const std::string path = ConfigDir() + "/missing/x.cfg";
    FlatFile file(path);
    EXPECT_FALSE(file.provide());
    EXPECT_EQ(file.messages,
              (Texts{"unable to open file '" + path + ".new': No such file or directory"}));
  }
  // The rename fails: the path is a directory.
  {
    // A file cannot be renamed over a directory, so provide fails only after the new file has been
    // written.
    const std::string path = ConfigDir() + "/isdir";
    ASSERT_EQ(mkdir(path.c_str(), 0755), 0);
    WriteFile(path + "/keep", "k");
    FlatFile file(path);
    EXPECT_FALSE(file.provide());
    EXPECT_EQ(file.messages,
              (Texts{"unable to replace config file '" + path + "': Is a directory"}));
    EXPECT_EQ(ReadFile(path + "/keep"), "k");
  }
  // The subclass refuses to serialize: no file at all.
  {
    const std::string path = ConfigDir() + "/refused.zsw";
    BoardLike file(path);
    // Set after construction, so the one message comes from reading the absent file and the
    // refusal itself adds none.
    file.refuse = true;
    EXPECT_FALSE(file.provide());
    EXPECT_EQ(file.messages.size(), 1u);  // only the failed read
  }
  // None of the three failures may leave its ".new" file behind.
  EXPECT_TRUE(OtherFiles(ConfigDir(), {"isdir", "missing"}).empty());
}

TEST(Configfile, ReadOnlyDirectoryKeepsTheOldFile) {
  const std::string dir = RootPath("/etc/tarvo/ro");
  const std::string path = dir + "/x.cfg";
  WriteFile(path, "Name=old\n");
  // Linux ignores the read-only flag when a bind mount is first made, hence the second call that
  // remounts it. A read-only mount stops root as well, which permission bits would not.
  if (mount(dir.c_str(), dir.c_str(), nullptr, MS_BIND, nullptr) != 0 ||
      mount(nullptr, dir.c_str(), nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr) != 0) {
    GTEST_SKIP() << "cannot make a read-only directory here";
  }
  FlatFile file(path);
  ASSERT_TRUE(file.obtain());
  // Changes only the option in memory, so the file must still hold "old" after the failed write.
  file.option_find("Name", false)->set("new");
  EXPECT_FALSE(file.provide());
  EXPECT_EQ(file.messages.back(),
            "unable to open file '" + path + ".new': Read-only file system");
  EXPECT_EQ(ReadFile(path), "Name=old\n");
}

TEST(Configfile, DeserializeFromStream) {
  FlatFile file("");
  // Reads and writes through streams, without touching the path. The base class accepts the header
  // "[x]" and stays at the root, so Enable is still found.
  std::istringstream in("Count=1\n[x]\nEnable=true\n");
  EXPECT_TRUE(file.deserialize(in));
  std::ostringstream out;
  EXPECT_TRUE(file.serialize(out));
  EXPECT_EQ(out.str(), "Count=01\nEnable=true\nName=@\n");
}

}  // namespace
