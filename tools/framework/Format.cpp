/*
 * Splits a printf-style format into a queue of literal pieces and single conversions, then uses up
 * that queue one value at a time. The constructor does all the splitting; each % operator flushes
 * leading literals to mOutput, checks the front conversion against the value's type, prints it and
 * pops it. str() flushes the remaining literals, so the text is complete only after that call. The
 * first error replaces mOutput, and later operators then do nothing, or throw in raise mode.
 */
#include "Format.h"

#include <stdio.h>
#include <string.h>

#include <vector>

namespace {

const char kErrorPrefix[] = "** INVALID FORMAT: ";
const char kErrorSuffix[] = " **";

bool IsRealLetter(char c) { return strchr("aAeEfFgG", c) != nullptr && c != '\0'; }

// A star or a positional '$' would make snprintf read values that were never
// passed, and a NUL would end the conversion early: such conversions accept
// nothing.
bool Supported(const std::string& conversion) {
  // The explicit length 3 puts the NUL into the search set; built from the bare literal, the set
  // would end before it.
  return conversion.find_first_of(std::string("*$\0", 3)) == std::string::npos;
}

// The conversion as handed to snprintf: the values are passed as int (or as
// pointers), so every length modifier is dropped.
std::string Platform(const std::string& conversion) {
  std::string out;
  out.reserve(conversion.size());
  for (char c : conversion) {
    // Only h and l decide the type in initialize(), so "%zd" is queued as Int and must become "%d"
    // here to match the int that is passed.
    if (!strchr("hlLqjzt", c) || c == '\0') out += c;
  }
  return out;
}

}  // namespace

Format::Format(const char* format, bool raise) : mFormat(format ? format : ""), mRaise(raise) {
  initialize();
}

Format::Format(const std::string& format, bool raise) : mFormat(format), mRaise(raise) {
  initialize();
}

void Format::push_argument(std::string& text, Type type) {
  mQueue.push_back(Argument{text, type});
  text.clear();
}

// Text is gathered until a piece is complete: "Link%d: 5%%" becomes the Literal "Link", the Int
// "%d" and the Literal ": 5%".
void Format::initialize() {
  std::string text;
  bool inConversion = false;
  int hCount = 0, lCount = 0;
  const size_t n = mFormat.size();
  for (size_t i = 0; i < n; ++i) {
    const char c = mFormat[i];
    if (!inConversion) {
      if (c != '%') {
        text += c;
      } else if (i + 1 < n && mFormat[i + 1] == '%') {
        text += '%';
        ++i;
      } else if (i + 1 < n) {
        if (!text.empty()) push_argument(text, Literal);
        text = "%";
        inConversion = true;
        hCount = lCount = 0;
      } else {
        text += '%';  // a trailing per cent sign prints as it stands
      }
      continue;
    }
    text += c;
    // Both counts stop at 2 and each resets the other, so diff stays within -2 to 2 and diff + 2
    // is a valid index: "%hhd" gives -2 and SignedChar, "%lld" gives 2 and LongLong.
    const int diff = lCount - hCount;
    switch (c) {
      case 'h':
        hCount = hCount < 2 ? hCount + 1 : 2;
        lCount = 0;
        break;
      case 'l':
        lCount = lCount < 2 ? lCount + 1 : 2;
        hCount = 0;
        break;
      case 'd':
      case 'i': {
        static const Type kinds[] = {SignedChar, Short, Int, Long, LongLong};
        push_argument(text, kinds[diff + 2]);
        inConversion = false;
        break;
      }
      case 'o':
      case 'u':
      case 'x':
      case 'X': {
        static const Type kinds[] = {UnsignedChar, UnsignedShort, UnsignedInt, UnsignedLong,
                                     UnsignedLongLong};
        push_argument(text, kinds[diff + 2]);
        inConversion = false;
        break;
      }
      case 'c':
        push_argument(text, Character);
        inConversion = false;
        break;
      case 'p':
        push_argument(text, Pointer);
        inConversion = false;
        break;
      case 's':
        push_argument(text, String);
        inConversion = false;
        break;
      case 'C':
      case 'S':
      case 'm':
      case 'n':
        push_argument(text, Other);
        inConversion = false;
        break;
      // A space ends the conversion as plain text, so "100% sure" prints unchanged; a space
      // therefore does not work as a printf flag.
      case ' ':
        push_argument(text, Literal);
        inConversion = false;
        break;
      // A second per cent sign starts a new conversion, which is why inConversion stays true:
      // "%5%d" queues "%5" as a literal and goes on with "%d".
      case '%':
        text.pop_back();
        push_argument(text, Literal);
        text = "%";
        hCount = lCount = 0;
        break;
      default:
        if (IsRealLetter(c)) {
          push_argument(text, Real);
          inConversion = false;
        }
        break;
    }
  }
  if (!text.empty()) push_argument(text, Literal);
}

