// The gateway's text type: a growable byte string whose buffer comes from
// the pooled allocator, always followed by a NUL, with the consuming parse
// operations that SIP and SDP parsing use. Bytes are uninterpreted; case
// follows tolower and toupper.
#pragma once

#include <stdint.h>

#include <atomic>
#include <ostream>
#include <string>

class LocalScopeAllocator;

class Data {
 public:
  // Not found, and the end of the text as an end position.
  static constexpr int npos = 0x7FFFFFFF;

  Data();                             // empty, room for 127 bytes
  Data(int capacity, bool);           // empty, room for capacity bytes
  Data(const char* text);             // null reads as empty
  // The n bytes, NUL bytes included; empty when bytes is null or its
  // first byte is NUL.
  Data(const char* bytes, int n);
  Data(const std::string& text);
  Data(const Data& other);
  Data(int value);                    // decimal
  Data(unsigned long value);          // decimal
  Data(char c);
  Data(bool value);                   // "true" or "false"
  // "-" for negatives, the integer part (as an unsigned 32-bit number), "."
  // and the fraction rounded half up to precision digits without trailing
  // zeros ("0" when it rounds to zero).
  Data(double value, int precision);
  ~Data();

  Data& operator=(const Data& other);
  Data& operator=(const char* text);
  Data& operator+=(char c);
  Data& operator+=(const char* text);
  Data& operator+=(const Data& other);
  Data operator+(char c) const;
  Data operator+(const char* text) const;
  Data operator+(const Data& other) const;

  // strcmp of the texts up to their first NUL.
  bool operator==(const Data& other) const;
  bool operator==(const char* text) const;
  bool operator!=(const Data& other) const { return !(*this == other); }
  bool operator!=(const char* text) const { return !(*this == text); }
  bool operator<(const Data& other) const;
  bool operator<(const char* text) const;
  bool operator>(const Data& other) const;
  bool operator>(const char* text) const;

  int length() const { return mLength; }
  const char* c_str() const { return mBuffer; }
  const char* logData() const { return mBuffer; }
  // The byte at a position; NUL at the end and outside the text.
  char getChar(int position) const;
  char operator[](int position) const { return getChar(position); }
  // Copies at most size - 1 bytes, up to the first NUL, and a NUL (also at
  // index size - 1); a size of 0 or less writes nothing. Returns buffer.
  char* getData(char* buffer, int size) const;
  // A zero-filled heap copy of length + 1 bytes held by holder (its previous
  // buffer freed).
  char* getData(LocalScopeAllocator& holder) const;
  std::string convertString() const;

  void erase() { mLength = 0; mBuffer[0] = 0; }
  // Inside the text replaces the byte (the length stays, also for NUL); at
  // or past the end grows the text to position + 1 bytes, NUL filled.
  void setchar(int position, char c);
  // Room for n bytes when n is not below the capacity; never shrinks.
  void resize(int n);
  void setBufferSize(int n) { resize(n); }
  // Replaces the bytes from first up to end (both clamped to the text).
  void replace(int first, int end, const char* bytes, int count);
  void replace(int first, int count, const Data& other);
  Data& lowercase();
  Data& uppercase();
  // Drops leading and trailing blanks (space only).
  void removeSpaces();
  // Every CR LF followed by a blank or a tab becomes two blanks.
  void removeLWS();
  // From the first occurrence of start on, replaces every occurrence of find
  // that begins before the next occurrence of stop; the position where it
  // stopped, npos without start.
  int expand(const Data& start, const Data& find, const Data& replacement, const Data& stop);

  // strncmp over the other's length: 0 when this text begins with it.
  int compare(const Data& other) const;
  int compare(const char* text, int n) const;
  int compareNoCase(const Data& other) const;
  int compareNoCase(const char* text, int n) const;

  // Positions, npos when nothing is found or start lies outside the text.
  int find(const char* text, int start = 0) const;
  int find(const Data& text, int start = 0) const;
  int find_first_of(const Data& set, int start = 0) const;
  int find_first_not_of(const Data& set, int start = 0) const;
  int find_last_of(const Data& set, int start = npos) const;
  int find_last_not_of(const Data& set, int start = npos) const;
  // Bytes from first up to end; end -1 or npos is the end of the text.
  Data substring(int first, int end) const;

