// The WAL ring: the write-ahead log inside a single-file database.
//
// The WAL area is a fixed run of pages right after the header page. Positions in it ("WAL
// positions") are byte offsets from the area's start; a file offset is a position plus wal_offset.
//
//   [0, primary_size)                primary region: live records in [tail, primary_head)
//   [secondary_start, wal_size)      secondary region: live records in [secondary_start, secondary_head)
//
// primary_size = floor(0.75 * wal_size) and secondary_start = primary_size. Each region holds a
// contiguous run of encoded WAL records (8-byte aligned, no gaps); bytes past a region's head are
// stale and never interpreted. The secondary region takes appends while a background checkpoint
// turns the primary region's records into a snapshot, so the primary can be rewritten afterwards.
//
// Appends never wrap: the primary region fills from tail (0 after every reset) toward its end and
// only a checkpoint's reset makes room again. One byte of each region always stays free on append.
// Scans (engine/single_file/wal_ring_scan.h, the scan recovery uses too) still accept a wrap marker (u32 0 then
// u32 0xFFFFFFFF where a length would stand) and continue at the region's start, but at most once
// and never past where they began, so a damaged or crafted region cannot make a scan loop.
//
// Appended bytes go into dirty pages kept in memory; flush writes them through the page file. The
// ring owns no file handle, lock or thread: the engine holds it behind a mutex taken after the
// page file's.
#pragma once

#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

#include "engine/single_file/header.h"
#include "engine/single_file/pager.h"
#include "engine/single_file/wal_ring_scan.h"
#include "storage/wal/record.h"
#include "util/dense_hash_map.h"
#include "util/error.h"
#include "util/platform.h"
#include "util/seeded_hash.h"
#include "util/vector_growth.h"

namespace tovik {

// The ring's dirty pages: each page's bytes, found by the page's byte offset in the file.
//
// A transaction's appends make a page dirty every few dozen records, and every dirty page lives
// until the next flush or reset drops them all at once. So pages are handed out from slabs, never
// freed one by one, and never move (a pointer to a page stays good until clear). The first slab
// comes from the heap and is kept for the next transaction; the others are mapped from the
// kernel and given back at clear, so a large transaction's log leaves no page-sized holes in the
// heap between the change set's small allocations.
class DirtyPages {
 public:
  explicit DirtyPages(uint64_t page_size = 0) : page_size_(static_cast<size_t>(page_size)) {}

  // The page at `offset`, or null.
  uint8_t* find(uint64_t offset) const {
    auto it = index_.find(offset);
    return it == index_.end() ? nullptr : it->second;
  }
  bool contains(uint64_t offset) const { return index_.contains(offset); }
  // A page for `offset`, which must not be held yet; its bytes are left for the caller to fill.
  uint8_t* add(uint64_t offset);
  size_t size() const { return index_.size(); }
  // The offsets held with their pages, ascending: valid until the next call or clear. The buffer
  // is kept, so a commit's flush does not allocate for it.
  const std::vector<std::pair<uint64_t, uint8_t*>>& sorted();
  // Room in sorted()'s buffer for the pages held and `more`, so that it allocates nothing.
  void reserve_sorted(size_t more) { reserve_growing(order_, index_.size() + more); }
  // Drops every page; keeps the first slab.
  void clear();
  // Bytes of slab memory held (kept or in use).
  size_t held_bytes() const;

 private:
  static constexpr size_t kFirstSlabPages = 16;
  static constexpr size_t kSlabBytes = size_t{1} << 20;

  size_t page_size_;
  DenseHashMap<uint64_t, uint8_t*, SeededHash> index_;
  std::unique_ptr<uint8_t[]> first_;  // kFirstSlabPages pages
  std::vector<AnonymousMemory> slabs_;
  std::vector<std::pair<uint64_t, uint8_t*>> order_;  // sorted()'s result
  uint8_t* next_ = nullptr;  // the next free page of the current slab
  uint8_t* end_ = nullptr;
};

class WalBuffer {
 public:
  enum Region : uint8_t { kPrimary = 0, kSecondary = 1 };

  // The ring a header describes (DbHeader::wal_layout: region heads of 0 take their defaults, and a
  // bad geometry is refused with DbError::InvalidWal). No dirty pages.
  static DbResult<WalBuffer> create(const DbHeader& header);

  // Movable only: the cached last page points into this ring's own page map.
  WalBuffer(WalBuffer&&) noexcept = default;
  WalBuffer& operator=(WalBuffer&&) noexcept = default;
  WalBuffer(const WalBuffer&) = delete;
  WalBuffer& operator=(const WalBuffer&) = delete;