// The returned conversion stays at the front of the queue until pop_argument(), so a repeated call
// yields the same one and adds no text twice. Null means that no conversion is left.
const Format::Argument* Format::next_argument() {
  while (!mQueue.empty() && mQueue.front().type == Literal) {
    mOutput += mQueue.front().text;
    mQueue.pop_front();
  }
  return mQueue.empty() ? nullptr : &mQueue.front();
}

void Format::pop_argument() {
  if (!mQueue.empty()) mQueue.pop_front();
}

void Format::mark_invalid(const std::string& message) {
  if (!mValid) return;
  mValid = false;
  mOutput = kErrorPrefix + message + kErrorSuffix;
}

void Format::raise_check() {
  if (!mValid && mRaise) throw InvalidFormat(mOutput);
}

bool Format::validity_check() {
  raise_check();
  return mValid;
}

Format& Format::integer(long long value, unsigned acceptedKinds, const char* typeName) {
  if (!validity_check()) return *this;
  const Argument* arg = next_argument();
  if (!arg) {
    mark_invalid("too many arguments passed for format '" + mFormat + "'");
    raise_check();
    return *this;
  }
  // Kinds are bit positions: under kIntMask "%ld" is refused for an int, as Long has no bit in
  // that mask.
  if (!(acceptedKinds & (1u << arg->type)) || !Supported(arg->text)) {
    mark_invalid(std::string("type mismatch: got type '") + typeName + "' in format '" + arg->text +
                 "' (" + mFormat + ")");
    return *this;
  }
  char buffer[64];
  const std::string conversion = Platform(arg->text);
  int n;
  // snprintf must get the type its conversion names, so -1 under "%u" goes in as unsigned and
  // prints 4294967295 where int has 32 bits.
  if (arg->type == UnsignedInt) {
    n = snprintf(buffer, sizeof buffer, conversion.c_str(), static_cast<unsigned int>(value));
  } else {
    n = snprintf(buffer, sizeof buffer, conversion.c_str(), static_cast<int>(value));
  }
  // snprintf returns the length before cutting: "%100d" gives 100, but only the 63 characters that
  // fit are appended.
  if (n > 0) mOutput.append(buffer, n < static_cast<int>(sizeof buffer) ? n : sizeof buffer - 1);
  pop_argument();
  raise_check();
  return *this;
}

Format& Format::pointer(const void* value) {
  if (!validity_check()) return *this;
  const Argument* arg = next_argument();
  if (!arg) {
    mark_invalid("too many arguments passed for format '" + mFormat + "'");
    raise_check();
    return *this;
  }
  if ((arg->type != Pointer && arg->type != String) || !Supported(arg->text)) {
    mark_invalid("type mismatch: got pointer/string type in format '" + arg->text + "' (" +
                 mFormat + ")");
    raise_check();
    return *this;
  }
  const std::string conversion = Platform(arg->text);
  if (arg->type == Pointer) {
    char buffer[64];
    int n = snprintf(buffer, sizeof buffer, conversion.c_str(), value);
    if (n > 0) mOutput.append(buffer, n < static_cast<int>(sizeof buffer) ? n : sizeof buffer - 1);
  } else {
    const char* text = value ? static_cast<const char*>(value) : "(null)";
    // The 65 extra bytes hold the NUL and up to 64 characters of padding; "%100s" with "ab" gets
    // 67 bytes and is cut to 66 characters.
    std::vector<char> buffer(strlen(text) + 65);
    int n = snprintf(buffer.data(), buffer.size(), conversion.c_str(), text);
    if (n > 0) {
      const size_t len = static_cast<size_t>(n) < buffer.size() ? n : buffer.size() - 1;
      mOutput.append(buffer.data(), len);
    }
  }
  pop_argument();
  raise_check();
  return *this;
}

Format& Format::operator%(int value) { return integer(value, kIntMask, typeid(int).name()); }

Format& Format::operator%(unsigned int value) {
  return integer(value, kIntMask, typeid(unsigned int).name());
}

Format& Format::operator%(char value) {
  // Widened with its sign, as printf's promotion of a char does.
  return integer(static_cast<signed char>(value), kCharMask, typeid(char).name());
}

Format& Format::operator%(const char* value) { return pointer(value); }

Format& Format::operator%(char* value) { return pointer(value); }

Format& Format::operator%(const void* value) { return pointer(value); }

Format& Format::operator%(std::string value) {
  if (!validity_check()) return *this;
  const Argument* arg = next_argument();
  if (!arg) {
    mark_invalid("too many arguments passed for format '" + mFormat + "'");
    raise_check();
    return *this;
  }
  // pointer() would also accept "%p" and print the address of this copy, so only String passes
  // here. Its own next_argument() call then finds the same conversion again.
  if (arg->type != String || !Supported(arg->text)) {
    mark_invalid("type mismatch: got string type in format '" + arg->text + "' (" + mFormat + ")");
    raise_check();
    return *this;
  }
  // snprintf stops at the first NUL; the string's own text up to there.
  return pointer(value.c_str());
}

std::string Format::str() {
  if (!validity_check()) return mOutput;
  if (next_argument()) {
    mark_invalid("too few arguments passed for format '" + mFormat + "' (" + mFormat + ")");
  }
  return mOutput;
}
