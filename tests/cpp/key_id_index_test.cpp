#include "util/key_id_index.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <optional>
#include <random>
#include <string>
#include <unordered_map>

namespace tovik {
namespace {

// The texts' owner: id -> key, as a change set's records are.
struct Owner {
  std::unordered_map<uint64_t, std::string> keys;
  std::optional<std::string_view> operator()(uint64_t id) const {
    auto it = keys.find(id);
    if (it == keys.end()) return std::nullopt;
    return std::string_view(it->second);
  }
};

// Keys entered, replaced and erased at random, among ids that span the whole 64-bit range (0 and
// the top bit included): every look-up against a reference, through growth and backward-shift
// erasures.
TEST(KeyIdIndexTest, RandomOperationsMatchAReference) {
  const uint64_t id_bases[] = {0, uint64_t{1} << 32, uint64_t{1} << 63, UINT64_MAX - 1000};
  for (uint32_t seed = 1; seed <= 4; ++seed) {
    SCOPED_TRACE(seed);
    KeyIdIndex index;
    Owner owner;
    std::map<std::string, uint64_t> ref;
    uint64_t next = id_bases[seed - 1];
    std::mt19937 rng(seed);
    for (int step = 0; step < 30000; ++step) {
      const std::string key = "k" + std::to_string(rng() % 3000);
      if (rng() % 3 != 0) {
        // A new holder of the key: its text is its owner's before it is entered.
        const uint64_t id = next++;
        owner.keys[id] = key;
        auto rit = ref.find(key);
        const std::optional<uint64_t> want = rit == ref.end() ? std::nullopt : std::optional<uint64_t>(rit->second);
        ASSERT_EQ(index.assign(key, id, owner), want);
        ref[key] = id;
      } else {
        ASSERT_EQ(index.erase(key, owner), ref.erase(key) == 1);
      }
      ASSERT_EQ(index.size(), ref.size());
      const std::string probe = "k" + std::to_string(rng() % 3000);
      auto rit = ref.find(probe);
      ASSERT_EQ(index.find(probe, owner), rit == ref.end() ? std::nullopt : std::optional<uint64_t>(rit->second));
    }
    std::map<std::string, uint64_t> listed;
    for (size_t pos = 0; pos < index.slot_count(); ++pos) {
      if (auto id = index.id_at(pos)) {
        EXPECT_TRUE(listed.emplace(*owner(*id), *id).second);
      }
    }
    EXPECT_EQ(listed, ref);
  }
}

// A slot whose id no longer reads as the key (its owner dropped it or holds another text) is not a
// match: the look-up goes on, as for another key with the same hash.
TEST(KeyIdIndexTest, AnIdWhoseTextChangedDoesNotMatch) {
  KeyIdIndex index;
  Owner owner;
  owner.keys[1] = "one";
  ASSERT_EQ(index.assign("one", 1, owner), std::nullopt);
  owner.keys[1] = "uno";
  EXPECT_EQ(index.find("one", owner), std::nullopt);
  owner.keys.erase(1);
  EXPECT_EQ(index.find("one", owner), std::nullopt);
  EXPECT_FALSE(index.erase("one", owner));
  owner.keys[1] = "one";
  EXPECT_EQ(index.find("one", owner), 1u);
  index.clear();
  EXPECT_TRUE(index.empty());
  EXPECT_EQ(index.find("one", owner), std::nullopt);
}

// A reservation takes room at once; keys up to it do not grow the table.
TEST(KeyIdIndexTest, ReservedRoomHolds) {
  KeyIdIndex index;
  Owner owner;
  index.reserve(10'000);
  const size_t room = index.capacity();
  EXPECT_GE(room, 10'000u);
  for (uint64_t id = 0; id < 10'000; ++id) {
    owner.keys[id] = "k" + std::to_string(id);
    index.assign(owner.keys[id], id, owner);
  }
  EXPECT_EQ(index.capacity(), room);
}

// The table takes the slots its keys need, not the next power of two: a reservation for n keys
// about 4n/3, and batches reserved one after another (as a bulk load does) at most half as many
// again; every key stays found wherever the scaling puts its home.
TEST(KeyIdIndexTest, ATableTakesTheSlotsItsKeysNeed) {
  struct Case {
    size_t batch;
    size_t batches;
  };
  for (const Case c : {Case{100'000, 1}, Case{131'073, 1}, Case{25'000, 10}, Case{3, 1000}}) {
    SCOPED_TRACE(testing::Message() << c.batch << " x " << c.batches);
    KeyIdIndex index;
    Owner owner;
    uint64_t id = 0;
    for (size_t b = 0; b < c.batches; ++b) {
      index.reserve(index.size() + c.batch);
      for (size_t i = 0; i < c.batch; ++i, ++id) {
        owner.keys[id] = "n" + std::to_string(id);
        index.assign(owner.keys[id], id, owner);
      }
    }
    const size_t keys = c.batch * c.batches;
    EXPECT_LE(index.slot_count(), keys == c.batch ? keys * 4 / 3 + 1 : keys * 2);
    for (uint64_t k = 0; k < keys; k += 97) ASSERT_EQ(index.find(owner.keys[k], owner), k);
    EXPECT_EQ(index.find("absent", owner), std::nullopt);
  }
}

}  // namespace
}  // namespace tovik
