#include <gtest/gtest.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "engine/single_file/header.h"
#include "engine/single_file/pager.h"
#include "engine/single_file/wal_ring.h"

namespace tovik {
namespace {

using Buf = std::vector<uint8_t>;
using T = WalRecordType;

// A record whose encoded size is exactly `size` bytes (a multiple of 8, at least 24).
WalRecord sized(TxId tx, uint64_t size, uint8_t fill = 0x11) {
  return WalRecord(T::Reserved62, tx, Buf(size - 24, fill));
}

class WalBufferTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/tovik_wal_XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override {
    FaultInjection::reset();
    std::filesystem::remove_all(dir_);
  }
  std::string path() const { return dir_ + "/db.tovik"; }

  // A new file as the engine lays it out: header page, then the zeroed WAL area.
  Pager create_file(uint64_t wal_size, DbHeader* header_out) {
    auto pager = Pager::open(path(), 4096, true);
    EXPECT_TRUE(pager);
    DbHeader h = *DbHeader::create(4096, wal_size);
    EXPECT_TRUE(pager->write_page(0, Bytes(h.serialize())));
    EXPECT_TRUE(pager->allocate_pages(static_cast<uint32_t>(h.wal_page_count)));
    EXPECT_TRUE(pager->sync());
    *header_out = h;
    return std::move(pager).value();
  }

  // What the engine does at commit: write the ring's pages, then the header naming its positions.
  static void commit_to_file(WalBuffer& ring, DbHeader& header, Pager& pager) {
    ASSERT_TRUE(ring.flush(pager));
    ring.store_positions(header);
    header.change_counter += 1;
    ASSERT_TRUE(pager.write_page(0, Bytes(header.serialize())));
    ASSERT_TRUE(pager.sync());
  }

  std::string dir_;
};

DbHeader header_with(uint64_t wal_size, std::initializer_list<std::pair<uint64_t DbHeader::*, uint64_t>> fields,
                     uint8_t active = 0) {
  DbHeader h = *DbHeader::create(4096, wal_size);
  for (auto [field, value] : fields) h.*field = value;
  h.active_wal_region = active;
  return h;
}

TEST_F(WalBufferTest, GeometryFromTheHeader) {
  auto ring = WalBuffer::create(*DbHeader::create(4096, kDefaultWalSize));
  ASSERT_TRUE(ring);
  EXPECT_EQ(ring->wal_offset(), 4096u);
  EXPECT_EQ(ring->wal_size(), 1048576u);
  EXPECT_EQ(ring->primary_size(), 786432u);
  EXPECT_EQ(ring->secondary_start(), 786432u);
  EXPECT_EQ(ring->secondary_size(), 262144u);
  EXPECT_EQ(ring->secondary_head(), 786432u);
  EXPECT_EQ(ring->used_bytes(), 0u);

  auto three = WalBuffer::create(*DbHeader::create(4096, 3 * 4096));
  EXPECT_EQ(three->primary_size(), 9216u);
  EXPECT_EQ(three->secondary_size(), 3072u);

  // Region heads of 0 take their defaults; the header's positions come back through store_positions.
  auto fb = WalBuffer::create(header_with(kDefaultWalSize, {{&DbHeader::wal_head, 4096}}));
  EXPECT_EQ(fb->primary_head(), 4096u);
  EXPECT_EQ(fb->used_bytes(), 4096u);
  auto sec = WalBuffer::create(header_with(kDefaultWalSize, {{&DbHeader::wal_head, 790000}}, 1));
  EXPECT_EQ(sec->secondary_head(), 790000u);
  EXPECT_EQ(sec->used_bytes(), 790000u - 786432u);
  DbHeader back;
  sec->store_positions(back);
  EXPECT_EQ(back.wal_head, 790000u);
  EXPECT_EQ(back.wal_secondary_head, 790000u);
  EXPECT_EQ(back.active_wal_region, 1);

  auto bad = WalBuffer::create(header_with(kDefaultWalSize, {{&DbHeader::wal_tail, 16}}));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().kind(), DbError::Kind::InvalidWal);
}

