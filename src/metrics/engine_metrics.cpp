// Metrics and the health check of either engine, instantiated once per engine. The engines differ
// in what they keep beside the graph: the single file has caches, read under the view (delta lock
// before cache lock); the directory may have MVCC, whose figures are read once the view is
// released (the TxManager and GcState mutexes are taken one after the other, never under the
// delta lock).
#include <cstdint>
#include <optional>
#include <type_traits>
#include <utility>
#include <vector>

#include "engine/multi_file/db.h"
#include "engine/single_file/db.h"
#include "metrics/metrics.h"
#include "util/platform.h"

namespace tovik {
namespace {

// A count of a statistics reading as a plain number (the directory's current counts are optional).
template <class T>
uint64_t count_of(const T& v) {
  if constexpr (requires { v.value_or(0); }) {
    return static_cast<uint64_t>(v.value_or(0));
  } else {
    return static_cast<uint64_t>(v);
  }
}

// The cache counters; none on a layout without caches (the directory's `caches()` answers that it
// has none).
template <class E>
std::optional<CacheStatsRecord> cache_counters(const E& db) {
  if constexpr (requires { db.caches().stats(); }) {
    return db.caches().stats();
  } else {
    return std::nullopt;
  }
}

MvccMetrics mvcc_metrics(const MvccStats& s) {
  MvccMetrics mv;
  mv.enabled = true;
  mv.active_transactions = s.active_transactions;
  mv.versions_pruned = s.versions_pruned;
  mv.gc_runs = s.gc_runs;
  mv.min_active_timestamp = s.min_active_ts;
  mv.committed_writes_size = s.committed_writes_size;
  mv.committed_writes_pruned = s.committed_writes_pruned;
  return mv;
}

}  // namespace

template <class E>
DatabaseMetrics collect_metrics(const E& db) {
  const auto stats = db.stats();
  DatabaseMetrics m;
  {
    const auto view = db.read();
    if (const std::optional<CacheStatsRecord> c = cache_counters(db)) fill_cache_metrics(*c, m);
    fill_delta_counts(view.delta(), m.data);
    m.memory.delta_estimate_bytes = static_cast<int64_t>(estimate_delta_memory(view.delta()));
    m.path = db.path();
    m.read_only = db.read_only();
  }
  if (const std::optional<MvccStats> s = db.mvcc_stats()) m.mvcc = mvcc_metrics(*s);
  m.collected_at = millis_from_ns(wall_clock_ns());
  // The counts of one statistics reading go together into the totals.
  m.data.delta_nodes_created = static_cast<int64_t>(stats.delta_nodes_created);
  m.data.delta_nodes_deleted = static_cast<int64_t>(stats.delta_nodes_deleted);
  m.data.delta_edges_added = static_cast<int64_t>(stats.delta_edges_added);
  m.data.delta_edges_deleted = static_cast<int64_t>(stats.delta_edges_deleted);
  m.data.snapshot_generation = static_cast<int64_t>(stats.snapshot_gen);
  m.data.max_node_id = static_cast<int64_t>(stats.snapshot_max_node_id);
  m.is_single_file = std::is_same_v<E, SingleFileDb>;
  finish_totals(count_of(stats.current_nodes), count_of(stats.current_edges), count_of(stats.snapshot_nodes),
                count_of(stats.snapshot_edges), m);
  return m;
}

template <class E>
HealthCheckResult health_check(const E& db) {
  std::vector<HealthCheckEntry> checks;
  checks.push_back(database_open_check());
  {
    const auto view = db.read();
    checks.push_back(delta_size_check(view.delta()));
    if (const std::optional<CacheStatsRecord> c = cache_counters(db)) checks.push_back(cache_efficiency_check(*c));
  }
  if (db.read_only()) checks.push_back(write_access_check());
  return make_health_result(std::move(checks));
}

template DatabaseMetrics collect_metrics<SingleFileDb>(const SingleFileDb&);
template DatabaseMetrics collect_metrics<MultiFileDb>(const MultiFileDb&);
template HealthCheckResult health_check<SingleFileDb>(const SingleFileDb&);
template HealthCheckResult health_check<MultiFileDb>(const MultiFileDb&);

}  // namespace tovik
