// The in-memory building blocks of a snapshot: the graph records the writer takes, the string and
// vector tables, value records, both CSR directions and the key index. Pure transformations
// without I/O; they work in PhysIds (a node's dense position, NodeId order) throughout.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <new>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "storage/types.h"
#include "util/binary.h"

namespace tovik {

// The allocator of an array that is sized first and written whole right after: an element made
// without a value is left as the allocation gave it (a record of plain numbers, which the
// allocation itself brings to life), so growing the array by `resize` writes no memory and the
// first write to each page is the one that fills it. Every other construction is the usual one.
template <class T>
struct UnwrittenAllocator {
  static_assert(std::is_trivially_copyable_v<T> && std::is_trivially_destructible_v<T>);
  using value_type = T;

  UnwrittenAllocator() = default;
  template <class U>
  UnwrittenAllocator(const UnwrittenAllocator<U>&) noexcept {}

  T* allocate(size_t n) { return std::allocator<T>().allocate(n); }
  void deallocate(T* p, size_t n) noexcept { std::allocator<T>().deallocate(p, n); }
  template <class U>
  void construct(U*) noexcept {}
  template <class U, class... Args>
  void construct(U* p, Args&&... args) {
    ::new (static_cast<void*>(p)) U(std::forward<Args>(args)...);
  }
  friend bool operator==(const UnwrittenAllocator&, const UnwrittenAllocator&) noexcept { return true; }
};

// An array whose `resize` leaves the new elements unwritten: sized on the calling thread, then
// written whole by ranges on the pool, so each page is first touched (and faulted in) by the task
// that fills it rather than zeroed by the calling thread beforehand.
template <class T>
using UnwrittenVector = std::vector<T, UnwrittenAllocator<T>>;

// An unwritten array equals a plain one holding the same elements (either way round).
template <class T>
bool operator==(const UnwrittenVector<T>& a, const std::vector<T>& b) {
  return std::equal(a.begin(), a.end(), b.begin(), b.end());
}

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

// How a builder shares its work with the process's worker pool. Its input is cut into at most
// `max_tasks` ranges of at least `min_items` items, one task each; an input too small for two such
// ranges is built on the calling thread, where waking the workers would cost more than it saves.
// The result is the same for every cut: each task writes only its own part of the output, and
// every order the output depends on is the input's. Tests cut small graphs finely this way.
struct BuildSplit {
  size_t min_items = 0;  // 0: the process's grain (parallel_grain().items), as the writer's passes
  size_t max_tasks = 0;  // 0: four per thread of the pool, or one inside a task of the pool

  // The fewest items of a range: min_items, or the process's grain.
  size_t grain() const;
  // The number of ranges for `items` items: at least one.
  size_t tasks_for(size_t items) const;
  // The first item of range r when n items are cut into `ranges` ranges as even as can be.
  static size_t range_begin(size_t n, size_t ranges, size_t r) { return n / ranges * r + std::min(r, n % ranges); }
  // Runs fn(t) for t in [0, tasks): on the pool when there are several, else on this thread
  // without ever starting the pool (a small fold, in a forked child say, starts no threads).
  static void run(size_t tasks, const std::function<void(size_t)>& fn);
};

// Faults in the pages of the fresh memory [at, at + bytes) by ranges on the pool, one write per
// page, so that the serial pass that constructs objects there next (a vector's resize) finds them
// resident instead of taking every page fault on the calling thread. Less than two of the
// process's byte grains is left alone. The bytes' values are unspecified afterwards: only memory
// that holds no objects yet may be given.
void fault_in_pages(void* at, size_t bytes);

// Gives every distinct string of a snapshot a dense 32-bit id in order of first insertion; "" is 0.
// The strings are kept back to back in id order, which is exactly the string table's bytes
// section, and each one's XXH64 (seed 0) is kept, which is exactly the key index's hash of a key.
//
// The index is cut into shards by bits of the hash, each an open-addressing table of its own, so
// that a large batch of strings (intern_items) is deduplicated shard by shard on the worker pool:
// a string's occurrences all fall into one shard, which sees them in input order. The ids then
// follow from counting the first occurrences in input order, as one intern() after another gives.
class StringTable {
 public:
  StringTable();
  StringTable(const StringTable&) = delete;
  StringTable& operator=(const StringTable&) = delete;

