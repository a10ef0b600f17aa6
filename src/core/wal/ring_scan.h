// Reading records out of the single-file WAL ring: the one scan behind both the ring buffer's
// region scans (WalBuffer::scan, core/wal/buffer.h) and recovery's read of the whole area
// (scan_wal_area, core/single_file/recovery.h). The two differ only in where the bytes come from
// (a WalByteSource) and in the positions the scan covers (a RingSpan).
//
// A scan decodes records one after another from the span's start. Before each one it reads the
// u32 length L at the position:
//   - L = 0 followed by u32 0xFFFFFFFF is a wrap marker: the scan continues at the span's wrap
//     position, at most once, and never when that position is the head (nothing lies before it);
//   - any other L = 0 ends the scan (Zeroed: what a log cut short by a crash leaves, where nothing
//     was written);
//   - a record that would run past the head ends it (Torn);
//   - a record that does not decode ends it with the decoder's reason (Torn, Bounds, Checksum;
//     see core/wal/record.h).
// Only a read error fails a scan. After a wrap the second pass ends where the first began, or at
// the head if that comes first, so a damaged or crafted ring is read at most once and never in a
// loop.
//
// A length field is file data, and the ring's area may reach far past the file's end (pages there
// read as zeros): a record above kWholeReadLimit is checked in page-sized pieces before it is read
// whole, so one damaged length word cannot make a scan allocate gigabytes.
#pragma once

#include <cstdint>
#include <vector>

#include "core/pager.h"
#include "core/wal/record.h"
#include "util/binary.h"
#include "util/error.h"

namespace tovik {

// The second word of a wrap marker (the first, where a length would stand, is 0).
inline constexpr uint32_t kWrapMarkerTag = 0xFFFFFFFF;
// Records up to this size are read whole and decoded; a larger one is checked piece by piece first.
inline constexpr uint64_t kWholeReadLimit = uint64_t{1} << 20;

// Where a scan reads the ring's bytes: `out.size()` bytes at a WAL position (an offset from the
// area's start). Fails only with a read error.
class WalByteSource {
 public:
  virtual Status read(uint64_t pos, MutBytes out) = 0;

 protected:
  ~WalByteSource() = default;
};

// The positions a scan covers.
struct RingSpan {
  uint64_t start = 0;     // the first record
  uint64_t head = 0;      // where the records end
  uint64_t wrap_to = 0;   // where a wrap continues
  uint64_t area_end = 0;  // the end of the bytes the ring owns
  // The whole WAL area read as one ring (recovery): the first pass runs to the area's end when the
  // start lies past the head, running off the area's end wraps like a marker, and a wrap marker is
  // read wherever its 8 bytes lie inside the area. Otherwise (one region of the ring buffer) nothing
  // at or past the head is ever read.
  bool whole_area = false;

  static RingSpan whole(uint64_t tail, uint64_t head, uint64_t area_size) { return {tail, head, 0, area_size, true}; }
  static RingSpan region(uint64_t start, uint64_t region_start, uint64_t head) {
    return {start, head, region_start, head, false};
  }
};

// Why a scan ended: it read everything its span covers, or the bytes where it stopped are not a
// record (the reasons above).
enum class RingStop : uint8_t { Head, Zeroed, Torn, Bounds, Checksum };

struct RingScan {
  std::vector<WalRecord> records;  // in log order
  // Where the valid log ends as far as a repair may trust it: the head, or, when the scan ended
  // short of it on its first pass (the only shape of ring this system writes: appends never wrap),
  // the position of the bytes that ended it. An early end anywhere else (after a wrap, or outside
  // [start, head)) leaves the head here: such a ring is foreign, and nothing is repaired in it.
  uint64_t stop = 0;
  RingStop why = RingStop::Head;
  bool wrapped = false;  // the scan followed a wrap marker or ran off the area's end
};

DbResult<RingScan> scan_ring(WalByteSource& bytes, const RingSpan& span);

// The WAL area straight from the page file, read page by page as a scan reaches it and keeping the
// last page read: memory follows the records actually present, not the size the header claims.
// A position whose page number does not fit a u32 fails with DbError::InvalidWal.
class PagerAreaSource final : public WalByteSource {
 public:
  PagerAreaSource(Pager& pager, uint64_t area_offset, uint64_t page_size)
      : pager_(pager), area_offset_(area_offset), page_size_(page_size), page_(static_cast<size_t>(page_size)) {}

  Status read(uint64_t pos, MutBytes out) override;

 private:
  Pager& pager_;
  uint64_t area_offset_;
  uint64_t page_size_;
  std::vector<uint8_t> page_;
  uint64_t cached_ = UINT64_MAX;
};

}  // namespace tovik
