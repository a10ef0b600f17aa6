// MultiFileDb: the multi-file engine, a database kept in a directory (its layout is in
// manifest.h): a manifest naming the current snapshot file and WAL segment, immutable GDS1
// snapshot files, WAL segment files and a lock file. This folder, src/engine/multi_file, is that
// engine: db (open, close, names), read and listing (reads), write (the writes of a transaction),
// tx (begin, commit, rollback and the handle's current transaction), pending (the commit's one
// walk of a transaction's pending changes, beside the rules of a node's deletion), optimize,
// housekeeping, recovery, check, manifest, file_names, the snapshot files (snapshot_file) and the
// log segments (wal_segment, the commit's batch writer with them); versions and conflicts are in
// mvcc/. What it shares with the single-file engine is in src/engine/common (engine.h says what
// every engine offers).
//
// The life of a write:
//   1. A Python member (src/bindings, e.g. Database.set_node_prop) makes its one generic call on
//      the engine the binding's AnyEngine holds (tx_write: visit, then with_current), which hands
//      the write the handle's current transaction, the MultiFileTx that begin_current opened and
//      `current_` holds; without MVCC one read-write transaction is open at a time.
//   2. The write (write.cpp) is checked and kept pending in that transaction (with MVCC its
//      write-set key is recorded); no reader, the writer included, sees it yet.
//   3. Commit (tx.cpp) checks the write set for conflicts (MVCC), then walks the pending changes
//      in log order (pending.h), one walk per stage: it derives the committed versions for the
//      chains from them (MVCC, stamped with a timestamp no reader reaches yet); encodes them as
//      one batch of WAL records, appended to the active segment and synced (every commit,
//      whatever the sync mode); and only then applies them to the delta with apply_change
//      (engine/common/apply.h), the one routine that changes the delta, live or replayed; then the
//      dictionaries and the vector stores: readers see a commit whole or not at all. What may fail
//      comes before the batch is durable (the memory the stages after it take is held by then),
//      so a commit's outcome is what its log says.
//   4. A read makes a MultiFileView (read.cpp, listing.cpp; engine/common/view.h and read.h),
//      which holds the delta lock shared and merges the delta over the memory-mapped snapshot.
//   5. At the next open, recovery replays the active segment's committed transactions
//      (engine/multi_file/wal_segment.h; replay_transactions of engine/common/apply.h; db.cpp, recovery.cpp).
//   6. Optimise (optimize.cpp) folds snapshot, delta and vector stores through the one collector
//      (engine/common/fold.h, which the single-file checkpoint shares) into a new snapshot file,
//      starts the next segment, writes the manifest naming both and starts an empty delta;
//      housekeeping.cpp then removes the files the manifest no longer needs.
//
// With the `mvcc` option any number of transactions may be open at once: each commit is checked
// for write-write conflicts against transactions that committed after it began, committed
// versions are kept in chains, and a background thread collects what no reader needs any more.
// Without it one read-write transaction is open at a time.
//
// Locks, each around the field it names:
//   - `current_` (the handle's own transaction) first: begin_current, commit_current,
//     rollback_current and with_current hold it for the whole call, so it is never taken while
//     another lock of the object is held.
//   - `tx_slot_mu_` (the one-writer marker without MVCC) and the dictionaries' locks are leaves;
//     `names_mu_` is taken before a dictionary's locks, never after.
//   - `delta_mu_` before the TxManager mutex before the VersionStore mutex (a versioned read holds
//     the delta lock shared while it asks the clock and the chains, and commit holds it shared,
//     and the manager's mutex, while it appends versions and writes its batch); the collector
//     thread never takes the delta lock.
//   - `snapshot_mu_` and `vectors_mu_` are taken after `delta_mu_` when both are held; a commit
//     takes `vectors_mu_` shared inside the TxManager and VersionStore mutexes too, so no holder
//     of `vectors_mu_` takes either of those.
// Commits of one database must be serialised by the caller (the Python layer holds the
// interpreter lock); optimise must not run concurrently with any other call.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <set>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "engine/common/apply.h"
#include "engine/common/engine.h"
#include "engine/common/fold.h"
#include "engine/common/names.h"
#include "engine/common/read.h"
#include "engine/common/reopen.h"
#include "engine/common/stats.h"
#include "engine/common/vectors.h"
#include "engine/common/view.h"
#include "engine/common/write_gate.h"
#include "engine/multi_file/folders.h"
#include "engine/multi_file/manifest.h"
#include "engine/multi_file/mvcc/gc.h"
#include "engine/common/delta.h"
#include "storage/snapshot/check.h"
#include "storage/snapshot/reader.h"
#include "storage/types.h"
#include "storage/wal/record.h"
#include "util/dense_hash_map.h"
#include "util/error.h"
#include "util/platform.h"
#include "util/poison_lock.h"

namespace tovik {

struct MultiFileOpenOptions {
  std::optional<uint64_t> mvcc_gc_interval_ms;  // default 5000 (with mvcc)
  std::optional<uint64_t> mvcc_retention_ms;    // default 60000 (with mvcc)
  std::optional<uint32_t> mvcc_max_chain_depth; // default 10 (with mvcc)
  bool read_only = false;
  bool create_if_missing = true;  // create the directory when it does not exist
  bool lock_file = true;
  bool mvcc = false;
  // Paces the wait for another process's lock on the directory (util/pacing.h): a failed check
  // ends the open with its error, nothing taken. None: the system's own wait, which only the
  // holder's close ends.
  WaitPacing* pacing = nullptr;
};

class MultiFileDb;
class MultiFileView;
class PendingChanges;

using NodePropChangesMap = DenseHashMap<NodeId, PropChanges, SeededRunHash>;
// A vector a transaction sets, with a copy of its first elements: its commit checks those for a
// hidden value long after the call, and finds them here with the entry the walk reads anyway.
struct PendingVectorSet {
  explicit PendingVectorSet(std::vector<float>&& v) : head(v), values(std::move(v)) {}
  PendingVectorSet& operator=(std::vector<float>&& v) {
    head = VectorHead(v);
    values = std::move(v);
    return *this;
  }
  VectorHead head;
  std::vector<float> values;
};
static_assert(sizeof(PendingVectorSet) == sizeof(std::vector<float>) + sizeof(VectorHead));
// The vectors a transaction sets, by node and key.
using PendingVectorSets = DenseHashMap<NodePropKey, PendingVectorSet, NodePropKeyHash>;

// A transaction: pending changes held in the handle until commit. Used by one thread at a time.
class MultiFileTx {
  // Only the engine starts a transaction; the key lets it do so in place (in its slot), where the
  // constructor's caller is the slot's own code.
  class StartKey {
    friend class MultiFileDb;
    StartKey() = default;
  };

