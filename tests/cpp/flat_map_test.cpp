#include "util/flat_map.h"

#include "util/boxed_optional.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <optional>
#include <random>
#include <set>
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

// An argument naming an entry of the same map survives the shift or the move to a larger block.
TEST(FlatMapTest, ArgumentMayNameAnEntryOfTheSameMap) {
  for (uint32_t fill : {1u, 3u, 4u, 6u}) {  // the exact steps, a full block, a doubled one
    SCOPED_TRACE(fill);
    Map m;
    for (uint32_t k = 1; k <= fill; ++k) m.insert_or_assign(k * 2, std::string(30, static_cast<char>('a' + k)));
    const std::optional<std::string> want = m.at(2);
    m.try_emplace(1, m.at(2));  // lands in front, moving the entry it copies
    EXPECT_EQ(m.at(1), want);
    EXPECT_EQ(m.at(2), want);
  }
}

// Held in an optional, a map costs the pointer it is: absent, present but empty and present with
// entries are three states, kept through copies and moves; a moved-from optional is absent.
TEST(FlatMapTest, HeldInAnOptionalWithoutABox) {
  using Opt = BoxedOptional<Map>;
  static_assert(sizeof(Opt) == sizeof(void*) && sizeof(Map) == sizeof(void*));
  Opt absent;
  Opt empty;
  empty.emplace();
  Opt full;
  full.emplace().insert_or_assign(7, "seven");
  EXPECT_FALSE(absent.has_value());
  EXPECT_TRUE(empty.has_value() && empty->empty());
  EXPECT_TRUE(full.has_value() && full->size() == 1);
  EXPECT_FALSE(absent == empty);
  EXPECT_TRUE(absent == std::nullopt);
  EXPECT_FALSE(empty == std::nullopt);

  for (const Opt* o : {&absent, &empty, &full}) {
    Opt copy = *o;
    EXPECT_TRUE(copy == *o);
    Opt assigned;
    assigned.emplace().insert_or_assign(1, "one");
    assigned = *o;
    EXPECT_TRUE(assigned == *o);
    Opt moved = std::move(copy);
    EXPECT_TRUE(moved == *o);
    EXPECT_FALSE(copy.has_value());
  }
  // The copy is deep: changing it leaves the original alone.
  Opt copy = full;
  copy->insert_or_assign(7, "changed");
  EXPECT_EQ(full->at(7), "seven");
  full.reset();
  EXPECT_FALSE(full.has_value());
  EXPECT_EQ(copy->at(7), "changed");
}

// A set, against std::set: content, ascending order and look-ups after random insertions and
// erasures; copies equal and independent; held in an optional without a box.
TEST(FlatSetTest, MatchesAnOrderedSet) {
  using Set = FlatSet<uint32_t>;
  std::mt19937 rng(5);
  Set s;
  std::set<uint32_t> want;
  for (int i = 0; i < 3000; ++i) {
    const uint32_t v = rng() % 40;
    if (rng() % 3 != 0) {
      const auto [it, inserted] = s.insert(v);
      ASSERT_EQ(inserted, want.insert(v).second);
      ASSERT_EQ(*it, v);
    } else {
      ASSERT_EQ(s.erase(v), want.erase(v));
    }
    ASSERT_EQ(std::vector<uint32_t>(s.begin(), s.end()), std::vector<uint32_t>(want.begin(), want.end()));
    ASSERT_EQ(s.count(v), want.count(v));
    if (i % 101 == 0) {
      Set copy = s;
      ASSERT_TRUE(copy == s);
      copy.insert(1000);
      ASSERT_FALSE(copy == s);
      ASSERT_EQ(s.count(1000), 0u);
    }
  }
  BoxedOptional<Set> opt;
  static_assert(sizeof(opt) == sizeof(void*));
  EXPECT_FALSE(opt.has_value());
  opt.emplace().insert(3);
  EXPECT_TRUE(opt.has_value() && opt->count(3) == 1);
  BoxedOptional<Set> moved = std::move(opt);
  EXPECT_FALSE(opt.has_value());
  EXPECT_EQ(moved->size(), 1u);
}

}  // namespace
}  // namespace tovik
