/*
 * Exercises the bounded least-recently-used table and the caches built on it, all in memory. Most
 * cases build a manager through one helper, fill its property, traversal, query and key caches
 * directly, then call an invalidation or clear on the manager and compare entry counts and
 * statistics. Entry counts show what was dropped, while the indexed-node counts show that the
 * per-node indexes were trimmed along with the entries.
 */
#include <gtest/gtest.h>

#include <string>

#include "engine/single_file/lru.h"
#include "engine/single_file/traversal_cache.h"

namespace tovik {
namespace {

// Limits are given in the order node properties, edge properties, traversals, queries, then an
// optional lifetime for query entries. A refused configuration fails the test with the text that
// create() wrote to err.
CacheManager make(CacheConfig c = CacheConfig::with_limits(10000, 10000, 5000, 1000, std::nullopt)) {
  std::string err;
  auto m = CacheManager::create(c, &err);
  EXPECT_TRUE(m.has_value()) << err;
  return std::move(*m);
}

TEST(LruTableTest, EvictsLeastRecentlyUsedAndTouchesOnGet) {
  LruTable<int, int> t(2);
  // put() returns the key it pushed out, so an empty result means nothing was evicted; these two
  // puts just fill the table to its limit of 2.
  EXPECT_FALSE(t.put(1, 10));
  EXPECT_FALSE(t.put(2, 20));
  ASSERT_NE(t.get(1), nullptr);  // 1 becomes most recent, 2 least
  auto evicted = t.put(3, 30);
  ASSERT_TRUE(evicted);
  EXPECT_EQ(*evicted, 2);
  EXPECT_FALSE(t.contains(2));
  EXPECT_FALSE(t.put(1, 11));  // replace, no eviction
  EXPECT_EQ(*t.peek(1), 11);
  EXPECT_TRUE(t.remove(1));
  EXPECT_FALSE(t.remove(1));
  EXPECT_EQ(t.size(), 1u);
  t.clear();
  EXPECT_TRUE(t.empty());
  EXPECT_EQ(t.max_size(), 2u);
}

TEST(LruTableTest, HugeLimitReservesNothing) {
  // A limit is a bound, not an allocation: a table limited to 2^63 entries is as cheap as any.
  LruTable<int, int> t(uint64_t{1} << 63);
  t.put(1, 1);
  EXPECT_EQ(t.size(), 1u);
  // The reported property limit is the node limit plus the edge limit. Here that sum would wrap to
  // UINT64_MAX - 1, so the expected UINT64_MAX shows that it saturates.
  auto m = CacheManager::create(CacheConfig::with_limits(UINT64_MAX, UINT64_MAX, UINT64_MAX, UINT64_MAX, UINT64_MAX), nullptr);
  ASSERT_TRUE(m);
  EXPECT_EQ(m->stats().property_cache_max_size, UINT64_MAX);
}

// The key holds the direction in bit 0, the edge type from bit 1 and the node from bit 11. Node 5,
// outgoing, type 7 gives 10240 + 14 = 10254.
TEST(TraversalKeyTest, BitLayout) {
  EXPECT_EQ(traversal_key(5, CacheDirection::Outgoing, 7), 5u * 2048 + 7 * 2);
  // A missing edge type sets all ten type bits (0x7FE), and incoming adds 1: 10240 + 2046 + 1 =
  // 12287.
  EXPECT_EQ(traversal_key(5, CacheDirection::Incoming, std::nullopt), 5u * 2048 + 0x7FE + 1);
  // The node's top 11 bits fall away.
  EXPECT_EQ(traversal_key(uint64_t{1} << 53, CacheDirection::Outgoing, 0), 0u);
  // An edge type wider than 10 bits is OR-ed in unmasked.
  EXPECT_EQ(traversal_key(0, CacheDirection::Outgoing, 0x400), 0x800u);
}

TEST(CacheConfigTest, ZeroLimitsAreRefusedInOrder) {
  struct Row {
    uint64_t node, edge, trav, query;
  };
  // Each row zeroes one limit and leaves the others at 1, so a refusal can only come from that
  // limit.
  for (Row r : {Row{0, 1, 1, 1}, Row{1, 0, 1, 1}, Row{1, 1, 0, 1}, Row{1, 1, 1, 0}}) {
    std::string err;
    EXPECT_FALSE(CacheManager::create(CacheConfig::with_limits(r.node, r.edge, r.trav, r.query, std::nullopt), &err));
    EXPECT_EQ(err, "LRU cache max_size must be greater than 0");
  }
  // Absent parts take the defaults.
  CacheConfig c;
  // validate() gives a false result when there is nothing to report, so this asserts that the
  // default configuration is accepted.
  EXPECT_FALSE(c.validate());
  CacheManager m = make(c);
  EXPECT_EQ(m.stats().property_cache_max_size, 20000u);
  EXPECT_EQ(m.stats().traversal_cache_max_size, 5000u);
  EXPECT_EQ(m.stats().query_cache_max_size, 1000u);
  EXPECT_EQ(m.key().max_size(), 10000u);
  EXPECT_EQ(m.traversal().second_limit(), 100u);
}

TEST(CacheManagerTest, FreshStatsAreZero) {
  CacheManager m = make();
  CacheStatsRecord s = m.stats();
  // The counters are unsigned and cannot cancel each other out, so one zero sum checks them all.
  EXPECT_EQ(s.property_cache_hits + s.property_cache_misses + s.property_cache_size + s.traversal_cache_hits +
                s.traversal_cache_misses + s.traversal_cache_size + s.query_cache_hits + s.query_cache_misses +
                s.query_cache_size,
            0u);
}

TEST(CacheManagerTest, InvalidateNodeDropsItsPropertyAndTraversalEntriesOnly) {
  CacheManager m = make();
  m.property().put_node_prop(1, 7, PropValue::integer(1));
  m.property().put_node_prop(1, 8, PropValue::integer(2));
  m.property().put_node_prop(2, 7, PropValue::integer(3));
  m.property().put_edge_prop(1, 3, 2, 7, PropValue::integer(4));
  m.traversal().put(1, CacheDirection::Outgoing, 3, {2});
  // Node 1 appears here only in the cached neighbour list. The entry is filed under node 2, so
  // invalidating node 1 leaves it in place.
  m.traversal().put(2, CacheDirection::Incoming, std::nullopt, {1});
  m.key().put("k", 1);
  m.invalidate_node(1);
  EXPECT_EQ(m.property().node_entries(), 1u);  // node 2's entry stays
  EXPECT_EQ(m.property().edge_entries(), 1u);  // edge entries of the node's edges stay
  EXPECT_EQ(m.traversal().size(), 1u);
  EXPECT_EQ(m.key().size(), 1u);
  // Node 1 must leave the index together with its last entry; a leftover empty slot would make
  // this 2.
  EXPECT_EQ(m.property().indexed_nodes(), 1u);
  // Unknown ids do nothing.
  m.invalidate_node(999);
  m.invalidate_edge(9, 9, 9);
  m.invalidate_key("");
  EXPECT_EQ(m.stats().property_cache_size, 2u);
}

TEST(CacheManagerTest, InvalidateEdgeDropsItsPropertiesAndItsEndsTraversalsForThatTypeAndAny) {
  CacheManager m = make();
  m.property().put_edge_prop(1, 3, 2, 7, PropValue::integer(4));
  m.property().put_edge_prop(1, 3, 2, 8, PropValue::integer(5));
  m.property().put_edge_prop(1, 4, 2, 7, PropValue::integer(6));
  auto& t = m.traversal();
  t.put(1, CacheDirection::Outgoing, 3, {2});
  t.put(1, CacheDirection::Outgoing, std::nullopt, {2});
  t.put(1, CacheDirection::Outgoing, 4, {2});  // other type: stays
  t.put(1, CacheDirection::Incoming, 3, {});   // other direction: stays
  t.put(2, CacheDirection::Incoming, 3, {1});
  t.put(2, CacheDirection::Incoming, std::nullopt, {1});
  t.put(2, CacheDirection::Outgoing, 3, {});  // other direction: stays
  // Of the seven traversal entries, four go: node 1's outgoing and node 2's incoming, each for
  // type 3 and for any type. An any-type list could include this edge, so it cannot be kept
  // either.
  m.invalidate_edge(1, 3, 2);
  EXPECT_EQ(m.property().edge_entries(), 1u);
  EXPECT_EQ(t.size(), 3u);
  EXPECT_NE(t.get(1, CacheDirection::Outgoing, 4), nullptr);
  // A cached empty neighbour list is still a hit and returns a non-null pointer, unlike an entry
  // that is absent.
  EXPECT_NE(t.get(1, CacheDirection::Incoming, 3), nullptr);
  EXPECT_NE(t.get(2, CacheDirection::Outgoing, 3), nullptr);
  EXPECT_EQ(t.get(2, CacheDirection::Incoming, std::nullopt), nullptr);
}

TEST(CacheManagerTest, EvictionKeepsIndexesInStep) {
  // With every limit at 1, each second put below evicts the first entry, which must also be
  // removed from the per-node index.
  CacheManager m = make(CacheConfig::with_limits(1, 1, 1, 1, std::nullopt));
  m.property().put_node_prop(1, 7, PropValue::integer(1));
  m.property().put_node_prop(2, 7, PropValue::integer(2));  // evicts node 1's entry
  EXPECT_EQ(m.property().indexed_nodes(), 1u);
  m.traversal().put(1, CacheDirection::Outgoing, 1, {});
  m.traversal().put(2, CacheDirection::Outgoing, 1, {});
  EXPECT_EQ(m.traversal().indexed_nodes(), 1u);
  m.invalidate_node(2);
  EXPECT_EQ(m.stats().property_cache_size, 0u);
  EXPECT_EQ(m.stats().traversal_cache_size, 0u);
}

TEST(CacheManagerTest, ClearsAndResetKeepLimitsAndTheirScope) {
  CacheManager m = make();
  // Leaves one entry in each cache and records a hit for property, traversal and query, plus one
  // property miss from the lookup of node 9.
  auto fill = [&] {
    m.property().put_node_prop(1, 1, PropValue::null());
    m.traversal().put(1, CacheDirection::Outgoing, 1, {});
    m.query().put("q", nullptr);
    m.key().put("k", 1);
    m.property().get_node_prop(1, 1);
    m.property().get_node_prop(9, 9);
    m.traversal().get(1, CacheDirection::Outgoing, 1);
    m.query().get("q");
  };
  fill();
  m.clear_property();
  EXPECT_EQ(m.stats().property_cache_size, 0u);
  EXPECT_EQ(m.stats().traversal_cache_size, 1u);
  EXPECT_EQ(m.stats().query_cache_size, 1u);
  // Clearing everything also empties the key cache, whose size is read separately, and sets the
  // query hit count back to zero while the limits stay.
  m.clear_all();
  CacheStatsRecord s = m.stats();
  EXPECT_EQ(s.property_cache_size + s.traversal_cache_size + s.query_cache_size + m.key().size(), 0u);
  EXPECT_EQ(s.query_cache_hits, 0u);
  EXPECT_EQ(s.property_cache_max_size, 20000u);
  fill();
  m.reset_stats();
  s = m.stats();
  EXPECT_EQ(s.property_cache_hits + s.property_cache_misses + s.traversal_cache_hits + s.query_cache_hits, 0u);
  EXPECT_EQ(s.property_cache_size, 1u);  // entries kept
  m.invalidate_key("k");
  EXPECT_EQ(m.key().size(), 0u);
}

// Disabling affects the manager's own invalidate and clear calls. Puts made directly on the
// property and key caches still store their entries.
TEST(CacheManagerTest, DisabledManagerIgnoresInvalidationsAndClears) {
  CacheConfig c = CacheConfig::with_limits(5, 5, 5, 5, std::nullopt);
  c.enabled = false;
  CacheManager m = make(c);
  m.property().put_node_prop(1, 1, PropValue::null());
  m.key().put("k", 1);
  m.invalidate_node(1);
  m.invalidate_key("k");
  m.clear_all();
  EXPECT_EQ(m.stats().property_cache_size, 1u);
  EXPECT_EQ(m.key().size(), 1u);
}

TEST(QueryCacheTest, TtlExpiresEntries) {
  // With a lifetime of zero an entry has already expired by the time it is read, and that read
  // counts as a miss. Without a lifetime, entries do not expire by age.
  QueryCache q(10, std::chrono::nanoseconds(0));
  q.put("a", std::make_shared<int>(1));
  EXPECT_EQ(q.get("a"), nullptr);
  EXPECT_EQ(q.misses, 1u);
  QueryCache forever(10, std::nullopt);
  forever.put("a", std::make_shared<int>(1));
  EXPECT_NE(forever.get("a"), nullptr);
}

}  // namespace
}  // namespace tovik
