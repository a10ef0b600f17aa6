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
// tombstones). Every member that compares keys takes `key_of`: a callable from an id in the index
// to its key (std::optional<std::string_view>; absent or another text never matches), which must
// give each id's text as it was when the id was entered. The index keeps no pointer to the texts'
// owner, so the owner may move or be copied freely.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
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
  size_t capacity() const { return slots_.size() / 4 * 3; }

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
    size_t at = static_cast<size_t>(h) & mask();
    for (;; at = (at + 1) & mask()) {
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
    if (!slots_.empty()) __builtin_prefetch(&slots_[static_cast<size_t>(hash32(key)) & mask()]);
  }

  // Room for `n` keys in all. Callers reserve ahead of each batch ("size() + count"), so a growing
  // reservation at least doubles, as a table's own growth does.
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

  // 12 bytes at 4-byte alignment: the hash, then the id in two halves. The hash's top bit is always
  // set (hash32), so a used slot never reads as empty whatever its id; the home slot is taken from
  // the low bits, which tables of up to 2^31 slots use whole.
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
  size_t mask() const { return slots_.size() - 1; }

  template <class KeyOf>
  size_t find_slot(std::string_view key, uint32_t h, const KeyOf& key_of) const {
    if (size_ == 0) return kNone;
    for (size_t at = static_cast<size_t>(h) & mask();; at = (at + 1) & mask()) {
      const Slot& s = slots_[at];
      if (!s.used()) return kNone;
      if (s.hash == h && same(key_of(s.id()), key)) return at;
    }
  }

  void erase_at(size_t at) {
    // Backward shift: each following slot of the run moves into the hole when its home allows,
    // so every remaining key stays reachable without tombstones.
    size_t hole = at;
    for (size_t next = (hole + 1) & mask();; next = (next + 1) & mask()) {
      const Slot s = slots_[next];
      if (!s.used()) break;
      const size_t home = static_cast<size_t>(s.hash) & mask();
      // `s` may fill the hole unless its home lies cyclically in (hole, next].
      const bool home_between = hole <= next ? (home > hole && home <= next) : (home > hole || home <= next);
      if (!home_between) {
        slots_[hole] = s;
        hole = next;
      }
    }
    slots_[hole] = Slot{};
    --size_;
  }

  // Keeps the table at most three quarters full for `n` keys. The slots keep their hashes, so
  // growing reads no key text.
  void grow_for(size_t n) {
    if (n * 4 <= slots_.size() * 3) return;
    size_t cap = slots_.empty() ? kMinSlots : slots_.size();
    while (n * 4 > cap * 3) cap *= 2;
    std::vector<Slot> old(cap);
    old.swap(slots_);
    for (const Slot& s : old) {
      if (!s.used()) continue;
      size_t at = static_cast<size_t>(s.hash) & mask();
      while (slots_[at].used()) at = (at + 1) & mask();
      slots_[at] = s;
    }
  }

  std::vector<Slot> slots_;
  size_t size_ = 0;
};

}  // namespace tovik
