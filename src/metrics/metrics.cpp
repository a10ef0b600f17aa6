/*
 * Turns engine counters and delta contents into reported metrics and health entries, working only
 * on values passed in and taking no lock itself. A collector first fills the delta counts, the
 * delta estimate and the cache figures of one DatabaseMetrics, then calls finish_totals, which
 * adds up the estimates already stored there. The health check gathers its entries one by one and
 * hands them to make_health_result for a single verdict. The estimates are summed unsigned and
 * turned signed only when stored.
 */
#include "metrics/metrics.h"

#include <utility>

#include "util/binary.h"
#include "util/format_number.h"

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

// Keeps the 64-bit pattern, so a value above 2^63 - 1 comes out negative: 2^64 - 1 is reported as
// -1.
int64_t bits(uint64_t v) { return static_cast<int64_t>(v); }

// Sums the set sizes rather than counting map keys, so a node whose set is empty adds nothing.
uint64_t edge_entries(const AdjacencyMap& m) {
  uint64_t n = 0;
  for (const auto& [node, set] : m) n += set.size();
  return n;
}

HealthCheckEntry entry(std::string name, bool passed, std::string message) {
  return HealthCheckEntry{std::move(name), passed, std::move(message)};
}

}  // namespace

// Two created nodes joined by one new edge, held in an out-map and an in-map, give 100 * 2 + 24 *
// 2 = 248 bytes, before any properties or keys.
uint64_t estimate_delta_memory(const DeltaState& d) {
  const uint64_t nodes = d.created_nodes().size() + d.modified_nodes().size();
  const uint64_t edges = edge_entries(d.out_add()) + edge_entries(d.out_del()) + edge_entries(d.in_add()) +
                         edge_entries(d.in_del());
  return kNodeEntryBytes * nodes + kDeletedNodeBytes * d.deleted_nodes().size() + kEdgeEntryBytes * edges +
         kEdgePropEntryBytes * d.edge_props().size() + kKeyIndexEntryBytes * d.key_index().size();
}

// The adjacency terms are map sizes, so they count nodes and not edges: one node with new edges to
// 1000 different nodes adds 1 through out_add and 1000 through in_add.
uint64_t delta_entry_count(const DeltaState& d) {
  return d.created_nodes().size() + d.deleted_nodes().size() + d.modified_nodes().size() + d.out_add().size() +
         d.in_add().size();
}

// With 30 hits, 10 misses and 50 of 200 slots used, the hit rate is 0.75 but the utilisation is
// 25.0, since only the latter is scaled to a percentage. The zero tests keep 0 / 0 from yielding
// NaN.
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

// Edges are counted from the out-maps alone; adding the in-maps would count an edge change twice.
void fill_delta_counts(const DeltaState& d, DataMetrics& data) {
  data.delta_nodes_created = bits(d.created_nodes().size());
  data.delta_nodes_deleted = bits(d.deleted_nodes().size());
  data.delta_edges_added = bits(edge_entries(d.out_add()));
  data.delta_edges_deleted = bits(edge_entries(d.out_del()));
  data.schema_labels = bits(d.new_labels().size());
  data.schema_etypes = bits(d.new_etypes().size());
  data.schema_prop_keys = bits(d.new_propkeys().size());
}

// Wrapping arithmetic throughout: the counts are reported bit for bit.
void finish_totals(uint64_t current_nodes, uint64_t current_edges, uint64_t snapshot_nodes, uint64_t snapshot_edges,
                   DatabaseMetrics& m) {
  m.data.node_count = bits(current_nodes);
  m.data.edge_count = bits(current_edges);
  const uint64_t snapshot_bytes = kSnapshotNodeBytes * snapshot_nodes + kSnapshotEdgeBytes * snapshot_edges;
  m.memory.snapshot_bytes = bits(snapshot_bytes);
  // Reads the delta and cache estimates back from `m`, so both must be stored before this call;
  // one that was never filled counts as 0.
  m.memory.total_estimate_bytes = bits(static_cast<uint64_t>(m.memory.delta_estimate_bytes) + snapshot_bytes +
                                       static_cast<uint64_t>(m.memory.cache_estimate_bytes));
}

