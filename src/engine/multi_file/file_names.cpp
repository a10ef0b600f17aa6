/*
 * Builds and recognises the names of a database directory's entries, working on text alone and
 * never touching the disk. Snapshot and segment names share one formatter and one strict parser,
 * so both kinds keep the same shape. The damaged-file check and layout_entry build on those
 * parsers, and layout_entry decides by subdirectory whether a name belongs to the database.
 */
#include "engine/multi_file/file_names.h"

#include <algorithm>
#include <cstdio>

#include "storage/wal/damage.h"

namespace tovik {
namespace {

// Sixteen digits is a minimum width: 42 gives 0000000000000042, but a number of 10^16 or more
// prints longer and parse_numbered then refuses the name.
std::string numbered(const char* prefix, uint64_t n, const char* suffix) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%s%016llu%s", prefix, static_cast<unsigned long long>(n), suffix);
  return buf;
}

// The number of a name made by `numbered`: exactly the prefix, 16 digits (or "+" and 15 digits)
// and the suffix.
std::optional<uint64_t> parse_numbered(std::string_view name, std::string_view prefix, std::string_view suffix) {
  if (!name.starts_with(prefix) || !name.ends_with(suffix)) return std::nullopt;
  // The exact length also keeps the prefix and suffix from overlapping, so the 16 characters taken
  // next lie wholly between them.
  if (name.size() != prefix.size() + 16 + suffix.size()) return std::nullopt;
  std::string_view digits = name.substr(prefix.size(), 16);
  if (digits.front() == '+') digits.remove_prefix(1);
  uint64_t value = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<uint64_t>(c - '0');  // at most 16 digits: cannot overflow
  }
  return value;
}

}  // namespace

std::string snapshot_filename(uint64_t generation) {
  return numbered(kSnapshotFilePrefix, generation, kSnapshotFileSuffix);
}
std::string wal_segment_filename(uint64_t segment_id) {
  return numbered(kWalSegmentFilePrefix, segment_id, kWalSegmentFileSuffix);
}

std::optional<uint64_t> parse_snapshot_filename(std::string_view name) {
  return parse_numbered(name, kSnapshotFilePrefix, kSnapshotFileSuffix);
}
std::optional<uint64_t> parse_wal_segment_filename(std::string_view name) {
  return parse_numbered(name, kWalSegmentFilePrefix, kWalSegmentFileSuffix);
}

std::string join_path(const std::string& dir, const std::string& name) {
  if (dir.empty()) return name;
  if (dir.back() == '/') return dir + name;
  return dir + "/" + name;
}

bool is_damaged_wal_filename(std::string_view name) {
  // A segment name holds no infix, so the first one ends it.
  const std::string_view infix = kDamagedWalInfix;
  const size_t at = name.find(infix);
  // For "wal_0000000000000003.gdw.damaged-wal-128.2" the part before the infix must parse as a
  // segment name; "128.2" is left to check.
  if (at == std::string_view::npos || !parse_wal_segment_filename(name.substr(0, at))) return false;
  name.remove_prefix(at + infix.size());
  // <offset>, then perhaps .<n>.
  auto digits = [&name] {
    // With digits to the end the search gives npos, which must be cut to the size before
    // remove_prefix.
    const size_t n = std::min(name.find_first_not_of("0123456789"), name.size());
    name.remove_prefix(n);
    return n > 0;
  };
  if (!digits()) return false;
  if (name.starts_with('.')) {
    name.remove_prefix(1);
    if (!digits()) return false;
  }
  return name.empty();
}

LayoutEntry layout_entry(std::string_view sub, std::string_view name) {
  if (sub.empty()) {
    // Tested before is_multi_file_entry_name, which accepts these three names too and would make
    // them files.
    if (name == kSnapshotsDirName || name == kWalDirName || name == kTrashDirName) return LayoutEntry::Directory;
    return is_multi_file_entry_name(name) ? LayoutEntry::File : LayoutEntry::None;
  }
  const bool snapshot = parse_snapshot_filename(name).has_value();
  const bool segment = parse_wal_segment_filename(name).has_value();
  if (sub == kSnapshotsDirName) return snapshot ? LayoutEntry::File : LayoutEntry::None;
  if (sub == kWalDirName) return segment || is_damaged_wal_filename(name) ? LayoutEntry::File : LayoutEntry::None;
  // Side files of damaged segments count only in the WAL directory, not here.
  if (sub == kTrashDirName) return snapshot || segment ? LayoutEntry::File : LayoutEntry::None;
  return LayoutEntry::None;
}

bool is_multi_file_entry_name(std::string_view name) {
  for (const char* own : {kLockFileName, kManifestFileName, kManifestTempName, kSnapshotsDirName,
                          kWalDirName, kTrashDirName}) {
    if (name == own) return true;
  }
  return false;
}

}  // namespace tovik
