// Vacuum: WAL shrinking, snapshot moves (overlapping ones included), the file length arithmetic,
// the region heads of the new geometry, sync mode off, what stays untouched, and the storage given
// back when the snapshot must stay past the lock-byte page.
#include <fcntl.h>
#include <sys/stat.h>

#include "checkpoint_fixture.h"

namespace tovik {
namespace {

using namespace tovik::testing;

constexpr uint64_t kPage = 4096;

TEST(VacuumTest, ShrinksAnEmptyWalAndMovesTheSnapshotDown) {
  struct Row {
    std::optional<uint64_t> min_wal_size;
    uint64_t wal_pages;
  };
  // Default 16 pages; 100000 bytes -> 25 pages; 0 keeps one page so writes remain possible.
  for (Row r : {Row{std::nullopt, 16}, Row{100000, 25}, Row{0, 1}}) {
    TempDir dir;
    std::string expected;
    uint64_t snap_pages = 0;
    {
      auto db = open_ok(dir.file());
      populate(*db, 20);
      ok(db->checkpoint());
      expected = full_dump(*db);
      snap_pages = db->header().snapshot_page_count;
      const uint64_t counter = db->header().change_counter;
      ok(db->vacuum(true, r.min_wal_size));
      const DbHeader h = read_header(dir.file());
      EXPECT_EQ(h, db->header());
      EXPECT_EQ(h.wal_page_count, r.wal_pages);
      EXPECT_EQ(h.snapshot_start_page, 1 + r.wal_pages);
      EXPECT_EQ(h.snapshot_page_count, snap_pages);
      EXPECT_EQ(h.total_pages, 1 + r.wal_pages + snap_pages);
      EXPECT_EQ(file_size_of(dir.file()), (1 + r.wal_pages + snap_pages) * kPage);
      EXPECT_EQ(h.change_counter, counter + 1);
      // The regions of the new geometry, both empty.
      EXPECT_EQ(h.wal_head, 0u);
      EXPECT_EQ(h.wal_primary_head, 0u);
      EXPECT_EQ(h.wal_secondary_head, r.wal_pages * kPage * 3 / 4);
      EXPECT_EQ(full_dump(*db), expected);
      // Still writable, and the next checkpoints (both kinds) work in the small area.
      ok(db->begin(TxMode::ReadWrite));
      ok(db->current_tx().create_node("after"));
      ok(db->commit(db->current_tx()));
      ok(db->background_checkpoint());
      ok(db->checkpoint());
      ok(db->close());
    }
    auto db = open_ok(dir.file());
    EXPECT_EQ(db->list_nodes().size(), 21u);
    EXPECT_EQ(db->get_node_by_key("after"), std::optional<NodeId>(21));
  }
}

TEST(VacuumTest, ARolledBackTransactionLeavesTheWalEmpty) {
  TempDir dir;
  {
    auto db = open_ok(dir.file());
    populate(*db, 5);
    ok(db->checkpoint());
    ok(db->begin(TxMode::ReadWrite));
    ok(db->current_tx().create_node("gone"));
    ok(db->rollback(db->current_tx()));
    ok(db->vacuum(true, std::nullopt));
    EXPECT_EQ(db->header().wal_page_count, 16u);
    ok(db->begin(TxMode::ReadWrite));
    ok(db->current_tx().create_node("kept"));
    ok(db->commit(db->current_tx()));
  }
  auto db = open_ok(dir.file());
  EXPECT_EQ(db->list_nodes().size(), 6u);
  EXPECT_FALSE(db->get_node_by_key("gone"));
  EXPECT_TRUE(db->get_node_by_key("kept"));
}

TEST(VacuumTest, AnOverlappingMoveGoesThroughTwoNamedCopies) {
  TempDir dir;
  auto db = open_ok(dir.file());
  populate(*db, 150);
  ok(db->checkpoint());
  const std::string expected = full_dump(*db);
  const DbHeader before = db->header();
  ASSERT_EQ(before.snapshot_start_page, 257u);
  ASSERT_GT(before.snapshot_page_count, 4u);
  // A WAL of 253 pages puts the snapshot at 254: overlapping its current pages.
  ok(db->vacuum(true, 253 * kPage));
  const DbHeader h = read_header(dir.file());
  EXPECT_EQ(h.wal_page_count, 253u);
  EXPECT_EQ(h.snapshot_start_page, 254u);
  EXPECT_EQ(h.change_counter, before.change_counter + 2);  // the intermediate copy was named first
  EXPECT_EQ(file_size_of(dir.file()), (254 + before.snapshot_page_count) * kPage);
  EXPECT_EQ(full_dump(*db), expected);
  db.reset();
  db = open_ok(dir.file());
  EXPECT_EQ(full_dump(*db), expected);
}

TEST(VacuumTest, RecordsInTheWalKeepItsSizeWhileTheSnapshotStillMoves) {
  TempDir dir;
  auto db = open_ok(dir.file());
  populate(*db, 30);
  ok(db->checkpoint());
  ok(db->checkpoint());  // the second lands after the first
  ASSERT_NE(db->header().snapshot_start_page, 257u);
  ok(db->begin(TxMode::ReadWrite));
  ok(db->current_tx().create_node("pending"));
  ok(db->commit(db->current_tx()));
  const std::string expected = full_dump(*db);
  ok(db->vacuum(true, std::nullopt));
  const DbHeader h = db->header();
  EXPECT_EQ(h.wal_page_count, 256u);
  EXPECT_EQ(h.snapshot_start_page, 257u);
  EXPECT_GT(h.wal_head, 0u);
  EXPECT_EQ(file_size_of(dir.file()), (257 + h.snapshot_page_count) * kPage);
  EXPECT_EQ(full_dump(*db), expected);
  db.reset();
  db = open_ok(dir.file());  // the record is replayed from the kept WAL
  EXPECT_EQ(full_dump(*db), expected);
}

TEST(VacuumTest, TruncatesAfterAShorterSnapshotWithoutMovingIt) {
  TempDir dir;
  auto db = open_ok(dir.file());
  populate(*db, 60);
  ok(db->checkpoint());
  ok(db->checkpoint());  // the live copy now sits after the first one's pages
  ok(db->begin(TxMode::ReadWrite));
  for (NodeId id = 1; id <= 55; ++id) ok(db->current_tx().delete_node(id));
  ok(db->commit(db->current_tx()));
  ok(db->checkpoint());  // short: fits before the live one, which stays in the file
  const DbHeader h0 = db->header();
  ASSERT_EQ(h0.snapshot_start_page, 257u);
  ASSERT_GT(file_size_of(dir.file()), h0.total_pages * kPage);
  const std::string expected = full_dump(*db);
  ok(db->vacuum(false, std::nullopt));
  EXPECT_EQ(db->header().snapshot_start_page, 257u);
  EXPECT_EQ(db->header().wal_page_count, 256u);
  EXPECT_EQ(file_size_of(dir.file()), h0.total_pages * kPage);
  EXPECT_EQ(full_dump(*db), expected);
  // A second vacuum finds everything in place: header rewritten, length unchanged.
  const uint64_t counter = db->header().change_counter;
  ok(db->vacuum(false, std::nullopt));
  EXPECT_EQ(db->header().change_counter, counter + 1);
  EXPECT_EQ(file_size_of(dir.file()), h0.total_pages * kPage);
}

TEST(VacuumTest, NothingToDoLeavesTheFileUntouched) {
  TempDir dir;
  auto db = open_ok(dir.file());
  populate(*db, 3);  // records in the WAL, no snapshot
  const auto before = read_file(dir.file());
  ok(db->vacuum(false, std::nullopt));
  ok(db->vacuum(true, std::nullopt));  // not empty: no shrink, no snapshot
  EXPECT_EQ(read_file(dir.file()), before);
  // An empty WAL already at or below the target, without a snapshot: nothing either.
  TempDir dir2;
  SingleFileOpenOptions small = options();
  small.wal_size = 8 * kPage;
  auto db2 = open_ok(dir2.file(), small);
  const auto before2 = read_file(dir2.file());
  ok(db2->vacuum(true, std::nullopt));
  EXPECT_EQ(read_file(dir2.file()), before2);
}

TEST(VacuumTest, SyncModeOffCommitsReachTheFileBeforeTheHeaderNamesThem) {
  TempDir dir;
  std::string expected;
  {
    auto db = open_ok(dir.file());
    populate(*db, 10);
    ok(db->checkpoint());
    ok(db->close());
  }
  const int status = run_in_child([&] {
    auto db = open_ok(dir.file(), options(SyncMode::Off));
    ok(db->begin(TxMode::ReadWrite));
    ok(db->current_tx().create_node("off"));
    ok(db->commit(db->current_tx()));  // in memory only
    ok(db->checkpoint());
    ok(db->begin(TxMode::ReadWrite));
    ok(db->current_tx().set_node_prop(1, 3, PropValue::integer(77)));
    ok(db->commit(db->current_tx()));
    ok(db->vacuum(false, std::nullopt));
    ::_exit(0);  // no close
  });
  ASSERT_EQ(status, 0);
  auto db = open_ok(dir.file());
  EXPECT_EQ(db->get_node_by_key("off"), std::optional<NodeId>(11));
  EXPECT_EQ(db->get_node_prop(1, 3), PropValue::integer(77));
}

// Bytes of storage the file system holds for `path`.
uint64_t allocated_bytes(const std::string& path) {
  struct stat st;
  EXPECT_EQ(::stat(path.c_str(), &st), 0);
  return static_cast<uint64_t>(st.st_blocks) * 512;
}

// A snapshot that cannot start right after the WAL area (it would cover the lock-byte page at
// 1 GiB) stays past that page; what lies before it (here an earlier snapshot) is named by no header
// and must not keep its storage. Should the release fail, the vacuum still succeeds and the file is
// as correct, only larger. The WAL area reaches close to 1 GiB, which costs no storage: its unused
// pages were never written.
TEST(VacuumTest, PagesLeftBeforeASnapshotPastTheLockPageAreReleased) {
  int64_t vacuum_writes = 0;  // write-like calls of the vacuum, the release last
  for (bool fail_release : {false, true}) {
    SCOPED_TRACE(fail_release);
    TempDir dir;
    {
      auto probe = open_file(dir.file() + ".probe", O_RDWR | O_CREAT);
      ASSERT_TRUE(probe.ok());
      ASSERT_TRUE(set_file_length(probe->get(), kPage).ok());
      if (!*punch_hole(probe->get(), 0, kPage)) GTEST_SKIP() << "the file system punches no holes";
    }
    const uint64_t lock_low = LOCK_BYTE_RANGE.begin / kPage, lock_high = lock_low + 1;
    const uint64_t wal_end = lock_low - 1024;  // 4 MiB of room below the lock-byte page
    SingleFileOpenOptions o = options();
    o.wal_size = (wal_end - 1) * kPage;
    auto db = open_ok(dir.file(), o);
    ASSERT_TRUE(db);
    const PropKeyId text = *db->get_or_create_propkey("text");
    auto add_nodes = [&](int first, int count) {
      ok(db->begin(TxMode::ReadWrite));
      for (int i = first; i < first + count; ++i) {
        auto id = db->current_tx().create_node("k" + std::to_string(i));
        ok(id);
        std::string value(1000, ' ');  // different on every node, so nothing is shared
        uint32_t x = static_cast<uint32_t>(i) * 2654435761u + 1;
        for (char& c : value) c = char('a' + (x = x * 1103515245u + 12345u) % 26);
        ok(db->current_tx().set_node_prop(*id, text, PropValue::string(std::move(value))));
      }
      ok(db->commit(db->current_tx()));
    };
    add_nodes(0, 1000);
    ok(db->checkpoint());  // about 1 MiB, right after the WAL area
    const DbHeader first = db->header();
    ASSERT_EQ(first.snapshot_start_page, wal_end);
    add_nodes(1000, 4000);
    ok(db->checkpoint());  // about 5 MiB: after the live one it would cover the lock page
    ASSERT_EQ(db->header().snapshot_start_page, lock_high);
    const std::string expected = full_dump(*db);
    const uint64_t before = allocated_bytes(dir.file());

    constexpr int64_t kNever = int64_t{1} << 40;
    FaultInjection::fail_write_countdown = fail_release ? vacuum_writes : kNever;
    ok(db->vacuum(false, std::nullopt));
    if (!fail_release) vacuum_writes = kNever - FaultInjection::fail_write_countdown.load();
    FaultInjection::reset();
    EXPECT_EQ(db->header().snapshot_start_page, lock_high);
    if (fail_release) {
      EXPECT_GT(allocated_bytes(dir.file()), before - first.snapshot_page_count * kPage);
    } else {
      EXPECT_LE(allocated_bytes(dir.file()), before - first.snapshot_page_count * kPage);
    }
    EXPECT_EQ(full_dump(*db), expected);
    ok(db->close());
    db.reset();
    db = open_ok(dir.file(), o);
    EXPECT_EQ(full_dump(*db), expected);
  }
}

}  // namespace
}  // namespace tovik
