// Version chains of a multi-file database opened with MVCC: for every node, edge, node property
// and edge property that committed transactions changed, its committed versions, newest first,
// each stamped with the writing transaction and its commit timestamp. Memory only.
//
// Visibility, the one rule every reader uses: walking a chain from its head, the first version
// whose txid is 0 (a base version, visible to all) or whose commit timestamp is non-zero and below
// the read timestamp is the visible one; none qualifying means nothing is visible.
//
// Chains are keyed by the whole ids (node; source, edge type, destination; plus the property key),
// so two items never share a chain whatever their ids.
//
// Not thread-safe: the owner (MvccState) guards the store with one mutex.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <unordered_map>
#include <vector>

#include "engine/common/delta.h"
#include "storage/types.h"
#include "util/seeded_hash.h"

namespace tovik {

inline constexpr uint32_t kNoSlot = 0xFFFFFFFF;

// Identifies one property chain: (node, 0, key) for node properties, (src, dst, etype << 32 | key)
// for edge properties.
struct ChainKey {
  uint64_t a = 0, b = 0, c = 0;
  friend bool operator==(const ChainKey&, const ChainKey&) = default;
};
struct ChainKeyHash {
  size_t operator()(const ChainKey& k) const {
    return static_cast<size_t>(SeededHash::combine(SeededHash::combine(SeededHash::combine(hash_seed(), k.a), k.b), k.c));
  }
};
inline ChainKey node_prop_chain_key(NodeId node, PropKeyId key) { return ChainKey{node, 0, key}; }
inline ChainKey edge_prop_chain_key(NodeId src, ETypeId etype, NodeId dst, PropKeyId key) {
  return ChainKey{src, dst, (static_cast<uint64_t>(etype) << 32) | key};
}

struct NodeVersion {
  // Unlinks the older versions one by one: a long chain must not recurse through the stack.
  ~NodeVersion() {
    auto p = std::move(prev);
    while (p) p = std::move(p->prev);
  }
  NodeId node = 0;
  NodeDelta data;  // empty for a deletion
  uint64_t txid = 0;
  uint64_t commit_ts = 0;
  std::unique_ptr<NodeVersion> prev;
  bool deleted = false;
};

struct EdgeVersion {
  // Unlinks the older versions one by one: a long chain must not recurse through the stack.
  ~EdgeVersion() {
    auto p = std::move(prev);
    while (p) p = std::move(p->prev);
  }
  uint64_t txid = 0;
  uint64_t commit_ts = 0;
  std::unique_ptr<EdgeVersion> prev;
  NodeId src = 0;
  NodeId dst = 0;
  ETypeId etype = 0;
  bool added = false;
  bool deleted = false;  // always false: `added` carries deletion
};

// A copied property chain, newest first.
struct PropVersion {
  // Unlinks the older versions one by one: a long chain must not recurse through the stack.
  ~PropVersion() {
    auto p = std::move(prev);
    while (p) p = std::move(p->prev);
  }
  std::optional<PropValue> value;  // absent: the property deleted
  uint64_t txid = 0;
  uint64_t commit_ts = 0;
  std::unique_ptr<PropVersion> prev;
  bool deleted = false;
};

// The visible version of a chain at `read_ts` (see the rule above), or null.
template <class V>
const V* visible_version(const V* head, uint64_t read_ts) {
  for (const V* v = head; v; v = v->prev.get()) {
    if (v->txid == 0 || (v->commit_ts != 0 && v->commit_ts < read_ts)) return v;
  }
  return nullptr;
}

// The slot arena of one property kind: parallel per-slot lists, chains linked by slot numbers, so
// a version costs no allocation of its own and freed slots are reused (last freed first).
class VersionChain {
 public:
  struct SlotView {
    const std::optional<PropValue>* value;
    uint64_t txid;
    uint64_t commit_ts;
    uint32_t next;
    bool deleted;
  };

  // Leaves the chains as they were when memory runs out.
  void append(const ChainKey& key, std::optional<PropValue> value, uint64_t txid, uint64_t commit_ts);
  // Takes the chain's newest versions back while they are `txid`'s (not 0: base versions stay,
  // they hold committed values); a chain left empty goes. Allocates nothing it needs.
  void pop(const ChainKey& key, uint64_t txid);
  std::optional<SlotView> get(uint32_t slot) const;
  // The whole chain from `view`, newest first, values copied. Iterative, so any length is fine.
  std::unique_ptr<PropVersion> copy_from(const SlotView& view) const;
  std::optional<uint32_t> head(const ChainKey& key) const;
  bool has_chain(const ChainKey& key) const { return heads_.count(key) != 0; }
  // Drops a whole chain, freeing its slots; later reads of the item fall back to delta and snapshot.
  // Allocates nothing once room_to_free_every_slot made room and no version was appended since.
  void remove_chain(const ChainKey& key);
  // remove_chain for every chain whose key `gone` holds for; allocates no more than it does.
  template <class Gone>
  void remove_chains_if(Gone&& gone) {
    room_to_free_every_slot();
    for (auto it = heads_.begin(); it != heads_.end();) {
      if (!gone(it->first)) {
        ++it;
        continue;
      }
      free_chain_from(it->second);
      it = heads_.erase(it);
    }
  }
  // Makes the free list's room for every slot (may throw): a pass that frees slots then never
  // allocates, so memory running out cannot stop it half way with a slot both listed as free and
  // still linked in its chain.
  void room_to_free_every_slot();

