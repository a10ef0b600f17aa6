#include "util/binary.h"

#include <libdeflate.h>
#include <xxhash.h>

#include <cstdio>

namespace tovik {

namespace binary_detail {
void out_of_bounds(size_t offset, size_t width, size_t length) {
  std::fprintf(stderr, "tovik: internal error: %zu-byte access at offset %zu of a %zu-byte buffer\n", width, offset, length);
  std::abort();
}
}  // namespace binary_detail

uint32_t crc32(Bytes data) { return crc32_update(0, data); }

uint32_t crc32_update(uint32_t crc, Bytes data) {
  // libdeflate's crc32 takes and returns the finished (complemented) value, so runs chain directly.
  return libdeflate_crc32(crc, data.data(), data.size());
}

namespace {

// CRC arithmetic over GF(2): a 32x32 bit matrix is 32 column words; appending zero bits to a
// message is a linear map of its (unfinished) register.
uint32_t gf2_times(const uint32_t* matrix, uint32_t vector) {
  uint32_t sum = 0;
  for (; vector != 0; vector >>= 1, ++matrix) {
    if (vector & 1) sum ^= *matrix;
  }
  return sum;
}

void gf2_square(uint32_t* square, const uint32_t* matrix) {
  for (int n = 0; n < 32; ++n) square[n] = gf2_times(matrix, matrix[n]);
}

}  // namespace

uint32_t crc32_combine(uint32_t crc_a, uint32_t crc_b, uint64_t length_b) {
  if (length_b == 0) return crc_a;
  // The operator that appends one zero bit (the reflected polynomial), squared up to one byte,
  // then to 2^k bytes for each bit k of the length. The complements at both ends of each CRC
  // cancel in the sum, so the finished values combine directly.
  uint32_t even[32], odd[32];
  odd[0] = 0xEDB88320u;
  for (int n = 1; n < 32; ++n) odd[n] = uint32_t{1} << (n - 1);
  gf2_square(even, odd);  // two zero bits
  gf2_square(odd, even);  // four
  while (true) {
    gf2_square(even, odd);  // one byte, then 4, 16, ...
    if (length_b & 1) crc_a = gf2_times(even, crc_a);
    length_b >>= 1;
    if (length_b == 0) break;
    gf2_square(odd, even);  // two bytes, then 8, 32, ...
    if (length_b & 1) crc_a = gf2_times(odd, crc_a);
    length_b >>= 1;
    if (length_b == 0) break;
  }
  return crc_a ^ crc_b;
}

uint64_t xxh64(Bytes data) { return XXH64(data.data(), data.size(), 0); }

}  // namespace tovik
