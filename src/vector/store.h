// Vector stores and their JSON manifest.
//
// A `VectorStore` holds the vectors of one property key: it validates each vector, optionally
// scales it to unit length, and appends it to fixed-size row groups inside fragments. Deleting sets
// a bit and nothing moves; vector ids count up from 0 and are never reused. A fragment is sealed in
// the insert that brings it to `fragment_target_size` vectors (deleted ones included).
//
// A `VectorManifest` is the same record read from JSON text: the searches of the indexes receive a
// store's contents that way, and resolve the vector ids of their candidates through it. A store
// exposes its contents as a manifest record directly, so in-process searches need no text.
//
// Manifest text. Every record may be written as an object (members named as the fields, in any
// order; unknown members skipped; every field required, none twice) or as an array (all field
// values in field order). Records and their field orders:
//   VectorManifest:    config, fragments, active_fragment_id, total_vectors, total_deleted,
//                      next_vector_id, node_to_vector, vector_to_node, vector_locations
//   VectorStoreConfig: dimensions, metric, row_group_size, fragment_target_size, normalize_on_insert
//   Fragment:          id, state, row_groups, total_vectors, deletion_bitmap, deleted_count
//   RowGroup:          id, count, data
//   VectorLocation:    fragment_id, local_index
// Counters and ids are integers 0..2^64-1, bitmap words 0..2^32-1, data elements any number (an
// integer rounded to f32 directly, others through f64). The three maps are objects whose member
// names hold unsigned integers ("17"). `metric` is "Cosine", "Euclidean" or "DotProduct" and
// `state` "Active" or "Sealed", each also accepted as a one-member object with a null value
// ({"Cosine": null}). The reader checks syntax and types, not the agreement between fields; the
// resolution below refuses what does not agree.
#pragma once

#include <bit>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "storage/types.h"
#include "util/dense_hash_map.h"
#include "util/json.h"
#include "util/result.h"
#include "util/seeded_hash.h"
#include "vector/distance.h"
#include "vector/types.h"

namespace tovik {

// What a manifest read keeps. A reader that needs only nodes (the IVF-PQ search maps vector ids to
// node ids and nothing else) skips storing the vectors, the bitmaps, the fragments and the other two
// maps; the text is read and checked in full either way, so it fails exactly when a full read fails.
enum class ManifestParts : uint8_t { All, NodeMap };

// A vector store's contents, field for field (also the form read from manifest JSON).
struct VectorManifest {
  VectorStoreConfig config;
  std::vector<Fragment> fragments;  // a fragment's id equals its position in a store's own record
  uint64_t active_fragment_id = 0;
  uint64_t total_vectors = 0;  // ever inserted, deleted ones included
  uint64_t total_deleted = 0;
  uint64_t next_vector_id = 0;
  std::unordered_map<NodeId, uint64_t> node_to_vector;  // live vector of each node
  std::unordered_map<uint64_t, NodeId> vector_to_node;  // node of each live vector
  std::unordered_map<uint64_t, VectorLocation> vector_locations;

  // Reads manifest text (see the header comment). Errors carry "... at line L column C".
  static json::JsonResult<VectorManifest> from_json(std::string_view text, ManifestParts keep = ManifestParts::All);
  // Manifest text in object form: compact, each float as the shortest text that reads back to the
  // same f32. `from_json(to_json())` reproduces the record.
  std::string to_json() const;

  // The first fragment whose id is `fragment_id`.
  const Fragment* find_fragment(uint64_t fragment_id) const;
  // The values of live vector `vector_id`: its location, fragment, deletion bit, row group and
  // position must all agree, and the values must lie inside the row group's data; anything else
  // (a manifest whose fields disagree, row_group_size 0, data shorter than count x dimensions)
  // gives nothing. The view is valid while the record is unchanged.
  std::optional<std::span<const float>> resolve(uint64_t vector_id) const;
  // The node of `vector_id`, if the manifest records one.
  std::optional<NodeId> node_of(uint64_t vector_id) const;

  friend bool operator==(const VectorManifest&, const VectorManifest&) = default;
};

// The values of the vector at `local_index` of `fragment` in a store laid out by `config`, or
// nothing when the fragment does not hold them (deleted, missing row group, position beyond the
// row group's count, data too short).
std::optional<std::span<const float>> fragment_vector(const VectorStoreConfig& config, const Fragment& fragment,
                                                      uint64_t local_index);

// Floats in a store's form (normalised when `normalizes`), read element by element without a
// copy: normalising multiplies every element by one factor (normalize_factor), so the form is each
// float times it, to the bit. Only floats whose squared norm overflows, which normalize rescales
// first, are copied and normalised (every component near the largest float: never the common
// case). `from` must outlive it. `squared`, when given, is the floats' squared_norm.
class StoredForm {
 public:
  StoredForm(std::span<const float> from, bool normalizes, std::optional<float> squared = std::nullopt);
  StoredForm(const StoredForm&) = delete;
  StoredForm& operator=(const StoredForm&) = delete;
  size_t size() const { return from_.size(); }
  // x * 1 is x (a NaN stays a NaN, which equals nothing either way).
  float operator[](size_t i) const { return from_[i] * factor_; }