  // Encodes `record` at the active region's head and returns the new head. Fails with
  // DbError::WalBufferFull, changing nothing, unless head + size stays strictly below the region's
  // end. Touches memory only (a page not yet dirty is read first); read errors leave the heads as
  // they were.
  DbResult<uint64_t> append(const WalRecord& record, Pager& pager);
  // The same for a record given as its type, txid and a payload that writes itself: a record that
  // lies within one page is encoded straight into that dirty page, with no copy.
  DbResult<uint64_t> append(WalRecordType type, TxId txid, const WalPayload& payload, Pager& pager);
  // Makes now what the next append of a record with a `payload_size`-byte payload, and the flush
  // after it, would allocate: the dirty pages it writes into (read from the file, so holding them
  // changes nothing), its encoding buffer and the flush's sort buffer. After it that append and
  // that flush allocate nothing: a commit prepares its COMMIT record so, as nothing may fail for
  // lack of memory once that record is in the ring. A record that will not fit prepares nothing.
  Status prepare_append(size_t payload_size, Pager& pager);

  // The records of one region in order, read through the dirty pages, from the tail (primary) or
  // the region's start (secondary) to the region's head; a wrap marker continues at the region's
  // start. Corrupt or stale bytes end the scan silently; only an I/O error fails it. The scan's
  // RingScan::stop is the region's head when it read to there, else the position of the first
  // bytes that did not decode when that lies before the head on the scan's first pass (what may be
  // damage; the caller decides). An unknown region is DbError::Internal.
  DbResult<RingScan> scan(uint8_t region, Pager& pager) const;
  // scan's records.
  DbResult<std::vector<WalRecord>> scan_region(uint8_t region, Pager& pager);

  // Moves every live record of both regions, primary ones first, to the start of the primary
  // region and leaves the ring on the primary region (the repair after an interrupted background
  // checkpoint). When the records do not fit the primary region it fails with
  // DbError::WalBufferFull and changes nothing.
  Status scan_all(Pager& pager);

  // Appends `records` at primary_head; a record may end exactly at the region's end. Fails with
  // DbError::WalBufferFull, writing nothing, when they do not all fit.
  Status rewrite_into_primary(const std::vector<WalRecord>& records, Pager& pager);

  // Copies bytes into the dirty pages at a file offset (pages not yet dirty are read first).
  Status write_bytes(uint64_t file_offset, Bytes data, Pager& pager);
  // Zeroes `length` bytes at a file offset: the same bytes as write_bytes of zeros, without taking
  // the whole pages no dirty page holds into memory: those are written to the file at once, in
  // runs (retiring a ring after a checkpoint zeroes everything the ring held, hundreds of MB after
  // a bulk load). Partial and dirty pages reach the file at the next flush, as with write_bytes.
  Status zero_bytes(uint64_t file_offset, uint64_t length, Pager& pager);
  // Reads bytes at a file offset through the dirty pages.
  DbResult<std::vector<uint8_t>> read_bytes(uint64_t file_offset, uint64_t length, Pager& pager);
  Status read_into(uint64_t file_offset, MutBytes out, Pager& pager);

  // The ring's bytes as a scan reads them (WAL positions, through the dirty pages), for
  // scan_ring. Holds the ring and the page file by reference; the ring must not change while it
  // is used.
  class Source;

  // Declares that the file holds only zeros in the whole WAL area, as it does right after the
  // area was allocated for a new database. Pages the ring has not written since are then made up
  // as zeros instead of being read (a read of a never-written page is expensive: the kernel
  // zero-fills its read-ahead window).
  void assume_zeroed_area() { zero_from_ = wal_offset_; }

  // Writes every dirty page with Pager::write_page and empties the map. On the first error every
  // page stays in the map (pages already written are written again next time). Does not sync.
  Status flush(Pager& pager);
  // Forgets every dirty page unwritten: after a checkpoint reset, the records they hold live in
  // the new snapshot.
  void discard_dirty_pages() {
    dirty_pages_.clear();
    last_page_ = nullptr;
  }
  // Bytes the dirty pages' storage holds, in use or kept for the next transaction.
  size_t dirty_page_bytes() const { return dirty_pages_.held_bytes(); }

  // Bytes in use in the active region.
  uint64_t used_bytes() const {
    return active_region_ == kPrimary ? primary_head_ - tail_ : secondary_head_ - secondary_start_;
  }
  void switch_to_secondary() {
    active_region_ = kSecondary;
    head_ = secondary_head_;
  }
  void switch_to_primary() {
    active_region_ = kPrimary;
    head_ = primary_head_;
  }
  // Empties both regions and returns to the primary region. Dirty pages stay.
  void reset() {
    primary_head_ = 0;
    secondary_head_ = secondary_start_;
    active_region_ = kPrimary;
    head_ = 0;
    tail_ = 0;
  }

