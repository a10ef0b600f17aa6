/*
 * Draws the random seed that keys string hashes.
 */
#include "util/seeded_hash.h"

#include <xxhash.h>

#include <random>

namespace tovik {

uint64_t draw_hash_seed() {
  std::random_device rd;
  // One draw fills only 32 bits.
  return (static_cast<uint64_t>(rd()) << 32) ^ static_cast<uint64_t>(rd());
}

// Results hold only within this process.
uint64_t seeded_string_hash(std::string_view s) { return XXH64(s.data(), s.size(), hash_seed()); }

}  // namespace tovik