  // Horizon pass: every chain keeps its versions at or above `horizon` plus the newest one below
  // it; a chain whose head is below the horizon goes whole. Returns the slots freed.
  uint64_t prune_before(uint64_t horizon);
  // Depth pass: a chain longer than `depth` is cut after the last of its first `depth` versions
  // that is at or above `threshold`. Returns the chains cut. Depth 0 cuts nothing.
  uint64_t truncate_to_depth(uint64_t depth, uint64_t threshold);

  size_t chain_count() const { return heads_.size(); }
  size_t slot_count() const { return txids_.size(); }
  const std::vector<uint32_t>& free_slots() const { return free_slots_; }

 private:
  // Lists the slots of the chain whose head is `head` as free (room made before).
  void free_chain_from(uint32_t head);

  std::vector<std::optional<PropValue>> values_;
  std::vector<uint64_t> txids_;
  std::vector<uint64_t> commit_ts_;
  std::vector<uint32_t> next_;
  std::vector<uint8_t> deleted_;
  std::vector<uint32_t> free_slots_;
  std::unordered_map<ChainKey, uint32_t, ChainKeyHash> heads_;
};

class VersionStore {
 public:
  void append_node_version(NodeId node, NodeDelta data, uint64_t txid, uint64_t commit_ts);
  void append_node_deletion(NodeId node, uint64_t txid, uint64_t commit_ts);
  void append_edge_version(NodeId src, ETypeId etype, NodeId dst, bool added, uint64_t txid, uint64_t commit_ts);
  void append_node_prop(NodeId node, PropKeyId key, std::optional<PropValue> value, uint64_t txid, uint64_t commit_ts);
  void append_edge_prop(NodeId src, ETypeId etype, NodeId dst, PropKeyId key, std::optional<PropValue> value,
                        uint64_t txid, uint64_t commit_ts);
  // Each append leaves the store as it was when memory runs out. A commit that appended versions
  // and then does not go ahead takes them back with these: an item's newest versions go while
  // they are `txid`'s, and a chain left empty goes with them. They allocate nothing they need.
  void pop_node_versions(NodeId node, uint64_t txid);
  void pop_edge_versions(NodeId src, ETypeId etype, NodeId dst, uint64_t txid);
  void pop_node_prop_versions(NodeId node, PropKeyId key, uint64_t txid);
  void pop_edge_prop_versions(NodeId src, ETypeId etype, NodeId dst, PropKeyId key, uint64_t txid);

  std::unique_ptr<PropVersion> read_node_prop(NodeId node, PropKeyId key) const;
  std::unique_ptr<PropVersion> read_edge_prop(NodeId src, ETypeId etype, NodeId dst, PropKeyId key) const;

  const NodeVersion* node_chain(NodeId node) const;
  const EdgeVersion* edge_chain(NodeId src, ETypeId etype, NodeId dst) const;
  bool has_node_prop_chain(NodeId node, PropKeyId key) const {
    return node_prop_versions_.has_chain(node_prop_chain_key(node, key));
  }
  void remove_node_prop_chain(NodeId node, PropKeyId key) {
    node_prop_versions_.remove_chain(node_prop_chain_key(node, key));
  }
  bool has_edge_prop_chain(NodeId src, ETypeId etype, NodeId dst, PropKeyId key) const {
    return edge_prop_versions_.has_chain(edge_prop_chain_key(src, etype, dst, key));
  }
  void remove_edge_prop_chain(NodeId src, ETypeId etype, NodeId dst, PropKeyId key) {
    edge_prop_versions_.remove_chain(edge_prop_chain_key(src, etype, dst, key));
  }
  // The room forget_unheld and remove_*_prop_chain free slots into (may throw).
  void make_room_to_forget() {
    node_prop_versions_.room_to_free_every_slot();
    edge_prop_versions_.room_to_free_every_slot();
  }
  // Drops the chains of every node `holds_node` denies and every edge `holds_edge` denies, with
  // their properties' chains. After an optimise these are what its snapshot left out (an edge
  // with an end that is no node, a property recorded on a triple that is not an edge or on an id
  // that is no node): their chains describe nothing the database holds any more, and would answer
  // for the item again should it come back (the edge added anew).
  // Allocates nothing once make_room_to_forget made room and no version was appended since: an
  // optimise drops them after its manifest names the new files, where nothing may fail.
  template <class HoldsNode, class HoldsEdge>
  void forget_unheld(HoldsNode&& holds_node, HoldsEdge&& holds_edge) {
    std::erase_if(node_versions_, [&](const auto& kv) { return !holds_node(kv.first); });
    std::erase_if(edge_versions_, [&](const auto& kv) { return !holds_edge(kv.first); });
    node_prop_versions_.remove_chains_if([&](const ChainKey& k) { return !holds_node(NodeId{k.a}); });
    edge_prop_versions_.remove_chains_if([&](const ChainKey& k) {
      return !holds_edge(EdgeTriple{k.a, static_cast<ETypeId>(k.c >> 32), k.b});
    });
  }

  VersionChain& node_prop_versions() { return node_prop_versions_; }
  VersionChain& edge_prop_versions() { return edge_prop_versions_; }
  std::unordered_map<NodeId, std::unique_ptr<NodeVersion>, SeededHash>& node_versions() { return node_versions_; }
  std::unordered_map<EdgeTriple, std::unique_ptr<EdgeVersion>, EdgeTripleHash>& edge_versions() { return edge_versions_; }

 private:
  VersionChain node_prop_versions_;
  VersionChain edge_prop_versions_;
  std::unordered_map<NodeId, std::unique_ptr<NodeVersion>, SeededHash> node_versions_;
  std::unordered_map<EdgeTriple, std::unique_ptr<EdgeVersion>, EdgeTripleHash> edge_versions_;
};

}  // namespace tovik
