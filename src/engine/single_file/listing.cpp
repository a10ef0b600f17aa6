// Whole-graph enumeration, counts and statistics of the single-file engine. Counts come from the
// snapshot header and the sizes of the delta's sets; lists read the snapshot in place and allocate
// only the result, and the node listing can be read from a position (pages).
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

bool SingleFileView::list_nodes_after(std::optional<NodeId> after, uint64_t count, std::vector<NodeId>& out) const {
  if (!listings_seekable()) return false;
  // One ascending listing of the snapshot's and the created nodes: the page after `after` starts
  // at the first listed id above it, whether `after` is listed or not.
  if (after && *after == UINT64_MAX) return true;
  NodeId from = after ? *after + 1 : 0;  // every id below is passed
  const uint32_t n = snapshot_slots();
  uint32_t slot = after ? first_slot_above(*after) : 0;
  // `created` is the first created node in [from, searched], none when there is none. Created
  // nodes are looked for over the ids that the snapshot nodes a page may still take span, not
  // beyond: a page among the snapshot's ids crosses no gap of created ones.
  std::optional<NodeId> created;
  std::optional<NodeId> searched;
  while (out.size() < count) {
    while (slot < n && deleted(node_of_slot(slot))) ++slot;
    const std::optional<NodeId> in_snapshot = slot < n ? std::optional<NodeId>(node_of_slot(slot)) : std::nullopt;
    if (!created && (!searched || *searched < in_snapshot.value_or(UINT64_MAX))) {
      const uint64_t ahead = std::min<uint64_t>(n - slot, count - out.size());
      searched = in_snapshot ? node_of_slot(static_cast<uint32_t>(slot + ahead - 1)) : UINT64_MAX;
      created = next_created(from, *searched);
    }
    if (created && (!in_snapshot || *created <= *in_snapshot)) {
      const NodeId c = *created;
      out.push_back(c);
      if (c == UINT64_MAX) return true;
      from = c + 1;
      created = c == *searched ? std::nullopt : next_created(from, *searched);
      continue;
    }
    if (!in_snapshot) return true;
    out.push_back(*in_snapshot);
    if (*in_snapshot == UINT64_MAX) return true;
    from = *in_snapshot + 1;
    ++slot;
  }
  return true;
}

uint64_t SingleFileView::count_nodes() const {
  return merged_node_count(*delta_, snap_.get(), DeletedNodeRule::HeldAndNotCreated);
}

template <class Fn>
void SingleFileView::for_each_listed_edge(std::optional<ETypeId> etype, Fn&& fn) const {
  const uint64_t snap_nodes = snap_ ? snap_->num_nodes() : 0;
  for (uint64_t p = 0; p < snap_nodes; ++p) {
    auto src = snap_->get_node_id(static_cast<PhysId>(p));
    if (!src) continue;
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
  return merged_edge_count(*delta_, snap_.get());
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
