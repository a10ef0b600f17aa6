// DeltaState: the in-memory change set that lies over the current snapshot.
//
// A snapshot never changes once written; every change since then lives here until a checkpoint or an
// optimisation folds snapshot and delta into a new snapshot and clears the delta. Readers merge the
// two: what the delta deleted is hidden, what it added is shown, what it changed overrides the
// snapshot's value.
//
// The delta is plain data: it does no I/O, takes no lock (its engine guards it with a reader-writer
// lock), never fails and never checks that a node or edge exists; the engines call it only for
// changes they have already accepted.
//
// Its content changes on one road only: the members that change what a reader sees take a
// `DeltaState::Key`, which only the apply routine (engine/common/apply.cpp) can make, so a live
// write, a directory commit and recovery replay all change a delta through apply_change. The
// delta's own tests and benchmarks get a key through DeltaTestAccess (tests/cpp/delta_test_key.h).
// The members without a key leave the content a reader sees as it is (capacity, the undo journal)
// or hand it on whole (clear, take_pending_vectors at a commit or a fold).
//
// Every change goes through a member function, so that the optional undo journal sees all of them:
// between `begin_undo()` and `commit_undo()` / `rollback_undo()` each mutator records the minimal
// inverse of what it changed, and `rollback_undo()` puts back exactly the state of `begin_undo()` at a
// cost proportional to the changes made, not to the size of the delta. A mutator that runs out of
// memory part way (std::bad_alloc) has journalled every step it made: the rollback that ends its
// transaction takes that part back too. The maps are readable directly.
#pragma once

#include <array>
#include <compare>
#include <functional>
#include <iterator>
#include <stdexcept>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "engine/common/adjacency_index.h"
#include "storage/types.h"
#include "util/boxed_optional.h"
#include "util/dense_hash_map.h"
#include "util/flat_map.h"
#include "util/key_arena.h"
#include "util/key_id_index.h"
#include "util/paged_id_map.h"
#include "util/seeded_hash.h"
#include "util/sorted_run_set.h"

namespace tovik {

// The far end of an edge, seen from the near end. Ordered by edge type, then node id (both
// unsigned), so a node's added or deleted edges iterate grouped by type.
//
// Packed to 12 bytes at 4-byte alignment: the change set holds two of these per added edge (out
// and in), and the padding a u64 after a u32 would take is a fifth of each. `node` is read and
// copied by value everywhere; nothing may hold a pointer or non-const reference to it.
struct __attribute__((packed, aligned(4))) EdgeEnd {
  ETypeId etype = 0;
  NodeId node = 0;
  friend auto operator<=>(const EdgeEnd&, const EdgeEnd&) = default;
};
static_assert(sizeof(EdgeEnd) == 12 && alignof(EdgeEnd) == 4);

// An edge: at most one exists per (source, type, destination).
struct EdgeTriple {
  NodeId src = 0;
  ETypeId etype = 0;
  NodeId dst = 0;
  friend bool operator==(const EdgeTriple&, const EdgeTriple&) = default;
};

struct EdgeTripleHash {
  size_t operator()(const EdgeTriple& e) const {
    uint64_t h = SeededHash::combine(hash_seed(), e.src);
    h = SeededHash::combine(h, e.etype);
    return static_cast<size_t>(SeededHash::combine(h, e.dst));
  }
};

// A vector property slot: (node, property key).
struct NodePropKey {
  NodeId node = 0;
  PropKeyId key = 0;
  friend bool operator==(const NodePropKey&, const NodePropKey&) = default;
};

struct NodePropKeyHash {
  size_t operator()(const NodePropKey& k) const {
    return static_cast<size_t>(SeededHash::combine(SeededHash::combine(hash_seed(), k.node), k.key));
  }
};

// A node's edge ends in ascending order, one sorted array per node (chunked for hubs; see
// util/sorted_run_set.h).
using EdgeEndSet = SortedRunSet<EdgeEnd>;
using NodeIdSet = std::unordered_set<NodeId, SeededHash>;
// A node's added or removed labels: one sorted array (see util/flat_map.h), iterated ascending.
using LabelSet = FlatSet<LabelId>;
// Property changes: a value is the new value; an empty change marks the property deleted. One
// sorted array per node or edge (see util/flat_map.h), iterated in ascending key order.
using PropChanges = FlatMap<PropKeyId, PropChange>;

// A node's label changes: the labels added and the labels removed, each absent until its first
// insertion. One pointer wide: the two sets share one box, made at the record's first label change,
// since most records (every node of a bulk load) never have one.
class LabelChanges {
 public:
  const BoxedOptional<LabelSet>& added() const { return sets_ ? sets_->added : kAbsent; }
  const BoxedOptional<LabelSet>& removed() const { return sets_ ? sets_->removed : kAbsent; }
  // Write access; the first one makes the shared box.
  BoxedOptional<LabelSet>& added_for_write() { return sets().added; }
  BoxedOptional<LabelSet>& removed_for_write() { return sets().removed; }

