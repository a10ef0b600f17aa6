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
#include <limits>
#include <optional>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "query/neighbors.h"
#include "query/walk.h"
#include "storage/types.h"
#include "util/seeded_hash.h"

namespace tovik {

// One hop of a path, in the edge's own stored direction.
struct PathEdge {
  NodeId src = 0;
  ETypeId etype = 0;
  NodeId dst = 0;
};

// A shortest-path answer. Not found: empty lists, infinite weight, `found` false.
struct PathRecord {
  std::vector<NodeId> path;
  std::vector<PathEdge> edges;
  double total_weight = std::numeric_limits<double>::infinity();
  bool found = false;
};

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
    // Without a branch: which child the descent takes is as good as random to a predictor, and
    // the descent is most of a pop.
    child -= static_cast<size_t>(cost(heap[child - 1]) < cost(heap[child]));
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

// Whether the backend's in-lists are exactly its out-lists turned around (an edge s -> d listed
// under s's out-edges exactly when it is listed under d's in-edges), so that a search may walk
// back from a target. Only a numbered read view says so; a snapshot without in-edge lists breaks
// the mirror.
template <TraversalBackend R>
bool lists_mirrored(const R& backend) {
  if constexpr (SlotBackend<R>) {
    return backend.slot_count() > 0 && backend.lists_mirrored();
  } else {
    return false;
  }
}

// Whether `to` lies within `limit` hops of `from` along `dirs` (out-edges, in-edges) and edges of
// type `etype` only, when given: breadth-first from both ends, a level at a time on whichever side
// has the smaller frontier, the target's side walking each edge against the search's direction.
// A node both sides have reached closes a path no longer than the levels walked, and a side that
// runs dry has met everything on its side: so this costs about what the smaller side of the
// answer holds. Needs mirrored lists (lists_mirrored) and from != to.
template <TraversalBackend R>
bool within_reach(NodeIndex<R>& nodes, uint32_t from, uint32_t to, std::optional<ETypeId> etype, uint64_t limit,
                  const bool dirs[2]) {
  // Both sides' marks of a node side by side, 2v for the source's side and 2v + 1 for the
  // target's, so one cache line answers whether the other side has been there and marks this one's.
  NodeMarks marks(2 * size_t{nodes.slots()});
  ScratchVector<uint32_t> frontier_leases[2], next_lease;
  std::vector<uint32_t>* frontier[2] = {&*frontier_leases[0], &*frontier_leases[1]};
  std::vector<uint32_t>& next = *next_lease;
  frontier[0]->push_back(from);
  frontier[1]->push_back(to);
  marks.insert(2 * size_t{from});
  marks.insert(2 * size_t{to} + 1);
  const bool with_types = etype.has_value();
  for (uint64_t walked = 0; walked < limit; ++walked) {
    const int side = frontier[0]->size() <= frontier[1]->size() ? 0 : 1;
    bool met = false;
    next.clear();
    // The target's side walks out-edges where the search walks in-edges, and the reverse.
    const bool side_dirs[2] = {side == 0 ? dirs[0] : dirs[1], side == 0 ? dirs[1] : dirs[0]};
    ListReader<NodeIndex<R>> reader(nodes, side_dirs);
    const std::vector<uint32_t>& level = *frontier[side];
    for (size_t at = 0; at < level.size() && !met; ++at) {
      reader.read(level, at, [&](ETypeId t, uint32_t v, bool) __attribute__((always_inline)) {
        if (met || (etype && t != *etype)) return;
        if (marks.contains(2 * size_t{v} + (1 - side))) {
          met = true;
        } else if (marks.insert(2 * size_t{v} + side)) {
          next.push_back(v);
        }
      }, with_types);
    }
    if (met) return true;
    if (next.empty()) return false;
    frontier[side]->swap(next);
  }
  return false;
}

// A shortest path from `source` to `target` with at most `max_depth` hops (100 when absent),
// following edges of type `etype` only when one is given, in the direction parsed by
// parse_traversal_direction. Source equal to target is the one-node path, whatever the other
// arguments and whether or not the node exists. Never fails: no path gives the not-found record.
//
// The priority search with unit weights, run without its maps. Every push costs the popped cost
// plus one and pops never get cheaper, so a node's first recorded cost is already its least: no
// entry is ever superseded, each node is pushed once (when first reached) and every heap entry is
// live. The search therefore keeps, per reached node, its number, the reaching hop and the
// position of its parent in a list in order of reaching, and the heap holds positions. A node's
// path is fixed when it is first reached, so the search stops there for the target instead of
// when the target would be popped: the same path, found without expanding the rest of its level
// and the levels the queue would hand out before it.
//
// The heap holds nodes of two depths at most, the one being expanded and the next, and positions
// grow with depth: so one boundary position tells an entry's cost, and a push (always of the
// larger cost) stays where it is appended. The queue's order among equal costs, which decides
// among equal shortest paths, is the heap's own and is kept exactly.
//
// Whether the target can be reached at all does not depend on that order: when the lists are
// mirrored, a search from both ends settles it first, so a target beyond `max_depth` (or beyond
// reach) costs about the smaller end's side of the graph rather than all the source reaches.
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
  if (lists_mirrored(backend) && !within_reach(nodes, from, to, etype, limit, dirs)) return found;

