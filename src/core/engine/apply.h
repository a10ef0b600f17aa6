// The delta changes of the logged writes whose effect depends on the snapshot, and the replay of
// committed transactions from the log, shared by both engines. A single-file write applies its
// change right after appending its record and recovery applies it when it replays that record, so
// both roads leave the same state; a directory commit applies the created and deleted nodes and
// the added edges of its transaction through the same functions once its segment is synced, and
// the directory's recovery replays its segment with replay_transactions.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "core/delta.h"
#include "core/engine/names.h"
#include "core/snapshot/reader.h"
#include "core/types.h"
#include "core/wal/record.h"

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

struct ReplayTarget {
  DeltaState& delta;
  const SnapshotData* snapshot;  // null without a snapshot
  NameDictionary& labels;
  NameDictionary& etypes;
  NameDictionary& propkeys;
  uint64_t& next_node_id;
};

// Applies committed transactions in the order given (their COMMIT order). A record whose payload
// does not parse is skipped; the rest of its transaction is still applied.
void replay_transactions(const std::vector<CommittedTransaction>& transactions, ReplayTarget& target);

}  // namespace tovik
