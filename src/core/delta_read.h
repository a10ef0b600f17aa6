// Point reads of the committed delta merged over the snapshot, shared by both engines' views.
// Only the reads whose rules are the same in both engines live here; where an engine answers
// differently (version chains, pending vectors, neighbour order) its view keeps its own code.
// No lock is taken: the caller holds the delta lock shared and keeps the snapshot alive.
#pragma once

#include <algorithm>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/delta.h"
#include "core/single_file/snap_access.h"
#include "core/snapshot/reader.h"
#include "core/types.h"

namespace tovik {

// Applies a delta's property changes to `out`: a value sets the key, an absent value removes it.
inline void overlay_prop_changes(PropMap& out, const PropChanges& changes) {
  for (const auto& [key, value] : changes) {
    if (value) {
      out.insert_or_assign(key, *value);
    } else {
      out.erase(key);
    }
  }
}

// A node in the delta's deleted set is absent for every read.
inline bool delta_node_deleted(const DeltaState& delta, NodeId id) {
  return !delta.deleted_nodes().empty() && delta.deleted_nodes().count(id) != 0;
}

inline bool merged_node_exists(const DeltaState& delta, const SnapshotData* snap, NodeId id) {
  if (delta_node_deleted(delta, id)) return false;
  if (delta.created_nodes().count(id)) return true;
  return snap_phys(snap, id).has_value();
}

inline bool merged_edge_exists(const DeltaState& delta, const SnapshotData* snap, NodeId src, ETypeId etype,
                               NodeId dst) {
  if (delta.is_edge_deleted(src, etype, dst)) return false;
  if (delta.is_edge_added(src, etype, dst)) return true;
  return snap_has_edge(snap, src, etype, dst);
}

// A key the delta deleted hides the snapshot's holder of it; a key the delta gave wins.
inline std::optional<NodeId> merged_node_by_key(const DeltaState& delta, const SnapshotData* snap,
                                                std::string_view key) {
  const std::string k(key);
  if (delta.deleted_keys().count(k)) return std::nullopt;
  auto it = delta.key_index().find(k);
  if (it != delta.key_index().end() && !delta_node_deleted(delta, it->second)) return it->second;
  if (!snap) return std::nullopt;
  auto found = snap->lookup_by_key(key);
  if (!found || delta_node_deleted(delta, *found)) return std::nullopt;
  return found;
}

inline std::optional<PropValue> merged_node_prop(const DeltaState& delta, const SnapshotData* snap, NodeId id,
                                                 PropKeyId key) {
  if (delta_node_deleted(delta, id)) return std::nullopt;
  if (const NodeDelta* nd = delta.get_node_delta(id); nd && nd->props) {
    auto it = nd->props->find(key);
    if (it != nd->props->end()) return it->second;
  }
  if (auto p = snap_phys(snap, id)) return snap->get_node_prop(*p, key);
  return std::nullopt;
}

// The snapshot's edge index of (src, etype, dst); absent when either end or the edge is not there.
inline std::optional<uint64_t> snap_edge_index(const SnapshotData* snap, NodeId src, ETypeId etype, NodeId dst) {
  auto ps = snap_phys(snap, src);
  if (!ps) return std::nullopt;
  auto pd = snap_phys(snap, dst);
  if (!pd) return std::nullopt;
  return snap->find_edge_index(*ps, etype, *pd);
}

// One property of the snapshot edge at `index`.
inline std::optional<PropValue> snap_edge_prop(const SnapshotData& snap, uint64_t index, PropKeyId key) {
  auto props = snap.get_edge_props(index);
  if (!props) return std::nullopt;
  auto kv = props->find(key);
  if (kv == props->end()) return std::nullopt;
  return std::move(kv->second);
}

// The delta's change to one edge property: null when the delta leaves it alone, else the value it
// set (absent when it removed the property).
inline const std::optional<PropValue>* delta_edge_prop_change(const DeltaState& delta, NodeId src, ETypeId etype,
                                                              NodeId dst, PropKeyId key) {
  auto it = delta.edge_props().find(EdgeTriple{src, etype, dst});
  if (it == delta.edge_props().end()) return nullptr;
  auto kv = it->second.find(key);
  if (kv == it->second.end()) return nullptr;
  return &kv->second;
}

// Ascending and without repeats: the snapshot's labels and the added ones, less the removed ones.
inline std::vector<LabelId> merged_node_labels(const DeltaState& delta, const SnapshotData* snap, NodeId id) {
  std::vector<LabelId> out;
  if (delta_node_deleted(delta, id)) return out;
  if (auto p = snap_phys(snap, id)) {
    if (auto labels = snap->get_node_labels(*p)) out = std::move(*labels);
  }
  if (const LabelSet* added = delta.added_labels(id)) out.insert(out.end(), added->begin(), added->end());
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  if (auto m = delta.modified_nodes().find(id); m != delta.modified_nodes().end() && m->second.labels_removed) {
    const LabelSet& removed = *m->second.labels_removed;
    out.erase(std::remove_if(out.begin(), out.end(), [&](LabelId l) { return removed.count(l) != 0; }), out.end());
  }
  return out;
}

// The slot of a node that has none in the snapshot (see DeltaSnapshotView::slot_count).
inline constexpr uint32_t kNoSnapshotSlot = UINT32_MAX;

// How an engine's neighbour lists treat the delta, for DeltaSnapshotView::walk_edges.
struct EdgeListRules {
  // A deleted node lists no edges, and no edge that reaches a deleted node is listed.
  bool hide_deleted_nodes = false;
  // The snapshot's and the delta's edges come merged in (edge type, neighbour id) order, the
  // snapshot's first among equals; otherwise the delta's added edges follow the snapshot's.
  bool sorted = false;
};

// What both engines' views hold: the delta lock taken shared for the view's life, the delta and
// the snapshot current when the lock was taken. Carries the reads both engines answer alike.
class DeltaSnapshotView {
 public:
  DeltaSnapshotView(DeltaSnapshotView&&) noexcept = default;

