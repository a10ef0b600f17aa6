// Copying a row of values (a vector's floats, a NumPy row) as it is, or widened or narrowed between
// f32 and f64, at one speed wherever the two blocks lie.
//
// The C library's memcpy chooses its method by size: from a few kilobytes up, on x86-64, the
// processor's string move (`rep movsb`), which on some processors runs about ten times slower when
// the destination starts a few bytes past the source modulo 4 KiB, and several times slower at
// other distances - which the allocator decides, not the caller. Handing it the row in pieces below
// that size avoids the string move but pays a call, and the library's thresholds, per piece. So a
// row is copied here by one loop of vector registers: SSE2 on every x86-64 processor, 256-bit AVX
// where the processor and the operating system support it (chosen once, at the first copy), and a
// plain loop of 16-byte moves elsewhere. Loads and stores are unaligned; the stores are aligned to
// the register's width after the first one, and the first and last registers of a row overlap the
// loop's instead of reading or writing past either end.
//
// A store whose address matches a later load's modulo 4 KiB, still in flight when that load
// issues, makes the load wait on many processors (a false dependency seen in the low twelve address
// bits). A forward copy meets it when the destination lies a little past the source modulo 4 KiB,
// a backward copy when it lies a little before; so a row whose destination lies less than 256
// bytes past its source (modulo 4 KiB) is copied from its end to its start, any other from its
// start.
//
// A widened or narrowed value is the value a static_cast gives (the packed conversions round as the
// scalar ones do, and quiet a signalling NaN as they do), so every path gives the same bits.
#pragma once

#include <cstddef>
#include <string_view>
#include <vector>

namespace tovik {

// Copies the `n` bytes at `src` to `dst`; the two do not overlap. Any alignment.
void copy_row_bytes(void* dst, const void* src, size_t n) noexcept;
// dst[i] = the f32 whose bytes start at src + 4i, as an f64; `src` of any alignment.
void widen_row(double* dst, const void* src, size_t n) noexcept;
// dst[i] = the f64 whose bytes start at src + 8i, rounded to the nearest f32 (ties to even);
// `src` of any alignment.
void narrow_row(float* dst, const void* src, size_t n) noexcept;

// The ways a row can be copied, for tests and benchmarks that compare them.
struct RowCopyPath {
  std::string_view name;  // "portable", "sse2", "avx"
  void (*copy)(void* dst, const void* src, size_t n) noexcept;
  void (*widen)(double* dst, const void* src, size_t n) noexcept;
  void (*narrow)(float* dst, const void* src, size_t n) noexcept;
};
// Every path this processor can run, the portable one first and the one in use last.
std::vector<RowCopyPath> row_copy_paths();

}  // namespace tovik
