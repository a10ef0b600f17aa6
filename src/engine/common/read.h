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
#include "engine/common/delta.h"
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

// The length of the vector value the merged properties hold for (node, key): the change set's own
// record, else the snapshot's, read in place (whether the node lives is not asked). None for a
// value of another kind or none.
inline std::optional<uint64_t> merged_vector_value_length(const DeltaState& delta, const SnapshotData* snap,
                                                          NodeId node, PropKeyId key) {
  if (const NodeDelta* nd = delta.get_node_delta(node); nd && nd->props) {
    if (auto it = nd->props->find(key); it != nd->props->end()) {
      if (!it->second || it->second->kind() != PropValue::Kind::Vector) return std::nullopt;
      return it->second->as_vector().size();
    }
  }
  auto p = snap_phys(snap, node);
  if (!p) return std::nullopt;
  auto bytes = snap->get_node_vector_bytes(*p, key);
  if (!bytes) return std::nullopt;
  return bytes->size() / 4;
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

// The edges readers see, counted without a type: the snapshot's, less those the delta deleted
// (never below none), plus those it added. Reads three counts, walks nothing. A node's deletion
// deletes each of its snapshot edges in the delta, so the listings skip no source for being
// deleted: an edge of it added back afterwards is listed, as it is counted here.
inline uint64_t merged_edge_count(const DeltaState& delta, const SnapshotData* snap) {
  const uint64_t snap_edges = snap ? snap->num_edges() : 0;
  const uint64_t deleted = delta.deleted_edge_count();
  return (snap_edges > deleted ? snap_edges - deleted : 0) + delta.added_edge_count();
}

// Which deleted ids the node count takes from the snapshot's nodes: each one the snapshot holds
// (a directory), or only those the delta did not also create (a single file). A delta never holds
// an id both created and deleted when its changes come through apply_change, so the two agree there.
enum class DeletedNodeRule : uint8_t { HeldBySnapshot, HeldAndNotCreated };

// The nodes readers see: the snapshot's, less the deleted ones the rule takes (never below none),
// plus the created ones not deleted. The walk over the deleted ids is kept by the delta until they
// change (DeltaState::deleted_node_counts), so an unchanged state is counted in constant time.
inline uint64_t merged_node_count(const DeltaState& delta, const SnapshotData* snap, DeletedNodeRule rule) {
  const uint64_t in_snapshot = snap ? snap->num_nodes() : 0;
  const DeltaState::DeletedNodeCounts gone =
      delta.deleted_node_counts(snap, [&](NodeId id) { return snap_phys(snap, id).has_value(); });
  const uint64_t taken = rule == DeletedNodeRule::HeldBySnapshot ? gone.held : gone.held_not_created;
  return (in_snapshot > taken ? in_snapshot - taken : 0) + delta.created_nodes().size() - gone.created;
}

// The number of a node that has none (see DeltaSnapshotView::slot_count).
inline constexpr uint32_t kNoSnapshotSlot = UINT32_MAX;

// The run of the edge listing an edge belongs to, listed or not (DeltaSnapshotView::edge_run).
enum class EdgeRun : uint8_t {
  Snapshot,  // the snapshot holds it
  Added,     // written since the fold
  ByOrder,   // neither: the run where it sorts among listed edges
};

// How an engine's neighbour lists treat the delta, for DeltaSnapshotView::find_edges and read_edges.
struct EdgeListRules {
  // A deleted node lists no edges, and no edge that reaches a deleted node is listed.
  bool hide_deleted_nodes = false;
  // The snapshot's and the delta's edges come merged in (edge type, neighbour id) order, the
  // snapshot's first among equals; otherwise the delta's added edges follow the snapshot's.
  bool sorted = false;
};

// One node's list in one direction, looked up and ready to read (DeltaSnapshotView::find_edges):
// where its snapshot edges lie and the delta's sets for it. A walk looks a node up some nodes
// before it reads it, so that the memory the read needs is on its way meanwhile.
struct NodeEdges {
  uint32_t slot = kNoSnapshotSlot;  // the node's snapshot slot; kNoSnapshotSlot when it has none
  bool outgoing = true;
  bool hidden = false;  // a deleted node's list, empty under the engine's rules
  bool by_list = false;  // no node numbers: the engine's own list is read
  NodeId id = 0;
  uint64_t begin = 0, end = 0;  // its CSR range
  // The delta's added and deleted ends of the node on this side (empty views when none). When
  // `compact` is set the added ends are its run [cbegin, cend) instead of `added`.
  EdgeEndSet::View added;
  EdgeEndSet::View removed;
  const CompactAdjacency* compact = nullptr;
  uint32_t cbegin = 0, cend = 0;
  size_t added_size() const { return compact ? cend - cbegin : added.size(); }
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

  // ---- Node numbers, for queries that keep per-node state in arrays ----
  // The nodes a walk is likely to meet, numbered 0 .. slot_count() - 1: the snapshot's nodes by
  // their position in it (their slots), then the ids handed out since the snapshot's largest, in
  // id order, so that a node created since needs no hash look-up to be numbered either. A node's
  // number is its slot when it is below snapshot_slots(). No node has a number when the
  // snapshot's order does not allow it (SnapshotData::slots_ordered); the walks then read the
  // engine's lists. The first call decides and the view keeps the answer.
  uint32_t slot_count() const {
    if (!slots_known_) decide_numbers();
    return slots_;
  }
  // The numbers that are snapshot slots.
  uint32_t snapshot_slots() const {
    if (!slots_known_) decide_numbers();
    return snap_slots_;
  }
  // The node's number; kNoSnapshotSlot for a node without one (an id above the newest handed out,
  // or one below the snapshot's largest that the snapshot does not hold).
  [[gnu::always_inline]] uint32_t number_of(NodeId id) const {
    if (slot_count() == 0) return kNoSnapshotSlot;
    if (snap_slots_ != 0) {
      // An ordered snapshot maps exactly its own ids, each to its slot.
      if (consecutive_) {
        if (id - first_id_ < snap_slots_) return static_cast<uint32_t>(id - first_id_);
      } else if (id < phys_entries_) {
        const uint32_t p = load_u32_le(phys_of_id_ + 4 * id);
        if (p < kPhysIdLimit) return p;
      }
    }
    // Unsigned: an id below the base wraps far beyond the count.
    if (id - fresh_base_ < fresh_count_) return snap_slots_ + static_cast<uint32_t>(id - fresh_base_);
    return kNoSnapshotSlot;
  }
  // Whether every edge the in-edge lists hold is in the out-edge lists, and the reverse: true
  // unless the snapshot lacks in-edge lists (or its two edge arrays disagree in size).
  bool lists_mirrored() const {
    slot_count();
    return !snap_ || (in_csr_.limit == out_csr_.limit && in_csr_.offset_entries == out_csr_.offset_entries);
  }
  // A hint for a walk that will look the node of `number` up (find_edges) a few nodes from now:
  // starts loading what the look-up reads first, the node's CSR offsets and the delta's index
  // slots for it. Needs number < slot_count().
  void prefetch_lookup(uint32_t number, bool outgoing) const {
    if (number < snap_slots_) {
      const CsrEdgeArrays& csr = outgoing ? out_csr_ : in_csr_;
      if (uint64_t{number} + 1 < csr.offset_entries) __builtin_prefetch(csr.offsets + 4 * uint64_t{number});
    }
    const AdjacencyMap& add_map = outgoing ? delta_->out_add() : delta_->in_add();
    const AdjacencyMap& del_map = outgoing ? delta_->out_del() : delta_->in_del();
    if (add_map.empty() && del_map.empty()) return;
    const NodeId id = node_of_slot(number);
    if (const CompactAdjacency* c = compact_of(outgoing); c && id < c->limit()) {
      __builtin_prefetch(c->offsets.data() + id);
      if (c->touched_count == 0) {
        if (del_map.empty()) return;
      }
    }
    delta_->prefetch_edge_views(id, outgoing);
  }
  // Needs number < slot_count().
  NodeId node_of_slot(uint32_t number) const {
    if (number >= snap_slots_) return fresh_base_ + (number - snap_slots_);
    return consecutive_ ? first_id_ + number : load_u64_le(slot_ids_ + 8 * uint64_t{number});
  }

  // ---- The listings read from a position, for pages (engine/common/listing.cpp) ----
  // Whether list_nodes_after and list_edges_after can read this state: without a snapshot, or
  // with one in id order (snapshot_slots) whose header counts every node of its table. Otherwise the
  // whole listings are the only road: their order is then the snapshot's own, which no search
  // can rely on.
  bool listings_seekable() const { return !snap_ || snap_->num_nodes() == snapshot_slots(); }
  // The edge listing of both engines (the snapshot's edges source by source in snapshot order,
  // less those the delta deleted; then the edges the delta added,
  // sources ascending, each source's by type and destination) from the element after `after`
  // (from the start without one), appended to `out` until it holds `count` elements. Here both
  // runs ascend by (source, type, destination), so the element after `after` is found by search:
  // the one after its first listed occurrence, or, when `after` is not listed (deleted since, or
  // never there), the first greater one of the run `after` belongs to (edge_run). False when
  // !listings_seekable().
  bool list_edges_after(const std::optional<EdgeTriple>& after, uint64_t count, std::vector<EdgeTriple>& out) const;
  // Which run of the edge listing `e` belongs to, whether it is listed or not, so that a page after
  // an edge that is gone goes on where that edge stood. The snapshot's when the snapshot holds it
  // (deleted since the fold or not); the added run when an edge from its source into its
  // destination was added since the fold, whatever became of it (deleted, or taken by an end's
  // deletion): the change set keeps that answer until it is emptied, so every edge the added run
  // listed since the fold is one (but those of a transaction rolled back, which never were). Any
  // other edge (one a fold removed, or one never there) is ByOrder: it goes where it sorts, in the
  // snapshot's run when a listed edge of that run sorts after it, else in the added run. So a walk
  // that deletes what it reads goes on, after a fold too, where its cursor's edge stood. Node ids
  // tell nothing here: a directory hands the ids of deleted nodes out again after a reopen.
  EdgeRun edge_run(const EdgeTriple& e) const {
    if (snap_has_edge(snap_.get(), e.src, e.etype, e.dst)) return EdgeRun::Snapshot;
    if (delta_->names_source(e.dst, e.src)) return EdgeRun::Added;
    return EdgeRun::ByOrder;
  }

 protected:
  // `current_snapshot` is called once the lock is held, so the snapshot matches the delta.
  // `next_node_id` is the engine's next id to hand out: the ids below it and above the snapshot's
  // are the ones a walk numbers after the slots.
  template <class CurrentSnapshot>
  DeltaSnapshotView(std::shared_mutex& delta_mu, const DeltaState& delta, CurrentSnapshot&& current_snapshot,
                    const std::atomic<uint64_t>& next_node_id)
      : delta_lock_(delta_mu),
        delta_(&delta),
        snap_(std::forward<CurrentSnapshot>(current_snapshot)()),
        next_node_id_(&next_node_id) {}

  bool deleted(NodeId id) const { return delta_node_deleted(*delta_, id); }
  std::optional<PhysId> phys(NodeId id) const { return snap_phys(snap_.get(), id); }
  // The node's slot when the snapshot holds it.
  std::optional<uint32_t> slot_of(NodeId id) const {
    const uint32_t s = number_of(id);
    if (s < snapshot_slots()) return s;
    return std::nullopt;
  }
  // The first slot whose node id is above `id` (snapshot_slots() when none). Needs the snapshot in
  // id order, as the slots are.
  uint32_t first_slot_above(NodeId id) const {
    const uint32_t n = snapshot_slots();
    return id == UINT64_MAX ? n : static_cast<uint32_t>(slots_below(id + 1));
  }
  // The next live node the delta created, at or above `from` and at most `to`: ascending.
  std::optional<NodeId> next_created(NodeId from, NodeId to = UINT64_MAX) const {
    const CreatedNodeMap& created = delta_->created_nodes();
    for (std::optional<NodeId> c = created.next_at_or_after(from, to); c;
         c = *c == to ? std::nullopt : created.next_at_or_after(*c + 1, to)) {
      if (!deleted(*c)) return c;
    }
    return std::nullopt;
  }

  // Looks up the engine's neighbour list of a node in one direction under `rules`, for
  // read_edges, and starts loading the memory reading it will touch. The node is named by its
  // number, or by `id` when `slot` is kNoSnapshotSlot. A snapshot node the delta leaves alone is
  // read straight from its CSR range; otherwise the range is merged with the delta's added and
  // deleted edges, which the delta keeps mirrored per end (an edge s -> d deleted is listed under
  // s in out_del and under d in in_del), so one node's two sets tell everything about its list. A
  // node the snapshot does not hold has no edges but those the delta added: its list is its added
  // set, read in place. The delta's sets are found by array index where it can (see
  // DeltaState::added_out), so a node reached costs no hash look-up.
  // `walk`: the caller reads many nodes through this view, which may then read the added ends
  // from the delta's compact copy (DeltaState::compact_added), made on the first such look-up.
  // `with_types`: the read will ask for the edge types, whose arrays are then loaded too; a read
  // that does not leaves them alone unless the merge needs them.
  NodeEdges find_edges(uint32_t slot, NodeId id, bool outgoing, EdgeListRules rules, bool with_types,
                       bool walk = true) const {
    NodeEdges e;
    e.outgoing = outgoing;
    e.id = id;
    if (slot_count() == 0) {
      e.by_list = true;
      return e;
    }
    const AdjacencyMap& add_map = outgoing ? delta_->out_add() : delta_->in_add();
    const AdjacencyMap& del_map = outgoing ? delta_->out_del() : delta_->in_del();
    const bool hide = rules.hide_deleted_nodes && !delta_->deleted_nodes().empty();
    if (slot < snap_slots_) {
      e.slot = slot;
      const CsrEdges r = (outgoing ? out_csr_ : in_csr_).range(slot);
      e.begin = r.begin;
      e.end = r.end;
      if (r.begin < r.end) __builtin_prefetch(r.other + 4 * r.begin);
      if (!hide && add_map.empty() && del_map.empty()) {
        if (with_types) prefetch_range_types(e);
        return e;
      }
      e.id = node_of_slot(slot);
    } else if (slot != kNoSnapshotSlot) {
      e.id = node_of_slot(slot);
    }
    if (hide && deleted(e.id)) {
      e.hidden = true;
      return e;
    }
    const CompactAdjacency* c = walk ? compact_of(outgoing) : nullptr;
    if (c && c->answers(e.id)) {
      e.compact = c;
      e.cbegin = c->offsets[e.id];
      e.cend = c->offsets[e.id + 1];
      if (e.cbegin < e.cend) {
        __builtin_prefetch(c->nodes.data() + e.cbegin);
        // The types are read only by a caller that asks for them, and most walks do not, or by
        // a sorted merge with the node's range: loading them anyway would take a slot the walk's
        // next nodes need.
        if (with_types || (rules.sorted && e.slot != kNoSnapshotSlot)) __builtin_prefetch(c->etypes.data() + e.cbegin);
      }
    } else {
      e.added = outgoing ? delta_->added_out(e.id) : delta_->added_in(e.id);
    }
    // Only snapshot edges are ever deleted in the delta.
    if (e.slot != kNoSnapshotSlot && !del_map.empty()) {
      e.removed = outgoing ? delta_->deleted_out(e.id) : delta_->deleted_in(e.id);
    }
    e.added.prefetch();
    e.removed.prefetch();
    // The range's types are read by a caller that asks for them, and by a merge that compares
    // them: with a deleted end of the node, or in a sorted list with an added one.
    if (with_types || !e.removed.empty() || (rules.sorted && e.added_size() != 0)) prefetch_range_types(e);
    return e;
  }

  // Hands out the list find_edges looked up entry by entry, in the list's order, as fn(edge
  // type, neighbour number, neighbour id), without building it: the same entries `list(id)`
  // returns under `rules`. A neighbour's id is passed only with kNoSnapshotSlot; a number names
  // its node through node_of_slot. A caller that needs no edge types (no filter, no types in its
  // result) passes `with_types` false and may then get 0 for some types.
  template <class List, class Fn>
  void read_edges(const NodeEdges& e, EdgeListRules rules, List&& list, Fn&& fn, bool with_types) const {
    if (e.by_list) {
      // No numbers: the engine's own list, each neighbour named by its id.
      for (const auto& [t, other] : list(e.id)) fn(t, kNoSnapshotSlot, other);
      return;
    }
    if (e.hidden) return;
    const bool hide = rules.hide_deleted_nodes && !delta_->deleted_nodes().empty();
    if (e.slot == kNoSnapshotSlot) {
      if (e.compact) {
        const uint32_t* nodes = e.compact->nodes.data();
        const uint32_t* types = e.compact->etypes.data();
        for (uint32_t j = e.cbegin; j < e.cend; ++j) {
          const NodeId node = nodes[j];
          if (!hide || !deleted(node)) fn(with_types ? types[j] : ETypeId{0}, number_of(node), node);
        }
        return;
      }
      for (const EdgeEnd& end : e.added) {
        if (!hide || !deleted(end.node)) emit_far_end(end, fn);
      }
      return;
    }
    if (!hide && e.added_size() == 0 && e.removed.empty()) {
      scan_range(e, fn, with_types);
      return;
    }
    merge(e, rules, hide, fn, with_types);
  }

  std::shared_lock<std::shared_mutex> delta_lock_;
  const DeltaState* delta_;
  SnapshotData::Ptr snap_;

 private:
  // An edge end as the merge orders it: its rank against the snapshot's ids (2s + 1 for the node
  // of slot s, 2r for an id with r snapshot ids below it), which orders ends exactly as their ids
  // do and compares with a CSR entry's slot without reading its id.
  struct RankedEnd {
    ETypeId etype = 0;
    uint64_t rank = 0;
  };

  // Walks a set of edge ends in order, ranking each as it reaches it.
  class EndCursor {
   public:
    EndCursor(const DeltaSnapshotView& view, const EdgeEndSet::View& set) : view_(view) {
      it_ = set.begin();
      end_ = set.end();
      load();
    }
    // The added ends of `e`, from its compact run or its view.
    EndCursor(const DeltaSnapshotView& view, const NodeEdges& e) : view_(view) {
      if (e.compact) {
        c_ = e.compact;
        j_ = e.cbegin;
        jend_ = e.cend;
      } else {
        it_ = e.added.begin();
        end_ = e.added.end();
      }
      load();
    }
    bool valid() const { return c_ ? j_ != jend_ : it_ != end_; }
    void next() {
      if (c_) {
        ++j_;
      } else {
        ++it_;
      }
      load();
    }
    bool before(ETypeId t, uint64_t rank) const {
      return valid() && (cur_.etype < t || (cur_.etype == t && cur_.rank < rank));
    }
    bool at(ETypeId t, uint64_t rank) const { return valid() && cur_.etype == t && cur_.rank == rank; }
    EdgeEnd end() const { return c_ ? EdgeEnd{c_->etypes[j_], c_->nodes[j_]} : *it_; }

   private:
    void load() {
      if (c_) {
        if (j_ != jend_) cur_ = RankedEnd{c_->etypes[j_], view_.rank_of(c_->nodes[j_])};
      } else if (it_ != end_) {
        cur_ = RankedEnd{it_->etype, view_.rank_of(it_->node)};
      }
    }
    const DeltaSnapshotView& view_;
    EdgeEndSet::const_iterator it_{}, end_{};
    const CompactAdjacency* c_ = nullptr;
    uint32_t j_ = 0, jend_ = 0;
    RankedEnd cur_{};
  };

  // The node's range merged with its added and deleted edge sets. A sorted list takes each added
  // edge at its (type, id) place, after the range's entries it equals (there are none: the delta
  // adds no edge the snapshot holds); otherwise the added edges follow the range.
  template <class Fn>
  void merge(const NodeEdges& e, EdgeListRules rules, bool hide, Fn& fn, bool with_types) const {
    const uint32_t n = snap_slots_;
    const CsrEdges r = csr_of(e);
    EndCursor x(*this, e.removed);
    // A view may hold its one end itself: the cursors iterate `e`'s views in place, never a copy.
    const NodeEdges none;
    EndCursor a(*this, rules.sorted ? e : none);
    uint64_t j = e.begin;
    // Entry by entry while a deleted edge may lie ahead in the range, or an added one may go
    // before some entry of it; then the rest of the range as it stands.
    for (; j < e.end && (x.valid() || a.valid()); ++j) {
      const uint32_t d = r.other_at(j);
      if (d >= n) continue;
      const ETypeId t = r.etype_at(j);
      const uint64_t rank = 2 * uint64_t{d} + 1;
      while (x.before(t, rank)) x.next();
      if (x.at(t, rank)) continue;
      // Needs the neighbour's id only while some node is deleted.
      if (hide && deleted(node_of_slot(d))) continue;
      for (; a.before(t, rank); a.next()) {
        if (!hide || !deleted(a.end().node)) emit_far_end(a.end(), fn);
      }
      fn(t, d, NodeId{0});
    }
    for (; j < e.end; ++j) {
      const uint32_t d = r.other_at(j);
      if (d >= n || (hide && deleted(node_of_slot(d)))) continue;
      fn(with_types ? r.etype_at(j) : ETypeId{0}, d, NodeId{0});
    }
    // A sorted list's added edges after the range's last; an unsorted one's all of them.
    for (; a.valid(); a.next()) {
      if (!hide || !deleted(a.end().node)) emit_far_end(a.end(), fn);
    }
    if (!rules.sorted) {
      for_each_added(e, with_types, [&](const EdgeEnd& end) {
        if (!hide || !deleted(end.node)) emit_far_end(end, fn);
      });
    }
  }

  // f(EdgeEnd) for each added end of `e`, from its compact run or its view. Without `with_types`
  // a compact run's types are not read (each passes as 0).
  template <class F>
  static void for_each_added(const NodeEdges& e, bool with_types, F&& f) {
    if (e.compact) {
      const uint32_t* nodes = e.compact->nodes.data();
      if (!with_types) {
        for (uint32_t j = e.cbegin; j < e.cend; ++j) f(EdgeEnd{ETypeId{0}, nodes[j]});
        return;
      }
      for (uint32_t j = e.cbegin; j < e.cend; ++j) f(EdgeEnd{e.compact->etypes[j], nodes[j]});
    } else {
      for (const EdgeEnd& end : e.added) f(end);
    }
  }

  // A delta edge's far end, by its number when it has one.
  template <class Fn>
  [[gnu::always_inline]] void emit_far_end(const EdgeEnd& e, Fn& fn) const {
    const NodeId node = e.node;
    fn(e.etype, number_of(node), node);
  }

  // The delta's compact copy of the added ends on one side, asked for once per view.
  const CompactAdjacency* compact_of(bool outgoing) const {
    const int o = outgoing ? 0 : 1;
    if (!compact_known_[o]) {
      compact_known_[o] = true;
      compact_[o] = delta_->compact_added(outgoing);
    }
    return compact_[o].get();
  }

  uint64_t rank_of(NodeId id) const {
    if (const uint32_t s = number_of(id); s < snap_slots_) return 2 * uint64_t{s} + 1;
    return 2 * slots_below(id);
  }

  // How many snapshot ids are below `id` (the node table ascends).
  uint64_t slots_below(NodeId id) const {
    if (consecutive_) return id <= first_id_ ? 0 : std::min<uint64_t>(id - first_id_, snap_slots_);
    if (snap_slots_ == 0 || id > node_of_slot(snap_slots_ - 1)) return snap_slots_;
    uint64_t lo = 0, hi = snap_slots_;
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
  void scan_range(const NodeEdges& e, Fn& fn, bool with_types) const {
    const uint32_t n = snap_slots_;
    const CsrEdges r = csr_of(e);
    if (with_types) {
      for (uint64_t j = e.begin; j < e.end; ++j) {
        const uint32_t d = r.other_at(j);
        if (d < n) fn(r.etype_at(j), d, NodeId{0});
      }
    } else {
      for (uint64_t j = e.begin; j < e.end; ++j) {
        const uint32_t d = r.other_at(j);
        if (d < n) fn(ETypeId{0}, d, NodeId{0});
      }
    }
  }

  // Starts loading the edge types of `e`'s CSR range. Inlined: left a call, once per node a walk
  // looks up, it cost full walks a quarter of their time in both states.
  [[gnu::always_inline]] void prefetch_range_types(const NodeEdges& e) const {
    if (e.begin < e.end) __builtin_prefetch(csr_of(e).etype + 4 * e.begin);
  }

  CsrEdges csr_of(const NodeEdges& e) const {
    const CsrEdgeArrays& a = e.outgoing ? out_csr_ : in_csr_;
    return CsrEdges{a.other, a.etype, e.begin, e.end};
  }

  void decide_numbers() const {
    slots_known_ = true;
    if (snap_ && !snap_->slots_ordered()) return;
    uint64_t snap_max = 0;
    if (snap_) {
      snap_max = snap_->max_node_id();
      snap_slots_ = static_cast<uint32_t>(std::min<uint64_t>(snap_->slot_count(), kMaxNumbers));
      if (snap_slots_ > 0) {
        slot_ids_ = snap_->section_bytes(SECTION_PHYS_TO_NODEID)->data();
        const Bytes phys = *snap_->section_bytes(SECTION_NODEID_TO_PHYS);
        phys_of_id_ = phys.data();
        phys_entries_ = phys.size() / 4;
        // Ascending ids that span exactly as many values as there are slots are consecutive:
        // then a slot and its id differ by a constant, and translating needs no table.
        const NodeId first = load_u64_le(slot_ids_);
        const NodeId last = load_u64_le(slot_ids_ + 8 * (uint64_t{snap_slots_} - 1));
        if (last - first == uint64_t{snap_slots_} - 1) {
          consecutive_ = true;
          first_id_ = first;
        }
        snap_max = std::max(snap_max, last);
      }
      out_csr_ = snap_->out_csr();
      in_csr_ = snap_->in_csr();
    }
    // The ids handed out since: numbered while they stay a bounded multiple of the nodes the
    // delta created (ids the engine skipped, such as those of rolled-back creations, take numbers
    // too); any id beyond is a walk's to number by hash.
    fresh_base_ = snap_max + 1;
    const uint64_t next = next_node_id_->load(std::memory_order_acquire);
    const uint64_t created = delta_->created_nodes().size();
    const uint64_t room = std::min<uint64_t>(kMaxNumbers - snap_slots_, 2 * created + 4096);
    fresh_count_ = next > fresh_base_ ? std::min<uint64_t>(next - fresh_base_, room) : 0;
    slots_ = snap_slots_ + static_cast<uint32_t>(fresh_count_);
  }

  // Numbers stay below 2^31, leaving a walk room to number the ids it meets beyond them.
  static constexpr uint64_t kMaxNumbers = uint64_t{1} << 31;

  const std::atomic<uint64_t>* next_node_id_;
  mutable bool compact_known_[2] = {false, false};
  mutable std::shared_ptr<const CompactAdjacency> compact_[2];
  mutable bool slots_known_ = false;
  mutable uint32_t slots_ = 0;
  mutable uint32_t snap_slots_ = 0;
  mutable const uint8_t* slot_ids_ = nullptr;
  mutable const uint8_t* phys_of_id_ = nullptr;
  mutable uint64_t phys_entries_ = 0;
  mutable bool consecutive_ = false;
  mutable NodeId first_id_ = 0;
  mutable NodeId fresh_base_ = 1;
  mutable uint64_t fresh_count_ = 0;
  mutable CsrEdgeArrays out_csr_;
  mutable CsrEdgeArrays in_csr_;
};

}  // namespace tovik
