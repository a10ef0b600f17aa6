// Options of optimisation (compression) and vacuum.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "bindings/pyclass/pyclass.h"

namespace tovik::py {

struct CompressionOptions {
  std::optional<bool> enabled;
  std::optional<std::string> compression_type;  // matched case-insensitively by optimize
  std::optional<uint32_t> min_size;
  std::optional<int32_t> level;
};

// Holds its own copy of the compression settings, never a reference to a Python object.
struct SingleFileOptimizeOptions {
  std::optional<CompressionOptions> compression;
};

// Read by no operation: vacuum takes the same settings as its own arguments.
struct VacuumOptions {
  std::optional<bool> shrink_wal;
  std::optional<uint64_t> min_wal_size;
};

TOVIK_PYCLASS(CompressionOptions, "CompressionOptions");
TOVIK_PYCLASS(SingleFileOptimizeOptions, "SingleFileOptimizeOptions");
TOVIK_PYCLASS(VacuumOptions, "VacuumOptions");

}  // namespace tovik::py
