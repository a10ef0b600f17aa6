// Metrics and the health check of an open database: counters, sizes and fixed-weight memory
// estimates read from either engine. Nothing here changes the database or fails.
//
// The collector and the health check are written once over both engines (engine_metrics.cpp,
// instantiated for each).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "engine/common/delta.h"
#include "storage/records.h"

namespace tovik {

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
