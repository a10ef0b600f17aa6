// Crashes and I/O errors at every step of the blocking and background checkpoints, optimize and
// vacuum: the process ends (in a forked child) just before its k-th write, sync or truncate, or the
// k-th write, sync, truncate or mapping fails, for every k the operation reaches. Every committed
// change must be there after reopening, and the file must stay usable.
#include "checkpoint_fixture.h"

namespace tovik {
namespace {

using namespace tovik::testing;

struct Scenario {
  const char* name;
  // Brings a fresh file to the state the operation starts from.
  std::function<void(SingleFileDb&)> setup;
  std::function<Status(SingleFileDb&)> op;
};

Status compressed_optimize(SingleFileDb& db) {
  CompressionOptions c;
  c.enabled = true;
  c.compression_type = CompressionType::Zstd;
  return db.optimize(c);
}

const std::vector<Scenario>& scenarios() {
  static const std::vector<Scenario> all = {
      {"checkpoint", [](SingleFileDb& db) { populate(db, 12); ok(db.checkpoint()); mutate(db); },
       [](SingleFileDb& db) { return db.checkpoint(); }},
      {"background_checkpoint", [](SingleFileDb& db) { populate(db, 12); ok(db.checkpoint()); mutate(db); },
       [](SingleFileDb& db) { return db.background_checkpoint(); }},
      {"optimize", [](SingleFileDb& db) { populate(db, 12); ok(db.checkpoint()); mutate(db); }, compressed_optimize},
      {"vacuum_shrink",
       [](SingleFileDb& db) {
         populate(db, 12);
         ok(db.checkpoint());
         mutate(db);
         ok(db.checkpoint());
       },
       [](SingleFileDb& db) { return db.vacuum(true, std::nullopt); }},
      {"vacuum_overlapping",
       [](SingleFileDb& db) {
         populate(db, 150);
         ok(db.checkpoint());
       },
       [](SingleFileDb& db) { return db.vacuum(true, 253 * 4096); }},
      {"vacuum_with_records",
       [](SingleFileDb& db) {
         populate(db, 12);
         ok(db.checkpoint());
         ok(db.checkpoint());
         mutate(db);
       },
       [](SingleFileDb& db) { return db.vacuum(true, std::nullopt); }},
  };
  return all;
}

class CheckpointCrashTest : public ::testing::TestWithParam<size_t> {
 protected:
  void SetUp() override {
    const Scenario& s = scenarios()[GetParam()];
    auto db = open_ok(path());
    s.setup(*db);
    expected_ = full_dump(*db);
    ok(db->close());
    db.reset();
    base_ = read_file(path());
  }
  void TearDown() override { FaultInjection::reset(); }

  std::string path() const { return dir_.file(); }
  void restore() const { write_file(path(), base_); }

  // After whatever happened: every committed change is there, and the file takes writes and
  // checkpoints again.
  void expect_intact(const std::string& when) {
    auto db = open_ok(path());
    ASSERT_TRUE(db) << when;
    EXPECT_EQ(full_dump(*db), expected_) << when;
    ok(db->begin(TxMode::ReadWrite));
    ok(db->current_tx().create_node("probe"));
    ok(db->commit(db->current_tx()));
    ok(db->checkpoint());
    ok(db->close());
    db.reset();
    db = open_ok(path());
    EXPECT_TRUE(db->get_node_by_key("probe")) << when;
    EXPECT_TRUE(db->check().valid) << when;
  }

