// The per-query state of the graph walks: dense node numbers, marks and scratch arrays.
//
// A walk numbers every node it meets. An engine read interface that offers node numbers
// (`SlotBackend`) numbers the snapshot's nodes by slot and the nodes created since by id, so a
// neighbour read from a CSR range or from the delta's edge sets needs no hash look-up; ids it does
// not number (ids no node holds, say) get the numbers after its own from a small side table. A
// backend without numbers numbers every node through the side table, so the walks are written
// once for both.
//
// A walk's marks and work lists live in arrays the process keeps from one walk to the next
// (`NodeMarks`, `ScratchVector`): a walk neither allocates them nor clears more of them than it
// wrote, so a walk that touches a handful of nodes costs nothing per graph size, and one that
// covers the graph pays for its arrays once, not per call. The arrays kept are capped (a walk's
// marks at 64 million numbers, a work list at a megabyte): a walk beyond that pays for its own.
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
#include "util/scratch_pool.h"
#include "util/seeded_hash.h"

namespace tovik {

// A read interface that numbers nodes (snapshot slots, then the nodes created since) and hands
// out a node's edge lists entry by entry as fn(edge type, neighbour number or kNoSnapshotSlot,
// neighbour id), in the order of get_out_edges / get_in_edges, looked up first and read after
// (see DeltaSnapshotView::find_edges and read_edges).
template <class R>
concept SlotBackend = TraversalBackend<R> && requires(const R& r, NodeId n, uint32_t s, const NodeEdges& e) {
  { r.slot_count() } -> std::convertible_to<uint32_t>;
  { r.number_of(n) } -> std::same_as<uint32_t>;
  { r.node_of_slot(s) } -> std::convertible_to<NodeId>;
  { r.lists_mirrored() } -> std::same_as<bool>;
  r.prefetch_lookup(s, true);
  { r.find_edges(s, n, true, true) } -> std::same_as<NodeEdges>;
  r.read_edges(e, [](ETypeId, uint32_t, NodeId) {}, true);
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
      if (const uint32_t s = r_.number_of(id); s != kNoSnapshotSlot) return s;
    }
    return side(id);
  }

  NodeId id(uint32_t ix) const {
    if constexpr (SlotBackend<R>) {
      if (ix < slots_) return r_.node_of_slot(ix);
    }
    return side_ids_[ix - slots_];
  }

  // One node's list in one direction, looked up and ready to read.
  struct Lookup {
    uint32_t ix = 0;
    bool outgoing = true;
    NodeEdges edges;  // a numbering backend's look-up
  };

  // Looks node `ix`'s out-edge (outgoing) or in-edge list up for read(); with a numbering backend
  // this starts loading the memory the read will touch (the edge types' only `with_types`, as
  // read() will be told).
  Lookup look_up(uint32_t ix, bool outgoing, bool with_types = true) const {
    Lookup l{ix, outgoing, {}};
    if constexpr (SlotBackend<R>) {
      l.edges = ix < slots_ ? r_.find_edges(ix, NodeId{0}, outgoing, with_types)
                            : r_.find_edges(kNoSnapshotSlot, side_ids_[ix - slots_], outgoing, with_types);
    }
    return l;
  }

  // Starts loading what look_up(ix, outgoing) reads first.
  void prefetch(uint32_t ix, bool outgoing) const {
    if constexpr (SlotBackend<R>) {
      if (ix < slots_) r_.prefetch_lookup(ix, outgoing);
    }
  }

  // fn(edge type, neighbour number) for each entry of the list looked up, in the engine's order.
  // Without `with_types` the types may all read as 0, which spares a snapshot's edge-type array
  // for walks that neither filter nor report types.
  template <class Fn>
  void read(const Lookup& l, Fn&& fn, bool with_types = true) {
    if constexpr (SlotBackend<R>) {
      // The callbacks of a list's entries are inlined into its loop: one per edge, they are most of
      // a walk's instructions.
      auto each = [&](ETypeId t, uint32_t s, NodeId n) __attribute__((always_inline)) {
        fn(t, s != kNoSnapshotSlot ? s : side(n));
      };
      r_.read_edges(l.edges, each, with_types);
    } else {
      const NodeId id = side_ids_[l.ix];
      auto each = [&](const auto& list) {
        for (const auto& [t, other] : list) fn(static_cast<ETypeId>(t), side(static_cast<NodeId>(other)));
      };
      if (l.outgoing) {
        each(r_.get_out_edges(id));
      } else {
        each(r_.get_in_edges(id));
      }
    }
  }

  template <class Fn>
  void for_each_edge(uint32_t ix, bool outgoing, Fn&& fn, bool with_types = true) {
    read(look_up(ix, outgoing, with_types), fn, with_types);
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

// Reads the lists of a sequence of nodes (a work queue, a frontier) in turn, each looked up a few
// places before it is read, and the first memory of that look-up requested a few places before
// that (NodeIndex::look_up, prefetch): so the cache misses of the next nodes' lists overlap the
// work on this one's. The sequence may grow while it is read, never change behind the reader.
template <class Nodes>
class ListReader {
 public:
  // `dirs`: read the out-edge list (dirs[0]), then the in-edge list (dirs[1]).
  ListReader(Nodes& nodes, const bool dirs[2]) : nodes_(nodes), dirs_{dirs[0], dirs[1]} {}

  // fn(edge type, neighbour number, outgoing) for each entry of order[at]'s lists. Positions are
  // read in order, one after another; a reader that stops early wastes a few look-ups.
  template <class Fn>
  void read(const std::vector<uint32_t>& order, size_t at, Fn&& fn, bool with_types) {
    if (looked_ < at) looked_ = at;
    for (; looked_ < order.size() && looked_ < at + kAhead; ++looked_) {
      for (int i = 0; i < 2; ++i) {
        if (dirs_[i]) ring_[looked_ % kAhead][i] = nodes_.look_up(order[looked_], i == 0, with_types);
      }
    }
    for (int i = 0; i < 2; ++i) {
      if (dirs_[i] && at + kFar < order.size()) nodes_.prefetch(order[at + kFar], i == 0);
    }
    for (int i = 0; i < 2; ++i) {
      if (!dirs_[i]) continue;
      const bool outgoing = i == 0;
      auto each = [&](ETypeId t, uint32_t v) __attribute__((always_inline)) { fn(t, v, outgoing); };
      nodes_.read(ring_[at % kAhead][i], each, with_types);
    }
  }

 private:
  static constexpr size_t kAhead = 6;
  static constexpr size_t kFar = 12;
  Nodes& nodes_;
  bool dirs_[2];
  size_t looked_ = 0;  // positions below this one have been looked up
  typename Nodes::Lookup ring_[kAhead][2];
};

// A vector leased from the process's pool (util/scratch_pool.h) for the length of one walk: it
// comes empty, with the capacity earlier walks left it, and goes back cleared; one that grew past
// the pool's cap (a megabyte) is freed rather than kept: a walk that large pays for its own.
template <class T>
class ScratchVector {
 public:
  ScratchVector() noexcept = default;
  ~ScratchVector() { v_->clear(); }
  ScratchVector(const ScratchVector&) = delete;
  ScratchVector& operator=(const ScratchVector&) = delete;

  std::vector<T>& operator*() { return *v_; }
  const std::vector<T>& operator*() const { return *v_; }
  std::vector<T>* operator->() { return &*v_; }
  const std::vector<T>* operator->() const { return &*v_; }

  // Enough for the leases of a few walks at once (a path search holds four).
  using Lease = ScratchLease<std::vector<T>, ScratchVector, 8>;

 private:
  Lease v_;
};

// The bitmap NodeMarks leases: a word per 64 numbers. Outside NodeMarks, so that it is complete
// (default-constructible) where the lease of it is made.
struct NodeMarksBitmap {
  std::vector<uint64_t> words;
  std::vector<uint32_t> written;  // words set since the lease began, unless all_written
  bool all_written = false;

  size_t held_bytes() const noexcept { return scratch_bytes(words, written); }
};

// A set of node numbers for one walk: a bitmap over every number, leased from the process's pool
// and handed back as it was found, all zero. The words a walk sets are listed as they go from
// zero, so the walk clears just those; once it has set a sixteenth of them, zeroing the whole
// bitmap costs less per mark than the list would, and the list stops.
class NodeMarks {
 public:
  // `numbers`: the numbers the walk gives out before its side table's (larger ones grow the map).
  // Numbers are 64 bits wide, so a search may keep two marks a node at 2 * number (+ 1).
  explicit NodeMarks(size_t numbers) : map_(&*lease_) {
    const size_t words = numbers / 64 + 1;
    if (map_->words.size() < words) map_->words.resize(words, 0);
    words_ = map_->words.data();
    size_ = map_->words.size();
  }
  ~NodeMarks() {
    if (!lease_.keeps()) return;  // freed as it goes back, not zeroed
    if (map_->all_written) {
      std::fill(map_->words.begin(), map_->words.end(), 0);
    } else {
      for (uint32_t w : map_->written) map_->words[w] = 0;
    }
    map_->written.clear();
    map_->all_written = false;
  }
  NodeMarks(const NodeMarks&) = delete;
  NodeMarks& operator=(const NodeMarks&) = delete;

  // The bitmap of a walk of up to 64 million numbers (a traversal of as many nodes, a path search
  // of half as many) is kept for the next; a larger one is freed as its walk ends, so each walk of
  // a graph that large makes and zeroes its own (a byte per eight numbers) and the process keeps
  // no more than four bitmaps of 8 MiB between walks.
  static constexpr size_t kKeepBytes = size_t{8} << 20;
  using Lease = ScratchLease<NodeMarksBitmap, NodeMarks, 4, kKeepBytes>;

  // Marks `ix`; false when it was marked already.
  [[gnu::always_inline]] bool insert(size_t ix) {
    const size_t w = ix >> 6;
    if (w >= size_) [[unlikely]] grow(w);
    const uint64_t bit = uint64_t{1} << (ix & 63);
    uint64_t& word = words_[w];
    if (word & bit) return false;
    if (word == 0 && !map_->all_written) written(w);
    word |= bit;
    return true;
  }
  bool contains(size_t ix) const {
    const size_t w = ix >> 6;
    return w < size_ && (words_[w] >> (ix & 63) & 1) != 0;
  }

  // Unmarks `marked`, which must list every number marked since the last clear.
  void clear(std::span<const uint32_t> marked) {
    for (uint32_t ix : marked) words_[ix >> 6] = 0;
  }

 private:
  using Bitmap = NodeMarksBitmap;

  [[gnu::noinline]] void written(size_t w) {
    if (map_->written.size() * 16 >= size_) {
      map_->all_written = true;
      return;
    }
    map_->written.push_back(static_cast<uint32_t>(w));
  }

  // A side-table number beyond the map.
  [[gnu::noinline]] void grow(size_t w) {
    map_->words.resize(std::max(w + 1, map_->words.size() + map_->words.size() / 2), 0);
    words_ = map_->words.data();
    size_ = map_->words.size();
  }

  Lease lease_;
  Bitmap* map_;
  uint64_t* words_ = nullptr;
  size_t size_ = 0;
};

}  // namespace tovik
