// The gateway's text type (see Data.h). Growth is exact, to the length
// needed; buffers come from MemMgr and hold capacity + 1 bytes.
#include "Data.h"

#include <ctype.h>
#include <math.h>
#include <stdio.h>
#include <string.h>

#include <new>
#include <stdexcept>

#include "MemMgr.h"
#include "zLog.h"

// Keeps a text in one owned buffer and builds, grows, compares, searches and consumes it there.
// Every constructor goes through init, which allocates and counts, and those given a value then
// copy it in with assign. Later growth swaps the buffer for a larger one in reserve, assign or
// append. The parse operations find a cut position, copy the head out with substring and slide the
// rest forward with cutFront. Between calls mBuffer[mLength] is NUL and mLength never exceeds
// mCapacity. The static counters are atomic, but a single text has no lock, so threads that share
// one must synchronise themselves.
std::atomic<int> Data::aa{0}, Data::bb{0}, Data::cc{0}, Data::dd{0}, Data::ee{0}, Data::ff{0},
    Data::gg{0}, Data::hh{0}, Data::jj{0}, Data::kk{0}, Data::ll{0}, Data::ii{0};
// Constant initialised, so texts constructed during static start-up in other files already find
// the counters at zero.
std::atomic<int> Data::l4{0}, Data::l8{0}, Data::l16{0}, Data::l32{0}, Data::l64{0},
    Data::l128{0}, Data::l256{0}, Data::l512{0}, Data::lvar{0};

namespace {

// Returns room for capacity bytes plus the NUL, with undefined contents. It never returns null:
// failure leaves by exception, so callers get the new buffer before they give up the old one and
// keep their text intact.
char* NewBuffer(int64_t capacity) {
  if (capacity < 0) capacity = 0;
  // Keeps capacity + 1 within int32_t and keeps npos from ever being a real length.
  if (capacity >= Data::npos) throw std::length_error("Data: text too long");
  char* b = MemMgr::alloc((int32_t)capacity + 1);
  // alloc also returns null when a pool's free list is inconsistent, so the heap gets a direct try
  // before giving up.
  if (!b) b = MemMgr::allocFromHeap((int32_t)capacity + 1);
  if (!b) throw std::bad_alloc();
  return b;
}

// A separator set's byte; NUL never is one.
bool IsIn(char c, const char* set) { return c && set && strchr(set, c); }

bool IsWhite(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }
bool IsDigit(char c) { return c >= '0' && c <= '9'; }

int Clamp(int value, int low, int high) { return value < low ? low : value > high ? high : value; }

// Decimal digits of v, most significant first, ending at end.
char* Digits(uint64_t v, char* end) {
  // The body runs once even for 0, which gives "0". Callers supply the room: up to 20 bytes for a
  // 64-bit value.
  do {
    *--end = (char)('0' + v % 10);
    v /= 10;
  } while (v);
  return end;
}

// Relaxed is enough because the counters are statistics and no other data is published through
// them.
void Relax(std::atomic<int>& counter) { counter.fetch_add(1, std::memory_order_relaxed); }

}  // namespace

// The size includes the NUL: a default text has room for 127 bytes, asks for 128 and counts in
// l256, not l128.
void Data::trace(int size) {
  std::atomic<int>& c = size < 4     ? l4
                        : size < 8   ? l8
                        : size < 16  ? l16
                        : size < 32  ? l32
                        : size < 64  ? l64
                        : size < 128 ? l128
                        : size < 256 ? l256
                        : size < 512 ? l512
                                     : lvar;
  Relax(c);
}

// For constructors only: it overwrites mBuffer without freeing it. Counting comes after the
// allocation, so a construction that throws is not counted.
void Data::init(int capacity, std::atomic<int>& counter) {
  if (capacity < 0) capacity = 0;
  mLength = 0;
  mBuffer = NewBuffer(capacity);
  mBuffer[0] = 0;
  mCapacity = capacity;
  mSerial = ii.fetch_add(1, std::memory_order_relaxed) + 1;
  Relax(counter);
  trace(capacity + 1);
}

Data::Data() { init(127, aa); }

Data::Data(int capacity, bool) { init(capacity, bb); }

Data::Data(const char* text) {
  int n = text ? (int)strlen(text) : 0;
  init(n, dd);
  assign(text, n);
}

