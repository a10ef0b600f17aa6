// Open options, the sync mode, and the streaming and pagination options. Option records hold
// exactly what the caller set (None stays absent); the operation that takes them applies the
// defaults.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "bindings/pyclass/pyclass.h"

namespace tovik::py {

// Durability of single-file commits: 0 full, 1 normal, 2 off.
struct SyncMode {
  uint8_t mode = 0;
};
inline constexpr uint8_t kSyncFull = 0;
inline constexpr uint8_t kSyncNormal = 1;
inline constexpr uint8_t kSyncOff = 2;

// Signed settings are kept as given, negative values included: the open routine decides what to
// do with them.
struct OpenOptions {
  std::optional<bool> read_only;
  std::optional<bool> create_if_missing;
  std::optional<bool> lock_file;
  std::optional<bool> require_locking;
  std::optional<bool> mvcc;
  std::optional<int64_t> mvcc_gc_interval_ms;
  std::optional<int64_t> mvcc_retention_ms;
  std::optional<uint32_t> mvcc_max_chain_depth;
  std::optional<uint32_t> page_size;
  std::optional<uint32_t> wal_size;
  std::optional<bool> auto_checkpoint;
  std::optional<double> checkpoint_threshold;
  std::optional<bool> background_checkpoint;
  std::optional<bool> cache_snapshot;
  std::optional<bool> cache_enabled;
  std::optional<int64_t> cache_max_node_props;
  std::optional<int64_t> cache_max_edge_props;
  std::optional<int64_t> cache_max_traversal_entries;
  std::optional<int64_t> cache_max_query_entries;
  std::optional<int64_t> cache_query_ttl_ms;
  std::optional<SyncMode> sync_mode;  // constructor only: no attribute
};

struct StreamOptions {
  std::optional<int64_t> batch_size;
};

struct PaginationOptions {
  std::optional<int64_t> limit;
  std::optional<std::string> cursor;
};

TOVIK_PYCLASS(SyncMode, "SyncMode");
TOVIK_PYCLASS(OpenOptions, "OpenOptions");
TOVIK_PYCLASS(StreamOptions, "StreamOptions");
TOVIK_PYCLASS(PaginationOptions, "PaginationOptions");

}  // namespace tovik::py
