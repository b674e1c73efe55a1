// TIFF page conversion against libtiff-tools' readers, and the fax engine
// layer against a spandsp fax terminal in the same process, wired sample
// by sample through A-law.
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <thread>

#include <spandsp.h>

#include "FaxPeers.h"
#include "ZTiffCopy.h"
#include "faxapp.h"

namespace fax_test {
namespace {

using audio_test::Path;
using audio_test::Shell;

// Runs the converter in this process and hands back its result, which the tests expect to be the
// last page's output width or a negative code. The arguments are copied first because tiffcp_main
// takes writable char pointers. The pointers in argv lead into the strings of copy, so copy must
// neither grow nor go away before the call returns.
int Convert(const std::vector<std::string>& args) {
  std::vector<std::string> copy = args;
  std::vector<char*> argv;
  for (std::string& a : copy) argv.push_back(&a[0]);
  // The closing null follows the argv convention and is not counted: argc comes from copy.size().
  argv.push_back(nullptr);
  return tiffcp_main(static_cast<int>(copy.size()), argv.data());
}
// Writes one-dimensional Group 3 with fill bits. The 20000 rows per strip exceed the height of the
// pages used here, so a page of 40 rows comes out as one strip of 40.
int FaxConvert(const std::string& in, const std::string& out) {
  return Convert({"tiffcp", "-c", "g3:1d:fill", "-r", "20000", in, out});
}

// ---------------------------------------------------------------- conversion

TEST(TiffCopy, PagesAreWidenedToAFaxWidth) {
  // Widths on both sides of the steps between the fax widths 1728, 2048 and 2432. One pixel over a
  // step moves to the next width (1729 gives 2048), and 3000, wider than the widest, is cut to
  // 2432.
  struct Case {
    uint32_t width, out;
  } cases[] = {{1728, 1728}, {1704, 1728}, {1729, 2048}, {2048, 2048}, {2049, 2432}, {3000, 2432}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.width);
    const std::string in = PbmPage(Path("w" + std::to_string(c.width) + ".tif"), c.width, 40, "packbits");
    const std::string out = in + ".g3";
    // The converter's result is the output width, so one call checks both that it succeeded and
    // which width it chose.
    ASSERT_EQ(static_cast<int>(c.out), FaxConvert(in, out));
    const std::vector<PageRows> pages = ReadPages(out);
    ASSERT_EQ(1u, pages.size());
    EXPECT_EQ(c.out, pages[0].width);
    ASSERT_EQ(40u, pages[0].rows.size());
    // Row lengths in bytes, the input's rounded up. Width 1704 gives 213 bytes in and 216 out, so
    // 213 are kept and 3 are white; width 3000 gives 375 in and 304 out, so 304 are kept and none
    // is added.
    const size_t inBytes = (c.width + 7) / 8, outBytes = c.out / 8;
    for (uint32_t y = 0; y < 40; ++y) {
      const Row in = PatternRow(c.width, y, 0);
      const Row& got = pages[0].rows[y];
      // The input's row, cut at the output width, then white.
      const size_t kept = std::min(inBytes, outBytes);
      EXPECT_EQ(Row(in.begin(), in.begin() + static_cast<long>(kept)), Row(got.begin(), got.begin() + static_cast<long>(kept))) << y;
      // White is a zero byte here. When the input is cut, both sides of this comparison are empty
      // and it holds trivially.
      EXPECT_EQ(Row(outBytes - kept, 0), Row(got.begin() + static_cast<long>(kept), got.end())) << y;
    }
    const std::string info = TiffInfo(out);
    EXPECT_NE(std::string::npos, info.find("Compression Scheme: CCITT Group 3")) << info;
    // Option value 4 is the fill bit alone. The bit for two-dimensional coding would add 1, so
    // this line also proves the 1d of the request.
    EXPECT_NE(std::string::npos, info.find("Group 3 Options: EOL padding (4 = 0x4)")) << info;
    // The strip height recorded is the page's own 40 rows, not the 20000 asked for.
    EXPECT_NE(std::string::npos, info.find("Rows/Strip: 40")) << info;
    EXPECT_NE(std::string::npos, info.find("Resolution: 204, 196 pixels/inch")) << info;
  }
}

TEST(TiffCopy, ThreePagesKeepTheirNumbersAndTheLastWidthIsReturned) {
  const std::string in = LibtiffPages(Path("three.tif"), {1728, 1704, 2049}, 30);
  const std::string out = Path("three.g3");
  // The pages become 1728, 1728 and 2432 wide, so the result can only be that of the last one.
  EXPECT_EQ(2432, FaxConvert(in, out));
  const std::string info = TiffInfo(out);
  EXPECT_EQ(3, Count(info, "Compression Scheme: CCITT Group 3")) << info;
  EXPECT_EQ(3, Count(info, "Group 3 Options: EOL padding (4 = 0x4)")) << info;
  EXPECT_EQ(3, Count(info, "Rows/Strip: 30")) << info;
  for (const char* page : {"Page Number: 0-3", "Page Number: 1-3", "Page Number: 2-3"})
    EXPECT_NE(std::string::npos, info.find(page)) << info;
  const std::vector<PageRows> pages = ReadPages(out);
  ASSERT_EQ(3u, pages.size());
  EXPECT_EQ(1728u, pages[1].width);
  // A spot check inside the widened page. The last argument of PatternRow is the page index, so a
  // page copied from the wrong place in the input would show here.
  EXPECT_EQ(PatternRow(1704, 7, 1)[5], pages[1].rows[7][5]);
}

TEST(TiffCopy, ResultsAndOptions) {
  const std::string in = PbmPage(Path("a.tif"), 1728, 20);
  testing::internal::CaptureStderr();
  // An unknown compression name ends in the usage text and -1 before a page is copied.
  EXPECT_EQ(-1, Convert({"tiffcp", "-c", "wavelet", in, Path("x.tif")}));
  const std::string usage = testing::internal::GetCapturedStderr();
  EXPECT_NE(std::string::npos, usage.find(TIFFGetVersion())) << usage;
  EXPECT_NE(std::string::npos, usage.find("usage: tiffcp")) << usage;
  // As the rows show, -3 stands for an input that can't be opened or lacks the image asked for, -2
  // for an output that can't be created, -1 for a bad option or too few names, and -5 for a bias
  // image that can't be opened. The ",5" suffix asks for image 5 of a file with one page.
  struct Case {
    std::vector<std::string> args;
    int result;
  } cases[] = {
      {{"tiffcp", Path("missing.tif"), Path("o1.tif")}, -3},
      {{"tiffcp", in, Path("nodir/o2.tif")}, -2},
      {{"tiffcp", in}, -1},
      {{"tiffcp", "-Q", in, Path("o3.tif")}, -1},
      {{"tiffcp", "-c", "g3:3d", in, Path("o4.tif")}, -1},
      {{"tiffcp", "-f", "sideways", in, Path("o5.tif")}, -1},
      {{"tiffcp", "-z", "7", in, Path("o6.tif")}, 1728},
      {{"tiffcp", in + ",5", Path("o7.tif")}, -3},
      {{"tiffcp", "-b", Path("missing.tif"), in, Path("o8.tif")}, -5},
  };
  testing::internal::CaptureStderr();
  for (const Case& c : cases) EXPECT_EQ(c.result, Convert(c.args)) << c.args[1];
  // Ends the capture and drops the text; for these rows just the result codes are checked.
  testing::internal::GetCapturedStderr();
  // lzw with a predictor, on grey pixels.
  tarvo_test::WriteFile(Path("g.pgm"), "P5\n64 4\n255\n" + std::string(256, '\x40'));
  // The PGM holds 64 x 4 one-byte pixels, the 256 bytes written above.
  Shell("ppm2tiff " + Path("g.pgm") + " " + Path("g.tif"));
  // The result is 1728 although the page is 64 pixels wide and not fax coded: the narrowest fax
  // width applies to this conversion too.
  ASSERT_EQ(1728, Convert({"tiffcp", "-c", "lzw:2", Path("g.tif"), Path("lzw.tif")}));
  TIFF* t = TIFFOpen(Path("lzw.tif").c_str(), "r");
  ASSERT_TRUE(t);
  // Both start at 0 so that a tag missing from the file fails the checks below instead of
  // comparing an unset variable.
  uint16_t compression = 0, predictor = 0;
  TIFFGetField(t, TIFFTAG_COMPRESSION, &compression);
  TIFFGetField(t, TIFFTAG_PREDICTOR, &predictor);
  TIFFClose(t);
  EXPECT_EQ(COMPRESSION_LZW, compression);
  EXPECT_EQ(2, predictor);
}

// A tiled input, then a stripped one: no option state survives the call.
TEST(TiffCopy, TiledThenStripped) {
  // The last argument is the tile size. 1728 pixels are 54 tiles of 32 and 1600 are 50, so neither
  // page has a partly filled tile and the width alone decides between copying and refusing.
  const std::string tiled = LibtiffPages(Path("tiled.tif"), {1728}, 64, 32);
  const std::string wide = LibtiffPages(Path("tiledwide.tif"), {1600}, 64, 32);
  const std::string strips = PbmPage(Path("s.tif"), 1728, 20);
  ASSERT_EQ(1728, Convert({"tiffcp", tiled, Path("t.out")}));
  // With no layout option given, the output keeps the input's tiles.
  EXPECT_NE(std::string::npos, TiffInfo(Path("t.out")).find("Tile Width: 32"));
  EXPECT_EQ(ReadPages(tiled)[0].rows, ReadPages(Path("t.out"))[0].rows);
  ASSERT_EQ(1728, FaxConvert(strips, Path("s.out")));
  // This conversion follows a tiled one in the same process, so a tile setting left over from that
  // call would appear in this output.
  EXPECT_EQ(std::string::npos, TiffInfo(Path("s.out")).find("Tile Width"));
  // A tiled page narrower than the fax width is refused.
  testing::internal::CaptureStderr();
  EXPECT_EQ(-1, Convert({"tiffcp", wide, Path("w.out")}));
  EXPECT_NE(std::string::npos,
            testing::internal::GetCapturedStderr().find("Don't know how to copy/convert image."));
  // A tiled page to strips goes through the whole-page path.
  ASSERT_EQ(1728, FaxConvert(tiled, Path("ts.out")));
  EXPECT_EQ(ReadPages(tiled)[0].rows, ReadPages(Path("ts.out"))[0].rows);
}

// A page whose samples per pixel (48129 here) make one output strip of
// hundreds of gigabytes is refused before the writer sets up its buffer.
TEST(TiffCopy, PageWithAHugeOutputStripIsRefused) {
  static const char kPage[] =
      "\x49\x49\x2a\x00\x34\x00\x00\x00\x78\x9c\x01\x20\x00\xdf\xff\x97\x7a\xfd\xe0\x74\xcc\xab\xac\xc8"
      "\xb9\x15\x54\xcc\x92\xb2\x00\x2b\x32\x00\x00\x1c\x61\x43\xee\x61\xeb\x4c\xfb\x50\xd5\x57\xea\x3f"
      "\x61\x13\x08\x00\x0b\x00\x00\x01\x03\x00\x01\x00\x00\x00\x08\x00\x00\x00\x01\x01\x03\x00\x01\x00"
      "\x00\x00\x04\xd9\x00\x00\xfe\xff\x05\x00\x01\x00\x00\x00\x08\x00\x00\x00\x03\x01\x03\x00\x01\x00"
      "\x00\x00\x03\x00\x00\x00\x06\x01\x03\x00\x01\x00\x00\x00\x01\x00\x00\x00\x11\x01\x04\x00\x01\x00"
      "\x00\x00\x08\x00\x00\x00\x12\x01\x03\x00\x01\x00\x00\x00\x01\x00\x00\x00\x15\x01\x03\x00\x01\x00"
      "\x00\x00\x01\xbc\x00\x00\x16\x01\x03\x00\x01\x00\x00\x00\x84\x00\x00\x00\x17\x01\x04\x00\x01\x00"
      "\x00\x00\x2b\x00\x00\x00\x1c\x01\x03\x00\x01\x00\x00\x00\x01\x00\x00\x00\x00\x00\x00\x00";
  const std::string in = Path("huge.tif");
  // The length is passed explicitly because the data contains zero bytes, at which a plain C
  // string would end. The 1 taken off is the literal's own terminator.
  tarvo_test::WriteFile(in, std::string(kPage, sizeof kPage - 1));
  testing::internal::CaptureStderr();
  EXPECT_LT(FaxConvert(in, Path("huge.out")), 0);
  const std::string errors = testing::internal::GetCapturedStderr();
  // The message ties the refusal to the strip buffer; a negative result alone could also come from
  // a file that failed to open.
  EXPECT_NE(std::string::npos, errors.find("can't allocate space for a buffer of")) << errors;
}

// Conversions run in parallel in one process, each thread with its own input and output, so state
// shared between calls would show as a wrong width or wrong rows.
TEST(TiffCopy, FourConversionsAtOnce) {
  std::vector<std::string> in;
  for (int i = 0; i < 4; ++i) in.push_back(LibtiffPages(Path("c" + std::to_string(i) + ".tif"), {1704, 2049}, 200));
  std::atomic<int> ok{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i)
    threads.emplace_back([&, i] {
      // A conversion adds 1 when it returns 2432, the width for the second page of 2049 pixels.
      // Four threads with three rounds each make the 12 expected below.
      for (int n = 0; n < 3; ++n) ok += FaxConvert(in[static_cast<size_t>(i)], in[static_cast<size_t>(i)] + ".g3") == 2432;
    });
  // The threads hold references to in and ok, and the files are read back afterwards, so the joins
  // must come first.
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(12, ok.load());
  EXPECT_EQ(ReadPages(in[0] + ".g3")[1].rows, ReadPages(in[3] + ".g3")[1].rows);
}

// ---------------------------------------------------------------- engine layer

std::mutex gLogMutex;
// Guarded by gLogMutex. It grows over the whole run and is not cleared between tests, so a test
// takes LogMark() first and reads its own lines with LogSince().
std::vector<std::string> gLog;
// Joins tag and text as "tag: text", the form the expected lines below are written in, such as
// "FAXAPP: faxapp_receive: ...".
void OnDebug(char* tag, char* text) {
  std::lock_guard<std::mutex> l(gLogMutex);
  gLog.push_back(std::string(tag) + ": " + text);
}
// Returns a copy, so the caller can search it without the lock. The mark is limited to the current
// size, and one past the end gives an empty list.
std::vector<std::string> LogSince(size_t mark) {
  std::lock_guard<std::mutex> l(gLogMutex);
  return std::vector<std::string>(gLog.begin() + static_cast<long>(std::min(mark, gLog.size())), gLog.end());
}
size_t LogMark() {
  std::lock_guard<std::mutex> l(gLogMutex);
  return gLog.size();
}

struct Callback {
  int type, value;
};
std::vector<Callback> gCalls;
// How many more requests for a next document OnFax answers with gNextFile; at 0 it declines.
int gMoreDocuments = 0;
// The session being exchanged. Exchange gets the address of this pointer, so it can see the null
// that OnFax stores when the call finishes.
faxapp_t* gCurrent = nullptr;
std::string gNextFile;
// Records the callback before acting on it, so the tests see declined requests as well. The result
// is 1 when another document was queued and 0 in the other cases.
int OnFax(int, int, int, int type, int value) {
  gCalls.push_back({type, value});
  if (type == FAXAPP_CALL_FINISHED) gCurrent = nullptr;
  if (type == FAXAPP_NEXT_DOCUMENT && gMoreDocuments > 0) {
    --gMoreDocuments;
    return faxapp_transmit_more_documents(gCurrent, gNextFile.c_str()) == 0;
  }
  return 0;
}
// The values of the callbacks of one type in order of arrival, so a test can check their number
// and their content together.
std::vector<int> Types(int type) {
  std::vector<int> v;
  for (const Callback& c : gCalls)
    if (c.type == type) v.push_back(c.value);
  return v;
}

class FaxLayer : public testing::Test {
 protected:
  void SetUp() override {
    faxapp_set_debug_handler(0xffff, OnDebug);
    gCalls.clear();
    gMoreDocuments = 0;
    gCurrent = nullptr;
  }
};

// Uses lstat, so a symbolic link counts by itself, even when its target is missing.
bool Exists(const std::string& path) {
  struct stat st;
  return lstat(path.c_str(), &st) == 0;
}

// The converted copy is named after the source file with the first two arguments appended, padded
// to at least four digits: 1 and 2 give ".0001.0002", while 123456 and 99999 keep their full
// length.
TEST_F(FaxLayer, ConvertedFileIsPrivateAndRemoved) {
  const std::string bad = Path("bad.tif");
  tarvo_test::WriteFile(bad, "II*\0garbage");
  EXPECT_EQ(nullptr, faxapp_transmit_init(1, 2, 9600, "1", bad.c_str(), nullptr, 0, OnFax));
  EXPECT_FALSE(Exists(bad + ".0001.0002"));
  EXPECT_EQ(nullptr, faxapp_transmit_init(1, 2, 9600, "1", nullptr, nullptr, 0, OnFax));
  // A link at the converted name is not followed; a leftover of ours is replaced.
  const std::string page = PbmPage(Path("p.tif"), 1728, 50);
  const std::string victim = Path("victim");
  tarvo_test::WriteFile(victim, "keep");
  ASSERT_EQ(0, symlink(victim.c_str(), (page + ".0001.0002").c_str()));
  // Init must fail here rather than write through the link, which is why the target's content is
  // compared next.
  EXPECT_EQ(nullptr, faxapp_transmit_init(1, 2, 9600, "1", page.c_str(), nullptr, 0, OnFax));
  EXPECT_EQ("keep", tarvo_test::ReadFile(victim));
  tarvo_test::WriteFile(page + ".0001.0003", "leftover");
  faxapp_t* f = faxapp_transmit_init(1, 3, 9600, "1", page.c_str(), nullptr, 0, OnFax);
  ASSERT_NE(nullptr, f);
  struct stat st;
  ASSERT_EQ(0, stat((page + ".0001.0003").c_str(), &st));
  // The mask drops the file type bits. What remains must be read and write for the owner alone.
  EXPECT_EQ(0600u, st.st_mode & 0777);
  EXPECT_EQ(1728u, ReadPages(page + ".0001.0003")[0].width);
  // A file put in its place is not removed.
  ASSERT_EQ(0, unlink((page + ".0001.0003").c_str()));
  tarvo_test::WriteFile(page + ".0001.0003", "someone else's");
  // The name now belongs to a different file from the one init created. Abort still succeeds but
  // must leave it, so the name alone can't decide what is removed.
  EXPECT_EQ(0, faxapp_abort(f));
  EXPECT_TRUE(Exists(page + ".0001.0003"));
  // The name fits whatever the numbers.
  f = faxapp_transmit_init(123456, 99999, 9600, "1", page.c_str(), nullptr, 0, OnFax);
  ASSERT_NE(nullptr, f);
  EXPECT_TRUE(Exists(page + ".123456.99999"));
  EXPECT_EQ(0, faxapp_abort(f));
  EXPECT_FALSE(Exists(page + ".123456.99999"));
  EXPECT_EQ(-1, faxapp_abort(nullptr));
  EXPECT_EQ(-1, faxapp_release(nullptr));
  EXPECT_EQ(-1, faxapp_ref(nullptr));
}

// Two documents to a spandsp receiver: both arrive, row for row.
TEST_F(FaxLayer, SendsDocumentsToASpandspReceiver) {
  // Two pages here and one in the second document explain the three pages confirmed and received
  // below. The widths 1728, 1704 and 2048 also make the page width change within a call.
  const std::string first = LibtiffPages(Path("d1.tif"), {1728, 1704}, 300);
  const std::string second = PbmPage(Path("d2.tif"), 2048, 250, "g4", 3);
  const std::string received = Path("rx.tif");
  Terminal peer(false, received, "7654321");
  faxapp_t* f = faxapp_transmit_init(0, 1, 9600, "5551234", first.c_str(), nullptr, 0, OnFax);
  ASSERT_NE(nullptr, f);
  // Gives back the reference from init. The session is still used through gCurrent until the call
  // finishes.
  faxapp_unref(f);
  gMoreDocuments = 1;
  gNextFile = second;
  const size_t mark = LogMark();
  // Has to be set before the exchange starts, since OnFax passes gCurrent on when it queues the
  // second document.
  gCurrent = f;
  Exchange(&gCurrent, peer, 240);
  EXPECT_EQ(T30_ERR_OK, peer.result);
  EXPECT_EQ(std::vector<int>{0}, Types(FAXAPP_CALL_FINISHED));
  EXPECT_EQ(3u, Types(FAXAPP_PAGE_CONFIRMED).size());
  EXPECT_FALSE(Types(FAXAPP_REMOTE_IDENT).empty());
  // The first request is answered with the second document and the next one is declined, because
  // gMoreDocuments has then dropped to 0.
  EXPECT_EQ(2u, Types(FAXAPP_NEXT_DOCUMENT).size());
  EXPECT_FALSE(Exists(first + ".0000.0001"));
  const std::vector<PageRows> pages = ReadPages(received);
  ASSERT_EQ(3u, pages.size());
  const std::vector<PageRows> sent = ReadPages(first), sent2 = ReadPages(second);
  EXPECT_EQ(1728u, pages[0].width);
  EXPECT_EQ(sent[0].rows, pages[0].rows);
  ASSERT_EQ(300u, pages[1].rows.size());
  // 1704 pixels are 213 bytes, while the received row is 216 bytes long, so just the part that
  // came from the input is compared.
  EXPECT_EQ(Row(sent[1].rows[10].begin(), sent[1].rows[10].end()), Row(pages[1].rows[10].begin(), pages[1].rows[10].begin() + 213));
  EXPECT_EQ(2048u, pages[2].width);
  EXPECT_EQ(sent2[0].rows, pages[2].rows);
  bool success = false;
  for (const std::string& l : LogSince(mark)) success |= l.find("Fax transmitido com sucesso") != std::string::npos;
  EXPECT_TRUE(success);
}

// The receiver answers a spoiled page with RTN: 62, which a later MCF (the
// page sent again) sets back to 0; RTN on the last page leaves 62.
TEST_F(FaxLayer, RtnGives62UntilALaterMcf) {
  const std::string doc = LibtiffPages(Path("rtn.tif"), {1728, 1728}, 300);
  // Spoiling transmission 1 makes page one go out twice, and both pages end up confirmed with
  // result 0. Spoiling transmission 2 hits the last page, so one page is confirmed and kept.
  struct Case {
    int spoiled;  // page transmission the receiver spoils
    int result;
    size_t confirmed, received;
  } cases[] = {{1, 0, 2, 2}, {2, FAXAPP_ERR_BADPAGE, 1, 1}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.spoiled);
    // SetUp runs once for the whole table, so the second case would otherwise count the first
    // one's callbacks.
    gCalls.clear();
    const std::string received = Path("rtnrx" + std::to_string(c.spoiled) + ".tif");
    Terminal peer(false, received, "7654321");
    peer.spoiler.reset(new zemu::FaxRowSpoiler(peer.fax, false, c.spoiled));
    faxapp_t* f = faxapp_transmit_init(0, 1, 9600, "5551234", doc.c_str(), nullptr, 0, OnFax);
    ASSERT_NE(nullptr, f);
    faxapp_unref(f);
    const size_t mark = LogMark();
    gCurrent = f;
    Exchange(&gCurrent, peer, 240);
    // Proves that the spoiler really acted; without it, an undamaged transfer could be mistaken
    // for a recovered one.
    EXPECT_GT(peer.spoiler->Spoiled(), 100);
    EXPECT_EQ(std::vector<int>{c.result}, Types(FAXAPP_CALL_FINISHED));
    EXPECT_EQ(c.confirmed, Types(FAXAPP_PAGE_CONFIRMED).size());
    int rtn = 0;
    for (const std::string& l : LogSince(mark)) rtn += l.find("Fase D frame: RTN") != std::string::npos;
    EXPECT_EQ(1, rtn);
    const std::vector<PageRows> pages = ReadPages(received);
    ASSERT_EQ(c.received, pages.size());
    EXPECT_EQ(ReadPages(doc)[0].rows, pages[0].rows);
  }
}