Data::Data(const char* bytes, int n) {
  if (n < 0) n = 0;
  init(n, cc);
  // An empty result still keeps the room for n bytes that init allocated.
  if (bytes && bytes[0]) assign(bytes, n);
}

Data::Data(const std::string& text) {
  init((int)text.size(), ee);
  assign(text.data(), (int)text.size());
}

Data::Data(const Data& other) {
  // Sized by the other text's length, not its capacity, so spare room is not copied.
  init(other.mLength, ll);
  assign(other.mBuffer, other.mLength);
}

Data::Data(int value) {
  char text[16];
  char* end = text + sizeof text;
  // Negating as unsigned keeps the lowest int defined: -2147483648 has the magnitude 2147483648,
  // and its 11 characters fit the array.
  uint32_t magnitude = value < 0 ? 0u - (uint32_t)value : (uint32_t)value;
  char* p = Digits(magnitude, end);
  if (value < 0) *--p = '-';
  init((int)(end - p), ff);
  assign(p, (int)(end - p));
}

Data::Data(unsigned long value) {
  char text[24];
  char* end = text + sizeof text;
  char* p = Digits(value, end);
  init((int)(end - p), hh);
  assign(p, (int)(end - p));
}

Data::Data(char c) {
  init(1, jj);
  assign(&c, 1);
}

Data::Data(bool value) {
  init(value ? 4 : 5, kk);
  assign(value ? "true" : "false", value ? 4 : 5);
}

Data::Data(double value, int precision) {
  // At most 15 digits keep scale and the fraction within uint64_t and the text within its array.
  precision = Clamp(precision, 0, 15);
  bool negative = value < 0;
  double magnitude = fabs(value);
  // Infinities and NaN print as zero; converting them to an integer would be undefined.
  if (!isfinite(magnitude)) magnitude = 0;
  double whole = floor(magnitude);
  uint64_t scale = 1;
  for (int i = 0; i < precision; i++) scale *= 10;
  uint64_t fraction = (uint64_t)floor((magnitude - whole) * (double)scale + 0.5);
  // The remainder of 2^32 is taken first because converting a larger double to uint32_t is
  // undefined.
  uint32_t integer = (uint32_t)fmod(whole, 4294967296.0);
  if (fraction >= scale) {  // rounds up to a whole
    integer++;
    fraction -= scale;
  }
  char text[48];
  // The zero padding keeps the fraction's place value: a fraction of 5 at precision 2 must print
  // as "05". A zero fraction prints as a single 0.
  int n = snprintf(text, sizeof text, "%s%u.%0*llu", negative ? "-" : "", integer,
                   fraction ? precision : 1, (unsigned long long)fraction);
  if (fraction)
    while (text[n - 1] == '0') n--;  // trailing zeros of the fraction
  init(n, gg);
  assign(text, n);
}

Data::~Data() { MemMgr::free(mBuffer); }

// Changes the capacity only, never the length. The copy includes the NUL, and the old buffer goes
// last, so an exception leaves the text as it was. Pointers from c_str() are invalid after a
// growth.
void Data::reserve(int64_t capacity) {
  if (capacity <= mCapacity) return;
  char* b = NewBuffer(capacity);
  memcpy(b, mBuffer, (size_t)mLength + 1);
  MemMgr::free(mBuffer);
  mBuffer = b;
  mCapacity = (int)capacity;
}

// Replaces the whole text and keeps a buffer that is large enough. n must not be negative; bytes
// may be null when n is 0.
void Data::assign(const char* bytes, int n) {
  if (n > mCapacity) {
    // A larger text cannot lie inside this buffer.
    char* b = NewBuffer(n);
    MemMgr::free(mBuffer);
    mBuffer = b;
    mCapacity = n;
  }
  // memmove, because bytes may be a part of this very text, such as its own tail.
  if (n > 0) memmove(mBuffer, bytes, (size_t)n);
  mLength = n;
  mBuffer[n] = 0;
}

