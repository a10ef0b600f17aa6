// Memory running out inside a fold or a transaction's end, at every allocation it makes: the k-th
// allocation from the start of a checkpoint, an optimise, a commit, a rollback or a write fails
// (this binary replaces the global operator new), alone or with every later one (memory that stays
// exhausted), for every k until the call gets through; or the first large one, as when the address
// space runs out while small blocks still come from the heap. Each failed call must end as an
// exception or an error value, never by ending the process. A failed fold leaves the engine as it
// was: every read answers as before, the next fold succeeds, and the database reopens with the
// same content. A commit's outcome is what the files hold: it fails and nothing of it is anywhere,
// or it commits and all of it is there after a reopen (and on the handle, unless the commit says
// the handle could not take it all in, which then refuses writes). A write that runs out of memory
// ends its transaction, and says so with an error of its own when taking it back ran out as well.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdlib>
#include <functional>
#include <map>
#include <set>
#include <new>
#include <sstream>
#include <sys/resource.h>
#include <unistd.h>
#include <type_traits>

#include "engine/multi_file/db.h"
#include "engine/multi_file/mvcc/gc.h"
#include "engine/multi_file/mvcc/version_chain.h"
#include "delta_test_key.h"
#include "proc_status.h"
#include "single_file_fixture.h"
#include "util/warn.h"

namespace {
// Allocations left before one fails (counted across all threads; 0 = never fail).
std::atomic<int64_t> g_fail_countdown{0};
// When set, the allocation the countdown fails is followed by every later one (memory that stays
// exhausted) until g_failing is cleared.
std::atomic<bool> g_keep_failing{false};
std::atomic<bool> g_failing{false};
// When set, the first allocation of at least this many bytes fails (and the size is cleared).
std::atomic<size_t> g_fail_at_least{0};

void* allocate(std::size_t n) {
  if (g_failing.load(std::memory_order_relaxed)) throw std::bad_alloc();
  if (size_t large = g_fail_at_least.load(std::memory_order_relaxed); large != 0 && n >= large) {
    if (g_fail_at_least.compare_exchange_strong(large, 0, std::memory_order_relaxed)) throw std::bad_alloc();
  }
  int64_t left = g_fail_countdown.load(std::memory_order_relaxed);
  while (left > 0) {
    if (g_fail_countdown.compare_exchange_weak(left, left - 1, std::memory_order_relaxed)) {
      if (left == 1) {
        if (g_keep_failing.load(std::memory_order_relaxed)) g_failing = true;
        throw std::bad_alloc();
      }
      break;
    }
  }
  void* p = std::malloc(n == 0 ? 1 : n);
  if (!p) throw std::bad_alloc();
  return p;
}
}  // namespace

