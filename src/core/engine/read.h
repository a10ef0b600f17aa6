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
#include "core/engine/snap_access.h"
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

// A key the delta deleted hides the snapshot's holder of it; a key the delta gave wins. Keys need
// not be unique: the answer is the newest live node holding the key, whether the holders are in the
// delta or already folded into the snapshot, so a checkpoint or an optimisation never changes it.
inline std::optional<NodeId> merged_node_by_key(const DeltaState& delta, const SnapshotData* snap,
                                                std::string_view key) {
  const std::string k(key);
  if (delta.deleted_keys().count(k)) return std::nullopt;
  auto it = delta.key_index().find(k);
  if (it != delta.key_index().end() && !delta_node_deleted(delta, it->second)) return it->second;
  if (!snap) return std::nullopt;
  return snap->lookup_newest_by_key(
      key, [](const void* d, NodeId id) { return !delta_node_deleted(*static_cast<const DeltaState*>(d), id); },
      &delta);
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

 protected:
  // `current_snapshot` is called once the lock is held, so the snapshot matches the delta.
  template <class CurrentSnapshot>
  DeltaSnapshotView(std::shared_mutex& delta_mu, const DeltaState& delta, CurrentSnapshot&& current_snapshot)
      : delta_lock_(delta_mu), delta_(&delta), snap_(std::forward<CurrentSnapshot>(current_snapshot)()) {}

  bool deleted(NodeId id) const { return delta_node_deleted(*delta_, id); }
  std::optional<PhysId> phys(NodeId id) const { return snap_phys(snap_.get(), id); }

  std::shared_lock<std::shared_mutex> delta_lock_;
  const DeltaState* delta_;
  SnapshotData::Ptr snap_;
};

}  // namespace tovik