  uint32_t intern(std::string_view s);
  // The same, with `hash` = xxh64(s) already known (see prefetch).
  uint32_t intern(std::string_view s, uint64_t hash);
  // The strings of items 0 .. count - 1, interned in item order with the ids intern() would give
  // one call after another. each(item, visit) calls visit(s) for every string of the item, in
  // order; it is called up to three times per item, from tasks of the pool when `count` is large,
  // and visit(s) returns the string's id on the last call (0 on those before). With `ids`, the id
  // of the k-th string is also stored at ids[k]. The strings must stay as they are until the call
  // returns; views into this table are taken one at a time, as intern() takes them.
  template <class Each>
  void intern_items(uint64_t count, Each&& each, uint32_t* ids = nullptr, const BuildSplit& split = {});
  // A hint that a string of this hash is interned or looked up soon: its first slot is loaded
  // ahead. Changes nothing.
  void prefetch(uint64_t hash) const {
    const Shard& t = shards_[shard_of(hash)];
    __builtin_prefetch(t.slots.data() + (hash & t.mask));
  }
  // A second id for the empty text, made on first use and the same afterwards. A name section
  // entry of 0 means "no name", so a dictionary name that is the empty string needs an id of its
  // own to survive; get("") and intern("") keep answering 0. Readers read it as any string.
  uint32_t empty_name_id();
  // The id of `s`, or 0 (which reads back as "") when it was never interned. Never adds.
  uint32_t get(std::string_view s) const;
  // Number of strings, "" included. May exceed 2^32 only in a build the writer then refuses.
  uint64_t size() const { return starts_.empty() ? 0 : starts_.size() - 1; }
  std::string_view at(uint32_t id) const {
    return std::string_view(reinterpret_cast<const char*>(bytes_.data()) + starts_[id], starts_[id + 1] - starts_[id]);
  }
  uint64_t hash_of(uint32_t id) const { return hashes_[id]; }
  // Every string's bytes, concatenated in id order.
  const UnwrittenVector<uint8_t>& bytes() const { return bytes_; }
  // Where each string starts in bytes(), then the total: size() + 1 entries.
  const UnwrittenVector<uint64_t>& starts() const { return starts_; }
  // Room for `strings` strings without growing the index.
  void reserve(uint64_t strings);
  // Frees the index and the hashes, once the last string is interned and the last hash read: the
  // table still answers size(), at(), bytes() and starts(), and no longer intern(), get(),
  // hash_of() nor empty_name_id(). At ten million strings the index alone is some 256 MiB.
  void release_index();
  // Frees the strings too, once their sections are written: the table then answers nothing but
  // size(), which is 0.
  void release();

 private:
  static constexpr int kShardBits = 6;
  static constexpr size_t kShards = size_t{1} << kShardBits;
  // Open addressing, linear probing, at most half full. A slot holds the id + 1 in its low half
  // (0: empty) and the top 32 bits of the string's hash in its high half, so probes rarely touch
  // the strings. The shard is taken from hash bits that neither the slot's position (the low bits,
  // in a shard of fewer than 2^26 slots) nor the tag uses.
  struct Shard {
    std::vector<uint64_t> slots;
    size_t mask = 0;
    uint64_t used = 0;
  };
  // The strings of one block of intern_items and what became of each. A string's position is its
  // place in input order; its place in `order` groups it with its shard, input order kept within
  // each, so that a shard reads its strings in one stream. Ranges are the block's ranges of items.
  struct Batch {
    struct Placed {
      uint64_t hash;
      uint32_t position;
      uint32_t length;
    };
    // These three are sized for each block unwritten and written whole by its passes.
    UnwrittenVector<std::string_view> views;  // by position
    UnwrittenVector<Placed> order;
    // By place in order: the string's id (below 2^32), or kFirstAt + the place of its first
    // occurrence in the batch while that has no id yet.
    UnwrittenVector<uint64_t> links;
    std::vector<std::vector<uint64_t>> range_hashes;  // per range: its strings' hashes in order
    std::vector<size_t> range_at;     // ranges + 1: each range's first position, then the total
    std::vector<size_t> shard_parts;  // ranges x kShards: range r's count in shard s, then where its part begins
    std::vector<size_t> cursors;      // the same, advanced as range r walks its strings
    std::vector<size_t> shard_at;     // kShards + 1: where each shard's part of order begins
    std::vector<uint64_t> first_counts, first_bytes;  // kShards x ranges: first occurrences found
    std::vector<uint8_t> unsafe;  // per range: a view into the table's own bytes, or a 4 GiB string
    std::vector<std::vector<size_t>> new_slots;  // per shard: slots that name a place in order
    uint32_t id(size_t j) const {
      const uint64_t l = links[j];
      return static_cast<uint32_t>(l < kFirstAt ? l : links[l - kFirstAt]);
    }
    // Calls fn(position, place in order) for each string of range r in input order; the cursors
    // start out as a copy of shard_parts, made before the ranges walk.
    template <class F>
    void walk(size_t r, F&& fn) {
      size_t* const next = cursors.data() + r * kShards;
      const uint64_t* hash = range_hashes[r].data();
      for (size_t k = range_at[r]; k < range_at[r + 1]; ++k) fn(k, next[shard_of(*hash++)]++);
    }
  };
  static constexpr uint64_t kFirstAt = uint64_t{1} << 32;

