/*
 * Binds the batch templates to the two engines. Each call passes a temporary read view that lives
 * until the return expression is complete, so listing and cutting both finish before it is
 * released.
 */
#include "query/batches.h"

#include "engine/multi_file/db.h"
#include "engine/single_file/db.h"

namespace tovik {

NodeBatches stream_nodes_single_file(const SingleFileDb& db, uint64_t batch_size) {
  return stream_nodes(db.read(), batch_size);
}

NodeBatches stream_nodes_multi_file(const MultiFileDb& db, uint64_t batch_size) {
  return stream_nodes(db.read(), batch_size);
}

EdgeBatches stream_edges_single_file(const SingleFileDb& db, uint64_t batch_size) {
  return stream_edges(db.read(), batch_size);
}

EdgeBatches stream_edges_multi_file(const MultiFileDb& db, uint64_t batch_size) {
  return stream_edges(db.read(), batch_size);
}

}  // namespace tovik