  TempDir dir_;
  std::string expected_;
  std::vector<uint8_t> base_;
};

TEST_P(CheckpointCrashTest, ProcessEndsBeforeEachWriteSyncOrTruncate) {
  const Scenario& s = scenarios()[GetParam()];
  int crashes = 0;
  int flagged = 0;  // crashes that left a background checkpoint's flag set on disk
  for (int k = 1; k < 500; ++k) {
    restore();
    const int status = run_in_child([&] {
      auto db = open_ok(path());
      if (!db) ::_exit(2);
      FaultInjection::crash_countdown = k;
      Status r = s.op(*db);
      ::_exit(r.ok() ? 0 : 3);
    });
    ASSERT_TRUE(status == 0 || status == FaultInjection::kCrashExitCode) << s.name << " k=" << k << " status " << status;
    const std::string when = std::string(s.name) + " crash before step " + std::to_string(k);
    if (status == FaultInjection::kCrashExitCode) {
      ++crashes;
      // A read-only open reads the same data and changes nothing, even half way through a
      // background checkpoint; the read-write open then repairs what needs repairing.
      const auto crashed = read_file(path());
      const bool in_progress = crashed[161] == 1;
      if (in_progress) {
        ++flagged;
        EXPECT_EQ(crashed[160], 1) << when;  // appends had moved to the secondary region
      }
      {
        SingleFileOpenOptions ro = options();
        ro.read_only = true;
        auto db = open_ok(path(), ro);
        ASSERT_TRUE(db) << when;
        EXPECT_EQ(full_dump(*db), expected_) << when;
      }
      EXPECT_TRUE(read_file(path()) == crashed) << when;
      if (in_progress) {
        // The next read-write open repairs the ring and clears both bytes.
        { auto db = open_ok(path()); }
        const auto repaired = read_file(path());
        EXPECT_EQ(repaired[160], 0) << when;
        EXPECT_EQ(repaired[161], 0) << when;
        EXPECT_EQ(read_header(path()).change_counter, DbHeader::parse(Bytes(crashed.data(), 4096))->change_counter + 1)
            << when;
      }
    }
    expect_intact(when);
    if (status == 0) break;
  }
  EXPECT_GT(crashes, 2) << s.name;
  if (std::string(s.name) == "background_checkpoint") {
    EXPECT_GT(flagged, 2);
  }
}

TEST_P(CheckpointCrashTest, EachWriteSyncTruncateOrMappingFails) {
  const Scenario& s = scenarios()[GetParam()];
  std::atomic<int64_t>* counters[] = {&FaultInjection::fail_write_countdown, &FaultInjection::fail_sync_countdown,
                                      &FaultInjection::fail_truncate_countdown, &FaultInjection::fail_map_countdown};
  const char* names[] = {"write", "sync", "truncate", "map"};
  for (int c = 0; c < 4; ++c) {
    for (int k = 1; k < 500; ++k) {
      restore();
      const std::string when = std::string(s.name) + " failing " + names[c] + " " + std::to_string(k);
      auto db = open_ok(path());
      ASSERT_TRUE(db);
      *counters[c] = k;
      Status r = s.op(*db);
      const bool fired = counters[c]->load() == 0;
      FaultInjection::reset();
      if (r.ok()) {
        EXPECT_FALSE(fired) << when << ": an injected failure was reported as success";
      } else {
        EXPECT_EQ(r.error().message(), "IO error: Input/output error (os error 5)") << when;
      }
      // Reads keep answering from a consistent state, whatever the disk holds now.
      EXPECT_EQ(full_dump(*db), expected_) << when;
      EXPECT_FALSE(db->is_checkpoint_running()) << when;
      if (!r.ok() && db->write_blocker()) {
        // A handle whose header write or sync failed writes nothing more.
        EXPECT_EQ(err_text(db->begin(TxMode::ReadWrite)), r.error().message()) << when;
      }
      (void)db->close();
      db.reset();
      expect_intact(when);
      if (r.ok()) break;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(AllOperations, CheckpointCrashTest, ::testing::Range<size_t>(0, 6),
                         [](const ::testing::TestParamInfo<size_t>& info) {
                           return std::string(scenarios()[info.param].name);
                         });

TEST(StaleRingTest, WriteCheckpointWriteFewerRecordsCrashReplaysNoEarlierGeneration) {
  for (SyncMode mode : {SyncMode::Full, SyncMode::Normal}) {
    TempDir dir;
    const int status = run_in_child([&] {
      auto db = open_ok(dir.file(), options(mode));
      populate(*db, 40);  // a long generation: many records
      ok(db->checkpoint());
      ok(db->begin(TxMode::ReadWrite));
      ok(db->current_tx().set_node_prop(2, 3, PropValue::integer(-2)));
      ok(db->commit(db->current_tx()));
      ::_exit(0);  // crash: no close
    });
    ASSERT_EQ(status, 0);
    EXPECT_TRUE(wal_area_is_zero(dir.file(), read_header(dir.file()).wal_head));
    auto db = open_ok(dir.file());
    EXPECT_EQ(db->list_nodes().size(), 40u);
    EXPECT_EQ(db->get_node_prop(2, 3), PropValue::integer(-2));
    EXPECT_EQ(db->get_node_prop(1, 3), PropValue::integer(0));
    EXPECT_EQ(db->stats().delta_nodes_created, 0u);  // no create record of the first generation came back
  }
}

}  // namespace
}  // namespace tovik
