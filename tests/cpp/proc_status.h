// What /proc says about this process's memory, for tests that check what a step leaves resident.
#pragma once

#include <cstdint>
#include <fstream>
#include <string>

namespace tovik::testing {

// A field of /proc/self/status in KiB ("RssFile", "RssAnon", ...); 0 where the system does not
// say, so callers skip their check there.
inline uint64_t proc_status_kib(const std::string& field) {
  std::ifstream status("/proc/self/status");
  std::string line;
  const std::string prefix = field + ":";
  while (std::getline(status, line)) {
    if (line.rfind(prefix, 0) == 0) return std::stoull(line.substr(prefix.size()));
  }
  return 0;
}

// Pages of mapped files this process holds resident, in KiB.
inline uint64_t resident_file_kib() { return proc_status_kib("RssFile"); }

}  // namespace tovik::testing
