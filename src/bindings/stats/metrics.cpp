/*
 * Exposes the structs that report on a database's state and health to Python. Each declare() lists
 * a struct's members as fields and attaches the formatting functions from the unnamed namespace.
 * Larger reports nest smaller ones: the CacheMetrics repr reads the hit rate of each layer, and
 * the DatabaseMetrics repr reads its data and memory parts. Hit rates are kept as fractions and
 * turned into percent only in the texts. Health results go further than formatting, with truth
 * tests and a list of failed entries built on request.
 */
#include "bindings/stats/metrics.h"

#include <string>
#include <utility>
#include <vector>

#include "util/format_number.h"

namespace tovik::py {
namespace {

// A short form with three of the fields; active_tx is the active_transactions field under a
// shorter label.
std::string mvcc_stats_repr(const MvccStats& s) {
  return "MvccStats(active_tx=" + std::to_string(s.active_transactions) + ", gc_runs=" + std::to_string(s.gc_runs) +
         ", versions_pruned=" + std::to_string(s.versions_pruned) + ")";
}

// Scales the fraction to percent and puts the size next to its limit: hit_rate 0.875, size 10 and
// max_size 100 give "hit_rate=87.50%, size=10/100".
std::string cache_layer_repr(const CacheLayerMetrics& m) {
  return "CacheLayerMetrics(hit_rate=" + format_fixed(m.hit_rate * 100.0, 2) + "%, size=" + std::to_string(m.size) +
         "/" + std::to_string(m.max_size) + ")";
}

// One decimal per layer here, against two in the single-layer text, so 0.875 reads 87.5%. The
// rates are printed even when enabled is false.
std::string cache_metrics_repr(const CacheMetrics& m) {
  return std::string("CacheMetrics(enabled=") + bool_text(m.enabled) +
         ", property=" + format_fixed(m.property_cache.hit_rate * 100.0, 1) +
         "%, traversal=" + format_fixed(m.traversal_cache.hit_rate * 100.0, 1) +
         "%, query=" + format_fixed(m.query_cache.hit_rate * 100.0, 1) + "%)";
}

// The label gen stands for the snapshot_generation field.
std::string data_metrics_repr(const DataMetrics& m) {
  return "DataMetrics(nodes=" + std::to_string(m.node_count) + ", edges=" + std::to_string(m.edge_count) +
         ", gen=" + std::to_string(m.snapshot_generation) + ")";
}

std::string mvcc_metrics_repr(const MvccMetrics& m) {
  return std::string("MvccMetrics(enabled=") + bool_text(m.enabled) +
         ", active_tx=" + std::to_string(m.active_transactions) + ", gc_runs=" + std::to_string(m.gc_runs) + ")";
}

// Uses the same formatter on the same member as the MemoryMetrics and DatabaseMetrics texts, so
// all three show the total alike.
std::string memory_human_readable(const MemoryMetrics& m) { return format_bytes(m.total_estimate_bytes); }

// Only the total is made readable; the three parts stay plain byte counts. The total is the stored
// member and is not summed here, so code that changes a part must also update it.
std::string memory_metrics_repr(const MemoryMetrics& m) {
  return "MemoryMetrics(total=" + format_bytes(m.total_estimate_bytes) +
         ", delta=" + std::to_string(m.delta_estimate_bytes) + ", cache=" + std::to_string(m.cache_estimate_bytes) +
         ", snapshot=" + std::to_string(m.snapshot_bytes) + ")";
}

// Reaches into the nested data and memory structs. The path goes between the quotes as it stands,
// with no escaping, so the text is for reading and not for parsing.
std::string database_metrics_repr(const DatabaseMetrics& m) {
  return "DatabaseMetrics(path='" + m.path + "', nodes=" + std::to_string(m.data.node_count) +
         ", edges=" + std::to_string(m.data.edge_count) + ", memory=" + format_bytes(m.memory.total_estimate_bytes) +
         ")";
}

bool entry_passed(const HealthCheckEntry& e) { return e.passed; }

std::string health_entry_repr(const HealthCheckEntry& e) {
  // The parentheses around the choice are needed because + binds tighter than ?:. A passed entry
  // named "wal" with the message "ok" reads "HealthCheckEntry(PASS: wal - ok)".
  return std::string("HealthCheckEntry(") + (e.passed ? "PASS" : "FAIL") + ": " + e.name + " - " + e.message + ")";
}

// The stored verdict, not worked out from the entries here; code that fills the record has to set
// it to suit its checks.
bool result_healthy(const HealthCheckResult& r) { return r.healthy; }
int64_t result_passed_count(const HealthCheckResult& r) { return r.passed_count(); }
int64_t result_failed_count(const HealthCheckResult& r) { return r.failed_count(); }

// Collects the failed entries in the order of checks and returns them as a Python list. When none
// failed, an empty vector is passed on, not a null. Each call builds the list anew.
PyObject* result_failed_checks(const HealthCheckResult& r) {
  std::vector<HealthCheckEntry> failed;
  for (const HealthCheckEntry& e : r.checks) {
    // Copies the entry, since the result is const and keeps its own list whole.
    if (!e.passed) failed.push_back(e);
  }
  // The local vector is not used again, so its entries can be moved out instead of copied a second
  // time.
  return wrap_list(std::move(failed));
}

// Sets the passed count against the number of entries: 3 passed out of 4 reads "passed=3/4". The
// healthy flag is printed beside it as stored.
std::string health_result_repr(const HealthCheckResult& r) {
  return std::string("HealthCheckResult(healthy=") + bool_text(r.healthy) +
         ", passed=" + std::to_string(r.passed_count()) + "/" + std::to_string(r.checks.size()) + ")";
}

}  // namespace

// Overlaps with MvccMetrics but is not interchangeable with it: the oldest timestamp is
// min_active_ts here and min_active_timestamp there, and only this class has last_gc_time.
void PyClass<MvccStats>::declare(ClassBuilder<MvccStats>& c) {
  using S = MvccStats;
  c.name("MvccStats")
      .doc("MVCC stats (from stats())")
      .field<&S::active_transactions>("active_transactions")
      .field<&S::min_active_ts>("min_active_ts")
      .field<&S::versions_pruned>("versions_pruned")
      .field<&S::gc_runs>("gc_runs")
      .field<&S::last_gc_time>("last_gc_time")
      .field<&S::committed_writes_size>("committed_writes_size")
      .field<&S::committed_writes_pruned>("committed_writes_pruned")
      .repr<&mvcc_stats_repr>();
}

// The hit_rate field gives Python the raw fraction, while the repr shows percent: 0.5 in the field
// is 50.00% in the text.
void PyClass<CacheLayerMetrics>::declare(ClassBuilder<CacheLayerMetrics>& c) {
  using M = CacheLayerMetrics;
  c.name("CacheLayerMetrics")
      .doc("Cache layer metrics (single layer - property, traversal, or query)")
      .field<&M::hits>("hits")
      .field<&M::misses>("misses")
      .field<&M::hit_rate>("hit_rate")
      .field<&M::size>("size")
      .field<&M::max_size>("max_size")
      .field<&M::utilization_percent>("utilization_percent")
      .repr<&cache_layer_repr>();
}

// The three layer members are structs themselves, so Python reaches a figure in two steps, as in
// cache.query_cache.hits.
void PyClass<CacheMetrics>::declare(ClassBuilder<CacheMetrics>& c) {
  using M = CacheMetrics;
  c.name("CacheMetrics")
      .doc("Cache metrics (all cache layers)")
      .field<&M::enabled>("enabled")
      .field<&M::property_cache>("property_cache")
      .field<&M::traversal_cache>("traversal_cache")
      .field<&M::query_cache>("query_cache")
      .repr<&cache_metrics_repr>();
}

// The node and edge counts are plain fields here, whereas DbStats offers them as methods; callers
// cannot swap one for the other without changing the parentheses.
void PyClass<DataMetrics>::declare(ClassBuilder<DataMetrics>& c) {
  using M = DataMetrics;
  c.name("DataMetrics")
      .doc("Data metrics (node/edge counts)")
      .field<&M::node_count>("node_count")
      .field<&M::edge_count>("edge_count")
      .field<&M::delta_nodes_created>("delta_nodes_created")
      .field<&M::delta_nodes_deleted>("delta_nodes_deleted")
      .field<&M::delta_edges_added>("delta_edges_added")
      .field<&M::delta_edges_deleted>("delta_edges_deleted")
      .field<&M::snapshot_generation>("snapshot_generation")
      .field<&M::max_node_id>("max_node_id")
      .field<&M::schema_labels>("schema_labels")
      .field<&M::schema_etypes>("schema_etypes")
      .field<&M::schema_prop_keys>("schema_prop_keys")
      .repr<&data_metrics_repr>();
}

// Has an enabled flag that MvccStats lacks, which tells a switched-off feature from one whose
// counters are merely zero.
void PyClass<MvccMetrics>::declare(ClassBuilder<MvccMetrics>& c) {
  using M = MvccMetrics;
  c.name("MvccMetrics")
      .doc("MVCC metrics")
      .field<&M::enabled>("enabled")
      .field<&M::active_transactions>("active_transactions")
      .field<&M::versions_pruned>("versions_pruned")
      .field<&M::gc_runs>("gc_runs")
      .field<&M::min_active_timestamp>("min_active_timestamp")
      .field<&M::committed_writes_size>("committed_writes_size")
      .field<&M::committed_writes_pruned>("committed_writes_pruned")
      .repr<&mvcc_metrics_repr>();
}

// Offers the total twice: as a number for arithmetic and, through human_readable(), as text.
void PyClass<MemoryMetrics>::declare(ClassBuilder<MemoryMetrics>& c) {
  using M = MemoryMetrics;
  c.name("MemoryMetrics")
      .doc("Memory metrics")
      .field<&M::delta_estimate_bytes>("delta_estimate_bytes")
      .field<&M::cache_estimate_bytes>("cache_estimate_bytes")
      .field<&M::snapshot_bytes>("snapshot_bytes")
      .field<&M::total_estimate_bytes>("total_estimate_bytes")
      .method<&memory_human_readable>("human_readable($self)", "Get memory in human-readable format")
      .repr<&memory_metrics_repr>();
}

// Groups its figures into data, cache, mvcc and memory. The repr draws on data and memory only, so
// cache and MVCC state must be read from their fields.
void PyClass<DatabaseMetrics>::declare(ClassBuilder<DatabaseMetrics>& c) {
  using M = DatabaseMetrics;
  c.name("DatabaseMetrics")
      .doc("Database metrics (complete snapshot)")
      .field<&M::path>("path")
      .field<&M::is_single_file>("is_single_file")
      .field<&M::read_only>("read_only")
      .field<&M::data>("data")
      .field<&M::cache>("cache")
      .field<&M::mvcc>("mvcc")
      .field<&M::memory>("memory")
      .field<&M::collected_at>("collected_at")
      .repr<&database_metrics_repr>();
}

// With the truth test tied to passed, Python can filter entries directly, as in `[c for c in
// result.checks if not c]`.
void PyClass<HealthCheckEntry>::declare(ClassBuilder<HealthCheckEntry>& c) {
  c.name("HealthCheckEntry")
      .doc("Health check entry")
      .field<&HealthCheckEntry::name>("name")
      .field<&HealthCheckEntry::passed>("passed")
      .field<&HealthCheckEntry::message>("message")
      .truth<&entry_passed>()
      .repr<&health_entry_repr>();
}

// `if result:` follows healthy, not whether there are checks. No length is declared, so the number
// of entries comes from the checks field.
void PyClass<HealthCheckResult>::declare(ClassBuilder<HealthCheckResult>& c) {
  c.name("HealthCheckResult")
      .doc("Health check result")
      .field<&HealthCheckResult::healthy>("healthy")
      .field<&HealthCheckResult::checks>("checks")
      .method<&result_passed_count>("passed_count($self)", "Get count of passed checks")
      .method<&result_failed_count>("failed_count($self)", "Get count of failed checks")
      .method<&result_failed_checks>("failed_checks($self)", "Get list of failed checks")
      .truth<&result_healthy>()
      .repr<&health_result_repr>();
}

}  // namespace tovik::py
