// Growing a vector ahead of appends without losing amortised growth, and what growing a container
// allocates.
//
// A caller that knows how many values come next reserves for them. An exact reservation
// ("size() + n", batch after batch) reallocates, and copies every value, on every call, which makes
// a run of many small batches quadratic. These keep the doubling push_back has. A caller that must
// hold memory for appends still to come (a commit's apply, which must not run out once its log is
// durable) asks the growth_bytes forms how much they may take.
#pragma once

#include <algorithm>
#include <cstddef>
#include <vector>

namespace tovik {

// Room for `n` values in all: at least double the capacity when it must grow.
template <class T>
void reserve_growing(std::vector<T>& v, size_t n) {
  if (n > v.capacity()) v.reserve(std::max(n, 2 * v.capacity()));
}

// Room for `n` more values than `v` holds.
template <class T>
void reserve_more(std::vector<T>& v, size_t n) {
  reserve_growing(v, v.size() + n);
}

// At most what appending `more` values to `v` allocates: the larger array it moves to (the one it
// leaves is freed after the move); 0 when its capacity holds them.
template <class T>
size_t growth_bytes(const std::vector<T>& v, size_t more) {
  const size_t n = v.size() + more;
  return n > v.capacity() ? 2 * n * sizeof(T) : 0;
}

// At most what inserting `more` new keys into a node-based hash container allocates besides its
// nodes: the larger bucket array it rehashes into.
template <class Unordered>
size_t bucket_growth_bytes(const Unordered& m, size_t more) {
  const size_t n = m.size() + more;
  if (static_cast<float>(n) <= m.max_load_factor() * static_cast<float>(m.bucket_count())) return 0;
  return 2 * n * sizeof(void*);
}

}  // namespace tovik
