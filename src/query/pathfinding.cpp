/*
 * Hands out nodes cheapest first from a heap beside a map of current costs, and turns a search's
 * recorded parent links into a source-to-target path.
 */
#include "query/pathfinding.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace tovik {

void PathQueue::push(NodeId node, double cost) {
  // Overwrites without comparing: after pushes of node 7 at 2.0 and then 1.0, only the 1.0 entry
  // matches.
  best_[node] = cost;
  path_heap_push(heap_, Entry{node, cost}, [](const Entry& e) { return e.cost; });
}

std::optional<NodeId> PathQueue::pop() {
  while (!heap_.empty()) {
    const Entry top = path_heap_pop(heap_, [](const Entry& e) { return e.cost; });
    auto it = best_.find(top.node);
    if (it != best_.end() && std::fabs(top.cost - it->second) < std::numeric_limits<double>::epsilon()) {
      // Erasing makes a second entry of equal cost stale too, so the node is not handed out twice.
      best_.erase(it);
      return top.node;
    }
  }
  return std::nullopt;
}

PathRecord reconstruct_path(const PathStateMap& states, NodeId target, NodeId source) {
  std::vector<const PathState*> chain;
  NodeId current = target;
  // Every recorded parent was popped before its child, so the walk reaches the source; the bound
  // only keeps a malformed map from looping.
  while (chain.size() <= states.size()) {
    auto it = states.find(current);
    if (it == states.end()) break;
    chain.push_back(&it->second);
    if (current == source || !it->second.parent) break;
    current = *it->second.parent;
  }
  // Past this check the chain is non-empty, so `size() - 1` below cannot wrap.
  if (chain.empty() || chain.back()->node != source) return PathRecord{};
  std::reverse(chain.begin(), chain.end());
  PathRecord r;
  r.path.reserve(chain.size());
  r.edges.reserve(chain.size() - 1);
  for (size_t i = 0; i < chain.size(); ++i) {
    r.path.push_back(chain[i]->node);
    if (i > 0 && chain[i]->edge) r.edges.push_back(*chain[i]->edge);
  }
  r.total_weight = chain.back()->cost;
  r.found = true;
  return r;
}

}  // namespace tovik
