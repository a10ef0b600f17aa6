// Metrics and the health check of an open database: counters, sizes and fixed-weight memory
// estimates read from either engine. Nothing here changes the database or fails.
//
// The collector and the health check are written once over both engines (engine_metrics.cpp,
// instantiated for each).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "engine/common/delta.h"
#include "engine/common/stats.h"

namespace tovik {

struct CacheLayerMetrics {
  int64_t hits = 0;
  int64_t misses = 0;
  double hit_rate = 0.0;  // fraction 0.0 .. 1.0
  int64_t size = 0;
  int64_t max_size = 0;
  double utilization_percent = 0.0;  // percentage
};

struct CacheMetrics {
  bool enabled = false;
  CacheLayerMetrics property_cache;
  CacheLayerMetrics traversal_cache;
  CacheLayerMetrics query_cache;
};

struct DataMetrics {
  int64_t node_count = 0;
  int64_t edge_count = 0;
  int64_t delta_nodes_created = 0;
  int64_t delta_nodes_deleted = 0;
  int64_t delta_edges_added = 0;
  int64_t delta_edges_deleted = 0;
  int64_t snapshot_generation = 0;
  int64_t max_node_id = 0;
  int64_t schema_labels = 0;
  int64_t schema_etypes = 0;
  int64_t schema_prop_keys = 0;
};

struct MvccMetrics {
  bool enabled = false;
  int64_t active_transactions = 0;
  int64_t versions_pruned = 0;
  int64_t gc_runs = 0;
  int64_t min_active_timestamp = 0;
  int64_t committed_writes_size = 0;
  int64_t committed_writes_pruned = 0;
};

struct MemoryMetrics {
  int64_t delta_estimate_bytes = 0;
  int64_t cache_estimate_bytes = 0;
  int64_t snapshot_bytes = 0;
  int64_t total_estimate_bytes = 0;
};

struct DatabaseMetrics {
  std::string path;
  bool is_single_file = false;
  bool read_only = false;
  DataMetrics data;
  CacheMetrics cache;
  std::optional<MvccMetrics> mvcc;
  MemoryMetrics memory;
  int64_t collected_at = 0;  // milliseconds since the Unix epoch
};

struct HealthCheckEntry {
  std::string name;
  bool passed = false;
  std::string message;
};

struct HealthCheckResult {
  bool healthy = false;
  std::vector<HealthCheckEntry> checks;

  int64_t passed_count() const;
  int64_t failed_count() const;
};

// hits / (hits + misses) as a fraction; 0.0 when there was no lookup.
double hit_rate(int64_t hits, int64_t misses);

// Estimated bytes held by a delta: 100 per created or modified node, 8 per deleted node, 24 per
// edge entry of the four adjacency maps (each edge change sits in an out-map and an in-map), 50
// per edge with property changes, 40 per key-index entry. The name definitions, the deleted-key
// set, the incoming-added index and the pending vectors are not counted.
uint64_t estimate_delta_memory(const DeltaState& delta);

// The delta's size as the health check counts it: created, deleted and modified nodes plus the
// nodes with added out-edges and those with added in-edges (the edge sets themselves not counted).
uint64_t delta_entry_count(const DeltaState& delta);

// One cache layer's figures from its counters: hit rate as a fraction (0.0 without lookups),
// utilisation as a percentage (0.0 without capacity).
CacheLayerMetrics cache_layer_metrics(uint64_t hits, uint64_t misses, uint64_t size, uint64_t max_size);

// Instantiated for SingleFileDb and MultiFileDb.
template <class E>
DatabaseMetrics collect_metrics(const E& db);

// Thresholds of the health check: a delta of this many entries or more fails; a cache with at
// least kHealthMinLookups lookups fails at a hit rate of kHealthMinHitRate or below.
inline constexpr uint64_t kHealthMaxDeltaEntries = 100000;
inline constexpr uint64_t kHealthMinLookups = 100;
inline constexpr double kHealthMinHitRate = 0.5;

// The "delta_size" and "cache_efficiency" entries from their inputs.
HealthCheckEntry delta_size_check(const DeltaState& delta);
HealthCheckEntry cache_efficiency_check(const CacheStatsRecord& cache);

template <class E>
HealthCheckResult health_check(const E& db);

// ---- Pieces of the collector ----

// The delta's counts (created, deleted, added and deleted edges, names defined) into `data`.
void fill_delta_counts(const DeltaState& delta, DataMetrics& data);
// The engine's current node and edge counts as the totals (the delta's entry counts cannot give
// them: deletions of ids that never existed are recorded too), the snapshot estimate from the
// snapshot's counts, and the total of the three estimates.
void finish_totals(uint64_t current_nodes, uint64_t current_edges, uint64_t snapshot_nodes, uint64_t snapshot_edges,
                   DatabaseMetrics& m);
// The three cache layers and the cache estimate from the cache's counters.
void fill_cache_metrics(const CacheStatsRecord& cache, DatabaseMetrics& m);
// The entries every database gets first and last.
HealthCheckEntry database_open_check();
HealthCheckEntry write_access_check();
// `healthy` is true exactly when every entry passed.
HealthCheckResult make_health_result(std::vector<HealthCheckEntry> checks);

// Milliseconds since the Unix epoch for a wall-clock time in nanoseconds.
inline int64_t millis_from_ns(uint64_t ns) { return static_cast<int64_t>(ns / 1000000); }

}  // namespace tovik
