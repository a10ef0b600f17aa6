// SingleFileDb: the single-file engine, a database kept in one `.tovik` file. This folder,
// src/engine/single_file, is that engine: db (open, close, shared state), read and listing
// (reads), write (the writes), tx (begin, commit, rollback), checkpoint (checkpoints and
// optimise), vacuum, recovery, check, the page file (header, pager), the WAL ring (wal_ring,
// wal_ring_scan) and the caches (cache, lru, traversal_cache). What it shares with the directory
// engine is in src/engine/common (engine.h says what every engine offers).
//
// File layout (pages of the header's page size):
//   page 0                       header page (DbHeader)
//   pages 1 .. W                 WAL ring (primary region, then secondary region)
//   snapshot_start_page ..       the embedded GDS1 snapshot, when a checkpoint has written one
//
// The life of a write:
//   1. A Python member (src/bindings, e.g. Database.set_node_prop) makes its one generic call on
//      the engine the binding's AnyEngine holds (tx_write: visit, then with_current), which hands
//      the write a SingleFileTxHandle naming the engine's one transaction slot: begin opened it,
//      and every caller shares it.
//   2. The write (write.cpp, a member of the handle) checks the slot and appends its change's WAL
//      record to the ring in the file (engine/single_file/wal_ring.h; in memory until a commit,
//      checkpoint or close writes the dirty pages).
//   3. It then applies the change to the delta with apply_change (engine/common/apply.h), the one
//      routine that changes the delta, live or replayed, and invalidates the caches, so every
//      reader sees it at once; a vector waits in the delta as pending. The delta's undo journal
//      lets rollback take the transaction back.
//   4. Commit (tx.cpp) appends the COMMIT record, then writes the ring's dirty pages and the
//      header and syncs them as the sync mode asks (full: written and synced; normal: written;
//      off: neither), closes the undo journal and moves the pending vectors into the stores.
//   5. A read makes a SingleFileView (read.cpp, listing.cpp; engine/common/view.h and read.h), which
//      holds the delta lock shared and merges the delta over the memory-mapped snapshot.
//   6. At the next open, recovery (recovery.cpp reads the ring through engine/single_file/wal_ring_scan.h; db.cpp
//      replays with replay_transactions of engine/common/apply.h) applies the transactions whose
//      COMMIT record the ring holds, through apply_change again.
//   7. A checkpoint or optimise (checkpoint.cpp; with auto_checkpoint, once the ring fills to the
//      threshold) folds snapshot, delta and vector stores into a new snapshot through the one
//      collector (engine/common/fold.h, which the directory's optimise shares), writes and syncs it
//      where no live page lies, switches the header to it and starts an empty ring and delta.
//
// Locks, each around the field it names, taken in these orders:
//   1. `tx_mu_` first: nothing takes it while holding another lock of the object.
//   2. `pager_mu_`, then `wal_mu_`, then `header_mu_` (commit, close, checkpoints, online copy).
//   3. `delta_mu_`, then a dictionary, then `snapshot_mu_`, then `vectors_mu_`. A view holds the
//      delta lock shared and its own reference to the snapshot, so the snapshot lock is only held
//      while that reference is copied.
//   4. `names_mu_` and the write gate's lock are leaves.
// The Python binding serialises calls on one database, so these orders never meet in practice;
// they are kept so that no order cycle exists either way.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <shared_mutex>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "engine/common/apply.h"
#include "engine/common/engine.h"
#include "engine/common/names.h"
#include "engine/common/read.h"
#include "engine/common/reopen.h"
#include "engine/common/vectors.h"
#include "engine/common/view.h"
#include "engine/common/write_gate.h"
#include "engine/single_file/cache.h"
#include "engine/single_file/checkpoint.h"
#include "engine/single_file/header.h"
#include "engine/single_file/lru.h"
#include "engine/single_file/pager.h"
#include "engine/single_file/wal_ring.h"
#include "engine/common/delta.h"
#include "storage/snapshot/reader.h"
#include "storage/types.h"
#include "storage/wal/record.h"
#include "util/error.h"
#include "util/platform.h"
#include "vector/store.h"

