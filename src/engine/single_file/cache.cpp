// The cache operations of the single-file engine. The caches sit behind their own lock, taken while
// no other lock of the object is held; without a CacheManager every operation does nothing. Whether
// there is one is fixed at open, so the writes' invalidation points test it without the lock.
#include "engine/single_file/cache.h"

#include "engine/single_file/db.h"

namespace tovik {

void SingleFileDb::cache_invalidate_node(NodeId id) const {
  if (!cache_) return;
  std::unique_lock lock(cache_mu_);
  if (cache_) cache_->invalidate_node(id);
}

void SingleFileDb::cache_invalidate_edge(NodeId src, ETypeId etype, NodeId dst) const {
  if (!cache_) return;
  std::unique_lock lock(cache_mu_);
  if (cache_) cache_->invalidate_edge(src, etype, dst);
}

void SingleFileDb::cache_invalidate_key(const std::string& key) const {
  std::unique_lock lock(cache_mu_);
  if (cache_) cache_->invalidate_key(key);
}

template <class Fn>
void SingleFileDb::with_cache_locked(Fn&& fn) const {
  std::unique_lock lock(cache_mu_);
  if (cache_) fn(*cache_);
}

bool CacheControl::is_enabled() const {
  std::shared_lock lock(db_->cache_mu_);
  return db_->cache_ && db_->cache_->enabled();
}

void CacheControl::invalidate_node(NodeId id) { db_->cache_invalidate_node(id); }
void CacheControl::invalidate_edge(NodeId src, ETypeId etype, NodeId dst) { db_->cache_invalidate_edge(src, etype, dst); }
void CacheControl::invalidate_key(const std::string& key) { db_->cache_invalidate_key(key); }
void CacheControl::clear() { db_->with_cache_locked([](CacheManager& c) { c.clear_all(); }); }
void CacheControl::clear_property() { db_->with_cache_locked([](CacheManager& c) { c.clear_property(); }); }
void CacheControl::clear_traversal() { db_->with_cache_locked([](CacheManager& c) { c.clear_traversal(); }); }
void CacheControl::clear_query() { db_->with_cache_locked([](CacheManager& c) { c.clear_query(); }); }
void CacheControl::clear_key() { db_->with_cache_locked([](CacheManager& c) { c.clear_key(); }); }
void CacheControl::reset_stats() { db_->with_cache_locked([](CacheManager& c) { c.reset_stats(); }); }

std::optional<CacheStatsRecord> CacheControl::stats() const {
  std::shared_lock lock(db_->cache_mu_);
  if (!db_->cache_) return std::nullopt;
  return db_->cache_->stats();
}

void CacheControl::with_cache(const std::function<void(CacheManager&)>& fn) { db_->with_cache_locked(fn); }

}  // namespace tovik
