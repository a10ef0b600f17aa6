// Breadth-first traversal with a depth window, and the multi-step walk.
//
// Both are written once against a `TraversalBackend` (query/neighbors.h) and instantiated per
// engine read interface; they read nothing but the engine's per-node edge lists (and, for the
// multi-step walk's result, node keys), change nothing and report no errors of their own. Their
// state is numbered and marked as query/walk.h describes, so on a snapshot the walk runs over
// arrays, and a node's list is read in place unless the delta changed it.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "query/neighbors.h"
#include "query/walk.h"
#include "storage/types.h"

namespace tovik {

// One node reached by a traversal, with the edge (as stored) through which it was first reached.
// The three edge fields are present or absent together.
struct TraversalRecord {
  NodeId node_id = 0;
  uint32_t depth = 0;
  std::optional<NodeId> edge_src;
  std::optional<NodeId> edge_dst;
  std::optional<ETypeId> edge_type;
};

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

// One breadth-first step: the nodes in `work` (the frontier, all at depth 0) are expanded in
// order, each new node appended to `work`, and every node first reached at a depth from min_depth
// on handed to sink(node, parent, edge type, outgoing, depth) in the order reached. Nodes are
// numbered by `nodes`; `discovered` holds every node reached so far and is added to. A node is
// marked when first reached, also below min_depth, so it is never reported later. Since depths
// never decrease along `work`, the step ends at the first node at max_depth: `work` ends up
// holding the frontier and then every node reached, in the order reached. A sink that ignores
// edge types is told so by `sink_types` false.
template <TraversalBackend R, class Sink>
void breadth_first_step(NodeIndex<R>& nodes, NodeMarks& discovered, std::vector<uint32_t>& work,
                        const TraversalStep& step, Sink&& sink, bool sink_types = true) {
  const bool with_types = sink_types || step.etype.has_value();
  const bool dirs[2] = {step.direction != TraversalDirection::In, step.direction != TraversalDirection::Out};
  ListReader<NodeIndex<R>> reader(nodes, dirs);
  uint64_t d = 0;
  size_t level_end = work.size();
  for (size_t head = 0; head < work.size(); ++head) {
    if (head == level_end) {
      ++d;
      level_end = work.size();
    }
    if (d >= step.max_depth) break;
    const uint32_t u = work[head];
    reader.read(work, head, [&](ETypeId t, uint32_t v, bool outgoing) __attribute__((always_inline)) {
      if (step.etype && t != *step.etype) return;
      if (!discovered.insert(v)) return;
      if (d + 1 >= step.min_depth) sink(v, u, t, outgoing, d + 1);
      work.push_back(v);
    }, with_types);
  }
}

// Executes its steps lazily: the first call of next() runs every pending step (each a breadth-first
// search that replaces the frontier), then each call hands out one frontier entry, front first.
// The discovered set lives as long as the iterator: the start node and every node reached are in
// it, so a node is reported at most once, at the depth it was first reached, and the start node
// never. A node reached below `min_depth` is marked too and so is never reported later.
template <TraversalBackend R>
class TraversalIter {
 public:
  TraversalIter(const R& backend, NodeId start, std::vector<TraversalStep> steps)
      : nodes_(backend), discovered_(nodes_.slots()), owned_steps_(std::move(steps)), steps_(owned_steps_) {
    start_at(start);
  }
  // One step, held without a list of its own.
  struct OneStep {};
  TraversalIter(const R& backend, NodeId start, const TraversalStep& step, OneStep)
      : nodes_(backend), discovered_(nodes_.slots()), one_step_(step), steps_(&one_step_, 1) {
    start_at(start);
  }
  TraversalIter(const TraversalIter&) = delete;
  TraversalIter& operator=(const TraversalIter&) = delete;

  // How many records next() has yet to hand out once the steps have run (none before).
  size_t pending() const { return next_step_ < steps_.size() ? 0 : frontier_->size() - front_; }

  std::optional<TraversalRecord> next() {
    if (done_) return std::nullopt;
    while (next_step_ < steps_.size()) execute(steps_[next_step_++]);
    if (front_ == frontier_->size()) {
      done_ = true;
      return std::nullopt;
    }
    const Reached& e = (*frontier_)[front_++];
    TraversalRecord r;
    r.node_id = nodes_.id(e.node);
    r.depth = e.depth;
    if (e.has_edge) {
      const NodeId from = nodes_.id(e.from);
      r.edge_src = e.outgoing ? from : r.node_id;
      r.edge_dst = e.outgoing ? r.node_id : from;
      r.edge_type = e.etype;
    }
    return r;
  }