// Receiving: the identification, the gain from the estimate, the page.
TEST_F(FaxLayer, ReceivesWithGainControl) {
  const std::string page = LibtiffPages(Path("g.tif"), {1728}, 200);
  const std::string received = Path("grx.tif");
  Terminal peer(true, page, "5551234");
  peer.gainDb = -10;
  faxapp_t* f = faxapp_receive_init(0, 1, 9600, "7654321", received.c_str(), 0, OnFax);
  ASSERT_NE(nullptr, f);
  EXPECT_EQ(-1, faxapp_set_gain_control(f, -5));
  EXPECT_EQ(-1, faxapp_set_gain_control(f, -49));
  // A target of -20 is accepted, while -5 and -49 above are refused, one on either side of the
  // range.
  EXPECT_EQ(0, faxapp_set_gain_control(f, -20));
  EXPECT_FLOAT_EQ(-20, faxapp_get_gain_control(f));
  faxapp_unref(f);
  const size_t mark = LogMark();
  gCurrent = f;
  Exchange(&gCurrent, peer, 120);
  EXPECT_EQ(T30_ERR_OK, peer.result);
  EXPECT_EQ(std::vector<int>{0}, Types(FAXAPP_CALL_FINISHED));
  // Neither start value can pass the checks below, so a missing log line fails the test.
  double estimate = 1, gain = 0;
  for (const std::string& l : LogSince(mark)) {
    // sscanf stores a number only when the text before it matches, so other lines leave the
    // variables alone. If several lines match, the last one counts.
    sscanf(l.c_str(), "FAXAPP: faxapp_receive: Device: 0 Canal: 1 - Potencia estimada: %lf dB", &estimate);
    sscanf(l.c_str(), "FAXAPP: faxapp_receive: Device: 0 Canal: 1 - Ganho %lf dB aplicado", &gain);
  }
  EXPECT_LT(estimate, -20);
  // The gain is the distance from the estimate to the target: an estimate of -26 dB with the
  // target of -20 would give a gain of 6 dB.
  EXPECT_NEAR(-20 - estimate, gain, 0.01);
  const std::vector<PageRows> pages = ReadPages(received);
  ASSERT_EQ(1u, pages.size());
  EXPECT_EQ(ReadPages(page)[0].rows, pages[0].rows);
}

