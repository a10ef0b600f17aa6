// Checkpoints and caches of the single-file engine.
//
// The commit path already calls checkpoint() / background_checkpoint() when automatic checkpoints
// are enabled and the WAL usage reaches the threshold, and every write calls the cache
// invalidation points. The checkpoint step replaces these bodies; until then a checkpoint reports
// that it is not available (an automatic one prints the usual warning and the commit succeeds),
// and the invalidation points have no caches to act on.
#include "core/single_file/db.h"

namespace tovik {

Status SingleFileDb::checkpoint() {
  TOVIK_TRY(check_writable());
  if (has_transaction()) return db_err(DbError::transaction_in_progress());
  return db_err(DbError::internal("checkpoints are not available in this build"));
}

Status SingleFileDb::background_checkpoint() { return checkpoint(); }

bool SingleFileDb::is_checkpoint_running() const {
  std::lock_guard lock(checkpoint_state_mu_);
  return checkpoint_state_ != 0;
}

void SingleFileDb::cache_invalidate_node(NodeId) {}
void SingleFileDb::cache_invalidate_edge(NodeId, ETypeId, NodeId) {}

}  // namespace tovik
