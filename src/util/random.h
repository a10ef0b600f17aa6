// Pseudo-random numbers for k-means++ seeding and codebook seeding: a small, fast generator that a
// caller can seed for reproducible runs, or seed from operating-system entropy.
#pragma once

#include <cstdint>

namespace tovik {

// 64 bits from the operating system's entropy source.
uint64_t os_entropy_u64();

// xoshiro256** seeded through SplitMix64, so any 64-bit seed (zero included) gives a sound state.
class Rng {
 public:
  explicit Rng(uint64_t seed);
  // A generator seeded from operating-system entropy.
  static Rng from_entropy() { return Rng(os_entropy_u64()); }

  uint64_t next_u64();
  uint32_t next_u32() { return static_cast<uint32_t>(next_u64() >> 32); }
  // Uniform in [0, m) without modulo bias; m must be at least 1.
  uint64_t uniform_below(uint64_t m);
  // Uniform in [0, 1) from 24 random bits: (32-bit draw >> 8) * 2^-24, exact in f32.
  float uniform_f32() { return static_cast<float>(next_u32() >> 8) * (1.0f / 16777216.0f); }

 private:
  uint64_t s_[4];
};

}  // namespace tovik
