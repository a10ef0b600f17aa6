// Manifest and WAL segment formats: hand-built byte fixtures, round trips, corrupt and truncated
// input, and the durable replacement of the manifest.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>

#include "engine/multi_file/manifest.h"
#include "engine/multi_file/wal_segment.h"
#include "temp_dir.h"

namespace tovik {
namespace {

using tovik::testing::TempDir;

// Builds the 84-byte manifest by hand, without the encoder, so that a mistake made alike in
// encoder and decoder can't cancel out. The listed bytes fill offsets 0 to 39, zeros run to 80,
// and the checksum takes the last four.
std::vector<uint8_t> manifest_fixture() {
  // magic "GDBM", version 1, min reader 1, reserved 0, snapshot 7, previous 6, segment 9, zeros.
  std::vector<uint8_t> b = {'G', 'D', 'B', 'M', 1, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0,
                            7,   0,   0,   0,   0, 0, 0, 0, 6, 0, 0, 0, 0, 0, 0, 0,
                            9,   0,   0,   0,   0, 0, 0, 0};
  b.resize(80, 0);
  // The checksum covers just the 80 bytes before it, and the loop appends it low byte first, as
  // the other integers are stored.
  const uint32_t crc = crc32(Bytes(b.data(), 80));
  for (int i = 0; i < 4; ++i) b.push_back(static_cast<uint8_t>(crc >> (8 * i)));
  return b;
}

TEST(ManifestFormat, HandBuiltFixtureAndRoundTrip) {
  const auto bytes = manifest_fixture();
  auto m = decode_manifest(Bytes(bytes.data(), bytes.size()));
  ASSERT_TRUE(m.ok()) << m.error().message();
  EXPECT_EQ(m->active_snapshot_gen, 7u);
  EXPECT_EQ(m->prev_snapshot_gen, 6u);
  EXPECT_EQ(m->active_wal_seg, 9u);
  const auto re = encode_manifest(*m);
  // Byte equality also pins what the field checks above don't look at: the reserved bytes, the
  // zero padding and the checksum.
  EXPECT_EQ(std::vector<uint8_t>(re.begin(), re.end()), bytes);
  // Extra bytes after 84 are ignored.
  auto longer = bytes;
  // The filler is not zero, so the decode passes only if the checksum is read at offset 80 and
  // computed over the first 80 bytes, whatever the length of the input.
  longer.resize(120, 0xAB);
  EXPECT_TRUE(decode_manifest(Bytes(longer.data(), longer.size())).ok());
}

TEST(ManifestFormat, ErrorPaths) {
  const auto good = manifest_fixture();
  // Returns a copy of the good manifest with one byte changed. With fix_crc the checksum is made
  // to match again, leaving the changed field as the only thing to reject; without it the checksum
  // itself is the fault.
  auto with = [&](size_t at, uint8_t v, bool fix_crc) {
    auto b = good;
    b[at] = v;
    if (fix_crc) store_u32_le(&b[80], crc32(Bytes(b.data(), 80)));
    return b;
  };
  struct Case {
    std::vector<uint8_t> bytes;
    std::string message;
  };
  const uint32_t stored = load_u32_le(&good[80]);
  // Offset 20 lies inside the snapshot generation (bytes 16 to 23), where a different number is
  // still a plausible value, so only the stale checksum can give the damage away.
  auto flipped = with(20, 0x55, false);
  char crc_text[80];
  std::snprintf(crc_text, sizeof crc_text, "CRC mismatch: stored 0x%08X, computed 0x%08X", stored,
                crc32(Bytes(flipped.data(), 80)));
  // Integers are little-endian, so 'X' (0x58) in place of 'G' (0x47) at offset 0 changes the
  // lowest digits of the magic. Offset 8 is the minimum reader version, the one that decides
  // whether the file can be read; the writer's version is at offset 4.
  const std::vector<Case> cases = {
      {std::vector<uint8_t>(good.begin(), good.begin() + 83), "Invalid snapshot: Manifest too small: 83 < 84"},
      {{}, "Invalid snapshot: Manifest too small: 0 < 84"},
      {with(0, 'X', true), "Invalid magic number: expected 0x4D424447, got 0x4D424458"},
      {with(8, 2, true), "Version mismatch: file requires version 2, we support 1"},
      {flipped, crc_text},
  };
  for (const Case& c : cases) {
    auto r = decode_manifest(Bytes(c.bytes.data(), c.bytes.size()));
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message(), c.message);
  }
  // A newer writer version with reader version 1 is accepted.
  EXPECT_TRUE(decode_manifest(Bytes(with(4, 7, true).data(), 84)).ok());
}

TEST(ManifestFile, DurableReplaceLeavesNoTempAndReplacesStaleTemp) {
  TempDir dir;
  // A stale temp (from an interrupted write) must not block or leak into the new manifest.
  { std::ofstream(dir.path() + "/manifest.tmp") << "garbage"; }
  Manifest m = Manifest::fresh();
  m.active_wal_seg = 3;
  ASSERT_TRUE(write_manifest(dir.path(), m).ok());
  EXPECT_FALSE(std::filesystem::exists(dir.path() + "/manifest.tmp"));
  // The exact size shows that nothing of the stale temp's text was carried over.
  EXPECT_EQ(std::filesystem::file_size(dir.path() + "/manifest.gdm"), 84u);
  auto back = read_manifest(dir.path());
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(back->active_wal_seg, 3u);
  // Not found is an I/O error.
  TempDir empty;
  auto missing = read_manifest(empty.path());
  ASSERT_FALSE(missing.ok());
  EXPECT_TRUE(missing.error().is(DbError::Kind::Io));
}

TEST(LockFileTest, SameProcessSecondOpenFailsInsteadOfWaiting) {
  TempDir dir;
  auto a = LockFile::acquire(dir.path(), false);
  ASSERT_TRUE(a.ok());
  // Passing true asks for the shared lock, as the message below shows. The call has to return an
  // error while the first lock is held: if it waited, the test would hang, since this same thread
  // holds that lock.
  auto b = LockFile::acquire(dir.path(), true);
  ASSERT_FALSE(b.ok());
  EXPECT_NE(b.error().message().find("Failed to acquire lock: Failed to acquire shared lock: "), std::string::npos);
  // Released by hand because the first lock object is still in scope when the third acquire runs.
  a->release();
  auto c = LockFile::acquire(dir.path(), false);
  EXPECT_TRUE(c.ok());
  EXPECT_EQ(std::filesystem::file_size(dir.path() + "/lock.gdl"), 0u);
}

// A 96-byte header with no checksum after it: magic, version 1 at offset 4, minimum reader version
// 1 at 8, segment id 5 at 16 and the creation time at 24, where bytes 0x10 0x20 read as 0x2010.
std::vector<uint8_t> segment_fixture() {
  std::vector<uint8_t> b = {'G', 'D', 'W', '1', 1, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0,
                            5,   0,   0,   0,   0, 0, 0, 0, 0x10, 0x20, 0, 0, 0, 0, 0, 0};
  b.resize(96, 0);
  return b;
}

TEST(WalSegmentFormat, HandBuiltHeaderRecordsAndTornTail) {
  auto b = segment_fixture();
  auto h = decode_wal_segment_header(Bytes(b.data(), b.size()));
  ASSERT_TRUE(h.ok());
  EXPECT_EQ(h->segment_id, 5u);
  EXPECT_EQ(h->created_ns, 0x2010u);
  WalSegmentHeader hh = *h;
  EXPECT_EQ(encode_wal_segment_header(hh), b);
  // Begin of tx 4, hand-encoded: length 24, type 1, flags/reserved 0, txid 4, payload 0, CRC.
  std::vector<uint8_t> rec = {24, 0, 0, 0, 1, 0, 0, 0, 4, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
  // The checksum skips the four length bytes and covers the 16 after them; 4 + 16 + 4 gives the 24
  // stored as the length.
  const uint32_t crc = crc32(Bytes(rec.data() + 4, 16));
  for (int i = 0; i < 4; ++i) rec.push_back(static_cast<uint8_t>(crc >> (8 * i)));
  b.insert(b.end(), rec.begin(), rec.end());
  const auto commit = WalRecord(WalRecordType::Commit, 4).encode();
  b.insert(b.end(), commit.begin(), commit.end());
  // Taken before the torn bytes go in: this is where the scan must say valid data ends, counted
  // from the start of the file, header included.
  const size_t good_end = b.size();
  // The length claims 40 bytes but only six are there. The scan must stop here and still succeed,
  // keeping the two whole records.
  b.insert(b.end(), {40, 0, 0, 0, 10, 0});  // a record cut short by a crash
  auto scan = scan_wal_segment(Bytes(b.data(), b.size()));
  ASSERT_TRUE(scan.ok());
  ASSERT_EQ(scan->records.size(), 2u);
  EXPECT_EQ(scan->records[0].type(), WalRecordType::Begin);
  EXPECT_EQ(scan->valid_end, good_end);
  EXPECT_EQ(scan->max_txid, 4u);
}

TEST(WalSegmentFormat, HeaderErrorPaths) {
  auto b = segment_fixture();
  auto short_r = decode_wal_segment_header(Bytes(b.data(), 95));
  ASSERT_FALSE(short_r.ok());
  EXPECT_EQ(short_r.error().message(), "Invalid WAL: WAL header too small: 95 bytes");
  auto magic = b;
  magic[3] = '2';
  EXPECT_TRUE(decode_wal_segment_header(Bytes(magic.data(), 96)).error().is(DbError::Kind::InvalidMagic));
  auto ver = b;
  // Offset 8 again holds the minimum reader version, as in the manifest.
  ver[8] = 2;
  EXPECT_EQ(decode_wal_segment_header(Bytes(ver.data(), 96)).error().message(),
            "Version mismatch: file requires version 2, we support 1");
}

TEST(WalSegmentFile, CreateIsExclusiveAndExactly96Bytes) {
  TempDir dir;
  const std::string p = dir.path() + "/wal_0000000000000001.gdw";
  auto seg = create_wal_segment(p, 1);
  ASSERT_TRUE(seg.ok());
  // The first record goes straight after the 96-byte header.
  EXPECT_EQ(seg->write_offset, 96u);
  EXPECT_EQ(std::filesystem::file_size(p), 96u);
  auto scan = read_wal_segment(p);
  ASSERT_TRUE(scan.ok());
  EXPECT_TRUE(scan->records.empty());
  EXPECT_NE(scan->header.created_ns, 0u);
  // An existing segment is never truncated by a create.
  EXPECT_FALSE(create_wal_segment(p, 1).ok());
}

}  // namespace
}  // namespace tovik
