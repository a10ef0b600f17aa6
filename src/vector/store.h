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
// case). `from` must outlive it.
class StoredForm {
 public:
  StoredForm(std::span<const float> from, bool normalizes);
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

// Whether `value` holds floats from which a store derives exactly `stored` (a node's vector in
// the store's form: normalised when `normalizes`). Such a value stands for that vector and reads as
// it was written; any other value under the vector's key is hidden by it.
bool derives_stored_vector(std::span<const float> value, std::span<const float> stored, bool normalizes);
// The same for a property value, which derives nothing unless it is a vector.
bool derives_stored_vector(const PropValue& value, std::span<const float> stored, bool normalizes);

// Writes `stored` (a node's vector in a store's form: normalised when `normalizes`) into `props` as
// the vector property `key`, unless that property already holds floats from which the store
// derives exactly `stored` (derives_stored_vector): those keep the form they were written in, so
// the property reads unchanged. Returns whether it wrote. A snapshot being built takes the stores'
// vectors this way, and the engines' reads apply the same rule before a checkpoint, so both read
// alike.
bool write_vector_property(PropMap& props, PropKeyId key, std::span<const float> stored, bool normalizes);

class VectorStore {
 public:
  // An empty store with one active fragment. A `row_group_size` of 0 would make every row group
  // full before it holds anything; it is taken as 1.
  explicit VectorStore(const VectorStoreConfig& config);

  // Validates `values` (length, NaN, infinity, all zeros, in that order; a failure changes
  // nothing), retires the node's previous vector if it has one, stores a copy (normalised when the
  // config says so) and returns its new vector id. With `normalize_values` false the values are
  // stored as given: for vectors that already are in the store's form (read back from a snapshot
  // written from a store), which normalising again could move by a rounding step each time.
  // `squared` may give the values' squared_norm where the caller found it already.
  Result<uint64_t, VectorError> insert(NodeId node, std::span<const float> values, bool normalize_values = true,
                                       std::optional<float> squared = std::nullopt);
  // Marks a live vector deleted; ids that are not live are ignored.
  void remove(uint64_t vector_id);
  // The node's stored values, valid until the store next changes.
  std::optional<std::span<const float>> get(NodeId node) const;
  bool has(NodeId node) const;
  // Writes the node's stored vector into `props` as the vector property `key`, for a snapshot
  // being built, unless that property already holds floats this store derives exactly the same
  // vector from: those keep the form they were written in, so the property reads unchanged.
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

  // A loaded vector stands over the snapshot's value it was loaded from. A value that is its own
  // stored form (floats a normalising store kept as given, which normalising again leaves as they
  // are, or any value of a store that does not normalise) reads as the vector does under any later
  // vector: it can never read as given again. Any other value can: one the store normalised, or
  // unit-length floats it kept as given that normalising would move by a rounding step. For each
  // loaded vector over such a value that a later insert replaced, the store keeps a note until it
  // is marked again, found by node:
  //   - the first two elements among the loaded vector's first eight that are finite and not zero
  //     (their places and values; places kNone when there are fewer);
  //   - one element of the value's stored form (its place, or kNoPlace): for floats kept as given,
  //     the first place where it differs from them, so that a later vector whose stored form is the
  //     loaded vector itself is told apart from one whose stored form is the value's.
  // It tells the value's form from how the vector was inserted: normalised, or kept as given and
  // then looked at once, at the insert.
  struct LoadedNote {
    static constexpr uint8_t kNone = 0xFF;
    static constexpr uint32_t kNoPlace = UINT32_MAX;
    uint8_t at[2] = {kNone, kNone};
    float value[2] = {};
    uint32_t form_at = kNoPlace;
    float form_value = 0.0f;
    // A value that is its own stored form but holds a zero: the places of its zeros among the
    // first 64 elements, those of them that are -0, and whether it holds a zero further on.
    bool own_form_with_zero = false;
    bool zeros_past_mask = false;
    uint64_t zero_mask = 0;
    uint64_t negative_zero_mask = 0;
  };
  // The note of the loaded vector `node`'s vector stands over, when an insert replaced it since the
  // mark and its value was not its own stored form; null otherwise (also for a node without a
  // vector now).
  const LoadedNote* replaced_loaded(NodeId node) const {
    if (notes_.empty()) return nullptr;
    const std::optional<uint64_t> id = vector_of(node);
    if (!id || *id < loaded_until_) return nullptr;
    const uint32_t note = note_of_[*id - loaded_until_];
    return note == 0 ? nullptr : &notes_[note - 1];
  }
  // Whether the store was marked and, since, every loaded vector over a value in another form than
  // its own stored form that it no longer holds was replaced by an insert (none was deleted
  // outright): then a node without a note holds its loaded vector, holds none, had none to load,
  // or had one over its own stored form. A store made anew for another length is never marked.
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

  // How the value a vector was inserted from stands to its stored form, a byte per vector id: the
  // form in the low two bits and, for floats kept as given that are not their own stored form,
  // the factor normalising them multiplies by, as 1 + k 2^-24 with k + 32 in the upper six bits
  // (0: k outside -31..31, found again when needed). A normalised insert (every insert but a
  // load's) records nothing: its form is the zero bits. Any floats are their own stored form in a
  // store that does not normalise.
  // StoredZero: its own stored form, holding a zero.
  enum class ValueForm : uint8_t { Normalised = 0, Stored = 1, KeptUnfixed = 2, StoredZero = 3 };
  ValueForm form_of(uint64_t vector_id) const {
    if (!s_.config.normalize_on_insert) return ValueForm::Stored;
    if (vector_id >= forms_.size()) return ValueForm::Normalised;
    return static_cast<ValueForm>(forms_[vector_id] & 3);
  }
  // Records the form of vector `vector_id`, which a normalising store kept as given: `stored`.
  void record_kept_form(uint64_t vector_id, std::span<const float> stored, std::optional<float> squared);

  VectorManifest s_;
  uint64_t loaded_until_ = 0;  // next_vector_id when mark_loaded last ran
  bool marked_ = false;        // mark_loaded ran on this store
  bool replaced_whole_ = false;  // no loaded vector over a value in another form deleted outright since the mark
  std::vector<uint8_t> forms_;   // by vector id, up to the last one kept as given
  // Since the mark: for each vector id from loaded_until_ on, the note of the loaded vector it
  // stands over (its number in notes_ + 1, carried from vector to vector of the node), or 0; and
  // the notes of nodes whose vector carrying one was deleted outright, until the node's next insert.
  std::vector<uint32_t> note_of_;
  std::vector<LoadedNote> notes_;
  DenseHashMap<NodeId, uint32_t, SeededRunHash> unplaced_notes_;
};

}  // namespace tovik
