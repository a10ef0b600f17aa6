// Metrics and the health check: the delta estimates, the health entries with their thresholds
// and texts, and the cache figures only a single file has. The collector on every layout (counts,
// the MVCC part, the read-only entry) is in engine_metrics_test.cpp.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>

#include "delta_test_key.h"
#include "engine/single_file/db.h"
#include "metrics/metrics.h"
#include "temp_dir.h"

namespace tovik {
namespace {

namespace fs = std::filesystem;

using tovik::testing::kDeltaKey;
using tovik::testing::TempDir;

// A failed open is recorded as a test failure and gives back nullptr; the fatal ASSERT macros need
// a function that returns void, so EXPECT is used here.
std::unique_ptr<SingleFileDb> open_with_caches(const std::string& path) {
  SingleFileOpenOptions o;
  // The first two limits are reported as one property cache maximum, 10000 + 10000 = 20000; 5000
  // is the traversal limit and 1000 the query limit.
  o.cache = CacheConfig::with_limits(10000, 10000, 5000, 1000, std::nullopt);
  auto r = SingleFileDb::open(path, o);
  EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error().message());
  return r.ok() ? std::move(r).value() : nullptr;
}

TEST(DeltaEstimates, WeightsPerMap) {
  DeltaState d;
  EXPECT_EQ(estimate_delta_memory(d), 0u);
  d.create_node(kDeltaKey, 1, "k");  // created node + key index entry
  EXPECT_EQ(estimate_delta_memory(d), 140u);
  DeltaState e;
  e.add_edge(kDeltaKey, 1, 2, 3);  // one out_add entry, one in_add entry
  EXPECT_EQ(estimate_delta_memory(e), 48u);
  e.set_edge_prop(kDeltaKey, 1, 2, 3, 7, PropValue::integer(1));
  // Node 9 was never created in this delta, so the deletion itself has to be remembered.
  e.delete_node(kDeltaKey, 9);           // deleted snapshot node
  e.set_node_prop(kDeltaKey, 4, 1, PropValue::boolean(true));  // modified node
  // The edge's 48 bytes stay and the three later changes add 158, which makes 206.
  EXPECT_EQ(estimate_delta_memory(e), 48u + 50u + 8u + 100u);
}

// The count goes by map keys, not by edges: edges that share both ends add nothing after the
// first.
TEST(DeltaEstimates, HealthCountsNodesAndEdgeOwners) {
  DeltaState d;
  d.add_edge(kDeltaKey, 1, 1, 2);
  EXPECT_EQ(delta_entry_count(d), 2u);  // one key in out_add, one in in_add
  d.add_edge(kDeltaKey, 1, 2, 2);                  // same ends, another type: no new keys
  EXPECT_EQ(delta_entry_count(d), 2u);
  d.create_node(kDeltaKey, 5, std::nullopt);
  d.delete_node(kDeltaKey, 6);
  d.set_node_prop(kDeltaKey, 7, 1, PropValue::boolean(true));
  // The two edge keys stay, and nodes 5, 6 and 7 add one each as created, deleted and modified;
  // distinct ids keep them from merging.
  EXPECT_EQ(delta_entry_count(d), 5u);
}

TEST(HealthChecks, DeltaSizeBoundary) {
  DeltaState d;
  // The loop stops one short of the limit, leaving 99999 keyless nodes at one entry each.
  for (NodeId id = 1; id < kHealthMaxDeltaEntries; ++id) d.create_node(kDeltaKey, id, std::nullopt);
  HealthCheckEntry below = delta_size_check(d);
  EXPECT_TRUE(below.passed);
  EXPECT_EQ(below.message, "Delta size is reasonable (99999 entries)");
  // This id is still unused, so the count reaches the limit exactly, and reaching it already fails
  // the check.
  d.create_node(kDeltaKey, kHealthMaxDeltaEntries, std::nullopt);
  HealthCheckEntry at = delta_size_check(d);
  EXPECT_FALSE(at.passed);
  EXPECT_EQ(at.message, "Delta is large (100000 entries) - consider checkpointing");
}

TEST(HealthChecks, CacheEfficiencyTable) {
  struct Case {
    uint64_t prop_hits, prop_misses, trav_hits, trav_misses, query_hits, query_misses;
    bool passed;
    const char* message;
  };
  // The rate pools property and traversal lookups: 25 + 25 hits in 100 lookups give 50.0%, which
  // still fails, while 51 in 100 passes. A low rate fails only from 100 lookups on, and no lookups
  // at all read as 100.0%.
  const Case cases[] = {
      {0, 0, 0, 0, 0, 0, true, "Cache hit rate: 100.0%"},
      {0, 0, 0, 0, 3, 500, true, "Cache hit rate: 100.0%"},  // query traffic is not counted
      {40, 60, 0, 0, 0, 0, false, "Low cache hit rate: 40.0% - consider adjusting cache size"},
      {10, 89, 0, 0, 0, 0, true, "Cache hit rate: 10.1%"},   // 99 lookups: too few to judge
      {25, 25, 25, 25, 0, 0, false, "Low cache hit rate: 50.0% - consider adjusting cache size"},
      {7, 1, 0, 0, 0, 0, true, "Cache hit rate: 87.5%"},
      {0, 0, 51, 49, 0, 0, true, "Cache hit rate: 51.0%"},
  };
  for (const Case& c : cases) {
    CacheStatsRecord s;
    s.property_cache_hits = c.prop_hits;
    s.property_cache_misses = c.prop_misses;
    s.traversal_cache_hits = c.trav_hits;
    s.traversal_cache_misses = c.trav_misses;
    s.query_cache_hits = c.query_hits;
    s.query_cache_misses = c.query_misses;
    HealthCheckEntry e = cache_efficiency_check(s);
    EXPECT_EQ(e.name, "cache_efficiency");
    EXPECT_EQ(e.passed, c.passed) << c.message;
    EXPECT_EQ(e.message, c.message);
  }
}

TEST(SingleFileMetrics, CacheLayersFromCounters) {
  // Declared before the database handle, so the handle is destroyed first and the directory object
  // outlives it.
  TempDir dir;
  auto db = open_with_caches(dir.file());
  DatabaseMetrics fresh = collect_metrics(*db);
  EXPECT_TRUE(fresh.cache.enabled);
  EXPECT_EQ(fresh.cache.property_cache.max_size, 20000);
  EXPECT_EQ(fresh.cache.traversal_cache.max_size, 5000);
  EXPECT_EQ(fresh.cache.query_cache.max_size, 1000);
  // Without lookups the metrics report a rate of 0.0, unlike the health check, whose text says
  // 100.0% for the same state.
  EXPECT_EQ(fresh.cache.property_cache.hit_rate, 0.0);
  EXPECT_EQ(fresh.cache.property_cache.utilization_percent, 0.0);

  // Setting the counters directly fixes the rate at 3 / (3 + 1) = 0.75 without real traversals.
  // One node property and one edge property show that both kinds count towards the same size.
  db->caches().with_cache([](CacheManager& c) {
    c.traversal().hits = 3;
    c.traversal().misses = 1;
    c.property().put_node_prop(1, 1, PropValue::integer(5));
    c.property().put_edge_prop(1, 1, 2, 1, PropValue::integer(5));
  });
  DatabaseMetrics m = collect_metrics(*db);
  EXPECT_EQ(m.cache.traversal_cache.hit_rate, 0.75);
  EXPECT_EQ(m.cache.traversal_cache.hits, 3);
  EXPECT_EQ(m.cache.property_cache.size, 2);
  // Two entries of 20000 are 0.01 percent; the comparison allows for floating-point rounding.
  EXPECT_DOUBLE_EQ(m.cache.property_cache.utilization_percent, 0.01);
  EXPECT_EQ(m.memory.cache_estimate_bytes, 200);
  // The total equals the cache estimate because nothing was written to the database, so the delta
  // adds no bytes.
  EXPECT_EQ(m.memory.total_estimate_bytes, 200);

  HealthCheckResult h = health_check(*db);
  // A wrong count ends the test here, before the third entry is indexed.
  ASSERT_EQ(h.checks.size(), 3u);
  EXPECT_EQ(h.checks[2].message, "Cache hit rate: 75.0%");
  // Now 3 hits stand against 201 misses, about 1.5% over 204 lookups, enough to be judged; this
  // one failed check turns the whole result unhealthy.
  db->caches().with_cache([](CacheManager& c) { c.property().misses = 200; });
  HealthCheckResult low = health_check(*db);
  EXPECT_FALSE(low.healthy);
  EXPECT_FALSE(low.checks[2].passed);
}

}  // namespace
}  // namespace tovik
