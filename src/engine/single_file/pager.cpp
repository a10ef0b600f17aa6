/*
 * Turns page numbers into byte offsets of one file and guards every write against wrong sizes,
 * page numbers beyond 32 bits and the lock-byte page. The pager keeps its own record of the file
 * length: reads use it to answer zeros past the end, and writes and allocations raise it after the
 * file has been lengthened. Successful changes drop the cached whole-file mapping, and the next
 * mmap_range makes a new one. Refusals come before the file is touched.
 */
#include "engine/single_file/pager.h"

#include <fcntl.h>

#include <algorithm>
#include <cstring>

#include "engine/single_file/header.h"

namespace tovik {
namespace {

std::string dec(uint64_t v) { return std::to_string(v); }

}  // namespace

DbResult<Pager> Pager::create(UniqueFd file, uint64_t page_size, uint64_t file_len, std::string path) {
  TOVIK_TRY(check_page_size(page_size));
  return Pager(std::move(file), page_size, file_len, std::move(path));
}

DbResult<Pager> Pager::open(const std::string& path, uint64_t page_size, bool create_new) {
  // Checked before the file is opened, because opening with O_TRUNC would already have emptied an
  // existing file by the time a bad page size was refused.
  TOVIK_TRY(check_page_size(page_size));
  const int flags = create_new ? (O_RDWR | O_CREAT | O_TRUNC) : O_RDWR;
  TOVIK_ASSIGN_OR_RETURN(UniqueFd fd, open_file(path, flags, 0666));
  // Stays 0 for a new file, which O_TRUNC has just cut to nothing.
  uint64_t len = 0;
  if (!create_new) {
    TOVIK_ASSIGN_OR_RETURN(len, file_length(fd.get()));
  }
  return Pager(std::move(fd), page_size, len, path);
}

Status Pager::read_page_into(uint32_t page, MutBytes out) {
  if (out.size() != page_size_) {
    return db_err(DbError::internal("Page buffer must be exactly " + dec(page_size_) + " bytes, got " + dec(out.size())));
  }
  const uint64_t offset = uint64_t{page} * page_size_;
  if (offset >= file_len_) {
    std::memset(out.data(), 0, out.size());
    return {};
  }
  size_t got = 0;
  TOVIK_TRY(pread_full(file_.get(), out.data(), out.size(), offset, &got));
  // With 4096-byte pages and a file of 6000 bytes, page 1 starts at 4096 and yields 1904 bytes;
  // the other 2192 are zeroed so that nothing left in the caller's buffer shows through.
  if (got < out.size()) std::memset(out.data() + got, 0, out.size() - got);
  return {};
}

DbResult<std::vector<uint8_t>> Pager::read_page(uint32_t page) {
  std::vector<uint8_t> buf(page_size_);
  TOVIK_TRY(read_page_into(page, MutBytes(buf)));
  return buf;
}

Status Pager::write_page(uint32_t page, Bytes data) {
  if (data.size() != page_size_) {
    return db_err(DbError::internal("Page data must be exactly " + dec(page_size_) + " bytes, got " + dec(data.size())));
  }
  // With 4096-byte pages the range is the single page 262144.
  if (page >= lock_page_low() && page < lock_page_high()) {
    return db_err(DbError::internal("Cannot write to lock byte page range (page " + dec(page) + ")"));
  }
  const uint64_t offset = uint64_t{page} * page_size_;
  const uint64_t end = offset + page_size_;  // at most 2^32 * 2^16: no overflow
  if (end > file_len_) {
    TOVIK_TRY(set_file_length(file_.get(), end));
    // Recorded before the data is written, so that file_len_ matches the lengthened file even if
    // the write then fails.
    file_len_ = end;
  }
  TOVIK_TRY(pwrite_full(file_.get(), data.data(), data.size(), offset));
  // The old mapping covers the length the file had when it was mapped, so a view of a newly added
  // page would be refused as out of range.
  mapping_.reset();
  return {};
}

Status Pager::write_pages(uint32_t first, Bytes data) {
  if (data.empty() || data.size() % page_size_ != 0) {
    return db_err(DbError::internal("Page run must be a whole number of " + dec(page_size_) + "-byte pages, got " +
                                    dec(data.size()) + " bytes"));
  }
  const uint64_t count = data.size() / page_size_;
  // Summed in 64 bits, so a run that passes the last page number is seen rather than wrapped.
  // end_page is exclusive and may equal the limit.
  const uint64_t end_page = uint64_t{first} + count;
  if (end_page > kPageNumberLimit) {
    return db_err(DbError::internal("Cannot write " + dec(count) + " pages from page " + dec(first) +
                                    ": page numbers are 32-bit"));
  }
  // Overlap test of two half-open ranges. With 4096-byte pages, 10 pages from 262140 end at 262150
  // and are refused, and the message names 262144, the first page of the run inside the range.
  if (first < lock_page_high() && end_page > lock_page_low()) {
    return db_err(DbError::internal("Cannot write to lock byte page range (page " +
                                    dec(std::max<uint64_t>(first, lock_page_low())) + ")"));
  }
  const uint64_t offset = uint64_t{first} * page_size_;
  const uint64_t end = end_page * page_size_;
  if (end > file_len_) {
    TOVIK_TRY(set_file_length(file_.get(), end));
    file_len_ = end;
  }
  TOVIK_TRY(pwrite_full(file_.get(), data.data(), data.size(), offset));
  mapping_.reset();
  return {};
}

Status Pager::write_zeros(uint64_t offset, uint64_t length) {
  // Never written: the zero pages of the block cost no memory until read, and the kernel's copy
  // out of them maps the one shared zero page.
  static uint8_t zeros[size_t{1} << 18];
  if (length == 0) return {};
  const uint64_t end = offset + length;
  // The first test catches a sum that wrapped around 64 bits. This call never lengthens the file.
  if (end < offset || end > file_len_) {
    return db_err(DbError::internal("Cannot write zeros past the end of the file (byte " + dec(end) + ")"));
  }
  if (offset < lock_page_high() * page_size_ && end > lock_page_low() * page_size_) {
    return db_err(DbError::internal("Cannot write to lock byte page range (page " +
                                    dec(std::max<uint64_t>(offset / page_size_, lock_page_low())) + ")"));
  }
  // Goes in blocks of 262144 bytes: 600000 bytes take two full blocks and a last one of 75712.
  for (uint64_t at = offset; at < end;) {
    const size_t n = static_cast<size_t>(std::min<uint64_t>(sizeof zeros, end - at));
    TOVIK_TRY(pwrite_full(file_.get(), zeros, n, at));
    at += n;
  }
  mapping_.reset();
  return {};
}

DbResult<uint32_t> Pager::allocate_pages(uint32_t count) {
  if (count == 0) return db_err(DbError::internal("Must allocate at least 1 page"));
  // Rounded up, so a partial last page counts as used and new pages start after it.
  const uint64_t current = page_count();
  const uint64_t low = lock_page_low();
  const uint64_t high = lock_page_high();
  uint64_t first = current;
  // With 4096-byte pages, 10 pages asked for at page 262140 would reach 262144, so they start at
  // 262145 instead. The whole run moves, which keeps it contiguous. A run ending exactly at low
  // stays where it is, and a file already past the range is unaffected.
  if (current + count > low && high > current) first = high;
  const uint64_t end = first + count;
  if (end > kPageNumberLimit) {
    return db_err(DbError::internal("Cannot allocate " + dec(count) + " pages after page " + dec(first) +
                                    ": page numbers are 32-bit"));
  }
  // Only the length changes; the file system reads the added bytes as zeros, so no page is written
  // here.
  TOVIK_TRY(set_file_length(file_.get(), end * page_size_));
  file_len_ = end * page_size_;
  mapping_.reset();
  return static_cast<uint32_t>(first);
}

Status Pager::sync() { return full_sync(file_.get()); }

void Pager::start_writeback(uint32_t first, uint64_t count) const {
  // The qualifier is needed because the member function of the same name hides the free one.
  tovik::start_writeback(file_.get(), uint64_t{first} * page_size_, count * page_size_);
}

Status Pager::set_file_len(uint64_t length) {
  // On failure the recorded length and the mapping both stay as they were.
  TOVIK_TRY(set_file_length(file_.get(), length));
  file_len_ = length;
  mapping_.reset();
  return {};
}

DbResult<MappedView> Pager::mmap_range(uint64_t offset, uint64_t length) {
  if (offset % kMapAlignment != 0) {
    return db_err(DbError::internal("mmap offset " + dec(offset) + " must be aligned to OS page size " +
                                    dec(kMapAlignment)));
  }
  if (!mapping_) {
    TOVIK_ASSIGN_OR_RETURN(mapping_, MappedFile::map_fd(file_.get()));
  }
  // The bound is the length that was mapped, not file_len_.
  const uint64_t mapped = mapping_->size();
  uint64_t end = 0;
  if (!checked_add(offset, length, end) || end > mapped) {
    // A wrapping end is reported as the largest one so that the text never shows a bogus small end.
    if (end < offset) end = UINT64_MAX;
    return db_err(DbError::internal("mmap range " + dec(offset) + ".." + dec(end) + " exceeds file size " + dec(mapped)));
  }
  return MappedView(mapping_, static_cast<size_t>(offset), static_cast<size_t>(length));
}

DbResult<MappedView> Pager::map_range(uint32_t first, uint32_t count) {
  // The alignment rule applies to the byte offset, so a first page whose offset is not a multiple
  // of kMapAlignment is refused.
  return mmap_range(uint64_t{first} * page_size_, uint64_t{count} * page_size_);
}

}  // namespace tovik
