// Point reads of the multi-file engine: the delta merged over the snapshot, committed state only.
// With MVCC, node and edge existence and the property reads answer from an item's version chain
// when it has one. Reads never fail.
#include <algorithm>

#include "engine/common/read.h"
#include "engine/common/snap_access.h"
#include "engine/multi_file/db.h"

namespace tovik {

MultiFileView::MultiFileView(const MultiFileDb& db) : EngineViewBase(db) {}

uint64_t MultiFileView::read_ts() const {
  std::lock_guard g(db_->mvcc_->tx_manager->mu);
  return db_->mvcc_->tx_manager->value.current_ts();
}

bool MultiFileView::node_exists(NodeId id) const {
  if (db_->mvcc_) {
    const uint64_t ts = read_ts();
    std::lock_guard g(db_->mvcc_->version_store->mu);
    if (const NodeVersion* head = db_->mvcc_->version_store->value.node_chain(id)) {
      const NodeVersion* v = visible_version(head, ts);
      return v && !v->deleted;
    }
  }
  return merged_node_exists(*delta_, snap_.get(), id);
}

bool MultiFileView::edge_exists(NodeId src, ETypeId etype, NodeId dst) const {
  if (db_->mvcc_) {
    const uint64_t ts = read_ts();
    std::lock_guard g(db_->mvcc_->version_store->mu);
    if (const EdgeVersion* head = db_->mvcc_->version_store->value.edge_chain(src, etype, dst)) {
      const EdgeVersion* v = visible_version(head, ts);
      return v && v->added;
    }
  }
  return merged_edge_exists(*delta_, snap_.get(), src, etype, dst);
}

std::optional<std::string> MultiFileView::get_node_key(NodeId id) const {
  if (deleted(id)) return std::nullopt;
  if (auto c = delta_->created_nodes().find(id); c != delta_->created_nodes().end()) {
    if (auto key = delta_->node_key(c->second)) return std::string(*key);
    return std::nullopt;
  }
  if (auto m = delta_->modified_nodes().find(id); m != delta_->modified_nodes().end() && m->second.key) {
    return std::string(*delta_->node_key(m->second));
  }
  if (auto p = phys(id)) return snap_->get_node_key(*p);
  return std::nullopt;
}

bool MultiFileView::apply_vectors(NodeId id, PropMap& props, std::optional<PropKeyId> only) const {
  if (!db_->any_vectors_.load(std::memory_order_acquire)) return false;
  std::shared_lock g(db_->vectors_mu_);
  return apply_vector_rules(id, delta_->get_node_delta(id), props, only, db_->vector_stores_, db_->deleted_vectors_,
                            NoPendingVectors{});
}

std::optional<std::optional<PropValue>> MultiFileView::vector_slot(NodeId id, PropKeyId key,
                                                                   std::optional<std::optional<PropValue>>& read) const {
  if (!db_->any_vectors_.load(std::memory_order_acquire)) return std::nullopt;
  // Only a node optimise would collect gets its vectors written into its properties.
  if (deleted(id) || (!phys(id) && !delta_->created_nodes().count(id))) return std::nullopt;
  {
    std::shared_lock g(db_->vectors_mu_);
    auto store = db_->vector_stores_.find(key);
    const bool touched = (store != db_->vector_stores_.end() && store->second.has(id)) ||
                         (!db_->deleted_vectors_.empty() && db_->deleted_vectors_.count(NodePropKey{id, key}));
    if (!touched) return std::nullopt;
  }
  PropMap slot;
  if (auto value = get_node_prop_unversioned(id, key)) slot.emplace(key, std::move(*value));
  if (!apply_vectors(id, slot, key)) {
    // The value as read, which the vector leaves as it is: the caller's unversioned read.
    auto it = slot.find(key);
    read.emplace(it == slot.end() ? std::nullopt : std::optional<PropValue>(std::move(it->second)));
    return std::nullopt;
  }
  auto it = slot.find(key);
  if (it == slot.end()) return std::optional<PropValue>();
  return std::optional<PropValue>(std::move(it->second));
}

std::optional<PropValue> MultiFileView::get_node_prop(NodeId id, PropKeyId key) const {
  std::optional<std::optional<PropValue>> read;
  if (auto from_vectors = vector_slot(id, key, read)) return std::move(*from_vectors);
  // A property chain outlives the node's deletion (deleting a node writes no property versions),
  // so the chain answers only for a node that exists. Any other id is answered by the delta over
  // the snapshot, as without MVCC: nothing for a deleted node, and for an id that no node holds
  // the properties written to it.
  if (db_->mvcc_ && node_exists(id)) {
    const uint64_t ts = read_ts();
    std::unique_ptr<PropVersion> chain;
    {
      std::lock_guard g(db_->mvcc_->version_store->mu);
      chain = db_->mvcc_->version_store->value.read_node_prop(id, key);
    }
    if (const PropVersion* v = visible_version(chain.get(), ts)) return v->value;
  }
  if (read) return std::move(*read);
  return get_node_prop_unversioned(id, key);
}

std::optional<PropValue> MultiFileView::get_node_prop_unversioned(NodeId id, PropKeyId key) const {
  return merged_node_prop(*delta_, snap_.get(), id, key);
}

std::optional<PropMap> MultiFileView::get_node_props(NodeId id) const {
  if (deleted(id)) return std::nullopt;
  const auto p = phys(id);
  // Any delta record counts, a modified one too: a property or label written to an id that is
  // not in the snapshot makes the node's property map readable, as on the single-file engine.
  const NodeDelta* nd = delta_->get_node_delta(id);
  if (!p && !nd) return std::nullopt;
  PropMap out;
  if (p) {
    if (auto props = snap_->get_node_props(*p)) out = std::move(*props);
  }
  if (nd && nd->props) overlay_prop_changes(out, *nd->props);
  if (p || delta_->created_nodes().count(id)) apply_vectors(id, out, std::nullopt);
  return out;
}

std::optional<PropMap> MultiFileView::get_edge_props(NodeId src, ETypeId etype, NodeId dst) const {
  if (delta_->is_edge_deleted(src, etype, dst)) return std::nullopt;
  const std::optional<uint64_t> index = snap_edge_index(snap_.get(), src, etype, dst);
  if (!index && !delta_->is_edge_added(src, etype, dst)) return std::nullopt;
  PropMap out;
  if (index) {
    if (auto props = snap_->get_edge_props(*index)) out = std::move(*props);
  }
  auto it = delta_->edge_props().find(EdgeTriple{src, etype, dst});
  if (it != delta_->edge_props().end()) overlay_prop_changes(out, it->second);
  return out;
}

std::optional<PropValue> MultiFileView::get_edge_prop(NodeId src, ETypeId etype, NodeId dst, PropKeyId key) const {
  // A property chain outlives the edge's deletion (deleting an edge writes no property versions),
  // so the chain answers only for an edge that exists. Any other triple is answered as without
  // MVCC (get_edge_prop in db.h): by the property recorded on it, if any.
  if (db_->mvcc_ && edge_exists(src, etype, dst)) {
    const uint64_t ts = read_ts();
    std::unique_ptr<PropVersion> chain;
    {
      std::lock_guard g(db_->mvcc_->version_store->mu);
      chain = db_->mvcc_->version_store->value.read_edge_prop(src, etype, dst, key);
    }
    if (const PropVersion* v = visible_version(chain.get(), ts)) return v->value;
  }
  return get_edge_prop_unversioned(src, etype, dst, key);
}

std::optional<PropValue> MultiFileView::get_edge_prop_unversioned(NodeId src, ETypeId etype, NodeId dst,
                                                                  PropKeyId key) const {
  if (delta_->is_edge_deleted(src, etype, dst)) return std::nullopt;
  if (const auto* change = delta_edge_prop_change(*delta_, src, etype, dst, key)) return *change;
  const std::optional<uint64_t> index = snap_edge_index(snap_.get(), src, etype, dst);
  if (!index) return std::nullopt;
  return snap_edge_prop(*snap_, *index, key);
}

NeighbourList MultiFileView::get_out_edges(NodeId id) const {
  if (slot_count() != 0) return list_by_numbers(id, true);
  NeighbourList out;
  if (auto p = phys(id)) {
    snap_for_each_out(*snap_, *p, [&](ETypeId etype, PhysId dst_phys) {
      auto dst = snap_->get_node_id(dst_phys);
      if (!dst || delta_->is_edge_deleted(id, etype, *dst)) return;
      out.emplace_back(etype, *dst);
    });
  }
  if (auto it = delta_->out_add().find(id); it != delta_->out_add().end()) {
    for (const EdgeEnd& e : it->second) out.emplace_back(e.etype, e.node);
  }
  return out;
}

NeighbourList MultiFileView::get_in_edges(NodeId id) const {
  if (slot_count() != 0) return list_by_numbers(id, false);
  NeighbourList out;
  if (auto p = phys(id)) {
    snap_for_each_in(*snap_, *p, [&](ETypeId etype, PhysId src_phys) {
      auto src = snap_->get_node_id(src_phys);
      if (!src || delta_->is_edge_deleted(*src, etype, id)) return;
      out.emplace_back(etype, *src);
    });
  }
  if (auto it = delta_->in_add().find(id); it != delta_->in_add().end()) {
    for (const EdgeEnd& e : it->second) out.emplace_back(e.etype, e.node);
  }
  return out;
}

std::vector<EdgeTriple> MultiFileView::live_edges_of(NodeId id) const {
  std::vector<EdgeTriple> edges;
  for (const auto& [t, d] : get_out_edges(id)) edges.push_back({id, t, d});
  for (const auto& [t, s] : get_in_edges(id)) {
    if (s != id) edges.push_back({s, t, id});
  }
  return edges;
}

bool MultiFileView::node_has_label(NodeId id, LabelId label) const {
  const auto labels = get_node_labels(id);
  return std::binary_search(labels.begin(), labels.end(), label);
}

std::optional<std::vector<float>> MultiFileView::get_node_vector(NodeId id, PropKeyId key) const {
  if (deleted(id)) return std::nullopt;
  return stored_vector(id, key);
}

bool MultiFileView::has_node_vector(NodeId id, PropKeyId key) const {
  if (deleted(id)) return false;
  return has_stored_vector(id, key);
}

}  // namespace tovik
