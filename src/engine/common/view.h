// The part of a read view both engines write alike, between DeltaSnapshotView (the merged point
// reads and the edge walk) and each engine's own view: making the view from the engine, the
// neighbour walks, the name reads and the vector stores' answer. `View` is the engine's view,
// which names its neighbour-list rules (kEdgeListRules) and lists (get_out_edges, get_in_edges);
// `Db` is the engine, which befriends this class for its locks, delta, snapshot and stores.
// OneCallReads gives the engine itself the same reads, each on a view made for the one call.
#pragma once

#include <cstdint>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "engine/common/names.h"
#include "engine/common/read.h"
#include "engine/common/vectors.h"
#include "storage/types.h"

namespace tovik {

template <class View, class Db>
class EngineViewBase : public DeltaSnapshotView {
 public:
  EngineViewBase(EngineViewBase&&) noexcept = default;

  // The neighbour lists entry by entry, as fn(edge type, neighbour number, neighbour id), without
  // building them (DeltaSnapshotView::find_edges, read_edges), in two steps: a walk looks a node
  // up some nodes before it reads it. The node is its number, or `id` with kNoSnapshotSlot.
  // `with_types`: whether the read will ask for the edge types.
  NodeEdges find_edges(uint32_t slot, NodeId id, bool outgoing, bool with_types = true) const {
    return DeltaSnapshotView::find_edges(slot, id, outgoing, View::kEdgeListRules, with_types);
  }
  template <class Fn>
  void read_edges(const NodeEdges& e, Fn&& fn, bool with_types = true) const {
    DeltaSnapshotView::read_edges(
        e, View::kEdgeListRules,
        [this, &e](NodeId n) { return e.outgoing ? view().get_out_edges(n) : view().get_in_edges(n); }, fn,
        with_types);
  }

  // One node's neighbour list as the walks read it: by node numbers, so a snapshot neighbour's
  // id is its slot's (no look-up in the node table), a deleted edge is passed over by merging
  // the delta's set of them (no hash probe per neighbour), and a sorted list comes out sorted.
  // The same entries in the same order as the engine's own list; needs slot_count() != 0 (else
  // read_edges would read that list).
  NeighbourList list_by_numbers(NodeId id, bool outgoing) const {
    NeighbourList out;
    // One node: not worth the delta's compact copy of the added ends.
    const NodeEdges e = DeltaSnapshotView::find_edges(number_of(id), id, outgoing, View::kEdgeListRules, true, false);
    out.reserve((e.end - e.begin) + e.added.size());
    read_edges(e, [&](ETypeId t, uint32_t number, NodeId other) {
      out.emplace_back(t, number == kNoSnapshotSlot ? other : node_of_slot(number));
    });
    return out;
  }

  // Names (each takes its dictionary's lock shared for the one look-up).
  std::optional<std::string> get_label_name(LabelId id) const { return db_->get_label_name(id); }
  std::optional<std::string> get_etype_name(ETypeId id) const { return db_->get_etype_name(id); }
  std::optional<std::string> get_propkey_name(PropKeyId id) const { return db_->get_propkey_name(id); }
  // Every id -> name entry of one dictionary. A directory's ids can have gaps: a transaction that
  // defined a name and was rolled back leaves its id unused.
  std::unordered_map<uint32_t, std::string> names(NameKind kind) const { return db_->dictionary(kind).names(); }

 protected:
  explicit EngineViewBase(const Db& db)
      : DeltaSnapshotView(db.delta_mu_, db.delta_, [&db] { return db.current_snapshot(); }, db.next_node_id_),
        db_(&db) {}

  // The committed vector of (id, key) as its store holds it (the engine's vector lock taken shared).
  std::optional<std::vector<float>> stored_vector(NodeId id, PropKeyId key) const {
    std::shared_lock lock(db_->vectors_mu_);
    return store_vector(db_->vector_stores_, id, key);
  }
  bool has_stored_vector(NodeId id, PropKeyId key) const {
    std::shared_lock lock(db_->vectors_mu_);
    return store_has_vector(db_->vector_stores_, id, key);
  }

  const Db* db_;

 private:
  const View& view() const { return static_cast<const View&>(*this); }
};

// The reads of an engine (Db, which derives from this and names its view's maker read()), each
// on a view of its own made for the one call. A caller that reads many things from one state
// makes one view with read() and calls it instead.
template <class Db>
class OneCallReads {
 public:
  bool node_exists(NodeId id) const { return db().read().node_exists(id); }
  bool edge_exists(NodeId s, ETypeId t, NodeId d) const { return db().read().edge_exists(s, t, d); }
  std::optional<std::string> get_node_key(NodeId id) const { return db().read().get_node_key(id); }
  std::optional<NodeId> get_node_by_key(std::string_view key) const { return db().read().get_node_by_key(key); }
  std::optional<PropValue> get_node_prop(NodeId id, PropKeyId k) const { return db().read().get_node_prop(id, k); }
  std::optional<PropMap> get_node_props(NodeId id) const { return db().read().get_node_props(id); }
  std::optional<PropMap> get_edge_props(NodeId s, ETypeId t, NodeId d) const {
    return db().read().get_edge_props(s, t, d);
  }
  std::optional<PropValue> get_edge_prop(NodeId s, ETypeId t, NodeId d, PropKeyId k) const {
    return db().read().get_edge_prop(s, t, d, k);
  }
  NeighbourList get_out_edges(NodeId id) const { return db().read().get_out_edges(id); }
  NeighbourList get_in_edges(NodeId id) const { return db().read().get_in_edges(id); }
  bool node_has_label(NodeId id, LabelId l) const { return db().read().node_has_label(id, l); }
  std::vector<LabelId> get_node_labels(NodeId id) const { return db().read().get_node_labels(id); }
  std::optional<std::vector<float>> get_node_vector(NodeId id, PropKeyId k) const {
    return db().read().get_node_vector(id, k);
  }
  bool has_node_vector(NodeId id, PropKeyId k) const { return db().read().has_node_vector(id, k); }
  std::vector<NodeId> list_nodes() const { return db().read().list_nodes(); }
  uint64_t count_nodes() const { return db().read().count_nodes(); }
  std::vector<EdgeTriple> list_edges(std::optional<ETypeId> etype = std::nullopt) const {
    return db().read().list_edges(etype);
  }
  uint64_t count_edges(std::optional<ETypeId> etype = std::nullopt) const { return db().read().count_edges(etype); }

 private:
  const Db& db() const { return static_cast<const Db&>(*this); }
};

}  // namespace tovik
