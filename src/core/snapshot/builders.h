// The in-memory building blocks of a snapshot: the graph records the writer takes, the string and
// vector tables, value records, both CSR directions and the key index. Pure transformations
// without I/O; they work in PhysIds (a node's dense position, NodeId order) throughout.
#pragma once

#include <cstdint>
#include <deque>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/types.h"

namespace tovik {

// One node of the graph to write.
struct SnapshotBuildNode {
  std::vector<LabelId> labels;  // any order, repeats allowed
  std::optional<std::string> key;
  PropMap props;
  NodeId id = 0;
};

// One edge of the graph to write; src and dst name input nodes.
struct SnapshotBuildEdge {
  PropMap props;
  NodeId src = 0;
  NodeId dst = 0;
  ETypeId etype = 0;
};

// Gives every distinct string of a snapshot a dense 32-bit id in order of first insertion; "" is 0.
class StringTable {
 public:
  StringTable();
  StringTable(const StringTable&) = delete;
  StringTable& operator=(const StringTable&) = delete;

  uint32_t intern(std::string_view s);
  // The id of `s`, or 0 (which reads back as "") when it was never interned. Never adds.
  uint32_t get(std::string_view s) const;
  // Number of strings, "" included. May exceed 2^32 only in a build the writer then refuses.
  uint64_t size() const { return strings_.size(); }
  const std::string& at(uint32_t id) const { return strings_[id]; }

 private:
  std::deque<std::string> strings_;  // a deque never moves its elements, so views into them stay valid
  std::unordered_map<std::string_view, uint32_t> index_;
};

// Accumulates vector property values: vector k is data[offsets[k] .. offsets[k + 1]].
struct VectorTable {
  std::vector<uint64_t> offsets{0};
  std::vector<uint8_t> data;  // f32 little-endian
  bool has_vectors() const { return offsets.size() >= 2; }
};

struct ValueRecord {
  uint8_t tag = 0;
  uint64_t payload = 0;
};

// The tag and payload of one value record. A vector is appended to `vectors` (its payload is its
// index there); a string is looked up, never added, so every string value is interned beforehand.
ValueRecord encode_value_record(const PropValue& value, const StringTable& strings, VectorTable& vectors);

// One direction of the adjacency: the slots of node p are offsets[p] .. offsets[p + 1].
struct CsrArrays {
  std::vector<uint32_t> offsets;    // num_nodes + 1 entries
  std::vector<uint32_t> targets;    // out: destination PhysId; in: source PhysId
  std::vector<uint32_t> etypes;
  std::vector<uint32_t> out_index;  // in-edges only: the slot of the same edge in the out arrays
};

// An input edge with both endpoints translated to PhysIds.
struct PhysEdge {
  PhysId src = 0;
  PhysId dst = 0;
  ETypeId etype = 0;
};

// Out-edges: each node's slots ordered by (etype, destination), input order kept among equal pairs.
// Every endpoint must be below num_nodes.
CsrArrays build_out_csr(uint32_t num_nodes, std::span<const PhysEdge> edges);
// In-edges mirroring `out`: each node's slots ordered by (etype, source, out slot).
CsrArrays build_in_csr(uint32_t num_nodes, const CsrArrays& out);

struct KeyIndexEntry {
  uint64_t hash = 0;
  NodeId node_id = 0;
  uint32_t string_id = 0;
};

struct KeyIndex {
  std::vector<KeyIndexEntry> entries;  // ordered by (bucket, hash, string id, node id)
  std::vector<uint32_t> buckets;       // bucket_count + 1 prefix offsets into entries
};

// The key index over the nodes in PhysId order; key_string_ids holds each node's key string id.
// A node whose key is absent has no entry; an empty key is a key.
KeyIndex build_key_index(std::span<const SnapshotBuildNode* const> nodes, std::span<const uint32_t> key_string_ids);

}  // namespace tovik
