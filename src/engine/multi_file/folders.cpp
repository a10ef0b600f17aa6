#include "engine/multi_file/folders.h"

#include <array>
#include <cerrno>
#include <new>
#include <utility>

#include "engine/multi_file/file_names.h"
#include "util/warn.h"

namespace tovik {
namespace {

// `error` of the entry at `path`, with the path in its text when the system gave the reason.
DbError naming(const std::string& path, DbError error) {
  const int e = error.os_error();
  return e >= 0 ? DbError::io_errno_at(path, e) : std::move(error);
}

// The folder `name` of the open directory `dir`, a link in its place followed (`linked` tells
// whether one was); nothing when there is none (or nothing a directory can be opened from: a file
// of that name is the business of whoever makes the folder). Tried without following first, so
// that a folder of its own is never taken for a linked one.
DbResult<UniqueFd> open_if_there(int dir, const char* name, bool& linked) {
  linked = false;
  DbResult<UniqueFd> own = open_directory_at(dir, name, false);
  if (own.ok()) return own;
  int e = own.error().os_error();
  // A link opened without following is ELOOP, or ENOTDIR with O_DIRECTORY (as is a file).
  if (e != ELOOP && e != ENOTDIR) {
    if (e == ENOENT) return UniqueFd();
    return own;
  }
  DbResult<UniqueFd> followed = open_directory_at(dir, name, true);
  if (followed.ok()) {
    linked = true;
    return followed;
  }
  e = followed.error().os_error();
  if (e == ENOENT || e == ENOTDIR) return UniqueFd();
  return followed;
}

}  // namespace

DbResult<DatabaseFolders> DatabaseFolders::open(const std::string& path) {
  TOVIK_ASSIGN_OR_RETURN(UniqueFd dir, open_directory(path, true));
  return open(std::move(dir), path);
}

DbResult<DatabaseFolders> DatabaseFolders::open(UniqueFd dir, const std::string& path) {
  DatabaseFolders f;
  f.path_ = path;
  f.dir_ = std::move(dir);
  bool trash_linked = false;
  DbResult<UniqueFd> wal = open_if_there(f.dir(), kWalDirName, f.wal_.linked);
  if (!wal.ok()) return db_err(naming(join_path(path, kWalDirName), std::move(wal).error()));
  f.wal_.fd = std::move(wal).value();
  // What the open does not need now is not a reason to fail it (see the header).
  if (auto snapshots = open_if_there(f.dir(), kSnapshotsDirName, f.snapshots_.linked); snapshots.ok()) {
    f.snapshots_.fd = std::move(snapshots).value();
  } else {
    f.snapshots_.linked = false;
    f.snapshots_error_ = naming(join_path(path, kSnapshotsDirName), std::move(snapshots).error());
  }
  for (Checked* folder : {&f.wal_, &f.snapshots_}) folder->look_always = folder->linked;
  if (auto trash = open_if_there(f.dir(), kTrashDirName, trash_linked); trash.ok()) f.trash_ = std::move(trash).value();
  return f;
}

std::array<std::pair<DatabaseFolders::Checked*, const char*>, 2> DatabaseFolders::checked() {
  return {{{&wal_, kWalDirName}, {&snapshots_, kSnapshotsDirName}}};
}

Status DatabaseFolders::note_identities() {
  for (auto [folder, name] : checked()) {
    if (!folder->fd.valid()) continue;
    TOVIK_ASSIGN_OR_RETURN(folder->id, file_identity(folder->fd.get()));
  }
  return {};
}

DbError DatabaseFolders::moved_folder_error(const char* name) const {
  return DbError::io_text(join_path(path_, name) +
                          ": no longer the folder this database opened (renamed, replaced or removed since); nothing "
                          "was written, and writes are refused until the database is opened again, or until "
                          "optimize() folds what this handle holds into the folder the name leads to now (made "
                          "where nothing has the name, taken where an empty folder has it, never through a link)");
}

namespace {

// Where the entry `name` of the open directory `dir` leads, as against the held folder `id`.
enum class Named {
  Held,            // the folder itself
  HeldThroughLink, // a link leading to it
  Linked,          // a link leading elsewhere, or nowhere
  Missing,         // nothing
  Other,           // another folder of the directory itself, or anything else that is no link
};

DbResult<Named> look_at(int dir, const char* name, const FileIdentity& id) {
  TOVIK_ASSIGN_OR_RETURN(const PathInfo entry, entry_info_at(dir, name, false));
  if (entry.kind == PathInfo::Kind::Missing) return Named::Missing;
  if (entry.kind != PathInfo::Kind::Symlink) {
    return entry.is(PathInfo::Kind::Directory, id) ? Named::Held : Named::Other;
  }
  DbResult<PathInfo> target = entry_info_at(dir, name, true);
  if (!target.ok()) {
    const int e = target.error().os_error();
    // A loop of links, or a link through something that is no folder, leads nowhere.
    if (e == ELOOP || e == ENOTDIR) return Named::Linked;
    return make_err(std::move(target).error());
  }
  return target->is(PathInfo::Kind::Directory, id) ? Named::HeldThroughLink : Named::Linked;
}

}  // namespace

// The durable steps whose names are looked at before a handle watches the directory's entries: a
// watch (made, and taken off at close) costs the system as much as several looks, so a handle that
// writes a few times (a job that opens, commits and closes) never makes one.
constexpr int kLooksBeforeWatch = 8;

Status DatabaseFolders::check_names() {
  bool changed = true;
  if (looks_ == 0) {
    TOVIK_TRY(note_identities());
  } else if (looks_ == kLooksBeforeWatch) {
    // The handle keeps writing, so the directory's entries are watched from now on, and the names
    // are looked at once more, which finds whatever changed before.
    changes_ = EntryChanges::watch(dir());
  } else if (looks_ > kLooksBeforeWatch) {
    // The notices are used up first: a change made while the names are looked at below is in the
    // next answer, if the look misses it. Notices tell only of changes since the last look, so
    // after one that found a name leading elsewhere the names are looked at again in any case.
    changed = changes_.since_last_asked() || !names_held_;
  }
  if (looks_ <= kLooksBeforeWatch) ++looks_;
  names_held_ = false;
  for (auto [folder, name] : checked()) {
    if (!folder->fd.valid() || !(changed || folder->look_always)) continue;
    DbResult<Named> named = look_at(dir(), name, folder->id);
    if (!named.ok()) return db_err(naming(join_path(path_, name), std::move(named).error()));
    // Where the link leads may change wherever it lies, which no notice here tells.
    if (*named == Named::HeldThroughLink || *named == Named::Linked) folder->look_always = true;
    if (*named != Named::Held && *named != Named::HeldThroughLink) return db_err(moved_folder_error(name));
  }
  names_held_ = true;
  return {};
}

namespace {

// The folder `name` of the open directory `dir` for an optimise to take in place of a held one:
// made when missing (`made` tells), else what is there when it is a folder of the directory itself
// (never a link) holding nothing; an invalid descriptor where it is anything else.
DbResult<UniqueFd> folder_to_take(int dir, const char* name, bool& made) {
  made = false;
  DbResult<UniqueFd> opened = ensure_directory_at(dir, name, &made);
  if (!opened.ok()) {
    const int e = opened.error().os_error();
    if (e == ENOTDIR || e == ELOOP) return UniqueFd();
    return opened;
  }
  if (made) return opened;
  TOVIK_ASSIGN_OR_RETURN(const std::vector<std::string> entries, list_directory_fd(opened->get()));
  if (!entries.empty()) return UniqueFd();
  return opened;
}

}  // namespace

void DatabaseFolders::begin_tentative() {
  tentative_ = true;
  for (auto [folder, name] : checked()) folder->made = false;
}

DbResult<bool> DatabaseFolders::take_named_folders() {
  bool took = false;
  for (size_t i = 0; i < aside_.size(); ++i) {
    DbResult<bool> one = take_named_folder(i);
    if (!one.ok()) {
      put_back_folders();
      return one;
    }
    took = took || *one;
  }
  return took;
}

DbResult<bool> DatabaseFolders::take_named_folder(size_t i) {
  auto [folder, name] = checked()[i];
  if (!folder->fd.valid()) return false;
  const std::string at = join_path(path_, name);
  DbResult<Named> named = look_at(dir(), name, folder->id);
  if (!named.ok()) return db_err(naming(at, std::move(named).error()));
  if (*named == Named::Held || *named == Named::HeldThroughLink) return false;
  if (*named == Named::Linked) return db_err(moved_folder_error(name));
  bool made = false;
  DbResult<UniqueFd> taken = folder_to_take(dir(), name, made);
  if (!taken.ok()) return db_err(naming(at, std::move(taken).error()));
  if (!taken->valid()) return db_err(moved_folder_error(name));
  TOVIK_ASSIGN_OR_RETURN(const FileIdentity id, file_identity(taken->get()));
  aside_[i] = std::move(*folder);
  *folder = Checked{.fd = std::move(taken).value(), .id = id, .made = made && tentative_};
  names_held_ = false;  // looked at again before the optimise's manifest
  // Held (and so removed again should this fail) before the sync that makes it outlast a crash.
  if (made) TOVIK_TRY(full_sync(dir()));
  return true;
}

void DatabaseFolders::keep_taken_folders() {
  tentative_ = false;
  for (auto [folder, name] : checked()) folder->made = false;
  for (Checked& folder : aside_) folder = Checked{};
}

namespace {

void warn_folder_left(const std::string& path, const char* folder_name, const DbError& why) noexcept {
  WarningLine() << "Left " << path << "/" << folder_name
                << " behind (a folder made by an optimize() that failed: remove it before you put a folder back "
                   "under its name; removing it failed: "
                << why << ")";
}

// Syncs the directory `dir` after a folder was removed from it. The optimise that made the folder
// failed already: should the removal not outlast a crash, an empty folder comes back, which the
// next optimise takes.
void sync_after_removal(int dir) noexcept {
  try {
    (void)full_sync(dir);
  } catch (const std::bad_alloc&) {
  }
}

}  // namespace

bool DatabaseFolders::remove_made(size_t i) noexcept {
  auto [folder, name] = checked()[i];
  made_left_[i] = MadeLeft{.name = name, .id = folder->id};
  try {
    DbResult<bool> removed = remove_empty_directory_if_at(dir(), name, folder->id);
    if (removed.ok() && *removed) {
      made_left_[i] = MadeLeft{};
      return true;
    }
    if (!removed.ok()) warn_folder_left(path_, name, removed.error());
  } catch (const std::bad_alloc&) {
    warn_folder_left(path_, name, DbError::io_errno(ENOMEM));
  }
  return false;
}

void DatabaseFolders::put_back_folders() noexcept {
  names_held_ = false;
  tentative_ = false;
  bool removed = false;
  const auto checked_folders = checked();
  for (size_t i = 0; i < checked_folders.size(); ++i) {
    Checked& folder = *checked_folders[i].first;
    const bool made = folder.made;
    folder.made = false;
    if (made && remove_made(i)) removed = true;
    if (aside_[i].fd.valid()) {
      folder = std::move(aside_[i]);
    } else if (made) {
      folder = Checked{};  // not held before the optimise: the next makes it again
    }
    aside_[i] = Checked{};
  }
  if (removed) sync_after_removal(dir());
}

std::optional<DbError> remove_if_there(int folder, const std::string& name) noexcept {
  try {
    Status removed = remove_entry_at(folder, name);
    if (removed.ok() || removed.error().os_error() == ENOENT) return std::nullopt;
    return std::move(removed).error();
  } catch (const std::bad_alloc&) {
    return DbError::io_errno(ENOMEM);
  }
}

namespace {

void warn_left_behind(const std::string& path, const char* folder_name, const std::string& name,
                      const DbError& why) noexcept {
  WarningLine() << "Left " << path << "/" << folder_name << "/" << name
                << " behind (written by an optimize() that failed, and named by no manifest: delete it; removing it "
                   "failed: "
                << why << ")";
}

}  // namespace

void DatabaseFolders::remove_written(int folder, const char* folder_name, const std::string& name) noexcept {
  if (folder < 0) return;
  std::optional<DbError> failed = remove_if_there(folder, name);
  if (!failed) return;
  warn_left_behind(path_, folder_name, name, *failed);
  try {
    DbResult<UniqueFd> held = duplicate_fd(folder);
    if (held.ok()) left_behind_.push_back({std::move(held).value(), folder_name, name});
  } catch (const std::bad_alloc&) {
    // Named in the warning; the next optimise cannot try it again.
  }
}

void DatabaseFolders::remove_left_behind() noexcept {
  for (const LeftBehind& left : left_behind_) {
    if (std::optional<DbError> failed = remove_if_there(left.folder.get(), left.name)) {
      warn_left_behind(path_, left.folder_name, left.name, *failed);
    }
  }
  left_behind_.clear();
  bool removed = false;
  const auto checked_folders = checked();
  for (size_t i = 0; i < made_left_.size(); ++i) {
    const MadeLeft left = std::exchange(made_left_[i], MadeLeft{});
    if (!left.name) continue;
    // Never the folder held now, empty as it may be: what is written there would be lost.
    const Checked& held = *checked_folders[i].first;
    if (held.fd.valid() && held.id == left.id) continue;
    try {
      DbResult<bool> gone = remove_empty_directory_if_at(dir(), left.name, left.id);
      if (gone.ok() && *gone) removed = true;
      if (!gone.ok()) warn_folder_left(path_, left.name, gone.error());
    } catch (const std::bad_alloc&) {
    }
  }
  if (removed) sync_after_removal(dir());
}

std::string DatabaseFolders::wal_path(const std::string& name) const {
  return join_path(join_path(path_, kWalDirName), name);
}

std::string DatabaseFolders::snapshots_path(const std::string& name) const {
  return join_path(join_path(path_, kSnapshotsDirName), name);
}

DbResult<int> DatabaseFolders::make(UniqueFd& held, Checked* checked, const char* name, bool* created,
                                    bool unopenable) {
  if (created) *created = false;
  if (held.valid()) return held.get();
  bool made = false;
  DbResult<UniqueFd> opened = ensure_directory_at(dir(), name, &made);
  if (!opened.ok()) {
    // One the open could not open fails here too, for reasons nobody was told yet: say which.
    if (unopenable) return db_err(naming(join_path(path_, name), std::move(opened).error()));
    return make_err(std::move(opened).error());
  }
  if (checked) {
    TOVIK_ASSIGN_OR_RETURN(checked->id, file_identity(opened->get()));
    checked->made = made && tentative_;
  }
  held = std::move(opened).value();
  if (made) {
    if (created) *created = true;
    TOVIK_TRY(full_sync(dir()));
  }
  return held.get();
}

DbResult<int> DatabaseFolders::make_wal() { return make(wal_.fd, &wal_, kWalDirName, nullptr, false); }
DbResult<int> DatabaseFolders::make_snapshots(bool* created) {
  return make(snapshots_.fd, &snapshots_, kSnapshotsDirName, created, snapshots_error_.has_value());
}
DbResult<int> DatabaseFolders::make_trash() { return make(trash_, nullptr, kTrashDirName, nullptr, false); }

}  // namespace tovik
