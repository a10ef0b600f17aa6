// Checkpoints of the single file: the header they write, where the snapshot goes, the background
// variant's header bytes, automatic checkpoints, optimize with compression, and the refusals. What
// survives a fold on every layout is in engine_fold_test.cpp.
#include "checkpoint_fixture.h"
#include <chrono>
#include <cmath>
#include <map>
#include <thread>

#include "engine/common/fold.h"
#include "engine/single_file/checkpoint.h"
#include "snapshot_test_util.h"
#include "storage/snapshot/format.h"

namespace tovik {
namespace {

using namespace tovik::testing;

constexpr uint64_t kSecondaryStart = 786432;  // floor(0.75 * 1 MiB)

TEST(CheckpointTest, HeaderFieldsAfterAFirstCheckpoint) {
  TempDir dir;
  auto db = open_ok(dir.file());
  populate(*db, 10);
  const DbHeader before = db->header();
  ok(db->checkpoint());
  const DbHeader h = read_header(dir.file());
  EXPECT_EQ(h, db->header());
  EXPECT_EQ(h.change_counter, before.change_counter + 1);
  EXPECT_EQ(h.snapshot_gen, 1u);
  EXPECT_EQ(h.snapshot_start_page, 257u);  // right after the WAL area
  EXPECT_GT(h.snapshot_page_count, 0u);
  EXPECT_EQ(h.total_pages, 257u + h.snapshot_page_count);
  EXPECT_EQ(file_size_of(dir.file()), h.total_pages * 4096);
  EXPECT_EQ(h.wal_head, 0u);
  EXPECT_EQ(h.wal_tail, 0u);
  EXPECT_EQ(h.wal_primary_head, 0u);
  EXPECT_EQ(h.wal_secondary_head, kSecondaryStart);
  EXPECT_EQ(h.active_wal_region, 0);
  EXPECT_EQ(h.checkpoint_in_progress, 0);
  EXPECT_EQ(h.max_node_id, 10u);
  EXPECT_EQ(h.next_tx_id, before.next_tx_id);
  EXPECT_EQ(h.wal_start_page, before.wal_start_page);
  EXPECT_EQ(h.wal_page_count, before.wal_page_count);
  EXPECT_EQ(h.last_commit_ms, before.last_commit_ms);
  EXPECT_EQ(db->stats().snapshot_nodes, 10u);
  EXPECT_EQ(db->stats().delta_nodes_created, 0u);
  EXPECT_EQ(db->wal_used_bytes(), 0u);
  // The retired ring left nothing behind.
  EXPECT_TRUE(wal_area_is_zero(dir.file()));
}

TEST(CheckpointTest, EmptyDeltaStillWritesANewGeneration) {
  TempDir dir;
  auto db = open_ok(dir.file());
  ok(db->checkpoint());
  EXPECT_EQ(db->header().snapshot_gen, 1u);
  EXPECT_EQ(db->list_nodes().size(), 0u);
  ok(db->checkpoint());
  EXPECT_EQ(db->header().snapshot_gen, 2u);
}

TEST(CheckpointTest, TheLiveSnapshotIsNeverOverwrittenAndTheFileStaysBounded) {
  TempDir dir;
  auto db = open_ok(dir.file());
  populate(*db, 40);
  ok(db->checkpoint());
  const DbHeader first = db->header();
  ASSERT_EQ(first.snapshot_start_page, 257u);
  // The next one cannot fit before the live one: it goes right after it.
  ok(db->checkpoint());
  const DbHeader second = db->header();
  EXPECT_EQ(second.snapshot_start_page, 257u + first.snapshot_page_count);
  // A snapshot no longer than the first fits before the live one again.
  ok(db->checkpoint());
  const DbHeader third = db->header();
  EXPECT_EQ(third.snapshot_start_page, 257u);
  EXPECT_EQ(third.total_pages, 257u + third.snapshot_page_count);
  const uint64_t len = file_size_of(dir.file());
  for (int i = 0; i < 6; ++i) ok(db->checkpoint());
  EXPECT_EQ(file_size_of(dir.file()), len);  // alternating, not growing
  EXPECT_EQ(db->list_nodes().size(), 40u);
}

TEST(CheckpointTest, PlacementRule) {
  struct Row {
    SnapshotPlacement p;
    uint64_t expected;
  };
  const uint64_t lo = 262144, hi = 262145;  // 4096-byte pages: the page at 1 GiB
  const Row rows[] = {
      {{257, 0, 0, 10, lo, hi}, 257},                  // no live snapshot
      {{257, 257, 10, 10, lo, hi}, 267},               // after the live one
      {{257, 267, 10, 10, lo, hi}, 257},               // fits before the live one
      {{257, 267, 10, 11, lo, hi}, 277},               // one page too many
      {{257, 267, lo - 300, 400, lo, hi}, hi},         // after the live one would cover the lock page
      {{257, 0, 0, lo, lo, hi}, hi},                   // first snapshot too large for below 1 GiB
      {{257, hi, 100, 50, lo, hi}, 257},               // live one above 1 GiB, new one fits below
  };
  for (const Row& r : rows) {
    auto got = place_snapshot(r.p);
    ASSERT_TRUE(got.ok());
    EXPECT_EQ(*got, r.expected) << r.p.live_start << " " << r.p.live_pages << " " << r.p.new_pages;
  }
  auto refused = place_snapshot({257, 300, 10, (uint64_t{1} << 32) - 100, lo, hi});
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().message(),
            "Internal error: Cannot place a snapshot of 4294967196 pages after page 262145: page numbers are 32-bit");
}

TEST(CheckpointTest, WriteSnapshotPagesZeroFillsTheLastPage) {
  TempDir dir;
  auto pager = Pager::open(dir.file(), 4096, true);
  ASSERT_TRUE(pager.ok());
  std::vector<uint8_t> bytes(10000, 0xAB);
  ok(write_snapshot_pages(*pager, 3, bytes, 4096));
  const auto file = read_file(dir.file());
  ASSERT_EQ(file.size(), 6u * 4096);
  EXPECT_EQ(file[3 * 4096 + 9999], 0xAB);
  EXPECT_TRUE(std::all_of(file.begin() + 3 * 4096 + 10000, file.end(), [](uint8_t b) { return b == 0; }));
  EXPECT_EQ(std::count(file.begin(), file.end(), 0xAB), 10000);
}

// Writes `count` nodes with a text of about 1 KiB each, and an edge with a vector and a text
// between consecutive ones, in one transaction (500 of them fit in the WAL area): a few of these
// make a snapshot of several MiB.
void add_wordy_nodes(SingleFileDb& db, int count, char fill) {
  const PropKeyId text = *db.get_or_create_propkey("text");
  const PropKeyId weight = *db.get_or_create_propkey("weight");
  const ETypeId next = *db.get_or_create_etype("NEXT");
  ok(db.begin(TxMode::ReadWrite));
  NodeId last = 0;
  for (int i = 0; i < count; ++i) {
    auto id = db.current_tx().create_node(std::string(1, fill) + std::to_string(i));
    ASSERT_TRUE(id.ok());
    ok(db.current_tx().set_node_prop(*id, text, PropValue::string(std::to_string(i) + std::string(900 + i % 211, fill))));
    if (last != 0) {
      ok(db.current_tx().add_edge(last, next, *id));
      ok(db.current_tx().set_edge_prop(last, next, *id, weight, PropValue::vector({float(i), 0.5f, -1.0f})));
      ok(db.current_tx().set_edge_prop(last, next, *id, text, PropValue::string(std::string(i % 50, fill))));
    }
    last = *id;
  }
  ok(db.commit(db.current_tx()));
}

// A checkpoint writes its snapshot into the pages section by section as the writer makes them:
// the pages hold exactly the image the writer makes in memory of the same graph, followed by zeros
// to the end of the last page, also where they held an older snapshot before.
TEST(CheckpointTest, TheStreamedSnapshotIsTheImageInMemory) {
  TempDir dir;
  auto db = open_ok(dir.file());
  bool over_older_pages = false;
  // Four rounds that grow the graph, then two that change nothing: those snapshots are no larger
  // than the live one and go back to the pages right after the WAL area, over older snapshots.
  for (int round = 0; round < 6; ++round) {
    SCOPED_TRACE(round);
    if (round < 4) add_wordy_nodes(*db, 500, static_cast<char>('a' + round));
    const DbHeader before = db->header();
    auto input = to_build_input(db->collect_checkpoint_data(), std::nullopt, before.snapshot_gen + 1);
    ASSERT_TRUE(input.ok());
    auto image = build_snapshot_to_memory(std::move(*input));
    ASSERT_TRUE(image.ok());
    ok(db->checkpoint());
    const DbHeader h = db->header();
    over_older_pages |= h.snapshot_start_page < before.snapshot_start_page;
    const std::vector<uint8_t> file = read_file(dir.file());
    ASSERT_EQ(h.snapshot_page_count, (image->size() + 4095) / 4096);
    ASSERT_GE(file.size(), (h.snapshot_start_page + h.snapshot_page_count) * 4096);
    const auto first = file.begin() + static_cast<std::ptrdiff_t>(h.snapshot_start_page * 4096);
    const auto end = first + static_cast<std::ptrdiff_t>(h.snapshot_page_count * 4096);
    // The moment of writing is the one field two builds of a graph do not share.
    std::copy(first + kHeaderCreatedNs, first + kHeaderCreatedNs + 8, image->begin() + kHeaderCreatedNs);
    testing::reseal(*image);
    EXPECT_TRUE(std::equal(image->begin(), image->end(), first)) << image->size();
    EXPECT_TRUE(std::all_of(first + static_cast<std::ptrdiff_t>(image->size()), end, [](uint8_t b) { return b == 0; }));
    if (round == 3) {
      EXPECT_GT(image->size(), 2u << 20);  // several runs of pages
    }
  }
  EXPECT_TRUE(over_older_pages);
}

// A write failing at any point of a checkpoint fails it, and the graph reads the same before and
// after a reopen: while the snapshot's pages are written, the header still names the live one.
TEST(CheckpointTest, AFailedWriteAtAnyPointKeepsEveryRead) {
  TempDir dir;
  {
    auto db = open_ok(dir.file());
    add_wordy_nodes(*db, 500, 'a');
    ok(db->checkpoint());
    add_wordy_nodes(*db, 500, 'b');
    ok(db->checkpoint());
    add_wordy_nodes(*db, 500, 'c');
    ok(db->close());
  }
  const std::vector<uint8_t> saved = read_file(dir.file());
  const DbHeader live = read_header(dir.file());
  std::string expected;
  {
    auto db = open_ok(dir.file());
    expected = full_dump(*db);
    ok(db->close());
  }
  int failed_before_the_header = 0;
  for (int k = 1;; ++k) {
    SCOPED_TRACE(k);
    ASSERT_LT(k, 100);
    write_file(dir.file(), saved);
    auto db = open_ok(dir.file());
    ASSERT_TRUE(db);
    FaultInjection::fail_write_countdown = k;
    const Status s = db->checkpoint();
    const bool fired = FaultInjection::fail_write_countdown.load() == 0;
    FaultInjection::reset();
    if (!fired) {
      ok(s);
      break;
    }
    EXPECT_EQ(err_text(s), "IO error: Input/output error (os error 5)");
    if (read_header(dir.file()).snapshot_gen == live.snapshot_gen) ++failed_before_the_header;
    EXPECT_EQ(full_dump(*db), expected);
    (void)db->close();
    db.reset();
    db = open_ok(dir.file());
    ASSERT_TRUE(db);
    EXPECT_EQ(full_dump(*db), expected);
  }
  EXPECT_GE(failed_before_the_header, 3);  // the snapshot's runs of pages, its first page last
}

TEST(CheckpointTest, OldRingGenerationIsNeverReplayed) {
  TempDir dir;
  {
    auto db = open_ok(dir.file());
    populate(*db, 30);  // a long first generation
    ok(db->checkpoint());
    ok(db->begin(TxMode::ReadWrite));
    ok(db->current_tx().set_node_prop(1, *db->get_propkey_id("score"), PropValue::integer(-1)));
    ok(db->commit(db->current_tx()));
    ok(db->close());
  }
  // A header that reached the disk ahead of the WAL pages it names (sync mode normal, power loss)
  // must not expose the earlier generation's records behind the new ones: they were zeroed.
  DbHeader h = read_header(dir.file());
  const uint64_t real_head = h.wal_head;
  h.wal_head = h.wal_primary_head = 200000;
  write_header(dir.file(), h);
  EXPECT_TRUE(wal_area_is_zero(dir.file(), real_head));
  auto db = open_ok(dir.file());
  EXPECT_EQ(db->list_nodes().size(), 30u);
  EXPECT_EQ(db->get_node_prop(1, *db->get_propkey_id("score")), PropValue::integer(-1));
}

TEST(CheckpointTest, AStoppedRetirementIsFinishedAtTheNextReadWriteOpen) {
  TempDir dir;
  std::vector<uint8_t> old_wal;
  {
    auto db = open_ok(dir.file());
    populate(*db, 20);
    ok(db->close());
    const auto bytes = read_file(dir.file());
    old_wal.assign(bytes.begin() + 4096, bytes.begin() + 4096 + 256 * 4096);
  }
  {
    auto db = open_ok(dir.file());
    ok(db->checkpoint());
  }
  // As if the process had stopped right after the header switch: the old records are back.
  auto bytes = read_file(dir.file());
  std::copy(old_wal.begin(), old_wal.end(), bytes.begin() + 4096);
  write_file(dir.file(), bytes);
  {
    SingleFileOpenOptions ro = options();
    ro.read_only = true;
    auto db = open_ok(dir.file(), ro);
    EXPECT_EQ(db->list_nodes().size(), 20u);
  }
  EXPECT_FALSE(wal_area_is_zero(dir.file()));  // a read-only open writes nothing
  {
    auto db = open_ok(dir.file());
    EXPECT_EQ(db->list_nodes().size(), 20u);
  }
  EXPECT_TRUE(wal_area_is_zero(dir.file()));
}

TEST(CheckpointTest, NamesAfterAnIdGapKeepTheirIds) {
  // A define that cannot be logged (WAL full) must not leave a gap in the dictionary's ids: the
  // snapshot records names for ids 1 up to the number of names, so a gap would cost the last name
  // its id at the next checkpoint.
  TempDir dir;
  SingleFileOpenOptions o = options(SyncMode::Normal);
  o.wal_size = 8 * 4096;
  {
    auto db = open_ok(dir.file(), o);
    ok(db->begin(TxMode::ReadWrite));
    ok(db->current_tx().define_label("a"));
    ok(db->commit(db->current_tx()));
    ok(db->begin(TxMode::ReadWrite));
    while (db->current_tx().create_node(std::nullopt).ok()) {
    }
    EXPECT_EQ(err_text(db->current_tx().define_label("lost")), "WAL buffer full: checkpoint required before continuing writes");
    ok(db->rollback(db->current_tx()));
    ok(db->checkpoint());
    ok(db->begin(TxMode::ReadWrite));
    auto c = db->current_tx().define_label("c");
    ok(c);
    EXPECT_EQ(*c, 2u);
    auto n = db->current_tx().create_node(std::nullopt);
    ok(n);
    ok(db->current_tx().add_node_label(*n, *c));
    ok(db->commit(db->current_tx()));
    ok(db->checkpoint());
    ok(db->close());
  }
  auto db = open_ok(dir.file(), o);
  EXPECT_EQ(db->get_label_name(2), std::optional<std::string>("c"));
  EXPECT_EQ(db->get_label_id("c"), std::optional<LabelId>(2));
  EXPECT_EQ(db->get_node_labels(db->list_nodes().back()), std::vector<LabelId>{2});
  EXPECT_EQ(*db->get_or_create_label("d"), 3u);
}

TEST(CheckpointTest, ACheckpointOnAnotherThreadNeverSplitsACommit) {
  // A commit takes its transaction out of the slot before it logs COMMIT and applies its vectors;
  // a checkpoint that collected or cleared the delta in between dropped those vectors together
  // with the ring that logged them.
  TempDir dir;
  auto db = open_ok(dir.file(), options(SyncMode::Full));
  const PropKeyId key = *db->get_or_create_propkey("embedding");
  std::atomic<bool> stop{false};
  std::thread checkpoints([&] {
    for (int i = 0; !stop; ++i) (void)(i % 2 ? db->background_checkpoint() : db->checkpoint());
  });
  std::vector<NodeId> ids;
  for (int i = 0; i < 300; ++i) {
    ok(db->begin(TxMode::ReadWrite));
    auto id = db->current_tx().create_node(std::nullopt);
    ok(id);
    ok(db->current_tx().set_node_vector(*id, key, {1.0f, 2.0f, float(i)}));
    ok(db->commit(db->current_tx()));
    ids.push_back(*id);
  }
  stop = true;
  checkpoints.join();
  ok(db->close());
  db.reset();
  db = open_ok(dir.file());
  size_t missing = 0;
  for (NodeId id : ids) missing += !db->get_node_vector(id, key);
  EXPECT_EQ(missing, 0u);
}

TEST(CheckpointTest, ANameCreatedWhileACheckpointRunsIsLoggedByTheNextCommit) {
  // Names made by get-or-create wait for the next commit to be logged; a checkpoint on another
  // thread that forgot every unlogged name at its end also forgot those created after it began
  // collecting, which its snapshot does not hold.
  for (bool background : {false, true}) {
    TempDir dir;
    auto db = open_ok(dir.file());
    populate(*db, 50);
    std::atomic<bool> done{false};
    std::thread checkpoint([&] {
      ok(background ? db->background_checkpoint() : db->checkpoint());
      done = true;
    });
    // Paced and capped: all the names go into the next commit's WAL record, and a fast machine
    // making names flat out for the whole checkpoint overflows the WAL region with them.
    int made = 0;
    while (!done && made < 4000) {
      (void)db->get_or_create_label("L" + std::to_string(made++));
      std::this_thread::sleep_for(std::chrono::microseconds(20));
    }
    checkpoint.join();
    ok(db->begin(TxMode::ReadWrite));
    ok(db->commit(db->current_tx()));
    ok(db->close());
    db.reset();
    db = open_ok(dir.file());
    int missing = 0;
    for (int i = 0; i < made; ++i) missing += !db->get_label_id("L" + std::to_string(i));
    EXPECT_EQ(missing, 0) << "of " << made << (background ? " (background)" : "");
  }
}

TEST(CheckpointTest, Refusals) {
  TempDir dir;
  {
    auto db = open_ok(dir.file());
    populate(*db, 2);
    for (bool ro : {false, true}) {
      ok(db->begin(ro ? TxMode::ReadOnly : TxMode::ReadWrite));
      EXPECT_EQ(err_text(db->checkpoint()), "Transaction already in progress");
      EXPECT_EQ(err_text(db->background_checkpoint()), "Transaction already in progress");
      EXPECT_EQ(err_text(db->optimize(std::nullopt)), "Transaction already in progress");
      EXPECT_EQ(err_text(db->vacuum(true, std::nullopt)), "Transaction already in progress");
      ok(db->rollback(db->current_tx()));
    }
    ok(db->close());
  }
  SingleFileOpenOptions ro = options();
  ro.read_only = true;
  auto db = open_ok(dir.file(), ro);
  EXPECT_EQ(err_text(db->checkpoint()), "Database is read-only");
  EXPECT_EQ(err_text(db->background_checkpoint()), "Database is read-only");
  EXPECT_EQ(err_text(db->optimize(std::nullopt)), "Database is read-only");
  EXPECT_EQ(err_text(db->vacuum(true, std::nullopt)), "Database is read-only");
}

TEST(BackgroundCheckpointTest, HeaderBytesAndState) {
  TempDir dir;
  auto db = open_ok(dir.file());
  populate(*db, 10);
  const std::string expected = full_dump(*db);
  const uint64_t counter = db->header().change_counter;
  EXPECT_FALSE(db->is_checkpoint_running());
  ok(db->background_checkpoint());
  EXPECT_FALSE(db->is_checkpoint_running());
  const auto bytes = read_file(dir.file());
  EXPECT_EQ(bytes[160], 0);
  EXPECT_EQ(bytes[161], 0);
  const DbHeader h = read_header(dir.file());
  EXPECT_EQ(h.change_counter, counter + 2);  // the switch and the completion
  EXPECT_EQ(h.snapshot_gen, 1u);
  EXPECT_EQ(h.snapshot_start_page, 257u);
  EXPECT_EQ(h.wal_head, 0u);
  EXPECT_EQ(h.wal_tail, 0u);
  EXPECT_EQ(h.wal_secondary_head, kSecondaryStart);
  EXPECT_EQ(full_dump(*db), expected);
  EXPECT_TRUE(wal_area_is_zero(dir.file()));
  // The next write appends at the start of the primary region.
  ok(db->begin(TxMode::ReadWrite));
  ok(db->current_tx().create_node(std::nullopt));
  ok(db->commit(db->current_tx()));
  EXPECT_EQ(db->header().active_wal_region, 0);
  EXPECT_GT(db->header().wal_primary_head, 0u);
  EXPECT_LT(db->header().wal_primary_head, 200u);
}

TEST(BackgroundCheckpointTest, AFailedBuildIsUndone) {
  TempDir dir;
  auto db = open_ok(dir.file());
  populate(*db, 10);
  const std::string expected = full_dump(*db);
  FaultInjection::fail_map_countdown = 1;  // the new snapshot cannot be mapped
  EXPECT_NE(err_text(db->background_checkpoint()), "<ok>");
  FaultInjection::reset();
  EXPECT_FALSE(db->is_checkpoint_running());
  const auto bytes = read_file(dir.file());
  EXPECT_EQ(bytes[160], 0);
  EXPECT_EQ(bytes[161], 0);
  EXPECT_EQ(db->header().active_wal_region, 0);
  EXPECT_EQ(full_dump(*db), expected);
  ok(db->begin(TxMode::ReadWrite));
  ok(db->current_tx().create_node(std::nullopt));
  ok(db->commit(db->current_tx()));
  ok(db->background_checkpoint());
  EXPECT_EQ(db->list_nodes().size(), 11u);
}

TEST(AutoCheckpointTest, ThresholdTriggersBlockingAndBackgroundCheckpoints) {
  for (bool background : {false, true}) {
    TempDir dir;
    SingleFileOpenOptions o = options(SyncMode::Normal);
    o.wal_size = 64 * 1024;
    o.auto_checkpoint = true;
    o.background_checkpoint = background;
    o.checkpoint_threshold = 0.5;
    auto db = open_ok(dir.file(), o);
    uint64_t gen = 0;
    int commits = 0;
    while (gen == 0 && commits < 1000) {
      ok(db->begin(TxMode::ReadWrite));
      for (int i = 0; i < 10; ++i) ok(db->current_tx().create_node("n" + std::to_string(commits * 10 + i)));
      ok(db->commit(db->current_tx()));
      ++commits;
      gen = db->header().snapshot_gen;
      if (gen == 0) {
        EXPECT_LT(double(db->wal_used_bytes()) / double(64 * 1024), 0.5);
      }
    }
    EXPECT_EQ(gen, 1u);
    EXPECT_EQ(db->wal_used_bytes(), 0u);
    EXPECT_EQ(db->list_nodes().size(), size_t(commits) * 10);
    // The default threshold 0.8 is never reached: the primary region is 75 % of the area.
    SingleFileOpenOptions d = options(SyncMode::Normal);
    d.wal_size = 16 * 1024;
    d.auto_checkpoint = true;
    TempDir dir2;
    auto db2 = open_ok(dir2.file(), d);
    std::string last_error;
    for (int c = 0; c < 200 && last_error.empty(); ++c) {
      ok(db2->begin(TxMode::ReadWrite));
      for (int i = 0; i < 10 && last_error.empty(); ++i) {
        auto r = db2->current_tx().create_node(std::nullopt);
        if (!r.ok()) last_error = r.error().message();
      }
      if (last_error.empty()) ok(db2->commit(db2->current_tx()));
      else ok(db2->rollback(db2->current_tx()));
    }
    EXPECT_EQ(last_error, "WAL buffer full: checkpoint required before continuing writes");
    EXPECT_EQ(db2->header().snapshot_gen, 0u);
  }
}

TEST(AutoCheckpointTest, AFailingAutomaticCheckpointWarnsAndTheCommitSucceeds) {
  TempDir dir;
  SingleFileOpenOptions o = options();
  o.auto_checkpoint = true;
  o.checkpoint_threshold = 0.0;
  o.background_checkpoint = false;
  auto db = open_ok(dir.file(), o);
  ok(db->begin(TxMode::ReadWrite));
  ok(db->current_tx().create_node(std::nullopt));
  FaultInjection::fail_map_countdown = 1;
  ::testing::internal::CaptureStderr();
  ok(db->commit(db->current_tx()));
  const std::string err = ::testing::internal::GetCapturedStderr();
  FaultInjection::reset();
  EXPECT_EQ(err.rfind("Warning: Auto-checkpoint failed: IO error: ", 0), 0u) << err;
  EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1);
  EXPECT_TRUE(db->node_exists(1));
}

