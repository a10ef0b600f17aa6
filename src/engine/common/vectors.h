// The node-vector stores of either engine: one VectorStore per property key, holding the committed
// vectors. Pending changes wait in the delta until their transaction commits (a single-file
// write puts them there at once, a directory commit on its way to the stores, and recovery of
// either layout when it replays them).
#pragma once

#include <algorithm>
#include <cstdint>
#include <optional>
#include <shared_mutex>
#include <span>
#include <tuple>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "engine/common/delta.h"
#include "storage/snapshot/reader.h"
#include "util/error.h"
#include "util/flat_map.h"
#include "util/vector_growth.h"
#include "vector/distance.h"
#include "vector/store.h"

namespace tovik {

using VectorStoreMap = std::unordered_map<PropKeyId, VectorStore>;
using PendingVectorList = std::vector<std::pair<NodePropKey, std::optional<std::vector<float>>>>;
// (node, key) slots whose vector was deleted since the last checkpoint.
using DeletedVectorSet = std::unordered_set<NodePropKey, NodePropKeyHash>;

// The configuration of every store this engine creates: the first vector's length as its
// dimension, cosine metric, 1024-vector row groups, 100000-vector fragments, normalised on insert.
VectorStoreConfig engine_store_config(uint64_t dimensions);

// The store's value checks without a store: NaN, then infinity, then an empty or all-zero vector.
std::optional<VectorError> check_vector_values(std::span<const float> values);

// The checks of a vector write, made at the write so that a vector a store would refuse at commit
// is refused while the transaction is still open: the length against `key_length`, the length the
// key's vectors and vector values share (none when it holds none; see VectorValueCount below),
// then the values.
Status check_vector_write(std::optional<uint64_t> key_length, std::span<const float> values);

// The committed vector of (node, key) as its store holds it; none when the key has no store or
// the store no vector of the node. The caller holds the engine's vector lock shared.
std::optional<std::vector<float>> store_vector(const VectorStoreMap& stores, NodeId node, PropKeyId key);
bool store_has_vector(const VectorStoreMap& stores, NodeId node, PropKeyId key);

// The keys whose store holds a vector of `node` (a deleted node's vectors go with it). The caller
// holds the engine's vector lock shared.
std::vector<PropKeyId> vector_keys_of(const VectorStoreMap& stores, NodeId node);

// One length per key. A snapshot cannot tell a node's vector from a vector value set as its
// property: a fold writes each vector as a vector value, and loading a snapshot makes each vector
// value a vector again, its key's first length (in position order) fixing the store's. So under one
// property key the node vectors and the vector-valued properties of live nodes share one length,
// valid or not (an empty value has length 0), in the log as after a fold or a reopen: while any of
// them is there, pending in the writer's own transaction included, a write that would put another
// length under the key (a vector, or a vector value on a live node) is refused with "Vector
// dimension mismatch", and once none is left the key takes any length. The vectors are counted by
// their stores (and the pending changes of the writer's transaction), every vector a store holds,
// one set under an id no node holds included, until a fold drops it. The values are counted per
// key: those of the snapshot when it is loaded (VectorValueCounts), those the change set makes or
// takes as apply_change changes properties (DeltaState::vector_values), so that a key that never
// held a vector value costs its other writes nothing.
struct VectorValueCount {
  uint64_t count = 0;
  uint64_t dims = 0;  // the length of the first one met
};
// The snapshot's vector values per key, and which of its nodes (by PhysId) hold any: a change that
// takes a node whole reads the snapshot only for a node that holds one.
struct VectorValueCounts : FlatMap<PropKeyId, VectorValueCount> {
  std::vector<bool> holders;
  bool held_by(PhysId phys) const { return phys < holders.size() && holders[phys]; }
};

// The vector values of live nodes under `key`: how many, and their length (meaningful when any).
VectorValueCount key_vector_values(const VectorValueCounts& snapshot, const VectorValueChanges& delta, PropKeyId key);

// Builds the stores from the vector-valued node properties of a snapshot (nodes in position order,
// a node's properties by key). A vector a store refuses (a length other than the key's first, NaN,
// infinity, all zeros) is skipped with a "Warning: " line on standard error; no store is created
// from a refused vector. `values`, when given, receives the count of the snapshot's vector values
// per key, refused ones included, and the nodes that hold any.
VectorStoreMap load_vector_stores(const SnapshotData& snap, VectorValueCounts* values = nullptr);

// Applies pending changes key by key, whatever order they came in: first the key's deletions, each
// removing the node's vector from the key's store when it has one, then its vectors in node order,
// each replacing the node's earlier one, creating the key's store on its first valid vector. A
// store whose vectors the changes delete or replace all is made anew for a vector of another
// length (the writes let a key take any length once nothing else holds it to one). A vector the
// store refuses (NaN, infinity, all zeros or no values, another length) is dropped silently, the
// node keeps its earlier one, and a key without a store gets none from it (the writes validate,
// so only a log written without that validation can carry one).
void apply_pending_vectors(VectorStoreMap& stores, PendingVectorList pending);
// At most what apply_pending_vectors allocates for `count` vectors of `dimensions` values under
// `key` (the key's store, or the one made for it). The caller holds the engine's vector lock.
size_t pending_vectors_room(const VectorStoreMap& stores, PropKeyId key, uint64_t count, uint64_t dimensions);
// At most what noting `count` vector deletions in `deleted` allocates: a node each, and the
// bucket array the set may grow to.
inline size_t deleted_vectors_room(const DeletedVectorSet& deleted, uint64_t count) {
  return bucket_growth_bytes(deleted, count) + count * (sizeof(NodePropKey) + 2 * sizeof(void*) + 16);
}
// The same for every change of `pending` (pairs of a slot and a vector, none for a deletion), and
// what noting its deletions in `deleted` allocates.
template <class Pending>
size_t pending_vectors_room(const VectorStoreMap& stores, const DeletedVectorSet& deleted, const Pending& pending) {
  // (key, dimensions, vectors, deletions) for each key the changes name: a transaction names few.
  std::vector<std::tuple<PropKeyId, uint64_t, uint64_t, uint64_t>> keys;
  uint64_t deletions = 0;
  for (const auto& [slot, vector] : pending) {
    const PropKeyId key = slot.key;
    auto it = std::find_if(keys.begin(), keys.end(), [key](const auto& k) { return std::get<0>(k) == key; });
    if (it == keys.end()) it = keys.emplace(keys.end(), key, 0, 0, 0);
    if (!vector) {
      ++deletions;
      ++std::get<3>(*it);
      continue;
    }
    if (std::get<2>(*it)++ == 0) std::get<1>(*it) = vector->size();
  }
  size_t room = deleted_vectors_room(deleted, deletions);
  for (const auto& [key, dimensions, count, removed] : keys) {
    if (count > 0) room += pending_vectors_room(stores, key, count, dimensions);
    if (auto store = stores.find(key); removed > 0 && store != stores.end()) room += store->second.remove_room(removed);
  }
  return room;
}

// Node vectors live in the stores; a checkpoint (or an optimise) writes them into the new snapshot
// as vector-valued node properties, by two rules applied to each (node, key) slot in this order:
//   1. a vector deleted since the last checkpoint drops a vector-valued property there, unless the
//      delta itself set that property (`drop_deleted_vector`);
//   2. a vector a store holds is written over the property, unless the property holds floats
//      that load as that vector, to the bit (`write_vector_property`, `loads_as`), so that the
//      load after the fold brings back the same vector.
// The engines' property reads apply the same rules to the merged properties (`apply_vector_rules`),
// so a state reads, and exports, the same whether or not a checkpoint has run since its vectors
// were set or deleted.
//
// Rule 2 loses whatever value a vector hid: a fold writes the vector over it. So that the value
// never comes back in one state and stays lost in another, deleting a node's vector takes the
// key's property with it whenever the key reads a vector at that moment: the node's vector, over
// whatever it hides, or a vector value set as the property, which the next fold makes the node's
// vector. A key that reads anything else keeps its property. The writes log that deletion as a
// DelNodeProp record of its own beside the DelNodeVector, so replay repeats it without knowing
// any vector; rule 1 stays for logs written before the deletion took the property.
inline bool vector_deletion_takes_prop(const std::optional<PropValue>& key_reads) {
  return key_reads && key_reads->kind() == PropValue::Kind::Vector;
}

// Replacing the vector loses a hidden value the same way. A vector value hidden by the node's
// vector (one that does not load as that vector) would otherwise read as given again once a later
// vector is one it loads as, while a fold in between had already written the vector over it. So a
// vector set over a key whose property is such a hidden value writes itself, in its stored form,
// over the value, as the fold would: a hidden value never reads as given again, wherever folds
// fall. Only a value hidden at the set goes, and only when it would read as given under the new
// vector: a value the new vector hides as well stays hidden, for the next vector set or fold to
// take, and one that loads as the current vector (or one set where the node has no vector) reads
// on as given while it loads as the new vector. A value that already holds the new vector's stored
// floats, to the bit, reads as the vector does, so it is left as it is. Values of other kinds never
// load as a vector, so they cannot come back; they are left to the fold and the deletion. The rule
// runs where the change is applied (apply_change), so live writes, commits and replay agree
// without a record of its own.
//
// The usual key, told from the key alone for a slot without a pending change: the change set holds
// no vector value under it (those it makes are counted), and its store (`store`, or stores.end())
// replaced no loaded vector over a value that could read as given again since the load. The slot's
// value is then the snapshot's, which its loaded vector does not hide, or its own loaded form. (A
// value the rule wrote over a snapshot's goes uncounted, but it took one that such a replaced loaded
// vector stood over, or one hidden by a pending vector, which its transaction commits to the
// store, replacing the loaded vector.)
inline bool vector_key_takes_no_value(const DeltaState& delta, const VectorStoreMap& stores,
                                      VectorStoreMap::const_iterator store, PropKeyId key) {
  return !delta.vector_values().contains(key) && (store == stores.end() || store->second.hides_no_loaded_value());
}
// Whether the rule below certainly writes nothing for this set, told without reading any value:
// by the key, the slot's pending change (`pending`: the slot's entry of the delta's pending
// vectors, null for none), the delta's change of the property and what the store noted. The
// caller holds the delta lock and the engine's vector lock shared.
bool vector_set_takes_no_value(const DeltaState& delta, const VectorStoreMap& stores, NodeId node, PropKeyId key,
                               std::span<const float> vector, const std::optional<std::vector<float>>* pending);
// vector_takes_hidden_value out of line: whole (looking for the slot's pending change and taking
// `stores_mu`, when given, itself), and past the key's test, for a slot without a pending change
// under the held lock (`store`: the key's store, or stores.end()).
std::optional<PropValue> vector_takes_hidden_value_whole(const DeltaState& delta, const SnapshotData* snap,
                                                         const VectorStoreMap& stores, std::shared_mutex* stores_mu,
                                                         NodeId node, PropKeyId key, std::span<const float> vector,
                                                         std::span<const float> head);
std::optional<PropValue> vector_takes_hidden_value_past_key(const DeltaState& delta, const SnapshotData* snap,
                                                            const VectorStoreMap& stores,
                                                            VectorStoreMap::const_iterator store, NodeId node,
                                                            PropKeyId key, std::span<const float> vector,
                                                            std::span<const float> head);
// What a vector set (`vector`, as given) writes over the property `key` of `node` by that rule:
// the vector in its stored form, or none. The slot's current vector is the delta's pending change
// for it when it has one (a set in the form its store will hold it), else the store's. Only a
// node a fold would collect has its property written. The caller holds the delta lock, and the
// engine's vector lock shared unless it passes it as `stores_mu`. A value in the snapshot is read
// only where the key's store cannot rule it out: a fold writes each vector over its key's value and
// the load makes every valid value of the key's length the node's vector, so only a node whose
// loaded vector a later one replaced can hold a hidden value there, and only where the load
// normalised that value (one it kept as given loads as no other vector; every value a fold wrote
// is kept so). The store notes such loaded vectors as inserts replace them
// (VectorStore::replaced_loaded), so that a key with none ends at its store, and the elements
// noted tell nearly every new vector apart from the value. `head`, when not empty, is a
// copy of the vector's first elements kept where the caller finds it in the cache (VectorHead):
// the first two elements noted are read from it where it holds them.
[[gnu::always_inline]] inline std::optional<PropValue> vector_takes_hidden_value(
    const DeltaState& delta, const SnapshotData* snap, const VectorStoreMap& stores, std::shared_mutex* stores_mu,
    NodeId node, PropKeyId key, std::span<const float> vector, std::span<const float> head = {}) {
  // Most sets end here, without a call: no pending vectors (a directory's commit hands its own to
  // the stores), the stores' lock held, and the usual key.
  if (stores_mu || !delta.pending_vectors().empty()) {
    return vector_takes_hidden_value_whole(delta, snap, stores, stores_mu, node, key, vector, head);
  }
  const auto store = stores.find(key);
  if (vector_key_takes_no_value(delta, stores, store, key)) return std::nullopt;
  return vector_takes_hidden_value_past_key(delta, snap, stores, store, node, key, vector, head);
}
// The first elements of a vector, copied beside it where a check made long after the vector was
// written would otherwise have to fetch its block (a directory commit's, over the transaction's
// vectors): the two elements the store keeps of a replaced loaded vector are nearly always the
// first two. It keeps no length of its own (the vector's is beside it), so that the entry holding
// it grows by the two floats only.
struct VectorHead {
  static constexpr size_t kSize = 2;
  float values[kSize] = {};

