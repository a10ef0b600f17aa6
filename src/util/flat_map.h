// FlatMap: a small map kept as one sorted array of (key, value) pairs, one pointer wide.
//
// The change set records property changes per node and per edge, and a node or edge holds a
// handful of properties. A node-based hash map pays a bucket array, an allocation per entry and a
// free per entry when the change set is dropped, for maps that hold one or two entries each; here
// a map is one block: a look-up is a binary search over a few adjacent pairs, an insertion shifts
// the few that follow, and dropping the map is one free. A map grows one entry at a time while it
// is small, so a property or two costs no slack.
//
// The block starts with the entry count and capacity, the entries follow. A map that never held
// an entry points at one shared empty header and owns no memory. Against a std::vector of pairs
// this saves the vector's own 24 bytes and, where the map sits behind a box (BoxedOptional), the
// box's allocation: a node's first property costs one allocation, not two.
//
// Sorted, so iteration is in ascending key order on every run (whatever the insertion order), and
// two maps are equal exactly when their entries are.
//
// Not for large maps: an insertion or erasure is linear in the entries that follow. Iterators and
// references die with any insertion or erasure; keys must not be changed through an iterator.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <new>
#include <stdexcept>
#include <tuple>
#include <utility>

namespace tovik {

template <class K, class V>
class FlatMap {
 public:
  using key_type = K;
  using mapped_type = V;
  using value_type = std::pair<K, V>;
  using iterator = value_type*;
  using const_iterator = const value_type*;

  FlatMap() = default;
  FlatMap(const FlatMap& other) : h_(other.h_ ? copy_block(other) : nullptr) {}
  FlatMap(FlatMap&& other) noexcept : h_(other.h_) {
    if (other.h_) other.h_ = empty_header();
  }
  FlatMap& operator=(const FlatMap& other) {
    if (this != &other) {
      FlatMap copy(other);
      swap(copy);
    }
    return *this;
  }
  FlatMap& operator=(FlatMap&& other) noexcept {
    if (this != &other) {
      FlatMap taken(std::move(other));
      swap(taken);
    }
    return *this;
  }
  ~FlatMap() { release(); }

  void swap(FlatMap& other) noexcept { std::swap(h_, other.h_); }

  // The state "no map at all", which only an optional wrapper (BoxedOptional) makes and tests, so
  // that an absent map costs the same pointer and no box. A map in this state must not be used
  // as a map; copies and moves keep it absent.
  struct AbsentTag {};
  explicit FlatMap(AbsentTag) : h_(nullptr) {}
  bool is_absent() const { return h_ == nullptr; }

  iterator begin() { return data(); }
  iterator end() { return data() + h_->size; }
  const_iterator begin() const { return data(); }
  const_iterator end() const { return data() + h_->size; }
  size_t size() const { return h_->size; }
  bool empty() const { return h_->size == 0; }

  iterator find(const K& key) {
    auto it = lower_bound(key);
    return it != end() && it->first == key ? it : end();
  }
  const_iterator find(const K& key) const {
    auto it = lower_bound(key);
    return it != end() && it->first == key ? it : end();
  }
  size_t count(const K& key) const { return find(key) == end() ? 0 : 1; }
  bool contains(const K& key) const { return find(key) != end(); }
  const V& at(const K& key) const {
    auto it = find(key);
    if (it == end()) throw std::out_of_range("FlatMap::at");
    return it->second;
  }
  V& at(const K& key) {
    auto it = find(key);
    if (it == end()) throw std::out_of_range("FlatMap::at");
    return it->second;
  }

