// Breadth-first traversal with a depth window, and the multi-step walk.
//
// Both are written once against a `TraversalBackend` (api/neighbors.h) and instantiated per
// engine read interface; they read nothing but the engine's per-node edge lists (and, for the
// multi-step walk's result, node keys), change nothing and report no errors of their own.
#pragma once

#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <vector>

#include "api/neighbors.h"
#include "core/records.h"
#include "core/types.h"
#include "util/seeded_hash.h"

namespace tovik {

// ---- Traversal executor ---------------------------------------------------------------------

struct TraversalStep {
  std::optional<ETypeId> etype;  // when present only edges of this type are followed
  uint64_t min_depth = 1;        // smallest depth at which a reached node is reported
  uint64_t max_depth = 0;        // largest depth the traversal goes to
  TraversalDirection direction = TraversalDirection::Out;
  // Carried from the caller, but no result depends on it: the traversal-wide discovered set
  // already reports every node at most once.
  bool unique = true;
};

// A node waiting to be handed out, with the edge (as stored) through which it was first reached;
// no edge for the start node.
struct FrontierEntry {
  std::optional<NeighborEdge> edge;
  NodeId node_id = 0;
  uint64_t depth = 0;
};

// Executes its steps lazily: the first call of next() runs every pending step (each a breadth-first
// search that replaces the frontier), then each call hands out one frontier entry, front first.
// The discovered set lives as long as the iterator: the start node and every node reached are in
// it, so a node is reported at most once, at the depth it was first reached, and the start node
// never. A node reached below `min_depth` is marked too and so is never reported later.
template <TraversalBackend R>
class TraversalIter {
 public:
  TraversalIter(const R& backend, NodeId start, std::vector<TraversalStep> steps)
      : backend_(backend), steps_(std::move(steps)) {
    discovered_.insert(start);
    frontier_.push_back(FrontierEntry{std::nullopt, start, 0});
  }

  std::optional<TraversalRecord> next() {
    if (done_) return std::nullopt;
    while (next_step_ < steps_.size()) execute(steps_[next_step_++]);
    if (frontier_.empty()) {
      done_ = true;
      return std::nullopt;
    }
    FrontierEntry e = std::move(frontier_.front());
    frontier_.pop_front();
    TraversalRecord r;
    r.node_id = e.node_id;
    r.depth = static_cast<uint32_t>(e.depth);  // never above the 32-bit max_depth of the caller
    if (e.edge) {
      r.edge_src = e.edge->src;
      r.edge_dst = e.edge->dst;
      r.edge_type = e.edge->etype;
    }
    return r;
  }

 private:
  void execute(const TraversalStep& step) {
    // Every frontier node restarts at depth 0 for this step.
    std::deque<std::pair<NodeId, uint64_t>> work;
    for (const FrontierEntry& e : frontier_) work.emplace_back(e.node_id, 0);
    std::deque<FrontierEntry> reported;
    const TraversalDirection both[] = {TraversalDirection::Out, TraversalDirection::In};
    const TraversalDirection* dirs = step.direction == TraversalDirection::Both ? both : &step.direction;
    const size_t dir_count = step.direction == TraversalDirection::Both ? 2 : 1;
    std::vector<NeighborEdge> list;
    while (!work.empty()) {
      const auto [u, d] = work.front();
      work.pop_front();
      if (d >= step.max_depth) continue;
      for (size_t i = 0; i < dir_count; ++i) {
        const bool outgoing = dirs[i] == TraversalDirection::Out;
        list.clear();
        append_neighbors(backend_, u, dirs[i], step.etype, list);
        for (const NeighborEdge& e : list) {
          const NodeId v = outgoing ? e.dst : e.src;
          if (!discovered_.insert(v).second) continue;
          if (d + 1 >= step.min_depth) reported.push_back(FrontierEntry{e, v, d + 1});
          if (d + 1 < step.max_depth) work.emplace_back(v, d + 1);
        }
      }
    }
    frontier_ = std::move(reported);
  }