 private:
  // A frontier entry: the node, and the hop (as stored) through which it was first reached; the
  // start node has none.
  struct Reached {
    uint32_t node;
    uint32_t from;
    ETypeId etype;
    uint32_t depth;  // cut to 32 bits: never above the caller's 32-bit max_depth
    bool outgoing;   // the hop followed the edge's direction (from is its source)
    bool has_edge;
  };

  void start_at(NodeId start) {
    const uint32_t s = nodes_.of(start);
    discovered_.insert(s);
    frontier_->push_back(Reached{s, s, 0, 0, false, false});
  }

  void execute(const TraversalStep& step) {
    // Every frontier node restarts at depth 0 for this step.
    work_->clear();
    for (size_t i = front_; i < frontier_->size(); ++i) work_->push_back((*frontier_)[i].node);
    reported_->clear();
    breadth_first_step(nodes_, discovered_, *work_, step,
                       [&](uint32_t v, uint32_t u, ETypeId t, bool outgoing, uint64_t depth) {
                         reported_->push_back(Reached{v, u, t, static_cast<uint32_t>(depth), outgoing, true});
                       });
    frontier_->swap(*reported_);
    front_ = 0;
  }

  NodeIndex<R> nodes_;
  NodeMarks discovered_;
  std::vector<TraversalStep> owned_steps_;
  TraversalStep one_step_;
  std::span<const TraversalStep> steps_;
  size_t next_step_ = 0;
  ScratchVector<Reached> frontier_;
  size_t front_ = 0;  // the next entry to hand out
  ScratchVector<Reached> reported_;
  ScratchVector<uint32_t> work_;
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
  TraversalIter<R> it(backend, start, step, typename TraversalIter<R>::OneStep{});
  std::vector<TraversalRecord> out;
  if (auto r = it.next()) {
    out.reserve(it.pending() + 1);
    out.push_back(std::move(*r));
    while ((r = it.next())) out.push_back(std::move(*r));
  }
  return out;
}

// The node ids of run_traversal(backend, source, max_depth, etype, 1, "out", true), in the same
// order, without building the records.
template <TraversalBackend R>
std::vector<NodeId> reachable_node_ids(const R& backend, NodeId source, uint32_t max_depth,
                                       std::optional<ETypeId> etype) {
  NodeIndex<R> nodes(backend);
  NodeMarks discovered(nodes.slots());
  ScratchVector<uint32_t> work;
  work->push_back(nodes.of(source));
  discovered.insert((*work)[0]);
  TraversalStep step;
  step.etype = etype;
  step.max_depth = max_depth;
  // Every node reached is reported (min_depth 1), in the order `work` holds them after the source.
  breadth_first_step(nodes, discovered, *work, step, [](uint32_t, uint32_t, ETypeId, bool, uint64_t) {}, false);
  std::vector<NodeId> out;
  out.reserve(work->size() - 1);
  for (size_t i = 1; i < work->size(); ++i) out.push_back(nodes.id((*work)[i]));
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
// step's worth: the two frontiers and the step's seen set (cleared by the next frontier, which
// lists exactly what it holds); lists are read entry by entry, never built.
template <TraversalBackend R>
std::vector<NodeId> traverse_multi_frontier(const R& backend, std::vector<NodeId> start_ids,
                                            const std::vector<TraversalMultiStep>& steps) {
  if (steps.empty()) return start_ids;
  NodeIndex<R> nodes(backend);
  ScratchVector<uint32_t> frontier_lease, next_lease;
  std::vector<uint32_t>& frontier = *frontier_lease;
  std::vector<uint32_t>& next = *next_lease;
  for (NodeId id : start_ids) frontier.push_back(nodes.of(id));
  NodeMarks seen(nodes.slots());
  for (const TraversalMultiStep& step : steps) {
    const TraversalDirection dir = parse_step_direction(step.direction);
    const bool dirs[2] = {dir != TraversalDirection::In, dir != TraversalDirection::Out};
    next.clear();
    auto take = [&](ETypeId t, uint32_t v, bool) __attribute__((always_inline)) {
      if ((!step.etype || t == *step.etype) && seen.insert(v)) next.push_back(v);
    };
    const bool with_types = step.etype.has_value();
    ListReader<NodeIndex<R>> reader(nodes, dirs);
    for (size_t at = 0; at < frontier.size(); ++at) reader.read(frontier, at, take, with_types);
    seen.clear(next);
    std::swap(frontier, next);
  }
  std::vector<NodeId> out;
  out.reserve(frontier.size());
  for (uint32_t ix : frontier) out.push_back(nodes.id(ix));
  return out;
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
