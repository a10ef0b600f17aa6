#include "engine/multi_file/folders.h"

#include <array>
#include <cerrno>

#include "engine/multi_file/file_names.h"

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

DbResult<DatabaseFolders> DatabaseFolders::open(UniqueFd dir, const std::string& path, bool watch) {
  DatabaseFolders f;
  f.path_ = path;
  f.dir_ = std::move(dir);
  // Watched before the folders are opened: a folder renamed after its open is in the notices.
  if (watch) f.changes_ = EntryChanges::watch(f.dir());
  bool trash_linked = false;
  DbResult<UniqueFd> wal = open_if_there(f.dir(), kWalDirName, f.wal_linked_);
  if (!wal.ok()) return db_err(naming(join_path(path, kWalDirName), std::move(wal).error()));
  f.wal_ = std::move(wal).value();
  // What the open does not need now is not a reason to fail it (see the header).
  if (auto snapshots = open_if_there(f.dir(), kSnapshotsDirName, f.snapshots_linked_); snapshots.ok()) {
    f.snapshots_ = std::move(snapshots).value();
  } else {
    f.snapshots_linked_ = false;
    f.snapshots_error_ = naming(join_path(path, kSnapshotsDirName), std::move(snapshots).error());
  }
  if (auto trash = open_if_there(f.dir(), kTrashDirName, trash_linked); trash.ok()) f.trash_ = std::move(trash).value();
  TOVIK_TRY(f.note_identities());
  return f;
}

std::array<DatabaseFolders::Checked, 2> DatabaseFolders::checked() {
  return {{{&wal_, &wal_id_, kWalDirName}, {&snapshots_, &snapshots_id_, kSnapshotsDirName}}};
}

Status DatabaseFolders::note_identities() {
  for (const Checked& folder : checked()) {
    if (!folder.fd->valid()) continue;
    TOVIK_ASSIGN_OR_RETURN(*folder.id, file_identity(folder.fd->get()));
  }
  return {};
}

namespace {

// Whether the entry `name` of the open directory `dir`, a link followed, is the folder `id`: false
// when it is missing, another entry or a link leading nowhere; the error of a look that failed.
DbResult<bool> leads_to(int dir, const char* name, const FileIdentity& id) {
  DbResult<PathInfo> info = entry_info_at(dir, name, true);
  if (!info.ok()) {
    const int e = info.error().os_error();
    // A loop of links, or a link through something that is no folder, leads nowhere.
    if (e == ELOOP || e == ENOTDIR) return false;
    return make_err(std::move(info).error());
  }
  return info->is(PathInfo::Kind::Directory, id);
}

}  // namespace

Status DatabaseFolders::check_names() {
  // The notices are used up first: a change made while the names are looked at below is in the
  // next answer, if the look misses it.
  if (!changes_.since_last_asked() && !wal_linked_ && !snapshots_linked_) return {};
  for (const Checked& folder : checked()) {
    if (!folder.fd->valid()) continue;
    DbResult<bool> there = leads_to(dir(), folder.name, *folder.id);
    if (there.ok() && *there) continue;
    const std::string at = join_path(path_, folder.name);
    if (!there.ok()) return db_err(naming(at, std::move(there).error()));
    return db_err(DbError::io_text(at + ": no longer the folder this database opened (renamed, replaced or "
                                        "removed since); nothing was written, and writes are refused until the "
                                        "database is opened again"));
  }
  return {};
}

std::string DatabaseFolders::wal_path(const std::string& name) const {
  return join_path(join_path(path_, kWalDirName), name);
}

std::string DatabaseFolders::snapshots_path(const std::string& name) const {
  return join_path(join_path(path_, kSnapshotsDirName), name);
}

DbResult<int> DatabaseFolders::make(UniqueFd& held, FileIdentity* id, const char* name, bool* created,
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
  if (id) {
    TOVIK_ASSIGN_OR_RETURN(*id, file_identity(opened->get()));
  }
  held = std::move(opened).value();
  if (made) {
    if (created) *created = true;
    TOVIK_TRY(full_sync(dir()));
  }
  return held.get();
}

DbResult<int> DatabaseFolders::make_wal() { return make(wal_, &wal_id_, kWalDirName, nullptr, false); }
DbResult<int> DatabaseFolders::make_snapshots(bool* created) {
  return make(snapshots_, &snapshots_id_, kSnapshotsDirName, created, snapshots_error_.has_value());
}
DbResult<int> DatabaseFolders::make_trash() { return make(trash_, nullptr, kTrashDirName, nullptr, false); }

}  // namespace tovik
