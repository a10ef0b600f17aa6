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

Status check_export_target(const MultiFileDb& db, const std::string& target) {
  TOVIK_TRY(check_path_text(target));
  TOVIK_ASSIGN_OR_RETURN(PathInfo dir, path_info(db.path(), true));
  if (dir.kind != PathInfo::Kind::Directory) return {};
  // The resolved path holds no link, so its ancestors are the directories the file would land in.
  TOVIK_ASSIGN_OR_RETURN(std::string resolved, resolve_path(target));
  for (std::string p = resolved;;) {
    TOVIK_ASSIGN_OR_RETURN(PathInfo info, path_info(p, true));
    if (same_file(info, dir.dev, dir.ino)) {
      return db_err(DbError::io_text("the export target lies inside the open database's directory"));
    }
    std::string parent = parent_directory(p);
    if (parent == p) return {};
    p = std::move(parent);
  }
}

}  // namespace tovik