namespace tovik {

// Durability of a commit: full writes the WAL pages and the header and syncs; normal writes them
// without a sync; off leaves them in memory until a checkpoint or close.
enum class SyncMode : uint8_t { Full = 0, Normal = 1, Off = 2 };

// The share of the WAL area in use from which a commit starts an automatic checkpoint (when
// auto_checkpoint is on), unless the open options say otherwise.
inline constexpr double kDefaultCheckpointThreshold = 0.8;

// A single database file: a path whose last component has another extension, or none, gets
// the suffix appended.
inline constexpr std::string_view kSingleFileExtension = "tovik";
inline constexpr char kSingleFileSuffix[] = ".tovik";
static_assert(std::string_view(kSingleFileSuffix).substr(1) == kSingleFileExtension);

struct SingleFileOpenOptions {
  uint64_t page_size = kDefaultPageSize;  // for a new file; an existing file keeps its header's page size
  uint64_t wal_size = kDefaultWalSize;    // WAL area bytes for a new file
  double checkpoint_threshold = kDefaultCheckpointThreshold;
  bool read_only = false;
  bool create_if_missing = true;
  bool auto_checkpoint = false;
  bool background_checkpoint = true;
  SyncMode sync_mode = SyncMode::Full;
  // Advisory whole-file lock: exclusive for a read-write open, shared for a read-only one.
  bool lock_file = true;
  // The caches; absent: the database has none.
  std::optional<CacheConfig> cache;
};

// The transaction slot's content.
struct SingleFileTx {
  TxId txid = 0;
  uint64_t start_ns = 0;  // nanoseconds since the Unix epoch at begin (informational)
  bool read_only = false;
  // Ring head before this transaction's BEGIN record: where the head returns when the
  // transaction cannot be finished with a record of its own.
  uint64_t wal_start = 0;
  // Names this transaction logged with define_*; they count as logged only once it commits.
  std::vector<std::pair<NameKind, uint32_t>> defined;
  // The last key whose length a vector value's check found its items to have, with that length,
  // and SingleFileDb::removals_ + 1 as it was then (0: none): until an item may have gone since,
  // the key still holds one of that length, so a value of that length passes unread.
  PropKeyId held_key = 0;
  uint64_t held_length = 0;
  uint64_t held_at = 0;
};

class SingleFileDb;

// A handle naming the single-file engine's one transaction slot. It holds no state of its own:
// its writes (write.cpp) are the engine's only writes, logged and visible at once. txid 0 names
// whichever transaction the slot holds; another txid only that transaction, so a stale handle
// never writes into a later one (NoTransaction; the check is the write's own transaction check,
// under one lock). txid() and read_only() ask the slot.
class SingleFileTxHandle {
 public:
  SingleFileTxHandle(SingleFileDb& db, TxId txid) : db_(&db), txid_(txid) {}

  // Each write needs an open read-write transaction.
  DbResult<NodeId> create_node(std::optional<std::string_view> key);
  // create_node followed by set_node_prop for each (key, value) in order, the values moved out:
  // the same records in the same order, appended under one WAL lock, and one delta change. When
  // a property is refused (its length, or an append that does not fit), the creation and the
  // properties before it stay applied, as they would one write at a time, and the error is
  // returned.
  CreationResult create_node(std::optional<std::string_view> key, std::span<std::pair<PropKeyId, PropValue>> props);
  // Capacity for `count` more nodes created in the delta (a bulk load announcing its size).
  void reserve_created_nodes(size_t count);
  // A hint from a bulk load about the keys it creates next (see DeltaState::prefetch_created_key).
  void prefetch_created_keys(std::span<const NewNode> nodes);
  // Logged and recorded also for an id that no node holds: the id then reads as deleted (what is
  // written under it is hidden, edges that name it go) until a checkpoint. A directory's
  // transaction leaves such an id alone.
  Status delete_node(NodeId id);
  Status add_edge(NodeId src, ETypeId etype, NodeId dst);
  Status delete_edge(NodeId src, ETypeId etype, NodeId dst);
  Status set_node_prop(NodeId id, PropKeyId key, PropValue value);
  Status delete_node_prop(NodeId id, PropKeyId key);
  Status set_edge_prop(NodeId src, ETypeId etype, NodeId dst, PropKeyId key, PropValue value);
  Status delete_edge_prop(NodeId src, ETypeId etype, NodeId dst, PropKeyId key);
  Status add_node_label(NodeId id, LabelId label);
  Status remove_node_label(NodeId id, LabelId label);
  // Validated before anything is logged: its length against the key's vectors and vector values
  // (one length per key, engine/common/vectors.h), then for NaN, infinite, all-zero and empty
  // vectors. A vector value set as a property on a live node is held to the key's length as well.
  Status set_node_vector(NodeId id, PropKeyId key, std::vector<float> vector);
  Status delete_node_vector(NodeId id, PropKeyId key);
  DbResult<LabelId> define_label(std::string_view name);
  DbResult<ETypeId> define_etype(std::string_view name);
  DbResult<PropKeyId> define_propkey(std::string_view name);

  TxId txid() const;
  bool read_only() const;
  // The slot no longer holds the handle's transaction (txid 0: holds none).
  bool finished() const;

 private:
  friend class SingleFileDb;
  // The handle names a transaction the slot no longer holds (its writes: NoTransaction).
  bool stale() const;
  DbResult<uint32_t> define(NameKind kind, std::string_view name);

  SingleFileDb* db_;
  TxId txid_;
};

// A consistent read view: holds the delta lock shared and a reference to the snapshot current
// when it was made. Every read of the engine exists here; the same-named methods of SingleFileDb
// make a view for one call. A caller that already holds a view (the export, which reads many
// things from one state) calls these, never the SingleFileDb methods, since taking the delta lock
// shared a second time on the same thread could deadlock behind a waiting writer. For the same
// reason no write may be made on a thread while it holds a view.
class SingleFileView : public EngineViewBase<SingleFileView, SingleFileDb> {
 public:
  SingleFileView(SingleFileView&&) noexcept = default;

