// A database directory's snapshot files: the image of a graph written durably as
// snapshots/snap_<generation>.gds under a temporary name first, and the clean-up of temporary files
// that interrupted writes left behind.
#pragma once

#include <string>

#include "engine/multi_file/folders.h"
#include "storage/snapshot/writer.h"
#include "util/error.h"

namespace tovik {

// Builds the bytes of build_snapshot_to_memory and stores them as dir/snapshots/snap_<generation>.gds, returning that
// path. The bytes go into the file section by section as they are made, never whole in memory.
// The file is written under a fresh temporary name (created exclusively, never through a
// link), flushed, renamed into place and its directory synced, so once this returns the file
// survives a power loss, and a failed call (a refused graph included) leaves no partial file under
// the final name nor a temporary one. An
// existing file of the same generation is replaced. Temporary files left by earlier writes that were
// cut short are removed first (the caller holds the directory alone).
DbResult<std::string> build_snapshot(const std::string& dir, const SnapshotGraph& graph);
DbResult<std::string> build_snapshot(const std::string& dir, SnapshotGraph&& graph);
DbResult<std::string> build_snapshot(const std::string& dir, const SnapshotBuildInput& input);
// The same in the folders of an open database: every step (the folder made when missing, the
// temporary file, the rename, the syncs) in the held `snapshots/`. A failed call whose temporary
// file could not be removed (the system refused) leaves its name in `temp_left`.
DbResult<std::string> build_snapshot(DatabaseFolders& folders, SnapshotGraph&& graph, std::string* temp_left = nullptr);

// Removes the temporary files of interrupted snapshot writes from `snap_dir` (regular files only);
// errors are ignored.
void remove_snapshot_temp_files(const std::string& snap_dir);
void remove_snapshot_temp_files(int snap_dir_fd);

}  // namespace tovik