  // By the sets: a box whose sets are both absent again is no change, as no box is.
  friend bool operator==(const LabelChanges& a, const LabelChanges& b) {
    return a.added() == b.added() && a.removed() == b.removed();
  }

 private:
  struct Sets {
    BoxedOptional<LabelSet> added;
    BoxedOptional<LabelSet> removed;
  };
  static inline const BoxedOptional<LabelSet> kAbsent{};
  Sets& sets() {
    if (!sets_) sets_.emplace();
    return *sets_;
  }
  BoxedOptional<Sets> sets_;  // copies deeply
};

// The change record of one node. The optional members stay absent until their first insertion, so
// "never touched" and "touched, now empty" are different states. The containers are boxed: most
// records never fill them, and a record stays small to create, move and copy (24 bytes: a bulk
// load holds one per node).
struct NodeDelta {
  // The key given when the node was created in the delta; absent for other nodes. Its text lives
  // in the key arena of whoever holds the record (DeltaState::node_key reads a change set's).
  KeyRef key;
  LabelChanges labels;
  BoxedOptional<PropChanges> props;
  const BoxedOptional<LabelSet>& labels_added() const { return labels.added(); }
  const BoxedOptional<LabelSet>& labels_removed() const { return labels.removed(); }
  friend bool operator==(const NodeDelta&, const NodeDelta&) = default;
};
static_assert(sizeof(NodeDelta) == 24);

// The node-keyed maps are dense (see util/dense_hash_map.h): an insertion or erasure may move their
// entries. They hash runs of consecutive ids to adjacent slots (SeededRunHash), so a run of ids
// does not cost a cache miss per id in the index.
using NodeDeltaMap = DenseHashMap<NodeId, NodeDelta, SeededRunHash>;
// The records of created nodes, whose ids the engines hand out in sequence: in pages of consecutive
// ids (see util/paged_id_map.h), so a created node costs its record and neither its id nor an
// index slot. A record stays in place until its node leaves the map.
using CreatedNodeMap = PagedIdMap<NodeDelta>;
// Node -> ordered set of edge ends; an entry never holds an empty set. Dense like the node maps: an
// added edge costs its two ends in two sorted arrays, not two tree nodes, and dropping a change set
// frees one array per node instead of one node per edge.
using AdjacencyMap = DenseHashMap<NodeId, EdgeEndSet, SeededRunHash>;
using EdgePropMap = std::unordered_map<EdgeTriple, PropChanges, EdgeTripleHash>;
using NameMap = std::unordered_map<uint32_t, std::string, SeededHash>;
// Key -> the newest created node holding it. The index holds ids only; a key's text is read from
// its node's record (see util/key_id_index.h), so it is held once, in the key arena.
class KeyIndexView;
// Key -> the older delta-created nodes holding it, oldest first; an entry never holds an empty list.
using KeyHoldersMap = std::unordered_map<std::string, std::vector<NodeId>, SeededHash>;
using KeySet = std::unordered_set<std::string, SeededHash>;
// Node -> the sources of the edges added into it, whatever became of those edges since; an entry
// never holds an empty set.
using IncomingMap = DenseHashMap<NodeId, SortedRunSet<NodeId>, SeededRunHash>;
// An empty optional marks the vector removed.
using PendingVectorMap = std::unordered_map<NodePropKey, std::optional<std::vector<float>>, NodePropKeyHash>;

// What the change set did to the vector-valued properties of live nodes under one property key
// (engine/common/vectors.h counts them): `count` is added to the snapshot's own count, and `dims`
// is the length of the last one it made (`made`). Every live one shares that length, since the
// writes refuse a second length under a key while any vector or vector value is there.
struct VectorValueChange {
  int64_t count = 0;
  uint64_t dims = 0;
  bool made = false;
  friend bool operator==(const VectorValueChange&, const VectorValueChange&) = default;
};
using VectorValueChanges = FlatMap<PropKeyId, VectorValueChange>;

struct DeltaApplyAccess;
struct DeltaTestAccess;

// Upper bounds of what a batch of changes adds to a change set, for DeltaState::apply_room.
struct DeltaGrowth {
  uint64_t created = 0;        // nodes created
  uint64_t key_bytes = 0;      // the text of their keys
  uint64_t records = 0;        // other nodes whose record a change writes (properties, labels)
  uint64_t node_props = 0;     // node property changes
  uint64_t labels = 0;         // label changes
  uint64_t deleted = 0;        // node deletions
  uint64_t added_edges = 0;
  uint64_t added_sources = 0;  // distinct sources of the added edges
  uint64_t deleted_edges = 0;  // edge deletions, the edges node deletions take included
  uint64_t edge_props = 0;     // edge property changes, those edge deletions make included
  uint64_t names = 0;          // definitions
  uint64_t name_bytes = 0;
  uint64_t vectors = 0;        // vector changes handed on to the stores
};

class DeltaState {
 public:
  // The pass key of the content mutators (see the opening comment).
  class Key {
    friend struct DeltaApplyAccess;
    friend struct DeltaTestAccess;
    Key() = default;
  };

