// The host's sound card through the stand-in library: the order of its
// calls and the audio it is given.
#include <dlfcn.h>

#include "AudioFixture.h"

namespace audio_test {
namespace {

std::string Calls() {
  void* lib = dlopen("ZWaveLib.dll", RTLD_NOW | RTLD_NOLOAD);
  if (!lib) return "not loaded";
  auto calls = reinterpret_cast<int (*)(char*, int)>(dlsym(lib, "zwlTestCalls"));
  std::string text(1 << 16, '\0');
  text.resize(static_cast<size_t>(calls ? calls(&text[0], static_cast<int>(text.size())) : 0));
  dlclose(lib);
  return text;
}

TEST_F(AudioTest, SoundCardPlaysOneChannelAtATime) {
  Make(3);
  EXPECT_EQ(0, device->Command(1, 113));
  EXPECT_EQ("zwlStart 64000 64 0 0\nzwlPlay 0\n", Calls());
  // The channel's received audio, one call per block.
  Block([](int slot, int) { return static_cast<uint8_t>(0x10 + slot); });
  Block([](int slot, int) { return static_cast<uint8_t>(0x10 + slot); });
  EXPECT_EQ("zwlAddToBuffer 64 17\nzwlAddToBuffer 64 17\n", Calls());
  // Another channel takes over: the library is started once.
  EXPECT_EQ(0, device->Command(2, 113));
  EXPECT_EQ("zwlStopPlay 0\nzwlPlay 0\n", Calls());
  Block([](int slot, int) { return static_cast<uint8_t>(0x10 + slot); });
  EXPECT_EQ("zwlAddToBuffer 64 18\n", Calls());
  EXPECT_EQ(0, device->Command(0, 114));
  EXPECT_EQ("zwlStopPlay 1\n", Calls());
  Block();
  EXPECT_EQ("", Calls());
  EXPECT_EQ(12, device->Command(7, 113));
  // A device going away leaves no stream on the card.
  EXPECT_EQ(0, device->Command(0, 113));
  Calls();
  device.reset();
  Make(3);
  Block();
  EXPECT_EQ("", Calls());
}

}  // namespace
}  // namespace audio_test
