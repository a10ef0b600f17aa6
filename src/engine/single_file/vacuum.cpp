// Vacuum: rewrites a single-file database compactly. An empty WAL area shrinks to the target page
// count, the snapshot moves down to the page right after the WAL area, the header is rewritten and
// the file truncated after the snapshot. Pages left unused before the snapshot (when it must start
// past the lock-byte page) are punched out of the file.
//
// The snapshot the header names is never overwritten. When its new place overlaps its current one
// it moves in two steps, each to pages the current copy does not use, with a synced header naming
// each copy in turn: first to the pages right after it, then down to its final place.
#include <algorithm>

#include "engine/single_file/checkpoint.h"
#include "engine/single_file/db.h"

namespace tovik {
namespace {

uint64_t pages_for(uint64_t length, uint64_t page_size) { return length / page_size + (length % page_size != 0); }

constexpr uint64_t kDefaultVacuumWalPages = 16;

}  // namespace

Status SingleFileDb::vacuum(bool shrink_wal, std::optional<uint64_t> min_wal_size) {
  TOVIK_TRY(check_writable());
  std::unique_lock tx_lock(tx_mu_);
  if (tx_) return db_err(DbError::transaction_in_progress());

  const DbHeader h = header();
  const uint64_t page_size = h.page_size;
  const uint64_t wal_pages = h.wal_page_count;
  const uint64_t snap_pages = h.snapshot_page_count;
  uint64_t snap_start = h.snapshot_start_page;
  // A WAL area of no pages could never take another write: the target is at least one page.
  const uint64_t target = std::max<uint64_t>(1, min_wal_size ? pages_for(*min_wal_size, page_size) : kDefaultVacuumWalPages);
  // Empty as the header (kept current by every commit) sees it: no committed record in either
  // region. Records of a rolled-back transaction past the header's head do not count.
  TOVIK_ASSIGN_OR_RETURN(const WalLayout layout, h.wal_layout());
  const bool wal_empty = layout.active_region == WalBuffer::kPrimary && layout.head == layout.tail &&
                         layout.primary_head == layout.tail && layout.secondary_head == layout.secondary_start;
  const uint64_t new_wal_pages = (shrink_wal && wal_empty) ? std::min(wal_pages, target) : wal_pages;
  const bool shrinks = new_wal_pages < wal_pages;
  if (snap_pages == 0 && !shrinks) return {};

  // Committed records may still be only in memory (sync mode off): the header written below names
  // them, so they reach the file first.
  {
    std::lock_guard pager_lock(pager_mu_);
    std::lock_guard wal_lock(wal_mu_);
    Status s = wal_->flush(*pager_);
    if (s.ok()) s = pager_->sync();
    if (!s.ok()) {
      stop_writes(s.error());
      return s;
    }
  }

  const FileGrowthUndo growth(*this);
  const uint64_t lock_low = LOCK_BYTE_RANGE.begin / page_size;
  const uint64_t lock_high = pages_for(LOCK_BYTE_RANGE.end, page_size);
  auto covers_lock = [&](uint64_t first, uint64_t count) { return first < lock_high && first + count > lock_low; };

  uint64_t new_start = h.wal_start_page + new_wal_pages;
  std::optional<PreparedSnapshot> moved;
  if (snap_pages > 0) {
    // The snapshot's final place: right after the WAL area, or, when that run would cover the
    // lock-byte page, right after that page if this is still below where it is now.
    if (covers_lock(new_start, snap_pages)) new_start = std::min(snap_start, lock_high);
  }
  if (snap_pages > 0 && new_start != snap_start) {
    std::vector<uint8_t> bytes;
    {
      std::lock_guard pager_lock(pager_mu_);
      TOVIK_ASSIGN_OR_RETURN(MappedView view, pager_->mmap_range(snap_start * page_size, snap_pages * page_size));
      bytes.assign(view.data(), view.data() + view.size());
      // Copied: neither mapping of the snapshot's pages needs them resident while it moves.
      (void)view.file()->release_pages(static_cast<size_t>(view.data() - view.file()->data()), view.size());
    }
    if (const SnapshotData::Ptr live = current_snapshot()) live->release_pages();
    if (new_start + snap_pages > snap_start) {
      // Overlapping move: first to the pages right after the current copy (or after the lock-byte
      // page), named by a synced header, so the final copy never writes over the named one.
      uint64_t step = snap_start + snap_pages;
      if (covers_lock(step, snap_pages)) step = lock_high;
      TOVIK_ASSIGN_OR_RETURN(PreparedSnapshot interim, write_prepared_snapshot(bytes, step, h.snapshot_gen, false));
      {
        std::lock_guard pager_lock(pager_mu_);
        std::unique_lock header_lock(header_mu_);
        DbHeader next = header_;
        next.change_counter += 1;
        next.snapshot_start_page = interim.start_page;
        next.total_pages = std::max(next.total_pages, interim.start_page + interim.page_count);
        TOVIK_TRY(write_header_locked(next));
        header_ = next;
      }
      install_snapshot(std::move(interim), false);
      snap_start = step;
    }
    TOVIK_ASSIGN_OR_RETURN(PreparedSnapshot final_copy, write_prepared_snapshot(bytes, new_start, h.snapshot_gen, false));
    moved = std::move(final_copy);
  }

  DbHeader next = header();
  next.change_counter += 1;
  next.wal_page_count = new_wal_pages;
  if (snap_pages > 0) {
    next.snapshot_start_page = new_start;
    next.total_pages = new_start + snap_pages;
  } else {
    next.total_pages = h.wal_start_page + new_wal_pages;
  }
  if (shrinks) {
    // The regions are laid out anew for the smaller area; both start empty.
    next.wal_head = 0;
    next.wal_tail = 0;
    next.wal_primary_head = 0;
    next.wal_secondary_head = 0;
    next.active_wal_region = 0;
    TOVIK_ASSIGN_OR_RETURN(WalLayout layout, next.wal_layout());
    next.wal_secondary_head = layout.secondary_start;
  }
  TOVIK_ASSIGN_OR_RETURN(WalBuffer ring, WalBuffer::create(next));
  {
    std::lock_guard pager_lock(pager_mu_);
    std::lock_guard wal_lock(wal_mu_);
    std::unique_lock header_lock(header_mu_);
    if (shrinks) {
      // The new area lies inside the old, empty one; whatever an earlier ring left there is
      // cleared before a header names the new geometry.
      std::vector<uint8_t> zeros(static_cast<size_t>(new_wal_pages * page_size), 0);
      Status s = pager_->write_pages(static_cast<uint32_t>(h.wal_start_page), Bytes(zeros));
      if (s.ok()) s = pager_->sync();
      if (!s.ok()) return s;
    }
    TOVIK_TRY(write_header_locked(next));
    header_ = next;
    wal_.emplace(std::move(ring));
  }
  if (moved) install_snapshot(std::move(*moved), false);
  std::lock_guard pager_lock(pager_mu_);
  TOVIK_TRY(pager_->set_file_len(next.total_pages * page_size));
  // The pages between the WAL area and the snapshot (an old ring, earlier copies of the snapshot)
  // are named by no header any more. They are there when the snapshot must start past the
  // lock-byte page, and may hold up to 1 GiB: their blocks go back to the file system. Where it
  // punches no holes, or the punch fails, the file is as correct, only larger.
  if (snap_pages > 0 && new_start > h.wal_start_page + new_wal_pages) {
    const uint64_t unused = (h.wal_start_page + new_wal_pages) * page_size;
    (void)punch_hole(pager_->fd(), unused, new_start * page_size - unused);
  }
  return {};
}

}  // namespace tovik