  DeltaState();
  ~DeltaState();

  // Copies are deep copies of the change set. The journal belongs to the object, not to its value:
  // a copy never records; move construction carries the journal along; assignment replaces the value
  // and, when the target is recording, journals the value it replaced so a rollback restores it.
  DeltaState(const DeltaState& other);
  DeltaState(DeltaState&& other) noexcept;
  DeltaState& operator=(const DeltaState& other);
  DeltaState& operator=(DeltaState&& other) noexcept;

  // Equality of the change sets: keys compare by their text, wherever their arenas hold them
  // (journals are not compared).
  friend bool operator==(const DeltaState& a, const DeltaState& b) { return a.m_ == b.m_; }

  // ---- Nodes ----
  // Replaces any record `id` had whole; a given key is mapped to `id` in `key_index`. Keys need
  // not be unique: `key_index` names the newest node created in the delta with the key, and the
  // older ones it displaced wait in `shadowed_keys`, so that when the newest goes the next newest
  // still alive takes the key again (the answer a snapshot written from this state gives).
  void create_node(Key, NodeId id, std::optional<std::string_view> key);
  // create_node followed by set_node_prop for each (key, value) in order, the values moved out.
  // The undo of the creation restores the node's record whole, so the properties cost no
  // journal entries of their own.
  void create_node(Key, NodeId id, std::optional<std::string_view> key,
                   std::span<std::pair<PropKeyId, PropValue>> props);
  // Makes room for `count` more created nodes (and their keys and undo steps), so a bulk load
  // does not rehash as it grows. Capacity only: nothing observable changes. The key index's room
  // is taken at the first keyed creation after the call: a load of keyless nodes leaves the index
  // as small as it is.
  void reserve_created_nodes(size_t count);
  // A hint, changing nothing: starts loading the key index's slot for `key`, which a node created
  // with it soon after will need (see DenseHashMap::prefetch).
  void prefetch_created_key(std::string_view key) const { m_.key_index.prefetch(key); }
  // A node created in the delta vanishes from it, with its added edges (names_source still names
  // their sources); any other node is listed in `deleted_nodes` and loses its `modified_nodes`
  // record.
  void delete_node(Key, NodeId id);
  // Takes `id` out of `deleted_nodes` and drops its `modified_nodes` record. An engine calls it
  // when it creates a node under an id that writes named before it was handed out (deleting or
  // changing an absent node is recorded like any other change): the new node starts with no
  // state, is not hidden by that earlier deletion, and has its one record in `created_nodes`.
  void forget_node(Key, NodeId id);

  // ---- Edges ---- Adding cancels a pending deletion and deleting cancels a pending addition.
  void add_edge(Key, NodeId src, ETypeId etype, NodeId dst);
  void delete_edge(Key, NodeId src, ETypeId etype, NodeId dst);
  bool is_edge_added(NodeId src, ETypeId etype, NodeId dst) const;
  bool is_edge_deleted(NodeId src, ETypeId etype, NodeId dst) const;
  // Whether an edge from `src` into `dst` (of any type) was added since the change set was last
  // emptied, whatever became of it since: deleted again, its addition cancelled a pending
  // deletion, or an end the change set created was deleted and took it along.
  bool names_source(NodeId dst, NodeId src) const;