TEST(ShouldCheckpointTest, RatioOverTheWholeWalArea) {
  TempDir dir;
  auto db = open_ok(dir.file());
  EXPECT_FALSE(db->should_checkpoint(0.5));
  EXPECT_TRUE(db->should_checkpoint(0.0));
  EXPECT_FALSE(db->should_checkpoint(std::nan("")));
  populate(*db, 5);
  const double ratio = double(db->wal_used_bytes()) / (256.0 * 4096);
  EXPECT_TRUE(db->should_checkpoint(ratio));
  EXPECT_FALSE(db->should_checkpoint(std::nextafter(ratio, 1.0)));
  EXPECT_FALSE(db->should_checkpoint(1.5));
  EXPECT_FALSE(db->stats().recommend_compact);
}

TEST(OptimizeTest, CompressedSnapshotsReadIdenticallyAndSurviveTheNextCheckpoint) {
  for (const char* type : {"zstd", "gzip", "DEFLATE", "none"}) {
    TempDir dir;
    std::string expected;
    {
      auto db = open_ok(dir.file());
      populate(*db, 30);
      ok(db->checkpoint());
      mutate(*db);
      expected = full_dump(*db);
      CompressionRequest req;
      req.enabled = true;
      req.compression_type = type;
      auto c = resolve_compression(req);
      ASSERT_TRUE(c.ok());
      const uint64_t gen = db->header().snapshot_gen;
      ok(db->optimize(*c));
      EXPECT_EQ(db->header().snapshot_gen, gen + 1);
      EXPECT_EQ(full_dump(*db), expected) << type;
      ok(db->checkpoint());  // reads the compressed snapshot back in full
      EXPECT_EQ(full_dump(*db), expected) << type;
      ok(db->optimize(*c));
      ok(db->close());
    }
    auto db = open_ok(dir.file());
    EXPECT_EQ(full_dump(*db), expected) << type;
  }
}

