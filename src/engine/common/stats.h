// The statistics both engines derive from one read view: the snapshot's figures, the delta's entry
// counts and the current node and edge counts. Each engine adds its own fields (the WAL figures,
// recommend_compact, the snapshot generation, MVCC).
#pragma once

#include <cstdint>
#include <optional>

#include "engine/common/read.h"

namespace tovik {

// The statistics the engines report. Counts are the signed 64-bit numbers Python reads.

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

// Fills snapshot_nodes, snapshot_edges, snapshot_max_node_id, the four delta counts and
// current_nodes/current_edges (view.count_nodes() and view.count_edges() of the same view).
template <class View>
void fill_delta_stats(const View& view, DbStats& s);

template <class View>
void fill_delta_stats(const View& view, DbStats& s) {
  if (const SnapshotData* snap = view.snapshot()) {
    s.snapshot_nodes = static_cast<int64_t>(snap->num_nodes());
    s.snapshot_edges = static_cast<int64_t>(snap->num_edges());
    s.snapshot_max_node_id = static_cast<int64_t>(snap->max_node_id());
  }
  const DeltaState& d = view.delta();
  s.delta_nodes_created = static_cast<int64_t>(d.created_nodes().size());
  s.delta_nodes_deleted = static_cast<int64_t>(d.deleted_nodes().size());
  s.delta_edges_added = static_cast<int64_t>(d.added_edge_count());
  s.delta_edges_deleted = static_cast<int64_t>(d.deleted_edge_count());
  s.current_nodes = static_cast<int64_t>(view.count_nodes());
  s.current_edges = static_cast<int64_t>(view.count_edges());
}

}  // namespace tovik