  bool node_exists(NodeId id) const;
  bool edge_exists(NodeId src, ETypeId etype, NodeId dst) const;
  std::optional<std::string> get_node_key(NodeId id) const;
  std::optional<PropValue> get_node_prop(NodeId id, PropKeyId key) const;
  // Absent when the node does not exist.
  std::optional<PropMap> get_node_props(NodeId id) const;
  // Absent when the edge does not exist.
  std::optional<PropMap> get_edge_props(NodeId src, ETypeId etype, NodeId dst) const;
  // Nothing for an edge that does not exist (never added, deleted, or an end deleted), whatever
  // the delta recorded for the triple: the property shows once the edge is there. A directory
  // answers the recorded property instead (its get_edge_prop).
  std::optional<PropValue> get_edge_prop(NodeId src, ETypeId etype, NodeId dst, PropKeyId key) const;
  // Sorted by edge type, then neighbour id.
  NeighbourList get_out_edges(NodeId id) const;
  NeighbourList get_in_edges(NodeId id) const;
  bool node_has_label(NodeId id, LabelId label) const;
  // Pending changes of the open transaction first (unnormalised), then the key's store.
  std::optional<std::vector<float>> get_node_vector(NodeId id, PropKeyId key) const;
  bool has_node_vector(NodeId id, PropKeyId key) const;

  // Ascending ids.
  std::vector<NodeId> list_nodes() const;
  // The same listing from the first id above `after` (from the start without one), appended to
  // `out` until it holds `count` ids. False when !listings_seekable().
  bool list_nodes_after(std::optional<NodeId> after, uint64_t count, std::vector<NodeId>& out) const;
  uint64_t count_nodes() const;
  // The snapshot's edges grouped by source in snapshot order, then the delta's added edges by
  // source ascending, each source's by (edge type, destination).
  std::vector<EdgeTriple> list_edges(std::optional<ETypeId> etype = std::nullopt) const;
  // Without a type: the snapshot's count less the delta's deletions plus its additions. With a
  // type: exactly the edges list_edges(type) lists, counted on the same walk without building it.
  uint64_t count_edges(std::optional<ETypeId> etype = std::nullopt) const;

 private:
  friend class SingleFileDb;
  friend class EngineViewBase<SingleFileView, SingleFileDb>;
  explicit SingleFileView(const SingleFileDb& db);

  // A deleted node has no edges and hides the edges that reach it; lists come sorted by type, then
  // neighbour.
  static constexpr EdgeListRules kEdgeListRules{true, true};

  std::optional<NodeId> node_of_phys(PhysId p) const;
  // The walk of list_edges: fn(src, etype, dst) for each listed edge of type `etype` (every type
  // when absent), in list order.
  template <class Fn>
  void for_each_listed_edge(std::optional<ETypeId> etype, Fn&& fn) const;
  // A checkpoint writes the node vectors into the properties (vectors.h); the property reads apply
  // the same rules, with the open transaction's vector changes, to the merged properties of an
  // existing node: every slot, or `only`. Returns whether `props` changed.
  bool apply_vectors(NodeId id, const NodeDelta* nd, PropMap& props, std::optional<PropKeyId> only) const;
  // Whether any vector (stored, pending or deleted since the last checkpoint) concerns (id, key).
  bool vector_slot_touched(NodeId id, PropKeyId key) const;
};

class SingleFileDb : public NameLookups, public OneCallReads<SingleFileDb> {
 public:
  using View = SingleFileView;
  using Tx = SingleFileTxHandle;
  // One transaction per engine: a batch is all or nothing (engine/common/batch.h).
  static constexpr BatchRule kBatchRule = BatchRule::OwnTransaction;
  // The section compression of the next snapshot (absent: uncompressed).
  using OptimizeOptions = std::optional<CompressionOptions>;

  // Creates the file when it is missing and `create_if_missing` is set, else opens it, validates
  // its header and rebuilds the in-memory state (WAL replay, snapshot, dictionaries, counters,
  // vector stores). A file holding nothing but zero bytes (an empty one included) is what a
  // creation cut short leaves; it never held a commit and counts as missing: the database is
  // created in it under the same conditions. Any other file whose header is refused stays as it is.
  // The file is found by its name before it is locked, and someone may replace what the name holds
  // in between (a restore): once locked, the name must still lead to the file, or the open begins
  // again, so a handle never holds a copy its name no longer leads to.
  static DbResult<std::unique_ptr<SingleFileDb>> open(const std::string& path, const SingleFileOpenOptions& options);

  // Releases the file and its mapping without writing anything (see close()).
  ~SingleFileDb();
  SingleFileDb(const SingleFileDb&) = delete;
  SingleFileDb& operator=(const SingleFileDb&) = delete;

  // The close-time write-back: the dirty WAL pages, then the header page with the ring's positions
  // and the counters, then a sync. Writes nothing, and succeeds, on a read-only handle or one
  // damaged at open (no write was ever accepted there); writes nothing and returns the error on a
  // handle stopped by a failed write or sync. An open transaction is left without a COMMIT record,
  // so recovery drops it. The caller drops the object afterwards.
  Status close();

