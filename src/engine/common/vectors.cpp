// The node-vector stores: building them from a snapshot, applying committed changes, and the
// rules that write them into snapshot properties (see vectors.h).
#include "engine/common/vectors.h"

#include <algorithm>
#include <bit>
#include <cfloat>
#include <cmath>
#include <cstdint>
#include <mutex>
#include <string>

#include "engine/common/read.h"
#include "util/binary.h"
#include "util/vector_growth.h"
#include "util/warn.h"

namespace tovik {
namespace {

// Whether `value` certainly does not load as `written` (a vector's stored form, of the same length),
// told from their first two elements: nearly every vector set over a value ends here, before the
// rest of a value that may lie in a snapshot's pages is read. The load keeps a value as given or
// normalises it, which multiplies every element by one positive factor with one rounding (two when
// it first brings an overflowing vector down by a power of two), and rounding to a normal float
// moves a product by at most 2^-23 of itself; so where written's first two elements are normal
// floats, two elements the value's loaded form matches keep their ratio to within about 2^-21. A
// zero against a normal float, or a ratio off by more than 2^-16, proves the forms different.
// Anything else (a subnormal, a NaN, an infinity) is left to the full comparison.
bool clearly_apart(std::span<const float> value, const StoredForm& written) {
  if (value.size() < 2) return false;
  const float w0 = written[0], w1 = written[1];
  if (!std::isnormal(w0) || !std::isnormal(w1)) return false;
  const float v0 = value[0], v1 = value[1];
  if (v0 == 0.0f || v1 == 0.0f) return true;  // stays zero under any factor
  if (!std::isfinite(v0) || !std::isfinite(v1)) return false;
  // Exact products (24 by 24 bits fit a double's 53).
  const double a = double(v0) * double(w1), b = double(v1) * double(w0);
  return std::fabs(a - b) > std::fabs(b) * 0x1p-16;
}

// Whether the value a store noted (a loaded vector it normalised the value of, see
// VectorStore::LoadedNote) certainly does not load as the stored form of `vector`: only a vector
// whose stored form is the loaded vector itself, to the bit, can make it read as given. Told first
// from two elements, without reading the value or computing a norm: where both kept elements are
// at least 2^-124 in magnitude (normal floats however the value was scaled), clearly_apart's
// argument holds with them in place of the stored form's. A length other than the loaded one's
// is no such vector either. Then, for a vector pointing the same way (set back to the vector the
// node had at the load, most often), from the first element of its stored form against the loaded
// vector's: one norm of the vector, the one its store will compute. `head` holds the vector's
// first elements where the caller keeps a copy (else it is empty): an element it holds is read
// there, not from the vector's block.
[[gnu::always_inline]] inline bool note_rules_out(std::span<const float> vector, std::span<const float> head,
                                                  uint64_t dimensions, const VectorStore::LoadedNote& note,
                                                  bool normalizes) {
  if (vector.size() != dimensions) return true;
  if (vector.empty()) return false;
  if (note.at[1] != VectorStore::LoadedNote::kNone && note.at[1] < vector.size()) {
    const std::span<const float> pair_from = note.at[1] < head.size() ? head : vector;  // at[0] < at[1]
    constexpr float kLeast = 0x1p-124f;
    const float l0 = note.value[0], l1 = note.value[1];
    const float v0 = pair_from[note.at[0]], v1 = pair_from[note.at[1]];
    if (std::fabs(l0) >= kLeast && std::fabs(l1) >= kLeast && std::isfinite(v0) && std::isfinite(v1)) {
      if (v0 == 0.0f || v1 == 0.0f) return true;  // stays zero under any factor
      // Exact products (24 by 24 bits fit a double's 53).
      const double a = double(v0) * double(l1), b = double(v1) * double(l0);
      if (std::fabs(a - b) > std::fabs(b) * 0x1p-16) return true;
    }
  }
  float factor = 1.0f;
  if (normalizes) {
    const std::optional<float> f = normalize_factor(vector);
    if (!f) return false;  // normalised through a rescaling: left to the full comparison
    factor = *f;
  }
  const float first = (head.empty() ? vector : head)[0] * factor;
  return std::bit_cast<uint32_t>(first) != std::bit_cast<uint32_t>(note.first);
}

// vector_hides with `current` given as a span or a stored form. The hidden-value rule runs on
// every vector set over a vector, and nearly all of its comparisons end at the first element that
// differs: neither side is copied.
template <class Current>
bool hides(std::span<const float> value, const Current& current, bool normalizes) {
  return !loads_as(value, current, normalizes);
}

// Little-endian f32 bytes as floats: in place where they lie aligned (a snapshot's sections do),
// else copied into `copy`.
std::span<const float> floats_of(Bytes bytes, std::vector<float>& copy) {
  const size_t n = bytes.size() / 4;
  if constexpr (std::endian::native == std::endian::little) {
    if (reinterpret_cast<uintptr_t>(bytes.data()) % alignof(float) == 0) {
      return {reinterpret_cast<const float*>(bytes.data()), n};
    }
  }
  copy.resize(n);
  for (size_t i = 0; i < n; ++i) copy[i] = load_f32_le(bytes.data() + 4 * i);
  return copy;
}

}  // namespace

VectorStoreConfig engine_store_config(uint64_t dimensions) {
  VectorStoreConfig c;
  c.dimensions = dimensions;
  c.metric = DistanceMetric::Cosine;
  c.row_group_size = 1024;
  c.fragment_target_size = 100000;
  c.normalize_on_insert = true;
  return c;
}

std::optional<VectorError> check_vector_values(std::span<const float> values) {
  bool any_nonzero = false;
  for (float v : values) {
    if (std::isnan(v)) return VectorError::invalid_vector("Vector contains NaN");
  }
  for (float v : values) {
    if (std::isinf(v)) return VectorError::invalid_vector("Vector contains Infinity");
    if (v != 0.0f) any_nonzero = true;
  }
  if (!any_nonzero) return VectorError::invalid_vector("Vector is all zeros");
  return std::nullopt;
}

Status check_vector_write(std::optional<uint64_t> key_length, std::span<const float> values) {
  if (key_length && *key_length != values.size()) {
    return db_err(DbError::vector_dimension_mismatch(*key_length, values.size()));
  }
  if (auto bad = check_vector_values(values)) return db_err(DbError::internal(bad->message()));
  return {};
}

VectorValueCount key_vector_values(const VectorValueCounts& snapshot, const VectorValueChanges& delta, PropKeyId key) {
  VectorValueCount out;
  int64_t count = 0;
  if (auto it = snapshot.find(key); it != snapshot.end()) {
    count = static_cast<int64_t>(it->second.count);
    out.dims = it->second.dims;
  }
  if (auto it = delta.find(key); it != delta.end()) {
    count += it->second.count;
    if (it->second.made) out.dims = it->second.dims;
  }
  out.count = count > 0 ? static_cast<uint64_t>(count) : 0;
  return out;
}

std::optional<std::vector<float>> store_vector(const VectorStoreMap& stores, NodeId node, PropKeyId key) {
  auto it = stores.find(key);
  if (it == stores.end()) return std::nullopt;
  auto values = it->second.get(node);
  if (!values) return std::nullopt;
  return std::vector<float>(values->begin(), values->end());
}

bool store_has_vector(const VectorStoreMap& stores, NodeId node, PropKeyId key) {
  auto it = stores.find(key);
  return it != stores.end() && it->second.has(node);
}

std::vector<PropKeyId> vector_keys_of(const VectorStoreMap& stores, NodeId node) {
  std::vector<PropKeyId> keys;
  for (const auto& [key, store] : stores) {
    if (store.has(node)) keys.push_back(key);
  }
  return keys;
}

VectorStoreMap load_vector_stores(const SnapshotData& snap, VectorValueCounts* values) {
  VectorStoreMap stores;
  if (values) *values = VectorValueCounts{};
  if (!(snap.flags() & FLAG_VECTORS) || snap.num_nodes() == 0) return stores;
  std::vector<std::pair<PropKeyId, const PropValue*>> vectors;
  for (uint64_t p = 0; p < snap.num_nodes(); ++p) {
    auto node = snap.get_node_id(static_cast<PhysId>(p));
    if (!node) continue;
    auto props = snap.get_node_props(static_cast<PhysId>(p));
    if (!props) continue;
    vectors.clear();
    for (const auto& [key, value] : *props) {
      if (value.kind() == PropValue::Kind::Vector) vectors.emplace_back(key, &value);
    }
    std::sort(vectors.begin(), vectors.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    if (values && !vectors.empty()) {
      if (values->holders.empty()) values->holders.resize(snap.num_nodes(), false);
      values->holders[p] = true;
    }
    for (const auto& [key, value] : vectors) {
      const std::vector<float>& v = value->as_vector();
      if (values) {
        auto [counted, first] = values->try_emplace(key);
        if (first) counted->second.dims = v.size();
        ++counted->second.count;
      }
      auto it = stores.find(key);
      if (it != stores.end() && it->second.config().dimensions != v.size()) {
        warn_line("Vector dimension mismatch for prop key " + std::to_string(key) + ": expected " +
             std::to_string(it->second.config().dimensions) + ", got " + std::to_string(v.size()) +
             " (vector of node " + std::to_string(*node) + " skipped)");
        continue;
      }
      if (it == stores.end()) {
        if (auto bad = check_vector_values(v)) {
          warn_line("Failed to insert vector for node " + std::to_string(*node) + " (prop " + std::to_string(key) +
               "): " + bad->message());
          continue;
        }
        it = stores.emplace(key, VectorStore(engine_store_config(v.size()))).first;
      }
      // A checkpoint writes a store's vectors as they are stored, already of unit length; they load
      // back unchanged rather than normalised a second time (which would move them by a rounding
      // step at every checkpoint and reopen). The rule is loads_as's, which the reads follow.
      auto r = it->second.insert(*node, v, !is_unit_length(v, squared_norm(v)));
      if (!r.ok()) {
        warn_line("Failed to insert vector for node " + std::to_string(*node) + " (prop " + std::to_string(key) +
             "): " + r.error().message());
      }
    }
  }
  for (auto& [key, store] : stores) store.mark_loaded();
  return stores;
}

bool delta_sets_prop(const NodeDelta* nd, PropKeyId key) {
  if (!nd || !nd->props) return false;
  auto set = nd->props->find(key);
  return set != nd->props->end() && set->second.has_value();
}

bool drop_deleted_vector(PropMap& props, PropKeyId key, bool set_by_delta) {
  if (set_by_delta) return false;
  auto p = props.find(key);
  if (p == props.end() || p->second.kind() != PropValue::Kind::Vector) return false;
  props.erase(p);
  return true;
}

std::vector<float> stored_vector_form(std::span<const float> vector, bool normalizes) {
  std::vector<float> out(vector.begin(), vector.end());
  if (normalizes) normalize(out);
  return out;
}

bool store_normalizes(const VectorStoreMap& stores, PropKeyId key) {
  const auto store = stores.find(key);
  return store != stores.end() ? store->second.config().normalize_on_insert : engine_store_config(0).normalize_on_insert;
}

bool vector_would_reveal(std::span<const float> value, std::span<const float> vector, bool normalizes) {
  if (value.size() != vector.size()) return false;  // the new vector hides the value too
  const StoredForm written(vector, normalizes);
  if (clearly_apart(value, written)) return false;
  // A value that holds the new vector's stored floats, to the bit, reads as the vector does: it
  // shows nothing the vector would not.
  return !same_bits(value, written) && loads_as(value, written, normalizes);
}

bool vector_hides(std::span<const float> value, std::span<const float> current, bool normalizes) {
  return hides(value, current, normalizes);
}

bool pending_vector_hides(std::span<const float> value, std::span<const float> pending, bool normalizes) {
  return hides(value, StoredForm(pending, normalizes), normalizes);
}

namespace {

// The rule's tests past the key's, which need no value read: whether the set certainly takes
// nothing. `store` is the key's store (stores.end() for none), `pending` the slot's pending
// vector (null: none; a deletion ends before).
[[gnu::always_inline]] inline bool takes_no_value_past_key(const DeltaState& delta, const VectorStoreMap& stores,
                                                           VectorStoreMap::const_iterator store,
                                                           const std::vector<float>* pending, NodeId node,
                                                           PropKeyId key, std::span<const float> vector,
                                                           std::span<const float> head) {
  // The store keeps what it loaded for a node whose loaded vector it replaced since, where the
  // value could read as given again: no note kept, and none lost, means the node still holds that
  // vector, holds none, had one over a value loaded as given (which loads as no other vector), or
  // had none to load (the snapshot's value, if any, is then one it refused: NaN, infinity, all
  // zeros or no values, or of another length, and no such value loads as a valid vector of the
  // key).
  const VectorStore* s = store != stores.end() ? &store->second : nullptr;
  const VectorStore::LoadedNote* note = s ? s->replaced_loaded(node) : nullptr;
  // Without a note or a pending vector, on a key the change set holds no vector value under,
  // whatever the delta holds for the slot is no vector value (a value this rule wrote goes
  // uncounted, but only over one such a note stood for, or under a pending vector).
  if (!pending && !note && s && s->knows_replaced_loaded() && !delta.vector_values().contains(key)) return true;
  // The delta's change of the property: only a vector value can be hidden.
  if (const NodeDelta* nd = delta.get_node_delta(node); nd && nd->props) {
    if (auto it = nd->props->find(key); it != nd->props->end()) {
      return !it->second || it->second->kind() != PropValue::Kind::Vector;
    }
  }
  if (pending) return false;
  // The snapshot's value is the one its fold wrote, which the store loaded its vector from: only
  // a vector stored since can hide it. Where a note is kept, the snapshot is read only when the
  // note cannot tell.
  if (!s) return true;
  if (note) return note_rules_out(vector, head, s->config().dimensions, *note, s->config().normalize_on_insert);
  if (s->knows_replaced_loaded()) return true;
  const std::optional<uint64_t> id = s->vector_of(node);
  return !id || s->loaded(*id);
}

// The rule where its cheap tests could not tell: the value itself, against the new vector and
// then the current one.
[[gnu::noinline]] std::optional<PropValue> takes_hidden_value(const DeltaState& delta, const SnapshotData* snap,
                                                             const VectorStoreMap& stores,
                                                             VectorStoreMap::const_iterator store,
                                                             const std::vector<float>* pending, NodeId node,
                                                             PropKeyId key, std::span<const float> vector) {
  const PropValue* value = nullptr;
  bool created = false;
  if (const NodeDelta* nd = delta.get_node_delta(node, created); nd && nd->props) {
    if (auto it = nd->props->find(key); it != nd->props->end()) value = &*it->second;  // a vector value
  }
  if (delta_node_deleted(delta, node)) return std::nullopt;
  const std::optional<PhysId> phys = created ? std::nullopt : snap_phys(snap, node);
  if (!phys && (!created || !value)) return std::nullopt;  // no node a fold would collect, or no value
  std::vector<float> unaligned;
  std::span<const float> floats;
  if (value) {
    floats = value->as_vector();
  } else {
    const std::optional<Bytes> bytes = snap->get_node_vector_bytes(*phys, key);
    if (!bytes || bytes->size() != 4 * vector.size()) return std::nullopt;  // hidden by the new vector too
    floats = floats_of(*bytes, unaligned);
  }
  // Then the value against the new vector, which most often hides it as well; only a value that
  // would read as given under it needs the current vector.
  const bool normalizes =
      store != stores.end() ? store->second.config().normalize_on_insert : store_normalizes(stores, key);
  if (!vector_would_reveal(floats, vector, normalizes)) return std::nullopt;
  if (pending) {
    if (!pending_vector_hides(floats, *pending, normalizes)) return std::nullopt;
  } else {
    const std::optional<std::span<const float>> current =
        store != stores.end() ? store->second.get(node) : std::nullopt;
    if (!current || !vector_hides(floats, *current, normalizes)) return std::nullopt;
  }
  return PropValue::vector(stored_vector_form(vector, normalizes));
}

// Every test that reads no value, the slot's pending change (`found`, as DeltaState::pending_vector
// gives it) included.
bool takes_no_value(const DeltaState& delta, const VectorStoreMap& stores, VectorStoreMap::const_iterator store,
                    const std::optional<std::vector<float>>* found, NodeId node, PropKeyId key,
                    std::span<const float> vector, std::span<const float> head) {
  if (found && !*found) return true;  // deleted: nothing hides the property now
  if (!found && vector_key_takes_no_value(delta, stores, store, key)) return true;
  return takes_no_value_past_key(delta, stores, store, found ? &**found : nullptr, node, key, vector, head);
}

}  // namespace

bool vector_set_takes_no_value(const DeltaState& delta, const VectorStoreMap& stores, NodeId node, PropKeyId key,
                               std::span<const float> vector, const std::optional<std::vector<float>>* pending) {
  return takes_no_value(delta, stores, stores.find(key), pending, node, key, vector, {});
}

std::optional<PropValue> vector_takes_hidden_value_whole(const DeltaState& delta, const SnapshotData* snap,
                                                         const VectorStoreMap& stores, std::shared_mutex* stores_mu,
                                                         NodeId node, PropKeyId key, std::span<const float> vector,
                                                         std::span<const float> head) {
  const std::optional<std::vector<float>>* found = delta.pending_vector(node, key);
  if (found && !*found) return std::nullopt;  // before the stores' lock is taken
  std::shared_lock<std::shared_mutex> stores_lock;
  if (stores_mu) stores_lock = std::shared_lock(*stores_mu);
  const auto store = stores.find(key);
  if (takes_no_value(delta, stores, store, found, node, key, vector, head)) return std::nullopt;
  return takes_hidden_value(delta, snap, stores, store, found ? &**found : nullptr, node, key, vector);
}

std::optional<PropValue> vector_takes_hidden_value_past_key(const DeltaState& delta, const SnapshotData* snap,
                                                            const VectorStoreMap& stores,
                                                            VectorStoreMap::const_iterator store, NodeId node,
                                                            PropKeyId key, std::span<const float> vector,
                                                            std::span<const float> head) {
  if (takes_no_value_past_key(delta, stores, store, nullptr, node, key, vector, head)) return std::nullopt;
  return takes_hidden_value(delta, snap, stores, store, nullptr, node, key, vector);
}

void apply_pending_vectors(VectorStoreMap& stores, PendingVectorList pending) {
  // Deletions before vectors within a key: one slot has one change here, so the order changes
  // nothing else, and a key whose last vectors go takes a new length in the same commit.
  const bool deletions = std::any_of(pending.begin(), pending.end(), [](const auto& p) { return !p.second; });
  if (deletions) {
    std::sort(pending.begin(), pending.end(), [](const auto& a, const auto& b) {
      if (a.first.key != b.first.key) return a.first.key < b.first.key;
      if (a.second.has_value() != b.second.has_value()) return !a.second.has_value();
      return a.first.node < b.first.node;
    });
  } else {
    std::sort(pending.begin(), pending.end(), [](const auto& a, const auto& b) {
      return a.first.key != b.first.key ? a.first.key < b.first.key : a.first.node < b.first.node;
    });
  }
  for (size_t begin = 0; begin < pending.size();) {
    const PropKeyId key = pending[begin].first.key;
    size_t end = begin;
    while (end < pending.size() && pending[end].first.key == key) ++end;
    auto it = stores.find(key);
    size_t first_set = begin;
    for (; first_set < end && !pending[first_set].second; ++first_set) {
      if (it == stores.end()) continue;
      if (auto id = it->second.vector_of(pending[first_set].first.node)) it->second.remove(*id);
    }
    // A store whose vectors this change takes or replaces all is made anew for another length, as
    // the next fold would make it (the writes let a key take any length once nothing else holds
    // it to one, its own vectors replaced here included).
    if (it != stores.end() && first_set < end) {
      const std::vector<float>& v = *pending[first_set].second;
      if (it->second.config().dimensions != v.size() && !check_vector_values(v)) {
        uint64_t replaced = 0;
        for (size_t i = first_set; i < end; ++i) replaced += it->second.has(pending[i].first.node);
        if (replaced == it->second.live_count()) it->second = VectorStore(engine_store_config(v.size()));
      }
    }
    for (size_t i = first_set; i < end; ++i) {
      const NodePropKey& slot = pending[i].first;
      const std::vector<float>& vector = *pending[i].second;
      // A key's first vector the store takes gives it its store. One it refuses (the writes check
      // values at the call, so only a log from another writer of the formats brings one: a NaN, or
      // no values at all) makes none: a store made for it would refuse other lengths until the
      // next fold, which rebuilds the stores from the vectors alone, so the key would read one way
      // in the log and another once folded.
      if (it == stores.end()) {
        if (check_vector_values(vector)) continue;
        it = stores.emplace(slot.key, VectorStore(engine_store_config(vector.size()))).first;
      }
      (void)it->second.insert(slot.node, vector);
    }
    begin = end;
  }
}

size_t pending_vectors_room(const VectorStoreMap& stores, PropKeyId key, uint64_t count, uint64_t dimensions) {
  auto it = stores.find(key);
  if (it != stores.end() && it->second.config().dimensions == dimensions) {
    return VectorStore::insert_room(&it->second, it->second.config(), count);
  }
  // A store made anew for another length (see apply_pending_vectors).
  if (it != stores.end()) return VectorStore::insert_room(nullptr, engine_store_config(dimensions), count) + 64;
  // A new store: its node in the map of stores, then its inserts.
  return 4 * stores.size() * sizeof(void*) + sizeof(std::pair<const PropKeyId, VectorStore>) + 64 +
         VectorStore::insert_room(nullptr, engine_store_config(dimensions), count);
}

}  // namespace tovik
