#include <gtest/gtest.h>

#include <vector>

#include "engine/multi_file/file_names.h"
#include "util/binary.h"

namespace tovik {
namespace {

TEST(BinaryTest, LittleEndianAccess) {
  const uint8_t bytes[] = {1, 2, 3, 4, 5, 6, 7, 8};
  EXPECT_EQ(read_u32_le(Bytes(bytes), 0), 0x04030201u);
  EXPECT_EQ(read_u64_le(Bytes(bytes), 0), 0x0807060504030201ull);
  uint8_t out[12] = {};
  write_u32_le(MutBytes(out), 8, 0xA1B2C3D4);
  write_u64_le(MutBytes(out), 0, 0x1122334455667788ull);
  const uint8_t want[] = {0x88, 0x77, 0x66, 0x55, 0x44, 0x33, 0x22, 0x11, 0xD4, 0xC3, 0xB2, 0xA1};
  EXPECT_EQ(0, std::memcmp(out, want, 12));
}

TEST(BinaryTest, OutOfBoundsAccessAbortsInsteadOfTouchingMemory) {
  const uint8_t bytes[6] = {};
  EXPECT_DEATH(read_u32_le(Bytes(bytes), 3), "internal error");
  EXPECT_DEATH(read_u64_le(Bytes(bytes), SIZE_MAX - 2), "internal error");
  uint8_t out[6] = {};
  EXPECT_DEATH(write_u64_le(MutBytes(out), 0, 1), "internal error");
}

TEST(BinaryTest, ByteReaderRefusesToPassTheEnd) {
  const uint8_t bytes[] = {1, 0, 0, 0, 9};
  ByteReader r{Bytes(bytes)};
  uint32_t v = 0;
  uint64_t w = 0;
  EXPECT_TRUE(r.u32(v));
  EXPECT_EQ(v, 1u);
  EXPECT_FALSE(r.u64(w));
  EXPECT_EQ(r.remaining(), 1u);
}

TEST(ChecksumTest, PublishedVectors) {
  EXPECT_EQ(crc32(std::string_view("")), 0u);
  EXPECT_EQ(crc32(std::string_view("123456789")), 0xCBF43926u);
  EXPECT_EQ(crc32_update(crc32(std::string_view("1234")), as_bytes("56789")), 0xCBF43926u);
  EXPECT_EQ(xxh64(std::string_view("")), 0xEF46DB3751D8E999ull);
  EXPECT_EQ(xxh64(std::string_view("a")), 0xD24EC4F1A98C6E5Bull);
  EXPECT_EQ(xxh64(std::string_view("abc")), 0x44BC2CF5AD770999ull);
}

// Combined from the two parts' checksums, for every split of messages of several lengths (an empty
// part included, and lengths with many and few bits set).
TEST(BinaryTest, Crc32CombineEqualsTheChecksumOfTheWhole) {
  std::vector<uint8_t> data(70000);
  uint32_t x = 12345;
  for (uint8_t& b : data) b = static_cast<uint8_t>((x = x * 1103515245u + 12345u) >> 24);
  for (size_t length : {size_t{0}, size_t{1}, size_t{9}, size_t{64}, size_t{4096}, size_t{65535}, size_t{70000}}) {
    const Bytes whole(data.data(), length);
    for (size_t cut : {size_t{0}, length / 3, length / 2, length > 0 ? length - 1 : 0, length}) {
      const uint32_t a = crc32(whole.subspan(0, cut)), b = crc32(whole.subspan(cut));
      EXPECT_EQ(crc32_combine(a, b, length - cut), crc32(whole)) << length << " cut at " << cut;
    }
  }
}

// Appending L1 then L2 bytes is appending L1 + L2: lengths whose sum needs a bit the parts do not,
// up to beyond 4 GiB and 2^40, where the powers of x the combination uses wrap around.
TEST(BinaryTest, Crc32CombineOfLongPartsIsAssociative) {
  const uint32_t a = 0x12345678u, b = 0x9ABCDEF0u, c = 0x0F1E2D3Cu;
  const uint64_t rows[][2] = {{1, 1},
                              {3, 5},
                              {(uint64_t{1} << 28) + 1, (uint64_t{1} << 28) + 7},
                              {uint64_t{1} << 29, uint64_t{1} << 29},
                              {(uint64_t{1} << 32) - 1, 1},
                              {(uint64_t{1} << 32) + 12345, (uint64_t{1} << 33) + 999},
                              {uint64_t{1} << 40, (uint64_t{1} << 40) + 3}};
  for (const auto& [l1, l2] : rows) {
    EXPECT_EQ(crc32_combine(crc32_combine(a, b, l1), c, l2), crc32_combine(a, crc32_combine(b, c, l2), l1 + l2))
        << l1 << " + " << l2;
  }
  // And for a length the quick test above reaches directly: a megabyte of zeros.
  const std::vector<uint8_t> zeros(1 << 20, 0);
  EXPECT_EQ(crc32_combine(a, crc32(Bytes(zeros)), zeros.size()), crc32_update(a, Bytes(zeros)));
}

// Summed in chunks on the pool and joined in order, for lengths around the chunk boundaries and
// chunk sizes that leave a short last chunk, one whole chunk, or many.
TEST(BinaryTest, Crc32InChunksEqualsTheChecksumOfTheWhole) {
  std::vector<uint8_t> data(3 * 4096 + 7);
  uint32_t x = 777;
  for (uint8_t& b : data) b = static_cast<uint8_t>((x = x * 1103515245u + 12345u) >> 24);
  for (size_t chunk : {size_t{1}, size_t{3}, size_t{64}, size_t{4096}}) {
    for (size_t length : {size_t{0}, size_t{1}, chunk - 1, chunk, chunk + 1, 2 * chunk, 2 * chunk + 1, 3 * chunk - 1,
                          size_t{4097}, size_t{8191}, data.size()}) {
      const Bytes whole(data.data(), length);
      EXPECT_EQ(crc32_parallel(whole, chunk), crc32(whole)) << length << " in chunks of " << chunk;
    }
  }
  // The grain's default chunk: one chunk for a short message.
  EXPECT_EQ(crc32_parallel(Bytes(data)), crc32(Bytes(data)));
  // Joined from chunk checksums directly: none, one, a short last one.
  EXPECT_EQ(crc32_join({}, 8, 0), 0u);
  const uint32_t one[] = {crc32(Bytes(data.data(), 5))};
  EXPECT_EQ(crc32_join(one, 8, 5), one[0]);
  const uint32_t three[] = {crc32(Bytes(data.data(), 8)), crc32(Bytes(data.data() + 8, 8)), crc32(Bytes(data.data() + 16, 3))};
  EXPECT_EQ(crc32_join(three, 8, 19), crc32(Bytes(data.data(), 19)));
}

TEST(FileNamesTest, Builders) {
  EXPECT_EQ(snapshot_filename(7), "snap_0000000000000007.gds");
  EXPECT_EQ(wal_segment_filename(1), "wal_0000000000000001.gdw");
  EXPECT_EQ(snapshot_filename(12345678901234567ull), "snap_12345678901234567.gds");
}

TEST(FileNamesTest, ParserTable) {
  struct Row {
    const char* name;
    std::optional<uint64_t> generation;
  };
  const Row rows[] = {
      {"snap_0000000000000001.gds", 1},
      {"snap_0000000000000000.gds", 0},
      {"snap_+000000000000042.gds", 42},
      {"snap_9999999999999999.gds", 9999999999999999ull},
      {"snap_000000000000001.gds", std::nullopt},
      {"snap_00000000000000001.gds", std::nullopt},
      {"snap_00000000000000a1.gds", std::nullopt},
      {"snap_-000000000000001.gds", std::nullopt},
      {"snap_ 000000000000001.gds", std::nullopt},
      {"snap_++00000000000001.gds", std::nullopt},
      {"snap_0000000000000001.gdw", std::nullopt},
      {"wal_0000000000000001.gdw", std::nullopt},
      {"snap_12345678901234567.gds", std::nullopt},
      {"", std::nullopt},
  };
  for (const Row& r : rows) EXPECT_EQ(parse_snapshot_filename(r.name), r.generation) << r.name;
}

// What a copy of a database directory takes: the layout's entries, by place and name.
TEST(FileNamesTest, LayoutEntryTable) {
  using E = LayoutEntry;
  struct Row {
    const char* sub;
    const char* name;
    E want;
  };
  const Row rows[] = {
      {"", "manifest.gdm", E::File},
      {"", "manifest.tmp", E::File},
      {"", "lock.gdl", E::File},
      {"", "snapshots", E::Directory},
      {"", "wal", E::Directory},
      {"", "trash", E::Directory},
      {"", "lost+found", E::None},
      {"", "notes.txt", E::None},
      {"", "wal_0000000000000001.gdw", E::None},
      {"snapshots", "snap_0000000000000003.gds", E::File},
      {"snapshots", ".snap_0000000000000003.gds.12.0.tmp", E::None},  // an interrupted write's
      {"snapshots", "wal_0000000000000001.gdw", E::None},
      {"wal", "wal_0000000000000001.gdw", E::File},
      {"wal", "wal_0000000000000001.gdw.damaged-wal-4096", E::File},
      {"wal", "wal_0000000000000001.gdw.damaged-wal-4096.2", E::File},
      {"wal", "wal_0000000000000001.gdw.damaged-wal-", E::None},
      {"wal", "wal_0000000000000001.gdw.damaged-wal-4096.", E::None},
      {"wal", "wal_0000000000000001.gdw.damaged-wal-40x6", E::None},
      {"wal", "wal_0000000000000001.gdw.damaged-wal-1.2.3", E::None},
      {"wal", "wal_00000000000000x1.gdw.damaged-wal-4096", E::None},
      {"wal", "snap_0000000000000003.gds", E::None},
      {"wal", "wal", E::None},
      {"trash", "snap_0000000000000003.gds", E::File},
      {"trash", "wal_0000000000000001.gdw", E::File},
      {"trash", "manifest.gdm", E::None},
      {"other", "wal_0000000000000001.gdw", E::None},
  };
  for (const Row& r : rows) EXPECT_EQ(layout_entry(r.sub, r.name), r.want) << r.sub << "/" << r.name;
}

}  // namespace
}  // namespace tovik
