#include "util/flat_map.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <optional>
#include <random>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace tovik {
namespace {

using Map = FlatMap<uint32_t, std::optional<std::string>>;

std::vector<std::pair<uint32_t, std::optional<std::string>>> items(const Map& m) { return {m.begin(), m.end()}; }

// Random insertions, assignments and erasures against std::map: content, ascending order,
// look-ups, copies and equality must agree at every step.
TEST(FlatMapTest, MatchesAnOrderedMap) {
  struct Case {
    const char* name;
    uint32_t range;  // keys drawn from [0, range)
    int steps;
  };
  const Case cases[] = {
      {"a node's handful of properties", 6, 500},
      {"a few dozen keys", 40, 3000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::mt19937 rng(11);
    Map m;
    std::map<uint32_t, std::optional<std::string>> want;
    for (int i = 0; i < c.steps; ++i) {
      const uint32_t k = rng() % c.range;
      // A long value, so a move that loses it or a copy into the wrong slot shows.
      std::optional<std::string> v;
      if (rng() % 3 != 0) v = std::string(40, static_cast<char>('a' + i % 26)) + std::to_string(i);
      switch (rng() % 4) {
        case 0: {
          const bool inserted = m.try_emplace(k, v).second;
          ASSERT_EQ(inserted, want.try_emplace(k, v).second);
          break;
        }
        case 1:
        case 2: ASSERT_EQ(m.insert_or_assign(k, v).second, want.insert_or_assign(k, v).second); break;
        default: ASSERT_EQ(m.erase(k), want.erase(k)); break;
      }
      ASSERT_EQ(m.size(), want.size());
      ASSERT_EQ(m.count(k), want.count(k));
      ASSERT_EQ(items(m), (std::vector<std::pair<uint32_t, std::optional<std::string>>>(want.begin(), want.end())));
      if (auto it = want.find(k); it != want.end()) {
        ASSERT_NE(m.find(k), m.end());
        EXPECT_EQ(m.at(k), it->second);
      } else {
        EXPECT_EQ(m.find(k), m.end());
        EXPECT_THROW(static_cast<void>(m.at(k)), std::out_of_range);
      }
      if (i % 97 == 0) {
        Map copy = m;
        ASSERT_TRUE(copy == m);
        copy.insert_or_assign(c.range, std::nullopt);
        ASSERT_FALSE(copy == m);
      }
    }
  }
}

// Equality and iteration depend on the content only, not on the order the keys came in.
TEST(FlatMapTest, InsertionOrderDoesNotShow) {
  Map a, b;
  for (uint32_t k : {5u, 1u, 9u, 3u}) a.insert_or_assign(k, std::to_string(k));
  for (uint32_t k : {9u, 3u, 5u, 1u}) b.insert_or_assign(k, std::to_string(k));
  EXPECT_TRUE(a == b);
  std::vector<uint32_t> keys;
  for (const auto& [k, v] : a) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<uint32_t>{1, 3, 5, 9}));

  // Erasing through an iterator hands back the entry that followed.
  auto next = a.erase(a.find(3));
  ASSERT_NE(next, a.end());
  EXPECT_EQ(next->first, 5u);
  auto last = a.erase(a.find(9));
  EXPECT_EQ(last, a.end());
  a.clear();
  EXPECT_TRUE(a.empty());
  EXPECT_EQ(a.begin(), a.end());
}

}  // namespace
}  // namespace tovik
