// Transactions of the multi-file engine: begin, commit, rollback, and the end of a transaction
// whose commit failed. The writes (write.cpp, pending.cpp) only change the handle's pending maps;
// commit checks them for conflicts (MVCC) and then runs its stages, each over the one walk of the
// pending changes in log order (pending.h): the batch of WAL records appended to the active segment
// and synced, the versions, and only then the same changes applied to the delta through
// apply_change, as replay will: readers see committed state, and a reopen reads what the live
// database read.
#include <algorithm>
#include <memory>

#include "engine/common/apply.h"
#include "engine/multi_file/db.h"
#include "engine/multi_file/pending.h"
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

Status MultiFileDb::commit(MultiFileTx& tx) {
  if (tx.finished_ || tx.db_ != this) return db_err(DbError::no_transaction());
  if (tx.read_only_) return commit_read_only(tx);
  TOVIK_TRY(check_commit(tx));
  PendingChanges pending(tx);
  const auto logged_names = lead_unlogged_names(tx, pending);
  TOVIK_ASSIGN_OR_RETURN(const Committed at, log_batch(tx, pending));
  if (mvcc_) append_versions(tx.txid_, pending, at);
  PendingVectorList to_stores = apply_to_delta(tx, pending);
  enter_names(tx, logged_names);
  apply_to_stores(tx, std::move(to_stores));
  if (!mvcc_) {
    std::lock_guard g(tx_slot_mu_);
    if (current_tx_ == tx.txid_) current_tx_.reset();
  }
  tx.finished_ = true;
  return {};
}

Status MultiFileDb::commit_read_only(MultiFileTx& tx) {
  if (mvcc_) {
    std::lock_guard g(mvcc_->tx_manager->mu);
    mvcc_->tx_manager->value.remove(tx.txid_);
  }
  release_pending_names(tx);  // a read-only commit drops its definitions
  tx.finished_ = true;
  return {};
}

Status MultiFileDb::check_commit(MultiFileTx& tx) {
  if (auto blocked = check_can_write(); !blocked.ok()) {
    end_failed(tx);
    return blocked;
  }
  // Vectors are checked against the stores as they are now (another transaction may have fixed a
  // key's dimension since the write), so the commit never drops a vector it reports as written.
  std::shared_lock g(vectors_mu_);
  for (const auto& [slot, v] : tx.vectors_set_) {
    auto it = vector_stores_.find(slot.key);
    if (it != vector_stores_.end() && it->second.config().dimensions != v.size()) {
      g.unlock();
      end_failed(tx);
      return db_err(DbError::vector_dimension_mismatch(it->second.config().dimensions, v.size()));
    }
  }
  return {};
}

std::vector<std::pair<NameKind, uint32_t>> MultiFileDb::lead_unlogged_names(const MultiFileTx& tx,
                                                                            PendingChanges& pending) {
  // They come first in the batch, so their ids survive a reopen.
  std::vector<std::pair<NameKind, uint32_t>> logged;
  std::lock_guard g(names_mu_);
  for (const auto& [kind, id] : unlogged_names_) {
    // A name this transaction defined and get-or-create then entered is logged once, with the
    // transaction's own.
    if (tx.pending_names(kind).count(id)) {
      logged.emplace_back(kind, id);
      continue;
    }
    if (auto name = dictionary(kind).name_of(id)) {
      pending.add_unlogged_name(kind, id, std::move(*name));
      logged.emplace_back(kind, id);
    }
  }
  return logged;
}

