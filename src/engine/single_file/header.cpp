/*
 * Converts the in-memory header to the bytes of page 0 and back, and derives from it where the WAL
 * regions lie and how long the file must be. A new header comes from create, goes out through
 * serialize_into and returns through parse, which accepts it only after the size, magic, CRC and
 * geometry tests pass. wal_layout holds the geometry rules: parse calls it to refuse a header, and
 * required_file_length calls it to find how far the records reach. Writing and reading share one
 * table of offsets, and the only state is in the header objects themselves.
 */
#include "engine/single_file/header.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace tovik {
namespace {

// Field offsets inside the header page.
constexpr size_t kOffPageSize = 16;
constexpr size_t kOffFormatVersion = 20;
constexpr size_t kOffMinReaderVersion = 24;
// The reserved fields are read and written like the others, so a header that is parsed and
// rewritten keeps whatever values they held.
constexpr size_t kOffReserved1 = 28;
constexpr size_t kOffChangeCounter = 32;
constexpr size_t kOffTotalPages = 40;
constexpr size_t kOffSnapshotStart = 48;
constexpr size_t kOffSnapshotPages = 56;
constexpr size_t kOffWalStart = 64;
constexpr size_t kOffWalPages = 72;
constexpr size_t kOffWalHead = 80;
constexpr size_t kOffWalTail = 88;
constexpr size_t kOffSnapshotGen = 96;
constexpr size_t kOffReserved2 = 104;
constexpr size_t kOffMaxNodeId = 112;
constexpr size_t kOffNextTxId = 120;
constexpr size_t kOffLastCommitMs = 128;
constexpr size_t kOffReserved3 = 136;
constexpr size_t kOffWalPrimaryHead = 144;
constexpr size_t kOffWalSecondaryHead = 152;
// The last two fields are single bytes, accessed by index instead of through the integer helpers.
// A field must end at or before kHeaderCrcOffset to be covered by the header CRC.
constexpr size_t kOffActiveRegion = 160;
constexpr size_t kOffCheckpointInProgress = 161;

// v & (v - 1) clears the lowest set bit, so it is zero only for a power of two or for 0, and the
// lower bound has already excluded 0. 4096 & 4095 is 0 and passes; 6144 & 6143 is 4096 and fails.
bool valid_page_size(uint64_t v) { return v >= kMinPageSize && v <= kMaxPageSize && (v & (v - 1)) == 0; }

std::string dec(uint64_t v) { return std::to_string(v); }

}  // namespace

Status check_page_size(uint64_t page_size) {
  if (!valid_page_size(page_size)) {
    return db_err(DbError::internal("Invalid page size: " + dec(page_size) + ". Must be power of 2 between 4KB and 64KB"));
  }
  return {};
}

DbResult<DbHeader> DbHeader::create(uint64_t page_size, uint64_t wal_size) {
  // The check runs on the 64-bit value, before the narrowing below: 2^32 + 4096 would otherwise be
  // cut down to a valid-looking 4096. It also keeps zero out of the division.
  TOVIK_TRY(check_page_size(page_size));
  DbHeader h;
  h.page_size = static_cast<uint32_t>(page_size);
  // Rounds up without adding to wal_size first, which could overflow. With 4096-byte pages, 10000
  // bytes give 2 + 1 = 3 pages, 1 MiB gives exactly 256, and a size of 0 gives none.
  h.wal_page_count = wal_size / page_size + (wal_size % page_size != 0);
  // The extra page is the header page itself.
  h.total_pages = 1 + h.wal_page_count;
  return h;
}

std::vector<uint8_t> DbHeader::serialize() const {
  std::vector<uint8_t> page;
  serialize_into(page);
  return page;
}

