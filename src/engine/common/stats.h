// The statistics both engines derive from one read view: the snapshot's figures, the delta's entry
// counts and the current node and edge counts. Each engine adds its own fields (the WAL figures,
// recommend_compact, the snapshot generation, MVCC).
#pragma once

#include "engine/common/read.h"
#include "storage/records.h"

namespace tovik {

// Fills snapshot_nodes, snapshot_edges, snapshot_max_node_id, the four delta counts and
// current_nodes/current_edges (view.count_nodes() and view.count_edges() of the same view).
template <class View>
void fill_delta_stats(const View& view, DbStats& s);

// The delta's edge entries (added or deleted) in one adjacency map.
uint64_t adjacency_entries(const AdjacencyMap& m);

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
  s.delta_edges_added = static_cast<int64_t>(adjacency_entries(d.out_add()));
  s.delta_edges_deleted = static_cast<int64_t>(adjacency_entries(d.out_del()));
  s.current_nodes = static_cast<int64_t>(view.count_nodes());
  s.current_edges = static_cast<int64_t>(view.count_edges());
}

}  // namespace tovik
