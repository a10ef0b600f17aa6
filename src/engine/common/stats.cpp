// The delta figures of the statistics, shared by both engines.
#include "engine/common/stats.h"

namespace tovik {

uint64_t adjacency_entries(const AdjacencyMap& m) {
  uint64_t n = 0;
  for (const auto& [node, set] : m) n += set.size();
  return n;
}

}  // namespace tovik