  // Moves the active region's head back to `position` (not before the region's first live byte,
  // not past the head), giving up the records after it: the engine's undo of a transaction that
  // can no longer end with a record of its own. Their bytes stay in the pages; a caller that must
  // keep them from ever being read back zeroes them with write_bytes first.
  void rewind_to(uint64_t position) {
    const uint64_t start = active_region_ == kPrimary ? tail_ : secondary_start_;
    if (position < start || position > head_) return;
    head_ = position;
    (active_region_ == kPrimary ? primary_head_ : secondary_head_) = position;
  }

  // Copies the ring's positions into the header fields that hold them: wal_head, wal_tail,
  // wal_primary_head, wal_secondary_head and active_wal_region.
  void store_positions(DbHeader& header) const;

  uint64_t wal_offset() const { return wal_offset_; }
  uint64_t wal_size() const { return wal_size_; }
  uint64_t page_size() const { return page_size_; }
  uint64_t head() const { return head_; }
  uint64_t tail() const { return tail_; }
  uint64_t primary_size() const { return primary_size_; }
  uint64_t secondary_start() const { return secondary_start_; }
  uint64_t secondary_size() const { return secondary_size_; }
  uint64_t primary_head() const { return primary_head_; }
  uint64_t secondary_head() const { return secondary_head_; }
  uint8_t active_region() const { return active_region_; }
  size_t dirty_page_count() const { return dirty_pages_.size(); }

 private:
  // The last clean page a read pulled from the file, so that a scan reading record after record
  // from one page reads that page once.
  struct PageCache {
    uint64_t offset = UINT64_MAX;
    std::vector<uint8_t> bytes;
  };

  explicit WalBuffer(const WalLayout& l);
  // Reads through the dirty pages, falling back to the file via `cache`.
  Status read_through(uint64_t file_offset, MutBytes out, Pager& pager, PageCache& cache) const;
  // The ring and the page file must agree on the page size, or pages would land out of place.
  Status check_pager(const Pager& pager) const;
  // The dirty page holding `page_offset` (a multiple of page_size), read in when absent.
  DbResult<uint8_t*> dirty_page(uint64_t page_offset, Pager& pager);
  // Writes `n` already-encoded bytes from scratch_ at a region head.
  Status place(uint64_t position, uint64_t n, Pager& pager);
  DbResult<uint64_t> encode_to_scratch(const WalRecord& record);
  // The room left in the active region for a record of `n` bytes: false when it does not fit.
  bool fits(uint64_t n) const;

  // Dirty pages keyed by the page's byte offset in the file; flush writes them in file order.
  DirtyPages dirty_pages_;
  // The dirty page appends wrote last (pages stay put until cleared): consecutive appends mostly
  // land in it, and skip the look-up.
  uint64_t last_page_offset_ = 0;
  uint8_t* last_page_ = nullptr;
  // File offset from which every page of the area is known to hold zeros in the file (none known:
  // UINT64_MAX). Only the ring writes the area, and flush moves this past every page it writes.
  uint64_t zero_from_ = UINT64_MAX;
  uint64_t wal_offset_ = 0;
  uint64_t wal_size_ = 0;
  uint64_t head_ = 0;
  uint64_t tail_ = 0;
  uint64_t page_size_ = 0;
  uint64_t primary_size_ = 0;
  uint64_t secondary_start_ = 0;
  uint64_t secondary_size_ = 0;
  uint64_t primary_head_ = 0;
  uint64_t secondary_head_ = 0;
  uint8_t active_region_ = kPrimary;
  // Reused encode buffer: appends allocate only when a record outgrows every earlier one.
  std::vector<uint8_t> scratch_;
  // A clean page read from the file on its way into the dirty pages.
  std::vector<uint8_t> read_buffer_;
};

class WalBuffer::Source {
 public:
  Source(const WalBuffer& ring, Pager& pager) : ring_(ring), pager_(pager) {}
  Status read(uint64_t pos, MutBytes out) {
    return ring_.read_through(ring_.wal_offset_ + pos, out, pager_, cache_);
  }

 private:
  const WalBuffer& ring_;
  Pager& pager_;
  PageCache cache_;
};

// The repair at open after an interrupted background checkpoint (header flag
// checkpoint_in_progress set): merges both regions into the primary region (WalBuffer::scan_all),
// writes the ring's pages, clears active_wal_region and checkpoint_in_progress, copies the ring's
// positions into the header, increments change_counter, writes the header as page 0 and syncs.
// Does nothing when the flag is clear. Runs before recovery reads the log, read-only databases
// included.
//
// Crash-safe at every step: the tail is 0 in every file this system writes, so the merge rewrites
// the primary records onto their own bytes and appends the secondary ones after them, inside the
// primary region; until the new header lands, the old one still names intact regions. The merged
// pages are synced before the header is written, so the new header never reaches the disk ahead
// of the records it names.
Status repair_interrupted_checkpoint(DbHeader& header, WalBuffer& ring, Pager& pager);

}  // namespace tovik
