// The page file: page-granular access to the one file of a single-file database.
//
// Page n occupies file bytes [n * page_size, (n + 1) * page_size). Every write of the single-file
// layout (header page, WAL ring pages, snapshot pages) goes through write_page. The pager keeps the
// 512 bytes of LOCK_BYTE_RANGE, starting at 1 GiB, free of data: it never writes the page holding
// them and allocation skips over it.
//
// The pager has no lock of its own: the engine keeps it behind a mutex (taken before the WAL
// ring's), and two of its calls must never run at the same time.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "util/binary.h"
#include "util/error.h"
#include "util/platform.h"

namespace tovik {

struct ByteRange {
  uint64_t begin;  // inclusive
  uint64_t end;    // exclusive
};
inline constexpr ByteRange LOCK_BYTE_RANGE{0x40000000, 0x40000200};
// Mapped ranges must start on a multiple of this, whatever the platform's own page size.
inline constexpr uint64_t kMapAlignment = 4096;
// Page numbers are u32: a file of more pages cannot be addressed.
inline constexpr uint64_t kPageNumberLimit = uint64_t{1} << 32;

class Pager {
 public:
  // Takes over `file`, opened by the engine. `page_size` must satisfy the page size rule
  // (check_page_size); `file_len` is the file's length now (0 for a new file).
  static DbResult<Pager> create(UniqueFd file, uint64_t page_size, uint64_t file_len, std::string path);
  // Opens `path` for reading and writing: with `create_new`, created (mode 0666 before the umask)
  // and truncated to 0 bytes; otherwise it must exist and its length is taken with fstat.
  static DbResult<Pager> open(const std::string& path, uint64_t page_size, bool create_new);

  Pager(Pager&&) noexcept = default;
  Pager& operator=(Pager&&) noexcept = default;

  uint64_t page_size() const { return page_size_; }
  // The file's length as the pager knows it: its length when built, then every growth it made.
  uint64_t file_len() const { return file_len_; }
  const std::string& path() const { return path_; }
  int fd() const { return file_.get(); }
  // The whole-file mapping made by the last mmap_range, if it is still current.
  const std::shared_ptr<const MappedFile>& mapping() const { return mapping_; }

  // ceil(length / page_size).
  uint64_t pages_for(uint64_t length) const { return length / page_size_ + (length % page_size_ != 0); }
  // ceil(file_len / page_size).
  uint64_t page_count() const { return pages_for(file_len_); }
  // The page holding LOCK_BYTE_RANGE: pages [lock_page_low, lock_page_high) are never written.
  uint64_t lock_page_low() const { return LOCK_BYTE_RANGE.begin / page_size_; }
  uint64_t lock_page_high() const { return pages_for(LOCK_BYTE_RANGE.end); }

  // Exactly one page. A page wholly past file_len reads as zeros without touching the file; a
  // partial last page is zero-filled after the file's end. Fails with DbError::Io.
  DbResult<std::vector<uint8_t>> read_page(uint32_t page);
  // The same into a caller's buffer of exactly page_size bytes (no allocation).
  Status read_page_into(uint32_t page, MutBytes out);

  // Writes one page, lengthening the file with zeros first when the page lies past its end, and
  // drops the mapping. Refused before any change with DbError::Internal:
  //   "Page data must be exactly {} bytes, got {}"      (page size, data length)
  //   "Cannot write to lock byte page range (page {})"
  // A failed truncate leaves file_len as it was; I/O failures are DbError::Io.
  Status write_page(uint32_t page, Bytes data);

  // Writes `data`, a whole number of pages, as pages first, first + 1, ... with one write: the bulk
  // form of write_page, with the same refusals for any page of the run and the same lengthening.
  Status write_pages(uint32_t first, Bytes data);

  // Writes zeros over file bytes [offset, offset + length), which must lie within the file and
  // outside the lock-byte page (refused as write_pages refuses it), from a block of zeros held for
  // the process: nothing is allocated, so a step that may no longer fail for lack of memory (the
  // retirement of a ring after a checkpoint) can zero what it must. Drops the mapping.
  Status write_zeros(uint64_t offset, uint64_t length);

  // Appends `count` zero pages and returns the first. When the new pages would reach the lock-byte
  // page they start right after it instead, and the skipped pages are never handed out. Fails with
  // DbError::Internal "Must allocate at least 1 page" for a count of 0.
  DbResult<uint32_t> allocate_pages(uint32_t count);

  // fsync of the file (not the stronger device flush).
  Status sync();
  // Starts writing `count` pages from `first` to the device without waiting (start_writeback):
  // advice for a long run of writes that a sync will end.
  void start_writeback(uint32_t first, uint64_t count) const;

  // Sets the file's length (vacuum shrinks the file through here), records it and drops the
  // mapping. Existing views keep their own reference to the old mapping; reading a view's bytes
  // past a shrunken file's end is the caller's to avoid.
  Status set_file_len(uint64_t length);
  // Forgets the whole-file mapping; views handed out keep it alive for themselves.
  void drop_mapping() { mapping_.reset(); }

  // A read-only view of file bytes [offset, offset + length) from a whole-file mapping, made on
  // demand and kept until the next write, allocation or length change. The view co-owns the
  // mapping, so it stays readable after the pager drops it. Refused with DbError::Internal:
  //   "mmap offset {} must be aligned to OS page size {}"   (offset, 4096)
  //   "mmap range {}..{} exceeds file size {}"             (offset, offset + length, mapped length)
  // A failing fstat or mmap is DbError::Io.
  DbResult<MappedView> mmap_range(uint64_t offset, uint64_t length);
  // The same for `count` pages from `first`.
  DbResult<MappedView> map_range(uint32_t first, uint32_t count);

 private:
  Pager(UniqueFd file, uint64_t page_size, uint64_t file_len, std::string path)
      : file_(std::move(file)), page_size_(page_size), file_len_(file_len), path_(std::move(path)) {}

  UniqueFd file_;
  uint64_t page_size_;
  uint64_t file_len_;
  std::string path_;
  std::shared_ptr<const MappedFile> mapping_;
};

}  // namespace tovik
