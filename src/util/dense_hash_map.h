// DenseHashMap: a hash map whose entries live side by side in one vector, found through a small
// open-addressing index.
//
// The delta's largest maps (created nodes, their keys) take one insertion per created node and are
// read on most look-ups. A node-based map pays an allocation per entry and a chain of cache misses
// per look-up, and a rehash that walks every node; here an insertion appends to the entry vector,
// a look-up probes one 8-byte index slot (which carries part of the hash, so a mismatch rarely
// touches an entry), and a rehash rebuilds only the index.
//
// Index slots hold the low 32 bits of the key's hash (upper half) and the entry's position + 1
// (lower half); 0 is an empty slot. Probing is linear from the slot the hash names, the index is
// at most half full (three quarters once it has 4 Mi slots), and erasing shifts the following
// slots back (no tombstones). An erased entry is replaced by the last one, so erasure is O(1) and
// the entries stay dense.
//
// Differences from std::unordered_map that callers must respect:
//   - any insertion may move every entry: references and iterators into the map do not survive an
//     insertion, nor an erasure (the last entry moves into the erased place);
//   - iteration order is insertion order disturbed by erasures, which is no contract either;
//   - `take` stands in for `extract`.
// At most 2^32 - 1 entries; beyond that the process aborts (the delta never comes near).
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <stdexcept>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "util/vector_growth.h"

namespace tovik {

template <class K, class V, class Hash>
class DenseHashMap {
 public:
  using key_type = K;
  using mapped_type = V;
  // Keys must not be changed through an iterator.
  using value_type = std::pair<K, V>;
  using iterator = typename std::vector<value_type>::iterator;
  using const_iterator = typename std::vector<value_type>::const_iterator;

  DenseHashMap() = default;

  iterator begin() { return entries_.begin(); }
  iterator end() { return entries_.end(); }
  const_iterator begin() const { return entries_.begin(); }
  const_iterator end() const { return entries_.end(); }
  size_t size() const { return entries_.size(); }
  bool empty() const { return entries_.empty(); }

  template <class Q>
  iterator find(const Q& key) {
    const size_t slot = find_slot(key);
    return slot == kNone ? entries_.end() : entries_.begin() + static_cast<std::ptrdiff_t>(entry_of(slots_[slot]));
  }
  template <class Q>
  const_iterator find(const Q& key) const {
    const size_t slot = find_slot(key);
    return slot == kNone ? entries_.end() : entries_.begin() + static_cast<std::ptrdiff_t>(entry_of(slots_[slot]));
  }
  template <class Q>
  size_t count(const Q& key) const {
    return find_slot(key) == kNone ? 0 : 1;
  }
  template <class Q>
  bool contains(const Q& key) const {
    return find_slot(key) != kNone;
  }
  template <class Q>
  const V& at(const Q& key) const {
    auto it = find(key);
    if (it == end()) throw std::out_of_range("DenseHashMap::at");
    return it->second;
  }
  template <class Q>
  V& at(const Q& key) {
    auto it = find(key);
    if (it == end()) throw std::out_of_range("DenseHashMap::at");
    return it->second;
  }

  // Inserts (key, V(args...)) unless the key is present; the iterator names the key's entry.
  template <class Q, class... Args>
  std::pair<iterator, bool> try_emplace(Q&& key, Args&&... args) {
    grow_for(entries_.size() + 1);
    const uint64_t h = hash32(key);
    size_t slot = static_cast<size_t>(h) & mask();
    for (;; slot = (slot + 1) & mask()) {
      const uint64_t s = slots_[slot];
      if (s == 0) break;
      if ((s >> 32) == h && same_key(entries_[entry_of(s)].first, key)) {
        return {entries_.begin() + static_cast<std::ptrdiff_t>(entry_of(s)), false};
      }
    }
    check_capacity();
    entries_.emplace_back(std::piecewise_construct, std::forward_as_tuple(std::forward<Q>(key)),
                          std::forward_as_tuple(std::forward<Args>(args)...));
    slots_[slot] = (h << 32) | entries_.size();
    return {entries_.end() - 1, true};
  }

  template <class Q, class M>
  std::pair<iterator, bool> insert_or_assign(Q&& key, M&& value) {
    auto r = try_emplace(std::forward<Q>(key), std::forward<M>(value));
    if (!r.second) r.first->second = std::forward<M>(value);
    return r;
  }

