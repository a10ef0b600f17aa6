// The process's scratch pools: a lease finds the object the last one handed back, as that one
// left it, unless it held more heap memory than the lease's cap: then it went back freed, so the
// pool keeps no more than its cap an object however large a call grew it.
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "util/scratch_pool.h"

namespace tovik {
namespace {

// A user's struct of buffers, weighed by all it holds.
struct TwoBuffers {
  std::vector<float> floats;
  std::vector<uint64_t> words;

  size_t held_bytes() const noexcept { return scratch_bytes(floats, words); }
};

constexpr size_t kCap = 4096;
using CappedLease = ScratchLease<TwoBuffers, TwoBuffers, 1, kCap>;

TEST(ScratchPoolTest, AnObjectWithinTheCapComesBackAsLeftAndALargerOneFreed) {
  struct Case {
    const char* name;
    size_t floats, words;  // capacities the lease leaves
    bool kept;
  };
  const std::vector<Case> cases = {
      {"nothing held", 0, 0, true},
      {"exactly the cap", kCap / sizeof(float), 0, true},
      {"one element past the cap", kCap / sizeof(float) + 1, 0, false},
      {"within the cap together", kCap / 2 / sizeof(float), kCap / 2 / sizeof(uint64_t), true},
      {"each within, together past the cap", kCap / 2 / sizeof(float) + 1, kCap / 2 / sizeof(uint64_t), false},
      {"far past the cap", 1 << 20, 1 << 20, false},
  };
  for (const Case& c : cases) {
    {
      CappedLease lease;
      *lease = TwoBuffers();
      lease->floats.reserve(c.floats);
      lease->words.reserve(c.words);
      lease->floats.assign(std::min<size_t>(c.floats, 3), 1.5f);
      EXPECT_EQ(lease.keeps(), c.kept) << c.name;
    }
    const size_t held = c.floats * sizeof(float) + c.words * sizeof(uint64_t);
    EXPECT_EQ(CappedLease::pool().kept_bytes(), c.kept ? held : 0) << c.name;
    CappedLease next;
    EXPECT_EQ(next->floats.capacity(), c.kept ? c.floats : 0) << c.name;
    EXPECT_EQ(next->floats.size(), c.kept ? std::min<size_t>(c.floats, 3) : 0) << c.name;
  }
}

// A lease that finds every object lent makes its own, which goes with it: the pool's object comes
// back as its own lease left it, whatever the other grew.
TEST(ScratchPoolTest, ALeaseBesideEveryLentObjectUsesItsOwn) {
  {
    CappedLease first;
    *first = TwoBuffers();
    first->floats.reserve(16);
    CappedLease second;
    EXPECT_NE(&*first, &*second);
    EXPECT_FALSE(second.keeps());
    second->floats.reserve(8);
    second->words.reserve(1 << 20);
  }
  EXPECT_EQ(CappedLease::pool().kept_bytes(), 16 * sizeof(float));
}

}  // namespace
}  // namespace tovik
