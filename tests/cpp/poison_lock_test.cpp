#include <gtest/gtest.h>

#include <new>
#include <stdexcept>

#include "bindings/borrow.h"
#include "util/poison_lock.h"

namespace tovik::py {
namespace {

TEST(BorrowStateTest, ReadersShareAndAWriterExcludes) {
  BorrowState b;
  ASSERT_TRUE(b.try_shared());
  ASSERT_TRUE(b.try_shared());
  EXPECT_FALSE(b.try_exclusive());  // "Already borrowed"
  b.release_shared();
  b.release_shared();
  ASSERT_TRUE(b.try_exclusive());
  EXPECT_FALSE(b.try_shared());  // "Already mutably borrowed"
  EXPECT_FALSE(b.try_exclusive());
  b.release_exclusive();
  EXPECT_TRUE(b.is_free());
  EXPECT_STREQ(kAlreadyBorrowedMessage, "Already borrowed");
  EXPECT_STREQ(kAlreadyMutablyBorrowedMessage, "Already mutably borrowed");
}

TEST(PoisonRwLockTest, FailureInsideAnExclusiveHoldPoisonsForGood) {
  PoisonRwLock<int> lock(1);
  {
    auto w = lock.write();
    ASSERT_TRUE(w);
    **w = 2;
  }
  {
    auto r = lock.read();
    ASSERT_TRUE(r);
    EXPECT_EQ(**r, 2);
  }
  // A failure while reading does not poison: nothing was being changed.
  try {
    auto r = lock.read();
    throw std::runtime_error("reader failed");
  } catch (const std::runtime_error&) {
  }
  EXPECT_FALSE(lock.is_poisoned());
  // Nor does an exclusive hold that ends without one.
  {
    auto w = lock.write();
    EXPECT_EQ(poison_on_failure(*w, [&] { return **w = 3; }), 3);
  }
  EXPECT_FALSE(lock.is_poisoned());
  try {
    auto w = lock.write();
    poison_on_failure(*w, [&] {
      **w = 3;
      throw std::runtime_error("writer failed");
    });
  } catch (const std::runtime_error&) {
  }
  EXPECT_TRUE(lock.is_poisoned());
  EXPECT_FALSE(lock.read());
  EXPECT_FALSE(lock.write());
  EXPECT_STREQ(kPoisonedLockMessage, "poisoned lock: another task failed inside");
}

TEST(PoisonRwLockTest, ExclusiveHoldReleasedNormallyDuringAnotherUnwindStaysClean) {
  // A hold taken and released inside a destructor that runs during unwinding ends without a
  // failure of its own, so it must not poison.
  PoisonRwLock<int> lock(0);
  struct Cleanup {
    PoisonRwLock<int>* l;
    ~Cleanup() {
      auto w = l->write();
      if (w) poison_on_failure(*w, [&] { **w = 9; });
    }
  };
  try {
    Cleanup c{&lock};
    throw std::runtime_error("unrelated");
  } catch (const std::runtime_error&) {
  }
  EXPECT_FALSE(lock.is_poisoned());
  EXPECT_EQ(**lock.read(), 9);
}

TEST(PoisonMutexTest, AnyFailingHoldPoisons) {
  PoisonMutex<int> m(0);
  {
    auto g = m.lock();
    ASSERT_TRUE(g);
    **g = 4;
  }
  try {
    auto g = m.lock();
    poison_on_failure(*g, [] { throw std::runtime_error("failed"); });
  } catch (const std::runtime_error&) {
  }
  EXPECT_TRUE(m.is_poisoned());
  EXPECT_FALSE(m.lock());
}

// A frame that keeps its state whole when an allocation fails spares the lock for that failure
// alone: any other still poisons it.
TEST(PoisonMutexTest, MemoryRunningOutPoisonsUnlessSpared) {
  auto after = [](auto run, auto fail) {
    PoisonMutex<int> m(0);
    try {
      auto g = m.lock();
      run(*g, fail);
    } catch (...) {
    }
    return m.is_poisoned();
  };
  auto poisons = [](const auto& g, auto fail) { poison_on_failure(g, fail); };
  auto spares = [](const auto& g, auto fail) { poison_on_failure<OutOfMemory::Spares>(g, fail); };
  auto out_of_memory = [] { throw std::bad_alloc(); };
  auto other = [] { throw std::runtime_error("failed"); };
  EXPECT_TRUE(after(poisons, out_of_memory));
  EXPECT_FALSE(after(spares, out_of_memory));
  EXPECT_TRUE(after(spares, other));
}

}  // namespace
}  // namespace tovik::py
