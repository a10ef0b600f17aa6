// MVCC of the multi-file engine: conflicts, versions, the collector and its thread; and crash
// recovery of committed transactions (child processes that exit without closing).
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <map>
#include <thread>

#include "engine/multi_file/db.h"
#include "engine/multi_file/mvcc/gc.h"
#include "temp_dir.h"

namespace tovik {
namespace {

namespace fs = std::filesystem;

using tovik::testing::TempDir;

MultiFileOpenOptions mvcc_options(uint64_t interval_ms = 60000) {
  MultiFileOpenOptions o;
  o.mvcc = true;
  o.mvcc_gc_interval_ms = interval_ms;
  return o;
}

TEST(TxManagerTest, FirstCommitterWinsAndPruning) {
  TxManager m(1, 1);
  auto [a, sa] = m.begin();
  auto [b, sb] = m.begin();
  EXPECT_EQ(sa, sb);
  m.record_write(a, "nodeprop:1:1");
  m.record_write(b, "nodeprop:1:1");
  m.record_write(b, "node:9");
  ASSERT_TRUE(m.check_conflicts(a).ok());
  EXPECT_TRUE(m.commit(a).others_active);
  auto c = m.check_conflicts(b);
  ASSERT_FALSE(c.ok());
  EXPECT_EQ(c.error().message(), "Transaction 2 conflict on keys: [\"nodeprop:1:1\"]");
  m.remove(b);
  EXPECT_EQ(m.check_conflicts(99).error().message(), "Internal error: Transaction 99 not found");
  auto [d, sd] = m.begin();  // begins after a's commit: no conflict
  m.record_write(d, "nodeprop:1:1");
  ASSERT_TRUE(m.check_conflicts(d).ok());
  EXPECT_FALSE(m.commit(d).others_active);
  EXPECT_EQ(m.transactions().count(d), 0u);

  TxManager big(1, 1);
  auto [t, st] = big.begin();
  for (int i = 0; i <= 100000; ++i) big.record_write(t, "k" + std::to_string(i));
  big.commit(t);
  EXPECT_EQ(big.committed_writes().size(), 50000u);
  EXPECT_EQ(big.committed_writes_pruned(), 50001u);
}

TEST(TxManagerTest, PruningGoesOldestFirstAndStopsAtTheHorizon) {
  TxManager m(1, 1);
  auto commit_keys = [&](uint64_t first, uint64_t count) {
    auto [t, st] = m.begin();
    for (uint64_t i = first; i < first + count; ++i) m.record_write(t, WriteKey::for_node(i));
    EXPECT_TRUE(m.check_conflicts(t).ok());
    return m.commit(t).commit_ts;
  };
  auto timestamps = [&] {
    std::map<uint64_t, size_t> by_ts;
    for (const auto& [key, ts] : m.committed_writes()) ++by_ts[ts];
    return by_ts;
  };
  const uint64_t t1 = commit_keys(0, 60000);
  const uint64_t t2 = commit_keys(60000, 60000);
  // 120 000 entries: all of the older commit go, then 10 000 of the newer.
  EXPECT_EQ(timestamps(), (std::map<uint64_t, size_t>{{t2, 50000}}));
  EXPECT_EQ(m.committed_writes_pruned(), 70000u);
  EXPECT_GT(t2, t1);

  // An Active transaction that began before the next commit holds that commit's entries: only the
  // older ones may go, however far above the limit the table stays.
  auto [held, held_ts] = m.begin();
  const uint64_t t3 = commit_keys(120000, 100001);
  EXPECT_EQ(timestamps(), (std::map<uint64_t, size_t>{{t3, 100001}}));
  EXPECT_EQ(m.committed_writes_pruned(), 120000u);
  // The held transaction conflicts on the keys committed after it began, listed as text.
  m.record_write(held, "node:120000");
  m.record_write(held, "node:59999");  // pruned: no longer a conflict
  EXPECT_EQ(m.check_conflicts(held).error().message(),
            "Transaction " + std::to_string(held) + " conflict on keys: [\"node:120000\"]");
  EXPECT_LE(held_ts, t3);
}

// Where the cut falls: among the newest commit's entries, or inside an older commit when the newest
// alone is fewer than the entries that stay.
TEST(TxManagerTest, PruningCutsInsideTheCommitThatHoldsTheTarget) {
  struct Case {
    std::vector<uint64_t> commits;                // keys per commit, oldest first
    std::vector<size_t> left;                     // entries left per commit
  };
  const Case cases[] = {
      {{40000, 40000, 30000}, {0, 20000, 30000}},  // the cut inside the middle commit
      {{30000, 30000, 50001}, {0, 0, 50000}},      // inside the newest
      {{20000, 20000, 20000, 20000, 20001}, {0, 0, 9999, 20000, 20001}},
  };
  for (const Case& c : cases) {
    TxManager m(1, 1);
    std::vector<uint64_t> ts;
    uint64_t first = 0;
    for (uint64_t count : c.commits) {
      auto [t, st] = m.begin();
      for (uint64_t i = first; i < first + count; ++i) m.record_write(t, WriteKey::for_node(i));
      first += count;
      ts.push_back(m.commit(t).commit_ts);
    }
    std::map<uint64_t, size_t> by_ts;
    for (const auto& [key, at] : m.committed_writes()) ++by_ts[at];
    std::map<uint64_t, size_t> want;
    for (size_t i = 0; i < ts.size(); ++i) {
      if (c.left[i] != 0) want[ts[i]] = c.left[i];
    }
    EXPECT_EQ(by_ts, want);
    EXPECT_EQ(m.committed_writes().size(), kCommittedWritesPruneTarget);
  }
}

// Pruning works in the table's own memory, commit after commit, and still finds every key it
// kept; the room a very large commit needed is given back.
TEST(TxManagerTest, PruningInPlaceKeepsEveryLookUpAndGivesBackARunawayRoom) {
  TxManager m(1, 1);
  auto commit_keys = [&](uint64_t first, uint64_t count) {
    auto [t, st] = m.begin();
    for (uint64_t i = first; i < first + count; ++i) {
      m.record_write(t, WriteKey::for_node(i));
      m.record_write(t, WriteKey::for_node_prop(i, 1));
    }
    return m.commit(t).commit_ts;
  };
  uint64_t ts = 0;
  for (uint64_t batch = 0; batch < 4; ++batch) ts = commit_keys(batch * 60000, 60000);
  EXPECT_EQ(m.committed_writes().size(), kCommittedWritesPruneTarget);
  EXPECT_EQ(m.committed_writes_pruned(), 4 * 120000 - kCommittedWritesPruneTarget);
  for (const auto& [key, at] : m.committed_writes()) {
    ASSERT_EQ(at, ts);
    ASSERT_NE(m.committed_writes().find(key), m.committed_writes().end());
  }
  // A held transaction still meets the keys committed after it began.
  auto [held, held_ts] = m.begin();
  commit_keys(1000000, 300000);
  m.record_write(held, WriteKey::for_node_prop(1299999, 1));
  EXPECT_EQ(m.check_conflicts(held).error().message(),
            "Transaction " + std::to_string(held) + " conflict on keys: [\"nodeprop:1299999:1\"]");
  m.remove(held);
  commit_keys(2000000, 10);
  EXPECT_EQ(m.committed_writes().size(), kCommittedWritesPruneTarget);
  EXPECT_LE(m.committed_writes().capacity(), kCommittedWritesRoomKept);
}

// A commit past the limit (a bulk load's batch) grows the table for itself alone; what stays
// after the pruning is sized for the entries kept, not for the commit. Commits within the limit
// keep their room (the table's own growth), as the test above pins.
TEST(TxManagerTest, ACommitPastTheLimitLeavesNoRoomForItselfBehind) {
  for (const size_t keys : {kCommittedWritesLimit + 1, 3 * kCommittedWritesLimit}) {
    TxManager m(1, 1);
    auto [t, st] = m.begin();
    for (uint64_t i = 0; i < keys; ++i) m.record_write(t, WriteKey::for_node(i));
    m.commit(t);
    EXPECT_EQ(m.committed_writes().size(), kCommittedWritesPruneTarget);
    EXPECT_LE(m.committed_writes().capacity(), 2 * kCommittedWritesPruneTarget) << keys;
    EXPECT_EQ(m.committed_writes_pruned(), keys - kCommittedWritesPruneTarget);
  }
}

// Timestamps near the top of the committed-write entry's range still meet and miss as they should:
// the conflict test compares every byte of them.
TEST(TxManagerTest, ConflictsAtTheTopOfTheClock) {
  const uint64_t top = (uint64_t{1} << 56) - 4;
  TxManager m(1, top);
  auto [a, sa] = m.begin();
  auto [b, sb] = m.begin();
  m.record_write(a, WriteKey::for_node_prop(7, 1));
  m.record_write(b, WriteKey::for_node_prop(7, 1));
  ASSERT_TRUE(m.check_conflicts(a).ok());
  EXPECT_EQ(m.commit(a).commit_ts, top);
  EXPECT_EQ(m.committed_writes().find(WriteKey::for_node_prop(7, 1))->second, top);
  EXPECT_EQ(m.check_conflicts(b).error().message(),
            "Transaction " + std::to_string(b) + " conflict on keys: [\"nodeprop:7:1\"]");
  m.remove(b);
  auto [c, sc] = m.begin();  // began after a's commit
  m.record_write(c, WriteKey::for_node_prop(7, 1));
  EXPECT_TRUE(m.check_conflicts(c).ok());
}

// A commit with no other transaction Active whose pruning keeps only its own keys builds the
// table from those keys alone: the same entries in the same order, and the same counter, as the
// road every other commit takes (entering every key, then pruning).
TEST(TxManagerTest, ACommitAloneLeavesWhatEnteringAndPruningLeaves) {
  using Keys = std::vector<WriteKey>;
  auto nodes = [](uint64_t first, uint64_t count) {
    Keys k;
    for (uint64_t i = first; i < first + count; ++i) k.push_back(WriteKey::for_node(i));
    return k;
  };
  auto batch = [](uint64_t first, uint64_t count) {  // a bulk load's: each node and its property
    Keys k;
    for (uint64_t i = first; i < first + count; ++i) {
      k.push_back(WriteKey::for_node(i));
      k.push_back(WriteKey::for_node_prop(i, 3));
    }
    return k;
  };
  auto join = [](std::initializer_list<Keys> parts) {
    Keys k;
    for (const Keys& p : parts) k.insert(k.end(), p.begin(), p.end());
    return k;
  };
  auto reversed = [](Keys k) {
    std::reverse(k.begin(), k.end());
    return k;
  };
  auto every_other = [](const Keys& k) {
    Keys out;
    for (size_t i = 0; i < k.size(); i += 2) out.push_back(k[i]);
    return out;
  };
  struct Case {
    const char* name;
    std::vector<Keys> commits;  // each by a transaction of its own, one after another
    bool hold = false;          // a transaction Active across all but the last commit
  };
  const Case cases[] = {
      {"just past the limit", {nodes(0, kCommittedWritesLimit + 1)}},
      {"a bulk load's batches", {batch(1, 100000), batch(100001, 100000), batch(200001, 30000)}},
      // Keys written again: where the table held them, in its order, not where this commit wrote them.
      {"held keys written again among more new ones",
       {nodes(0, 50000), join({reversed(nodes(20000, 30000)), nodes(100000, 60000), nodes(0, 1000)})}},
      {"held keys written again, fewer new ones than the target",
       {nodes(0, 90000), join({nodes(200000, 10000), reversed(nodes(10000, 40000)), nodes(300000, 10000)})}},
      {"held keys only, past the limit", {nodes(0, 100000), nodes(0, 60000), reversed(nodes(0, 100001))}},
      // Repeats: a key's place is its first write.
      {"repeats in the write set", {join({nodes(0, 80000), reversed(nodes(0, 80000)), every_other(nodes(70000, 50000))})}},
      {"repeats leave no more than the target", {join({nodes(0, 40000), nodes(0, 40000), nodes(0, 40000)}), nodes(5, 50001)}},
      {"under the limit", {nodes(0, 30000), nodes(30000, 60001)}},
      // The edges of the shortcut (each commit adds one key named by text).
      {"the table exactly at the limit", {nodes(0, kCommittedWritesLimit - 1)}},
      {"the table one past the limit", {nodes(0, kCommittedWritesLimit)}},
      {"exactly the target of distinct keys after a full table",
       {nodes(0, 60000), nodes(100000, kCommittedWritesPruneTarget - 1)}},
      {"one past the target of distinct keys after a full table",
       {nodes(0, 60000), nodes(100000, kCommittedWritesPruneTarget)}},
      {"past the target with repeats, the target of distinct keys",
       {nodes(0, 60000), join({nodes(100000, kCommittedWritesPruneTarget - 1), nodes(100000, 10)})}},
      {"batches of exactly the target", {nodes(0, kCommittedWritesPruneTarget + 1), nodes(100000, kCommittedWritesPruneTarget + 1),
                                         nodes(200000, kCommittedWritesPruneTarget + 1)}},
      {"after a held transaction ends", {nodes(0, 90000), nodes(90000, 90000), batch(500000, 70000)}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TxManager alone(1, 1), entering(1, 1);
    entering.set_commit_shortcut_for_testing(false);
    std::optional<TxId> held;
    for (TxManager* m : {&alone, &entering}) {
      if (c.hold) held = m->begin().first;
      for (size_t i = 0; i < c.commits.size(); ++i) {
        if (held && i + 1 == c.commits.size()) m->remove(*held);
        auto [t, st] = m->begin();
        for (const WriteKey& k : c.commits[i]) m->record_write(t, k);
        // A key named by text only (such a key is kept as text, with its own entry).
        m->record_write(t, "label:" + std::to_string(i));
        ASSERT_TRUE(m->check_conflicts(t).ok());
        m->commit(t);
      }
    }
    using Entries = std::vector<std::pair<WriteKey, uint64_t>>;
    const Entries got(alone.committed_writes().begin(), alone.committed_writes().end());
    const Entries want(entering.committed_writes().begin(), entering.committed_writes().end());
    ASSERT_EQ(got.size(), want.size());
    for (size_t i = 0; i < got.size(); ++i) {
      ASSERT_EQ(alone.key_text(got[i].first), entering.key_text(want[i].first)) << "entry " << i;
      ASSERT_EQ(got[i].second, want[i].second) << "entry " << i;
    }
    EXPECT_EQ(alone.committed_writes_pruned(), entering.committed_writes_pruned());
    EXPECT_EQ(alone.current_ts(), entering.current_ts());
    for (const auto& [key, ts] : got) ASSERT_NE(alone.committed_writes().find(key), alone.committed_writes().end());
    EXPECT_LE(alone.committed_writes().capacity(), std::max(entering.committed_writes().capacity(), 2 * kCommittedWritesPruneTarget));
  }
}

TEST(MvccEngine, ConflictListsEveryKindOfKeyOnceInWriteOrder) {
  TempDir dir;
  auto db = std::move(MultiFileDb::open(dir.path(), mvcc_options())).value();
  NodeId n1, n2;
  {
    auto tx = db->begin();
    n1 = *tx->create_node(std::nullopt);
    n2 = *tx->create_node(std::nullopt);
    ASSERT_TRUE(db->commit(*tx).ok());
  }
  const ETypeId t = 4000000000u;
  const PropKeyId pk = 4294967295u;
  auto a = db->begin();
  auto b = db->begin();
  ASSERT_TRUE(a->add_node_label(n1, 1).ok());
  ASSERT_TRUE(a->add_edge(n1, t, n2).ok());
  ASSERT_TRUE(a->set_node_prop(n1, pk, PropValue::integer(1)).ok());
  ASSERT_TRUE(a->set_edge_prop(n1, t, n2, 3, PropValue::integer(1)).ok());
  ASSERT_TRUE(db->commit(*a).ok());

  ASSERT_TRUE(b->set_edge_prop(n1, t, n2, 3, PropValue::integer(2)).ok());
  ASSERT_TRUE(b->set_node_prop(n2, pk, PropValue::integer(2)).ok());  // not written by a
  ASSERT_TRUE(b->set_node_prop(n1, pk, PropValue::integer(2)).ok());
  ASSERT_TRUE(b->delete_node_prop(n1, pk).ok());
  ASSERT_TRUE(b->add_node_label(n1, 2).ok());
  ASSERT_TRUE(b->add_edge(n1, t, n2).ok());
  ASSERT_TRUE(b->remove_node_label(n1, 2).ok());
  auto c = db->commit(*b);
  ASSERT_FALSE(c.ok());
  const std::string s1 = std::to_string(n1), s2 = std::to_string(n2);
  EXPECT_EQ(c.error().message(), "Transaction " + std::to_string(b->txid()) + " conflict on keys: [\"edgeprop:" + s1 +
                                     ":4000000000:" + s2 + ":3\", \"nodeprop:" + s1 + ":4294967295\", \"node:" + s1 +
                                     "\", \"edge:" + s1 + ":4000000000:" + s2 + "\"]");
  // The creations' two keys and a's four, "node:<n1>" among both.
  EXPECT_EQ(db->mvcc_stats()->committed_writes_size, 5);
  ASSERT_TRUE(db->close().ok());
}

TEST(VersionChainTest, PruneTruncateAndSlotReuse) {
  VersionChain c;
  const ChainKey k = node_prop_chain_key(1, 1);
  for (uint64_t ts = 1; ts <= 5; ++ts) c.append(k, PropValue::integer(static_cast<int64_t>(ts)), ts, ts);
  VersionChain d1 = c, d2 = c, d3 = c;
  EXPECT_EQ(d1.truncate_to_depth(3, 0), 1u);  // all newer than the threshold: keep 3
  EXPECT_EQ(d2.truncate_to_depth(3, 4), 1u);  // only the newest 2 are: keep those
  EXPECT_EQ(d3.truncate_to_depth(3, 9), 0u);  // none: keep all
  auto count = [](const VersionChain& ch, const ChainKey& key) {
    size_t n = 0;
    for (auto v = ch.copy_from(*ch.get(*ch.head(key))); v; v = std::move(v->prev)) ++n;
    return n;
  };
  EXPECT_EQ(count(d1, k), 3u);
  EXPECT_EQ(count(d2, k), 2u);
  EXPECT_EQ(count(d3, k), 5u);
  // Horizon 4: versions 5 and 4 stay plus 3 (newest below); 2 and 1 are freed.
  EXPECT_EQ(c.prune_before(4), 2u);
  EXPECT_EQ(count(c, k), 3u);
  const uint32_t reused = c.free_slots().back();
  c.append(node_prop_chain_key(2, 2), std::nullopt, 6, 6);
  EXPECT_EQ(*c.head(node_prop_chain_key(2, 2)), reused);
  EXPECT_EQ(c.prune_before(100), 4u);  // every chain below the horizon goes whole (3 + 1 slots)
  EXPECT_EQ(c.chain_count(), 0u);
}

TEST(MvccEngine, ConflictsVersionsAndCollector) {
  TempDir dir;
  auto opened = MultiFileDb::open(dir.path(), mvcc_options());
  ASSERT_TRUE(opened.ok());
  auto db = std::move(opened).value();
  EXPECT_EQ(db->mvcc_stats()->gc_runs, 1);
  NodeId n;
  {
    auto tx = db->begin();
    n = *tx->create_node(std::nullopt);
    ASSERT_TRUE(tx->set_node_prop(n, 1, PropValue::integer(1)).ok());
    ASSERT_TRUE(db->commit(*tx).ok());
  }
  auto a = db->begin();
  auto b = db->begin();
  ASSERT_TRUE(a.ok() && b.ok());
  ASSERT_TRUE(a->set_node_prop(n, 1, PropValue::integer(2)).ok());
  ASSERT_TRUE(b->set_node_prop(n, 1, PropValue::integer(3)).ok());
  ASSERT_TRUE(db->commit(*a).ok());
  {
    // b is still active: the commit kept a base version (ts 0) and the new one.
    std::lock_guard g(db->mvcc()->version_store->mu);
    auto chain = db->mvcc()->version_store->value.read_node_prop(n, 1);
    ASSERT_TRUE(chain && chain->prev);
    EXPECT_EQ(chain->prev->txid, 0u);
  }
  auto c = db->commit(*b);
  ASSERT_FALSE(c.ok());
  EXPECT_EQ(c.error().message(), "Transaction " + std::to_string(b->txid()) + " conflict on keys: [\"nodeprop:" +
                                     std::to_string(n) + ":1\"]");
  EXPECT_EQ(db->get_node_prop(n, 1), PropValue::integer(2));
  // The failed commit ended its transaction: nothing holds the horizon back.
  EXPECT_EQ(db->mvcc_stats()->active_transactions, 0);
  // A later commit with no other transaction keeps an existing chain current.
  auto d = db->begin();
  ASSERT_TRUE(d->set_node_prop(n, 1, PropValue::integer(4)).ok());
  ASSERT_TRUE(d->delete_node(n).ok());
  ASSERT_TRUE(db->commit(*d).ok());
  EXPECT_FALSE(db->node_exists(n));
  EXPECT_FALSE(db->get_node_prop(n, 1));
  {
    std::lock_guard t(db->mvcc()->tx_manager->mu);
    std::lock_guard v(db->mvcc()->version_store->mu);
    std::lock_guard g(db->mvcc()->gc_state->mu);
    // Far outside the retention window: every chain goes, reads fall back to the delta.
    run_gc_pass(db->mvcc()->gc_state->value, db->mvcc()->tx_manager->value, db->mvcc()->version_store->value,
                UINT64_C(1) << 62);
    EXPECT_TRUE(db->mvcc()->version_store->value.node_versions().empty());
  }
  EXPECT_FALSE(db->node_exists(n));
  ASSERT_TRUE(db->close().ok());
}

TEST(MvccEngine, CollectorThreadRunsAndStopsPromptly) {
  TempDir dir;
  auto db = std::move(MultiFileDb::open(dir.path(), mvcc_options(1))).value();
  // A pass every millisecond; a loaded machine may run few of them, so the wait is long.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
  while (db->mvcc_stats()->gc_runs < 3 && std::chrono::steady_clock::now() < deadline) ::usleep(2000);
  EXPECT_GE(db->mvcc_stats()->gc_runs, 3);
  db->mvcc()->gc.stop();
  db->mvcc()->gc.stop();  // a second stop finds no thread
  // An interval of ten minutes, yet close returns at once: the stop wakes the thread. The bound
  // lies far from both outcomes, milliseconds and ten minutes.
  TempDir dir2;
  auto slow = std::move(MultiFileDb::open(dir2.path(), mvcc_options(600000))).value();
  const auto t0 = std::chrono::steady_clock::now();
  ASSERT_TRUE(slow->close().ok());
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(60));
}

// An interval too long for the clock (a caller's way to say "practically never") sleeps; it must
// not wrap into a negative wait that runs passes back to back.
TEST(MvccEngine, HugeCollectorIntervalSleeps) {
  for (uint64_t interval : {UINT64_MAX, UINT64_C(1) << 62}) {
    SCOPED_TRACE(interval);
    TempDir dir;
    auto db = std::move(MultiFileDb::open(dir.path(), mvcc_options(interval))).value();
    ::usleep(30000);
    EXPECT_EQ(db->mvcc_stats()->gc_runs, 1);
    ASSERT_TRUE(db->close().ok());
  }
}

TEST(MvccEngine, ReopenSeedsClockFromReplay) {
  TempDir dir;
  {
    auto db = std::move(MultiFileDb::open(dir.path(), {})).value();
    for (int i = 0; i < 2; ++i) {
      auto tx = db->begin();
      (void)tx->create_node(std::nullopt);
      ASSERT_TRUE(db->commit(*tx).ok());
    }
    auto open_tx = db->begin();  // never committed: its id still counts
    ASSERT_TRUE(db->close().ok());
  }
  auto db = std::move(MultiFileDb::open(dir.path(), mvcc_options())).value();
  std::lock_guard g(db->mvcc()->tx_manager->mu);
  EXPECT_EQ(db->mvcc()->tx_manager->value.current_ts(), 3u);
}

// Two transactions create a node with the same key and commit in the other order than they
// created them: the newer node holds the key, as it does once optimise has folded both, and after
// a reopen replays them in commit order. The same when an optimise folds the newer node before the
// older one commits (the change set's holder is then older than the snapshot's); once the newer
// node is deleted, the older one holds the key.
TEST(MvccEngine, ASharedKeyOfTransactionsCommittedOutOfOrderFindsTheNewerNode) {
  for (bool fold_between : {false, true}) {
    SCOPED_TRACE(fold_between ? "optimised between the commits" : "committed back to back");
    TempDir dir;
    NodeId older = 0, newer = 0;
    {
      auto db = std::move(MultiFileDb::open(dir.path(), mvcc_options())).value();
      auto t1 = db->begin();
      auto t2 = db->begin();
      older = *t1->create_node("k");
      newer = *t2->create_node("k");
      ASSERT_LT(older, newer);
      ASSERT_TRUE(db->commit(*t2).ok());
      if (fold_between) {
        ASSERT_TRUE(db->optimize().ok());
      }
      ASSERT_TRUE(db->commit(*t1).ok());
      EXPECT_EQ(db->get_node_by_key("k"), newer);
      ASSERT_TRUE(db->close().ok());
    }
    auto db = std::move(MultiFileDb::open(dir.path(), mvcc_options())).value();
    EXPECT_EQ(db->get_node_by_key("k"), newer);
    ASSERT_TRUE(db->optimize().ok());
    EXPECT_EQ(db->get_node_by_key("k"), newer);
    auto t = db->begin();
    ASSERT_TRUE(t->delete_node(newer).ok());
    ASSERT_TRUE(db->commit(*t).ok());
    EXPECT_EQ(db->get_node_by_key("k"), older);
    ASSERT_TRUE(db->optimize().ok());
    EXPECT_EQ(db->get_node_by_key("k"), older);
  }
}

// Optimise stores node vectors as vector properties; a property chain of the same (node, key)
// from earlier commits must not keep answering with its older value.
TEST(MvccEngine, VectorWrittenByOptimiseIsThePropertyRead) {
  TempDir dir;
  auto db = std::move(MultiFileDb::open(dir.path(), mvcc_options())).value();
  MultiFileTx reader = std::move(*db->begin(TxMode::ReadOnly));  // keeps versions being appended
  auto t1 = db->begin();
  const NodeId n = *t1->create_node(std::nullopt);
  ASSERT_TRUE(db->commit(*t1).ok());
  auto t2 = db->begin();
  ASSERT_TRUE(t2->set_node_prop(n, 1, PropValue::integer(42)).ok());
  ASSERT_TRUE(db->commit(*t2).ok());
  auto t3 = db->begin();
  ASSERT_TRUE(t3->set_node_vector(n, 1, {1.0f, 0.0f}).ok());
  ASSERT_TRUE(db->commit(*t3).ok());
  ASSERT_TRUE(db->optimize().ok());
  const auto props = db->get_node_props(n);
  ASSERT_TRUE(props && props->count(1));
  EXPECT_EQ(db->get_node_prop(n, 1), props->at(1));
  EXPECT_EQ(db->get_node_prop(n, 1)->kind(), PropValue::Kind::Vector);
  ASSERT_TRUE(db->rollback(reader).ok());
}

// A vector set over a value the node's vector hid writes itself over the value in the change set;
// beside an open reader that is a version too, so no chain keeps the value as its newest.
TEST(MvccEngine, AVectorTakingAHiddenValueIsAVersion) {
  TempDir dir;
  auto db = std::move(MultiFileDb::open(dir.path(), mvcc_options())).value();
  MultiFileTx reader = std::move(*db->begin(TxMode::ReadOnly));  // keeps versions being appended
  NodeId n = 0;
  auto commit = [&](auto&& write) {
    auto tx = db->begin();
    ASSERT_TRUE(tx.ok());
    write(*tx);
    ASSERT_TRUE(db->commit(*tx).ok());
  };
  commit([&](MultiFileTx& tx) {
    n = *tx.create_node(std::nullopt);
    ASSERT_TRUE(tx.set_node_vector(n, 1, {3.0f, 4.0f}).ok());
  });
  commit([&](MultiFileTx& tx) { ASSERT_TRUE(tx.set_node_prop(n, 1, PropValue::vector({1.0f, 1.0f})).ok()); });
  commit([&](MultiFileTx& tx) { ASSERT_TRUE(tx.set_node_vector(n, 1, {2.0f, 2.0f}).ok()); });
  const PropValue taken = PropValue::vector(stored_vector_form(std::vector<float>{2.0f, 2.0f}, true));
  EXPECT_EQ(db->get_node_prop(n, 1), taken);
  EXPECT_EQ(db->read().get_node_prop_unversioned(n, 1), taken);
  {
    std::lock_guard g(db->mvcc()->version_store->mu);
    auto chain = db->mvcc()->version_store->value.read_node_prop(n, 1);
    ASSERT_TRUE(chain && chain->prev);
    EXPECT_EQ(chain->value, taken);
    EXPECT_EQ(chain->prev->value, PropValue::vector({1.0f, 1.0f}));
  }
  ASSERT_TRUE(db->rollback(reader).ok());
  ASSERT_TRUE(db->close().ok());
  db = std::move(MultiFileDb::open(dir.path(), mvcc_options())).value();
  EXPECT_EQ(db->get_node_prop(n, 1), taken);
}

// What an optimise leaves out of its snapshot (an edge whose end is no node, a property recorded
// on a triple that is not an edge) is gone on every layout; the versions written for it beside an
// open reader must not bring it back, neither at once nor once the edge is added again.
TEST(MvccEngine, WhatOptimiseLeavesOutStaysOutOfTheVersionedReads) {
  TempDir dir;
  auto db = std::move(MultiFileDb::open(dir.path(), mvcc_options())).value();
  MultiFileTx reader = std::move(*db->begin(TxMode::ReadOnly));  // keeps versions being appended
  constexpr NodeId kNoNode = 1'000'000;
  NodeId a = 0, b = 0;
  {
    auto tx = db->begin();
    a = *tx->create_node(std::nullopt);
    b = *tx->create_node(std::nullopt);
    ASSERT_TRUE(tx->add_edge(a, 1, kNoNode).ok());
    ASSERT_TRUE(tx->set_edge_prop(a, 2, b, 3, PropValue::integer(7)).ok());  // no such edge
    ASSERT_TRUE(db->commit(*tx).ok());
  }
  EXPECT_TRUE(db->edge_exists(a, 1, kNoNode));
  EXPECT_EQ(db->get_edge_prop(a, 2, b, 3), PropValue::integer(7));
  ASSERT_TRUE(db->optimize().ok());
  EXPECT_FALSE(db->edge_exists(a, 1, kNoNode));
  EXPECT_FALSE(db->get_edge_prop(a, 2, b, 3));
  {
    auto tx = db->begin();
    ASSERT_TRUE(tx->add_edge(a, 2, b).ok());
    ASSERT_TRUE(db->commit(*tx).ok());
  }
  EXPECT_FALSE(db->get_edge_prop(a, 2, b, 3));
  EXPECT_EQ(db->get_edge_props(a, 2, b), PropMap{});
  ASSERT_TRUE(db->rollback(reader).ok());
}

// A node's deletion takes its edges before the same transaction's later writes: an edge it adds
// back after the deletion is an edge in the versioned reads beside an open reader too, as in the
// change set, whether the edge was folded or lives in the change set.
TEST(MvccEngine, AnEdgeAddedBackAfterItsEndsDeletionExistsBesideAnOpenReader) {
  for (bool folded : {false, true}) {
    SCOPED_TRACE(folded ? "folded" : "in the change set");
    TempDir dir;
    auto db = std::move(MultiFileDb::open(dir.path(), mvcc_options())).value();
    NodeId a = 0, b = 0;
    {
      auto tx = db->begin();
      a = *tx->create_node(std::nullopt);
      b = *tx->create_node(std::nullopt);
      ASSERT_TRUE(tx->add_edge(a, 1, b).ok());
      ASSERT_TRUE(tx->add_edge(b, 2, a).ok());
      ASSERT_TRUE(db->commit(*tx).ok());
    }
    if (folded) {
      ASSERT_TRUE(db->optimize().ok());
    }
    MultiFileTx reader = std::move(*db->begin(TxMode::ReadOnly));  // keeps versions being appended
    {
      auto tx = db->begin();
      ASSERT_TRUE(tx->delete_node(b).ok());
      ASSERT_TRUE(tx->add_edge(a, 1, b).ok());
      ASSERT_TRUE(db->commit(*tx).ok());
    }
    EXPECT_TRUE(db->edge_exists(a, 1, b));
    EXPECT_FALSE(db->edge_exists(b, 2, a));
    EXPECT_EQ(db->count_edges(), 1u);
    ASSERT_TRUE(db->rollback(reader).ok());
    EXPECT_TRUE(db->edge_exists(a, 1, b));
  }
}

// With a reader open every commit writes versions, property chains included: a deletion that
// takes an edge must end its properties' chains, or the edge added back (later, or in the same
// transaction) reads its old value from them.
TEST(MvccEngine, AnEdgeAddedBackBesideAnOpenReaderHasNoOldProperty) {
  enum class Death { Edge, End, EdgeAtOnce, EndAtOnce };
  for (Death death : {Death::Edge, Death::End, Death::EdgeAtOnce, Death::EndAtOnce}) {
    for (bool folded : {false, true}) {
      SCOPED_TRACE(std::to_string(static_cast<int>(death)) + (folded ? " folded" : " in the change set"));
      TempDir dir;
      auto db = std::move(MultiFileDb::open(dir.path(), mvcc_options())).value();
      NodeId a = 0, b = 0;
      MultiFileTx reader = std::move(*db->begin(TxMode::ReadOnly));  // keeps versions being appended
      {
        auto tx = db->begin();
        a = *tx->create_node(std::nullopt);
        b = *tx->create_node(std::nullopt);
        ASSERT_TRUE(tx->add_edge(a, 1, b).ok());
        ASSERT_TRUE(tx->set_edge_prop(a, 1, b, 1, PropValue::integer(7)).ok());
        ASSERT_TRUE(db->commit(*tx).ok());
      }
      if (folded) { ASSERT_TRUE(db->optimize().ok()); }
      ASSERT_EQ(db->get_edge_prop(a, 1, b, 1), PropValue::integer(7));  // read from its chain
      const bool at_once = death == Death::EdgeAtOnce || death == Death::EndAtOnce;
      const bool by_end = death == Death::End || death == Death::EndAtOnce;
      {
        auto tx = db->begin();
        ASSERT_TRUE((by_end ? tx->delete_node(b) : tx->delete_edge(a, 1, b)).ok());
        if (at_once) { ASSERT_TRUE(tx->add_edge(a, 1, b).ok()); }
        ASSERT_TRUE(db->commit(*tx).ok());
      }
      if (!at_once) {
        EXPECT_EQ(db->get_edge_prop(a, 1, b, 1), std::nullopt);
        auto tx = db->begin();
        ASSERT_TRUE(tx->add_edge(a, 1, b).ok());
        ASSERT_TRUE(db->commit(*tx).ok());
      }
      EXPECT_TRUE(db->edge_exists(a, 1, b));
      EXPECT_EQ(db->get_edge_prop(a, 1, b, 1), std::nullopt);
      ASSERT_TRUE(db->rollback(reader).ok());
      ASSERT_TRUE(db->close().ok());
      db = std::move(MultiFileDb::open(dir.path(), mvcc_options())).value();
      EXPECT_TRUE(db->edge_exists(a, 1, b));
      EXPECT_EQ(db->get_edge_prop(a, 1, b, 1), std::nullopt);
    }
  }
}

// A log written before deletions took an edge's properties holds only the deletion's record (and
// nothing at all for an edge deleted and added back in one transaction): replayed, the deletion
// takes the properties all the same, with MVCC or without.
TEST(MvccEngine, AReplayedDeletionTakesThePropertiesOfTheEdgesItTakes) {
  for (bool by_end : {false, true}) {
    for (bool mvcc : {false, true}) {
      SCOPED_TRACE(std::string(by_end ? "the end deleted" : "the edge deleted") + (mvcc ? ", MVCC" : ""));
      TempDir dir;
      NodeId a = 0, b = 0;
      {
        auto db = std::move(MultiFileDb::open(dir.path(), MultiFileOpenOptions{})).value();
        auto tx = db->begin();
        a = *tx->create_node(std::nullopt);
        b = *tx->create_node(std::nullopt);
        ASSERT_TRUE(tx->add_edge(a, 1, b).ok());
        ASSERT_TRUE(tx->set_edge_prop(a, 1, b, 1, PropValue::integer(7)).ok());
        ASSERT_TRUE(db->commit(*tx).ok());
        ASSERT_TRUE(db->close().ok());
      }
      // What such a log holds after the deletion and the edge added back: the records alone.
      std::vector<uint8_t> bytes;
      auto add = [&](WalRecordType type, TxId txid, const WalPayload& payload) {
        const size_t at = bytes.size();
        bytes.resize(at + WalRecord::encoded_size_for(payload.size()));
        encode_wal_record(static_cast<uint8_t>(type), txid, payload, bytes.data() + at);
      };
      const BytesPayload none{Bytes()};
      add(WalRecordType::Begin, 100, none);
      if (by_end) add(WalRecordType::DeleteNode, 100, DeleteNodeFields(b));
      else add(WalRecordType::DeleteEdge, 100, EdgeFields(a, 1, b));
      add(WalRecordType::Commit, 100, none);
      add(WalRecordType::Begin, 101, none);
      add(WalRecordType::AddEdge, 101, EdgeFields(a, 1, b));
      add(WalRecordType::Commit, 101, none);
      {
        std::ofstream seg(dir.path() + "/wal/wal_0000000000000001.gdw", std::ios::binary | std::ios::app);
        seg.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
      }
      auto db = std::move(MultiFileDb::open(dir.path(), mvcc ? mvcc_options() : MultiFileOpenOptions{})).value();
      EXPECT_TRUE(db->edge_exists(a, 1, b));
      EXPECT_EQ(db->get_edge_prop(a, 1, b, 1), std::nullopt);
    }
  }
}

TEST(MultiFileCrash, CommittedSurvivesUncommittedDoesNot) {
  TempDir dir;
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    auto db = MultiFileDb::open(dir.path(), {});
    if (!db.ok()) ::_exit(2);
    auto tx = (*db)->begin();
    (void)tx->create_node("committed");
    if (!(*db)->commit(*tx).ok()) ::_exit(3);
    auto open_tx = (*db)->begin();
    (void)open_tx->create_node("pending");
    ::_exit(0);  // no close, no rollback
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  auto db = std::move(MultiFileDb::open(dir.path(), {})).value();
  EXPECT_TRUE(db->get_node_by_key("committed"));
  EXPECT_FALSE(db->get_node_by_key("pending"));
  EXPECT_EQ(db->count_nodes(), 1u);
}


// Commits, versioned reads, statistics and a collector running back to back, on their threads.
TEST(MvccEngine, CollectorCommitsAndReadsRunTogether) {
  TempDir dir;
  auto db = std::move(MultiFileDb::open(dir.path(), mvcc_options(0))).value();
  NodeId n;
  {
    auto tx = db->begin();
    n = *tx->create_node(std::nullopt);
    ASSERT_TRUE(db->commit(*tx).ok());
  }
  std::atomic<bool> done{false};
  std::thread reader([&] {
    while (!done.load()) {
      (void)db->node_exists(n);
      (void)db->get_node_prop(n, 1);
      (void)db->edge_exists(n, 1, n);
      (void)db->mvcc_stats();
    }
  });
  MultiFileTx pin = std::move(*db->begin(TxMode::ReadOnly));  // keeps versions alive for a while
  for (int i = 0; i < 60; ++i) {
    if (i == 30) {
      ASSERT_TRUE(db->commit(pin).ok());
    }
    auto tx = db->begin();
    ASSERT_TRUE(tx->set_node_prop(n, 1, PropValue::integer(i)).ok());
    if (i % 2) {
      ASSERT_TRUE(tx->add_edge(n, 1, n).ok());
    } else {
      ASSERT_TRUE(tx->delete_edge(n, 1, n).ok());
    }
    ASSERT_TRUE(db->commit(*tx).ok());
    EXPECT_EQ(db->get_node_prop(n, 1), PropValue::integer(i));
    EXPECT_EQ(db->edge_exists(n, 1, n), i % 2 == 1);
  }
  done = true;
  reader.join();
  ASSERT_TRUE(db->close().ok());
}

// A process that dies at any write or sync of an optimise (or of the commit after it) loses no
// committed transaction, and the directory still opens read-write.
TEST(MultiFileCrash, EveryCrashPointOfOptimiseKeepsCommits) {
  for (int64_t k = 1;; ++k) {
    SCOPED_TRACE(k);
    ASSERT_LT(k, 64);
    TempDir dir;
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      auto db = MultiFileDb::open(dir.path(), {});
      if (!db.ok()) ::_exit(2);
      auto tx = (*db)->begin();
      (void)tx->create_node("before");
      if (!(*db)->commit(*tx).ok()) ::_exit(3);
      FaultInjection::crash_countdown = k;
      if (!(*db)->optimize().ok()) ::_exit(4);
      auto t2 = (*db)->begin();
      (void)t2->create_node("after");
      if (!(*db)->commit(*t2).ok()) ::_exit(5);
      FaultInjection::reset();
      if (!(*db)->close().ok()) ::_exit(6);
      ::_exit(0);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    ASSERT_TRUE(WIFEXITED(status));
    const int code = WEXITSTATUS(status);
    ASSERT_TRUE(code == 0 || code == FaultInjection::kCrashExitCode) << code;
    auto opened = MultiFileDb::open(dir.path(), {});
    ASSERT_TRUE(opened.ok()) << opened.error().message();
    auto db = std::move(opened).value();
    EXPECT_TRUE(db->get_node_by_key("before"));
    if (code == 0) {
      EXPECT_TRUE(db->get_node_by_key("after"));
      break;
    }
    // And it keeps working: a commit after the crash is there at the next open.
    auto tx = db->begin();
    ASSERT_TRUE(tx.ok());
    (void)tx->create_node("later");
    ASSERT_TRUE(db->commit(*tx).ok());
    ASSERT_TRUE(db->close().ok());
    db.reset();
    db = std::move(MultiFileDb::open(dir.path(), {})).value();
    EXPECT_TRUE(db->get_node_by_key("before"));
    EXPECT_TRUE(db->get_node_by_key("later"));
  }
}

}  // namespace
}  // namespace tovik
