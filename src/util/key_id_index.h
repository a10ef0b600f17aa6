// KeyIdIndex: from key texts to ids, holding only the ids: the texts stay where their owners keep
// them.
//
// The change set finds its created nodes by key. Each created node's record already names its key
// text (in the change set's key arena), so an index that kept a view of the text beside the id would
// hold 24 bytes per node again, in an entry array that grows by doubling, behind its slots. Here
// a slot is 12 bytes: the low 32 bits of the key's hash and the id. A look-up compares the hash
// first and reads a candidate's text through the caller's `key_of(id)` only on a match, as a hash
// map of its own texts would read them.
//
// Open addressing with linear probing, at most three quarters full, erasure by backward shift (no
// tombstones). The table is not held to a power of two: a key's home slot is its hash scaled to the
// table's size (multiply and shift, no division), so a reservation for n keys takes about 4n/3
// slots, 16 bytes a key, where rounding up to a power of two would take up to twice that, and a
// growing table grows by half again, not by doubling. Every member that compares keys takes `key_of`: a callable from an id in the index
// to its key (std::optional<std::string_view>; absent or another text never matches), which must
// give each id's text as it was when the id was entered. The index keeps no pointer to the texts'
// owner, so the owner may move or be copied freely.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string_view>
#include <vector>

#include "util/seeded_hash.h"

namespace tovik {

class KeyIdIndex {
 public:
  KeyIdIndex() = default;

  size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  // Keys the index holds room for without growing.
  size_t capacity() const { return slots_.size() * 3 / 4; }
  // At most what `more` new keys make the index allocate: the larger table it moves to (0 when it
  // has room).
  size_t growth_bytes(size_t more) const {
    const size_t n = size_ + more;
    if (n * 4 <= slots_.size() * 3) return 0;
    return 2 * std::max({kMinSlots, (n * 4 + 2) / 3, slots_.size() + slots_.size() / 2}) * sizeof(Slot);
  }

  template <class KeyOf>
  std::optional<uint64_t> find(std::string_view key, const KeyOf& key_of) const {
    const size_t at = find_slot(key, hash32(key), key_of);
    if (at == kNone) return std::nullopt;
    return slots_[at].id();
  }

  // Enters key -> id; when the key was present, its id is replaced and the old one returned.
  template <class KeyOf>
  std::optional<uint64_t> assign(std::string_view key, uint64_t id, const KeyOf& key_of) {
    grow_for(size_ + 1);
    const uint32_t h = hash32(key);
    size_t at = home(h);
    for (;; at = next(at)) {
      Slot& s = slots_[at];
      if (!s.used()) break;
      if (s.hash == h && same(key_of(s.id()), key)) {
        const uint64_t prev = s.id();
        s.set_id(id);
        return prev;
      }
    }
    slots_[at] = Slot::make(h, id);
    ++size_;
    return std::nullopt;
  }

  template <class KeyOf>
  bool erase(std::string_view key, const KeyOf& key_of) {
    const size_t at = find_slot(key, hash32(key), key_of);
    if (at == kNone) return false;
    erase_at(at);
    return true;
  }

  // A hint, changing nothing: starts loading the slot where a look-up of `key` begins.
  void prefetch(std::string_view key) const {
    if (!slots_.empty()) __builtin_prefetch(&slots_[home(hash32(key))]);
  }

  // Room for `n` keys in all. Callers reserve ahead of each batch ("size() + count"), so a growing
  // reservation grows the table by at least half, as its own growth does.
  void reserve(size_t n) { grow_for(n); }

  // Drops every key and keeps the slots.
  void clear() {
    std::fill(slots_.begin(), slots_.end(), Slot{});
    size_ = 0;
  }

  // The slots, for iteration: slot_count() positions, each empty or holding an id; a key's
  // position is slot_count() when the key is absent.
  size_t slot_count() const { return slots_.size(); }
  std::optional<uint64_t> id_at(size_t pos) const {
    if (!slots_[pos].used()) return std::nullopt;
    return slots_[pos].id();
  }
  template <class KeyOf>
  size_t position_of(std::string_view key, const KeyOf& key_of) const {
    const size_t at = find_slot(key, hash32(key), key_of);
    return at == kNone ? slots_.size() : at;
  }