TEST(OptimizeTest, SectionsAreCompressedOnlyWhenEnabled) {
  for (bool enabled : {false, true}) {
    TempDir dir;
    auto db = open_ok(dir.file());
    populate(*db, 60);
    CompressionOptions c;
    c.enabled = enabled;
    c.compression_type = CompressionType::Zstd;
    ok(db->optimize(c));
    const DbHeader h = db->header();
    auto mapping = MappedFile::map_path(dir.file());
    ASSERT_TRUE(mapping.ok());
    auto snap = SnapshotData::parse_range(*mapping, h.snapshot_start_page * h.page_size, h.snapshot_page_count * h.page_size);
    ASSERT_TRUE(snap.ok());
    int compressed = 0;
    for (SectionId id = 0; id < (*snap)->section_count(); ++id) {
      auto e = (*snap)->section_entry(id);
      if (e && e->compression != 0) ++compressed;
    }
    if (enabled) {
      EXPECT_GT(compressed, 3);
    } else {
      EXPECT_EQ(compressed, 0);
    }
  }
}

TEST(OptimizeTest, ResolveCompression) {
  CompressionRequest none;
  auto d = resolve_compression(none);
  ASSERT_TRUE(d.ok());
  EXPECT_FALSE(d->enabled);
  EXPECT_EQ(d->compression_type, CompressionType::Zstd);
  EXPECT_EQ(d->min_size, 64u);
  EXPECT_EQ(d->level, 3);
  CompressionRequest full{true, std::string("Gzip"), 10, 9};
  auto g = resolve_compression(full);
  ASSERT_TRUE(g.ok());
  EXPECT_TRUE(g->enabled);
  EXPECT_EQ(g->compression_type, CompressionType::Gzip);
  EXPECT_EQ(g->min_size, 10u);
  EXPECT_EQ(g->level, 9);
  CompressionRequest bad;
  bad.compression_type = "Brotli";
  auto b = resolve_compression(bad);
  ASSERT_FALSE(b.ok());
  EXPECT_EQ(b.error(), "Unknown compression_type: Brotli");
}

