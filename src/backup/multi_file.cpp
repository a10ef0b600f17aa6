// Online backup of a multi-file database: the manifest and the files the engine reads at open,
// copied into a new directory that replaces the target only once it is complete and synced.
#include "backup/backup.h"
#include "backup/files.h"
#include "engine/multi_file/db.h"

namespace tovik {

using namespace backup_files;

DbResult<BackupResult> create_backup(const MultiFileDb& db, const std::string& backup_path, const BackupConfig& config) {
  TOVIK_TRY(check_target(backup_path, config.overwrite, kBackupExistsMessage));
  TOVIK_ASSIGN_OR_RETURN(bool overlap, overlaps(backup_path, db.path()));
  if (overlap) return refuse(kBackupOverlapsMessage);
  TOVIK_TRY(check_replaceable(backup_path));
  auto fill = [&](int dst_fd) { return copy_database_directory(db.path(), dst_fd, DirectoryCopy::Online); };
  TOVIK_ASSIGN_OR_RETURN(uint64_t total, build_directory(backup_path, fill));
  return make_result(backup_path, total, kBackupTypeMultiFile, wall_clock_ns());
}

}  // namespace tovik
