// Whole-graph enumeration, counts and statistics of the single-file engine. Counts come from the
// snapshot header and the sizes of the delta's sets; lists read the snapshot in place and allocate
// only the result.
#include <algorithm>

#include "core/engine/read.h"
#include "core/engine/snap_access.h"
#include "core/single_file/db.h"

namespace tovik {
namespace {

// Adds up set sizes, so the cost follows the number of nodes in the map, not the number of edges.
uint64_t total_entries(const AdjacencyMap& m) {
  uint64_t n = 0;
  for (const auto& [node, set] : m) n += set.size();
  return n;
}

}  // namespace

std::vector<NodeId> SingleFileView::list_nodes() const {
  std::vector<NodeId> out;
  const uint64_t snap_nodes = snap_ ? snap_->num_nodes() : 0;
  // An upper bound: deleted nodes are counted here but skipped below.
  out.reserve(static_cast<size_t>(snap_nodes) + delta_->created_nodes().size());
  for (uint64_t p = 0; p < snap_nodes; ++p) {
    auto id = snap_->get_node_id(static_cast<PhysId>(p));
    if (id && !deleted(*id)) out.push_back(*id);
  }
  for (const auto& [id, nd] : delta_->created_nodes()) {
    if (!deleted(id)) out.push_back(id);
  }
  // Created ids were appended after the snapshot's, so only this sort gives one ascending order.
  std::sort(out.begin(), out.end());
  return out;
}

uint64_t SingleFileView::count_nodes() const {
  uint64_t n = snap_ ? snap_->num_nodes() : 0;
  for (NodeId id : delta_->deleted_nodes()) {
    if (n == 0) break;
    // A node both created and deleted in the delta was never in the starting total, so it is not
    // subtracted. With 5 snapshot nodes, deleted {2, 9} and created {9, 10}, only 2 is taken off;
    // the next loop skips 9 and adds 10, giving 5.
    if (!delta_->created_nodes().count(id) && phys(id)) --n;
  }
  for (const auto& [id, nd] : delta_->created_nodes()) {
    if (!deleted(id)) ++n;
  }
  return n;
}

// Snapshot edges come first, source by source in position order, then the delta's added edges. The
// result is not sorted as a whole, and no etype means every type.
std::vector<EdgeTriple> SingleFileView::list_edges(std::optional<ETypeId> etype) const {
  std::vector<EdgeTriple> out;
  const uint64_t snap_nodes = snap_ ? snap_->num_nodes() : 0;
  for (uint64_t p = 0; p < snap_nodes; ++p) {
    auto src = snap_->get_node_id(static_cast<PhysId>(p));
    if (!src || deleted(*src)) continue;
    snap_for_each_out(*snap_, static_cast<PhysId>(p), [&](ETypeId t, PhysId dst_phys) {
      if (etype && t != *etype) return;
      auto dst = node_of_phys(dst_phys);
      if (!dst || delta_->is_edge_deleted(*src, t, *dst)) return;
      out.push_back(EdgeTriple{*src, t, *dst});
    });
  }
  for_each_added_edge_in_order(*delta_, [&](NodeId src, const EdgeEnd& e) {
    if (!etype || e.etype == *etype) out.push_back(EdgeTriple{src, e.etype, e.node});
  });
  return out;
}

uint64_t SingleFileView::count_edges() const {
  const uint64_t snap_edges = snap_ ? snap_->num_edges() : 0;
  const uint64_t deleted_edges = total_entries(delta_->out_del());
  // The counts are unsigned, so the difference stops at 0 instead of wrapping: 10 snapshot edges
  // with 3 deleted give 7, and 2 with 3 deleted give 0.
  const uint64_t base = snap_edges > deleted_edges ? snap_edges - deleted_edges : 0;
  return base + total_entries(delta_->out_add());
}

SingleFileStats SingleFileDb::stats() const {
  SingleFileStats s;
  {
    SingleFileView view = read();
    const DeltaState& d = view.delta();
    if (const SnapshotData* snap = view.snapshot()) {
      s.snapshot_nodes = snap->num_nodes();
      s.snapshot_edges = snap->num_edges();
      s.snapshot_max_node_id = snap->max_node_id();
    }
    s.delta_nodes_created = d.created_nodes().size();
    s.delta_nodes_deleted = d.deleted_nodes().size();
    s.delta_edges_added = total_entries(d.out_add());
    s.delta_edges_deleted = total_entries(d.out_del());
    s.current_nodes = view.count_nodes();
    s.current_edges = view.count_edges();
    std::shared_lock header_lock(header_mu_);
    s.snapshot_gen = header_.snapshot_gen;
  }
  s.wal_segment = 0;
  uint64_t capacity = 0;
  {
    // The header lock is released before this one is taken, so the WAL figures can be from a later
    // moment than the counts.
    std::lock_guard wal_lock(wal_mu_);
    s.wal_bytes = wal_->used_bytes();
    capacity = wal_->wal_size();
  }
  // The zero test comes first to avoid dividing by zero. With a capacity of 1000, 800 used bytes
  // set the flag and 799 do not.
  s.recommend_compact = capacity != 0 && static_cast<double>(s.wal_bytes) / static_cast<double>(capacity) >= 0.8;
  return s;
}

}  // namespace tovik
