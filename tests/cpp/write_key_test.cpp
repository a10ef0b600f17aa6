// Write-set keys: their text forms (what a conflict message shows), the texts that name no key, and
// the write set's order and bound.
#include "engine/multi_file/mvcc/write_key.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace tovik {
namespace {

constexpr uint64_t kMaxId = UINT64_MAX;
constexpr uint32_t kMax32 = UINT32_MAX;

TEST(WriteKeyTest, TextFormsOfEveryKind) {
  struct Case {
    WriteKey key;
    std::string text;
  };
  const Case cases[] = {
      {WriteKey::for_node(0), "node:0"},
      {WriteKey::for_node(42), "node:42"},
      {WriteKey::for_node(kMaxId), "node:18446744073709551615"},
      {WriteKey::for_edge(1, 2, 3), "edge:1:2:3"},
      {WriteKey::for_edge(kMaxId, kMax32, 0), "edge:18446744073709551615:4294967295:0"},
      {WriteKey::for_node_prop(7, 0), "nodeprop:7:0"},
      {WriteKey::for_node_prop(kMaxId, kMax32), "nodeprop:18446744073709551615:4294967295"},
      {WriteKey::for_edge_prop(1, 2, 3, 4), "edgeprop:1:2:3:4"},
      {WriteKey::for_edge_prop(0, kMax32, kMaxId, kMax32), "edgeprop:0:4294967295:18446744073709551615:4294967295"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(write_key_text(c.key), c.text);
    auto parsed = parse_write_key(c.text);
    ASSERT_TRUE(parsed) << c.text;
    EXPECT_EQ(*parsed, c.key) << c.text;
  }
  // Keys that share ids but not their kind are different keys.
  const WriteKey distinct[] = {WriteKey::for_node(1), WriteKey::for_edge(1, 0, 0), WriteKey::for_node_prop(1, 0),
                               WriteKey::for_edge_prop(1, 0, 0, 0)};
  for (size_t i = 0; i < std::size(distinct); ++i) {
    for (size_t j = i + 1; j < std::size(distinct); ++j) {
      EXPECT_FALSE(distinct[i] == distinct[j]);
      EXPECT_NE(write_key_text(distinct[i]), write_key_text(distinct[j]));
    }
  }
}

TEST(WriteKeyTest, TextsThatNameNoKey) {
  // Each of these must stay text: read as a key it would be shown differently, or collide with the
  // key it resembles.
  const char* texts[] = {
      "",
      "node",
      "node:",
      "node:01",
      "node:+1",
      "node:-1",
      "node: 1",
      "node:1 ",
      "node:1:2",
      "node:18446744073709551616",
      "Node:1",
      "k1",
      "nodeprop:1",
      "nodeprop:1:",
      "nodeprop:1:4294967296",
      "nodeprop::1",
      "edge:1:2",
      "edge:1:2:3:4",
      "edge:1:4294967296:3",
      "edgeprop:1:2:3",
      "edgeprop:1:2:3:00",
      "edgeprop:1:2:3:4:5",
  };
  for (const char* t : texts) EXPECT_FALSE(parse_write_key(t)) << '"' << t << '"';
}

TEST(WriteSetTest, KeepsFirstRecordedOrderAndABoundedList) {
  WriteSet s;
  const WriteKey a = WriteKey::for_node(1), b = WriteKey::for_node_prop(1, 1), c = WriteKey::for_edge(1, 1, 2);
  for (const WriteKey& k : {a, b, a, c, b}) s.insert(k);
  s.compact();
  EXPECT_EQ(s.recorded(), (std::vector<WriteKey>{a, b, c}));

  WriteSet other;
  other.insert(c);
  other.insert(WriteKey::for_node(9));
  s.append(std::move(other));
  s.compact();
  EXPECT_EQ(s.recorded(), (std::vector<WriteKey>{a, b, c, WriteKey::for_node(9)}));

  // One item written over and over: the list stays near its distinct keys, not the write count.
  WriteSet same;
  for (size_t i = 0; i < 3 * WriteSet::kCompactMin; ++i) same.insert(WriteKey::for_node_prop(5, 1));
  EXPECT_LT(same.recorded().size(), WriteSet::kCompactMin);
  same.compact();
  EXPECT_EQ(same.recorded().size(), 1u);
}

// A committed-write entry's timestamp in its 7 bytes: every byte kept, up to the largest the
// clock may reach; past it the program stops instead of keeping a truncated timestamp.
TEST(CommitStampTest, KeepsEveryTimestampBelowTwoToThe56) {
  const uint64_t values[] = {0, 1, 0xFF, 0x100, 0x0102030405060708 >> 8, uint64_t{1} << 48, (uint64_t{1} << 56) - 1};
  for (uint64_t v : values) EXPECT_EQ(static_cast<uint64_t>(CommitStamp(v)), v) << v;
  EXPECT_DEATH(CommitStamp(uint64_t{1} << 56), "commit timestamp past 2\\^56");
}

}  // namespace
}  // namespace tovik
