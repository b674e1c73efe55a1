// Fax test peers: TIFF pages made with ppm2tiff or libtiff, read back row
// by row with libtiff, and tiffinfo's view of a file.
#pragma once

#include <gtest/gtest.h>
#include <stdio.h>
#include <spandsp.h>
#include <tiffio.h>

#include <memory>
#include <string>
#include <vector>

#include "AudioPeers.h"
#include "TestSupport.h"
#include "ZEmuFaxTerminal.h"
#include "ZTiffCopy.h"
#include "faxapp.h"

namespace fax_test {

typedef std::vector<uint8_t> Row;
struct PageRows {
  uint32_t width = 0, length = 0;
  std::vector<Row> rows;
};

// One page of black and white rows: a pattern that differs per row and page.
inline Row PatternRow(uint32_t width, uint32_t row, int seed) {
  Row r((width + 7) / 8);
  for (size_t i = 0; i < r.size(); ++i) r[i] = static_cast<uint8_t>(((row * 3 + i) % 23 == 0 || (row + seed) % 40 == 0) ? 0xF0 : 0);
  if (width % 8) r.back() &= static_cast<uint8_t>(0xFF << (8 - width % 8));
  return r;
}

// A PBM page through ppm2tiff (compression c), 204 x 196 dpi.
inline std::string PbmPage(const std::string& path, uint32_t width, uint32_t length, const std::string& c = "none",
                           int seed = 0) {
  std::string pbm = "P4\n" + std::to_string(width) + " " + std::to_string(length) + "\n";
  for (uint32_t y = 0; y < length; ++y) {
    const Row r = PatternRow(width, y, seed);
    pbm.append(r.begin(), r.end());
  }
  tarvo_test::WriteFile(path + ".pbm", pbm);
  audio_test::Shell("ppm2tiff -c " + c + " -R 204 " + path + ".pbm " + path + " && tiffset -s 283 196.0 " + path);
  return path;
}

// Pages written with libtiff (one per width), with page numbers; tiled
// pages when tile > 0.
inline std::string LibtiffPages(const std::string& path, const std::vector<uint32_t>& widths, uint32_t length,
                                uint32_t tile = 0) {
  TIFF* t = TIFFOpen(path.c_str(), "w");
  EXPECT_TRUE(t != nullptr) << path;
  if (!t) return path;
  for (size_t p = 0; p < widths.size(); ++p) {
    const uint32_t w = widths[p];
    TIFFSetField(t, TIFFTAG_IMAGEWIDTH, w);
    TIFFSetField(t, TIFFTAG_IMAGELENGTH, length);
    TIFFSetField(t, TIFFTAG_BITSPERSAMPLE, 1);
    TIFFSetField(t, TIFFTAG_SAMPLESPERPIXEL, 1);
    TIFFSetField(t, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_MINISWHITE);
    TIFFSetField(t, TIFFTAG_COMPRESSION, COMPRESSION_PACKBITS);
    TIFFSetField(t, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
    TIFFSetField(t, TIFFTAG_XRESOLUTION, 204.0f);
    TIFFSetField(t, TIFFTAG_YRESOLUTION, 196.0f);
    TIFFSetField(t, TIFFTAG_RESOLUTIONUNIT, RESUNIT_INCH);
    TIFFSetField(t, TIFFTAG_SUBFILETYPE, FILETYPE_PAGE);
    TIFFSetField(t, TIFFTAG_PAGENUMBER, static_cast<uint16_t>(p), static_cast<uint16_t>(widths.size()));
    if (tile) {
      TIFFSetField(t, TIFFTAG_TILEWIDTH, tile);
      TIFFSetField(t, TIFFTAG_TILELENGTH, tile);
      const size_t rowBytes = (tile + 7) / 8;
      std::vector<uint8_t> buf(static_cast<size_t>(TIFFTileSize(t)));
      for (uint32_t y = 0; y < length; y += tile)
        for (uint32_t x = 0; x < w; x += tile) {
          std::fill(buf.begin(), buf.end(), 0);
          for (uint32_t r = 0; r < tile && y + r < length; ++r) {
            const Row row = PatternRow(w, y + r, static_cast<int>(p));
            for (size_t b = 0; b < rowBytes && x / 8 + b < row.size(); ++b) buf[r * rowBytes + b] = row[x / 8 + b];
          }
          TIFFWriteTile(t, buf.data(), x, y, 0, 0);
        }
    } else {
      TIFFSetField(t, TIFFTAG_ROWSPERSTRIP, 16);
      for (uint32_t y = 0; y < length; ++y) {
        Row row = PatternRow(w, y, static_cast<int>(p));
        TIFFWriteScanline(t, row.data(), y, 0);
      }
    }
    TIFFWriteDirectory(t);
  }
  TIFFClose(t);
  return path;
}

// Every page's rows.
inline std::vector<PageRows> ReadPages(const std::string& path) {
  std::vector<PageRows> pages;
  TIFF* t = TIFFOpen(path.c_str(), "r");
  if (!t) return pages;
  do {
    PageRows p;
    TIFFGetField(t, TIFFTAG_IMAGEWIDTH, &p.width);
    TIFFGetField(t, TIFFTAG_IMAGELENGTH, &p.length);
    Row buf(static_cast<size_t>(TIFFScanlineSize(t)));
    for (uint32_t y = 0; y < p.length; ++y) {
      if (TIFFReadScanline(t, buf.data(), y, 0) < 0) break;
      p.rows.push_back(buf);
    }
    pages.push_back(p);
  } while (TIFFReadDirectory(t));
  TIFFClose(t);
  return pages;
}

inline std::string TiffInfo(const std::string& path) { return audio_test::Shell("tiffinfo " + path + " 2>&1"); }

inline int Count(const std::string& text, const std::string& part) {
  int n = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}


// A spandsp fax terminal on the far end of an A-law line, taking pages of
// any fax width and length; `spoiler` may spoil one page transmission.
struct Terminal {
  fax_state_t* fax;
  int result = -1;      // completion code once the call ended
  double gainDb = 0;    // applied to what the terminal sends
  std::unique_ptr<zemu::FaxRowSpoiler> spoiler;
  static void PhaseE(t30_state_t*, void* user, int code) { static_cast<Terminal*>(user)->result = code; }
  Terminal(bool calling, const std::string& file, const char* ident) {
    fax = fax_init(nullptr, calling);
    t30_state_t* t = fax_get_t30_state(fax);
    t30_set_tx_ident(t, ident);
    if (calling)
      t30_set_tx_file(t, file.c_str(), -1, -1);
    else
      t30_set_rx_file(t, file.c_str(), -1);
    t30_set_supported_image_sizes(t, T30_SUPPORT_215MM_WIDTH | T30_SUPPORT_255MM_WIDTH | T30_SUPPORT_303MM_WIDTH |
                                         T30_SUPPORT_UNLIMITED_LENGTH | T30_SUPPORT_A4_LENGTH |
                                         T30_SUPPORT_B4_LENGTH | T30_SUPPORT_US_LETTER_LENGTH |
                                         T30_SUPPORT_US_LEGAL_LENGTH);
    t30_set_phase_e_handler(t, PhaseE, this);
  }
  ~Terminal() {
    spoiler.reset();
    fax_free(fax);
  }
  Terminal(const Terminal&) = delete;
  Terminal& operator=(const Terminal&) = delete;
  // 20 ms of line: what the terminal hears, what it says.
  void Step(const uint8_t* heard, uint8_t* said, int n) {
    int16_t s[160];
    for (int i = 0; i < n; ++i) s[i] = alaw_to_linear(heard[i]);
    fax_rx(fax, s, n);
    memset(s, 0, sizeof s);
    fax_tx(fax, s, n);
    const double k = pow(10.0, gainDb / 20);
    for (int i = 0; i < n; ++i) said[i] = linear_to_alaw(static_cast<int>(s[i] * k));
  }
};

// A layer context against a terminal until both ended or `seconds` of line
// time passed; *ours is cleared by the context's callback when its call
// finished (the context is gone then).
inline void Exchange(faxapp_t** ours, Terminal& peer, int seconds) {
  const int n = 160;
  uint8_t a[n], b[n];
  for (int block = 0; block < seconds * 50 && (*ours || peer.result < 0); ++block) {
    if (*ours)
      faxapp_transmit(*ours, a, n);
    else
      memset(a, 0xD5, n);
    peer.Step(a, b, n);
    if (*ours) faxapp_receive(*ours, b, n);
  }
}

// Two terminals on one line.
inline void Exchange(Terminal& x, Terminal& y, int seconds) {
  const int n = 160;
  uint8_t a[n], b[n];
  memset(b, 0xD5, n);
  for (int block = 0; block < seconds * 50 && (x.result < 0 || y.result < 0); ++block) {
    x.Step(b, a, n);
    y.Step(a, b, n);
  }
}

}  // namespace fax_test