  // ---- Node properties and labels ---- These write the node's `created_nodes` record when it has
  // one, else its `modified_nodes` record (made on demand).
  // What a property write found before it: whether the node's record is a created node's, and
  // whether the record held a change of the slot (`had`) that set a vector value (`vector`).
  struct PropBefore {
    bool created = false;
    bool had = false;
    bool vector = false;
  };
  void set_node_prop(Key, NodeId node, PropKeyId key, PropValue value, PropBefore* before = nullptr);
  void delete_node_prop(Key, NodeId node, PropKeyId key, PropBefore* before = nullptr);
  void add_node_label(Key, NodeId node, LabelId label);
  // A node created in the delta never records removed labels.
  void remove_node_label(Key, NodeId node, LabelId label);
  bool is_label_added(NodeId node, LabelId label) const;
  // The node's `labels_added` set, or null.
  const LabelSet* added_labels(NodeId node) const;
  // The node's record from `created_nodes`, else `modified_nodes`, or null. Never creates one.
  const NodeDelta* get_node_delta(NodeId node) const;
  // The same, telling whether the record is a created node's.
  const NodeDelta* get_node_delta(NodeId node, bool& created) const;
  // The key of a record of this change set; absent when it has none. The view lives as long as the
  // record stays in the change set, or until the change set is cleared or rolled back past it.
  std::optional<std::string_view> node_key(const NodeDelta& rec) const {
    if (!rec.key) return std::nullopt;
    return m_.keys.view(rec.key);
  }

  // ---- Edge properties ---- Neither checks that the edge exists.
  void set_edge_prop(Key, NodeId src, ETypeId etype, NodeId dst, PropKeyId key, PropValue value);
  void delete_edge_prop(Key, NodeId src, ETypeId etype, NodeId dst, PropKeyId key);
  // delete_edge_prop for an edge the change set records property changes for; false, changing
  // nothing, for any other.
  bool delete_recorded_edge_prop(Key, const EdgeTriple& edge, PropKeyId key);
  // Forgets every property change of the edge and records `snapshot_keys` (the properties the
  // snapshot keeps for it) as deleted: the edge's properties read as none, whether it is added
  // again or a fold takes the change set in. What a deleted edge leaves behind.
  void drop_edge_props(Key, const EdgeTriple& edge, std::span<const PropKeyId> snapshot_keys);

  // ---- Maps the engines fill themselves ----
  void define_label(Key, LabelId id, std::string name);
  void define_etype(Key, ETypeId id, std::string name);
  void define_propkey(Key, PropKeyId id, std::string name);
  // Keys for which a lookup by key must find no node.
  void add_deleted_key(Key, std::string key);
  void remove_deleted_key(Key, const std::string& key);
  // An empty optional records the vector's removal.
  void set_pending_vector(Key, NodeId node, PropKeyId key, std::optional<std::vector<float>> vector);
  void clear_pending_vectors();
  // `change` vector values more (or fewer) under `key` on live nodes, the last one made of length
  // `dims` when given: apply_change keeps the count as it changes the properties.
  void count_vector_value(Key, PropKeyId key, int64_t change, std::optional<uint64_t> dims);
  // Moves every pending vector change out, leaving the map empty: a commit hands them to the
  // vector stores. Inside an undo session the map is journalled like clear_pending_vectors (and
  // the changes are copied out instead of moved).
  std::vector<std::pair<NodePropKey, std::optional<std::vector<float>>>> take_pending_vectors();

  // At most what applying changes of the sizes `g` bounds allocates, in bytes: the arrays and
  // tables of the maps they grow (each as large as its growth makes it) and what each change
  // makes of its own (records, property and label sets, edge ends, names). A directory's commit
  // holds that much memory before its log write, for the apply after it (engine/multi_file/tx.cpp).
  size_t apply_room(const DeltaGrowth& g) const;
  // Before such a commit's log write: makes the edge sets' pool ready for `edges` added or deleted
  // edges when one more slab does it, which apply_room then does not count. Capacity only.
  void ready_edge_pool(uint64_t edges);

  // Empties every map. Outside an undo session the edge maps give their storage back and every
  // other map keeps the capacity it has grown to; inside one the old maps move into the journal
  // whole.
  void clear();

