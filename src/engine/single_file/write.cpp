// The writes of the single-file engine, as members of its transaction handle (the engine keeps the
// machinery they share: the transaction check, the ring, the delta, the caches). Every one takes
// the same road: check the transaction (the handle's own, under the same lock), log its change's
// WAL record, then apply the change to the delta (apply_change, the routine replay applies the
// record with), so no change reaches a reader without its record in the ring before it. This is
// the only write path: the Python bodies call these operations.
#include <algorithm>
#include <new>

#include "engine/common/apply.h"
#include "engine/single_file/db.h"
#include "util/vector_growth.h"

namespace tovik {

ApplyTarget SingleFileDb::live_target() {
  // The snapshot is replaced only under the delta lock held exclusively, which the caller holds.
  return ApplyTarget{.delta = delta_,
                     .snapshot = snapshot_.get(),
                     .stores = &vector_stores_,
                     .stores_mu = &vectors_mu_,
                     .snapshot_values = &snapshot_values_,
                     .item_removals = &removals_};
}

Status SingleFileDb::append_change(TxId txid, const Change& c) {
  return with_change_payload(c, [&](const WalPayload& p) { return append_wal_record(c.type, txid, p); });
}

DbResult<uint64_t> SingleFileDb::append_change_locked(TxId txid, const Change& c) {
  return with_change_payload(c, [&](const WalPayload& p) { return wal_->append(c.type, txid, p, *pager_); });
}

// Inline: every write ends here (only this file calls it), and a node creation is short enough
// for the call to show.
inline void SingleFileDb::apply_live(Change& c) {
  std::unique_lock delta_lock(delta_mu_);
  apply_change(c, live_target());
  ++tx_changes_;
}

Status SingleFileDb::write_change(TxId handle, Change& c) {
  TOVIK_ASSIGN_OR_RETURN(TxId txid, require_write_tx(handle));
  TOVIK_TRY(append_change(txid, c));
  apply_live(c);
  return {};
}

DbResult<NodeId> SingleFileTxHandle::create_node(std::optional<std::string_view> key) {
  SingleFileDb& db = *db_;
  TOVIK_ASSIGN_OR_RETURN(TxId txid, db.require_write_tx(txid_));
  // Taken before the append: an id whose append fails is skipped, never reused. The counter starts
  // above every id of the snapshot, so a new id is never a snapshot node. An empty key is logged
  // exactly like no key, so it is no key from the start.
  TOVIK_ASSIGN_OR_RETURN(const NodeId id, take_node_id(db.next_node_id_));
  Change c{.type = WalRecordType::CreateNode, .node = id, .text = key.value_or(std::string_view())};
  // The record type is known here: its payload is appended without the dispatch of append_change.
  TOVIK_TRY(db.append_wal_record(c.type, txid, CreateNodeFields(c.node, c.text)));
  db.apply_live(c);
  return c.node;
}

CreationResult SingleFileTxHandle::create_node(std::optional<std::string_view> key,
                                               std::span<std::pair<PropKeyId, PropValue>> props) {
  SingleFileDb& db = *db_;
  auto refuse = [](DbError e, bool at_property) { return make_err(CreationFailure{std::move(e), at_property}); };
  DbResult<TxId> txid = db.require_write_tx(txid_);
  if (!txid) return refuse(std::move(txid).error(), false);
  DbResult<NodeId> id = take_node_id(db.next_node_id_);
  if (!id) return refuse(std::move(id).error(), false);
  // The properties the single writes would take, in order: the first vector value of another
  // length than its key's ends them (the node holds none yet, so the key's length is that of its
  // other items until the node's own earlier value under the key, the last, holds it).
  size_t taken = props.size();
  std::optional<DbError> refused;
  for (size_t i = 0; i < props.size() && !refused; ++i) {
    const PropValue& value = props[i].second;
    if (value.kind() != PropValue::Kind::Vector) continue;
    const PropKeyId k = props[i].first;
    std::optional<uint64_t> expected;
    size_t own = i;
    while (own > 0 && props[own - 1].first != k) --own;
    if (own > 0 && props[own - 1].second.kind() == PropValue::Kind::Vector) {
      expected = props[own - 1].second.as_vector().size();
    } else {
      std::shared_lock delta_lock(db.delta_mu_);
      std::shared_lock vectors_lock(db.vectors_mu_);
      expected = db.key_length_locked(k);
    }
    if (expected && *expected != value.as_vector().size()) {
      taken = i;
      refused = DbError::vector_dimension_mismatch(*expected, value.as_vector().size());
    }
  }
  Change c{.type = WalRecordType::CreateNode, .node = *id, .text = key.value_or(std::string_view())};
  // The records go in as the single writes would log them; the first that does not fit ends the
  // run, and what was logged before it is applied below.
  size_t logged = 0;
  {
    std::lock_guard pager_lock(db.pager_mu_);
    std::lock_guard wal_lock(db.wal_mu_);
    auto r = db.wal_->append(c.type, *txid, CreateNodeFields(c.node, c.text), *db.pager_);
    if (!r.ok()) return refuse(std::move(r).error(), false);
    for (; logged < taken; ++logged) {
      auto p = db.wal_->append(WalRecordType::SetNodeProp, *txid,
                               SetNodePropFields(c.node, props[logged].first, props[logged].second), *db.pager_);
      if (!p.ok()) {
        refused = DbError(std::move(p).error());
        break;
      }
    }
  }
  c.props = props.first(logged);
  db.apply_live(c);
  if (logged > 0) db.cache_invalidate_node(c.node);
  if (refused) return refuse(std::move(*refused), true);
  return c.node;
}

void SingleFileTxHandle::reserve_created_nodes(size_t count) {
  std::unique_lock delta_lock(db_->delta_mu_);
  db_->delta_.reserve_created_nodes(count);
}

void SingleFileTxHandle::prefetch_created_keys(std::span<const NewNode> nodes) {
  // Shared: a checkpoint may replace the delta meanwhile, and a hint must not race it.
  std::shared_lock delta_lock(db_->delta_mu_);
  for (const NewNode& node : nodes) {
    if (!node.key.empty()) db_->delta_.prefetch_created_key(node.key);
  }
}

Status SingleFileTxHandle::delete_node(NodeId id) {
  SingleFileDb& db = *db_;
  TOVIK_ASSIGN_OR_RETURN(TxId txid, db.require_write_tx(txid_));
  // A deleted node keeps no vector: the vectors it has (stored, or set in this transaction) go
  // with it, each through its own DelNodeVector record so that recovery replays the same. The
  // delta's deleted-node set alone would hide only snapshot nodes, and the stores would keep
  // answering (and a search finding) vectors of nodes that no longer exist.
  std::vector<PropKeyId> vector_keys;
  {
    std::shared_lock vectors_lock(db.vectors_mu_);
    vector_keys = vector_keys_of(db.vector_stores_, id);
  }
  {
    // Every key with a pending vector has its entry in pending_dims_: a look-up per key, not a
    // pass over the transaction's pending vectors (which made deleting many nodes quadratic).
    std::shared_lock delta_lock(db.delta_mu_);
    const PendingVectorMap& pending = db.delta_.pending_vectors();
    if (!pending.empty()) {
      for (const auto& [key, dims] : db.pending_dims_) {
        if (dims.count == 0) continue;
        if (auto it = pending.find(NodePropKey{id, key}); it != pending.end() && it->second) vector_keys.push_back(key);
      }
    }
  }
  std::sort(vector_keys.begin(), vector_keys.end());
  vector_keys.erase(std::unique(vector_keys.begin(), vector_keys.end()), vector_keys.end());
  Change del{.type = WalRecordType::DeleteNode, .node = id};
  auto vector_change = [id](PropKeyId key) {
    return Change{.type = WalRecordType::DelNodeVector, .node = id, .name_id = key};
  };
  {
    // Every record goes into the ring before the delta changes: when one does not fit, the ones
    // before it are taken back and the delete fails whole, as any other write does.
    std::lock_guard pager_lock(db.pager_mu_);
    std::lock_guard wal_lock(db.wal_mu_);
    const uint64_t start = db.wal_->head();
    auto r = db.append_change_locked(txid, del);
    for (PropKeyId key : vector_keys) {
      if (!r.ok()) break;
      const Change v = vector_change(key);
      r = db.append_change_locked(txid, v);
    }
    if (!r.ok()) {
      db.rewind_wal_locked(start);
      return db_err(std::move(r).error());
    }
  }
  {
    std::unique_lock delta_lock(db.delta_mu_);
    const ApplyTarget target = db.live_target();
    apply_change(del, target);
    db.tx_changes_ += 1 + vector_keys.size();
    for (PropKeyId key : vector_keys) {
      db.note_pending_change(id, key, -1);
      Change v = vector_change(key);
      apply_change(v, target);
    }
  }
  db.cache_invalidate_node(id);
  return {};
}

Status SingleFileTxHandle::add_edge(NodeId src, ETypeId etype, NodeId dst) {
  Change c{.type = WalRecordType::AddEdge, .node = src, .etype = etype, .dst = dst};
  TOVIK_TRY(db_->write_change(txid_, c));
  db_->cache_invalidate_edge(src, etype, dst);
  return {};
}

Status SingleFileTxHandle::delete_edge(NodeId src, ETypeId etype, NodeId dst) {
  Change c{.type = WalRecordType::DeleteEdge, .node = src, .etype = etype, .dst = dst};
  TOVIK_TRY(db_->write_change(txid_, c));
  db_->cache_invalidate_edge(src, etype, dst);
  return {};
}

Status SingleFileTxHandle::set_node_prop(NodeId id, PropKeyId key, PropValue value) {
  SingleFileDb& db = *db_;
  Change c{.type = WalRecordType::SetNodeProp, .node = id, .name_id = key, .value = &value};
  if (value.kind() == PropValue::Kind::Vector) {
    // A run of values under one key is checked once: while no item may have gone from any key, the
    // key still holds the length its items had, and a value of that length passes.
    const uint64_t length = value.as_vector().size();
    bool held = false;
    TOVIK_ASSIGN_OR_RETURN(TxId txid, db.require_write_tx(txid_, key, length, held));
    if (!held) {
      const uint64_t at = db.removals_.load(std::memory_order_acquire);
      TOVIK_TRY(db.check_vector_value(id, key, length, held));
      if (held) db.note_held_length(txid, key, length, at);
    }
    TOVIK_TRY(db.append_change(txid, c));
    db.apply_live(c);
  } else {
    TOVIK_TRY(db.write_change(txid_, c));
  }
  db.cache_invalidate_node(id);
  return {};
}

Status SingleFileTxHandle::delete_node_prop(NodeId id, PropKeyId key) {
  Change c{.type = WalRecordType::DelNodeProp, .node = id, .name_id = key};
  TOVIK_TRY(db_->write_change(txid_, c));
  db_->cache_invalidate_node(id);
  return {};
}

Status SingleFileTxHandle::set_edge_prop(NodeId src, ETypeId etype, NodeId dst, PropKeyId key, PropValue value) {
  Change c{.type = WalRecordType::SetEdgeProp, .node = src, .etype = etype, .dst = dst, .name_id = key, .value = &value};
  TOVIK_TRY(db_->write_change(txid_, c));
  db_->cache_invalidate_edge(src, etype, dst);
  return {};
}

Status SingleFileTxHandle::delete_edge_prop(NodeId src, ETypeId etype, NodeId dst, PropKeyId key) {
  Change c{.type = WalRecordType::DelEdgeProp, .node = src, .etype = etype, .dst = dst, .name_id = key};
  TOVIK_TRY(db_->write_change(txid_, c));
  db_->cache_invalidate_edge(src, etype, dst);
  return {};
}

DbResult<uint32_t> SingleFileTxHandle::define(NameKind kind, std::string_view name) {
  SingleFileDb& db = *db_;
  TOVIK_ASSIGN_OR_RETURN(TxId txid, db.require_write_tx(txid_));
  NameDictionary& dict = db.dictionary(kind);
  if (auto known = dict.id_of(name)) return *known;
  Change c{.type = define_record_type(kind), .name_id = dict.take_id(), .text = name};
  // The dictionary keeps the name whatever becomes of the transaction; should it not commit, the
  // name joins those the next commit logs, from the transaction's list. A definition that runs
  // out of memory leaves none of it: the list's room is made before the name goes anywhere, and
  // the dictionary takes it last (the delta's copy goes with the transaction's rollback).
  try {
    {
      std::lock_guard tx_lock(db.tx_mu_);
      if (db.tx_) reserve_more(db.tx_->defined, 1);
    }
    Status logged = db.append_change(txid, c);
    if (!logged.ok()) {
      dict.give_back(c.name_id);  // no gap: the next name takes this id
      return db_err(std::move(logged).error());
    }
    db.apply_live(c);
    dict.insert(c.name_id, std::string(name));
  } catch (const std::bad_alloc&) {
    dict.give_back(c.name_id);
    throw;
  }
  std::lock_guard tx_lock(db.tx_mu_);
  if (db.tx_) db.tx_->defined.emplace_back(kind, c.name_id);
  return c.name_id;
}

DbResult<LabelId> SingleFileTxHandle::define_label(std::string_view name) { return define(NameKind::Label, name); }
DbResult<ETypeId> SingleFileTxHandle::define_etype(std::string_view name) { return define(NameKind::EdgeType, name); }
DbResult<PropKeyId> SingleFileTxHandle::define_propkey(std::string_view name) { return define(NameKind::PropKey, name); }

Status SingleFileTxHandle::add_node_label(NodeId id, LabelId label) {
  Change c{.type = WalRecordType::AddNodeLabel, .node = id, .name_id = label};
  TOVIK_TRY(db_->write_change(txid_, c));
  db_->cache_invalidate_node(id);
  return {};
}

Status SingleFileTxHandle::remove_node_label(NodeId id, LabelId label) {
  Change c{.type = WalRecordType::RemoveNodeLabel, .node = id, .name_id = label};
  TOVIK_TRY(db_->write_change(txid_, c));
  db_->cache_invalidate_node(id);
  return {};
}

// ---- Vectors ----

Status SingleFileTxHandle::set_node_vector(NodeId id, PropKeyId key, std::vector<float> vector) {
  SingleFileDb& db = *db_;
  TOVIK_ASSIGN_OR_RETURN(TxId txid, db.require_write_tx(txid_));
  // The store's checks, made now rather than at commit: a vector that would be refused there is
  // refused here, with the transaction still open, instead of being reported written and dropped.
  // Its length is held to the one the key's vectors and vector values share, the node's own
  // included (engine/common/vectors.h). Under the same locks, the set tells whether it takes a
  // value (vector_takes_hidden_value) where it can without reading one, nearly always: what it
  // reads changes only by this transaction's calls, and no fold comes between them.
  const uint64_t len = vector.size();
  const std::optional<std::vector<float>>* own = nullptr;  // the slot's pending change, found once
  bool takes_nothing = false;
  uint64_t changes_seen = 0;
  {
    std::shared_lock delta_lock(db.delta_mu_);
    std::shared_lock vectors_lock(db.vectors_mu_);
    TOVIK_TRY(check_vector_write(db.key_length_locked(key), vector));
    own = db.delta_.pending_vector(id, key);
    takes_nothing = vector_set_takes_no_value(db.delta_, db.vector_stores_, id, key, vector, own);
    changes_seen = db.tx_changes_;
  }
  Change c{.type = WalRecordType::SetNodeVector, .node = id, .name_id = key, .vector = &vector,
           .settled = takes_nothing};
  TOVIK_TRY(db.append_change(txid, c));
  std::unique_lock delta_lock(db.delta_mu_);
  // Another thread's write to the transaction since the look may have moved the slot's entry and
  // changed what the rule reads: looked at again, whole, under this lock.
  if (db.tx_changes_ != changes_seen) {
    own = db.delta_.pending_vector(id, key);
    takes_nothing = false;
    c.settled = false;
  }
  db.note_pending_change(id, key, static_cast<int64_t>(len), own);
  ApplyTarget target = db.live_target();
  if (takes_nothing) {
    apply_change(c, target);
  } else {
    // The rule looks at the stores: their lock is taken here, in its place after the delta's.
    std::shared_lock vectors_lock(db.vectors_mu_);
    target.stores_mu = nullptr;
    apply_change(c, target);
  }
  ++db.tx_changes_;
  return {};
}

Status SingleFileTxHandle::delete_node_vector(NodeId id, PropKeyId key) {
  SingleFileDb& db = *db_;
  TOVIK_ASSIGN_OR_RETURN(TxId txid, db.require_write_tx(txid_));
  Change c{.type = WalRecordType::DelNodeVector, .node = id, .name_id = key};
  // What the key reads now, this transaction's own writes included, decides whether the property
  // goes too (vector_deletion_takes_prop).
  if (!vector_deletion_takes_prop(db.get_node_prop(id, key))) {
    TOVIK_TRY(db.append_change(txid, c));
    std::unique_lock delta_lock(db.delta_mu_);
    db.note_pending_change(id, key, -1);
    apply_change(c, db.live_target());
    ++db.tx_changes_;
    return {};
  }
  Change prop{.type = WalRecordType::DelNodeProp, .node = id, .name_id = key};
  {
    // Both records or neither, as a node's deletion logs its own.
    std::lock_guard pager_lock(db.pager_mu_);
    std::lock_guard wal_lock(db.wal_mu_);
    const uint64_t start = db.wal_->head();
    auto r = db.append_change_locked(txid, c);
    if (r.ok()) r = db.append_change_locked(txid, prop);
    if (!r.ok()) {
      db.rewind_wal_locked(start);
      return db_err(std::move(r).error());
    }
  }
  {
    std::unique_lock delta_lock(db.delta_mu_);
    db.note_pending_change(id, key, -1);
    const ApplyTarget target = db.live_target();
    apply_change(c, target);
    apply_change(prop, target);
    db.tx_changes_ += 2;
  }
  db.cache_invalidate_node(id);
  return {};
}

void SingleFileDb::note_pending_change(NodeId id, PropKeyId key, int64_t new_len) {
  note_pending_change(id, key, new_len, delta_.pending_vector(id, key));
}

void SingleFileDb::note_pending_change(NodeId id, PropKeyId key, int64_t new_len,
                                       const std::optional<std::vector<float>>* own) {
  const bool had = own != nullptr;
  const bool had_vector = had && *own;
  // A deletion counts against the stored vectors only where the store holds one for the slot.
  bool stored = false;
  if ((had && !had_vector) || new_len < 0) {
    std::shared_lock vectors_lock(vectors_mu_);
    stored = store_has_vector(vector_stores_, id, key);
  }
  if (had && (had_vector || stored)) {
    auto it = pending_dims_.find(key);
    if (it != pending_dims_.end()) {
      if (had_vector) --it->second.count;
      else --it->second.deleted_stored;
      if (it->second.count == 0 && it->second.deleted_stored == 0) pending_dims_.erase(it);
    }
  }
  if (new_len >= 0) {
    PendingDims& d = pending_dims_[key];
    if (d.count == 0) d.dims = static_cast<uint64_t>(new_len);
    d.count += 1;
  } else if (stored) {
    pending_dims_[key].deleted_stored += 1;
  }
}

void SingleFileDb::rebuild_pending_dims() {
  pending_dims_.clear();
  if (delta_.pending_vectors().empty()) return;
  std::shared_lock vectors_lock(vectors_mu_);
  for (const auto& [slot, vector] : delta_.pending_vectors()) {
    if (!vector) {
      if (store_has_vector(vector_stores_, slot.node, slot.key)) pending_dims_[slot.key].deleted_stored += 1;
      continue;
    }
    PendingDims& d = pending_dims_[slot.key];
    if (d.count == 0) d.dims = vector->size();
    d.count += 1;
  }
}

std::optional<uint64_t> SingleFileDb::key_length_locked(PropKeyId key) const {
  uint64_t stored = 0;
  uint64_t dims = 0;
  if (auto store = vector_stores_.find(key); store != vector_stores_.end()) {
    stored = store->second.live_count();
    dims = store->second.config().dimensions;
  }
  if (!pending_dims_.empty()) {
    if (auto p = pending_dims_.find(key); p != pending_dims_.end()) {
      if (p->second.count > 0) return p->second.dims;
      stored -= std::min(stored, p->second.deleted_stored);
    }
  }
  if (stored > 0) return dims;
  const VectorValueCount values = key_vector_values(snapshot_values_, delta_.vector_values(), key);
  if (values.count > 0) return values.dims;
  return std::nullopt;
}

Status SingleFileDb::check_vector_value(NodeId id, PropKeyId key, uint64_t length, bool& held) const {
  std::shared_lock delta_lock(delta_mu_);
  std::shared_lock vectors_lock(vectors_mu_);
  const std::optional<uint64_t> expected = key_length_locked(key);
  held = expected == length;
  // A value on an id no node holds is no item of the key: a fold drops it.
  if (!expected || *expected == length || !merged_node_exists(delta_, snapshot_.get(), id)) return {};
  return db_err(DbError::vector_dimension_mismatch(*expected, length));
}

PendingVectorList SingleFileDb::take_pending_vectors() {
  std::unique_lock delta_lock(delta_mu_);
  PendingVectorList out = delta_.take_pending_vectors();
  pending_dims_.clear();
  return out;
}

void SingleFileDb::apply_pending(PendingVectorList pending) {
  if (pending.empty()) return;
  std::unique_lock vectors_lock(vectors_mu_);
  note_vector_deletions_locked(pending);
  apply_pending_vectors(vector_stores_, std::move(pending));
  note_vectors_locked();
}

}  // namespace tovik
