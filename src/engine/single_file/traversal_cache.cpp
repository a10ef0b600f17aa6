/*
 * Keeps neighbour lists in least-recently-used order across three linked structures: order_ owns
 * the entries, map_ finds one by key, and node_index_ holds the keys cached for a node. put and
 * get move a touched entry to the front, and put evicts from the back once full. A removal has to
 * reach all three, or map_ would keep an iterator to a freed entry.
 */
#include "engine/single_file/traversal_cache.h"

namespace tovik {

TraversalCache::TraversalCache(uint64_t max_entries, uint64_t second_limit)
    : max_size_(max_entries), second_limit_(second_limit) {}

void TraversalCache::put(NodeId node, CacheDirection dir, std::optional<ETypeId> etype, List list) {
  const uint64_t key = traversal_key(node, dir, etype);
  if (auto it = map_.find(key); it != map_.end()) {
    // The same key can stand for two nodes whose ids differ only in the bits that fall away; the
    // entry then changes owner.
    if (it->second->node != node) {
      remove_entry(key);
    } else {
      it->second->list = std::move(list);
      order_.splice(order_.begin(), order_, it->second);
      return;
    }
  }
  // A limit of 0 means unbounded; with a limit of 2, a third key evicts the least recently used.
  if (max_size_ != 0 && map_.size() >= max_size_) remove_entry(order_.back().key);
  order_.push_front(Entry{key, node, std::move(list)});
  map_.emplace(key, order_.begin());
  node_index_[node].insert(key);
}

const TraversalCache::List* TraversalCache::get(NodeId node, CacheDirection dir, std::optional<ETypeId> etype) {
  auto it = map_.find(traversal_key(node, dir, etype));
  // Ids 5 and 5 + 2^53 share a key, so a list owned by the other node counts as a miss.
  if (it == map_.end() || it->second->node != node) {
    ++misses;
    return nullptr;
  }
  ++hits;
  order_.splice(order_.begin(), order_, it->second);
  return &it->second->list;
}

void TraversalCache::remove_entry(uint64_t key) {
  auto it = map_.find(key);
  if (it == map_.end()) return;
  // Copied first, because erasing the entry frees it while the index still needs its owner.
  const NodeId node = it->second->node;
  order_.erase(it->second);
  map_.erase(it);
  if (auto ix = node_index_.find(node); ix != node_index_.end()) {
    ix->second.erase(key);
    if (ix->second.empty()) node_index_.erase(ix);
  }
}

void TraversalCache::invalidate_node(NodeId node) {
  auto ix = node_index_.find(node);
  if (ix == node_index_.end()) return;
  std::unordered_set<uint64_t> keys = std::move(ix->second);
  node_index_.erase(ix);
  for (uint64_t key : keys) {
    if (auto it = map_.find(key); it != map_.end()) {
      order_.erase(it->second);
      map_.erase(it);
    }
  }
}

void TraversalCache::invalidate_edge(NodeId node, CacheDirection dir, ETypeId etype) {
  auto ix = node_index_.find(node);
  if (ix == node_index_.end()) return;
  // Node 1, outgoing, type 3 gives keys 2054 and 4094; a key not indexed is skipped.
  for (uint64_t key : {traversal_key(node, dir, etype), traversal_key(node, dir, std::nullopt)}) {
    if (ix->second.erase(key) == 0) continue;
    if (auto it = map_.find(key); it != map_.end()) {
      order_.erase(it->second);
      map_.erase(it);
    }
  }
  if (ix->second.empty()) node_index_.erase(ix);
}

void TraversalCache::clear() {
  map_.clear();
  order_.clear();
  node_index_.clear();
  hits = 0;
  misses = 0;
}

}  // namespace tovik
