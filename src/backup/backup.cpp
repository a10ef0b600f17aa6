#include "backup/backup.h"

#include <algorithm>
#include <optional>
#include <utility>
#include <vector>

#include "backup/files.h"
#include "engine/multi_file/file_names.h"
#include "metrics/metrics.h"
#include "util/platform.h"
#include "util/warn.h"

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

// A shared lock on the database a copy reads, held until the copy is done: a writer that has it
// open is refused, and one that tries to open it meanwhile waits or fails, so the copy is never
// torn by a write nor short of commits the writer still holds in memory.
class SourceLock {
 public:
  static DbResult<SourceLock> take(const std::string& path, const char* in_use_message) {
    SourceLock lock;
    TOVIK_ASSIGN_OR_RETURN(lock.fd_, open_lock_target(path));
    if (lock.fd_) {
      TOVIK_ASSIGN_OR_RETURN(bool locked, try_lock_file(lock.fd_->get(), false));
      if (!locked) {
        lock.fd_.reset();
        return refuse(in_use_message);
      }
    }
    return lock;
  }
  SourceLock(SourceLock&&) = default;
  SourceLock& operator=(SourceLock&&) = delete;
  ~SourceLock() {
    if (fd_ && fd_->valid()) unlock_file(fd_->get());
  }
  // The locked file itself when the source is a file (copying from it, the name cannot be swapped
  // in between); nothing for a directory.
  const UniqueFd* file() const { return fd_ ? &*fd_ : nullptr; }

 private:
  SourceLock() = default;
  std::optional<UniqueFd> fd_;
};

// Refuses to replace a database that someone has open (any lock on it, shared or exclusive).
static Status refuse_if_open(const std::string& target) {
  TOVIK_ASSIGN_OR_RETURN(std::optional<UniqueFd> fd, open_lock_target(target));
  if (!fd) return {};
  TOVIK_ASSIGN_OR_RETURN(bool locked, try_lock_file(fd->get(), true));
  if (!locked) return refuse(kTargetInUseMessage);
  unlock_file(fd->get());
  return {};
}

// A directory that `overwrite` may replace: one as the engine, a backup or a restore leaves it (a
// manifest, and at the top level nothing but a database directory's own entries; what lies inside
// `wal/` or `snapshots/` is not looked at), or an empty one, which holds nothing to lose.
// Someone's own tree fails this, however it is named.
static DbResult<bool> is_replaceable_directory(const std::string& dir) {
  TOVIK_ASSIGN_OR_RETURN(std::vector<std::string> names, list_directory(dir));
  if (names.empty()) return true;
  bool manifest = false;
  for (const std::string& name : names) {
    if (!is_multi_file_entry_name(name)) return false;
    if (name == kManifestFileName) manifest = true;
  }
  return manifest;
}

Status check_replaceable(const std::string& target) {
  TOVIK_ASSIGN_OR_RETURN(PathInfo info, path_info(target, false));
  switch (info.kind) {
    case Kind::Missing:
      return {};
    case Kind::File:
      break;
    case Kind::Directory: {
      TOVIK_ASSIGN_OR_RETURN(bool ours, is_replaceable_directory(target));
      if (!ours) return refuse(kTargetNotReplaceableMessage);
      break;
    }
    default:
      // A link is not replaced either: it may be how its owner reaches something else.
      return refuse(kTargetNotReplaceableMessage);
  }
  return refuse_if_open(target);
}