 public:
  MultiFileTx(StartKey, MultiFileDb* db, TxId txid, uint64_t start_ts, bool read_only)
      : db_(db), txid_(txid), start_ts_(start_ts), read_only_(read_only) {}
  MultiFileTx(MultiFileTx&&) noexcept = default;
  MultiFileTx(const MultiFileTx&) = delete;
  MultiFileTx& operator=(const MultiFileTx&) = delete;

  // Every write but the definitions fails with ReadOnly on a read-only handle and NoTransaction
  // on a finished one, changing nothing.
  DbResult<NodeId> create_node(std::optional<std::string_view> key);
  // create_node(key) followed by set_node_prop for each (key, value) in order, the values moved
  // out: the same pending state and the same write-set entries as the single writes. The first
  // failure ends it; what was written before it stays, the node included when a property failed.
  CreationResult create_node(std::optional<std::string_view> key, std::span<std::pair<PropKeyId, PropValue>> props);
  // A capacity hint: room for `count` more created nodes, so a batch does not rehash the pending
  // map as it grows.
  void reserve_created_nodes(size_t count);
  // Nothing to do here: a transaction's keys reach the delta's key index at commit, whose apply
  // loop looks ahead for them itself.
  void prefetch_created_keys(std::span<const NewNode>) {}
  // The deletion of an id that no node holds (in the database or created by this transaction) is
  // no change unless an edge names the id (one committed, or added here) or this transaction
  // created and deleted the node: then it is a deletion like any other, which takes those edges
  // and hides what is written to the id afterwards (a second deletion of a node drops the edges
  // added to it since the first). Otherwise nothing is recorded, so what is written under the id
  // stays as it is; a single file logs and records it as it logs every write.
  Status delete_node(NodeId id);
  Status add_edge(NodeId src, ETypeId etype, NodeId dst);
  Status delete_edge(NodeId src, ETypeId etype, NodeId dst);
  Status set_node_prop(NodeId id, PropKeyId key, PropValue value);
  Status delete_node_prop(NodeId id, PropKeyId key);
  Status add_node_label(NodeId id, LabelId label);
  Status remove_node_label(NodeId id, LabelId label);
  Status set_edge_prop(NodeId src, ETypeId etype, NodeId dst, PropKeyId key, PropValue value);
  Status delete_edge_prop(NodeId src, ETypeId etype, NodeId dst, PropKeyId key);
  // Validated here (its length against the key's vectors and vector values, this transaction's
  // own and the committed ones it leaves: one length per key, engine/common/vectors.h; then NaN,
  // infinity, all zeros, empty), and the length again at commit, against the state the commit
  // applies to, so commit never drops a vector silently. A vector value set as a property on a
  // node that lives is held to the key's length too.
  Status set_node_vector(NodeId id, PropKeyId key, std::vector<float> vector);
  Status delete_node_vector(NodeId id, PropKeyId key);
  // Names defined here reach the dictionaries at commit; until then a lookup by name does not find
  // them. A name keeps one id: a second definition in this transaction, a definition of the same
  // name in another open transaction and a get-or-create of it all return the id drawn first.
  DbResult<LabelId> define_label(std::string_view name);
  DbResult<ETypeId> define_etype(std::string_view name);
  DbResult<PropKeyId> define_propkey(std::string_view name);

  TxId txid() const { return txid_; }
  uint64_t start_ts() const { return start_ts_; }
  bool read_only() const { return read_only_; }
  bool finished() const { return finished_; }
  // Entries of the pending maps (a created node, an added or deleted edge, a node's or an edge's
  // property changes, ...): a measure of the memory the transaction holds.
  size_t pending_entries() const {
    size_t n = created_nodes_.size() + deleted_nodes_.size() + node_props_.size() + labels_added_.size() +
               labels_removed_.size() + edge_props_.size() + write_set_.recorded().size();
    for (const auto& [src, ends] : added_edges_) n += ends.size();
    for (const auto& [src, ends] : deleted_edges_) n += ends.size();
    return n;
  }

  // ---- Pending changes (read access for tests and the commit) ----
  const NodeDeltaMap& created_nodes() const { return created_nodes_; }
  // fn(id, key) for each node created here with a key, in no order; the views hold until the
  // transaction ends.
  template <class F>
  void for_each_created_key(F&& fn) const {
    for (const auto& [id, created] : created_nodes_) {
      if (created.key) fn(id, keys_.view(created.key));
    }
  }
  const NodeIdSet& deleted_nodes() const { return deleted_nodes_; }
  const AdjacencyMap& added_edges() const { return added_edges_; }
  const AdjacencyMap& deleted_edges() const { return deleted_edges_; }
  const NodePropChangesMap& node_props() const { return node_props_; }
  const std::unordered_map<NodeId, LabelSet, SeededHash>& labels_added() const { return labels_added_; }
  const std::unordered_map<NodeId, LabelSet, SeededHash>& labels_removed() const { return labels_removed_; }
  const EdgePropMap& edge_props() const { return edge_props_; }
  const NameMap& new_labels() const { return new_labels_; }
  const NameMap& new_etypes() const { return new_etypes_; }
  const NameMap& new_propkeys() const { return new_propkeys_; }
  const PendingVectorSets& vectors_set() const { return vectors_set_; }
  const std::unordered_set<NodePropKey, NodePropKeyHash>& vectors_deleted() const { return vectors_deleted_; }

