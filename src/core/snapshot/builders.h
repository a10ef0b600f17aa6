// The in-memory building blocks of a snapshot: the graph records the writer takes, the string and
// vector tables, value records, both CSR directions and the key index. Pure transformations
// without I/O; they work in PhysIds (a node's dense position, NodeId order) throughout.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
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
// The strings are kept back to back in id order, which is exactly the string table's bytes
// section, and each one's XXH64 (seed 0) is kept, which is exactly the key index's hash of a key.
class StringTable {
 public:
  StringTable();
  StringTable(const StringTable&) = delete;
  StringTable& operator=(const StringTable&) = delete;

  uint32_t intern(std::string_view s);
  // The same, with `hash` = xxh64(s) already known (see prefetch).
  uint32_t intern(std::string_view s, uint64_t hash);
  // A hint that a string of this hash is interned or looked up soon: its first slot is loaded
  // ahead. Changes nothing.
  void prefetch(uint64_t hash) const { __builtin_prefetch(slots_.data() + (hash & mask_)); }
  // A second id for the empty text, made on first use and the same afterwards. A name section
  // entry of 0 means "no name", so a dictionary name that is the empty string needs an id of its
  // own to survive; get("") and intern("") keep answering 0. Readers read it as any string.
  uint32_t empty_name_id();
  // The id of `s`, or 0 (which reads back as "") when it was never interned. Never adds.
  uint32_t get(std::string_view s) const;
  // Number of strings, "" included. May exceed 2^32 only in a build the writer then refuses.
  uint64_t size() const { return hashes_.size(); }
  std::string_view at(uint32_t id) const {
    return std::string_view(reinterpret_cast<const char*>(bytes_.data()) + starts_[id], starts_[id + 1] - starts_[id]);
  }
  uint64_t hash_of(uint32_t id) const { return hashes_[id]; }
  // Every string's bytes, concatenated in id order.
  const std::vector<uint8_t>& bytes() const { return bytes_; }
  // Where each string starts in bytes(), then the total: size() + 1 entries.
  const std::vector<uint64_t>& starts() const { return starts_; }
  // Room for `strings` strings without growing the index.
  void reserve(uint64_t strings);

 private:
  // Open addressing, linear probing. A slot holds the id + 1 in its low half (0: empty) and the
  // top 32 bits of the string's hash in its high half, so probes rarely touch the strings.
  static uint64_t slot_of(uint64_t hash, uint32_t id) { return (hash & 0xFFFFFFFF00000000ull) | (uint64_t{id} + 1); }
  // The slot holding `s`, or the empty slot where it would go.
  size_t find_slot(std::string_view s, uint64_t hash) const;
  void grow(size_t capacity);

  std::vector<uint8_t> bytes_;
  std::vector<uint64_t> starts_{0, 0};  // "" is id 0
  std::vector<uint64_t> hashes_;
  std::vector<uint64_t> slots_;
  size_t mask_ = 0;
  uint32_t empty_name_id_ = 0;  // 0: not made; never entered in the index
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

// How a builder shares its work with the process's worker pool. Its input is cut into at most
// `max_tasks` ranges of at least `min_items` items, one task each; an input too small for two such
// ranges is built on the calling thread, where waking the workers would cost more than it saves.
// The result is the same for every cut: each task writes only its own part of the output, and
// every order the output depends on is the input's. Tests cut small graphs finely this way.
struct BuildSplit {
  size_t min_items = 0;  // 0: the process's grain (parallel_grain().items), as the writer's passes
  size_t max_tasks = 0;  // 0: four per thread of the pool, or one inside a task of the pool

  // The number of ranges for `items` items: at least one.
  size_t tasks_for(size_t items) const;
  // Runs fn(t) for t in [0, tasks): on the pool when there are several, else on this thread
  // without ever starting the pool (a small fold, in a forked child say, starts no threads).
  static void run(size_t tasks, const std::function<void(size_t)>& fn);
};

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

// Input edges as three columns of equal length, edge i being (src[i], dst[i], etype[i]).
struct PhysEdgeColumns {
  std::vector<uint32_t> src;
  std::vector<uint32_t> dst;
  std::vector<uint32_t> etype;
};

// Out-edges: each node's slots ordered by (etype, destination), input order kept among equal pairs.
// Every endpoint must be below num_nodes. With `slot_inputs`, it receives the position in `edges`
// of the edge each slot holds.
CsrArrays build_out_csr(uint32_t num_nodes, std::span<const PhysEdge> edges,
                        std::vector<uint32_t>* slot_inputs = nullptr);
// The same from columns it may take over: edges that come source by source (the order a fold
// collects them in) keep their destination and type columns as the out arrays, without a copy.
CsrArrays build_out_csr_columns(uint32_t num_nodes, PhysEdgeColumns edges, std::vector<uint32_t>* slot_inputs = nullptr,
                                const BuildSplit& split = {});
// In-edges mirroring `out`: each node's slots ordered by (etype, source, out slot).
CsrArrays build_in_csr(uint32_t num_nodes, const CsrArrays& out, const BuildSplit& split = {});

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
// The same from entries already made (in any order): orders them and fills the buckets.
KeyIndex build_key_index(std::vector<KeyIndexEntry> entries, const BuildSplit& split = {});

}  // namespace tovik
