// Transaction writes of the multi-file engine. Writes only change the handle's pending maps (and,
// with MVCC, record write-set keys); commit (tx.cpp) makes them durable and visible. A node's
// deletion, and the rules of what it drops, are in pending.cpp, beside the commit's walk.
#include <algorithm>
#include <type_traits>

#include "engine/common/read.h"
#include "engine/multi_file/db.h"

namespace tovik {
namespace {

bool adj_erase(AdjacencyMap& m, NodeId at, EdgeEnd e) {
  auto it = m.find(at);
  if (it == m.end() || !it->second.erase(e)) return false;
  if (it->second.empty()) m.erase(it);
  return true;
}

}  // namespace

Status MultiFileTx::check_writable() const {
  if (finished_) return db_err(DbError::no_transaction());
  if (read_only_) return db_err(DbError::read_only());
  return {};
}

void MultiFileTx::record(const WriteKey& key) {
  // Only MVCC keeps a write set. It stays with the handle until commit: nothing reads an open
  // transaction's write set, and handing it over there once spares every write the manager's lock.
  if (db_->mvcc_) write_set_.insert(key);
}

void MultiFileTx::reserve_created_nodes(size_t count) {
  created_nodes_.reserve(created_nodes_.size() + count);
  // Each created node records its key: a batch's write set is that large at least.
  if (db_->mvcc_) write_set_.reserve_more(count);
}

DbResult<NodeId> MultiFileTx::create_node(std::optional<std::string_view> key) {
  TOVIK_TRY(check_writable());
  TOVIK_ASSIGN_OR_RETURN(const NodeId id, take_node_id(db_->next_node_id_));
  // As in the delta: entering a run of ids, ask for the next run's index slots.
  if (id % SeededRunHash::kRun == 0) created_nodes_.prefetch(id + SeededRunHash::kRun);
  // Writes of this transaction that named the id before it was handed out (writes do not check
  // that their node exists) must not change the node created under it: commit applies label and
  // property changes after the creations.
  if (!labels_added_.empty()) labels_added_.erase(id);
  if (!labels_removed_.empty()) labels_removed_.erase(id);
  if (!node_props_.empty()) node_props_.erase(id);
  NodeDelta nd;
  // An empty key is stored exactly like no key (the log cannot tell them apart).
  if (key && !key->empty()) nd.key = keys_.append(*key);
  created_nodes_.insert_or_assign(id, std::move(nd));
  record(WriteKey::for_node(id));
  return id;
}

CreationResult MultiFileTx::create_node(std::optional<std::string_view> key,
                                        std::span<std::pair<PropKeyId, PropValue>> props) {
  DbResult<NodeId> id = create_node(key);
  if (!id) return make_err(CreationFailure{std::move(id).error()});
  for (auto& [k, v] : props) {
    // Other values are what set_node_prop makes of them on a node created here (which records no
    // calls), without its checks again.
    if (v.kind() != PropValue::Kind::Vector) {
      put_prop(*id, k, std::move(v));
    } else if (Status set = set_node_prop(*id, k, std::move(v)); !set) {
      return make_err(CreationFailure{std::move(set).error(), true});
    }
  }
  return *id;
}

Status MultiFileTx::add_edge(NodeId src, ETypeId etype, NodeId dst) {
  TOVIK_TRY(check_writable());
  const EdgeEnd end{etype, dst};
  if (deleted_here(src) || deleted_here(dst)) {
    // The deletion of an end took the edge away, whatever the database holds: this addition puts
    // it back. A pending deletion of it would be replayed after the addition, so it goes.
    adj_erase(deleted_edges_, src, end);
    added_edges_.try_emplace(src).first->second.insert(end);
    ++written_.added_edges;
    added_after_deletion_.insert(EdgeTriple{src, etype, dst});
    after_deletion_ends_.insert(src);
    after_deletion_ends_.insert(dst);
  } else {
    if (adj_erase(deleted_edges_, src, end)) return {};
    added_edges_.try_emplace(src).first->second.insert(end);
    ++written_.added_edges;
  }
  record(WriteKey::for_edge(src, etype, dst));
  return {};
}

Status MultiFileTx::delete_edge(NodeId src, ETypeId etype, NodeId dst) {
  TOVIK_TRY(check_writable());
  const EdgeEnd end{etype, dst};
  const EdgeTriple triple{src, etype, dst};
  const bool live = edge_live_here(triple);
  // A pending addition must not survive its own deletion.
  if (adj_erase(added_edges_, src, end) && !added_after_deletion_.empty()) added_after_deletion_.erase(triple);
  if (live) edge_props_die(triple);
  if (!db_->edge_exists(src, etype, dst)) return {};
  // The edge is committed: a pending re-addition of it changed nothing, so dropping that addition
  // alone would keep the edge. The deletion is recorded either way (after the deletion of an end,
  // which took the edge already, it changes nothing).
  deleted_edges_.try_emplace(src).first->second.insert(end);
  ++written_.deleted_edges;
  record(WriteKey::for_edge(src, etype, dst));
  return {};
}

PropChanges& MultiFileTx::pending_props(NodeId id) {
  if (auto c = created_nodes_.find(id); c != created_nodes_.end()) {
    if (!c->second.props) c->second.props.emplace();
    return *c->second.props;
  }
  return node_props_.try_emplace(id).first->second;
}

bool MultiFileTx::lives_after(NodeId id) const {
  if (created_nodes_.count(id)) return true;
  if (deleted_here(id)) return false;
  return db_->node_exists(id);
}

template <class Value>
void MultiFileTx::put_prop(NodeId id, PropKeyId key, Value&& value, PendingVectorKey* known, bool held) {
  bool vector_after = false;
  size_t length = 0;
  if constexpr (std::is_same_v<std::remove_cvref_t<Value>, PropValue>) {
    vector_after = value.kind() == PropValue::Kind::Vector;
    if (vector_after) length = value.as_vector().size();
  }
  if (vector_after) {
    // Every key of a vector value has its entry, which the commit's length check starts from.
    PendingVectorKey& pending = known ? *known : vector_key(key);
    vector_values_ = true;
    if (held) note_item_length(pending, length);
    else pending.one_length = false;
    ++pending.value_count;
  }
  pending_props(id).insert_or_assign(key, std::forward<Value>(value));
  ++written_.node_props;
  record(WriteKey::for_node_prop(id, key));
}

void MultiFileTx::note_item_length(PendingVectorKey& pending, size_t length) {
  if (pending.set_count + pending.value_count > 0 && pending.dimensions != length) pending.one_length = false;
  pending.dimensions = length;
}

std::optional<uint64_t> MultiFileTx::own_items_length(PropKeyId key) const {
  for (const auto& [slot, v] : vectors_set_) {
    if (slot.key == key) return v.values.size();
  }
  auto vector_length = [&](const PropChanges& changes) -> std::optional<uint64_t> {
    const auto it = changes.find(key);
    if (it == changes.end() || !it->second || it->second->kind() != PropValue::Kind::Vector) return std::nullopt;
    return it->second->as_vector().size();
  };
  for (const auto& [id, nd] : created_nodes_) {
    if (!nd.props) continue;
    if (auto length = vector_length(*nd.props)) return length;
  }
  for (const auto& [id, changes] : node_props_) {
    if (auto length = vector_length(changes); length && lives_after(id)) return length;
  }
  return std::nullopt;
}

Status MultiFileTx::set_node_prop(NodeId id, PropKeyId key, PropValue value) {
  TOVIK_TRY(check_writable());
  // A vector value on an id no node holds (or will) is no item of its key and held to nothing: only
  // a refusal asks whether the node lives.
  PendingVectorKey* own = nullptr;
  bool held = true;
  if (value.kind() == PropValue::Kind::Vector && !holds_length(key, value.as_vector().size(), own)) {
    if (Status checked = check_vector_length(key, value.as_vector().size(), &own); !checked) {
      if (lives_after(id)) return checked;
      held = false;
    }
  }
  note_call(NodePropKey{id, key}, SlotCall::Kind::SetProp, &value, {});
  put_prop(id, key, std::move(value), own, held);
  return {};
}

Status MultiFileTx::delete_node_prop(NodeId id, PropKeyId key) {
  TOVIK_TRY(check_writable());
  note_call(NodePropKey{id, key}, SlotCall::Kind::DeleteProp, nullptr, {});
  put_prop(id, key, std::nullopt);
  return {};
}

Status MultiFileTx::check_vector_length(PropKeyId key, uint64_t length, PendingVectorKey** found) {
  PendingVectorKey* own = nullptr;
  if (!vector_keys_.empty()) {
    if ((own = find_vector_key(key))) {
      if (found) *found = own;
      // The counts take values on nodes that do not live too: where the length differs, the
      // items themselves tell.
      if (own->set_count + own->value_count > 0 && own->dimensions != length) {
        if (const std::optional<uint64_t> items = own_items_length(key); items && *items != length) {
          return db_err(DbError::vector_dimension_mismatch(*items, length));
        }
      }
    }
  }
  // Every change of the committed state bumps its version while it holds the locks the length is
  // read under: read before the length, an unchanged version vouches for it.
  std::optional<uint64_t> committed;
  const uint64_t version = db_->committed_version();
  if (own && own->length_at == version + 1) {
    if (own->committed_length != 0) committed = own->committed_length;
  } else {
    committed = db_->committed_key_length(key);
    if (own && (!committed || *committed != 0)) {
      own->length_at = version + 1;
      own->committed_length = committed.value_or(0);
    }
  }
  if (!committed || *committed == length || takes_all_committed(key)) return {};
  return db_err(DbError::vector_dimension_mismatch(*committed, length));
}

bool MultiFileTx::takes_all_committed(PropKeyId key) {
  // Found, not made: a write refused here leaves no entry behind (an entry sends the key's later
  // writes down the paths of keys this transaction wrote). An accepted write makes it.
  PendingVectorKey* pending = find_vector_key(key);
  const MultiFileView view = db_->read();
  std::shared_lock g(db_->vectors_mu_);
  // Read under both locks, which every change of the committed state holds while it bumps it.
  const uint64_t version = db_->committed_version();
  if (pending && pending->all_taken_at == version + 1) return true;
  if (committed_items_taken(view, db_->vector_stores_, key) < db_->committed_key_items(view, key)) return false;
  if (pending) pending->all_taken_at = version + 1;
  return true;
}

uint64_t MultiFileTx::committed_items_taken(const MultiFileView& view, const VectorStoreMap& stores,
                                            PropKeyId key) const {
  uint64_t taken = 0;
  if (auto it = stores.find(key); it != stores.end() && it->second.live_count() > 0) {
    const VectorStore& store = it->second;
    for (const auto& [slot, v] : vectors_set_) taken += slot.key == key && store.has(slot.node);
    for (const NodePropKey& slot : vectors_deleted_) taken += slot.key == key && store.has(slot.node);
    // A node's deletion takes the vectors it holds at commit, listed or not.
    for (NodeId id : deleted_nodes_) {
      const NodePropKey slot{id, key};
      if (!vectors_set_.count(slot) && !vectors_deleted_.count(slot) && store.has(id)) ++taken;
    }
  }
  const DeltaState& delta = view.delta();
  const SnapshotData* snap = view.snapshot();
  auto holds_value = [&](NodeId id) {
    return merged_node_exists(delta, snap, id) && merged_vector_value_length(delta, snap, id, key).has_value();
  };
  for (NodeId id : deleted_nodes_) taken += holds_value(id);
  for (const auto& [id, changes] : node_props_) {
    if (changes.contains(key) && !deleted_nodes_.count(id)) taken += holds_value(id);
  }
  return taken;
}

Status MultiFileTx::check_lengths_at_commit(const MultiFileView& view, const VectorStoreMap& stores) {
  if (vector_keys_.empty()) return {};
  // The length of this transaction's vectors and vector values of live nodes, per key: one.
  FlatMap<PropKeyId, uint64_t> own;
  std::optional<DbError> mixed;
  auto add = [&](PropKeyId key, uint64_t length) {
    auto [it, first] = own.try_emplace(key, length);
    if (!first && it->second != length && !mixed) mixed = DbError::vector_dimension_mismatch(it->second, length);
  };
  for (const auto& [slot, v] : vectors_set_) add(slot.key, v.values.size());
  for (const auto& [id, nd] : created_nodes_) {
    if (!nd.props) continue;
    for (const auto& [key, value] : *nd.props) {
      if (value && value->kind() == PropValue::Kind::Vector) add(key, value->as_vector().size());
    }
  }
  for (const auto& [id, changes] : node_props_) {
    bool checked = false, lives = false;
    for (const auto& [key, value] : changes) {
      if (!value || value->kind() != PropValue::Kind::Vector) continue;
      if (!checked) {
        lives = !deleted_here(id) && merged_node_exists(view.delta(), view.snapshot(), id);
        checked = true;
      }
      if (lives) add(key, value->as_vector().size());
    }
  }
  if (mixed) return db_err(std::move(*mixed));
  for (const auto& [key, length] : own) {
    std::optional<uint64_t> committed;
    if (auto it = stores.find(key); it != stores.end() && it->second.live_count() > 0) {
      committed = it->second.config().dimensions;
    } else if (const VectorValueCount values = key_vector_values(db_->snapshot_values_, view.delta().vector_values(), key);
               values.count > 0) {
      committed = values.dims;
    }
    if (!committed || *committed == length) continue;
    if (committed_items_taken(view, stores, key) < db_->committed_key_items(view, key)) {
      return db_err(DbError::vector_dimension_mismatch(*committed, length));
    }
  }
  return {};
}

void MultiFileTx::note_call_slow(const NodePropKey& slot, SlotCall::Kind kind, const PropValue* value,
                                 std::span<const float> vector) {
  using K = SlotCall::Kind;
  const bool vector_call = kind == K::SetVector || kind == K::DeleteVector;
  auto it = slot_calls_.find(slot);
  if (it == slot_calls_.end()) {
    if (created_nodes_.count(slot.node) || deleted_here(slot.node)) return;
    const auto own = vectors_set_.find(slot);
    SlotCalls calls;
    if (own != vectors_set_.end()) {
      // A lone vector set came first, which the record did not need until now.
      append_call(calls, K::SetVector, nullptr, own->second.values);
    } else {
      const PropChange* pending = pending_prop(slot.node, slot.key);
      if (!vector_call || (kind == K::SetVector && !pending)) return;
      if (pending) calls.start = *pending;
    }
    it = slot_calls_.try_emplace(slot, std::move(calls)).first;
  }
  append_call(it->second, kind, value, vector);
}

void MultiFileTx::append_call(SlotCalls& calls, SlotCall::Kind kind, const PropValue* value,
                              std::span<const float> vector) {
  SlotCall call;
  call.kind = kind;
  if (value) call.value = *value;
  if (kind == SlotCall::Kind::SetVector) {
    call.floats = call_floats_.size();
    call.length = vector.size();
    call_floats_.insert(call_floats_.end(), vector.begin(), vector.end());
  }
  const size_t at = call_log_.size();
  call_log_.push_back(std::move(call));
  if (calls.last != kNoCall) call_log_[calls.last].next = at;
  else calls.first = at;
  calls.last = at;
  ++calls.count;
}

void MultiFileTx::forget_calls(NodeId id) {
  if (slot_calls_.empty()) return;
  for (const auto& [key, pending] : vector_keys_) slot_calls_.erase(NodePropKey{id, key});
}

void MultiFileTx::settle_calls(const NodePropKey& slot, SlotCalls& calls, const MultiFileView& view,
                               const VectorStoreMap& stores) {
  using K = SlotCall::Kind;
  const DeltaState& delta = view.delta();
  const SnapshotData* snap = view.snapshot();
  // The calls as a single file runs them, one by one on the state they meet: the node's vector
  // (in its stored form) and the key's property value, from the state this commit applies to.
  const bool lives = merged_node_exists(delta, snap, slot.node);
  bool written = calls.start.has_value();
  std::optional<PropValue> value =
      written ? std::optional<PropValue>(*calls.start) : merged_node_prop(delta, snap, slot.node, slot.key);
  const auto store = stores.find(slot.key);
  const bool normalizes = store_normalizes(stores, slot.key);
  std::optional<std::vector<float>> vector;
  if (store != stores.end()) {
    if (auto v = store->second.get(slot.node)) vector.emplace(v->begin(), v->end());
  }
  auto is_vector = [](const std::optional<PropValue>& v) { return v && v->kind() == PropValue::Kind::Vector; };
  for (size_t at = calls.first; at != kNoCall; at = call_log_[at].next) {
    SlotCall& call = call_log_[at];
    const std::span<const float> given(call_floats_.data() + call.floats, call.length);
    switch (call.kind) {
      case K::SetProp:
        value = std::move(call.value);
        written = true;
        break;
      case K::DeleteProp:
        value.reset();
        written = true;
        break;
      case K::SetVector:
        // vector_takes_hidden_value: a value the vector hides, and that would read as given under
        // the new one, takes the new vector's stored form.
        if (lives && is_vector(value) && vector && vector_would_reveal(value->as_vector(), given, normalizes) &&
            vector_hides(value->as_vector(), *vector, normalizes)) {
          value = PropValue::vector(stored_vector_form(given, normalizes));
          written = true;
        }
        vector = stored_vector_form(given, normalizes);
        break;
      case K::DeleteVector:
        // vector_deletion_takes_prop: the property goes when the key reads a vector.
        if ((lives && vector) || is_vector(value)) {
          value.reset();
          written = true;
        }
        vector.reset();
        break;
    }
  }
  // The last vector set of more than one call settles a value it could take (Change::settled): the
  // commit must not judge it again on the committed vector, which the earlier calls replaced.
  if (!written && lives && is_vector(value) && calls.count > 1 && call_log_[calls.last].kind == K::SetVector) {
    written = true;
  }
  // The vector's change is the last vector call's, which the maps hold already; the property's is
  // what the calls leave, or none.
  if (written) {
    pending_props(slot.node).insert_or_assign(slot.key, std::move(value));
    ++written_.node_props;
    record(WriteKey::for_node_prop(slot.node, slot.key));
  } else if (auto it = node_props_.find(slot.node); it != node_props_.end()) {
    it->second.erase(slot.key);
    if (it->second.empty()) node_props_.erase(it);
  }
}

PropChanges& MultiFileTx::pending_edge_props(const EdgeTriple& e) {
  auto [it, fresh] = edge_props_.try_emplace(e);
  if (fresh && edge_props_by_end_indexed_) index_edge_props(e);
  return it->second;
}

void MultiFileTx::index_edge_props(const EdgeTriple& e) {
  edge_props_by_end_.try_emplace(e.src).first->second.push_back(e);
  if (e.dst != e.src) edge_props_by_end_.try_emplace(e.dst).first->second.push_back(e);
}

Status MultiFileTx::set_edge_prop(NodeId src, ETypeId etype, NodeId dst, PropKeyId key, PropValue value) {
  TOVIK_TRY(check_writable());
  pending_edge_props(EdgeTriple{src, etype, dst}).insert_or_assign(key, std::move(value));
  ++written_.edge_props;
  record(WriteKey::for_edge_prop(src, etype, dst, key));
  return {};
}

Status MultiFileTx::delete_edge_prop(NodeId src, ETypeId etype, NodeId dst, PropKeyId key) {
  TOVIK_TRY(check_writable());
  pending_edge_props(EdgeTriple{src, etype, dst}).insert_or_assign(key, std::nullopt);
  ++written_.edge_props;
  record(WriteKey::for_edge_prop(src, etype, dst, key));
  return {};
}

Status MultiFileTx::add_node_label(NodeId id, LabelId label) {
  TOVIK_TRY(check_writable());
  if (auto c = created_nodes_.find(id); c != created_nodes_.end()) {
    BoxedOptional<LabelSet>& added = c->second.labels.added_for_write();
    if (!added) added.emplace();
    added->insert(label);
  } else {
    if (auto r = labels_removed_.find(id); r != labels_removed_.end()) {
      r->second.erase(label);
      if (r->second.empty()) labels_removed_.erase(r);
    }
    labels_added_[id].insert(label);
  }
  ++written_.labels;
  record(WriteKey::for_node(id));
  return {};
}

Status MultiFileTx::remove_node_label(NodeId id, LabelId label) {
  TOVIK_TRY(check_writable());
  if (auto c = created_nodes_.find(id); c != created_nodes_.end()) {
    if (c->second.labels_added()) c->second.labels.added_for_write()->erase(label);
  } else {
    if (auto a = labels_added_.find(id); a != labels_added_.end()) {
      a->second.erase(label);
      if (a->second.empty()) labels_added_.erase(a);
    }
    labels_removed_[id].insert(label);
  }
  ++written_.labels;
  record(WriteKey::for_node(id));
  return {};
}

Status MultiFileTx::set_node_vector(NodeId id, PropKeyId key, std::vector<float> vector) {
  TOVIK_TRY(check_writable());
  // One length per key (engine/common/vectors.h): this transaction's vectors and values of the key,
  // the node's own included, and the committed ones it leaves; the commit checks it again.
  const NodePropKey slot{id, key};
  TOVIK_TRY(check_vector_length(key, vector.size()));
  if (auto bad = check_vector_values(vector)) return db_err(DbError::internal(bad->message()));
  const size_t dimensions = vector.size();
  auto note_key = [&](bool replaces) {
    PendingVectorKey& pending = vector_key(key);
    note_item_length(pending, dimensions);
    pending.set_count += !replaces;
  };
  // A lone vector set on a slot a transaction without property writes, creations, deletions or
  // records has not touched needs no record (note_call) and settles nothing (settle_hidden_value
  // finds nothing without a pending value, vector or deletion): it goes straight in, found and
  // placed by one look-up. Most sets end here.
  auto own = vectors_set_.end();
  if (slot_calls_.empty() && node_props_.empty() && created_nodes_.empty() && vectors_deleted_.empty()) {
    auto [it, placed] = vectors_set_.try_emplace(slot, std::move(vector));  // moved from only when placed
    if (placed) {
      note_key(false);
      return {};
    }
    own = it;
  } else {
    own = vectors_set_.find(slot);
  }
  // Found once: nothing below inserts into or erases from the map before the write.
  const bool replaces = own != vectors_set_.end();
  if (!slot_calls_.empty() || replaces || !node_props_.empty()) note_call(slot, SlotCall::Kind::SetVector, nullptr, vector);
  if (replaces || !node_props_.empty() || !created_nodes_.empty() || !vectors_deleted_.empty()) {
    TOVIK_TRY(settle_hidden_value(slot, vector, replaces ? &own->second.values : nullptr));
  }
  if (!vectors_deleted_.empty()) vectors_deleted_.erase(slot);
  if (replaces) own->second = std::move(vector);
  else vectors_set_.try_emplace(slot, std::move(vector));
  note_key(replaces);
  return {};
}

const PropChange* MultiFileTx::pending_prop(NodeId id, PropKeyId key) const {
  const PropChanges* changes = nullptr;
  if (auto c = created_nodes_.find(id); c != created_nodes_.end()) {
    if (c->second.props) changes = &*c->second.props;
  } else if (!node_props_.empty()) {
    if (auto it = node_props_.find(id); it != node_props_.end()) changes = &it->second;
  }
  if (!changes) return nullptr;
  auto change = changes->find(key);
  return change == changes->end() ? nullptr : &change->second;
}

bool MultiFileTx::settles_vector_here(const NodePropKey& slot) const {
  return pending_prop(slot.node, slot.key) || created_nodes_.count(slot.node) || deleted_here(slot.node);
}

Status MultiFileTx::settle_hidden_value(const NodePropKey& slot, std::span<const float> vector,
                                        const std::vector<float>* own) {
  const PropChange* pending = pending_prop(slot.node, slot.key);
  // A slot this transaction has not touched is the commit's to judge: it finds the committed value
  // under the committed vector, as this call would.
  const bool vector_deleted = !vectors_deleted_.empty() && vectors_deleted_.count(slot);
  if (!pending && !own && !vector_deleted) return {};
  // Nothing is hidden after the transaction deleted the vector (what it hid went with it), on a
  // node that is gone, under a value of another kind, or on a node created here without both a
  // vector and a value.
  const bool created = created_nodes_.count(slot.node) != 0;
  if (vector_deleted || deleted_here(slot.node) || (created && (!own || !pending))) return {};
  if (pending && (!*pending || (*pending)->kind() != PropValue::Kind::Vector)) return {};
  bool normalizes = false;
  {
    std::shared_lock g(db_->vectors_mu_);
    normalizes = store_normalizes(db_->vector_stores_, slot.key);
  }
  std::optional<PropValue> committed;
  if (!created) {
    // A committed node: its value (this transaction's, else the committed one) is hidden only on
    // a node a fold would collect.
    const MultiFileView view = db_->read();
    if (!merged_node_exists(view.delta(), view.snapshot(), slot.node)) return {};
    if (!pending) {
      committed = view.get_node_prop_unversioned(slot.node, slot.key);
      if (!committed || committed->kind() != PropValue::Kind::Vector) return {};
    }
  }
  const std::vector<float>& value = pending ? (*pending)->as_vector() : committed->as_vector();
  if (!vector_would_reveal(value, vector, normalizes)) return {};
  // The vector that hides it now: this transaction's, else the committed one.
  bool hidden = false;
  if (own) {
    hidden = pending_vector_hides(value, *own, normalizes);
  } else {
    std::shared_lock g(db_->vectors_mu_);
    if (auto store = db_->vector_stores_.find(slot.key); store != db_->vector_stores_.end()) {
      if (auto current = store->second.get(slot.node)) hidden = vector_hides(value, *current, normalizes);
    }
  }
  if (!hidden) return {};
  put_prop(slot.node, slot.key, PropValue::vector(stored_vector_form(vector, normalizes)));
  return {};
}

bool MultiFileTx::key_reads_vector(NodeId id, PropKeyId key) const {
  const NodePropKey slot{id, key};
  if (deleted_here(id)) {
    // The deletion took the node's vectors and properties. What the key reads now is what this
    // transaction wrote to it since, as it was written (no vector hides a value of a node that is
    // gone), so a vector value there goes with the vector, as a single file's read decides.
    const auto it = node_props_.find(id);
    if (it == node_props_.end()) return false;
    const auto change = it->second.find(key);
    return change != it->second.end() && change->second && change->second->kind() == PropValue::Kind::Vector;
  }
  if (vectors_set_.count(slot)) return true;
  const auto created = created_nodes_.find(id);
  const bool created_here = created != created_nodes_.end();
  // No committed vector counts for a node created here, nor after this transaction deleted the
  // vector: that deletion took the property too when the key read a vector, leaving a pending
  // deletion of it; when it did not, the key still reads what it read then, which was no vector.
  const bool vector_gone = created_here || (!vectors_deleted_.empty() && vectors_deleted_.count(slot));
  const PropChanges* changes = nullptr;
  if (created_here) {
    if (created->second.props) changes = &*created->second.props;
  } else if (auto it = node_props_.find(id); it != node_props_.end()) {
    changes = &it->second;
  }
  if (changes) {
    if (auto change = changes->find(key); change != changes->end()) {
      if (change->second && change->second->kind() == PropValue::Kind::Vector) return true;
      // A stored vector is what the key reads only for a node that exists, as in the reads.
      if (vector_gone || !db_->node_exists(id)) return false;
      std::shared_lock g(db_->vectors_mu_);
      return store_has_vector(db_->vector_stores_, id, key);
    }
  }
  if (vector_gone) return false;
  return vector_deletion_takes_prop(db_->get_node_prop(id, key));
}

Status MultiFileTx::delete_node_vector(NodeId id, PropKeyId key) {
  TOVIK_TRY(check_writable());
  note_call(NodePropKey{id, key}, SlotCall::Kind::DeleteVector, nullptr, {});
  // Asked before the vector's own changes below, which it reads.
  const bool takes_prop = key_reads_vector(id, key);
  PendingVectorKey& pending = vector_key(key);
  pending.set_count -= vectors_set_.erase(NodePropKey{id, key});
  vectors_deleted_.insert(NodePropKey{id, key});
  // Logged as a DelNodeProp record of its own, as a single file logs it (vector_deletion_takes_prop).
  if (takes_prop) put_prop(id, key, std::nullopt);
  return {};
}

DbResult<uint32_t> MultiFileTx::define(NameKind kind, std::string_view name) {
  if (finished_) return db_err(DbError::no_transaction());
  return db_->define_name(kind, name, pending_names(kind));
}

DbResult<LabelId> MultiFileTx::define_label(std::string_view name) { return define(NameKind::Label, name); }
DbResult<ETypeId> MultiFileTx::define_etype(std::string_view name) { return define(NameKind::EdgeType, name); }
DbResult<PropKeyId> MultiFileTx::define_propkey(std::string_view name) { return define(NameKind::PropKey, name); }

}  // namespace tovik
