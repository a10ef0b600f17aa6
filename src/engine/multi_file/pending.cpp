// The rules of a node's deletion in a directory transaction (see pending.h): what the deletion
// drops at the call, and what the commit settles before it walks the pending changes.
#include "engine/multi_file/pending.h"

#include <algorithm>

namespace tovik {
namespace {

// Whether the committed state may hold a property of some edge: the change set has edge property
// changes, or the snapshot edge property records.
bool may_hold_edge_props(const SnapshotData* snap, const DeltaState& delta) {
  if (!delta.edge_props().empty()) return true;
  if (!snap || !(snap->flags() & FLAG_PROPERTIES)) return false;
  const auto keys = snap->section_bytes(SECTION_EDGE_PROP_KEYS);
  return keys && !keys->empty();
}

}  // namespace

PendingChanges::PendingChanges(MultiFileTx& tx) : tx_(tx), ids_to_keep_(tx.settle_deletions()) {}

Status MultiFileTx::delete_node(NodeId id) {
  TOVIK_TRY(check_writable());
  const bool created_here = created_nodes_.count(id) != 0;
  // A node created and deleted here and deleted again is deleted twice, as a committed one would be.
  const bool again = !deleted_created_.empty() && deleted_created_.count(id);
  if (!created_here && !again && !db_->node_exists(id) && !named_by_an_edge(id)) return {};
  // The vector values written to the node go with it, and so do the records of its calls: what
  // follows is this transaction's.
  if (!vector_keys_.empty()) {
    const PropChanges* changes = nullptr;
    if (auto c = created_nodes_.find(id); c != created_nodes_.end()) {
      if (c->second.props) changes = &*c->second.props;
    } else if (auto it = node_props_.find(id); it != node_props_.end()) {
      changes = &it->second;
    }
    if (changes) {
      for (const auto& [key, value] : *changes) {
        if (!value || value->kind() != PropValue::Kind::Vector) continue;
        if (PendingVectorKey* k = find_vector_key(key); k && k->value_count > 0) --k->value_count;
      }
    }
  }
  forget_calls(id);
  // The node's live edges die with it, and so do the properties written to them here; those
  // written to a triple that is no edge now stay for the edge should it be added again.
  if (!edge_props_.empty()) {
    if (!edge_props_by_end_indexed_) {
      for (const auto& [e, changes] : edge_props_) index_edge_props(e);
      edge_props_by_end_indexed_ = true;
    }
    if (auto it = edge_props_by_end_.find(id); it != edge_props_by_end_.end()) {
      for (const EdgeTriple& e : it->second) {
        if (edge_props_.count(e) && edge_live_here(e)) edge_props_.erase(e);
      }
    }
  }
  created_nodes_.erase(id);  // its pending properties go with its record
  // The deletion undoes what the transaction wrote to the node before it; what it writes to the
  // node afterwards stays pending and is applied after the deletion (rules 1 and 2, pending.h).
  forget_writes_to(id);
  if (created_here) {
    for (auto& [key, pending] : vector_keys_) {
      if (vectors_set_.erase(NodePropKey{id, key})) --pending.set_count;
      vectors_deleted_.erase(NodePropKey{id, key});
    }
    deleted_created_.insert(id);
    return {};
  }
  // A second deletion is logged as a second DeleteNode. Like the first, it takes what was written
  // to the node since; and a node the change set created (which the first one made vanish from it)
  // is then listed as deleted, which hides what is written to it later: the state the same calls
  // reach on a single file.
  if (!deleted_nodes_.insert(id).second) deleted_again_.insert(id);
  {
    std::shared_lock g(db_->vectors_mu_);
    for (PropKeyId key : vector_keys_of(db_->vector_stores_, id)) {
      vectors_deleted_.insert(NodePropKey{id, key});
      vector_key(key);
    }
  }
  // A vector set earlier in this transaction must not outlive the node either.
  for (auto& [key, pending] : vector_keys_) {
    if (vectors_set_.erase(NodePropKey{id, key})) {
      --pending.set_count;
      vectors_deleted_.insert(NodePropKey{id, key});
    }
  }
  record(WriteKey::for_node(id));
  return {};
}

bool MultiFileTx::deleted_here(NodeId id) const {
  return (!deleted_nodes_.empty() && deleted_nodes_.count(id)) || (!deleted_created_.empty() && deleted_created_.count(id));
}

bool MultiFileTx::edge_live_here(const EdgeTriple& e) const {
  const EdgeEnd end{e.etype, e.dst};
  if (auto it = added_edges_.find(e.src); it != added_edges_.end() && it->second.count(end)) return true;
  if (deleted_here(e.src) || deleted_here(e.dst)) return false;
  if (auto it = deleted_edges_.find(e.src); it != deleted_edges_.end() && it->second.count(end)) return false;
  return db_->edge_exists(e.src, e.etype, e.dst);
}

bool MultiFileTx::named_by_an_edge(NodeId id) const {
  // Only the deletion of an id that no node holds asks: a walk over the pending additions is rare.
  if (added_edges_.count(id)) return true;
  for (const auto& [src, ends] : added_edges_) {
    for (const EdgeEnd& e : ends) {
      if (e.node == id) return true;
    }
  }
  MultiFileView view = db_->read();
  return !view.get_out_edges(id).empty() || !view.get_in_edges(id).empty();
}

void MultiFileTx::edge_props_die(const EdgeTriple& e) {
  if (!edge_props_.empty()) edge_props_.erase(e);
  props_dropped_.insert(e);
}

void MultiFileTx::forget_writes_to(NodeId id) {
  if (!node_props_.empty()) node_props_.erase(id);
  if (!labels_added_.empty()) labels_added_.erase(id);
  if (!labels_removed_.empty()) labels_removed_.erase(id);
  if (!added_edges_.empty()) {
    if (auto it = added_edges_.find(id); it != added_edges_.end()) {
      // Taken with the node, and what is recorded on them with them.
      for (const EdgeEnd& e : it->second) props_dropped_.insert(EdgeTriple{id, e.etype, e.node});
      added_edges_.erase(it);
    }
  }
  if (!deleted_edges_.empty()) deleted_edges_.erase(id);
  // The additions into the node made before now are found at commit (settle_deletions),
  // in one pass over all of them rather than one per deletion.
  if (!after_deletion_ends_.empty() && after_deletion_ends_.erase(id)) {
    std::erase_if(added_after_deletion_, [id](const EdgeTriple& e) { return e.src == id || e.dst == id; });
  }
}

std::vector<NodeId> MultiFileTx::settle_deletions() {
  if (!deleted_nodes_.empty() || !deleted_created_.empty()) {
    for (auto it = added_edges_.begin(); it != added_edges_.end();) {
      const NodeId src = it->first;
      it->second.erase_if([&](const EdgeEnd& e) {
        const EdgeTriple triple{src, e.etype, e.node};
        const bool dropped =
            deleted_here(e.node) && (added_after_deletion_.empty() || !added_after_deletion_.count(triple));
        // The end's deletion took the edge, and what is recorded on the triple with it.
        if (dropped) props_dropped_.insert(triple);
        return dropped;
      });
      it = it->second.empty() ? added_edges_.erase(it) : std::next(it);
    }
  }
  drop_committed_props();
  if (deleted_created_.empty()) return {};
  // A node created and deleted here leaves no record of its own, unless a change the commit logs
  // still names its id (a write made after the deletion, an edge property kept beside it): a reopen
  // would then hand the id out again (the log is what tells it which ids were taken), and the new
  // node would meet those changes as its own.
  NodeIdSet named;
  auto note = [&](NodeId id) {
    if (deleted_created_.count(id)) named.insert(id);
  };
  for (const auto& [src, ends] : added_edges_) {
    note(src);
    for (const EdgeEnd& e : ends) note(e.node);
  }
  for (const auto& [e, changes] : edge_props_) {
    note(e.src);
    note(e.dst);
  }
  for (const auto& [e, key] : taken_props_) {
    note(e.src);
    note(e.dst);
  }
  for (NodeId id : deleted_created_) {
    if (node_props_.count(id) || labels_added_.count(id) || labels_removed_.count(id)) named.insert(id);
    for (const auto& [key, pending] : vector_keys_) {
      if (vectors_set_.count(NodePropKey{id, key}) || vectors_deleted_.count(NodePropKey{id, key})) named.insert(id);
    }
  }
  return std::vector<NodeId>(named.begin(), named.end());
}

void MultiFileTx::drop_committed_props() {
  taken_props_.clear();  // listed anew by each commit that settles the transaction
  if (props_dropped_.empty() && deleted_nodes_.empty()) return;
  MultiFileView view = db_->read();
  const DeltaState& delta = view.delta();
  const SnapshotData* snap = view.snapshot();
  for (const EdgeTriple& e : props_dropped_) {
    // The properties recorded on the triple, whatever became of the edge: the snapshot's, with the
    // change set's changes over them. Each is deleted unless this transaction wrote it since.
    PropMap recorded;
    if (auto index = snap_edge_index(snap, e.src, e.etype, e.dst)) {
      if (auto props = snap->get_edge_props(*index)) recorded = std::move(*props);
    }
    if (auto it = delta.edge_props().find(e); it != delta.edge_props().end()) overlay_prop_changes(recorded, it->second);
    if (recorded.empty()) continue;
    PropChanges& pending = pending_edge_props(e);
    for (const auto& [key, value] : recorded) pending.try_emplace(key, std::nullopt);
    written_.edge_props += recorded.size();
  }
  // The committed edges a node's deletion takes lose their properties too. Replay takes them with
  // the DeleteNode record anyway, but the log says it in records of its own, with or without MVCC
  // (whose version chains of those properties end here): both modes log the same calls alike, and
  // a reader that applies each record as it stands reads no old value on an edge added again.
  // A node may have very many edges, so they are listed flat rather than entered in edge_props_,
  // and a committed state without edge properties has none to list.
  if (deleted_nodes_.empty() || !may_hold_edge_props(snap, delta)) return;
  auto take = [&](const EdgeTriple& e) {
    const PropChanges* changes = nullptr;
    if (auto it = delta.edge_props().find(e); it != delta.edge_props().end()) changes = &it->second;
    // Written here after the deletion: that write stands.
    const PropChanges* written = nullptr;
    if (!edge_props_.empty()) {
      if (auto it = edge_props_.find(e); it != edge_props_.end()) written = &it->second;
    }
    auto drop = [&](PropKeyId key) {
      if (!written || !written->contains(key)) taken_props_.emplace_back(e, key);
    };
    if (changes) {
      for (const auto& [key, change] : *changes) {
        if (change.has_value()) drop(key);
      }
    }
    if (auto index = snap_edge_index(snap, e.src, e.etype, e.dst)) {
      if (auto props = snap->get_edge_props(*index)) {
        for (const auto& [key, value] : *props) {
          if (!changes || !changes->contains(key)) drop(key);
        }
      }
    }
  };
  for (NodeId id : deleted_nodes_) {
    for (const auto& [t, d] : view.get_out_edges(id)) take(EdgeTriple{id, t, d});
    for (const auto& [t, s] : view.get_in_edges(id)) {
      // An edge between two deleted nodes (a self-loop too) is taken once, from its source.
      if (s != id && !deleted_nodes_.count(s)) take(EdgeTriple{s, t, id});
    }
  }
}

}  // namespace tovik
