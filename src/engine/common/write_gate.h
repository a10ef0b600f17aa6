// Whether an engine handle still accepts writes, and the error it refuses them with.
//
// Writes stop for one of four reasons, and the single-file close tells them apart: the open
// found damage (a snapshot it could not read, or a single file shorter than its header says;
// nothing was ever written through the handle, so close writes nothing and succeeds), a write or
// sync failed (what the disk holds is unknown, so close fails with that error), or memory ran out
// while the handle's memory took in a change its log holds (or took back one it does not): the
// log is sound and close writes it back as usual, but the memory holds only part of the change, so
// no later write (nor a fold, which would write that memory into a snapshot) may build on it. A
// directory handle also stops when the names of its folders no longer lead to the folders it
// holds (nothing was written then): that reason alone ends, when a fold has written everything
// the handle holds where the names lead. The first failed write is kept; a failed write answers
// before the others. A handle stopped by damage at open never writes again, so in practice the
// error it answers with is the first one either way.
#pragma once

#include <atomic>
#include <mutex>
#include <optional>
#include <string>

#include "storage/types.h"
#include "util/error.h"

namespace tovik {

// The next id of an engine's node counter. Ids reach callers as signed 64-bit ints, so none at or
// above kNodeIdLimit is handed out: a counter that got there (only a damaged or hand-made file
// brings it close) refuses every creation.
inline DbResult<NodeId> take_node_id(std::atomic<uint64_t>& counter) {
  const NodeId id = counter.fetch_add(1);
  if (id >= kNodeIdLimit) {
    counter.store(kNodeIdLimit);
    return db_err(DbError::internal("node ids exhausted: " + std::to_string(id) + " is not below 2^63"));
  }
  return id;
}

class WriteGate {
 public:
  // The open found damage: the snapshot it names could not be read, or a single file is shorter
  // than its header says. The first reason is kept: it is what the open found first.
  void stop_for_snapshot(DbError error);
  // A write or sync failed: every later write is refused with `error` (the first one is kept).
  void stop_for_failed_write(const DbError& error);
  // The handle's memory holds part of a change (see above): every later write is refused with
  // `error`, which, as the out-of-memory errors are, allocates nothing to keep.
  void stop_for_partial_memory(const DbError& error) noexcept;
  // The names of a directory's folders lead elsewhere than the folders held, or could not be
  // looked at: every later write is refused with `error` (the latest one is kept: it tells what
  // the names lead to now) until resume_after_moved_folder().
  void stop_for_moved_folder(const DbError& error);
  // A fold wrote everything the handle holds where the names lead: the moved-folder stop ends.
  void resume_after_moved_folder();

  // The error a write is refused with; none while writes are accepted.
  std::optional<DbError> blocker() const;
  // The error of the first failed write, none when no write failed.
  std::optional<DbError> failed_write() const;
  // The damage the open found (see stop_for_snapshot), none when it found none.
  std::optional<DbError> snapshot_failure() const;
  // The error a write is refused with for any reason but a moved folder; none when there is none.
  std::optional<DbError> blocker_but_moved_folder() const;

 private:
  // The error a write meets first, in the order blocker() gives; a moved folder counted or not.
  std::optional<DbError> first_blocker(bool moved_folder) const;
  // Set once either error is; lets the accepting case skip the mutex.
  std::atomic<bool> stopped_{false};
  mutable std::mutex mu_;
  std::optional<DbError> failed_write_;
  std::optional<DbError> snapshot_failure_;
  std::optional<DbError> partial_memory_;
  std::optional<DbError> moved_folder_;
};

}  // namespace tovik
