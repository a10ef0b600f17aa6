// Write-set keys: what a transaction wrote, as the conflict test compares it.
//
// A key names one item a write changed: a node (its creation, deletion or labels), an edge, a node
// property or an edge property. Its text form, the one conflict messages show, is the kind and the
// ids in unsigned decimal joined by ":":
//
//   "node:<id>"   "edge:<src>:<etype>:<dst>"   "nodeprop:<id>:<key>"   "edgeprop:<src>:<etype>:<dst>:<key>"
//
// Every write of an MVCC transaction records one, and every commit tests each of its keys against
// the committed-write table and enters it there. Held as text that is a formatted string per write
// (a property key is past the short-string size: an allocation each) hashed again at every step;
// here a key is a fixed-size value hashed from its integers, and the text is made only when a
// conflict is reported.
//
// Keys named by text (TxManager::record_write with a string) that are not in the canonical form
// above (a leading zero, a number past its type, another prefix) are kept as text by the manager:
// the `Text` kind carries the index of the interned text in `node`.
#pragma once

#include <bit>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "storage/types.h"
#include "util/dense_hash_map.h"
#include "util/seeded_hash.h"
#include "util/vector_growth.h"

namespace tovik {

enum class WriteKeyKind : uint8_t { Node = 0, Edge = 1, NodeProp = 2, EdgeProp = 3, Text = 4 };

// Packed into 25 bytes: a write set holds one per write, and an entry of the committed-write table
// is one beside its commit timestamp's 7 bytes, 32 bytes in all (an aligned key would take 32
// bytes alone and 40 with the timestamp). The fields are only ever read and written by value.
struct __attribute__((packed)) WriteKey {
  uint64_t node = 0;  // the node; an edge's source; a Text key's index
  uint64_t dst = 0;   // an edge's destination
  uint32_t etype = 0;
  uint32_t prop = 0;
  WriteKeyKind kind = WriteKeyKind::Node;

  static WriteKey for_node(NodeId id) { return {id, 0, 0, 0, WriteKeyKind::Node}; }
  static WriteKey for_edge(NodeId src, ETypeId etype, NodeId dst) { return {src, dst, etype, 0, WriteKeyKind::Edge}; }
  static WriteKey for_node_prop(NodeId id, PropKeyId key) { return {id, 0, 0, key, WriteKeyKind::NodeProp}; }
  static WriteKey for_edge_prop(NodeId src, ETypeId etype, NodeId dst, PropKeyId key) {
    return {src, dst, etype, key, WriteKeyKind::EdgeProp};
  }

  friend bool operator==(const WriteKey&, const WriteKey&) = default;
};
static_assert(sizeof(WriteKey) == 25);

// A commit timestamp in 7 bytes, the value of a committed-write table entry beside its WriteKey.
// The clock counts commits (those replayed at open, then this process's own), so it stays far
// below 2^56 (a commit a nanosecond would take over two years to get there); reaching it is a
// fault of the program, which stops rather than compare truncated timestamps.
class CommitStamp {
 public:
  CommitStamp(uint64_t ts) {  // NOLINT: stands for the timestamp wherever one is given
    if (ts >> 56 != 0) {
      std::fprintf(stderr, "tovik: internal error: commit timestamp past 2^56\n");
      std::abort();
    }
    // The low seven bytes, least significant first: one copy on a little-endian machine.
    if constexpr (std::endian::native == std::endian::little) {
      std::memcpy(bytes_, &ts, sizeof bytes_);
    } else {
      for (size_t i = 0; i < sizeof bytes_; ++i) bytes_[i] = static_cast<uint8_t>(ts >> (8 * i));
    }
  }
  operator uint64_t() const {  // NOLINT: reads as the timestamp
    uint64_t ts = 0;
    if constexpr (std::endian::native == std::endian::little) {
      std::memcpy(&ts, bytes_, sizeof bytes_);
    } else {
      for (size_t i = 0; i < sizeof bytes_; ++i) ts |= uint64_t{bytes_[i]} << (8 * i);
    }
    return ts;
  }

 private:
  uint8_t bytes_[7];
};
static_assert(sizeof(std::pair<WriteKey, CommitStamp>) == 32);

// A bulk load writes keys of consecutive nodes (each created node's "node:" key, then the same
// property of the next node, ...), and the committed-write table is far larger than the cache. As
// in SeededRunHash, keys that differ only in the low three bits of their node share one seeded
// hash and take eight adjacent slots, so such a run costs a cache line instead of a miss per key.
struct WriteKeyHash {
  size_t operator()(const WriteKey& k) const {
    uint64_t h = mix64((k.node >> 3) ^ hash_seed());
    h = SeededHash::combine(h, k.dst);
    h = SeededHash::combine(h, (uint64_t{k.etype} << 32) | k.prop);
    h = mix64(h ^ static_cast<uint64_t>(k.kind));
    return static_cast<size_t>((h << 3) | (k.node & (SeededRunHash::kRun - 1)));
  }
};

// The text form of a key of any kind but Text (whose text the manager holds).
std::string write_key_text(const WriteKey& key);
// The key whose text form is exactly `text`; nothing for any other text (Text keys are never made
// here).
std::optional<WriteKey> parse_write_key(std::string_view text);

// A transaction's write set, in the order its keys were first recorded (the order a conflict lists
// them in). Recording appends: a hash set would cost every write a random access into a table as
// large as the transaction, where the commit must look each key up in the committed-write table
// anyway and can take a repeated key there. Repeats are dropped when the list reaches twice its
// size after the last such pass (at least kCompactMin), so a transaction that writes one item over
// and over holds a bounded list, and one of distinct keys passes rarely: each pass at least halves
// the passes still to come.
class WriteSet {
 public:
  static constexpr size_t kCompactMin = size_t{1} << 20;

  void insert(const WriteKey& key) {
    keys_.push_back(key);
    if (keys_.size() >= compact_at_) compact();
  }
  // Room for `count` more keys (a growing reservation, as a run of reservations must not copy the
  // list at each).
  void reserve_more(size_t count) { tovik::reserve_more(keys_, count); }
  // Appends `other`'s keys after this set's own.
  void append(WriteSet&& other);
  // Keeps the first of each repeated key, in order.
  void compact();

  // The recorded keys, first-recorded order; a key may appear more than once.
  const std::vector<WriteKey>& recorded() const { return keys_; }
  bool empty() const { return keys_.empty(); }

 private:
  std::vector<WriteKey> keys_;
  size_t compact_at_ = kCompactMin;
};

}  // namespace tovik
