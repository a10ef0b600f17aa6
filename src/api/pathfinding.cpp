#include "api/pathfinding.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace tovik {

void PathQueue::push(NodeId node, double cost) {
  best_[node] = cost;
  size_t hole = heap_.size();
  heap_.push_back(Entry{node, cost});
  while (hole > 0) {
    const size_t parent = (hole - 1) / 2;
    if (!(heap_[parent].cost > cost)) break;
    heap_[hole] = heap_[parent];
    hole = parent;
  }
  heap_[hole] = Entry{node, cost};
}

std::optional<NodeId> PathQueue::pop() {
  while (!heap_.empty()) {
    Entry top = heap_.back();
    heap_.pop_back();
    if (!heap_.empty()) {
      // The last entry replaces the root by the bottom-up method: the hole sinks to a leaf along
      // the cheaper children (the right one on a tie) without comparing the moving entry, which
      // then rises from there. Ties among equal costs, and so which equal path a search returns,
      // depend on this exact order.
      const Entry moving = top;
      top = heap_[0];
      const size_t n = heap_.size();
      size_t hole = 0;
      size_t child = 2;  // right child of the hole
      while (child < n) {
        if (heap_[child - 1].cost < heap_[child].cost) --child;
        heap_[hole] = heap_[child];
        hole = child;
        child = 2 * hole + 2;
      }
      if (child == n) {  // a lone left child
        heap_[hole] = heap_[child - 1];
        hole = child - 1;
      }
      while (hole > 0) {
        const size_t parent = (hole - 1) / 2;
        if (!(heap_[parent].cost > moving.cost)) break;
        heap_[hole] = heap_[parent];
        hole = parent;
      }
      heap_[hole] = moving;
    }
    auto it = best_.find(top.node);
    if (it != best_.end() && std::fabs(top.cost - it->second) < std::numeric_limits<double>::epsilon()) {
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