  // Runs `copy` while nothing can change this database's file, for an online copy of it. The pager
  // and WAL locks are held throughout, so no WAL append, commit, checkpoint (blocking or
  // background) or vacuum step writes a page until `copy` returns. Before it runs, the WAL pages
  // held in memory and the header with the ring's positions are written as close() writes them,
  // without the sync (the copy reads them back through the same file), so the file holds every
  // commit reported so far, sync mode off included. Nothing is written on a read-only handle or
  // one damaged at open; a handle stopped by a failed write or sync returns that error without
  // running `copy`, since its file may lack commits it reported. `copy` receives the descriptor
  // the handle reads and writes (read it with positioned reads only; it is not to be closed): the
  // file the handle holds, whatever its name holds now. `copy` must not call back into this object.
  Status with_settled_file(const std::function<Status(int fd)>& copy);

  // ---- Transactions, as handles (every write goes through one) ----
  // The engine has one transaction slot. begin(mode) opens the slot's transaction and returns a
  // handle naming it (a second begin while one is open: TransactionInProgress); commit and
  // rollback end it. A handle whose transaction the slot no longer holds is refused
  // (NoTransaction), so a stale handle never writes into, commits or rolls back a later one.
  DbResult<Tx> begin(TxMode mode);
  Status commit(const Tx& tx);
  Status rollback(const Tx& tx);
  // The handle naming whichever transaction the slot holds (none: its writes, commit and rollback
  // answer NoTransaction).
  Tx current_tx() { return Tx(*this, 0); }

  // ---- The handle's own transaction (what Database.begin opens): here the slot's, shared by
  // every caller, reached through current_tx(); a missing or second transaction is the engine's
  // own error. ----
  TxResult<TxId> begin_current(TxMode mode);
  TxResult<void> commit_current() { return as_tx_result(commit(current_tx())); }
  TxResult<void> rollback_current() { return as_tx_result(rollback(current_tx())); }
  TxResult<bool> has_current() const { return has_transaction(); }
  // fn(Tx&) on the slot's transaction, whichever it is (none: the write's own NoTransaction). A
  // write that runs out of memory may have logged its record and made part of its change: the
  // transaction ends as a rollback ends it, and std::bad_alloc is thrown on; unless taking it back
  // ran out of memory too, which the rollback's error says (the handle then refuses writes).
  template <class F>
  auto with_current(F&& fn) -> TxResult<result_value_t<decltype(fn(std::declval<Tx&>()))>> {
    Tx tx = current_tx();
    try {
      return as_tx_result(fn(tx));
    } catch (const std::bad_alloc&) {
      if (Status undone = rollback(tx); !undone && undone.error().is(DbError::Kind::OutOfMemory)) {
        return make_err(TxFailure(undone.error()));
      }
      throw;
    }
  }

  // ---- Name dictionaries (no transaction; never fail) ----
  DbResult<LabelId> get_or_create_label(std::string_view name);
  DbResult<ETypeId> get_or_create_etype(std::string_view name);
  DbResult<PropKeyId> get_or_create_propkey(std::string_view name);
  // get_label_id, get_etype_id, get_propkey_id and the three get_*_name come from NameLookups.

  // ---- Reads: one view per call (OneCallReads, engine/common/view.h), or many on one view ----
  SingleFileView read() const { return SingleFileView(*this); }
  // The snapshot and delta figures (fill_delta_stats), the WAL ring's usage and recommend_compact
  // once the ring is 80% full.
  DbStats stats() const;
  // A single file keeps no versions.
  std::optional<MvccStats> mvcc_stats() const { return std::nullopt; }

  // WAL bytes in use in the active region and the size of the whole WAL area (both regions):
  // their ratio drives the automatic checkpoint and `recommend_compact`.
  uint64_t wal_used_bytes() const;
  uint64_t wal_capacity() const;

  // ---- Checkpoints and maintenance (checkpoint.cpp, vacuum.cpp, check.cpp) ----
  // Folds the live graph into a new snapshot and empties the WAL ring and the delta. Refused on a
  // read-only or stopped handle and while a transaction is open.
  Status checkpoint();
  // The engine's fold (engine/common/engine.h): a checkpoint.
  Status fold() { return checkpoint(); }
  // The same result, with WAL appends switched to the secondary region and the header's
  // checkpoint-in-progress byte set on disk until the new snapshot is named. Does nothing while
  // another background checkpoint runs.
  Status background_checkpoint();
  bool is_checkpoint_running() const;
  // The WAL usage ratio (used bytes of the active region over the whole WAL area) is >= threshold.
  bool should_checkpoint(double threshold) const;
  // The optimise options of a request: resolve_compression's settings, absent when nothing was
  // given; an unknown type is refused with resolve_compression's text.
  static Result<OptimizeOptions, std::string> optimize_options(const std::optional<CompressionRequest>& given);
  // Waits for a running background checkpoint, then checkpoints with these section compression
  // settings (absent: uncompressed).
  Status optimize(const OptimizeOptions& compression);
  // Rewrites the file compactly: shrinks an empty WAL area to max(1, target) pages (target:
  // ceil(min_wal_size / page size), or 16 pages), moves the snapshot right after it and truncates
  // the file after the snapshot.
  Status vacuum(bool shrink_wal, std::optional<uint64_t> min_wal_size);
  // Cross-checks the engine's reads against each other (never fails; findings are data).
  CheckResult check() const;
  // The live graph: snapshot with the delta applied, plus the stores' vectors.
  CollectedGraph collect_checkpoint_data() const;

