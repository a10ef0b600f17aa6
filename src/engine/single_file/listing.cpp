// Whole-graph enumeration, counts and statistics of the single-file engine. Counts come from the
// snapshot header and the sizes of the delta's sets; lists read the snapshot in place and allocate
// only the result.
#include <algorithm>

#include "engine/common/read.h"
#include "engine/common/snap_access.h"
#include "engine/common/stats.h"
#include "engine/single_file/db.h"

namespace tovik {

std::vector<NodeId> SingleFileView::list_nodes() const {
  std::vector<NodeId> out;
  const uint64_t snap_nodes = snap_ ? snap_->num_nodes() : 0;
  out.reserve(static_cast<size_t>(snap_nodes) + delta_->created_nodes().size());
  for (uint64_t p = 0; p < snap_nodes; ++p) {
    auto id = snap_->get_node_id(static_cast<PhysId>(p));
    if (id && !deleted(*id)) out.push_back(*id);
  }
  for (const auto& [id, nd] : delta_->created_nodes()) {
    if (!deleted(id)) out.push_back(id);
  }
  std::sort(out.begin(), out.end());
  return out;
}

uint64_t SingleFileView::count_nodes() const {
  uint64_t n = snap_ ? snap_->num_nodes() : 0;
  for (NodeId id : delta_->deleted_nodes()) {
    if (n == 0) break;
    if (!delta_->created_nodes().count(id) && phys(id)) --n;
  }
  for (const auto& [id, nd] : delta_->created_nodes()) {
    if (!deleted(id)) ++n;
  }
  return n;
}

template <class Fn>
void SingleFileView::for_each_listed_edge(std::optional<ETypeId> etype, Fn&& fn) const {
  const uint64_t snap_nodes = snap_ ? snap_->num_nodes() : 0;
  for (uint64_t p = 0; p < snap_nodes; ++p) {
    auto src = snap_->get_node_id(static_cast<PhysId>(p));
    if (!src || deleted(*src)) continue;
    snap_for_each_out(*snap_, static_cast<PhysId>(p), [&](ETypeId t, PhysId dst_phys) {
      if (etype && t != *etype) return;
      auto dst = node_of_phys(dst_phys);
      if (!dst || delta_->is_edge_deleted(*src, t, *dst)) return;
      fn(*src, t, *dst);
    });
  }
  for_each_added_edge_in_order(*delta_, [&](NodeId src, const EdgeEnd& e) {
    if (!etype || e.etype == *etype) fn(src, e.etype, e.node);
  });
}

std::vector<EdgeTriple> SingleFileView::list_edges(std::optional<ETypeId> etype) const {
  std::vector<EdgeTriple> out;
  for_each_listed_edge(etype, [&](NodeId src, ETypeId t, NodeId dst) { out.push_back(EdgeTriple{src, t, dst}); });
  return out;
}

uint64_t SingleFileView::count_edges(std::optional<ETypeId> etype) const {
  if (etype) {
    uint64_t n = 0;
    for_each_listed_edge(etype, [&](NodeId, ETypeId, NodeId) { ++n; });
    return n;
  }
  const uint64_t snap_edges = snap_ ? snap_->num_edges() : 0;
  const uint64_t deleted_edges = adjacency_entries(delta_->out_del());
  const uint64_t base = snap_edges > deleted_edges ? snap_edges - deleted_edges : 0;
  return base + adjacency_entries(delta_->out_add());
}

DbStats SingleFileDb::stats() const {
  DbStats s;
  {
    SingleFileView view = read();
    fill_delta_stats(view, s);
    std::shared_lock header_lock(header_mu_);
    s.snapshot_gen = static_cast<int64_t>(header_.snapshot_gen);
  }
  s.wal_segment = 0;
  uint64_t used = 0;
  uint64_t capacity = 0;
  {
    std::lock_guard wal_lock(wal_mu_);
    used = wal_->used_bytes();
    capacity = wal_->wal_size();
  }
  s.wal_bytes = static_cast<int64_t>(used);
  s.recommend_compact = capacity != 0 && static_cast<double>(used) / static_cast<double>(capacity) >= 0.8;
  return s;
}

}  // namespace tovik