void Data::append(const char* bytes, int n) {
  if (n <= 0 || !bytes) return;
  // Summed in 64 bits so that two large lengths reach NewBuffer's limit check instead of
  // overflowing int.
  int64_t total = (int64_t)mLength + n;
  if (total > mCapacity) {
    // bytes may lie in the old buffer: copy before releasing it.
    char* b = NewBuffer(total);
    memcpy(b, mBuffer, (size_t)mLength);
    memcpy(b + mLength, bytes, (size_t)n);
    MemMgr::free(mBuffer);
    mBuffer = b;
    mCapacity = (int)total;
  } else {
    memmove(mBuffer + mLength, bytes, (size_t)n);
  }
  mLength = (int)total;
  mBuffer[mLength] = 0;
}

// n must lie between 0 and mLength. The extra byte moves the NUL along; the capacity stays.
void Data::cutFront(int n) {
  memmove(mBuffer, mBuffer + n, (size_t)(mLength - n) + 1);
  mLength -= n;
}

Data& Data::operator=(const Data& other) {
  if (&other != this) assign(other.mBuffer, other.mLength);
  return *this;
}

Data& Data::operator=(const char* text) {
  assign(text ? text : "", text ? (int)strlen(text) : 0);
  return *this;
}

Data& Data::operator+=(char c) {
  append(&c, 1);
  return *this;
}

Data& Data::operator+=(const char* text) {
  if (text) append(text, (int)strlen(text));
  return *this;
}

Data& Data::operator+=(const Data& other) {
  append(other.mBuffer, other.mLength);
  return *this;
}

Data Data::operator+(char c) const {
  // Room for the exact result, so the appends below do not reallocate.
  Data r(mLength + 1, true);
  r.append(mBuffer, mLength);
  r.append(&c, 1);
  return r;
}

Data Data::operator+(const char* text) const {
  int n = text ? (int)strlen(text) : 0;
  Data r(mLength + n, true);
  r.append(mBuffer, mLength);
  r.append(text, n);
  return r;
}

Data Data::operator+(const Data& other) const {
  Data r(mLength + other.mLength, true);
  r.append(mBuffer, mLength);
  r.append(other.mBuffer, other.mLength);
  return r;
}

bool Data::operator==(const Data& other) const { return strcmp(mBuffer, other.mBuffer) == 0; }
bool Data::operator==(const char* text) const { return strcmp(mBuffer, text ? text : "") == 0; }
bool Data::operator<(const Data& other) const { return strcmp(mBuffer, other.mBuffer) < 0; }
bool Data::operator<(const char* text) const { return strcmp(mBuffer, text ? text : "") < 0; }
bool Data::operator>(const Data& other) const { return strcmp(mBuffer, other.mBuffer) > 0; }
bool Data::operator>(const char* text) const { return strcmp(mBuffer, text ? text : "") > 0; }

bool operator==(const char* text, const Data& data) { return data == text; }
bool operator!=(const char* text, const Data& data) { return !(data == text); }

std::ostream& operator<<(std::ostream& out, const Data& data) { return out << data.c_str(); }

char Data::getChar(int position) const {
  return position >= 0 && position <= mLength ? mBuffer[position] : 0;
}

char* Data::getData(char* buffer, int size) const {
  if (!buffer || size <= 0) return buffer;
  size_t n = strnlen(mBuffer, (size_t)mLength);
  if (n > (size_t)size - 1) n = (size_t)size - 1;
  memcpy(buffer, mBuffer, n);
  buffer[n] = 0;
  buffer[size - 1] = 0;
  return buffer;
}

char* Data::getData(LocalScopeAllocator& holder) const {
  delete[] holder.mBuffer;
  // The parentheses zero the copy, which supplies its final NUL, since the memcpy below leaves
  // that byte alone. The pointer stays valid until the holder is passed in again or destroyed.
  holder.mBuffer = new char[(size_t)mLength + 1]();
  memcpy(holder.mBuffer, mBuffer, (size_t)mLength);
  return holder.mBuffer;
}

// Reads up to the first NUL, so bytes after an embedded one are not carried over.
std::string Data::convertString() const { return std::string(mBuffer); }

void Data::setchar(int position, char c) {
  if (position < 0 || position >= npos) return;
  if (position < mLength) {
    mBuffer[position] = c;
    return;
  }
  reserve((int64_t)position + 1);
  // Clears the gap, which may hold old bytes. Setting position 4 of "ab" zeroes bytes 2 and 3 and
  // makes the length 5.
  memset(mBuffer + mLength, 0, (size_t)(position - mLength));
  mBuffer[position] = c;
  mLength = position + 1;
  mBuffer[mLength] = 0;
}