  // ---- Caches (present only when opened with a CacheConfig; cache.h) ----
  CacheControl caches() const { return CacheControl(*this); }

  // ---- Properties of the handle ----
  const std::string& path() const { return path_; }
  bool read_only() const { return read_only_; }
  SyncMode sync_mode() const { return sync_mode_; }
  bool auto_checkpoint() const { return auto_checkpoint_; }
  double checkpoint_threshold() const { return checkpoint_threshold_; }
  // True in the process that opened the database (not in a forked child).
  bool opened_by_this_process() const;
  // (device, inode) of the open file, whatever path names it now: what a writer of other files
  // compares against so that it never writes over the database.
  DbResult<std::pair<uint64_t, uint64_t>> open_file_identity() const;
  // The error that stopped writes on this handle (a failed write or sync on the commit path, an
  // unreadable snapshot, a file cut short, or memory that ran out where the handle's memory was
  // left holding part of a change), if any. Reads continue; every write and checkpoint is refused
  // with it until the database is reopened, and so is the close-time write-back, except after
  // running out of memory (the ring is sound then, and close writes it back).
  std::optional<DbError> write_blocker() const { return gate_.blocker(); }
  // The open found the file damaged: the snapshot the header names could not be read, or the file
  // is shorter than its header says. Such a handle refuses writes and checkpoints and never writes
  // to the file, its close included.
  bool damaged_at_open() const { return gate_.snapshot_failure().has_value(); }
  // The same as a status, for the checkpoint and maintenance steps; also refuses a read-only handle.
  Status check_writable() const;
  // A copy of the in-memory header (tests, statistics, maintenance).
  DbHeader header() const;

  // Names created by get-or-create and not yet in any committed WAL record. A checkpoint notes
  // them before it collects (unlogged_names()) and, once its snapshot holds them, drops exactly
  // those (names_checkpointed): a name created while it ran stays to be logged by the next commit.
  size_t unlogged_name_count() const;
  std::vector<std::pair<NameKind, uint32_t>> unlogged_names() const;
  void names_checkpointed(const std::vector<std::pair<NameKind, uint32_t>>& names);

 private:
  friend class SingleFileView;
  friend class EngineViewBase<SingleFileView, SingleFileDb>;
  friend class SingleFileTxHandle;
  friend class CacheControl;
  SingleFileDb() = default;
  // One try of open (see reopen.h): it sets `attempt.replaced` when the name no longer led to the
  // file it locked, and the open must begin again.
  static DbResult<std::unique_ptr<SingleFileDb>> open_once(const std::string& path, const SingleFileOpenOptions& options,
                                                           OpenTry& attempt);

  // ---- The slot's transaction, reached through a handle (SingleFileTxHandle, whose members are
  // the writes) ----
  bool has_transaction() const;
  DbResult<TxId> begin_slot(bool read_only);
  Status commit_slot();
  Status rollback_slot();

  // The invalidations of the engine's own writes (cache.cpp).
  // The caches hold no state of the database (clearing them changes no read), so they change
  // through a const engine too.
  void cache_invalidate_node(NodeId id) const;
  void cache_invalidate_edge(NodeId src, ETypeId etype, NodeId dst) const;
  void cache_invalidate_key(const std::string& key) const;
  // Runs fn(CacheManager&) under the cache lock held exclusively; nothing without a CacheManager.
  template <class Fn>
  void with_cache_locked(Fn&& fn) const;

  // Writes the header page and the zeroed WAL area of a new database into the file open on `fd`
  // (made by this open, or found holding nothing but zero bytes), syncs it and its directory;
  // fills `pager_` and `header_`. On a failure a file this open made is removed again, and a
  // file it found is left empty.
  Status create_file(UniqueFd fd, const SingleFileOpenOptions& options, bool made_here);
  // At the open of an existing file of `file_len` bytes (fstat on the open descriptor): when the
  // header names more than that (DbHeader::required_file_length), warns and stops the handle as
  // an unreadable snapshot does. A creation cut short names nothing and opens as usual.
  void stop_if_cut_short(uint64_t file_len);
  Status load_snapshot_at_open();
  Status recover_at_open(bool interrupted_checkpoint);
  Status repair_interrupted_checkpoint();
  // Hands the WAL bytes at positions [from, to), which follow a point where reading stopped, to
  // preserve_damaged_wal: commits stranded there are saved beside the database file (read-write)
  // or reported (read-only). A failed save is an error: the bytes must then stay where they are.
  Status keep_stranded_commits(uint64_t from, uint64_t to);
  // keep_stranded_commits for what follows the stop point of each region's scan.
  Status keep_stranded_commits_of_regions();
  // After a recovery whose stream stopped at `stop`, short of the head: keeps the commits stranded
  // behind the stop, then (read-write) moves the head back to the stop, durably.
  Status end_ring_at(uint64_t stop);
  // The close-time write-back (pager and WAL locks held): nothing on a read-only handle or one
  // damaged at open, the stopping error on a stopped handle, else the dirty WAL pages, then the
  // header page with the ring's positions and the counters, then a sync when `sync` is set. A
  // failed write or sync stops the handle.
  Status write_back_locked(bool sync);
  // Zeroes WAL positions [from, to) through the dirty pages (pager and WAL locks held).
  Status zero_wal_locked(uint64_t from, uint64_t to);
  // To be called once a header that reset the ring (the repair at open, a checkpoint, vacuum) is
  // durable, before the next append: zeroes what the ring used before the reset beyond its new
  // region heads (primary up to `old_primary_end`, secondary up to `old_secondary_end`), writes
  // those pages and syncs. Afterwards a header that reaches the disk ahead of the WAL pages it
  // covers finds zeros there, never the records of an earlier ring generation.
  Status clear_stale_wal_locked(uint64_t old_primary_end, uint64_t old_secondary_end);