 private:
  friend class MultiFileDb;
  friend class PendingChanges;

  Status check_writable() const;
  // Adds the key to the write set (MVCC only).
  void record(const WriteKey& key);
  // Whether the transaction deleted the node (one it created, or a committed one).
  bool deleted_here(NodeId id) const;
  // Whether the edge lives in the transaction's view: added here, or committed and neither deleted
  // here nor taken by the deletion of an end.
  bool edge_live_here(const EdgeTriple& e) const;
  // Whether an edge that lives in the committed state or among the pending additions names `id`.
  bool named_by_an_edge(NodeId id) const;
  // A deletion took the edge: its properties die with it. Those pending here go now; the committed
  // ones are listed in props_dropped_, and commit logs their deletion (settle_deletions).
  void edge_props_die(const EdgeTriple& e);
  // Drops the node's pending property, label and edge changes, made before its deletion.
  void forget_writes_to(NodeId id);
  // At commit (pending.cpp, rules 1, 3 and 5): drops the pending additions of edges into nodes
  // the transaction deleted after adding them, turns props_dropped_ into pending deletions of the
  // committed properties no later write replaced, and returns the nodes created and deleted here
  // whose ids a logged change still names.
  std::vector<NodeId> settle_deletions();
  // Part of settle_deletions: the committed properties of the edges in props_dropped_ become
  // pending deletions, and those of the committed edges of the nodes deleted here are listed in
  // taken_props_, for every key no later write of this transaction replaced.
  void drop_committed_props();
  // The pending changes of the edge's properties, made on its first write.
  PropChanges& pending_edge_props(const EdgeTriple& e);
  void index_edge_props(const EdgeTriple& e);
  // The pending property changes of `id`: its created_nodes_ record's, else its node_props_ entry.
  PropChanges& pending_props(NodeId id);
  // Whether the key reads a vector in the transaction's view (its own writes over the committed
  // state), which decides whether deleting the node's vector takes the property too.
  bool key_reads_vector(NodeId id, PropKeyId key) const;
  // The pending change of the node's property `key` (a value, or its deletion); null for none.
  const PropChange* pending_prop(NodeId id, PropKeyId key) const;
  // A vector set takes a value its slot's vector hides (vector_takes_hidden_value), judged in call
  // order. The commit applies a transaction's property changes before its vectors, so a call
  // judges it where the commit could not, on the transaction's view, and leaves the outcome as the
  // pending value: a property this transaction writes, or the committed one once an earlier call
  // of it changed the slot's vector. Called before the set changes the pending vectors; `own` is
  // the vector this transaction set in the slot before (null: none).
  Status settle_hidden_value(const NodePropKey& slot, std::span<const float> vector, const std::vector<float>* own);
  // Whether the commit leaves the key's property alone when it sets the slot's vector
  // (Change::settled): the property is this transaction's to decide (it writes it, or it created
  // or deleted the node), and settle_hidden_value has done so.
  bool settles_vector(const NodePropKey& slot) const {
    // Most transactions of vector sets create, delete and write the properties of no node.
    if (created_nodes_.empty() && node_props_.empty() && deleted_nodes_.empty() && deleted_created_.empty()) {
      return false;
    }
    return settles_vector_here(slot);
  }
  bool settles_vector_here(const NodePropKey& slot) const;
  struct PendingVectorKey;
  // The property write behind set_node_prop, delete_node_prop and the property changes the vector
  // calls make (a PropValue, or std::nullopt for a deletion): keeps the count of this
  // transaction's vector values. `known`: the key's entry in vector_keys_ where the caller found
  // it; `held` false: a vector value of another length than the key's items, on a node that does
  // not live, which holds the key to nothing.
  template <class Value>
  void put_prop(NodeId id, PropKeyId key, Value&& value, PendingVectorKey* known = nullptr, bool held = true);
  // Takes a vector or vector value of `length` into the key's counts (before counting it).
  static void note_item_length(PendingVectorKey& pending, size_t length);
  // Whether the node lives once this transaction commits, as far as the transaction decides it.
  bool lives_after(NodeId id) const;
  // The length check of a vector or vector value of `length` under `key` (engine/common/vectors.h):
  // against this transaction's own vectors and values of the key, then against the committed
  // ones, unless this transaction takes them all. The usual write, of the length the key's items
  // have, reads neither a node nor the transaction's writes.
  // `own`, when given, receives the key's entry in vector_keys_ (null: none).
  Status check_vector_length(PropKeyId key, uint64_t length, PendingVectorKey** own = nullptr);
  // The usual case of check_vector_length, in line: a run of writes of one length under a key this
  // transaction holds to it, against a committed length it read at the committed version that
  // stands now. `own` receives the key's entry when it has one.
  bool holds_length(PropKeyId key, uint64_t length, PendingVectorKey*& own);
  // The length this transaction's items under `key` share: its vectors, and its vector values on
  // nodes that live after it. Walks what the transaction wrote: for a write whose length differs
  // from the last one the key took.
  std::optional<uint64_t> own_items_length(PropKeyId key) const;
  bool takes_all_committed(PropKeyId key);
  // How many of the committed vectors and vector values of live nodes under `key` this
  // transaction takes (deletes, replaces or overwrites), as the commit would apply it to `view`.
  uint64_t committed_items_taken(const MultiFileView& view, const VectorStoreMap& stores, PropKeyId key) const;
  // At commit: the one length per key, against the state the commit applies to.
  Status check_lengths_at_commit(const MultiFileView& view, const VectorStoreMap& stores);

