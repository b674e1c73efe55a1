// Preloaded into zserver-daemon by bench_zserver_routing: the listener the
// daemon registers with q9rRegisterAudioListener is entered through
// Stamped, which writes the time of entry into a copy of each block before
// handing it on, so the application's callback can time the daemon's and
// the client library's part of the block's way.
#include <dlfcn.h>

#include <atomic>
#include <vector>

#include "ListenerStamp.h"
#include "q9rapi.h"

namespace {

std::atomic<Q9R_AUDIO_LISTENER> gRx{nullptr};

void Stamped(int device, int channel, const char* data, int size) {
  const int64_t entered = listener_stamp::NowNs();
  const Q9R_AUDIO_LISTENER rx = gRx.load();
  if (!rx) return;
  if (!data || size < static_cast<int>(sizeof(listener_stamp::Stamp))) return rx(device, channel, data, size);
  thread_local std::vector<char> copy;
  copy.assign(data, data + size);
  listener_stamp::Write(copy.data(), entered);
  rx(device, channel, copy.data(), size);
}

}  // namespace

extern "C" __attribute__((visibility("default"))) void q9rRegisterAudioListener(Q9R_AUDIO_LISTENER tx,
                                                                                Q9R_AUDIO_LISTENER rx) {
  using Register = void (*)(Q9R_AUDIO_LISTENER, Q9R_AUDIO_LISTENER);
  static const Register real = reinterpret_cast<Register>(dlsym(RTLD_NEXT, "q9rRegisterAudioListener"));
  if (rx) gRx.store(rx);
  if (real) real(tx, rx ? Stamped : nullptr);
}
