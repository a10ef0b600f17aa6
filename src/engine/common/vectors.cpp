// The node-vector stores: building them from a snapshot, applying committed changes, and the
// rules that write them into snapshot properties (see vectors.h).
#include "engine/common/vectors.h"

#include <algorithm>
#include <cmath>
#include <mutex>
#include <string>

#include "engine/common/read.h"
#include "util/vector_growth.h"
#include "util/warn.h"

namespace tovik {
namespace {

bool is_unit_length(const std::vector<float>& v) {
  double sum = 0;
  for (float x : v) sum += double(x) * double(x);
  return std::fabs(sum - 1.0) <= 1e-5;
}

// A copy of some floats, normalised when asked, on the stack when they fit: the hidden-value rule
// runs on every vector set over a vector value, and most end without keeping anything.
class StoredForm {
 public:
  StoredForm(std::span<const float> from, bool normalizes) : size_(from.size()) {
    if (size_ > kInline) heap_.resize(size_);
    std::copy(from.begin(), from.end(), data());
    if (normalizes) normalize(std::span<float>(data(), size_));
  }
  // Little-endian f32 bytes read in place.
  StoredForm(Bytes from, bool normalizes) : size_(from.size() / 4) {
    if (size_ > kInline) heap_.resize(size_);
    for (size_t i = 0; i < size_; ++i) data()[i] = load_f32_le(from.data() + 4 * i);
    if (normalizes) normalize(std::span<float>(data(), size_));
  }
  StoredForm(const StoredForm&) = delete;
  StoredForm& operator=(const StoredForm&) = delete;
  std::span<const float> span() const { return {size_ > kInline ? heap_.data() : inline_, size_}; }

