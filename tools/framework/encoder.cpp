/*
 * Converts text between character sets through iconv, either between two given encodings or from a
 * given one to the terminal's. The recode functions all end in recode_ref, which works in place
 * and returns at once when both encodings are equal. recode_env reads the terminal's encoding from
 * the environment on its first call and keeps it in a static shared by the whole process, so later
 * changes to the locale variables have no effect.
 */
#include "encoder.h"

#include <errno.h>
#include <iconv.h>
#include <stdlib.h>
#include <string.h>

#include <vector>

std::atomic<encoder::Encoding> encoder::_env_encoding(encoder::UNKNOWN);

const char* encoder::enc_to_string(Encoding encoding) {
  switch (encoding) {
    case ASCII:
      return "ASCII";
    case ISO8859_1:
      return "ISO8859-1";
    case UTF8:
      return "UTF-8";
    default:
      return "UNKNOWN";
  }
}

encoder::Encoding encoder::get_env_enc() {
  static const char* const kVariables[] = {"LC_ALL", "LANGUAGE", "LANG"};
  for (const char* name : kVariables) {
    const char* value = getenv(name);
    const std::string v = value ? value : "";
    // An unset or empty variable decides nothing, and neither does a value such as "de_DE", so the
    // next name is tried. "C" must match as a whole, so "C.UTF-8" still counts as UTF-8.
    if (v.find("UTF") != std::string::npos || v.find("utf") != std::string::npos) return UTF8;
    if (v.find("ISO") != std::string::npos || v.find("iso") != std::string::npos) return ISO8859_1;
    if (v == "C") return ASCII;
  }
  return ISO8859_1;
}

void encoder::recode_ref(Encoding from, Encoding to, std::string& text) {
  if (from == to) return;
  const std::string target = std::string(enc_to_string(to)) + "//TRANSLIT";
  iconv_t cd = iconv_open(target.c_str(), enc_to_string(from));
  if (cd == reinterpret_cast<iconv_t>(-1)) throw internal_error(strerror(errno));

  // Twice the length fits most texts; transliteration can need more
  // ("1/4" for one character), so the buffer grows instead of cutting.
  std::vector<char> out(text.size() * 2 + 16);
  char* in = const_cast<char*>(text.data());
  size_t inLeft = text.size();
  size_t used = 0;
  for (;;) {
    char* outPtr = out.data() + used;
    size_t outLeft = out.size() - used;
    const size_t r = iconv(cd, &in, &inLeft, &outPtr, &outLeft);
    used = outPtr - out.data();
    if (r != static_cast<size_t>(-1)) break;  // all converted
    if (errno != E2BIG) break;  // invalid or incomplete input: keep the part before it
    // iconv has advanced in and inLeft, and used counts the bytes written, so the next round
    // continues from there. resize keeps those bytes but may move the buffer, which is why outPtr
    // is taken anew each round.
    out.resize(out.size() * 2);
  }
  iconv_close(cd);
  text.assign(out.data(), used);
}

std::string encoder::recode(Encoding from, Encoding to, std::string text) {
  recode_ref(from, to, text);
  return text;
}

std::string encoder::recode_env(Encoding from, std::string text) {
  Encoding env = _env_encoding.load(std::memory_order_relaxed);
  // Threads that meet UNKNOWN together each work out the value and store it; no other data depends
  // on it, so relaxed order is enough.
  if (env == UNKNOWN) {
    env = get_env_enc();
    _env_encoding.store(env, std::memory_order_relaxed);
  }
  return recode(from, env, text);
}
