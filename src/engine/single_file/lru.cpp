/*
 * Bounds each cache by entry count and keeps the side indexes, counters and expiry in step with
 * the tables. A property write goes into its table first, and the key the table evicts is then
 * taken out of the matching index, which later lets an invalidation find a node's or edge's
 * entries without a scan. Look-ups move the entry to the front and count a hit or a miss.
 * CacheManager checks the limits before it builds the four caches, and its invalidations and
 * clears do nothing while it is disabled.
 */
#include "engine/single_file/lru.h"

namespace tovik {

// ---- PropertyCache ----

void PropertyCache::put_node_prop(NodeId node, PropKeyId key, PropValue value) {
  // put returns a key only when a new entry pushed out the oldest one; replacing a value evicts
  // nothing. The evicted entry may belong to any node, so its own node is looked up in the index,
  // not the one being written.
  if (auto evicted = node_props_.put(NodePropCacheKey{node, key}, std::move(value))) {
    if (auto ix = node_index_.find(evicted->node); ix != node_index_.end()) {
      ix->second.erase(evicted->key);
      // Empty sets are dropped so that the index never holds more nodes than the table has
      // entries.
      if (ix->second.empty()) node_index_.erase(ix);
    }
  }
  // Must follow the eviction step. With a limit of 1, putting key 2 of node 7 over key 1 of node 7
  // erases node 7's set above, and this line creates it afresh with key 2.
  node_index_[node].insert(key);
}

void PropertyCache::put_edge_prop(NodeId src, ETypeId etype, NodeId dst, PropKeyId key, PropValue value) {
  const EdgeCacheKey edge{src, etype, dst};
  if (auto evicted = edge_props_.put(EdgePropCacheKey{edge, key}, std::move(value))) {
    if (auto ix = edge_index_.find(evicted->edge); ix != edge_index_.end()) {
      ix->second.erase(evicted->key);
      if (ix->second.empty()) edge_index_.erase(ix);
    }
  }
  // Inserted for a replaced value as well, where the set already holds the key and stays as it is.
  edge_index_[edge].insert(key);
}

const PropValue* PropertyCache::get_node_prop(NodeId node, PropKeyId key) {
  const PropValue* v = node_props_.get(NodePropCacheKey{node, key});
  ++(v ? hits : misses);
  return v;
}

const PropValue* PropertyCache::get_edge_prop(NodeId src, ETypeId etype, NodeId dst, PropKeyId key) {
  const PropValue* v = edge_props_.get(EdgePropCacheKey{EdgeCacheKey{src, etype, dst}, key});
  ++(v ? hits : misses);
  return v;
}

void PropertyCache::invalidate_node(NodeId node) {
  auto ix = node_index_.find(node);
  if (ix == node_index_.end()) return;
  // remove touches only the table, so the set being walked does not change; the index entry goes
  // afterwards in one step.
  for (PropKeyId key : ix->second) node_props_.remove(NodePropCacheKey{node, key});
  node_index_.erase(ix);
}

void PropertyCache::invalidate_edge(NodeId src, ETypeId etype, NodeId dst) {
  const EdgeCacheKey edge{src, etype, dst};
  auto ix = edge_index_.find(edge);
  if (ix == edge_index_.end()) return;
  for (PropKeyId key : ix->second) edge_props_.remove(EdgePropCacheKey{edge, key});
  edge_index_.erase(ix);
}

void PropertyCache::clear() {
  node_props_.clear();
  edge_props_.clear();
  node_index_.clear();
  edge_index_.clear();
  hits = 0;
  misses = 0;
}

// ---- QueryCache ----

void QueryCache::put(std::string query, Value value) {
  // Counts only entries pushed out by the size limit. Replacing a query's result restarts its age
  // and counts nothing, and neither does expiry in get.
  if (table_.put(std::move(query), Entry{std::move(value), std::chrono::steady_clock::now()})) ++evictions;
}

QueryCache::Value QueryCache::get(const std::string& query) {
  Entry* e = table_.get(query);
  // An entry expires once its age reaches the TTL, so a TTL of 0 makes every look-up miss. The
  // steady clock keeps ages right when the wall clock is changed.
  if (e && ttl_ && std::chrono::steady_clock::now() - e->stored >= *ttl_) {
    table_.remove(query);
    // remove has destroyed the entry that e pointed to; null sends the expired case through the
    // miss branch.
    e = nullptr;
  }
  if (!e) {
    ++misses;
    return nullptr;
  }
  ++hits;
  return e->value;
}

// ---- KeyCache ----

std::optional<NodeId> KeyCache::get(const std::string& key) {
  const NodeId* id = table_.get(key);
  if (!id) {
    ++misses;
    return std::nullopt;
  }
  ++hits;
  return *id;
}

// ---- CacheConfig ----

CacheConfig CacheConfig::with_limits(uint64_t max_node_props, uint64_t max_edge_props, uint64_t max_traversal_entries,
                                     uint64_t max_query_entries, std::optional<uint64_t> query_ttl_ms) {
  CacheConfig c;
  c.property = Property{max_node_props, max_edge_props};
  c.traversal = Traversal{max_traversal_entries, 100};
  c.query = Query{query_ttl_ms, max_query_entries};
  c.enabled = true;
  return c;
}

std::optional<std::string> CacheConfig::validate() const {
  const Property p = property.value_or(Property{});
  const Traversal t = traversal.value_or(Traversal{});
  const Query q = query.value_or(Query{});
  // LruTable treats a size of 0 as no limit at all, so a 0 has to be refused here before a table
  // is built with it. Absent parts are checked with their defaults.
  for (uint64_t limit : {p.max_node_props, p.max_edge_props, t.max_entries, q.max_entries}) {
    if (limit == 0) return std::string(kLruZeroSizeMessage);
  }
  return std::nullopt;
}

// ---- CacheManager ----

namespace {
std::optional<std::chrono::nanoseconds> ttl_of(const CacheConfig::Query& q) {
  if (!q.ttl_ms) return std::nullopt;
  // Whole seconds and the millisecond remainder, without overflowing a nanosecond count.
  const uint64_t secs = *q.ttl_ms / 1000;
  // For 1500 ms this gives 1 second and 500000000 nanoseconds.
  const uint64_t nanos = (*q.ttl_ms % 1000) * 1000000;
  // INT64_MAX nanoseconds hold 9223372036 whole seconds; taking one off leaves room for a
  // remainder of up to 999 ms. Longer TTLs become the largest duration.
  constexpr uint64_t kMaxSecs = static_cast<uint64_t>(INT64_MAX / 1000000000) - 1;
  if (secs > kMaxSecs) return std::chrono::nanoseconds::max();
  return std::chrono::seconds(secs) + std::chrono::nanoseconds(nanos);
}
}  // namespace

CacheManager::CacheManager(const CacheConfig::Property& p, const CacheConfig::Traversal& t, const CacheConfig::Query& q,
                           bool enabled)
    : property_(p.max_node_props, p.max_edge_props),
      traversal_(t.max_entries, t.second_limit),
      query_(q.max_entries, ttl_of(q)),
      enabled_(enabled) {}

std::optional<CacheManager> CacheManager::create(const CacheConfig& config, std::string* error) {
  // Limits are checked even when the configuration is disabled. error is written only on failure
  // and may be null.
  if (auto e = config.validate()) {
    if (error) *error = *e;
    return std::nullopt;
  }
  return CacheManager(config.property.value_or(CacheConfig::Property{}), config.traversal.value_or(CacheConfig::Traversal{}),
                      config.query.value_or(CacheConfig::Query{}), config.enabled);
}

void CacheManager::invalidate_node(NodeId node) {
  if (!enabled_) return;
  property_.invalidate_node(node);
  traversal_.invalidate_node(node);
}

void CacheManager::invalidate_edge(NodeId src, ETypeId etype, NodeId dst) {
  if (!enabled_) return;
  property_.invalidate_edge(src, etype, dst);
  // One edge shows up in two traversal lists, as outgoing from src and as incoming to dst, so both
  // ends are dropped.
  traversal_.invalidate_edge(src, CacheDirection::Outgoing, etype);
  traversal_.invalidate_edge(dst, CacheDirection::Incoming, etype);
}

void CacheManager::invalidate_key(const std::string& key) {
  if (enabled_) key_.invalidate(key);
}

void CacheManager::clear_all() {
  if (!enabled_) return;
  property_.clear();
  traversal_.clear();
  clear_query();
  clear_key();
}

void CacheManager::clear_property() {
  if (enabled_) property_.clear();
}

void CacheManager::clear_traversal() {
  if (enabled_) traversal_.clear();
}

void CacheManager::clear_query() {
  if (!enabled_) return;
  // QueryCache::clear empties only the table, so its counters are zeroed here; KeyCache needs the
  // same in clear_key.
  query_.clear();
  query_.hits = 0;
  query_.misses = 0;
  query_.evictions = 0;
}

void CacheManager::clear_key() {
  if (!enabled_) return;
  key_.clear();
  key_.hits = 0;
  key_.misses = 0;
}

void CacheManager::reset_stats() {
  property_.hits = property_.misses = 0;
  traversal_.hits = traversal_.misses = 0;
  query_.hits = query_.misses = query_.evictions = 0;
  key_.hits = key_.misses = 0;
}

// Copies the counters and sizes as they stand. Key cache figures and query evictions are not part
// of what is filled in.
CacheStatsRecord CacheManager::stats() const {
  CacheStatsRecord s;
  s.property_cache_hits = property_.hits;
  s.property_cache_misses = property_.misses;
  s.property_cache_size = property_.size();
  s.traversal_cache_hits = traversal_.hits;
  s.traversal_cache_misses = traversal_.misses;
  s.traversal_cache_size = traversal_.size();
  s.query_cache_hits = query_.hits;
  s.query_cache_misses = query_.misses;
  s.query_cache_size = query_.size();
  s.property_cache_max_size = property_.max_size();
  s.traversal_cache_max_size = traversal_.max_size();
  s.query_cache_max_size = query_.max_size();
  return s;
}

}  // namespace tovik
