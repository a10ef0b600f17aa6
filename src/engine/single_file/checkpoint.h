// Checkpoints of the single-file engine: the live graph (snapshot + delta + vector stores) folded
// into a new embedded snapshot, after which the WAL ring starts empty again.
//
// Where a new snapshot goes. The pages of the snapshot the header names are never written while it
// is live, so that a crash or a failed write at any point leaves the header naming an intact
// snapshot:
//   - right after the WAL area, when the new snapshot ends before the live one's first page (or
//     there is no live snapshot);
//   - otherwise right after the live snapshot's last page;
//   - either way never over the page holding the lock-byte range at 1 GiB: a run that would cover
//     it starts right after it instead.
// The snapshot is written and synced, then mapped and parsed, and only then does the header name
// it (written and synced). So the file alternates between two places and stays within about twice
// the largest snapshot; vacuum (vacuum.cpp) moves the snapshot back down and truncates.
//
// After the header that resets the ring is durable, the part of the WAL area the old ring used is
// zeroed and synced before anything is appended again, so that a later header reaching the disk
// ahead of its WAL pages can never expose records of an earlier ring generation.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "engine/common/engine.h"
#include "engine/common/fold.h"
#include "engine/single_file/pager.h"
#include "storage/snapshot/builders.h"
#include "storage/snapshot/writer.h"
#include "util/compression.h"
#include "util/error.h"

namespace tovik {

// Page geometry a placement decision needs.
struct SnapshotPlacement {
  uint64_t wal_end = 0;     // first page after the WAL area
  uint64_t live_start = 0;  // the live snapshot's first page (ignored when live_pages is 0)
  uint64_t live_pages = 0;
  uint64_t new_pages = 0;
  uint64_t lock_page_low = 0;  // the pages [low, high) are never written
  uint64_t lock_page_high = 0;
};

// The first page of the new snapshot (rule above). Refused with DbError::Internal, before anything
// is written, when the run would need page numbers beyond 32 bits.
DbResult<uint64_t> place_snapshot(const SnapshotPlacement& p);

// Writes the snapshot bytes as whole pages from `start_page` (the last page zero-filled after the
// snapshot) and syncs the file.
Status write_snapshot_pages(Pager& pager, uint64_t start_page, Bytes bytes, uint64_t page_size);

// The writer's settings for a request: enabled defaults to false, the type to zstd ("none", "zstd",
// "gzip", "deflate", compared case-insensitively), min_size to 64 and level to 3. An unknown type
// is refused with the text "Unknown compression_type: " followed by the type as given.
Result<CompressionOptions, std::string> resolve_compression(const CompressionRequest& request);

}  // namespace tovik