TEST_F(WalBufferTest, RoomAndFitRules) {
  DbHeader h;
  Pager pager = create_file(kDefaultWalSize, &h);
  const DbHeader near_end =
      header_with(kDefaultWalSize, {{&DbHeader::wal_head, 786400}, {&DbHeader::wal_primary_head, 786400}});

  // 786432 - (786400 + 1) = 31 bytes of room: a 24-byte record fits, a 32-byte one does not.
  WalBuffer a = *WalBuffer::create(near_end);
  auto head = a.append(WalRecord(T::Begin, 1), pager);
  ASSERT_TRUE(head);
  EXPECT_EQ(*head, 786424u);
  EXPECT_EQ(a.primary_head(), 786424u);

  WalBuffer b = *WalBuffer::create(near_end);
  auto full = b.append(sized(1, 32), pager);
  ASSERT_FALSE(full);
  EXPECT_EQ(full.error().message(), "WAL buffer full: checkpoint required before continuing writes");
  EXPECT_EQ(b.primary_head(), 786400u);
  EXPECT_EQ(b.head(), 786400u);
  EXPECT_EQ(b.dirty_page_count(), 0u);
  // The rewrite rule lets a record end exactly at the region's end.
  ASSERT_TRUE(b.rewrite_into_primary({sized(1, 32)}, pager));
  EXPECT_EQ(b.primary_head(), 786432u);
  EXPECT_EQ(b.head(), 786432u);
  EXPECT_FALSE(b.append(WalRecord(T::Begin, 1), pager));
  EXPECT_FALSE(b.rewrite_into_primary({WalRecord(T::Begin, 1)}, pager));

  // Secondary region: 262144 - (1048536 - 786432 + 1) = 39 bytes of room.
  WalBuffer s = *WalBuffer::create(
      header_with(kDefaultWalSize, {{&DbHeader::wal_head, 1048536}, {&DbHeader::wal_secondary_head, 1048536},
                                    {&DbHeader::wal_primary_head, 512}},
                  1));
  EXPECT_EQ(*s.append(sized(2, 32), pager), 1048568u);
  EXPECT_FALSE(s.append(WalRecord(T::Commit, 2), pager));  // 7 bytes left: never spills or wraps
  EXPECT_EQ(s.secondary_head(), 1048568u);
  EXPECT_EQ(s.primary_head(), 512u);
  EXPECT_EQ(s.used_bytes(), 1048568u - 786432u);
  ASSERT_TRUE(s.flush(pager));
  // Nothing of the primary region was written.
  auto primary_bytes = s.read_bytes(4096, 786432, pager);
  EXPECT_EQ(*primary_bytes, Buf(786432, 0));

  // A record too large for any region is refused without being encoded.
  WalBuffer c = *WalBuffer::create(h);
  EXPECT_FALSE(c.append(sized(3, 786432), pager));
  EXPECT_TRUE(c.append(sized(3, 786424), pager));
}

TEST_F(WalBufferTest, BytesGoThroughDirtyPages) {
  DbHeader h;
  Pager pager = create_file(3 * 4096, &h);
  WalBuffer ring = *WalBuffer::create(h);
  const Buf data = {1, 2, 3, 4, 5, 6};
  ASSERT_TRUE(ring.write_bytes(2 * 4096 - 3, Bytes(data), pager));  // straddles pages 1 and 2
  EXPECT_EQ(ring.dirty_page_count(), 2u);
  EXPECT_EQ(*ring.read_bytes(2 * 4096 - 3, 6, pager), data);
  EXPECT_EQ(*pager.read_page(1), Buf(4096, 0));  // nothing reached the file yet
  EXPECT_EQ(*ring.read_bytes(3 * 4096 + 10, 4, pager), Buf(4, 0));  // clean page: read, not kept
  EXPECT_EQ(ring.dirty_page_count(), 2u);
  ASSERT_TRUE(ring.write_bytes(4096, Bytes(), pager));  // empty write at a page boundary
  EXPECT_EQ(ring.dirty_page_count(), 2u);
  ASSERT_TRUE(ring.write_bytes(10 * 4096, Bytes(data), pager));  // past the end of the file: zeros read in
  ASSERT_TRUE(ring.flush(pager));
  EXPECT_EQ(ring.dirty_page_count(), 0u);
  EXPECT_EQ(*ring.read_bytes(2 * 4096 - 3, 6, pager), data);
  EXPECT_EQ(pager.file_len(), 11u * 4096);
  EXPECT_FALSE(ring.write_bytes(UINT64_MAX - 2, Bytes(data), pager));  // wrapping range refused

  // The ring and the page file must agree on the page size.
  auto other = Pager::open(dir_ + "/other", 8192, true);
  ASSERT_TRUE(other);
  Status mismatch = ring.write_bytes(4096, Bytes(data), *other);
  ASSERT_FALSE(mismatch);
  EXPECT_EQ(mismatch.error().kind(), DbError::Kind::Internal);
}

