// Reading records out of the single-file WAL ring: the one scan behind both the ring buffer's
// region scans (WalBuffer::scan, engine/single_file/wal_ring.h) and recovery's read of the whole area
// (scan_wal_area, engine/single_file/recovery.h). The two differ only in where the bytes come from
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
//     see storage/wal/record.h);
//   - in a scan of the whole area (recovery), the COMMIT of a transaction holding a record whose
//     payload the formats rule out ends it at that transaction's BEGIN (Payload; see
//     PayloadDamage, storage/wal/damage.h): none of the transaction's records are in the result. A region's scan
//     takes such records as they are: the merge of an interrupted checkpoint's two regions moves
//     exactly what the two scans found, and recovery's scan of the merged ring then judges them.
// Only a read error fails a scan. After a wrap the second pass ends where the first began, or at
// the head if that comes first, so a damaged or crafted ring is read at most once and never in a
// loop.
//
// A length field is file data, and the ring's area may reach far past the file's end (pages there
// read as zeros): a record above kWholeReadLimit is checked in page-sized pieces before it is read
// whole, so one damaged length word cannot make a scan allocate gigabytes.
#pragma once

#include <algorithm>
#include <array>
#include <concepts>
#include <cstdint>
#include <cstring>
#include <optional>
#include <vector>

#include "engine/single_file/pager.h"
#include "storage/wal/damage.h"
#include "storage/wal/record.h"
#include "util/binary.h"
#include "util/error.h"