TEST(CheckTest, MessagesAndCounts) {
  TempDir dir;
  auto db = open_ok(dir.file());
  auto r = db->check();
  EXPECT_TRUE(r.valid);
  EXPECT_EQ(r.warnings, std::vector<std::string>{"No nodes in database"});
  populate(*db, 6);
  ok(db->checkpoint());
  mutate(*db);
  r = db->check();
  EXPECT_TRUE(r.valid);
  EXPECT_TRUE(r.errors.empty());
  EXPECT_TRUE(r.warnings.empty());
}

TEST(CheckTest, AnEdgeIntoAMissingNodeIsReported) {
  TempDir dir;
  auto db = open_ok(dir.file());
  ok(db->begin(TxMode::ReadWrite));
  auto a = db->current_tx().create_node(std::nullopt);
  ok(a);
  ok(db->current_tx().add_edge(*a, 4, 99));  // adding an edge checks neither end
  ok(db->commit(db->current_tx()));
  auto r = db->check();
  EXPECT_FALSE(r.valid);
  EXPECT_EQ(r.errors, std::vector<std::string>{"Edge references non-existent destination node: 1 -[4]-> 99"});
  EXPECT_TRUE(r.warnings.empty());
  // A checkpoint has nowhere to put such an edge.
  ok(db->checkpoint());
  EXPECT_TRUE(db->check().valid);
}