  // ---- Read access ----
  const CreatedNodeMap& created_nodes() const { return m_.created_nodes; }
  const NodeIdSet& deleted_nodes() const { return m_.deleted_nodes; }
  const NodeDeltaMap& modified_nodes() const { return m_.modified_nodes; }
  const AdjacencyMap& out_add() const { return m_.out_add; }
  const AdjacencyMap& out_del() const { return m_.out_del; }
  const AdjacencyMap& in_add() const { return m_.in_add; }
  const AdjacencyMap& in_del() const { return m_.in_del; }
  // One node's set of out_add, out_del, in_add or in_del as a view (empty when the map holds
  // none), for the walks: found by array index where the derived index covers the id (see
  // engine/common/adjacency_index.h), by hash otherwise. Valid until the change set next changes.
  EdgeEndSet::View added_out(NodeId id) const { return edge_view(0, m_.out_add, id); }
  EdgeEndSet::View deleted_out(NodeId id) const { return edge_view(1, m_.out_del, id); }
  EdgeEndSet::View added_in(NodeId id) const { return edge_view(2, m_.in_add, id); }
  EdgeEndSet::View deleted_in(NodeId id) const { return edge_view(3, m_.in_del, id); }
  // A hint for a look-up of `id` a few nodes from now: starts loading the index slots (or the
  // maps' index slots) the four calls above read for it, on one side.
  void prefetch_edge_views(NodeId id, bool outgoing) const {
    const int add = outgoing ? 0 : 2;
    prefetch_edge_view(add, outgoing ? m_.out_add : m_.in_add, id);
    prefetch_edge_view(add + 1, outgoing ? m_.out_del : m_.in_del, id);
  }
  // The compact copy of out_add (outgoing) or in_add, made or made again here when there is none
  // or the one there is stale (see CompactAdjacency); null when the map needs none. Readers sharing
  // the change set may call it at once. The copy answers for the nodes it marks untouched until
  // the change set next changes.
  std::shared_ptr<const CompactAdjacency> compact_added(bool outgoing) const;
  // Bytes the derived index of the four maps holds, for the memory accounting.
  size_t edge_index_bytes_held() const {
    size_t n = 0;
    for (const auto& ix : edge_index_) n += ix.bytes_held();
    return n;
  }

  // The edges added (the ends in out_add) and deleted (the ends in out_del), kept as the maps
  // change, so that counting them walks nothing.
  uint64_t added_edge_count() const { return m_.edge_ends[0]; }
  uint64_t deleted_edge_count() const { return m_.edge_ends[1]; }
  // No source of an added edge (a key of out_add) is above this id. It may be above them all: it
  // never comes down until the change set is cleared, so a search upwards for sources can stop.
  NodeId added_source_bound() const { return m_.added_source_bound; }
  const EdgePropMap& edge_props() const { return m_.edge_props; }
  const NameMap& new_labels() const { return m_.new_labels; }
  const NameMap& new_etypes() const { return m_.new_etypes; }
  const NameMap& new_propkeys() const { return m_.new_propkeys; }
  // The newest node created in the delta with this key, deleted or not; absent when none was.
  std::optional<NodeId> created_key_holder(std::string_view key) const { return m_.key_index.find(key, m_.key_of()); }
  // The key index, read through the records it names.
  KeyIndexView key_index() const;
  // Bytes the key arena holds (the created nodes' keys), for the memory accounting.
  size_t key_bytes_held() const { return m_.keys.bytes_held(); }
  // Bytes of slabs the edge maps' small arrays are carved from, in use or not.
  size_t edge_array_bytes_held() const { return m_.runs.bytes_held(); }
  const KeyHoldersMap& shadowed_keys() const { return m_.shadowed_keys; }
  const KeySet& deleted_keys() const { return m_.deleted_keys; }