// Each field written here has a matching read in parse at the same offset; a change to one must be
// made in the other.
void DbHeader::serialize_into(std::vector<uint8_t>& page) const {
  if (!valid_page_size(page_size)) {
    // create and parse never let such a header through; writing it would corrupt page 0.
    std::fprintf(stderr, "tovik: internal error: serializing a header with page size %u\n", page_size);
    std::abort();
  }
  // Resets a reused buffer completely, so no bytes of an earlier page survive in the gaps between
  // fields, where both CRCs would cover them.
  page.assign(page_size, 0);
  MutBytes b(page);
  std::memcpy(page.data(), HEADER_MAGIC.data(), HEADER_MAGIC.size());
  write_u32_le(b, kOffPageSize, page_size);
  write_u32_le(b, kOffFormatVersion, format_version);
  write_u32_le(b, kOffMinReaderVersion, min_reader_version);
  write_u32_le(b, kOffReserved1, reserved1);
  write_u64_le(b, kOffChangeCounter, change_counter);
  write_u64_le(b, kOffTotalPages, total_pages);
  write_u64_le(b, kOffSnapshotStart, snapshot_start_page);
  write_u64_le(b, kOffSnapshotPages, snapshot_page_count);
  write_u64_le(b, kOffWalStart, wal_start_page);
  write_u64_le(b, kOffWalPages, wal_page_count);
  write_u64_le(b, kOffWalHead, wal_head);
  write_u64_le(b, kOffWalTail, wal_tail);
  write_u64_le(b, kOffSnapshotGen, snapshot_gen);
  write_u64_le(b, kOffReserved2, reserved2);
  write_u64_le(b, kOffMaxNodeId, max_node_id);
  write_u64_le(b, kOffNextTxId, next_tx_id);
  write_u64_le(b, kOffLastCommitMs, last_commit_ms);
  write_u64_le(b, kOffReserved3, reserved3);
  write_u64_le(b, kOffWalPrimaryHead, wal_primary_head);
  write_u64_le(b, kOffWalSecondaryHead, wal_secondary_head);
  page[kOffActiveRegion] = active_wal_region;
  page[kOffCheckpointInProgress] = checkpoint_in_progress;
  // Must follow all the field writes and precede the page CRC, whose range includes these four
  // bytes.
  write_u32_le(b, kHeaderCrcOffset, crc32(Bytes(page.data(), kHeaderCrcOffset)));
  write_u32_le(b, page.size() - 4, crc32(Bytes(page.data(), page.size() - 4)));
}

DbResult<DbHeader> DbHeader::parse(Bytes page) {
  // The page's real size is not known until it is parsed, so the test uses the fixed minimum. All
  // the reads below stay under offset 180, so the first 4096 bytes of a larger page are enough.
  if (page.size() < kMinHeaderSize) {
    return db_err(DbError::invalid_snapshot("Header too small: " + dec(page.size()) + " bytes"));
  }
  // Tested before the CRC so that a file of another kind is reported as such and not as a damaged
  // header.
  if (std::memcmp(page.data(), HEADER_MAGIC.data(), HEADER_MAGIC.size()) != 0) {
    return db_err(DbError::invalid_magic(load_u32_le(HEADER_MAGIC.data()), load_u32_le(page.data())));
  }
  const uint32_t stored = read_u32_le(page, kHeaderCrcOffset);
  const uint32_t computed = crc32(page.first(kHeaderCrcOffset));
  if (stored != computed) return db_err(DbError::crc_mismatch(stored, computed));

  DbHeader h;
  h.page_size = read_u32_le(page, kOffPageSize);
  h.format_version = read_u32_le(page, kOffFormatVersion);
  h.min_reader_version = read_u32_le(page, kOffMinReaderVersion);
  h.reserved1 = read_u32_le(page, kOffReserved1);
  h.change_counter = read_u64_le(page, kOffChangeCounter);
  h.total_pages = read_u64_le(page, kOffTotalPages);
  h.snapshot_start_page = read_u64_le(page, kOffSnapshotStart);
  h.snapshot_page_count = read_u64_le(page, kOffSnapshotPages);
  h.wal_start_page = read_u64_le(page, kOffWalStart);
  h.wal_page_count = read_u64_le(page, kOffWalPages);
  h.wal_head = read_u64_le(page, kOffWalHead);
  h.wal_tail = read_u64_le(page, kOffWalTail);
  h.snapshot_gen = read_u64_le(page, kOffSnapshotGen);
  h.reserved2 = read_u64_le(page, kOffReserved2);
  h.max_node_id = read_u64_le(page, kOffMaxNodeId);
  h.next_tx_id = read_u64_le(page, kOffNextTxId);
  h.last_commit_ms = read_u64_le(page, kOffLastCommitMs);
  h.reserved3 = read_u64_le(page, kOffReserved3);
  h.wal_primary_head = read_u64_le(page, kOffWalPrimaryHead);
  h.wal_secondary_head = read_u64_le(page, kOffWalSecondaryHead);
  h.active_wal_region = page[kOffActiveRegion];
  h.checkpoint_in_progress = page[kOffCheckpointInProgress];
  // A header that passes its CRC can still describe a ring that would send every later step out
  // of bounds (a damaged writer, a foreign file): refuse it here, before anything sizes by it.
  TOVIK_TRY(h.wal_layout());
  return h;
}

