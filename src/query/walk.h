// The per-query state of the graph walks: dense node numbers, marks and the hop-count queue.
//
// A walk numbers every node it meets. An engine read interface that offers snapshot slots
// (`SlotBackend`) numbers the snapshot's nodes by slot, so a neighbour read from a CSR range needs
// no id translation and no hash look-up; nodes the snapshot does not hold (created since, or ids
// no node holds) get the numbers after the slots from a small side table. A backend without slots
// numbers every node through the side table, so the walks are written once for both.
//
// Marks start as a small hash set and become a bitmap over all numbers once a walk has marked a
// 64th of the snapshot, so a walk that touches a handful of nodes costs nothing per graph size,
// and one that covers the graph pays for the bitmap once, not per level.
#pragma once

#include <algorithm>
#include <concepts>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "engine/common/read.h"
#include "query/neighbors.h"
#include "storage/types.h"
#include "util/dense_hash_map.h"
#include "util/seeded_hash.h"

namespace tovik {

// A read interface that numbers its snapshot's nodes (slots) and hands out a node's edge lists
// entry by entry as fn(edge type, neighbour slot or kNoSnapshotSlot, neighbour id), in the order of
// get_out_edges / get_in_edges (see DeltaSnapshotView::walk_edges).
template <class R>
concept SlotBackend = TraversalBackend<R> && requires(const R& r, NodeId n, uint32_t s) {
  { r.slot_count() } -> std::convertible_to<uint32_t>;
  { r.slot_of(n) } -> std::same_as<std::optional<uint32_t>>;
  { r.node_of_slot(s) } -> std::convertible_to<NodeId>;
  r.for_each_out_edge(s, n, [](ETypeId, uint32_t, NodeId) {}, true);
  r.for_each_in_edge(s, n, [](ETypeId, uint32_t, NodeId) {}, true);
};

// Dense numbers for the nodes of one walk: slots first, then the side table's nodes in the order
// met. At most 2^32 - 1 numbers: a walk cannot hold more nodes in memory anyway.
template <TraversalBackend R>
class NodeIndex {
 public:
  explicit NodeIndex(const R& r) : r_(r) {
    if constexpr (SlotBackend<R>) slots_ = r.slot_count();
  }

  uint32_t slots() const { return slots_; }
  uint32_t size() const { return slots_ + static_cast<uint32_t>(side_ids_.size()); }

  uint32_t of(NodeId id) {
    if constexpr (SlotBackend<R>) {
      if (const std::optional<uint32_t> s = r_.slot_of(id)) return *s;
    }
    return side(id);
  }

  NodeId id(uint32_t ix) const {
    if constexpr (SlotBackend<R>) {
      if (ix < slots_) return r_.node_of_slot(ix);
    }
    return side_ids_[ix - slots_];
  }

  // fn(edge type, neighbour number) for each entry of node `ix`'s out-edge (outgoing) or in-edge
  // list, in the engine's order. Without `with_types` the types may all read as 0, which spares
  // a snapshot's edge-type array for walks that neither filter nor report types.
  template <class Fn>
  void for_each_edge(uint32_t ix, bool outgoing, Fn&& fn, bool with_types = true) {
    if constexpr (SlotBackend<R>) {
      const uint32_t slot = ix < slots_ ? ix : kNoSnapshotSlot;
      const NodeId id = ix < slots_ ? NodeId{0} : side_ids_[ix - slots_];
      auto each = [&](ETypeId t, uint32_t s, NodeId n) { fn(t, s != kNoSnapshotSlot ? s : side(n)); };
      if (outgoing) {
        r_.for_each_out_edge(slot, id, each, with_types);
      } else {
        r_.for_each_in_edge(slot, id, each, with_types);
      }
    } else {
      const NodeId id = side_ids_[ix];
      auto each = [&](const auto& list) {
        for (const auto& [t, other] : list) fn(static_cast<ETypeId>(t), side(static_cast<NodeId>(other)));
      };
      if (outgoing) {
        each(r_.get_out_edges(id));
      } else {
        each(r_.get_in_edges(id));
      }
    }
  }

 private:
  uint32_t side(NodeId id) {
    auto [it, fresh] = side_.try_emplace(id, size());
    if (fresh) side_ids_.push_back(id);
    return it->second;
  }

  const R& r_;
  uint32_t slots_ = 0;
  DenseHashMap<NodeId, uint32_t, SeededHash> side_;
  std::vector<NodeId> side_ids_;
};

// A set of node numbers: an open-addressing table while small, a bitmap once large.
class NodeMarks {
 public:
  // `slots`: the walk's slot count, which sizes the bitmap and decides when to switch to it.
  explicit NodeMarks(uint32_t slots)
      : slots_(slots), dense_at_(std::max<uint32_t>(kMinDenseAt, slots / 64)), table_(kInitialTable, 0) {}

  // Marks `ix`; false when it was marked already.
  bool insert(uint32_t ix) {
    const size_t w = ix >> 6;
    if (w < bits_.size()) {
      const uint64_t bit = uint64_t{1} << (ix & 63);
      if (bits_[w] & bit) return false;
      bits_[w] |= bit;
      return true;
    }
    return insert_slow(ix);
  }

  // Unmarks everything; `marked` lists every marked number (a bitmap clears just those words).
  void clear(std::span<const uint32_t> marked) {
    if (!bits_.empty()) {
      for (uint32_t ix : marked) bits_[ix >> 6] = 0;
    } else {
      std::fill(table_.begin(), table_.end(), 0);
      count_ = 0;
    }
  }

 private:
  static constexpr uint32_t kMinDenseAt = 1024;
  static constexpr size_t kInitialTable = 64;

  static size_t probe_start(uint32_t ix, size_t mask) { return SeededHash{}(uint64_t{ix}) & mask; }

  // A number beyond the bitmap (a side-table node met after it was made), or the table's turn.
  bool insert_slow(uint32_t ix) {
    if (!bits_.empty()) {
      bits_.resize((ix >> 6) + 1, 0);
      return insert(ix);
    }
    const size_t mask = table_.size() - 1;
    for (size_t i = probe_start(ix, mask);; i = (i + 1) & mask) {
      if (table_[i] == ix + 1) return false;
      if (table_[i] == 0) {
        table_[i] = ix + 1;
        if (++count_ >= dense_at_) {
          to_bitmap();
        } else if (count_ * 2 > table_.size()) {
          grow();
        }
        return true;
      }
    }
  }

  void grow() {
    std::vector<uint32_t> old(table_.size() * 2, 0);
    old.swap(table_);
    const size_t mask = table_.size() - 1;
    for (uint32_t v : old) {
      if (v == 0) continue;
      size_t i = probe_start(v - 1, mask);
      while (table_[i] != 0) i = (i + 1) & mask;
      table_[i] = v;
    }
  }

  void to_bitmap() {
    uint32_t top = slots_;
    for (uint32_t v : table_) top = std::max(top, v);
    bits_.assign(size_t{top} / 64 + 1, 0);
    for (uint32_t v : table_) {
      if (v != 0) bits_[(v - 1) >> 6] |= uint64_t{1} << ((v - 1) & 63);
    }
    std::vector<uint32_t>().swap(table_);
  }

  uint32_t slots_;
  uint32_t dense_at_;
  uint32_t count_ = 0;
  std::vector<uint32_t> table_;  // number + 1; 0 is empty
  std::vector<uint64_t> bits_;   // the bitmap once in use
};

}  // namespace tovik
