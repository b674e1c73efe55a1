// A value holding one of several alternatives or nothing:
// Union<A, Union<B, EmptyUnion> > holds an A, a B or nothing.
#pragma once

#include <type_traits>

namespace Tagged {

struct EmptyUnion {
  bool operator==(const EmptyUnion&) const { return true; }
};

template <typename Head, typename Tail>
class Union {
 public:
  Union() = default;
  Union(Head head) : mHasHead(true), mHead(head) {}
  template <typename Other,
            typename = typename std::enable_if<!std::is_same<typename std::decay<Other>::type, Head>::value &&
                                               std::is_constructible<Tail, Other>::value>::type>
  Union(Other other) : mTail(other) {}

  // The held Head, or null when another alternative (or nothing) is held.
  const Head* head() const { return mHasHead ? &mHead : nullptr; }
  const Tail& tail() const { return mTail; }

  bool operator==(const Union& other) const {
    if (mHasHead != other.mHasHead) return false;
    return mHasHead ? mHead == other.mHead : mTail == other.mTail;
  }
  bool operator!=(const Union& other) const { return !(*this == other); }

 private:
  bool mHasHead = false;
  Head mHead{};
  Tail mTail{};
};

}  // namespace Tagged
