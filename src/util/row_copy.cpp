// One copy loop, written once over GCC/Clang vector types and compiled three times: in a function
// of the baseline target (SSE2 on x86-64, 16-byte registers; the portable path elsewhere), and on
// x86-64 in a function compiled for AVX (32-byte registers), which is only called once the
// processor has said it runs it. The loop bodies are always inlined into those functions, so each
// is compiled with its caller's instruction set and never on its own.
#include "util/row_copy.h"

#include <cstdint>
#include <cstring>

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#include <immintrin.h>
#endif

#define TOVIK_ROW_INLINE [[gnu::always_inline]] inline

namespace tovik {
namespace {

typedef long long v2q __attribute__((vector_size(16)));
typedef long long v4q __attribute__((vector_size(32)));
typedef float v4f __attribute__((vector_size(16)));
typedef double v4d __attribute__((vector_size(32)));

// The compiler sees a loop that loads and stores the same bytes as a copy and may make it a call
// of the library's memcpy again; a source address it cannot follow keeps the loop a loop. (The asm
// emits nothing.)
template <class P>
TOVIK_ROW_INLINE void hide(P& p) {
  asm("" : "+r"(p));
}

template <class V>
TOVIK_ROW_INLINE void load(V& v, const unsigned char* p) {
  std::memcpy(&v, p, sizeof v);
}

template <class V>
TOVIK_ROW_INLINE void store(unsigned char* p, const V& v) {
  std::memcpy(p, &v, sizeof v);
}

// Fewer than 16 bytes: two moves of the widest power of two that fits, from each end (overlapping
// in the middle), so no byte outside the row is touched.
TOVIK_ROW_INLINE void copy_short(unsigned char* d, const unsigned char* s, size_t n) {
  if (n >= 8) {
    uint64_t a, b;
    std::memcpy(&a, s, 8);
    std::memcpy(&b, s + n - 8, 8);
    std::memcpy(d, &a, 8);
    std::memcpy(d + n - 8, &b, 8);
  } else if (n >= 4) {
    uint32_t a, b;
    std::memcpy(&a, s, 4);
    std::memcpy(&b, s + n - 4, 4);
    std::memcpy(d, &a, 4);
    std::memcpy(d + n - 4, &b, 4);
  } else if (n > 0) {
    const unsigned char a = s[0], b = s[n / 2], c = s[n - 1];
    d[0] = a;
    d[n / 2] = b;
    d[n - 1] = c;
  }
}

// At most 8 registers: every byte loaded before any is stored, the first and last registers
// overlapping. n >= sizeof(V).
template <class V>
TOVIK_ROW_INLINE void copy_few(unsigned char* d, const unsigned char* s, size_t n) {
  constexpr size_t W = sizeof(V);
  V a, b, c, e, f, g, h, k;
  if (n <= 2 * W) {
    load(a, s);
    load(b, s + n - W);
    store(d, a);
    store(d + n - W, b);
  } else if (n <= 4 * W) {
    load(a, s);
    load(b, s + W);
    load(c, s + n - 2 * W);
    load(e, s + n - W);
    store(d, a);
    store(d + W, b);
    store(d + n - 2 * W, c);
    store(d + n - W, e);
  } else {
    load(a, s);
    load(b, s + W);
    load(c, s + 2 * W);
    load(e, s + 3 * W);
    load(f, s + n - 4 * W);
    load(g, s + n - 3 * W);
    load(h, s + n - 2 * W);
    load(k, s + n - W);
    store(d, a);
    store(d + W, b);
    store(d + 2 * W, c);
    store(d + 3 * W, e);
    store(d + n - 4 * W, f);
    store(d + n - 3 * W, g);
    store(d + n - 2 * W, h);
    store(d + n - W, k);
  }
}

// Four registers at a time over [d, d + n), the stores aligned to the register's width; the
// registers of the row's ends are loaded first and stored last, so the unaligned first and last
// pieces need no loop of their own. n > 8 registers.
template <class V>
TOVIK_ROW_INLINE void copy_forward(unsigned char* d, const unsigned char* s, size_t n) {
  constexpr size_t W = sizeof(V);
  V first, t0, t1, t2, t3;
  load(first, s);
  load(t0, s + n - 4 * W);
  load(t1, s + n - 3 * W);
  load(t2, s + n - 2 * W);
  load(t3, s + n - W);
  const size_t skip = W - reinterpret_cast<uintptr_t>(d) % W;  // 1..W: the first register covers it
  unsigned char* dst = d + skip;
  const unsigned char* src = s + skip;
  unsigned char* const last = d + n - 4 * W;  // from here on the last four registers cover the rest
  while (dst < last) {
    hide(src);
    V a, b, c, e;
    load(a, src);
    load(b, src + W);
    load(c, src + 2 * W);
    load(e, src + 3 * W);
    store(dst, a);
    store(dst + W, b);
    store(dst + 2 * W, c);
    store(dst + 3 * W, e);
    dst += 4 * W;
    src += 4 * W;
  }
  store(d, first);
  store(d + n - 4 * W, t0);
  store(d + n - 3 * W, t1);
  store(d + n - 2 * W, t2);
  store(d + n - W, t3);
}

// The same from the row's end to its start.
template <class V>
TOVIK_ROW_INLINE void copy_backward(unsigned char* d, const unsigned char* s, size_t n) {
  constexpr size_t W = sizeof(V);
  V h0, h1, h2, h3, end;
  load(h0, s);
  load(h1, s + W);
  load(h2, s + 2 * W);
  load(h3, s + 3 * W);
  load(end, s + n - W);
  const size_t tail = reinterpret_cast<uintptr_t>(d + n) % W;  // 0..W-1: the last register covers it
  unsigned char* dst = d + n - tail;
  const unsigned char* src = s + n - tail;
  unsigned char* const first = d + 4 * W;  // below this the first four registers cover the rest
  while (dst > first) {
    dst -= 4 * W;
    src -= 4 * W;
    hide(src);
    V a, b, c, e;
    load(a, src);
    load(b, src + W);
    load(c, src + 2 * W);
    load(e, src + 3 * W);
    store(dst, a);
    store(dst + W, b);
    store(dst + 2 * W, c);
    store(dst + 3 * W, e);
  }
  store(d + n - W, end);
  store(d, h0);
  store(d + W, h1);
  store(d + 2 * W, h2);
  store(d + 3 * W, h3);
}

// The loads of a forward copy run ahead of its stores by up to the stores the processor holds in
// flight, a few hundred bytes in a loop of this width; beyond that a forward copy meets no store it
// could be mistaken for. A backward copy is no remedy everywhere: on processors whose first-level
// prefetch follows ascending streams it runs up to 1.8 times slower at some distances (measured
// where the destination lies 32 to 63 bytes past the source modulo 64).
constexpr uintptr_t kBackwardBelow = 256;

template <class V>
TOVIK_ROW_INLINE void copy_with(void* dst, const void* src, size_t n) {
  auto* d = static_cast<unsigned char*>(dst);
  const auto* s = static_cast<const unsigned char*>(src);
  constexpr size_t W = sizeof(V);
  if (n < 16) return copy_short(d, s, n);
  if constexpr (W > 16) {
    if (n < W) return copy_few<v2q>(d, s, n);
  }
  if (n <= 8 * W) return copy_few<V>(d, s, n);
  // Destination a little past the source, modulo 4 KiB: from the end (see the header).
  const uintptr_t distance = (reinterpret_cast<uintptr_t>(d) - reinterpret_cast<uintptr_t>(s)) % 4096;
  if (distance != 0 && distance < kBackwardBelow) return copy_backward<V>(d, s, n);
  copy_forward<V>(d, s, n);
}

// dst[i] = To(the From at src + i * sizeof(From)), eight values a step, the last step moved back to
// end at the row's end (its values written again, the same); a row shorter than one step value by
// value. `VFrom` and `VTo` hold four values of each type.
template <class From, class To, class VFrom, class VTo>
TOVIK_ROW_INLINE void convert_with(To* dst, const void* src, size_t n) {
  const auto* s = static_cast<const unsigned char*>(src);
  auto* d = reinterpret_cast<unsigned char*>(dst);
  if (n < 8) {
    for (size_t i = 0; i < n; ++i) {
      From x;
      std::memcpy(&x, s + sizeof(From) * i, sizeof(From));
      dst[i] = static_cast<To>(x);
    }
    return;
  }
  for (size_t i = 0;; i += 8) {
    if (i + 8 > n) i = n - 8;
    VFrom a, b;
    load(a, s + sizeof(From) * i);
    load(b, s + sizeof(From) * (i + 4));
    store(d + sizeof(To) * i, __builtin_convertvector(a, VTo));
    store(d + sizeof(To) * (i + 4), __builtin_convertvector(b, VTo));
    if (i + 8 == n) return;
  }
}

TOVIK_ROW_INLINE void widen_with(double* dst, const void* src, size_t n) {
  convert_with<float, double, v4f, v4d>(dst, src, n);
}

TOVIK_ROW_INLINE void narrow_with(float* dst, const void* src, size_t n) {
  convert_with<double, float, v4d, v4f>(dst, src, n);
}

// ---- Paths ----------------------------------------------------------------------------------------

void baseline_copy(void* dst, const void* src, size_t n) noexcept { copy_with<v2q>(dst, src, n); }
void baseline_widen(double* dst, const void* src, size_t n) noexcept { widen_with(dst, src, n); }
void baseline_narrow(float* dst, const void* src, size_t n) noexcept { narrow_with(dst, src, n); }

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
constexpr RowCopyPath kBaseline = {"sse2", baseline_copy, baseline_widen, baseline_narrow};

[[gnu::target("avx")]] void avx_copy(void* dst, const void* src, size_t n) noexcept { copy_with<v4q>(dst, src, n); }
// Written with the intrinsics: the compiler widens a vector of four f32 in two halves.
[[gnu::target("avx")]] void avx_widen(double* dst, const void* src, size_t n) noexcept {
  if (n < 8) return widen_with(dst, src, n);
  const auto* s = static_cast<const unsigned char*>(src);
  for (size_t i = 0;; i += 8) {
    if (i + 8 > n) i = n - 8;
    const __m128 a = _mm_loadu_ps(reinterpret_cast<const float*>(s + 4 * i));
    const __m128 b = _mm_loadu_ps(reinterpret_cast<const float*>(s + 4 * i + 16));
    _mm256_storeu_pd(dst + i, _mm256_cvtps_pd(a));
    _mm256_storeu_pd(dst + i + 4, _mm256_cvtps_pd(b));
    if (i + 8 == n) return;
  }
}
[[gnu::target("avx")]] void avx_narrow(float* dst, const void* src, size_t n) noexcept { narrow_with(dst, src, n); }
constexpr RowCopyPath kAvx = {"avx", avx_copy, avx_widen, avx_narrow};

// The compiler's feature test also asks the operating system (XGETBV) whether it saves the 32-byte
// registers.
bool cpu_has_avx() {
  __builtin_cpu_init();
  return __builtin_cpu_supports("avx");
}

const RowCopyPath& path_in_use() {
  static const RowCopyPath& path = cpu_has_avx() ? kAvx : kBaseline;
  return path;
}
#else
constexpr RowCopyPath kBaseline = {"portable", baseline_copy, baseline_widen, baseline_narrow};

const RowCopyPath& path_in_use() { return kBaseline; }
#endif

}  // namespace

void copy_row_bytes(void* dst, const void* src, size_t n) noexcept { path_in_use().copy(dst, src, n); }
void widen_row(double* dst, const void* src, size_t n) noexcept { path_in_use().widen(dst, src, n); }
void narrow_row(float* dst, const void* src, size_t n) noexcept { path_in_use().narrow(dst, src, n); }

std::vector<RowCopyPath> row_copy_paths() {
  std::vector<RowCopyPath> paths{kBaseline};
  if (&path_in_use() != &kBaseline) paths.push_back(path_in_use());
  return paths;
}

}  // namespace tovik
