// Crash safety of the multi-file engine, step by step: for commits, the open of a new or damaged
// directory, optimise (snapshot file, segment rollover, manifest rewrite, housekeeping) the process
// ends (in a forked child) just before its k-th write, sync, truncate, rename or unlink, for every k
// the operations reach; or the k-th write or sync fails. After a reopen every acknowledged change
// is there, nothing beyond the one operation in progress is, a second reopen agrees, the directory
// takes writes again and holds no growing litter: the next optimise leaves two snapshot
// generations and two WAL segments, whatever the crash cut short.
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <set>

#include "engine/multi_file/db.h"
#include "engine/multi_file/file_names.h"
#include "single_file_fixture.h"
#include "storage/wal/damage.h"
#include "util/platform.h"

namespace tovik {
namespace {

namespace fs = std::filesystem;
using namespace tovik::testing;

constexpr PropKeyId kVec = 9;

// Everything a reader sees, except the nodes keyed "probe..." (added after a crash to prove the
// directory takes writes).
std::string dump(const MultiFileDb& db) {
  std::ostringstream o;
  auto view = db.read();
  std::vector<NodeId> ids = view.list_nodes();
  std::sort(ids.begin(), ids.end());
  for (NodeId id : ids) {
    const auto key = view.get_node_key(id);
    if (key && key->rfind("probe", 0) == 0) continue;
    o << "node " << id << " key=" << key.value_or("-") << " labels=";
    for (LabelId l = 1; l <= 3; ++l) o << (view.node_has_label(id, l) ? '1' : '0');
    if (auto props = view.get_node_props(id)) {
      std::map<PropKeyId, PropValue> sorted(props->begin(), props->end());
      // Vectors show as properties once an optimise has put them into the snapshot, and not
      // before: they are compared through the vector read alone.
      for (const auto& [k, v] : sorted) {
        if (v.kind() != PropValue::Kind::Vector) o << " p" << k << '=' << prop_text(v);
      }
    }
    if (auto v = view.get_node_vector(id, kVec)) o << " vec=" << prop_text(PropValue::vector(*v));
    auto out = view.get_out_edges(id);
    std::sort(out.begin(), out.end());
    o << " out=";
    for (auto [t, n] : out) {
      o << t << ':' << n;
      if (auto p = view.get_edge_prop(id, t, n, 1)) o << '(' << prop_text(*p) << ')';
      o << ',';
    }
    o << '\n';
  }
  for (LabelId l = 1; l <= 3; ++l) o << "label" << l << '=' << view.get_label_name(l).value_or("-") << ' ';
  return o.str();
}

// One transaction of many kinds of change, shaped by `i`.
Status commit_step(MultiFileDb& db, int i) {
  TOVIK_ASSIGN_OR_RETURN(MultiFileTx tx, db.begin());
  if (i == 0) {
    TOVIK_TRY(tx.define_label("L1"));
    TOVIK_TRY(tx.define_etype("E1"));
    TOVIK_TRY(tx.define_propkey("p1"));
  }
  TOVIK_ASSIGN_OR_RETURN(NodeId n, tx.create_node("n" + std::to_string(i)));
  TOVIK_TRY(tx.set_node_prop(n, 1, PropValue::integer(i)));
  TOVIK_TRY(tx.add_node_label(n, 1));
  TOVIK_TRY(tx.set_node_vector(n, kVec, {1.0f, static_cast<float>(i + 1)}));
  if (i > 0) {
    auto prev = db.get_node_by_key("n" + std::to_string(i - 1));
    if (prev) {
      TOVIK_TRY(tx.add_edge(*prev, 1, n));
      TOVIK_TRY(tx.set_edge_prop(*prev, 1, n, 1, PropValue::string("e" + std::to_string(i))));
      TOVIK_TRY(tx.set_node_prop(*prev, 2, PropValue::floating(i * 0.5)));
      TOVIK_TRY(tx.remove_node_label(*prev, 1));
    }
  }
  if (i >= 3) {
    if (auto old = db.get_node_by_key("n" + std::to_string(i - 3))) TOVIK_TRY(tx.delete_node(*old));
  }
  if (i % 2 == 1) {
    if (auto first = db.get_node_by_key("n1")) TOVIK_TRY(tx.delete_node_vector(*first, kVec));
  }
  return db.commit(tx);
}

using Step = std::function<Status(MultiFileDb&)>;
Step commit_op(int i) {
  return [i](MultiFileDb& db) { return commit_step(db, i); };
}
Status optimize_op(MultiFileDb& db) { return db.optimize(); }

// A transaction begun before an optimise and committed after it, into the new segment.
Status commit_across_optimize(MultiFileDb& db) {
  TOVIK_ASSIGN_OR_RETURN(MultiFileTx tx, db.begin());
  TOVIK_ASSIGN_OR_RETURN(NodeId n, tx.create_node("across"));
  TOVIK_TRY(tx.set_node_prop(n, 1, PropValue::string("kept")));
  if (auto first = db.get_node_by_key("n2")) TOVIK_TRY(tx.add_edge(n, 1, *first));
  if (Status o = db.optimize(); !o.ok()) {
    (void)db.rollback(tx);
    return o;
  }
  return db.commit(tx);
}

struct Scenario {
  const char* name;
  bool mvcc;
  // Brings the directory to the state the steps start from (it does not exist before).
  std::function<void(const std::string& dir, const MultiFileOpenOptions&)> setup;
  std::vector<Step> steps;
};

std::unique_ptr<MultiFileDb> open_db(const std::string& dir, const MultiFileOpenOptions& o) {
  auto db = MultiFileDb::open(dir, o);
  EXPECT_TRUE(db.ok()) << db.error().message();
  if (!db.ok()) return nullptr;
  return std::move(db).value();
}

void run_setup(const std::string& dir, const MultiFileOpenOptions& o, const std::vector<Step>& steps) {
  auto db = open_db(dir, o);
  ASSERT_TRUE(db);
  for (const Step& s : steps) ASSERT_TRUE(s(*db).ok());
  ASSERT_TRUE(db->close().ok());
}

std::string segment_path(const std::string& dir, uint64_t id) { return dir + "/wal/" + wal_segment_filename(id); }

const std::vector<Scenario>& scenarios() {
  static const std::vector<Scenario> all = {
      {"new_directory", false, [](const std::string&, const MultiFileOpenOptions&) {}, {commit_op(0), commit_op(1)}},
      {"empty_directory", false, [](const std::string& dir, const MultiFileOpenOptions&) { fs::create_directories(dir); },
       {commit_op(0)}},
      {"commits", false,
       [](const std::string& dir, const MultiFileOpenOptions& o) { run_setup(dir, o, {commit_op(0), commit_op(1)}); },
       {commit_op(2), commit_op(3), commit_op(4)}},
      {"commits_mvcc", true,
       [](const std::string& dir, const MultiFileOpenOptions& o) { run_setup(dir, o, {commit_op(0), commit_op(1)}); },
       {commit_op(2), commit_op(3), commit_op(4)}},
      {"torn_tail", false,
       [](const std::string& dir, const MultiFileOpenOptions& o) {
         run_setup(dir, o, {commit_op(0), commit_op(1), commit_op(2)});
         // The last batch cut short, as a crash in the middle of its write leaves it.
         const std::string seg = segment_path(dir, 1);
         fs::resize_file(seg, fs::file_size(seg) - 20);
       },
       {commit_op(3), commit_op(4)}},
      {"optimize", false,
       [](const std::string& dir, const MultiFileOpenOptions& o) {
         run_setup(dir, o, {commit_op(0), commit_op(1), optimize_op, commit_op(2), optimize_op, commit_op(3)});
       },
       {optimize_op, commit_op(4), optimize_op, commit_across_optimize, optimize_op, commit_op(5)}},
      {"optimize_mvcc", true,
       [](const std::string& dir, const MultiFileOpenOptions& o) {
         run_setup(dir, o, {commit_op(0), commit_op(1), optimize_op, commit_op(2)});
       },
       {optimize_op, commit_op(3), optimize_op}},
  };
  return all;
}

MultiFileOpenOptions options_for(const Scenario& s) {
  MultiFileOpenOptions o;
  o.mvcc = s.mvcc;
  if (s.mvcc) o.mvcc_gc_interval_ms = 1;
  return o;
}

void copy_tree(const std::string& from, const std::string& to) {
  fs::remove_all(to);
  if (fs::exists(from)) fs::copy(from, to, fs::copy_options::recursive);
}

std::vector<std::string> entries(const std::string& dir) {
  std::vector<std::string> out;
  if (!fs::exists(dir)) return out;
  for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

std::string join(const std::vector<std::string>& v) {
  std::string s;
  for (const auto& x : v) s += x + " ";
  return s;
}

class MultiFileCrashTest : public ::testing::TestWithParam<size_t> {
 protected:
  void SetUp() override {
    const Scenario& s = scenarios()[GetParam()];
    opts_ = options_for(s);
    s.setup(base(), opts_);
    // The reference: the state after each step of an undisturbed run.
    copy_tree(base(), work());
    auto db = open_db(work(), opts_);
    ASSERT_TRUE(db);
    states_.push_back(dump(*db));
    for (const Step& step : s.steps) {
      ASSERT_TRUE(step(*db).ok());
      states_.push_back(dump(*db));
    }
    ASSERT_TRUE(db->close().ok());
  }
  void TearDown() override { FaultInjection::reset(); }

  std::string base() const { return dir_.at("base"); }
  std::string work() const { return dir_.at("work"); }

  // Reopens the directory after whatever happened: it opens read-write, shows one of the allowed
  // states, agrees with a second reopen, takes a commit, and an optimise leaves only the files the
  // manifest and the housekeeping keep.
  void expect_recovered(const std::string& when, size_t acked, bool allow_next, bool probe_expected) {
    std::string seen;
    std::string read_only_seen;
    if (fs::exists(work() + "/manifest.gdm")) {
      // A read-only open sees the same state without repairing anything.
      MultiFileOpenOptions ro = opts_;
      ro.read_only = true;
      auto db = open_db(work(), ro);
      ASSERT_TRUE(db) << when;
      read_only_seen = dump(*db);
    }
    {
      auto db = open_db(work(), opts_);
      ASSERT_TRUE(db) << when;
      seen = dump(*db);
      const bool probe = db->get_node_by_key("probe").has_value();
      EXPECT_EQ(probe, probe_expected) << when;
      const bool matches = seen == states_[acked] || (allow_next && acked + 1 < states_.size() && seen == states_[acked + 1]);
      EXPECT_TRUE(matches) << when << ": acknowledged " << acked << " steps\nseen:\n"
                           << seen << "expected:\n"
                           << states_[acked];
      ASSERT_TRUE(db->close().ok()) << when;
    }
    if (!read_only_seen.empty()) {
      EXPECT_EQ(read_only_seen, seen) << when << ": the read-only open differs";
    }
    {
      auto db = open_db(work(), opts_);
      ASSERT_TRUE(db) << when;
      EXPECT_EQ(dump(*db), seen) << when << ": a second reopen differs";
      auto tx = db->begin();
      ASSERT_TRUE(tx.ok()) << when << ": " << tx.error().message();
      ASSERT_TRUE(tx->create_node("probe2").ok());
      ASSERT_TRUE(db->commit(*tx).ok()) << when;
      ASSERT_TRUE(db->optimize().ok()) << when;
      ASSERT_TRUE(db->close().ok()) << when;
    }
    auto db = open_db(work(), opts_);
    ASSERT_TRUE(db) << when;
    EXPECT_TRUE(db->get_node_by_key("probe2")) << when;
    EXPECT_EQ(dump(*db), seen) << when;
    // No litter: two snapshot generations, no temporary files, no manifest.tmp, and only the
    // active segment and the one before it.
    const Manifest m = *read_manifest(work());
    std::vector<std::string> want_snaps = {snapshot_filename(m.active_snapshot_gen)};
    if (m.prev_snapshot_gen != 0) want_snaps.insert(want_snaps.begin(), snapshot_filename(m.prev_snapshot_gen));
    EXPECT_EQ(join(entries(work() + "/snapshots")), join(want_snaps)) << when;
    EXPECT_FALSE(fs::exists(work() + "/manifest.tmp")) << when;
    EXPECT_FALSE(fs::exists(work() + "/trash")) << when;
    EXPECT_EQ(join(entries(work() + "/wal")),
              join({wal_segment_filename(m.active_wal_seg - 1), wal_segment_filename(m.active_wal_seg)}))
        << when;
  }

  TempDir dir_;
  MultiFileOpenOptions opts_;
  std::vector<std::string> states_;
};

// The child reports each finished stage through a pipe: 'o' when the open succeeded, then one 's'
// per acknowledged step.
TEST_P(MultiFileCrashTest, ProcessEndsBeforeEachWriteSyncTruncateRenameOrUnlink) {
  const Scenario& s = scenarios()[GetParam()];
  int crashes = 0;
  for (int k = 1; k < 400; ++k) {
    copy_tree(base(), work());
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    std::fflush(nullptr);
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      ::close(fds[0]);
      FaultInjection::crash_countdown = k;
      auto db = MultiFileDb::open(work(), opts_);
      if (!db.ok()) ::_exit(2);
      if (::write(fds[1], "o", 1) != 1) ::_exit(7);
      for (const Step& step : s.steps) {
        if (!step(**db).ok()) ::_exit(3);
        if (::write(fds[1], "s", 1) != 1) ::_exit(7);
      }
      ::_exit(0);  // no close: the last commit must already be durable
    }
    ::close(fds[1]);
    std::string report;
    char buf[64];
    for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;) report.append(buf, static_cast<size_t>(n));
    ::close(fds[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    ASSERT_TRUE(WIFEXITED(status)) << s.name << " k=" << k;
    const int code = WEXITSTATUS(status);
    ASSERT_TRUE(code == 0 || code == FaultInjection::kCrashExitCode) << s.name << " k=" << k << " exit " << code;
    const bool opened = !report.empty() && report[0] == 'o';
    const size_t acked = opened ? report.size() - 1 : 0;
    const std::string when = std::string(s.name) + " crash before step " + std::to_string(k) + " (" +
                             std::to_string(acked) + " acknowledged)";
    if (code == FaultInjection::kCrashExitCode) ++crashes;
    // A crash inside the open comes before any step, so only the starting state is allowed.
    expect_recovered(when, acked, opened, false);
    if (code == 0) break;
  }
  EXPECT_GT(crashes, 3) << s.name;
}

TEST_P(MultiFileCrashTest, EachWriteSyncOrMappingFails) {
  const Scenario& s = scenarios()[GetParam()];
  std::atomic<int64_t>* counters[] = {&FaultInjection::fail_write_countdown, &FaultInjection::fail_sync_countdown,
                                      &FaultInjection::fail_truncate_countdown, &FaultInjection::fail_map_countdown};
  const char* names[] = {"write", "sync", "truncate", "map"};
  for (int c = 0; c < 4; ++c) {
    // Writes, syncs and truncates count from the open on (which creates or repairs files); a
    // failed mapping there would only leave the snapshot unread, so mappings count from after it.
    const bool from_open = counters[c] != &FaultInjection::fail_map_countdown;
    for (int k = 1; k < 400; ++k) {
      copy_tree(base(), work());
      const std::string when = std::string(s.name) + " failing " + names[c] + " " + std::to_string(k);
      if (from_open) *counters[c] = k;
      auto opened = MultiFileDb::open(work(), opts_);
      if (!opened.ok()) {
        FaultInjection::reset();
        EXPECT_EQ(opened.error().message(), "IO error: Input/output error (os error 5)") << when;
        expect_recovered(when, 0, false, false);
        continue;
      }
      auto db = std::move(opened).value();
      if (!from_open) *counters[c] = k;
      size_t acked = 0;
      Status failed;
      for (const Step& step : s.steps) {
        failed = step(*db);
        if (!failed.ok()) break;
        ++acked;
      }
      const bool fired = counters[c]->load() == 0;
      FaultInjection::reset();
      if (failed.ok()) {
        EXPECT_FALSE(fired) << when << ": an injected failure was reported as success";
      } else {
        EXPECT_EQ(failed.error().message(), "IO error: Input/output error (os error 5)") << when;
        // The handle's reads show the acknowledged state: a failed step changed nothing visible.
        EXPECT_EQ(dump(*db), states_[acked]) << when;
      }
      // Either the handle refuses writes, or what it accepts now survives.
      bool probe = false;
      {
        auto tx = db->begin();
        if (tx.ok()) {
          ASSERT_TRUE(tx->create_node("probe").ok());
          probe = db->commit(*tx).ok();
        }
        if (!probe) {
          EXPECT_TRUE(db->write_blocker().has_value()) << when << ": a commit failed without a reason";
        }
      }
      (void)db->close();
      db.reset();
      // A commit whose batch was written whole but not synced may come back; nothing else may.
      expect_recovered(when, acked, !failed.ok(), probe);
      if (failed.ok()) break;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(AllOperations, MultiFileCrashTest, ::testing::Range<size_t>(0, 7),
                         [](const ::testing::TestParamInfo<size_t>& info) {
                           return std::string(scenarios()[info.param].name);
                         });

// An optimise clears away the temporary files of snapshot writes that a crash cut short, and
// nothing else that is not a snapshot file.
TEST(MultiFileOptimize, RemovesLeftoverSnapshotTempFilesOnly) {
  TempDir dir;
  const std::string db_dir = dir.at("db");
  auto db = open_db(db_dir, {});
  ASSERT_TRUE(db);
  ASSERT_TRUE(commit_step(*db, 0).ok());
  const std::string snaps = db_dir + "/snapshots/";
  const std::vector<std::string> leftovers = {".snap_0000000000000001.gds.123.0.tmp", ".snap_0000000000000009.gds.7.12.tmp"};
  const std::vector<std::string> kept = {".snap_0000000000000001.gds.x.0.tmp", ".snap_000000000000001.gds.1.2.tmp",
                                         "snap_0000000000000001.gds.tmp", "notes.tmp", "snap_000000000000001.gds"};
  for (const auto& n : leftovers) std::ofstream(snaps + n) << "partial";
  for (const auto& n : kept) std::ofstream(snaps + n) << "other";
  ASSERT_TRUE(db->optimize().ok());
  std::vector<std::string> want = kept;
  want.push_back(snapshot_filename(1));
  std::sort(want.begin(), want.end());
  EXPECT_EQ(join(entries(db_dir + "/snapshots")), join(want));
}

// A crash can cut the last batch at any byte: each cut replays exactly the batches before it, and
// the next commit lands where the replay stopped.
TEST(MultiFileTornTail, EveryCutOfTheLastBatch) {
  TempDir dir;
  const std::string base = dir.at("base");
  MultiFileOpenOptions o;
  run_setup(base, o, {commit_op(0), commit_op(1), commit_op(2)});
  std::string before, after;
  uint64_t size_before = 0;
  {
    const std::string probe_dir = dir.at("probe");
    run_setup(probe_dir, o, {commit_op(0), commit_op(1)});
    size_before = fs::file_size(segment_path(probe_dir, 1));
    before = dump(*open_db(probe_dir, o));
    after = dump(*open_db(base, o));
  }
  const uint64_t size_after = fs::file_size(segment_path(base, 1));
  ASSERT_GT(size_after, size_before);
  const std::string work = dir.at("work");
  for (uint64_t cut = size_before; cut <= size_after; ++cut) {
    SCOPED_TRACE(cut);
    copy_tree(base, work);
    fs::resize_file(segment_path(work, 1), cut);
    {
      auto db = open_db(work, o);
      ASSERT_TRUE(db);
      EXPECT_EQ(dump(*db), cut == size_after ? after : before);
      auto tx = db->begin();
      ASSERT_TRUE(tx.ok());
      ASSERT_TRUE(tx->create_node("probe").ok());
      ASSERT_TRUE(db->commit(*tx).ok());
    }  // no close
    auto db = open_db(work, o);
    ASSERT_TRUE(db);
    EXPECT_TRUE(db->get_node_by_key("probe"));
    EXPECT_EQ(dump(*db), cut == size_after ? after : before);
  }
}

// A flipped bit is not a crash: a COMMIT record damaged in place, with every later batch written
// and synced after it, leaves whole transactions behind the stop. They are saved beside the segment
// and named in a warning before the segment is cut back; only the last batch's COMMIT, which a torn
// write could have left so, strands nothing. With and without MVCC.
TEST(MultiFileTornTail, AFlippedBitInACommitRecordStrandsTheBatchesBehindIt) {
  constexpr int kCommits = 6;
  for (const bool mvcc : {false, true}) {
    SCOPED_TRACE(mvcc ? "mvcc" : "plain");
    TempDir dir;
    MultiFileOpenOptions o;
    o.mvcc = mvcc;
    const std::string base = dir.at("base");
    std::vector<uint64_t> ends;  // the segment's length after each commit
    std::vector<std::string> states;  // what a reader sees after the first k commits
    {
      auto db = open_db(base, o);
      ASSERT_TRUE(db);
      states.push_back(dump(*db));
      for (int i = 0; i < kCommits; ++i) {
        ASSERT_TRUE(commit_step(*db, i).ok());
        ends.push_back(fs::file_size(segment_path(base, 1)));
        states.push_back(dump(*db));
      }
      ASSERT_TRUE(db->close().ok());
    }
    const std::string work = dir.at("work");
    for (int damaged = 1; damaged <= kCommits; ++damaged) {
      SCOPED_TRACE("COMMIT record of commit " + std::to_string(damaged));
      copy_tree(base, work);
      const std::string seg = segment_path(work, 1);
      const uint64_t stop = ends[damaged - 1] - kWalRecordOverhead;
      const uint64_t bit = (static_cast<uint64_t>(damaged) * 41) % (kWalRecordOverhead * 8);
      {
        UniqueFd fd(::open(seg.c_str(), O_RDWR));
        uint8_t byte = 0;
        ASSERT_EQ(::pread(fd.get(), &byte, 1, static_cast<off_t>(stop + bit / 8)), 1);
        byte ^= static_cast<uint8_t>(1u << (bit % 8));
        ASSERT_EQ(::pwrite(fd.get(), &byte, 1, static_cast<off_t>(stop + bit / 8)), 1);
      }
      const std::string side = damaged_wal_path(seg, stop);
      const int stranded = kCommits - damaged;
      ::testing::internal::CaptureStderr();
      {
        auto db = open_db(work, o);
        ASSERT_TRUE(db);
        EXPECT_EQ(dump(*db), states[damaged - 1]);
        EXPECT_EQ(fs::file_size(seg), stop);
        auto tx = db->begin();
        ASSERT_TRUE(tx.ok());
        ASSERT_TRUE(tx->create_node("probe").ok());
        ASSERT_TRUE(db->commit(*tx).ok());
      }
      const std::string err = ::testing::internal::GetCapturedStderr();
      if (stranded == 0) {
        EXPECT_EQ(err, "");
        EXPECT_FALSE(fs::exists(side));
      } else {
        EXPECT_EQ(err, "Warning: WAL damaged at offset " + std::to_string(stop) + ": " + std::to_string(stranded) +
                           " committed transaction(s) behind the damage cannot be replayed; the log from there on "
                           "was saved to " + side + "\n");
        EXPECT_EQ(fs::file_size(side), ends.back() - stop);
      }
      auto db = open_db(work, o);
      ASSERT_TRUE(db);
      EXPECT_EQ(dump(*db), states[damaged - 1]);
      EXPECT_TRUE(db->get_node_by_key("probe"));
    }
  }
}

}  // namespace
}  // namespace tovik