// Retiring a ring zeroes everything it held: the file must end up as with zeros written through
// the dirty pages, without taking every page of the range into memory first.
TEST_F(WalBufferTest, ZeroingWritesCleanPagesStraightThrough) {
  constexpr uint64_t kPages = 600;  // more than one run of whole pages
  DbHeader h;
  Pager pager = create_file(kPages * 4096, &h);
  WalBuffer ring = *WalBuffer::create(h);
  const uint64_t area = ring.wal_offset();
  Buf expected(kPages * 4096, 0xAB);
  ASSERT_TRUE(ring.write_bytes(area, Bytes(expected), pager));
  ASSERT_TRUE(ring.flush(pager));
  // Newer bytes still in memory on a few pages, inside and at the edges of the range.
  for (uint64_t page : {3u, 100u, 290u, 550u}) {
    const Buf mark(50, static_cast<uint8_t>(page));
    ASSERT_TRUE(ring.write_bytes(area + page * 4096 + 7, Bytes(mark), pager));
    std::copy(mark.begin(), mark.end(), expected.begin() + static_cast<std::ptrdiff_t>(page * 4096 + 7));
  }
  const uint64_t from = 3 * 4096 + 20;
  const uint64_t to = 551 * 4096 + 100;
  std::fill(expected.begin() + static_cast<std::ptrdiff_t>(from), expected.begin() + static_cast<std::ptrdiff_t>(to), 0);
  ASSERT_TRUE(ring.zero_bytes(area + from, to - from, pager));
  EXPECT_LE(ring.dirty_page_count(), 6u);  // the marked pages and the two partial ones
  EXPECT_EQ(*ring.read_bytes(area, kPages * 4096, pager), expected);
  ASSERT_TRUE(ring.flush(pager));
  Buf on_disk;
  for (uint64_t page = 0; page < kPages; ++page) {
    const Buf p = *pager.read_page(static_cast<uint32_t>(area / 4096 + page));
    on_disk.insert(on_disk.end(), p.begin(), p.end());
  }
  EXPECT_EQ(on_disk, expected);
  EXPECT_FALSE(ring.zero_bytes(UINT64_MAX - 2, 8, pager));  // wrapping range refused
}

// A large transaction's pages span several slabs; written back to front, they must still reach the
// file in place, and a flush or a discard gives back every slab but the first.
TEST_F(WalBufferTest, ManyDirtyPagesRoundTripAndGoBackAtFlush) {
  constexpr uint64_t kPages = 700;
  DbHeader h;
  Pager pager = create_file(kPages * 4096, &h);
  WalBuffer ring = *WalBuffer::create(h);
  const uint64_t area = ring.wal_offset();
  Buf expected(kPages * 4096);
  for (uint64_t page = kPages; page-- > 0;) {
    Buf bytes(4096, static_cast<uint8_t>(page * 7));
    bytes[0] = static_cast<uint8_t>(page >> 8);
    ASSERT_TRUE(ring.write_bytes(area + page * 4096, Bytes(bytes), pager));
    std::copy(bytes.begin(), bytes.end(), expected.begin() + static_cast<std::ptrdiff_t>(page * 4096));
  }
  EXPECT_EQ(ring.dirty_page_count(), kPages);
  const size_t kept = ring.dirty_page_bytes();
  EXPECT_GE(kept, kPages * 4096);
  EXPECT_EQ(*ring.read_bytes(area, kPages * 4096, pager), expected);

  ASSERT_TRUE(ring.flush(pager));
  EXPECT_LT(ring.dirty_page_bytes(), size_t{64} * 4096);
  Buf on_disk(kPages * 4096);
  size_t got = 0;
  ASSERT_TRUE(pread_full(pager.fd(), on_disk.data(), on_disk.size(), area, &got));
  EXPECT_EQ(on_disk, expected);

  for (uint64_t page = 0; page < kPages; page += 2) ASSERT_TRUE(ring.write_bytes(area + page * 4096 + 5, Bytes(Buf{9}), pager));
  EXPECT_GT(ring.dirty_page_bytes(), size_t{64} * 4096);
  ring.discard_dirty_pages();
  EXPECT_LT(ring.dirty_page_bytes(), size_t{64} * 4096);
  EXPECT_EQ(*ring.read_bytes(area, kPages * 4096, pager), expected);  // the discarded bytes never landed
}

TEST_F(WalBufferTest, FailedFlushKeepsEveryPage) {
  DbHeader h;
  Pager pager = create_file(kDefaultWalSize, &h);
  WalBuffer ring = *WalBuffer::create(h);
  for (int i = 0; i < 6; ++i) ASSERT_TRUE(ring.append(sized(1, 1600, uint8_t(i)), pager));  // 9600 bytes: 3 pages
  ASSERT_EQ(ring.dirty_page_count(), 3u);
  const Buf before = *ring.read_bytes(4096, 9600, pager);

  FaultInjection::fail_write_countdown = 2;  // the second page write fails
  Status s = ring.flush(pager);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().kind(), DbError::Kind::Io);
  EXPECT_EQ(ring.dirty_page_count(), 3u);
  ASSERT_TRUE(ring.flush(pager));
  EXPECT_EQ(ring.dirty_page_count(), 0u);
  Buf on_disk(9600);
  size_t got = 0;
  ASSERT_TRUE(pread_full(pager.fd(), on_disk.data(), on_disk.size(), 4096, &got));
  EXPECT_EQ(on_disk, before);

  // A failed page read while appending leaves the heads where they were.
  FaultInjection::fail_read_countdown = 1;
  const uint64_t head = ring.head();
  EXPECT_FALSE(ring.append(sized(1, 4096), pager));
  EXPECT_EQ(ring.head(), head);
  EXPECT_EQ(ring.primary_head(), head);
}