DbResult<MultiFileDb::Committed> MultiFileDb::log_batch(MultiFileTx& tx, PendingChanges& pending) {
  const TxId txid = tx.txid_;
  // The batch, BEGIN to COMMIT, each record encoded straight into the writer's buffer.
  auto encode = [&](BatchWriter& writer) {
    pending.walk([&](PendingChange& p) {
      if (p.logged) with_change_payload(p.change, [&](const WalPayload& w) { writer.add(p.change.type, w); });
    });
  };
  if (!mvcc_) {
    if (auto w = append_batch(txid, encode); !w.ok()) {
      end_failed(tx);
      return db_err(w.error());
    }
    return Committed{};
  }
  // Conflict test, log write and commit bookkeeping under one hold of the manager's mutex: the
  // bookkeeping (and with it every version) happens only once the batch is durable, so a failed
  // write leaves no committed record, no committed-write entry and no version behind.
  Committed at;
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
      at = Committed{r.commit_ts, r.others_active};
    }
  }
  if (failed) {
    release_pending_names(tx);
    tx.finished_ = true;
    return db_err(std::move(*failed));
  }
  return at;
}

namespace {

// The kinds of item that get versions in a commit.
struct VersionKinds {
  bool node = false, edge = false, node_prop = false, edge_prop = false;
  bool any() const { return node || edge || node_prop || edge_prop; }
};

// What one change of the walk adds to the version chains: with `all` a version of every item it
// changes, else one for each item that has a chain already. A property with no chain first gets
// its committed value as a base version (none for a node created here: it had none).
// `edges_of(id)` lists the live edges of a node as this commit finds them.
template <class EdgesOf>
void append_version(VersionStore& vs, const MultiFileView& view, EdgesOf&& edges_of, const PendingChange& p, TxId txid,
                    uint64_t ts, bool all, const VersionKinds& kinds) {
  using T = WalRecordType;
  if (!p.versioned) return;
  const Change& c = p.change;
  auto value = [&]() -> std::optional<PropValue> { return c.value ? std::optional(*c.value) : std::nullopt; };
  switch (c.type) {
    case T::CreateNode:
      if (kinds.node && (all || vs.node_chain(c.node))) vs.append_node_version(c.node, *p.created, txid, ts);
      break;
    case T::DeleteNode:
      if (kinds.node && (all || vs.node_chain(c.node))) vs.append_node_deletion(c.node, txid, ts);
      // The deletion takes the node's live edges; the walk yields it before the transaction's own
      // edge changes, which may put one back.
      if (!kinds.edge) break;
      for (const EdgeTriple& e : edges_of(c.node)) {
        if (all || vs.edge_chain(e.src, e.etype, e.dst)) vs.append_edge_version(e.src, e.etype, e.dst, false, txid, ts);
      }
      break;
    case T::AddEdge:
    case T::DeleteEdge:
      if (kinds.edge && (all || vs.edge_chain(c.node, c.etype, c.dst))) {
        vs.append_edge_version(c.node, c.etype, c.dst, c.type == T::AddEdge, txid, ts);
      }
      break;
    case T::SetNodeProp:
    case T::DelNodeProp: {
      if (!kinds.node_prop) break;
      const bool chain = vs.has_node_prop_chain(c.node, c.name_id);
      if (all && !chain && !p.created) {
        if (auto base = view.get_node_prop_unversioned(c.node, c.name_id)) vs.append_node_prop(c.node, c.name_id, std::move(base), 0, 0);
      }
      if (all || chain) vs.append_node_prop(c.node, c.name_id, value(), txid, ts);
      break;
    }
    case T::SetEdgeProp:
    case T::DelEdgeProp: {
      if (!kinds.edge_prop) break;
      const bool chain = vs.has_edge_prop_chain(c.node, c.etype, c.dst, c.name_id);
      if (all && !chain) {
        if (auto base = view.get_edge_prop_unversioned(c.node, c.etype, c.dst, c.name_id)) {
          vs.append_edge_prop(c.node, c.etype, c.dst, c.name_id, std::move(base), 0, 0);
        }
      }
      if (all || chain) vs.append_edge_prop(c.node, c.etype, c.dst, c.name_id, value(), txid, ts);
      break;
    }
    default: break;  // labels, definitions and vectors get no versions
  }
}

}  // namespace