TEST(CacheEngineTest, OpenWithCachesAndInvalidationsFromWrites) {
  TempDir dir;
  SingleFileOpenOptions o = options();
  o.cache = CacheConfig::with_limits(10, 10, 10, 10, std::nullopt);
  auto db = open_ok(dir.file(), o);
  EXPECT_TRUE(db->caches().is_enabled());
  populate(*db, 4);
  auto s = db->caches().stats();
  ASSERT_TRUE(s);
  EXPECT_EQ(s->property_cache_size + s->property_cache_hits + s->traversal_cache_misses + s->query_cache_size, 0u);
  db->caches().invalidate_node(12345);
  db->caches().invalidate_edge(1, 2, 3);
  db->caches().invalidate_key("");
  db->caches().clear();
  db->caches().reset_stats();
  EXPECT_TRUE(db->caches().is_enabled());

  SingleFileOpenOptions zero = options();
  zero.cache = CacheConfig::with_limits(10, 0, 10, 10, std::nullopt);
  EXPECT_EQ(open_error(dir.file("z.tovik"), zero), "Internal error: LRU cache max_size must be greater than 0");

  auto plain = open_ok(dir.file("plain.tovik"));
  EXPECT_FALSE(plain->caches().is_enabled());
  EXPECT_FALSE(plain->caches().stats());
  plain->caches().clear();
}