TEST_F(WalBufferTest, ScanOrderRegionSwitchAndMerge) {
  DbHeader h;
  Pager pager = create_file(kDefaultWalSize, &h);
  WalBuffer ring = *WalBuffer::create(h);
  const WalRecord a(T::Begin, 7), b(T::CreateNode, 7, build_create_node_payload(1, std::string("a")));
  const WalRecord c(T::Commit, 7), d(T::Begin, 8);
  ASSERT_TRUE(ring.append(a, pager));
  ASSERT_TRUE(ring.append(b, pager));
  const uint64_t primary_end = ring.head();
  ring.switch_to_secondary();
  EXPECT_EQ(ring.head(), 786432u);
  ASSERT_TRUE(ring.append(c, pager));
  ASSERT_TRUE(ring.append(d, pager));
  EXPECT_EQ(ring.used_bytes(), c.encoded_size() + d.encoded_size());
  EXPECT_EQ(*ring.scan_region(0, pager), (std::vector<WalRecord>{a, b}));
  EXPECT_EQ(*ring.scan_region(1, pager), (std::vector<WalRecord>{c, d}));
  ring.switch_to_primary();
  EXPECT_EQ(ring.head(), primary_end);
  ring.switch_to_secondary();

  ASSERT_TRUE(ring.scan_all(pager));
  EXPECT_EQ(ring.active_region(), 0);
  EXPECT_EQ(ring.tail(), 0u);
  EXPECT_EQ(ring.secondary_head(), 786432u);
  EXPECT_EQ(ring.primary_head(), a.encoded_size() + b.encoded_size() + c.encoded_size() + d.encoded_size());
  EXPECT_EQ(ring.head(), ring.primary_head());
  EXPECT_EQ(*ring.scan_region(0, pager), (std::vector<WalRecord>{a, b, c, d}));
  EXPECT_TRUE(ring.scan_region(1, pager)->empty());
  EXPECT_FALSE(ring.scan_region(2, pager));

  ring.reset();
  EXPECT_EQ(ring.head(), 0u);
  EXPECT_TRUE(ring.scan_region(0, pager)->empty());
}

TEST_F(WalBufferTest, MergeThatCannotFitChangesNothing) {
  DbHeader h;
  Pager pager = create_file(3 * 4096, &h);  // primary 9216, secondary 3072
  WalBuffer ring = *WalBuffer::create(h);
  ASSERT_TRUE(ring.append(sized(1, 8000), pager));
  ring.switch_to_secondary();
  ASSERT_TRUE(ring.append(sized(1, 2000), pager));
  const uint64_t p = ring.primary_head(), s = ring.secondary_head();
  Status st = ring.scan_all(pager);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().kind(), DbError::Kind::WalBufferFull);
  EXPECT_EQ(ring.primary_head(), p);
  EXPECT_EQ(ring.secondary_head(), s);
  EXPECT_EQ(ring.active_region(), 1);
  EXPECT_EQ(ring.scan_region(1, pager)->size(), 1u);
}

TEST_F(WalBufferTest, AppendFlushHeaderReopenScanRoundTrip) {
  std::vector<WalRecord> primary = {
      WalRecord(T::Begin, 1),
      WalRecord(T::CreateNode, 1, build_create_node_payload(1, std::string("alice"))),
      WalRecord(T::SetNodeProp, 1, build_set_node_prop_payload(1, 2, PropValue::string(std::string(5000, 'x')))),
      WalRecord(T::SetNodeVector, 1, build_set_vector_payload(1, 3, std::vector<float>(300, 0.5f))),
      WalRecord(T::Commit, 1),
  };
  std::vector<WalRecord> secondary = {WalRecord(T::Begin, 2), WalRecord(T::DeleteNode, 2, build_delete_node_payload(1)),
                                      WalRecord(T::Commit, 2)};
  {
    DbHeader h;
    Pager pager = create_file(kDefaultWalSize, &h);
    WalBuffer ring = *WalBuffer::create(h);
    for (const WalRecord& r : primary) ASSERT_TRUE(ring.append(r, pager));
    commit_to_file(ring, h, pager);
    ring.switch_to_secondary();
    h.checkpoint_in_progress = 1;
    for (const WalRecord& r : secondary) ASSERT_TRUE(ring.append(r, pager));
    commit_to_file(ring, h, pager);
  }
  auto pager = Pager::open(path(), 4096, false);
  ASSERT_TRUE(pager);
  auto h = DbHeader::parse(Bytes(*pager->read_page(0)));
  ASSERT_TRUE(h) << h.error().message();
  EXPECT_EQ(h->change_counter, 2u);
  EXPECT_EQ(h->checkpoint_in_progress, 1);
  WalBuffer ring = *WalBuffer::create(*h);
  EXPECT_EQ(*ring.scan_region(0, *pager), primary);
  EXPECT_EQ(*ring.scan_region(1, *pager), secondary);

  // The repair after an interrupted background checkpoint, then another reopen.
  FaultInjection::fail_sync_countdown = 1;
  DbHeader failed = *h;
  EXPECT_FALSE(repair_interrupted_checkpoint(failed, ring, *pager));
  EXPECT_EQ(failed, *h);  // the in-memory header changes only on success
  ring = *WalBuffer::create(*h);
  ASSERT_TRUE(repair_interrupted_checkpoint(*h, ring, *pager));
  EXPECT_EQ(h->checkpoint_in_progress, 0);
  EXPECT_EQ(h->active_wal_region, 0);
  EXPECT_EQ(h->change_counter, 3u);
  EXPECT_TRUE(repair_interrupted_checkpoint(*h, ring, *pager));  // flag clear: nothing to do
  EXPECT_EQ(h->change_counter, 3u);
  auto again = Pager::open(path(), 4096, false);
  const DbHeader on_disk = *DbHeader::parse(Bytes(*again->read_page(0)));
  EXPECT_EQ(on_disk, *h);
  EXPECT_EQ(on_disk.wal_secondary_head, 786432u);
  WalBuffer ring2 = *WalBuffer::create(on_disk);
  std::vector<WalRecord> all = primary;
  all.insert(all.end(), secondary.begin(), secondary.end());
  const auto scanned = *ring2.scan_region(0, *again);
  EXPECT_EQ(scanned, all);
  const auto txs = committed_transactions(scanned);
  ASSERT_EQ(txs.size(), 2u);
  EXPECT_EQ(txs[0].txid, 1u);
  EXPECT_EQ(txs[0].records.size(), 3u);
  EXPECT_EQ(txs[1].records.size(), 1u);
}

