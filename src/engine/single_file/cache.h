// The caches of a single-file database as callers outside the engine reach them: a small value
// naming the engine, whose members are the cache operations. The engine's own writes invalidate
// through its private members; nothing in the engine stores into the caches.
#pragma once

#include <functional>
#include <optional>
#include <string>

#include "engine/single_file/lru.h"
#include "storage/types.h"

namespace tovik {

class SingleFileDb;

class CacheControl {
 public:
  explicit CacheControl(const SingleFileDb& db) : db_(&db) {}

  // False without a CacheManager (the database was opened without a CacheConfig).
  bool is_enabled() const;
  // Drops the cached entries of a node, of an edge and its two ends, of a node key.
  void invalidate_node(NodeId id);
  void invalidate_edge(NodeId src, ETypeId etype, NodeId dst);
  void invalidate_key(const std::string& key);
  void clear();
  void clear_property();
  void clear_traversal();
  void clear_query();
  void clear_key();
  void reset_stats();
  // Absent without a CacheManager.
  std::optional<CacheStatsRecord> stats() const;
  // Runs `fn` on the CacheManager under the cache lock held exclusively; nothing without one.
  // Nothing in the engine stores into the caches, so tests use this to give them content.
  void with_cache(const std::function<void(CacheManager&)>& fn);

 private:
  const SingleFileDb* db_;
};

}  // namespace tovik