void Data::resize(int n) { reserve(n); }

// Moves the tail to its new place, then copies the new bytes into the gap. For "abcdef" with first
// 1, end 3 and "XYZ", the total is 6 - 2 + 3 = 7, "def" moves from 3 to 4, and the result is
// "aXYZdef".
void Data::replace(int first, int end, const char* bytes, int count) {
  first = Clamp(first, 0, mLength);
  end = Clamp(end, first, mLength);
  if (!bytes || count < 0) count = 0;
  // The new bytes may lie in this buffer, which the move below changes.
  std::string own;
  // Tests whether the source range overlaps this buffer, spare room and NUL included. The private
  // copy also covers reserve, which may free the buffer that bytes points into.
  uintptr_t from = (uintptr_t)bytes, own0 = (uintptr_t)mBuffer;
  if (count > 0 && from < own0 + (uintptr_t)mCapacity + 1 && from + (uintptr_t)count > own0) {
    own.assign(bytes, (size_t)count);
    bytes = own.data();
  }
  int64_t total = (int64_t)mLength - (end - first) + count;
  reserve(total);
  // Moves the NUL with the tail, so no terminator has to be written afterwards.
  memmove(mBuffer + first + count, mBuffer + end, (size_t)(mLength - end) + 1);
  if (count > 0) memcpy(mBuffer + first, bytes, (size_t)count);
  mLength = (int)total;
}

// The second argument is a count here, but an end position in the overload above.
void Data::replace(int first, int count, const Data& other) {
  first = Clamp(first, 0, mLength);
  // 64 bits, so that a huge count meaning "the rest" does not overflow before it is limited to the
  // text.
  int64_t end = (int64_t)first + (count > 0 ? count : 0);
  replace(first, end > mLength ? mLength : (int)end, other.mBuffer, other.mLength);
}

Data& Data::lowercase() {
  // Stops at an embedded NUL. The unsigned cast is needed because tolower is undefined for
  // negative values other than EOF.
  for (int i = 0; i < mLength && mBuffer[i]; i++) mBuffer[i] = (char)tolower((unsigned char)mBuffer[i]);
  return *this;
}

Data& Data::uppercase() {
  for (int i = 0; i < mLength && mBuffer[i]; i++) mBuffer[i] = (char)toupper((unsigned char)mBuffer[i]);
  return *this;
}

void Data::removeSpaces() {
  int lead = 0;
  while (lead < mLength && mBuffer[lead] == ' ') lead++;
  int last = mLength - 1;
  while (last >= lead && mBuffer[last] == ' ') last--;
  if (last < lead) {
    erase();
    return;
  }
  // The tail is cut first, because cutFront moves mLength - lead bytes and the NUL at the new end.
  mLength = last + 1;
  mBuffer[mLength] = 0;
  cutFront(lead);
}

void Data::removeLWS() {
  // Folding is done in place and the length stays. The bound needs a byte after the CR LF, so a
  // line end that closes the text is kept.
  for (int i = 0; i + 2 < mLength; i++) {
    if (mBuffer[i] == '\r' && mBuffer[i + 1] == '\n' && (mBuffer[i + 2] == ' ' || mBuffer[i + 2] == '\t'))
      mBuffer[i] = mBuffer[i + 1] = ' ';
  }
}

// The scan begins at start itself, not after it. In "a:x,x;x" with start "a", find "x",
// replacement "yy" and stop ";", the text becomes "a:yy,yy;x" and the result is 7, where the ";"
// now lies.
int Data::expand(const Data& start, const Data& find, const Data& replacement, const Data& stop) {
  int pos = this->find(start);
  if (pos == npos) return npos;
  // An empty find would match at every position and, with an empty replacement, never advance.
  if (find.mLength == 0) return pos;
  for (;;) {
    // Searched again on each round, since the last replacement may have shifted the stop.
    int end = this->find(stop, pos);
    if (end == npos) end = mLength;
    int at = findBytes(find.mBuffer, find.mLength, pos);
    if (at == npos || at >= end) return end;
    replace(at, at + find.mLength, replacement.mBuffer, replacement.mLength);
    // Resumes after the inserted bytes, so a replacement that contains find is not expanded again.
    pos = at + replacement.mLength;
  }
}

