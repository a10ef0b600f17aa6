// Snapshot housekeeping of a multi-file database after an optimisation: snapshot files no longer
// needed are deleted, or moved into trash/ when they cannot be deleted. Nothing is reported.
#pragma once

#include <cstdint>
#include <string>

#include "graph/manifest.h"

namespace tovik {

// Removes every snapshot file of dir/snapshots whose generation is neither `keep_gen` nor
// `prev_gen`. Names other than "snap_" + 16 digits + ".gds", and entries that are not regular
// files (directories, links, FIFOs), are never touched.
void remove_stale_snapshots(const std::string& dir, uint64_t keep_gen, uint64_t prev_gen);

// Keeps the two newest snapshot files and the manifest's two generations; removes the others.
// Returns how many it deleted or moved into trash/.
uint64_t cleanup_snapshots(const std::string& dir, const Manifest& manifest);

}  // namespace tovik
