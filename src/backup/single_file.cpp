// Online backup of a single-file database: a durable byte copy of its file.
#include "backup/backup.h"

#include <optional>

#include "backup/files.h"
#include "engine/single_file/db.h"

namespace tovik {

using namespace backup_files;

DbResult<BackupResult> create_backup(SingleFileDb& db, const std::string& backup_path, const BackupConfig& config,
                                     WaitPacing* pacing) {
  const std::string target = with_backup_suffix(backup_path);
  // Both names are tested: the copy lands on the suffixed one, which must not be replaced
  // silently either.
  const TargetRule rule{config.overwrite, kBackupExistsMessage};
  TOVIK_TRY(check_target(backup_path, rule));
  TOVIK_TRY(check_file_target(backup_path));
  if (target != backup_path) TOVIK_TRY(check_target(target, rule));
  // The file the handle holds, by identity (renamed since its open, it is no longer at db.path()),
  // and whatever its path names now.
  TOVIK_ASSIGN_OR_RETURN(auto identity, db.open_file_identity());
  TOVIK_ASSIGN_OR_RETURN(PathInfo at_target, path_info(target, true));
  if (at_target.is(PathInfo::Kind::File, identity)) {
    return refuse(kBackupOverlapsMessage);
  }
  TOVIK_ASSIGN_OR_RETURN(bool overlap, overlaps(target, db.path()));
  if (overlap) return refuse(kBackupOverlapsMessage);
  TOVIK_TRY(check_replaceable(target, rule, pacing));
  // A file the open found damaged is copied as it is, as a directory's files are: its handle
  // never writes, and a checkpoint would only be refused.
  if (config.checkpoint && !db.read_only() && !db.damaged_at_open()) TOVIK_TRY(db.checkpoint());
  // The copy runs with the file settled: commits still held in memory (sync mode off) written
  // out first, and no other thread's commit or checkpoint changing pages while it reads them. It
  // reads the file the handle holds, never the file's name, which may lead to another file by now.
  // It is put in place only once the engine's locks are let go: its turn may have to be waited
  // for, and another thread of the caller's may need those locks to get on meanwhile.
  BackupResult result = result_ahead(target, kBackupTypeSingleFile);
  uint64_t size = 0;
  std::optional<TempCopy> copy;
  TOVIK_TRY(db.with_settled_file([&](int fd) -> Status {
    TOVIK_ASSIGN_OR_RETURN(TempCopy made, copy_file_beside(fd, target, size));
    copy.emplace(std::move(made));
    return {};
  }));
  TOVIK_TRY(install(std::move(*copy), target, rule, pacing));
  finish_result(result, size, wall_clock_ns());
  return result;
}

}  // namespace tovik