  template <class Q>
  size_t erase(const Q& key) {
    const size_t slot = find_slot(key);
    if (slot == kNone) return 0;
    erase_at(slot);
    return 1;
  }
  // Erases the entry at `pos`; the returned iterator names the entry now in its place (the one
  // that was last), or end().
  iterator erase(const_iterator pos) {
    const size_t index = static_cast<size_t>(pos - entries_.cbegin());
    erase_at(slot_of_entry(index));
    return entries_.begin() + static_cast<std::ptrdiff_t>(index);
  }
  iterator erase(iterator pos) { return erase(const_iterator(pos)); }

  // Removes the key's entry and hands its value over; nothing when absent.
  template <class Q>
  std::optional<V> take(const Q& key) {
    const size_t slot = find_slot(key);
    if (slot == kNone) return std::nullopt;
    std::optional<V> out(std::move(entries_[entry_of(slots_[slot])].second));
    erase_at(slot);
    return out;
  }

  // A hint, changing nothing: starts loading the index slot where a look-up or insertion of `key`
  // begins, so that one issued a little later does not wait on memory. A bulk load that knows its
  // next keys overlaps their cache misses instead of taking them one after another.
  template <class Q>
  void prefetch(const Q& key) const {
    if (slots_.empty()) return;
    __builtin_prefetch(&slots_[static_cast<size_t>(hash32(key)) & mask()]);
  }

  // A hint, changing nothing: when the index slot where `key`'s look-up begins names an entry
  // whose hash matches, starts loading that entry too. It reads the slot, so it belongs a little
  // behind a prefetch of the same key: a walk over keys known in advance prefetches their slots
  // far ahead and their entries nearer, and each look-up then finds both in cache.
  template <class Q>
  void prefetch_entry(const Q& key) const {
    if (slots_.empty()) return;
    const uint64_t h = hash32(key);
    const uint64_t s = slots_[static_cast<size_t>(h) & mask()];
    if (s != 0 && (s >> 32) == h) __builtin_prefetch(&entries_[entry_of(s)]);
  }

  // Keeps the entries for which keep(entry) holds, in their order, and drops the others: one pass
  // over the entries (keep sees each once, in order) and one rebuild of the index, in the memory
  // the map already holds.
  template <class Keep>
  void retain(Keep&& keep) {
    size_t kept = 0;
    for (size_t i = 0; i < entries_.size(); ++i) {
      if (!keep(std::as_const(entries_[i]))) continue;
      if (kept != i) entries_[kept] = std::move(entries_[i]);
      ++kept;
    }
    if (kept == entries_.size()) return;
    entries_.erase(entries_.begin() + static_cast<std::ptrdiff_t>(kept), entries_.end());
    std::fill(slots_.begin(), slots_.end(), uint64_t{0});
    index_entries();
  }

  // Drops every entry and keeps the capacity of both vectors.
  void clear() {
    entries_.clear();
    std::fill(slots_.begin(), slots_.end(), uint64_t{0});
  }

  // Room for `n` entries. Callers reserve ahead of each batch of insertions ("size() + count",
  // batch after batch), so a growing reservation at least doubles: an exact one would move every
  // entry on each call and make a load of many batches quadratic.
  void reserve(size_t n) {
    reserve_growing(entries_, n);
    grow_for(n);
  }
  // Entries the map holds room for without moving them.
  size_t capacity() const { return entries_.capacity(); }
  // At most what insertions of `more` new keys allocate: the larger entry array and index they
  // move the map to (the arrays they leave are freed after the move); 0 when both have room.
  size_t growth_bytes(size_t more) const {
    const size_t n = entries_.size() + more;
    size_t bytes = 0;
    if (n > entries_.capacity()) bytes += 2 * n * sizeof(value_type);
    if (!holds(slots_.size(), n)) {
      size_t cap = slots_.empty() ? kMinSlots : slots_.size();
      while (!holds(cap, n)) cap *= 2;
      bytes += cap * sizeof(uint64_t);
    }
    return bytes;
  }
  // Slots of the index (eight bytes each).
  size_t index_slots() const { return slots_.size(); }

  friend bool operator==(const DenseHashMap& a, const DenseHashMap& b) {
    if (a.size() != b.size()) return false;
    for (const auto& [k, v] : a.entries_) {
      auto it = b.find(k);
      if (it == b.end() || !(it->second == v)) return false;
    }
    return true;
  }

 private:
  static constexpr size_t kNone = SIZE_MAX;
  static constexpr size_t kMinSlots = 16;
  static constexpr size_t kLargeIndex = size_t{1} << 22;  // slots: 32 MiB

