// The traversal cache: neighbour lists by (node, direction, edge type), with a per-node index of
// the keys held so an edge change can drop exactly the lists it affects.
//
// Traversal key, 64 bits:
//   bits 11-63  node id (shifted left by 11; its top 11 bits fall away)
//   bits 1-10   edge type shifted left by 1 (OR-ed in without masking), or 0x3FF for "any type"
//   bit 0       direction: 0 outgoing, 1 incoming
// so (n, outgoing, t) is n * 2048 + t * 2 and (n, incoming, any) is n * 2048 + 0x7FE + 1.
#pragma once

#include <cstdint>
#include <list>
#include <optional>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "storage/types.h"

namespace tovik {

enum class CacheDirection : uint8_t { Outgoing = 0, Incoming = 1 };

inline constexpr uint64_t kAnyEdgeTypeBits = 0x3FF;

// The key of a cached list; an absent edge type stands for "any type".
constexpr uint64_t traversal_key(NodeId node, CacheDirection dir, std::optional<ETypeId> etype) {
  const uint64_t type_bits = etype ? static_cast<uint64_t>(*etype) : kAnyEdgeTypeBits;
  return (node << 11) | (type_bits << 1) | static_cast<uint64_t>(dir);
}

class TraversalCache {
 public:
  using List = std::vector<NodeId>;

  TraversalCache(uint64_t max_entries, uint64_t second_limit);

  void put(NodeId node, CacheDirection dir, std::optional<ETypeId> etype, List list);
  // Counts a hit or a miss.
  const List* get(NodeId node, CacheDirection dir, std::optional<ETypeId> etype);

  // Drops every list of `node`.
  void invalidate_node(NodeId node);
  // Drops the node's lists for this direction with this edge type and with any type; lists of
  // other types or of the other direction stay.
  void invalidate_edge(NodeId node, CacheDirection dir, ETypeId etype);
  // Empties the table and the index and zeroes the counters.
  void clear();

  size_t size() const { return map_.size(); }
  uint64_t max_size() const { return max_size_; }
  uint64_t second_limit() const { return second_limit_; }
  size_t indexed_nodes() const { return node_index_.size(); }

  uint64_t hits = 0;
  uint64_t misses = 0;

 private:
  void remove_entry(uint64_t key);

  struct Entry {
    uint64_t key;
    NodeId node;
    List list;
  };
  uint64_t max_size_;
  uint64_t second_limit_;
  std::list<Entry> order_;  // front = most recently used
  std::unordered_map<uint64_t, std::list<Entry>::iterator> map_;
  std::unordered_map<NodeId, std::unordered_set<uint64_t>> node_index_;
};

}  // namespace tovik
