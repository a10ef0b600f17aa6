// Randomly keyed hashing for in-memory hash maps.
//
// Several maps are keyed by values a user chooses (node keys, ids). With an unkeyed hash a caller
// could pick keys that all land in one bucket and turn every lookup linear; keying the hash with a
// per-process random seed takes that away and also keeps callers from growing a dependence on one
// iteration order. Not a cryptographic MAC: it only has to be unpredictable across processes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace tovik {

uint64_t draw_hash_seed();

// The seed of this process, drawn once from the operating system's entropy. Inline so a hash costs
// no call, only the initialisation guard's load.
inline uint64_t hash_seed() {
  static const uint64_t seed = draw_hash_seed();
  return seed;
}

// Bijective 64-bit finaliser (splitmix64): every input bit reaches every output bit.
inline uint64_t mix64(uint64_t x) {
  x ^= x >> 30;
  x *= 0xBF58476D1CE4E5B9ull;
  x ^= x >> 27;
  x *= 0x94D049BB133111EBull;
  x ^= x >> 31;
  return x;
}

uint64_t seeded_string_hash(std::string_view s);

// Hash functor for integer and string keys. Composite keys fold their fields with `combine`.
struct SeededHash {
  static uint64_t combine(uint64_t h, uint64_t field) { return mix64(h ^ field) + 0x9E3779B97F4A7C15ull; }

  size_t operator()(uint64_t v) const { return static_cast<size_t>(mix64(v ^ hash_seed())); }
  size_t operator()(uint32_t v) const { return (*this)(static_cast<uint64_t>(v)); }
  size_t operator()(const std::string& s) const { return static_cast<size_t>(seeded_string_hash(s)); }
  size_t operator()(std::string_view s) const { return static_cast<size_t>(seeded_string_hash(s)); }
};

// Hash functor for node ids in an open-addressing map whose slot is the hash's low bits (see
// util/dense_hash_map.h). Ids are handed out in sequence, and a bulk load touches them in that
// order: with SeededHash every one of them lands on a random slot, one cache miss per id once the
// index outgrows the cache. Here eight consecutive ids (equal but for their low three bits) share
// one seeded hash and take eight adjacent slots, so a run of ids walks the index a cache line at
// a time. Keyed like SeededHash; a caller choosing ids can put at most eight in one run of slots.
struct SeededRunHash {
  static constexpr uint64_t kRun = 8;
  size_t operator()(uint64_t v) const { return static_cast<size_t>((mix64((v >> 3) ^ hash_seed()) << 3) | (v & (kRun - 1))); }
};

}  // namespace tovik