  // Inserts (key, V(args...)) unless the key is present; the iterator names the key's entry. The
  // new entry is built before anything moves, so arguments may name entries of this map.
  template <class... Args>
  std::pair<iterator, bool> try_emplace(const K& key, Args&&... args) {
    iterator it = lower_bound(key);
    if (it != end() && it->first == key) return {it, false};
    const size_t at = static_cast<size_t>(it - begin());
    value_type entry(std::piecewise_construct, std::forward_as_tuple(key),
                     std::forward_as_tuple(std::forward<Args>(args)...));
    const uint32_t n = h_->size;
    if (n == h_->capacity) {
      // An exact step while small: most maps never pass one or two entries, and doubling would
      // allocate for four at the second insertion.
      Header* next = allocate(n < kExactGrowth ? n + 1 : 2 * static_cast<size_t>(n));
      value_type* from = data();
      value_type* to = entries_of(next);
      std::uninitialized_move(from, from + at, to);
      ::new (static_cast<void*>(to + at)) value_type(std::move(entry));
      std::uninitialized_move(from + at, from + n, to + at + 1);
      next->size = n + 1;
      release();
      h_ = next;
      return {data() + at, true};
    }
    value_type* d = data();
    if (at == n) {
      ::new (static_cast<void*>(d + n)) value_type(std::move(entry));
    } else {
      ::new (static_cast<void*>(d + n)) value_type(std::move(d[n - 1]));
      std::move_backward(d + at, d + n - 1, d + n);
      d[at] = std::move(entry);
    }
    ++h_->size;
    return {d + at, true};
  }

  template <class M>
  std::pair<iterator, bool> insert_or_assign(const K& key, M&& value) {
    auto r = try_emplace(key, std::forward<M>(value));
    if (!r.second) r.first->second = std::forward<M>(value);
    return r;
  }

  size_t erase(const K& key) {
    auto it = find(key);
    if (it == end()) return 0;
    erase(it);
    return 1;
  }
  // Erases the entry at `pos`; the returned iterator names the entry that followed it.
  iterator erase(const_iterator pos) {
    value_type* d = data();
    const size_t at = static_cast<size_t>(pos - d);
    std::move(d + at + 1, d + h_->size, d + at);
    std::destroy_at(d + h_->size - 1);
    --h_->size;
    return d + at;
  }

  void clear() {
    if (h_->size == 0) return;  // the shared empty header is never written
    std::destroy(data(), data() + h_->size);
    h_->size = 0;
  }
  void reserve(size_t n) {
    if (n <= h_->capacity) return;
    Header* next = allocate(n);
    std::uninitialized_move(data(), data() + h_->size, entries_of(next));
    next->size = h_->size;
    release();
    h_ = next;
  }

  friend bool operator==(const FlatMap& a, const FlatMap& b) {
    if (!a.h_ || !b.h_) return !a.h_ && !b.h_;
    return std::equal(a.begin(), a.end(), b.begin(), b.end());
  }

 private:
  struct Header {
    uint32_t size;
    uint32_t capacity;
  };
  static constexpr size_t kExactGrowth = 4;
  // Where the entries start in a block: past the header, at their own alignment.
  static constexpr size_t kEntriesAt = (sizeof(Header) + alignof(value_type) - 1) / alignof(value_type) * alignof(value_type);
  static_assert(alignof(value_type) <= __STDCPP_DEFAULT_NEW_ALIGNMENT__);

  // Shared by every empty map of this type; read only (capacity 0 sends the first insertion to a
  // block of its own, and clear() leaves a map with no entries alone).
  alignas(value_type) static inline Header empty_{0, 0};
  static Header* empty_header() { return &empty_; }
  static value_type* entries_of(Header* h) {
    return std::launder(reinterpret_cast<value_type*>(reinterpret_cast<char*>(h) + kEntriesAt));
  }
  value_type* data() const { return entries_of(h_); }

  iterator lower_bound(const K& key) const {
    return std::lower_bound(data(), data() + h_->size, key, [](const value_type& e, const K& k) { return e.first < k; });
  }

  static Header* allocate(size_t capacity) {
    if (capacity > UINT32_MAX) {
      std::fprintf(stderr, "tovik: internal error: more than 2^32 - 1 entries in one flat map\n");
      std::abort();
    }
    auto* h = static_cast<Header*>(::operator new(kEntriesAt + capacity * sizeof(value_type)));
    h->size = 0;
    h->capacity = static_cast<uint32_t>(capacity);
    return h;
  }
  static Header* copy_block(const FlatMap& other) {
    if (other.h_->size == 0) return empty_header();
    Header* h = allocate(other.h_->size);
    std::uninitialized_copy(other.begin(), other.end(), entries_of(h));
    h->size = other.h_->size;
    return h;
  }
  void release() noexcept {
    if (!h_ || h_ == empty_header()) return;
    std::destroy(data(), data() + h_->size);
    ::operator delete(h_);
  }

  Header* h_ = empty_header();
};

}  // namespace tovik
