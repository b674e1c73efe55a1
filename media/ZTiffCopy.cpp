/*
 * Copies images from one or more TIFF files into one output, driven by a tiffcp-style command
 * line, and brings each page to a fax width. Run parses the options, opens the output and walks
 * the inputs. For each page CopyPage sets the output's fields, then PickCopyFunc chooses how the
 * pixels travel: by rows, by strips or through a whole-page buffer. The fields must be set first,
 * because the copy methods take their sizes from them. A failed page ends the run with a negative
 * code; success returns the last page's output width.
 */
#include "ZTiffCopy.h"

#include <ctype.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <tiffio.h>

namespace {

// A letter followed by a colon takes a value. The leading pair therefore makes the comma itself an
// option with a value, as in "-,=%".
const char kOptions[] = ",:b:c:f:l:o:z:p:r:w:aistBLMC";

// Fields copied from every page when present.
struct CopiedTag {
  uint32_t tag;
  // The difference between 2 and 0 matters for shorts; rationals with either count are passed
  // through a pointer.
  uint16_t count;  // 1, 2, or 0 for a list read with its count
  TIFFDataType type;
};
const CopiedTag kTags[] = {
    {TIFFTAG_SUBFILETYPE, 1, TIFF_LONG},          {TIFFTAG_THRESHHOLDING, 1, TIFF_SHORT},
    {TIFFTAG_DOCUMENTNAME, 1, TIFF_ASCII},        {TIFFTAG_IMAGEDESCRIPTION, 1, TIFF_ASCII},
    {TIFFTAG_MAKE, 1, TIFF_ASCII},                {TIFFTAG_MODEL, 1, TIFF_ASCII},
    {TIFFTAG_MINSAMPLEVALUE, 1, TIFF_SHORT},      {TIFFTAG_MAXSAMPLEVALUE, 1, TIFF_SHORT},
    {TIFFTAG_XRESOLUTION, 1, TIFF_RATIONAL},      {TIFFTAG_YRESOLUTION, 1, TIFF_RATIONAL},
    {TIFFTAG_PAGENAME, 1, TIFF_ASCII},            {TIFFTAG_XPOSITION, 1, TIFF_RATIONAL},
    {TIFFTAG_YPOSITION, 1, TIFF_RATIONAL},        {TIFFTAG_RESOLUTIONUNIT, 1, TIFF_SHORT},
    {TIFFTAG_SOFTWARE, 1, TIFF_ASCII},            {TIFFTAG_DATETIME, 1, TIFF_ASCII},
    {TIFFTAG_ARTIST, 1, TIFF_ASCII},              {TIFFTAG_HOSTCOMPUTER, 1, TIFF_ASCII},
    {TIFFTAG_WHITEPOINT, 2, TIFF_RATIONAL},       {TIFFTAG_PRIMARYCHROMATICITIES, 0, TIFF_RATIONAL},
    {TIFFTAG_HALFTONEHINTS, 2, TIFF_SHORT},       {TIFFTAG_INKSET, 1, TIFF_SHORT},
    {TIFFTAG_DOTRANGE, 2, TIFF_SHORT},            {TIFFTAG_TARGETPRINTER, 1, TIFF_ASCII},
    {TIFFTAG_SAMPLEFORMAT, 1, TIFF_SHORT},        {TIFFTAG_YCBCRCOEFFICIENTS, 0, TIFF_RATIONAL},
    {TIFFTAG_YCBCRSUBSAMPLING, 2, TIFF_SHORT},    {TIFFTAG_YCBCRPOSITIONING, 1, TIFF_SHORT},
    {TIFFTAG_REFERENCEBLACKWHITE, 0, TIFF_RATIONAL}, {TIFFTAG_EXTRASAMPLES, 0, TIFF_SHORT},
    {TIFFTAG_SMINSAMPLEVALUE, 1, TIFF_DOUBLE},    {TIFFTAG_SMAXSAMPLEVALUE, 1, TIFF_DOUBLE},
    {TIFFTAG_STONITS, 1, TIFF_DOUBLE},
};

const char* const kUsage[] = {
    "usage: tiffcp [options] input... output",
    "where options are:",
    " -a              append to output instead of overwriting",
    " -o offset       set initial directory offset",
    " -p contig       pack samples contiguously (e.g. RGBRGB...)",
    " -p separate     store samples separately (e.g. RRR...GGG...BBB...)",
    " -s              write output in strips",
    " -t              write output in tiles",
    " -i              ignore read errors",
    " -b file[,#]     bias (dark) monochrome image to be subtracted from all others",
    " -,=%            use % rather than , to separate image #'s (per Note below)",
    "",
    " -r #            make each strip have no more than # rows",
    " -w #            set output tile width (pixels)",
    " -l #            set output tile length (pixels)",
    "",
    " -f lsb2msb      force lsb-to-msb FillOrder for output",
    " -f msb2lsb      force msb-to-lsb FillOrder for output",
    "",
    " -c lzw[:opts]   compress output with Lempel-Ziv & Welch encoding",
    " -c zip[:opts]   compress output with deflate encoding",
    " -c jpeg[:opts]  compress output with JPEG encoding",
    " -c packbits     compress output with packbits encoding",
    " -c g3[:opts]    compress output with CCITT Group 3 encoding",
    " -c g4           compress output with CCITT Group 4 encoding",
    " -c none         use no compression algorithm on output",
    "",
    "Group 3 options:",
    " 1d              use default CCITT Group 3 1D-encoding",
    " 2d              use optional CCITT Group 3 2D-encoding",
    " fill            byte-align EOL codes",
    "For example, -c g3:2d:fill to get G3-2D-encoded data with byte-aligned EOLs",
    "",
    "JPEG options:",
    " #               set compression quality level (0-100, default 75)",
    " r               output color image as RGB rather than YCbCr",
    "For example, -c jpeg:r:50 to get JPEG-encoded RGB data with 50% comp. quality",
    "",
    "LZW and deflate options:",
    " #               set predictor value",
    "For example, -c lzw:2 to get LZW-encoded data with horizontal differencing",
    "",
    "Note that input filenames may be of the form filename,x,y,z",
    "where x, y, and z specify image numbers in the filename to copy.",
    "example:  tiffcp -c none -b esp.tif,1 esp.tif,0 test.tif",
    "  subtract 2nd image in esp.tif from 1st yielding uncompressed result test.tif",
};

void Usage() {
  fprintf(stderr, "%s\n\n", TIFFGetVersion());
  for (const char* line : kUsage) fprintf(stderr, "%s\n", line);
}

// Option state of one call.
struct Options {
  // In compression, predictor, g3opts, config, outtiled and the tile sizes -1 means not given, and
  // CopyPage then goes by the input page.
  int compression = -1;
  int predictor = -1;
  int g3opts = -1;
  int quality = 75;
  int jpegcolormode = JPEGCOLORMODE_RGB;
  int fillorder = 0;
  int config = -1;
  // 0 takes the input's rows per strip or the library's default. An option value of -1, held here
  // as the largest uint32, puts the whole page in one strip.
  uint32_t rowsperstrip = 0;
  int64_t tilewidth = -1, tilelength = -1;
  int outtiled = -1;
  bool ignore = false;
  uint64_t diroff = 0;
  TIFF* bias = nullptr;
  char imagesep = ',';
  std::string mode = "w";
  int pageInSequence = 0;  // output pages are numbered (several inputs)
  uint16_t pageNumber = 0;
  int width = -1;          // output width of the last page
};

// Base 0 accepts hex and octal too: "0x100" is 256 and "010" is 8.
int ParseUnsigned(const char* s) { return static_cast<int>(strtoul(s, nullptr, 0)); }

// Splits the list at its colons by writing terminators into it, so cp must be writable. Words are
// matched by prefix and without regard to case; "2d:fill" sets both bits.
bool ProcessG3(Options& o, char* cp) {
  // Leaving -1 behind makes CopyPage use these options instead of the input's, even when "1d"
  // alone leaves no bit set.
  o.g3opts = 0;
  while (cp) {
    char* next = strchr(cp, ':');
    if (next) *next++ = '\0';
    if (!strncasecmp(cp, "1d", 2))
      o.g3opts &= ~GROUP3OPT_2DENCODING;
    else if (!strncasecmp(cp, "2d", 2))
      o.g3opts |= GROUP3OPT_2DENCODING;
    else if (!strncasecmp(cp, "fill", 4))
      o.g3opts |= GROUP3OPT_FILLBITS;
    else
      return false;
    cp = next;
  }
  return true;
}

bool ProcessCompress(Options& o, const char* value) {
  // The parsing cuts the text in place, so it works on a copy and leaves the caller's argument
  // intact.
  std::string copy(value);
  char* opt = &copy[0];
  char* sub = strchr(opt, ':');
  if (sub) *sub++ = '\0';
  if (!strcasecmp(opt, "none")) {
    o.compression = COMPRESSION_NONE;
  } else if (!strcasecmp(opt, "packbits")) {
    o.compression = COMPRESSION_PACKBITS;
  } else if (!strcasecmp(opt, "jpeg")) {
    o.compression = COMPRESSION_JPEG;
    while (sub) {
      char* next = strchr(sub, ':');
      if (next) *next++ = '\0';
      // A digit starts the quality and an r turns off the RGB color mode, in either order: "r:50"
      // and "50:r" give the same result.
      if (isdigit(static_cast<unsigned char>(*sub)))
        o.quality = atoi(sub);
      else if (*sub == 'r')
        o.jpegcolormode = JPEGCOLORMODE_RAW;
      else
        return false;
      sub = next;
    }
  } else if (!strcasecmp(opt, "g3")) {
    o.compression = COMPRESSION_CCITTFAX3;
    // Plain "g3" leaves g3opts at -1, so the page keeps the Group 3 options of the input.
    if (sub && !ProcessG3(o, sub)) return false;
  } else if (!strcasecmp(opt, "g4")) {
    o.compression = COMPRESSION_CCITTFAX4;
  } else if (!strcasecmp(opt, "lzw") || !strcasecmp(opt, "zip")) {
    o.compression = !strcasecmp(opt, "lzw") ? COMPRESSION_LZW : COMPRESSION_ADOBE_DEFLATE;
    if (sub) o.predictor = atoi(sub);
  } else {
    return false;
  }
  return true;
}

// ---------------------------------------------------------------- fields

void CopyTag(TIFF* in, TIFF* out, const CopiedTag& t) {
  // libtiff's get and set calls are variadic, so each type and count needs variables of its own. A
  // field the input lacks is left unset in the output. Strings and lists belong to the input; the
  // library copies them when they are set.
  switch (t.type) {
    case TIFF_SHORT:
      if (t.count == 1) {
        uint16_t v;
        if (TIFFGetField(in, t.tag, &v)) TIFFSetField(out, t.tag, v);
      } else if (t.count == 2) {
        uint16_t a, b;
        if (TIFFGetField(in, t.tag, &a, &b)) TIFFSetField(out, t.tag, a, b);
      } else {
        // A short list of open length comes back as a count and a pointer, and both are handed on.
        uint16_t n;
        uint16_t* v;
        if (TIFFGetField(in, t.tag, &n, &v)) TIFFSetField(out, t.tag, n, v);
      }
      break;
    case TIFF_LONG: {
      uint32_t v;
      if (TIFFGetField(in, t.tag, &v)) TIFFSetField(out, t.tag, v);
      break;
    }
    case TIFF_RATIONAL:
      if (t.count == 1) {
        float v;
        if (TIFFGetField(in, t.tag, &v)) TIFFSetField(out, t.tag, v);
      } else {
        // Rational lists travel as a bare pointer. The library knows their length from the tag,
        // for example 2 values for the white point and 6 for the primary chromaticities.
        float* v;
        if (TIFFGetField(in, t.tag, &v)) TIFFSetField(out, t.tag, v);
      }
      break;
    case TIFF_ASCII: {
      char* v;
      if (TIFFGetField(in, t.tag, &v)) TIFFSetField(out, t.tag, v);
      break;
    }
    case TIFF_DOUBLE: {
      double v;
      if (TIFFGetField(in, t.tag, &v)) TIFFSetField(out, t.tag, v);
      break;
    }
    default:
      TIFFError(TIFFFileName(in), "Data type %d is not supported, tag %d skipped.", t.type, static_cast<int>(t.tag));
      break;
  }
}

// T has to be the type libtiff uses for the tag, since the library writes through an untyped
// variadic pointer and the compiler cannot check it.
template <typename T>
void CopyField(TIFF* in, TIFF* out, uint32_t tag) {
  T v;
  if (TIFFGetField(in, tag, &v)) TIFFSetField(out, tag, v);
}

// ---------------------------------------------------------------- methods

struct Page {
  TIFF* in;
  TIFF* out;
  const Options& o;
  // width is the fax width chosen for the output, not that of the input; methods that need the
  // input's width ask the file for it or go by its row size.
  uint32_t length, width;  // image length, output width
  uint16_t spp;
};

// Copies the pixels of a page whose output fields are already set. A false result ends the whole
// run, not just the page.
typedef bool (*CopyMethod)(Page& p);

bool ReadRow(Page& p, void* buf, uint32_t row, uint16_t sample = 0) {
  // With ignore set a failed read passes, and the row is written with whatever the buffer then
  // holds.
  if (TIFFReadScanline(p.in, buf, row, sample) >= 0 || p.o.ignore) return true;
  TIFFError(TIFFFileName(p.in), "Error, can't read scanline %lu", static_cast<unsigned long>(row));
  return false;
}
// Unlike read errors, write errors are fatal even when ignore is set.
bool WriteRow(Page& p, void* buf, uint32_t row, uint16_t sample = 0) {
  if (TIFFWriteScanline(p.out, buf, row, sample) >= 0) return true;
  TIFFError(TIFFFileName(p.out), "Error, can't write scanline %lu", static_cast<unsigned long>(row));
  return false;
}

// A row or tile buffer a crafted file could make huge is refused.
bool TooLarge(const Page& p, tmsize_t bytes) {
  // The limit is 256 MiB, and exactly that much still passes. Zero and negative sizes pass too, so
  // the copy methods test for those separately.
  if (bytes <= (tmsize_t{1} << 28)) return false;
  TIFFError(TIFFFileName(p.in), "Error, can't allocate space for a buffer of %lld bytes", static_cast<long long>(bytes));
  return true;
}

// The buffer holds the larger of the two rows; rows wider than the output
// are cut at its width.
bool CpContig2ContigByRow(Page& p) {
  const tmsize_t inSize = TIFFScanlineSize(p.in), outSize = TIFFScanlineSize(p.out);
  if (inSize <= 0 || outSize <= 0 || TooLarge(p, std::max(inSize, outSize))) return false;
  std::vector<uint8_t> buf(static_cast<size_t>(std::max(inSize, outSize)), 0);
  for (uint32_t row = 0; row < p.length; ++row) {
    if (!ReadRow(p, buf.data(), row)) return false;
    // A bilevel row of 1700 pixels has 213 bytes and its 1728-pixel output row 216, so the last 3
    // bytes are cleared for every row. Zero is white on a min-is-white page.
    if (inSize < outSize) memset(buf.data() + inSize, 0, static_cast<size_t>(outSize - inSize));
    if (!WriteRow(p, buf.data(), row)) return false;
  }
  return true;
}

// Strip n of the input becomes strip n of the output. That holds because PickCopyFunc takes this
// method for equal rows per strip and equal widths. The strips are decoded and encoded again, so
// the two compressions may differ.
bool CpDecodedStrips(Page& p) {
  const tmsize_t stripSize = TIFFStripSize(p.in);
  if (stripSize <= 0) return false;
  std::vector<uint8_t> buf;
  try {
    buf.resize(static_cast<size_t>(stripSize));
  } catch (const std::bad_alloc&) {
    TIFFError(TIFFFileName(p.in), "Error, can't allocate memory buffer of size %lu to read strips",
              static_cast<unsigned long>(stripSize));
    return false;
  }
  const tstrip_t strips = TIFFNumberOfStrips(p.in);
  uint32_t rowsPerStrip = p.length;
  TIFFGetFieldDefaulted(p.in, TIFFTAG_ROWSPERSTRIP, &rowsPerStrip);
  uint32_t row = 0;
  for (tstrip_t s = 0; s < strips; ++s) {
    // The last strip may be short: 100 rows in strips of 32 leave 4 for the fourth. Capping row at
    // the page length keeps the unsigned subtraction from wrapping when the file has more strips
    // than its length needs.
    const uint32_t rows = std::min(rowsPerStrip, p.length - std::min(row, p.length));
    const tmsize_t cc = s + 1 == strips ? TIFFVStripSize(p.in, rows) : stripSize;
    if (TIFFReadEncodedStrip(p.in, s, buf.data(), cc) < 0 && !p.o.ignore) {
      TIFFError(TIFFFileName(p.in), "Error, can't read strip %lu", static_cast<unsigned long>(s));
      return false;
    }
    if (TIFFWriteEncodedStrip(p.out, s, buf.data(), cc) < 0) {
      TIFFError(TIFFFileName(p.out), "Error, can't write strip %lu", static_cast<unsigned long>(s));
      return false;
    }
    row += rowsPerStrip;
  }
  return true;
}

// Subtraction stops at zero: 200 - 30 gives 170, while 10 - 30 gives 0 and not a wrapped 236. The
// length is in bytes, and T must be the sample type.
template <typename T>
void Subtract(uint8_t* img, const uint8_t* bias, size_t bytes) {
  T* i = reinterpret_cast<T*>(img);
  const T* b = reinterpret_cast<const T*>(bias);
  for (size_t n = 0; n < bytes / sizeof(T); ++n) i[n] = i[n] > b[n] ? static_cast<T>(i[n] - b[n]) : 0;
}

bool CpBiasedContig2Contig(Page& p) {
  TIFF* bias = p.o.bias;
  if (p.spp != 1) {
    fprintf(stderr, "Can't bias %s,%d as it has >1 Sample/Pixel\n", TIFFFileName(p.in), TIFFCurrentDirectory(p.in));
    return false;
  }
  uint32_t biasWidth = 0, biasLength = 0, inWidth = 0;
  TIFFGetField(bias, TIFFTAG_IMAGEWIDTH, &biasWidth);
  TIFFGetField(bias, TIFFTAG_IMAGELENGTH, &biasLength);
  TIFFGetField(p.in, TIFFTAG_IMAGEWIDTH, &inWidth);
  const tmsize_t size = TIFFScanlineSize(p.in);
  // Rows are subtracted sample by sample at equal offsets, so bias and page must agree in width,
  // length and row size.
  if (size != TIFFScanlineSize(bias) || biasLength != p.length || biasWidth != inWidth) {
    fprintf(stderr, "Bias image %s,%d\nis not the same size as %s,%d\n", TIFFFileName(bias),
            TIFFCurrentDirectory(bias), TIFFFileName(p.in), TIFFCurrentDirectory(p.in));
    return false;
  }
  uint16_t bits = 1;
  TIFFGetFieldDefaulted(p.in, TIFFTAG_BITSPERSAMPLE, &bits);
  // Subtract steps through whole 8-, 16- or 32-bit samples; bilevel and other packed pages are
  // refused.
  if (bits != 8 && bits != 16 && bits != 32) {
    fprintf(stderr, "No support for biasing %d bit pixels\n", bits);
    return false;
  }
  const tmsize_t outSize = TIFFScanlineSize(p.out);
  if (size <= 0 || outSize <= 0 || TooLarge(p, std::max(size, outSize))) return false;
  std::vector<uint8_t> buf(static_cast<size_t>(std::max(size, outSize)), 0), biasRow(static_cast<size_t>(size));
  for (uint32_t row = 0; row < p.length; ++row) {
    if (!ReadRow(p, buf.data(), row)) return false;
    // The bias file stays on the image chosen with -b and is read again from row 0 for each page.
    if (TIFFReadScanline(bias, biasRow.data(), row, 0) < 0 && !p.o.ignore) {
      TIFFError(TIFFFileName(bias), "Error, can't read biased scanline %lu", static_cast<unsigned long>(row));
      return false;
    }
    if (bits == 8)
      Subtract<uint8_t>(buf.data(), biasRow.data(), static_cast<size_t>(size));
    else if (bits == 16)
      Subtract<uint16_t>(buf.data(), biasRow.data(), static_cast<size_t>(size));
    else
      Subtract<uint32_t>(buf.data(), biasRow.data(), static_cast<size_t>(size));
    if (!WriteRow(p, buf.data(), row)) return false;
  }
  return true;
}

// Planar conversions row by row (8-bit samples; the widths are equal or
// the rows are cut at the output width).
bool CpContig2SeparateByRow(Page& p) {
  const tmsize_t inSize = TIFFScanlineSize(p.in), outSize = TIFFScanlineSize(p.out);
  if (inSize <= 0 || outSize <= 0 || TooLarge(p, std::max(inSize, outSize))) return false;
  std::vector<uint8_t> in(static_cast<size_t>(inSize)), out(static_cast<size_t>(outSize), 0);
  // The narrower side sets the count: surplus input is cut, and output bytes without input stay 0.
  const size_t pixels = std::min(static_cast<size_t>(outSize), static_cast<size_t>(inSize) / p.spp);
  // Separate output holds one plane after the other, so the input is read through once per sample.
  for (uint16_t s = 0; s < p.spp; ++s)
    for (uint32_t row = 0; row < p.length; ++row) {
      if (!ReadRow(p, in.data(), row)) return false;
      // With 3 samples, plane 1 takes input bytes 1, 4, 7 and so on. With one sample this is a
      // plain byte copy, so the bit depth does not matter then.
      for (size_t i = 0; i < pixels; ++i) out[i] = in[i * p.spp + s];
      if (!WriteRow(p, out.data(), row, s)) return false;
    }
  return true;
}

// Gathers one row from every plane before writing the output row. With 3 samples, byte i of plane
// 2 lands at i * 3 + 2.
bool CpSeparate2ContigByRow(Page& p) {
  const tmsize_t inSize = TIFFScanlineSize(p.in), outSize = TIFFScanlineSize(p.out);
  if (inSize <= 0 || outSize <= 0 || TooLarge(p, std::max(inSize, outSize))) return false;
  std::vector<uint8_t> in(static_cast<size_t>(inSize)), out(static_cast<size_t>(outSize), 0);
  const size_t pixels = std::min(static_cast<size_t>(inSize), static_cast<size_t>(outSize) / p.spp);
  for (uint32_t row = 0; row < p.length; ++row) {
    for (uint16_t s = 0; s < p.spp; ++s) {
      if (!ReadRow(p, in.data(), row, s)) return false;
      for (size_t i = 0; i < pixels; ++i) out[i * p.spp + s] = in[i];
    }
    if (!WriteRow(p, out.data(), row)) return false;
  }
  return true;
}

// The layout stays the same, so bytes are copied plane by plane without regard to bit depth, and
// rows are cut or zero-filled to the output's size.
bool CpSeparate2SeparateByRow(Page& p) {
  const tmsize_t inSize = TIFFScanlineSize(p.in), outSize = TIFFScanlineSize(p.out);
  if (inSize <= 0 || outSize <= 0 || TooLarge(p, std::max(inSize, outSize))) return false;
  std::vector<uint8_t> buf(static_cast<size_t>(std::max(inSize, outSize)), 0);
  for (uint16_t s = 0; s < p.spp; ++s)
    for (uint32_t row = 0; row < p.length; ++row) {
      if (!ReadRow(p, buf.data(), row, s)) return false;
      if (inSize < outSize) memset(buf.data() + inSize, 0, static_cast<size_t>(outSize - inSize));
      if (!WriteRow(p, buf.data(), row, s)) return false;
    }
  return true;
}

// The whole page through one buffer, contiguous samples, strips or tiles
// on either side (equal widths only).
bool ReadWhole(Page& p, std::vector<uint8_t>& img, tmsize_t rowSize) {
  TIFF* in = p.in;
  if (!TIFFIsTiled(in)) {
    // Rows are placed rowSize bytes apart, the layout in which WriteWhole reads them.
    for (uint32_t row = 0; row < p.length; ++row)
      if (!ReadRow(p, img.data() + static_cast<size_t>(rowSize) * row, row)) return false;
    return true;
  }
  uint32_t tw = 0, tl = 0;
  TIFFGetField(in, TIFFTAG_TILEWIDTH, &tw);
  TIFFGetField(in, TIFFTAG_TILELENGTH, &tl);
  const tmsize_t tileSize = TIFFTileSize(in), tileRow = TIFFTileRowSize(in);
  // A zero tile width would be a divisor below, and a zero width or length would keep the loops
  // from advancing, so such fields end the copy.
  if (tw == 0 || tl == 0 || tileSize <= 0 || tileRow <= 0 || TooLarge(p, tileSize)) return false;
  std::vector<uint8_t> tile(static_cast<size_t>(tileSize));
  const size_t bytesPerPixel = static_cast<size_t>(tileRow) / tw;
  // Tiles on the lower and right edges reach past the image. With 1000 rows and tiles of 256,
  // those at y 768 supply 232 rows and the rest of them is ignored.
  for (uint32_t y = 0; y < p.length; y += tl)
    for (uint32_t x = 0; x < p.width; x += tw) {
      if (TIFFReadTile(in, tile.data(), x, y, 0, 0) < 0 && !p.o.ignore) {
        TIFFError(TIFFFileName(in), "Error, can't read tile at %lu %lu", static_cast<unsigned long>(x),
                  static_cast<unsigned long>(y));
        return false;
      }
      const size_t cols = std::min<size_t>(tw, p.width - x) * bytesPerPixel;
      for (uint32_t r = 0; r < tl && y + r < p.length; ++r)
        memcpy(img.data() + static_cast<size_t>(rowSize) * (y + r) + x * bytesPerPixel,
               tile.data() + static_cast<size_t>(tileRow) * r, std::min(cols, static_cast<size_t>(rowSize) - x * bytesPerPixel));
    }
  return true;
}

bool WriteWhole(Page& p, std::vector<uint8_t>& img, tmsize_t rowSize) {
  TIFF* out = p.out;
  if (!TIFFIsTiled(out)) {
    uint32_t rps = p.length;
    TIFFGetFieldDefaulted(out, TIFFTAG_ROWSPERSTRIP, &rps);
    // A step of 0 would keep the strip loop from ever ending.
    if (rps == 0) rps = p.length;
    tstrip_t s = 0;
    for (uint32_t row = 0; row < p.length; row += rps, ++s) {
      // The last strip takes what is left: 70 rows in strips of 32 go out as 32, 32 and 6.
      const uint32_t rows = std::min(rps, p.length - row);
      if (TIFFWriteEncodedStrip(out, s, img.data() + static_cast<size_t>(rowSize) * row, rowSize * rows) < 0) {
        TIFFError(TIFFFileName(out), "Error, can't write strip %lu", static_cast<unsigned long>(s));
        return false;
      }
    }
    return true;
  }
  uint32_t tw = 0, tl = 0;
  TIFFGetField(out, TIFFTAG_TILEWIDTH, &tw);
  TIFFGetField(out, TIFFTAG_TILELENGTH, &tl);
  const tmsize_t tileSize = TIFFTileSize(out), tileRow = TIFFTileRowSize(out);
  if (tw == 0 || tl == 0 || tileSize <= 0 || tileRow <= 0 || TooLarge(p, tileSize)) return false;
  std::vector<uint8_t> tile(static_cast<size_t>(tileSize));
  const size_t bytesPerPixel = static_cast<size_t>(tileRow) / tw;
  for (uint32_t y = 0; y < p.length; y += tl)
    for (uint32_t x = 0; x < p.width; x += tw) {
      // Cleared for every tile, so the part beyond the image edge holds zeros and not the pixels
      // of the tile before.
      std::fill(tile.begin(), tile.end(), 0);
      const size_t cols = std::min<size_t>(tw, p.width - x) * bytesPerPixel;
      for (uint32_t r = 0; r < tl && y + r < p.length; ++r)
        memcpy(tile.data() + static_cast<size_t>(tileRow) * r,
               img.data() + static_cast<size_t>(rowSize) * (y + r) + x * bytesPerPixel,
               std::min(cols, static_cast<size_t>(rowSize) - x * bytesPerPixel));
      if (TIFFWriteTile(out, tile.data(), x, y, 0, 0) < 0) {
        TIFFError(TIFFFileName(out), "Error, can't write tile at %lu %lu", static_cast<unsigned long>(x),
                  static_cast<unsigned long>(y));
        return false;
      }
    }
  return true;
}

bool CpImage(Page& p) {
  const tmsize_t rowSize = TIFFScanlineSize(p.in);
  // ReadWhole and WriteWhole share one image buffer and one row size, so the page fails when the
  // two files' rows differ in length.
  if (rowSize <= 0 || rowSize != TIFFScanlineSize(p.out)) return false;
  const uint64_t total = static_cast<uint64_t>(rowSize) * p.length;
  // The product is formed in 64 bits, where it cannot wrap before the test. A page without rows
  // fails here, and 2 GiB is the most that is accepted.
  if (total == 0 || total > (1ull << 31)) {
    TIFFError(TIFFFileName(p.in), "Error, no space for image buffer");
    return false;
  }
  std::vector<uint8_t> img;
  try {
    img.assign(static_cast<size_t>(total), 0);
  } catch (const std::bad_alloc&) {
    TIFFError(TIFFFileName(p.in), "Error, can't allocate space for image buffer");
    return false;
  }
  return ReadWhole(p, img, rowSize) && WriteWhole(p, img, rowSize);
}

// Null means that the page cannot be copied, which has then been reported on stderr. The choice
// depends on the output's tiling and strips, so CopyPage calls this after setting them.
CopyMethod PickCopyFunc(Page& p, uint16_t bitspersample, uint16_t inConfig, uint16_t outConfig, uint32_t inWidth) {
  TIFF* in = p.in;
  TIFF* out = p.out;
  // The layout conversions move single bytes, so with several samples each must be 8 bits. With
  // one sample the two layouts hold the same data and any depth may pass.
  if (inConfig != outConfig && bitspersample != 8 && p.spp > 1) {
    fprintf(stderr, "%s: Cannot handle different planar configuration w/ bits/sample != 8\n", TIFFFileName(in));
    return nullptr;
  }
  const bool inTiled = TIFFIsTiled(in), outTiled = TIFFIsTiled(out);
  if ((inTiled || outTiled) && p.o.bias) {
    fprintf(stderr, "%s: Cannot handle tiled configuration w/bias image\n", TIFFFileName(in));
    return nullptr;
  }
  // Tiles on either side need contiguous samples and equal widths; any other tiled page falls
  // through to the message at the end. As output widths come from FaxWidth, such an input has to
  // be 1728, 2048 or 2432 pixels wide.
  if (inTiled || outTiled) {
    // Multi-sample separate planes take the row paths only.
    if (inWidth == p.width && inConfig == PLANARCONFIG_CONTIG && outConfig == PLANARCONFIG_CONTIG) return CpImage;
  } else if (inConfig == PLANARCONFIG_CONTIG && outConfig == PLANARCONFIG_CONTIG) {
    uint32_t inRps = 0, outRps = 0;
    TIFFGetFieldDefaulted(in, TIFFTAG_ROWSPERSTRIP, &inRps);
    TIFFGetField(out, TIFFTAG_ROWSPERSTRIP, &outRps);
    // Whole strips can be handed over when strip height and width agree. A 1700-pixel page widened
    // to 1728 goes by rows instead, where each row can be filled up.
    if (inRps == outRps && !p.o.bias && inWidth == p.width) return CpDecodedStrips;
    return p.o.bias ? CpBiasedContig2Contig : CpContig2ContigByRow;
  } else if (!p.o.bias) {
    if (inConfig == PLANARCONFIG_CONTIG) return CpContig2SeparateByRow;
    if (outConfig == PLANARCONFIG_CONTIG) return CpSeparate2ContigByRow;
    return CpSeparate2SeparateByRow;
  }
  fprintf(stderr, "tiffcp: %s: Don't know how to copy/convert image.\n", TIFFFileName(in));
  return nullptr;
}

// Goes up to the next of three widths: 1700 gives 1728 and 1800 gives 2048. Everything above 2048
// becomes 2432, so a 3000-pixel page loses its right-hand part in the row copies.
uint32_t FaxWidth(uint32_t w) { return w <= 1728 ? 1728 : w <= 2048 ? 2048 : 2432; }

// One page; false when it cannot be copied.
bool CopyPage(Options& o, TIFF* in, TIFF* out) {
  uint32_t width = 0, length = 0;
  TIFFGetField(in, TIFFTAG_IMAGEWIDTH, &width);
  const uint32_t outWidth = FaxWidth(width);
  TIFFSetField(out, TIFFTAG_IMAGEWIDTH, outWidth);
  // Overwritten by each page, so Run ends up returning the width of the last one.
  o.width = static_cast<int>(outWidth);
  CopyField<uint32_t>(in, out, TIFFTAG_IMAGELENGTH);
  TIFFGetField(in, TIFFTAG_IMAGELENGTH, &length);
  CopyField<uint16_t>(in, out, TIFFTAG_BITSPERSAMPLE);
  CopyField<uint16_t>(in, out, TIFFTAG_SAMPLESPERPIXEL);
  uint16_t bitspersample = 1, spp = 1, inCompression = COMPRESSION_NONE, photometric = PHOTOMETRIC_MINISWHITE;
  TIFFGetFieldDefaulted(in, TIFFTAG_BITSPERSAMPLE, &bitspersample);
  TIFFGetFieldDefaulted(in, TIFFTAG_SAMPLESPERPIXEL, &spp);
  TIFFGetField(in, TIFFTAG_COMPRESSION, &inCompression);
  const bool havePhotometric = TIFFGetField(in, TIFFTAG_PHOTOMETRIC, &photometric);
  const uint16_t compression = o.compression >= 0 ? static_cast<uint16_t>(o.compression) : inCompression;
  TIFFSetField(out, TIFFTAG_COMPRESSION, compression);
  if (compression == COMPRESSION_JPEG) {
    if (inCompression == COMPRESSION_JPEG) TIFFSetField(in, TIFFTAG_JPEGCOLORMODE, JPEGCOLORMODE_RGB);
    // RGB pages are stored as YCbCr in JPEG, with the library converting on the way, unless the r
    // option asked for raw color.
    if (photometric == PHOTOMETRIC_RGB && o.jpegcolormode == JPEGCOLORMODE_RGB)
      TIFFSetField(out, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_YCBCR);
    else if (havePhotometric)
      TIFFSetField(out, TIFFTAG_PHOTOMETRIC, photometric);
  } else if (compression == COMPRESSION_SGILOG || compression == COMPRESSION_SGILOG24) {
    TIFFSetField(out, TIFFTAG_PHOTOMETRIC, spp == 1 ? PHOTOMETRIC_LOGL : PHOTOMETRIC_LOGLUV);
  } else if (havePhotometric) {
    TIFFSetField(out, TIFFTAG_PHOTOMETRIC, photometric);
  }
  if (o.fillorder)
    TIFFSetField(out, TIFFTAG_FILLORDER, o.fillorder);
  else
    CopyField<uint16_t>(in, out, TIFFTAG_FILLORDER);
  uint16_t orientation = ORIENTATION_TOPLEFT;
  TIFFGetFieldDefaulted(in, TIFFTAG_ORIENTATION, &orientation);
  // Just the tag changes; no row or column is moved. The two bottom-right variants become
  // bottom-left and the top-right ones top-left, each with a warning.
  switch (orientation) {
    case ORIENTATION_BOTRIGHT:
    case ORIENTATION_RIGHTBOT:
      TIFFWarning(TIFFFileName(in), "using bottom-left orientation");
      orientation = ORIENTATION_BOTLEFT;
      break;
    case ORIENTATION_LEFTBOT:
    case ORIENTATION_BOTLEFT:
    case ORIENTATION_TOPLEFT:
    case ORIENTATION_LEFTTOP:
      break;
    default:
      TIFFWarning(TIFFFileName(in), "using top-left orientation");
      orientation = ORIENTATION_TOPLEFT;
      break;
  }
  TIFFSetField(out, TIFFTAG_ORIENTATION, orientation);
  // Without -s, -t, -w or -l the output is tiled when the input is.
  const bool outTiled = o.outtiled == -1 ? TIFFIsTiled(in) != 0 : o.outtiled == 1;
  if (outTiled) {
    uint32_t tw = static_cast<uint32_t>(o.tilewidth), tl = static_cast<uint32_t>(o.tilelength);
    if (o.tilewidth == -1) TIFFGetField(in, TIFFTAG_TILEWIDTH, &tw);
    if (o.tilelength == -1) TIFFGetField(in, TIFFTAG_TILELENGTH, &tl);
    // A zero makes TIFFDefaultTileSize choose the size. That call also rounds up to a multiple of
    // 16, so "-w 100" gives tiles 112 wide.
    if (o.tilewidth == -1 && !TIFFIsTiled(in)) tw = 0;
    if (o.tilelength == -1 && !TIFFIsTiled(in)) tl = 0;
    TIFFDefaultTileSize(out, &tw, &tl);
    TIFFSetField(out, TIFFTAG_TILEWIDTH, tw);
    TIFFSetField(out, TIFFTAG_TILELENGTH, tl);
  } else {
    uint32_t rps = o.rowsperstrip;
    if (rps == static_cast<uint32_t>(-1)) {
      rps = length;
    } else if (rps == 0) {
      // The library derives its default from the output's row size, so width, bit depth and
      // samples per pixel have to be set before this point.
      if (!TIFFGetField(in, TIFFTAG_ROWSPERSTRIP, &rps) || TIFFIsTiled(in)) rps = TIFFDefaultStripSize(out, rps);
    }
    // "-r 500" on a page of 300 rows gives 300. The largest uint32, as read from an input, is kept
    // and means a single strip.
    if (rps > length && rps != static_cast<uint32_t>(-1)) rps = length;
    // A page of no rows, or an input that states 0, would otherwise set a strip height of zero.
    if (rps == 0) rps = 1;
    TIFFSetField(out, TIFFTAG_ROWSPERSTRIP, rps);
  }
  uint16_t inConfig = PLANARCONFIG_CONTIG;
  TIFFGetFieldDefaulted(in, TIFFTAG_PLANARCONFIG, &inConfig);
  const uint16_t outConfig = o.config >= 0 ? static_cast<uint16_t>(o.config) : inConfig;
  TIFFSetField(out, TIFFTAG_PLANARCONFIG, outConfig);
  if (bitspersample <= 16 && (photometric == PHOTOMETRIC_PALETTE)) {
    uint16_t *r, *g, *b;
    if (TIFFGetField(in, TIFFTAG_COLORMAP, &r, &g, &b)) TIFFSetField(out, TIFFTAG_COLORMAP, r, g, b);
  }
  if (spp < 5 && bitspersample <= 16) {
    uint16_t *r, *g, *b;
    if (TIFFGetField(in, TIFFTAG_TRANSFERFUNCTION, &r, &g, &b)) {
      if (spp >= 3)
        TIFFSetField(out, TIFFTAG_TRANSFERFUNCTION, r, g, b);
      else
        TIFFSetField(out, TIFFTAG_TRANSFERFUNCTION, r);
    }
  }
  // libtiff knows a codec's own fields only after the compression has been selected, so this has
  // to stay behind the setting of TIFFTAG_COMPRESSION.
  switch (compression) {
    case COMPRESSION_JPEG:
      TIFFSetField(out, TIFFTAG_JPEGQUALITY, o.quality);
      TIFFSetField(out, TIFFTAG_JPEGCOLORMODE, o.jpegcolormode);
      break;
    case COMPRESSION_LZW:
    case COMPRESSION_ADOBE_DEFLATE:
    case COMPRESSION_DEFLATE:
    case COMPRESSION_LZMA:
      if (o.predictor != -1)
        TIFFSetField(out, TIFFTAG_PREDICTOR, o.predictor);
      else
        CopyField<uint16_t>(in, out, TIFFTAG_PREDICTOR);
      break;
    case COMPRESSION_CCITTFAX3:
    case COMPRESSION_CCITTFAX4:
      if (compression == COMPRESSION_CCITTFAX3) {
        if (o.g3opts != -1)
          TIFFSetField(out, TIFFTAG_GROUP3OPTIONS, static_cast<uint32_t>(o.g3opts));
        else
          CopyField<uint32_t>(in, out, TIFFTAG_GROUP3OPTIONS);
      } else {
        CopyField<uint32_t>(in, out, TIFFTAG_GROUP4OPTIONS);
      }
      CopyField<uint16_t>(in, out, TIFFTAG_BADFAXLINES);
      CopyField<uint16_t>(in, out, TIFFTAG_CLEANFAXDATA);
      CopyField<uint32_t>(in, out, TIFFTAG_CONSECUTIVEBADFAXLINES);
      CopyField<uint32_t>(in, out, TIFFTAG_FAXRECVPARAMS);
      CopyField<uint32_t>(in, out, TIFFTAG_FAXRECVTIME);
      CopyField<char*>(in, out, TIFFTAG_FAXSUBADDRESS);
      break;
    default:
      break;
  }
  {
    uint32_t len;
    void* data;
    if (TIFFGetField(in, TIFFTAG_ICCPROFILE, &len, &data)) TIFFSetField(out, TIFFTAG_ICCPROFILE, len, data);
  }
  {
    uint16_t ninks;
    const char* inknames;
    if (TIFFGetField(in, TIFFTAG_NUMBEROFINKS, &ninks)) {
      TIFFSetField(out, TIFFTAG_NUMBEROFINKS, ninks);
      if (TIFFGetField(in, TIFFTAG_INKNAMES, &inknames)) {
        int inknameslen = 0;
        const char* cp = inknames;
        // The names lie one after another, each with its terminator, and the library wants their
        // total length: "Cyan" and "Magenta" give 5 + 8 = 13. The walk covers no more names than
        // there are samples.
        for (uint16_t i = 0; i < std::min<uint16_t>(ninks, spp); ++i) {
          const int n = static_cast<int>(strlen(cp)) + 1;
          inknameslen += n;
          cp += n;
        }
        TIFFSetField(out, TIFFTAG_INKNAMES, inknameslen, inknames);
      }
    }
  }
  {
    uint16_t page, pages;
    if (TIFFGetField(in, TIFFTAG_PAGENUMBER, &page, &pages)) {
      // With several inputs the pages' own numbers would repeat, so a running number is written,
      // with 0 as the total. Pages without a number in the input do not get one.
      if (o.pageInSequence)
        TIFFSetField(out, TIFFTAG_PAGENUMBER, o.pageNumber, 0);
      else
        TIFFSetField(out, TIFFTAG_PAGENUMBER, page, pages);
    }
  }
  // Has to come before the first pixels are written, as libtiff refuses changes to many fields
  // after that.
  for (const CopiedTag& t : kTags) CopyTag(in, out, t);

  Page p{in, out, o, length, outWidth, spp};
  // The writer's buffer is one output strip or tile.
  if (TooLarge(p, TIFFIsTiled(out) ? TIFFTileSize(out) : TIFFStripSize(out))) return false;
  CopyMethod method = PickCopyFunc(p, bitspersample, inConfig, outConfig, width);
  return method && method(p);
}

// "name[,n,...]": opens the file and goes to its first listed image.
TIFF* OpenSrcImage(const Options& o, char* arg, char** imageCursor) {
  // The first separator ends the file name, so a name that contains a comma needs another
  // separator, set with "-,=".
  char* sep = strchr(arg, o.imagesep);
  *imageCursor = nullptr;
  if (sep) *sep = '\0';
  TIFF* in = TIFFOpen(arg, "r");
  // Restored after the open, so the caller's text is whole again and the list behind the name can
  // be parsed.
  if (sep) *sep = o.imagesep;
  if (!in) return nullptr;
  if (sep) {
    char* end;
    // Images count from 0. "a.tif,1,3" goes to image 1 and leaves the cursor at ",3". A name
    // without a list leaves the cursor null, which tells Run to copy the images that follow as
    // well.
    const long n = strtol(sep + 1, &end, 0);
    if (n < 0 || n > 65535 || !TIFFSetDirectory(in, static_cast<tdir_t>(n))) {
      fprintf(stderr, "%s%c%ld not found!\n", TIFFFileName(in), o.imagesep, n);
      TIFFClose(in);
      return nullptr;
    }
    *imageCursor = end;
  }
  return in;
}

// The next listed image: 1 found, 0 end of list, -1 error.
int NextSrcImage(const Options& o, TIFF* in, char** cursor) {
  char* cp = *cursor;
  if (!cp || !*cp) return 0;
  if (*cp != o.imagesep) {
    fprintf(stderr, "Expected a %c separated image # list after %s\n", o.imagesep, TIFFFileName(in));
    return -1;
  }
  char* end;
  // From ",3" this reaches image 3 and leaves the cursor at the end of the text, so the next call
  // returns 0.
  const long n = strtol(cp + 1, &end, 0);
  *cursor = end;
  if (n < 0 || n > 65535 || !TIFFSetDirectory(in, static_cast<tdir_t>(n))) {
    fprintf(stderr, "%s%c%ld not found!\n", TIFFFileName(in), o.imagesep, n);
    return -1;
  }
  return 1;
}

// Option parsing with state on the stack (no process-wide getopt).
struct Getopt {
  int argc;
  char** argv;
  // The next argument to look at; once Next has returned -1 it is the first file name.
  int index = 1;
  // The rest of a group of letters in one argument: "-at" gives a on one call and t on the next.
  const char* next = nullptr;
  const char* arg = nullptr;
  int Next() {
    if (!next || !*next) {
      // A plain file name ends the options, and so does a lone "-", which is then taken as a name.
      if (index >= argc || argv[index][0] != '-' || argv[index][1] == '\0') return -1;
      if (!strcmp(argv[index], "--")) {
        ++index;
        return -1;
      }
      next = argv[index++] + 1;
    }
    const char c = *next++;
    // The colon stands in kOptions as a marker, so it must not be found there as an option letter.
    const char* at = c == ':' ? nullptr : strchr(kOptions, c);
    if (!at) return '?';
    if (at[1] == ':') {
      // The value is the rest of the argument or else the next argument, so "-r100" and "-r 100"
      // mean the same. A missing value gives '?', which Run answers with the usage text.
      if (*next) {
        arg = next;
      } else if (index < argc) {
        arg = argv[index++];
      } else {
        return '?';
      }
      next = nullptr;
    }
    return c;
  }
};

int Run(int argc, char** argv, int outputFd) {
  Options o;
  Getopt g{argc, argv};
  int c;
  // Each return of Run passes through here, so the bias image is closed, and the descriptor too as
  // long as no TIFF handle has taken it over.
  auto fail = [&](int code) {
    if (o.bias) TIFFClose(o.bias);
    if (outputFd >= 0) close(outputFd);
    return code;
  };
  while ((c = g.Next()) != -1) {
    switch (c) {
      case ',':
        // The new separator counts from here on. As -b opens its file during parsing, "-,=%" has
        // to come before a -b whose name uses it.
        if (g.arg[0] != '=' || !g.arg[1]) {
          Usage();
          return fail(-1);
        }
        o.imagesep = g.arg[1];
        break;
      case 'b': {
        if (o.bias) {
          fputs("Only 1 bias image may be specified\n", stderr);
          return fail(-2);
        }
        std::string name(g.arg);
        char* cursor;
        // The cursor is not used further: of a list of images the first one serves as the bias.
        o.bias = OpenSrcImage(o, &name[0], &cursor);
        if (!o.bias) return fail(-5);
        uint16_t spp = 1;
        TIFFGetFieldDefaulted(o.bias, TIFFTAG_SAMPLESPERPIXEL, &spp);
        if (TIFFIsTiled(o.bias)) {
          fputs("Bias image must be organized in strips\n", stderr);
          return fail(-7);
        }
        if (spp != 1) {
          fputs("Bias image must be monochrome\n", stderr);
          return fail(-7);
        }
        break;
      }
      case 'a':
        o.mode[0] = 'a';
        break;
      case 'c':
        if (!ProcessCompress(o, g.arg)) {
          Usage();
          return fail(-1);
        }
        break;
      case 'f':
        if (!strcmp(g.arg, "lsb2msb")) {
          o.fillorder = FILLORDER_LSB2MSB;
        } else if (!strcmp(g.arg, "msb2lsb")) {
          o.fillorder = FILLORDER_MSB2LSB;
        } else {
          Usage();
          return fail(-1);
        }
        break;
      case 'i':
        o.ignore = true;
        break;
      case 'l':
        // Giving a tile size implies tiles. Options apply in order, so a later -s goes back to
        // strips.
        o.outtiled = 1;
        o.tilelength = ParseUnsigned(g.arg);
        break;
      case 'o':
        o.diroff = strtoull(g.arg, nullptr, 0);
        break;
      case 'p':
        if (!strcmp(g.arg, "separate")) {
          o.config = PLANARCONFIG_SEPARATE;
        } else if (!strcmp(g.arg, "contig")) {
          o.config = PLANARCONFIG_CONTIG;
        } else {
          Usage();
          return fail(-1);
        }
        break;
      case 'r':
        o.rowsperstrip = static_cast<uint32_t>(strtol(g.arg, nullptr, 0));
        break;
      case 's':
        o.outtiled = 0;
        break;
      case 't':
        o.outtiled = 1;
        break;
      case 'w':
        o.outtiled = 1;
        o.tilewidth = ParseUnsigned(g.arg);
        break;
      case 'B':
      case 'L':
      case 'M':
      case 'C':
        // libtiff reads these letters from the open mode: b and l choose the byte order, m turns
        // off memory mapping and c strip chopping. As -a replaces the first letter in place, "-B
        // -a" and "-a -B" both give "ab".
        o.mode += static_cast<char>(tolower(c));
        break;
      case 'z':
        break;
      default:
        Usage();
        return fail(-1);
    }
  }
  // At least one input and the output name must remain after the options.
  if (argc - g.index < 2) {
    Usage();
    return fail(-1);
  }
  const char* outName = argv[argc - 1];
  TIFF* out = outputFd >= 0 ? TIFFFdOpen(outputFd, outName, o.mode.c_str()) : TIFFOpen(outName, o.mode.c_str());
  if (!out) {
    return fail(-2);
  }
  outputFd = -1;  // the TIFF handle owns it now
  // The last argument is the output: "a.tif b.tif out.tif" has two inputs and gets running page
  // numbers, while "a.tif,1,2 out.tif" has one and keeps its own.
  o.pageInSequence = argc - g.index - 1 > 1;
  for (int i = g.index; i < argc - 1; ++i) {
    // cursor points into this copy, so it has to live until the last image of the input is done.
    std::string arg(argv[i]);
    char* cursor;
    TIFF* in = OpenSrcImage(o, &arg[0], &cursor);
    if (!in) {
      TIFFClose(out);
      return fail(-3);
    }
    // Applied to each input after it is opened, so the directory at this offset replaces an image
    // picked by the first number of a list.
    if (o.diroff != 0 && !TIFFSetSubDirectory(in, o.diroff)) {
      TIFFError(TIFFFileName(in), "Error, setting subdirectory at %#llx", static_cast<unsigned long long>(o.diroff));
      TIFFClose(in);
      TIFFClose(out);
      return fail(-1);
    }
    for (;;) {
      // TIFFWriteDirectory finishes the page and leaves the output with fresh fields for the next
      // one. If either call fails the run ends, and the output file is not removed.
      if (!CopyPage(o, in, out) || !TIFFWriteDirectory(out)) {
        TIFFClose(in);
        TIFFClose(out);
        return fail(-1);
      }
      ++o.pageNumber;
      int next;
      if (cursor) {
        next = NextSrcImage(o, in, &cursor);
      } else {
        // Without a list the input's directories are taken in file order until there are no more.
        next = TIFFReadDirectory(in) ? 1 : 0;
      }
      if (next < 0) {
        TIFFClose(in);
        TIFFClose(out);
        return fail(-1);
      }
      if (next == 0) break;
    }
    TIFFClose(in);
  }
  TIFFClose(out);
  // Called to release the bias image; its result is not needed here.
  fail(0);
  return o.width;
}

}  // namespace

// Returns the output width in pixels of the last page copied, or a negative code when anything
// failed.
int tiffcp_main(int argc, char** argv) { return Run(argc, argv, -1); }

// Writes through a descriptor the caller has opened; the last argument is still required but
// serves just as the name of the output. The descriptor is taken over and closed on success and on
// failure, so the caller must not use it afterwards.
int tiffcp_main_fd(int argc, char** argv, int outputFd) { return Run(argc, argv, outputFd); }