 private:
  float* data() { return size_ > kInline ? heap_.data() : inline_; }
  static constexpr size_t kInline = 256;
  float inline_[kInline];
  size_t size_;
  std::vector<float> heap_;
};

bool same_floats(std::span<const float> a, std::span<const float> b) {
  return std::equal(a.begin(), a.end(), b.begin(), b.end());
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

Status check_vector_write(const VectorStoreMap& stores, PropKeyId key, std::span<const float> values,
                          std::optional<uint64_t> pending_dims) {
  const uint64_t len = values.size();
  auto it = stores.find(key);
  if (it != stores.end() && it->second.config().dimensions != len) {
    return db_err(DbError::vector_dimension_mismatch(it->second.config().dimensions, len));
  }
  if (pending_dims && *pending_dims != len) return db_err(DbError::vector_dimension_mismatch(*pending_dims, len));
  if (auto bad = check_vector_values(values)) return db_err(DbError::internal(bad->message()));
  return {};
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

VectorStoreMap load_vector_stores(const SnapshotData& snap) {
  VectorStoreMap stores;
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
    for (const auto& [key, value] : vectors) {
      const std::vector<float>& v = value->as_vector();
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
      // step at every checkpoint and reopen).
      auto r = it->second.insert(*node, v, !is_unit_length(v));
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

std::optional<std::vector<float>> vector_would_reveal(std::span<const float> value, std::span<const float> vector,
                                                      bool normalizes) {
  if (value.size() != vector.size()) return std::nullopt;  // the new vector hides the value too
  const StoredForm written(vector, normalizes);
  if (!same_floats(StoredForm(value, normalizes).span(), written.span())) return std::nullopt;
  return std::vector<float>(written.span().begin(), written.span().end());
}

bool vector_hides(std::span<const float> value, std::span<const float> current, bool normalizes) {
  // The vector's own stored floats are what a fold leaves under the key: they read as the vector
  // does (normalising them again may move them by a rounding step, so they need not derive it).
  if (same_floats(value, current)) return false;
  return !same_floats(StoredForm(value, normalizes).span(), current);
}

std::optional<PropValue> vector_takes_hidden_value(const DeltaState& delta, const SnapshotData* snap,
                                                   const VectorStoreMap& stores, std::shared_mutex* stores_mu,
                                                   NodeId node, PropKeyId key, std::span<const float> vector) {
  // Cheap tests first, so that most sets end before reading any value: the delta's change of the
  // property, whether a fold would collect the node, the slot's pending change.
  if (delta_node_deleted(delta, node)) return std::nullopt;
  const PropValue* value = nullptr;
  if (const NodeDelta* nd = delta.get_node_delta(node); nd && nd->props) {
    if (auto it = nd->props->find(key); it != nd->props->end()) {
      if (!it->second || it->second->kind() != PropValue::Kind::Vector) return std::nullopt;
      value = &*it->second;
    }
  }
  const bool created = delta.created_nodes().count(node) != 0;
  const std::optional<PhysId> phys = created ? std::nullopt : snap_phys(snap, node);
  if (!phys && (!created || !value)) return std::nullopt;  // no node a fold would collect, or no value
  const std::vector<float>* pending = nullptr;
  if (!delta.pending_vectors().empty()) {
    if (auto it = delta.pending_vectors().find(NodePropKey{node, key}); it != delta.pending_vectors().end()) {
      if (!it->second) return std::nullopt;  // deleted: nothing hides the property now
      pending = &*it->second;
    }
  }
  std::shared_lock<std::shared_mutex> stores_lock;
  if (stores_mu) stores_lock = std::shared_lock(*stores_mu);
  const auto store = stores.find(key);
  if (!value && !pending) {
    // The snapshot's value is the one its fold wrote, which the store loaded its vector from: only
    // a vector stored since can hide it.
    if (store == stores.end()) return std::nullopt;
    const std::optional<uint64_t> id = store->second.vector_of(node);
    if (!id || store->second.loaded(*id)) return std::nullopt;
  }
  std::optional<StoredForm> folded;
  if (!value) {
    const std::optional<Bytes> bytes = snap->get_node_vector_bytes(*phys, key);
    if (!bytes || bytes->size() != 4 * vector.size()) return std::nullopt;  // hidden by the new vector too
    folded.emplace(*bytes, false);
  }
  const std::span<const float> floats = value ? std::span<const float>(value->as_vector()) : folded->span();
  // Then the value against the new vector, which most often hides it as well; only a value that
  // would read as given under it needs the current vector.
  const bool normalizes = store_normalizes(stores, key);
  std::optional<std::vector<float>> written = vector_would_reveal(floats, vector, normalizes);
  if (!written) return std::nullopt;
  std::optional<std::span<const float>> current;
  if (pending) {
    const StoredForm pending_form(*pending, normalizes);
    if (!vector_hides(floats, pending_form.span(), normalizes)) return std::nullopt;
  } else {
    if (store != stores.end()) current = store->second.get(node);
    if (!current || !vector_hides(floats, *current, normalizes)) return std::nullopt;
  }
  return PropValue::vector(std::move(*written));
}

void apply_pending_vectors(VectorStoreMap& stores, PendingVectorList pending) {
  std::sort(pending.begin(), pending.end(), [](const auto& a, const auto& b) {
    if (a.first.key != b.first.key) return a.first.key < b.first.key;
    return a.first.node < b.first.node;
  });
  for (auto& [slot, vector] : pending) {
    auto it = stores.find(slot.key);
    if (!vector) {
      if (it == stores.end()) continue;
      if (auto id = it->second.vector_of(slot.node)) it->second.remove(*id);
      continue;
    }
    // A key's first vector the store takes gives it its store. One it refuses (the writes check
    // values at the call, so only a log from another writer of the formats brings one: a NaN, or
    // no values at all) makes none: a store made for it would refuse other lengths until the next
    // fold, which rebuilds the stores from the vectors alone, so the key would read one way in the
    // log and another once folded.
    if (it == stores.end()) {
      if (check_vector_values(*vector)) continue;
      it = stores.emplace(slot.key, VectorStore(engine_store_config(vector->size()))).first;
    }
    (void)it->second.insert(slot.node, *vector);
  }
}

size_t pending_vectors_room(const VectorStoreMap& stores, PropKeyId key, uint64_t count, uint64_t dimensions) {
  auto it = stores.find(key);
  if (it != stores.end()) return VectorStore::insert_room(&it->second, it->second.config(), count);
  // A new store: its node in the map of stores, then its inserts.
  return 4 * stores.size() * sizeof(void*) + sizeof(std::pair<const PropKeyId, VectorStore>) + 64 +
         VectorStore::insert_room(nullptr, engine_store_config(dimensions), count);
}

}  // namespace tovik
