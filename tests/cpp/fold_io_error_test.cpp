// I/O failing inside a fold: a write, a sync, a truncation, a read, a mapping or a removal failing
// at each of the fold's calls in turn, or the disk filling up at each of its writes. A fold that
// fails leaves nothing of its own where the next open looks, and nothing in a folder it took in
// place of one whose name led elsewhere: the handle reads as before, the same fold tried again once
// the cause is gone does what the first would have done, commits go on, and a reopen reads every
// committed node. The one exception is a failure that leaves unknown what the disk holds (a
// header, or the directory that renamed the manifest, could not be synced): the handle then refuses
// writes with that error, and a reopen still reads every committed node.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "engine/multi_file/db.h"
#include "engine/multi_file/file_names.h"
#include "installed_observer.h"
#include "single_file_fixture.h"
#include "util/platform.h"

namespace tovik {
namespace {

namespace fs = std::filesystem;
using tovik::testing::prop_text;
using tovik::testing::TempDir;

template <class R>
std::string err(const R& r) {
  return r.ok() ? std::string("<ok>") : r.error().message();
}

// The byte counts of the writes a call makes, in order, as the seam sees them.
class WriteSizes : public tovik::testing::InstalledObserver {
 public:
  void wrote(int, uint64_t, const void*, size_t len) override { sizes.push_back(len); }
  std::vector<size_t> sizes;
};

// One way I/O fails, by its countdown set to k: the k-th of the fold's calls of that kind fails,
// or (the full disk) the disk has no more room once k - 1 bytes took some.
struct Fault {
  const char* name;
  std::atomic<int64_t>* countdown;
};

const Fault kFaults[] = {
    {"write", &FaultInjection::fail_write_countdown},   {"sync", &FaultInjection::fail_sync_countdown},
    {"truncate", &FaultInjection::fail_truncate_countdown}, {"read", &FaultInjection::fail_read_countdown},
    {"map", &FaultInjection::fail_map_countdown},        {"release", &FaultInjection::fail_release_countdown},
    {"remove", &FaultInjection::fail_remove_countdown},  {"full disk", &FaultInjection::disk_full_countdown},
};

bool is_full_disk(const Fault& f) { return f.countdown == &FaultInjection::disk_full_countdown; }

// The full disk's points of a sweep, from the writes the fold makes when nothing fails (`sizes`):
// the room the writes before one took and none for it, or half of it. (A counted fault's points
// are k = 1, 2, ... until the fold no longer reaches the k-th call.)
std::vector<int64_t> full_disk_points(const std::vector<size_t>& sizes) {
  std::vector<int64_t> points;
  int64_t before = 0;
  for (size_t len : sizes) {
    points.push_back(before + 1);
    if (len > 1) points.push_back(before + static_cast<int64_t>(len / 2) + 1);
    before += static_cast<int64_t>(len);
  }
  return points;
}

// The failed expectations of the running test so far.
int failures_so_far() {
  const ::testing::TestResult* result = ::testing::UnitTest::GetInstance()->current_test_info()->result();
  int n = 0;
  for (int i = 0; i < result->total_part_count(); ++i) n += result->GetTestPartResult(i).failed();
  return n;
}

// Runs `attempt(k, fired)` at each point of the fault's sweep, until one fails an expectation;
// `dry_run()` is the fold on a copy with nothing failing, whose writes give the full disk's points.
// Returns how many attempts failed the fold.
template <class Attempt, class DryRun>
int sweep(const Fault& fault, Attempt&& attempt, DryRun&& dry_run) {
  int failed = 0;
  const int failures = failures_so_far();
  if (is_full_disk(fault)) {
    std::vector<size_t> sizes;
    {
      WriteSizes seen;
      dry_run();
      sizes = seen.sizes;
    }
    for (int64_t k : full_disk_points(sizes)) {
      bool fired = false;
      if (attempt(k, &fired)) ++failed;
      if (failures_so_far() != failures) break;
    }
    return failed;
  }
  for (int64_t k = 1; k < 10000; ++k) {
    bool fired = false;
    if (attempt(k, &fired)) ++failed;
    if (!fired || failures_so_far() != failures) break;
  }
  return failed;
}

// The node "n<i>" with the property 1 = i, and an edge to it from the node made before it.
template <class Tx>
void write_node(Tx& tx, int i) {
  auto n = tx.create_node("n" + std::to_string(i));
  ASSERT_TRUE(n.ok());
  ASSERT_TRUE(tx.set_node_prop(*n, 1, PropValue::integer(i)).ok());
  if (*n > 1) {
    ASSERT_TRUE(tx.add_edge(*n - 1, 1, *n).ok());
  }
}

void commit_node(MultiFileDb& db, int i) {
  auto tx = db.begin();
  ASSERT_TRUE(tx.ok()) << err(tx);
  ASSERT_NO_FATAL_FAILURE(write_node(*tx, i));
  Status s = db.commit(*tx);
  ASSERT_TRUE(s.ok()) << err(s);
}

void commit_node(SingleFileDb& db, int i) {
  ASSERT_TRUE(db.begin(TxMode::ReadWrite).ok());
  auto tx = db.current_tx();
  ASSERT_NO_FATAL_FAILURE(write_node(tx, i));
  Status s = db.commit(tx);
  ASSERT_TRUE(s.ok()) << err(s);
}

// `fold` tried again after its first attempt failed with `first`, the handle still taking writes:
// it does what the first would have done, which changes nothing the handle reads (`before`).
template <class Db, class Fold>
void expect_tried_again(Db& db, Fold&& fold, const Status& first, const std::string& before, const std::string& at) {
  const Status again = fold(db);
  EXPECT_TRUE(again.ok()) << at << ": failed with " << err(first) << ", then " << err(again);
  EXPECT_EQ(testing::dump(db, {}, true), before) << at;
}

// What a reopen must read once the handle that read `before` closes: that, and a node committed
// now unless the fold stopped the handle's writes.
template <class Db>
std::string commit_unless_stopped(Db& db, bool stopped, const std::string& before) {
  if (stopped) return before;
  commit_node(db, 100);
  return testing::dump(db, {}, true);
}

// ---------------------------------------------------------------- a directory

enum class Placement { InPlace, SnapshotsMoved, WalMoved };

const char* placement_name(Placement p) {
  return p == Placement::InPlace          ? "folders in place"
         : p == Placement::SnapshotsMoved ? "snapshots/ renamed away"
                                          : "wal/ renamed away";
}

MultiFileOpenOptions dir_options(bool mvcc) {
  MultiFileOpenOptions o;
  o.mvcc = mvcc;
  o.mvcc_gc_interval_ms = 3600 * 1000;
  return o;
}

// Six nodes folded into a snapshot and six in the log.
void make_source(const std::string& path, bool mvcc) {
  fs::create_directory(path);
  auto db = MultiFileDb::open(path, dir_options(mvcc));
  ASSERT_TRUE(db.ok()) << err(db);
  for (int i = 0; i < 12; ++i) {
    commit_node(**db, i);
    if (i == 5) {
      ASSERT_TRUE((*db)->optimize().ok());
    }
  }
  ASSERT_TRUE((*db)->close().ok());
}

// Whether the handle refuses writes for a folder whose name leads elsewhere, and for that alone:
// the refusal an optimise ends.
bool refuses_for_a_moved_folder(const MultiFileDb& db) {
  auto blocker = db.write_blocker();
  return blocker && blocker->message().find("no longer the folder this database opened") != std::string::npos;
}

// The entries of the folder `at` an optimise of generation `generation` and segment `segment`
// writes (or its snapshot writer's temporary files), where that folder is there.
std::vector<std::string> written_by_the_optimise(const std::string& at, uint64_t generation, uint64_t segment) {
  std::vector<std::string> found;
  if (!fs::is_directory(at)) return found;
  for (const auto& e : fs::directory_iterator(at)) {
    const std::string name = e.path().filename().string();
    if (name == snapshot_filename(generation) || name == wal_segment_filename(segment) || name.ends_with(".tmp")) {
      found.push_back(name);
    }
  }
  return found;
}

// A directory whose wal/ or snapshots/ was renamed away under the handle, or neither: the
// optimise makes the folder anew there and writes everything the handle holds into it; one that
// fails removes the folder it made.
TEST(FoldIoErrorTest, AFailedDirectoryOptimiseIsTriedAgainAsTheFirst) {
  for (bool mvcc : {false, true}) {
    TempDir dir;
    const std::string source = dir.at("source");
    make_source(source, mvcc);
    for (Placement placement : {Placement::InPlace, Placement::SnapshotsMoved, Placement::WalMoved}) {
      for (const Fault& fault : kFaults) {
        const std::string what =
            std::string(mvcc ? "mvcc" : "directory") + ", " + placement_name(placement) + ", " + fault.name;
        SCOPED_TRACE(what);
        auto prepare = [&](const std::string& copy) -> std::unique_ptr<MultiFileDb> {
          fs::copy(source, copy, fs::copy_options::recursive);
          auto db = MultiFileDb::open(copy, dir_options(mvcc));
          EXPECT_TRUE(db.ok()) << err(db);
          if (!db.ok()) return nullptr;
          if (placement != Placement::InPlace) {
            const char* sub = placement == Placement::SnapshotsMoved ? kSnapshotsDirName : kWalDirName;
            fs::rename(copy + "/" + sub, copy + "/" + sub + ".away");
          }
          return std::move(db).value();
        };
        auto dry_run = [&] {
          TempDir scratch;
          auto db = prepare(scratch.at("db"));
          ASSERT_TRUE(db);
          ASSERT_TRUE(db->optimize().ok());
        };
        auto attempt = [&](int64_t k, bool* fired) {
          const std::string at = what + ", at " + std::to_string(k);
          TempDir scratch;
          const std::string copy = scratch.at("db");
          auto db = prepare(copy);
          if (!db) return false;
          const std::string before = testing::dump(*db, {}, true);
          const Manifest old = db->manifest();
          fault.countdown->store(k);
          const Status first = db->optimize();
          *fired = fault.countdown->load() == 0;
          FaultInjection::reset();
          EXPECT_EQ(testing::dump(*db, {}, true), before) << at;
          // Stopped: the manifest was renamed into place, but the directory could not be synced,
          // so that what a crash would leave is unknown.
          bool stopped = false;
          if (!first.ok()) {
            auto blocker = db->write_blocker();
            stopped = blocker && !refuses_for_a_moved_folder(*db);
            if (stopped) {
              EXPECT_EQ(blocker->message(), first.error().message()) << at;
            } else {
              for (const char* sub : {kSnapshotsDirName, kWalDirName}) {
                const std::string folder = copy + "/" + sub;
                EXPECT_EQ(written_by_the_optimise(folder, old.active_snapshot_gen + 1, old.active_wal_seg + 1),
                          std::vector<std::string>{})
                    << at << ": " << err(first);
              }
              // Nor the folder it made in place of the one renamed away: that one goes back
              // under its name as it went.
              if (placement != Placement::InPlace) {
                const char* sub = placement == Placement::SnapshotsMoved ? kSnapshotsDirName : kWalDirName;
                EXPECT_FALSE(fs::exists(fs::symlink_status(copy + "/" + sub))) << at << ": " << err(first);
              }
              expect_tried_again(*db, [](MultiFileDb& d) { return d.optimize(); }, first, before, at);
            }
          }
          const std::string expected = commit_unless_stopped(*db, stopped, before);
          (void)db->close();
          db.reset();
          auto back = MultiFileDb::open(copy, dir_options(mvcc));
          EXPECT_TRUE(back.ok()) << at << ": " << err(back);
          if (back.ok()) {
            EXPECT_EQ(testing::dump(**back, {}, true), expected) << "reopened; " << at;
            EXPECT_EQ((*back)->manifest().active_snapshot_gen, old.active_snapshot_gen + 1) << "reopened; " << at;
            EXPECT_TRUE((*back)->optimize().ok()) << at;
          }
          return !first.ok();
        };
        const int failed = sweep(fault, attempt, dry_run);
        // Every write, every sync (the last one stops the handle) and the full disk at every write.
        if (fault.countdown == &FaultInjection::fail_write_countdown ||
            fault.countdown == &FaultInjection::fail_sync_countdown || is_full_disk(fault)) {
          EXPECT_GE(failed, 5);
        }
      }
    }
  }
}

// ---------------------------------------------------------------- a single file

struct SingleFold {
  const char* name;
  Status (*run)(SingleFileDb&);
};

const SingleFold kSingleFolds[] = {
    {"checkpoint", [](SingleFileDb& db) { return db.checkpoint(); }},
    {"background checkpoint", [](SingleFileDb& db) { return db.background_checkpoint(); }},
    {"optimize", [](SingleFileDb& db) { return db.optimize(CompressionOptions{.enabled = true}); }},
    {"vacuum", [](SingleFileDb& db) { return db.vacuum(true, std::nullopt); }},
};

TEST(FoldIoErrorTest, AFailedSingleFileFoldIsTriedAgainAsTheFirst) {
  TempDir dir;
  const std::string source = dir.file();
  {
    auto db = tovik::testing::open_ok(source);
    ASSERT_TRUE(db);
    for (int i = 0; i < 12; ++i) {
      commit_node(*db, i);
      if (i == 5) {
        ASSERT_TRUE(db->checkpoint().ok());
      }
    }
    ASSERT_TRUE(db->close().ok());
  }
  for (const SingleFold& fold : kSingleFolds) {
    for (const Fault& fault : kFaults) {
      const std::string what = std::string(fold.name) + ", " + fault.name;
      SCOPED_TRACE(what);
      const bool vacuum = std::string(fold.name) == "vacuum";
      auto prepare = [&](const std::string& copy) -> std::unique_ptr<SingleFileDb> {
        fs::copy_file(source, copy);
        auto db = tovik::testing::open_ok(copy);
        // A vacuum shrinks a log that holds nothing.
        if (db && vacuum) {
          EXPECT_TRUE(db->checkpoint().ok());
        }
        return db;
      };
      auto dry_run = [&] {
        TempDir scratch;
        auto db = prepare(scratch.file());
        ASSERT_TRUE(db);
        ASSERT_TRUE(fold.run(*db).ok());
      };
      auto attempt = [&](int64_t k, bool* fired) {
        const std::string at = what + ", at " + std::to_string(k);
        TempDir scratch;
        const std::string copy = scratch.file();
        auto db = prepare(copy);
        if (!db) return false;
        const std::string before = testing::dump(*db, {}, true);
        const uint64_t length = fs::file_size(copy);
        const uint64_t generation = db->header().snapshot_gen;
        fault.countdown->store(k);
        const Status first = fold.run(*db);
        *fired = fault.countdown->load() == 0;
        FaultInjection::reset();
        EXPECT_EQ(testing::dump(*db, {}, true), before) << at;
        EXPECT_FALSE(db->is_checkpoint_running()) << at;
        // Stopped: a header or the log could not be written or synced, so what the disk holds is
        // unknown.
        bool stopped = false;
        if (!first.ok()) {
          auto blocker = db->write_blocker();
          stopped = blocker.has_value();
          if (stopped) {
            EXPECT_EQ(blocker->message(), first.error().message()) << at;
          } else {
            // The pages it wrote past the end are gone again.
            EXPECT_EQ(fs::file_size(copy), length) << at << ": " << err(first);
            expect_tried_again(*db, fold.run, first, before, at);
          }
        }
        const std::string expected = commit_unless_stopped(*db, stopped, before);
        (void)db->close();
        db.reset();
        db = tovik::testing::open_ok(copy);
        if (db) {
          EXPECT_EQ(testing::dump(*db, {}, true), expected) << "reopened; " << at;
          if (!stopped && !vacuum) {
            EXPECT_EQ(db->header().snapshot_gen, generation + 1) << "reopened; " << at;
          }
          EXPECT_TRUE(fold.run(*db).ok()) << at;
        }
        return !first.ok();
      };
      const int failed = sweep(fault, attempt, dry_run);
      if (fault.countdown == &FaultInjection::fail_write_countdown ||
          fault.countdown == &FaultInjection::fail_sync_countdown) {
        EXPECT_GE(failed, 3);
      }
    }
  }
}

}  // namespace
}  // namespace tovik