  explicit VectorHead(std::span<const float> vector) {
    std::copy_n(vector.begin(), std::min(vector.size(), kSize), values);
  }
  // The copy, for the vector of `length` elements it was made from.
  std::span<const float> of(size_t length) const { return {values, std::min(length, kSize)}; }
};
// The rule in its two halves, for a caller that knows the slot's state itself (a directory
// transaction over its own writes), with `value` the floats of the key's vector value on a node a
// fold would collect and `normalizes` the key's store's setting. vector_would_reveal: whether the
// value would read as given under the new vector (it loads as the vector's stored form and is not
// those stored floats themselves), where the new vector does not hide it too; only then does it
// matter whether vector_hides: whether `current`, the slot's vector in its stored form, hides it
// now (pending_vector_hides: the same for a vector as given, one still pending). None of them
// copies a vector.
bool vector_would_reveal(std::span<const float> value, std::span<const float> vector, bool normalizes);
bool vector_hides(std::span<const float> value, std::span<const float> current, bool normalizes);
bool pending_vector_hides(std::span<const float> value, std::span<const float> pending, bool normalizes);
// A vector in the form a store with the key's setting holds it.
std::vector<float> stored_vector_form(std::span<const float> vector, bool normalizes);
// The key's store's setting; the one a store made for the key would have when it has none.
bool store_normalizes(const VectorStoreMap& stores, PropKeyId key);

// Whether the delta record `nd` (null: none) sets property `key` to a value.
bool delta_sets_prop(const NodeDelta* nd, PropKeyId key);
// Rule 1: drops `props[key]` when it holds a vector and the delta did not set it. Returns whether
// it dropped it.
bool drop_deleted_vector(PropMap& props, PropKeyId key, bool set_by_delta);

// The vector changes of an open transaction, which single-file reads see at once (the multi-file
// engine's reads see committed state only and use `NoPendingVectors`): `find` gives null for a slot
// without a change, else the change (an empty optional for a deletion); `for_each_key` calls its
// function for every key that may have a vector set.
struct NoPendingVectors {
  bool empty() const { return true; }
  const std::optional<std::vector<float>>* find(NodeId, PropKeyId) const { return nullptr; }
  template <class Fn>
  void for_each_key(Fn&&) const {}
};

// Both rules applied to `props`, the merged properties of the existing node `node` (only the slot
// `only` when given), with `nd` its delta record. A pending change of a slot stands in for the
// store: a pending vector in the form its store will hold it, a pending deletion as a deletion.
// The caller holds the engine's vector lock shared, and the delta lock for `pending`. Returns
// whether `props` changed.
template <class Pending>
bool apply_vector_rules(NodeId node, const NodeDelta* nd, PropMap& props, std::optional<PropKeyId> only,
                        const VectorStoreMap& stores, const DeletedVectorSet& deleted, const Pending& pending) {
  auto wanted = [&](PropKeyId key) { return !only || key == *only; };
  bool changed = false;
  if (!deleted.empty() || !pending.empty()) {
    for (auto it = props.begin(); it != props.end();) {
      const PropKeyId key = it->first;
      const bool is_vector = it->second.kind() == PropValue::Kind::Vector;
      ++it;  // the entry may be dropped below
      if (!is_vector || !wanted(key)) continue;
      const auto* change = pending.find(node, key);
      const bool gone = (change && !change->has_value()) || deleted.count(NodePropKey{node, key}) != 0;
      if (gone && drop_deleted_vector(props, key, delta_sets_prop(nd, key))) changed = true;
    }
  }
  for (const auto& [key, store] : stores) {
    if (!wanted(key) || pending.find(node, key)) continue;
    if (auto values = store.get(node)) {
      changed |= write_vector_property(props, key, *values, store.config().normalize_on_insert);
    }
  }
  pending.for_each_key([&](PropKeyId key) {
    if (!wanted(key)) return;
    const auto* change = pending.find(node, key);
    if (!change || !change->has_value()) return;
    const bool normalizes = store_normalizes(stores, key);
    changed |= write_vector_property(props, key, stored_vector_form(**change, normalizes), normalizes);
  });
  return changed;
}

}  // namespace tovik
