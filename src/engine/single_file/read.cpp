// Point reads of the single-file engine: the delta merged over the snapshot. A node in the delta's
// deleted set is absent for every read; reads never fail.
#include <algorithm>

#include "engine/common/read.h"
#include "engine/common/snap_access.h"
#include "engine/single_file/db.h"

namespace tovik {
namespace {

// Edge type decides first and node id breaks ties: (1, 9) comes before (2, 3). Both neighbour
// lists are sorted with it.
bool by_type_then_node(const std::pair<ETypeId, NodeId>& a, const std::pair<ETypeId, NodeId>& b) {
  return a.first != b.first ? a.first < b.first : a.second < b.second;
}

// The open transaction's vector changes (the delta's pending vectors) as apply_vector_rules reads
// them; `Keys` maps each key with pending vectors set to their count.
template <class Keys>
struct PendingVectors {
  const PendingVectorMap& map;
  const Keys& keys;
  bool empty() const { return map.empty(); }
  // Has three outcomes: null when the transaction left this vector alone, a pointer to a value
  // when it set one, and a pointer to an empty optional when the node is to have none. Callers
  // must not treat the last as null.
  const std::optional<std::vector<float>>* find(NodeId node, PropKeyId key) const {
    if (map.empty()) return nullptr;
    auto it = map.find(NodePropKey{node, key});
    return it == map.end() ? nullptr : &it->second;
  }
  template <class Fn>
  void for_each_key(Fn&& fn) const {
    // Passes on the keys only; the counts are not needed here.
    for (const auto& [key, dims] : keys) fn(key);
  }
};

}  // namespace

SingleFileView::SingleFileView(const SingleFileDb& db) : EngineViewBase(db) {}

std::optional<NodeId> SingleFileView::node_of_phys(PhysId p) const { return snap_->get_node_id(p); }

bool SingleFileView::node_exists(NodeId id) const { return merged_node_exists(*delta_, snap_.get(), id); }

bool SingleFileView::edge_exists(NodeId src, ETypeId etype, NodeId dst) const {
  return merged_edge_exists(*delta_, snap_.get(), src, etype, dst);
}

std::optional<std::string> SingleFileView::get_node_key(NodeId id) const {
  if (deleted(id)) return std::nullopt;
  auto created = delta_->created_nodes().find(id);
  // A node created in the delta is answered from the delta alone: if it has no key there, the
  // snapshot is not asked.
  if (created != delta_->created_nodes().end()) {
    if (auto key = delta_->node_key(created->second)) return std::string(*key);
    return std::nullopt;
  }
  if (auto p = phys(id)) return snap_->get_node_key(*p);
  return std::nullopt;
}

// Lays vector values over the properties already gathered in props. Callers pass one key in only,
// or nullopt to cover the whole map.
bool SingleFileView::apply_vectors(NodeId id, const NodeDelta* nd, PropMap& props,
                                   std::optional<PropKeyId> only) const {
  // The common case without vectors leaves here without taking the lock. Pending vectors are
  // tested separately, since the open transaction may hold some while the engine's flag is still
  // false.
  if (delta_->pending_vectors().empty() && !db_->any_vectors_.load(std::memory_order_acquire)) return false;
  // Held until the rules have run, because they read the stores, the deleted set and the pending
  // counts through references.
  std::shared_lock lock(db_->vectors_mu_);
  const PendingVectors<decltype(db_->pending_dims_)> pending{delta_->pending_vectors(), db_->pending_dims_};
  return apply_vector_rules(id, nd, props, only, db_->vector_stores_, db_->deleted_vectors_, pending);
}

// Tells whether a pending change, a recorded deletion or a stored vector concerns this slot, so
// that get_node_prop can skip building a map for ordinary properties. The shared lock ends on
// return, before apply_vectors takes it again; one thread should not hold it twice.
bool SingleFileView::vector_slot_touched(NodeId id, PropKeyId key) const {
  if (!delta_->pending_vectors().empty() && delta_->pending_vectors().count(NodePropKey{id, key})) return true;
  if (!db_->any_vectors_.load(std::memory_order_acquire)) return false;
  std::shared_lock lock(db_->vectors_mu_);
  if (!db_->deleted_vectors_.empty() && db_->deleted_vectors_.count(NodePropKey{id, key})) return true;
  auto store = db_->vector_stores_.find(key);
  return store != db_->vector_stores_.end() && store->second.has(id);
}

std::optional<PropValue> SingleFileView::get_node_prop(NodeId id, PropKeyId key) const {
  std::optional<PropValue> value = merged_node_prop(*delta_, snap_.get(), id, key);
  // Only a node a checkpoint would collect gets its vectors written into its properties.
  if (!vector_slot_touched(id, key) || deleted(id) || (!phys(id) && !delta_->created_nodes().count(id))) return value;
  // A map of at most one entry lets a single look-up go through the same rules as get_node_props,
  // which keeps the two answers alike.
  PropMap slot;
  if (value) slot.emplace(key, std::move(*value));
  apply_vectors(id, delta_->get_node_delta(id), slot, key);
  auto it = slot.find(key);
  // The rules may have taken the key out, in which case the property is absent even though a plain
  // value was found above.
  if (it == slot.end()) return std::nullopt;
  return std::move(it->second);
}

// Builds the map in layers: snapshot properties, then the delta's changes, then vectors. The order
// matters, since each layer overrides the one before.
std::optional<PropMap> SingleFileView::get_node_props(NodeId id) const {
  if (deleted(id)) return std::nullopt;
  PropMap out;
  const auto p = phys(id);
  if (p) {
    if (auto props = snap_->get_node_props(*p)) out = std::move(*props);
  }
  const NodeDelta* nd = delta_->get_node_delta(id);
  if (nd && nd->props) overlay_prop_changes(out, *nd->props);
  // A node known to neither side has no map, while a known node without properties gives an empty
  // one.
  if (!nd && !p) return std::nullopt;
  // Same condition as in get_node_prop: a node that has a delta but is neither in the snapshot nor
  // created gets no vectors.
  if (p || delta_->created_nodes().count(id)) apply_vectors(id, nd, out, std::nullopt);
  return out;
}

// An edge is present if the snapshot holds it or the delta added it, and neither the edge nor
// either end is deleted. An edge that exists without properties returns an empty map, not nullopt.
std::optional<PropMap> SingleFileView::get_edge_props(NodeId src, ETypeId etype, NodeId dst) const {
  if (deleted(src) || deleted(dst)) return std::nullopt;
  if (delta_->is_edge_deleted(src, etype, dst)) return std::nullopt;
  const bool added = delta_->is_edge_added(src, etype, dst);
  PropMap out;
  const std::optional<uint64_t> index = snap_edge_index(snap_.get(), src, etype, dst);
  if (index) {
    if (auto props = snap_->get_edge_props(*index)) out = std::move(*props);
  } else if (!added) {
    return std::nullopt;
  }
  auto it = delta_->edge_props().find(EdgeTriple{src, etype, dst});
  if (it != delta_->edge_props().end()) overlay_prop_changes(out, it->second);
  return out;
}

std::optional<PropValue> SingleFileView::get_edge_prop(NodeId src, ETypeId etype, NodeId dst, PropKeyId key) const {
  if (deleted(src) || deleted(dst)) return std::nullopt;
  if (delta_->is_edge_deleted(src, etype, dst)) return std::nullopt;
  const bool added = delta_->is_edge_added(src, etype, dst);
  const std::optional<uint64_t> index = snap_edge_index(snap_.get(), src, etype, dst);
  if (!index && !added) return std::nullopt;
  // A change in the delta settles the answer, so the older snapshot value is not consulted. This
  // comes after the existence tests, so a leftover change cannot bring back a missing edge.
  if (const auto* change = delta_edge_prop_change(*delta_, src, etype, dst, key)) return *change;
  // The edge was only added in the delta, so there is no snapshot value to fall back on.
  if (!index) return std::nullopt;
  return snap_edge_prop(*snap_, *index, key);
}

NeighbourList SingleFileView::get_out_edges(NodeId id) const {
  // With a non-zero slot count the list is built by list_by_numbers; the merge below serves the
  // other case.
  if (slot_count() != 0) return list_by_numbers(id, true);
  NeighbourList out;
  if (deleted(id)) return out;
  if (auto p = phys(id)) {
    snap_for_each_out(*snap_, *p, [&](ETypeId etype, PhysId dst_phys) {
      auto dst = node_of_phys(dst_phys);
      // Snapshot edges may be out of date, so those with a deleted end or deleted in the delta are
      // left out.
      if (!dst || deleted(*dst) || delta_->is_edge_deleted(id, etype, *dst)) return;
      out.emplace_back(etype, *dst);
    });
  }
  if (auto it = delta_->out_add().find(id); it != delta_->out_add().end()) {
    for (const EdgeEnd& e : it->second) {
      // Deleting a node can leave added edges pointing to it, so the far end is tested here too.
      if (!deleted(e.node)) out.emplace_back(e.etype, e.node);
    }
  }
  // The delta's edges were appended after the snapshot's, so the joined list needs sorting: (1,
  // 5), (2, 3) plus an added (1, 4) becomes (1, 4), (1, 5), (2, 3).
  std::stable_sort(out.begin(), out.end(), by_type_then_node);
  return out;
}

NeighbourList SingleFileView::get_in_edges(NodeId id) const {
  if (slot_count() != 0) return list_by_numbers(id, false);
  NeighbourList out;
  if (deleted(id)) return out;
  if (auto p = phys(id)) {
    snap_for_each_in(*snap_, *p, [&](ETypeId etype, PhysId src_phys) {
      auto src = node_of_phys(src_phys);
      // The neighbour is the source here, so it goes first in the deletion test and id last, the
      // reverse of get_out_edges.
      if (!src || deleted(*src) || delta_->is_edge_deleted(*src, etype, id)) return;
      out.emplace_back(etype, *src);
    });
  }
  if (auto it = delta_->in_add().find(id); it != delta_->in_add().end()) {
    for (const EdgeEnd& e : it->second) {
      if (!deleted(e.node)) out.emplace_back(e.etype, e.node);
    }
  }
  std::stable_sort(out.begin(), out.end(), by_type_then_node);
  return out;
}

bool SingleFileView::node_has_label(NodeId id, LabelId label) const {
  if (deleted(id)) return false;
  if (auto m = delta_->modified_nodes().find(id); m != delta_->modified_nodes().end()) {
    // A removal in the delta is tested first and hides both an added label and one still in the
    // snapshot.
    if (m->second.labels_removed() && m->second.labels_removed()->count(label)) return false;
  }
  if (delta_->is_label_added(id, label)) return true;
  auto p = phys(id);
  if (!p) return false;
  auto labels = snap_->get_node_labels(*p);
  if (!labels) return false;
  return std::find(labels->begin(), labels->end(), label) != labels->end();
}

std::optional<std::vector<float>> SingleFileView::get_node_vector(NodeId id, PropKeyId key) const {
  if (deleted(id)) return std::nullopt;
  // A pending change wins over the stored vector. An empty one is returned as it is, so a vector
  // dropped in this transaction does not reappear from the store.
  if (const auto* pending = delta_->pending_vector(id, key)) return *pending;
  return stored_vector(id, key);
}

bool SingleFileView::has_node_vector(NodeId id, PropKeyId key) const {
  if (deleted(id)) return false;
  // Follows the same order as get_node_vector without copying the floats.
  if (const auto* pending = delta_->pending_vector(id, key)) return pending->has_value();
  return has_stored_vector(id, key);
}

}  // namespace tovik
