// The walks' leased state: node marks and scratch vectors come back to the next walk, on this
// thread or another, as the last one found them, however that one marked and wherever it stopped.
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <thread>
#include <utility>
#include <vector>

#include "query/pathfinding.h"
#include "query/traversal.h"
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

// A numbering backend over `slots` node numbers (node id = number + 1) whose only edges form a
// short chain 1 -> 2 -> ... -> kChain: the walks size their marks by the numbers a backend gives
// out, so a walk of a few nodes here leases the bitmap of a graph of that size.
class ChainInNumbers {
 public:
  static constexpr NodeId kChain = 5;
  explicit ChainInNumbers(uint32_t slots) : slots_(slots) {}

  using List = std::vector<std::pair<ETypeId, NodeId>>;
  List get_out_edges(NodeId n) const { return n >= 1 && n < kChain ? List{{1, n + 1}} : List{}; }
  List get_in_edges(NodeId n) const { return n > 1 && n <= kChain ? List{{1, n - 1}} : List{}; }

  uint32_t slot_count() const { return slots_; }
  uint32_t number_of(NodeId id) const {
    return id >= 1 && id <= slots_ ? static_cast<uint32_t>(id - 1) : kNoSnapshotSlot;
  }
  NodeId node_of_slot(uint32_t s) const { return NodeId{s} + 1; }
  bool lists_mirrored() const { return true; }
  void prefetch_lookup(uint32_t, bool) const {}
  NodeEdges find_edges(uint32_t s, NodeId id, bool outgoing, bool) const {
    NodeEdges e;
    e.slot = s;
    e.id = s != kNoSnapshotSlot ? node_of_slot(s) : id;
    e.outgoing = outgoing;
    return e;
  }
  template <class Fn>
  void read_edges(const NodeEdges& e, Fn&& fn, bool) const {
    for (const auto& [t, other] : e.outgoing ? get_out_edges(e.id) : get_in_edges(e.id)) fn(t, number_of(other), other);
  }

 private:
  uint32_t slots_;
};
static_assert(SlotBackend<ChainInNumbers>);

// The walks over a graph of everyday size leave their marks in the pool for the next walk; over a
// graph whose marks pass the pool's cap they free them as they end, so the pool holds no more
// after such a walk than before it.
TEST(QueryWalkTest, TheMarksOfAWalkPastTheCapAreNotKept) {
  using Walk = std::function<void(const ChainInNumbers&)>;
  const std::vector<std::pair<const char*, Walk>> walks = {
      {"traversal", [](const ChainInNumbers& g) {
         EXPECT_EQ(run_traversal(g, 1, 10, std::nullopt, std::nullopt, std::nullopt, std::nullopt).size(), 4u);
       }},
      {"reachable nodes", [](const ChainInNumbers& g) { EXPECT_EQ(reachable_node_ids(g, 1, 10, std::nullopt).size(), 4u); }},
      {"path search", [](const ChainInNumbers& g) {
         EXPECT_EQ(find_path(g, 1, ChainInNumbers::kChain, std::nullopt, std::nullopt, std::nullopt).path.size(), 5u);
       }},
      {"path test", [](const ChainInNumbers& g) {
         EXPECT_TRUE(path_exists(g, 1, ChainInNumbers::kChain, std::nullopt, std::nullopt, std::nullopt));
       }},
  };
  auto& pool = NodeMarks::Lease::pool();
  // A traversal's marks, a word per 64 numbers: a quarter of the cap (a path search's, two marks a
  // node, half of it) and just past the cap.
  const auto usual = static_cast<uint32_t>(NodeMarks::kKeepBytes / 8 * 64 / 4);
  const auto past = static_cast<uint32_t>(NodeMarks::kKeepBytes / 8 * 64 + 64);
  for (const auto& [name, walk] : walks) {
    walk(ChainInNumbers(usual));
    const size_t kept = pool.kept_bytes();
    EXPECT_GE(kept, usual / 8) << name << ": an everyday walk's marks are kept";
    walk(ChainInNumbers(past));
    EXPECT_LE(pool.kept_bytes(), kept) << name;
    EXPECT_LE(pool.kept_bytes(), 4 * NodeMarks::kKeepBytes) << name;
  }
}

}  // namespace
}  // namespace tovik
