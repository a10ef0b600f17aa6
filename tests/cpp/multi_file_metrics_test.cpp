// Metrics and the health check of a multi-file database: live counts (each change counted once
// across an optimise), the MVCC part, and the read-only entry.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>

#include "graph/db.h"
#include "metrics/metrics.h"
#include "temp_dir.h"

namespace tovik {
namespace {

namespace fs = std::filesystem;

using tovik::testing::TempDir;

// A failed open is recorded with EXPECT and gives null, because gtest's ASSERT macros can't be
// used in a function that returns a value.
std::unique_ptr<MultiFileDb> open_multi(const std::string& path, bool mvcc, bool read_only = false) {
  MultiFileOpenOptions o;
  o.mvcc = mvcc;
  o.read_only = read_only;
  auto r = MultiFileDb::open(path, o);
  EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error().message());
  return r.ok() ? std::move(r).value() : nullptr;
}

// Keeps the order of the checks, so comparing the list pins their sequence as well as their names.
std::vector<std::string> names(const HealthCheckResult& r) {
  std::vector<std::string> out;
  for (const auto& e : r.checks) out.push_back(e.name);
  return out;
}

TEST(MultiFileMetrics, MvccPartAndLiveCounts) {
  TempDir dir;
  auto db = open_multi(dir.path(), true);
  DatabaseMetrics empty = collect_metrics(*db);
  EXPECT_FALSE(empty.is_single_file);
  EXPECT_FALSE(empty.cache.enabled);
  ASSERT_TRUE(empty.mvcc.has_value());
  EXPECT_TRUE(empty.mvcc->enabled);
  EXPECT_EQ(empty.mvcc->active_transactions, 0);

  auto tx = db->begin();
  ASSERT_TRUE(tx.ok());
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(tx->create_node(std::nullopt).ok());
  ASSERT_TRUE(db->commit(*tx).ok());
  EXPECT_EQ(collect_metrics(*db).mvcc->active_transactions, 0);
  // Folds the three nodes into snapshot generation 1, so that what follows is counted from the
  // delta alone.
  ASSERT_TRUE(db->optimize().ok());
  auto tx2 = db->begin();
  ASSERT_TRUE(tx2.ok());
  const NodeId n = *tx2->create_node("k");
  ASSERT_TRUE(tx2->add_edge(1, 1, n).ok());
  // Read while tx2 is still open; the same count was 0 after the first commit.
  EXPECT_EQ(collect_metrics(*db).mvcc->active_transactions, 1);
  ASSERT_TRUE(db->commit(*tx2).ok());

  // Snapshot counts plus the delta: each node and edge counted once.
  DatabaseMetrics m = collect_metrics(*db);
  // Three nodes from the snapshot plus one from the delta; counting the folded ones in both places
  // would give 7.
  EXPECT_EQ(m.data.node_count, 4);
  EXPECT_EQ(static_cast<uint64_t>(m.data.node_count), db->count_nodes());
  EXPECT_EQ(m.data.edge_count, 1);
  EXPECT_EQ(m.data.delta_nodes_created, 1);
  EXPECT_EQ(m.data.snapshot_generation, 1);
  // Only the three folded nodes count here, 150 bytes in all; the later node and edge show up in
  // the delta estimate below.
  EXPECT_EQ(m.memory.snapshot_bytes, 3 * 50);
  EXPECT_EQ(m.memory.delta_estimate_bytes, 140 + 48);
}

TEST(MultiFileMetrics, WithoutMvccAndReadOnlyHealth) {
  TempDir dir;
  { auto db = open_multi(dir.path(), false); ASSERT_TRUE(db->close().ok()); }
  // The scope above has created and closed the database, so this read-only open finds one on disk.
  auto db = open_multi(dir.path(), false, true);
  DatabaseMetrics m = collect_metrics(*db);
  // Without MVCC the part is absent, not present with enabled set to false.
  EXPECT_FALSE(m.mvcc.has_value());
  EXPECT_TRUE(m.read_only);
  EXPECT_EQ(m.path, dir.path());
  HealthCheckResult h = health_check(*db);
  // The exact list also shows that no check is added for MVCC when it is off.
  EXPECT_EQ(names(h), (std::vector<std::string>{"database_open", "delta_size", "write_access"}));
  // Being read-only must not by itself make the database unhealthy.
  EXPECT_TRUE(h.healthy);
}

}  // namespace
}  // namespace tovik
