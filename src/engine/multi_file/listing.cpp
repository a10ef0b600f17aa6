// Whole-graph enumeration, counts and statistics of the multi-file engine: the snapshot's nodes
// and edges less what the delta deleted, then what the delta created and added. Counts come from
// the snapshot header and the delta's sets.
#include <algorithm>

#include "engine/common/read.h"
#include "engine/common/stats.h"
#include "engine/multi_file/db.h"

namespace tovik {

std::vector<NodeId> MultiFileView::list_nodes() const {
  std::vector<NodeId> out;
  const uint64_t n = snap_ ? snap_->num_nodes() : 0;
  out.reserve(static_cast<size_t>(n) + delta_->created_nodes().size());
  for (uint64_t p = 0; p < n; ++p) {
    auto id = snap_->get_node_id(static_cast<PhysId>(p));
    if (id && !deleted(*id)) out.push_back(*id);
  }
  // The created nodes follow in ascending id order. The map's order would change whenever a node
  // is created or deleted, so the listing would reorder under a page walk and skip nodes.
  const size_t created_from = out.size();
  for (const auto& [id, nd] : delta_->created_nodes()) {
    if (!deleted(id) && !phys(id)) out.push_back(id);  // a snapshot node is listed above
  }
  std::sort(out.begin() + static_cast<std::ptrdiff_t>(created_from), out.end());
  return out;
}

bool MultiFileView::list_nodes_after(std::optional<NodeId> after, uint64_t count, std::vector<NodeId>& out) const {
  if (!listings_seekable()) return false;
  // Two runs, each ascending: the snapshot's nodes from slot `slot`, then the created nodes that
  // the snapshot does not hold from id `from` (none: not at all).
  const uint32_t n = snapshot_slots();
  uint32_t slot = 0;
  std::optional<NodeId> from = 0;
  if (after) {
    const NodeId k = *after;
    const std::optional<uint32_t> held = slot_of(k);
    const std::optional<NodeId> past = k == UINT64_MAX ? std::nullopt : std::optional<NodeId>(k + 1);
    if (held && !deleted(k)) {
      slot = *held + 1;  // listed in the snapshot's run
    } else if (!held && delta_->created_nodes().contains(k) && !deleted(k)) {
      slot = n;  // listed in the created run
      from = past;
    } else if (listing_ascending()) {
      // Not listed: in a listing ascending as a whole, at the first greater id.
      slot = first_slot_above(k);
      from = past;
    } else if (held) {
      // Not listed, and the created run starts below the snapshot's end (a transaction that
      // began before a fold committed after it): in the run it belongs to.
      slot = *held + 1;
    } else {
      slot = n;
      from = past;
    }
  }
  for (; slot < n && out.size() < count; ++slot) {
    const NodeId id = node_of_slot(slot);
    if (!deleted(id)) out.push_back(id);
  }
  for (std::optional<NodeId> c = from ? next_unheld_created(*from) : std::nullopt; c && out.size() < count;
       c = *c == UINT64_MAX ? std::nullopt : next_unheld_created(*c + 1)) {
    out.push_back(*c);
  }
  return true;
}

std::optional<NodeId> MultiFileView::next_unheld_created(NodeId from) const {
  std::optional<NodeId> c = next_created(from);
  // A snapshot node is listed in the first run.
  while (c && slot_of(*c)) c = *c == UINT64_MAX ? std::nullopt : next_created(*c + 1);
  return c;
}

bool MultiFileView::listing_ascending() const {
  const uint32_t n = snapshot_slots();
  uint32_t last = n;
  while (last > 0 && deleted(node_of_slot(last - 1))) --last;
  if (last == 0) return true;
  const std::optional<NodeId> c = next_unheld_created(0);
  return !c || *c > node_of_slot(last - 1);
}

uint64_t MultiFileView::count_nodes() const {
  return merged_node_count(*delta_, snap_.get(), DeletedNodeRule::HeldBySnapshot);
}

uint64_t MultiFileView::count_edges(std::optional<ETypeId> etype) const {
  if (!etype) return merged_edge_count(*delta_, snap_.get());
  uint64_t n = 0;
  if (snap_) {
    const uint64_t nodes = snap_->num_nodes();
    for (uint64_t p = 0; p < nodes; ++p) {
      auto it = snap_->iter_out_edges(static_cast<PhysId>(p));
      while (auto e = it.next()) {
        if (e->etype == *etype) ++n;
      }
    }
  }
  for (const auto& [src, set] : delta_->out_del()) {
    for (const EdgeEnd& e : set) {
      if (e.etype == *etype && n > 0) --n;
    }
  }
  for (const auto& [src, set] : delta_->out_add()) {
    for (const EdgeEnd& e : set) {
      if (e.etype == *etype) ++n;
    }
  }
  return n;
}

std::vector<EdgeTriple> MultiFileView::list_edges(std::optional<ETypeId> etype) const {
  std::vector<EdgeTriple> out;
  if (snap_ && snap_->num_nodes() != 0 && snap_->section_count() != 0) {
    const uint64_t n = snap_->num_nodes();
    for (uint64_t p = 0; p < n; ++p) {
      auto src = snap_->get_node_id(static_cast<PhysId>(p));
      if (!src) continue;
      auto it = snap_->iter_out_edges(static_cast<PhysId>(p));
      while (auto e = it.next()) {
        if (etype && e->etype != *etype) continue;
        auto dst = snap_->get_node_id(e->dst);
        if (!dst || delta_->is_edge_deleted(*src, e->etype, *dst)) continue;
        out.push_back(EdgeTriple{*src, e->etype, *dst});
      }
    }
  }
  for_each_added_edge_in_order(*delta_, [&](NodeId src, const EdgeEnd& e) {
    if (!etype || e.etype == *etype) out.push_back(EdgeTriple{src, e.etype, e.node});
  });
  return out;
}

std::optional<MvccStats> MultiFileDb::mvcc_stats() const {
  if (!mvcc_) return std::nullopt;
  MvccStats s;
  std::lock_guard t(mvcc_->tx_manager->mu);
  std::lock_guard g(mvcc_->gc_state->mu);
  const TxManager& txm = mvcc_->tx_manager->value;
  const GcState& gc = mvcc_->gc_state->value;
  s.active_transactions = static_cast<int64_t>(txm.active_count());
  s.min_active_ts = static_cast<int64_t>(txm.min_active_ts());
  s.versions_pruned = static_cast<int64_t>(gc.versions_pruned);
  s.gc_runs = static_cast<int64_t>(gc.gc_runs);
  s.last_gc_time = static_cast<int64_t>(gc.last_gc_time);
  s.committed_writes_size = static_cast<int64_t>(txm.committed_writes().size());
  s.committed_writes_pruned = static_cast<int64_t>(txm.committed_writes_pruned());
  return s;
}

DbStats MultiFileDb::stats() const {
  DbStats s;
  {
    MultiFileView v = read();
    fill_delta_stats(v, s);
    if (const SnapshotData* snap = v.snapshot()) s.snapshot_gen = static_cast<int64_t>(snap->generation());
    const uint64_t changes = static_cast<uint64_t>(s.delta_nodes_created + s.delta_nodes_deleted +
                                                   s.delta_edges_added + s.delta_edges_deleted);
    s.recommend_compact = changes > 10000;
  }
  s.wal_segment = static_cast<int64_t>(manifest_.active_wal_seg);
  s.wal_bytes = static_cast<int64_t>(wal_write_offset_.load());
  s.mvcc_stats = mvcc_stats();
  return s;
}

}  // namespace tovik
