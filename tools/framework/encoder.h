// Character-set recoding of screen and option texts through iconv with
// transliteration, to a given encoding or to the terminal's.
#pragma once

#include <atomic>
#include <string>

class encoder {
 public:
  enum Encoding {
    ASCII = 0,
    ISO8859_1 = 1,
    UTF8 = 2,
    UNKNOWN = 3,  // not yet determined
  };

  // Thrown by value when a converter cannot be opened; holds strerror(errno).
  class internal_error {
   public:
    explicit internal_error(const std::string& text) : mText(text) {}
    const std::string& text() const { return mText; }

   private:
    std::string mText;
  };

  // The terminal's encoding: UNKNOWN until the first recode_env.
  static std::atomic<Encoding> _env_encoding;

  static const char* enc_to_string(Encoding encoding);
  // From LC_ALL, LANGUAGE, LANG in this order; ISO 8859-1 when none decides.
  static Encoding get_env_enc();

  static void recode_ref(Encoding from, Encoding to, std::string& text);
  static std::string recode(Encoding from, Encoding to, std::string text);
  static std::string recode_env(Encoding from, std::string text);
};