// The repair moves records that were already durable; the header that names their new place may
// only be written once they are on disk, or a crash could keep the header and lose the records.
TEST_F(WalBufferTest, RepairSyncsMovedRecordsBeforeWritingTheHeader) {
  DbHeader h;
  Pager pager = create_file(kDefaultWalSize, &h);
  WalBuffer ring = *WalBuffer::create(h);
  ASSERT_TRUE(ring.append(WalRecord(T::Begin, 1), pager));
  ring.switch_to_secondary();
  ASSERT_TRUE(ring.append(WalRecord(T::Commit, 1), pager));
  h.checkpoint_in_progress = 1;
  commit_to_file(ring, h, pager);
  const Buf before = *pager.read_page(0);

  FaultInjection::fail_sync_countdown = 1;  // the sync after the moved records reach the file
  WalBuffer reopened = *WalBuffer::create(h);
  EXPECT_FALSE(repair_interrupted_checkpoint(h, reopened, pager));
  EXPECT_EQ(*pager.read_page(0), before);  // the old header, naming both regions, still stands
}

TEST_F(WalBufferTest, ScansStopAtCorruptAndStaleRecords) {
  DbHeader h;
  Pager pager = create_file(kDefaultWalSize, &h);
  const WalRecord a(T::Begin, 1), b = sized(1, 48), c(T::Commit, 1);
  const uint64_t base = 4096;
  const uint64_t b_at = a.encoded_size(), c_at = b_at + b.encoded_size();
  struct Row {
    const char* name;
    uint64_t at;    // WAL position of the edit
    Buf bytes;      // written over the ring there
    size_t expect;  // records kept
  };
  const Row rows[] = {
      {"intact", 0, {}, 3},
      {"checksum of the second record", b_at + 44, {0xEE}, 1},
      {"zero length without marker", b_at, {0, 0, 0, 0, 1, 0, 0, 0}, 1},
      {"length running past the head", c_at, {0xF0, 0xFF, 0, 0}, 2},
      {"length below a record header", c_at, {8, 0, 0, 0}, 2},
      {"type outside the table", c_at + 4, {4}, 2},
  };
  for (const Row& r : rows) {
    WalBuffer ring = *WalBuffer::create(h);
    for (const WalRecord* w : {&a, &b, &c}) ASSERT_TRUE(ring.append(*w, pager));
    if (!r.bytes.empty()) {
      ASSERT_TRUE(ring.write_bytes(base + r.at, Bytes(r.bytes), pager));
    }
    auto got = ring.scan_region(0, pager);
    ASSERT_TRUE(got) << r.name;
    EXPECT_EQ(got->size(), r.expect) << r.name;
  }
  // Bytes past the head are stale: a ring whose header ends after A never reads B and C.
  WalBuffer full = *WalBuffer::create(h);
  for (const WalRecord* w : {&a, &b, &c}) ASSERT_TRUE(full.append(*w, pager));
  ASSERT_TRUE(full.flush(pager));
  WalBuffer shorter = *WalBuffer::create(
      header_with(kDefaultWalSize, {{&DbHeader::wal_head, b_at}, {&DbHeader::wal_primary_head, b_at}}));
  EXPECT_EQ(*shorter.scan_region(0, pager), std::vector<WalRecord>{a});
  // An I/O error is the only failure of a scan.
  FaultInjection::fail_read_countdown = 1;
  EXPECT_FALSE(shorter.scan_region(0, pager));
}