  NodeMarks reached_set(nodes.slots());
  // Position 0 is the source; a hop's parent is the position of the node it was taken from.
  struct Hop {
    uint32_t node;
    uint32_t parent;
    ETypeId etype;
    bool outgoing;  // along the edge's direction (the parent is its source)
  };
  ScratchVector<Hop> hops_lease;
  ScratchVector<uint32_t> heap_lease;
  std::vector<Hop>& hops = *hops_lease;
  std::vector<uint32_t>& heap = *heap_lease;
  hops.push_back(Hop{from, 0, 0, true});
  reached_set.insert(from);
  // Positions from `deeper` on are one hop deeper than `depth`, the depth being expanded.
  uint32_t deeper = 1;
  uint64_t depth = 0;
  heap.push_back(0);
  bool done = false;
  // The lists of the node popped next are looked up while this one's are read: appended entries
  // never rise, so after a pop the root is the next node popped. lists[now] holds the popped
  // node's, lists[1 - now] the next one's.
  typename NodeIndex<R>::Lookup lists[2][2];
  int now = 0;
  uint32_t looked_up = UINT32_MAX;  // the position whose look-ups lists[now] holds
  while (!heap.empty() && !done) {
    if (heap[0] >= deeper) {
      // The cheapest entry is a level deeper, so every entry is: that level is expanded next.
      deeper = static_cast<uint32_t>(hops.size());
      ++depth;
    }
    if (depth >= limit) break;  // at the limit: compared with the target, not expanded
    const uint32_t k = path_heap_pop(heap, [deeper](uint32_t position) { return position >= deeper; });
    const uint32_t u = hops[k].node;
    for (int i = 0; i < 2; ++i) {
      if (dirs[i] && looked_up != k) lists[now][i] = nodes.look_up(u, i == 0);
    }
    looked_up = heap.empty() ? UINT32_MAX : heap[0];
    for (int i = 0; i < 2 && !heap.empty(); ++i) {
      if (!dirs[i]) continue;
      lists[1 - now][i] = nodes.look_up(hops[heap[0]].node, i == 0);
      for (size_t c = 1; c < 3 && c < heap.size(); ++c) nodes.prefetch(hops[heap[c]].node, i == 0);
    }
    for (int i = 0; i < 2 && !done; ++i) {
      if (!dirs[i]) continue;
      const bool outgoing = i == 0;
      nodes.read(lists[now][i], [&](ETypeId t, uint32_t v) __attribute__((always_inline)) {
        if (done || (etype && t != *etype) || !reached_set.insert(v)) return;
        hops.push_back(Hop{v, k, t, outgoing});
        if (v == to) {
          done = true;
        } else {
          // The largest cost the heap holds: it would not rise, so it stays appended.
          heap.push_back(static_cast<uint32_t>(hops.size() - 1));
        }
      });
    }
    now = 1 - now;
  }
  if (!done) return found;
  ScratchVector<uint32_t> chain_lease;
  std::vector<uint32_t>& chain = *chain_lease;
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

// Whether find_path would find a path: the same answer, from a search from both ends when the
// lists allow it.
template <TraversalBackend R>
bool path_exists(const R& backend, NodeId source, NodeId target, std::optional<ETypeId> etype,
                 std::optional<uint32_t> max_depth, std::optional<std::string_view> direction) {
  if (source == target) return true;
  if (!lists_mirrored(backend)) return find_path(backend, source, target, etype, max_depth, direction).found;
  const TraversalDirection dir = parse_traversal_direction(direction);
  const bool dirs[2] = {dir != TraversalDirection::In, dir != TraversalDirection::Out};
  NodeIndex<R> nodes(backend);
  const uint32_t from = nodes.of(source);
  const uint32_t to = nodes.of(target);
  return within_reach(nodes, from, to, etype, max_depth.value_or(kDefaultPathMaxDepth), dirs);
}

}  // namespace tovik
