// Database members: node and edge properties, node vectors.
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "bindings/database_frame.h"

namespace tovik::py::ops {
namespace {

// Implements the property and vector operations on an open database, for either engine the handle
// holds. Writes go through tx_write, which hands the body a transaction and takes the prefix for
// its error text; reads go through the handle's visit and call the engine directly. The by-name
// setters do both in order: they resolve the name to a key id on the engine, then write with that
// id. Getters report a missing value as an empty optional, not as an error.
constexpr char kDeletePropPrefix[] = "Failed to delete property: ";
constexpr char kSetEdgePropPrefix[] = "Failed to set edge property: ";
constexpr char kDeleteEdgePropPrefix[] = "Failed to delete edge property: ";
constexpr char kSetVectorPrefix[] = "Failed to set vector: ";
constexpr char kDeleteVectorPrefix[] = "Failed to delete vector: ";

// A property map as (key id, record) pairs in the map's own order; absent stays absent.
template <class Map>
std::optional<std::vector<NodePropRecord>> prop_records(std::optional<Map> map) {
  // An absent map and an empty one stay distinct: the first gives nothing, the second an empty
  // vector.
  if (!map) return std::nullopt;
  std::vector<NodePropRecord> out;
  out.reserve(map->size());
  // The map is this function's own copy, so its values can be moved out. The binding must stay a
  // non-const reference, or the move would turn into a copy.
  for (auto& [key, value] : *map) out.push_back(NodePropRecord{key, core_to_python_prop_value(std::move(value))});
  return out;
}

// The node property when it holds the kind `Kind`, converted by `get`; any other kind (null
// included) and a missing value give nothing.
template <PropValue::Kind Kind, class Get>
auto typed_prop(const DbHandle& h, NodeId id, PropKeyId key, Get get)
    -> Outcome<std::optional<std::remove_cvref_t<decltype(get(std::declval<const PropValue&>()))>>> {
  using T = std::remove_cvref_t<decltype(get(std::declval<const PropValue&>()))>;
  // The result type is spelled out so that the body returns the same type whichever engine it is
  // run with. T has references stripped, so the result owns its data and does not point into the
  // local `v`.
  return h.visit([&](auto& db) -> Outcome<std::optional<T>> {
    std::optional<PropValue> v = db.get_node_prop(id, key);
    if (!v || v->kind() != Kind) return std::optional<T>();
    // A stored false, 0 or empty string is still a present value here; only the line above yields
    // the empty optional.
    return std::optional<T>(get(*v));
  });
}

}  // namespace

// ---- Node properties -------------------------------------------------------------------------

// A directory's writes wait in its current transaction until commit; the reads never see them before.
Outcome<Nothing> set_node_prop(const DbHandle& h, NodeId id, PropKeyId key, PropValue value) {
  // The value is moved into the engine call, so the lambda is good for one run: a second would
  // pass on a moved-from value.
  return tx_write(h, kSetPropPrefix, [&](auto& tx) { return tx.set_node_prop(id, key, std::move(value)); });
}

// The key name is registered before the transaction is looked at, and stays when the set fails.
Outcome<Nothing> set_node_prop_by_name(const DbHandle& h, NodeId id, std::string key_name, PropValue value) {
  const DbResult<PropKeyId> key = h.visit([&](auto& db) { return db.get_or_create_propkey(key_name); });
  // The key is dereferenced only past this check. Both steps use the same prefix, so a failed
  // registration and a failed write read alike to the caller.
  if (!key) return fail(kSetPropPrefix, key.error());
  return tx_write(h, kSetPropPrefix, [&](auto& tx) { return tx.set_node_prop(id, *key, std::move(value)); });
}

Outcome<std::optional<PropValue>> get_node_prop(const DbHandle& h, NodeId id, PropKeyId key) {
  // Returns the value whatever its kind, so a stored null comes back as a null value, while the
  // typed getters below give nothing for it.
  return h.visit([&](auto& db) -> Outcome<std::optional<PropValue>> { return db.get_node_prop(id, key); });
}

Outcome<Nothing> delete_node_prop(const DbHandle& h, NodeId id, PropKeyId key) {
  return tx_write(h, kDeletePropPrefix, [&](auto& tx) { return tx.delete_node_prop(id, key); });
}

Outcome<std::optional<std::vector<NodePropRecord>>> get_node_props(const DbHandle& h, NodeId id) {
  return h.visit([&](auto& db) -> Outcome<std::optional<std::vector<NodePropRecord>>> {
    return prop_records(db.get_node_props(id));
  });
}

Outcome<std::optional<std::string>> get_node_prop_string(const DbHandle& h, NodeId id, PropKeyId key) {
  return typed_prop<PropValue::Kind::String>(h, id, key, [](const PropValue& v) { return v.as_string(); });
}

Outcome<std::optional<int64_t>> get_node_prop_int(const DbHandle& h, NodeId id, PropKeyId key) {
  return typed_prop<PropValue::Kind::Int>(h, id, key, [](const PropValue& v) { return v.as_int(); });
}

Outcome<std::optional<double>> get_node_prop_float(const DbHandle& h, NodeId id, PropKeyId key) {
  // No conversion between number kinds: a property stored as the Int 3 gives nothing here, not
  // 3.0.
  return typed_prop<PropValue::Kind::Float>(h, id, key, [](const PropValue& v) { return v.as_float(); });
}

Outcome<std::optional<bool>> get_node_prop_bool(const DbHandle& h, NodeId id, PropKeyId key) {
  return typed_prop<PropValue::Kind::Bool>(h, id, key, [](const PropValue& v) { return v.as_bool(); });
}

// ---- Edge properties -------------------------------------------------------------------------

Outcome<Nothing> set_edge_prop(const DbHandle& h, NodeId src, ETypeId etype, NodeId dst, PropKeyId key,
                               PropValue value) {
  // An edge has no id of its own here: source, type and destination together name it. Both ends
  // are NodeId, so swapping them still compiles but names the edge in the other direction.
  return tx_write(h, kSetEdgePropPrefix, [&](auto& tx) { return tx.set_edge_prop(src, etype, dst, key, std::move(value)); });
}

Outcome<Nothing> set_edge_prop_by_name(const DbHandle& h, NodeId src, ETypeId etype, NodeId dst,
                                       std::string key_name, PropValue value) {
  // As with nodes, the name is registered outside tx_write, so a write refused afterwards leaves
  // the new key in place.
  const DbResult<PropKeyId> key = h.visit([&](auto& db) { return db.get_or_create_propkey(key_name); });
  if (!key) return fail(kSetEdgePropPrefix, key.error());
  return tx_write(h, kSetEdgePropPrefix,
                  [&](auto& tx) { return tx.set_edge_prop(src, etype, dst, *key, std::move(value)); });
}

Outcome<std::optional<PropValue>> get_edge_prop(const DbHandle& h, NodeId src, ETypeId etype, NodeId dst,
                                                PropKeyId key) {
  return h.visit([&](auto& db) -> Outcome<std::optional<PropValue>> {
    return db.get_edge_prop(src, etype, dst, key);
  });
}

Outcome<Nothing> delete_edge_prop(const DbHandle& h, NodeId src, ETypeId etype, NodeId dst, PropKeyId key) {
  return tx_write(h, kDeleteEdgePropPrefix, [&](auto& tx) { return tx.delete_edge_prop(src, etype, dst, key); });
}

Outcome<std::optional<std::vector<NodePropRecord>>> get_edge_props(const DbHandle& h, NodeId src, ETypeId etype,
                                                                   NodeId dst) {
  return h.visit([&](auto& db) -> Outcome<std::optional<std::vector<NodePropRecord>>> {
    // The node record type serves edges too, as it holds just a key id and a value and nothing
    // about the owner.
    return prop_records(db.get_edge_props(src, etype, dst));
  });
}

// ---- Vectors ---------------------------------------------------------------------------------

// The engine validates the vector (dimension of the key's store and of the key's other pending
// vectors; NaN, infinities, all zeros, empty) before it logs anything.
Outcome<Nothing> set_node_vector(const DbHandle& h, NodeId id, PropKeyId key, std::vector<float> vector) {
  return tx_write(h, kSetVectorPrefix, [&](auto& tx) { return tx.set_node_vector(id, key, std::move(vector)); });
}

Outcome<std::optional<std::vector<float>>> get_node_vector(const DbHandle& h, NodeId id, PropKeyId key) {
  return h.visit([&](auto& db) -> Outcome<std::optional<std::vector<float>>> {
    return db.get_node_vector(id, key);
  });
}

Outcome<Nothing> delete_node_vector(const DbHandle& h, NodeId id, PropKeyId key) {
  return tx_write(h, kDeleteVectorPrefix, [&](auto& tx) { return tx.delete_node_vector(id, key); });
}

Outcome<bool> has_node_vector(const DbHandle& h, NodeId id, PropKeyId key) {
  // Asks the engine for presence alone, so no vector of floats passes through this layer.
  return h.visit([&](auto& db) -> Outcome<bool> { return db.has_node_vector(id, key); });
}

}  // namespace tovik::py::ops
