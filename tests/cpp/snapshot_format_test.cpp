// The writer's output against snapshots laid out by hand, byte for byte: header fields at their
// literal offsets, section table, every section at its literal position, zero gaps, checksum.
#include <gtest/gtest.h>

#include <chrono>

#include "snapshot_test_util.h"

namespace tovik {
namespace {

using testing::build_ok;

// Expected images are assembled from literal numbers and compared with what build_ok returns.
// u32s, u64s and record turn values into little-endian bytes, which become the contents of Placed
// sections; hand_built puts those and the Counts into one zero-filled buffer and seals it with a
// checksum. The writer's image goes through without_clock before expect_same_bytes, since its
// creation time differs from run to run while the hand-built one holds 0. The last test covers the
// generation and that clock field directly.
std::vector<uint8_t> u32s(std::initializer_list<uint32_t> values) {
  std::vector<uint8_t> out;
  for (uint32_t v : values) {
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
  }
  return out;
}

std::vector<uint8_t> u64s(std::initializer_list<uint64_t> values) {
  std::vector<uint8_t> out;
  for (uint64_t v : values) {
    for (int i = 0; i < 8; ++i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
  }
  return out;
}

// Gives 16 bytes: the tag at byte 0, seven zero bytes, then the payload as a little-endian u64 at
// byte 8.
std::vector<uint8_t> record(uint8_t tag, uint64_t payload) {
  std::vector<uint8_t> out(8, 0);
  out[0] = tag;
  const auto p = u64s({payload});
  out.insert(out.end(), p.begin(), p.end());
  return out;
}

// The id picks the slot in the section table, while the offset alone decides where the bytes go,
// so a list may run in file order: 23 and 24 lie between 14 and 15.
struct Placed {
  uint32_t id;
  uint64_t offset;
  std::vector<uint8_t> bytes;
};

// Filled by position, in the order of the header fields from offset 32 on. max_node_id is the
// largest id, not a count: nodes 10 and 20 give nodes 2 and max_node_id 20.
struct Counts {
  uint32_t flags;
  uint64_t nodes, edges, max_node_id, labels, etypes, propkeys, strings;
};

// Lays out a version-3 snapshot from literal positions; created_ns is 0.
std::vector<uint8_t> hand_built(const Counts& c, const std::vector<Placed>& sections, uint64_t crc_at) {
  // Zero fill supplies the gaps between sections and the table entries no Placed names. Every
  // section must end at or before crc_at, as the copy below checks no bounds.
  std::vector<uint8_t> out(crc_at + 4, 0);
  auto put32 = [&out](size_t at, uint32_t v) { for (int i = 0; i < 4; ++i) out[at + i] = static_cast<uint8_t>(v >> (8 * i)); };
  auto put64 = [&out](size_t at, uint64_t v) { for (int i = 0; i < 8; ++i) out[at + i] = static_cast<uint8_t>(v >> (8 * i)); };
  out[0] = 'G', out[1] = 'D', out[2] = 'S', out[3] = '1';
  put32(4, 3);
  put32(8, 3);
  put32(12, c.flags);
  put64(16, 0);  // generation
  put64(24, 0);  // created_ns
  put64(32, c.nodes);
  put64(40, c.edges);
  put64(48, c.max_node_id);
  put64(56, c.labels);
  put64(64, c.etypes);
  put64(72, c.propkeys);
  put64(80, c.strings);
  for (const Placed& s : sections) {
    // The table follows the 88-byte header with 24 bytes per entry, so id 23 has its entry at 88 +
    // 552 = 640.
    const size_t entry = 88 + 24 * s.id;
    put64(entry, s.offset);
    put64(entry + 8, s.bytes.size());
    put32(entry + 16, 0);
    put32(entry + 20, static_cast<uint32_t>(s.bytes.size()));
    std::copy(s.bytes.begin(), s.bytes.end(), out.begin() + s.offset);
  }
  // Must come last: the checksum covers every byte before crc_at, table and gaps included.
  put32(crc_at, crc32(Bytes(out.data(), crc_at)));
  return out;
}

// The writer's bytes with the clock field zeroed and the checksum recomputed.
std::vector<uint8_t> without_clock(std::vector<uint8_t> b) {
  // hand_built also stores 0 here, so a writer that never filled the field would otherwise compare
  // equal.
  EXPECT_NE(load_u64_le(b.data() + 24), 0u);  // the writer did read the clock
  store_u64_le(b.data() + 24, 0);
  testing::reseal(b);
  return b;
}

// Stops at the first difference, because one shifted byte would make nearly all later ones differ
// too. The size check comes first so that want[i] stays in range.
void expect_same_bytes(const std::vector<uint8_t>& got, const std::vector<uint8_t>& want) {
  ASSERT_EQ(got.size(), want.size());
  for (size_t i = 0; i < got.size(); ++i) {
    if (got[i] != want[i]) {
      ADD_FAILURE() << "first difference at byte " << i << ": got " << int(got[i]) << ", want " << int(want[i]);
      return;
    }
  }
}

// Sections start on multiples of 64, and an empty one shares its offset with the next. Section 16
// holds 17 values, 68 bytes from 1280 to 1348, so the next starts at 1408. The checksum at 1536
// adds the last 4 bytes.
TEST(SnapshotFormatTest, EmptyGraphIs1540Bytes) {
  const std::vector<uint8_t> got = build_ok(SnapshotBuildInput{});
  ASSERT_EQ(got.size(), 1540u);
  const std::vector<uint8_t> none;
  const std::vector<uint8_t> want = hand_built(
      Counts{0x15, 0, 0, 0, 0, 0, 0, 1},
      {
          {0, 768, none},
          {1, 768, u32s({0xFFFFFFFF})},
          {2, 832, u32s({0})},
          {3, 896, none},
          {4, 896, none},
          {5, 896, u32s({0})},
          {6, 960, none},
          {7, 960, none},
          {8, 960, none},
          {9, 960, u32s({0, 0})},
          {10, 1024, none},
          {11, 1024, u32s({0})},
          {12, 1088, u32s({0})},
          {13, 1152, u32s({0})},
          {14, 1216, none},
          {23, 1216, u32s({0})},
          {24, 1280, none},
          {15, 1280, none},
          {16, 1280, u32s({0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0})},
          {17, 1408, u32s({0})},
          {18, 1472, none},
          {19, 1472, none},
          {20, 1472, u32s({0})},
          {21, 1536, none},
          {22, 1536, none},
          // 25 and 26: all-zero entries
      },
      1536);
  expect_same_bytes(without_clock(got), want);
}

TEST(SnapshotFormatTest, WorkedExampleByteForByte) {
  const std::vector<uint8_t> got = build_ok(testing::worked_example_input());
  const uint64_t h = xxh64(std::string_view("k"));
  // One key entry is 24 bytes: the key's hash, its string id 6 with a zero u32 after it, and the
  // node id 20.
  std::vector<uint8_t> key_entry = u64s({h});
  for (auto b : u32s({6, 0})) key_entry.push_back(b);
  for (auto b : u64s({20})) key_entry.push_back(b);
  std::vector<uint8_t> buckets;
  // Sixteen buckets need 17 running starts. With a single key, each start up to and including
  // bucket h % 16 is 0 and each later one is 1, so only that bucket spans an entry.
  for (uint32_t b = 0; b <= 16; ++b) {
    for (auto x : u32s({b > h % 16 ? 1u : 0u})) buckets.push_back(x);
  }
  std::vector<uint8_t> node_records = record(4, 6);
  for (auto b : record(2, 5)) node_records.push_back(b);
  std::vector<uint8_t> nodeid_to_phys;
  // Indexed by node id, hence 21 slots for a largest id of 20. Ids 10 and 20 map to their
  // positions in section 0, and unused ids hold 0xFFFFFFFF.
  for (uint32_t id = 0; id <= 20; ++id) {
    for (auto b : u32s({id == 10 ? 0u : id == 20 ? 1u : 0xFFFFFFFFu})) nodeid_to_phys.push_back(b);
  }
  const std::vector<uint8_t> want = hand_built(
      Counts{0x17, 2, 1, 20, 2, 1, 2, 8},
      {
          {0, 768, u64s({10, 20})},
          {1, 832, nodeid_to_phys},
          {2, 960, u32s({0, 1, 1})},
          {3, 1024, u32s({1})},
          {4, 1088, u32s({1})},
          {5, 1152, u32s({0, 0, 1})},
          {6, 1216, u32s({0})},
          {7, 1280, u32s({1})},
          {8, 1344, u32s({0})},
          {9, 1408, u32s({0, 0, 1, 2, 3, 4, 5, 6, 7})},
          {10, 1472, {'A', 'B', 'C', 'D', 'E', 'k', 'm'}},
          {11, 1536, u32s({0, 1, 2})},
          {12, 1600, u32s({0, 3})},
          {13, 1664, u32s({0, 4, 5})},
          {14, 1728, u32s({0, 6})},
          {23, 1792, u32s({0, 0, 1})},
          {24, 1856, u32s({2})},
          {15, 1920, key_entry},
          {16, 1984, buckets},
          {17, 2112, u32s({0, 2, 2})},
          {18, 2176, u32s({1, 2})},
          {19, 2240, node_records},
          {20, 2304, u32s({0, 1})},
          {21, 2368, u32s({1})},
          {22, 2432, record(4, 7)},
      },
      2496);
  expect_same_bytes(without_clock(got), want);

  // The hand-built bytes read back through the reader as the same header.
  const auto snap = testing::parse_ok(want);
  ASSERT_TRUE(snap);
  EXPECT_EQ(snap->header().num_strings, 8u);
  EXPECT_EQ(snap->header().max_node_id, 20u);
  EXPECT_EQ(snap->flags(), 0x17u);
  // The table's size counts the all-zero entries 25 and 26 as well, though only 25 sections are
  // listed above.
  EXPECT_EQ(snap->section_count(), 27u);
}

TEST(SnapshotFormatTest, GenerationAndClockAreWritten) {
  SnapshotBuildInput in;
  // All eight bytes differ, so a swapped or dropped byte changes the value read back.
  in.generation = 0x0102030405060708ull;
  const auto before = std::chrono::system_clock::now().time_since_epoch();
  const auto bytes = build_ok(in);
  const auto after = std::chrono::system_clock::now().time_since_epoch();
  EXPECT_EQ(load_u64_le(bytes.data() + 16), in.generation);
  const uint64_t ns = load_u64_le(bytes.data() + 24);
  EXPECT_GE(ns, static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(before).count()));
  EXPECT_LE(ns, static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(after).count()));
}

}  // namespace
}  // namespace tovik
