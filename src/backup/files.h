// The file routines the backup functions share (backup.cpp): refusals, overlap tests, copies
// through temporary names and their installation. Used by the per-engine online backups, which
// live in files of their own so that a program using one engine links only that engine.
#pragma once

#include <cstdint>
#include <string>
#include <utility>

#include "backup/backup.h"
#include "util/error.h"
#include "util/platform.h"

namespace tovik::backup_files {

// DbError::Internal with one of the fixed refusal texts.
Err<DbError> refuse(const char* message);

// The first refusal of every copy onto `target`: an existing entry (a dangling link included)
// without `overwrite`.
Status check_target(const std::string& target, bool overwrite, const char* exists_message);
// What `overwrite` may replace at `target` (nothing there passes too): a regular file, or a
// directory that is recognisably a database or backup of ours. Anything else is refused, and so
// is a database there that someone holds open (any lock on the file, or on a directory's lock
// file): its owner would go on writing to a file no longer under that name.
Status check_replaceable(const std::string& target);

// True when the two paths name the same entry (also through hard links or other names) or one
// lies inside the other.
DbResult<bool> overlaps(const std::string& a, const std::string& b);

// Copies the open file `src_fd` to `target` (parent directories created first) through a
// temporary name; an entry already at `target` is replaced only once the copy is complete and
// durable. Returns the copy's size.
DbResult<uint64_t> copy_file_to(int src_fd, const std::string& target);

// What a copy of a directory database takes. An online backup: the manifest and every regular file
// directly inside `snapshots/` and `wal/` (what an open reads). A whole copy (offline backup,
// restore): the whole tree, with the lock file, the trash, a manifest's temporary name and
// whatever else was put there.
enum class DirectoryCopy { Online, Whole };
// Copies the directory database `src` into the existing, empty directory `dst`. Every file of the
// copy is a regular file of its own holding the content of what it copies, so the copy shares no
// file with its source; nothing is written through a link. Of the symbolic links to files only
// those named as the database's own files (the manifest, snapshot files, WAL segments; in the
// trash too) are read through (a segment moved to another disk and linked back is copied, not
// linked again). A whole copy recurses into directories by their own type, and of the links to
// directories follows only the database's own `snapshots`, `wal` and `trash` (either copy does so
// for those it takes); what such a link leads to may be any folder, so there only the layout's own
// files are read, by their names, and never a subdirectory. Anything else (any other link, a FIFO,
// a socket, a device) is skipped with a "Warning: " line naming it, and nothing is ever opened in a
// way that could wait or through a link not chosen so; the lost+found directory of a file system's
// root is left out silently. Every file and directory is synced; `dst` and every directory made in it grant
// others no more than their sources do. Returns the sum of the files' sizes.
DbResult<uint64_t> copy_database_directory(const std::string& src, const std::string& dst, DirectoryCopy what);

// A new, empty directory under a fresh temporary name beside `target` (parents created first).
DbResult<std::string> make_temp_dir(const std::string& target);
// Puts the finished, synced copy `temp` (a file or a tree) in place of what is at `target`, which
// must still pass check_replaceable. A failure before the copy holds the name removes `temp`.
// Once it holds the name, the directory holding it is synced: should that fail, the old entry is
// kept whole under its temporary name (a crash may give the name back to it) and named in a
// warning, and the failure is reported. Otherwise what of the old entry cannot be removed is left
// and named in a warning, and the call has succeeded.
Status install(const std::string& temp, const std::string& target);

// Builds a directory copy beside `target` with `fill(temp_dir)` -> DbResult<uint64_t>, then
// installs it; a copy that fails is removed.
template <class Fill>
DbResult<uint64_t> build_directory(const std::string& target, Fill&& fill) {
  TOVIK_ASSIGN_OR_RETURN(std::string temp, make_temp_dir(target));
  DbResult<uint64_t> total = std::forward<Fill>(fill)(temp);
  if (!total.ok()) {
    (void)remove_tree(temp);
    return total;
  }
  TOVIK_TRY(install(temp, target));
  return total;
}

BackupResult make_result(std::string path, uint64_t size, const char* type, uint64_t time_ns);

}  // namespace tovik::backup_files