int Data::compare(const Data& other) const {
  return strncmp(mBuffer, other.mBuffer, (size_t)other.mLength);
}

int Data::compare(const char* text, int n) const {
  return n > 0 ? strncmp(mBuffer, text ? text : "", (size_t)n) : 0;
}

int Data::compareNoCase(const Data& other) const {
  return zstrncasecmp(mBuffer, other.mBuffer, other.mLength);
}

int Data::compareNoCase(const char* text, int n) const {
  return zstrncasecmp(mBuffer, text ? text : "", n);
}

// Works by length, so it also sees bytes behind an embedded NUL, which the strcmp comparisons do
// not.
int Data::findBytes(const char* bytes, int n, int start) const {
  if (start < 0 || start > mLength) return npos;
  // An empty search text matches at start, but not at the very end of the text.
  if (n == 0) return start < mLength ? start : npos;
  const void* at = memmem(mBuffer + start, (size_t)(mLength - start), bytes, (size_t)n);
  return at ? (int)((const char*)at - mBuffer) : npos;
}

int Data::find(const char* text, int start) const {
  return text ? findBytes(text, (int)strlen(text), start) : npos;
}

int Data::find(const Data& text, int start) const { return findBytes(text.mBuffer, text.mLength, start); }

// The set is searched by its length, so NUL can be a member here, unlike in the separator sets of
// the parse operations.
int Data::find_first_of(const Data& set, int start) const {
  if (start < 0) return npos;
  for (int i = start; i < mLength; i++)
    if (memchr(set.mBuffer, mBuffer[i], (size_t)set.mLength)) return i;
  return npos;
}

int Data::find_first_not_of(const Data& set, int start) const {
  if (start < 0) return npos;
  for (int i = start; i < mLength; i++)
    if (!memchr(set.mBuffer, mBuffer[i], (size_t)set.mLength)) return i;
  return npos;
}

int Data::find_last_of(const Data& set, int start) const {
  if (start < 0) return npos;
  // A start past the end, such as the default npos, becomes the last byte; an empty text gives -1
  // and skips the loop.
  for (int i = start < mLength ? start : mLength - 1; i >= 0; i--)
    if (memchr(set.mBuffer, mBuffer[i], (size_t)set.mLength)) return i;
  return npos;
}

int Data::find_last_not_of(const Data& set, int start) const {
  if (start < 0) return npos;
  for (int i = start < mLength ? start : mLength - 1; i >= 0; i--)
    if (!memchr(set.mBuffer, mBuffer[i], (size_t)set.mLength)) return i;
  return npos;
}

// A first at or past end gives an empty result, as does a negative end other than -1.
Data Data::substring(int first, int end) const {
  if (end == -1 || end > mLength) end = mLength;
  first = Clamp(first, 0, mLength);
  int n = end > first ? end - first : 0;
  Data r(n, true);
  r.append(mBuffer + first, n);
  return r;
}

// The head before index i, dropped with the run of separators from i on;
// i at the end: nothing found, the text unchanged.
Data Data::cutAt(int i, const char* separators, bool* notFound) {
  // A separator at the very front also gives an empty result, so notFound is what tells the two
  // cases apart.
  if (notFound) *notFound = i == mLength;
  if (i == mLength) return Data();
  Data result = substring(0, i);
  // Skips the whole run: "a, b" cut at 1 with the set ", " gives "a", and j reaches 3, leaving
  // "b".
  int j = i;
  while (j < mLength && IsIn(mBuffer[j], separators)) j++;
  cutFront(j);
  return result;
}

Data Data::parse(const char* separators, bool* notFound) {
  int i = 0;
  while (i < mLength && !IsIn(mBuffer[i], separators)) i++;
  return cutAt(i, separators, notFound);
}

