// The borrow state of a Python object's record: a count of readers or one writer. Getters,
// setters and methods take it around their work. The interpreter lock serialises all access, so
// this guards against re-entry (a callback reaching the same object mid-call), not threads.
#pragma once

#include <cstdint>

namespace tovik::py {

inline constexpr char kAlreadyBorrowedMessage[] = "Already borrowed";
inline constexpr char kAlreadyMutablyBorrowedMessage[] = "Already mutably borrowed";

class BorrowState {
 public:
  // A reader may join other readers but not a writer.
  bool try_shared() {
    if (count_ == kExclusive) return false;
    ++count_;
    return true;
  }
  void release_shared() { --count_; }

  // A writer needs the record to itself.
  bool try_exclusive() {
    if (count_ != 0) return false;
    count_ = kExclusive;
    return true;
  }
  void release_exclusive() { count_ = 0; }

  bool is_free() const { return count_ == 0; }

 private:
  static constexpr uintptr_t kExclusive = UINTPTR_MAX;
  uintptr_t count_ = 0;
};

}  // namespace tovik::py
