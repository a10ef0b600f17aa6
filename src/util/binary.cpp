#include "util/binary.h"

#include <libdeflate.h>
#include <xxhash.h>

#include <algorithm>
#include <array>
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

// CRC arithmetic over GF(2), bit-reflected as the CRC is: bit 31 is the constant term, and
// multiplying by x is a right shift that folds the polynomial back in. Appending n zero bits to a
// message multiplies its (unfinished) register by x^n modulo the polynomial.
constexpr uint32_t kCrcPoly = 0xEDB88320u;
constexpr uint32_t kCrcOne = 0x80000000u;  // the polynomial 1

// a * b modulo the polynomial.
constexpr uint32_t mult_mod(uint32_t a, uint32_t b) {
  uint32_t product = 0;
  for (uint32_t m = kCrcOne; a != 0; m >>= 1) {
    if (a & m) {
      product ^= b;
      a ^= m;
    }
    b = (b & 1) ? (b >> 1) ^ kCrcPoly : b >> 1;
  }
  return product;
}

// x^(2^k) for k in 0 .. 31. The multiplicative order of x divides 2^32 - 1, so x^(2^32) is x again
// and the powers repeat with period 32.
constexpr std::array<uint32_t, 32> kPowersOfTwo = [] {
  std::array<uint32_t, 32> powers{};
  uint32_t p = kCrcOne >> 1;  // x
  for (uint32_t& power : powers) {
    power = p;
    p = mult_mod(p, p);
  }
  return powers;
}();

// x^(8 * bytes): the factor that appends `bytes` zero bytes. One product per set bit of the length.
uint32_t zero_bytes_factor(uint64_t bytes) {
  uint32_t factor = kCrcOne;
  for (unsigned k = 3; bytes != 0; bytes >>= 1, ++k) {
    if (bytes & 1) factor = mult_mod(kPowersOfTwo[k & 31], factor);
  }
  return factor;
}

}  // namespace

uint32_t crc32_combine(uint32_t crc_a, uint32_t crc_b, uint64_t length_b) {
  if (length_b == 0) return crc_a;
  // The complements at both ends of each CRC cancel in the sum, so the finished values combine
  // directly.
  return mult_mod(zero_bytes_factor(length_b), crc_a) ^ crc_b;
}

uint32_t crc32_join(std::span<const uint32_t> chunk_crcs, uint64_t chunk_bytes, uint64_t total_bytes) {
  if (chunk_crcs.empty()) return 0;
  // Every chunk but the last shifts the running value by the same length: that factor is found
  // once, then each join is one product.
  const uint32_t shift = chunk_crcs.size() > 2 ? zero_bytes_factor(chunk_bytes) : 0;
  uint32_t crc = chunk_crcs[0];
  for (size_t i = 1; i + 1 < chunk_crcs.size(); ++i) crc = mult_mod(shift, crc) ^ chunk_crcs[i];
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