// Scans with two flags for the first separator that counts. For "a,b",c with the quotes in the
// text and a comma as separator, the comma at 2 is skipped and the one at 5 ends the head, which
// keeps its quotes. Without a closing quote or bracket the scan runs to the end, and nothing is
// found.
Data Data::parseOutsideQuotes(const char* separators, bool useQuotes, bool useAngles,
                              bool* notFound) {
  bool inQuotes = false;
  bool inAngles = false;
  int i = 0;
  for (; i < mLength; i++) {
    char c = mBuffer[i];
    if (c == '<') {
      if (inQuotes) continue;
      if (useAngles) {
        inAngles = true;
        continue;
      }
    } else if (c == '>') {
      // Brackets inside quotes are plain bytes, and so are quotes inside brackets. Brackets do not
      // nest: one ">" closes them.
      if (inQuotes) continue;
      if (useAngles) inAngles = false;
    } else if (c == '"') {
      if (inAngles) continue;
      if (useQuotes) {
        inQuotes = !inQuotes;
        if (inQuotes) continue;  // the opening quote
      }
    } else if (inQuotes || inAngles) {
      continue;
    }
    // A closing quote or bracket gets here too, so it can itself be a separator, as can quotes and
    // brackets whose flag is off.
    if (IsIn(c, separators)) break;
  }
  return cutAt(i, separators, notFound);
}

Data Data::matchChar(const char* set, char* matched) {
  int i = 0;
  while (i < mLength && !IsIn(mBuffer[i], set)) i++;
  if (i == mLength) {
    if (matched) *matched = 0;
    return Data();
  }
  // Read before cutFront shifts the bytes. Only one separator is dropped, so "a,,b" leaves ",b".
  if (matched) *matched = mBuffer[i];
  Data result = substring(0, i);
  cutFront(i + 1);
  return result;
}

Data Data::getLine(bool* noLine) {
  const char* lf = (const char*)memchr(mBuffer, '\n', (size_t)mLength);
  if (!lf) {
    if (noLine) *noLine = true;
    return Data();
  }
  int i = (int)(lf - mBuffer);
  // For "ab" CR LF "cd" the LF is at 3: the line is the first 2 bytes, and 4 bytes are dropped.
  Data result = substring(0, i > 0 && mBuffer[i - 1] == '\r' ? i - 1 : i);
  cutFront(i + 1);
  if (noLine) *noLine = false;
  return result;
}

// The replacement arrives by value, so it stays intact while this text changes. A null separator
// counts as absent.
int Data::match(const char* separator, Data* before, bool replace, Data replacement) {
  int pos = find(separator);
  if (pos == npos) return -1;
  int result = -2;
  if (before) {
    *before = substring(0, pos);
    if (pos > 0) result = 0;
  }
  if (replace) {
    int head = pos + (int)strlen(separator);
    int64_t total = (int64_t)mLength - head + replacement.mLength;
    // This never grows the buffer. A text built from "a=b" has capacity 3; replacing "a=" by "xyz"
    // needs 3 - 2 + 3 = 4, so the text stays while the result is the same. An empty replacement
    // always fits.
    if (total <= mCapacity) this->replace(0, head, replacement.mBuffer, replacement.mLength);
  }
  return result;
}

int Data::convertInt() const {
  int i = 0;
  while (i < mLength && IsWhite(mBuffer[i])) i++;
  bool negative = i < mLength && mBuffer[i] == '-';
  if (negative) i++;
  uint32_t v = 0;
  // Unsigned arithmetic makes the wrap defined: "4294967297" gives 1. The first non-digit ends the
  // number, so "42x" gives 42 and "+5" gives 0.
  for (; i < mLength && IsDigit(mBuffer[i]); i++) v = v * 10u + (uint32_t)(mBuffer[i] - '0');
  return (int)(negative ? 0u - v : v);
}

double Data::convertDouble() const {
  int i = 0;
  while (i < mLength && IsWhite(mBuffer[i])) i++;
  bool negative = i < mLength && mBuffer[i] == '-';
  if (negative) i++;
  double v = 0;
  for (; i < mLength && IsDigit(mBuffer[i]); i++) v = v * 10 + (mBuffer[i] - '0');
  // The fraction is gathered as a whole number and divided once: ".25" gives 25 / 100. Exponents
  // are not read, so "1e3" is 1.
  if (i < mLength && mBuffer[i] == '.') {
    double fraction = 0;
    double scale = 1;
    for (i++; i < mLength && IsDigit(mBuffer[i]); i++) {
      if (scale < 1e18) {  // further digits cannot change a double
        fraction = fraction * 10 + (mBuffer[i] - '0');
        scale *= 10;
      }
    }
    v += fraction / scale;
  }
  return negative ? -v : v;
}

