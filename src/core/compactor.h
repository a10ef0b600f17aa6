// Compaction of a multi-file database: the active snapshot file with everything the delta changed
// on top of it, as one self-contained graph ready for the snapshot writer.
#pragma once

#include <unordered_map>
#include <string>
#include <vector>

#include "core/delta.h"
#include "core/snapshot/builders.h"
#include "core/snapshot/reader.h"

namespace tovik {

// Named apart from the single-file checkpoint's CollectedGraph (core/single_file/checkpoint.h),
// which holds the same graph with ordered name maps.
struct CompactedGraph {
  std::vector<SnapshotBuildNode> nodes;  // live snapshot nodes in PhysId order, then created nodes
  std::vector<SnapshotBuildEdge> edges;  // live snapshot out-edges in CSR order, then added edges
  std::unordered_map<LabelId, std::string> label_names;
  std::unordered_map<ETypeId, std::string> etype_names;
  std::unordered_map<PropKeyId, std::string> propkey_names;
};

// Merges `snapshot` (may be null) and `delta`; changes nothing and takes no lock (the caller holds
// the delta lock shared). Every section is read through the snapshot reader, which decompresses.
// Each live (source, type, destination) triple appears once, and an edge whose endpoint is not a
// collected node is left out: the snapshot format has no way to hold it.
CompactedGraph compact(const SnapshotData* snapshot, const DeltaState& delta);

}  // namespace tovik
