#include "backup/locks.h"

#include <fcntl.h>

#include <cerrno>
#include <chrono>
#include <utility>

#include "backup/files.h"
#include "engine/multi_file/file_names.h"

namespace tovik::backup_files {

using Kind = PathInfo::Kind;

static std::string without_trailing_slashes(std::string p) {
  while (p.size() > 1 && p.back() == '/') p.pop_back();
  return p;
}

std::string last_component(const std::string& path) {
  const std::string p = without_trailing_slashes(path);
  const size_t slash = p.find_last_of('/');
  return slash == std::string::npos ? p : p.substr(slash + 1);
}

std::string folder_of(const std::string& path) { return parent_directory(without_trailing_slashes(path)); }

std::string turn_file_name(const std::string& target) { return name_with_suffix(last_component(target), ".turn"); }

// ---- NameTurn ----

NameTurn::NameTurn(NameTurn&& other) noexcept
    : folder_(std::move(other.folder_)),
      parent_(std::exchange(other.parent_, -1)),
      name_(std::move(other.name_)),
      fd_(std::move(other.fd_)),
      id_(other.id_) {}

NameTurn& NameTurn::operator=(NameTurn&& other) noexcept {
  if (this != &other) {
    release();
    folder_ = std::move(other.folder_);
    parent_ = std::exchange(other.parent_, -1);
    name_ = std::move(other.name_);
    fd_ = std::move(other.fd_);
    id_ = other.id_;
  }
  return *this;
}

void NameTurn::release() {
  if (fd_.valid()) {
    // Removed while still held: a copy waiting for this lock finds the name gone once it has it,
    // and begins again with a file of its own. One that cannot be removed is taken by the next
    // copy onto the name, as one a killed copy left is.
    (void)remove_file_if_at(parent_, name_, id_);
    unlock_file(fd_.get());
    fd_.reset();
  }
  folder_.reset();
}

// The failure of a copy onto `target` that finds something else where its turn file belongs.
static auto not_a_turn_file(const std::string& path, const std::string& target) {
  return db_err(DbError::io_text(path + " stands where copies onto " + target +
                                 " take turns, but is not an empty file of this user's that only this user may "
                                 "open (nothing of it was touched): move it away"));
}

DbResult<NameTurn> NameTurn::take(int parent, const std::string& target, WaitPacing* pacing) {
  NameTurn turn;
  turn.parent_ = parent;
  turn.name_ = turn_file_name(target);
  const std::string path = join_path(folder_of(target), turn.name_);
  for (;;) {
    PathInfo info;
    // Made here when it is not there (this copy's, whatever owner the file system gives it); one
    // found there must be this user's, closed to everyone else and empty: a file that others may
    // open is one they may lock, and one that holds anything is not ours to remove.
    DbResult<UniqueFd> opened = open_for_lock_at(parent, turn.name_, O_CREAT | O_EXCL, 0600, path, &info);
    const bool made = opened.ok();
    if (!made && opened.error().os_error() == EEXIST) {
      opened = open_for_lock_at(parent, turn.name_, 0, 0, path, &info);
      // Removed by its holder between the two: made anew by the next try.
      if (!opened.ok() && opened.error().os_error() == ENOENT) continue;
    }
    if (!opened.ok()) {
      const int e = opened.error().os_error();
      // Not a regular file (a link, a FIFO, a directory), or another user's that this one may not
      // open.
      if (e < 0 || e == EISDIR || ((e == EACCES || e == EPERM) && is_regular_file_at(parent, turn.name_))) {
        return not_a_turn_file(path, target);
      }
      return make_err(std::move(opened).error());
    }
    if (!made && (info.uid != effective_user() || (info.permissions & 077) != 0 || info.size != 0)) {
      return not_a_turn_file(path, target);
    }
    TOVIK_TRY(lock_file_wait(opened->get(), true, pacing));
    // What was learnt before the wait is stale after it: the holder before removed the file as it
    // let go, and a lock on a removed file is no turn.
    const FileIdentity id{info.dev, info.ino};
    TOVIK_ASSIGN_OR_RETURN(const PathInfo named, entry_info_at(parent, turn.name_, false));
    if (named.is(Kind::File, id)) {
      turn.fd_ = std::move(opened).value();
      turn.id_ = id;
      return turn;
    }
    unlock_file(opened->get());
  }
}

DbResult<NameTurn> NameTurn::take_beside(const std::string& target, WaitPacing* pacing) {
  DbResult<UniqueFd> folder = open_directory(folder_of(target), true);
  if (!folder.ok()) {
    const int e = folder.error().os_error();
    if (e == ENOENT || e == ENOTDIR) return NameTurn();
    return make_err(std::move(folder).error());
  }
  const int fd = folder->get();
  TOVIK_ASSIGN_OR_RETURN(NameTurn turn, take(fd, target, pacing));
  turn.folder_ = std::move(folder).value();
  return turn;
}

bool turn_held_beside(const std::string& path) {
  DbResult<UniqueFd> folder = open_directory(folder_of(path), true);
  if (!folder.ok()) return false;
  const std::string name = turn_file_name(path);
  DbResult<UniqueFd> turn = open_for_lock_at(folder->get(), name, 0, 0, name, nullptr);
  if (!turn.ok()) {
    // A turn file of another user's, which only its owner may open: held, for all this can tell.
    const int e = turn.error().os_error();
    return (e == EACCES || e == EPERM) && is_regular_file_at(folder->get(), name);
  }
  DbResult<bool> free = try_lock_file(turn->get(), false);
  if (!free.ok() || !*free) return free.ok();
  // Nobody holds it: one a copy that was killed left.
  unlock_file(turn->get());
  return false;
}

// ---- Lock files ----

DbResult<std::optional<UniqueFd>> open_lock_file_at(int dir_fd, const std::string& dir, bool make) {
  unsigned mode = 0666;
  if (make) {
    DbResult<PathInfo> manifest = entry_info_at(dir_fd, kManifestFileName, true);
    if (manifest.ok() && manifest->kind == Kind::File) mode &= manifest->permissions;
  }
  auto opened = open_for_lock_at(dir_fd, kLockFileName, make ? O_CREAT : 0, mode, join_path(dir, kLockFileName));
  if (!opened.ok()) {
    const int e = opened.error().os_error();
    if (e == ENOENT || e == EACCES || e == EPERM || e == EROFS || e < 0) return std::optional<UniqueFd>();
    return make_err(std::move(opened).error());
  }
  return std::optional<UniqueFd>(std::move(opened).value());
}

// ---- SourceLock ----

SourceLock::SourceLock(SourceLock&& other) noexcept
    : dir_(std::move(other.dir_)),
      file_(std::move(other.file_)),
      locked_(std::exchange(other.locked_, -1)),
      database_file_(other.database_file_),
      missing_(other.missing_),
      had_manifest_(other.had_manifest_),
      without_lock_file_(other.without_lock_file_) {}

SourceLock& SourceLock::operator=(SourceLock&& other) noexcept {
  if (this != &other) {
    release();
    dir_ = std::move(other.dir_);
    file_ = std::move(other.file_);
    locked_ = std::exchange(other.locked_, -1);
    database_file_ = other.database_file_;
    missing_ = other.missing_;
    had_manifest_ = other.had_manifest_;
    without_lock_file_ = other.without_lock_file_;
  }
  return *this;
}

void SourceLock::release() {
  if (locked_ >= 0) unlock_file(locked_);
  locked_ = -1;
}

// How long a source's lock is tried again while a turn at its name is held beside it: a copy
// holds the lock there only from its look at the old entry to its rename, so only a copy stopped
// in that moment holds it that long.
constexpr auto kReplacedWait = std::chrono::seconds(10);
// How many times in a row a source's lock is found taken with no turn held at its name before the
// lock is taken for a writer's (a copy that let go of its lock and its turn between a try and the
// look at its turn is over by the next try).
constexpr int kQuietTries = 3;
// How often a copy opens its source again because the name led elsewhere once its lock was found
// taken, before it gives up.
constexpr int kSourceOpens = 100;

DbResult<SourceLock> SourceLock::take(const std::string& path, const char* in_use_message, WaitPacing* pacing) {
  WaitPacing unpaced;
  for (int opens = 1;; ++opens) {
    SourceLock lock;
    int locking = -1;
    FileIdentity opened_id{};
    // Opened first and judged as opened: a name looked at before its open may lead to something
    // else by then (a backup replaced by hand), and a kind or a failure told of the entry looked
    // at would not be true of what is opened.
    DbResult<UniqueFd> dir = open_directory(path, true);
    if (dir.ok()) {
      lock.dir_ = std::move(dir).value();
      TOVIK_ASSIGN_OR_RETURN(PathInfo manifest, entry_info_at(lock.dir_.get(), kManifestFileName, true));
      lock.had_manifest_ = manifest.kind != Kind::Missing;
      TOVIK_ASSIGN_OR_RETURN(std::optional<UniqueFd> file, open_lock_file_at(lock.dir_.get(), path, false));
      if (file) {
        lock.file_ = std::move(*file);
        locking = lock.file_.get();
      } else {
        lock.without_lock_file_ = true;
        locking = lock.dir_.get();
      }
    } else if (const int e = dir.error().os_error(); e == ENOENT) {
      lock.missing_ = true;
    } else if (e != ENOTDIR) {
      return make_err(std::move(dir).error());
    } else {
      PathInfo info;
      DbResult<UniqueFd> file = open_regular(path, O_RDONLY, 0, &info);
      if (file.ok()) {
        lock.file_ = std::move(file).value();
        lock.database_file_ = true;
        locking = lock.file_.get();
        opened_id = {info.dev, info.ino};
      } else if (const int fe = file.error().os_error(); fe == ENOENT) {
        lock.missing_ = true;
      } else if (fe >= 0) {
        return make_err(std::move(file).error());
      }
      // Else neither a file nor a directory (or one by now): no copy reads it.
    }
    if (lock.missing_ && opens < kSourceOpens && turn_held_beside(path)) {
      // Nothing under the name in the moment a copy replacing it moved the old entry aside and
      // has yet to rename its own into place (where the system swaps no entries): looked at again
      // once the name holds something or the turn is over.
      const auto since = std::chrono::steady_clock::now();
      TOVIK_TRY(wait_paced(pacing ? *pacing : unpaced, [&]() -> DbResult<bool> {
        TOVIK_ASSIGN_OR_RETURN(const PathInfo named, path_info(path, false));
        return named.kind != Kind::Missing || !turn_held_beside(path) ||
               std::chrono::steady_clock::now() - since >= kReplacedWait;
      }));
      continue;
    }
    if (locking < 0) return lock;
    DbResult<bool> locked = try_lock_file(locking, false);
    if (!locked.ok()) {
      // A folder the file system lends no lock on (NFS): copied as before, without one.
      if (lock.without_lock_file_) return lock;
      return make_err(std::move(locked).error());
    }
    const Kind kind = lock.database_file_ ? Kind::File : Kind::Directory;
    if (!lock.database_file_) {
      TOVIK_ASSIGN_OR_RETURN(opened_id, file_identity(lock.dir_.get()));
    }
    // Whether the name leads elsewhere by now, or a directory's lock file by its name.
    auto moved = [&]() -> DbResult<bool> {
      TOVIK_ASSIGN_OR_RETURN(const PathInfo named, path_info(path, true));
      if (!named.is(kind, opened_id)) return true;
      if (kind == Kind::File || lock.without_lock_file_) return false;
      TOVIK_ASSIGN_OR_RETURN(const FileIdentity file_id, file_identity(locking));
      TOVIK_ASSIGN_OR_RETURN(const PathInfo lock_named, entry_info_at(lock.dir_.get(), kLockFileName, false));
      return !lock_named.is(Kind::File, file_id);
    };
    if (*locked) {
      lock.locked_ = locking;
      // A file is read as it is once locked, so it must still be the source then: one replaced
      // between the open and the lock is looked at again. (A directory is looked at again once it
      // is read, copy_directory_whole.)
      if (!lock.database_file_) return lock;
      TOVIK_ASSIGN_OR_RETURN(const bool away, moved());
      if (!away || opens == kSourceOpens) return lock;
      continue;
    }
    // Taken: by a writer, or by a copy replacing the source for a moment in its turn.
    bool away = false;
    int quiet = 0;
    const auto since = std::chrono::steady_clock::now();
    auto try_once = [&]() -> DbResult<bool> {
      TOVIK_ASSIGN_OR_RETURN(const bool had, try_lock_file(locking, false));
      if (had) lock.locked_ = locking;
      // What was learnt before the wait is stale after it: the copy that held the lock may have
      // put another entry under the name.
      TOVIK_ASSIGN_OR_RETURN(away, moved());
      if (had || away) return true;
      if (turn_held_beside(path)) {
        quiet = 0;
        return std::chrono::steady_clock::now() - since >= kReplacedWait;
      }
      return ++quiet >= kQuietTries;
    };
    TOVIK_TRY(wait_paced(pacing ? *pacing : unpaced, try_once));
    if (away && opens < kSourceOpens) continue;
    if (lock.locked_ >= 0) return lock;
    return refuse(in_use_message);
  }
}

}  // namespace tovik::backup_files
