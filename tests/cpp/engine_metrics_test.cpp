// The metrics collector and the health check on every layout: an empty database, the counts across
// a fold (each node and edge counted once), the MVCC part, and the read-only entry. The estimates,
// the health thresholds and the single file's cache figures are in metrics_test.cpp.
#include <gtest/gtest.h>

#include <string>
#include <type_traits>
#include <vector>

#include "engine_fixture.h"
#include "metrics/metrics.h"

namespace tovik::testing {
namespace {

template <class Config>
constexpr bool kSingleFile = std::is_same_v<Config, SingleFile>;
// Only a directory opened with MVCC has the MVCC part.
template <class Config>
constexpr bool kMvcc = std::is_same_v<Config, MultiFileMvcc>;

// Where Config::open puts the database named "db".
template <class Config>
std::string db_path(const TempDir& dir) {
  return kSingleFile<Config> ? dir.file("db.tovik") : dir.file("db");
}

std::vector<std::string> names(const HealthCheckResult& r) {
  std::vector<std::string> out;
  for (const auto& e : r.checks) out.push_back(e.name);
  return out;
}

template <class Config>
class EngineMetrics : public ::testing::Test {};

using Configs = ::testing::Types<SingleFile, MultiFile, MultiFileMvcc>;
TYPED_TEST_SUITE(EngineMetrics, Configs, ConfigNames);

TYPED_TEST(EngineMetrics, EmptyWithoutCaches) {
  using C = TypeParam;
  TempDir dir;
  auto db = C::open(dir, "db", false);
  ASSERT_NE(db, nullptr);
  DatabaseMetrics m = collect_metrics(*db);
  EXPECT_EQ(m.path, db_path<C>(dir));
  EXPECT_EQ(m.is_single_file, kSingleFile<C>);
  EXPECT_FALSE(m.read_only);
  EXPECT_EQ(m.data.node_count, 0);
  EXPECT_EQ(m.data.edge_count, 0);
  // The single file opens without caches by default; a directory has none.
  EXPECT_FALSE(m.cache.enabled);
  EXPECT_EQ(m.cache.property_cache.max_size, 0);
  EXPECT_EQ(m.cache.query_cache.hit_rate, 0.0);
  EXPECT_EQ(m.memory.total_estimate_bytes, 0);
  ASSERT_EQ(m.mvcc.has_value(), kMvcc<C>);
  if constexpr (kMvcc<C>) {
    EXPECT_TRUE(m.mvcc->enabled);
    EXPECT_EQ(m.mvcc->active_transactions, 0);
  }
  EXPECT_GT(m.collected_at, 1600000000000);  // milliseconds, not seconds

  HealthCheckResult h = health_check(*db);
  EXPECT_TRUE(h.healthy);
  EXPECT_EQ(names(h), (std::vector<std::string>{"database_open", "delta_size"}));
  EXPECT_EQ(h.checks[1].message, "Delta size is reasonable (0 entries)");
}

TYPED_TEST(EngineMetrics, CountsAcrossFold) {
  using C = TypeParam;
  TempDir dir;
  auto db = C::open(dir, "db", false);
  ASSERT_NE(db, nullptr);
  NodeId a = 0;
  NodeId b = 0;
  C::write(*db, [&](auto& w) {
    a = make_node(w, "a");
    b = make_node(w, "b");
    ASSERT_TRUE(w.add_edge(a, 1, b).ok());
    ASSERT_TRUE(w.define_label("L").ok());
  });
  DatabaseMetrics before = collect_metrics(*db);
  EXPECT_EQ(before.data.node_count, 2);
  EXPECT_EQ(before.data.edge_count, 1);
  EXPECT_EQ(before.data.delta_nodes_created, 2);
  EXPECT_EQ(before.data.schema_labels, 1);
  EXPECT_EQ(before.memory.delta_estimate_bytes, 2 * 140 + 48);

  C::fold(*db);
  DatabaseMetrics after = collect_metrics(*db);
  EXPECT_EQ(after.data.node_count, 2);
  EXPECT_EQ(after.data.edge_count, 1);
  EXPECT_EQ(after.data.delta_nodes_created, 0);
  EXPECT_EQ(after.data.schema_labels, 0);  // the dictionary keeps the name; the delta does not
  EXPECT_EQ(after.data.snapshot_generation, 1);
  EXPECT_EQ(after.data.max_node_id, static_cast<int64_t>(b));
  EXPECT_EQ(after.memory.snapshot_bytes, 2 * 50 + 20);
  EXPECT_EQ(after.memory.total_estimate_bytes, 120);

  // An edge between two snapshot nodes adds two health entries (one owner per side). The single
  // file applies the write at once, so the open transaction's entries count already; a directory
  // applies it at commit.
  auto tx = C::begin(*db);
  ASSERT_TRUE(tx);
  ASSERT_TRUE(tx->writer().add_edge(b, 1, a).ok());
  EXPECT_EQ(health_check(*db).checks[1].message, C::kReadsOwnWrites ? "Delta size is reasonable (2 entries)"
                                                                    : "Delta size is reasonable (0 entries)");
  ASSERT_TRUE(tx->commit().ok());
  EXPECT_EQ(health_check(*db).checks[1].message, "Delta size is reasonable (2 entries)");
}

// Nodes in the snapshot plus the delta: each node and edge counted once; the MVCC part counts the
// open transaction.
TYPED_TEST(EngineMetrics, LiveCountsAndMvccPart) {
  using C = TypeParam;
  TempDir dir;
  auto db = C::open(dir, "db", false);
  ASSERT_NE(db, nullptr);
  NodeId first = 0;
  C::write(*db, [&](auto& w) {
    for (int i = 0; i < 3; ++i) {
      const NodeId id = make_node(w);
      if (i == 0) first = id;
    }
  });
  DatabaseMetrics committed = collect_metrics(*db);
  ASSERT_EQ(committed.mvcc.has_value(), kMvcc<C>);
  if constexpr (kMvcc<C>) {
    EXPECT_EQ(committed.mvcc->active_transactions, 0);
  }
  C::fold(*db);
  {
    auto tx = C::begin(*db);
    ASSERT_TRUE(tx);
    const NodeId n = make_node(tx->writer(), "k");
    ASSERT_TRUE(tx->writer().add_edge(first, 1, n).ok());
    DatabaseMetrics open = collect_metrics(*db);
    ASSERT_EQ(open.mvcc.has_value(), kMvcc<C>);
    if constexpr (kMvcc<C>) {
      EXPECT_EQ(open.mvcc->active_transactions, 1);
    }
    ASSERT_TRUE(tx->commit().ok());
  }

  DatabaseMetrics m = collect_metrics(*db);
  EXPECT_EQ(m.data.node_count, 4);
  EXPECT_EQ(static_cast<uint64_t>(m.data.node_count), db->count_nodes());
  EXPECT_EQ(m.data.edge_count, 1);
  EXPECT_EQ(m.data.delta_nodes_created, 1);
  EXPECT_EQ(m.data.snapshot_generation, 1);
  EXPECT_EQ(m.memory.snapshot_bytes, 3 * 50);
  EXPECT_EQ(m.memory.delta_estimate_bytes, 140 + 48);
}

TYPED_TEST(EngineMetrics, ReadOnlyGetsWriteAccessEntry) {
  using C = TypeParam;
  TempDir dir;
  {
    auto db = C::open(dir, "db", false);
    ASSERT_NE(db, nullptr);
    ASSERT_TRUE(db->close().ok());
  }
  auto db = C::open(dir, "db", true);
  ASSERT_NE(db, nullptr);
  DatabaseMetrics m = collect_metrics(*db);
  EXPECT_TRUE(m.read_only);
  EXPECT_EQ(m.path, db_path<C>(dir));
  EXPECT_EQ(m.mvcc.has_value(), kMvcc<C>);
  HealthCheckResult h = health_check(*db);
  EXPECT_TRUE(h.healthy);
  ASSERT_EQ(h.checks.size(), 3u);
  EXPECT_EQ(names(h), (std::vector<std::string>{"database_open", "delta_size", "write_access"}));
  EXPECT_EQ(h.checks[2].message, "Database is read-only");
}

}  // namespace
}  // namespace tovik::testing
