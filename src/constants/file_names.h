// Names of snapshot and WAL segment files: "snap_" / "wal_", the number zero-filled to 16 decimal
// digits, and ".gds" / ".gdw".
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tovik {

std::string snapshot_filename(uint64_t generation);
std::string wal_segment_filename(uint64_t segment_id);
// The generation of a snapshot file name, or nothing when `name` is not exactly one (25 bytes,
// 16 digits or "+" and 15 digits between prefix and suffix).
std::optional<uint64_t> parse_snapshot_filename(std::string_view name);
// The id of a WAL segment file name, or nothing when `name` is not exactly one (24 bytes, by the
// same rule). A side file named after a segment ("<segment name>.damaged-wal-<offset>") is not one.
std::optional<uint64_t> parse_wal_segment_filename(std::string_view name);

}  // namespace tovik