  // The transaction's txid when it is read-write; NoTransaction / ReadOnly otherwise. A handle's
  // txid (not 0) must name the slot's transaction, checked under the same lock: NoTransaction.
  DbResult<TxId> require_write_tx(TxId handle) const;
  // The same, telling (`held`) whether a vector value of `length` under `key` passes the length
  // check by what the transaction last found the key to hold, without a lock beyond the slot's.
  DbResult<TxId> require_write_tx(TxId handle, PropKeyId key, uint64_t length, bool& held) const;
  // require_write_tx's checks, with tx_mu_ held.
  DbResult<TxId> write_tx_locked(TxId handle) const;
  // Notes for the transaction `txid` that `key`'s items had `length` at removals_ `at`.
  void note_held_length(TxId txid, PropKeyId key, uint64_t length, uint64_t at);
  // Counts a change that may take an item from a key (see removals_).
  void note_item_removal() { removals_.fetch_add(1, std::memory_order_acq_rel); }
  // Appends one record (pager, then WAL lock).
  Status append_wal_record(WalRecordType type, TxId txid, const WalPayload& payload);
  // The road of a write (write.cpp): its change's record appended to the ring, then the change
  // applied to the delta through apply_change. write_change is the whole road, the transaction
  // check of `handle` (a handle's txid) first; a write with checks of its own between the two
  // calls the steps.
  Status write_change(TxId handle, Change& c);
  Status append_change(TxId txid, const Change& c);
  // The same append with the pager and WAL locks held by the caller.
  DbResult<uint64_t> append_change_locked(TxId txid, const Change& c);
  void apply_live(Change& c);
  // What a live write's change reaches: the delta over the current snapshot (delta lock held
  // exclusively).
  ApplyTarget live_target();
  // The rollback under its locks; `entries` is the transaction's size, for the caller to trim the
  // heap by once they are released.
  Status rollback_locked(uint64_t& entries);
  // Ends a read-write transaction without a record of its own (a rollback, or a commit that
  // cannot write its COMMIT): the delta goes back to its state at begin, the ring head back to
  // where the transaction began (the bytes after it zeroed, so they can never be replayed) and its
  // defined names back to the unlogged set. Returns the transaction's size (tx_changes_), for the
  // caller to trim the heap by once its locks are released.
  uint64_t abort_transaction(SingleFileTx& tx);
  void rewind_wal_locked(uint64_t position);
  Status append_unlogged_names_locked(TxId txid, std::vector<std::pair<NameKind, uint32_t>>& appended);
  void stop_writes(const DbError& error) { gate_.stop_for_failed_write(error); }
  // The handle's memory holds part of a change (a commit's vectors, or a transaction its undo
  // could not take back whole): writes and checkpoints stop, close still writes the ring back.
  void stop_partial(const DbError& error) noexcept { gate_.stop_for_partial_memory(error); }
  // abort_transaction, which may run out of memory: then false, the handle stopped (see above).
  bool undo_transaction(SingleFileTx& tx, uint64_t& entries);
  // Enters the names a commit logged ahead of its COMMIT record into the delta (replay does so).
  void enter_logged_names(const std::vector<std::pair<NameKind, uint32_t>>& appended);
  // At most what handing the pending vector changes to the stores allocates.
  size_t stores_room() const;
  void maybe_auto_checkpoint();
  void start_wal_writeback_locked();