  // What a call decided from the committed state (what the key reads, whether a vector hides a
  // value) must hold for the state its commit applies to, which an optimise beside the open
  // transaction or another transaction's commit may change. So a slot's calls from its first one
  // that reads the committed state on are kept in order (SlotCalls), and the commit runs them again
  // against its own state (settle_calls), as a single file runs each call against its state; the
  // maps keep what each call decided on the state it saw. A slot's first call needs no record
  // when it reads nothing committed, or when it is a lone vector set (the commit judges that one,
  // Change::settled); a slot of a node created or deleted here is the transaction's alone.
  // The calls of all slots lie in one log (call_log_, their vectors' floats in call_floats_), each
  // slot's chained from its first to its last: a record costs no allocation of its own, and a
  // transaction of many vector deletions stays as cheap per call as one of few.
  static constexpr size_t kNoCall = SIZE_MAX;
  struct SlotCall {
    enum class Kind : uint8_t { SetProp, DeleteProp, SetVector, DeleteVector };
    Kind kind;
    size_t next = kNoCall;           // the slot's next call in call_log_
    std::optional<PropValue> value;  // SetProp
    size_t floats = 0;               // SetVector: the vector as given, call_floats_[floats, + length)
    size_t length = 0;
  };
  struct SlotCalls {
    // The slot's pending property change when the record began (none: none was pending).
    std::optional<PropChange> start;
    size_t first = kNoCall;
    size_t last = kNoCall;
    size_t count = 0;
  };
  // Records a call on the slot, before the call changes the maps. A property write alone, in a
  // transaction that recorded no call and set no vector, needs no record: told here, in line.
  void note_call(const NodePropKey& slot, SlotCall::Kind kind, const PropValue* value, std::span<const float> vector) {
    const bool vector_call = kind == SlotCall::Kind::SetVector || kind == SlotCall::Kind::DeleteVector;
    if (slot_calls_.empty() && !vector_call && vectors_set_.empty()) return;
    note_call_slow(slot, kind, value, vector);
  }
  void note_call_slow(const NodePropKey& slot, SlotCall::Kind kind, const PropValue* value, std::span<const float> vector);
  // Appends a call to the slot's record.
  void append_call(SlotCalls& calls, SlotCall::Kind kind, const PropValue* value, std::span<const float> vector);
  // Forgets the records of a node the transaction deletes (what follows its deletion is its own):
  // a look-up per key of vector_keys_, which names the key of every record. Their calls stay in
  // the log, unchained.
  void forget_calls(NodeId id);
  // Runs the slot's calls against `view` and the stores and leaves their outcome in the maps.
  void settle_calls(const NodePropKey& slot, SlotCalls& calls, const MultiFileView& view, const VectorStoreMap& stores);
  DbResult<uint32_t> define(NameKind kind, std::string_view name);
  NameMap& pending_names(NameKind kind) {
    return kind == NameKind::Label ? new_labels_ : kind == NameKind::EdgeType ? new_etypes_ : new_propkeys_;
  }
  const NameMap& pending_names(NameKind kind) const { return const_cast<MultiFileTx*>(this)->pending_names(kind); }