  // The deleted nodes counted against a snapshot, for the count of the nodes readers see.
  struct DeletedNodeCounts {
    uint64_t held = 0;              // deleted ids that the snapshot holds
    uint64_t held_not_created = 0;  // of those, the ones this change set did not create
    uint64_t created = 0;           // deleted ids that this change set created
  };
  // The counts against the snapshot `snapshot` (its identity; `holds(id)` answers for it). They
  // take a walk over the deleted ids and are kept until the created or deleted nodes change or
  // another snapshot is asked about, so that counting the nodes of an unchanged state walks
  // nothing, however many nodes the change set deleted. Readers sharing the delta may call it at
  // once (the kept counts have a lock of their own).
  template <class Holds>
  DeletedNodeCounts deleted_node_counts(const void* snapshot, Holds&& holds) const {
    if (m_.deleted_nodes.empty()) return {};
    std::lock_guard lock(counts_mu_);
    if (counts_.version != node_sets_version_ || counts_.snapshot != snapshot) {
      DeletedNodeCounts c;
      for (NodeId id : m_.deleted_nodes) {
        const bool created = m_.created_nodes.count(id) != 0;
        const bool held = holds(id);
        c.held += held ? 1 : 0;
        c.held_not_created += held && !created ? 1 : 0;
        c.created += created ? 1 : 0;
      }
      counts_ = KeptCounts{node_sets_version_, snapshot, c};
    }
    return counts_.counts;
  }
  // Built on each call (for checks and tests, not for a hot path): a node's sources are the nodes
  // its `in_add` set names, and the few former sources kept apart (see Maps::incoming_extra).
  IncomingMap incoming_added() const;
  const PendingVectorMap& pending_vectors() const { return m_.pending_vectors; }
  // The slot's pending change (a vector, or nothing for a deletion), or null where it has none; it
  // stays valid until the entry is erased.
  const std::optional<std::vector<float>>* pending_vector(NodeId node, PropKeyId key) const {
    if (m_.pending_vectors.empty()) return nullptr;
    const auto it = m_.pending_vectors.find(NodePropKey{node, key});
    return it == m_.pending_vectors.end() ? nullptr : &it->second;
  }
  const VectorValueChanges& vector_values() const { return m_.vector_values; }

  // ---- Undo journal ----
  // Starts recording; a journal already open is discarded first (its changes stay).
  void begin_undo();
  // Keeps every change made since `begin_undo()` and stops recording.
  void commit_undo();
  // Restores exactly the state of `begin_undo()` and stops recording. Does nothing when not recording.
  void rollback_undo();
  bool undo_active() const { return recording_; }
  // Number of inverse steps recorded so far.
  size_t undo_size() const;
  // Inverse steps the journal's buffer has room for: what stays allocated between transactions.
  size_t undo_capacity() const;

 private:
  struct Maps {
    // Where the edge maps' small arrays live: emptying the maps then frees a few slabs, not an
    // array per node. Only changes made here pass it to a set (every set of these maps came from it
    // or owns a heap array), and the maps' sets never move to another change set's maps.
    RunPool runs;
    CreatedNodeMap created_nodes;
    NodeIdSet deleted_nodes;
    NodeDeltaMap modified_nodes;
    AdjacencyMap out_add;
    AdjacencyMap out_del;
    AdjacencyMap in_add;
    AdjacencyMap in_del;
    // The number of ends each of the four maps holds, by AdjMapId (out_add, out_del, in_add,
    // in_del): changed wherever an end goes in or out, not compared by operator==.
    std::array<uint64_t, 4> edge_ends{};
    // At least every key out_add holds or held since the maps were made (added_source_bound).
    NodeId added_source_bound = 0;
    EdgePropMap edge_props;
    NameMap new_labels;
    NameMap new_etypes;
    NameMap new_propkeys;
    KeyIdIndex key_index;
    KeyHoldersMap shadowed_keys;
    KeySet deleted_keys;
    // The sources into a node that its `in_add` set does not name: the edge was deleted since, or
    // its addition cancelled a pending deletion. Disjoint from the nodes `in_add` names, so an
    // added edge costs its two ends and nothing here; a node's sources are the union of both.
    IncomingMap incoming_extra;
    // The sources into the nodes this change set created and then deleted, whatever became of
    // their edges: a created node's deletion takes its entry out of the sources above (nothing
    // needs it to find edges any more), and names_source still answers for it here until the
    // change set is emptied. One entry per such node that had an edge added into it.
    IncomingMap deleted_incoming;
    PendingVectorMap pending_vectors;
    VectorValueChanges vector_values;
    // The texts of the created nodes' keys: `created_nodes` holds handles into it. Appended to
    // only; a rollback truncates it to its length at begin_undo.
    KeyArena keys;
    // The key of a node in `key_index`: its record's. Absent when the node has no record or no key
    // (never the case between two members' calls; the index only meets it mid-change and treats
    // it as another text).
    struct KeyOf {
      const Maps& m;
      std::optional<std::string_view> operator()(NodeId id) const {
        // An absent id's slot holds an empty record, whose key is none.
        const NodeDelta* rec = m.created_nodes.peek(id);
        if (!rec || !rec->key) return std::nullopt;
        return m.keys.view(rec->key);
      }
    };
    KeyOf key_of() const { return KeyOf{*this}; }
    bool operator==(const Maps& b) const;
  };
  struct UndoJournal;
  enum class NodeMapId : uint8_t;
  enum class AdjMapId : uint8_t;
  enum class NameMapId : uint8_t;
  struct WriteRef;

