// Neighbour collection: the one place where the graph queries learn about the graph.
//
// Every query (traversal, shortest paths, multi-step walks) is written once against a
// `TraversalBackend`: any engine read interface that lists a node's out-edges and in-edges as
// (edge type, other node) pairs. `SingleFileDb` and `SingleFileView` satisfy it, and so does any
// engine whose read operations bear the same names. The queries never look a node up, never read
// a snapshot or delta themselves and never test whether a node exists: which nodes and edges count
// as deleted, and the order of each list, are the engine's.
#pragma once

#include <concepts>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "storage/types.h"

namespace tovik {

enum class TraversalDirection : uint8_t { Out = 0, In = 1, Both = 2 };

// One entry of a neighbour list: always the edge as stored, whichever end the queried node is.
struct NeighborEdge {
  NodeId src = 0;
  NodeId dst = 0;
  ETypeId etype = 0;
  friend bool operator==(const NeighborEdge&, const NeighborEdge&) = default;
};

// An engine read interface the queries can walk: per-node out-edge and in-edge lists of
// (edge type, neighbour) pairs, the out-edge neighbour being the destination and the in-edge
// neighbour the source.
template <class R>
concept TraversalBackend = requires(const R& r, NodeId n) {
  { r.get_out_edges(n) };
  { r.get_in_edges(n) };
  requires requires(decltype(r.get_out_edges(n)) list) {
    { list.begin()->first } -> std::convertible_to<ETypeId>;
    { list.begin()->second } -> std::convertible_to<NodeId>;
  };
};

// The key of a node as the engine reports it (absent for a node without a key, a deleted node and
// an id no node holds). An engine whose plain `get_node_key` needs the caller to hold its locks
// offers `get_node_key_locked`, which is preferred when present.
template <class R>
std::optional<std::string> backend_node_key(const R& r, NodeId id) {
  if constexpr (requires { r.get_node_key_locked(id); }) {
    return r.get_node_key_locked(id);
  } else {
    return r.get_node_key(id);
  }
}

// The direction text of `traverse`, `reachable_nodes` and the path searches: exactly "in" and
// "both" change the direction; anything else (absent, "", "out", other capitalisations) is Out.
TraversalDirection parse_traversal_direction(std::optional<std::string_view> text);

// Appends `node`'s neighbour edges in `direction` to `out`, keeping the engine's order and, with a
// filter, only edges of exactly that type. Both is the complete Out result followed by the
// complete In result, so a self-loop comes back twice. Nothing is de-duplicated.
template <TraversalBackend R>
void append_neighbors(const R& r, NodeId node, TraversalDirection direction, std::optional<ETypeId> etype,
                      std::vector<NeighborEdge>& out) {
  if (direction == TraversalDirection::Both) {
    append_neighbors(r, node, TraversalDirection::Out, etype, out);
    append_neighbors(r, node, TraversalDirection::In, etype, out);
    return;
  }
  auto take = [&](const auto& list, bool outgoing) {
    out.reserve(out.size() + list.size());
    for (const auto& [t, other] : list) {
      if (etype && t != *etype) continue;
      out.push_back(outgoing ? NeighborEdge{node, other, t} : NeighborEdge{other, node, t});
    }
  };
  if (direction == TraversalDirection::Out) {
    take(r.get_out_edges(node), true);
  } else {
    take(r.get_in_edges(node), false);
  }
}

// `node`'s neighbour edges as a new list (see append_neighbors).
template <TraversalBackend R>
std::vector<NeighborEdge> get_neighbors(const R& r, NodeId node, TraversalDirection direction,
                                        std::optional<ETypeId> etype) {
  std::vector<NeighborEdge> out;
  append_neighbors(r, node, direction, etype, out);
  return out;
}

}  // namespace tovik
