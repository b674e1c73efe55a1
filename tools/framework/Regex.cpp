/*
 * Compiles POSIX patterns and runs them over a subject text. An Expression compiles in its
 * constructor and keeps regcomp's result, and a Match runs regexec once in its own constructor and
 * stores the offsets of the whole match and of each group. subexpression() and replace() then work
 * from those offsets without searching again. A failed compilation does not throw: result() is
 * nonzero, and a Match on such an expression reports no match.
 */
#include "Regex.h"

#include <algorithm>
#include <vector>

namespace Regex {

Expression::Expression(const char* pattern, int flags) : mPattern(pattern), mFlags(flags) {
  initialize();
}

Expression::~Expression() {
  if (mResult == 0) regfree(&mCompiled);
  if (mOwnsPattern) free(const_cast<char*>(mPattern));
}

void Expression::initialize() {
  // Frees the earlier compilation when called again. In the constructor mResult is still
  // kNotCompiled, so the unset regex_t is not touched.
  if (mResult == 0) regfree(&mCompiled);
  // Set before the null check, so that with a null pattern the destructor does not free mCompiled
  // a second time.
  mResult = kNotCompiled;
  mSubexpressions = 0;
  if (!mPattern) return;
  const bool extended = (mFlags & REG_EXTENDED) != 0;
  for (const char* p = mPattern; *p; ++p) {
    if (*p == '\\') {
      if (!extended && p[1] == '(') ++mSubexpressions;
      // Steps over the escaped character, so the extended pattern a\((b) counts one group. A
      // backslash at the very end must not carry p past the terminator.
      if (p[1]) ++p;
    } else if (*p == '(' && extended) {
      ++mSubexpressions;
    }
  }
  mResult = regcomp(&mCompiled, mPattern, mFlags);
}

std::string Expression::regerror_as_string() const {
  char buffer[256];
  regerror(mResult, mResult == 0 ? &mCompiled : nullptr, buffer, sizeof buffer);
  return buffer;
}

Match::Match(const std::string& subject, const Expression* expression, int flags)
    : mSubject(subject), mExpression(expression), mFlags(flags) {
  initialize();
}

Match::~Match() {
  // Clears the counter pointer, so the base destructor's own release that follows does nothing.
  if (release_reference()) delete[] mSlots;
}

void Match::initialize() {
  mMatched = false;
  if (!mExpression || mExpression->result() != 0) return;
  // Never fewer slots than the compiled expression has groups.
  const int groups = std::max<int>(mExpression->subexpressions(),
                                   static_cast<int>(mExpression->compiled()->re_nsub));
  delete[] mSlots;
  // One slot for the whole match and one spare that stays at -1: two groups give four slots, 0 to
  // 3, and slot 3 ends the loop in replace().
  mSlotCount = groups + 2;
  mSlots = new regmatch_t[mSlotCount];
  for (int i = 0; i < mSlotCount; ++i) mSlots[i].rm_so = mSlots[i].rm_eo = -1;
  mMatched = regexec(mExpression->compiled(), mSubject.c_str(), mSlotCount, mSlots, mFlags) == 0;
}

std::string Match::subexpression(unsigned n) const {
  if (!mMatched || n >= static_cast<unsigned>(mSlotCount) || mSlots[n].rm_so < 0) {
    return std::string();
  }
  return mSubject.substr(mSlots[n].rm_so, mSlots[n].rm_eo - mSlots[n].rm_so);
}

std::string Match::replace(const std::map<unsigned, std::string>& replacements) {
  if (!mMatched) return mSubject;
  // An entry for index 0 replaces the whole match and makes the other entries irrelevant.
  auto whole = replacements.find(0);
  if (whole != replacements.end()) {
    mSubject = mSubject.substr(0, mSlots[0].rm_so) + whole->second +
               mSubject.substr(mSlots[0].rm_eo);
    return mSubject;
  }
  struct Piece {
    regoff_t start, end;
    const std::string* text;
  };
  std::vector<Piece> pieces;
  auto every = replacements.find(kEverySubexpression);
  for (int i = 1; i < mSlotCount && mSlots[i].rm_so != -1; ++i) {
    auto it = replacements.find(static_cast<unsigned>(i));
    if (it == replacements.end()) it = every;
    if (it == replacements.end()) continue;
    pieces.push_back(Piece{mSlots[i].rm_so, mSlots[i].rm_eo, &it->second});
  }
  // Stability matters when groups start at the same place: the outer one has the lower index and
  // must stay first.
  std::stable_sort(pieces.begin(), pieces.end(),
                   [](const Piece& a, const Piece& b) { return a.start < b.start; });
  std::string out;
  regoff_t at = 0;
  for (const Piece& p : pieces) {
    // Of nested subexpressions the outer one (lower index, same or earlier
    // start) is replaced; the inner ones fall inside it.
    if (p.start < at) continue;
    // With "ab12cd" and group 1 at 2 to 4 replaced by "X", this adds "ab", then "X", at becomes 4,
    // and the tail "cd" gives "abXcd".
    out.append(mSubject, at, p.start - at);
    out += *p.text;
    at = p.end;
  }
  out.append(mSubject, at, std::string::npos);
  return out;
}

std::string Match::replace(const std::string& replacement, unsigned index) {
  std::map<unsigned, std::string> replacements;
  replacements[index] = replacement;
  return replace(replacements);
}

}  // namespace Regex
