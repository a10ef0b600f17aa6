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

uint64_t xxh64(Bytes data) { return XXH64(data.data(), data.size(), 0); }

}  // namespace tovik
