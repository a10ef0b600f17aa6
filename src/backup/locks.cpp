#include "backup/locks.h"

#include <fcntl.h>

#include <cerrno>
#include <chrono>
#include <utility>

#include "backup/files.h"
#include "engine/multi_file/file_names.h"
#include "util/warn.h"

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

// Named once for each copy that goes without its turn because something else stands where its
// turn file belongs.
static void warn_not_a_turn_file(const std::string& path, const std::string& target) {
  WarningLine() << "Left " << path << " alone (not a turn file of this user's: the copy onto " << target
                << " went without a turn)";
}

// Locks the turn file open as `fd`, waiting as `pacing` says: true once held, false where the file
// system lends no lock on it (NFS without its lock service, or one that grants none); a failed
// check of the pacing ends the wait with its error.
static DbResult<bool> lock_turn_file(int fd, WaitPacing* pacing) {
  DbResult<bool> granted = try_lock_file(fd, true);
  if (!granted.ok()) return false;
  if (*granted) return true;
  if (pacing == nullptr) return lock_file_wait(fd, true).ok();
  bool lent = true;
  TOVIK_TRY(wait_paced(*pacing, [&]() -> DbResult<bool> {
    DbResult<bool> had = try_lock_file(fd, true);
    if (!had.ok()) lent = false;
    return !had.ok() || *had;
  }));
  return lent;
}

// A turn file that one try of NameTurn::take made, removed again when the try ends without
// keeping it as the turn, however it ends (a thread that the interpreter ends in its wait unwinds
// through here too): only while its name leads to it, and never while another copy holds its lock
// (that one removes it as its turn ends).
class MadeTurnFile {
 public:
  // `fd` -1: nothing was made.
  MadeTurnFile(int fd, int parent, const std::string& name, const FileIdentity& id)
      : fd_(fd), parent_(parent), name_(name), id_(id) {}
  MadeTurnFile(const MadeTurnFile&) = delete;
  MadeTurnFile& operator=(const MadeTurnFile&) = delete;
  ~MadeTurnFile() {
    if (fd_ < 0) return;
    DbResult<bool> free = try_lock_file(fd_, true);
    if (free.ok() && !*free) return;
    (void)remove_file_if_at(parent_, name_, id_);
    if (free.ok()) unlock_file(fd_);
  }
  void keep() { fd_ = -1; }
  // Removed now, while the try holds the lock (which it lets go itself).
  void remove_while_held() {
    if (fd_ >= 0) (void)remove_file_if_at(parent_, name_, id_);
    fd_ = -1;
  }

 private:
  int fd_;
  int parent_;
  const std::string& name_;
  FileIdentity id_;
};

DbResult<NameTurn> NameTurn::take(int parent, const std::string& target, WaitPacing* pacing) {
  return take_in(parent, target, pacing, true);
}

