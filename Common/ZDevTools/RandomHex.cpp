// Random bytes and texts (see RandomHex.h).
#include "RandomHex.h"

#include <errno.h>
#include <stdlib.h>
#include <string.h>
#include <sys/random.h>
#include <sys/time.h>

#include <atomic>
#include <vector>

#include "TextUtils.h"
#include "zLog.h"

namespace {

// Fills buffers from the kernel's random source or from random(), and turns kernel bytes into
// hexadecimal text; srandomCalled is the state that the pseudo-random callers share.
std::atomic<bool> srandomCalled{false};

}  // namespace

int CryptoRandom::getRandom(unsigned char* buffer, int count) {
  int done = 0;
  while (done < count) {
    // The kernel may deliver fewer bytes than asked or be interrupted by a signal, so the loop
    // continues from what is done.
    ssize_t n = getrandom(buffer + done, (size_t)(count - done), 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      ZLOG(zllError, "Cannot read the kernel's random source, reason:%s", strerror(errno));
      break;
    }
    done += (int)n;
  }
  return done;
}

int CryptoRandom::getCryptoRandom(unsigned char* buffer, int count) { return getRandom(buffer, count); }

int CryptoRandom::getPseudoRandom(unsigned char* buffer, int count) {
  // exchange lets one caller seed, however many threads arrive together.
  if (!srandomCalled.exchange(true)) {
    timeval now;
    gettimeofday(&now, nullptr);
    srandom((unsigned)(now.tv_sec ^ now.tv_usec));
  }
  if (count <= 0) return 0;
  int whole = count / 4;
  for (int i = 0; i < whole; i++) {
    int32_t value = (int32_t)random();
    memcpy(buffer + 4 * i, &value, 4);
  }
  // The rest after whole words: for a count of 10, two words fill 8 bytes and 2 come from a third.
  if (count % 4) {
    int32_t value = (int32_t)random();
    memcpy(buffer + 4 * whole, &value, (size_t)(count % 4));
  }
  return count;
}

Data RandomHex::get(int n) {
  static CryptoRandom source;
  if (n <= 0) return convertToHex(nullptr, 0);
  std::vector<unsigned char> bytes((size_t)n, 0);
  source.getRandom(bytes.data(), n);
  return convertToHex(bytes.data(), n);
}