TEST_F(WalBufferTest, WrapMarkersAreFollowedAtMostOnce) {
  DbHeader h;
  Pager pager = create_file(kDefaultWalSize, &h);
  const Buf marker = {0, 0, 0, 0, 0xFF, 0xFF, 0xFF, 0xFF};
  const WalRecord a(T::Begin, 1), b(T::Commit, 1), c(T::Begin, 2);  // 24 bytes each
  auto ring_for = [&](uint64_t tail, uint64_t head, uint8_t active = 0, uint64_t secondary_head = 0) {
    return *WalBuffer::create(header_with(kDefaultWalSize,
                                          {{&DbHeader::wal_tail, tail},
                                           {&DbHeader::wal_head, active ? secondary_head : head},
                                           {&DbHeader::wal_primary_head, head},
                                           {&DbHeader::wal_secondary_head, secondary_head}},
                                          active));
  };
  auto put = [&](WalBuffer& ring, uint64_t pos, const Buf& bytes) {
    ASSERT_TRUE(ring.write_bytes(4096 + pos, Bytes(bytes), pager));
  };

  {  // Records at [0, 48) and [48, 72), a marker at 72, the scan starting at the tail 48: it reads
     // C, wraps to 0, reads A and B, and stops where it began.
    WalBuffer ring = ring_for(48, 80);
    put(ring, 0, a.encode());
    put(ring, 24, b.encode());
    put(ring, 48, c.encode());
    put(ring, 72, marker);
    EXPECT_EQ(*ring.scan_region(0, pager), (std::vector<WalRecord>{c, a, b}));
  }
  {  // A marker at the region's start with the tail there: wrapping would restart the same scan.
    WalBuffer ring = ring_for(0, 4096);
    put(ring, 0, marker);
    EXPECT_TRUE(ring.scan_region(0, pager)->empty());
  }
  {  // A marker after a record with tail 0: the wrap would read A again, forever.
    WalBuffer ring = ring_for(0, 4096);
    put(ring, 0, a.encode());
    put(ring, 24, marker);
    EXPECT_EQ(*ring.scan_region(0, pager), std::vector<WalRecord>{a});
  }
  {  // Two markers: the second one ends the scan.
    WalBuffer ring = ring_for(16, 4096);
    put(ring, 0, marker);
    put(ring, 16, marker);
    EXPECT_TRUE(ring.scan_region(0, pager)->empty());
  }
  {  // Secondary region: its start is where every scan begins, so a marker ends it.
    WalBuffer ring = ring_for(0, 0, 1, 786432 + 4096);
    put(ring, 786432, c.encode());
    put(ring, 786432 + 24, marker);
    EXPECT_EQ(*ring.scan_region(1, pager), std::vector<WalRecord>{c});
  }
  {  // A region full of markers, from every possible tail: every scan ends, and quickly.
    for (uint64_t tail = 0; tail < 512; tail += 8) {
      WalBuffer ring = ring_for(tail, 512);
      for (uint64_t p = 0; p < 512; p += 8) put(ring, p, marker);
      EXPECT_TRUE(ring.scan_region(0, pager)->empty());
    }
  }
}

// Opens the file as the engine would and runs every read path of the ring over it. Returns false
// when the file is refused.
struct Scanned {
  bool opened = false;
  std::vector<WalRecord> primary, secondary, merged;
};
Scanned open_and_scan(const std::string& path) {
  Scanned s;
  auto pager = Pager::open(path, 4096, false);
  if (!pager) return s;
  auto page = pager->read_page(0);
  if (!page) return s;
  auto h = DbHeader::parse(Bytes(*page));
  if (!h) return s;
  auto ring = WalBuffer::create(*h);
  if (!ring) return s;
  s.opened = true;
  s.primary = *ring->scan_region(0, *pager);
  s.secondary = *ring->scan_region(1, *pager);
  if (ring->scan_all(*pager)) s.merged = *ring->scan_region(0, *pager);
  return s;
}

bool is_prefix(const std::vector<WalRecord>& got, const std::vector<WalRecord>& of) {
  if (got.size() > of.size()) return false;
  return std::equal(got.begin(), got.end(), of.begin());
}