  MultiFileDb* db_;
  NodeDeltaMap created_nodes_;
  // The texts of created_nodes_' keys.
  KeyArena keys_;
  NodeIdSet deleted_nodes_;
  // What a node's deletion leaves that the net maps below cannot say (the rules are in pending.h;
  // each set is the one trace of the order of two calls that the commit needs):
  // committed nodes deleted a second time, each logged with a second DeleteNode (rule 4);
  NodeIdSet deleted_again_;
  // nodes created and then deleted here, whose records are gone from created_nodes_ (rule 5);
  NodeIdSet deleted_created_;
  // pending additions made after an end's deletion, which outlive it where the additions made
  // before it go with the node at commit (rule 1);
  std::unordered_set<EdgeTriple, EdgeTripleHash> added_after_deletion_;
  // Every end of an entry added_after_deletion_ has held, so that a deletion passes over that set
  // only when an entry may name the node (it rarely does: the node was deleted, an edge added to
  // it, and it is deleted again).
  NodeIdSet after_deletion_ends_;
  // edges a deletion took, whose committed properties die with them (rule 3);
  std::unordered_set<EdgeTriple, EdgeTripleHash> props_dropped_;
  // and, listed at commit, each committed property of the committed edges that the deletions of
  // nodes take, but those this transaction wrote again (rule 3).
  std::vector<std::pair<EdgeTriple, PropKeyId>> taken_props_;
  AdjacencyMap added_edges_;
  AdjacencyMap deleted_edges_;
  // Property changes of nodes this transaction did not create. A created node's are in its
  // created_nodes_ record: a batch then costs no look-up per node here, neither at the write nor at
  // commit, and the commit's walk finds them with the creation they follow.
  NodePropChangesMap node_props_;
  std::unordered_map<NodeId, LabelSet, SeededHash> labels_added_;
  std::unordered_map<NodeId, LabelSet, SeededHash> labels_removed_;
  EdgePropMap edge_props_;
  // How many writes of each kind the transaction made: bounds of what its commit adds to the
  // change set, from which the commit takes the memory its apply needs (MultiFileDb::commit_room).
  // Never lowered, so a write a later one undid still counts.
  struct Written {
    uint64_t node_props = 0;
    uint64_t labels = 0;
    uint64_t added_edges = 0;
    uint64_t deleted_edges = 0;
    uint64_t edge_props = 0;
  };
  Written written_;
  // The triples of edge_props_ by each end, so that a node's deletion finds the properties written
  // to its edges without a pass over all of them. Made at the first deletion that needs it (a load
  // that deletes no node never pays for it) and kept up by every later first write of a triple; it
  // may name triples that have left edge_props_ since.
  DenseHashMap<NodeId, std::vector<EdgeTriple>, SeededRunHash> edge_props_by_end_;
  bool edge_props_by_end_indexed_ = false;
  NameMap new_labels_;
  NameMap new_etypes_;
  NameMap new_propkeys_;
  // A transaction of many vector writes keeps them side by side (no allocation per entry, one index
  // probe per write), so a write costs the same in its first thousand as in its hundred thousandth.
  PendingVectorSets vectors_set_;
  std::unordered_set<NodePropKey, NodePropKeyHash> vectors_deleted_;
  // Every vector key `vectors_set_` or `vectors_deleted_` names, with how many vectors of it
  // `vectors_set_` holds and their dimension (all alike: set_node_vector refuses a second one), so
  // neither a set nor a node deletion walks the pending vectors, which would make a transaction's
  // writes quadratic in its size.
  // Also every key of a vector value set here, with how many it wrote (`value_count`, on nodes that
  // live or not, replaced since or not: whether a node lives, and what it holds, is read only where
  // lengths differ);
  // `dimensions` is the length of the last vector or value it took, which its items share, and
  // `one_length` tells that every vector and value it took under the key had that length (a commit
  // then holds the key to it without reading the nodes). `all_taken_at`: the committed version + 1
  // at which the transaction was found to take every committed vector and vector value of the key
  // (0: not found), which no later call undoes.
  struct PendingVectorKey {
    size_t set_count = 0;
    size_t value_count = 0;
    size_t dimensions = 0;
    bool one_length = true;
    uint64_t all_taken_at = 0;
    // The committed length of the key (committed_key_length; 0: none) as of committed_version()
    // length_at - 1, so that a run of sets under one key asks the committed state once.
    uint64_t length_at = 0;
    uint64_t committed_length = 0;
  };
  DenseHashMap<PropKeyId, PendingVectorKey, SeededHash> vector_keys_;
  // The key's entry, found (null: none) or made. A run of writes under one key finds it once: the
  // last entry found is kept until the map next takes a key, which may move its entries.
  PendingVectorKey* find_vector_key(PropKeyId key) {
    if (last_vector_entry_ && last_vector_key_ == key) return last_vector_entry_;
    const auto it = vector_keys_.find(key);
    if (it == vector_keys_.end()) return nullptr;
    last_vector_key_ = key;
    last_vector_entry_ = &it->second;
    return last_vector_entry_;
  }
  PendingVectorKey& vector_key(PropKeyId key) {
    if (PendingVectorKey* found = find_vector_key(key)) return *found;
    last_vector_entry_ = nullptr;
    PendingVectorKey& made = vector_keys_.try_emplace(key).first->second;
    last_vector_key_ = key;
    last_vector_entry_ = &made;
    return made;
  }
  PropKeyId last_vector_key_ = 0;
  PendingVectorKey* last_vector_entry_ = nullptr;
  // Whether the transaction set a vector value (the commit's length check then reads them all).
  bool vector_values_ = false;
  DenseHashMap<NodePropKey, SlotCalls, NodePropKeyHash> slot_calls_;
  std::vector<SlotCall> call_log_;
  std::vector<float> call_floats_;
  // With MVCC, the keys this transaction wrote, handed to the transaction manager at commit.
  WriteSet write_set_;
  TxId txid_ = 0;
  uint64_t start_ts_ = 0;
  bool read_only_ = false;
  bool finished_ = false;
};

// A consistent read view: holds the delta lock shared and a reference to the snapshot current
// when it was made. The same-named methods of MultiFileDb make a view for one call; a caller that
// reads many things from one state (the export) makes one view and calls these, never the
// MultiFileDb methods (a second shared lock on the same thread could deadlock behind a writer).
// No write may be made on a thread while it holds a view.
class MultiFileView : public EngineViewBase<MultiFileView, MultiFileDb> {
 public:
  MultiFileView(MultiFileView&&) noexcept = default;

  // With MVCC, node_exists, edge_exists, get_node_prop and get_edge_prop answer from the item's
  // version chain when it has one (see engine/multi_file/mvcc/version_chain.h); the other reads ignore versions.
  bool node_exists(NodeId id) const;
  bool edge_exists(NodeId src, ETypeId etype, NodeId dst) const;
  std::optional<std::string> get_node_key(NodeId id) const;
  std::optional<PropValue> get_node_prop(NodeId id, PropKeyId key) const;
  std::optional<PropValue> get_node_prop_unversioned(NodeId id, PropKeyId key) const;
  std::optional<PropMap> get_node_props(NodeId id) const;
  // Absent when the edge does not exist.
  std::optional<PropMap> get_edge_props(NodeId src, ETypeId etype, NodeId dst) const;
  // Unlike get_edge_props, and unlike the single file's, this read asks the property, not the
  // edge: what the delta recorded for the triple decides before any existence test, so a property
  // set on a triple that is not (or no longer) an edge reads once committed, the same with MVCC.
  // Only a snapshot edge the delta deleted answers nothing. A fold drops such a property with its
  // triple: a snapshot keeps properties only with their edge.
  std::optional<PropValue> get_edge_prop(NodeId src, ETypeId etype, NodeId dst, PropKeyId key) const;
  std::optional<PropValue> get_edge_prop_unversioned(NodeId src, ETypeId etype, NodeId dst, PropKeyId key) const;
  // The snapshot's edges in stored order (type, then neighbour) less those the delta deleted,
  // then the delta's added edges in (type, neighbour) order. Not sorted as a whole.
  NeighbourList get_out_edges(NodeId id) const;
  NeighbourList get_in_edges(NodeId id) const;
  bool node_has_label(NodeId id, LabelId label) const;
  std::optional<std::vector<float>> get_node_vector(NodeId id, PropKeyId key) const;
  bool has_node_vector(NodeId id, PropKeyId key) const;

