#include "util/sorted_run_set.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <set>
#include <vector>

namespace tovik {
namespace {

template <class T>
std::vector<T> items(const SortedRunSet<T>& s) {
  return {s.begin(), s.end()};
}

// Random insertions and erasures against std::set, across the flat and chunked layouts and back:
// content, order, membership answers, copies and equality must agree at every step.
TEST(SortedRunSetTest, MatchesAnOrderedSetThroughEveryLayout) {
  struct Case {
    const char* name;
    uint64_t range;  // values drawn from [0, range)
    int steps;
    int insert_percent;
  };
  const Case cases[] = {
      {"small, mostly inserts", 40, 2000, 70},
      {"grows past a flat array, then shrinks back", 3000, 20000, 60},
      {"hub-sized, balanced", 5000, 30000, 50},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::mt19937_64 rng(7);
    SortedRunSet<uint64_t> s;
    std::set<uint64_t> want;
    size_t peak = 0;
    for (int i = 0; i < c.steps; ++i) {
      const uint64_t v = rng() % c.range;
      if (static_cast<int>(rng() % 100) < c.insert_percent) {
        ASSERT_EQ(s.insert(v), want.insert(v).second);
      } else {
        ASSERT_EQ(s.erase(v), want.erase(v) == 1);
      }
      ASSERT_EQ(s.size(), want.size());
      ASSERT_EQ(s.count(v), want.count(v));
      // lower_bound lands where the ordered set's does, and iterates on from there in order.
      const uint64_t probe = rng() % (c.range + 1);
      auto lb = s.lower_bound(probe);
      auto want_lb = want.lower_bound(probe);
      if (want_lb == want.end()) {
        ASSERT_EQ(lb, s.end());
      } else {
        ASSERT_NE(lb, s.end());
        ASSERT_EQ(*lb, *want_lb);
        if (++want_lb != want.end()) {
          ASSERT_EQ(*++lb, *want_lb);
        }
      }
      peak = std::max(peak, want.size());
      if (i % 997 == 0) {
        ASSERT_EQ(items(s), std::vector<uint64_t>(want.begin(), want.end()));
        SortedRunSet<uint64_t> copy = s;
        ASSERT_TRUE(copy == s);
        copy.insert(c.range);
        ASSERT_FALSE(copy == s);
      }
    }
    // Drain: erasing everything passes through the fold back to one array.
    EXPECT_EQ(items(s), std::vector<uint64_t>(want.begin(), want.end()));
    for (uint64_t v : std::vector<uint64_t>(want.begin(), want.end())) ASSERT_TRUE(s.erase(v));
    EXPECT_TRUE(s.empty());
    EXPECT_EQ(s.begin(), s.end());
    if (c.range > SortedRunSet<uint64_t>::kFlatMax) {
      EXPECT_GT(peak, size_t{SortedRunSet<uint64_t>::kFlatMax});
    }
  }
}

TEST(SortedRunSetTest, EraseIfKeepsOrderInBothLayouts) {
  for (uint64_t n : {uint64_t{10}, uint64_t{2000}}) {
    SortedRunSet<uint64_t> s;
    for (uint64_t v = n; v > 0; --v) s.insert(v);
    EXPECT_EQ(s.erase_if([](uint64_t v) { return v % 3 == 0; }), n / 3);
    std::vector<uint64_t> want;
    for (uint64_t v = 1; v <= n; ++v)
      if (v % 3 != 0) want.push_back(v);
    EXPECT_EQ(items(s), want);
    EXPECT_EQ(s.erase_if([](uint64_t) { return false; }), 0u);
    EXPECT_EQ(items(s), want);
  }
}

// The shape of an edge end: 12 bytes, 4-aligned, the largest value a set keeps inside its handle.
struct __attribute__((packed, aligned(4))) End12 {
  uint32_t type = 0;
  uint64_t node = 0;
  friend auto operator<=>(const End12&, const End12&) = default;
};

// A set of one value lives in its handle; growing past it, shrinking back to it, copying, moving
// and erasing must keep the content whichever layout holds it.
template <class T, class Make>
void check_small_sets(Make make) {
  SortedRunSet<T> s;
  EXPECT_TRUE(s.insert(make(5)));
  EXPECT_FALSE(s.insert(make(5)));
  EXPECT_TRUE(s.contains(make(5)));
  EXPECT_FALSE(s.contains(make(4)));
  EXPECT_EQ(items(s), std::vector<T>{make(5)});

  SortedRunSet<T> copy = s;
  SortedRunSet<T> moved = std::move(copy);
  EXPECT_TRUE(copy.empty());
  EXPECT_EQ(copy.begin(), copy.end());
  EXPECT_TRUE(moved == s);
  moved = moved;  // self-assignment keeps the value
  EXPECT_EQ(items(moved), std::vector<T>{make(5)});

  // Grows out of the handle in front of and behind the held value, then shrinks back to one.
  EXPECT_TRUE(s.insert(make(3)));
  EXPECT_TRUE(s.insert(make(9)));
  EXPECT_EQ(items(s), (std::vector<T>{make(3), make(5), make(9)}));
  EXPECT_TRUE(moved.insert(make(1)));
  EXPECT_EQ(items(moved), (std::vector<T>{make(1), make(5)}));
  EXPECT_TRUE(s.erase(make(3)));
  EXPECT_TRUE(s.erase(make(9)));
  EXPECT_FALSE(s.erase(make(9)));
  EXPECT_EQ(items(s), std::vector<T>{make(5)});
  EXPECT_EQ(s.erase_if([&](const T& v) { return v == make(5); }), 1u);
  EXPECT_TRUE(s.empty());

  // erase_if builds its result value by value, starting from an empty set.
  SortedRunSet<T> two{make(2), make(7)};
  EXPECT_EQ(two.erase_if([&](const T& v) { return v == make(2); }), 1u);
  EXPECT_EQ(items(two), std::vector<T>{make(7)});
  SortedRunSet<T> assigned;
  assigned = two;
  two.insert(make(8));
  EXPECT_EQ(items(assigned), std::vector<T>{make(7)});
}

TEST(SortedRunSetTest, SmallSetsKeepTheirValuesInEveryLayout) {
  check_small_sets<uint64_t>([](uint64_t v) { return v; });
  check_small_sets<End12>([](uint64_t v) { return End12{static_cast<uint32_t>(v % 2), v}; });
}

// Many sets carving their arrays from one pool, against std::set: arrays handed back as sets grow
// and empty are reused, copies own their arrays and outlive the pool, and a set carrying a pooled
// array is destroyed without touching it (the pool is gone by then).
TEST(SortedRunSetTest, PooledSetsMatchOrderedSetsAndCopiesOutliveThePool) {
  constexpr size_t kSets = 64;
  std::mt19937_64 rng(11);
  std::vector<std::set<End12>> want(kSets);
  std::vector<SortedRunSet<End12>> copies;
  {
    RunPool pool;
    std::vector<SortedRunSet<End12>> sets(kSets);
    for (int round = 0; round < 3; ++round) {
      // Fill up: sets of every size, a few past one flat array; then drain most of them to empty.
      for (int i = 0; i < 30000; ++i) {
        const size_t k = rng() % kSets;
        const uint64_t range = 4 + k * 8;
        const End12 v{static_cast<uint32_t>(rng() % 2), rng() % range};
        if (rng() % 100 < 70) {
          ASSERT_EQ(sets[k].insert(v, &pool), want[k].insert(v).second);
        } else {
          ASSERT_EQ(sets[k].erase(v, &pool), want[k].erase(v) == 1);
        }
      }
      const size_t held = pool.bytes_held();
      for (size_t k = 0; k < kSets; ++k) {
        ASSERT_EQ(items(sets[k]), std::vector<End12>(want[k].begin(), want[k].end())) << k;
        if (k % 4 == 0) continue;
        for (const End12& v : std::vector<End12>(want[k].begin(), want[k].end())) ASSERT_TRUE(sets[k].erase(v, &pool));
        want[k].clear();
      }
      if (round > 0) {
        // What the drained sets gave back is enough for the next round's growth: churn holds no
        // more than the largest content did.
        EXPECT_LE(pool.bytes_held(), held) << round;
      }
    }
    for (size_t k = 0; k < kSets; ++k) copies.push_back(sets[k]);
    // The pool goes before the sets that still hold its arrays.
    pool.release();
  }
  // Another pool most likely reuses the freed slabs' memory; the copies must not notice.
  RunPool other;
  std::vector<SortedRunSet<End12>> filler(kSets);
  for (size_t k = 0; k < kSets; ++k) {
    for (uint64_t v = 0; v < 40; ++v) filler[k].insert(End12{7, v}, &other);
  }
  for (size_t k = 0; k < kSets; ++k) {
    EXPECT_EQ(items(copies[k]), std::vector<End12>(want[k].begin(), want[k].end())) << k;
  }
}

// A value that counts every copy and move made of it, so a test can count the work of a set.
struct Counted {
  uint64_t v = 0;
  static inline uint64_t transfers = 0;
  Counted() = default;
  explicit Counted(uint64_t x) : v(x) {}
  Counted(const Counted& o) : v(o.v) { ++transfers; }
  Counted& operator=(const Counted& o) {
    v = o.v;
    ++transfers;
    return *this;
  }
  friend bool operator<(const Counted& a, const Counted& b) { return a.v < b.v; }
  friend bool operator==(const Counted& a, const Counted& b) { return a.v == b.v; }
};

// A hub: insertions that each land in front of every value held (the worst order for one sorted
// array, which would move n^2 / 2 values) and then in the middle. The values moved per insertion
// must stay bounded by the chunk size, not grow with the set.
TEST(SortedRunSetTest, AHubStaysLinearInValuesMoved) {
  constexpr uint64_t kN = 1'000'000;
  constexpr uint64_t kPerInsert = 3 * SortedRunSet<Counted>::kChunkMax;
  SortedRunSet<Counted> s;
  Counted::transfers = 0;
  for (uint64_t i = 0; i < kN; ++i) ASSERT_TRUE(s.insert(Counted(2 * (kN - i))));
  EXPECT_LE(Counted::transfers, kN * kPerInsert);
  Counted::transfers = 0;
  for (uint64_t i = 0; i < kN; ++i) ASSERT_TRUE(s.insert(Counted(2 * ((i * 7919) % kN) + 1)));
  EXPECT_LE(Counted::transfers, kN * kPerInsert);
  EXPECT_EQ(s.size(), 2 * kN);
  uint64_t expect = 1;
  for (const Counted& c : s) ASSERT_EQ(c.v, expect++);
  Counted::transfers = 0;
  for (uint64_t i = 0; i < kN; ++i) ASSERT_TRUE(s.erase(Counted(2 * i + 2)));
  EXPECT_LE(Counted::transfers, kN * kPerInsert);
  EXPECT_EQ(s.size(), kN);
}

}  // namespace
}  // namespace tovik
