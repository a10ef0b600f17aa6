// The least-recently-used caches of a single-file database.
//
// A database opened with caching owns one CacheManager: a property cache (node properties and
// edge properties), a traversal cache (traversal.h), a query cache and a key cache. The engine's
// reads answer from the snapshot and the delta and never consult these tables; what the engine
// does with them is keep them coherent (the writes invalidate the entries of what they change),
// clear them on request and report their counters and sizes.
//
// Tables allocate per entry: a limit is a bound on the number of entries, not a reservation, so a
// large configured limit costs nothing until entries arrive.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <optional>
#include <string>
#include <tuple>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "engine/common/stats.h"
#include "engine/single_file/traversal_cache.h"
#include "storage/types.h"

namespace tovik {

// The text of the refusal of a limit of 0 (open fails with it).
inline constexpr const char* kLruZeroSizeMessage = "LRU cache max_size must be greater than 0";

// A hash map from key to entry plus a recency list (front = most recently used). Inserting into a
// full table evicts the least recently used entry.
template <class K, class V, class Hash = std::hash<K>>
class LruTable {
 public:
  explicit LruTable(uint64_t max_size) : max_size_(max_size) {}

  uint64_t max_size() const { return max_size_; }
  size_t size() const { return map_.size(); }
  bool empty() const { return map_.empty(); }
  bool contains(const K& key) const { return map_.count(key) != 0; }

  // Inserts or replaces `key` and makes it the most recent. Returns the key evicted to make room.
  std::optional<K> put(K key, V value) {
    if (auto it = map_.find(key); it != map_.end()) {
      it->second->second = std::move(value);
      order_.splice(order_.begin(), order_, it->second);
      return std::nullopt;
    }
    std::optional<K> evicted;
    if (max_size_ != 0 && map_.size() >= max_size_) {
      evicted = std::move(order_.back().first);
      map_.erase(*evicted);
      order_.pop_back();
    }
    order_.emplace_front(key, std::move(value));
    map_.emplace(std::move(key), order_.begin());
    return evicted;
  }

  // The value of `key`, made the most recent; null when absent.
  V* get(const K& key) {
    auto it = map_.find(key);
    if (it == map_.end()) return nullptr;
    order_.splice(order_.begin(), order_, it->second);
    return &it->second->second;
  }
  // The value without touching the recency order.
  const V* peek(const K& key) const {
    auto it = map_.find(key);
    return it == map_.end() ? nullptr : &it->second->second;
  }

  // Drops `key`'s entry; false when there was none.
  bool remove(const K& key) {
    auto it = map_.find(key);
    if (it == map_.end()) return false;
    order_.erase(it->second);
    map_.erase(it);
    return true;
  }

  // Drops every entry. The map keeps the bucket array it grew to.
  void clear() {
    map_.clear();
    order_.clear();
  }

  // The key that the next insertion into a full table would evict.
  const K* least_recent() const { return order_.empty() ? nullptr : &order_.back().first; }

 private:
  using Order = std::list<std::pair<K, V>>;
  uint64_t max_size_;
  Order order_;
  std::unordered_map<K, typename Order::iterator, Hash> map_;
};

struct NodePropCacheKey {
  NodeId node = 0;
  PropKeyId key = 0;
  bool operator==(const NodePropCacheKey&) const = default;
};
struct EdgeCacheKey {
  NodeId src = 0;
  ETypeId etype = 0;
  NodeId dst = 0;
  bool operator==(const EdgeCacheKey&) const = default;
};
struct EdgePropCacheKey {
  EdgeCacheKey edge;
  PropKeyId key = 0;
  bool operator==(const EdgePropCacheKey&) const = default;
};

struct CacheKeyHash {
  static size_t mix(uint64_t h, uint64_t v) { return static_cast<size_t>((h ^ v) * 0x9E3779B97F4A7C15ull + (h >> 29)); }
  size_t operator()(const NodePropCacheKey& k) const { return mix(k.node, k.key); }
  size_t operator()(const EdgeCacheKey& k) const { return mix(mix(k.src, k.etype), k.dst); }
  size_t operator()(const EdgePropCacheKey& k) const { return mix((*this)(k.edge), k.key); }
};

// Node and edge property values, with per-node and per-edge indexes of the entries held, so that
// a write can drop exactly the entries of what it changed.
class PropertyCache {
 public:
  PropertyCache(uint64_t max_node_props, uint64_t max_edge_props) : node_props_(max_node_props), edge_props_(max_edge_props) {}

  void put_node_prop(NodeId node, PropKeyId key, PropValue value);
  void put_edge_prop(NodeId src, ETypeId etype, NodeId dst, PropKeyId key, PropValue value);
  // Look-ups count a hit or a miss.
  const PropValue* get_node_prop(NodeId node, PropKeyId key);
  const PropValue* get_edge_prop(NodeId src, ETypeId etype, NodeId dst, PropKeyId key);

  // Drops every node-property entry of `node`.
  void invalidate_node(NodeId node);
  // Drops every edge-property entry of the edge.
  void invalidate_edge(NodeId src, ETypeId etype, NodeId dst);
  // Empties both tables and both indexes and zeroes the counters.
  void clear();

