// The node-vector stores of the single-file engine: one VectorStore per property key, holding the
// committed vectors. Pending changes wait in the delta until their transaction commits.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/delta.h"
#include "core/snapshot/reader.h"
#include "vector/store.h"

namespace tovik {

using VectorStoreMap = std::unordered_map<PropKeyId, VectorStore>;
using PendingVectorList = std::vector<std::pair<NodePropKey, std::optional<std::vector<float>>>>;

// The configuration of every store this engine creates: the first vector's length as its
// dimension, cosine metric, 1024-vector row groups, 100000-vector fragments, normalised on insert.
VectorStoreConfig engine_store_config(uint64_t dimensions);

// The store's value checks without a store: NaN, then infinity, then an empty or all-zero vector.
std::optional<VectorError> check_vector_values(std::span<const float> values);

// Builds the stores from the vector-valued node properties of a snapshot (nodes in position order,
// a node's properties by key). A vector a store refuses (a length other than the key's first, NaN,
// infinity, all zeros) is skipped with a "Warning: " line on standard error; no store is created
// from a refused vector.
VectorStoreMap load_vector_stores(const SnapshotData& snap);

// Applies pending changes in (key, node) order, whatever order they came in: a deletion removes the
// node's vector from the key's store when it has one; a vector replaces the node's earlier one,
// creating the key's store on its first valid vector. A vector the store refuses is skipped (the
// writes validate, so only a log written without that validation can carry one).
void apply_pending_vectors(VectorStoreMap& stores, PendingVectorList pending);

}  // namespace tovik