TEST_F(FaxLayer, FramesAreCutAt1024) {
  faxapp_t* f = faxapp_receive_init(1, 2, 9600, "1", Path("c.tif").c_str(), 0, OnFax);
  ASSERT_NE(nullptr, f);
  uint8_t in[1200];
  // 0xD5 is silence in A-law.
  memset(in, 0xD5, sizeof in);
  const size_t mark = LogMark();
  // An oversized frame is cut and still counts as a success; the one log line below is the only
  // sign of it.
  EXPECT_EQ(0, faxapp_receive(f, in, 1200));
  std::vector<std::string> log = LogSince(mark);
  ASSERT_EQ(1u, log.size());
  EXPECT_EQ("FAXAPP: faxapp_receive: Device: 1 Canal: 2 - Limita tamanho do frame a 1024 amostras", log[0]);
  uint8_t out[1200];
  memset(out, 0x11, sizeof out);
  faxapp_transmit(f, out, 1200);
  // The buffer was filled with 0x11 beforehand, so its last 176 bytes (1200 - 1024) show that
  // nothing was written past the limit.
  EXPECT_EQ(Row(176, 0x11), Row(out + 1024, out + 1200));
  EXPECT_EQ(-1, faxapp_receive(f, nullptr, 10));
  // A null session yields 0 samples when transmitting, whereas the null buffer above is an error
  // when receiving.
  EXPECT_EQ(0, faxapp_transmit(nullptr, out, 10));
  EXPECT_EQ(0, faxapp_abort(f));
}

}  // namespace
}  // namespace fax_test
