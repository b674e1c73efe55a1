// Signals and measures the media tests share.
#pragma once

#include <math.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>

#include <initializer_list>
#include <string>
#include <vector>

#include "CodecAdaptor.h"
#include "MediaController.h"

namespace zmedia_test {

// The controller on host with ports 10000 to 12000 and packet sizes of
// ipMs and tdmMs.
inline void Configure(std::vector<int> types, const char* host = "127.0.0.1", int ipMs = 20, int tdmMs = 20) {
  setAudioPacketSizes(ipMs, tdmMs);
  Vocal::UA::MediaController::instance().initialise(host, 10000, 12000, types.data(), (int)types.size());
}

// A peer's offer from 127.0.0.2 port 6000 with the formats (payload
// numbers) and rtpmap lines given.
inline std::string Offer(const std::string& formats, const std::string& rtpmaps, const std::string& media = "audio",
                         const std::string& address = "127.0.0.2", int port = 6000) {
  return "v=0\r\no=peer 1 1 IN IP4 " + address + "\r\ns=-\r\nc=IN IP4 " + address + "\r\nt=0 0\r\nm=" + media + " " +
         std::to_string(port) + " RTP/AVP " + formats + "\r\n" + rtpmaps;
}

// Bytes as upper-case hex pairs separated by blanks.
inline std::string Hex(const std::string& bytes) {
  std::string s;
  char b[4];
  for (unsigned char c : bytes) {
    snprintf(b, sizeof b, "%s%02X", s.empty() ? "" : " ", c);
    s += b;
  }
  return s;
}

// The lines of an SDP text.
inline std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> out;
  for (size_t at = 0; at < text.size();) {
    size_t end = text.find("\r\n", at);
    if (end == std::string::npos) end = text.size();
    out.push_back(text.substr(at, end - at));
    at = end + 2;
  }
  return out;
}

// n samples of a sine at f Hz starting at sample start.
inline std::vector<int16_t> Tone(double f, double amplitude, int n, int start) {
  std::vector<int16_t> out;
  for (int i = 0; i < n; i++) out.push_back((int16_t)lrint(amplitude * sin(2 * M_PI * f * (start + i) / 8000.0)));
  return out;
}

// Three partials under a syllable-like envelope: something a speech codec
// models, unlike a pure tone.
inline std::vector<int16_t> SpeechLike(int n) {
  std::vector<int16_t> out;
  for (int i = 0; i < n; i++) {
    const double t = i / 8000.0;
    const double envelope = 0.55 + 0.45 * sin(2 * M_PI * 3 * t);
    const double pitch = 140 + 20 * sin(2 * M_PI * 0.7 * t);
    double v = 0;
    for (int k = 1; k <= 3; k++) v += sin(2 * M_PI * pitch * k * t + k) / k;
    out.push_back((int16_t)lrint(6000 * envelope * v));
  }
  return out;
}

inline std::vector<int16_t> SamplesOf(const std::string& bytes) {
  std::vector<int16_t> out(bytes.size() / 2);
  if (!out.empty()) memcpy(out.data(), bytes.data(), out.size() * 2);
  return out;
}

inline std::string Samples(const std::vector<int16_t>& samples) {
  return std::string((const char*)samples.data(), samples.size() * 2);
}

// Signal-to-noise ratio in dB of test against ref, at the delay of test
// (0 to maxLag samples) that gives the best one; 1000 when equal.
inline double Snr(const std::vector<int16_t>& ref, const std::vector<int16_t>& test, int maxLag = 0) {
  double best = -1000;
  for (int lag = 0; lag <= maxLag; lag++) {
    double signal = 0, noise = 0;
    for (size_t i = 0; i + (size_t)lag < test.size() && i < ref.size(); i++) {
      const double d = (double)test[i + (size_t)lag] - ref[i];
      signal += (double)ref[i] * ref[i];
      noise += d * d;
    }
    const double snr = noise == 0 ? 1000 : 10 * log10(signal / noise);
    if (snr > best) best = snr;
  }
  return best;
}

// The highest normalised correlation of test against ref at a delay of
// 0 to maxLag samples.
inline double Correlation(const std::vector<int16_t>& ref, const std::vector<int16_t>& test, int maxLag = 0) {
  double best = -1;
  for (int lag = 0; lag <= maxLag; lag++) {
    double xy = 0, xx = 0, yy = 0;
    for (size_t i = 0; i + (size_t)lag < test.size() && i < ref.size(); i++) {
      const double x = ref[i], y = test[i + (size_t)lag];
      xy += x * y;
      xx += x * x;
      yy += y * y;
    }
    if (xx > 0 && yy > 0 && xy / sqrt(xx * yy) > best) best = xy / sqrt(xx * yy);
  }
  return best;
}

// Relative power of f in linear samples (1 for a pure tone at f).
inline double Share(const std::vector<int16_t>& x, double f) {
  const double w = 2 * M_PI * f / 8000.0, k = 2 * cos(w);
  double s1 = 0, s2 = 0, energy = 0;
  for (int16_t v : x) {
    energy += (double)v * v;
    const double s = v + k * s1 - s2;
    s2 = s1;
    s1 = s;
  }
  if (energy <= 0) return 0;
  return (s1 * s1 + s2 * s2 - k * s1 * s2) / (energy * x.size() / 2);
}

// Root mean square level.
inline double Rms(const std::vector<int16_t>& x) {
  double e = 0;
  for (int16_t v : x) e += (double)v * v;
  return x.empty() ? 0 : sqrt(e / x.size());
}

}  // namespace zmedia_test