  // Snapshot nodes in snapshot order (ascending ids), then created nodes in ascending id order.
  std::vector<NodeId> list_nodes() const;
  // The same listing from the element after `after` (from the start without one), appended to
  // `out` until it holds `count` ids: after `after` where it is listed; else at the first greater
  // id when the listing ascends as a whole, or, when the created run starts below the end of the
  // snapshot's, at the first greater id of the run `after` belongs to (the snapshot's when the
  // snapshot holds it). False when !listings_seekable().
  bool list_nodes_after(std::optional<NodeId> after, uint64_t count, std::vector<NodeId>& out) const;
  uint64_t count_nodes() const;
  // The snapshot's edges grouped by source in snapshot order, then the delta's added edges by
  // source ascending, each source's by (edge type, destination).
  std::vector<EdgeTriple> list_edges(std::optional<ETypeId> etype = std::nullopt) const;
  uint64_t count_edges(std::optional<ETypeId> etype = std::nullopt) const;

 private:
  friend class MultiFileDb;
  friend class EngineViewBase<MultiFileView, MultiFileDb>;
  explicit MultiFileView(const MultiFileDb& db);

  // The deleted-node set is not consulted, and the delta's added edges follow the snapshot's.
  static constexpr EdgeListRules kEdgeListRules{false, false};

  // Whether the node listing ascends as a whole: its last snapshot node is below its first
  // created one (or a run is empty).
  bool listing_ascending() const;
  // The next live node the delta created that the snapshot does not hold, at or above `from`:
  // the created run of the node listing, ascending.
  std::optional<NodeId> next_unheld_created(NodeId from) const;
  // The current logical time of the transaction manager (MVCC only).
  uint64_t read_ts() const;
  // Every live edge touching `id` (snapshot edges not deleted, delta-added edges).
  std::vector<EdgeTriple> live_edges_of(NodeId id) const;
  // Optimise writes the node vectors into the properties (engine/common/vectors.h); the
  // property reads apply the same rules to the merged properties of an existing node: every slot,
  // or `only`. Returns whether `props` changed.
  bool apply_vectors(NodeId id, PropMap& props, std::optional<PropKeyId> only) const;
  // The slot (id, key) as the vector rules leave it, when they change it: optimise drops the
  // property's version chain then, so the rules' value wins over a versioned read too.
  // `read`: the unversioned value, where it was read and the vector leaves it as it is.
  std::optional<std::optional<PropValue>> vector_slot(NodeId id, PropKeyId key,
                                                      std::optional<std::optional<PropValue>>& read) const;
};

class MultiFileDb : public NameLookups, public OneCallReads<MultiFileDb> {
 public:
  using View = MultiFileView;
  using Tx = MultiFileTx;
  // A directory's writes wait in the caller's transaction until its commit (engine/common/batch.h).
  static constexpr BatchRule kBatchRule = BatchRule::JoinCurrent;
  // A directory's snapshots are written uncompressed; the optimise options are not read.
  struct NoOptions {};
  using OptimizeOptions = NoOptions;

  // Opens the directory `path`. The directory is found by its name before the lock is taken, and
  // the lock may wait for another process, which may meanwhile replace what the name holds (a
  // restore): the open then looks again, so a handle never holds a copy that its name no longer
  // leads to.
  static DbResult<std::unique_ptr<MultiFileDb>> open(const std::string& path, const MultiFileOpenOptions& options);

  // Releases everything without a sync (see close()).
  ~MultiFileDb();
  MultiFileDb(const MultiFileDb&) = delete;
  MultiFileDb& operator=(const MultiFileDb&) = delete;

  // Forces the active segment to disk and closes it, stops and joins the collector thread and
  // releases the lock file. The caller drops the object afterwards. Returns the sync's error, if
  // any (everything is released all the same).
  Status close();

  // ---- Transactions ----
  // A read-only transaction never fails: it is allowed on a read-only handle, on a stopped one
  // and beside the one writer.
  DbResult<MultiFileTx> begin(TxMode mode = TxMode::ReadWrite);
  // begin, the transaction made in `slot` (which must be empty) rather than moved there: a
  // transaction holds some twenty maps, each moved and each destroyed again on the way.
  Status begin_in(std::optional<MultiFileTx>& slot, TxMode mode);
  Status commit(MultiFileTx& tx);
  Status rollback(MultiFileTx& tx);

  // ---- The handle's own transaction (what Database.begin opens). A directory's transaction
  // waits in the handle's slot until commit; an empty or taken slot is refused before the engine
  // sees the call. ----
  // Refused with AlreadyActive when the slot holds one; else begin(mode) into the slot.
  TxResult<TxId> begin_current(TxMode mode);
  // The transaction is taken out of the slot before the engine sees it, so a failed commit
  // consumes it as well. Refused with NoTransaction when the slot is empty.
  TxResult<void> commit_current();
  TxResult<void> rollback_current();
  TxResult<bool> has_current() const;
  // fn(MultiFileTx&) on the slot's transaction, under the slot's mutex for the whole call; the
  // transaction stays in the slot whatever the outcome, so a failed write never ends it.
  // A write that runs out of memory ends the transaction (see end_after_failed_write) and throws
  // std::bad_alloc once the slot is released: the slot is not poisoned by it (any other exception
  // poisons it).
  template <class F>
  auto with_current(F&& fn) -> TxResult<result_value_t<decltype(fn(std::declval<MultiFileTx&>()))>> {
    {
      auto slot = current_.lock();
      if (!slot) return make_err(TxFailure(SlotRefusal::Poisoned));
      std::optional<MultiFileTx>& held = **slot;
      if (!held) return make_err(TxFailure(SlotRefusal::NoTransaction));
      try {
        return poison_on_failure<OutOfMemory::Spares>(*slot, [&] { return as_tx_result(fn(*held)); });
      } catch (const std::bad_alloc&) {
        end_after_failed_write(held);
      }
    }
    throw std::bad_alloc();
  }

