// The delta changes of the logged writes whose effect depends on the snapshot. A write applies
// them right after appending its record, and recovery applies them when it replays that record,
// so both roads leave the same state.
#pragma once

#include <optional>
#include <string_view>

#include "core/delta.h"
#include "core/snapshot/reader.h"
#include "core/types.h"

namespace tovik {

// A node present in the snapshot is left to the snapshot (replay of an id that a later
// checkpoint folded in); any other id is recorded as created, with no state left from writes that
// named it before it was handed out (no deletion, no modified record). An empty key counts as no key.
void apply_create_node(DeltaState& delta, const SnapshotData* snap, NodeId id, std::optional<std::string_view> key);

// Deletes the node and, unless the delta itself created it, also deletes every live edge that
// touches it (snapshot edges in both directions and edges the delta added), so that edge tests,
// listings and counts agree with the neighbour lists.
void apply_delete_node(DeltaState& delta, const SnapshotData* snap, NodeId id);

// Records the addition unless the snapshot already holds the edge live: an edge is one triple and
// is listed and counted once. A pending deletion of a snapshot edge is cancelled.
void apply_add_edge(DeltaState& delta, const SnapshotData* snap, NodeId src, ETypeId etype, NodeId dst);

// Cancels the delta's addition of the edge, or records the deletion of a snapshot edge; an edge
// that neither holds is left alone. A recorded deletion of an edge that never existed would count
// against count_edges and would swallow a later add_edge of that edge (an addition cancels a
// pending deletion instead of recording itself).
void apply_delete_edge(DeltaState& delta, const SnapshotData* snap, NodeId src, ETypeId etype, NodeId dst);

}  // namespace tovik