  // Consuming parse operations: each cuts what it returns, and its
  // separator, off the front of the text.
  //
  // The bytes before the first byte of the separator set, dropping them and
  // the whole run of separator bytes after them. No separator: empty result,
  // the text unchanged, *notFound true.
  Data parse(const char* separators, bool* notFound = nullptr);
  // Like parse; separators inside double quotes (useQuotes) or angle
  // brackets (useAngles) do not count.
  Data parseOutsideQuotes(const char* separators, bool useQuotes, bool useAngles,
                          bool* notFound = nullptr);
  // The bytes before the first byte of the set; drops them and that one
  // byte, stored in *matched (NUL when none is found; text unchanged).
  Data matchChar(const char* set, char* matched = nullptr);
  // The bytes before the first LF, without a CR just before it; drops them
  // and the line end. No LF: empty result, the text unchanged, *noLine true.
  Data getLine(bool* noLine = nullptr);
  // -1 when separator is absent. Otherwise *before gets the bytes before it
  // (0 when they are not empty, -2 when empty or before is null) and with
  // replace the head up to and including the separator becomes replacement,
  // unless that would exceed the capacity.
  int match(const char* separator, Data* before, bool replace, Data replacement);

  // Leading white space, an optional "-", decimal digits; 0 without digits.
  // Wraps on overflow.
  int convertInt() const;
  int convertLong() const { return convertInt(); }
  double convertDouble() const;

  // Logs the construction counters at error level.
  static void DUMP_DATA();

  // Construction counters (approximate, for the statistics dump): default,
  // capacity, bytes, text, standard string, int, real, unsigned, char,
  // bool, copy; ii counts every construction.
  static std::atomic<int> aa, bb, cc, dd, ee, ff, gg, hh, jj, kk, ll, ii;
  // Buffer sizes asked for, by class: up to 3, 4 to 7, ... 256 to 511, more.
  static std::atomic<int> l4, l8, l16, l32, l64, l128, l256, l512, lvar;

 private:
  void init(int capacity, std::atomic<int>& counter);
  void reserve(int64_t capacity);
  void append(const char* bytes, int n);
  void assign(const char* bytes, int n);
  int findBytes(const char* bytes, int n, int start) const;
  void cutFront(int n);
  Data cutAt(int i, const char* separators, bool* notFound);
  static void trace(int size);

  int mLength;
  char* mBuffer;
  int mCapacity;
  int mSerial;
};

bool operator==(const char* text, const Data& data);
bool operator!=(const char* text, const Data& data);
std::ostream& operator<<(std::ostream& out, const Data& data);

bool isEqualNoCase(const Data& a, const Data& b);
bool isEqualNoCase(const char* a, const Data& b);

// Equality without regard to case: 0 when equal, else 1 to 255.
int zstrcasecmp(const char* a, const char* b);
// At most n bytes: 0 when equal; minus b's byte when a ends first, a's
// byte when b ends first, else the difference of the lower-cased bytes.
int zstrncasecmp(const char* a, const char* b, int n);

// A constant text compared without regard to case (header and method
// names).
class Literal {
 public:
  Literal() {}
  Literal(const Data& text) : mData(text) {}
  Literal(int value) : mData(value) {}
  Literal(const std::string& text) : mData(text) {}
  Literal(const char* text) : mData(text) {}
  Literal(const char* bytes, int n) : mData(bytes, n) {}

  operator const Data&() const { return mData; }
  const char* c_str() const { return mData.c_str(); }
  int length() const { return mData.length(); }

 private:
  Data mData;
};

bool operator==(const Literal& a, const Data& b);
bool operator==(const Data& a, const Literal& b);
bool operator==(const Literal& a, const char* b);
bool operator==(const char* a, const Literal& b);
bool operator!=(const Literal& a, const Data& b);
bool operator!=(const Data& a, const Literal& b);
bool operator!=(const Literal& a, const char* b);
bool operator!=(const char* a, const Literal& b);

// Holder of one heap buffer, freed with the holder.
class LocalScopeAllocator {
 public:
  LocalScopeAllocator() : mBuffer(nullptr) {}
  ~LocalScopeAllocator() { delete[] mBuffer; }
  LocalScopeAllocator(const LocalScopeAllocator&) = delete;
  LocalScopeAllocator& operator=(const LocalScopeAllocator&) = delete;

 private:
  friend class Data;
  char* mBuffer;
};
