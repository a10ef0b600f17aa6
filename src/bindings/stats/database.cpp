/*
 * Exposes three result structs to Python as DbStats, CheckResult and CacheStats. Each declare()
 * hands a ClassBuilder the Python name, the struct members to show as fields, and free functions
 * to serve as methods, truth test or repr. Those functions sit in the unnamed namespace, take the
 * struct by const reference and keep no state, so each call works from the record as it then
 * stands. Texts and methods share the same sources, which keeps repr(x) in line with what the
 * methods return.
 */
#include "bindings/stats/database.h"

#include <string>

namespace tovik::py {
namespace {

// Asks the record for its count instead of adding snapshot and delta here; the repr makes the same
// call, so the two agree.
int64_t db_node_count(const DbStats& s) { return s.node_count(); }
int64_t db_edge_count(const DbStats& s) { return s.edge_count(); }

std::string db_stats_repr(const DbStats& s) {
  return "DbStats(nodes=" + std::to_string(s.node_count()) + ", edges=" + std::to_string(s.edge_count()) +
         ", wal_bytes=" + std::to_string(s.wal_bytes) + ", recommend_compact=" + bool_text(s.recommend_compact) +
         ")";
}

// Returns the stored flag without looking at errors. It backs both is_valid() and the truth test,
// so the two cannot differ.
bool check_is_valid(const CheckResult& r) { return r.valid; }
// Independent of valid: a result can be valid and still carry warnings.
bool check_has_warnings(const CheckResult& r) { return !r.warnings.empty(); }
int64_t check_error_count(const CheckResult& r) { return static_cast<int64_t>(r.errors.size()); }
int64_t check_warning_count(const CheckResult& r) { return static_cast<int64_t>(r.warnings.size()); }

std::string check_result_repr(const CheckResult& r) {
  // The explicit std::string starts the chain because two C strings cannot be joined with +.
  return std::string("CheckResult(valid=") + bool_text(r.valid) + ", errors=" + std::to_string(r.errors.size()) +
         ", warnings=" + std::to_string(r.warnings.size()) + ")";
}

// The second argument is the misses, not the total of lookups. With no lookups both are 0, and the
// answer is whatever hit_rate gives for that pair.
double property_hit_rate(const CacheStats& s) { return hit_rate(s.property_cache_hits, s.property_cache_misses); }
double traversal_hit_rate(const CacheStats& s) { return hit_rate(s.traversal_cache_hits, s.traversal_cache_misses); }
double query_hit_rate(const CacheStats& s) { return hit_rate(s.query_cache_hits, s.query_cache_misses); }

// Shows hits alone; misses, sizes and rates have to be read from the fields and methods.
std::string cache_stats_repr(const CacheStats& s) {
  return "CacheStats(property_hits=" + std::to_string(s.property_cache_hits) +
         ", traversal_hits=" + std::to_string(s.traversal_cache_hits) +
         ", query_hits=" + std::to_string(s.query_cache_hits) + ")";
}

}  // namespace

// The quoted names are what Python callers use: changing one breaks them, while renaming a C++
// member does not. The counts are methods, called with parentheses, unlike the plain delta and
// snapshot fields.
void PyClass<DbStats>::declare(ClassBuilder<DbStats>& c) {
  c.name("DbStats")
      .doc("Database statistics")
      .field<&DbStats::snapshot_gen>("snapshot_gen")
      .field<&DbStats::snapshot_nodes>("snapshot_nodes")
      .field<&DbStats::snapshot_edges>("snapshot_edges")
      .field<&DbStats::snapshot_max_node_id>("snapshot_max_node_id")
      .field<&DbStats::delta_nodes_created>("delta_nodes_created")
      .field<&DbStats::delta_nodes_deleted>("delta_nodes_deleted")
      .field<&DbStats::delta_edges_added>("delta_edges_added")
      .field<&DbStats::delta_edges_deleted>("delta_edges_deleted")
      .field<&DbStats::wal_segment>("wal_segment")
      .field<&DbStats::wal_bytes>("wal_bytes")
      .field<&DbStats::recommend_compact>("recommend_compact")
      .field<&DbStats::mvcc_stats>("mvcc_stats")
      .method<&db_node_count>("node_count($self)", "Get the current node count (snapshot + delta)")
      .method<&db_edge_count>("edge_count($self)", "Get the current edge count (snapshot + delta)")
      .repr<&db_stats_repr>();
}

// The truth hook makes `if result:` test validity. Without it Python would treat the object as
// true even after a failed check.
void PyClass<CheckResult>::declare(ClassBuilder<CheckResult>& c) {
  c.name("CheckResult")
      .doc("Database integrity check result")
      .field<&CheckResult::valid>("valid")
      .field<&CheckResult::errors>("errors")
      .field<&CheckResult::warnings>("warnings")
      .method<&check_is_valid>("is_valid($self)", "Check if the database is valid (no errors)")
      .method<&check_has_warnings>("has_warnings($self)", "Check if there are any warnings")
      .method<&check_error_count>("error_count($self)", "Get error count")
      .method<&check_warning_count>("warning_count($self)", "Get warning count")
      .truth<&check_is_valid>()
      .repr<&check_result_repr>();
}

// Each cache has hits, misses and size as fields, while its rate is a method worked out on each
// call from the first two.
void PyClass<CacheStats>::declare(ClassBuilder<CacheStats>& c) {
  using S = CacheStats;
  c.name("CacheStats")
      .doc("Cache statistics")
      .field<&S::property_cache_hits>("property_cache_hits")
      .field<&S::property_cache_misses>("property_cache_misses")
      .field<&S::property_cache_size>("property_cache_size")
      .field<&S::traversal_cache_hits>("traversal_cache_hits")
      .field<&S::traversal_cache_misses>("traversal_cache_misses")
      .field<&S::traversal_cache_size>("traversal_cache_size")
      .field<&S::query_cache_hits>("query_cache_hits")
      .field<&S::query_cache_misses>("query_cache_misses")
      .field<&S::query_cache_size>("query_cache_size")
      .method<&property_hit_rate>("property_hit_rate($self)", "Get property cache hit rate")
      .method<&traversal_hit_rate>("traversal_hit_rate($self)", "Get traversal cache hit rate")
      .method<&query_hit_rate>("query_hit_rate($self)", "Get query cache hit rate")
      .repr<&cache_stats_repr>();
}

}  // namespace tovik::py
