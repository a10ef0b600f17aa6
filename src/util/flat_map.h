// FlatMap and FlatSet: a small map or set kept as one sorted array, one pointer wide.
//
// The change set records property changes per node and per edge, and label changes per node; a
// node or edge holds a handful of each. A node-based hash map or set pays a bucket array, an
// allocation per entry and a free per entry when the change set is dropped, for containers that
// hold one or two entries each; here a container is one block: a look-up is a binary search over a
// few adjacent entries, an insertion shifts the few that follow, and dropping it is one free. A
// container grows one entry at a time while it is small, so an entry or two costs no slack.
//
// The block starts with the entry count and capacity, the entries follow. A container that never
// held an entry points at one shared empty header and owns no memory. Against a std::vector this
// saves the vector's own 24 bytes and, where the container sits behind a box (BoxedOptional), the
// box's allocation: a node's first property or label costs one allocation, not two.
//
// Sorted, so iteration is in ascending key order on every run (whatever the insertion order), and
// two containers are equal exactly when their entries are.
//
// Not for large containers: an insertion or erasure is linear in the entries that follow.
// Iterators and references die with any insertion or erasure; keys must not be changed through an
// iterator.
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

namespace detail_flat {

// The block and its sorted entries; `KeyOf` reads an entry's key.
template <class Entry, class K, class KeyOf>
class SortedBlock {
 public:
  using key_type = K;
  using value_type = Entry;
  using iterator = Entry*;
  using const_iterator = const Entry*;

  SortedBlock() = default;
  SortedBlock(const SortedBlock& other) : h_(other.h_ ? copy_block(other) : nullptr) {}
  SortedBlock(SortedBlock&& other) noexcept : h_(other.h_) {
    if (other.h_) other.h_ = empty_header();
  }
  SortedBlock& operator=(const SortedBlock& other) {
    if (this != &other) {
      SortedBlock copy(other);
      swap(copy);
    }
    return *this;
  }
  SortedBlock& operator=(SortedBlock&& other) noexcept {
    if (this != &other) {
      SortedBlock taken(std::move(other));
      swap(taken);
    }
    return *this;
  }
  ~SortedBlock() { release(); }

  void swap(SortedBlock& other) noexcept { std::swap(h_, other.h_); }

  // The state "no container at all", which only an optional wrapper (BoxedOptional) makes and
  // tests, so that an absent container costs the same pointer and no box. A container in this
  // state must not be used as one; copies and moves keep it absent.
  struct AbsentTag {};
  explicit SortedBlock(AbsentTag) : h_(nullptr) {}
  bool is_absent() const { return h_ == nullptr; }

  iterator begin() { return data(); }
  iterator end() { return data() + h_->size; }
  const_iterator begin() const { return data(); }
  const_iterator end() const { return data() + h_->size; }
  size_t size() const { return h_->size; }
  bool empty() const { return h_->size == 0; }

  iterator find(const K& key) {
    auto it = lower_bound(key);
    return it != end() && KeyOf{}(*it) == key ? it : end();
  }
  const_iterator find(const K& key) const {
    auto it = lower_bound(key);
    return it != end() && KeyOf{}(*it) == key ? it : end();
  }
  size_t count(const K& key) const { return find(key) == end() ? 0 : 1; }
  bool contains(const K& key) const { return find(key) != end(); }

