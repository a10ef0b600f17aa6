#include "util/dense_hash_map.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <random>
#include <string>
#include <unordered_map>
#include <vector>

#include "util/seeded_hash.h"

namespace tovik {
namespace {

// Few distinct hashes: long probe runs, wrapping at the index's end, and erasures that must shift
// the rest of a run back.
struct CrowdedHash {
  size_t operator()(uint64_t v) const { return static_cast<size_t>(v % 5) * 0x9E3779B9u + 0xFFFFFFF0u; }
};

template <class Map>
std::map<uint64_t, int> contents(const Map& m) {
  std::map<uint64_t, int> out;
  for (const auto& [k, v] : m) EXPECT_TRUE(out.emplace(k, v).second) << "key " << k << " listed twice";
  return out;
}

template <class Hash>
void random_operations_match_a_reference(uint32_t seed) {
  DenseHashMap<uint64_t, int, Hash> m;
  std::unordered_map<uint64_t, int> ref;
  std::mt19937 rng(seed);
  for (int step = 0; step < 20000; ++step) {
    const uint64_t k = rng() % 300;
    const int v = static_cast<int>(rng() % 1000);
    switch (rng() % 6) {
      case 0:
      case 1: {
        auto [it, inserted] = m.try_emplace(k, v);
        auto [rit, rinserted] = ref.try_emplace(k, v);
        ASSERT_EQ(inserted, rinserted);
        ASSERT_EQ(it->first, k);
        ASSERT_EQ(it->second, rit->second);
        break;
      }
      case 2:
        m.insert_or_assign(k, v);
        ref.insert_or_assign(k, v);
        break;
      case 3:
        ASSERT_EQ(m.erase(k), ref.erase(k));
        break;
      case 4: {
        auto taken = m.take(k);
        auto rit = ref.find(k);
        ASSERT_EQ(taken.has_value(), rit != ref.end());
        if (taken) {
          ASSERT_EQ(*taken, rit->second);
          ref.erase(rit);
        }
        break;
      }
      case 5:
        if (auto it = m.find(k); it != m.end()) {
          m.erase(it);
          ref.erase(k);
        }
        break;
    }
    ASSERT_EQ(m.size(), ref.size());
    if (step % 997 == 0) {
      ASSERT_EQ(contents(m), (std::map<uint64_t, int>(ref.begin(), ref.end())));
      for (uint64_t q = 0; q < 300; ++q) ASSERT_EQ(m.count(q), ref.count(q)) << "key " << q;
    }
  }
}

TEST(DenseHashMapTest, RandomOperationsMatchAReference) {
  for (uint32_t seed : {1u, 2u, 3u}) {
    SCOPED_TRACE(seed);
    random_operations_match_a_reference<SeededHash>(seed);
    random_operations_match_a_reference<CrowdedHash>(seed);
  }
}

TEST(DenseHashMapTest, CopiesClearAndEquality) {
  DenseHashMap<uint64_t, int, CrowdedHash> a;
  for (uint64_t k = 0; k < 100; ++k) a.try_emplace(k, static_cast<int>(k));
  DenseHashMap<uint64_t, int, CrowdedHash> b = a;
  EXPECT_TRUE(a == b);
  b.erase(uint64_t{3});
  b.try_emplace(uint64_t{3}, 3);  // same contents, another order
  EXPECT_TRUE(a == b);
  b.at(uint64_t{3}) = 4;
  EXPECT_FALSE(a == b);
  EXPECT_EQ(a.at(uint64_t{3}), 3);  // the copy shares nothing
  EXPECT_THROW(a.at(uint64_t{1000}), std::out_of_range);
  a.clear();
  EXPECT_TRUE(a.empty());
  EXPECT_EQ(a.find(uint64_t{5}), a.end());
  a.try_emplace(uint64_t{5}, 1);
  EXPECT_EQ(contents(a), (std::map<uint64_t, int>{{5, 1}}));
  a.reserve(1000);
  for (uint64_t k = 0; k < 1000; ++k) a.insert_or_assign(k, 7);
  EXPECT_EQ(a.size(), 1000u);
  EXPECT_EQ(a.at(uint64_t{5}), 7);
}

TEST(DenseHashMapTest, TextKeysAreFoundByView) {
  DenseHashMap<std::string, uint64_t, SeededHash> m;
  m.try_emplace(std::string("alpha"), 1);
  m.try_emplace(std::string_view("beta"), 2);
  EXPECT_EQ(m.find(std::string_view("alpha"))->second, 1u);
  EXPECT_EQ(m.count("beta"), 1u);
  EXPECT_EQ(m.count(std::string_view("gamma")), 0u);
  EXPECT_FALSE(m.try_emplace(std::string_view("beta"), 9).second);
  EXPECT_EQ(m.at("beta"), 2u);
}


// Node ids hash in runs: eight consecutive ids share their slot's upper bits, so the index holds
// long stretches of full slots. Look-ups, erasures (which shift such stretches back) and growth
// must still agree with a reference, on random and on sequential keys.
TEST(DenseHashMapTest, RunHashedIdsMatchAReference) {
  const SeededRunHash h;
  for (uint64_t base : {uint64_t{0}, uint64_t{8}, uint64_t{1} << 40}) {
    for (uint64_t i = 1; i < 8; ++i) EXPECT_EQ(h(base + i), h(base) + i) << base;
  }
  EXPECT_NE(h(0) >> 3, h(8) >> 3);

  for (uint32_t seed : {1u, 2u, 3u}) {
    SCOPED_TRACE(seed);
    random_operations_match_a_reference<SeededRunHash>(seed);
  }
  DenseHashMap<uint64_t, int, SeededRunHash> m;
  std::map<uint64_t, int> ref;
  for (uint64_t k = 0; k < 50000; ++k) {
    m.try_emplace(k, static_cast<int>(k));
    ref.emplace(k, static_cast<int>(k));
  }
  for (uint64_t k = 0; k < 50000; k += 3) {
    ASSERT_EQ(m.erase(k), 1u);
    ref.erase(k);
  }
  for (uint64_t k = 50000; k < 60000; ++k) {
    m.try_emplace(k, 1);
    ref.emplace(k, 1);
  }
  ASSERT_EQ(contents(m), ref);
  for (uint64_t k = 0; k < 61000; ++k) ASSERT_EQ(m.count(k), ref.count(k)) << "key " << k;
}

// An index of 4 Mi slots and more fills to three quarters before it doubles (half below that):
// the index of a large change set costs about what its entries cost. Probe runs are longer there;
// look-ups and erasures on run-hashed and random keys must still agree with a reference.
TEST(DenseHashMapTest, ALargeIndexFillsToThreeQuartersAndAgreesWithAReference) {
  constexpr size_t kLarge = size_t{1} << 22;
  DenseHashMap<uint64_t, uint32_t, SeededRunHash> m;
  std::vector<uint64_t> keys;
  std::mt19937_64 rng(7);
  // Runs of consecutive ids, as created nodes are, and ids scattered over a wide range.
  for (uint64_t k = 1; keys.size() < 2'000'000; ++k) keys.push_back(k);
  while (keys.size() < kLarge / 4 * 3) keys.push_back((rng() % (uint64_t{1} << 40)) | (uint64_t{1} << 41));
  std::sort(keys.begin() + 2'000'000, keys.end());
  keys.erase(std::unique(keys.begin() + 2'000'000, keys.end()), keys.end());
  std::shuffle(keys.begin() + 2'000'000, keys.end(), rng);
  for (size_t i = 0; i < keys.size(); ++i) m.try_emplace(keys[i], static_cast<uint32_t>(i));
  ASSERT_EQ(keys.size(), kLarge / 4 * 3);
  EXPECT_EQ(m.index_slots(), kLarge) << "three quarters full before it doubles";
  // Every look-up, then erasures that shift the full stretches back, then the same keys again.
  auto check = [&](bool erased_present) {
    for (size_t i = 0; i < keys.size(); ++i) {
      const auto it = m.find(keys[i]);
      if (i % 3 == 0 && !erased_present) {
        ASSERT_TRUE(it == m.end()) << i;
      } else {
        ASSERT_TRUE(it != m.end()) << i;
        ASSERT_EQ(it->second, i);
      }
    }
    for (uint64_t k = 0; k < 1000; ++k) ASSERT_EQ(m.count((uint64_t{1} << 42) + k), 0u);
  };
  check(true);
  for (size_t i = 0; i < keys.size(); i += 3) ASSERT_EQ(m.erase(keys[i]), 1u) << i;
  check(false);
  for (size_t i = 0; i < keys.size(); i += 3) m.try_emplace(keys[i], static_cast<uint32_t>(i));
  check(true);
  EXPECT_EQ(m.index_slots(), kLarge);
  m.try_emplace(uint64_t{1} << 43, 0u);
  EXPECT_EQ(m.index_slots(), 2 * kLarge);
}

// A bulk load reserves ahead of every batch ("size() + count"); each such reservation must not
// move every entry again, or a load of many batches is quadratic.
TEST(DenseHashMapTest, ReservationsBatchAfterBatchGrowGeometrically) {
  DenseHashMap<uint64_t, uint64_t, SeededHash> m;
  size_t moves = 0;
  size_t capacity = m.capacity();
  for (uint64_t batch = 0; batch < 2000; ++batch) {
    m.reserve(m.size() + 10);
    if (m.capacity() != capacity) ++moves;
    capacity = m.capacity();
    for (uint64_t k = 0; k < 10; ++k) m.try_emplace(batch * 10 + k, k);
  }
  EXPECT_EQ(m.size(), 20000u);
  EXPECT_LE(moves, 16u);
  for (uint64_t k = 0; k < 20000; k += 997) EXPECT_EQ(m.find(k)->second, k % 10);
}

// retain drops the entries its test refuses in one pass, in entry order, and leaves the rest in
// their order and reachable, also in crowded probe runs and after erasures shifted them.
template <class Hash>
void retain_keeps_order_and_look_ups() {
  DenseHashMap<uint64_t, int, Hash> m;
  for (uint64_t k = 0; k < 600; ++k) m.try_emplace(k * 7, static_cast<int>(k % 10));
  for (uint64_t k = 0; k < 600; k += 9) m.erase(k * 7);
  std::vector<uint64_t> order;
  for (const auto& [k, v] : m) order.push_back(k);
  int seen = 0;
  m.retain([&](const std::pair<uint64_t, int>& e) {
    ++seen;
    return e.second % 3 != 0 || e.first == order.back();
  });
  EXPECT_EQ(seen, static_cast<int>(order.size()));
  std::vector<uint64_t> want;
  for (uint64_t k : order) {
    if ((k / 7) % 10 % 3 != 0 || k == order.back()) want.push_back(k);
  }
  std::vector<uint64_t> got;
  for (const auto& [k, v] : m) got.push_back(k);
  EXPECT_EQ(got, want);
  for (uint64_t k = 0; k < 600 * 7; ++k) {
    const bool present = std::find(want.begin(), want.end(), k) != want.end();
    ASSERT_EQ(m.count(k), present ? 1u : 0u) << "key " << k;
  }
  // Still a working map: insertions and erasures after it.
  EXPECT_TRUE(m.try_emplace(uint64_t{3}, 1).second);
  EXPECT_EQ(m.erase(want.front()), 1u);
  EXPECT_EQ(m.size(), want.size());
  EXPECT_EQ(m.find(uint64_t{3})->second, 1);
}

TEST(DenseHashMapTest, RetainKeepsTheOrderAndEveryLookUp) {
  retain_keeps_order_and_look_ups<CrowdedHash>();
  retain_keeps_order_and_look_ups<SeededRunHash>();
}

}  // namespace
}  // namespace tovik