void* operator new(std::size_t n) { return allocate(n); }
void* operator new[](std::size_t n) { return allocate(n); }
void* operator new(std::size_t n, const std::nothrow_t&) noexcept {
  try {
    return allocate(n);
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
}
void* operator new[](std::size_t n, const std::nothrow_t& t) noexcept { return operator new(n, t); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }

namespace tovik {
namespace {

using namespace tovik::testing;

constexpr int kNodes = 12;

// How an attempt runs out of memory: at its k-th allocation alone, or there and at every later
// one (memory that stays exhausted, so that whatever follows the failure gets none either).
enum class Failing { Once, FromThenOn };

std::string failing_name(Failing f) { return f == Failing::Once ? "once" : "from then on"; }

void fail_allocation(int64_t k, Failing failing) {
  g_keep_failing = failing == Failing::FromThenOn;
  g_fail_countdown = k;
}

// Disarms the failure; whether the allocation it was set for was reached.
bool stop_failing() {
  const bool fired = g_fail_countdown.load() == 0;
  g_fail_countdown = 0;
  g_keep_failing = false;
  g_failing = false;
  return fired;
}

struct Attempt {
  bool ok = false;     // the fold succeeded
  bool fired = false;  // its k-th allocation was reached (and failed)
};

// Runs `fold` with its k-th allocation failing, alone or with every later one (allocations of
// other threads count too: the pool's workers take part in a fold).
template <class Fold>
Attempt fold_failing_at(int64_t k, Failing failing, Fold&& fold) {
  Attempt a;
  fail_allocation(k, failing);
  try {
    a.ok = fold().ok();
  } catch (const std::bad_alloc&) {
  }
  a.fired = stop_failing();
  return a;
}

// Calls attempt(k) for k = 1, 2, … until a fold gets through without its k-th allocation being
// reached; returns how many folds failed.
template <class F>
int sweep(F&& attempt) {
  int failed = 0;
  for (int64_t k = 1; k < 1000000; ++k) {
    const Attempt a = attempt(k);
    if (!a.ok) {
      EXPECT_TRUE(a.fired) << "the fold failed at allocation " << k << " without an allocation failing";
      ++failed;
    }
    if (a.ok && !a.fired) break;
    if (::testing::Test::HasFailure()) break;
  }
  return failed;
}

template <class Db>
void fill(Db& db) {
  for (int i = 0; i < kNodes; ++i) {
    auto body = [&](auto&& tx) -> Status {
      TOVIK_ASSIGN_OR_RETURN(NodeId n, tx.create_node("n" + std::to_string(i)));
      TOVIK_TRY(tx.set_node_prop(n, 1, PropValue::integer(i)));
      if (i > 0) TOVIK_TRY(tx.add_edge(n - 1, 1, n));
      return {};
    };
    if constexpr (std::is_same_v<Db, SingleFileDb>) {
      ASSERT_TRUE(db.begin(TxMode::ReadWrite).ok());
      ASSERT_TRUE(body(db.current_tx()).ok());
      ASSERT_TRUE(db.commit(db.current_tx()).ok());
    } else {
      auto tx = db.begin();
      ASSERT_TRUE(tx.ok());
      ASSERT_TRUE(body(*tx).ok());
      ASSERT_TRUE(db.commit(*tx).ok());
    }
  }
}

// Every attempt folds a fresh copy of one database: a fold that gets through leaves nothing to
// fold, and a failed one must have left the copy as it was, which the next open shows. What the
// fold answered is what the files hold, however short memory stays: a fold that succeeds is made
// (a reopen finds its snapshot), one that fails made nothing (a reopen finds the snapshot of
// before), and either way the handle reads as before and takes the next commit, which the reopen
// reads too (a fold that gave up past the point where the file names its snapshot would leave the
// handle writing where the files no longer look).
TEST(OutOfMemoryTest, DirectoryOptimiseFailsAtEveryAllocationAndKeepsItsState) {
  for (bool mvcc : {false, true}) {
    for (Failing failing : {Failing::Once, Failing::FromThenOn}) {
      const std::string what = std::string(mvcc ? "mvcc" : "directory") + ", " + failing_name(failing);
      TempDir dir;
      const std::string source = dir.at("source");
      MultiFileOpenOptions o;
      o.mvcc = mvcc;
      o.mvcc_gc_interval_ms = 3600 * 1000;  // no collector pass frees the versions an attempt makes
      auto open = [&](const std::string& path) {
        auto opened = MultiFileDb::open(path, o);
        EXPECT_TRUE(opened.ok()) << opened.error().message();
        return opened.ok() ? std::move(opened).value() : nullptr;
      };
      {
        std::filesystem::create_directory(source);
        auto db = open(source);
        ASSERT_TRUE(db);
        fill(*db);
        ASSERT_TRUE(db->close().ok());
      }
      auto commit = [](MultiFileDb& db, auto&& body) {
        auto tx = db.begin();
        EXPECT_TRUE(tx.ok() && body(*tx).ok() && db.commit(*tx).ok());
      };
      const int failed = sweep([&](int64_t k) {
        const std::string at = what + ", allocation " + std::to_string(k);
        TempDir scratch;
        const std::string copy = scratch.at("db");
        std::filesystem::copy(source, copy, std::filesystem::copy_options::recursive);
        auto db = open(copy);
        if (!db) return Attempt{true, false};
        // Commits beside a reader (with MVCC they leave versions, which the optimise drops for
        // what its snapshot leaves out or takes from the vector stores): a property changed, a
        // node given a property and deleted, a property under a key a vector then takes.
        std::optional<MultiFileTx> reader;
        if (mvcc) reader.emplace(std::move(*db->begin(TxMode::ReadOnly)));
        commit(*db, [](MultiFileTx& tx) { return tx.set_node_prop(1, 1, PropValue::integer(100)); });
        commit(*db, [](MultiFileTx& tx) { return tx.set_node_prop(4, 2, PropValue::string("gone")); });
        commit(*db, [](MultiFileTx& tx) { return tx.delete_node(4); });
        commit(*db, [](MultiFileTx& tx) { return tx.set_node_prop(6, 7, PropValue::string("hidden")); });
        commit(*db, [](MultiFileTx& tx) { return tx.set_node_vector(6, 7, {1.0f, 2.0f}); });
        const std::string before = testing::dump(*db, {}, true);
        const uint64_t generation = db->manifest().active_snapshot_gen;
        const Attempt a = fold_failing_at(k, failing, [&] { return db->optimize(); });
        EXPECT_EQ(testing::dump(*db, {}, true), before) << at;
        if (reader) {
          EXPECT_TRUE(db->commit(*reader).ok()) << at;
        }
        commit(*db, [](MultiFileTx& tx) { return tx.create_node("later"); });
        const std::string after = testing::dump(*db, {}, true);
        (void)db->close();
        db.reset();
        db = open(copy);
        if (db) {
          EXPECT_EQ(testing::dump(*db, {}, true), after) << "reopened; " << at;
          EXPECT_EQ(db->manifest().active_snapshot_gen, generation + (a.ok ? 1 : 0))
              << "reopened; " << at << (a.ok ? ": the optimise said it was made" : ": the optimise failed");
          EXPECT_TRUE(db->optimize().ok()) << at;
        }
        return a;
      });
      EXPECT_GT(failed, 100) << what;
    }
  }
}

TEST(OutOfMemoryTest, SingleFileCheckpointFailsAtEveryAllocationAndKeepsItsState) {
  for (bool background : {false, true}) {
    for (Failing failing : {Failing::Once, Failing::FromThenOn}) {
      const std::string what = std::string(background ? "background" : "blocking") + ", " + failing_name(failing);
      TempDir dir;
      const std::string source = dir.file();
      std::string expected;
      {
        auto db = open_ok(source);
        ASSERT_TRUE(db);
        fill(*db);
        expected = testing::dump(*db, {}, true);
        ASSERT_TRUE(db->close().ok());
      }
      const int failed = sweep([&](int64_t k) {
        const std::string at = what + ", allocation " + std::to_string(k);
        TempDir scratch;
        const std::string copy = scratch.file();
        std::filesystem::copy_file(source, copy);
        auto db = open_ok(copy);
        if (!db) return Attempt{true, false};
        const uint64_t generation = db->header().snapshot_gen;
        const Attempt a = fold_failing_at(
            k, failing, [&] { return background ? db->background_checkpoint() : db->checkpoint(); });
        EXPECT_EQ(testing::dump(*db, {}, true), expected) << at;
        EXPECT_FALSE(db->is_checkpoint_running()) << at;
        EXPECT_TRUE(db->begin(TxMode::ReadWrite).ok() && db->current_tx().create_node("later").ok() &&
                    db->commit(db->current_tx()).ok())
            << at;
        const std::string after = testing::dump(*db, {}, true);
        (void)db->close();
        db.reset();
        db = open_ok(copy);
        if (db) {
          EXPECT_EQ(testing::dump(*db, {}, true), after) << "reopened; " << at;
          EXPECT_EQ(db->header().snapshot_gen, generation + (a.ok ? 1 : 0))
              << "reopened; " << at << (a.ok ? ": the checkpoint said it was made" : ": the checkpoint failed");
          EXPECT_TRUE(db->optimize(SingleFileDb::OptimizeOptions()).ok()) << at;
        }
        return a;
      });
      EXPECT_GT(failed, 100) << what;
    }
  }
}

// A property value copied (or assigned) when memory runs out throws and leaves nothing behind: a
// commit copies values for its versions, a read for its answer.
TEST(OutOfMemoryTest, APropertyValueCopyThatRunsOutOfMemoryThrows) {
  for (const PropValue& value : {PropValue::string(std::string(100, 'x')), PropValue::vector({1.0f, 2.0f})}) {
    g_fail_countdown = 1;
    EXPECT_THROW({ PropValue copy(value); }, std::bad_alloc);
    PropValue target = PropValue::integer(7);
    g_fail_countdown = 1;
    EXPECT_THROW(target = value, std::bad_alloc);
    g_fail_countdown = 0;
    EXPECT_EQ(target, PropValue::integer(7));
    target = value;
    EXPECT_EQ(target, value);
  }
}

// A warning of what a failed step left behind is given whole when memory is gone, the error's
// text included.
TEST(OutOfMemoryTest, AWarningOfWhatIsLeftIsGivenWithNoMemory) {
  const std::string path = "/db/snapshots";
  const std::string name = std::string("snap_") + std::string(16, '0') + ".gds";
  const struct {
    DbError error;
    const char* text;
  } cases[] = {
      {DbError::io_errno(EIO), "IO error: Input/output error (os error 5)"},
      {DbError::io_text("a text of its own"), "IO error: a text of its own"},
  };
  for (const auto& c : cases) {
    ::testing::internal::CaptureStderr();
    g_keep_failing = true;
    g_fail_countdown = 1;
    WarningLine() << "Left " << path << "/" << name << " behind (" << c.error << ")";
    EXPECT_FALSE(stop_failing());  // nothing asked for memory
    EXPECT_EQ(::testing::internal::GetCapturedStderr(),
              "Warning: Left " + path + "/" + name + " behind (" + c.text + ")\n");
  }
}

// The transaction manager's half of a commit, which runs once the log write is durable, allocates
// nothing (a pruning past the limit only gives memory back, and is put off when memory runs
// short), whatever table the commits before it left. Each run is a list of commits by how many
// keys each writes: reservations can leave the table room for more entries than its index holds,
// and a commit that refills the table with the last of its own keys must not grow that index
// after its log write. Runs with a reader open make every commit enter all of its keys.
TEST(OutOfMemoryTest, ACommitsBookkeepingAfterItsLogWriteAllocatesNothing) {
  struct Run {
    std::vector<size_t> commits;
    bool reader = false;
  };
  const std::vector<Run> runs = {
      {{30000, 2000, 70000}},
      {{30000, 2000, 70000, 70000, 10}},
      {{120000, 10, 60000, 60000}},
      {{10, 50001, 50001, 100001}},
      {{30000, 2000, 70000}, true},
      {{120000, 120000, 10}, true},
  };
  for (const Run& run : runs) {
    TxManager m(1, 1);
    std::optional<TxId> reader;
    if (run.reader) reader = m.begin().first;
    NodeId next = 1;
    for (size_t keys : run.commits) {
      const std::string what =
          "a commit of " + std::to_string(keys) + " keys, table of " + std::to_string(m.committed_writes().size());
      const TxId t = m.begin().first;
      for (size_t i = 0; i < keys; ++i) m.record_write(t, WriteKey::for_node(next++));
      ASSERT_TRUE(m.check_conflicts(t).ok()) << what;
      TxManager::PreparedCommit prepared = m.prepare_commit(t);
      g_fail_countdown = 1;
      EXPECT_NO_THROW(m.finish_commit(t, std::move(prepared))) << what;
      g_fail_countdown = 0;
      EXPECT_EQ(m.transactions().count(t), run.reader ? 1u : 0u) << what;
    }
  }
}

// The collector's passes over the property versions only give memory back. One that runs out of
// memory at any of its allocations throws before it has changed anything, or finishes: it never
// leaves a slot listed as free while a chain still links it (the slot's next version would
// overwrite a committed value some reader reads), and the pass after it runs.
TEST(OutOfMemoryTest, ACollectorPassThatRunsOutOfMemoryLeavesEveryChainWhole) {
  // Chains of versions at timestamps 1..8, half of them with a newer one at 20: a pass at horizon
  // 10 frees the old tail of those and the whole of the others.
  auto fill = [](VersionChain& c) {
    for (uint64_t k = 1; k <= 40; ++k) {
      for (uint64_t ts = 1; ts <= 8; ++ts) c.append(node_prop_chain_key(k, 1), PropValue::integer(ts), ts, ts);
      if (k % 2 == 0) c.append(node_prop_chain_key(k, 1), PropValue::integer(20), 20, 20);
    }
  };
  auto linked_and_free = [](const VersionChain& c) {
    std::set<uint32_t> linked;
    for (uint64_t k = 1; k <= 40; ++k) {
      for (auto s = c.head(node_prop_chain_key(k, 1)); s && *s != kNoSlot; s = c.get(*s)->next) {
        linked.insert(*s);
      }
    }
    size_t both = 0;
    for (uint32_t s : c.free_slots()) both += linked.count(s);
    return both;
  };
  for (const char* pass : {"horizon", "depth"}) {
    for (int64_t at = 1;; ++at) {
      VersionChain c;
      fill(c);
      g_fail_countdown = at;
      bool threw = false;
      try {
        if (pass[0] == 'h') {
          c.prune_before(10);
        } else {
          c.truncate_to_depth(2, 0);
        }
      } catch (const std::bad_alloc&) {
        threw = true;
      }
      g_fail_countdown = 0;
      EXPECT_EQ(linked_and_free(c), 0u) << pass << " pass, allocation " << at << " failing";
      if (!threw) break;
    }
  }
  // A whole pass of the collector that throws leaves the next one to run.
  GcState gc;
  TxManager txm(1, 1);
  VersionStore store;
  fill(store.node_prop_versions());
  g_fail_countdown = 1;
  EXPECT_THROW(run_gc_pass(gc, txm, store, 100), std::bad_alloc);
  g_fail_countdown = 0;
  EXPECT_FALSE(run_gc_pass(gc, txm, store, 100).skipped);
}

// A commit that changes an edge holds no more memory than its apply takes. While every node of
// the change set has at most one end in each edge set, the ends live in the sets themselves and
// the sets' pool holds no slab; a commit's room counted one anyway, a mapping made and dropped at
// every such commit. Under an address space capped a little above what the process maps, a
// one-edge commit goes through: the heap's free blocks serve it (its batch buffer is the one the
// commits before freed).
TEST(OutOfMemoryTest, AOneEdgeCommitHoldsNoSlabItDoesNotNeed) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "the sanitizer's own mappings cannot run under an address-space limit";
#endif
  for (bool mvcc : {false, true}) {
    TempDir dir;
    MultiFileOpenOptions o;
    o.mvcc = mvcc;
    auto opened = MultiFileDb::open(dir.at("db"), o);
    ASSERT_TRUE(opened.ok()) << opened.error().message();
    auto db = std::move(opened).value();
    auto commit = [&](auto&& write) {
      EXPECT_TRUE(db->begin_current(TxMode::ReadWrite).ok());
      EXPECT_TRUE(db->with_current(write).ok());
      return db->commit_current();
    };
    ASSERT_TRUE(commit([](auto& tx) -> Status {
                  for (int i = 0; i < 100; ++i) {
                    TOVIK_ASSIGN_OR_RETURN(NodeId n, tx.create_node(std::nullopt));
                    (void)n;
                  }
                  return {};
                }).ok());
    ASSERT_TRUE(commit([](auto& tx) { return tx.add_edge(1, 1, 2); }).ok());
    rlimit old{};
    ASSERT_EQ(getrlimit(RLIMIT_AS, &old), 0);
    rlimit tight = old;
    tight.rlim_cur = (proc_status_kib("VmSize") << 10) + (size_t{40} << 10);
    ASSERT_EQ(setrlimit(RLIMIT_AS, &tight), 0);
    bool committed = false;
    try {
      committed = commit([](auto& tx) { return tx.add_edge(3, 1, 4); }).ok();
    } catch (const std::bad_alloc&) {
    }
    ASSERT_EQ(setrlimit(RLIMIT_AS, &old), 0);
    EXPECT_TRUE(committed) << "mvcc=" << mvcc;
    EXPECT_TRUE(db->read().edge_exists(3, 1, 4)) << "mvcc=" << mvcc;
    EXPECT_TRUE(db->close().ok());
  }
}

// ---- Commits, rollbacks and writes ----

// Everything a reader sees of what the transaction below writes to the graph: keys, every
// property, labels, out-edges with their properties and the vectors of key 7. (Not the node a
// check commits afterwards, keyed "later"; nor the names, which follow rules of their own when a
// transaction does not commit: a name made by get-or-create stays, as does, on a single file, one
// a transaction defined.)
template <class Db>
std::string dump_all(const Db& db) {
  const auto view = db.read();
  std::ostringstream o;
  std::vector<NodeId> ids = view.list_nodes();
  std::sort(ids.begin(), ids.end());
  for (NodeId id : ids) {
    if (view.get_node_key(id) == "later") continue;
    o << id << ' ' << view.get_node_key(id).value_or("-");
    if (auto props = view.get_node_props(id)) {
      for (const auto& [k, v] : std::map<PropKeyId, PropValue>(props->begin(), props->end())) o << " p" << k << '=' << prop_text(v);
    }
    for (LabelId l : view.get_node_labels(id)) o << " L" << l;
    auto out = view.get_out_edges(id);
    std::sort(out.begin(), out.end());
    for (auto [t, n] : out) {
      o << " ->" << t << ':' << n;
      if (auto p = view.get_edge_prop(id, t, n, 3)) o << "(e3=" << prop_text(*p) << ')';
    }
    if (auto v = view.get_node_vector(id, 7)) o << " v" << v->size();
    o << '\n';
  }
  return o.str();
}

// A transaction of every kind of change: nodes created with keys, properties, labels and a
// vector, edges among them and into the committed graph, an edge property, a property of a
// committed node, a committed edge and node deleted, a label defined here and an edge type made
// by get-or-create before it (which its commit logs).
template <class Db>
void write_transaction(Db& db) {
  const ETypeId made = *db.get_or_create_etype("E");
  auto r = db.with_current([&](auto& tx) -> Status {
    TOVIK_ASSIGN_OR_RETURN(LabelId label, tx.define_label("L"));
    NodeId prev = 1;
    for (int i = 0; i < 6; ++i) {
      TOVIK_ASSIGN_OR_RETURN(NodeId n, tx.create_node("t" + std::to_string(i)));
      TOVIK_TRY(tx.set_node_prop(n, 1, PropValue::string(std::string(40, static_cast<char>('a' + i)))));
      TOVIK_TRY(tx.set_node_prop(n, 2, PropValue::integer(i)));
      TOVIK_TRY(tx.add_node_label(n, label));
      TOVIK_TRY(tx.add_edge(prev, made, n));
      prev = n;
    }
    TOVIK_TRY(tx.set_edge_prop(1, made, prev - 5, 3, PropValue::integer(7)));
    TOVIK_TRY(tx.set_node_vector(prev, 7, {1.0f, 2.0f, 3.0f, 4.0f}));
    TOVIK_TRY(tx.set_node_prop(2, 1, PropValue::string("changed")));
    TOVIK_TRY(tx.delete_edge(3, 1, 4));
    return tx.delete_node(5);
  });
  ASSERT_TRUE(r.ok());
}

enum class Ended { Committed, CommittedInPart, Failed, FailedInPart };

// What the answer of a transaction's end (or a write's) says happened: the error a handle gives
// when memory ran out where its step could no longer be undone, or an error of another kind.
Ended ended_as(const TxFailure& failure) {
  const DbError* err = std::get_if<DbError>(&failure);
  EXPECT_TRUE(err && err->is(DbError::Kind::OutOfMemory)) << (err ? err->message() : "a slot refusal");
  const bool committed = err && err->first() == static_cast<uint64_t>(DbError::Unfinished::CommitApplied);
  return committed ? Ended::CommittedInPart : Ended::FailedInPart;
}

// What a commit's (or rollback's) answer says happened; a std::bad_alloc thrown out is a failure.
template <class Call>
Ended ended_by(Call&& call, bool& fired) {
  Ended e = Ended::Committed;
  try {
    TxResult<void> r = call();
    if (!r) e = ended_as(r.error());
  } catch (const std::bad_alloc&) {
    e = Ended::Failed;
  }
  fired = stop_failing();
  return e;
}

// A handle after an attempt: it still takes a transaction (or, when its memory holds part of a
// commit or of an undone transaction, refuses one with the error that says so), and closes.
template <class Db>
void check_usable(Db& db, Ended e, const std::string& what) {
  auto has = db.has_current();
  ASSERT_TRUE(has.ok()) << what << ": the transaction slot is poisoned";
  EXPECT_FALSE(*has) << what;
  auto begun = db.begin_current(TxMode::ReadWrite);
  if (e == Ended::CommittedInPart || e == Ended::FailedInPart) {
    ASSERT_FALSE(begun.ok()) << what;
    const DbError* err = std::get_if<DbError>(&begun.error());
    EXPECT_TRUE(err && err->is(DbError::Kind::OutOfMemory)) << what;
  } else {
    ASSERT_TRUE(begun.ok()) << what;
    EXPECT_TRUE(db.with_current([](auto& tx) { return tx.create_node("later"); }).ok()) << what;
    EXPECT_TRUE(db.commit_current().ok()) << what;
  }
  EXPECT_TRUE(db.close().ok()) << what;
}

// One database per layout ("file", "file-unsynced": a single file with syncs off, whose commit
// neither flushes nor writes its header, "dir", "mvcc", or "mvcc-reader": MVCC with another
// transaction open, so that a commit makes versions of everything it changes), filled, and what
// it reads before and after write_transaction commits.
template <class Db>
class TransactionEnds {
 public:
  explicit TransactionEnds(std::string layout) : layout_(std::move(layout)) {
    directory_ = !std::is_same_v<Db, SingleFileDb>;
    source_ = directory_ ? dir_.at("source") : dir_.file();
    if (directory_) std::filesystem::create_directory(source_);
    auto db = open(source_);
    EXPECT_TRUE(db);
    if (!db) return;
    fill(*db);
    before_ = dump_all(*db);
    EXPECT_TRUE(db->close().ok());
    TempDir scratch;
    db = open_copy(scratch);
    EXPECT_TRUE(db && db->begin_current(TxMode::ReadWrite).ok());
    if (!db) return;
    write_transaction(*db);
    EXPECT_TRUE(db->commit_current().ok());
    after_ = dump_all(*db);
    EXPECT_NE(after_, before_);
  }

  std::unique_ptr<Db> open(const std::string& path) const {
    if constexpr (std::is_same_v<Db, SingleFileDb>) {
      return open_ok(path, options(layout_ == "file-unsynced" ? SyncMode::Off : SyncMode::Full));
    } else {
      MultiFileOpenOptions o;
      o.mvcc = layout_ != "dir";
      o.mvcc_gc_interval_ms = 3600 * 1000;  // no collector pass allocates during an attempt
      auto opened = MultiFileDb::open(path, o);
      EXPECT_TRUE(opened.ok()) << opened.error().message();
      return opened.ok() ? std::move(opened).value() : nullptr;
    }
  }
  // A copy of the filled database in `scratch`, opened.
  std::unique_ptr<Db> open_copy(TempDir& scratch) {
    copy_ = directory_ ? scratch.at("db") : scratch.file();
    if (directory_) {
      std::filesystem::copy(source_, copy_, std::filesystem::copy_options::recursive);
    } else {
      std::filesystem::copy_file(source_, copy_);
    }
    return open(copy_);
  }
  // The copy opened again reads `expected`.
  void check_reopened(const std::string& expected, const std::string& what) const {
    auto db = open(copy_);
    ASSERT_TRUE(db);
    EXPECT_EQ(dump_all(*db), expected) << "reopened; " << what;
    if (expected == after_) {
      EXPECT_TRUE(db->get_label_id("L") && db->get_etype_id("E")) << "reopened; " << what;
    }
    EXPECT_TRUE(db->close().ok());
  }
  // `body` run with another transaction open beside the handle's (with MVCC, for "mvcc-reader").
  template <class Body>
  void beside_a_reader(Db& db, Body&& body) {
    std::optional<typename Db::Tx> reader;
    if constexpr (!std::is_same_v<Db, SingleFileDb>) {
      if (layout_ == "mvcc-reader") reader.emplace(std::move(*db.begin(TxMode::ReadOnly)));
    }
    body();
    if (reader) {
      EXPECT_TRUE(db.commit(*reader).ok());
    }
  }

  const std::string& layout() const { return layout_; }
  const std::string& before() const { return before_; }
  const std::string& after() const { return after_; }

 private:
  std::string layout_;
  TempDir dir_;
  bool directory_ = false;
  std::string source_;
  std::string copy_;
  std::string before_;
  std::string after_;
};

// Runs attempt(k) for k = 1, 2, ... while it asks for the next one.
template <class Attempt>
void for_each_allocation(Attempt&& attempt) {
  for (int64_t k = 1; k < 100000; ++k) {
    if (!attempt(k) || ::testing::Test::HasFailure()) break;
  }
}

// Runs `call` with its k-th allocation failing (and, `FromThenOn`, every later one): whether it
// threw std::bad_alloc; `fired` says whether the k-th allocation was reached.
template <class Call>
bool throws_at(int64_t k, Call&& call, bool& fired, Failing failing = Failing::Once) {
  fail_allocation(k, failing);
  bool threw = false;
  try {
    call();
  } catch (const std::bad_alloc&) {
    threw = true;
  }
  fired = stop_failing();
  return threw;
}

// A copy of the database opened with the transaction written and not yet ended (null, the failure
// recorded, when the copy does not open).
template <class Db>
auto open_written(TransactionEnds<Db>& t, TempDir& scratch) {
  auto db = t.open_copy(scratch);
  EXPECT_TRUE(db && db->begin_current(TxMode::ReadWrite).ok());
  if (db) write_transaction(*db);
  return db;
}

template <class Db>
void sweep_commits(TransactionEnds<Db>& t, Failing failing) {
  int failed = 0;
  int committed_in_part = 0;
  for_each_allocation([&](int64_t k) {
    const std::string what = t.layout() + ", allocation " + std::to_string(k) + " " + failing_name(failing);
    TempDir scratch;
    auto db = open_written(t, scratch);
    if (!db) return false;
    bool fired = false;
    Ended e = Ended::Committed;
    t.beside_a_reader(*db, [&] {
      fail_allocation(k, failing);
      e = ended_by([&] { return db->commit_current(); }, fired);
    });
    if (e != Ended::Committed) ++failed;
    if (e == Ended::CommittedInPart) ++committed_in_part;
    // The handle shows the whole transaction or none of it, unless it says it holds a part.
    if (e == Ended::Committed) {
      EXPECT_EQ(dump_all(*db), t.after()) << what;
    }
    if (e == Ended::Failed) {
      EXPECT_EQ(dump_all(*db), t.before()) << what;
    }
    check_usable(*db, e, what);
    db.reset();
    t.check_reopened(e == Ended::Committed || e == Ended::CommittedInPart ? t.after() : t.before(), what);
    return !(e == Ended::Committed && !fired);
  });
  // Failures before the log write (with a reader open, their versions taken back too) and after
  // it: both kinds of outcome were met.
  EXPECT_GT(failed - committed_in_part, 2) << t.layout() << ' ' << failing_name(failing);
  EXPECT_GT(committed_in_part, 2) << t.layout() << ' ' << failing_name(failing);
}

template <class Db>
void sweep_rollbacks(TransactionEnds<Db>& t, Failing failing) {
  for_each_allocation([&](int64_t k) {
    const std::string what = t.layout() + ", rollback, allocation " + std::to_string(k) + " " + failing_name(failing);
    TempDir scratch;
    auto db = open_written(t, scratch);
    if (!db) return false;
    bool fired = false;
    fail_allocation(k, failing);
    const Ended e = ended_by([&] { return db->rollback_current(); }, fired);
    // A rollback takes the transaction back whole, or says it could not (a single file's undo
    // that runs out of memory); it never throws.
    EXPECT_TRUE(e == Ended::Committed || e == Ended::FailedInPart) << what;
    if (e == Ended::Committed) {
      EXPECT_EQ(dump_all(*db), t.before()) << what;
    }
    check_usable(*db, e == Ended::Committed ? Ended::Failed : e, what);
    db.reset();
    t.check_reopened(t.before(), what);
    return fired;
  });
}

template <class Db>
void sweep_writes(TransactionEnds<Db>& t, Failing failing) {
  int ended = 0;
  for_each_allocation([&](int64_t k) {
    const std::string what = t.layout() + ", write, allocation " + std::to_string(k) + " " + failing_name(failing);
    TempDir scratch;
    auto db = open_written(t, scratch);
    if (!db) return false;
    bool fired = false;
    std::optional<TxFailure> refused;
    const bool threw = throws_at(k, [&] {
      auto r = db->with_current([](auto& tx) -> Status {
        TOVIK_ASSIGN_OR_RETURN(NodeId n, tx.create_node("w"));
        TOVIK_TRY(tx.set_node_prop(n, 1, PropValue::string(std::string(100, 'w'))));
        return tx.add_edge(1, 1, n);
      });
      // A single file's write whose taking back ran out of memory too says so (the error is
      // looked at once memory is back).
      if (!r) refused = r.error();
    }, fired, failing);
    std::optional<Ended> taken_back_short;
    if (refused) taken_back_short = ended_as(*refused);
    // A write that ran out of memory ended the transaction, whatever part of it was made.
    if (taken_back_short) {
      ++ended;
      EXPECT_EQ(*taken_back_short, Ended::FailedInPart) << what;
      EXPECT_FALSE(threw) << what;
    } else if (threw) {
      ++ended;
      EXPECT_EQ(dump_all(*db), t.before()) << what;
    } else {
      EXPECT_TRUE(db->rollback_current().ok()) << what;
    }
    check_usable(*db, taken_back_short.value_or(Ended::Failed), what);
    db.reset();
    t.check_reopened(t.before(), what);
    return fired;
  });
  EXPECT_GT(ended, 2) << t.layout() << ' ' << failing_name(failing);
}

class TransactionOutOfMemoryTest : public ::testing::TestWithParam<std::string> {
 protected:
  template <class Fn>
  void on_layout(Fn&& fn) {
    if (GetParam().starts_with("file")) {
      TransactionEnds<SingleFileDb> t(GetParam());
      fn(t);
    } else {
      TransactionEnds<MultiFileDb> t(GetParam());
      fn(t);
    }
  }
};

TEST_P(TransactionOutOfMemoryTest, ACommitsOutcomeIsWhatItsLogHoldsAtEveryAllocation) {
  for (Failing f : {Failing::Once, Failing::FromThenOn}) on_layout([f](auto& t) { sweep_commits(t, f); });
}

TEST_P(TransactionOutOfMemoryTest, ARollbackTakesTheTransactionBackAtEveryAllocation) {
  for (Failing f : {Failing::Once, Failing::FromThenOn}) on_layout([f](auto& t) { sweep_rollbacks(t, f); });
}

TEST_P(TransactionOutOfMemoryTest, AWriteThatRunsOutOfMemoryEndsItsTransaction) {
  for (Failing f : {Failing::Once, Failing::FromThenOn}) on_layout([f](auto& t) { sweep_writes(t, f); });
}

INSTANTIATE_TEST_SUITE_P(Layouts, TransactionOutOfMemoryTest, ::testing::Values("file", "file-unsynced", "dir", "mvcc", "mvcc-reader"));

// ---- A write that runs out of memory leaves nothing of itself ----
//
// A single file's write changes its change set at once, journalling each step so that the end of
// its transaction can take it back; a write that runs out of memory ends the transaction so. Any
// step it made without its journal entry would stay, and the next fold would write it into the
// file for a transaction the caller was told had failed.

// The change set a write meets: created nodes with keys (one key held twice, its older holder
// waiting behind; one held by a newer node than a creation below makes), changed and deleted
// nodes, added edges (a hub at the largest set one array holds, one whose last chunk is full, one
// chunked just above the size that folds back into an array), deleted edges, a source kept apart,
// edge properties, names, pending vectors, a deleted key, and a created node deleted with an edge
// into it and created again.
DeltaState delta_before_a_write() {
  using testing::kDeltaKey;
  DeltaState d;
  d.create_node(kDeltaKey, 1, "a");
  d.create_node(kDeltaKey, 3, "a");
  d.create_node(kDeltaKey, 4, std::nullopt);
  d.create_node(kDeltaKey, 5, "c");
  d.create_node(kDeltaKey, 8, "b");
  d.add_edge(kDeltaKey, 1, 1, 2);
  d.add_edge(kDeltaKey, 2, 1, 3);
  d.add_edge(kDeltaKey, 100, 1, 1);
  d.add_edge(kDeltaKey, 4, 1, 5);
  d.delete_edge(kDeltaKey, 4, 1, 5);
  d.delete_edge(kDeltaKey, 100, 1, 101);
  d.set_node_prop(kDeltaKey, 100, 1, PropValue::string(std::string(40, 'p')));
  d.add_node_label(kDeltaKey, 100, 1);
  d.remove_node_label(kDeltaKey, 101, 2);
  d.delete_node(kDeltaKey, 103);
  d.set_node_prop(kDeltaKey, 103, 1, PropValue::integer(3));
  for (NodeId n = 0; n < 256; ++n) d.add_edge(kDeltaKey, 200, 1, 1000 + n);
  for (NodeId n = 0; n < 384; ++n) d.add_edge(kDeltaKey, 201, 1, 2000 + n);
  for (NodeId n = 0; n < 257; ++n) d.add_edge(kDeltaKey, 202, 1, 3000 + n);
  for (NodeId n = 65; n < 257; ++n) d.delete_edge(kDeltaKey, 202, 1, 3000 + n);
  d.set_edge_prop(kDeltaKey, 1, 1, 2, 1, PropValue::string("e"));
  d.set_edge_prop(kDeltaKey, 2, 1, 3, 2, PropValue::integer(2));
  d.define_label(kDeltaKey, 1, "L");
  d.define_etype(kDeltaKey, 1, "E");
  d.define_propkey(kDeltaKey, 1, "P");
  d.set_pending_vector(kDeltaKey, 1, 7, std::vector<float>{1, 2});
  d.set_pending_vector(kDeltaKey, 2, 7, std::nullopt);
  d.add_deleted_key(kDeltaKey, "gone");
  d.create_node(kDeltaKey, 9, std::nullopt);
  d.add_edge(kDeltaKey, 100, 1, 9);
  d.delete_node(kDeltaKey, 9);
  d.create_node(kDeltaKey, 9, std::nullopt);
  d.add_edge(kDeltaKey, 101, 1, 9);
  d.add_edge(kDeltaKey, 102, 1, 9);
  d.delete_edge(kDeltaKey, 102, 1, 9);
  return d;
}

// `d` equal to `want`, with the counts and the index the walks read its edge sets by.
::testing::AssertionResult same_change_set(const DeltaState& d, const DeltaState& want) {
  if (!(d == want)) return ::testing::AssertionFailure() << "the change sets differ";
  if (d.added_edge_count() != want.added_edge_count() || d.deleted_edge_count() != want.deleted_edge_count()) {
    return ::testing::AssertionFailure() << "the edge counts differ";
  }
  std::set<NodeId> ids;
  for (const DeltaState* x : {&d, &want}) {
    for (const AdjacencyMap* m : {&x->out_add(), &x->out_del(), &x->in_add(), &x->in_del()}) {
      for (const auto& [id, set] : *m) ids.insert(id);
    }
  }
  auto same = [](EdgeEndSet::View view, const AdjacencyMap& map, NodeId id) {
    std::vector<EdgeEnd> seen(view.begin(), view.end());
    std::vector<EdgeEnd> held;
    if (auto it = map.find(id); it != map.end()) held.assign(it->second.begin(), it->second.end());
    return seen == held;
  };
  for (NodeId id : ids) {
    if (!same(d.added_out(id), d.out_add(), id) || !same(d.deleted_out(id), d.out_del(), id) ||
        !same(d.added_in(id), d.in_add(), id) || !same(d.deleted_in(id), d.in_del(), id)) {
      return ::testing::AssertionFailure() << "the edge index disagrees with the maps at node " << id;
    }
  }
  return ::testing::AssertionSuccess();
}

// Every change a write makes, with its k-th allocation failing for every k, and with the journal
// full, so that the write's first entry grows it (the 16 385th write of a transaction does): the
// rollback that ends the transaction puts back exactly the change set of its start.
TEST(OutOfMemoryTest, AChangeThatRunsOutOfMemoryIsTakenBackWhole) {
  using testing::kDeltaKey;
  struct Write {
    const char* name;
    std::function<void(DeltaState&)> run;
  };
  const std::vector<Write> writes = {
      {"create a node", [](DeltaState& d) { d.create_node(kDeltaKey, 50, std::nullopt); }},
      {"create a node far from the others", [](DeltaState& d) { d.create_node(kDeltaKey, 5000, std::nullopt); }},
      {"create a node with a new key", [](DeltaState& d) { d.create_node(kDeltaKey, 50, "new"); }},
      {"create a node with a key held", [](DeltaState& d) { d.create_node(kDeltaKey, 50, "a"); }},
      {"create a node below its key's holder", [](DeltaState& d) { d.create_node(kDeltaKey, 6, "b"); }},
      {"create a created node again", [](DeltaState& d) { d.create_node(kDeltaKey, 5, "d"); }},
      {"create a node with properties",
       [](DeltaState& d) {
         std::vector<std::pair<PropKeyId, PropValue>> props;
         props.emplace_back(1, PropValue::string(std::string(40, 'x')));
         props.emplace_back(2, PropValue::integer(2));
         d.create_node(kDeltaKey, 50, "p", props);
       }},
      {"delete a created node holding a shared key", [](DeltaState& d) { d.delete_node(kDeltaKey, 3); }},
      {"delete a created node with edges", [](DeltaState& d) { d.delete_node(kDeltaKey, 1); }},
      {"delete a created node under a deleted one's id", [](DeltaState& d) { d.delete_node(kDeltaKey, 9); }},
      {"delete a changed node", [](DeltaState& d) { d.delete_node(kDeltaKey, 100); }},
      {"forget a deleted node", [](DeltaState& d) { d.forget_node(kDeltaKey, 103); }},
      {"add an edge", [](DeltaState& d) { d.add_edge(kDeltaKey, 6, 1, 7); }},
      {"add an edge past one array", [](DeltaState& d) { d.add_edge(kDeltaKey, 200, 1, 1256); }},
      {"add an edge into a full chunk", [](DeltaState& d) { d.add_edge(kDeltaKey, 201, 1, 2384); }},
      {"add an edge deleted before", [](DeltaState& d) { d.add_edge(kDeltaKey, 100, 1, 101); }},
      {"delete an added edge", [](DeltaState& d) { d.delete_edge(kDeltaKey, 2, 1, 3); }},
      {"delete an edge back into one array", [](DeltaState& d) { d.delete_edge(kDeltaKey, 202, 1, 3000); }},
      {"delete an edge", [](DeltaState& d) { d.delete_edge(kDeltaKey, 7, 1, 8); }},
      {"set a property of a new record",
       [](DeltaState& d) { d.set_node_prop(kDeltaKey, 104, 1, PropValue::string(std::string(40, 'n'))); }},
      {"set a first property", [](DeltaState& d) { d.set_node_prop(kDeltaKey, 4, 1, PropValue::integer(1)); }},
      {"set another property", [](DeltaState& d) { d.set_node_prop(kDeltaKey, 100, 2, PropValue::floating(1.5)); }},
      {"replace a property", [](DeltaState& d) { d.set_node_prop(kDeltaKey, 100, 1, PropValue::vector({1, 2})); }},
      {"delete a property", [](DeltaState& d) { d.delete_node_prop(kDeltaKey, 100, 1); }},
      {"add a label", [](DeltaState& d) { d.add_node_label(kDeltaKey, 101, 3); }},
      {"add a removed label", [](DeltaState& d) { d.add_node_label(kDeltaKey, 101, 2); }},
      {"remove a label", [](DeltaState& d) { d.remove_node_label(kDeltaKey, 100, 1); }},
      {"remove a label of a new record", [](DeltaState& d) { d.remove_node_label(kDeltaKey, 104, 1); }},
      {"set a property of a new edge",
       [](DeltaState& d) { d.set_edge_prop(kDeltaKey, 6, 1, 7, 1, PropValue::string(std::string(200, 'e'))); }},
      {"set another edge property", [](DeltaState& d) { d.set_edge_prop(kDeltaKey, 1, 1, 2, 3, PropValue::boolean(true)); }},
      {"replace an edge property", [](DeltaState& d) { d.set_edge_prop(kDeltaKey, 1, 1, 2, 1, PropValue::null()); }},
      {"delete an edge property", [](DeltaState& d) { d.delete_edge_prop(kDeltaKey, 7, 1, 8, 2); }},
      {"delete a recorded edge property",
       [](DeltaState& d) { d.delete_recorded_edge_prop(kDeltaKey, EdgeTriple{2, 1, 3}, 2); }},
      {"drop an edge's properties",
       [](DeltaState& d) { d.drop_edge_props(kDeltaKey, EdgeTriple{1, 1, 2}, std::vector<PropKeyId>{1, 5}); }},
      {"drop an unrecorded edge's properties",
       [](DeltaState& d) { d.drop_edge_props(kDeltaKey, EdgeTriple{7, 1, 8}, std::vector<PropKeyId>{1, 2}); }},
      {"define a label", [](DeltaState& d) { d.define_label(kDeltaKey, 2, "M"); }},
      {"rename a label", [](DeltaState& d) { d.define_label(kDeltaKey, 1, "L2"); }},
      {"define an edge type", [](DeltaState& d) { d.define_etype(kDeltaKey, 2, "M"); }},
      {"define a property key", [](DeltaState& d) { d.define_propkey(kDeltaKey, 2, "M"); }},
      {"add a deleted key", [](DeltaState& d) { d.add_deleted_key(kDeltaKey, "x"); }},
      {"remove a deleted key", [](DeltaState& d) { d.remove_deleted_key(kDeltaKey, "gone"); }},
      {"set a vector", [](DeltaState& d) { d.set_pending_vector(kDeltaKey, 5, 7, std::vector<float>{3, 4}); }},
      {"replace a vector", [](DeltaState& d) { d.set_pending_vector(kDeltaKey, 1, 7, std::vector<float>{5, 6}); }},
      {"clear the vectors", [](DeltaState& d) { d.clear_pending_vectors(); }},
      {"clear", [](DeltaState& d) { d.clear(); }},
  };
  const DeltaState before = delta_before_a_write();
  for (const Write& w : writes) {
    int failed = 0;
    for (int64_t k = 1;; ++k) {
      DeltaState d = before;
      d.begin_undo();
      for (uint32_t id = 1000; d.undo_size() < 16 || d.undo_size() < d.undo_capacity(); ++id) {
        d.define_label(kDeltaKey, id, "filler");
      }
      bool fired = false;
      const bool threw = throws_at(k, [&] { w.run(d); }, fired);
      failed += threw ? 1 : 0;
      d.rollback_undo();
      const ::testing::AssertionResult same = same_change_set(d, before);
      EXPECT_TRUE(same) << w.name << ", allocation " << k << (threw ? " failing" : "");
      if (!fired || !same) break;
    }
    EXPECT_GT(failed, 0) << w.name;
  }
}

// The sweeps below fold and reopen a copy at every attempt and test nothing of durability: in a
// file system in memory, where the machine has one, their syncs cost nothing.
std::string scratch_parent() {
  return ::access("/dev/shm", W_OK | X_OK) == 0 ? "/dev/shm" : "/tmp";
}

// What the model of a database holds: everything a reader sees (nodes, keys, properties of every
// type, labels, edges both ways with their properties, vectors of keys 7 and 8, the counts) and
// the ids of the names the writes below define or make.
template <class Db>
std::string model_of(const Db& db) {
  std::ostringstream o;
  o << testing::dump(db, {7, 8}, true);
  for (const char* name : {"L", "E", "M", "G"}) {
    auto id = [](std::optional<uint32_t> v) { return v ? std::to_string(*v) : std::string("-"); };
    o << name << ": label " << id(db.get_label_id(name)) << " etype " << id(db.get_etype_id(name)) << " key "
      << id(db.get_propkey_id(name)) << '\n';
  }
  return o.str();
}

// A database on one layout ("file", "dir", "mvcc") holding what writes change, part of it folded
// into the snapshot and part of it only in the log, and copies of it opened with a transaction
// that has written before the write under test.
template <class Db>
class WrittenDatabase {
 public:
  struct Ids {
    NodeId folded[4] = {};  // keys a0..a3, in the snapshot, with their edges, properties, vectors
    NodeId logged[2] = {};  // keys b0, b1, committed since the fold
    NodeId own = 0;         // created by the open transaction before the write
    LabelId label = 0;
    ETypeId etype = 0;
  };

  // `wal_size`: a single file's log, large enough for the longest transaction written to it.
  explicit WrittenDatabase(std::string layout, uint64_t wal_size = kDefaultWalSize)
      : layout_(std::move(layout)), wal_size_(wal_size) {
    build();
  }

  std::unique_ptr<Db> open(const std::string& path) const {
    if constexpr (std::is_same_v<Db, SingleFileDb>) {
      SingleFileOpenOptions o = options();
      o.wal_size = wal_size_;
      return open_ok(path, o);
    } else {
      MultiFileOpenOptions o;
      o.mvcc = layout_ == "mvcc";
      o.mvcc_gc_interval_ms = 3600 * 1000;  // no collector pass allocates during an attempt
      auto opened = MultiFileDb::open(path, o);
      EXPECT_TRUE(opened.ok()) << opened.error().message();
      return opened.ok() ? std::move(opened).value() : nullptr;
    }
  }

  // A copy in `scratch`, opened, with a transaction that has created a node, given it a
  // property and an edge from a folded node, and given that edge a property.
  std::unique_ptr<Db> open_written(TempDir& scratch) {
    copy_ = layout_ == "file" ? scratch.file() : scratch.at("db");
    if (layout_ == "file") {
      std::filesystem::copy_file(path_, copy_);
    } else {
      std::filesystem::copy(path_, copy_, std::filesystem::copy_options::recursive);
    }
    auto db = open(copy_);
    EXPECT_TRUE(db && db->begin_current(TxMode::ReadWrite).ok());
    if (!db) return db;
    auto r = db->with_current([&](auto& tx) -> Status {
      TOVIK_ASSIGN_OR_RETURN(ids_.own, tx.create_node("w"));
      TOVIK_TRY(tx.set_node_prop(ids_.own, 1, PropValue::string(std::string(100, 'w'))));
      TOVIK_TRY(tx.add_edge(ids_.folded[0], ids_.etype, ids_.own));
      return tx.set_edge_prop(ids_.folded[0], ids_.etype, ids_.own, 2, PropValue::integer(5));
    });
    EXPECT_TRUE(r.ok());
    return db;
  }

  // The handle's transaction ended, the handle reads `expected`, and so does the copy opened
  // again (its log read back), which then takes the next transaction, folds, checks valid and
  // reads `expected` still, as it does opened once more. A name made after the attempt keeps its
  // id through the fold and the reopen: no id drawn for a name that was not made leaves a gap
  // among the ids, which a fold would make the last name pay for. A handle whose memory holds
  // part of the transaction (`holds_part`: taking it back ran out of memory) refuses the next one
  // instead, and only the files are looked at.
  void check_handle_and_files(std::unique_ptr<Db> db, const std::string& expected, const std::string& what,
                              bool holds_part = false) {
    auto has = db->has_current();
    ASSERT_TRUE(has.ok()) << what << ": the transaction slot is poisoned";
    EXPECT_FALSE(*has) << what;
    if (holds_part) {
      auto begun = db->begin_current(TxMode::ReadWrite);
      ASSERT_FALSE(begun.ok()) << what;
      const DbError* err = std::get_if<DbError>(&begun.error());
      EXPECT_TRUE(err && err->is(DbError::Kind::OutOfMemory)) << what;
    } else {
      EXPECT_EQ(model_of(*db), expected) << what;
    }
    EXPECT_TRUE(db->close().ok()) << what;
    db.reset();
    db = open(copy_);
    ASSERT_TRUE(db) << what;
    EXPECT_EQ(model_of(*db), expected) << "reopened from the log; " << what;
    ASSERT_TRUE(db->begin_current(TxMode::ReadWrite).ok()) << what;
    EXPECT_TRUE(db->with_current([](auto& tx) { return tx.create_node("later"); }).ok()) << what;
    EXPECT_TRUE(db->rollback_current().ok()) << what;
    const std::array<uint32_t, 3> made = {*db->get_or_create_label("Z"), *db->get_or_create_etype("Z"),
                                          *db->get_or_create_propkey("Z")};
    auto names_kept = [&made](const Db& d) {
      return d.get_label_id("Z") == made[0] && d.get_etype_id("Z") == made[1] && d.get_propkey_id("Z") == made[2];
    };
    EXPECT_TRUE(db->fold().ok()) << what;
    EXPECT_TRUE(db->check().valid) << what;
    EXPECT_EQ(model_of(*db), expected) << "folded; " << what;
    EXPECT_TRUE(names_kept(*db)) << "folded; " << what;
    EXPECT_TRUE(db->close().ok()) << what;
    db.reset();
    db = open(copy_);
    ASSERT_TRUE(db) << what;
    EXPECT_EQ(model_of(*db), expected) << "reopened; " << what;
    EXPECT_TRUE(names_kept(*db)) << "reopened; " << what;
    EXPECT_TRUE(db->check().valid) << "reopened; " << what;
    EXPECT_TRUE(db->close().ok());
  }

  const std::string& layout() const { return layout_; }
  const std::string& before() const { return before_; }
  const Ids& ids() const { return ids_; }

 private:
  // The database: what the writes change, half of it folded.
  void build() {
    path_ = layout_ == "file" ? dir_.file() : dir_.at("source");
    if (layout_ != "file") std::filesystem::create_directory(path_);
    auto db = open(path_);
    ASSERT_TRUE(db);
    ASSERT_TRUE(db->begin_current(TxMode::ReadWrite).ok());
    auto r = db->with_current([&](auto& tx) -> Status {
      TOVIK_ASSIGN_OR_RETURN(ids_.label, tx.define_label("L"));
      TOVIK_ASSIGN_OR_RETURN(ids_.etype, tx.define_etype("E"));
      for (int i = 0; i < 4; ++i) {
        TOVIK_ASSIGN_OR_RETURN(ids_.folded[i], tx.create_node("a" + std::to_string(i)));
        const NodeId n = ids_.folded[i];
        TOVIK_TRY(tx.set_node_prop(n, 1, PropValue::string(std::string(30, static_cast<char>('a' + i)))));
        TOVIK_TRY(tx.set_node_prop(n, 2, PropValue::integer(i)));
        TOVIK_TRY(tx.set_node_prop(n, 3, PropValue::floating(i + 0.5)));
        TOVIK_TRY(tx.set_node_prop(n, 4, PropValue::boolean(i % 2 == 0)));
        TOVIK_TRY(tx.set_node_prop(n, 5, PropValue::vector({1.0f, static_cast<float>(i)})));
        TOVIK_TRY(tx.set_node_prop(n, 6, PropValue::null()));
        if (i < 2) TOVIK_TRY(tx.add_node_label(n, ids_.label));
        if (i < 3) TOVIK_TRY(tx.set_node_vector(n, 7, {1.0f, static_cast<float>(i), 2.0f}));
        if (i > 0) {
          TOVIK_TRY(tx.add_edge(ids_.folded[i - 1], ids_.etype, n));
          TOVIK_TRY(tx.set_edge_prop(ids_.folded[i - 1], ids_.etype, n, 1, PropValue::string("edge")));
          TOVIK_TRY(tx.set_edge_prop(ids_.folded[i - 1], ids_.etype, n, 2, PropValue::integer(i)));
        }
      }
      return {};
    });
    ASSERT_TRUE(r.ok());
    ASSERT_TRUE(db->commit_current().ok());
    ASSERT_TRUE(db->fold().ok());
    ASSERT_TRUE(db->begin_current(TxMode::ReadWrite).ok());
    r = db->with_current([&](auto& tx) -> Status {
      for (int i = 0; i < 2; ++i) {
        TOVIK_ASSIGN_OR_RETURN(ids_.logged[i], tx.create_node("b" + std::to_string(i)));
        TOVIK_TRY(tx.set_node_prop(ids_.logged[i], 1, PropValue::string(std::string(30, 'b'))));
        TOVIK_TRY(tx.set_node_prop(ids_.logged[i], 2, PropValue::integer(10 + i)));
      }
      const NodeId a3 = ids_.folded[3], b0 = ids_.logged[0], b1 = ids_.logged[1];
      TOVIK_TRY(tx.add_node_label(b1, ids_.label));
      TOVIK_TRY(tx.set_node_vector(b0, 7, {2.0f, 1.0f, 0.0f}));
      for (auto [s, d] : {std::pair{a3, b0}, std::pair{b0, b1}, std::pair{b1, ids_.folded[0]}}) {
        TOVIK_TRY(tx.add_edge(s, ids_.etype, d));
        TOVIK_TRY(tx.set_edge_prop(s, ids_.etype, d, 1, PropValue::string("logged")));
      }
      return {};
    });
    ASSERT_TRUE(r.ok());
    ASSERT_TRUE(db->commit_current().ok());
    before_ = model_of(*db);
    ASSERT_TRUE(db->close().ok());
  }

  std::string layout_;
  uint64_t wal_size_;
  TempDir dir_{scratch_parent()};
  std::string path_;
  std::string copy_;
  std::string before_;
  Ids ids_;
};

// The writes under test, each on what WrittenDatabase holds: every kind of change a transaction
// makes, on nodes and edges folded into the snapshot, only logged, or made by the transaction.
template <class Db>
struct TxWrite {
  using Ids = typename WrittenDatabase<Db>::Ids;
  const char* name;
  std::function<Status(typename Db::Tx&, const Ids&)> run;
};

template <class Db>
std::vector<TxWrite<Db>> tx_writes() {
  using Tx = typename Db::Tx;
  using Ids = typename WrittenDatabase<Db>::Ids;
  auto created = [](std::optional<std::string> key) {
    return [key](Tx& tx, const Ids&) -> Status {
      TOVIK_TRY(tx.create_node(key));
      return {};
    };
  };
  auto set = [](const char* name, PropValue value) {
    return TxWrite<Db>{name, [value](Tx& tx, const Ids& ids) { return tx.set_node_prop(ids.folded[2], 1, value); }};
  };
  return {
      {"create_node", created(std::nullopt)},
      {"create_node with a key", created("new")},
      {"create_node with a key held", created("a1")},
      {"create_node with properties",
       [](Tx& tx, const Ids&) -> Status {
         std::vector<std::pair<PropKeyId, PropValue>> props;
         props.emplace_back(1, PropValue::string(std::string(60, 'x')));
         props.emplace_back(2, PropValue::integer(2));
         CreationResult created = tx.create_node("props", props);
         if (!created) return db_err(std::move(created).error().error);
         return {};
       }},
      {"delete_node folded", [](Tx& tx, const Ids& ids) { return tx.delete_node(ids.folded[1]); }},
      {"delete_node logged", [](Tx& tx, const Ids& ids) { return tx.delete_node(ids.logged[0]); }},
      {"delete_node of the transaction", [](Tx& tx, const Ids& ids) { return tx.delete_node(ids.own); }},
      {"add_edge", [](Tx& tx, const Ids& ids) { return tx.add_edge(ids.folded[2], ids.etype, ids.logged[1]); }},
      {"delete_edge folded",
       [](Tx& tx, const Ids& ids) { return tx.delete_edge(ids.folded[0], ids.etype, ids.folded[1]); }},
      {"delete_edge logged",
       [](Tx& tx, const Ids& ids) { return tx.delete_edge(ids.logged[0], ids.etype, ids.logged[1]); }},
      set("set_node_prop null", PropValue::null()),
      set("set_node_prop bool", PropValue::boolean(true)),
      set("set_node_prop int", PropValue::integer(-7)),
      set("set_node_prop float", PropValue::floating(2.25)),
      set("set_node_prop string", PropValue::string(std::string(200, 's'))),
      set("set_node_prop vector", PropValue::vector({1.0f, 2.0f, 3.0f})),
      {"set_node_prop new key",
       [](Tx& tx, const Ids& ids) { return tx.set_node_prop(ids.folded[3], 9, PropValue::string(std::string(50, 'k'))); }},
      {"delete_node_prop", [](Tx& tx, const Ids& ids) { return tx.delete_node_prop(ids.folded[2], 2); }},
      {"set_edge_prop",
       [](Tx& tx, const Ids& ids) {
         return tx.set_edge_prop(ids.folded[1], ids.etype, ids.folded[2], 9, PropValue::string(std::string(200, 'e')));
       }},
      {"set_edge_prop again",
       [](Tx& tx, const Ids& ids) {
         return tx.set_edge_prop(ids.logged[0], ids.etype, ids.logged[1], 1, PropValue::floating(0.5));
       }},
      {"delete_edge_prop",
       [](Tx& tx, const Ids& ids) { return tx.delete_edge_prop(ids.folded[0], ids.etype, ids.folded[1], 2); }},
      {"add_node_label", [](Tx& tx, const Ids& ids) { return tx.add_node_label(ids.folded[2], ids.label); }},
      {"remove_node_label", [](Tx& tx, const Ids& ids) { return tx.remove_node_label(ids.folded[0], ids.label); }},
      {"set_node_vector", [](Tx& tx, const Ids& ids) { return tx.set_node_vector(ids.folded[3], 7, {4.0f, 5.0f, 6.0f}); }},
      {"set_node_vector new key", [](Tx& tx, const Ids& ids) { return tx.set_node_vector(ids.folded[3], 8, {1.0f, 2.0f}); }},
      {"delete_node_vector", [](Tx& tx, const Ids& ids) { return tx.delete_node_vector(ids.folded[0], 7); }},
      {"define_label", [](Tx& tx, const Ids&) -> Status {
         TOVIK_TRY(tx.define_label("M"));
         return {};
       }},
      {"define_etype", [](Tx& tx, const Ids&) -> Status {
         TOVIK_TRY(tx.define_etype("M"));
         return {};
       }},
      {"define_propkey", [](Tx& tx, const Ids&) -> Status {
         TOVIK_TRY(tx.define_propkey("M"));
         return {};
       }},
  };
}

// The attempts at allocation k: every k up to 64, then each half as far again, so that a write of
// many allocations still takes few attempts; the sweep ends at the first k the write does not
// reach.
int64_t next_allocation(int64_t k) { return k < 64 ? k + 1 : k + k / 2; }

// Runs `write(db)` on copies of `t`, after `prepare(db)`, with its k-th allocation failing (alone,
// or with every later one), for every k the sweep takes. A write that runs out of memory leaves
// the database as the transaction without it leaves it once ended (which the write did, or,
// `ends_transaction` false, left to the caller), on the handle, after a fold and after a reopen;
// one that gets through leaves what it leaves once its transaction is rolled back. `write`
// returns the write's refusal, if any: only a single file's, when taking the transaction back ran
// out of memory as well, which leaves the files as the transaction without it. Returns how many
// attempts failed.
template <class Db, class Prepare, class Write>
int sweep_failing(WrittenDatabase<Db>& t, const std::string& name, bool ends_transaction, Prepare&& prepare,
                  Write&& write, Failing failing = Failing::Once) {
  // What the transaction leaves when rolled back without the write, and with it.
  std::string unwritten;
  std::string kept;
  for (std::string* model : {&unwritten, &kept}) {
    TempDir scratch(scratch_parent());
    auto db = t.open_written(scratch);
    if (!db) return 0;
    prepare(*db);
    if (model == &kept) write(*db);
    EXPECT_TRUE(db->rollback_current().ok());
    *model = model_of(*db);
    EXPECT_TRUE(db->close().ok());
  }
  int failed = 0;
  for (int64_t k = 1;; k = next_allocation(k)) {
    const std::string what = t.layout() + ", " + name + ", allocation " + std::to_string(k) + " " + failing_name(failing);
    TempDir scratch(scratch_parent());
    auto db = t.open_written(scratch);
    if (!db) break;
    prepare(*db);
    bool fired = false;
    std::optional<TxFailure> refused;
    const bool threw = throws_at(k, [&] { refused = write(*db); }, fired, failing);
    if (refused) {
      EXPECT_EQ(ended_as(*refused), Ended::FailedInPart) << what;
      EXPECT_TRUE(ends_transaction && !threw) << what;
    }
    const bool ended = threw || refused;
    failed += ended ? 1 : 0;
    auto open = db->has_current();
    EXPECT_TRUE(open.ok()) << what << ": the transaction slot is poisoned";
    if (open.ok() && *open) {
      EXPECT_FALSE(ended && ends_transaction) << what;
      EXPECT_TRUE(db->rollback_current().ok()) << what;
    } else {
      EXPECT_TRUE(ended && ends_transaction) << what;
    }
    t.check_handle_and_files(std::move(db), ended ? unwritten : kept, what, refused.has_value());
    if (!fired || ::testing::Test::HasFailure()) break;
  }
  return failed;
}

template <class Db>
void sweep_failed_writes(WrittenDatabase<Db>& t, Failing failing) {
  // Some writes allocate nothing where they meet room made before (a single file's node creation
  // into its journal's room): the failures are counted over them all.
  int failed = 0;
  for (const TxWrite<Db>& write : tx_writes<Db>()) {
    failed += sweep_failing(
        t, write.name, true, [](Db&) {},
        [&](Db& db) -> std::optional<TxFailure> {
          auto r = db.with_current([&](auto& tx) { return write.run(tx, t.ids()); });
          if (r) return std::nullopt;
          return r.error();
        },
        failing);
  }
  EXPECT_GT(failed, 100) << t.layout() << ' ' << failing_name(failing);
}

// A name get-or-create makes inside a transaction is the dictionary's at once, whatever becomes of
// the transaction; one whose making runs out of memory is nowhere, and the transaction goes on.
// Also a name the transaction defined (a directory's waits for the commit till then).
template <class Db>
void sweep_failed_names(WrittenDatabase<Db>& t) {
  struct Make {
    const char* name;
    std::function<void(Db&)> prepare;
    std::function<void(Db&)> make;
  };
  auto nothing = [](Db&) {};
  const std::vector<Make> makes = {
      {"get_or_create_label", nothing, [](Db& db) { *db.get_or_create_label("G"); }},
      {"get_or_create_etype", nothing, [](Db& db) { *db.get_or_create_etype("G"); }},
      {"get_or_create_propkey", nothing, [](Db& db) { *db.get_or_create_propkey("G"); }},
      {"get_or_create_label of a name defined",
       [](Db& db) {
         EXPECT_TRUE(db.with_current([](auto& tx) -> Status {
                         TOVIK_TRY(tx.define_label("M"));
                         return {};
                       }).ok());
       },
       [](Db& db) { *db.get_or_create_label("M"); }},
  };
  // (On a single file the defined name is the dictionary's already: getting it allocates nothing.)
  int failed = 0;
  for (const Make& m : makes) {
    failed += sweep_failing(t, m.name, false, m.prepare, [&](Db& db) -> std::optional<TxFailure> {
      m.make(db);
      return std::nullopt;
    });
  }
  EXPECT_GT(failed, 3) << t.layout();
}

// The fault as it was met: one transaction writes on and on, and the first allocation of a large
// block fails (the address space is used up while small blocks still come from the heap): on a
// single file, the journal's growth past its largest buffer kept between transactions, after a
// few thousand writes. The write that met it ended the transaction and left nothing of it.
template <class Db>
void fail_a_long_transaction(WrittenDatabase<Db>& t) {
  using Tx = typename Db::Tx;
  using Ids = typename WrittenDatabase<Db>::Ids;
  constexpr int kWrites = 20000;
  const std::vector<std::pair<const char*, std::function<Status(Tx&, const Ids&, int)>>> writes = {
      {"edge properties",
       [](Tx& tx, const Ids& ids, int i) -> Status {
         if (i == 0) TOVIK_TRY(tx.add_edge(ids.folded[3], ids.etype, ids.own));
         const NodeId src = i % 2 == 0 ? ids.folded[3] : ids.own;
         return tx.set_edge_prop(src, ids.etype, src == ids.own ? ids.folded[3] : ids.own,
                                 static_cast<PropKeyId>(10 + i), PropValue::string(std::string(200, 'x')));
       }},
      {"keyed nodes",
       [](Tx& tx, const Ids&, int i) -> Status {
         TOVIK_TRY(tx.create_node("n" + std::to_string(i)));
         return {};
       }},
      {"vectors of a new key",
       [](Tx& tx, const Ids&, int) -> Status {
         TOVIK_ASSIGN_OR_RETURN(NodeId n, tx.create_node(std::nullopt));
         return tx.set_node_vector(n, 8, {1.0f, 2.0f, 3.0f, 4.0f});
       }},
  };
  for (const auto& [name, write] : writes) {
    const std::string what = t.layout() + ", " + name;
    TempDir scratch(scratch_parent());
    auto db = t.open_written(scratch);
    ASSERT_TRUE(db);
    int written = 0;
    g_fail_at_least = size_t{512} << 10;
    bool threw = false;
    try {
      for (; written < kWrites; ++written) {
        auto r = db->with_current([&](auto& tx) { return write(tx, t.ids(), written); });
        if (!r.ok()) {
          ADD_FAILURE() << what << ": write " << written << " refused";
          break;
        }
      }
    } catch (const std::bad_alloc&) {
      threw = true;
    }
    g_fail_at_least = 0;
    if constexpr (std::is_same_v<Db, SingleFileDb>) {
      EXPECT_TRUE(threw) << what << ": no large allocation failed";
    }
    if (!threw) {
      EXPECT_EQ(written, kWrites) << what;
      EXPECT_TRUE(db->rollback_current().ok()) << what;
    }
    t.check_handle_and_files(std::move(db), t.before(), what + ", " + std::to_string(written) + " writes");
  }
}

class FailedWriteTest : public ::testing::TestWithParam<std::string> {
 protected:
  template <class Fn>
  void on_layout(Fn&& fn, uint64_t wal_size = kDefaultWalSize) {
    if (GetParam() == "file") {
      WrittenDatabase<SingleFileDb> t(GetParam(), wal_size);
      if (!HasFatalFailure()) fn(t);
    } else {
      WrittenDatabase<MultiFileDb> t(GetParam());
      if (!HasFatalFailure()) fn(t);
    }
  }
};

TEST_P(FailedWriteTest, AWriteThatRunsOutOfMemoryLeavesNothingAtEveryAllocation) {
  for (Failing f : {Failing::Once, Failing::FromThenOn}) on_layout([f](auto& t) { sweep_failed_writes(t, f); });
}

TEST_P(FailedWriteTest, ANameThatCannotBeMadeIsNowhere) {
  on_layout([](auto& t) { sweep_failed_names(t); });
}

TEST_P(FailedWriteTest, ALongTransactionThatRunsOutOfMemoryLeavesNothing) {
  on_layout([](auto& t) { fail_a_long_transaction(t); }, uint64_t{8} << 20);
}

INSTANTIATE_TEST_SUITE_P(Layouts, FailedWriteTest, ::testing::Values("file", "dir", "mvcc"));

}  // namespace
}  // namespace tovik
