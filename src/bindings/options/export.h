// Export and import options and results.
#pragma once

#include <cstdint>
#include <optional>

#include "bindings/pyclass/pyclass.h"
#include "export/document.h"
#include "export/import.h"

namespace tovik::py {

// An empty optional records that the caller made no choice, which stays distinct from an explicit
// false.
struct ExportOptions {
  std::optional<bool> include_nodes;
  std::optional<bool> include_edges;
  std::optional<bool> include_schema;
  std::optional<bool> pretty;
};

struct ImportOptions {
  std::optional<bool> skip_existing;
  // The type is signed, so it can hold zero and negative values as well as being empty.
  std::optional<int64_t> batch_size;
};

TOVIK_PYCLASS(ExportOptions, "ExportOptions");
TOVIK_PYCLASS(ImportOptions, "ImportOptions");
TOVIK_PYCLASS(tovik::ExportResult, "ExportResult");
TOVIK_PYCLASS(tovik::ImportResult, "ImportResult");

}  // namespace tovik::py
