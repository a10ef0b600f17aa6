// Plain result and value records that cross the Python boundary. The engines and query routines
// fill them; the bindings wrap them into Python objects only after every database lock is
// released, so nothing here refers to Python.
//
// Counts are stored as the signed 64-bit numbers Python reads (an engine's unsigned count is
// stored bit for bit); node ids keep their unsigned `NodeId` type and read as signed in Python.
#pragma once

#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "storage/types.h"

namespace tovik {

// ---- Property values ------------------------------------------------------------------------

// The Python-facing form of a property value: the kind as text plus one slot per kind. Every
// record the system builds has exactly the slot of its kind present (none for "null").
struct PropValueRecord {
  std::string prop_type = "null";
  std::optional<bool> bool_value;
  std::optional<int64_t> int_value;
  std::optional<double> float_value;
  std::optional<std::string> string_value;
  std::optional<std::vector<double>> vector_value;
};

// Core value -> record; vector elements widen exactly from f32 to f64.
PropValueRecord core_to_python_prop_value(PropValue value);
// Record -> core value, chosen by `prop_type` (byte-exact; an unknown text gives null). An absent
// slot reads as its kind's zero; vector elements narrow to the nearest f32 (ties to even).
PropValue python_to_core_prop_value(PropValueRecord record);
// The representation: "PropValue(null)", "PropValue(5)", "PropValue(\"text\")" (unescaped),
// "PropValue(vector, len=3)", "PropValue(unknown)".
std::string prop_value_repr(const PropValueRecord& record);
// The field-by-field debug text: PropValue { prop_type: "int", bool_value: None, ... }.
std::string prop_value_debug(const PropValueRecord& record);

// ---- Graph values and pages -----------------------------------------------------------------

// An edge seen from one node: its type and the node at the other end.
struct EdgeRecord {
  ETypeId etype = 0;
  NodeId node_id = 0;
  friend bool operator==(const EdgeRecord&, const EdgeRecord&) = default;
};

// An edge as stored: source, type, destination.
struct FullEdgeRecord {
  NodeId src = 0;
  ETypeId etype = 0;
  NodeId dst = 0;
  friend bool operator==(const FullEdgeRecord&, const FullEdgeRecord&) = default;
};

struct NodePropRecord {
  PropKeyId key_id = 0;
  PropValueRecord value;
};

struct NodeWithPropsRecord {
  NodeId id = 0;
  std::optional<std::string> key;
  std::vector<NodePropRecord> props;
};

struct EdgeWithPropsRecord {
  NodeId src = 0;
  ETypeId etype = 0;
  NodeId dst = 0;
  std::vector<NodePropRecord> props;
};

struct NodePageRecord {
  std::vector<NodeId> items;
  std::optional<std::string> next_cursor;
  bool has_more = false;
  std::optional<int64_t> total;
};

struct EdgePageRecord {
  std::vector<FullEdgeRecord> items;
  std::optional<std::string> next_cursor;
  bool has_more = false;
  std::optional<int64_t> total;
};

// ---- Traversal and paths --------------------------------------------------------------------

// One node reached by a traversal, with the edge (as stored) through which it was first reached.
// The three edge fields are present or absent together.
struct TraversalRecord {
  NodeId node_id = 0;
  uint32_t depth = 0;
  std::optional<NodeId> edge_src;
  std::optional<NodeId> edge_dst;
  std::optional<ETypeId> edge_type;
};

// One hop of a path, in the edge's own stored direction.
struct PathEdge {
  NodeId src = 0;
  ETypeId etype = 0;
  NodeId dst = 0;
};

// A shortest-path answer. Not found: empty lists, infinite weight, `found` false.
struct PathRecord {
  std::vector<NodeId> path;
  std::vector<PathEdge> edges;
  double total_weight = std::numeric_limits<double>::infinity();
  bool found = false;
};

// ---- Statistics and checks ------------------------------------------------------------------

struct MvccStats {
  int64_t active_transactions = 0;
  int64_t min_active_ts = 0;
  int64_t versions_pruned = 0;
  int64_t gc_runs = 0;
  int64_t last_gc_time = 0;  // milliseconds since the Unix epoch
  int64_t committed_writes_size = 0;
  int64_t committed_writes_pruned = 0;
};

struct DbStats {
  int64_t snapshot_gen = 0;
  int64_t snapshot_nodes = 0;
  int64_t snapshot_edges = 0;
  int64_t snapshot_max_node_id = 0;
  int64_t delta_nodes_created = 0;
  int64_t delta_nodes_deleted = 0;
  int64_t delta_edges_added = 0;
  int64_t delta_edges_deleted = 0;
  int64_t wal_segment = 0;
  int64_t wal_bytes = 0;
  bool recommend_compact = false;
  std::optional<MvccStats> mvcc_stats;
  // The engine's own counts of the nodes and edges that exist now. The delta's entry counts above
  // are not enough to derive them: a delete of an id that does not exist, or of a node created
  // since the snapshot, is recorded among the deletions too.
  std::optional<int64_t> current_nodes;
  std::optional<int64_t> current_edges;

  // Current counts: the engine's when it gave them, else snapshot plus delta in wrapping 64-bit
  // arithmetic.
  int64_t node_count() const;
  int64_t edge_count() const;
};

struct CheckResult {
  bool valid = true;
  std::vector<std::string> errors;
  std::vector<std::string> warnings;
};

struct CacheStats {
  int64_t property_cache_hits = 0;
  int64_t property_cache_misses = 0;
  int64_t property_cache_size = 0;
  int64_t traversal_cache_hits = 0;
  int64_t traversal_cache_misses = 0;
  int64_t traversal_cache_size = 0;
  int64_t query_cache_hits = 0;
  int64_t query_cache_misses = 0;
  int64_t query_cache_size = 0;
};

// The single file's cache counters: every counter, entry count and limit, read at one moment.
struct CacheStatsRecord {
  uint64_t property_cache_hits = 0;
  uint64_t property_cache_misses = 0;
  uint64_t property_cache_size = 0;
  uint64_t traversal_cache_hits = 0;
  uint64_t traversal_cache_misses = 0;
  uint64_t traversal_cache_size = 0;
  uint64_t query_cache_hits = 0;
  uint64_t query_cache_misses = 0;
  uint64_t query_cache_size = 0;
  // Limits, for the metrics: node + edge property limit, traversal limit, query limit.
  uint64_t property_cache_max_size = 0;
  uint64_t traversal_cache_max_size = 0;
  uint64_t query_cache_max_size = 0;
};

// hits / (hits + misses) as a fraction; 0.0 when there was no lookup.
double hit_rate(int64_t hits, int64_t misses);

// ---- Metrics and health ---------------------------------------------------------------------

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

// ---- Exchange and backups -------------------------------------------------------------------

struct ExportResult {
  int64_t node_count = 0;
  int64_t edge_count = 0;
};

struct ImportResult {
  int64_t node_count = 0;
  int64_t edge_count = 0;
  int64_t skipped = 0;
};

struct BackupResult {
  std::string path;
  int64_t size = 0;       // bytes
  int64_t timestamp = 0;  // milliseconds since the Unix epoch, 0 before it
  std::string type;       // "single-file" or "multi-file"
};

}  // namespace tovik
