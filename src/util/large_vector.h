// Vectors of a few MiB or more, advised onto huge pages before their first write.
//
// A fold builds arrays of hundreds of MiB from fresh memory: on 4 KiB pages each one costs a
// fault, a memory charge and a page clear per page as it is first written, and a TLB miss per
// page when it is read at random. The advice is given to the room a vector has not written yet,
// so those pages arrive as huge pages; what is already written stays as it is.
#pragma once

#include <cstddef>
#include <type_traits>
#include <vector>

#include "util/platform.h"

namespace tovik {

// Below this an array is left to the allocator as it comes: the huge pages inside it would be few.
inline constexpr size_t kLargeArrayBytes = size_t{4} << 20;

// Room for `n` values, the room past size() advised onto huge pages when it is large.
template <class T>
void reserve_large(std::vector<T>& v, size_t n) {
  if (n <= v.capacity()) return;
  v.reserve(n);
  const size_t room = (v.capacity() - v.size()) * sizeof(T);
  if (room >= kLargeArrayBytes) (void)advise_huge_pages(v.data() + v.size(), room);
}

// resize() on room reserved by reserve_large.
template <class T>
void resize_large(std::vector<T>& v, size_t n) {
  reserve_large(v, n);
  v.resize(n);
}
template <class T>
void resize_large(std::vector<T>& v, size_t n, const std::type_identity_t<T>& value) {
  reserve_large(v, n);
  v.resize(n, value);
}

// A vector of `n` copies of `value`, as std::vector(n, value), on advised room.
template <class T>
std::vector<T> large_vector(size_t n, const std::type_identity_t<T>& value = T()) {
  std::vector<T> v;
  resize_large(v, n, value);
  return v;
}

}  // namespace tovik
