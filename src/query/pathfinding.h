// Shortest paths by hop count: a priority search in which every edge weighs 1.0, behind
// `find_path_bfs`, `find_path_dijkstra` and `has_path`.
//
// Written once against a `TraversalBackend` (query/neighbors.h). Because every edge weighs the same,
// nodes are popped in order of hop count and a node's recorded parent is fixed by the first
// expansion that reaches it; which of several equal shortest paths comes back is decided by the
// engine's list order (out list before in list for Both) and by the queue's order among equal
// costs, so the same database state always gives the same answer.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "query/neighbors.h"
#include "query/walk.h"
#include "storage/records.h"
#include "storage/types.h"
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

// The queue's binary heap, shared by PathQueue and the hop-count search so both hand out equal
// costs in one order: push appends and lets the entry rise while its parent costs strictly more;
// pop takes the root, lets the hole sink to a leaf along the cheaper children (the right one on a
// tie) without comparing the moved entry, places the last entry there and lets it rise. Which of
// several equal paths a search returns depends on exactly this order. `cost` maps an entry to
// its cost; nothing else of an entry takes part in a comparison.
template <class Entry, class Cost>
void path_heap_push(std::vector<Entry>& heap, Entry e, Cost cost) {
  size_t hole = heap.size();
  heap.push_back(e);
  while (hole > 0) {
    const size_t parent = (hole - 1) / 2;
    if (!(cost(heap[parent]) > cost(e))) break;
    heap[hole] = heap[parent];
    hole = parent;
  }
  heap[hole] = e;
}

// Needs a non-empty heap.
template <class Entry, class Cost>
Entry path_heap_pop(std::vector<Entry>& heap, Cost cost) {
  Entry top = heap.back();
  heap.pop_back();
  if (heap.empty()) return top;
  const Entry moving = top;
  top = heap[0];
  const size_t n = heap.size();
  size_t hole = 0;
  size_t child = 2;  // right child of the hole
  while (child < n) {
    if (cost(heap[child - 1]) < cost(heap[child])) --child;
    heap[hole] = heap[child];
    hole = child;
    child = 2 * hole + 2;
  }
  if (child == n) {  // a lone left child
    heap[hole] = heap[child - 1];
    hole = child - 1;
  }
  while (hole > 0) {
    const size_t parent = (hole - 1) / 2;
    if (!(cost(heap[parent]) > cost(moving))) break;
    heap[hole] = heap[parent];
    hole = parent;
  }
  heap[hole] = moving;
  return top;
}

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
//
// The priority search with unit weights, run without its maps. Every push costs the popped cost
// plus one and pops never get cheaper, so a node's first recorded cost is already its least: no
// entry is ever superseded, each node is pushed once (when first reached) and every heap entry is
// live. The search therefore keeps, per reached node, its number, the reaching hop and the
// position of its parent in a list in order of reaching; the heap holds (depth, position). And a
// node's path is fixed when it is first reached, so the search stops there for the target instead
// of when the target would be popped: the same path, found without expanding the rest of its
// level and the levels the queue would hand out before it.
template <TraversalBackend R>
PathRecord find_path(const R& backend, NodeId source, NodeId target, std::optional<ETypeId> etype,
                     std::optional<uint32_t> max_depth, std::optional<std::string_view> direction) {
  PathRecord found;
  if (source == target) {
    found.path.push_back(source);
    found.total_weight = 0.0;
    found.found = true;
    return found;
  }
  const TraversalDirection dir = parse_traversal_direction(direction);
  const uint64_t limit = max_depth.value_or(kDefaultPathMaxDepth);
  const bool dirs[2] = {dir != TraversalDirection::In, dir != TraversalDirection::Out};

  NodeIndex<R> nodes(backend);
  const uint32_t from = nodes.of(source);
  const uint32_t to = nodes.of(target);
  NodeMarks reached_set(nodes.slots());
  // Position 0 is the source; a hop's parent is the position of the node it was taken from.
  struct Hop {
    uint32_t node;
    uint32_t parent;
    ETypeId etype;
    bool outgoing;  // along the edge's direction (the parent is its source)
  };
  std::vector<Hop> hops{Hop{from, 0, 0, true}};
  reached_set.insert(from);
  // (depth << 32) | position: depth is at most the 32-bit hop limit, positions stay below 2^32.
  std::vector<uint64_t> heap;
  const auto depth_of = [](uint64_t e) { return e >> 32; };
  path_heap_push(heap, uint64_t{0}, depth_of);
  bool done = false;
  while (!heap.empty() && !done) {
    const uint64_t top = path_heap_pop(heap, depth_of);
    const uint64_t depth = top >> 32;
    if (depth >= limit) continue;  // at the limit: compared with the target, not expanded
    const uint32_t k = static_cast<uint32_t>(top);
    const uint32_t u = hops[k].node;
    for (int i = 0; i < 2 && !done; ++i) {
      if (!dirs[i]) continue;
      const bool outgoing = i == 0;
      nodes.for_each_edge(u, outgoing, [&](ETypeId t, uint32_t v) {
        if (done || (etype && t != *etype) || !reached_set.insert(v)) return;
        hops.push_back(Hop{v, k, t, outgoing});
        if (v == to) {
          done = true;
        } else {
          path_heap_push(heap, ((depth + 1) << 32) | (hops.size() - 1), depth_of);
        }
      });
    }
  }
  if (!done) return found;
  std::vector<uint32_t> chain;
  for (uint32_t k = static_cast<uint32_t>(hops.size() - 1); k != 0; k = hops[k].parent) chain.push_back(k);
  found.path.reserve(chain.size() + 1);
  found.edges.reserve(chain.size());
  found.path.push_back(source);
  for (auto it = chain.rbegin(); it != chain.rend(); ++it) {
    const Hop& h = hops[*it];
    const NodeId a = nodes.id(hops[h.parent].node);
    const NodeId b = nodes.id(h.node);
    found.path.push_back(b);
    found.edges.push_back(h.outgoing ? PathEdge{a, h.etype, b} : PathEdge{b, h.etype, a});
  }
  found.total_weight = static_cast<double>(chain.size());
  found.found = true;
  return found;
}

}  // namespace tovik