  std::optional<NodeId> get_node_by_key(std::string_view key) const {
    return merged_node_by_key(*delta_, snap_.get(), key);
  }
  // Ascending.
  std::vector<LabelId> get_node_labels(NodeId id) const { return merged_node_labels(*delta_, snap_.get(), id); }

  // The state under the view, for callers that walk it themselves (export's schema).
  const DeltaState& delta() const { return *delta_; }
  const SnapshotData* snapshot() const { return snap_.get(); }

  // ---- Snapshot slots, for queries that keep per-node state in arrays ----
  // The snapshot's nodes numbered 0 .. slot_count() - 1 by their position in it; 0 when there is
  // no snapshot or its order does not allow it (SnapshotData::slots_ordered), and then no node has
  // a slot. The first call decides and the view keeps the answer.
  uint32_t slot_count() const {
    if (!slots_known_) {
      slots_known_ = true;
      if (snap_ && snap_->slots_ordered()) {
        slots_ = static_cast<uint32_t>(snap_->slot_count());
        if (slots_ > 0) slot_ids_ = snap_->section_bytes(SECTION_PHYS_TO_NODEID)->data();
      }
    }
    return slots_;
  }
  // Absent for a node the snapshot does not hold (a node created since, an id no node holds).
  std::optional<uint32_t> slot_of(NodeId id) const {
    if (slot_count() == 0) return std::nullopt;
    const std::optional<PhysId> p = snap_->get_phys_node(id);
    if (!p || *p >= slots_ || node_of_slot(*p) != id) return std::nullopt;
    return *p;
  }
  // Needs slot < slot_count().
  NodeId node_of_slot(uint32_t slot) const { return load_u64_le(slot_ids_ + 8 * uint64_t{slot}); }

 protected:
  // `current_snapshot` is called once the lock is held, so the snapshot matches the delta.
  template <class CurrentSnapshot>
  DeltaSnapshotView(std::shared_mutex& delta_mu, const DeltaState& delta, CurrentSnapshot&& current_snapshot)
      : delta_lock_(delta_mu), delta_(&delta), snap_(std::forward<CurrentSnapshot>(current_snapshot)()) {}

  bool deleted(NodeId id) const { return delta_node_deleted(*delta_, id); }
  std::optional<PhysId> phys(NodeId id) const { return snap_phys(snap_.get(), id); }

