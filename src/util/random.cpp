#include "util/random.h"

#include <sys/random.h>
#include <unistd.h>

#include <chrono>
#include <cstring>

namespace tovik {

namespace {
uint64_t splitmix64(uint64_t& x) {
  uint64_t z = (x += 0x9E3779B97F4A7C15ull);
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
  return z ^ (z >> 31);
}
uint64_t rotl(uint64_t x, int k) { return (x << k) | (x >> (64 - k)); }
}  // namespace

uint64_t os_entropy_u64() {
  uint64_t v = 0;
  if (getentropy(&v, sizeof v) == 0) return v;
  // The entropy source is not expected to fail; if it does, seeding from the clock and the process
  // id still gives distinct runs, which is all the seeding needs (nothing here is secret).
  uint64_t x = static_cast<uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count()) ^
               (static_cast<uint64_t>(getpid()) << 32);
  return splitmix64(x);
}

Rng::Rng(uint64_t seed) {
  uint64_t x = seed;
  for (auto& s : s_) s = splitmix64(x);
}

uint64_t Rng::next_u64() {
  const uint64_t result = rotl(s_[1] * 5, 7) * 9;
  const uint64_t t = s_[1] << 17;
  s_[2] ^= s_[0];
  s_[3] ^= s_[1];
  s_[1] ^= s_[2];
  s_[0] ^= s_[3];
  s_[2] ^= t;
  s_[3] = rotl(s_[3], 45);
  return result;
}

uint64_t Rng::uniform_below(uint64_t m) {
  // Lemire's multiply-and-reject: unbiased, usually one draw.
  unsigned __int128 prod = static_cast<unsigned __int128>(next_u64()) * m;
  uint64_t low = static_cast<uint64_t>(prod);
  if (low < m) {
    const uint64_t threshold = (0 - m) % m;
    while (low < threshold) {
      prod = static_cast<unsigned __int128>(next_u64()) * m;
      low = static_cast<uint64_t>(prod);
    }
  }
  return static_cast<uint64_t>(prod >> 64);
}

}  // namespace tovik
