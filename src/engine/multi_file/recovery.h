// Recovery of a multi-file database at open. Open (db.cpp) reads the active segment
// (engine/multi_file/wal_segment.h) and replays its committed transactions into the delta with
// replay_transactions (engine/common/apply.h), the replay the single-file engine uses for its ring.
// What is the directory's own is here: the versions the replayed transactions leave with MVCC on,
// and (recovery.cpp) the segment made ready for appending behind its last whole record.
#pragma once

#include <vector>

#include "engine/multi_file/mvcc/version_chain.h"
#include "engine/common/delta.h"
#include "storage/wal/record.h"

namespace tovik {

// Versions of the replayed transactions: the i-th committed one (from 1) gets commit timestamp i.
void append_initial_versions(VersionStore& vs, const std::vector<CommittedTransaction>& txs, const DeltaState& delta);

}  // namespace tovik