  const R& backend_;
  std::vector<TraversalStep> steps_;
  size_t next_step_ = 0;
  std::deque<FrontierEntry> frontier_;
  std::unordered_set<NodeId, SeededHash> discovered_;
  bool done_ = false;
};

// One traversal from `start`, drained into a list in breadth-first order of first discovery.
// Defaults: min_depth 1, unique true, the direction by parse_traversal_direction.
template <TraversalBackend R>
std::vector<TraversalRecord> run_traversal(const R& backend, NodeId start, uint32_t max_depth,
                                           std::optional<ETypeId> etype, std::optional<uint32_t> min_depth,
                                           std::optional<std::string_view> direction, std::optional<bool> unique) {
  TraversalStep step;
  step.etype = etype;
  step.min_depth = min_depth.value_or(1);
  step.max_depth = max_depth;
  step.direction = parse_traversal_direction(direction);
  step.unique = unique.value_or(true);
  std::vector<TraversalStep> steps;
  steps.push_back(step);
  TraversalIter<R> it(backend, start, std::move(steps));
  std::vector<TraversalRecord> out;
  while (auto r = it.next()) out.push_back(std::move(*r));
  return out;
}

// ---- Multi-step traversal -------------------------------------------------------------------

// One hop of a multi-step walk: exactly "in" walks in-edges, exactly "out" out-edges, and any
// other text both (out-edges first).
struct TraversalMultiStep {
  std::string direction;
  std::optional<ETypeId> etype;
};

// The direction of a multi-step hop: "in" In, "out" Out, anything else Both.
TraversalDirection parse_step_direction(std::string_view text);

// The frontier left after `steps`, starting from `start_ids` exactly as given (duplicates kept).
// Each step replaces the frontier by the distinct neighbours of its nodes, in order of first
// meeting; no seen set spans the steps, so a node can come back in a later step. Memory is one
// step's worth: the two frontiers, the step's seen set and one node's list.
template <TraversalBackend R>
std::vector<NodeId> traverse_multi_frontier(const R& backend, std::vector<NodeId> start_ids,
                                            const std::vector<TraversalMultiStep>& steps) {
  std::vector<NodeId> frontier = std::move(start_ids);
  std::vector<NodeId> next;
  std::vector<NodeId> ids;  // one node's filtered neighbour ids, reused across nodes
  std::unordered_set<NodeId, SeededHash> seen;
  for (const TraversalMultiStep& step : steps) {
    const TraversalDirection dir = parse_step_direction(step.direction);
    next.clear();
    seen.clear();
    auto take = [&](const auto& list) {
      for (const auto& [t, other] : list) {
        if (!step.etype || t == *step.etype) ids.push_back(other);
      }
    };
    for (NodeId u : frontier) {
      ids.clear();
      if (dir != TraversalDirection::In) take(backend.get_out_edges(u));
      if (dir != TraversalDirection::Out) take(backend.get_in_edges(u));
      for (NodeId v : ids) {
        if (seen.insert(v).second) next.push_back(v);
      }
    }
    std::swap(frontier, next);
  }
  return frontier;
}

// The final frontier of the walk, each node paired with its key (absent for a node without one,
// a deleted node and an id no node holds; such ids stay in the result).
template <TraversalBackend R>
std::vector<std::pair<NodeId, std::optional<std::string>>> traverse_multi(
    const R& backend, std::vector<NodeId> start_ids, const std::vector<TraversalMultiStep>& steps) {
  std::vector<NodeId> frontier = traverse_multi_frontier(backend, std::move(start_ids), steps);
  std::vector<std::pair<NodeId, std::optional<std::string>>> out;
  out.reserve(frontier.size());
  for (NodeId id : frontier) out.emplace_back(id, backend_node_key(backend, id));
  return out;
}

// The size of the final frontier; no key is read.
template <TraversalBackend R>
uint64_t traverse_multi_count(const R& backend, std::vector<NodeId> start_ids,
                              const std::vector<TraversalMultiStep>& steps) {
  return traverse_multi_frontier(backend, std::move(start_ids), steps).size();
}

}  // namespace tovik