namespace tovik {

// The second word of a wrap marker (the first, where a length would stand, is 0).
inline constexpr uint32_t kWrapMarkerTag = 0xFFFFFFFF;
// Records up to this size are read whole and decoded; a larger one is checked piece by piece first.
inline constexpr uint64_t kWholeReadLimit = uint64_t{1} << 20;

// Where a scan reads the ring's bytes: `out.size()` bytes at a WAL position (an offset from the
// area's start). Fails only with a read error. A template parameter rather than a virtual call:
// the scan reads twice per record, and recovery reads every record of the ring.
template <class S>
concept WalByteSource = requires(S& s, uint64_t pos, MutBytes out) {
  { s.read(pos, out) } -> std::same_as<Status>;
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
enum class RingStop : uint8_t { Head, Zeroed, Torn, Bounds, Checksum, Payload };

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

template <WalByteSource S>
DbResult<RingScan> scan_ring(S& bytes, const RingSpan& span);

// The WAL area straight from the page file, read page by page as a scan reaches it and keeping the
// last page read: memory follows the records actually present, not the size the header claims.
// A position whose page number does not fit a u32 fails with DbError::InvalidWal.
class PagerAreaSource {
 public:
  PagerAreaSource(Pager& pager, uint64_t area_offset, uint64_t page_size)
      : pager_(pager), area_offset_(area_offset), page_size_(page_size), page_(static_cast<size_t>(page_size)) {}

  Status read(uint64_t pos, MutBytes out) {
    // Most reads lie inside the page read last.
    const uint64_t file_pos = area_offset_ + pos;
    const size_t in = static_cast<size_t>(file_pos % page_size_);
    if (file_pos / page_size_ == cached_ && out.size() <= page_size_ - in) {
      std::memcpy(out.data(), page_.data() + in, out.size());
      return {};
    }
    return read_pages(pos, out);
  }

 private:
  Status read_pages(uint64_t pos, MutBytes out);

  Pager& pager_;
  uint64_t area_offset_;
  uint64_t page_size_;
  std::vector<uint8_t> page_;
  uint64_t cached_ = UINT64_MAX;
};

// ---- The scan ----

namespace ring_scan_detail {

inline RingStop stop_for(WalDecodeError e) {
  switch (e) {
    case WalDecodeError::Torn: return RingStop::Torn;
    case WalDecodeError::Bounds: return RingStop::Bounds;
    case WalDecodeError::Checksum: return RingStop::Checksum;
    case WalDecodeError::Payload: return RingStop::Payload;
  }
  return RingStop::Bounds;
}

// What the decoder would say of the `total`-byte record at `pos` (nothing when it decodes), read
// in pieces of at most 4 KiB, never whole. The caller has checked that its padded bytes lie before
// the head. The checks come in the decoder's order, so both give the same reason.
template <WalByteSource S>
DbResult<std::optional<WalDecodeError>> check_in_pieces(S& bytes, uint64_t pos, uint64_t total) {
  std::array<uint8_t, 4096> piece;
  TOVIK_TRY(bytes.read(pos, MutBytes(piece.data(), kWalRecordHeaderSize)));
  const uint8_t type = piece[4];
  const uint64_t plen = load_u32_le(piece.data() + 16);
  if (plen + kWalRecordOverhead != total) return std::optional(WalDecodeError::Bounds);
  uint32_t crc = crc32(Bytes(piece.data() + 4, kWalRecordHeaderSize - 4));
  for (uint64_t done = 0; done < plen;) {
    const size_t k = static_cast<size_t>(std::min<uint64_t>(piece.size(), plen - done));
    TOVIK_TRY(bytes.read(pos + kWalRecordHeaderSize + done, MutBytes(piece.data(), k)));
    crc = crc32_update(crc, Bytes(piece.data(), k));
    done += k;
  }
  TOVIK_TRY(bytes.read(pos + kWalRecordHeaderSize + plen, MutBytes(piece.data(), 4)));
  if (load_u32_le(piece.data()) != crc) return std::optional(WalDecodeError::Checksum);
  if (!is_wal_record_type(type)) return std::optional(WalDecodeError::Bounds);
  return std::optional<WalDecodeError>();
}

}  // namespace ring_scan_detail

template <WalByteSource S>
DbResult<RingScan> scan_ring(S& bytes, const RingSpan& span) {
  RingScan scan;
  scan.stop = span.head;
  uint64_t pos = span.start;
  // The first pass runs to the head; one that starts past its head (never so in a ring this system
  // writes) first runs to the area's end.
  const uint64_t first_limit = span.start < span.head ? span.head : span.area_end;
  auto end_here = [&](RingStop why) {
    scan.why = why;
    if (!scan.wrapped && span.start <= pos && pos < span.head) scan.stop = pos;
  };
  auto wrap = [&] {
    scan.wrapped = true;
    pos = span.wrap_to;
  };
  std::vector<uint8_t> buf;
  PayloadDamage payloads;
  // Every step either ends the scan or moves pos forward below the pass's limit, and the one wrap
  // shrinks the limit to where the scan began: the span is covered at most once.
  for (;;) {
    if (pos == span.head) break;
    const bool may_wrap = !scan.wrapped && span.head != span.wrap_to;
    // Fewer than 8 bytes before the area's end: not even a wrap marker fits, and records go on at
    // the ring's start.
    if (span.whole_area && span.area_end - pos < 8) {
      if (!may_wrap) break;
      wrap();
      continue;
    }
    const uint64_t limit = scan.wrapped ? std::min(span.head, span.start) : first_limit;
    if (pos >= limit) break;
    if (!span.whole_area && limit - pos < 8) {
      end_here(RingStop::Torn);
      break;
    }
    uint8_t word[8];
    TOVIK_TRY(bytes.read(pos, MutBytes(word, sizeof word)));
    const uint32_t len = load_u32_le(word);
    if (len == 0) {
      if (load_u32_le(word + 4) == kWrapMarkerTag && may_wrap) {
        wrap();
        continue;
      }
      end_here(RingStop::Zeroed);
      break;
    }
    const uint64_t n = wal_padded_length(len);
    if (n > limit - pos) {
      end_here(RingStop::Torn);
      break;
    }
    if (n > kWholeReadLimit) {
      TOVIK_ASSIGN_OR_RETURN(const std::optional<WalDecodeError> bad,
                             ring_scan_detail::check_in_pieces(bytes, pos, len));
      if (bad) {
        end_here(ring_scan_detail::stop_for(*bad));
        break;
      }
    }
    buf.resize(static_cast<size_t>(n));
    TOVIK_TRY(bytes.read(pos, MutBytes(buf)));
    auto decoded = WalRecord::decode_checked(Bytes(buf), 0);
    if (!decoded.ok()) {
      end_here(ring_scan_detail::stop_for(decoded.error()));
      break;
    }
    if (auto cut = span.whole_area ? payloads.note(decoded->record, pos, scan.records.size()) : std::nullopt) {
      scan.records.resize(cut->index);
      pos = cut->pos;
      end_here(RingStop::Payload);
      break;
    }
    scan.records.push_back(std::move(decoded->record));
    pos += n;
  }
  return scan;
}

}  // namespace tovik
