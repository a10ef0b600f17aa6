// Metrics and the health check of a single-file database.
#include <optional>

#include "core/single_file/db.h"
#include "metrics/metrics.h"
#include "util/platform.h"

namespace tovik {

// Combines two readings: node, edge and snapshot figures come from `stats`, while schema counts,
// cache figures and the delta estimate come from the view opened afterwards.
DatabaseMetrics collect_metrics(const SingleFileDb& db) {
  const DbStats stats = db.stats();
  DatabaseMetrics m;
  {
    // The delta lock is held while the caches are read (delta before cache).
    SingleFileView view = db.read();
    // Without cache statistics the cache section keeps its defaults: disabled, with an estimate of
    // 0 bytes.
    if (const std::optional<CacheStatsRecord> c = db.caches().stats()) fill_cache_metrics(*c, m);
    // Only the three schema counts set here last to the end; the four node and edge counts are
    // replaced from `stats` below.
    fill_delta_counts(view.delta(), m.data);
    m.memory.delta_estimate_bytes = static_cast<int64_t>(estimate_delta_memory(view.delta()));
    m.path = db.path();
    m.read_only = db.read_only();
    m.collected_at = millis_from_ns(wall_clock_ns());
  }
  // The counts of one statistics reading go together into the totals.
  m.data.delta_nodes_created = static_cast<int64_t>(stats.delta_nodes_created);
  m.data.delta_nodes_deleted = static_cast<int64_t>(stats.delta_nodes_deleted);
  m.data.delta_edges_added = static_cast<int64_t>(stats.delta_edges_added);
  m.data.delta_edges_deleted = static_cast<int64_t>(stats.delta_edges_deleted);
  m.data.snapshot_generation = static_cast<int64_t>(stats.snapshot_gen);
  m.data.max_node_id = static_cast<int64_t>(stats.snapshot_max_node_id);
  m.is_single_file = true;
  // Comes last because it adds up the delta and cache estimates stored above. A current count that
  // `stats` does not carry is reported as 0.
  finish_totals(static_cast<uint64_t>(stats.current_nodes.value_or(0)), static_cast<uint64_t>(stats.current_edges.value_or(0)),
                static_cast<uint64_t>(stats.snapshot_nodes), static_cast<uint64_t>(stats.snapshot_edges), m);
  return m;
}

HealthCheckResult health_check(const SingleFileDb& db) {
  std::vector<HealthCheckEntry> checks;
  checks.push_back(database_open_check());
  {
    SingleFileView view = db.read();
    checks.push_back(delta_size_check(view.delta()));
    // A database without cache statistics gets no cache entry at all, so the cache cannot affect
    // its verdict.
    if (const std::optional<CacheStatsRecord> c = db.caches().stats()) checks.push_back(cache_efficiency_check(*c));
  }
  if (db.read_only()) checks.push_back(write_access_check());
  return make_health_result(std::move(checks));
}

}  // namespace tovik
