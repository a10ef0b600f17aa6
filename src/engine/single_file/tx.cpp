// Transactions of the single-file engine: begin, commit, rollback, and the undo of a transaction
// that cannot finish with a record of its own.
//
// A read-write transaction does not buffer its writes: each appends its record to the ring and
// changes the delta at once. The delta journals every change from begin on, so rollback restores
// the state of begin at a cost proportional to the transaction, not to the delta.
#include <algorithm>
#include <cerrno>
#include <chrono>
#include <new>

#include "engine/single_file/db.h"
#include "util/warn.h"

namespace tovik {
namespace {

uint64_t now_ns() {
  const auto d = std::chrono::system_clock::now().time_since_epoch();
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(d).count();
  return ns < 0 ? 0 : static_cast<uint64_t>(ns);
}

uint64_t now_ms() {
  const auto d = std::chrono::system_clock::now().time_since_epoch();
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
  return ms < 0 ? 0 : static_cast<uint64_t>(ms);
}

}  // namespace

bool SingleFileDb::has_transaction() const {
  std::lock_guard lock(tx_mu_);
  return tx_.has_value();
}

DbResult<TxId> SingleFileDb::write_tx_locked(TxId handle) const {
  if (!tx_) return db_err(DbError::no_transaction());
  if (handle != 0 && tx_->txid != handle) return db_err(DbError::no_transaction());
  if (tx_->read_only) return db_err(DbError::read_only());
  return tx_->txid;
}

DbResult<TxId> SingleFileDb::require_write_tx(TxId handle) const {
  std::lock_guard lock(tx_mu_);
  return write_tx_locked(handle);
}

DbResult<TxId> SingleFileDb::require_write_tx(TxId handle, PropKeyId key, uint64_t length, bool& held) const {
  std::lock_guard lock(tx_mu_);
  DbResult<TxId> txid = write_tx_locked(handle);
  if (txid) {
    held = tx_->held_at != 0 && tx_->held_key == key && tx_->held_length == length &&
           tx_->held_at == removals_.load(std::memory_order_acquire) + 1;
  }
  return txid;
}

void SingleFileDb::note_held_length(TxId txid, PropKeyId key, uint64_t length, uint64_t at) {
  std::lock_guard lock(tx_mu_);
  if (!tx_ || tx_->txid != txid) return;
  tx_->held_key = key;
  tx_->held_length = length;
  tx_->held_at = at + 1;
}

Status SingleFileDb::append_wal_record(WalRecordType type, TxId txid, const WalPayload& payload) {
  std::lock_guard pager_lock(pager_mu_);
  std::lock_guard wal_lock(wal_mu_);
  auto r = wal_->append(type, txid, payload, *pager_);
  if (!r.ok()) return db_err(std::move(r).error());
  return {};
}

DbResult<TxId> SingleFileDb::begin_slot(bool read_only) {
  if (!read_only) {
    if (read_only_) return db_err(DbError::read_only());
    if (auto blocker = write_blocker()) return db_err(std::move(*blocker));
  }
  std::lock_guard tx_lock(tx_mu_);
  if (tx_) return db_err(DbError::transaction_in_progress());
  undone_by_failed_commit_ = false;
  SingleFileTx tx;
  tx.txid = next_tx_id_.fetch_add(1);
  tx.start_ns = now_ns();
  tx.read_only = read_only;
  if (!read_only) {
    {
      std::lock_guard pager_lock(pager_mu_);
      std::lock_guard wal_lock(wal_mu_);
      tx.wal_start = wal_->head();
      auto r = wal_->append(WalRecord(WalRecordType::Begin, tx.txid), *pager_);
      if (!r.ok()) return db_err(std::move(r).error());
    }
    std::unique_lock delta_lock(delta_mu_);
    delta_.begin_undo();
    tx_changes_ = 0;
  }
  tx_ = std::move(tx);
  return tx_->txid;
}

void SingleFileDb::rewind_wal_locked(uint64_t position) {
  // The records past `position` belong to a transaction that will never commit. Zeroing them
  // keeps them from being read back should a later header ever cover those positions before the
  // pages that overwrite them reach the disk. The zeros go through the dirty pages and reach the
  // file at the next flush; a write-back made while the transaction was open (an online backup)
  // may have put its records in the file before that, which is harmless: they have no COMMIT
  // record, and the transaction id is never handed out again.
  // The zeroing is a safeguard only: when memory runs out for it, the transaction is still taken
  // out of the ring (recovery reads no further than the head, and none of its records is a COMMIT).
  const uint64_t head = wal_->head();
  try {
    (void)zero_wal_locked(position, head);
  } catch (const std::bad_alloc&) {
  }
  wal_->rewind_to(position);
}

uint64_t SingleFileDb::abort_transaction(SingleFileTx& tx) {
  rewind_wal_locked(tx.wal_start);
  uint64_t entries = 0;
  {
    std::unique_lock delta_lock(delta_mu_);
    entries = tx_changes_;
    delta_.rollback_undo();
    rebuild_pending_dims();
  }
  std::lock_guard names_lock(names_mu_);
  for (const auto& name : tx.defined) unlogged_names_.insert(name);
  return entries;
}

Status SingleFileDb::append_unlogged_names_locked(TxId txid, std::vector<std::pair<NameKind, uint32_t>>& appended) {
  std::vector<std::pair<NameKind, uint32_t>> names;
  {
    std::lock_guard lock(names_mu_);
    names.assign(unlogged_names_.begin(), unlogged_names_.end());
  }
  std::sort(names.begin(), names.end());
  for (const auto& [kind, id] : names) {
    auto name = dictionary(kind).name_of(id);
    if (!name) continue;
    auto r = wal_->append(define_record_type(kind), txid, DefineFields(id, *name), *pager_);
    if (!r.ok()) return db_err(std::move(r).error());
    appended.emplace_back(kind, id);
  }
  return {};
}

Status SingleFileDb::commit_slot() {
  // The slot's lock is held until the transaction's changes are in their final place (its COMMIT
  // record in the ring, its undo journal closed, its vectors in the stores): a checkpoint, which
  // holds this lock for its whole run, must never collect or clear the delta half way through a
  // commit, or the vectors still pending would be dropped with the ring that logged them.
  std::unique_lock tx_lock(tx_mu_);
  std::optional<SingleFileTx> tx;
  if (!tx_) return db_err(DbError::no_transaction());
  tx = std::move(tx_);
  tx_.reset();
  if (tx->read_only) return {};

  // Until its COMMIT record is in the ring the transaction can still be taken back, and any
  // failure, memory running out included, takes it back whole. Once the record is there the
  // transaction stands (the ring reaches the file with the flush below, or with a later one), so
  // nothing after it may fail for lack of memory: what it needs is made before the record goes
  // in (the logged names entered into the delta, the record's pages, the flush's sort buffer and
  // the header's page), and the memory the stores take for its vectors is held until then.
  std::vector<std::pair<NameKind, uint32_t>> appended;
  MemoryRoom room;
  bool undone = false;
  bool taken_back = true;
  bool out_of_memory = false;
  Status s;
  {
    std::lock_guard pager_lock(pager_mu_);
    std::lock_guard wal_lock(wal_mu_);
    try {
      // Names made by get-or-create are logged ahead of the COMMIT record, so that after a reopen
      // every id this transaction wrote still carries its name.
      s = append_unlogged_names_locked(tx->txid, appended);
      if (s.ok()) {
        enter_logged_names(appended);
        room = MemoryRoom(stores_room());
        // Without syncs the commit neither flushes the ring nor writes the header.
        if (sync_mode_ != SyncMode::Off) {
          header_page_.reserve(pager_->page_size());
          s = wal_->prepare_append(0, *pager_);
        }
      }
      if (s.ok()) {
        auto r = wal_->append(WalRecord(WalRecordType::Commit, tx->txid), *pager_);
        if (!r.ok()) s = db_err(std::move(r).error());
      }
    } catch (const std::bad_alloc&) {
      out_of_memory = true;
    }
    if (out_of_memory || !s.ok()) {
      // Without its COMMIT record the transaction never happened: its changes leave the delta
      // and its records the ring, so no later checkpoint can make them durable.
      uint64_t ignored = 0;
      taken_back = undo_transaction(*tx, ignored);
      undone = true;
    } else {
      if (sync_mode_ != SyncMode::Off) s = wal_->flush(*pager_);
      if (s.ok()) {
        std::unique_lock header_lock(header_mu_);
        header_.change_counter += 1;
        wal_->store_positions(header_);
        const uint64_t next = next_node_id_.load();
        header_.max_node_id = next == 0 ? 0 : next - 1;
        header_.next_tx_id = next_tx_id_.load();
        header_.last_commit_ms = now_ms();
        if (sync_mode_ != SyncMode::Off) {
          header_.serialize_into(header_page_);
          s = pager_->write_page(0, Bytes(header_page_));
          // The WAL pages and the header are rewritten in place: syncing the data is enough.
          if (s.ok() && sync_mode_ == SyncMode::Full) s = data_sync(pager_->fd());
          if (s.ok() && sync_mode_ == SyncMode::Normal) start_wal_writeback_locked();
        }
      }
      // Retrying after a failed write or sync can report success for data the kernel already
      // dropped, so the handle stops writing until it is reopened.
      if (!s.ok()) stop_writes(s.error());
    }
  }
  if (undone) {
    undone_by_failed_commit_ = true;
    if (!taken_back) return db_err(DbError::out_of_memory(DbError::Unfinished::RollbackUndone, tx->txid));
    if (out_of_memory) throw std::bad_alloc();
    return s;
  }
  uint64_t entries = 0;
  {
    std::unique_lock delta_lock(delta_mu_);
    entries = tx_changes_;
    delta_.commit_undo();
  }
  {
    std::lock_guard names_lock(names_mu_);
    for (const auto& name : appended) unlogged_names_.erase(name);
  }
  // The COMMIT record is in the ring but perhaps not on disk: the delta keeps the changes, and
  // the stopped handle writes nothing more.
  if (!s.ok()) return s;
  room.release();
  try {
    apply_pending(take_pending_vectors());
  } catch (const std::bad_alloc&) {
    // The room held did not cover the stores' needs: they hold part of the transaction's vectors.
    // A checkpoint would write them so into the snapshot, so the handle stops writing; its ring
    // holds them all, and close writes it back as usual.
    const DbError unfinished = DbError::out_of_memory(DbError::Unfinished::CommitApplied, tx->txid);
    stop_partial(unfinished);
    return db_err(unfinished);
  }
  tx_lock.unlock();
  // A large transaction's journal, and the blocks its maps outgrew, were carved from the heap
  // (glibc, its mapping threshold raised by larger blocks freed before, takes blocks of up to
  // 32 MiB there) and are free now: handed back, so that the change set is all the commit leaves
  // resident, as a directory's commit does. A small one skips it: trimming walks the whole heap.
  release_free_heap_after(entries);
  maybe_auto_checkpoint();
  return {};
}

void SingleFileDb::enter_logged_names(const std::vector<std::pair<NameKind, uint32_t>>& appended) {
  // The names now have define records in the ring, which replay enters into the delta's name
  // maps: so does the live database, and both read alike. Entered while the transaction's
  // journal records, so that a commit that does not go ahead takes them back with the rest.
  if (appended.empty()) return;
  std::unique_lock delta_lock(delta_mu_);
  const ApplyTarget target = live_target();
  for (const auto& [kind, id] : appended) {
    auto name = dictionary(kind).name_of(id);
    if (!name) continue;
    Change c{.type = define_record_type(kind), .name_id = id, .text = *name};
    apply_change(c, target);
  }
}

size_t SingleFileDb::stores_room() const {
  std::shared_lock delta_lock(delta_mu_);
  const PendingVectorMap& pending = delta_.pending_vectors();
  if (pending.empty()) return 0;
  std::shared_lock vectors_lock(vectors_mu_);
  // The list the changes are taken out in, then what the stores make of them.
  return 2 * pending.size() * sizeof(PendingVectorList::value_type) +
         pending_vectors_room(vector_stores_, deleted_vectors_, pending);
}

bool SingleFileDb::undo_transaction(SingleFileTx& tx, uint64_t& entries) {
  // The undo itself may run out of memory (putting back what the transaction took from the
  // delta allocates): the delta then holds part of a transaction the ring does not commit, so the
  // handle stops writing until a reopen reads the ring again.
  try {
    entries = abort_transaction(tx);
    return true;
  } catch (const std::bad_alloc&) {
    stop_partial(DbError::out_of_memory(DbError::Unfinished::RollbackUndone, tx.txid));
    return false;
  }
}

Status SingleFileDb::rollback_slot() {
  uint64_t entries = 0;
  Status s = rollback_locked(entries);
  // What the rolled-back changes held is free now, as after a large commit; handed back once the
  // locks are released.
  release_free_heap_after(entries);
  return s;
}

Status SingleFileDb::rollback_locked(uint64_t& entries) {
  std::lock_guard tx_lock(tx_mu_);
  if (!tx_) {
    if (undone_by_failed_commit_) {
      // The failed commit already undid everything.
      undone_by_failed_commit_ = false;
      return {};
    }
    return db_err(DbError::no_transaction());
  }
  SingleFileTx tx = std::move(*tx_);
  tx_.reset();
  if (tx.read_only) return {};
  // The transaction is taken back out of the ring (recovery cannot tell that from a transaction
  // that never began) rather than closed with a ROLLBACK record. It is the last thing in the ring,
  // so the ring stays whole from its tail to its head, and what follows it now is the next commit:
  // the bytes a commit's sync has yet to make durable begin with that commit's own BEGIN, so a
  // power loss can never leave a whole transaction behind a torn record (storage/wal/damage.h).
  std::lock_guard pager_lock(pager_mu_);
  std::lock_guard wal_lock(wal_mu_);
  if (!undo_transaction(tx, entries)) return db_err(DbError::out_of_memory(DbError::Unfinished::RollbackUndone, tx.txid));
  return {};
}

// ---- Handles and the current transaction ----

DbResult<SingleFileTxHandle> SingleFileDb::begin(TxMode mode) {
  TOVIK_ASSIGN_OR_RETURN(TxId txid, begin_slot(mode == TxMode::ReadOnly));
  return SingleFileTxHandle(*this, txid);
}

Status SingleFileDb::commit(const SingleFileTxHandle& tx) {
  if (tx.stale()) return db_err(DbError::no_transaction());
  return commit_slot();
}

Status SingleFileDb::rollback(const SingleFileTxHandle& tx) {
  if (tx.stale()) return db_err(DbError::no_transaction());
  return rollback_slot();
}

TxResult<TxId> SingleFileDb::begin_current(TxMode mode) { return as_tx_result(begin_slot(mode == TxMode::ReadOnly)); }

TxId SingleFileTxHandle::txid() const {
  std::lock_guard lock(db_->tx_mu_);
  if (txid_ != 0) return txid_;
  return db_->tx_ ? db_->tx_->txid : 0;
}

bool SingleFileTxHandle::finished() const {
  std::lock_guard lock(db_->tx_mu_);
  return !db_->tx_ || (txid_ != 0 && db_->tx_->txid != txid_);
}

bool SingleFileTxHandle::read_only() const {
  std::lock_guard lock(db_->tx_mu_);
  return db_->tx_ && db_->tx_->read_only;
}

void SingleFileDb::start_wal_writeback_locked() {
  // Whole pages only: the head's page is written again by the next commit.
  const uint64_t head = wal_->wal_offset() + wal_->head();
  const uint64_t end = head - head % pager_->page_size();
  // A small ring fills to a checkpoint in a few MiB, hence a finer step than a snapshot's. A head
  // that went back (the ring was reset, or the appends moved back to the primary region) starts a
  // new run from the area's start.
  constexpr uint64_t kStep = uint64_t{1} << 20;
  if (end < wal_behind_end_) wal_behind_ = WritebackBehind(wal_->wal_offset(), kStep);
  else if (wal_behind_end_ == 0) wal_behind_ = WritebackBehind(end, kStep);
  wal_behind_end_ = end;
  wal_behind_.passed(pager_->fd(), end);
}

void SingleFileDb::maybe_auto_checkpoint() {
  if (!auto_checkpoint_) return;
  uint64_t used = 0;
  uint64_t capacity = 0;
  {
    std::lock_guard wal_lock(wal_mu_);
    used = wal_->used_bytes();
    capacity = wal_->wal_size();
  }
  // An ordered comparison: a NaN threshold is never reached, so it never starts a checkpoint.
  const bool reached =
      capacity != 0 && static_cast<double>(used) / static_cast<double>(capacity) >= checkpoint_threshold_;
  if (!reached) return;
  if (is_checkpoint_running()) return;
  // The commit is done and durable: a checkpoint that fails, out of memory included, is only
  // reported, and a report that cannot be made for lack of memory is dropped.
  try {
    Status s;
    try {
      s = background_checkpoint_ ? background_checkpoint() : checkpoint();
    } catch (const std::bad_alloc&) {
      s = db_err(DbError::io_errno(ENOMEM));
    }
    if (!s.ok()) warn_line("Auto-checkpoint failed: " + s.error().message());
  } catch (const std::bad_alloc&) {
  }
}

}  // namespace tovik
