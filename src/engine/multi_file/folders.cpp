#include "engine/multi_file/folders.h"

#include <cerrno>

#include "engine/multi_file/file_names.h"

namespace tovik {
namespace {

// The folder `name` of the open directory `dir`, a link in its place followed; nothing when there
// is none (or nothing a directory can be opened from: a file of that name is the business of
// whoever makes the folder).
DbResult<UniqueFd> open_if_there(int dir, const char* name) {
  DbResult<UniqueFd> opened = open_directory_at(dir, name, true);
  if (opened.ok()) return opened;
  const int e = opened.error().os_error();
  if (e == ENOENT || e == ENOTDIR) return UniqueFd();
  return opened;
}

}  // namespace

DbResult<DatabaseFolders> DatabaseFolders::open(const std::string& path) {
  DatabaseFolders f;
  f.path_ = path;
  TOVIK_ASSIGN_OR_RETURN(f.dir_, open_directory(path, true));
  TOVIK_ASSIGN_OR_RETURN(f.wal_, open_if_there(f.dir(), kWalDirName));
  TOVIK_ASSIGN_OR_RETURN(f.snapshots_, open_if_there(f.dir(), kSnapshotsDirName));
  TOVIK_ASSIGN_OR_RETURN(f.trash_, open_if_there(f.dir(), kTrashDirName));
  return f;
}

std::string DatabaseFolders::wal_path(const std::string& name) const {
  return join_path(join_path(path_, kWalDirName), name);
}

std::string DatabaseFolders::snapshots_path(const std::string& name) const {
  return join_path(join_path(path_, kSnapshotsDirName), name);
}

DbResult<int> DatabaseFolders::make(UniqueFd& held, const char* name, bool* created) {
  if (created) *created = false;
  if (held.valid()) return held.get();
  bool made = false;
  TOVIK_ASSIGN_OR_RETURN(held, ensure_directory_at(dir(), name, &made));
  if (made) {
    if (created) *created = true;
    TOVIK_TRY(full_sync(dir()));
  }
  return held.get();
}

DbResult<int> DatabaseFolders::make_wal() { return make(wal_, kWalDirName, nullptr); }
DbResult<int> DatabaseFolders::make_snapshots(bool* created) { return make(snapshots_, kSnapshotsDirName, created); }
DbResult<int> DatabaseFolders::make_trash() { return make(trash_, kTrashDirName, nullptr); }

}  // namespace tovik
