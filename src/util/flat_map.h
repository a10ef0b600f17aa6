// FlatMap: a small map kept as one vector of (key, value) pairs sorted by key.
//
// The change set records property changes per node and per edge, and a node or edge holds a
// handful of properties. A node-based hash map pays a bucket array, an allocation per entry and a
// free per entry when the change set is dropped, for maps that hold one or two entries each; here
// a map is one array: a look-up is a binary search over a few adjacent pairs, an insertion shifts
// the few that follow, and dropping the map is one free. A map grows one entry at a time while it
// is small, so a property or two costs no slack.
//
// Sorted, so iteration is in ascending key order on every run (whatever the insertion order), and
// two maps are equal exactly when their arrays are.
//
// Not for large maps: an insertion or erasure is linear in the entries that follow. Iterators and
// references die with any insertion or erasure; keys must not be changed through an iterator.
#pragma once

#include <algorithm>
#include <cstddef>
#include <stdexcept>
#include <tuple>
#include <utility>
#include <vector>

namespace tovik {

template <class K, class V>
class FlatMap {
 public:
  using key_type = K;
  using mapped_type = V;
  using value_type = std::pair<K, V>;
  using iterator = typename std::vector<value_type>::iterator;
  using const_iterator = typename std::vector<value_type>::const_iterator;

  FlatMap() = default;

  iterator begin() { return entries_.begin(); }
  iterator end() { return entries_.end(); }
  const_iterator begin() const { return entries_.begin(); }
  const_iterator end() const { return entries_.end(); }
  size_t size() const { return entries_.size(); }
  bool empty() const { return entries_.empty(); }

  iterator find(const K& key) {
    auto it = lower_bound(key);
    return it != entries_.end() && it->first == key ? it : entries_.end();
  }
  const_iterator find(const K& key) const {
    auto it = lower_bound(key);
    return it != entries_.end() && it->first == key ? it : entries_.end();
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

  // Inserts (key, V(args...)) unless the key is present; the iterator names the key's entry.
  template <class... Args>
  std::pair<iterator, bool> try_emplace(const K& key, Args&&... args) {
    auto it = lower_bound(key);
    if (it != entries_.end() && it->first == key) return {it, false};
    const auto at = it - entries_.begin();
    // An exact step while small: most maps never pass one or two entries, and a doubling vector
    // would allocate for four at the second insertion.
    if (entries_.size() == entries_.capacity() && entries_.size() < kExactGrowth) {
      entries_.reserve(entries_.size() + 1);
    }
    it = entries_.emplace(entries_.begin() + at, std::piecewise_construct, std::forward_as_tuple(key),
                          std::forward_as_tuple(std::forward<Args>(args)...));
    return {it, true};
  }

  template <class M>
  std::pair<iterator, bool> insert_or_assign(const K& key, M&& value) {
    auto r = try_emplace(key, std::forward<M>(value));
    if (!r.second) r.first->second = std::forward<M>(value);
    return r;
  }

  size_t erase(const K& key) {
    auto it = find(key);
    if (it == entries_.end()) return 0;
    entries_.erase(it);
    return 1;
  }
  // Erases the entry at `pos`; the returned iterator names the entry that followed it.
  iterator erase(const_iterator pos) { return entries_.erase(pos); }

  void clear() { entries_.clear(); }
  void reserve(size_t n) { entries_.reserve(n); }

  friend bool operator==(const FlatMap& a, const FlatMap& b) { return a.entries_ == b.entries_; }

 private:
  static constexpr size_t kExactGrowth = 4;

  iterator lower_bound(const K& key) {
    return std::lower_bound(entries_.begin(), entries_.end(), key,
                            [](const value_type& e, const K& k) { return e.first < k; });
  }
  const_iterator lower_bound(const K& key) const {
    return std::lower_bound(entries_.begin(), entries_.end(), key,
                            [](const value_type& e, const K& k) { return e.first < k; });
  }

  std::vector<value_type> entries_;
};

}  // namespace tovik
