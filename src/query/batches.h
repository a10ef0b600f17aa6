// Batch streaming: a whole listing of nodes or edges handed out cut into batches of a chosen size.
//
// Nothing here is lazy: a call lists every node or edge of the engine once, then cuts the listing
// into batches in listing order, so the batches concatenated give the listing back unchanged.
// Every batch but the last holds exactly the batch size; the last holds at least one element; an
// empty listing gives no batch at all.
//
// The producers are written once against an engine read interface: anything with the engines'
// `list_nodes()` and `list_edges()` (and, for the "with props" forms, `get_node_key`,
// `get_node_props` and `get_edge_props`). `SingleFileDb`, `MultiFileDb`
// and their read views all satisfy it. Handing in a view makes the listing and every follow-up
// lookup read one state of the database under one hold of the engine's read locks.
#pragma once

#include <algorithm>
#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include "query/neighbors.h"
#include "engine/common/delta.h"
#include "query/values.h"
#include "storage/types.h"

namespace tovik {

// The batch size that a requested size of 0 stands for.
inline constexpr uint64_t kDefaultBatchSize = 1000;

template <class T>
using Batches = std::vector<std::vector<T>>;

using NodeBatches = Batches<NodeId>;
using EdgeBatches = Batches<EdgeTriple>;

// Cuts `listing` into batches of `batch_size` elements (0: kDefaultBatchSize), in order. A batch
// reserves room only for the elements it will really hold, so a batch size far beyond the listing
// (any value up to 2^64 - 1) costs no more memory than the listing itself.
template <class T>
Batches<T> cut_into_batches(std::vector<T> listing, uint64_t batch_size) {
  const uint64_t b = batch_size > 0 ? batch_size : kDefaultBatchSize;
  const uint64_t n = listing.size();
  Batches<T> out;
  if (n == 0) return out;
  if (b >= n) {  // one batch: the listing itself, nothing copied
    out.push_back(std::move(listing));
    return out;
  }
  out.reserve(static_cast<size_t>(n / b + (n % b != 0 ? 1 : 0)));
  for (uint64_t at = 0; at < n; at += b) {
    const uint64_t end = std::min(n, at + b);  // at < n <= SIZE_MAX and b < n: no overflow
    out.emplace_back(std::make_move_iterator(listing.begin() + static_cast<std::ptrdiff_t>(at)),
                     std::make_move_iterator(listing.begin() + static_cast<std::ptrdiff_t>(end)));
  }
  return out;
}

// Every node id of the engine's listing, in listing order, in batches.
template <class R>
NodeBatches stream_nodes(const R& r, uint64_t batch_size) {
  return cut_into_batches(r.list_nodes(), batch_size);
}

// Every edge of the engine's listing without a type filter, in listing order, in batches.
template <class R>
EdgeBatches stream_edges(const R& r, uint64_t batch_size) {
  return cut_into_batches(r.list_edges(), batch_size);
}

// A property map as (key id, value record) pairs in the map's order; no map gives no pairs.
template <class Map>
std::vector<NodePropRecord> prop_records_or_empty(std::optional<Map> map) {
  std::vector<NodePropRecord> out;
  if (!map) return out;
  out.reserve(map->size());
  for (auto& [key, value] : *map) out.push_back(NodePropRecord{key, core_to_python_prop_value(std::move(value))});
  return out;
}

// The node batches with each id replaced by the node's key and properties. A node that the engine
// no longer finds (gone between the listing and the lookup) gets no key and no properties.
template <class R>
Batches<NodeWithPropsRecord> with_node_props(const R& r, NodeBatches batches) {
  Batches<NodeWithPropsRecord> out;
  out.reserve(batches.size());
  for (const std::vector<NodeId>& batch : batches) {
    std::vector<NodeWithPropsRecord> records;
    records.reserve(batch.size());
    for (NodeId id : batch) {
      records.push_back(NodeWithPropsRecord{id, backend_node_key(r, id), prop_records_or_empty(r.get_node_props(id))});
    }
    out.push_back(std::move(records));
  }
  return out;
}

// The edge batches with each edge's properties attached (none found: an empty list).
template <class R>
Batches<EdgeWithPropsRecord> with_edge_props(const R& r, EdgeBatches batches) {
  Batches<EdgeWithPropsRecord> out;
  out.reserve(batches.size());
  for (const std::vector<EdgeTriple>& batch : batches) {
    std::vector<EdgeWithPropsRecord> records;
    records.reserve(batch.size());
    for (const EdgeTriple& e : batch) {
      records.push_back(EdgeWithPropsRecord{e.src, e.etype, e.dst, prop_records_or_empty(r.get_edge_props(e.src, e.etype, e.dst))});
    }
    out.push_back(std::move(records));
  }
  return out;
}

template <class R>
Batches<NodeWithPropsRecord> stream_nodes_with_props(const R& r, uint64_t batch_size) {
  return with_node_props(r, stream_nodes(r, batch_size));
}

template <class R>
Batches<EdgeWithPropsRecord> stream_edges_with_props(const R& r, uint64_t batch_size) {
  return with_edge_props(r, stream_edges(r, batch_size));
}

}  // namespace tovik