  UndoJournal* journal() { return recording_ ? journal_.get() : nullptr; }
  // The journal with room made for `n` more entries, or null when not recording: what every
  // elementary change calls before it changes anything (see UndoJournal::ready).
  UndoJournal* journal_with_room(size_t n);
  // Calls f with the map `which` names (the two have the same members but not the same type).
  template <class F>
  decltype(auto) with_node_map(NodeMapId which, F&& f);
  AdjacencyMap& adj_map(AdjMapId which);
  NameMap& name_map(NameMapId which);
  WriteRef record_for_write(NodeId id);
  // Takes the node's modified_nodes record out (journalled), when it has one.
  void drop_modified_record(NodeId id);
  NodeDelta& create_node_record(NodeId id, std::optional<std::string_view> key);
  void set_node_prop_entry(NodeId node, PropKeyId key, std::optional<PropValue> value, PropBefore* before);
  void set_edge_prop_entry(const EdgeTriple& edge, PropKeyId key, std::optional<PropValue> value);
  bool adj_insert(AdjMapId which, NodeId at, EdgeEnd end);
  bool adj_erase(AdjMapId which, NodeId at, EdgeEnd end);
  const EdgeEndSet* adj_take(AdjMapId which, NodeId at, EdgeEndSet& scratch);
  bool in_add_names(NodeId dst, NodeId src) const;
  void keep_source(NodeId dst, NodeId src);
  void source_named_by_in_add(NodeId dst, NodeId src);
  // Puts `src` among the sources into `dst` that incoming_extra keeps, or deleted_incoming when
  // `of_deleted`.
  void add_source(bool of_deleted, NodeId dst, NodeId src);
  // Moves the sources kept apart for `id`, a created node being deleted, to deleted_incoming.
  void keep_sources_of_deleted(NodeId id);
  void key_index_set(KeyRef key, NodeId id);
  void key_index_erase_if(KeyRef key, NodeId id);
  void shadow_key_holder(std::string_view key, NodeId id);
  void define_name(NameMapId which, uint32_t id, std::string name);
  // Moves the edge maps' arrays to a fresh pool when the blocks given back and not reused reach a
  // quarter of those in use, and leaves them where they are when memory for the move is short:
  // it only gives memory back, and runs inside a commit's apply, which must not fail. Only where nothing but the maps holds a pooled set: outside an undo
  // session (whose journal may keep sets taken out of the maps) and outside any member that keeps
  // one aside.
  void compact_runs_if_wasteful();
  // Makes `next` the maps; the derived index is `index` when given (it must describe `next`), else
  // rebuilt.
  void replace_maps(Maps&& next, std::array<AdjacencyIndex<EdgeEnd>, 4>* index = nullptr);

  EdgeEndSet::View edge_view(int which, const AdjacencyMap& map, NodeId id) const {
    if (map.empty()) return {};
    if (const EdgeEndSet::View* v = edge_index_[which].find(id)) return *v;
    auto it = map.find(id);
    return it == map.end() ? EdgeEndSet::View() : EdgeEndSet::View(it->second);
  }
  void prefetch_edge_view(int which, const AdjacencyMap& map, NodeId id) const {
    if (map.empty()) return;
    if (edge_index_[which].find(id)) {
      edge_index_[which].prefetch(id);
    } else {
      map.prefetch(id);
    }
  }
  // The derived index follows the entry of `at` in one map (see edge_index_).
  void edge_entry_changed(AdjMapId which, NodeId at, const EdgeEndSet* set);
  void edge_entry_changed(AdjMapId which, NodeId at);
  // The derived index built anew from the maps, after they were replaced or their arrays moved.
  void rebuild_edge_index();

  // Marks a change to the created or deleted nodes: counts kept for an earlier state are stale.
  void node_sets_changed() { ++node_sets_version_; }

