#include "engine/common/stats.h"

#include <cstdint>

namespace tovik {

namespace {
// Wrapping signed arithmetic without undefined behaviour.
int64_t wrap_add(int64_t a, int64_t b) {
  return static_cast<int64_t>(static_cast<uint64_t>(a) + static_cast<uint64_t>(b));
}
int64_t wrap_sub(int64_t a, int64_t b) {
  return static_cast<int64_t>(static_cast<uint64_t>(a) - static_cast<uint64_t>(b));
}
}  // namespace

int64_t DbStats::node_count() const {
  if (current_nodes) return *current_nodes;
  return wrap_sub(wrap_add(snapshot_nodes, delta_nodes_created), delta_nodes_deleted);
}

int64_t DbStats::edge_count() const {
  if (current_edges) return *current_edges;
  return wrap_sub(wrap_add(snapshot_edges, delta_edges_added), delta_edges_deleted);
}

}  // namespace tovik