// The arrays pair counters with names by index, and the loop bounds 11 and 9 must match their
// lengths.
void Data::DUMP_DATA() {
  const std::atomic<int>* kinds[] = {&aa, &bb, &cc, &dd, &ee, &ff, &gg, &hh, &jj, &kk, &ll};
  const char* names[] = {"aa", "bb", "cc", "dd", "ee", "ff", "gg", "hh", "jj", "kk", "ll"};
  int sum = 0;
  for (int k = 0; k < 11; k++) {
    int v = kinds[k]->load(std::memory_order_relaxed);
    sum += v;
    ZLOG(zllError, "%s= %d", names[k], v);
  }
  // Read separately from the counters above, so the total and the sum can differ while other
  // threads construct texts.
  int total = ii.load(std::memory_order_relaxed);
  const std::atomic<int>* sizes[] = {&l4, &l8, &l16, &l32, &l64, &l128, &l256, &l512, &lvar};
  const char* sizeNames[] = {"l4", "l8", "l16", "l32", "l64", "l128", "l256", "l512", "lvar"};
  for (int k = 0; k < 9; k++) {
    int v = sizes[k]->load(std::memory_order_relaxed);
    ZLOG(zllError, "%s= %d (%2f)", sizeNames[k], v, total ? (double)v / total : 0.0);
  }
  ZLOG(zllError, "TOTAL= %d (%d)", total, sum);
}

// The lengths must agree first, yet the byte comparison ends at a NUL that both texts share.
bool isEqualNoCase(const Data& a, const Data& b) {
  return a.length() == b.length() && zstrncasecmp(a.c_str(), b.c_str(), a.length()) == 0;
}

// No length check here: the comparison ends at the first NUL, so bytes behind an embedded one are
// ignored.
bool isEqualNoCase(const char* a, const Data& b) { return zstrcasecmp(a ? a : "", b.c_str()) == 0; }

int zstrcasecmp(const char* a, const char* b) {
  const unsigned char* x = (const unsigned char*)a;
  const unsigned char* y = (const unsigned char*)b;
  while (*x && tolower(*x) == tolower(*y)) {
    x++;
    y++;
  }
  // A difference lies between -255 and 255, so the cast cannot turn an unequal pair into 0. It
  // does lose the sign: "a" against "b" gives 255, so the result cannot be used for ordering.
  return (unsigned char)(tolower(*x) - tolower(*y));
}

// Both pointers must be valid; an n of 0 or less compares equal. "ab" against "abc" with n 3 gives
// -99, the byte "c" negated.
int zstrncasecmp(const char* a, const char* b, int n) {
  const unsigned char* x = (const unsigned char*)a;
  const unsigned char* y = (const unsigned char*)b;
  for (int i = 0; i < n; i++) {
    if (!x[i] && !y[i]) return 0;
    if (!x[i]) return -(int)y[i];
    if (!y[i]) return x[i];
    int lx = tolower(x[i]), ly = tolower(y[i]);
    if (lx != ly) return lx - ly;
  }
  return 0;
}

// A Literal on either side makes the comparison ignore case, while two Data compare exactly. The
// cast uses Literal's conversion to its own text, so nothing is copied.
bool operator==(const Literal& a, const Data& b) { return isEqualNoCase((const Data&)a, b); }
bool operator==(const Data& a, const Literal& b) { return isEqualNoCase(a, (const Data&)b); }
// Builds a temporary Data for each comparison, which allocates and shows in the counters; a null b
// reads as empty.
bool operator==(const Literal& a, const char* b) { return isEqualNoCase((const Data&)a, Data(b)); }
bool operator==(const char* a, const Literal& b) { return isEqualNoCase(Data(a), (const Data&)b); }
bool operator!=(const Literal& a, const Data& b) { return !(a == b); }
bool operator!=(const Data& a, const Literal& b) { return !(a == b); }
bool operator!=(const Literal& a, const char* b) { return !(a == b); }
bool operator!=(const char* a, const Literal& b) { return !(a == b); }
