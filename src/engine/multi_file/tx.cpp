// Transactions of the multi-file engine: begin, commit, rollback, and the end of a transaction
// whose commit failed. The writes (write.cpp) only change the handle's pending maps; commit checks
// them for conflicts (MVCC), turns them into changes in log order, encodes those as one batch of
// WAL records appended to the active segment and synced, and only then applies the same changes
// to the delta through apply_change, as replay will: readers see committed state, and a reopen
// reads what the live database read.
#include <algorithm>
#include <memory>

#include "engine/common/apply.h"
#include "engine/multi_file/db.h"
#include "engine/multi_file/wal_segment.h"
#include "util/platform.h"

namespace tovik {

// ---- Begin and rollback ----

DbResult<MultiFileTx> MultiFileDb::begin(TxMode mode) {
  const bool read_only = mode == TxMode::ReadOnly;
  if (!read_only) TOVIK_TRY(check_can_write());
  if (mvcc_) {
    std::lock_guard g(mvcc_->tx_manager->mu);
    auto [txid, start_ts] = mvcc_->tx_manager->value.begin();
    return MultiFileTx(this, txid, start_ts, read_only);
  }
  if (read_only) return MultiFileTx(this, next_tx_id_.fetch_add(1), 0, true);
  std::lock_guard g(tx_slot_mu_);
  if (current_tx_) return db_err(DbError::transaction_in_progress());
  const TxId txid = next_tx_id_.fetch_add(1);
  current_tx_ = txid;
  return MultiFileTx(this, txid, 0, false);
}

Status MultiFileDb::rollback(MultiFileTx& tx) {
  if (tx.finished_ || tx.db_ != this) return db_err(DbError::no_transaction());
  if (mvcc_) {
    std::lock_guard g(mvcc_->tx_manager->mu);
    mvcc_->tx_manager->value.remove(tx.txid_);
  } else if (!tx.read_only_) {
    std::lock_guard g(tx_slot_mu_);
    current_tx_.reset();
  }
  release_pending_names(tx);
  tx.finished_ = true;
  return {};
}

void MultiFileDb::end_failed(MultiFileTx& tx) {
  // A commit that fails ends its transaction: the caller drops the handle, and an Active record
  // or a set marker left behind would hold back the collector or refuse every later begin.
  if (mvcc_) {
    std::lock_guard g(mvcc_->tx_manager->mu);
    auto& txs = mvcc_->tx_manager->value.transactions();
    auto it = txs.find(tx.txid_);
    if (it != txs.end() && it->second.status == TxStatus::Active) mvcc_->tx_manager->value.remove(tx.txid_);
  } else if (!tx.read_only_) {
    std::lock_guard g(tx_slot_mu_);
    if (current_tx_ == tx.txid_) current_tx_.reset();
  }
  release_pending_names(tx);
  tx.finished_ = true;
}

// ---- The current transaction ----

TxResult<TxId> MultiFileDb::begin_current(TxMode mode) {
  auto slot = current_.lock();
  if (!slot) return make_err(TxFailure(SlotRefusal::Poisoned));
  std::optional<MultiFileTx>& held = **slot;
  if (held) return make_err(TxFailure(SlotRefusal::AlreadyActive));
  TOVIK_ASSIGN_OR_RETURN(MultiFileTx tx, begin(mode));
  held.emplace(std::move(tx));
  return held->txid();
}

namespace {

// Takes the transaction out of the slot (the slot stays empty whatever follows) and hands it to
// `end` (commit or rollback).
template <class Slot, class End>
TxResult<void> end_current(Slot& current, End&& end) {
  size_t entries = 0;
  TxResult<void> ended;
  {
    auto slot = current.lock();
    if (!slot) return make_err(TxFailure(SlotRefusal::Poisoned));
    std::optional<MultiFileTx>& held = **slot;
    if (!held) return make_err(TxFailure(SlotRefusal::NoTransaction));
    MultiFileTx tx = std::move(*held);
    held.reset();
    entries = tx.pending_entries();
    ended = as_tx_result(end(tx));
  }
  // A large transaction's pending maps (and a commit's edge sets and index arrays, and with MVCC
  // its write set) were blocks the size of the transaction, now freed: glibc, its mapping
  // threshold raised by the larger blocks freed before, carved them from the heap and would keep
  // as much again of free heap resident beside the change set the commit built. Handed back once
  // the slot is free again; a small transaction skips it, as a small fold does: trimming walks the
  // whole heap.
  release_free_heap_after(entries);
  return ended;
}

}  // namespace

TxResult<void> MultiFileDb::commit_current() {
  return end_current(current_, [&](MultiFileTx& tx) { return commit(tx); });
}

TxResult<void> MultiFileDb::rollback_current() {
  return end_current(current_, [&](MultiFileTx& tx) { return rollback(tx); });
}

TxResult<bool> MultiFileDb::has_current() const {
  auto slot = current_.lock();
  if (!slot) return make_err(TxFailure(SlotRefusal::Poisoned));
  return (*slot)->has_value();
}

// ---- Commit ----

template <class Emit>
Status MultiFileDb::append_batch(TxId txid, Emit&& emit) {
  if (!wal_file_.valid()) return db_err(DbError::internal("WAL not initialized"));
  const uint64_t offset = wal_write_offset_.load(std::memory_order_acquire);
  BatchWriter writer(wal_file_.get(), offset, txid);
  writer.add_control(WalRecordType::Begin);
  emit(writer);
  writer.add_control(WalRecordType::Commit);
  Status s = writer.finish();
  if (s.ok()) s = full_sync(wal_file_.get());
  if (!s.ok()) {
    // The caller is told the commit failed, so the batch must not come back at the next open: a
    // write or sync that failed may still have left it whole in the file (a retry would then
    // apply the change twice). Cut the file back to where the batch began and make that durable;
    // if even that fails, nothing more can be done from here.
    if (set_file_length(wal_file_.get(), offset).ok()) (void)full_sync(wal_file_.get());
    // After a failed write or sync the kernel may have dropped the pages: nothing written through
    // this handle can be trusted to be durable any more, and a retried sync could report success
    // for data that is gone. Refuse every later write until the database is reopened.
    stop_writes(s.error());
    return s;
  }
  wal_write_offset_.store(writer.end(), std::memory_order_release);
  return {};
}

template <class Fn, class Ahead>
void MultiFileDb::for_each_change(MultiFileTx& tx, Fn&& fn, Ahead&& ahead, bool last_pass) {
  using T = WalRecordType;
  // Each change is made on the stack and borrows its text and values from the transaction.
  auto emit = [&](Change c) { fn(c); };
  auto define = [&](T type, const NameMap& names) {
    for (const auto& [id, name] : names) emit({.type = type, .name_id = id, .text = name});
  };
  define(T::DefineLabel, tx.new_labels_);
  define(T::DefineEtype, tx.new_etypes_);
  define(T::DefinePropkey, tx.new_propkeys_);
  size_t i = 0;
  for (auto& [id, nd] : tx.created_nodes_) {
    ahead(i++);
    emit({.type = T::CreateNode, .node = id, .text = nd.key ? tx.keys_.view(nd.key) : std::string_view()});
    if (nd.labels_added()) {
      for (LabelId l : *nd.labels_added()) emit({.type = T::AddNodeLabel, .node = id, .name_id = l});
    }
    // A property deleted again after it was set leaves nothing to log on a node the transaction
    // creates: the node starts without it.
    if (nd.props) {
      for (auto& [k, v] : *nd.props) {
        if (v) emit({.type = T::SetNodeProp, .node = id, .name_id = k, .value = &*v});
      }
    }
  }
  for (NodeId id : tx.ids_to_keep_) {
    emit({.type = T::CreateNode, .node = id});
    emit({.type = T::DeleteNode, .node = id});
  }
  for (NodeId id : tx.deleted_nodes_) emit({.type = T::DeleteNode, .node = id});
  for (NodeId id : tx.deleted_again_) emit({.type = T::DeleteNode, .node = id});
  // A bulk commit's added edges would otherwise stay allocated until the transaction ends, below
  // the change set's own new arrays, and leave that much heap behind once freed: given back one
  // source at a time, their blocks are what the change set's next arrays are carved from.
  for (auto& [src, ends] : tx.added_edges_) {
    for (const EdgeEnd& e : ends) emit({.type = T::AddEdge, .node = src, .etype = e.etype, .dst = e.node});
    if (last_pass) ends = EdgeEndSet{};
  }
  if (last_pass) tx.added_edges_ = AdjacencyMap{};
  for (const auto& [src, ends] : tx.deleted_edges_) {
    for (const EdgeEnd& e : ends) emit({.type = T::DeleteEdge, .node = src, .etype = e.etype, .dst = e.node});
  }
  for (auto& [id, changes] : tx.node_props_) {  // nodes the transaction did not create
    for (auto& [k, v] : changes) {
      if (v) emit({.type = T::SetNodeProp, .node = id, .name_id = k, .value = &*v});
      else emit({.type = T::DelNodeProp, .node = id, .name_id = k});
    }
  }
  for (const auto& [id, set] : tx.labels_added_) {
    for (LabelId l : set) emit({.type = T::AddNodeLabel, .node = id, .name_id = l});
  }
  for (const auto& [id, set] : tx.labels_removed_) {
    for (LabelId l : set) emit({.type = T::RemoveNodeLabel, .node = id, .name_id = l});
  }
  for (auto& [e, changes] : tx.edge_props_) {
    for (auto& [k, v] : changes) {
      if (v) {
        emit({.type = T::SetEdgeProp, .node = e.src, .etype = e.etype, .dst = e.dst, .name_id = k, .value = &*v});
      } else {
        emit({.type = T::DelEdgeProp, .node = e.src, .etype = e.etype, .dst = e.dst, .name_id = k});
      }
    }
  }
  for (auto& [slot, v] : tx.vectors_set_) {
    emit({.type = T::SetNodeVector, .node = slot.node, .name_id = slot.key, .vector = &v});
  }
  for (const NodePropKey& slot : tx.vectors_deleted_) {
    emit({.type = T::DelNodeVector, .node = slot.node, .name_id = slot.key});
  }
}

Status MultiFileDb::commit(MultiFileTx& tx) {
  if (tx.finished_ || tx.db_ != this) return db_err(DbError::no_transaction());
  if (tx.read_only_) {
    if (mvcc_) {
      std::lock_guard g(mvcc_->tx_manager->mu);
      mvcc_->tx_manager->value.remove(tx.txid_);
    }
    release_pending_names(tx);  // a read-only commit drops its definitions
    tx.finished_ = true;
    return {};
  }
  if (auto blocked = check_can_write(); !blocked.ok()) {
    end_failed(tx);
    return blocked;
  }
  tx.settle_deletions();

  // Vectors are checked against the stores as they are now (another transaction may have fixed a
  // key's dimension since the write), so the commit never drops a vector it reports as written.
  {
    std::shared_lock g(vectors_mu_);
    for (const auto& [slot, v] : tx.vectors_set_) {
      auto it = vector_stores_.find(slot.key);
      if (it != vector_stores_.end() && it->second.config().dimensions != v.size()) {
        end_failed(tx);
        return db_err(DbError::vector_dimension_mismatch(it->second.config().dimensions, v.size()));
      }
    }
  }

  // The names entered by get-or-create since the last commit come first, so their ids survive a
  // reopen; then the transaction's own changes, made one at a time (for_each_change) as they are
  // encoded and again as they are applied. Each borrows its text and values from the transaction
  // (or from `name_texts`), which outlives it.
  const TxId txid = tx.txid_;
  std::vector<std::pair<NameKind, uint32_t>> logged_names;
  std::vector<std::string> name_texts;
  std::vector<Change> name_changes;
  {
    std::lock_guard g(names_mu_);
    name_texts.reserve(unlogged_names_.size());  // the changes point into it: it never grows past this
    for (const auto& [kind, id] : unlogged_names_) {
      // A name this transaction defined and get-or-create then entered is logged once, with the
      // transaction's own.
      if (tx.pending_names(kind).count(id)) {
        logged_names.emplace_back(kind, id);
        continue;
      }
      if (auto name = dictionary(kind).name_of(id)) {
        name_texts.push_back(std::move(*name));
        name_changes.push_back({.type = define_record_type(kind), .name_id = id, .text = name_texts.back()});
        logged_names.emplace_back(kind, id);
      }
    }
  }
  // The batch, BEGIN to COMMIT, each record encoded straight into the writer's buffer.
  auto encode = [&](BatchWriter& writer) {
    auto add = [&](const Change& c) { with_change_payload(c, [&](const WalPayload& p) { writer.add(c.type, p); }); };
    for (const Change& c : name_changes) add(c);
    for_each_change(tx, add, [](size_t) {});
  };

  // Conflict test, log write and commit bookkeeping under one hold of the manager's mutex: the
  // bookkeeping (and with it every version) happens only once the batch is durable, so a failed
  // write leaves no committed record, no committed-write entry and no version behind.
  uint64_t commit_ts = 0;
  bool others_active = false;
  if (mvcc_) {
    std::optional<DbError> failed;
    {
      std::lock_guard g(mvcc_->tx_manager->mu);
      TxManager& txm = mvcc_->tx_manager->value;
      txm.record_writes(txid, std::move(tx.write_set_));
      if (auto c = txm.check_conflicts(txid); !c.ok()) {
        if (c.error().is(DbError::Kind::Conflict)) txm.remove(txid);
        failed = c.error();
      } else if (auto w = append_batch(txid, encode); !w.ok()) {
        txm.remove(txid);
        failed = w.error();
      } else {
        const TxCommitResult r = txm.commit(txid);
        commit_ts = r.commit_ts;
        others_active = r.others_active;
      }
    }
    if (failed) {
      release_pending_names(tx);
      tx.finished_ = true;
      return db_err(std::move(*failed));
    }
  } else if (auto w = append_batch(txid, encode); !w.ok()) {
    end_failed(tx);
    return w;
  }

  if (mvcc_) {
    // Versions: all of them while other transactions are active; otherwise only for items that
    // already have a chain, so that no chain keeps a newest version older than the delta. Without
    // other transactions a kind of item with no chain at all is skipped whole: a bulk load must
    // not pay a chain look-up per item for versions it never appends.
    const bool all = others_active;
    std::vector<EdgeTriple> implied;  // live edges of deleted nodes, deleted with them
    std::vector<std::pair<NodePropKey, std::optional<PropValue>>> node_bases;
    std::vector<std::pair<std::pair<EdgeTriple, PropKeyId>, std::optional<PropValue>>> edge_bases;
    std::vector<NodePropKey> need_node_base;
    std::vector<std::pair<EdgeTriple, PropKeyId>> need_edge_base;
    bool node_chains = all, edge_chains = all, node_prop_chains = all, edge_prop_chains = all;
    {
      std::lock_guard g(mvcc_->version_store->mu);
      VersionStore& vs = mvcc_->version_store->value;
      if (!all) {
        node_chains = !vs.node_versions().empty();
        edge_chains = !vs.edge_versions().empty();
        node_prop_chains = vs.node_prop_versions().chain_count() != 0;
        edge_prop_chains = vs.edge_prop_versions().chain_count() != 0;
      } else {
        for (const auto& [id, changes] : tx.node_props_) {  // a created node has no earlier value
          for (const auto& [k, v] : changes) {
            if (!vs.has_node_prop_chain(id, k)) need_node_base.push_back(NodePropKey{id, k});
          }
        }
        for (const auto& [e, changes] : tx.edge_props_) {
          for (const auto& [k, v] : changes) {
            if (!vs.has_edge_prop_chain(e.src, e.etype, e.dst, k)) need_edge_base.push_back({e, k});
          }
        }
      }
    }
    if (edge_chains || !need_node_base.empty() || !need_edge_base.empty()) {
      MultiFileView view = read();
      if (edge_chains) {
        for (NodeId id : tx.deleted_nodes_) {
          auto edges = view.live_edges_of(id);
          implied.insert(implied.end(), edges.begin(), edges.end());
        }
      }
      for (const NodePropKey& k : need_node_base) node_bases.emplace_back(k, view.get_node_prop_unversioned(k.node, k.key));
      for (const auto& [e, k] : need_edge_base) {
        edge_bases.push_back({{e, k}, view.get_edge_prop_unversioned(e.src, e.etype, e.dst, k)});
      }
    }
    std::lock_guard g(mvcc_->version_store->mu);
    VersionStore& vs = mvcc_->version_store->value;
    if (node_chains) {
      for (const auto& [id, nd] : tx.created_nodes_) {
        if (all || vs.node_chain(id)) vs.append_node_version(id, nd, txid, commit_ts);
      }
      for (NodeId id : tx.deleted_nodes_) {
        if (all || vs.node_chain(id)) vs.append_node_deletion(id, txid, commit_ts);
      }
    }
    if (edge_chains) {
      // In log order: a node's deletion takes its edges before the transaction's own additions
      // (which may put one back) and deletions.
      for (const EdgeTriple& e : implied) {
        if (all || vs.edge_chain(e.src, e.etype, e.dst)) vs.append_edge_version(e.src, e.etype, e.dst, false, txid, commit_ts);
      }
      for (const auto& [src, ends] : tx.added_edges_) {
        for (const EdgeEnd& e : ends) {
          if (all || vs.edge_chain(src, e.etype, e.node)) vs.append_edge_version(src, e.etype, e.node, true, txid, commit_ts);
        }
      }
      for (const auto& [src, ends] : tx.deleted_edges_) {
        for (const EdgeEnd& e : ends) {
          if (all || vs.edge_chain(src, e.etype, e.node)) vs.append_edge_version(src, e.etype, e.node, false, txid, commit_ts);
        }
      }
    }
    for (auto& [k, v] : node_bases) {
      if (v && !vs.has_node_prop_chain(k.node, k.key)) vs.append_node_prop(k.node, k.key, std::move(v), 0, 0);
    }
    for (auto& [ek, v] : edge_bases) {
      const auto& [e, k] = ek;
      if (v && !vs.has_edge_prop_chain(e.src, e.etype, e.dst, k)) vs.append_edge_prop(e.src, e.etype, e.dst, k, std::move(v), 0, 0);
    }
    if (node_prop_chains) {
      auto node_prop_versions = [&](NodeId id, const PropChanges& changes) {
        for (const auto& [k, v] : changes) {
          if (all || vs.has_node_prop_chain(id, k)) vs.append_node_prop(id, k, v, txid, commit_ts);
        }
      };
      for (const auto& [id, nd] : tx.created_nodes_) {
        if (nd.props) node_prop_versions(id, *nd.props);
      }
      for (const auto& [id, changes] : tx.node_props_) node_prop_versions(id, changes);
    }
    if (edge_prop_chains) {
      for (const auto& [e, changes] : tx.edge_props_) {
        for (const auto& [k, v] : changes) {
          if (all || vs.has_edge_prop_chain(e.src, e.etype, e.dst, k)) vs.append_edge_prop(e.src, e.etype, e.dst, k, v, txid, commit_ts);
        }
      }
    }
  }

  // The delta: the changes in log order, as replay will apply them; readers see the transaction as
  // a whole. The vector changes go to the stores below instead.
  PendingVectorList to_stores;
  {
    std::unique_lock g(delta_mu_);
    delta_.reserve_created_nodes(tx.created_nodes_.size());  // a batch does not rehash as it lands
    const ApplyTarget target{.delta = delta_, .snapshot = snapshot_.get(), .vectors = &to_stores};
    for (Change& c : name_changes) apply_change(c, target);
    // A bulk commit's keys land in a key index far larger than the cache: the slot of a key some
    // nodes ahead is asked for now, so its miss overlaps the work in between.
    constexpr size_t kAhead = 8;
    const auto created = tx.created_nodes_.begin();
    const size_t created_count = tx.created_nodes_.size();
    for_each_change(tx,
                    [&](Change& c) { apply_change(c, target); },
                    [&](size_t i) {
                      if (i + kAhead >= created_count) return;
                      const NodeDelta& next = created[static_cast<std::ptrdiff_t>(i + kAhead)].second;
                      if (next.key) delta_.prefetch_created_key(tx.keys_.view(next.key));
                    },
                    /*last_pass=*/true);
  }

  // Dictionaries: the names leave the pending set as they enter their dictionary, under one hold
  // of `names_mu_`, so a definition or get-or-create running meanwhile finds them in one or the
  // other.
  {
    std::lock_guard g(names_mu_);
    for (NameKind kind : {NameKind::Label, NameKind::EdgeType, NameKind::PropKey}) {
      NameDictionary& dict = dictionary(kind);
      PendingNames& pending = pending_names(kind);
      for (const auto& [id, name] : tx.pending_names(kind)) {
        dict.insert(id, name);
        if (auto it = pending.find(name); it != pending.end() && it->second.id == id) pending.erase(it);
      }
    }
    for (const auto& n : logged_names) unlogged_names_.erase(n);
  }

  // Vector stores.
  {
    std::unique_lock g(vectors_mu_);
    deleted_vectors_.insert(tx.vectors_deleted_.begin(), tx.vectors_deleted_.end());
    apply_pending_vectors(vector_stores_, std::move(to_stores));
    note_vectors_locked();
  }

  if (!mvcc_) {
    std::lock_guard g(tx_slot_mu_);
    if (current_tx_ == txid) current_tx_.reset();
  }
  tx.finished_ = true;
  return {};
}

}  // namespace tovik
