// The stop-writes state of an engine handle (see write_gate.h).
#include "engine/common/write_gate.h"

#include <utility>

namespace tovik {

void WriteGate::stop_for_snapshot(DbError error) {
  std::lock_guard lock(mu_);
  if (!snapshot_failure_) snapshot_failure_ = std::move(error);
  // Set after the error and under the mutex, so a reader that sees true and then takes the mutex
  // finds the reason already in place.
  stopped_.store(true, std::memory_order_release);
}

void WriteGate::stop_for_failed_write(const DbError& error) {
  std::lock_guard lock(mu_);
  if (!failed_write_) failed_write_ = error;
  stopped_.store(true, std::memory_order_release);
}

void WriteGate::stop_for_partial_memory(const DbError& error) noexcept {
  std::lock_guard lock(mu_);
  if (!partial_memory_) partial_memory_ = error;
  stopped_.store(true, std::memory_order_release);
}

void WriteGate::stop_for_moved_folder(const DbError& error) {
  std::lock_guard lock(mu_);
  moved_folder_ = error;
  stopped_.store(true, std::memory_order_release);
}

void WriteGate::resume_after_moved_folder() {
  std::lock_guard lock(mu_);
  moved_folder_.reset();
  // Worked out again from the other three reasons, not simply cleared: with a failed write also
  // held, the flag stays true and writes stay refused.
  stopped_.store(failed_write_ || partial_memory_ || snapshot_failure_, std::memory_order_release);
}

std::optional<DbError> WriteGate::first_blocker(bool moved_folder) const {
  // While nothing has stopped the handle, this one atomic load is the whole cost.
  if (!stopped_.load(std::memory_order_acquire)) return std::nullopt;
  std::lock_guard lock(mu_);
  if (failed_write_) return failed_write_;
  if (partial_memory_) return partial_memory_;
  if (moved_folder && moved_folder_) return moved_folder_;
  // Can still be empty with the flag set: when a moved folder is the sole reason and
  // `moved_folder` is false.
  return snapshot_failure_;
}

std::optional<DbError> WriteGate::blocker() const { return first_blocker(true); }

std::optional<DbError> WriteGate::blocker_but_moved_folder() const { return first_blocker(false); }

std::optional<DbError> WriteGate::failed_write() const {
  // The flag tells only that some reason is held, so the result may be none even past this point.
  if (!stopped_.load(std::memory_order_acquire)) return std::nullopt;
  std::lock_guard lock(mu_);
  return failed_write_;
}

std::optional<DbError> WriteGate::snapshot_failure() const {
  if (!stopped_.load(std::memory_order_acquire)) return std::nullopt;
  std::lock_guard lock(mu_);
  return snapshot_failure_;
}

}  // namespace tovik
