// Crash recovery of a single-file database, its first half: the records of the WAL ring, read
// through the page file. Open keeps the committed transactions among them and replays those with
// replay_transactions (engine/common/apply.h), the replay the directory engine uses for its segments.
//
// Every open of a file whose header names a non-empty ring replays it, after a crash and after a
// clean close alike: a checkpoint is the only thing that folds the ring into the snapshot.
#pragma once

#include <cstdint>
#include <vector>

#include "engine/single_file/header.h"
#include "engine/single_file/pager.h"
#include "engine/single_file/wal_ring_scan.h"
#include "storage/wal/record.h"
#include "util/error.h"

namespace tovik {

// The records between the header's `wal_tail` and `wal_head`, in stream order: the WAL area read
// as one ring (RingSpan::whole, engine/single_file/wal_ring_scan.h) straight from the page file, never through a
// WalBuffer (pages are read as the scan reaches them). The stream ends silently at the first
// position that holds no valid record. A wrap marker (u32 0, u32 0xFFFFFFFF) continues the stream
// at position 0, at most once, and the scan never runs past the area's size in total, so a crafted
// ring cannot make it loop. Only a read error fails. A header whose area is empty, does not fit
// u64 arithmetic, or puts the tail or head past it names no readable ring: no records.
//
// The scan's `stop` is the header's `wal_head` when the stream was read to there, else the
// position of the first bytes that did not decode, when that lies in [wal_tail, wal_head) on the
// stream's first pass (the only shape of ring this system writes: appends never wrap). A stream
// that ends early anywhere else reports the head too: such a ring is foreign, and nothing is
// repaired in it.
DbResult<RingScan> scan_wal_area(Pager& pager, const DbHeader& header);

// scan_wal_area's records; `stopped_at`, when given, receives its stop.
DbResult<std::vector<WalRecord>> read_wal_records(Pager& pager, const DbHeader& header, uint64_t* stopped_at = nullptr);

}  // namespace tovik
