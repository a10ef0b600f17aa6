#include "export/export.h"

#include "engine/multi_file/db.h"
#include "engine/single_file/db.h"

namespace tovik {

std::string export_timestamp() { return std::to_string(wall_clock_ns() / 1000000000ull); }

std::string fallback_name(const char* prefix, uint32_t id) { return prefix + std::to_string(id); }

namespace {

bool same_file(const PathInfo& info, uint64_t dev, uint64_t ino) {
  return info.kind != PathInfo::Kind::Missing && info.dev == dev && info.ino == ino;
}

}  // namespace

Status check_export_target(const SingleFileDb& db, const std::string& target) {
  TOVIK_TRY(check_path_text(target));
  TOVIK_ASSIGN_OR_RETURN(auto identity, db.open_file_identity());
  // Followed through links: a link to the database names the database.
  TOVIK_ASSIGN_OR_RETURN(PathInfo info, path_info(target, true));
  if (same_file(info, identity.first, identity.second)) {
    return db_err(DbError::io_text("the export target is the open database's own file"));
  }
  return {};
}

namespace {

// Whether the existing regular file `target` (links followed) is one of the files in the held
// folders `dirs` (a segment or snapshot file kept on another disk and linked back, or reached by
// a hard link): replacing it would replace that file of the database.
DbResult<bool> is_file_in(const PathInfo& target, const std::vector<int>& dirs) {
  for (int dir : dirs) {
    TOVIK_ASSIGN_OR_RETURN(std::vector<std::string> names, list_directory_fd(dir));
    for (const std::string& name : names) {
      auto info = entry_info_at(dir, name, true);
      if (info.ok() && info->kind == PathInfo::Kind::File && same_file(*info, target.dev, target.ino)) return true;
    }
  }
  return false;
}

}  // namespace

Status check_export_target(const MultiFileDb& db, const std::string& target) {
  TOVIK_TRY(check_path_text(target));
  // The folders the handle holds, by identity: the directory may have moved since its open, and
  // wal/, snapshots/ or trash/ may be links to folders elsewhere.
  const DatabaseFolders& folders = db.folders();
  std::vector<int> dirs;
  std::vector<FileIdentity> held;
  for (int fd : {folders.dir(), folders.wal(), folders.snapshots(), folders.trash()}) {
    if (fd < 0) continue;
    TOVIK_ASSIGN_OR_RETURN(FileIdentity id, file_identity(fd));
    dirs.push_back(fd);
    held.push_back(id);
  }
  TOVIK_ASSIGN_OR_RETURN(bool inside, within_directories(target, held));
  if (!inside) {
    TOVIK_ASSIGN_OR_RETURN(PathInfo info, path_info(target, true));
    if (info.kind == PathInfo::Kind::File) {
      TOVIK_ASSIGN_OR_RETURN(inside, is_file_in(info, dirs));
    }
  }
  if (inside) return db_err(DbError::io_text("the export target lies inside the open database's directory"));
  return {};
}

}  // namespace tovik
