#include "engine/single_file/wal_ring.h"

#include <algorithm>
#include <cstring>
#include <string>

namespace tovik {
namespace {

std::string dec(uint64_t v) { return std::to_string(v); }

}  // namespace

uint8_t* DirtyPages::add(uint64_t offset) {
  if (next_ == end_) {
    if (!first_) {
      first_ = std::make_unique<uint8_t[]>(kFirstSlabPages * page_size_);
      next_ = first_.get();
      end_ = next_ + kFirstSlabPages * page_size_;
    } else {
      const size_t pages = std::max<size_t>(kFirstSlabPages, kSlabBytes / page_size_);
      AnonymousMemory& slab = slabs_.emplace_back(pages * page_size_);
      next_ = slab.data();
      end_ = next_ + slab.size();
    }
  }
  uint8_t* page = next_;
  next_ += page_size_;
  index_.try_emplace(offset, page);
  return page;
}

const std::vector<std::pair<uint64_t, uint8_t*>>& DirtyPages::sorted() {
  order_.assign(index_.begin(), index_.end());
  std::sort(order_.begin(), order_.end());
  return order_;
}

void DirtyPages::clear() {
  index_.clear();
  slabs_.clear();
  // A large transaction's sort buffer goes with its slabs; a small one stays for the next commit.
  if (order_.capacity() > kFirstSlabPages * 64) std::vector<std::pair<uint64_t, uint8_t*>>().swap(order_);
  next_ = first_.get();
  end_ = first_ ? next_ + kFirstSlabPages * page_size_ : nullptr;
}

size_t DirtyPages::held_bytes() const {
  size_t n = first_ ? kFirstSlabPages * page_size_ : 0;
  for (const AnonymousMemory& slab : slabs_) n += slab.size();
  return n;
}

WalBuffer::WalBuffer(const WalLayout& l)
    : dirty_pages_(l.page_size),
      wal_offset_(l.wal_offset),
      wal_size_(l.wal_size),
      head_(l.head),
      tail_(l.tail),
      page_size_(l.page_size),
      primary_size_(l.primary_size),
      secondary_start_(l.secondary_start),
      secondary_size_(l.secondary_size),
      primary_head_(l.primary_head),
      secondary_head_(l.secondary_head),
      active_region_(l.active_region) {}

DbResult<WalBuffer> WalBuffer::create(const DbHeader& header) {
  TOVIK_ASSIGN_OR_RETURN(WalLayout layout, header.wal_layout());
  return WalBuffer(layout);
}

void WalBuffer::store_positions(DbHeader& header) const {
  header.wal_head = head_;
  header.wal_tail = tail_;
  header.wal_primary_head = primary_head_;
  header.wal_secondary_head = secondary_head_;
  header.active_wal_region = active_region_;
}

Status WalBuffer::check_pager(const Pager& pager) const {
  if (pager.page_size() != page_size_) {
    return db_err(DbError::internal("WAL page size " + dec(page_size_) + " differs from the page file's " +
                                    dec(pager.page_size())));
  }
  return {};
}

DbResult<uint8_t*> WalBuffer::dirty_page(uint64_t page_offset, Pager& pager) {
  if (last_page_ && last_page_offset_ == page_offset) return last_page_;
  uint8_t* page = dirty_pages_.find(page_offset);
  if (!page) {
    if (page_offset >= zero_from_) {
      page = dirty_pages_.add(page_offset);
      std::memset(page, 0, static_cast<size_t>(page_size_));
    } else {
      // Read before the page joins the set: a failed read leaves the set as it was.
      std::vector<uint8_t>& buf = read_buffer_;
      buf.resize(static_cast<size_t>(page_size_));
      TOVIK_TRY(pager.read_page_into(static_cast<uint32_t>(page_offset / page_size_), MutBytes(buf)));
      page = dirty_pages_.add(page_offset);
      std::memcpy(page, buf.data(), buf.size());
    }
  }
  last_page_offset_ = page_offset;
  last_page_ = page;
  return last_page_;
}

namespace {

// Checks that [offset, offset + length) addresses u32-numbered pages without wrapping.
Status check_range(uint64_t offset, uint64_t length, uint64_t page_size) {
  uint64_t end = 0;
  if (!checked_add(offset, length, end) || (length && (end - 1) / page_size >= kPageNumberLimit)) {
    return db_err(DbError::internal("WAL byte range at " + dec(offset) + " of " + dec(length) +
                                    " bytes is beyond the page file's reach"));
  }
  return {};
}

}  // namespace

Status WalBuffer::write_bytes(uint64_t file_offset, Bytes data, Pager& pager) {
  TOVIK_TRY(check_pager(pager));
  TOVIK_TRY(check_range(file_offset, data.size(), page_size_));
  size_t done = 0;
  while (done < data.size()) {
    const uint64_t pos = file_offset + done;
    const uint64_t page_off = pos - pos % page_size_;
    const size_t in = static_cast<size_t>(pos - page_off);
    const size_t n = std::min<size_t>(static_cast<size_t>(page_size_) - in, data.size() - done);
    TOVIK_ASSIGN_OR_RETURN(uint8_t* page, dirty_page(page_off, pager));
    std::memcpy(page + in, data.data() + done, n);
    done += n;
  }
  return {};
}

Status WalBuffer::zero_bytes(uint64_t file_offset, uint64_t length, Pager& pager) {
  TOVIK_TRY(check_pager(pager));
  TOVIK_TRY(check_range(file_offset, length, page_size_));
  if (dirty_pages_.size() == 0 && file_offset + length <= pager.file_len()) {
    // No newer bytes in memory anywhere: every byte goes to the file at once, partial pages
    // included, allocating nothing (a checkpoint's retirement of the old ring, past the header
    // that names the new snapshot, must not fail for lack of memory).
    if (length == 0) return {};
    TOVIK_TRY(pager.write_zeros(file_offset, length));
    const uint64_t first = file_offset / page_size_;
    pager.start_writeback(static_cast<uint32_t>(first), (file_offset + length + page_size_ - 1) / page_size_ - first);
    return {};
  }
  static constexpr size_t kRunBytes = size_t{1} << 20;
  std::vector<uint8_t> zeros;
  // The dirty pages as they stand: pages this call makes dirty lie behind its position.
  const std::vector<std::pair<uint64_t, uint8_t*>>& dirty = dirty_pages_.sorted();
  const uint64_t end = file_offset + length;
  uint64_t pos = file_offset;
  while (pos < end) {
    const uint64_t page_off = pos - pos % page_size_;
    const uint64_t page_end = page_off + page_size_;
    if (pos != page_off || end < page_end || dirty_pages_.contains(page_off)) {
      // Part of a page, or a page whose newer bytes live in memory: through the dirty page.
      const uint64_t n = std::min(end, page_end) - pos;
      TOVIK_ASSIGN_OR_RETURN(uint8_t* page, dirty_page(page_off, pager));
      std::memset(page + (pos - page_off), 0, static_cast<size_t>(n));
      pos += n;
      continue;
    }
    // A run of whole clean pages, up to the next dirty one. Zeros leave what zero_from_ claims true.
    const uint64_t whole_end = end - end % page_size_;
    auto next_dirty = std::lower_bound(dirty.begin(), dirty.end(), page_off,
                                       [](const auto& entry, uint64_t off) { return entry.first < off; });
    uint64_t stop = next_dirty == dirty.end() ? whole_end : std::min(whole_end, next_dirty->first);
    stop = std::min(stop, page_off + kRunBytes);
    if (zeros.empty()) zeros.assign(static_cast<size_t>(std::min<uint64_t>(kRunBytes, whole_end - page_off)), 0);
    const size_t n = static_cast<size_t>(stop - page_off);
    TOVIK_TRY(pager.write_pages(static_cast<uint32_t>(page_off / page_size_), Bytes(zeros.data(), n)));
    // The sync that ends a retirement waits for every zeroed page: they go to the device as the
    // runs are written.
    pager.start_writeback(static_cast<uint32_t>(page_off / page_size_), n / page_size_);
    pos = page_off + n;
  }
  return {};
}

Status WalBuffer::read_through(uint64_t file_offset, MutBytes out, Pager& pager, PageCache& cache) const {
  size_t done = 0;
  while (done < out.size()) {
    const uint64_t pos = file_offset + done;
    const uint64_t page_off = pos - pos % page_size_;
    const size_t in = static_cast<size_t>(pos - page_off);
    const size_t n = std::min<size_t>(static_cast<size_t>(page_size_) - in, out.size() - done);
    const uint8_t* src;
    if (const uint8_t* dirty = dirty_pages_.find(page_off)) {
      src = dirty;
    } else {
      if (cache.offset != page_off) {
        cache.bytes.resize(static_cast<size_t>(page_size_));
        cache.offset = UINT64_MAX;
        TOVIK_TRY(pager.read_page_into(static_cast<uint32_t>(page_off / page_size_), MutBytes(cache.bytes)));
        cache.offset = page_off;
      }
      src = cache.bytes.data();
    }
    std::memcpy(out.data() + done, src + in, n);
    done += n;
  }
  return {};
}

Status WalBuffer::read_into(uint64_t file_offset, MutBytes out, Pager& pager) {
  TOVIK_TRY(check_pager(pager));
  TOVIK_TRY(check_range(file_offset, out.size(), page_size_));
  PageCache cache;
  return read_through(file_offset, out, pager, cache);
}

DbResult<std::vector<uint8_t>> WalBuffer::read_bytes(uint64_t file_offset, uint64_t length, Pager& pager) {
  TOVIK_TRY(check_range(file_offset, length, page_size_));
  std::vector<uint8_t> out(static_cast<size_t>(length));
  TOVIK_TRY(read_into(file_offset, MutBytes(out), pager));
  return out;
}

DbResult<uint64_t> WalBuffer::encode_to_scratch(const WalRecord& record) {
  const uint64_t n = record.encoded_size();
  if (scratch_.size() < n) scratch_.resize(static_cast<size_t>(n));
  record.encode_to(scratch_.data());
  return n;
}

Status WalBuffer::place(uint64_t position, uint64_t n, Pager& pager) {
  return write_bytes(wal_offset_ + position, Bytes(scratch_.data(), static_cast<size_t>(n)), pager);
}

bool WalBuffer::fits(uint64_t n) const {
  const bool secondary = active_region_ == kSecondary;
  const uint64_t region_size = secondary ? secondary_size_ : primary_size_;
  const uint64_t used = (secondary ? secondary_head_ - secondary_start_ : primary_head_) + 1;
  const uint64_t room = used > region_size ? 0 : region_size - used;
  return n <= room;
}

DbResult<uint64_t> WalBuffer::append(const WalRecord& record, Pager& pager) {
  return append(record.type(), record.txid, BytesPayload(payload_bytes(record)), pager);
}

DbResult<uint64_t> WalBuffer::append(WalRecordType type, TxId txid, const WalPayload& payload, Pager& pager) {
  TOVIK_TRY(check_pager(pager));
  // Sized before encoding, so a record that could never fit is refused without being encoded.
  const uint64_t n = WalRecord::encoded_size_for(payload.size());
  if (!fits(n)) return db_err(DbError::wal_buffer_full());
  uint64_t& region_head = active_region_ == kSecondary ? secondary_head_ : primary_head_;
  const uint64_t pos = wal_offset_ + region_head;
  const uint64_t in_page = pos % page_size_;
  if (in_page + n <= page_size_) {
    TOVIK_TRY(check_range(pos, n, page_size_));
    TOVIK_ASSIGN_OR_RETURN(uint8_t* page, dirty_page(pos - in_page, pager));
    encode_wal_record(static_cast<uint8_t>(type), txid, payload, page + in_page);
  } else {
    // A record that spans pages is encoded whole first, then copied page by page.
    if (scratch_.size() < n) scratch_.resize(static_cast<size_t>(n));
    encode_wal_record(static_cast<uint8_t>(type), txid, payload, scratch_.data());
    TOVIK_TRY(place(region_head, n, pager));
  }
  region_head += n;
  head_ = region_head;
  return head_;
}

Status WalBuffer::prepare_append(size_t payload_size, Pager& pager) {
  TOVIK_TRY(check_pager(pager));
  const uint64_t n = WalRecord::encoded_size_for(payload_size);
  if (!fits(n)) return {};
  const uint64_t region_head = active_region_ == kSecondary ? secondary_head_ : primary_head_;
  const uint64_t pos = wal_offset_ + region_head;
  TOVIK_TRY(check_range(pos, n, page_size_));
  uint64_t pages = 0;
  for (uint64_t page = pos - pos % page_size_; page < pos + n; page += page_size_, ++pages) {
    TOVIK_TRY(dirty_page(page, pager));
  }
  if (pages > 1 && scratch_.size() < n) scratch_.resize(static_cast<size_t>(n));
  dirty_pages_.reserve_sorted(0);
  return {};
}

Status WalBuffer::rewrite_into_primary(const std::vector<WalRecord>& records, Pager& pager) {
  TOVIK_TRY(check_pager(pager));
  uint64_t total = 0;
  for (const WalRecord& r : records) total += r.encoded_size();
  // This fit rule lets the records fill the region to its last byte. Checked for the whole list
  // first, so a failure leaves the region as it was.
  if (primary_head_ > primary_size_ || total > primary_size_ - primary_head_) {
    return db_err(DbError::wal_buffer_full());
  }
  for (const WalRecord& r : records) {
    TOVIK_ASSIGN_OR_RETURN(const uint64_t n, encode_to_scratch(r));
    TOVIK_TRY(place(primary_head_, n, pager));
    primary_head_ += n;
    head_ = primary_head_;
  }
  return {};
}

DbResult<RingScan> WalBuffer::scan(uint8_t region, Pager& pager) const {
  TOVIK_TRY(check_pager(pager));
  if (region != kPrimary && region != kSecondary) {
    return db_err(DbError::internal("Invalid WAL region " + dec(region)));
  }
  const RingSpan span = region == kPrimary ? RingSpan::region(tail_, 0, primary_head_)
                                           : RingSpan::region(secondary_start_, secondary_start_, secondary_head_);
  Source bytes(*this, pager);
  return scan_ring(bytes, span);
}

DbResult<std::vector<WalRecord>> WalBuffer::scan_region(uint8_t region, Pager& pager) {
  TOVIK_ASSIGN_OR_RETURN(RingScan scanned, scan(region, pager));
  return std::move(scanned.records);
}

Status WalBuffer::scan_all(Pager& pager) {
  TOVIK_ASSIGN_OR_RETURN(std::vector<WalRecord> records, scan_region(kPrimary, pager));
  TOVIK_ASSIGN_OR_RETURN(std::vector<WalRecord> secondary, scan_region(kSecondary, pager));
  uint64_t total = 0;
  for (const WalRecord& r : records) total += r.encoded_size();
  for (const WalRecord& r : secondary) total += r.encoded_size();
  // Refused before the reset, so a failed repair leaves the ring (and the file) as they were.
  if (total > primary_size_) return db_err(DbError::wal_buffer_full());
  records.insert(records.end(), std::make_move_iterator(secondary.begin()), std::make_move_iterator(secondary.end()));
  reset();
  return rewrite_into_primary(records, pager);
}

Status WalBuffer::flush(Pager& pager) {
  TOVIK_TRY(check_pager(pager));
  for (const auto& [offset, page] : dirty_pages_.sorted()) {
    // Moved before the write: a failed write may still have changed the page in the file.
    if (offset + page_size_ > zero_from_) zero_from_ = offset + page_size_;
    TOVIK_TRY(pager.write_page(static_cast<uint32_t>(offset / page_size_), Bytes(page, static_cast<size_t>(page_size_))));
  }
  dirty_pages_.clear();
  last_page_ = nullptr;
  return {};
}

Status repair_interrupted_checkpoint(DbHeader& header, WalBuffer& ring, Pager& pager) {
  if (header.checkpoint_in_progress == 0) return {};
  TOVIK_TRY(ring.scan_all(pager));
  TOVIK_TRY(ring.flush(pager));
  // The moved records were durable where the old header names them; they must be durable in their
  // new place before a header naming that place can reach the disk.
  TOVIK_TRY(pager.sync());
  DbHeader repaired = header;
  ring.store_positions(repaired);
  repaired.active_wal_region = 0;
  repaired.checkpoint_in_progress = 0;
  repaired.change_counter += 1;
  TOVIK_TRY(pager.write_page(0, Bytes(repaired.serialize())));
  TOVIK_TRY(pager.sync());
  header = repaired;
  return {};
}

}  // namespace tovik