  Maps m_;
  // Derived from out_add, out_del, in_add and in_del (by AdjMapId): each node's set found by array
  // index. Not part of the value (copies rebuild it, equality ignores it, the journal never holds
  // it); every place an entry of those maps changes updates it.
  std::array<AdjacencyIndex<EdgeEnd>, 4> edge_index_;
  // Derived from out_add and in_add, made by readers on demand (compact_added); the writer marks
  // in it the nodes whose entries change, and drops it where edge_index_ is rebuilt.
  mutable std::mutex compact_mu_;
  mutable std::array<std::shared_ptr<CompactAdjacency>, 2> compact_;
  // A side whose map the copy declined (too small, ids too spread) is not tried again until its
  // entries changed an eighth of the map's size since: trying takes a pass over the map.
  mutable std::array<bool, 2> compact_declined_{};
  mutable std::array<uint64_t, 2> changes_since_declined_{};
  // Changed with every change to created_nodes or deleted_nodes (never repeats for this object):
  // the key of the kept deleted-node counts, which a change set's copy starts without.
  uint64_t node_sets_version_ = 1;
  struct KeptCounts {
    uint64_t version = 0;  // no version: nothing kept
    const void* snapshot = nullptr;
    DeletedNodeCounts counts;
  };
  mutable std::mutex counts_mu_;
  mutable KeptCounts counts_;
  // Room for created keys asked for by reserve_created_nodes and not yet taken.
  size_t key_room_wanted_ = 0;
  std::unique_ptr<UndoJournal> journal_;  // kept across sessions so its buffer is reused
  bool recording_ = false;
};

// The key index as a map from key text to node id (find, at, iteration in no particular order),
// each key's text read from its node's record. Valid while the change set is not changed.
class KeyIndexView {
 public:
  using value_type = std::pair<std::string_view, NodeId>;
  using KeyOf = std::function<std::optional<std::string_view>(NodeId)>;
  // Holds what it reads through, not the view: `d.key_index().find(k)` outlives its view.
  class iterator {
   public:
    using iterator_category = std::input_iterator_tag;
    using value_type = KeyIndexView::value_type;
    using difference_type = std::ptrdiff_t;
    using pointer = void;
    using reference = value_type;
    value_type operator*() const {
      const NodeId id = *index_->id_at(pos_);
      return {key_of_(id).value_or(std::string_view()), id};
    }
    // What `it->` reaches: the pair made on the fly.
    struct Arrow {
      value_type pair;
      const value_type* operator->() const { return &pair; }
    };
    Arrow operator->() const { return Arrow{**this}; }
    iterator& operator++() {
      pos_ = next_used(*index_, pos_ + 1);
      return *this;
    }
    friend bool operator==(const iterator& a, const iterator& b) { return a.pos_ == b.pos_; }

   private:
    friend class KeyIndexView;
    iterator(const KeyIdIndex* index, const KeyOf& key_of, size_t pos) : index_(index), key_of_(key_of), pos_(pos) {}
    const KeyIdIndex* index_;
    KeyOf key_of_;
    size_t pos_;
  };
  using const_iterator = iterator;

  iterator begin() const { return iterator(index_, key_of_, next_used(*index_, 0)); }
  iterator end() const { return iterator(index_, key_of_, index_->slot_count()); }
  iterator find(std::string_view key) const { return iterator(index_, key_of_, index_->position_of(key, key_of_)); }
  size_t count(std::string_view key) const { return find(key) == end() ? 0 : 1; }
  NodeId at(std::string_view key) const {
    auto id = index_->find(key, key_of_);
    if (!id) throw std::out_of_range("KeyIndexView::at");
    return *id;
  }
  size_t size() const { return index_->size(); }
  bool empty() const { return index_->empty(); }
  size_t capacity() const { return index_->capacity(); }

 private:
  friend class DeltaState;
  KeyIndexView(const KeyIdIndex& index, KeyOf key_of) : index_(&index), key_of_(std::move(key_of)) {}
  static size_t next_used(const KeyIdIndex& index, size_t pos) {
    while (pos < index.slot_count() && !index.id_at(pos)) ++pos;
    return pos;
  }
  const KeyIdIndex* index_;
  KeyOf key_of_;
};

inline KeyIndexView DeltaState::key_index() const { return KeyIndexView(m_.key_index, m_.key_of()); }

}  // namespace tovik