  DbResult<uint32_t> get_or_create_name(NameKind kind, std::string_view name);
  NameDictionary& dictionary(NameKind kind) { return dicts_[kind]; }
  const NameDictionary& dictionary(NameKind kind) const { return dicts_[kind]; }
  // Moves the pending vector changes out of the delta (delta lock taken inside).
  PendingVectorList take_pending_vectors();
  // Applies pending vector changes to the stores, in a fixed order (vector lock taken inside).
  void apply_pending(PendingVectorList pending);
  // Rebuilds pending_dims_ from the delta (after a rollback restored it).
  void rebuild_pending_dims();
  // The length the key's vectors and vector values share, the open transaction's included; none
  // when it holds neither (delta lock and vector lock held, shared at least).
  std::optional<uint64_t> key_length_locked(PropKeyId key) const;
  // Refuses a vector value of `length` under `key` on `id` when it would put a second length
  // under the key (the locks taken inside). `held`: whether the key's items have that length.
  Status check_vector_value(NodeId id, PropKeyId key, uint64_t length, bool& held) const;
  // Keeps pending_dims_ in step with a change of (id, key)'s pending entry: a vector of
  // `new_len` components, or a deletion marker when negative (delta lock held exclusively). `own`:
  // the slot's entry before the change, when the caller found it already.
  void note_pending_change(NodeId id, PropKeyId key, int64_t new_len);
  void note_pending_change(NodeId id, PropKeyId key, int64_t new_len, const std::optional<std::vector<float>>* own);
  // ---- Checkpoint internals (checkpoint.cpp, vacuum.cpp) ----
  // A new snapshot written to the file, synced, mapped and parsed, with its vector stores: what
  // the header switch installs. Nothing of it is named by the header yet.
  struct PreparedSnapshot {
    uint64_t start_page = 0;
    uint64_t page_count = 0;
    uint64_t generation = 0;
    SnapshotData::Ptr snapshot;
    VectorStoreMap stores;
    VectorValueCounts values;  // the snapshot's vector values per key (with the stores)
    // The unlogged names noted before the collection: all of them are in the snapshot.
    std::vector<std::pair<NameKind, uint32_t>> names;
  };
  // Writes `bytes` at `start_page` (after the placement check), syncs, maps and parses them.
  DbResult<PreparedSnapshot> write_prepared_snapshot(const std::vector<uint8_t>& bytes, uint64_t start_page,
                                                     uint64_t generation, bool load_stores);
  // Maps and parses the `length` bytes at `start_page`, written and synced (the second half of
  // write_prepared_snapshot).
  DbResult<PreparedSnapshot> read_back_snapshot(uint64_t start_page, uint64_t length, uint64_t generation,
                                                bool load_stores);
  // The same for an image streamed but not yet synced: the sync runs on a thread of its own while
  // this one parses the image, loads its stores and calls `release` (which frees what the writer
  // left), so that the device's time is not added to theirs. Returns once both have ended; a
  // failed sync is the answer before a failed parse, as when one followed the other.
  DbResult<PreparedSnapshot> sync_and_read_back(uint64_t start_page, uint64_t length, uint64_t generation,
                                                const std::function<void()>& release);
  // The mapping of the whole file that a snapshot read back is parsed from.
  DbResult<std::shared_ptr<const MappedFile>> map_whole_file();
  // read_back_snapshot's parse of an image in `mapping`.
  DbResult<PreparedSnapshot> parse_prepared(std::shared_ptr<const MappedFile> mapping, uint64_t start_page,
                                            uint64_t length, uint64_t generation, bool load_stores);
  // Held by a fold from before it writes: the pages it wrote past the file's end, which no header
  // names until its switch, go again when it fails before that (an error, a refusal or memory
  // running out), so that the file has its old length and the room they took is the disk's again.
  // The file is never cut below its length at the start nor below what the header in force names
  // (a vacuum's interim copy), and not at all once writes stopped (what the disk's header names is
  // unknown then). A cut that fails leaves the file longer, which is harmless.
  class FileGrowthUndo {
   public:
    explicit FileGrowthUndo(SingleFileDb& db);
    ~FileGrowthUndo();
    FileGrowthUndo(const FileGrowthUndo&) = delete;
    FileGrowthUndo& operator=(const FileGrowthUndo&) = delete;

   private:
    SingleFileDb& db_;
    uint64_t length_;
  };
  // Collects, builds, places and writes the next snapshot (nothing switched yet).
  DbResult<PreparedSnapshot> prepare_checkpoint(std::optional<CompressionOptions> compression);
  // The blocking checkpoint after the read-only and transaction checks (tx slot lock held).
  Status run_checkpoint(std::optional<CompressionOptions> compression);
  // Writes `next` as page 0 and syncs (pager and header locks held), through the page the handle
  // keeps for it: a checkpoint past its point of no return writes headers too, and must not run
  // out of memory for them. A failure stops writes: the header on disk is then unknown.
  Status write_header_locked(const DbHeader& next);
  // clear_stale_wal_locked after a checkpoint's header switch; a failure stops writes.
  Status retire_wal_locked(uint64_t old_primary_end, uint64_t old_secondary_end);
  // Puts the prepared snapshot and its stores in place and empties the delta (whose old content is
  // freed after the delta's and the snapshot's locks are released): the in-memory half of a header
  // switch (no engine lock held).
  void install_snapshot(PreparedSnapshot prepared, bool clear_delta);
  // At a read-write open: a ring that is empty on the header but whose first bytes still hold a
  // record was left by a checkpoint that stopped between its header switch and the zeroing of
  // the old ring; the zeroing is finished before anything is appended.
  Status finish_ring_retirement();
  // At a read-write open: a file whose creation stopped before its WAL area was allocated (the
  // header written, the file still shorter than the area) gets the area now, durably, as the
  // creation would have. Its log pages are otherwise appended past the file's end, and a power loss
  // between such a write-back's header and the sync could keep the header without the file's new
  // length, which the next open reads as a file cut short.
  Status finish_interrupted_creation();
  // Records vector deletions that became durable at a commit or by replay, so the next checkpoint
  // drops the snapshot's vector property for them (vectors lock held exclusively).
  void note_vector_deletions_locked(const PendingVectorList& pending);

