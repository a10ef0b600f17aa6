// Small helpers shared by the C++ benchmarks: wall-clock timing, giving up on a failed step, and
// the disk's floor for a number of bytes.
#pragma once

#include <fcntl.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "util/platform.h"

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
  if (r.ok()) return;
  if constexpr (requires { r.error().message(); }) {
    die(std::string(what) + ": " + r.error().message());
  } else {
    die(std::string(what) + ": " + r.error().error.message());  // a creation with properties
  }
}

// One pwrite of `bytes` bytes and an fsync, to a fresh file in `dir`: seconds.
inline double raw_write_seconds(const std::string& dir, uint64_t bytes) {
  const std::string path = dir + "/raw_write.bin";
  std::filesystem::remove(path);
  auto fd = tovik::open_file(path, O_RDWR | O_CREAT | O_EXCL, 0644);
  check(fd, "open raw file");
  std::vector<uint8_t> data(bytes, 0x5A);
  const auto t0 = Clock::now();
  check(tovik::pwrite_full(fd->get(), data.data(), data.size(), 0), "pwrite");
  check(tovik::full_sync(fd->get()), "fsync");
  const double s = seconds_since(t0);
  std::filesystem::remove(path);
  return s;
}

}  // namespace tovik::bench