 private:
  static constexpr size_t kNone = SIZE_MAX;
  static constexpr size_t kMinSlots = 16;
  static constexpr size_t kMaxSlots = size_t{1} << 32;
  static constexpr size_t kMaxKeys = kMaxSlots / 4 * 3;

  // 12 bytes at 4-byte alignment: the hash, then the id in two halves. The hash's top bit is always
  // set (hash32), so a used slot never reads as empty whatever its id; the home slot is taken from
  // the other 31 bits.
  struct Slot {
    uint32_t hash = 0;
    uint32_t lo = 0;
    uint32_t hi = 0;
    static Slot make(uint32_t h, uint64_t id) {
      Slot s{h, 0, 0};
      s.set_id(id);
      return s;
    }
    bool used() const { return hash != 0; }
    uint64_t id() const { return (static_cast<uint64_t>(hi) << 32) | lo; }
    void set_id(uint64_t id) {
      lo = static_cast<uint32_t>(id);
      hi = static_cast<uint32_t>(id >> 32);
    }
  };
  static_assert(sizeof(Slot) == 12);

  static uint32_t hash32(std::string_view key) { return static_cast<uint32_t>(SeededHash{}(key)) | 0x80000000u; }
  static bool same(const std::optional<std::string_view>& text, std::string_view key) { return text && *text == key; }
  // The hash's low 31 bits scaled to [0, slot count): tables of up to 2^32 slots.
  size_t home(uint32_t h) const {
    return static_cast<size_t>((static_cast<uint64_t>(h & 0x7FFFFFFFu) * slots_.size()) >> 31);
  }
  size_t next(size_t at) const { return at + 1 == slots_.size() ? 0 : at + 1; }

  template <class KeyOf>
  size_t find_slot(std::string_view key, uint32_t h, const KeyOf& key_of) const {
    if (size_ == 0) return kNone;
    for (size_t at = home(h);; at = next(at)) {
      const Slot& s = slots_[at];
      if (!s.used()) return kNone;
      if (s.hash == h && same(key_of(s.id()), key)) return at;
    }
  }

  void erase_at(size_t at) {
    // Backward shift: each following slot of the run moves into the hole when its home allows,
    // so every remaining key stays reachable without tombstones.
    size_t hole = at;
    for (size_t at_next = next(hole);; at_next = next(at_next)) {
      const Slot s = slots_[at_next];
      if (!s.used()) break;
      const size_t h = home(s.hash);
      // `s` may fill the hole unless its home lies cyclically in (hole, at_next].
      const bool home_between = hole <= at_next ? (h > hole && h <= at_next) : (h > hole || h <= at_next);
      if (!home_between) {
        slots_[hole] = s;
        hole = at_next;
      }
    }
    slots_[hole] = Slot{};
    --size_;
  }

  // Keeps the table at most three quarters full for `n` keys: slots for exactly that many, or half
  // again as many as now if that is more, so that growing one key at a time stays linear in all.
  // The slots keep their hashes, so growing reads no key text.
  void grow_for(size_t n) {
    if (n * 4 <= slots_.size() * 3) return;
    if (n > kMaxKeys) {
      std::fprintf(stderr, "tovik: internal error: more than %zu keys in one key index\n", kMaxKeys);
      std::abort();
    }
    const size_t cap = std::min(kMaxSlots, std::max({kMinSlots, (n * 4 + 2) / 3, slots_.size() + slots_.size() / 2}));
    std::vector<Slot> old(cap);
    old.swap(slots_);
    for (const Slot& s : old) {
      if (!s.used()) continue;
      size_t at = home(s.hash);
      while (slots_[at].used()) at = next(at);
      slots_[at] = s;
    }
  }

  std::vector<Slot> slots_;
  size_t size_ = 0;
};

}  // namespace tovik