TEST_F(WalBufferTest, BitFlipAndTruncationSweepOverASmallRingFile) {
  // A 4-page file: header, then a WAL of 3 pages (primary 9216 bytes, secondary 3072).
  std::vector<WalRecord> primary, secondary;
  {
    DbHeader h;
    Pager pager = create_file(3 * 4096, &h);
    WalBuffer ring = *WalBuffer::create(h);
    primary = {WalRecord(T::Begin, 1), WalRecord(T::CreateNode, 1, build_create_node_payload(1, std::string("k"))),
               sized(1, 4200, 0x33), WalRecord(T::Commit, 1)};
    for (const WalRecord& r : primary) ASSERT_TRUE(ring.append(r, pager));
    ring.switch_to_secondary();
    secondary = {WalRecord(T::Begin, 2), WalRecord(T::AddEdge, 2, build_edge_payload(1, 2, 3)), WalRecord(T::Commit, 2)};
    for (const WalRecord& r : secondary) ASSERT_TRUE(ring.append(r, pager));
    h.checkpoint_in_progress = 1;
    commit_to_file(ring, h, pager);
  }
  const Scanned clean = open_and_scan(path());
  ASSERT_TRUE(clean.opened);
  ASSERT_EQ(clean.primary, primary);
  ASSERT_EQ(clean.secondary, secondary);
  ASSERT_EQ(clean.merged.size(), primary.size() + secondary.size());

  auto fd = open_file(path(), O_RDWR);
  ASSERT_TRUE(fd);
  Buf original(4 * 4096);
  size_t got = 0;
  ASSERT_TRUE(pread_full(fd->get(), original.data(), original.size(), 0, &got));
  ASSERT_EQ(got, original.size());

  auto check = [&](const Scanned& s, const std::string& what) {
    if (!s.opened) return;
    ASSERT_TRUE(is_prefix(s.primary, primary)) << what;
    ASSERT_TRUE(is_prefix(s.secondary, secondary)) << what;
  };
  for (size_t pos = 0; pos < original.size(); ++pos) {
    const uint8_t flipped = uint8_t(original[pos] ^ (1u << (pos % 8)));
    ASSERT_TRUE(pwrite_full(fd->get(), &flipped, 1, pos));
    const Scanned s = open_and_scan(path());
    if (pos < 180) {
      ASSERT_FALSE(s.opened) << pos;  // magic or header checksum
    }
    check(s, "flip at " + std::to_string(pos));
    ASSERT_TRUE(pwrite_full(fd->get(), &original[pos], 1, pos));
  }
  for (uint64_t len = 0; len <= original.size(); len += (len < 4096 + 4400 || len > 4096 + 9200) ? 8 : 512) {
    ASSERT_TRUE(set_file_length(fd->get(), len));
    const Scanned s = open_and_scan(path());
    if (len < 180) {
      ASSERT_FALSE(s.opened) << len;
    }
    check(s, "truncated to " + std::to_string(len));
    ASSERT_TRUE(pwrite_full(fd->get(), original.data() + len, original.size() - len, len));
  }
}

TEST_F(WalBufferTest, CraftedHeaderPositionsNeverCrash) {
  DbHeader h;
  Pager pager = create_file(3 * 4096, &h);
  {
    WalBuffer ring = *WalBuffer::create(h);
    for (int i = 0; i < 20; ++i) ASSERT_TRUE(ring.append(sized(1, 24 + 8 * (i % 5)), pager));
    ASSERT_TRUE(ring.flush(pager));
  }
  const uint64_t values[] = {0,    1,    7,     8,     24,    4096,  9208,      9215,      9216,      9217,
                             9224, 12280, 12287, 12288, 12289, 1u << 20, uint64_t{1} << 32, uint64_t{1} << 63,
                             UINT64_MAX};
  uint64_t DbHeader::*const fields[] = {&DbHeader::wal_head, &DbHeader::wal_tail, &DbHeader::wal_primary_head,
                                        &DbHeader::wal_secondary_head, &DbHeader::wal_page_count};
  size_t accepted = 0;
  for (uint8_t active : {0, 1, 2}) {
    for (auto field : fields) {
      for (uint64_t v : values) {
        DbHeader c = h;
        c.wal_primary_head = 400;
        c.wal_head = 400;
        c.active_wal_region = active;
        c.*field = v;
        auto ring = WalBuffer::create(c);
        if (!ring) {
          EXPECT_EQ(ring.error().kind(), DbError::Kind::InvalidWal);
          continue;
        }
        ++accepted;
        for (uint8_t region : {0, 1}) {
          auto recs = ring->scan_region(region, pager);
          ASSERT_TRUE(recs);
          EXPECT_LE(recs->size(), ring->wal_size() / kWalRecordOverhead + 1);
        }
        (void)ring->append(WalRecord(T::Begin, 9), pager);
        (void)ring->scan_all(pager);
        EXPECT_LE(ring->primary_head(), ring->primary_size());
        EXPECT_LE(ring->secondary_head(), ring->wal_size());
      }
    }
  }
  EXPECT_GT(accepted, 0u);
}