DbResult<NameTurn> NameTurn::take_in(int parent, const std::string& target, WaitPacing* pacing, bool warn) {
  NameTurn turn;
  turn.parent_ = parent;
  turn.name_ = turn_file_name(target);
  const std::string path = join_path(folder_of(target), turn.name_);
  auto without_turn = [&] {
    if (warn) warn_not_a_turn_file(path, target);
    return NameTurn();
  };
  for (;;) {
    PathInfo info;
    // Open for writing too, which an exclusive lock lent as a byte range asks for. Made here when
    // it is not there (this copy's, whatever owner the file system gives it).
    DbResult<UniqueFd> opened = open_for_lock_at(parent, turn.name_, O_CREAT | O_EXCL | O_RDWR, 0600, path, &info);
    const bool made = opened.ok();
    if (!made && opened.error().os_error() == EEXIST) {
      opened = open_for_lock_at(parent, turn.name_, O_RDWR, 0, path, &info);
      // Removed by its holder between the two: made anew by the next try.
      if (!opened.ok() && opened.error().os_error() == ENOENT) continue;
    }
    if (!opened.ok()) {
      const int e = opened.error().os_error();
      // Something there that this process may not open for a lock: a link, a FIFO, a directory,
      // another user's file. (Nothing there and still refused: the folder's own refusal.)
      if (e < 0 || e == EISDIR || e == EACCES || e == EPERM || e == ELOOP) {
        DbResult<PathInfo> there = entry_info_at(parent, turn.name_, false);
        if (there.ok() && there->kind != Kind::Missing) return without_turn();
      }
      return make_err(std::move(opened).error());
    }
    UniqueFd fd = std::move(opened).value();
    if (!made) {
      // Another user's file is not ours to lock, change or remove (in a sticky folder it could
      // not be removed either, and would hold up every copy for good), nor is one that holds
      // anything. One of ours that others may open (and lock) is closed to them first; where the
      // file system keeps modes of its own (vfat), it is used as it is.
      if (info.uid != effective_user() || info.size != 0) return without_turn();
      if ((info.permissions & 077) != 0) (void)set_permissions(fd.get(), 0600);
    }
    const FileIdentity id{info.dev, info.ino};
    MadeTurnFile made_here(made ? fd.get() : -1, parent, turn.name_, id);
    DbResult<bool> locked = lock_turn_file(fd.get(), pacing);
    if (!locked.ok()) return make_err(std::move(locked).error());
    // No lock to take turns by: the copy goes on without one, as copies did before turns.
    if (!*locked) return NameTurn();
    // What was learnt before the wait is stale after it: the holder before removed the file as it
    // let go, and a lock on a removed file is no turn.
    DbResult<PathInfo> named = entry_info_at(parent, turn.name_, false);
    if (named.ok() && named->is(Kind::File, id)) {
      made_here.keep();
      turn.fd_ = std::move(fd);
      turn.id_ = id;
      return turn;
    }
    made_here.remove_while_held();
    unlock_file(fd.get());
    if (!named.ok()) return make_err(std::move(named).error());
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
  // Only a look at the name: the copy names what it left alone as it puts its copy in place.
  TOVIK_ASSIGN_OR_RETURN(NameTurn turn, take_in(fd, target, pacing, false));
  turn.folder_ = std::move(folder).value();
  return turn;
}

bool turn_held_beside(const std::string& path) {
  DbResult<UniqueFd> folder = open_directory(folder_of(path), true);
  if (!folder.ok()) return false;
  const std::string name = turn_file_name(path);
  // One this process may not open (another user's) is none that its copies take turns by.
  DbResult<UniqueFd> turn = open_for_lock_at(folder->get(), name, 0, 0, name, nullptr);
  if (!turn.ok()) return false;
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
      without_lock_file_(other.without_lock_file_),
      lock_entry_(other.lock_entry_) {}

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
    lock_entry_ = other.lock_entry_;
  }
  return *this;
}

bool SourceLock::lock_file_as_locked(const PathInfo& now) const {
  if (lock_entry_.kind == Kind::Missing) return now.kind == Kind::Missing;
  return now.is(lock_entry_.kind, {lock_entry_.dev, lock_entry_.ino});
}

void SourceLock::release() {
  if (locked_ >= 0) unlock_file(locked_);
  locked_ = -1;
}

// How long, all told, a source is looked at again while a turn at its name is held beside it
// (its lock taken, or nothing under its name): a copy holds the lock there only from its look at
// the old entry to its rename, so only a copy stopped in that moment holds it that long.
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
  // One bound for the whole call, however often the source is opened again: set as a turn is
  // first found held beside it.
  std::optional<std::chrono::steady_clock::time_point> deadline;
  auto past_deadline = [&] {
    const auto now = std::chrono::steady_clock::now();
    if (!deadline) deadline = now + kReplacedWait;
    return now >= *deadline;
  };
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
      // Looked at before the open: one that appears after this look is an open's meanwhile.
      TOVIK_ASSIGN_OR_RETURN(lock.lock_entry_, entry_info_at(lock.dir_.get(), kLockFileName, false));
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
      TOVIK_TRY(wait_paced(pacing ? *pacing : unpaced, [&]() -> DbResult<bool> {
        TOVIK_ASSIGN_OR_RETURN(const PathInfo named, path_info(path, false));
        return named.kind != Kind::Missing || !turn_held_beside(path) || past_deadline();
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
    auto try_once = [&]() -> DbResult<bool> {
      TOVIK_ASSIGN_OR_RETURN(const bool had, try_lock_file(locking, false));
      if (had) lock.locked_ = locking;
      // What was learnt before the wait is stale after it: the copy that held the lock may have
      // put another entry under the name.
      TOVIK_ASSIGN_OR_RETURN(away, moved());
      if (had || away) return true;
      if (turn_held_beside(path)) {
        quiet = 0;
        return past_deadline();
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