  static size_t shard_of(uint64_t hash) { return (hash >> (32 - kShardBits)) & (kShards - 1); }
  static uint64_t slot_of(uint64_t hash, uint32_t id) { return (hash & 0xFFFFFFFF00000000ull) | (uint64_t{id} + 1); }
  // The slot of shard `t` holding `s`, or the empty slot where it would go.
  size_t find_slot(const Shard& t, std::string_view s, uint64_t hash) const;
  // Rehashes shard `t` into `capacity` slots (a power of two).
  void grow(Shard& t, size_t capacity);
  // Room in shard `t` for `more` strings besides those it holds.
  void make_room(Shard& t, uint64_t more);
  // Sizes the batch for `ranges` ranges whose counts per shard are in shard_parts, and turns the
  // counts into places; returns the number of strings.
  size_t place_batch(Batch& batch, size_t ranges);
  // Interns the placed strings in input order and sets their links to their ids, then runs
  // hand_back(r) for every range on the pool, with the cursors reset for walking.
  void intern_batch(Batch& batch, size_t ranges, const std::function<void(size_t)>& hand_back);

  // A batch grows these unwritten and fills what it added on the pool.
  UnwrittenVector<uint8_t> bytes_;
  UnwrittenVector<uint64_t> starts_{0, 0};  // "" is id 0
  UnwrittenVector<uint64_t> hashes_;
  std::vector<Shard> shards_;
  uint32_t empty_name_id_ = 0;  // 0: not made; never entered in the index
};

template <class Each>
void StringTable::intern_items(uint64_t count, Each&& each, uint32_t* ids, const BuildSplit& split) {
  uint64_t k = 0;  // strings so far
  auto one_at_a_time = [&](uint64_t first, uint64_t last) {
    for (uint64_t item = first; item < last; ++item) {
      each(item, [&](std::string_view s) {
        const uint32_t id = intern(s);
        if (ids) ids[k] = id;
        ++k;
        return id;
      });
    }
  };
  // Blocks of items, so that what is kept per string (about 50 bytes) stays a block's worth. In
  // each, ranges of items hash and count their strings per shard, then place them by shard at the
  // places the counts give; the batch is interned, and the ids go back to the items.
  const uint64_t block = 32 * uint64_t{split.grain()};
  Batch batch;
  for (uint64_t first = 0; first < count; first += block) {
    const uint64_t last = std::min(count, first + block);
    const size_t ranges = split.tasks_for(static_cast<size_t>(last - first));
    if (ranges == 1) {
      one_at_a_time(first, last);
      continue;
    }
    auto begin = [&](size_t r) { return first + (last - first) * r / ranges; };
    batch.range_hashes.resize(ranges);
    batch.shard_parts.assign(ranges * kShards, 0);
    BuildSplit::run(ranges, [&](size_t r) {
      std::vector<uint64_t>& hashes = batch.range_hashes[r];
      size_t* const counts = batch.shard_parts.data() + r * kShards;
      hashes.clear();
      for (uint64_t item = begin(r); item < begin(r + 1); ++item) {
        each(item, [&](std::string_view s) {
          const uint64_t hash = xxh64(s);
          hashes.push_back(hash);
          ++counts[shard_of(hash)];
          return uint32_t{0};
        });
      }
    });
    const size_t strings = place_batch(batch, ranges);
    if (strings == 0) continue;
    // Places in order stand in for ids until the ids are known, as size() + place: all must stay
    // below the last id a slot can hold.
    if (size() + strings >= UINT32_MAX) {
      one_at_a_time(first, last);
      continue;
    }
    const uint8_t* const lo = bytes_.data();
    const uint8_t* const hi = lo + bytes_.size();
    BuildSplit::run(ranges, [&](size_t r) {
      size_t* const next = batch.cursors.data() + r * kShards;
      const uint64_t* hash = batch.range_hashes[r].data();
      size_t j = batch.range_at[r];
      bool unsafe = false;
      for (uint64_t item = begin(r); item < begin(r + 1); ++item) {
        each(item, [&](std::string_view s) {
          const auto* p = reinterpret_cast<const uint8_t*>(s.data());
          unsafe |= (p >= lo && p < hi) || s.size() >= UINT32_MAX;
          batch.views[j] = s;
          batch.order[next[shard_of(*hash)]++] =
              Batch::Placed{*hash, static_cast<uint32_t>(j), static_cast<uint32_t>(s.size())};
          ++hash;
          ++j;
          return uint32_t{0};
        });
      }
      batch.unsafe[r] = unsafe;
    });
    // A view into the table would dangle once its bytes grow, and a string too long for a place
    // cannot be counted: one at a time takes each view afresh and copies it when it must.
    if (std::find(batch.unsafe.begin(), batch.unsafe.end(), 1) != batch.unsafe.end()) {
      one_at_a_time(first, last);
      continue;
    }
    intern_batch(batch, ranges, [&](size_t r) {
      size_t* const next = batch.cursors.data() + r * kShards;
      const uint64_t* hash = batch.range_hashes[r].data();
      size_t j = batch.range_at[r];
      for (uint64_t item = begin(r); item < begin(r + 1); ++item) {
        each(item, [&](std::string_view) {
          const uint32_t id = batch.id(next[shard_of(*hash++)]++);
          if (ids) ids[k + j] = id;
          ++j;
          return id;
        });
      }
    });
    k += strings;
  }
}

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
// The builders size these arrays unwritten and fill every entry on the pool.
struct CsrArrays {
  UnwrittenVector<uint32_t> offsets;    // num_nodes + 1 entries
  UnwrittenVector<uint32_t> targets;    // out: destination PhysId; in: source PhysId
  UnwrittenVector<uint32_t> etypes;
  UnwrittenVector<uint32_t> out_index;  // in-edges only: the slot of the same edge in the out arrays
};

// An input edge with both endpoints translated to PhysIds.
struct PhysEdge {
  PhysId src = 0;
  PhysId dst = 0;
  ETypeId etype = 0;
};

// Input edges as three columns of equal length, edge i being (src[i], dst[i], etype[i]).
struct PhysEdgeColumns {
  UnwrittenVector<uint32_t> src;
  UnwrittenVector<uint32_t> dst;
  UnwrittenVector<uint32_t> etype;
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
  UnwrittenVector<KeyIndexEntry> entries;  // ordered by (bucket, hash, string id, node id)
  UnwrittenVector<uint32_t> buckets;       // bucket_count + 1 prefix offsets into entries
};

// The key index over the nodes in PhysId order; key_string_ids holds each node's key string id.
// A node whose key is absent has no entry; an empty key is a key.
KeyIndex build_key_index(std::span<const SnapshotBuildNode* const> nodes, std::span<const uint32_t> key_string_ids);
// The same from entries already made (in any order): orders them and fills the buckets.
KeyIndex build_key_index(std::span<const KeyIndexEntry> entries, const BuildSplit& split = {});
// The same, the entries ordered in place: the index's entries are the array given.
KeyIndex build_key_index(UnwrittenVector<KeyIndexEntry>&& entries, const BuildSplit& split = {});

}  // namespace tovik
