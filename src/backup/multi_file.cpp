// Online backup of a multi-file database: the manifest and the files the engine reads at open,
// copied into a new directory that replaces the target only once it is complete and synced.
#include <vector>

#include "backup/backup.h"
#include "backup/files.h"
#include "engine/multi_file/db.h"
#include "engine/multi_file/file_names.h"

namespace tovik {

using namespace backup_files;
using Kind = PathInfo::Kind;

DbResult<BackupResult> create_backup(const MultiFileDb& db, const std::string& backup_path, const BackupConfig& config) {
  TOVIK_TRY(check_target(backup_path, config.overwrite, kBackupExistsMessage));
  TOVIK_ASSIGN_OR_RETURN(bool overlap, overlaps(backup_path, db.path()));
  if (overlap) return refuse(kBackupOverlapsMessage);
  TOVIK_TRY(check_replaceable(backup_path));
  const std::string& dir = db.path();
  auto fill = [&](const std::string& temp) -> DbResult<uint64_t> {
    uint64_t total = 0;
    TOVIK_TRY(narrow_permissions_to(temp, dir));
    // What the engine reads at open: the manifest and the entries directly inside the snapshot
    // and WAL directories. The lock file, a half-written manifest, the trash and subdirectories
    // are not part of the database. Links are copied as links, never followed.
    const std::string manifest = join_path(dir, kManifestFileName);
    TOVIK_ASSIGN_OR_RETURN(PathInfo mi, path_info(manifest, false));
    if (mi.kind != Kind::Missing && mi.kind != Kind::Directory) {
      TOVIK_ASSIGN_OR_RETURN(uint64_t size, copy_leaf(manifest, mi, join_path(temp, kManifestFileName)));
      total += size;
    }
    for (const char* sub : {kSnapshotsDirName, kWalDirName}) {
      const std::string from_dir = join_path(dir, sub);
      const std::string to_dir = join_path(temp, sub);
      TOVIK_ASSIGN_OR_RETURN(PathInfo di, path_info(from_dir, false));
      if (di.kind == Kind::Symlink) {
        TOVIK_ASSIGN_OR_RETURN(uint64_t size, copy_leaf(from_dir, di, to_dir));
        total += size;
        continue;
      }
      TOVIK_TRY(create_dirs(to_dir));
      TOVIK_TRY(narrow_permissions_to(to_dir, di.kind == Kind::Directory ? from_dir : dir));
      if (di.kind == Kind::Directory) {
        TOVIK_ASSIGN_OR_RETURN(std::vector<std::string> names, list_directory(from_dir));
        for (const std::string& name : names) {
          const std::string from = join_path(from_dir, name);
          TOVIK_ASSIGN_OR_RETURN(PathInfo fi, path_info(from, false));
          if (fi.kind == Kind::Directory) continue;
          TOVIK_ASSIGN_OR_RETURN(uint64_t size, copy_leaf(from, fi, join_path(to_dir, name)));
          total += size;
        }
      }
      TOVIK_TRY(sync_dir(to_dir));
    }
    TOVIK_TRY(sync_dir(temp));
    return total;
  };
  TOVIK_ASSIGN_OR_RETURN(uint64_t total, build_directory(backup_path, fill));
  return make_result(backup_path, total, kBackupTypeMultiFile, wall_clock_ns());
}

}  // namespace tovik
