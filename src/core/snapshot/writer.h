// The snapshot writer: turns a whole graph into one GDS1 image (format.h), in memory or as a
// durable file in a database directory's snapshots/.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "core/snapshot/builders.h"
#include "core/snapshot/format.h"
#include "util/compression.h"
#include "util/error.h"

namespace tovik {

// A dictionary entry standing for an id without a name: it counts toward the dictionary's size,
// so a caller can fill the gaps below its highest id, and is written as string id 0. Never valid
// UTF-8, so never a real name.
inline constexpr std::string_view kNoNameText = "\xFF";

struct SnapshotBuildInput {
  std::vector<SnapshotBuildNode> nodes;  // any order; ids unique
  std::vector<SnapshotBuildEdge> edges;  // any order; endpoints are ids of `nodes`
  std::optional<CompressionOptions> compression;  // absent: every section stored as it is
  // The dictionaries. Ids are expected to run from 1 without gaps: only ids 1 ..= size() are
  // written, an id in that range without an entry, or whose entry is kNoNameText, gets no name.
  // The empty string is a name like any other.
  std::map<LabelId, std::string> label_names;
  std::map<ETypeId, std::string> etype_names;
  std::map<PropKeyId, std::string> propkey_names;
  uint64_t generation = 0;
};

// Bounds of what one snapshot can describe. Counts and offsets live in u32 fields and PhysIds stay
// below the readers' "no node" range; a graph beyond these is refused with an error rather than
// written with wrapped numbers. Tests inject small limits.
struct SnapshotLimits {
  uint64_t max_nodes = kPhysIdLimit;
  uint64_t max_u32 = UINT32_MAX;
};

// The complete snapshot bytes, checksum included. Fails only for a graph beyond the limits
// (Serialization) or input that breaks the preconditions above: a node id given twice or an edge
// naming a node not in the input (Internal).
DbResult<std::vector<uint8_t>> build_snapshot_to_memory(const SnapshotBuildInput& input);
DbResult<std::vector<uint8_t>> build_snapshot_to_memory(const SnapshotBuildInput& input, const SnapshotLimits& limits);

// Builds the same bytes and stores them as dir/snapshots/snap_<generation>.gds, returning that
// path. The file is written under a fresh temporary name (created exclusively, never through a
// link), flushed, renamed into place and its directory synced, so once this returns the file
// survives a power loss, and a failed call leaves no partial file under the final name. An
// existing file of the same generation is replaced. Temporary files left by earlier writes that were
// cut short are removed first (the caller holds the directory alone).
DbResult<std::string> build_snapshot(const std::string& dir, const SnapshotBuildInput& input);

// Removes the temporary files of interrupted snapshot writes from `snap_dir` (regular files only);
// errors are ignored.
void remove_snapshot_temp_files(const std::string& snap_dir);

}  // namespace tovik
