// Run-time checked printf-style formatter:
//   Format("Link%d") % 3 ... .str()
// Each value is checked against its conversion; a wrong type, a surplus or a
// missing value turns the result into "** INVALID FORMAT: ... **" (or throws
// Format::InvalidFormat in raise mode) and never reaches snprintf.
#pragma once

#include <deque>
#include <string>
#include <type_traits>
#include <typeinfo>

class Format {
 public:
  enum Type {
    Other = 1,            // C, S, m, n: refused for every value
    Short = 2,            // hd, hi
    SignedChar = 3,       // hhd, hhi
    Int = 4,              // d, i
    Long = 5,             // ld, li
    LongLong = 6,         // lld, lli
    UnsignedShort = 7,    // ho, hu, hx, hX
    UnsignedChar = 8,     // hho, hhu, hhx, hhX
    UnsignedInt = 9,      // o, u, x, X
    UnsignedLong = 10,    // lo, lu, lx, lX
    UnsignedLongLong = 11,
    Real = 12,            // a A e E f F g G
    Character = 13,       // c
    Pointer = 14,         // p
    String = 15,          // s
    Literal = 16,         // not a conversion
  };

  struct Argument {
    std::string text;
    Type type;
  };

  // Thrown by value in raise mode; holds the error text.
  class InvalidFormat {
   public:
    explicit InvalidFormat(const std::string& text) : mText(text) {}
    const std::string& text() const { return mText; }

   private:
    std::string mText;
  };

  explicit Format(const char* format, bool raise = false);
  explicit Format(const std::string& format, bool raise = false);

  Format& operator%(int value);
  Format& operator%(unsigned int value);
  Format& operator%(char value);
  Format& operator%(const char* value);
  Format& operator%(char* value);
  Format& operator%(const void* value);
  Format& operator%(std::string value);
  // Enumerations print as their integer value.
  template <typename E, typename = typename std::enable_if<std::is_enum<E>::value>::type>
  Format& operator%(E value) {
    return integer(static_cast<long long>(value), kIntMask, typeid(E).name());
  }

  std::string str();

  bool valid() const { return mValid; }

 private:
  static constexpr unsigned kIntMask = (1u << Int) | (1u << UnsignedInt);
  static constexpr unsigned kCharMask =
      (1u << SignedChar) | (1u << Int) | (1u << UnsignedInt) | (1u << Character);

  void initialize();
  void push_argument(std::string& text, Type type);
  const Argument* next_argument();
  void pop_argument();
  void mark_invalid(const std::string& message);
  void raise_check();
  bool validity_check();

  Format& integer(long long value, unsigned acceptedKinds, const char* typeName);
  Format& pointer(const void* value);

  std::string mFormat;
  bool mValid = true;
  bool mRaise;
  std::string mOutput;
  std::deque<Argument> mQueue;
};
