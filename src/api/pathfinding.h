// Shortest paths by hop count: a priority search in which every edge weighs 1.0, behind
// `find_path_bfs`, `find_path_dijkstra` and `has_path`.
//
// Written once against a `TraversalBackend` (api/neighbors.h). Because every edge weighs the same,
// nodes are popped in order of hop count and a node's recorded parent is fixed by the first
// expansion that reaches it; which of several equal shortest paths comes back is decided by the
// engine's list order (out list before in list for Both) and by the queue's order among equal
// costs, so the same database state always gives the same answer.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "api/neighbors.h"
#include "core/records.h"
#include "core/types.h"
#include "util/seeded_hash.h"

namespace tovik {

// The hop limit of a path search when the caller gives none.
inline constexpr uint32_t kDefaultPathMaxDepth = 100;

// What the search knows about one reached node.
struct PathState {
  std::optional<NodeId> parent;  // absent for the source
  std::optional<PathEdge> edge;  // the hop from the parent, as stored; absent for the source
  NodeId node = 0;
  double cost = 0.0;   // hop count as a float
  uint64_t depth = 0;  // the same hop count
};

using PathStateMap = std::unordered_map<NodeId, PathState, SeededHash>;

// A binary min-heap of (node, cost) with lazy deletion: `best` holds, for each node pushed and not
// yet popped, the cost of its latest push; a heap entry whose cost is not that value (superseded
// by a cheaper push, or its node already popped) is stale and dropped when it reaches the top.
// Node ids never take part in a comparison, so among equal costs the heap's own order decides.
class PathQueue {
 public:
  void push(NodeId node, double cost);
  // The node of the cheapest live entry (it leaves `best`); absent when the heap runs empty.
  std::optional<NodeId> pop();
  size_t heap_size() const { return heap_.size(); }

 private:
  struct Entry {
    NodeId node;
    double cost;
  };
  std::vector<Entry> heap_;
  std::unordered_map<NodeId, double, SeededHash> best_;
};

// The path that ends at `target`, walking recorded parents back to `source`; the not-found record
// when the walk does not reach the source.
PathRecord reconstruct_path(const PathStateMap& states, NodeId target, NodeId source);

// A shortest path from `source` to `target` with at most `max_depth` hops (100 when absent),
// following edges of type `etype` only when one is given, in the direction parsed by
// parse_traversal_direction. Source equal to target is the one-node path, whatever the other
// arguments and whether or not the node exists. Never fails: no path gives the not-found record.
template <TraversalBackend R>
PathRecord find_path(const R& backend, NodeId source, NodeId target, std::optional<ETypeId> etype,
                     std::optional<uint32_t> max_depth, std::optional<std::string_view> direction) {
  const TraversalDirection dir = parse_traversal_direction(direction);
  const uint64_t limit = max_depth.value_or(kDefaultPathMaxDepth);
  const TraversalDirection both[] = {TraversalDirection::Out, TraversalDirection::In};
  const TraversalDirection* dirs = dir == TraversalDirection::Both ? both : &dir;
  const size_t dir_count = dir == TraversalDirection::Both ? 2 : 1;

  PathStateMap states;
  std::unordered_set<NodeId, SeededHash> visited;
  PathQueue queue;
  states.emplace(source, PathState{std::nullopt, std::nullopt, source, 0.0, 0});
  queue.push(source, 0.0);
  std::vector<NeighborEdge> list;

  while (const std::optional<NodeId> popped = queue.pop()) {
    const NodeId u = *popped;
    if (!visited.insert(u).second) continue;
    if (u == target) return reconstruct_path(states, u, source);
    const PathState& su = states.at(u);  // every pushed node has a state
    if (su.depth >= limit) continue;     // the node at the limit is compared, not expanded
    const double cost = su.cost + 1.0;
    const uint64_t depth = su.depth + 1;
    for (size_t i = 0; i < dir_count; ++i) {
      const bool outgoing = dirs[i] == TraversalDirection::Out;
      list.clear();
      append_neighbors(backend, u, dirs[i], etype, list);
      for (const NeighborEdge& e : list) {
        const NodeId v = outgoing ? e.dst : e.src;
        if (visited.contains(v)) continue;
        auto it = states.find(v);
        // An equal cost never replaces what is recorded: the first expansion to reach v wins.
        if (it != states.end() && !(cost < it->second.cost)) continue;
        PathState sv{u, PathEdge{e.src, e.etype, e.dst}, v, cost, depth};
        if (it != states.end()) {
          it->second = sv;
        } else {
          states.emplace(v, sv);
        }
        queue.push(v, cost);
      }
    }
  }
  return PathRecord{};
}

}  // namespace tovik
