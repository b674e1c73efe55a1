// POSIX regular expressions: a compiled Expression and the Match of one
// subject text against it, with subexpression texts and replacement.
#pragma once

#include <limits.h>
#include <regex.h>
#include <stdlib.h>

#include <map>
#include <string>

// Shared-count base: the counter starts at 1 when the derived object is
// made. release_reference() tells the holder whose release brings it to 0
// that it must free the derived object's shared data.
template <typename Derived>
class ReferenceCounter {
 public:
  ReferenceCounter() : mCounter(new int(1)) {}
  virtual ~ReferenceCounter() { release_reference(); }
  ReferenceCounter(const ReferenceCounter&) = delete;
  ReferenceCounter& operator=(const ReferenceCounter&) = delete;

 protected:
  bool release_reference() {
    if (!mCounter) return false;
    if (__atomic_load_n(mCounter, __ATOMIC_ACQUIRE) == 0) abort();  // corrupted
    const bool last = __atomic_sub_fetch(mCounter, 1, __ATOMIC_ACQ_REL) == 0;
    if (last) delete mCounter;
    mCounter = nullptr;
    return last;
  }

 private:
  int* mCounter;
};

namespace Regex {

class Expression {
 public:
  static constexpr int kNotCompiled = INT_MAX;

  // The pattern is not copied: it must outlive the expression.
  Expression(const char* pattern, int flags);
  ~Expression();
  Expression(const Expression&) = delete;
  Expression& operator=(const Expression&) = delete;

  void initialize();
  std::string regerror_as_string() const;

  int result() const { return mResult; }
  int subexpressions() const { return mSubexpressions; }
  const regex_t* compiled() const { return &mCompiled; }

 private:
  const char* mPattern;
  bool mOwnsPattern = false;
  int mSubexpressions = 0;
  int mResult = kNotCompiled;
  regex_t mCompiled;
  int mFlags;
};

class Match : public ReferenceCounter<Match> {
 public:
  // Replacement for every subexpression without its own entry.
  static constexpr unsigned kEverySubexpression = 4294967295u;

  Match(const std::string& subject, const Expression* expression, int flags = 0);
  ~Match() override;

  void initialize();
  bool matched() const { return mMatched; }
  // Empty when n is out of range or subexpression n took no part.
  std::string subexpression(unsigned n) const;

  std::string replace(const std::map<unsigned, std::string>& replacements);
  std::string replace(const std::string& replacement, unsigned index);

  const std::string& subject() const { return mSubject; }

 private:
  std::string mSubject;
  const Expression* mExpression;
  int mSlotCount = 0;
  regmatch_t* mSlots = nullptr;
  bool mMatched = false;
  int mFlags;
};

}  // namespace Regex
