// Housekeeping of a multi-file database after an optimisation: snapshot files and WAL segments no
// longer needed are deleted, or moved into trash/ when they cannot be deleted. Nothing is reported.
// Every look and every removal is made in the folders the open found (folders.h), never through
// their names again.
#pragma once

#include <cstdint>
#include <string>

#include "engine/multi_file/folders.h"
#include "engine/multi_file/manifest.h"

namespace tovik {

// Removes every snapshot file of snapshots/ whose generation is neither `keep_gen` nor
// `prev_gen`. Names other than "snap_" + 16 digits + ".gds", and entries that are not regular
// files (directories, links, FIFOs), are never touched.
void remove_stale_snapshots(DatabaseFolders& folders, uint64_t keep_gen, uint64_t prev_gen);

// Keeps the two newest snapshot files and the manifest's two generations; removes the others.
// Returns how many it deleted or moved into trash/.
uint64_t cleanup_snapshots(DatabaseFolders& folders, const Manifest& manifest);

// Removes the WAL segment files of wal/ older than the one before `active_seg` (deleted, or
// moved into trash/ when they cannot be), regular files only; other names are never touched.
// Returns how many it removed. Call it only once a manifest naming `active_seg` is durable.
uint64_t remove_stale_segments(DatabaseFolders& folders, uint64_t active_seg);

// The same for the directory `dir`, its folders opened now.
void remove_stale_snapshots(const std::string& dir, uint64_t keep_gen, uint64_t prev_gen);
uint64_t cleanup_snapshots(const std::string& dir, const Manifest& manifest);
uint64_t remove_stale_segments(const std::string& dir, uint64_t active_seg);

}  // namespace tovik
