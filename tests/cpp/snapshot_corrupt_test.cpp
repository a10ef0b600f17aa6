// Damaged snapshots: every truncation and every single-byte flip of a small snapshot must be turned
// into an error or an absent answer, never a crash or a read outside the bytes (run the suite with
// TOVIK_SANITIZE=ON to have stray reads reported).
#include <gtest/gtest.h>

#include "snapshot_exercise.h"
#include "snapshot_test_util.h"
#include "storage/snapshot/check.h"

namespace tovik {
namespace {

using testing::build_ok;
using testing::dump_snapshot;
using testing::mem_map;

std::vector<std::vector<uint8_t>> small_snapshots() {
  auto plain = testing::rich_small_input();
  auto zstd = plain;
  zstd.compression = CompressionOptions{true, CompressionType::Zstd, 0, 3};
  auto gzip = plain;
  gzip.compression = CompressionOptions{true, CompressionType::Gzip, 0, 6};
  return {build_ok(plain), build_ok(zstd), build_ok(gzip)};
}

// Parses and, when that succeeds, runs every accessor and the integrity check.
bool parse_and_read(std::vector<uint8_t> bytes) {
  auto r = SnapshotData::parse(mem_map(std::move(bytes)));
  if (!r.ok()) return false;
  (void)dump_snapshot(**r, 64);
  (void)check_snapshot(**r);
  return true;
}

TEST(SnapshotCorruptTest, EveryTruncationIsRefused) {
  for (const auto& bytes : small_snapshots()) {
    for (size_t n = 0; n < bytes.size(); ++n) {
      auto r = SnapshotData::parse(mem_map(std::vector<uint8_t>(bytes.begin(), bytes.begin() + n)));
      ASSERT_FALSE(r.ok()) << n;
    }
    EXPECT_TRUE(parse_and_read(bytes));
  }
}

TEST(SnapshotCorruptTest, EveryFlippedByteIsCaughtByTheChecksum) {
  for (const auto& bytes : small_snapshots()) {
    for (size_t i = 0; i < bytes.size(); ++i) {
      auto bad = bytes;
      bad[i] ^= static_cast<uint8_t>(1u << (i % 8));
      ASSERT_FALSE(parse_and_read(bad)) << i;
    }
  }
}

// With the checksum re-sealed the damage reaches the accessors and the check, which must answer
// absent or report, whatever the byte was.
TEST(SnapshotCorruptTest, EveryFlippedByteBehindAValidChecksumIsSafe) {
  size_t parsed = 0;
  for (const auto& bytes : small_snapshots()) {
    for (size_t i = 0; i < bytes.size(); ++i) {
      for (uint8_t mask : {uint8_t{0x01}, uint8_t{0x80}, uint8_t{0xFF}}) {
        auto bad = bytes;
        bad[i] ^= mask;
        testing::reseal(bad);
        parsed += parse_and_read(std::move(bad));
      }
    }
  }
  EXPECT_GT(parsed, 1000u);
}

// Ids reach callers as signed 64-bit ints and new ones are handed out past the snapshot's highest:
// a snapshot claiming one at 2^63 or above is damage, refused like any other.
TEST(SnapshotCorruptTest, AHighestNodeIdOfTwoToThe63OrMoreIsRefused) {
  const auto bytes = build_ok(testing::rich_small_input());
  for (const uint64_t max_id : {kNodeIdLimit - 1, kNodeIdLimit, UINT64_MAX}) {
    auto b = bytes;
    store_u64_le(b.data() + kHeaderMaxNodeId, max_id);
    testing::reseal(b);
    auto r = SnapshotData::parse(mem_map(std::move(b)));
    if (max_id < kNodeIdLimit) {
      EXPECT_TRUE(r.ok()) << max_id;
    } else {
      ASSERT_FALSE(r.ok()) << max_id;
      EXPECT_EQ(r.error().message(),
                "Invalid snapshot: Snapshot max node id " + std::to_string(max_id) + " is not below 2^63");
    }
  }
}

}  // namespace
}  // namespace tovik