  // ---- Name dictionaries (outside transactions; never fail). A name entered here is logged
  // with the next read-write commit, so it keeps its id across a reopen. A name that an open
  // transaction has defined but not committed is entered with the id the definition drew. ----
  DbResult<LabelId> get_or_create_label(std::string_view name);
  DbResult<ETypeId> get_or_create_etype(std::string_view name);
  DbResult<PropKeyId> get_or_create_propkey(std::string_view name);
  // get_label_id, get_etype_id, get_propkey_id and the three get_*_name come from NameLookups.

  // ---- Reads: one view per call (OneCallReads, engine/common/view.h), or many on one view ----
  MultiFileView read() const { return MultiFileView(*this); }
  std::optional<PropValue> get_node_prop_unversioned(NodeId id, PropKeyId k) const {
    return read().get_node_prop_unversioned(id, k);
  }
  DbStats stats() const;
  // The MVCC figures (absent without MVCC), read under the TxManager and then the GcState mutex.
  std::optional<MvccStats> mvcc_stats() const;

  // ---- Maintenance ----
  // Folds snapshot and delta into a new snapshot file, starts the next WAL segment and writes the
  // manifest naming both; then removes superseded snapshot files and the WAL segments older than
  // the one before the new segment. No other call may run meanwhile.
  Status optimize(const OptimizeOptions& = {});
  // The engine's fold (engine/common/engine.h): optimise with the default options.
  Status fold() { return optimize(); }
  // NoOptions whatever is given (see OptimizeOptions).
  static Result<OptimizeOptions, std::string> optimize_options(const std::optional<CompressionRequest>&) {
    return OptimizeOptions{};
  }
  // A directory folds its log only in optimize.
  NotOnThisLayout checkpoint() { return {}; }
  NotOnThisLayout background_checkpoint() { return {}; }
  // No WAL ring to measure.
  NotOnThisLayout should_checkpoint(double) const { return {}; }
  // A directory has no WAL area to shrink.
  NotOnThisLayout vacuum(bool, std::optional<uint64_t>) { return {}; }
  // The directory layout has no caches.
  NotOnThisLayout caches() { return {}; }
  // The structural check of the current snapshot file (check.cpp); the delta is not examined.
  CheckResult check() const;
  // The graph optimise would write now: snapshot, delta and the stores' vectors, folded.
  CollectedGraph collect_optimize_data() const;

  // ---- Properties of the handle ----
  const std::string& path() const { return path_; }
  // The directory and its folders as the open took them (folders.h): what an online backup reads
  // and what an export must not write into, whatever the names lead to now. Optimise may make a
  // folder missing until then, so a caller keeps optimise out while it looks (the binding's
  // shared lock does).
  const DatabaseFolders& folders() const { return folders_; }
  bool read_only() const { return read_only_; }
  // True in the process that opened the database (not in a forked child).
  bool opened_by_this_process() const;
  bool has_mvcc() const { return mvcc_ != nullptr; }
  const Manifest& manifest() const { return manifest_; }
  uint64_t wal_write_offset() const { return wal_write_offset_.load(); }
  // The error that stopped writes on this handle (a failed write or sync of the log, an
  // unreadable snapshot, a commit whose apply ran out of memory after its log write, or a folder
  // whose name leads elsewhere), if any. Reads continue; begin, commit and optimise are refused
  // with it (optimise not for the folder: it may take the folders the names lead to).
  std::optional<DbError> write_blocker() const { return gate_.blocker(); }
  // The shared MVCC parts (tests and statistics); null without MVCC.
  const std::shared_ptr<MvccState>& mvcc() const { return mvcc_; }
  size_t unlogged_name_count() const;

 private:
  // One try of open (see reopen.h): it sets `attempt.replaced` when the name no longer led to the
  // directory it locked, and the open must begin again.
  static DbResult<std::unique_ptr<MultiFileDb>> open_once(const std::string& path, const MultiFileOpenOptions& options,
                                                          OpenTry& attempt);
  friend class MultiFileTx;
  friend class MultiFileView;
  friend class EngineViewBase<MultiFileView, MultiFileDb>;
  MultiFileDb() = default;

