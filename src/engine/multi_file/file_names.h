// Names of the files a database directory holds: its fixed entries (engine/multi_file/manifest.h shows the
// directory's layout), and snapshot and WAL segment files: "snap_" / "wal_", the number
// zero-filled to 16 decimal digits, and ".gds" / ".gdw". Paths inside the directory are built
// with join_path.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tovik {

inline constexpr const char* kLockFileName = "lock.gdl";
inline constexpr const char* kManifestFileName = "manifest.gdm";
inline constexpr const char* kManifestTempName = "manifest.tmp";
inline constexpr const char* kSnapshotsDirName = "snapshots";
inline constexpr const char* kWalDirName = "wal";
inline constexpr const char* kTrashDirName = "trash";

inline constexpr char kSnapshotFilePrefix[] = "snap_";
inline constexpr char kSnapshotFileSuffix[] = ".gds";
inline constexpr char kWalSegmentFilePrefix[] = "wal_";
inline constexpr char kWalSegmentFileSuffix[] = ".gdw";

// True for the names a database directory holds at its top level and nothing else does: the lock,
// the manifest and its temporary name, and the three subdirectories. Creating a database in a
// directory, and replacing a directory with a backup, are only safe when every entry is one of these.
bool is_multi_file_entry_name(std::string_view name);

// The directory a freshly made file system holds in its root ("lost+found", for the file system's
// own repairs): a mount point holding only it is empty as far as a database is concerned. Creating
// a database there is safe, and a copy of the database leaves it out: it belongs to the file
// system, not to the database.
inline constexpr char kLostAndFoundName[] = "lost+found";

std::string join_path(const std::string& dir, const std::string& name);

std::string snapshot_filename(uint64_t generation);
std::string wal_segment_filename(uint64_t segment_id);
// The generation of a snapshot file name, or nothing when `name` is not exactly one (25 bytes,
// 16 digits or "+" and 15 digits between prefix and suffix).
std::optional<uint64_t> parse_snapshot_filename(std::string_view name);
// The id of a WAL segment file name, or nothing when `name` is not exactly one (24 bytes, by the
// same rule). A side file named after a segment ("<segment name>.damaged-wal-<offset>") is not one.
std::optional<uint64_t> parse_wal_segment_filename(std::string_view name);
// True for the name of a side file that an open saved a damaged segment's tail to
// (storage/wal/damage.h): "<segment name>.damaged-wal-<offset>", perhaps with ".<n>" after it.
bool is_damaged_wal_filename(std::string_view name);

// What the layout keeps at `name` in the database directory's subdirectory `sub` ("" for the
// directory itself): the lock file, the manifest and its temporary name, the snapshot, WAL and
// trash directories; snapshot files; segment files and their side files; in the trash, the
// snapshot and segment files housekeeping moved there. Anything else is not part of a database.
enum class LayoutEntry : uint8_t { None, File, Directory };
LayoutEntry layout_entry(std::string_view sub, std::string_view name);

}  // namespace tovik