  // Hands out the engine's neighbour list of a node in one direction entry by entry, in the
  // list's order, as fn(edge type, neighbour slot, neighbour id), without building it: the same
  // entries `list(id)` returns under `rules`. The node is named by its slot, or by `id` when `slot`
  // is kNoSnapshotSlot; a neighbour's id is passed only with kNoSnapshotSlot, a slot names its node through
  // node_of_slot. A node the delta leaves alone is read straight from its CSR range; otherwise the
  // range is merged with the delta's added and deleted edges, which the delta keeps mirrored per
  // end (an edge s -> d deleted is listed under s in out_del and under d in in_del), so one node's
  // two sets tell everything about its list.
  template <class List, class Fn>
  void walk_edges(uint32_t slot, NodeId id, bool outgoing, EdgeListRules rules, List&& list, Fn&& fn) const {
    const uint32_t n = slot_count();
    const AdjacencyMap& add_map = outgoing ? delta_->out_add() : delta_->in_add();
    const AdjacencyMap& del_map = outgoing ? delta_->out_del() : delta_->in_del();
    const bool hide = rules.hide_deleted_nodes && !delta_->deleted_nodes().empty();
    if (slot != kNoSnapshotSlot && !hide && add_map.empty() && del_map.empty()) {
      scan_range(slot, outgoing, n, fn);
      return;
    }
    if (slot != kNoSnapshotSlot) id = node_of_slot(slot);
    if (hide && deleted(id)) return;
    if (n == 0 || (slot == kNoSnapshotSlot && phys(id))) {
      // No slots, or an id that the node table maps to a position holding another id.
      for (const auto& [t, other] : list(id)) fn(t, slot_of(other).value_or(kNoSnapshotSlot), other);
      return;
    }
    const EdgeEndSet* added = edge_set(add_map, id);
    const EdgeEndSet* removed = edge_set(del_map, id);
    if (slot != kNoSnapshotSlot && !hide && !added && !removed) {
      scan_range(slot, outgoing, n, fn);
      return;
    }
    static const EdgeEndSet kNone;
    auto a = (added ? *added : kNone).begin();
    const auto a_end = (added ? *added : kNone).end();
    auto emit_added = [&](const EdgeEnd& e) {
      if (!hide || !deleted(e.node)) fn(e.etype, slot_of(e.node).value_or(kNoSnapshotSlot), e.node);
    };
    if (slot != kNoSnapshotSlot) {
      const CsrEdges r = outgoing ? snap_->out_csr(slot) : snap_->in_csr(slot);
      auto x = (removed ? *removed : kNone).begin();
      const auto x_end = (removed ? *removed : kNone).end();
      for (uint64_t j = r.begin; j < r.end; ++j) {
        const uint32_t d = r.other_at(j);
        if (d >= n) continue;
        const EdgeEnd key{r.etype_at(j), node_of_slot(d)};
        if (hide && deleted(key.node)) continue;
        // The range ascends by (type, id), as the set does, so one pass finds every deletion.
        while (x != x_end && *x < key) ++x;
        if (x != x_end && *x == key) continue;
        if (rules.sorted) {
          while (a != a_end && *a < key) emit_added(*a++);
        }
        fn(key.etype, d, key.node);
      }
    }
    while (a != a_end) emit_added(*a++);
  }

  std::shared_lock<std::shared_mutex> delta_lock_;
  const DeltaState* delta_;
  SnapshotData::Ptr snap_;

 private:
  // A node's CSR range as it stands, neighbours outside the node table dropped.
  template <class Fn>
  void scan_range(uint32_t slot, bool outgoing, uint32_t n, Fn& fn) const {
    const CsrEdges r = outgoing ? snap_->out_csr(slot) : snap_->in_csr(slot);
    for (uint64_t j = r.begin; j < r.end; ++j) {
      const uint32_t d = r.other_at(j);
      if (d < n) fn(r.etype_at(j), d, NodeId{0});
    }
  }
  static const EdgeEndSet* edge_set(const AdjacencyMap& map, NodeId id) {
    if (map.empty()) return nullptr;
    auto it = map.find(id);
    return it == map.end() ? nullptr : &it->second;
  }

  mutable bool slots_known_ = false;
  mutable uint32_t slots_ = 0;
  mutable const uint8_t* slot_ids_ = nullptr;
};

}  // namespace tovik