 private:
  std::span<const float> from_;
  float factor_ = 1.0f;
  std::vector<float> copy_;
};

// Element-wise equality of two runs of floats (spans or stored forms).
template <class A, class B>
bool same_floats(const A& a, const B& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (!(a[i] == b[i])) return false;
  }
  return true;
}
// The same to the bit: same_floats takes a zero for the other zero.
template <class A, class B>
bool same_bits(const A& a, const B& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (std::bit_cast<uint32_t>(a[i]) != std::bit_cast<uint32_t>(b[i])) return false;
  }
  return true;
}

// Whether `v`, of squared norm `squared` (squared_norm), is of unit length: within 1e-5 of 1, as
// its squared norm summed in doubles tells. A store loading vectors from a snapshot keeps such
// floats as given: a fold writes each vector as the store holds it, and normalising those floats
// again could move them by a rounding step at every fold and open.
bool is_unit_length(std::span<const float> v, float squared);

// The one vector a store takes floats as. A vector set by a write is normalised (the store's
// insert); floats loaded from a snapshot, which cannot tell a vector a fold wrote from a vector
// value set as a property, are kept as given when they are of unit length and normalised
// otherwise. Every stored vector is its own loaded form, so a fold that writes it and the load
// after it leave it as it is, to the bit. A vector value stands for the node's vector under its
// key, and reads as it was given, exactly when it loads as that vector, to the bit (the sign of a
// zero included): then a fold may leave it in place of the vector and the load brings back the
// same vector. Any other value under the key is hidden by the vector.
//
// loads_as: whether `value` loads as `stored` (a vector in the form of a store whose setting is
// `normalizes`; a span or a StoredForm).
template <class Stored>
bool loads_as(std::span<const float> value, const Stored& stored, bool normalizes) {
  if (value.size() != stored.size()) return false;
  // Its own loaded form: floats a fold wrote, read back.
  if (same_bits(value, stored)) return true;
  if (!normalizes) return false;
  const float squared = squared_norm(value);
  if (is_unit_length(value, squared)) return false;  // kept as given, which is not `stored`
  return same_bits(StoredForm(value, true, squared), stored);
}
// The same for a property value, which loads as nothing unless it is a vector.
bool loads_as(const PropValue& value, std::span<const float> stored, bool normalizes);

// Writes `stored` (a node's vector in a store's form: normalised when `normalizes`) into `props` as
// the vector property `key`, unless that property already holds floats that load as `stored`
// (loads_as): those keep the form they were written in, so the property reads unchanged. Returns
// whether it wrote. A snapshot being built takes the stores' vectors this way, and the engines'
// reads apply the same rule before a checkpoint, so both read alike.
bool write_vector_property(PropMap& props, PropKeyId key, std::span<const float> stored, bool normalizes);

class VectorStore {
 public:
  // An empty store with one active fragment. A `row_group_size` of 0 would make every row group
  // full before it holds anything; it is taken as 1.
  explicit VectorStore(const VectorStoreConfig& config);

  // Validates `values` (length, NaN, infinity, all zeros, in that order; a failure changes
  // nothing), retires the node's previous vector if it has one, stores a copy (normalised when the
  // config says so) and returns its new vector id. With `normalize_values` false the values are
  // stored as given: for vectors loaded from a snapshot that are of unit length already (see
  // loads_as), which normalising again could move by a rounding step each time.
  Result<uint64_t, VectorError> insert(NodeId node, std::span<const float> values, bool normalize_values = true);
  // Marks a live vector deleted; ids that are not live are ignored.
  void remove(uint64_t vector_id);
  // The node's stored values, valid until the store next changes.
  std::optional<std::span<const float>> get(NodeId node) const;
  bool has(NodeId node) const;
  // Writes the node's stored vector into `props` as the vector property `key`, for a snapshot
  // being built, unless that property already holds floats that load as the same vector
  // (loads_as): those keep the form they were written in, so the property reads unchanged.
  // Returns whether it wrote (false also for a node without a vector here).
  bool write_as_property(NodeId node, PropKeyId key, PropMap& props) const;