TEST(CacheEngineTest, EachWriteInvalidatesExactlyItsEntries) {
  // What a write drops: N = node 1's entries, E = edge (1, 7, 2)'s property entries and the
  // traversal lists of its ends for type 7 and any type.
  enum Drops { kNone, kNode, kEdge };
  struct Row {
    const char* name;
    Drops drops;
    std::function<void(SingleFileDb&)> write;
  };
  const PropKeyId key = 1;
  const std::vector<Row> rows = {
      {"create_node", kNone, [](SingleFileDb& db) { ok(db.current_tx().create_node("x")); }},
      {"define_label", kNone, [](SingleFileDb& db) { ok(db.current_tx().define_label("L")); }},
      {"set_node_vector", kNone, [&](SingleFileDb& db) { ok(db.current_tx().set_node_vector(1, key, {1.0f})); }},
      // The key reads the vector set above, so its property goes too; then it reads none.
      {"delete_node_vector", kNode, [&](SingleFileDb& db) { ok(db.current_tx().delete_node_vector(1, key)); }},
      {"delete_node_vector of none", kNone, [&](SingleFileDb& db) { ok(db.current_tx().delete_node_vector(1, key)); }},
      {"delete_node", kNode, [](SingleFileDb& db) { ok(db.current_tx().delete_node(1)); }},
      {"add_node_label", kNode, [](SingleFileDb& db) { ok(db.current_tx().add_node_label(1, 3)); }},
      {"remove_node_label", kNode, [](SingleFileDb& db) { ok(db.current_tx().remove_node_label(1, 3)); }},
      {"set_node_prop", kNode, [&](SingleFileDb& db) { ok(db.current_tx().set_node_prop(1, key, PropValue::integer(1))); }},
      {"delete_node_prop", kNode, [&](SingleFileDb& db) { ok(db.current_tx().delete_node_prop(1, key)); }},
      {"add_edge", kEdge, [](SingleFileDb& db) { ok(db.current_tx().add_edge(1, 7, 2)); }},
      {"delete_edge", kEdge, [](SingleFileDb& db) { ok(db.current_tx().delete_edge(1, 7, 2)); }},
      {"set_edge_prop", kEdge, [&](SingleFileDb& db) { ok(db.current_tx().set_edge_prop(1, 7, 2, key, PropValue::null())); }},
      {"delete_edge_prop", kEdge, [&](SingleFileDb& db) { ok(db.current_tx().delete_edge_prop(1, 7, 2, key)); }},
  };
  TempDir dir;
  SingleFileOpenOptions o = options();
  o.cache = CacheConfig::with_limits(100, 100, 100, 100, std::nullopt);
  auto db = open_ok(dir.file(), o);
  ok(db->begin(TxMode::ReadWrite));
  ok(db->current_tx().create_node(std::nullopt));
  ok(db->current_tx().create_node(std::nullopt));
  for (const Row& r : rows) {
    db->caches().with_cache([&](CacheManager& c) {
      c.clear_all();
      c.property().put_node_prop(1, key, PropValue::integer(1));
      c.property().put_node_prop(2, key, PropValue::integer(2));
      c.property().put_edge_prop(1, 7, 2, key, PropValue::integer(3));
      c.traversal().put(1, CacheDirection::Outgoing, 7, {2});
      c.traversal().put(1, CacheDirection::Outgoing, std::nullopt, {2});
      c.traversal().put(2, CacheDirection::Incoming, 7, {1});
      c.traversal().put(2, CacheDirection::Outgoing, 9, {});
      c.key().put("k", 1);
    });
    r.write(*db);
    size_t node_props = 0, edge_props = 0, lists = 0, keys = 0;
    db->caches().with_cache([&](CacheManager& c) {
      node_props = c.property().node_entries();
      edge_props = c.property().edge_entries();
      lists = c.traversal().size();
      keys = c.key().size();
    });
    EXPECT_EQ(node_props, r.drops == kNode ? 1u : 2u) << r.name;
    EXPECT_EQ(edge_props, r.drops == kEdge ? 0u : 1u) << r.name;
    EXPECT_EQ(lists, r.drops == kNode ? 2u : r.drops == kEdge ? 1u : 4u) << r.name;
    EXPECT_EQ(keys, 1u) << r.name;
  }
  ok(db->rollback(db->current_tx()));
}

}  // namespace
}  // namespace tovik
