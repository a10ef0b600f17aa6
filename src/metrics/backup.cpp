#include "metrics/backup.h"

#include <optional>
#include <utility>
#include <vector>

#include "graph/manifest.h"
#include "metrics/backup_files.h"
#include "metrics/metrics.h"
#include "util/platform.h"

namespace tovik {
namespace backup_files {

using Kind = PathInfo::Kind;

Err<DbError> refuse(const char* message) { return db_err(DbError::internal(message)); }

// Anything at the name, a dangling link included, counts: a name is never replaced without
// `overwrite` just because what it points to is gone.
static DbResult<bool> entry_exists(const std::string& path) {
  TOVIK_ASSIGN_OR_RETURN(PathInfo info, path_info(path, false));
  return info.kind != Kind::Missing;
}

BackupResult make_result(std::string path, uint64_t size, const char* type, uint64_t time_ns) {
  BackupResult r;
  r.path = std::move(path);
  r.size = static_cast<int64_t>(size);
  r.timestamp = millis_from_ns(time_ns);
  r.type = type;
  return r;
}

// True when the two paths name the same entry or one lies inside the other.
DbResult<bool> overlaps(const std::string& a, const std::string& b) {
  TOVIK_ASSIGN_OR_RETURN(std::string ra, resolve_path(a));
  TOVIK_ASSIGN_OR_RETURN(std::string rb, resolve_path(b));
  if (path_within(ra, rb) || path_within(rb, ra)) return true;
  // Hard links and bind mounts reach one file under two names.
  TOVIK_ASSIGN_OR_RETURN(PathInfo ia, path_info(a, true));
  TOVIK_ASSIGN_OR_RETURN(PathInfo ib, path_info(b, true));
  return ia.kind != Kind::Missing && ib.kind != Kind::Missing && ia.dev == ib.dev && ia.ino == ib.ino;
}

// The lock a database holds while it is open: the file itself, or a directory's lock file.
// Nothing when there is no such file.
static DbResult<std::optional<UniqueFd>> open_lock_target(const std::string& path) {
  TOVIK_ASSIGN_OR_RETURN(PathInfo info, path_info(path, true));
  std::string lock_path;
  if (info.kind == Kind::File) {
    lock_path = path;
  } else if (info.kind == Kind::Directory) {
    lock_path = join_path(path, kLockFileName);
    TOVIK_ASSIGN_OR_RETURN(PathInfo li, path_info(lock_path, true));
    if (li.kind != Kind::File) return std::optional<UniqueFd>();
  } else {
    return std::optional<UniqueFd>();
  }
  TOVIK_ASSIGN_OR_RETURN(UniqueFd fd, open_regular_for_read(lock_path, true));
  return std::optional<UniqueFd>(std::move(fd));
}

// Refuses to replace a database that someone has open (any lock on it, shared or exclusive).
Status refuse_if_open(const std::string& target) {
  TOVIK_ASSIGN_OR_RETURN(std::optional<UniqueFd> fd, open_lock_target(target));
  if (!fd) return {};
  TOVIK_ASSIGN_OR_RETURN(bool locked, try_lock_file(fd->get(), true));
  if (!locked) return refuse(kTargetInUseMessage);
  unlock_file(fd->get());
  return {};
}

// Puts the finished copy `temp` (a file or a directory tree, already synced) in place of
// `target`. A file replaces a file (or a link) in one rename. An existing directory cannot be
// renamed over, nor can a directory take the place of a file or a link, so in those cases the old
// entry is moved aside first and removed only once the new copy holds the name; if that rename
// fails it is moved back.
Status install(const std::string& temp, const std::string& target) {
  TOVIK_ASSIGN_OR_RETURN(PathInfo old, path_info(target, false));
  TOVIK_ASSIGN_OR_RETURN(PathInfo made, path_info(temp, false));
  const std::string parent = parent_directory(target);
  if (old.kind == Kind::Missing || (old.kind != Kind::Directory && made.kind != Kind::Directory)) {
    TOVIK_TRY(rename_path(temp, target));
    return sync_dir(parent);
  }
  TOVIK_ASSIGN_OR_RETURN(std::string aside, sibling_temp_name(target, "old"));
  TOVIK_TRY(rename_path(target, aside));
  if (Status s = rename_path(temp, target); !s.ok()) {
    (void)rename_path(aside, target);
    return s;
  }
  TOVIK_TRY(sync_dir(parent));
  return remove_tree(aside);
}

// A new, empty directory under a fresh temporary name beside `target` (its parent created first).
DbResult<std::string> make_temp_dir(const std::string& target) {
  TOVIK_TRY(create_dirs_durable(parent_directory(target)));
  TOVIK_ASSIGN_OR_RETURN(std::string temp, sibling_temp_name(target, "tmp"));
  bool created = false;
  TOVIK_TRY(create_dirs(temp, &created));
  if (!created) return db_err(DbError::io_errno(EEXIST));
  return temp;
}

// Copies the regular files and directories of `src` into the existing directory `dst`, each file
// synced, then syncs `dst`; returns the sum of the copies' sizes. Links and special files are
// skipped.
static DbResult<uint64_t> copy_tree_into(const std::string& src, const std::string& dst) {
  TOVIK_ASSIGN_OR_RETURN(std::vector<std::string> names, list_directory(src));
  uint64_t total = 0;
  for (const std::string& name : names) {
    const std::string from = join_path(src, name);
    const std::string to = join_path(dst, name);
    TOVIK_ASSIGN_OR_RETURN(PathInfo info, path_info(from, false));
    if (info.kind == Kind::Directory) {
      bool created = false;
      TOVIK_TRY(create_dirs(to, &created));
      TOVIK_ASSIGN_OR_RETURN(uint64_t sub, copy_tree_into(from, to));
      total += sub;
    } else if (info.kind == Kind::File) {
      TOVIK_ASSIGN_OR_RETURN(UniqueFd fd, open_regular_for_read(from, false));
      TOVIK_ASSIGN_OR_RETURN(uint64_t size, copy_into_new_file(fd.get(), to));
      total += size;
    }
  }
  TOVIK_TRY(sync_dir(dst));
  return total;
}

// Copies one open file to `target` (parent directories created first) through a temporary name.
DbResult<uint64_t> copy_file_to(int src_fd, const std::string& target) {
  TOVIK_TRY(create_dirs_durable(parent_directory(target)));
  TOVIK_ASSIGN_OR_RETURN(PathInfo old, path_info(target, false));
  if (old.kind != Kind::Directory) return copy_file_durable(src_fd, target);
  // A directory in the way (replaced under overwrite): the new file takes its place by install.
  TOVIK_ASSIGN_OR_RETURN(std::string temp, sibling_temp_name(target, "tmp"));
  TOVIK_ASSIGN_OR_RETURN(uint64_t size, copy_into_new_file(src_fd, temp));
  if (Status s = install(temp, target); !s.ok()) {
    (void)remove_file(temp);
    return make_err(s.error());
  }
  return size;
}

// The refusals shared by every copy onto `target`: an existing entry without overwrite, and an
// open database in the way with it.
Status check_target(const std::string& target, bool overwrite, const char* exists_message) {
  TOVIK_ASSIGN_OR_RETURN(bool exists, entry_exists(target));
  if (exists && !overwrite) return refuse(exists_message);
  return {};
}

// Bytes under a directory: every entry that is itself a directory (a link to one is not) adds its
// own tree, every other entry its own size.
static DbResult<uint64_t> tree_size(const std::string& dir) {
  TOVIK_ASSIGN_OR_RETURN(std::vector<std::string> names, list_directory(dir));
  uint64_t total = 0;
  for (const std::string& name : names) {
    const std::string path = join_path(dir, name);
    TOVIK_ASSIGN_OR_RETURN(PathInfo info, path_info(path, false));
    if (info.kind == Kind::Directory) {
      TOVIK_ASSIGN_OR_RETURN(uint64_t sub, tree_size(path));
      total += sub;
    } else {
      total += info.size;
    }
  }
  return total;
}

}  // namespace backup_files

using namespace backup_files;

std::string with_backup_suffix(const std::string& path) {
  const std::string suffix = kBackupSuffix;
  if (path.size() >= suffix.size() && path.compare(path.size() - suffix.size(), suffix.size(), suffix) == 0) {
    return path;
  }
  return path + suffix;
}

DbResult<std::string> restore_backup(const std::string& backup_path, const std::string& restore_path, bool overwrite) {
  TOVIK_ASSIGN_OR_RETURN(PathInfo info, path_info(backup_path, true));
  if (info.kind == Kind::Missing) return refuse(kBackupNotFoundMessage);
  TOVIK_TRY(check_target(restore_path, overwrite, kRestoreExistsMessage));
  if (info.kind == Kind::File) {
    const std::string target = with_backup_suffix(restore_path);
    if (target != restore_path) TOVIK_TRY(check_target(target, overwrite, kRestoreExistsMessage));
    TOVIK_ASSIGN_OR_RETURN(bool overlap, overlaps(target, backup_path));
    if (overlap) return refuse(kRestoreOverlapsMessage);
    TOVIK_TRY(refuse_if_open(target));
    TOVIK_ASSIGN_OR_RETURN(UniqueFd src, open_regular_for_read(backup_path, true));
    TOVIK_TRY(copy_file_to(src.get(), target));
    return target;
  }
  if (info.kind == Kind::Directory) {
    TOVIK_ASSIGN_OR_RETURN(bool overlap, overlaps(restore_path, backup_path));
    if (overlap) return refuse(kRestoreOverlapsMessage);
    TOVIK_TRY(refuse_if_open(restore_path));
    auto fill = [&](const std::string& temp) { return copy_tree_into(backup_path, temp); };
    TOVIK_TRY(build_directory(restore_path, fill));
    return restore_path;
  }
  return refuse(kBackupNotFileOrDirMessage);
}

DbResult<BackupResult> get_backup_info(const std::string& backup_path) {
  TOVIK_ASSIGN_OR_RETURN(PathInfo info, path_info(backup_path, true));
  if (info.kind == Kind::Missing) return refuse(kBackupNotFoundMessage);
  if (info.kind == Kind::File) return make_result(backup_path, info.size, kBackupTypeSingleFile, info.mtime_ns);
  if (info.kind != Kind::Directory) return refuse(kBackupNotFileOrDirMessage);
  TOVIK_ASSIGN_OR_RETURN(uint64_t size, tree_size(backup_path));
  return make_result(backup_path, size, kBackupTypeMultiFile, info.mtime_ns);
}

DbResult<BackupResult> create_offline_backup(const std::string& db_path, const std::string& backup_path,
                                             bool overwrite) {
  TOVIK_ASSIGN_OR_RETURN(PathInfo info, path_info(db_path, true));
  if (info.kind == Kind::Missing) return refuse(kDatabaseNotFoundMessage);
  TOVIK_TRY(check_target(backup_path, overwrite, kBackupExistsMessage));
  if (info.kind != Kind::File && info.kind != Kind::Directory) return refuse(kDatabaseNotFileOrDirMessage);
  TOVIK_ASSIGN_OR_RETURN(bool overlap, overlaps(backup_path, db_path));
  if (overlap) return refuse(kBackupOverlapsMessage);
  TOVIK_TRY(refuse_if_open(backup_path));
  // A shared lock for the whole copy: a writer that holds the database open is refused, and one
  // that tries to open it meanwhile waits or fails, so the copy is never torn by a write.
  TOVIK_ASSIGN_OR_RETURN(std::optional<UniqueFd> lock, open_lock_target(db_path));
  if (lock) {
    TOVIK_ASSIGN_OR_RETURN(bool locked, try_lock_file(lock->get(), false));
    if (!locked) return refuse(kDatabaseInUseMessage);
  }
  uint64_t size = 0;
  const char* type = kBackupTypeSingleFile;
  if (info.kind == Kind::File) {
    // The file whose lock is held is the one copied (the name cannot be swapped in between).
    TOVIK_ASSIGN_OR_RETURN(size, copy_file_to(lock->get(), backup_path));
  } else {
    type = kBackupTypeMultiFile;
    auto fill = [&](const std::string& temp) { return copy_tree_into(db_path, temp); };
    TOVIK_ASSIGN_OR_RETURN(size, build_directory(backup_path, fill));
  }
  if (lock) unlock_file(lock->get());
  return make_result(backup_path, size, type, wall_clock_ns());
}

}  // namespace tovik
