// The header page: page 0 of a single-file database.
//
// Exactly `page_size` bytes; all integers little-endian; every byte not listed is zero.
//
//   offset  width  field                    at creation
//   0       16     magic                    "Tovik format 1" + two zero bytes (HEADER_MAGIC)
//   16      4      page_size (u32)          the configured page size
//   20      4      format_version (u32)     1   (carried, not checked)
//   24      4      min_reader_version (u32) 1   (carried, not checked)
//   28      4      reserved1 (u32)          0   (carried)
//   32      8      change_counter           0   (+1 at each header rewrite by commit/checkpoint/repair)
//   40      8      total_pages              1 + wal_page_count
//   48      8      snapshot_start_page      0   (0 = no snapshot)
//   56      8      snapshot_page_count      0
//   64      8      wal_start_page           1
//   72      8      wal_page_count           ceil(WAL size / page size)
//   80      8      wal_head                 0   (the ring's head)
//   88      8      wal_tail                 0   (the ring's tail)
//   96      8      snapshot_gen             0
//   104     8      reserved2                0   (carried)
//   112     8      max_node_id              0   (next node id - 1, or 0)
//   120     8      next_tx_id               1
//   128     8      last_commit_ms           0   (ms since the Unix epoch)
//   136     8      reserved3                0   (carried)
//   144     8      wal_primary_head         0   (0: the ring takes wal_head)
//   152     8      wal_secondary_head       0   (0: the ring takes the secondary region's start)
//   160     1      active_wal_region        0   (0 primary, 1 secondary)
//   161     1      checkpoint_in_progress   0   (1 while a background checkpoint runs)
//   162     14     zero
//   176     4      header_crc               CRC-32 of bytes [0, 176)
//   180     ...    zero
//   size-4  4      page_crc                 CRC-32 of bytes [0, size-4), header_crc included
//
// The page CRC is written but not verified on open; a damaged byte between 180 and size-5 goes
// unnoticed, while the header CRC guards every field.
#pragma once

#include <array>
#include <cstdint>
#include <vector>

#include "util/binary.h"
#include "util/error.h"

namespace tovik {

inline constexpr std::array<uint8_t, 16> HEADER_MAGIC = {'T', 'o', 'v', 'i', 'k', ' ', 'f', 'o',
                                                         'r', 'm', 'a', 't', ' ', '1', 0, 0};
inline constexpr uint64_t kMinPageSize = 4096;
inline constexpr uint64_t kMaxPageSize = 65536;
inline constexpr uint64_t kDefaultPageSize = 4096;
inline constexpr uint64_t kDefaultWalSize = 1 << 20;
// A header page shorter than this cannot be parsed.
inline constexpr size_t kMinHeaderSize = 4096;
inline constexpr size_t kHeaderCrcOffset = 176;
// The largest WAL area a file may declare: the WAL size option is a u32, rounded up to whole
// pages. Anything larger is a damaged or foreign header, refused before any ring is sized by it.
inline constexpr uint64_t kMaxWalAreaBytes = uint64_t{1} << 32;

// The page size rule: a power of two from 4096 to 65536. Checked before a file is touched, so every
// header this system writes holds a valid page size. Fails with DbError::Internal
// "Invalid page size: {}. Must be power of 2 between 4KB and 64KB".
Status check_page_size(uint64_t page_size);

// The WAL ring's positions and regions as a header describes them, after the fallbacks for region
// heads of 0 (see DbHeader::wal_layout).
struct WalLayout {
  uint64_t page_size = 0;
  uint64_t wal_offset = 0;       // file offset of the WAL area
  uint64_t wal_size = 0;         // bytes in the area
  uint64_t primary_size = 0;     // floor(0.75 * wal_size)
  uint64_t secondary_start = 0;  // == primary_size
  uint64_t secondary_size = 0;   // wal_size - primary_size
  uint64_t head = 0;
  uint64_t tail = 0;
  uint64_t primary_head = 0;
  uint64_t secondary_head = 0;
  uint8_t active_region = 0;
};

struct DbHeader {
  uint32_t page_size = static_cast<uint32_t>(kDefaultPageSize);
  uint32_t format_version = 1;
  uint32_t min_reader_version = 1;
  uint32_t reserved1 = 0;
  uint64_t change_counter = 0;
  uint64_t total_pages = 0;
  uint64_t snapshot_start_page = 0;
  uint64_t snapshot_page_count = 0;
  uint64_t wal_start_page = 1;
  uint64_t wal_page_count = 0;
  uint64_t wal_head = 0;
  uint64_t wal_tail = 0;
  uint64_t snapshot_gen = 0;
  uint64_t reserved2 = 0;
  uint64_t max_node_id = 0;
  uint64_t next_tx_id = 1;
  uint64_t last_commit_ms = 0;
  uint64_t reserved3 = 0;
  uint64_t wal_primary_head = 0;
  uint64_t wal_secondary_head = 0;
  uint8_t active_wal_region = 0;
  uint8_t checkpoint_in_progress = 0;

  // The header of a new file: page size checked by the page size rule, a WAL area of
  // ceil(wal_size / page_size) pages from page 1, every other field at its creation value.
  static DbResult<DbHeader> create(uint64_t page_size, uint64_t wal_size);

  // The page as exactly `page_size` bytes with both CRCs, ready to be written as page 0. The page
  // size must satisfy the page size rule (create and parse guarantee it).
  std::vector<uint8_t> serialize() const;
  // The same into `page`, which allocates nothing when its capacity holds a page (a commit writes
  // its header after its COMMIT record, where it must not run out of memory).
  void serialize_into(std::vector<uint8_t>& page) const;

  // Parses page 0 of an existing file. Checks, in order:
  //   fewer than 4096 bytes     InvalidSnapshot "Header too small: {} bytes"
  //   magic                     InvalidMagic {expected, got} (first four bytes, little-endian)
  //   header CRC                CrcMismatch {stored, computed}
  //   WAL geometry              InvalidWal (see wal_layout)
  // The page CRC and the two version fields are not checked.
  static DbResult<DbHeader> parse(Bytes page);

  // The ring layout this header describes. Region heads of 0 take their defaults: the primary
  // head becomes wal_head (while the primary region is active); the secondary head becomes the secondary region's start, or wal_head
  // when the secondary region is active and wal_head lies in it. Refused with InvalidWal when the
  // page size breaks the page size rule, the area does not start at page 1 or exceeds
  // kMaxWalAreaBytes, the active region is not 0 or 1, wal_head lies past the area, the tail and
  // primary head are not ordered inside the primary region, or the secondary head lies outside
  // the secondary region. The area need not lie inside the file: pages past the end read as zeros.
  DbResult<WalLayout> wal_layout() const;

  // The length a file needs for everything this header names to be in it: the WAL bytes that hold
  // records (a region up to its head, when it holds any) and the snapshot's pages. The rest of the
  // WAL area may lie past the file's end, where pages read as zeros: a creation cut before the
  // area was allocated names no record yet. A file shorter than this lost bytes the header counts
  // on. UINT64_MAX when the snapshot's place does not fit u64 arithmetic.
  uint64_t required_file_length() const;

  friend bool operator==(const DbHeader&, const DbHeader&) = default;
};

}  // namespace tovik
