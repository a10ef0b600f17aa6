#include "util/paged_id_map.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <map>
#include <optional>
#include <random>
#include <string>

namespace tovik {
namespace {

using Map = PagedIdMap<std::string>;
constexpr uint64_t kPage = Map::kPageIds;

std::map<uint64_t, std::string> contents(const Map& m) {
  std::map<uint64_t, std::string> out;
  for (const auto& [id, v] : m) EXPECT_TRUE(out.emplace(id, v).second) << "id " << id << " listed twice";
  EXPECT_EQ(out.size(), m.size());
  return out;
}

// Ids in runs across a few pages, a page at each end of the id space and the edges of pages:
// every operation against a reference map, and the listing after each batch.
TEST(PagedIdMapTest, RandomOperationsMatchAReference) {
  const uint64_t bases[] = {0, kPage - 3, 5 * kPage, UINT64_MAX - 2 * kPage + 1};
  for (uint32_t seed = 1; seed <= 4; ++seed) {
    SCOPED_TRACE(seed);
    Map m;
    std::map<uint64_t, std::string> ref;
    std::mt19937_64 rng(seed);
    for (int step = 0; step < 20000; ++step) {
      const uint64_t id = bases[rng() % 4] + rng() % (2 * kPage);
      const std::string v = std::to_string(rng() % 1000);
      switch (rng() % 5) {
        case 0:
        case 1: {
          auto [it, inserted] = m.try_emplace(id, v);
          auto [rit, rinserted] = ref.try_emplace(id, v);
          ASSERT_EQ(inserted, rinserted);
          EXPECT_EQ(it->first, id);
          EXPECT_EQ(it->second, rit->second);
          break;
        }
        case 2:
          m.insert_or_assign(id, v);
          ref.insert_or_assign(id, v);
          break;
        case 3: ASSERT_EQ(m.erase(id), ref.erase(id)); break;
        case 4: {
          std::optional<std::string> got = m.take(id);
          auto rit = ref.find(id);
          ASSERT_EQ(got.has_value(), rit != ref.end());
          if (got) {
            EXPECT_EQ(*got, rit->second);
            ref.erase(rit);
          }
          break;
        }
      }
      ASSERT_EQ(m.size(), ref.size());
      ASSERT_EQ(m.count(id), ref.count(id));
      // The next id from a point, within a bound: across absent pages, between the far runs.
      const uint64_t from = bases[rng() % 4] + rng() % (2 * kPage);
      const uint64_t to = rng() % 4 == 0 ? UINT64_MAX : from + rng() % (3 * kPage);
      auto next = ref.lower_bound(from);
      ASSERT_EQ(m.next_at_or_after(from, std::max(from, to)),
                next != ref.end() && next->first <= std::max(from, to) ? std::optional<uint64_t>(next->first)
                                                                       : std::nullopt)
          << from << ".." << to;
      if (step % 2000 == 0) {
        ASSERT_EQ(contents(m), ref);
      }
    }
    EXPECT_EQ(contents(m), ref);
    // An absent id of a present page peeks at an empty value; a page never made, at nothing.
    for (const auto& [id, v] : ref) ASSERT_EQ(*m.peek(id), v);
    EXPECT_EQ(m.peek(3 * kPage), nullptr);
  }
}

// A value stays where it is while other ids come and go, even when their pages are made and freed;
// iteration follows the ids of a page in ascending order.
TEST(PagedIdMapTest, ValuesStayInPlace) {
  Map m;
  m.try_emplace(10, "ten");
  const std::string* ten = &m.find(10)->second;
  for (uint64_t id = 11; id < 10 * kPage; ++id) m.try_emplace(id, "x");
  for (uint64_t id = 11; id < 10 * kPage; ++id) ASSERT_EQ(m.erase(id), 1u);
  EXPECT_EQ(&m.find(10)->second, ten);
  EXPECT_EQ(*ten, "ten");
  m.try_emplace(5, "five");
  m.try_emplace(7, "seven");
  EXPECT_EQ(contents(m), (std::map<uint64_t, std::string>{{5, "five"}, {7, "seven"}, {10, "ten"}}));
  uint64_t last = 0;
  for (const auto& [id, v] : m) {
    EXPECT_GT(id, last);
    last = id;
  }
}

TEST(PagedIdMapTest, CopiesMovesClearAndEquality) {
  Map a;
  for (uint64_t id = 1; id <= 3 * kPage; id += 7) a.try_emplace(id, std::to_string(id));
  Map b = a;
  EXPECT_TRUE(a == b);
  b.find(8)->second = "changed";
  EXPECT_FALSE(a == b);
  EXPECT_EQ(a.find(8)->second, "8");
  Map c = std::move(b);
  EXPECT_TRUE(b.empty());
  EXPECT_EQ(b.begin(), b.end());
  b.try_emplace(1, "one");  // a moved-from map works as an empty one
  EXPECT_EQ(contents(b), (std::map<uint64_t, std::string>{{1, "one"}}));
  EXPECT_EQ(c.find(8)->second, "changed");
  c = a;
  EXPECT_TRUE(c == a);
  c.clear();
  EXPECT_TRUE(c.empty());
  EXPECT_EQ(c.find(1), c.end());
  c.try_emplace(1, "again");
  EXPECT_EQ(c.size(), 1u);
}

}  // namespace
}  // namespace tovik
