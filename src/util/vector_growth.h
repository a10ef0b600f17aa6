// Growing a vector ahead of appends without losing amortised growth.
//
// A caller that knows how many values come next reserves for them. An exact reservation
// ("size() + n", batch after batch) reallocates, and copies every value, on every call, which makes
// a run of many small batches quadratic. These keep the doubling push_back has.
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

}  // namespace tovik
