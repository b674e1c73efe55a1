// The independent peers of the audio tests (sox, ffmpeg, spandsp's G.711)
// and the engine's own decoding of a file, as A-law byte strings.
#pragma once

#include <math.h>
#include <spandsp.h>
#include <stdio.h>
#include <sys/wait.h>

#include <string>
#include <vector>

#include "G711ALaw.h"
#include "Goertzel.h"
#include "TestSupport.h"
#include "ZAudioStreamer.h"

namespace audio_test {

typedef std::vector<uint8_t> Bytes;

// Standard output of a shell command; its exit status in *status.
inline std::string Shell(const std::string& command, int* status = nullptr) {
  std::string out;
  FILE* p = popen(command.c_str(), "r");
  if (!p) return out;
  char buf[65536];
  for (size_t n; (n = fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
  const int rc = pclose(p);
  if (status) *status = WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
  return out;
}
inline Bytes ToBytes(const std::string& s) { return Bytes(s.begin(), s.end()); }
inline std::string Path(const std::string& name) { return tarvo_test::RootPath("/" + name); }
// sox's A-law of a file (-D: no dither, the same samples every run).
inline Bytes SoxAlaw(const std::string& file) { return ToBytes(Shell("sox -D " + file + " -t al - 2>/dev/null")); }
// 16-bit little-endian samples through the engine's A-law table.
inline Bytes Table16(const std::string& raw) {
  G711ALaw::Initialize();
  Bytes out;
  for (size_t i = 0; i + 1 < raw.size(); i += 2)
    out.push_back(G711ALaw::Encode(static_cast<int16_t>(static_cast<uint8_t>(raw[i]) | static_cast<uint8_t>(raw[i + 1]) << 8)));
  return out;
}
// ffmpeg's decoder's samples of a file in the engine's A-law.
inline Bytes FfmpegReference(const std::string& file) { return Table16(Shell("ffmpeg -v error -i " + file + " -f s16le -")); }
// sox's samples of a file in the engine's A-law: sox's own A-law for every
// format but IMA ADPCM, whose 16-bit samples sox rounds to 13 bits where
// the engine's table truncates; those go through the table.
inline Bytes SoxReference(const std::string& file) {
  if (Shell("soxi -e " + file).find("IMA") == std::string::npos) return SoxAlaw(file);
  return Table16(Shell("sox -D " + file + " -t s16 -e signed -L - 2>/dev/null"));
}

// Every sample a file plays through a play list of the engine.
inline Bytes Decode(const std::string& file, int len = 64) {
  ZAudioStreamer owner;
  ZAudioBuffer list(&owner, len);
  ZAudioBuffer::Entry e;
  Bytes out;
  if (ZAudioBuffer::OpenFile(file.c_str(), &e) != 0 || list.Activate(e) != 0) return out;
  uint8_t chunk[1024];
  for (int n; (n = list.Read(chunk, len)) > 0;) out.insert(out.end(), chunk, chunk + n);
  return out;
}

// Signal to noise ratio (dB) of b against the reference a, as linear audio.
inline double Snr(const std::vector<int>& a, const std::vector<int>& b) {
  double signal = 0, noise = 0;
  for (size_t i = 0; i < a.size() && i < b.size(); ++i) {
    signal += static_cast<double>(a[i]) * a[i];
    noise += static_cast<double>(a[i] - b[i]) * (a[i] - b[i]);
  }
  return noise > 0 ? 10 * log10(signal / noise) : 200;
}
inline std::vector<int> Linear(const Bytes& alaw) {
  std::vector<int> v;
  for (uint8_t a : alaw) v.push_back(alaw_to_linear(a));
  return v;
}

}  // namespace audio_test