  size_t size() const { return node_props_.size() + edge_props_.size(); }
  size_t node_entries() const { return node_props_.size(); }
  size_t edge_entries() const { return edge_props_.size(); }
  // Saturating: the two limits come from the caller and may be huge.
  uint64_t max_size() const {
    const uint64_t a = node_props_.max_size(), b = edge_props_.max_size();
    return a > UINT64_MAX - b ? UINT64_MAX : a + b;
  }
  size_t indexed_nodes() const { return node_index_.size(); }
  size_t indexed_edges() const { return edge_index_.size(); }

  uint64_t hits = 0;
  uint64_t misses = 0;

 private:
  LruTable<NodePropCacheKey, PropValue, CacheKeyHash> node_props_;
  LruTable<EdgePropCacheKey, PropValue, CacheKeyHash> edge_props_;
  std::unordered_map<NodeId, std::unordered_set<PropKeyId>> node_index_;
  std::unordered_map<EdgeCacheKey, std::unordered_set<PropKeyId>, CacheKeyHash> edge_index_;
};

// Results of queries by their text. The value is opaque to the cache; entries older than the TTL
// (when one is set) count as absent.
class QueryCache {
 public:
  using Value = std::shared_ptr<const void>;
  QueryCache(uint64_t max_entries, std::optional<std::chrono::nanoseconds> ttl) : table_(max_entries), ttl_(ttl) {}

  void put(std::string query, Value value);
  Value get(const std::string& query);
  void clear() { table_.clear(); }

  size_t size() const { return table_.size(); }
  uint64_t max_size() const { return table_.max_size(); }
  const std::optional<std::chrono::nanoseconds>& ttl() const { return ttl_; }

  uint64_t hits = 0;
  uint64_t misses = 0;
  uint64_t evictions = 0;

 private:
  struct Entry {
    Value value;
    std::chrono::steady_clock::time_point stored;
  };
  LruTable<std::string, Entry> table_;
  std::optional<std::chrono::nanoseconds> ttl_;
};

// Node ids by node key.
class KeyCache {
 public:
  static constexpr uint64_t kMaxEntries = 10000;
  KeyCache() : table_(kMaxEntries) {}

  void put(std::string key, NodeId node) { table_.put(std::move(key), node); }
  std::optional<NodeId> get(const std::string& key);
  bool invalidate(const std::string& key) { return table_.remove(key); }
  void clear() { table_.clear(); }
  size_t size() const { return table_.size(); }
  uint64_t max_size() const { return table_.max_size(); }

  uint64_t hits = 0;
  uint64_t misses = 0;

 private:
  LruTable<std::string, NodeId> table_;
};

// What the open path configures. An absent part takes the defaults shown.
struct CacheConfig {
  struct Property {
    uint64_t max_node_props = 10000;
    uint64_t max_edge_props = 10000;
  };
  struct Traversal {
    uint64_t max_entries = 5000;
    uint64_t second_limit = 100;  // kept, read by nothing
  };
  struct Query {
    std::optional<uint64_t> ttl_ms;
    uint64_t max_entries = 1000;
  };
  std::optional<Property> property;
  std::optional<Traversal> traversal;
  std::optional<Query> query;
  bool enabled = true;

  // The open path's configuration: every part present with the given limits, enabled.
  static CacheConfig with_limits(uint64_t max_node_props, uint64_t max_edge_props, uint64_t max_traversal_entries,
                                 uint64_t max_query_entries, std::optional<uint64_t> query_ttl_ms);

  // kLruZeroSizeMessage when a limit is 0 (checked: node props, edge props, traversal, query).
  std::optional<std::string> validate() const;
};

class CacheManager {
 public:
  // Fails with kLruZeroSizeMessage when a limit is 0.
  static std::optional<CacheManager> create(const CacheConfig& config, std::string* error);

  bool enabled() const { return enabled_; }

  // The invalidations the writes make; nothing happens unless enabled. A node drops its property
  // and traversal entries; an edge drops its property entries and the traversal entries of its
  // ends for its direction and type (and for any type).
  void invalidate_node(NodeId node);
  void invalidate_edge(NodeId src, ETypeId etype, NodeId dst);
  void invalidate_key(const std::string& key);

  // Clears (only when enabled). The property and traversal clears zero their own counters; the
  // query and key clears zero theirs too.
  void clear_all();
  void clear_property();
  void clear_traversal();
  void clear_query();
  void clear_key();
  // Zeroes every hit and miss counter, entries kept (whether enabled or not).
  void reset_stats();

  CacheStatsRecord stats() const;

  PropertyCache& property() { return property_; }
  TraversalCache& traversal() { return traversal_; }
  QueryCache& query() { return query_; }
  KeyCache& key() { return key_; }
  const PropertyCache& property() const { return property_; }
  const TraversalCache& traversal() const { return traversal_; }
  const QueryCache& query() const { return query_; }
  const KeyCache& key() const { return key_; }

 private:
  CacheManager(const CacheConfig::Property& p, const CacheConfig::Traversal& t, const CacheConfig::Query& q, bool enabled);

  PropertyCache property_;
  TraversalCache traversal_;
  QueryCache query_;
  KeyCache key_;
  bool enabled_;
};

}  // namespace tovik