// Puts the finished copy `temp` (a file or a directory tree, already synced) in place of
// `target`. A file replaces a file in one rename. An existing directory cannot be renamed over,
// nor can a directory take the place of a file, so in those cases the two entries are swapped in
// one step and the old one, now under the temporary name, removed. Where the system has no such
// swap the old entry is moved aside first and removed only once the new copy holds the name (if
// that rename fails it is moved back).
Status install(const std::string& temp, const std::string& target) {
  // Checked again at the last moment: the copy may have taken long, and what was replaceable
  // when it began must still be.
  TOVIK_TRY(check_replaceable(target));
  TOVIK_ASSIGN_OR_RETURN(PathInfo old, path_info(target, false));
  TOVIK_ASSIGN_OR_RETURN(PathInfo made, path_info(temp, false));
  const std::string parent = parent_directory(target);
  if (old.kind == Kind::Missing || (old.kind != Kind::Directory && made.kind != Kind::Directory)) {
    TOVIK_TRY(rename_path(temp, target));
    return sync_dir(parent);
  }
  TOVIK_ASSIGN_OR_RETURN(bool swapped, exchange_paths(temp, target));
  if (swapped) {
    TOVIK_TRY(sync_dir(parent));
    return remove_tree(temp);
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

static void warn_skipped(const std::string& path, std::string_view why) {
  warn_line("Skipped " + path + " (" + std::string(why) + ")");
}

// Copies the regular file at `from`, read through any symbolic link on the way, to the new name
// `to` as a file of its own. The open never waits: should `from` have turned into a FIFO or a
// device since it was looked at, the copy fails instead. Returns the copy's size.
static DbResult<uint64_t> copy_regular_file(const std::string& from, const std::string& to) {
  TOVIK_ASSIGN_OR_RETURN(UniqueFd fd, open_regular_for_read(from, true));
  return copy_into_new_file(fd.get(), to);
}

// An entry of a directory being copied: what it is itself, and what it leads to (the same unless
// it is a symbolic link).
struct Entry {
  PathInfo own;
  PathInfo target;
  bool dangling() const { return own.kind == Kind::Symlink && target.kind == Kind::Missing; }
};
static DbResult<Entry> look_at(const std::string& path) {
  Entry e;
  TOVIK_ASSIGN_OR_RETURN(e.own, path_info(path, false));
  e.target = e.own;
  if (e.own.kind == Kind::Symlink) {
    TOVIK_ASSIGN_OR_RETURN(e.target, path_info(path, true));
  }
  return e;
}

// Warns of an entry that is neither a regular file nor a directory where one leads (a link to
// nothing, a FIFO, a socket, a device); one that vanished since it was listed is passed over.
static void warn_unusable(const std::string& path, const Entry& e) {
  if (e.dangling()) {
    warn_skipped(path, "a symbolic link to nothing");
  } else if (e.target.kind != Kind::Missing) {
    warn_skipped(path, describe_kind(e.target));
  }
}

// An online copy's `snapshots/` or `wal/`: every regular file directly inside `from` copied into
// the new directory `to`, made here; `from` and its files are read through links. Subdirectories
// hold nothing an open reads and are left out; anything else that is not a regular file is
// skipped with a warning. A missing `from` gives an empty `to`.
static DbResult<uint64_t> copy_files_inside(const std::string& from, const std::string& to) {
  TOVIK_ASSIGN_OR_RETURN(Entry dir, look_at(from));
  const bool found = dir.target.kind == Kind::Directory;
  TOVIK_TRY(create_dirs(to));
  TOVIK_TRY(narrow_permissions_to(to, found ? from : parent_directory(from)));
  if (!found) {
    if (dir.dangling()) {
      warn_skipped(from, "a symbolic link to nothing");
    } else if (dir.target.kind != Kind::Missing) {
      warn_skipped(from, "not a directory");
    }
    return uint64_t{0};
  }
  TOVIK_ASSIGN_OR_RETURN(std::vector<std::string> names, list_directory(from));
  uint64_t total = 0;
  for (const std::string& name : names) {
    const std::string path = join_path(from, name);
    TOVIK_ASSIGN_OR_RETURN(Entry e, look_at(path));
    if (e.target.kind == Kind::File) {
      TOVIK_ASSIGN_OR_RETURN(uint64_t size, copy_regular_file(path, join_path(to, name)));
      total += size;
    } else if (e.target.kind != Kind::Directory) {
      warn_unusable(path, e);
    }
  }
  TOVIK_TRY(sync_dir(to));
  return total;
}

// A directory by identity, whatever path reaches it.
using DirIdentity = std::pair<uint64_t, uint64_t>;

// Copies the tree `from` into the existing directory `to`: directories (by their own type) made
// again and recursed, regular files (links followed) copied with their content. At the top of a
// database directory (`top`), the snapshot, WAL and trash directories are also followed when they
// are links (one moved to another disk); any other link to a directory is skipped with a warning,
// and so is what is neither file nor directory. `avoid` holds the copy's own root and the source
// directories being copied: a directory that is one of them (reached through a link or a mount)
// would copy the copy into itself or never end, and is skipped with a warning.
static DbResult<uint64_t> copy_tree_into(const std::string& from, const std::string& to, bool top,
                                         std::vector<DirIdentity>& avoid) {
  TOVIK_ASSIGN_OR_RETURN(std::vector<std::string> names, list_directory(from));
  uint64_t total = 0;
  for (const std::string& name : names) {
    const std::string path = join_path(from, name);
    const std::string copy = join_path(to, name);
    TOVIK_ASSIGN_OR_RETURN(Entry e, look_at(path));
    if (e.target.kind == Kind::File) {
      TOVIK_ASSIGN_OR_RETURN(uint64_t size, copy_regular_file(path, copy));
      total += size;
      continue;
    }
    if (e.target.kind != Kind::Directory) {
      warn_unusable(path, e);
      continue;
    }
    if (e.own.kind == Kind::Directory) {
      // The file system's own directory in the root of a fresh mount: a database made there
      // leaves it alone, and so does a copy of one.
      if (top && name == kLostAndFoundName) continue;
    } else if (!top || layout_entry("", name) != LayoutEntry::Directory) {
      warn_skipped(path, "a symbolic link to a directory");
      continue;
    }
    const DirIdentity id{e.target.dev, e.target.ino};
    if (std::find(avoid.begin(), avoid.end(), id) != avoid.end()) {
      warn_skipped(path, "leads back into the copy or a directory being copied");
      continue;
    }
    TOVIK_TRY(create_dirs(copy));
    TOVIK_TRY(narrow_permissions_to(copy, path));
    avoid.push_back(id);
    DbResult<uint64_t> size = copy_tree_into(path, copy, false, avoid);
    avoid.pop_back();
    if (!size.ok()) return size;
    total += *size;
  }
  TOVIK_TRY(sync_dir(to));
  return total;
}

DbResult<uint64_t> copy_database_directory(const std::string& src, const std::string& dst, DirectoryCopy what) {
  TOVIK_TRY(narrow_permissions_to(dst, src));
  if (what == DirectoryCopy::Whole) {
    TOVIK_ASSIGN_OR_RETURN(PathInfo to, path_info(dst, true));
    TOVIK_ASSIGN_OR_RETURN(PathInfo from, path_info(src, true));
    std::vector<DirIdentity> avoid{{to.dev, to.ino}, {from.dev, from.ino}};
    return copy_tree_into(src, dst, true, avoid);
  }
  uint64_t total = 0;
  const std::string manifest = join_path(src, kManifestFileName);
  TOVIK_ASSIGN_OR_RETURN(Entry m, look_at(manifest));
  if (m.target.kind == Kind::File) {
    TOVIK_ASSIGN_OR_RETURN(total, copy_regular_file(manifest, join_path(dst, kManifestFileName)));
  } else {
    warn_unusable(manifest, m);
  }
  for (const char* sub : {kSnapshotsDirName, kWalDirName}) {
    TOVIK_ASSIGN_OR_RETURN(uint64_t size, copy_files_inside(join_path(src, sub), join_path(dst, sub)));
    total += size;
  }
  TOVIK_TRY(sync_dir(dst));
  return total;
}

// Copies one open file to `target` (parent directories created first) through a temporary name.
DbResult<uint64_t> copy_file_to(int src_fd, const std::string& target) {
  TOVIK_TRY(create_dirs_durable(parent_directory(target)));
  TOVIK_ASSIGN_OR_RETURN(std::string temp, sibling_temp_name(target, "tmp"));
  TOVIK_ASSIGN_OR_RETURN(uint64_t size, copy_into_new_file(src_fd, temp));
  if (Status s = install(temp, target); !s.ok()) {
    (void)remove_tree(temp);
    return make_err(s.error());
  }
  return size;
}

// The refusal shared by every copy onto `target`: an existing entry without overwrite.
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
  const std::string suffix = kSingleFileSuffix;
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
    TOVIK_TRY(check_replaceable(target));
    TOVIK_ASSIGN_OR_RETURN(SourceLock lock, SourceLock::take(backup_path, kBackupInUseMessage));
    // The name changed kind since it was looked at: nothing of it is copied.
    if (!lock.file()) return refuse(kBackupNotFileOrDirMessage);
    TOVIK_TRY(copy_file_to(lock.file()->get(), target));
    return target;
  }
  if (info.kind == Kind::Directory) {
    TOVIK_ASSIGN_OR_RETURN(bool overlap, overlaps(restore_path, backup_path));
    if (overlap) return refuse(kRestoreOverlapsMessage);
    TOVIK_TRY(check_replaceable(restore_path));
    TOVIK_ASSIGN_OR_RETURN(SourceLock lock, SourceLock::take(backup_path, kBackupInUseMessage));
    auto fill = [&](const std::string& temp) {
      return copy_database_directory(backup_path, temp, DirectoryCopy::Whole);
    };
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
  TOVIK_TRY(check_replaceable(backup_path));
  TOVIK_ASSIGN_OR_RETURN(SourceLock lock, SourceLock::take(db_path, kDatabaseInUseMessage));
  uint64_t size = 0;
  const char* type = kBackupTypeSingleFile;
  if (info.kind == Kind::File) {
    if (!lock.file()) return refuse(kDatabaseNotFileOrDirMessage);
    TOVIK_ASSIGN_OR_RETURN(size, copy_file_to(lock.file()->get(), backup_path));
  } else {
    type = kBackupTypeMultiFile;
    auto fill = [&](const std::string& temp) { return copy_database_directory(db_path, temp, DirectoryCopy::Whole); };
    TOVIK_ASSIGN_OR_RETURN(size, build_directory(backup_path, fill));
  }
  return make_result(backup_path, size, type, wall_clock_ns());
}

}  // namespace tovik