  std::shared_ptr<const SnapshotData> current_snapshot() const;

  std::string path_;
  pid_t owner_pid_ = 0;
  bool holds_file_lock_ = false;  // taken at open (the lock_file option); released by the owner

  mutable std::mutex pager_mu_;
  std::optional<Pager> pager_;
  mutable std::mutex wal_mu_;
  std::optional<WalBuffer> wal_;
  // Where the ring's pages written by commits that do not sync stand in the file (under wal_mu_):
  // their write-back is started behind the head, so the sync of the next checkpoint, which must
  // wait for all of them, finds most already on the device.
  WritebackBehind wal_behind_;
  uint64_t wal_behind_end_ = 0;
  mutable std::shared_mutex header_mu_;
  DbHeader header_;
  // Page 0 as a commit or a checkpoint writes it, kept (with room for a page from the open on) so
  // that neither allocates it where it must not fail: after a COMMIT record, past the header that
  // names a new snapshot (under `header_mu_`).
  std::vector<uint8_t> header_page_;
  mutable std::shared_mutex snapshot_mu_;
  std::shared_ptr<const SnapshotData> snapshot_;
  mutable std::shared_mutex delta_mu_;
  DeltaState delta_;
  // The snapshot's vector values per key, which the delta's count goes on from. Replaced with the
  // snapshot, under delta_mu_ held exclusively; read under it.
  VectorValueCounts snapshot_values_;
  // Per property key: the dimension and count of the pending (uncommitted) vectors in the delta,
  // and how many of its stored vectors the open transaction deleted, so a vector of another length
  // is refused at write time. Guarded by delta_mu_.
  struct PendingDims {
    uint64_t dims = 0;
    uint64_t count = 0;
    uint64_t deleted_stored = 0;
  };
  std::unordered_map<PropKeyId, PendingDims> pending_dims_;
  // Changes the open read-write transaction applied to the delta: its size in the unit of the
  // heap-trim setting (kHeapTrimEntries). Guarded by delta_mu_.
  uint64_t tx_changes_ = 0;

  std::atomic<uint64_t> next_node_id_{1};
  std::atomic<uint64_t> next_tx_id_{1};

  mutable std::mutex tx_mu_;
  // Changes that may have taken an item (a vector or a vector value of a live node) from a key,
  // since the open: apply_change counts the live writes' (ApplyTarget::item_removals), and a fold
  // its own. What a transaction found a key to hold holds while this stands still.
  std::atomic<uint64_t> removals_{0};
  std::optional<SingleFileTx> tx_;
  // Set when a commit failed before its COMMIT record was in the ring: its transaction has been
  // undone, and the caller's rollback that usually follows succeeds.
  bool undone_by_failed_commit_ = false;

  struct NameRefHash {
    size_t operator()(const std::pair<NameKind, uint32_t>& r) const {
      return std::hash<uint64_t>{}((static_cast<uint64_t>(r.first) << 32) | r.second);
    }
  };
  mutable std::mutex names_mu_;
  std::unordered_set<std::pair<NameKind, uint32_t>, NameRefHash> unlogged_names_;

  mutable std::shared_mutex vectors_mu_;
  VectorStoreMap vector_stores_;
  // (node, key) pairs whose vector was deleted since the last checkpoint. The stores no longer
  // know them, so without this the snapshot's vector property would survive the next checkpoint
  // and the vector come back. Guarded by vectors_mu_.
  std::unordered_set<NodePropKey, NodePropKeyHash> deleted_vectors_;
  // Set once the stores hold a vector or a deletion is noted (note_vectors_locked), never
  // cleared: until then a property read knows, without the vector lock, that no committed vector
  // concerns it.
  std::atomic<bool> any_vectors_{false};
  void note_vectors_locked() {
    if (!vector_stores_.empty() || !deleted_vectors_.empty()) any_vectors_.store(true, std::memory_order_release);
  }

  mutable std::shared_mutex cache_mu_;
  mutable std::optional<CacheManager> cache_;

  mutable std::mutex checkpoint_state_mu_;
  uint8_t checkpoint_state_ = 0;  // 0 idle, 1 running, 2 completing

  // Stopped by a failed write or sync on the commit path, by a file cut short, or by a snapshot
  // the header names that could not be read.
  WriteGate gate_;

  double checkpoint_threshold_ = kDefaultCheckpointThreshold;
  bool read_only_ = false;
  bool auto_checkpoint_ = false;
  bool background_checkpoint_ = true;
  SyncMode sync_mode_ = SyncMode::Full;
};

inline bool SingleFileTxHandle::stale() const {
  if (txid_ == 0) return false;
  std::lock_guard lock(db_->tx_mu_);
  return db_->tx_ && db_->tx_->txid != txid_;
}

}  // namespace tovik
