// The cache operations of the single-file engine. The caches sit behind their own lock, taken while
// no other lock of the object is held; without a CacheManager every operation does nothing. Whether
// there is one is fixed at open, so the writes' invalidation points test it without the lock.
#include "core/single_file/db.h"

namespace tovik {

bool SingleFileDb::cache_is_enabled() const {
  std::shared_lock lock(cache_mu_);
  return cache_ && cache_->enabled();
}

void SingleFileDb::cache_invalidate_node(NodeId id) {
  if (!cache_) return;
  std::unique_lock lock(cache_mu_);
  if (cache_) cache_->invalidate_node(id);
}

void SingleFileDb::cache_invalidate_edge(NodeId src, ETypeId etype, NodeId dst) {
  if (!cache_) return;
  std::unique_lock lock(cache_mu_);
  if (cache_) cache_->invalidate_edge(src, etype, dst);
}

void SingleFileDb::cache_invalidate_key(const std::string& key) {
  std::unique_lock lock(cache_mu_);
  if (cache_) cache_->invalidate_key(key);
}

void SingleFileDb::cache_clear() {
  std::unique_lock lock(cache_mu_);
  if (cache_) cache_->clear_all();
}

void SingleFileDb::cache_clear_property() {
  std::unique_lock lock(cache_mu_);
  if (cache_) cache_->clear_property();
}

void SingleFileDb::cache_clear_traversal() {
  std::unique_lock lock(cache_mu_);
  if (cache_) cache_->clear_traversal();
}

void SingleFileDb::cache_clear_query() {
  std::unique_lock lock(cache_mu_);
  if (cache_) cache_->clear_query();
}

void SingleFileDb::cache_clear_key() {
  std::unique_lock lock(cache_mu_);
  if (cache_) cache_->clear_key();
}

void SingleFileDb::cache_reset_stats() {
  std::unique_lock lock(cache_mu_);
  if (cache_) cache_->reset_stats();
}

std::optional<CacheStatsRecord> SingleFileDb::cache_stats() const {
  std::shared_lock lock(cache_mu_);
  if (!cache_) return std::nullopt;
  return cache_->stats();
}

void SingleFileDb::with_cache(const std::function<void(CacheManager&)>& fn) {
  std::unique_lock lock(cache_mu_);
  if (cache_) fn(*cache_);
}

}  // namespace tovik
