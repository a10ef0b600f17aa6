/*
 * Totals the nodes and edges a statistics record stands for, reading its fields only.
 */
#include "engine/common/stats.h"

#include <cstdint>

#include "util/binary.h"

namespace tovik {

// An engine count of 0 still wins; without one, 100 + 5 - 2 gives 103.
int64_t DbStats::node_count() const {
  if (current_nodes) return *current_nodes;
  return wrap_sub(wrap_add(snapshot_nodes, delta_nodes_created), delta_nodes_deleted);
}

// Not clamped at zero: 3 + 0 - 5 gives -2.
int64_t DbStats::edge_count() const {
  if (current_edges) return *current_edges;
  return wrap_sub(wrap_add(snapshot_edges, delta_edges_added), delta_edges_deleted);
}

}  // namespace tovik