void fill_cache_metrics(const CacheStatsRecord& c, DatabaseMetrics& m) {
  // A present CacheManager counts as enabled whatever its own flag says: its counters are real.
  m.cache.enabled = true;
  m.cache.property_cache = cache_layer_metrics(c.property_cache_hits, c.property_cache_misses,
                                               c.property_cache_size, c.property_cache_max_size);
  m.cache.traversal_cache = cache_layer_metrics(c.traversal_cache_hits, c.traversal_cache_misses,
                                                c.traversal_cache_size, c.traversal_cache_max_size);
  m.cache.query_cache =
      cache_layer_metrics(c.query_cache_hits, c.query_cache_misses, c.query_cache_size, c.query_cache_max_size);
  // finish_totals picks this value up later. Entry counts are weighted, not capacities, so an
  // empty cache costs 0 however large its maximum is.
  m.memory.cache_estimate_bytes =
      bits(kPropertyCacheEntryBytes * c.property_cache_size + kTraversalCacheEntryBytes * c.traversal_cache_size +
           kQueryCacheEntryBytes * c.query_cache_size);
}

HealthCheckEntry database_open_check() { return entry("database_open", true, "Database handle is valid"); }

HealthCheckEntry write_access_check() { return entry("write_access", true, "Database is read-only"); }

HealthCheckEntry delta_size_check(const DeltaState& d) {
  const uint64_t n = delta_entry_count(d);
  // The limit itself fails: 99999 entries pass and 100000 do not.
  if (n < kHealthMaxDeltaEntries) {
    return entry("delta_size", true, "Delta size is reasonable (" + std::to_string(n) + " entries)");
  }
  return entry("delta_size", false, "Delta is large (" + std::to_string(n) + " entries) - consider checkpointing");
}

HealthCheckEntry cache_efficiency_check(const CacheStatsRecord& c) {
  // The query cache is left out: its traffic says nothing about the other two layers.
  const uint64_t hits = c.property_cache_hits + c.traversal_cache_hits;
  const uint64_t lookups = hits + c.property_cache_misses + c.traversal_cache_misses;
  // A cache without lookups rates 1.0 here, unlike the 0.0 of cache_layer_metrics, so an unused
  // cache passes and reports 100.0%.
  const double rate = lookups == 0 ? 1.0 : static_cast<double>(hits) / static_cast<double>(lookups);
  const std::string percent = format_fixed(rate * 100.0, 1);
  // Both conditions must hold, so a cache with little traffic is not judged yet: 50 hits in 100
  // lookups fail, while 49 hits in 99 lookups pass with 49.5%.
  if (rate <= kHealthMinHitRate && lookups >= kHealthMinLookups) {
    return entry("cache_efficiency", false, "Low cache hit rate: " + percent + "% - consider adjusting cache size");
  }
  return entry("cache_efficiency", true, "Cache hit rate: " + percent + "%");
}

HealthCheckResult make_health_result(std::vector<HealthCheckEntry> checks) {
  HealthCheckResult r;
  r.healthy = true;
  // Runs before the move below empties `checks`. An empty list leaves the result healthy.
  for (const HealthCheckEntry& e : checks) r.healthy = r.healthy && e.passed;
  r.checks = std::move(checks);
  return r;
}

double hit_rate(int64_t hits, int64_t misses) {
  // The sum is tested rather than the two operands, because it is the divisor.
  const int64_t total = wrap_add(hits, misses);
  if (total == 0) return 0.0;
  return static_cast<double>(hits) / static_cast<double>(total);
}

int64_t HealthCheckResult::passed_count() const {
  int64_t n = 0;
  for (const HealthCheckEntry& e : checks) n += e.passed ? 1 : 0;
  return n;
}

int64_t HealthCheckResult::failed_count() const {
  return static_cast<int64_t>(checks.size()) - passed_count();
}

}  // namespace tovik
