/*
 * Destroys a batch's nodes first, then requests the heap release.
 */
#include "engine/common/batch.h"

#include <utility>

#include "util/platform.h"

namespace tovik {

void release_batch_input(std::vector<NewNode> nodes) {
  // Counted before the swap empties the vector.
  const size_t entries = nodes.size();
  std::vector<NewNode>().swap(nodes);
  release_free_heap_after(entries);
}

}  // namespace tovik
