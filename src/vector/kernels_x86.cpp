// The AVX2 and AVX-512 kernel paths. This file is compiled with the baseline flags like every other
// one; only the functions below carry a target attribute, so no instruction beyond the baseline can
// reach code that runs before the processor has been asked what it supports (nothing outside these
// functions, no inline function shared with other files, is compiled for a wider target).
#include "vector/kernels.h"

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))

#include <immintrin.h>

#include <cstring>

#include "vector/kernels_impl.h"

#define TOVIK_TARGET_AVX2 __attribute__((target("avx2")))
#define TOVIK_TARGET_AVX512 __attribute__((target("avx2,avx512f,avx512bw,avx512dq,avx512vl")))

namespace tovik::kernel_detail {

namespace {

// ---- AVX2: 8-lane row registers, 8 members per packed group --------------------------------------

TOVIK_TARGET_AVX2 void avx2_row_sums(SumOp op, const float* q, const float* const* rows, size_t count, size_t n,
                                     float* out) {
  row_sums(op, q, RowPointers{rows}, count, n, out);
}

TOVIK_TARGET_AVX2 void avx2_block_sums(SumOp op, const float* q, const float* base, size_t stride, size_t count,
                                       size_t n, float* out) {
  row_sums(op, q, RowStride{base, stride}, count, n, out);
}

TOVIK_TARGET_AVX2 void avx2_packed_sums(SumOp op, SumOrder order, const float* x, const float* packed, size_t count,
                                        size_t n, float* out) {
  packed_sums<v8f, 8>(op, order, x, packed, count, n, out);
}

TOVIK_TARGET_AVX2 void avx2_code_sums(const float* table, const uint8_t* const* codes, size_t count, size_t first,
                                      size_t subspaces, size_t nc, float bound, float* out) {
  code_sums_scalar(table, codes, count, first, subspaces, nc, bound, out);
}

TOVIK_TARGET_AVX2 void avx2_nearest_rows(const float* packed, size_t count, size_t n, const float* rows,
                                         size_t rows_count, uint32_t* out) {
  nearest_rows<v8f, v8i, 8>(packed, count, n, rows, rows_count, out);
}

TOVIK_TARGET_AVX2 void avx2_finish(Finish f, float* out, size_t count) {
  finish_sums<v8f, 8>(f, out, count, [](v8f& v) TOVIK_TARGET_AVX2 {
    __m256 x;
    std::memcpy(&x, &v, sizeof x);
    x = _mm256_sqrt_ps(x);
    std::memcpy(&v, &x, sizeof v);
  });
}

TOVIK_TARGET_AVX2 size_t avx2_first_minimum(const float* d, size_t n) { return first_minimum<v8f, 8>(d, n); }

// ---- AVX-512: 16 members per packed group ---------------------------------------------------------

TOVIK_TARGET_AVX512 void avx512_packed_sums(SumOp op, SumOrder order, const float* x, const float* packed,
                                            size_t count, size_t n, float* out) {
  packed_sums<v16f, 16>(op, order, x, packed, count, n, out);
}

TOVIK_TARGET_AVX512 void avx512_nearest_rows(const float* packed, size_t count, size_t n, const float* rows,
                                             size_t rows_count, uint32_t* out) {
  nearest_rows<v16f, v16i, 16>(packed, count, n, rows, rows_count, out);
}

TOVIK_TARGET_AVX512 void avx512_finish(Finish f, float* out, size_t count) {
  finish_sums<v16f, 16>(f, out, count, [](v16f& v) TOVIK_TARGET_AVX512 {
    __m512 x;
    std::memcpy(&x, &v, sizeof x);
    x = _mm512_maskz_sqrt_ps(0xFFFF, x);  // the unmasked form trips a false uninitialized warning in GCC 12
    std::memcpy(&v, &x, sizeof v);
  });
}

TOVIK_TARGET_AVX512 size_t avx512_first_minimum(const float* d, size_t n) { return first_minimum<v16f, 16>(d, n); }

// Sixteen codes at once, one per lane: four code bytes of every code come in one gather, then each
// byte's table entry in another, added to its lane in subspace order; after each four subspaces the
// sixteen sums stop together once none is below the bound. Codes whose length is no
// multiple of four (a gather would read past them), or tables too large for 32-bit offsets, take the
// scalar road, as do the last count mod 16 codes.
// GCC 12 takes the placeholder vectors its intrinsic headers start gathers and casts from
// (`_mm512_undefined_*`) for uninitialized values.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
TOVIK_TARGET_AVX512 void avx512_code_sums(const float* table, const uint8_t* const* codes, size_t count,
                                          size_t first, size_t subspaces, size_t nc, float bound, float* out) {
  size_t i = 0;
  const size_t last = first + subspaces;
  if (subspaces % 4 == 0 && last * nc < (size_t{1} << 31)) {
    const __m512i low_byte = _mm512_set1_epi32(0xFF);
    const bool bounded = bound < __builtin_inff();
    const __m512 bound_v = _mm512_set1_ps(bound);
    for (; i + 16 <= count; i += 16) {
      __m512i lo, hi;
      std::memcpy(&lo, codes + i, sizeof lo);
      std::memcpy(&hi, codes + i + 8, sizeof hi);
      __m512 acc = _mm512_loadu_ps(out + i);
      for (size_t m = first; m < last; m += 4) {
        const __m512i step = _mm512_set1_epi64(static_cast<long long>(m));
        const __m256i wlo = _mm512_i64gather_epi32(_mm512_add_epi64(lo, step), nullptr, 1);
        const __m256i whi = _mm512_i64gather_epi32(_mm512_add_epi64(hi, step), nullptr, 1);
        const __m512i words = _mm512_inserti64x4(_mm512_castsi256_si512(wlo), whi, 1);
        for (unsigned j = 0; j < 4; ++j) {
          __m512i index = _mm512_and_si512(_mm512_srli_epi32(words, 8 * j), low_byte);
          index = _mm512_add_epi32(index, _mm512_set1_epi32(static_cast<int>((m + j) * nc)));
          acc = _mm512_add_ps(acc, _mm512_i32gather_ps(index, table, 4));
        }
        // The sixteen sums stop together once none is below the bound.
        if (bounded && _mm512_cmp_ps_mask(acc, bound_v, _CMP_LT_OQ) == 0) break;
      }
      _mm512_storeu_ps(out + i, acc);
    }
  }
  code_sums_scalar(table, codes + i, count - i, first, subspaces, nc, bound, out + i);
}
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif

// A row register holds one vector's eight partial sums, which an 8-lane register fits exactly; a
// 16-lane one would need two vectors shuffled into it per load, which buys nothing on a scan that
// memory bounds. The AVX-512 path keeps the AVX2 row kernel.

bool cpu_has_avx2() {
  __builtin_cpu_init();
  return __builtin_cpu_supports("avx2");
}

bool cpu_has_avx512() {
  __builtin_cpu_init();
  return __builtin_cpu_supports("avx2") && __builtin_cpu_supports("avx512f") &&
         __builtin_cpu_supports("avx512bw") && __builtin_cpu_supports("avx512dq") &&
         __builtin_cpu_supports("avx512vl");
}

constexpr KernelTable kAvx2 = {KernelPath::Avx2,   avx2_row_sums, avx2_block_sums,   8,
                               avx2_packed_sums, avx2_code_sums, avx2_nearest_rows, avx2_finish,
                               avx2_first_minimum};
constexpr KernelTable kAvx512 = {KernelPath::Avx512,   avx2_row_sums,  avx2_block_sums, 16,
                                 avx512_packed_sums, avx512_code_sums, avx512_nearest_rows, avx512_finish,
                                 avx512_first_minimum};

}  // namespace

// The compiler's feature test also asks the operating system (XGETBV) whether it saves the wide
// registers, so a path is offered only where it can run.
const KernelTable* avx2_table() {
  static const bool ok = cpu_has_avx2();
  return ok ? &kAvx2 : nullptr;
}

const KernelTable* avx512_table() {
  static const bool ok = cpu_has_avx512();
  return ok ? &kAvx512 : nullptr;
}

}  // namespace tovik::kernel_detail

#else

namespace tovik::kernel_detail {
const KernelTable* avx2_table() { return nullptr; }
const KernelTable* avx512_table() { return nullptr; }
}  // namespace tovik::kernel_detail

#endif
