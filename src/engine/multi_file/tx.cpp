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
#include "engine/common/snap_access.h"
#include "engine/multi_file/db.h"
#include "engine/multi_file/pending.h"
#include "engine/multi_file/wal_segment.h"
#include "util/platform.h"
#include "util/vector_growth.h"

namespace tovik {

// ---- Begin and rollback ----

DbResult<MultiFileTx> MultiFileDb::begin(TxMode mode) {
  std::optional<MultiFileTx> tx;
  TOVIK_TRY(begin_in(tx, mode));
  return std::move(*tx);
}

Status MultiFileDb::begin_in(std::optional<MultiFileTx>& slot, TxMode mode) {
  const bool read_only = mode == TxMode::ReadOnly;
  if (!read_only) TOVIK_TRY(check_can_write());
  if (mvcc_) {
    std::lock_guard g(mvcc_->tx_manager->mu);
    auto [txid, start_ts] = mvcc_->tx_manager->value.begin();
    slot.emplace(MultiFileTx::StartKey(), this, txid, start_ts, read_only);
    return {};
  }
  if (read_only) {
    slot.emplace(MultiFileTx::StartKey(), this, next_tx_id_.fetch_add(1), 0, true);
    return {};
  }
  std::lock_guard g(tx_slot_mu_);
  if (current_tx_) return db_err(DbError::transaction_in_progress());
  const TxId txid = next_tx_id_.fetch_add(1);
  current_tx_ = txid;
  slot.emplace(MultiFileTx::StartKey(), this, txid, 0, false);
  return {};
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

// Memory running out inside one of these is an error of the call, not a fault inside the slot:
// each leaves the slot as the call's failure must (no transaction begun; the transaction ended,
// as a failed commit ends it), so the exception is caught while the slot is held and thrown again
// once it is released. Any other exception leaving the hold poisons the slot for good.

TxResult<TxId> MultiFileDb::begin_current(TxMode mode) {
  {
    auto slot = current_.lock();
    if (!slot) return make_err(TxFailure(SlotRefusal::Poisoned));
    std::optional<MultiFileTx>& held = **slot;
    if (held) return make_err(TxFailure(SlotRefusal::AlreadyActive));
    try {
      return poison_on_failure<OutOfMemory::Spares>(*slot, [&]() -> TxResult<TxId> {
        TOVIK_TRY(begin_in(held, mode));
        return held->txid();
      });
    } catch (const std::bad_alloc&) {
    }
  }
  throw std::bad_alloc();
}

void MultiFileDb::end_after_failed_write(std::optional<MultiFileTx>& held) noexcept {
  // A write that ran out of memory may have made part of its change to the pending maps, which
  // nothing can tell from a whole one: the transaction ends as a rollback ends it.
  (void)rollback(*held);
  held.reset();
}

namespace {

// Hands the slot's transaction to `end` (commit or rollback) where it lies, then empties the slot,
// whatever `end` did: the slot's lock is held throughout, so nothing sees the transaction between.
template <class Slot, class End>
TxResult<void> end_current(Slot& current, End&& end) {
  size_t entries = 0;
  TxResult<void> ended;
  bool out_of_memory = false;
  {
    auto slot = current.lock();
    if (!slot) return make_err(TxFailure(SlotRefusal::Poisoned));
    std::optional<MultiFileTx>& held = **slot;
    if (!held) return make_err(TxFailure(SlotRefusal::NoTransaction));
    entries = held->pending_entries();
    try {
      ended = poison_on_failure<OutOfMemory::Spares>(*slot, [&] { return as_tx_result(end(*held)); });
    } catch (const std::bad_alloc&) {
      out_of_memory = true;
    }
    held.reset();
  }
  if (out_of_memory) throw std::bad_alloc();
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
//
// A commit's outcome is what its log says. Until the batch is durable anything may fail, memory
// running out included, and the transaction then ends leaving nothing behind: not in the segment
// (a batch cut short is cut off again), nor in the delta, the versions, the transaction manager,
// the dictionaries or the stores. Once the batch is durable the transaction stands, so the stages
// after it must not fail for lack of memory. What they need that depends on what is held already
// is made before the write: the versions (appended with the commit's timestamp, which no reader
// reaches before the clock passes it, and taken back if the write fails) and the transaction
// manager's room. The memory the rest takes (the delta's new entries, the names, the vectors)
// is taken from the system before the write as one block of address space (commit_room), never
// touched, and handed back the moment the batch is durable, for the apply to allocate from. A
// commit whose apply still runs out of memory (a need the room underestimated, or a failure no
// room prevents) is reported as committed: it stops the handle's writes, since the handle's
// memory then holds part of the transaction, which a reopen reads whole from the log.

template <class Emit>
Status MultiFileDb::append_batch(TxId txid, Emit&& emit) {
  if (!wal_file_.valid()) return db_err(DbError::internal("WAL not initialized"));
  TOVIK_TRY(check_folder_names());
  const uint64_t offset = wal_write_offset_.load(std::memory_order_acquire);
  Status s;
  uint64_t end = offset;
  try {
    BatchWriter writer(wal_file_.get(), offset, txid);
    writer.add_control(WalRecordType::Begin);
    emit(writer);
    writer.add_control(WalRecordType::Commit);
    s = writer.finish();
    end = writer.end();
  } catch (const std::bad_alloc&) {
    // A record larger than the writer's buffer takes a buffer of its own, so memory may run out
    // with part of the batch written. That part holds no Commit record, but a shorter batch
    // written over it later would leave its tail behind: it goes, as after a failed write.
    if (!set_file_length(wal_file_.get(), offset).ok() || !full_sync(wal_file_.get()).ok()) {
      stop_writes(DbError::io_errno(ENOMEM));
    }
    throw;
  }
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
  wal_write_offset_.store(end, std::memory_order_release);
  return {};
}

Status MultiFileDb::commit(MultiFileTx& tx) {
  if (tx.finished_ || tx.db_ != this) return db_err(DbError::no_transaction());
  if (tx.read_only_) return commit_read_only(tx);
  TOVIK_TRY(check_commit(tx));
  std::optional<PendingChanges> pending;
  std::vector<std::pair<NameKind, uint32_t>> logged_names;
  Committed at;
  try {
    pending.emplace(tx);
    logged_names = lead_unlogged_names(tx, *pending);
    TOVIK_ASSIGN_OR_RETURN(at, log_batch(tx, *pending));
  } catch (const std::bad_alloc&) {
    end_failed(tx);
    throw;
  }
  // Durable: from here the transaction stands, whatever follows.
  try {
    PendingVectorList to_stores = apply_to_delta(tx, *pending);
    enter_names(tx, logged_names);
    apply_to_stores(tx, std::move(to_stores));
  } catch (const std::bad_alloc&) {
    // The room taken before the write did not cover what the apply needed. The handle's memory
    // holds part of the transaction: no later write may build on it, nor a fold write it into a
    // snapshot, until a reopen reads the transaction whole from the log.
    const DbError unfinished = DbError::out_of_memory(DbError::Unfinished::CommitApplied, tx.txid_);
    stop_partial(unfinished);
    finish_committed(tx);
    return db_err(unfinished);
  }
  finish_committed(tx);
  return {};
}

size_t MultiFileDb::commit_room(const MultiFileTx& tx, const PendingChanges& pending, const MultiFileView& view) const {
  const DeltaState& delta = view.delta();
  const SnapshotData* snap = view.snapshot();
  DeltaGrowth g;
  g.created = tx.created_nodes_.size() + pending.kept_ids();
  g.key_bytes = tx.keys_.bytes_held();
  g.records = tx.node_props_.size() + tx.labels_added_.size() + tx.labels_removed_.size();
  g.node_props = tx.written_.node_props;
  g.labels = tx.written_.labels;
  g.deleted = tx.deleted_nodes_.size() + tx.deleted_again_.size() + pending.kept_ids();
  g.added_edges = tx.written_.added_edges;
  g.added_sources = tx.added_edges_.size();
  g.deleted_edges = tx.written_.deleted_edges;
  g.edge_props = tx.written_.edge_props;
  // A node's deletion takes each of its live edges, and what is recorded on them.
  auto takes = [&](NodeId id) {
    uint64_t edges = delta.added_out(id).size() + delta.added_in(id).size();
    if (auto p = snap_phys(snap, id)) {
      const CsrEdges out = snap->out_csr().range(*p);
      const CsrEdges in = snap->in_csr().range(*p);
      edges += (out.end - out.begin) + (in.end - in.begin);
    }
    g.deleted_edges += edges;
    g.edge_props += edges;
  };
  for (NodeId id : tx.deleted_nodes_) takes(id);
  for (NodeId id : tx.deleted_again_) takes(id);
  size_t name_bytes[3] = {};
  for (NameKind kind : {NameKind::Label, NameKind::EdgeType, NameKind::PropKey}) {
    for (const auto& [id, name] : tx.pending_names(kind)) name_bytes[static_cast<size_t>(kind)] += name.size();
    g.names += tx.pending_names(kind).size();
    g.name_bytes += name_bytes[static_cast<size_t>(kind)];
  }
  // The names get-or-create entered reach the delta's name maps too; their texts are short.
  g.names += pending.unlogged_names();
  g.name_bytes += pending.unlogged_names() * 64;
  g.vectors = tx.vectors_set_.size() + tx.vectors_deleted_.size();
  // A vector the transaction did not settle may write itself over a value it finds hidden
  // (vector_takes_hidden_value): a property, on a record the change set may not hold yet.
  size_t taken_values = 0;
  for (const auto& [slot, v] : tx.vectors_set_) {
    if (tx.settles_vector(slot)) continue;
    ++g.records;
    ++g.node_props;
    taken_values += v.values.size() * sizeof(float) + 16;
  }
  // A key's count of vector values may take an entry of its own.
  size_t room = delta.apply_room(g) + taken_values + tx.vector_keys_.size() * 64;
  for (NameKind kind : {NameKind::Label, NameKind::EdgeType, NameKind::PropKey}) {
    const size_t names = tx.pending_names(kind).size();
    if (names != 0) room += dictionary(kind).insert_room(names, name_bytes[static_cast<size_t>(kind)]);
  }
  if (!tx.vector_keys_.empty()) {
    std::shared_lock vg(vectors_mu_);
    for (const auto& [key, pending_key] : tx.vector_keys_) {
      room += pending_vectors_room(vector_stores_, key, pending_key.set_count, pending_key.dimensions);
    }
    room += deleted_vectors_room(deleted_vectors_, tx.vectors_deleted_.size());
  }
  return room;
}

void MultiFileDb::finish_committed(MultiFileTx& tx) noexcept {
  if (!mvcc_) {
    std::lock_guard g(tx_slot_mu_);
    if (current_tx_ == tx.txid_) current_tx_.reset();
  }
  tx.finished_ = true;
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
  Status settled;
  try {
    settled = settle_at_commit(tx);
  } catch (const std::bad_alloc&) {
    end_failed(tx);
    throw;
  }
  if (!settled.ok()) end_failed(tx);
  return settled;
}

Status MultiFileDb::settle_at_commit(MultiFileTx& tx) {
  if (tx.slot_calls_.empty() && tx.deleted_nodes_.empty()) {
    if (tx.vector_keys_.empty()) return {};
    // Everything the transaction wrote under each key of one length (on nodes that live or not):
    // where the key's committed items have that length, or there are none, nothing holds it to
    // another, and no node need be read.
    bool fit = true;
    for (const auto& [key, pending] : tx.vector_keys_) {
      if (!pending.one_length) {
        fit = false;
        break;
      }
      if (pending.set_count + pending.value_count == 0) continue;
      if (const std::optional<uint64_t> committed = committed_key_length(key); committed && *committed != pending.dimensions) {
        fit = false;
        break;
      }
    }
    if (fit) return {};
  }
  // The state this commit applies to: commits of one database are serialised, and an optimise
  // runs alone, so it holds until the apply.
  const MultiFileView view = read();
  std::shared_lock g(vectors_mu_);
  // A node's deletion takes the vectors the node holds now (an optimise since the call may have
  // made its vector values vectors), but a vector set after the deletion.
  for (NodeId id : tx.deleted_nodes_) {
    for (PropKeyId key : vector_keys_of(vector_stores_, id)) {
      const NodePropKey slot{id, key};
      if (tx.vectors_set_.count(slot)) continue;
      tx.vectors_deleted_.insert(slot);
      tx.vector_key(key);
    }
  }
  for (auto& [slot, calls] : tx.slot_calls_) tx.settle_calls(slot, calls, view, vector_stores_);
  tx.slot_calls_.clear();
  tx.call_log_.clear();
  tx.call_floats_.clear();
  // The vectors and vector values it leaves under each key share one length, so the commit never
  // drops a vector it reports as written, nor a fold one it committed.
  return tx.check_lengths_at_commit(view, vector_stores_);
}

std::optional<uint64_t> MultiFileDb::committed_key_length(PropKeyId key) const {
  {
    std::shared_lock g(vectors_mu_);
    if (auto it = vector_stores_.find(key); it != vector_stores_.end() && it->second.live_count() > 0) {
      return it->second.config().dimensions;
    }
  }
  std::shared_lock d(delta_mu_);
  const VectorValueCount values = key_vector_values(snapshot_values_, delta_.vector_values(), key);
  if (values.count > 0) return values.dims;
  return std::nullopt;
}

uint64_t MultiFileDb::committed_key_items(const MultiFileView& view, PropKeyId key) const {
  uint64_t items = key_vector_values(snapshot_values_, view.delta().vector_values(), key).count;
  if (auto it = vector_stores_.find(key); it != vector_stores_.end()) items += it->second.live_count();
  return items;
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

void MultiFileDb::ready_edge_pool(const MultiFileTx& tx) {
  // A node's deletion counts as one edge it takes: counting them all needs the view, and what one
  // slab does not hold is left to the room.
  const uint64_t edges = tx.written_.added_edges + tx.written_.deleted_edges + tx.deleted_nodes_.size() +
                         tx.deleted_again_.size();
  if (edges == 0) return;
  std::unique_lock g(delta_mu_);
  delta_.ready_edge_pool(edges);
}

DbResult<MultiFileDb::Committed> MultiFileDb::log_batch(MultiFileTx& tx, PendingChanges& pending) {
  const TxId txid = tx.txid_;
  // The batch, BEGIN to COMMIT, each record encoded straight into the writer's buffer.
  auto encode = [&](BatchWriter& writer) {
    pending.walk([&](PendingChange& p) {
      if (p.logged) with_change_payload(p.change, [&](const WalPayload& w) { writer.add(p.change.type, w); });
    });
  };
  ready_edge_pool(tx);
  if (!mvcc_) {
    MemoryRoom room;
    {
      const MultiFileView view = read();
      room = MemoryRoom(commit_room(tx, pending, view));
    }
    if (auto w = append_batch(txid, encode); !w.ok()) {
      end_failed(tx);
      return db_err(w.error());
    }
    return Committed{};
  }
  // Conflict test, versions, log write and commit bookkeeping under one hold of the manager's
  // mutex, which every reader's clock and the collector take first: the versions carry the
  // commit's timestamp, which no reader reaches before the bookkeeping advances the clock past
  // it, once the batch is durable. A failed write takes them back, and leaves no committed
  // record and no committed-write entry. The committed values the versions start from (a
  // property's base, the edges a deletion takes) are read from the delta as this commit finds it,
  // through a view taken first: it holds the delta lock shared, which every versioned read takes
  // before the manager's mutex.
  Committed at;
  std::optional<DbError> failed;
  MultiFileView view = read();
  {
    std::lock_guard g(mvcc_->tx_manager->mu);
    TxManager& txm = mvcc_->tx_manager->value;
    bool versions_in = false;
    std::vector<EdgeTriple> taken;
    std::optional<TxManager::PreparedCommit> prepared;
    try {
      txm.record_writes(txid, std::move(tx.write_set_));
      if (auto c = txm.check_conflicts(txid); !c.ok()) {
        if (c.error().is(DbError::Kind::Conflict)) txm.remove(txid);
        failed = c.error();
      } else {
        prepared = txm.prepare_commit(txid);
        // This transaction is still Active: any other makes every change get a version.
        at = Committed{prepared->commit_ts, txm.active_count() > 1};
        versions_in = true;
        append_versions(txid, pending, at, view, taken);
        MemoryRoom room(commit_room(tx, pending, view));
        if (auto w = append_batch(txid, encode); !w.ok()) failed = w.error();
      }
    } catch (const std::bad_alloc&) {
      if (versions_in) take_versions_back(txid, pending, taken);
      if (prepared) txm.abandon_commit(txid, *prepared);
      else txm.remove(txid);
      throw;
    }
    if (failed && prepared) {
      take_versions_back(txid, pending, taken);
      txm.abandon_commit(txid, *prepared);
    } else if (prepared) {
      const TxCommitResult r = txm.finish_commit(txid, std::move(*prepared));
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
// `edges_of(id)` lists the live edges of a node as this commit finds them; `hidden_value(c)` is
// what the vector set `c` writes over its key's property as the delta applies it (none: nothing).
template <class EdgesOf, class HiddenValue>
void append_version(VersionStore& vs, const MultiFileView& view, EdgesOf&& edges_of, HiddenValue&& hidden_value,
                    const PendingChange& p, TxId txid, uint64_t ts, bool all, const VersionKinds& kinds) {
  using T = WalRecordType;
  if (!p.versioned) return;
  const Change& c = p.change;
  auto value = [&]() -> std::optional<PropValue> { return c.value ? std::optional(*c.value) : std::nullopt; };
  auto append_node_prop = [&](std::optional<PropValue> v) {
    const bool chain = vs.has_node_prop_chain(c.node, c.name_id);
    if (all && !chain && !p.created) {
      if (auto base = view.get_node_prop_unversioned(c.node, c.name_id)) vs.append_node_prop(c.node, c.name_id, std::move(base), 0, 0);
    }
    if (all || chain) vs.append_node_prop(c.node, c.name_id, std::move(v), txid, ts);
  };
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
    case T::DelNodeProp:
      if (kinds.node_prop) append_node_prop(value());
      break;
    case T::SetNodeVector:
      // A settled vector leaves the property to the transaction's own changes, versioned above;
      // any other finds the committed property, which the view reads as the delta holds it.
      if (!kinds.node_prop || c.settled) break;
      if (auto over = hidden_value(c)) append_node_prop(std::move(over));
      break;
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
    default: break;  // labels, definitions and vector deletions get no versions
  }
}

}  // namespace

void MultiFileDb::append_versions(TxId txid, PendingChanges& pending, const Committed& at, const MultiFileView& view,
                                  std::vector<EdgeTriple>& taken) {
  // Versions: all of them while other transactions are active; otherwise only for items that
  // already have a chain, so that no chain keeps a newest version older than the delta. Without
  // other transactions a kind of item with no chain at all is skipped whole: a bulk load must
  // not pay a chain look-up per item for versions it never appends.
  const bool all = at.others_active;
  std::lock_guard g(mvcc_->version_store->mu);
  VersionStore& vs = mvcc_->version_store->value;
  VersionKinds kinds{all, all, all, all};
  if (!all) {
    kinds = {!vs.node_versions().empty(), !vs.edge_versions().empty(), vs.node_prop_versions().chain_count() != 0,
             vs.edge_prop_versions().chain_count() != 0};
    if (!kinds.any()) return;
  }
  // The edges a deletion takes are kept in `taken` as well, for take_versions_back.
  auto edges_of = [&](NodeId id) {
    std::vector<EdgeTriple> edges = view.live_edges_of(id);
    taken.insert(taken.end(), edges.begin(), edges.end());
    return edges;
  };
  auto hidden_value = [&](const Change& c) {
    return vector_takes_hidden_value(view.delta(), view.snapshot(), vector_stores_, &vectors_mu_, c.node, c.name_id,
                                     *c.vector, c.vector_head);
  };
  pending.walk([&](PendingChange& p) {
    append_version(vs, view, edges_of, hidden_value, p, txid, at.commit_ts, all, kinds);
  });
}

void MultiFileDb::take_versions_back(TxId txid, PendingChanges& pending, const std::vector<EdgeTriple>& taken) noexcept {
  // Every item a change of the walk names, and every edge a deletion took, loses the versions
  // this transaction appended to it; an item that got none keeps its chain as it is. Nothing here
  // allocates: the versions carry the timestamp the next commit takes, so none may stay behind.
  std::lock_guard g(mvcc_->version_store->mu);
  VersionStore& vs = mvcc_->version_store->value;
  for (const EdgeTriple& e : taken) vs.pop_edge_versions(e.src, e.etype, e.dst, txid);
  using T = WalRecordType;
  pending.walk([&](PendingChange& p) {
    if (!p.versioned) return;
    const Change& c = p.change;
    switch (c.type) {
      case T::CreateNode:
        vs.pop_node_versions(c.node, txid);
        break;
      case T::DeleteNode:
        vs.pop_node_versions(c.node, txid);
        break;
      case T::AddEdge:
      case T::DeleteEdge:
        vs.pop_edge_versions(c.node, c.etype, c.dst, txid);
        break;
      case T::SetNodeProp:
      case T::DelNodeProp:
      case T::SetNodeVector:  // the version of a value it took
        vs.pop_node_prop_versions(c.node, c.name_id, txid);
        break;
      case T::SetEdgeProp:
      case T::DelEdgeProp:
        vs.pop_edge_prop_versions(c.node, c.etype, c.dst, c.name_id, txid);
        break;
      default: break;
    }
  });
}

PendingVectorList MultiFileDb::apply_to_delta(MultiFileTx& tx, PendingChanges& pending) {
  // The changes in log order, as replay will apply them; readers see the transaction as a whole.
  // The vector changes go to the stores afterwards instead.
  PendingVectorList to_stores;
  std::unique_lock g(delta_mu_);
  delta_.reserve_created_nodes(tx.created_nodes_.size());  // a batch does not rehash as it lands
  // A vector set looks at the stores for a value it may take (vector_takes_hidden_value): their
  // lock is held once for the whole apply, not taken by every set.
  std::shared_lock stores_lock(vectors_mu_);
  const ApplyTarget target{.delta = delta_,
                           .snapshot = snapshot_.get(),
                           .vectors = &to_stores,
                           .stores = &vector_stores_,
                           .snapshot_values = &snapshot_values_};
  committed_version_.fetch_add(1, std::memory_order_acq_rel);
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
  committed_version_.fetch_add(1, std::memory_order_acq_rel);
  deleted_vectors_.insert(tx.vectors_deleted_.begin(), tx.vectors_deleted_.end());
  apply_pending_vectors(vector_stores_, std::move(to_stores));
  note_vectors_locked();
}

}  // namespace tovik
