// Identification images of any content for every layout (and a bad one):
// each call answers or throws the library's exception.
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <vector>

#include "ZBaseException.h"
#include "zva.h"

// The first byte picks a layout and the rest fills a 256-byte image, cut or padded with zeros, so
// short inputs still give a whole image. Each checked getter is held to its range, then the
// masking call to the size the layout reports.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  static const int kLayouts[] = {2, 4, 8, 22, 3};
  int layout = kLayouts[data[0] % 5];
  std::vector<uint8_t> image(256, 0);
  memcpy(image.data(), data + 1, size - 1 < image.size() ? size - 1 : image.size());
  try {
    int n = zva2GetInternalSize(layout);
    if (n != 256 && n != 132) abort();
    int bytes[] = {zva2GetVer(layout, image.data()),          zva2GetBoardType(layout, image.data()),
                   zva2GetBoardSubType(layout, image.data()), zva2GetBoardVersion(layout, image.data()),
                   zva2GetYear(layout, image.data())};
    for (int b : bytes)
      if (b < 0 || b > 255) abort();
    if (zva2GetSerial(layout, image.data()) > 0xFFFF) abort();
    // Clearing the lowest bit must leave nothing, so only 0 and 1 pass.
    if ((zva2GetCheck(layout, image.data()) & ~1) != 0) abort();
    zva2GetResources(layout, image.data());
    int links = zva2GetLinkCount(layout, image.data());
    if (links < 0 || links > 8) abort();
    // Runs past both ends of the links, from -1 to 9, while the count is at most 8.
    for (int l = -1; l < 10; ++l)
      if (zva2GetChannelCount(layout, image.data(), l) > 255) abort();
    const uint8_t res[4] = {1, 2, 3, 4}, ch[8] = {30, 30, 0, 0, 0, 0, 0, 0};
    // Kept for the comparison after masking: with n = 132 the last 124 bytes must be unchanged.
    std::vector<uint8_t> before = image;
    zva2MaskResources(layout, image.data(), res, ch);
    // Bytes outside the image size of the layout are never touched.
    if (memcmp(before.data() + n, image.data() + n, image.size() - n) != 0) abort();
  } catch (ZBaseException* e) {
    // Layout 3 is the bad entry of kLayouts; an exception for another one is a failure.
    if (layout != 3) abort();
    delete e;
  }
  return 0;
}
