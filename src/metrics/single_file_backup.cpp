// Online backup of a single-file database: a durable byte copy of its file.
#include "core/single_file/db.h"
#include "metrics/backup.h"
#include "metrics/backup_files.h"

namespace tovik {

using namespace backup_files;

DbResult<BackupResult> create_backup(SingleFileDb& db, const std::string& backup_path, const BackupConfig& config) {
  const std::string target = with_backup_suffix(backup_path);
  // Both names are tested: the copy lands on the suffixed one, which must not be replaced
  // silently either.
  TOVIK_TRY(check_target(backup_path, config.overwrite, kBackupExistsMessage));
  if (target != backup_path) TOVIK_TRY(check_target(target, config.overwrite, kBackupExistsMessage));
  TOVIK_ASSIGN_OR_RETURN(bool overlap, overlaps(target, db.path()));
  if (overlap) return refuse(kBackupOverlapsMessage);
  TOVIK_TRY(refuse_if_open(target));
  // Without the checkpoint the copy holds what the file holds: commits whose WAL pages are still
  // in memory (sync mode off) are not in it.
  if (config.checkpoint && !db.read_only()) TOVIK_TRY(db.checkpoint());
  TOVIK_ASSIGN_OR_RETURN(UniqueFd src, open_regular_for_read(db.path(), true));
  TOVIK_ASSIGN_OR_RETURN(uint64_t size, copy_file_to(src.get(), target));
  return make_result(target, size, kBackupTypeSingleFile, wall_clock_ns());
}

}  // namespace tovik