  const VectorStoreConfig& config() const { return s_.config; }
  uint64_t live_count() const { return s_.total_vectors - s_.total_deleted; }
  // At most what `count` inserts allocate: the row groups they open, the growth of the fragment's
  // lists and of the three maps, and each vector's entries. For a store not made yet, `store` is
  // null and `config` the one it will be made with.
  static size_t insert_room(const VectorStore* store, const VectorStoreConfig& config, uint64_t count);
  // The vector id of a node's live vector.
  std::optional<uint64_t> vector_of(NodeId node) const {
    const auto it = s_.node_to_vector.find(node);
    if (it == s_.node_to_vector.end()) return std::nullopt;
    return it->second;
  }
  // Marks the vectors held now as loaded (from a snapshot's properties); loaded(id) tells them
  // from those inserted since. A store never marked counts every vector as inserted.
  void mark_loaded();
  bool loaded(uint64_t vector_id) const { return vector_id < loaded_until_; }

  // A loaded vector stands over the snapshot's value it was loaded from. A value loaded as given
  // (of unit length, or any value of a store that does not normalise) is its own loaded form: no
  // later vector can make it read as given again, since it would have to load as that vector, to
  // the bit, and so be that vector. A value the load normalised loads as the loaded vector, and can
  // read as given again under a later vector equal to it to the bit. For each loaded vector over
  // such a value that a later insert replaced, the store keeps a note until it is marked again,
  // found by node: the loaded vector's first element, and the first two elements among its first
  // eight that are finite and not zero (their places and values; places kNone when there are
  // fewer), from which most later vectors are told apart without a norm.
  struct LoadedNote {
    static constexpr uint8_t kNone = 0xFF;
    uint8_t at[2] = {kNone, kNone};
    float value[2] = {};
    float first = 0.0f;
  };
  // The note of the loaded vector `node`'s vector stands over, when an insert replaced it since the
  // mark and the load normalised its value; null otherwise (also for a node without a vector now).
  const LoadedNote* replaced_loaded(NodeId node) const {
    if (notes_.empty()) return nullptr;
    const std::optional<uint64_t> id = vector_of(node);
    if (!id || *id < loaded_until_) return nullptr;
    const uint32_t note = note_of_[*id - loaded_until_];
    return note == 0 ? nullptr : &notes_[note - 1];
  }
  // Whether the store was marked and, since, every loaded vector over a value the load normalised
  // that it no longer holds was replaced by an insert (none was deleted outright): then a node
  // without a note holds its loaded vector, holds none, had none to load, or had one over a value
  // loaded as given.
  bool knows_replaced_loaded() const { return marked_ && replaced_whole_; }
  // Whether it knows, and keeps no note: no vector inserted since the mark hides a loaded value
  // that could read as given again.
  bool hides_no_loaded_value() const { return knows_replaced_loaded() && notes_.empty(); }
  // At most what `count` deletions allocate: a note handed from a deleted vector to its node.
  size_t remove_room(uint64_t count) const { return marked_ ? unplaced_notes_.growth_bytes(count) : 0; }

  // The whole contents, as a search reads them.
  const VectorManifest& manifest() const { return s_; }

 private:
  Fragment& active_fragment();
  // Marks a live vector deleted (remove without the note of a loaded vector deleted outright).
  void retire(uint64_t vector_id);
  // The note of loaded vector `vector_id`, which an insert replaces (its number in notes_ + 1).
  uint32_t note_replaced_loaded(uint64_t vector_id);

  // Whether loaded vector `vector_id` was loaded from a value it normalised (see LoadedNote).
  bool normalised_at_load(uint64_t vector_id) const {
    return s_.config.normalize_on_insert && (vector_id >= kept_.size() || !kept_[vector_id]);
  }

  VectorManifest s_;
  uint64_t loaded_until_ = 0;  // next_vector_id when mark_loaded last ran
  bool marked_ = false;        // mark_loaded ran on this store
  bool replaced_whole_ = false;  // no loaded vector over a value it normalised deleted outright since the mark
  std::vector<bool> kept_;       // by vector id, up to the last one kept as given: whether it was
  // Since the mark: for each vector id from loaded_until_ on, the note of the loaded vector it
  // stands over (its number in notes_ + 1, carried from vector to vector of the node), or 0; and
  // the notes of nodes whose vector carrying one was deleted outright, until the node's next insert.
  std::vector<uint32_t> note_of_;
  std::vector<LoadedNote> notes_;
  DenseHashMap<NodeId, uint32_t, SeededRunHash> unplaced_notes_;
};

}  // namespace tovik