// The write paths encode records straight into the ring's pages from payload objects; the bytes
// must be exactly those of the records built as vectors and encoded whole, including records that
// span pages and the empty key.
TEST_F(WalBufferTest, InPlaceAppendsWriteTheBytesOfEncodedRecords) {
  DbHeader h;
  Pager pager = create_file(16 * 4096, &h);
  WalBuffer built = *WalBuffer::create(h);
  WalBuffer in_place = *WalBuffer::create(h);
  in_place.assume_zeroed_area();  // a new file: the same bytes whether read or made up
  const std::vector<std::string> keys = {"", "a", "node-key", std::string(15, 'k'), std::string(100, 'x'),
                                         std::string(5000, 'y'), "\xc3\xa9t\xc3\xa9"};
  const std::vector<PropValue> values = {PropValue::null(),           PropValue::boolean(true),
                                         PropValue::integer(-7),      PropValue::floating(2.5),
                                         PropValue::string(""),       PropValue::string(std::string(4500, 's')),
                                         PropValue::vector({}),       PropValue::vector({1.5f, -2.0f, 3.25f})};
  Buf expected;
  NodeId node = 1;
  auto both = [&](const WalRecord& r, const WalPayload& p) {
    const uint64_t a = *built.append(r, pager);
    const uint64_t b = *in_place.append(r.type(), r.txid, p, pager);
    EXPECT_EQ(a, b);
    const Buf e = r.encode();
    expected.insert(expected.end(), e.begin(), e.end());
  };
  for (const std::string& key : keys) {
    const std::optional<std::string> k = key.empty() ? std::nullopt : std::optional<std::string>(key);
    both(WalRecord(T::CreateNode, 9, build_create_node_payload(node, k)), CreateNodeFields(node, key));
    for (uint32_t i = 0; i < values.size(); ++i) {
      both(WalRecord(T::SetNodeProp, 9, build_set_node_prop_payload(node, i, values[i])),
           SetNodePropFields(node, i, values[i]));
    }
    ++node;
  }
  ASSERT_EQ(built.head(), expected.size());
  EXPECT_GT(built.head(), 4096u * 6);  // several pages, crossed by records of every size
  EXPECT_EQ(*built.read_bytes(built.wal_offset(), expected.size(), pager), expected);
  EXPECT_EQ(*in_place.read_bytes(in_place.wal_offset(), expected.size(), pager), expected);
}

TEST_F(WalBufferTest, PayloadObjectsWriteTheHandBuiltBytes) {
  const PropValue ab = PropValue::string("ab");
  const SetNodePropFields prop(0x0102030405060708ull, 0x0A0B0C0D, ab);
  Buf out(prop.size());
  prop.write_to(out.data());
  EXPECT_EQ(out, Buf({8, 7, 6, 5, 4, 3, 2, 1, 0x0D, 0x0C, 0x0B, 0x0A, 4, 2, 0, 0, 0, 0x61, 0x62}));
  const CreateNodeFields create(5, "ab");
  out.assign(create.size(), 0xEE);
  create.write_to(out.data());
  EXPECT_EQ(out, Buf({5, 0, 0, 0, 0, 0, 0, 0, 2, 0, 0, 0, 0x61, 0x62}));
  // The whole record: length 38, type 10, txid 3, P 14, payload, CRC, two fill bytes; the fill
  // and reserved bytes are written even over a dirty buffer.
  Buf rec(40, 0xEE);
  encode_wal_record(10, 3, create, rec.data());
  EXPECT_EQ(Buf(rec.begin(), rec.begin() + 20), Buf({38, 0, 0, 0, 10, 0, 0, 0, 3, 0, 0, 0, 0, 0, 0, 0, 14, 0, 0, 0}));
  EXPECT_EQ(Buf(rec.begin() + 38, rec.end()), Buf({0, 0}));
  EXPECT_EQ(load_u32_le(rec.data() + 34), crc32(Bytes(rec.data() + 4, 30)));
  EXPECT_EQ(rec, WalRecord(T::CreateNode, 3, build_create_node_payload(5, std::string("ab"))).encode());
}

// A new file's area is made up as zeros only until the ring has written there: after a reset the
// pages written before hold records that the next appends must keep around them.
TEST_F(WalBufferTest, ZeroedAreaAssumptionEndsWhereTheRingWrote) {
  DbHeader h;
  Pager pager = create_file(8 * 4096, &h);
  WalBuffer ring = *WalBuffer::create(h);
  ring.assume_zeroed_area();
  ASSERT_TRUE(ring.append(sized(1, 6000, 0x5A), pager));  // pages 1 and 2
  ASSERT_TRUE(ring.flush(pager));
  const Buf written = *ring.read_bytes(ring.wal_offset(), 6000, pager);
  ring.reset();
  ASSERT_TRUE(ring.append(sized(2, 24), pager));
  ASSERT_TRUE(ring.append(sized(3, 4096), pager));  // into page 2 again
  Buf after = *ring.read_bytes(ring.wal_offset(), 6000, pager);
  EXPECT_TRUE(std::equal(after.begin() + 24 + 4096, after.end(), written.begin() + 24 + 4096));
  ASSERT_TRUE(ring.flush(pager));
  EXPECT_EQ(*ring.read_bytes(ring.wal_offset(), 6000, pager), after);
}

}  // namespace
}  // namespace tovik
