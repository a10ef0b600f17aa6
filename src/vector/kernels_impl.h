// The kernel bodies, written once over GCC/Clang vector types and instantiated by each path inside
// a function compiled for that path's instruction set (kernels.cpp for the portable path,
// kernels_x86.cpp for AVX2 and AVX-512). Every function here is always inlined into such a caller,
// so it is compiled with the caller's instruction set and never on its own. Only kernel files include
// this header.
//
// Exactness: each sum is formed in the order that kernels.h states, one sum per lane or register;
// no function here adds two partial sums of one result in another order.
#pragma once

#include <cstddef>
#include <cstdint>
#include <bit>
#include <cstring>

#include "vector/kernels.h"

#define TOVIK_KERNEL_INLINE [[gnu::always_inline]] inline
// Vectors pass between these functions by reference only: a vector passed or returned by value
// would have a calling convention that depends on the target of the function it crosses.

namespace tovik::kernel_detail {

typedef float v4f __attribute__((vector_size(16)));
typedef float v8f __attribute__((vector_size(32)));
typedef float v16f __attribute__((vector_size(64)));
typedef int32_t v4i __attribute__((vector_size(16)));
typedef int32_t v8i __attribute__((vector_size(32)));
typedef int32_t v16i __attribute__((vector_size(64)));

template <class V>
TOVIK_KERNEL_INLINE void load(V& v, const float* p) {
  std::memcpy(&v, p, sizeof v);
}

template <class V>
TOVIK_KERNEL_INLINE void store(float* p, const V& v) {
  std::memcpy(p, &v, sizeof v);
}

// x in every lane, written lane by lane: compilers turn this loop into one broadcast. (V{} + x is a
// real addition, −0 becoming +0, left in the loop as an extra scalar add; an initializer list or
// x − V{} becomes one masked insert per lane with some compilers.)
template <class V>
TOVIK_KERNEL_INLINE void splat(V& v, float x) {
  for (size_t l = 0; l < sizeof(V) / sizeof(float); ++l) v[l] = x;
}

// acc += the term of a and b, lane by lane; `b` is loaded from p.
template <SumOp op, class V>
TOVIK_KERNEL_INLINE void add_term(V& acc, const V& a, const float* p) {
  V b;
  load(b, p);
  if constexpr (op == SumOp::Dot) {
    acc += a * b;
  } else {
    const V d = a - b;
    acc += d * d;
  }
}

template <SumOp op>
TOVIK_KERNEL_INLINE float scalar_term(float a, float b) {
  if constexpr (op == SumOp::Dot) {
    return a * b;
  } else {
    const float d = a - b;
    return d * d;
  }
}

// ---- Row kernels: one vector's eight partial sums in one 8-lane register ----------------------------

// Where row i lies: given by pointer, or at a fixed stride from a base.
struct RowPointers {
  const float* const* rows;
  const float* operator[](size_t i) const { return rows[i]; }
};
struct RowStride {
  const float* base;
  size_t stride;
  const float* operator[](size_t i) const { return base + i * stride; }
};

// Rows first..first+B against q: each row has its own register of partial sums s0..s7, and the rows'
// loads and additions interleave.
template <SumOp op, int B, class Rows>
TOVIK_KERNEL_INLINE void row_group(const float* q, const Rows& rows, size_t first, size_t n, float* out) {
  v8f acc[B];
  const float* row[B];
#pragma GCC unroll 16
  for (int b = 0; b < B; ++b) {
    acc[b] = v8f{};
    row[b] = rows[first + b];
  }
  const size_t blocks = n / 8;
  for (size_t k = 0; k < blocks; ++k) {
    v8f qv;
    load(qv, q + 8 * k);
#pragma GCC unroll 16
    for (int b = 0; b < B; ++b) add_term<op>(acc[b], qv, row[b] + 8 * k);
  }
#pragma GCC unroll 16
  for (int b = 0; b < B; ++b) {
    float s[8];
    store(s, acc[b]);
    float s0 = s[0];
    for (size_t i = blocks * 8; i < n; ++i) s0 += scalar_term<op>(q[i], row[b][i]);
    float r = s0 + s[1];
    r = r + s[2];
    r = r + s[3];
    r = r + s[4];
    r = r + s[5];
    r = r + s[6];
    r = r + s[7];
    out[b] = r;
  }
}

// Rows computed together: enough independent chains of additions to keep the adders busy, few
// enough registers to hold them.
inline constexpr int kRowBatch = 4;

// Asks for the rows of the next batch while this one is computed: rows come from anywhere (a matrix
// far larger than the caches, or vectors scattered over a store), and the hardware prefetcher
// follows four interleaved streams less well than it follows one.
template <class Rows>
TOVIK_KERNEL_INLINE void prefetch_rows(const Rows& rows, size_t first, size_t count, size_t n) {
  for (size_t b = first; b < first + count; ++b) {
    for (size_t off = 0; off < n; off += 16) __builtin_prefetch(rows[b] + off);
  }
}

template <SumOp op, class Rows>
TOVIK_KERNEL_INLINE void row_sums_op(const float* q, const Rows& rows, size_t count, size_t n, float* out) {
  size_t i = 0;
  for (; i + kRowBatch <= count; i += kRowBatch) {
    if (i + 2 * kRowBatch <= count) prefetch_rows(rows, i + kRowBatch, kRowBatch, n);
    row_group<op, kRowBatch>(q, rows, i, n, out + i);
  }
  for (; i < count; ++i) row_group<op, 1>(q, rows, i, n, out + i);
}

template <class Rows>
TOVIK_KERNEL_INLINE void row_sums(SumOp op, const float* q, const Rows& rows, size_t count, size_t n, float* out) {
  if (op == SumOp::Dot) {
    row_sums_op<SumOp::Dot>(q, rows, count, n, out);
  } else {
    row_sums_op<SumOp::SquaredDiff>(q, rows, count, n, out);
  }
}

// ---- Packed kernels: one member per lane ---------------------------------------------------------

// Stores the first `lanes` values of v (all of them for a full group).
template <class V, size_t W>
TOVIK_KERNEL_INLINE void store_lanes(float* out, const V& v, size_t lanes) {
  if (lanes == W) {
    store(out, v);
  } else {
    float tmp[W];
    store(tmp, v);
    for (size_t l = 0; l < lanes; ++l) out[l] = tmp[l];
  }
}

// Eight-lane order for one group: partial sum j of every member in register acc[j].
template <SumOp op, class V, size_t W>
TOVIK_KERNEL_INLINE void eight_lane_group(const float* x, const float* group, size_t n, V& r) {
  V acc[8];
#pragma GCC unroll 8
  for (int j = 0; j < 8; ++j) acc[j] = V{};
  const size_t blocks = n / 8;
  for (size_t k = 0; k < blocks; ++k) {
    const float* p = group + 8 * k * W;
#pragma GCC unroll 8
    for (int j = 0; j < 8; ++j) {
      V xv;
      splat(xv, x[8 * k + j]);
      add_term<op>(acc[j], xv, p + j * W);
    }
  }
  for (size_t i = blocks * 8; i < n; ++i) {
    V xv;
    splat(xv, x[i]);
    add_term<op>(acc[0], xv, group + i * W);
  }
  r = acc[0] + acc[1];
  r = r + acc[2];
  r = r + acc[3];
  r = r + acc[4];
  r = r + acc[5];
  r = r + acc[6];
  r = r + acc[7];
}

// Sequential order, G groups side by side so their running sums overlap.
template <SumOp op, class V, size_t W, int G>
TOVIK_KERNEL_INLINE void sequential_groups(const float* x, const float* groups, size_t n, V* out) {
  V acc[G];
#pragma GCC unroll 8
  for (int g = 0; g < G; ++g) acc[g] = V{};
  const size_t stride = n * W;
  size_t e = 0;
  if constexpr (op == SumOp::SquaredDiff) {
    // The sum starts at +0 and a square is never −0, so its first addition gives the square itself
    // (NaN included) and is left out.
    if (n != 0) {
      V xv;
      splat(xv, x[0]);
#pragma GCC unroll 8
      for (int g = 0; g < G; ++g) {
        V b;
        load(b, groups + g * stride);
        const V d = xv - b;
        acc[g] = d * d;
      }
      e = 1;
    }
  }
  for (; e < n; ++e) {
    V xv;
    splat(xv, x[e]);
#pragma GCC unroll 8
    for (int g = 0; g < G; ++g) add_term<op>(acc[g], xv, groups + g * stride + e * W);
  }
#pragma GCC unroll 8
  for (int g = 0; g < G; ++g) out[g] = acc[g];
}

template <SumOp op, class V, size_t W>
TOVIK_KERNEL_INLINE void packed_sums_op(SumOrder order, const float* x, const float* packed, size_t count, size_t n,
                                        float* out) {
  const size_t groups = (count + W - 1) / W;
  const size_t stride = n * W;
  if (order == SumOrder::EightLane) {
    for (size_t g = 0; g < groups; ++g) {
      V r;
      eight_lane_group<op, V, W>(x, packed + g * stride, n, r);
      const size_t lanes = count - g * W < W ? count - g * W : W;
      store_lanes<V, W>(out + g * W, r, lanes);
    }
    return;
  }
  constexpr int kGroups = 8;
  size_t g = 0;
  for (; g + kGroups <= groups; g += kGroups) {
    V r[kGroups];
    sequential_groups<op, V, W, kGroups>(x, packed + g * stride, n, r);
#pragma GCC unroll 8
    for (int i = 0; i < kGroups; ++i) {
      const size_t first = (g + i) * W;
      store_lanes<V, W>(out + first, r[i], count - first < W ? count - first : W);
    }
  }
  for (; g < groups; ++g) {
    V r[1];
    sequential_groups<op, V, W, 1>(x, packed + g * stride, n, r);
    const size_t first = g * W;
    store_lanes<V, W>(out + first, r[0], count - first < W ? count - first : W);
  }
}

template <class V, size_t W>
TOVIK_KERNEL_INLINE void packed_sums(SumOp op, SumOrder order, const float* x, const float* packed, size_t count,
                                     size_t n, float* out) {
  if (op == SumOp::Dot) {
    packed_sums_op<SumOp::Dot, V, W>(order, x, packed, count, n, out);
  } else {
    packed_sums_op<SumOp::SquaredDiff, V, W>(order, x, packed, count, n, out);
  }
}

// ---- Nearest rows, one member per lane ------------------------------------------------------------

// For every member of a packed set, the first of `rows_count` rows (row-major, n values each) with the
// strictly smallest running sum of squared differences (member − row, in position order): what a
// scan keeping `best` with `d < best` finds, NaN never chosen, row 0 when none is below +infinity.
// Rows are tried in order and each lane keeps its own best, so nothing is reordered.
template <class V, class VI, size_t W>
TOVIK_KERNEL_INLINE void nearest_rows(const float* packed, size_t count, size_t n, const float* rows,
                                      size_t rows_count, uint32_t* out) {
  const size_t groups = (count + W - 1) / W;
  for (size_t g = 0; g < groups; ++g) {
    const float* group = packed + g * n * W;
    V best;
    splat(best, __builtin_inff());
    VI index = VI{};
    for (size_t r = 0; r < rows_count; ++r) {
      const float* row = rows + r * n;
      V acc = V{};
      for (size_t e = 0; e < n; ++e) {
        V x;
        load(x, group + e * W);
        V y;
        splat(y, row[e]);
        const V d = x - y;
        acc += d * d;
      }
      const auto nearer = acc < best;
      best = nearer ? acc : best;
      VI here = VI{};
      here += static_cast<int32_t>(r);
      index = nearer ? here : index;
    }
    const size_t first = g * W;
    const size_t lanes = count - first < W ? count - first : W;
    for (size_t l = 0; l < lanes; ++l) out[first + l] = static_cast<uint32_t>(index[l]);
  }
}

// ---- Finishing sums into distances ---------------------------------------------------------------

// 1 − s and −s lane by lane; √s is left to each path (its instruction is not a vector operator), as
// `sqrt_lanes(V&)` supplied by the caller.
template <class V, size_t W, class Sqrt>
TOVIK_KERNEL_INLINE void finish_sums(Finish f, float* out, size_t count, Sqrt&& sqrt_lanes) {
  size_t i = 0;
  for (; i + W <= count; i += W) {
    V v;
    load(v, out + i);
    if (f == Finish::OneMinus) {
      V one;
      splat(one, 1.0f);
      v = one - v;
    } else if (f == Finish::Negate) {
      v = -v;
    } else {
      sqrt_lanes(v);
    }
    store(out + i, v);
  }
  for (; i < count; ++i) {
    if (f == Finish::OneMinus) {
      out[i] = 1.0f - out[i];
    } else if (f == Finish::Negate) {
      out[i] = -out[i];
    } else {
      out[i] = __builtin_sqrtf(out[i]);
    }
  }
}

// ---- First minimum ---------------------------------------------------------------------------------

// Lane-wise minimum first (a comparison and a select per lane, which takes no NaN), then the first
// position that holds it. Taking the smallest value in any order finds the same value a scan finds;
// −0 and +0 compare equal, so the first of them is found either way.
template <class V, size_t W>
TOVIK_KERNEL_INLINE size_t first_minimum(const float* d, size_t n) {
  constexpr float kInf = __builtin_inff();
  V m;
  splat(m, kInf);
  size_t i = 0;
  for (; i + W <= n; i += W) {
    V v;
    load(v, d + i);
    m = v < m ? v : m;
  }
  float lanes[W];
  store(lanes, m);
  float best = kInf;
  for (size_t l = 0; l < W; ++l) best = lanes[l] < best ? lanes[l] : best;
  for (; i < n; ++i) best = d[i] < best ? d[i] : best;
  if (!(best < kInf)) return 0;
  for (size_t j = 0;; ++j) {
    if (d[j] == best) return j;
  }
}

// ---- Code sums: one running sum per code, eight codes side by side ------------------------------

// Each code's sum is one chain of dependent additions, so eight codes run side by side to overlap
// them; their bytes are read eight at a time as one little-endian word and taken apart by shifts,
// which costs fewer loads than the table look-ups they feed. After each eight subspaces the eight
// sums stop together once none of them is below `bound` (see `KernelTable::code_sums`).
TOVIK_KERNEL_INLINE void code_sums_scalar(const float* table, const uint8_t* const* codes, size_t count,
                                          size_t first, size_t subspaces, size_t nc, float bound, float* out) {
  const size_t last = first + subspaces;
  constexpr int kCodes = 8;
  constexpr bool kLittle = std::endian::native == std::endian::little;
  const bool bounded = bound < __builtin_inff();
  size_t i = 0;
  for (; i + kCodes <= count; i += kCodes) {
    float a[kCodes];
    const uint8_t* c[kCodes];
#pragma GCC unroll 8
    for (int b = 0; b < kCodes; ++b) {
      a[b] = out[i + b];
      c[b] = codes[i + b];
    }
    size_t m = first;
    bool stopped = false;
    if constexpr (kLittle) {
      for (; m + 8 <= last; m += 8) {
        uint64_t w[kCodes];
#pragma GCC unroll 8
        for (int b = 0; b < kCodes; ++b) std::memcpy(&w[b], c[b] + m, 8);
#pragma GCC unroll 8
        for (int j = 0; j < 8; ++j) {
          const float* row = table + (m + j) * nc;
#pragma GCC unroll 8
          for (int b = 0; b < kCodes; ++b) a[b] += row[(w[b] >> (8 * j)) & 0xFF];
        }
        bool any_below = !bounded;
#pragma GCC unroll 8
        for (int b = 0; b < kCodes; ++b) any_below |= a[b] < bound;
        if (!any_below) {
          stopped = true;
          break;
        }
      }
    }
    if (!stopped) {
      for (; m < last; ++m) {
        const float* row = table + m * nc;
#pragma GCC unroll 8
        for (int b = 0; b < kCodes; ++b) a[b] += row[c[b][m]];
      }
    }
#pragma GCC unroll 8
    for (int b = 0; b < kCodes; ++b) out[i + b] = a[b];
  }
  for (; i < count; ++i) {
    const uint8_t* c = codes[i];
    float a = out[i];
    for (size_t m = first; m < last; ++m) a += table[m * nc + c[m]];
    out[i] = a;
  }
}

}  // namespace tovik::kernel_detail
