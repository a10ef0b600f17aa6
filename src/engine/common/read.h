// Point reads of the committed delta merged over the snapshot, shared by both engines' views.
// Only the reads whose rules are the same in both engines live here; where an engine answers
// differently (version chains, pending vectors, neighbour order) its view keeps its own code.
// No lock is taken: the caller holds the delta lock shared and keeps the snapshot alive.
#pragma once

#include <algorithm>
#include <array>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "engine/common/snap_access.h"
#include "storage/delta.h"
#include "storage/snapshot/reader.h"
#include "storage/types.h"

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

// A key the delta deleted hides the snapshot's holder of it; a key the delta gave wins. Keys need
// not be unique: the answer is the newest live node holding the key, whether the holders are in the
// delta or already folded into the snapshot, so a checkpoint or an optimisation never changes it.
inline std::optional<NodeId> merged_node_by_key(const DeltaState& delta, const SnapshotData* snap,
                                                std::string_view key) {
  const std::string k(key);
  if (delta.deleted_keys().count(k)) return std::nullopt;
  const auto newest_in_snapshot = [&] {
    return snap->lookup_newest_by_key(
        key, [](const void* d, NodeId id) { return !delta_node_deleted(*static_cast<const DeltaState*>(d), id); },
        &delta);
  };
  if (auto id = delta.created_key_holder(k); id && !delta_node_deleted(delta, *id)) {
    // The delta's holder is newer than every node of the snapshot, except when transactions
    // committed in another order than they began and the newer one was folded in between.
    if (!snap || *id > snap->max_node_id()) return id;
    const std::optional<NodeId> folded = newest_in_snapshot();
    return folded && *folded > *id ? folded : id;
  }
  if (!snap) return std::nullopt;
  return newest_in_snapshot();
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
inline const PropChange* delta_edge_prop_change(const DeltaState& delta, NodeId src, ETypeId etype,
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
  if (auto m = delta.modified_nodes().find(id); m != delta.modified_nodes().end() && m->second.labels_removed()) {
    const LabelSet& removed = *m->second.labels_removed();
    out.erase(std::remove_if(out.begin(), out.end(), [&](LabelId l) { return removed.count(l) != 0; }), out.end());
  }
  return out;
}

// fn(source, EdgeEnd) for every edge the delta added, sources ascending and each source's edges in
// its set's (edge type, destination) order. Listings use this fixed order rather than the map's,
// which changes with every insertion and erasure: a listing in map order would reorder when an
// unrelated edge is deleted, and a page walk over it would skip edges.
template <class Fn>
void for_each_added_edge_in_order(const DeltaState& delta, Fn&& fn) {
  std::vector<std::pair<NodeId, const EdgeEndSet*>> sources;
  sources.reserve(delta.out_add().size());
  for (const auto& [src, set] : delta.out_add()) sources.emplace_back(src, &set);
  std::sort(sources.begin(), sources.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  for (const auto& [src, set] : sources) {
    for (const EdgeEnd& e : *set) fn(src, e);
  }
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

// A delta edge as the slot walks read it (DeltaSnapshotView::walk_edges): the far end's rank
// and slot worked out once.
struct FiledEdge {
  ETypeId etype;
  uint32_t slot;
  uint64_t rank;
  NodeId node;
};
// One node's added or deleted edges of one direction: its set in the delta, or its run of
// filed edges; both in (type, id) order.
struct DeltaEdges {
  const EdgeEndSet* set = nullptr;
  const FiledEdge* begin = nullptr;
  const FiledEdge* end = nullptr;
  bool empty() const { return (!set || set->empty()) && begin == end; }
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
        if (slots_ > 0) {
          slot_ids_ = snap_->section_bytes(SECTION_PHYS_TO_NODEID)->data();
          const Bytes phys = *snap_->section_bytes(SECTION_NODEID_TO_PHYS);
          phys_of_id_ = phys.data();
          phys_entries_ = phys.size() / 4;
          // Ascending ids that span exactly as many values as there are slots are consecutive:
          // then a slot and its id differ by a constant, and translating needs no table.
          const NodeId first = load_u64_le(slot_ids_), last = load_u64_le(slot_ids_ + 8 * (uint64_t{slots_} - 1));
          if (last - first == uint64_t{slots_} - 1) {
            consecutive_ = true;
            first_id_ = first;
          }
        }
        out_csr_ = snap_->out_csr();
        in_csr_ = snap_->in_csr();
      }
    }
    return slots_;
  }
  // Absent for a node the snapshot does not hold (a node created since, an id no node holds).
  std::optional<uint32_t> slot_of(NodeId id) const {
    // An ordered snapshot maps exactly its own ids, each to its slot.
    if (slot_count() == 0) return std::nullopt;
    if (consecutive_) {
      if (id < first_id_ || id - first_id_ >= slots_) return std::nullopt;
      return static_cast<uint32_t>(id - first_id_);
    }
    if (id >= phys_entries_) return std::nullopt;
    const uint32_t p = load_u32_le(phys_of_id_ + 4 * id);
    if (p >= kPhysIdLimit) return std::nullopt;
    return p;
  }
  // Needs slot < slot_count().
  NodeId node_of_slot(uint32_t slot) const {
    return consecutive_ ? first_id_ + slot : load_u64_le(slot_ids_ + 8 * uint64_t{slot});
  }

 protected:
  // `current_snapshot` is called once the lock is held, so the snapshot matches the delta.
  template <class CurrentSnapshot>
  DeltaSnapshotView(std::shared_mutex& delta_mu, const DeltaState& delta, CurrentSnapshot&& current_snapshot)
      : delta_lock_(delta_mu), delta_(&delta), snap_(std::forward<CurrentSnapshot>(current_snapshot)()) {}

  bool deleted(NodeId id) const { return delta_node_deleted(*delta_, id); }
  std::optional<PhysId> phys(NodeId id) const { return snap_phys(snap_.get(), id); }

  // Hands out the engine's neighbour list of a node in one direction entry by entry, in the
  // list's order, as fn(edge type, neighbour slot, neighbour id), without building it: the same
  // entries `list(id)` returns under `rules`. The node is named by its slot, or by `id` when
  // `slot` is kNoSnapshotSlot; a neighbour's id is passed only with kNoSnapshotSlot, a slot names
  // its node through node_of_slot. A node the delta leaves alone is read straight from its CSR
  // range; otherwise the range is merged with the delta's added and deleted edges, which the
  // delta keeps mirrored per end (an edge s -> d deleted is listed under s in out_del and under d
  // in in_del), so one node's two sets tell everything about its list. A caller that needs no
  // edge types (no filter, no types in its result) passes `with_types` false and may then get 0
  // for some types.
  template <class List, class Fn>
  void walk_edges(uint32_t slot, NodeId id, bool outgoing, EdgeListRules rules, List&& list, Fn&& fn,
                  bool with_types) const {
    const uint32_t n = slot_count();
    const AdjacencyMap& add_map = outgoing ? delta_->out_add() : delta_->in_add();
    const AdjacencyMap& del_map = outgoing ? delta_->out_del() : delta_->in_del();
    const bool hide = rules.hide_deleted_nodes && !delta_->deleted_nodes().empty();
    if (slot != kNoSnapshotSlot && !hide && add_map.empty() && del_map.empty()) {
      scan_range(slot, outgoing, n, fn, with_types);
      return;
    }
    if (slot != kNoSnapshotSlot && !hide) {
      const DeltaEdges added = edges_of(slot, add_map, outgoing ? 0 : 2);
      const DeltaEdges removed = edges_of(slot, del_map, outgoing ? 1 : 3);
      if (added.empty() && removed.empty()) {
        scan_range(slot, outgoing, n, fn, with_types);
        return;
      }
      merge(slot, outgoing, n, rules, added, removed, false, fn);
      return;
    }
    if (slot != kNoSnapshotSlot) id = node_of_slot(slot);
    if (hide && deleted(id)) return;
    if (n == 0) {
      // No slots: the engine's own list, each neighbour named by its id.
      for (const auto& [t, other] : list(id)) fn(t, slot_of(other).value_or(kNoSnapshotSlot), other);
      return;
    }
    merge(slot, outgoing, n, rules, DeltaEdges{edge_set(add_map, id)}, DeltaEdges{edge_set(del_map, id)}, hide, fn);
  }

  // The node's range (none for kNoSnapshotSlot) merged with its added and deleted edge sets.
  template <class Fn>
  void merge(uint32_t slot, bool outgoing, uint32_t n, EdgeListRules rules, const DeltaEdges& added,
             const DeltaEdges& removed, bool hide, Fn& fn) const {
    // The delta's sets are ordered by (type, id). Ranking an id against the snapshot's (2s + 1
    // for slot s, 2r for an id with r snapshot ids below it) orders them exactly as ids do, so
    // the range, which ascends by (type, slot), merges with them without an id per range entry.
    EndCursor a(*this, added);
    if (slot != kNoSnapshotSlot) {
      EndCursor x(*this, removed);
      const CsrEdges r = (outgoing ? out_csr_ : in_csr_).range(slot);
      for (uint64_t j = r.begin; j < r.end; ++j) {
        const uint32_t d = r.other_at(j);
        if (d >= n) continue;
        const ETypeId t = r.etype_at(j);
        const uint64_t rank = 2 * uint64_t{d} + 1;
        // Needs the neighbour's id only while some node is deleted.
        if (hide && deleted(node_of_slot(d))) continue;
        while (x.before(t, rank)) x.next();
        if (x.at(t, rank)) continue;
        if (rules.sorted) {
          for (; a.before(t, rank); a.next()) emit_added(a, hide, fn);
        }
        fn(t, d, NodeId{0});
      }
    }
    for (; a.valid(); a.next()) emit_added(a, hide, fn);
  }

  std::shared_lock<std::shared_mutex> delta_lock_;
  const DeltaState* delta_;
  SnapshotData::Ptr snap_;

 private:
  // Walks DeltaEdges in order; for a set, each entry's rank and slot are worked out when the
  // cursor reaches it.
  class EndCursor {
   public:
    EndCursor(const DeltaSnapshotView& view, const DeltaEdges& edges)
        : view_(view), filed_(edges.begin), filed_end_(edges.end) {
      if (edges.set) {
        it_ = edges.set->begin();
        end_ = edges.set->end();
      }
      load();
    }
    bool valid() const { return filed_ != filed_end_ || it_ != end_; }
    void next() {
      if (filed_ != filed_end_) {
        ++filed_;
      } else {
        ++it_;
      }
      load();
    }
    bool before(ETypeId t, uint64_t rank) const {
      return valid() && (cur_.etype < t || (cur_.etype == t && cur_.rank < rank));
    }
    bool at(ETypeId t, uint64_t rank) const { return valid() && cur_.etype == t && cur_.rank == rank; }
    const FiledEdge& edge() const { return cur_; }

   private:
    void load() {
      if (filed_ != filed_end_) {
        cur_ = *filed_;
      } else if (it_ != end_) {
        cur_ = view_.file_edge(*it_);
      }
    }
    const DeltaSnapshotView& view_;
    const FiledEdge* filed_;
    const FiledEdge* filed_end_;
    EdgeEndSet::const_iterator it_{}, end_{};
    FiledEdge cur_{};
  };

  FiledEdge file_edge(const EdgeEnd& e) const {
    const std::optional<uint32_t> s = slot_of(e.node);
    return FiledEdge{e.etype, s.value_or(kNoSnapshotSlot), s ? 2 * uint64_t{*s} + 1 : 2 * slots_below(e.node),
                     e.node};
  }

  template <class Fn>
  void emit_added(const EndCursor& a, bool hide, Fn& fn) const {
    const FiledEdge& e = a.edge();
    if (!hide || !deleted(e.node)) fn(e.etype, e.slot, e.node);
  }

  // How many snapshot ids are below `id` (the node table ascends).
  uint64_t slots_below(NodeId id) const {
    uint64_t lo = 0, hi = slots_;
    while (lo < hi) {
      const uint64_t mid = lo + (hi - lo) / 2;
      if (node_of_slot(static_cast<uint32_t>(mid)) < id) {
        lo = mid + 1;
      } else {
        hi = mid;
      }
    }
    return lo;
  }

  // A node's CSR range as it stands, neighbours outside the node table dropped. Without types
  // the edge-type array is not read at all (every type is passed as 0).
  template <class Fn>
  void scan_range(uint32_t slot, bool outgoing, uint32_t n, Fn& fn, bool with_types) const {
    const CsrEdges r = (outgoing ? out_csr_ : in_csr_).range(slot);
    if (with_types) {
      for (uint64_t j = r.begin; j < r.end; ++j) {
        const uint32_t d = r.other_at(j);
        if (d < n) fn(r.etype_at(j), d, NodeId{0});
      }
    } else {
      for (uint64_t j = r.begin; j < r.end; ++j) {
        const uint32_t d = r.other_at(j);
        if (d < n) fn(ETypeId{0}, d, NodeId{0});
      }
    }
  }
  // The edges that `map` holds for the node at `slot`. A walk asks for many nodes, and a
  // node-keyed hash map of tree sets costs several dependent cache misses per node; once the
  // questions outnumber a sixteenth of the map's entries, the view files all of the map's edges
  // by slot in one pass over the map (which reads its nodes roughly in the order they were
  // allocated) and answers from two arrays from then on (`which` names the map: out_add,
  // out_del, in_add, in_del).
  DeltaEdges edges_of(uint32_t slot, const AdjacencyMap& map, int which) const {
    if (map.empty()) return DeltaEdges{};
    FiledEdges& filed = filed_[which];
    if (filed.start.empty() && ++set_questions_[which] * 16 > map.size()) file_edges(map, filed);
    if (!filed.start.empty()) {
      return DeltaEdges{nullptr, filed.edges.data() + filed.start[slot], filed.edges.data() + filed.start[slot + 1]};
    }
    return DeltaEdges{edge_set(map, node_of_slot(slot))};
  }

  struct FiledEdges {
    std::vector<uint64_t> start;  // per slot, and one past the last: its run in `edges`
    std::vector<FiledEdge> edges;
  };

  // One pass over the map collects the edges of snapshot nodes with their node's slot; a
  // counting sort then places them by slot, each run in set order.
  void file_edges(const AdjacencyMap& map, FiledEdges& filed) const {
    std::vector<std::pair<uint32_t, FiledEdge>> met;
    met.reserve(map.size() * 2);
    for (const auto& [id, set] : map) {
      const std::optional<uint32_t> s = slot_of(id);
      if (!s) continue;
      for (const EdgeEnd& e : set) met.emplace_back(*s, file_edge(e));
    }
    filed.start.assign(uint64_t{slots_} + 1, 0);
    for (const auto& m : met) ++filed.start[uint64_t{m.first} + 1];
    for (uint64_t i = 1; i <= slots_; ++i) filed.start[i] += filed.start[i - 1];
    filed.edges.resize(met.size());
    std::vector<uint64_t> fill(filed.start.begin(), filed.start.end() - 1);
    for (const auto& m : met) filed.edges[fill[m.first]++] = m.second;
  }

  static const EdgeEndSet* edge_set(const AdjacencyMap& map, NodeId id) {
    if (map.empty()) return nullptr;
    auto it = map.find(id);
    return it == map.end() ? nullptr : &it->second;
  }

  mutable bool slots_known_ = false;
  mutable uint32_t slots_ = 0;
  mutable const uint8_t* slot_ids_ = nullptr;
  mutable const uint8_t* phys_of_id_ = nullptr;
  mutable uint64_t phys_entries_ = 0;
  mutable bool consecutive_ = false;
  mutable NodeId first_id_ = 0;
  mutable CsrEdgeArrays out_csr_;
  mutable CsrEdgeArrays in_csr_;
  mutable std::array<FiledEdges, 4> filed_;
  mutable std::array<uint64_t, 4> set_questions_{};
};

}  // namespace tovik