DbResult<WalLayout> DbHeader::wal_layout() const {
  if (!valid_page_size(page_size)) {
    return db_err(DbError::invalid_wal("page size " + dec(page_size) +
                                       " in the header is not a power of 2 between 4096 and 65536"));
  }
  if (wal_start_page != 1) {
    return db_err(DbError::invalid_wal("WAL area starts at page " + dec(wal_start_page) + ", expected page 1"));
  }
  uint64_t wal_size = 0;
  // The page count comes from disk and may be any u64, so the product is checked for overflow
  // before it is compared with the limit. At 4096 bytes a page, the limit of 2^32 bytes allows
  // 1048576 pages.
  if (!checked_mul(wal_page_count, page_size, wal_size) || wal_size > kMaxWalAreaBytes) {
    return db_err(DbError::invalid_wal("WAL area of " + dec(wal_page_count) + " pages of " + dec(page_size) +
                                       " bytes exceeds " + dec(kMaxWalAreaBytes) + " bytes"));
  }
  if (active_wal_region > 1) {
    return db_err(DbError::invalid_wal("active WAL region " + dec(active_wal_region) + " is neither 0 nor 1"));
  }
  WalLayout l;
  l.page_size = page_size;
  l.wal_offset = wal_start_page * page_size;
  l.wal_size = wal_size;
  // Exact: 0.75 * x is representable for every x below 2^53.
  l.primary_size = static_cast<uint64_t>(0.75 * static_cast<double>(wal_size));
  // Region positions and heads are byte offsets from the start of the WAL area, not of the file or
  // the region. A 1 MiB area splits into a primary of 786432 bytes and a secondary of 262144
  // starting at 786432.
  l.secondary_start = l.primary_size;
  l.secondary_size = wal_size - l.primary_size;
  l.head = wal_head;
  l.tail = wal_tail;
  l.active_region = active_wal_region;
  // A primary head of 0 stands for wal_head only while the primary region is active (headers
  // from before the region heads existed). With the secondary region active the stored value is
  // the truth: wal_head then points into the secondary region, and taking it would make a scan
  // read secondary records as primary ones and the repair log them twice.
  l.primary_head = (wal_primary_head != 0 || active_wal_region == 1) ? wal_primary_head : wal_head;
  l.secondary_head = wal_secondary_head != 0 ? wal_secondary_head : l.secondary_start;
  // With the secondary region active, a secondary head that shows no records yields to wal_head
  // when that lies in the region. In a 1 MiB area, a stored 0 first becomes 786432 and then, with
  // wal_head at 800000, becomes 800000.
  if (l.secondary_head <= l.primary_size && l.active_region == 1 && l.head >= l.primary_size) {
    l.secondary_head = l.head;
  }

  // The bounds are tested on the values left after the fallbacks, so a substituted head is checked
  // like a stored one. A head equal to the end is allowed and means the space is full.
  if (l.head > wal_size) {
    return db_err(DbError::invalid_wal("WAL head " + dec(l.head) + " lies past the WAL area's end " + dec(wal_size)));
  }
  if (l.primary_head > l.primary_size) {
    return db_err(DbError::invalid_wal("WAL primary head " + dec(l.primary_head) +
                                       " lies past the primary region's end " + dec(l.primary_size)));
  }
  // Together with the test above, this keeps the tail inside the primary region as well.
  if (l.tail > l.primary_head) {
    return db_err(DbError::invalid_wal("WAL tail " + dec(l.tail) + " lies past the primary head " + dec(l.primary_head)));
  }
  if (l.secondary_head < l.secondary_start || l.secondary_head > wal_size) {
    return db_err(DbError::invalid_wal("WAL secondary head " + dec(l.secondary_head) +
                                       " lies outside the secondary region " + dec(l.secondary_start) + ".." +
                                       dec(wal_size)));
  }
  return l;
}

// Takes the larger of the log's end and the snapshot's end. With 4096-byte pages, a tail of 0 and
// a primary head of 5000, the log ends at 4096 + 5000 = 9096; a 3-page snapshot at page 257 ends
// at 260 * 4096 = 1064960, which wins. With no records and no snapshot the result is 0.
uint64_t DbHeader::required_file_length() const {
  uint64_t end = 0;
  if (auto l = wal_layout(); l.ok()) {
    // Appends never wrap, so a region's records end at its head; the header's own head is counted
    // too, as recovery reads up to it.
    uint64_t logged = 0;
    if (l->primary_head > l->tail) logged = l->primary_head;
    // The secondary region has no tail of its own, so its head is compared with the region's start
    // to tell whether it holds records.
    if (l->secondary_head > l->secondary_start) logged = std::max(logged, l->secondary_head);
    if (wal_head != wal_tail) logged = std::max(logged, wal_head);
    if (logged != 0) end = l->wal_offset + logged;
  }
  if (snapshot_page_count != 0) {
    uint64_t pages = 0;
    uint64_t bytes = 0;
    if (!checked_add(snapshot_start_page, snapshot_page_count, pages) || !checked_mul(pages, page_size, bytes)) {
      return UINT64_MAX;
    }
    end = std::max(end, bytes);
  }
  return end;
}

}  // namespace tovik
