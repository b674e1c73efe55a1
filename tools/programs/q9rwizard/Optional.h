// A value that may be absent, held in one owned heap cell.
#pragma once

#include <memory>

// Keeps a value in a heap cell it owns, where a null pointer means absent. Copying clones the
// value, so two objects don't share a cell. Call present() before value(), which dereferences
// without a check.
template <typename T>
class Optional {
 public:
  Optional() = default;
  explicit Optional(const T& value) : mCell(new T(value)) {}
  Optional(const Optional& other) : mCell(other.mCell ? new T(*other.mCell) : nullptr) {}
  Optional& operator=(const Optional& other) {
    if (this != &other) mCell.reset(other.mCell ? new T(*other.mCell) : nullptr);
    return *this;
  }
  Optional& operator=(const T& value) {
    mCell.reset(new T(value));
    return *this;
  }

  bool present() const { return mCell != nullptr; }
  const T& value() const { return *mCell; }
  void clear() { mCell.reset(); }

 private:
  std::unique_ptr<T> mCell;
};
