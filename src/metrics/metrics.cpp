#include "metrics/metrics.h"

#include <optional>

#include "core/single_file/db.h"
#include "graph/db.h"
#include "util/format_number.h"
#include "util/platform.h"

namespace tovik {
namespace {

// Memory weights of the estimates, in bytes.
constexpr uint64_t kNodeEntryBytes = 100;
constexpr uint64_t kDeletedNodeBytes = 8;
constexpr uint64_t kEdgeEntryBytes = 24;
constexpr uint64_t kEdgePropEntryBytes = 50;
constexpr uint64_t kKeyIndexEntryBytes = 40;
constexpr uint64_t kPropertyCacheEntryBytes = 100;
constexpr uint64_t kTraversalCacheEntryBytes = 200;
constexpr uint64_t kQueryCacheEntryBytes = 500;
constexpr uint64_t kSnapshotNodeBytes = 50;
constexpr uint64_t kSnapshotEdgeBytes = 20;

int64_t bits(uint64_t v) { return static_cast<int64_t>(v); }

uint64_t edge_entries(const AdjacencyMap& m) {
  uint64_t n = 0;
  for (const auto& [node, set] : m) n += set.size();
  return n;
}

// The delta part of DataMetrics (counts read under the caller's view).
void fill_delta_counts(const DeltaState& d, DataMetrics& data) {
  data.delta_nodes_created = bits(d.created_nodes().size());
  data.delta_nodes_deleted = bits(d.deleted_nodes().size());
  data.delta_edges_added = bits(edge_entries(d.out_add()));
  data.delta_edges_deleted = bits(edge_entries(d.out_del()));
  data.schema_labels = bits(d.new_labels().size());
  data.schema_etypes = bits(d.new_etypes().size());
  data.schema_prop_keys = bits(d.new_propkeys().size());
}

// Node and edge totals and the snapshot estimate from the snapshot counts N and E and the delta
// counts already in `m.data`; the total adds the three estimates. Wrapping arithmetic, as the
// counts are reported bit for bit.
void finish_totals(uint64_t snapshot_nodes, uint64_t snapshot_edges, DatabaseMetrics& m) {
  DataMetrics& d = m.data;
  d.node_count = bits(snapshot_nodes + static_cast<uint64_t>(d.delta_nodes_created) -
                      static_cast<uint64_t>(d.delta_nodes_deleted));
  d.edge_count = bits(snapshot_edges + static_cast<uint64_t>(d.delta_edges_added) -
                      static_cast<uint64_t>(d.delta_edges_deleted));
  const uint64_t snapshot_bytes = kSnapshotNodeBytes * snapshot_nodes + kSnapshotEdgeBytes * snapshot_edges;
  m.memory.snapshot_bytes = bits(snapshot_bytes);
  m.memory.total_estimate_bytes = bits(static_cast<uint64_t>(m.memory.delta_estimate_bytes) + snapshot_bytes +
                                       static_cast<uint64_t>(m.memory.cache_estimate_bytes));
}

HealthCheckEntry entry(std::string name, bool passed, std::string message) {
  return HealthCheckEntry{std::move(name), passed, std::move(message)};
}

HealthCheckResult finish_health(std::vector<HealthCheckEntry> checks) {
  HealthCheckResult r;
  r.healthy = true;
  for (const HealthCheckEntry& e : checks) r.healthy = r.healthy && e.passed;
  r.checks = std::move(checks);
  return r;
}

}  // namespace

uint64_t estimate_delta_memory(const DeltaState& d) {
  const uint64_t nodes = d.created_nodes().size() + d.modified_nodes().size();
  const uint64_t edges = edge_entries(d.out_add()) + edge_entries(d.out_del()) + edge_entries(d.in_add()) +
                         edge_entries(d.in_del());
  return kNodeEntryBytes * nodes + kDeletedNodeBytes * d.deleted_nodes().size() + kEdgeEntryBytes * edges +
         kEdgePropEntryBytes * d.edge_props().size() + kKeyIndexEntryBytes * d.key_index().size();
}

uint64_t delta_entry_count(const DeltaState& d) {
  return d.created_nodes().size() + d.deleted_nodes().size() + d.modified_nodes().size() + d.out_add().size() +
         d.in_add().size();
}

CacheLayerMetrics cache_layer_metrics(uint64_t hits, uint64_t misses, uint64_t size, uint64_t max_size) {
  CacheLayerMetrics m;
  m.hits = bits(hits);
  m.misses = bits(misses);
  const uint64_t lookups = hits + misses;
  m.hit_rate = lookups == 0 ? 0.0 : static_cast<double>(hits) / static_cast<double>(lookups);
  m.size = bits(size);
  m.max_size = bits(max_size);
  m.utilization_percent = max_size == 0 ? 0.0 : static_cast<double>(size) / static_cast<double>(max_size) * 100.0;
  return m;
}

DatabaseMetrics collect_metrics(const SingleFileDb& db) {
  const SingleFileStats stats = db.stats();
  DatabaseMetrics m;
  {
    // The delta lock is held while the caches are read (delta before cache), so the delta figures
    // and the cache figures come from one moment as far as this engine's writes go.
    SingleFileView view = db.read();
    const DeltaState& d = view.delta();
    if (const std::optional<CacheStatsRecord> c = db.cache_stats()) {
      m.cache.enabled = true;
      m.cache.property_cache = cache_layer_metrics(c->property_cache_hits, c->property_cache_misses,
                                                   c->property_cache_size, c->property_cache_max_size);
      m.cache.traversal_cache = cache_layer_metrics(c->traversal_cache_hits, c->traversal_cache_misses,
                                                    c->traversal_cache_size, c->traversal_cache_max_size);
      m.cache.query_cache = cache_layer_metrics(c->query_cache_hits, c->query_cache_misses, c->query_cache_size,
                                                c->query_cache_max_size);
      m.memory.cache_estimate_bytes =
          bits(kPropertyCacheEntryBytes * c->property_cache_size + kTraversalCacheEntryBytes * c->traversal_cache_size +
               kQueryCacheEntryBytes * c->query_cache_size);
    }
    fill_delta_counts(d, m.data);
    m.memory.delta_estimate_bytes = bits(estimate_delta_memory(d));
    m.path = db.path();
    m.read_only = db.read_only();
    m.collected_at = millis_from_ns(wall_clock_ns());
  }
  // The delta counts of the statistics are the ones reported (one reading with the snapshot's).
  m.data.delta_nodes_created = bits(stats.delta_nodes_created);
  m.data.delta_nodes_deleted = bits(stats.delta_nodes_deleted);
  m.data.delta_edges_added = bits(stats.delta_edges_added);
  m.data.delta_edges_deleted = bits(stats.delta_edges_deleted);
  m.data.snapshot_generation = bits(stats.snapshot_gen);
  m.data.max_node_id = bits(stats.snapshot_max_node_id);
  m.is_single_file = true;
  finish_totals(stats.snapshot_nodes, stats.snapshot_edges, m);
  return m;
}

DatabaseMetrics collect_metrics(const MultiFileDb& db) {
  DatabaseMetrics m;
  uint64_t snapshot_nodes = 0, snapshot_edges = 0;
  {
    MultiFileView view = db.read();
    if (const SnapshotData* snap = view.snapshot()) {
      m.data.snapshot_generation = bits(snap->generation());
      m.data.max_node_id = bits(snap->max_node_id());
      // The delta lies over this snapshot, so its header counts plus the delta's changes are the
      // live totals (the live counts themselves would count the delta twice).
      snapshot_nodes = snap->num_nodes();
      snapshot_edges = snap->num_edges();
    }
    fill_delta_counts(view.delta(), m.data);
    m.memory.delta_estimate_bytes = bits(estimate_delta_memory(view.delta()));
    m.path = db.path();
    m.read_only = db.read_only();
  }
  // Read after the view is released: the TxManager and GcState mutexes are taken one after the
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
  finish_totals(snapshot_nodes, snapshot_edges, m);
  return m;
}

HealthCheckEntry delta_size_check(const DeltaState& d) {
  const uint64_t n = delta_entry_count(d);
  if (n < kHealthMaxDeltaEntries) {
    return entry("delta_size", true, "Delta size is reasonable (" + std::to_string(n) + " entries)");
  }
  return entry("delta_size", false, "Delta is large (" + std::to_string(n) + " entries) - consider checkpointing");
}

HealthCheckEntry cache_efficiency_check(const CacheStatsRecord& c) {
  // The query cache is left out: its traffic says nothing about the sizes of the other two.
  const uint64_t hits = c.property_cache_hits + c.traversal_cache_hits;
  const uint64_t lookups = hits + c.property_cache_misses + c.traversal_cache_misses;
  const double rate = lookups == 0 ? 1.0 : static_cast<double>(hits) / static_cast<double>(lookups);
  const std::string percent = format_fixed(rate * 100.0, 1);
  if (rate <= kHealthMinHitRate && lookups >= kHealthMinLookups) {
    return entry("cache_efficiency", false, "Low cache hit rate: " + percent + "% - consider adjusting cache size");
  }
  return entry("cache_efficiency", true, "Cache hit rate: " + percent + "%");
}

HealthCheckResult health_check(const SingleFileDb& db) {
  std::vector<HealthCheckEntry> checks;
  checks.push_back(entry("database_open", true, "Database handle is valid"));
  {
    SingleFileView view = db.read();
    checks.push_back(delta_size_check(view.delta()));
    if (const std::optional<CacheStatsRecord> c = db.cache_stats()) checks.push_back(cache_efficiency_check(*c));
  }
  if (db.read_only()) checks.push_back(entry("write_access", true, "Database is read-only"));
  return finish_health(std::move(checks));
}

HealthCheckResult health_check(const MultiFileDb& db) {
  std::vector<HealthCheckEntry> checks;
  checks.push_back(entry("database_open", true, "Database handle is valid"));
  {
    MultiFileView view = db.read();
    checks.push_back(delta_size_check(view.delta()));
  }
  if (db.read_only()) checks.push_back(entry("write_access", true, "Database is read-only"));
  return finish_health(std::move(checks));
}

}  // namespace tovik
