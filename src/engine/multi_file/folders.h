// The folders of an open database directory, held by the descriptors its open took.
//
// The open follows the caller's path to the directory, and a link in place of `wal/`,
// `snapshots/` or `trash/` (a folder kept on another disk), as the layout allows; from then on
// every create, rename and removal of a segment, a snapshot file, the manifest and its temporary
// name, a side file or a file in `trash/` is made relative to these descriptors, never through the
// names again. A folder that someone swaps for a link to another folder after the open (another
// database's `wal/`, say) is then never written into nor emptied: segments and snapshot files
// carry nothing that ties them to their database, so housekeeping working through the names would
// delete that database's files as older ones of this. A folder missing at the open is made when
// first needed, inside the held directory, and opened without following a link.
#pragma once

#include <string>

#include "util/error.h"
#include "util/platform.h"

namespace tovik {

class DatabaseFolders {
 public:
  DatabaseFolders() = default;
  DatabaseFolders(DatabaseFolders&&) noexcept = default;
  DatabaseFolders& operator=(DatabaseFolders&&) noexcept = default;

  // Opens the directory `path` (links followed, as the caller names it) and the three folders in
  // it that are there (a link in place of one followed); a folder missing is left to be made.
  static DbResult<DatabaseFolders> open(const std::string& path);

  // The directory's path as the caller gave it, and paths under it, for messages.
  const std::string& path() const { return path_; }
  std::string wal_path(const std::string& name) const;
  std::string snapshots_path(const std::string& name) const;

  int dir() const { return dir_.get(); }
  // The held folder; -1 while it was neither there at the open nor made since.
  int wal() const { return wal_.get(); }
  int snapshots() const { return snapshots_.get(); }
  int trash() const { return trash_.get(); }
  // The folder, made in the directory (and the directory synced, so that the folder outlasts a
  // crash) when it is not held yet; `created` tells whether this call made it.
  DbResult<int> make_wal();
  DbResult<int> make_snapshots(bool* created = nullptr);
  DbResult<int> make_trash();

 private:
  DbResult<int> make(UniqueFd& held, const char* name, bool* created);

  std::string path_;
  UniqueFd dir_;
  UniqueFd wal_;
  UniqueFd snapshots_;
  UniqueFd trash_;
};

}  // namespace tovik