void MultiFileDb::append_versions(TxId txid, PendingChanges& pending, const Committed& at) {
  // Versions: all of them while other transactions are active; otherwise only for items that
  // already have a chain, so that no chain keeps a newest version older than the delta. Without
  // other transactions a kind of item with no chain at all is skipped whole: a bulk load must
  // not pay a chain look-up per item for versions it never appends.
  const bool all = at.others_active;
  VersionKinds kinds{all, all, all, all};
  if (!all) {
    std::lock_guard g(mvcc_->version_store->mu);
    VersionStore& vs = mvcc_->version_store->value;
    kinds = {!vs.node_versions().empty(), !vs.edge_versions().empty(), vs.node_prop_versions().chain_count() != 0,
             vs.edge_prop_versions().chain_count() != 0};
    if (!kinds.any()) return;
  }
  // The committed values the versions start from (a property's base, the edges a deletion takes)
  // are read from the delta as this commit finds it. The view holds the delta lock shared and is
  // taken before the chains' mutex, the order every versioned read takes them in.
  MultiFileView view = read();
  std::lock_guard g(mvcc_->version_store->mu);
  VersionStore& vs = mvcc_->version_store->value;
  auto edges_of = [&](NodeId id) { return view.live_edges_of(id); };
  pending.walk([&](PendingChange& p) { append_version(vs, view, edges_of, p, txid, at.commit_ts, all, kinds); });
}

PendingVectorList MultiFileDb::apply_to_delta(MultiFileTx& tx, PendingChanges& pending) {
  // The changes in log order, as replay will apply them; readers see the transaction as a whole.
  // The vector changes go to the stores afterwards instead.
  PendingVectorList to_stores;
  std::unique_lock g(delta_mu_);
  delta_.reserve_created_nodes(tx.created_nodes_.size());  // a batch does not rehash as it lands
  const ApplyTarget target{.delta = delta_, .snapshot = snapshot_.get(), .vectors = &to_stores};
  // A bulk commit's keys land in a key index far larger than the cache: the slot of a key some
  // nodes ahead is asked for now, so its miss overlaps the work in between.
  constexpr size_t kAhead = 8;
  const auto created = tx.created_nodes_.begin();
  const size_t created_count = tx.created_nodes_.size();
  pending.walk([&](PendingChange& p) {
                 if (p.logged) apply_change(p.change, target);
               },
               [&](size_t i) {
                 if (i + kAhead >= created_count) return;
                 const NodeDelta& next = created[static_cast<std::ptrdiff_t>(i + kAhead)].second;
                 if (next.key) delta_.prefetch_created_key(tx.keys_.view(next.key));
               },
               /*last_pass=*/true);
  return to_stores;
}

void MultiFileDb::enter_names(const MultiFileTx& tx, const std::vector<std::pair<NameKind, uint32_t>>& logged) {
  // The names leave the pending set as they enter their dictionary, under one hold of
  // `names_mu_`, so a definition or get-or-create running meanwhile finds them in one or the other.
  std::lock_guard g(names_mu_);
  for (NameKind kind : {NameKind::Label, NameKind::EdgeType, NameKind::PropKey}) {
    NameDictionary& dict = dictionary(kind);
    PendingNames& pending = pending_names(kind);
    for (const auto& [id, name] : tx.pending_names(kind)) {
      dict.insert(id, name);
      if (auto it = pending.find(name); it != pending.end() && it->second.id == id) pending.erase(it);
    }
  }
  for (const auto& n : logged) unlogged_names_.erase(n);
}

void MultiFileDb::apply_to_stores(MultiFileTx& tx, PendingVectorList to_stores) {
  std::unique_lock g(vectors_mu_);
  deleted_vectors_.insert(tx.vectors_deleted_.begin(), tx.vectors_deleted_.end());
  apply_pending_vectors(vector_stores_, std::move(to_stores));
  note_vectors_locked();
}

}  // namespace tovik