  // Look-ups may name a key by another type: text by a view (hashed as the same bytes, no copy),
  // numbers by any integer type (hashed as the key type).
  template <class Q>
  static uint64_t hash32(const Q& key) {
    if constexpr (std::is_same_v<Q, K>) {
      return static_cast<uint32_t>(Hash{}(key));
    } else if constexpr (std::is_convertible_v<const K&, std::string_view> &&
                         std::is_convertible_v<const Q&, std::string_view>) {
      return static_cast<uint32_t>(Hash{}(std::string_view(key)));
    } else {
      return static_cast<uint32_t>(Hash{}(static_cast<K>(key)));
    }
  }
  template <class Q>
  static bool same_key(const K& k, const Q& q) {
    if constexpr (std::is_integral_v<K> && std::is_integral_v<Q>) {
      return k == static_cast<K>(q);
    } else {
      return k == q;
    }
  }
  static size_t entry_of(uint64_t slot) { return static_cast<size_t>((slot & 0xFFFFFFFFu) - 1); }
  size_t mask() const { return slots_.size() - 1; }

  template <class Q>
  size_t find_slot(const Q& key) const {
    if (entries_.empty()) return kNone;
    const uint64_t h = hash32(key);
    for (size_t slot = static_cast<size_t>(h) & mask();; slot = (slot + 1) & mask()) {
      const uint64_t s = slots_[slot];
      if (s == 0) return kNone;
      if ((s >> 32) == h && same_key(entries_[entry_of(s)].first, key)) return slot;
    }
  }

  // The index slot that points at entry `index` (which must exist).
  size_t slot_of_entry(size_t index) const {
    const uint64_t want = index + 1;
    for (size_t slot = static_cast<size_t>(hash32(entries_[index].first)) & mask();; slot = (slot + 1) & mask()) {
      if ((slots_[slot] & 0xFFFFFFFFu) == want) return slot;
    }
  }

  void erase_at(size_t slot) {
    const size_t index = entry_of(slots_[slot]);
    // Backward shift: pull each following slot of the probe run into the hole when its home
    // position allows, so every remaining key stays reachable without tombstones.
    size_t hole = slot;
    for (size_t next = (hole + 1) & mask();; next = (next + 1) & mask()) {
      const uint64_t s = slots_[next];
      if (s == 0) break;
      const size_t home = static_cast<size_t>(s >> 32) & mask();
      // `s` may fill the hole unless its home lies cyclically in (hole, next].
      const bool home_between = hole <= next ? (home > hole && home <= next) : (home > hole || home <= next);
      if (!home_between) {
        slots_[hole] = s;
        hole = next;
      }
    }
    slots_[hole] = 0;
    const size_t last = entries_.size() - 1;
    if (index != last) {
      const size_t moved = slot_of_entry(last);
      slots_[moved] = (slots_[moved] & ~uint64_t{0xFFFFFFFFu}) | (index + 1);
      entries_[index] = std::move(entries_[last]);
    }
    entries_.pop_back();
  }

  // Whether an index of `cap` slots holds `n` entries: at most half full, a large one at most three
  // quarters. There the index is larger than the caches, so a look-up takes its cache miss
  // whichever slot of a line it reads, and a half-full index would cost more bytes than the
  // entries it finds.
  static bool holds(size_t cap, size_t n) { return cap >= kLargeIndex ? n <= cap / 4 * 3 : n * 2 <= cap; }

  // Keeps the index within holds() for `n` entries.
  void grow_for(size_t n) {
    if (holds(slots_.size(), n)) return;
    size_t cap = slots_.empty() ? kMinSlots : slots_.size();
    while (!holds(cap, n)) cap *= 2;
    // The old slots are moved in their index order, each with the hash it keeps: a key's home in
    // the larger index is its old home or that plus a multiple of the old size, so the new index is
    // written in a few forward streams instead of at random (a large map grows without a cache miss
    // per entry), and no key is hashed again.
    std::vector<uint64_t> old(cap, 0);
    old.swap(slots_);
    for (const uint64_t s : old) {
      if (s == 0) continue;
      size_t slot = static_cast<size_t>(s >> 32) & mask();
      while (slots_[slot] != 0) slot = (slot + 1) & mask();
      slots_[slot] = s;
    }
  }

  // Enters every entry into an index of empty slots.
  void index_entries() {
    for (size_t i = 0; i < entries_.size(); ++i) {
      const uint64_t h = hash32(entries_[i].first);
      size_t slot = static_cast<size_t>(h) & mask();
      while (slots_[slot] != 0) slot = (slot + 1) & mask();
      slots_[slot] = (h << 32) | (i + 1);
    }
  }

  void check_capacity() const {
    if (entries_.size() >= 0xFFFFFFFFu) {
      std::fprintf(stderr, "tovik: internal error: more than 2^32 - 1 entries in one hash map\n");
      std::abort();
    }
  }

  std::vector<uint64_t> slots_;
  std::vector<value_type> entries_;
};

}  // namespace tovik