  size_t erase(const K& key) {
    auto it = find(key);
    if (it == end()) return 0;
    erase(it);
    return 1;
  }
  // Erases the entry at `pos`; the returned iterator names the entry that followed it.
  iterator erase(const_iterator pos) {
    Entry* d = data();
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

  friend bool operator==(const SortedBlock& a, const SortedBlock& b) {
    if (!a.h_ || !b.h_) return !a.h_ && !b.h_;
    return std::equal(a.begin(), a.end(), b.begin(), b.end());
  }

 protected:
  iterator lower_bound(const K& key) const {
    return std::lower_bound(data(), data() + h_->size, key, [](const Entry& e, const K& k) { return KeyOf{}(e) < k; });
  }

  // Puts `entry` at `it`, the lower bound of its key (which is not present); the entry is built by
  // the caller before anything moves, so it may have been made from entries of this container.
  iterator insert_at(iterator it, Entry&& entry) {
    const size_t at = static_cast<size_t>(it - begin());
    const uint32_t n = h_->size;
    if (n == h_->capacity) {
      // An exact step while small: most containers never pass one or two entries, and doubling
      // would allocate for four at the second insertion.
      Header* next = allocate(n < kExactGrowth ? n + 1 : 2 * static_cast<size_t>(n));
      Entry* from = data();
      Entry* to = entries_of(next);
      std::uninitialized_move(from, from + at, to);
      ::new (static_cast<void*>(to + at)) Entry(std::move(entry));
      std::uninitialized_move(from + at, from + n, to + at + 1);
      next->size = n + 1;
      release();
      h_ = next;
      return data() + at;
    }
    Entry* d = data();
    if (at == n) {
      ::new (static_cast<void*>(d + n)) Entry(std::move(entry));
    } else {
      ::new (static_cast<void*>(d + n)) Entry(std::move(d[n - 1]));
      std::move_backward(d + at, d + n - 1, d + n);
      d[at] = std::move(entry);
    }
    ++h_->size;
    return d + at;
  }

 private:
  struct Header {
    uint32_t size;
    uint32_t capacity;
  };
  static constexpr size_t kExactGrowth = 4;
  // Where the entries start in a block: past the header, at their own alignment.
  static constexpr size_t kEntriesAt = (sizeof(Header) + alignof(Entry) - 1) / alignof(Entry) * alignof(Entry);
  static_assert(alignof(Entry) <= __STDCPP_DEFAULT_NEW_ALIGNMENT__);

  // Shared by every empty container of this type; read only (capacity 0 sends the first insertion
  // to a block of its own, and clear() leaves a container with no entries alone).
  alignas(Entry) static inline Header empty_{0, 0};
  static Header* empty_header() { return &empty_; }
  static Entry* entries_of(Header* h) {
    return std::launder(reinterpret_cast<Entry*>(reinterpret_cast<char*>(h) + kEntriesAt));
  }
  Entry* data() const { return entries_of(h_); }

  static Header* allocate(size_t capacity) {
    if (capacity > UINT32_MAX) {
      std::fprintf(stderr, "tovik: internal error: more than 2^32 - 1 entries in one flat container\n");
      std::abort();
    }
    auto* h = static_cast<Header*>(::operator new(kEntriesAt + capacity * sizeof(Entry)));
    h->size = 0;
    h->capacity = static_cast<uint32_t>(capacity);
    return h;
  }
  static Header* copy_block(const SortedBlock& other) {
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

struct PairKey {
  template <class P>
  const auto& operator()(const P& p) const {
    return p.first;
  }
};
struct SelfKey {
  template <class T>
  const T& operator()(const T& v) const {
    return v;
  }
};

}  // namespace detail_flat

template <class K, class V>
class FlatMap : public detail_flat::SortedBlock<std::pair<K, V>, K, detail_flat::PairKey> {
  using Base = detail_flat::SortedBlock<std::pair<K, V>, K, detail_flat::PairKey>;

 public:
  using mapped_type = V;
  using typename Base::iterator;
  using typename Base::value_type;
  using Base::Base;

  const V& at(const K& key) const {
    auto it = this->find(key);
    if (it == this->end()) throw std::out_of_range("FlatMap::at");
    return it->second;
  }
  V& at(const K& key) {
    auto it = this->find(key);
    if (it == this->end()) throw std::out_of_range("FlatMap::at");
    return it->second;
  }

  // Inserts (key, V(args...)) unless the key is present; the iterator names the key's entry.
  // Arguments may name entries of this map.
  template <class... Args>
  std::pair<iterator, bool> try_emplace(const K& key, Args&&... args) {
    iterator it = this->lower_bound(key);
    if (it != this->end() && it->first == key) return {it, false};
    return {this->insert_at(it, value_type(std::piecewise_construct, std::forward_as_tuple(key),
                                           std::forward_as_tuple(std::forward<Args>(args)...))),
            true};
  }

  template <class M>
  std::pair<iterator, bool> insert_or_assign(const K& key, M&& value) {
    auto r = try_emplace(key, std::forward<M>(value));
    if (!r.second) r.first->second = std::forward<M>(value);
    return r;
  }
};

template <class T>
class FlatSet : public detail_flat::SortedBlock<T, T, detail_flat::SelfKey> {
  using Base = detail_flat::SortedBlock<T, T, detail_flat::SelfKey>;

 public:
  using typename Base::iterator;
  using Base::Base;

  // Inserts `value` unless present; the iterator names its entry.
  std::pair<iterator, bool> insert(const T& value) {
    iterator it = this->lower_bound(value);
    if (it != this->end() && *it == value) return {it, false};
    return {this->insert_at(it, T(value)), true};
  }
};

}  // namespace tovik
