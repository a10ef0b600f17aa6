// Metrics and the health check of a multi-file database (no caches; MVCC figures when enabled).
#include <optional>

#include "graph/db.h"
#include "metrics/metrics.h"
#include "util/platform.h"

namespace tovik {

DatabaseMetrics collect_metrics(const MultiFileDb& db) {
  DatabaseMetrics m;
  uint64_t snapshot_nodes = 0, snapshot_edges = 0, current_nodes = 0, current_edges = 0;
  {
    MultiFileView view = db.read();
    if (const SnapshotData* snap = view.snapshot()) {
      m.data.snapshot_generation = static_cast<int64_t>(snap->generation());
      m.data.max_node_id = static_cast<int64_t>(snap->max_node_id());
      snapshot_nodes = snap->num_nodes();
      snapshot_edges = snap->num_edges();
    }
    current_nodes = view.count_nodes();
    current_edges = view.count_edges();
    fill_delta_counts(view.delta(), m.data);
    m.memory.delta_estimate_bytes = static_cast<int64_t>(estimate_delta_memory(view.delta()));
    m.path = db.path();
    m.read_only = db.read_only();
  }
  // Read once the view is released: the TxManager and GcState mutexes are taken one after the
  // other, never under the delta lock.
  if (const std::optional<MvccStats> s = db.mvcc_stats()) {
    MvccMetrics mv;
    mv.enabled = true;
    mv.active_transactions = s->active_transactions;
    mv.versions_pruned = s->versions_pruned;
    mv.gc_runs = s->gc_runs;
    mv.min_active_timestamp = s->min_active_ts;
    mv.committed_writes_size = s->committed_writes_size;
    mv.committed_writes_pruned = s->committed_writes_pruned;
    m.mvcc = mv;
  }
  m.collected_at = millis_from_ns(wall_clock_ns());
  m.is_single_file = false;
  finish_totals(current_nodes, current_edges, snapshot_nodes, snapshot_edges, m);
  return m;
}

HealthCheckResult health_check(const MultiFileDb& db) {
  std::vector<HealthCheckEntry> checks;
  checks.push_back(database_open_check());
  {
    MultiFileView view = db.read();
    checks.push_back(delta_size_check(view.delta()));
  }
  if (db.read_only()) checks.push_back(write_access_check());
  return make_health_result(std::move(checks));
}

}  // namespace tovik
