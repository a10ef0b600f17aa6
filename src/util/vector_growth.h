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
#include <cstdint>
#include <cstring>
#include <type_traits>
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

// Appends the `n` values whose bytes start at `src` (any alignment) to `v`, each written once: the
// new elements are not zero-filled before the copy, as a resize would fill them.
//
// The C library is handed the copy in pieces of at most 1 KiB. One call for a row of several
// kilobytes takes its string-move path (`rep movsb`, used from about 2 KiB up on x86-64), which on
// some processors runs about ten times slower when the destination starts a few bytes past the
// source modulo 4 KiB, and several times slower at some distances up to a few hundred bytes - a
// distance the allocator decides, not the caller (two blocks of one power-of-two size that it
// places one after the other lie 16 bytes apart). Below that size the library copies through
// vector registers, at one speed at every distance and as fast as the single call at a good one.
template <class T>
void append_values(std::vector<T>& v, const void* src, size_t n) {
  static_assert(std::is_trivially_copyable_v<T>);
  constexpr size_t kPiece = 1024 / sizeof(T);
  reserve_more(v, n);
  if (reinterpret_cast<uintptr_t>(src) % alignof(T) == 0) {
    const T* p = static_cast<const T*>(src);
    for (size_t i = 0; i < n; i += kPiece) v.insert(v.end(), p + i, p + std::min(n, i + kPiece));
    return;
  }
  // A source unaligned for T (a NumPy view at an odd offset, say) passes through an aligned piece.
  alignas(T) unsigned char piece[kPiece * sizeof(T)];
  const auto* bytes = static_cast<const unsigned char*>(src);
  for (size_t i = 0; i < n; i += kPiece) {
    const size_t k = std::min(kPiece, n - i);
    std::memcpy(piece, bytes + i * sizeof(T), k * sizeof(T));
    const T* p = reinterpret_cast<const T*>(piece);
    v.insert(v.end(), p, p + k);
  }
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
