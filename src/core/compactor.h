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

// The single-file checkpoint has a CollectedGraph of its own, of another shape
// (core/single_file/checkpoint.h). A program holding both engines must not see one class under two
// definitions: the linker would keep one of their inline members (the destructor among them) for
// both, and free the other's maps with it. The inline namespace gives this one a name of its own
// while the code that uses it still writes `CollectedGraph` and `compact`.
inline namespace compaction {

struct CollectedGraph {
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
CollectedGraph compact(const SnapshotData* snapshot, const DeltaState& delta);

}  // namespace compaction
}  // namespace tovik
