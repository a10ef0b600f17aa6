// The one collector of both engines: the snapshot a fold starts from, with everything the delta
// changed on top of it, the engine's names, and the vectors of its stores written as vector-valued
// node properties, as one self-contained graph for the snapshot writer.
//
// The single file's checkpoint (engine/single_file/checkpoint.cpp) and a directory's optimise
// (engine/multi_file/optimize.cpp) both fold through it, so the same state gives the same snapshot bytes
// whichever layout holds it. Each engine adds only what is its own around it: the single file its
// compression and its header's generation, and the placement of the snapshot in the file; the
// directory the manifest's generation, and, with MVCC, the property chains of the vector slots
// the collection rewrote (`vector_slots` below), which would otherwise answer with older values.
#pragma once

#include <map>
#include <optional>
#include <shared_mutex>
#include <string>
#include <vector>

#include "engine/common/names.h"
#include "engine/common/vectors.h"
#include "engine/common/delta.h"
#include "storage/snapshot/builders.h"
#include "storage/snapshot/reader.h"
#include "storage/snapshot/writer.h"
#include "util/compression.h"
#include "util/error.h"

namespace tovik {

// The live graph as one value, ready for the writer. Its nodes: live snapshot nodes in PhysId
// order, then the nodes the delta created in ascending id order; each one's labels sorted without
// repeats. Its edges: live snapshot out-edges, source by source in PhysId order and each source's
// in the snapshot's order; then the edges the delta added, by source ascending, each source's by
// (type, destination). Every edge's ends are collected nodes.
using CollectedGraph = SnapshotGraph;

// The node vectors of an engine: its stores, and the slots whose vector was deleted since the
// snapshot was written; both read under `mu`, which the collection holds shared for its vector
// step only.
struct CollectVectors {
  const VectorStoreMap& stores;
  const DeletedVectorSet& deleted;
  std::shared_mutex& mu;
};

// What a fold reads.
struct CollectSources {
  const SnapshotData* snapshot;  // null: no snapshot yet
  const DeltaState& delta;
  // Every name the engine knows goes into the snapshot, one that no node or edge uses and one no
  // log record defines yet included; the dictionaries hold them all (loaded from the snapshot,
  // entered by replay, by every commit and by get-or-create).
  const NameDictionary& labels;
  const NameDictionary& etypes;
  const NameDictionary& propkeys;
  const CollectVectors* vectors = nullptr;  // null: no vector step
  // How the edges, the snapshot's and the added ones, are shared out over the worker pool; the
  // graph is the same for any.
  BuildSplit split = {};
};

// Folds `sources` into one graph and changes nothing. The caller holds the delta lock shared
// around the call and keeps the snapshot alive; the collection takes each dictionary's lock in
// turn (to copy its names), then the vectors' lock, and no other.
//
// What is dropped: snapshot nodes the delta deleted, with every edge from or to them; snapshot
// positions whose node id cannot be read, with their edges and the edges to them; snapshot edges
// the delta deleted; added edges with an end that is not a collected node (adding an edge does
// not check its ends, and the snapshot has no way to hold such an edge); deletion marks of
// properties. A snapshot id that repeats keeps its first position's node; a snapshot edge that
// repeats stays repeated, as the snapshot listed it.
//
// Vectors, per (node, key) slot of a collected node: a vector deleted since the snapshot drops a
// vector-valued property there unless the delta itself set that property, then a vector a store
// holds is written over the property (the rules of engine/common/vectors.h). `vector_slots`, when
// given, receives every slot whose property either rule changed.
CollectedGraph compact(const CollectSources& sources, std::vector<NodePropKey>* vector_slots = nullptr);

// For the end of a fold, once the collected graph, the writer's arrays and the old change set are
// freed: hands that memory back to the system (release_free_heap) when the fold was large enough
// for it to matter. A small fold skips it: trimming walks the whole heap, the host's included, and
// automatic checkpoints of a small database come often.
void release_fold_memory(const SnapshotData& folded);

// The graph as the writer's input, with the snapshot's options. The writer names ids 1 .. entry
// count, so a dictionary with gaps (ids drawn by definitions that never committed) would lose the
// names above its first gap: gap ids get the writer's no-name entry and read back as ids without a
// name. A dictionary whose ids run more than 2^20 beyond its names is refused with a Serialization
// error.
DbResult<SnapshotGraph> to_build_input(CollectedGraph graph, std::optional<CompressionOptions> compression,
                                       uint64_t generation);

}  // namespace tovik
