// The node-vector stores: building them from a snapshot, applying committed changes, and the
// rules that write them into snapshot properties (see vectors.h).
#include "engine/common/vectors.h"

#include <algorithm>
#include <cmath>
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

std::optional<PropValue> vector_over_hidden_value(const PropValue& value, std::optional<std::span<const float>> current,
                                                  std::span<const float> vector, bool normalizes) {
  if (!current || value.kind() != PropValue::Kind::Vector) return std::nullopt;
  // The vector's own stored floats are what a fold leaves under the key: they read as the vector
  // does (normalising them again may move them by a rounding step, so they need not derive it).
  const std::vector<float>& floats = value.as_vector();
  if (std::equal(floats.begin(), floats.end(), current->begin(), current->end())) return std::nullopt;
  if (derives_stored_vector(value, *current, normalizes)) return std::nullopt;
  return PropValue::vector(stored_vector_form(vector, normalizes));
}

std::optional<PropValue> vector_takes_hidden_value(const DeltaState& delta, const SnapshotData* snap,
                                                   const VectorStoreMap& stores, NodeId node, PropKeyId key,
                                                   std::span<const float> vector) {
  // The current vector first: most sets are a node's first vector under the key, and they end
  // here without reading the property.
  const std::vector<float>* pending = nullptr;
  if (!delta.pending_vectors().empty()) {
    if (auto it = delta.pending_vectors().find(NodePropKey{node, key}); it != delta.pending_vectors().end()) {
      if (!it->second) return std::nullopt;  // deleted: nothing hides the property now
      pending = &*it->second;
    }
  }
  std::optional<std::span<const float>> current;
  if (!pending) {
    const auto store = stores.find(key);
    if (store == stores.end()) return std::nullopt;
    current = store->second.get(node);
    if (!current) return std::nullopt;
  }
  if (delta_node_deleted(delta, node) || (!delta.created_nodes().count(node) && !snap_phys(snap, node))) {
    return std::nullopt;
  }
  const std::optional<PropValue> value = merged_node_prop(delta, snap, node, key);
  if (!value || value->kind() != PropValue::Kind::Vector) return std::nullopt;
  const bool normalizes = store_normalizes(stores, key);
  std::vector<float> pending_form;
  if (pending) {
    pending_form = stored_vector_form(*pending, normalizes);
    current = pending_form;
  }
  return vector_over_hidden_value(*value, current, vector, normalizes);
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
