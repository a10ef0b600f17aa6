// The scan of the single-file WAL ring (see ring_scan.h).
#include "core/wal/ring_scan.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <optional>

namespace tovik {
namespace {

RingStop stop_for(WalDecodeError e) {
  switch (e) {
    case WalDecodeError::Torn: return RingStop::Torn;
    case WalDecodeError::Bounds: return RingStop::Bounds;
    case WalDecodeError::Checksum: return RingStop::Checksum;
  }
  return RingStop::Bounds;
}

// What the decoder would say of the `total`-byte record at `pos` (nothing when it decodes), read
// in pieces of at most 4 KiB, never whole. The caller has checked that its padded bytes lie before
// the head. The checks come in the decoder's order, so both give the same reason.
DbResult<std::optional<WalDecodeError>> check_in_pieces(WalByteSource& bytes, uint64_t pos, uint64_t total) {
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

}  // namespace

DbResult<RingScan> scan_ring(WalByteSource& bytes, const RingSpan& span) {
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
      TOVIK_ASSIGN_OR_RETURN(const std::optional<WalDecodeError> bad, check_in_pieces(bytes, pos, len));
      if (bad) {
        end_here(stop_for(*bad));
        break;
      }
    }
    buf.resize(static_cast<size_t>(n));
    TOVIK_TRY(bytes.read(pos, MutBytes(buf)));
    auto decoded = WalRecord::decode_checked(Bytes(buf), 0);
    if (!decoded.ok()) {
      end_here(stop_for(decoded.error()));
      break;
    }
    scan.records.push_back(std::move(decoded->record));
    pos += n;
  }
  return scan;
}

Status PagerAreaSource::read(uint64_t pos, MutBytes out) {
  size_t done = 0;
  while (done < out.size()) {
    const uint64_t file_pos = area_offset_ + pos + done;
    const uint64_t page_no = file_pos / page_size_;
    if (page_no > UINT32_MAX) return db_err(DbError::invalid_wal("WAL area lies beyond the addressable pages"));
    if (page_no != cached_) {
      cached_ = UINT64_MAX;
      TOVIK_TRY(pager_.read_page_into(static_cast<uint32_t>(page_no), MutBytes(page_)));
      cached_ = page_no;
    }
    const size_t in = static_cast<size_t>(file_pos % page_size_);
    const size_t k = std::min<size_t>(static_cast<size_t>(page_size_) - in, out.size() - done);
    std::memcpy(out.data() + done, page_.data() + in, k);
    done += k;
  }
  return {};
}

}  // namespace tovik
