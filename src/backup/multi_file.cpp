// Online backup of a multi-file database: the manifest and the files the engine reads at open,
// copied from the folders the handle holds into a new directory that replaces the target only
// once it is complete and synced.
#include "backup/backup.h"
#include "backup/files.h"
#include "engine/multi_file/db.h"

namespace tovik {

using namespace backup_files;

namespace {

// Whether a copy onto `target` would land in a folder the open database holds, or replace a
// directory that holds the database: compared by identity with the folders the handle holds,
// which may lie elsewhere than db.path() by now (the directory moved, wal/ kept on another disk).
DbResult<bool> overlaps_held(const DatabaseFolders& folders, const std::string& target) {
  std::vector<FileIdentity> held;
  for (int fd : {folders.dir(), folders.wal(), folders.snapshots(), folders.trash()}) {
    if (fd < 0) continue;
    TOVIK_ASSIGN_OR_RETURN(FileIdentity id, file_identity(fd));
    held.push_back(id);
  }
  TOVIK_ASSIGN_OR_RETURN(bool inside, within_directories(target, held));
  if (inside) return true;
  TOVIK_ASSIGN_OR_RETURN(PathInfo at, path_info(target, true));
  if (at.kind != PathInfo::Kind::Directory) return false;
  return directory_below(folders.dir(), FileIdentity{at.dev, at.ino});
}

}  // namespace

DbResult<BackupResult> create_backup(const MultiFileDb& db, const std::string& backup_path, const BackupConfig& config,
                                     WaitPacing* pacing) {
  const TargetRule rule{config.overwrite, kBackupExistsMessage};
  TOVIK_TRY(check_target(backup_path, rule));
  const DatabaseFolders& folders = db.folders();
  TOVIK_ASSIGN_OR_RETURN(bool overlap, overlaps(backup_path, db.path()));
  if (!overlap) {
    TOVIK_ASSIGN_OR_RETURN(overlap, overlaps_held(folders, backup_path));
  }
  if (overlap) return refuse(kBackupOverlapsMessage);
  TOVIK_TRY(check_replaceable(backup_path, rule, pacing));
  const OpenDatabaseFolders source{folders.path(), folders.dir(),
                                   HeldFolder{folders.snapshots(), folders.snapshots_linked()},
                                   HeldFolder{folders.wal(), folders.wal_linked()}};
  BackupResult result = result_ahead(backup_path, kBackupTypeMultiFile);
  auto fill = [&](int dst_fd) { return copy_open_database(source, dst_fd); };
  TOVIK_ASSIGN_OR_RETURN(uint64_t total, build_directory(backup_path, rule, fill, pacing));
  finish_result(result, total, wall_clock_ns());
  return result;
}

}  // namespace tovik
