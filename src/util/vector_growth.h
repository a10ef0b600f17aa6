// Growing a vector ahead of appends without losing amortised growth, appending raw values, and
// what growing a container allocates.
//
// A caller that knows how many values come next reserves for them. An exact reservation
// ("size() + n", batch after batch) reallocates, and copies every value, on every call, which makes
// a run of many small batches quadratic. These keep the doubling push_back has. A caller that must
// hold memory for appends still to come (a commit's apply, which must not run out once its log is
// durable) asks the growth_bytes forms how much they may take.
#pragma once

#include <algorithm>
#include <cstddef>
#include <type_traits>
#include <vector>

#include "util/row_copy.h"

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

namespace vector_growth_detail {
#if defined(__GLIBCXX__) && !defined(_GLIBCXX_DEBUG) && !defined(_GLIBCXX_SANITIZE_VECTOR)
// The standard vector offers no way to take new elements without writing each (a resize fills
// them, an insert copies them through the library), so with the standard library this builds with
// (GCC's) its end is moved by hand: a class derived from the vector may name the member that holds
// it. Only elements of a trivial type are made this way, whose storage holds them as soon as it is
// allocated.
template <class T>
struct VectorEnd : std::vector<T> {
  static void move(std::vector<T>& v, size_t n) { (v.*&VectorEnd::_M_impl)._M_finish += n; }
};
inline constexpr bool kMovesEnd = true;
#else
inline constexpr bool kMovesEnd = false;
#endif
}  // namespace vector_growth_detail

// `n` more elements at the end of `v`, not written: the caller writes every one of them before
// anything else reads `v` or can throw. Growth keeps the doubling of push_back. (Where the end
// cannot be moved by hand, the new elements are zero-filled first.)
template <class T>
T* grow_unwritten(std::vector<T>& v, size_t n) {
  static_assert(std::is_trivial_v<T>);
  reserve_more(v, n);
  const size_t at = v.size();
  if constexpr (vector_growth_detail::kMovesEnd) {
    vector_growth_detail::VectorEnd<T>::move(v, n);
  } else {
    v.resize(at + n);
  }
  return v.data() + at;
}

// Appends the `n` values whose bytes start at `src` (any alignment) to `v`, each written once (the
// new elements are not zero-filled first), by the row copy of util/row_copy.h: at one speed
// wherever the allocator put the values, whatever their number.
template <class T>
void append_values(std::vector<T>& v, const void* src, size_t n) {
  copy_row_bytes(grow_unwritten(v, n), src, n * sizeof(T));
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
