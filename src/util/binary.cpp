#include "util/binary.h"

#include <libdeflate.h>
#include <xxhash.h>

#include <algorithm>
#include <cstdio>
#include <vector>

#include "util/thread_pool.h"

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

// Applies to `crc` the operator that appends `length` zero bytes; with `op`, also builds that
// operator (the matrix crc -> shifted crc) for reuse.
uint32_t shift_by_zeros(uint32_t crc, uint64_t length, uint32_t* op = nullptr) {
  // The operator that appends one zero bit (the reflected polynomial), squared up to one byte,
  // then to 2^k bytes for each bit k of the length.
  uint32_t even[32], odd[32];
  odd[0] = 0xEDB88320u;
  for (int n = 1; n < 32; ++n) odd[n] = uint32_t{1} << (n - 1);
  if (op) {
    for (int n = 0; n < 32; ++n) op[n] = uint32_t{1} << n;
  }
  // Composes `power` into the result: the vector, and the operator's columns when one is built.
  auto apply = [&](const uint32_t* power) {
    crc = gf2_times(power, crc);
    if (op) {
      for (int n = 0; n < 32; ++n) op[n] = gf2_times(power, op[n]);
    }
  };
  gf2_square(even, odd);  // two zero bits
  gf2_square(odd, even);  // four
  while (length != 0) {
    gf2_square(even, odd);  // one byte, then 4, 16, ...
    if (length & 1) apply(even);
    length >>= 1;
    if (length == 0) break;
    gf2_square(odd, even);  // two bytes, then 8, 32, ...
    if (length & 1) apply(odd);
    length >>= 1;
  }
  return crc;
}

}  // namespace

uint32_t crc32_combine(uint32_t crc_a, uint32_t crc_b, uint64_t length_b) {
  if (length_b == 0) return crc_a;
  // The complements at both ends of each CRC cancel in the sum, so the finished values combine
  // directly.
  return shift_by_zeros(crc_a, length_b) ^ crc_b;
}

uint32_t crc32_join(std::span<const uint32_t> chunk_crcs, uint64_t chunk_bytes, uint64_t total_bytes) {
  if (chunk_crcs.empty()) return 0;
  // Every chunk but the last shifts the running value by the same length: that operator is built
  // once, then each join is one matrix-vector product.
  uint32_t op[32];
  const bool whole_chunks = chunk_crcs.size() > 2;
  if (whole_chunks) (void)shift_by_zeros(0, chunk_bytes, op);
  uint32_t crc = chunk_crcs[0];
  for (size_t i = 1; i + 1 < chunk_crcs.size(); ++i) crc = gf2_times(op, crc) ^ chunk_crcs[i];
  if (chunk_crcs.size() > 1) {
    const uint64_t last = total_bytes - chunk_bytes * (chunk_crcs.size() - 1);
    crc = crc32_combine(crc, chunk_crcs.back(), last);
  }
  return crc;
}

uint32_t crc32_parallel(Bytes data, size_t chunk_bytes) {
  if (chunk_bytes == 0) chunk_bytes = parallel_grain().bytes;
  if (data.size() <= chunk_bytes) return crc32(data);
  const size_t chunks = data.size() / chunk_bytes + (data.size() % chunk_bytes != 0);
  std::vector<uint32_t> crcs(chunks);
  ThreadPool::global().run(chunks, [&](size_t c) {
    const size_t at = c * chunk_bytes;
    crcs[c] = crc32(data.subspan(at, std::min(chunk_bytes, data.size() - at)));
  });
  return crc32_join(crcs, chunk_bytes, data.size());
}

uint64_t xxh64(Bytes data) { return XXH64(data.data(), data.size(), 0); }

}  // namespace tovik
