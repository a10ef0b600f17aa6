// The walks' leased state: node marks and scratch vectors come back to the next walk, on this
// thread or another, as the last one found them, however that one marked and wherever it stopped.
#include <gtest/gtest.h>

#include <cstdint>
#include <thread>
#include <vector>

#include "query/walk.h"

namespace tovik {
namespace {

// Each case marks some numbers in one lease; the next lease, sized alike or differently, must find
// every number unmarked.
TEST(QueryWalkTest, MarksComeBackClear) {
  struct Case {
    const char* name;
    uint32_t numbers;               // the first lease's size
    std::vector<uint32_t> marked;   // what it marks
    uint32_t next_numbers;          // the next lease's size
  };
  std::vector<uint32_t> dense, sparse, beyond;
  for (uint32_t i = 0; i < 6400; i += 3) dense.push_back(i);  // every word, far past a sixteenth
  for (uint32_t i = 0; i < 6400; i += 997) sparse.push_back(i);  // a few words
  beyond = {5, 70000, 1u << 20};  // side-table numbers past the lease's own
  const std::vector<Case> cases = {
      {"a few words", 6400, sparse, 6400},
      {"most words", 6400, dense, 6400},
      {"numbers beyond the lease", 100, beyond, (1u << 20) + 1},
      {"a larger lease after a smaller one", 100, {1, 99}, 6400},
      {"a smaller lease after a larger one", 6400, dense, 100},
  };
  for (const Case& c : cases) {
    {
      NodeMarks marks(c.numbers);
      for (uint32_t ix : c.marked) EXPECT_TRUE(marks.insert(ix)) << c.name;
      for (uint32_t ix : c.marked) EXPECT_FALSE(marks.insert(ix)) << c.name;
    }
    NodeMarks next(c.next_numbers);
    for (uint32_t ix = 0; ix < c.next_numbers; ix += 1 + ix / 4096) {
      ASSERT_FALSE(next.contains(ix)) << c.name << ": " << ix;
    }
    for (uint32_t ix : c.marked) EXPECT_FALSE(next.contains(ix)) << c.name << ": " << ix;
  }
}

// Two leases held at once (a search from both ends) are separate sets, and clear(marked) unmarks
// exactly what it is given (a multi-step walk clears its step's marks through its frontier).
TEST(QueryWalkTest, MarksHeldAtOnceAndClearedByList) {
  NodeMarks a(1000), b(1000);
  EXPECT_TRUE(a.insert(7));
  EXPECT_FALSE(b.contains(7));
  EXPECT_TRUE(b.insert(7));
  const std::vector<uint32_t> step = {7, 500, 999};
  for (uint32_t ix : step) a.insert(ix);
  a.clear(step);
  for (uint32_t ix : step) EXPECT_FALSE(a.contains(ix));
  EXPECT_TRUE(b.contains(7));
}

TEST(QueryWalkTest, ScratchVectorsComeEmpty) {
  {
    ScratchVector<uint32_t> v;
    v->assign(1000, 5);
  }
  ScratchVector<uint32_t> again, other;
  EXPECT_TRUE(again->empty());
  EXPECT_TRUE(other->empty());
  // A vector that grew past what the pool keeps is dropped, not handed out again.
  {
    ScratchVector<uint32_t> big;
    big->resize(1u << 20);
  }
  ScratchVector<uint32_t> after;
  EXPECT_LE(after->capacity() * sizeof(uint32_t), size_t{1} << 20);
}

// Walks on several threads at once lease from one pool: each lease is its own, and what one
// thread hands back another finds clear.
TEST(QueryWalkTest, LeasesOnSeveralThreadsAtOnceAreTheirOwn) {
  constexpr uint32_t kThreads = 6, kRounds = 2000, kNumbers = 4096;
  std::vector<int> failures(kThreads, 0);
  std::vector<std::thread> threads;
  for (uint32_t t = 0; t < kThreads; ++t) {
    threads.emplace_back([t, &failures] {
      for (uint32_t round = 0; round < kRounds; ++round) {
        NodeMarks marks(kNumbers);
        ScratchVector<uint32_t> list;
        for (uint32_t ix = t; ix < kNumbers; ix += kThreads + round % 7) {
          if (!list->empty() && !marks.contains(list->back())) ++failures[t];
          if (!marks.insert(ix)) ++failures[t];  // marked by someone else's walk
          list->push_back(ix);
        }
        for (uint32_t ix : *list) failures[t] += !marks.contains(ix);
      }
    });
  }
  for (std::thread& th : threads) th.join();
  for (uint32_t t = 0; t < kThreads; ++t) EXPECT_EQ(failures[t], 0) << "thread " << t;
  NodeMarks after(kNumbers);
  for (uint32_t ix = 0; ix < kNumbers; ++ix) ASSERT_FALSE(after.contains(ix)) << ix;
}

}  // namespace
}  // namespace tovik
