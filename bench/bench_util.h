// Small helpers shared by the C++ benchmarks: wall-clock timing and giving up on a failed step.
#pragma once

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace tovik::bench {

using Clock = std::chrono::steady_clock;

inline double seconds_since(Clock::time_point t0) {
  return std::chrono::duration<double>(Clock::now() - t0).count();
}

[[noreturn]] inline void die(const std::string& what) {
  std::fprintf(stderr, "bench failed: %s\n", what.c_str());
  std::exit(1);
}

// Ends the run when a step that returns a result failed.
template <class R>
void check(const R& r, const char* what) {
  if (!r.ok()) die(std::string(what) + ": " + r.error().message());
}

}  // namespace tovik::bench