  Status open_segment_for_append(uint64_t valid_end, bool header_ok);
  NameDictionary& dictionary(NameKind kind) { return dicts_[kind]; }
  const NameDictionary& dictionary(NameKind kind) const { return dicts_[kind]; }
  DbResult<uint32_t> get_or_create_name(NameKind kind, std::string_view name);
  // The id of a name defined in `tx`: the dictionary's, else one pending in an open transaction,
  // else a new one; entered into the transaction's pending definitions `own` unless known.
  uint32_t define_name(NameKind kind, std::string_view name, NameMap& own);
  // Forgets the pending definitions of a transaction that ends without committing them.
  void release_pending_names(const MultiFileTx& tx);
  void stop_writes(const DbError& error) { gate_.stop_for_failed_write(error); }
  // Fails, and stops every later write, when wal/ or snapshots/ no longer lead to the folders the
  // handle holds: before each durable step. Only an optimise ends that stop (optimize.cpp).
  Status check_folder_names();
  Status check_can_write() const;
  void end_failed(MultiFileTx& tx);
  void end_after_failed_write(std::optional<MultiFileTx>& held) noexcept;
  SnapshotData::Ptr current_snapshot() const;
  // Writes the batch of records `emit(writer)` adds (Begin and Commit around them) at the end of
  // the active segment and syncs it (see tx.cpp).
  template <class Emit>
  Status append_batch(TxId txid, Emit&& emit);
  // The stages of commit (tx.cpp), in order. Each ends a transaction it fails.
  Status commit_read_only(MultiFileTx& tx);
  // Refuses a commit the handle or the vector stores no longer allow. Before that, the calls the
  // transaction made on the committed state are settled against the state the commit applies to
  // (settle_at_commit).
  Status check_commit(MultiFileTx& tx);
  Status settle_at_commit(MultiFileTx& tx);
  // The committed vectors and vector values under `key`: how many, and their length.
  std::optional<uint64_t> committed_key_length(PropKeyId key) const;
  uint64_t committed_key_items(const MultiFileView& view, PropKeyId key) const;
  // Changed by every commit's apply and every optimise (under the lock of what it changes).
  uint64_t committed_version() const { return committed_version_.load(std::memory_order_acquire); }
  // The names get-or-create entered and no commit logged yet, led into the batch; returns them.
  std::vector<std::pair<NameKind, uint32_t>> lead_unlogged_names(const MultiFileTx& tx, PendingChanges& pending);
  // With MVCC, the conflict test, the batch and the commit bookkeeping under one hold of the
  // manager's mutex; else the batch alone.
  struct Committed {
    uint64_t commit_ts = 0;
    bool others_active = false;
  };
  DbResult<Committed> log_batch(MultiFileTx& tx, PendingChanges& pending);
  // With MVCC, before the log write: the versions the changes make, stamped with the commit's
  // timestamp (the edges a deletion takes are listed in `taken`); and, should the commit not go
  // ahead, the same versions taken back.
  void append_versions(TxId txid, PendingChanges& pending, const Committed& at, const MultiFileView& view,
                       std::vector<EdgeTriple>& taken);
  void take_versions_back(TxId txid, PendingChanges& pending, const std::vector<EdgeTriple>& taken) noexcept;
  // The memory the stages after the log write take at most, in bytes: what the delta, the
  // dictionaries and the stores add for the transaction's changes (tx.cpp).
  size_t commit_room(const MultiFileTx& tx, const PendingChanges& pending, const MultiFileView& view) const;
  // Before the log write: the edge sets' pool made ready for the transaction's edges when one slab
  // does it, so that a small commit maps no room for them (see DeltaState::ready_edge_pool).
  void ready_edge_pool(const MultiFileTx& tx);
  // The end of a commit whose batch is durable.
  void finish_committed(MultiFileTx& tx) noexcept;
  // Stops the handle's writes: its memory holds part of a change its log holds.
  void stop_partial(const DbError& error) noexcept { gate_.stop_for_partial_memory(error); }
  // Applies the changes to the delta; the vector changes are handed back for the stores.
  PendingVectorList apply_to_delta(MultiFileTx& tx, PendingChanges& pending);
  void enter_names(const MultiFileTx& tx, const std::vector<std::pair<NameKind, uint32_t>>& logged);
  void apply_to_stores(MultiFileTx& tx, PendingVectorList to_stores);
  // collect_optimize_data with the delta lock already held shared; `vector_slots` as compact's.
  CollectedGraph collect_locked(std::vector<NodePropKey>* vector_slots) const;

  std::string path_;
  // The directory and its folders as the open found them: what optimise and housekeeping write
  // into and remove from, whatever the names lead to later (folders.h).
  DatabaseFolders folders_;
  pid_t owner_pid_ = 0;
  Manifest manifest_;
  mutable std::shared_mutex snapshot_mu_;
  SnapshotData::Ptr snapshot_;
  UniqueFd wal_file_;
  std::atomic<uint64_t> wal_write_offset_{0};
  mutable std::shared_mutex delta_mu_;
  DeltaState delta_;
  // The snapshot's vector values per key, which the delta's count goes on from (under `delta_mu_`,
  // replaced with the snapshot).
  VectorValueCounts snapshot_values_;
  std::atomic<uint64_t> committed_version_{0};
  mutable std::shared_mutex vectors_mu_;
  VectorStoreMap vector_stores_;
  // Vectors deleted since the active snapshot was written (under `vectors_mu_`): that snapshot
  // still holds them as vector properties, which optimise must not carry into the next one.
  std::unordered_set<NodePropKey, NodePropKeyHash> deleted_vectors_;
  // Set once the stores hold a vector or a deletion is noted (note_vectors_locked), never
  // cleared: until then a property read knows, without the vector lock, that no vector concerns it.
  std::atomic<bool> any_vectors_{false};
  void note_vectors_locked() {
    if (!vector_stores_.empty() || !deleted_vectors_.empty()) any_vectors_.store(true, std::memory_order_release);
  }
  std::atomic<uint64_t> next_node_id_{1};
  std::atomic<uint64_t> next_tx_id_{1};
  // The one-writer marker without MVCC: the txid of the read-write transaction in progress.
  mutable std::mutex tx_slot_mu_;
  std::optional<TxId> current_tx_;
  std::shared_ptr<MvccState> mvcc_;
  std::optional<LockFile> lock_;
  // Names entered by get-or-create and not yet in a committed WAL record.
  mutable std::mutex names_mu_;
  std::set<std::pair<NameKind, uint32_t>> unlogged_names_;
  // Names defined by open transactions and not yet in their dictionary (under `names_mu_`, per
  // kind): the id drawn for each and how many transactions hold it pending. A definition or a
  // get-or-create of such a name takes that id, so no name is entered under two ids; the entry
  // goes when the name reaches the dictionary or the last holder ends without committing.
  struct PendingName {
    uint32_t id = 0;
    uint32_t holders = 0;
  };
  struct NameHash {
    using is_transparent = void;
    size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };
  using PendingNames = std::unordered_map<std::string, PendingName, NameHash, std::equal_to<>>;
  PendingNames pending_names_[3];
  PendingNames& pending_names(NameKind kind) { return pending_names_[static_cast<size_t>(kind)]; }
  WriteGate gate_;
  bool read_only_ = false;
  // The current transaction (begin_current); last, so that it goes before the state it names.
  mutable PoisonMutex<std::optional<MultiFileTx>> current_;
};

inline bool MultiFileTx::holds_length(PropKeyId key, uint64_t length, PendingVectorKey*& own) {
  if (vector_keys_.empty() || !(own = find_vector_key(key))) return false;
  return own->set_count + own->value_count > 0 && own->dimensions == length &&
         own->length_at == db_->committed_version() + 1 &&
         (own->committed_length == 0 || own->committed_length == length);
}

}  // namespace tovik
