// WAL segment files of a multi-file database: wal/wal_<id, 16 digits>.gdw.
//
// Segment header (96 bytes, little-endian), then records back to back:
//   offset  width  field
//   0       4      magic "GDW1" (u32 0x31574447)
//   4       4      version, written as 1; not checked
//   8       4      min_reader_version, written as 1; a value above 1 is refused
//   12      4      reserved, written as 0
//   16      8      segment_id, the id in the file name (read, not compared)
//   24      8      created_ns, wall clock at creation (0 before the epoch)
//   32      64     reserved, zero
//   96      ...    WAL records exactly as storage/wal/record.h encodes them (each padded to 8)
//
// No end marker and no count: the log ends at the first record that does not decode, or at the
// end of the file. Each commit appends one transaction's records (BatchWriter) and syncs the file.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "storage/wal/record.h"
#include "util/binary.h"
#include "util/error.h"
#include "util/platform.h"

namespace tovik {

inline constexpr uint32_t kWalSegmentMagic = 0x31574447;  // "GDW1"
inline constexpr uint32_t kWalSegmentVersion = 1;
inline constexpr uint32_t kWalSegmentReaderVersion = 1;
inline constexpr size_t kWalSegmentHeaderSize = 96;

struct WalSegmentHeader {
  uint32_t magic = kWalSegmentMagic;
  uint32_t version = kWalSegmentVersion;
  uint32_t min_reader_version = kWalSegmentReaderVersion;
  uint32_t reserved = 0;
  uint64_t segment_id = 0;
  uint64_t created_ns = 0;
};

std::vector<uint8_t> encode_wal_segment_header(const WalSegmentHeader& h);
// "WAL header too small: N bytes" (InvalidWal), then magic, then reader version.
DbResult<WalSegmentHeader> decode_wal_segment_header(Bytes bytes);

// A segment open for appending.
struct WalSegment {
  uint64_t write_offset = kWalSegmentHeaderSize;
  uint64_t segment_id = 0;
  UniqueFd file;
};

// A commit's records, each encoded straight into a bounded buffer that goes to the segment
// whenever the next record would not fit. A bulk commit then never holds its batch whole (nor a
// list of changes to build it from): the buffer stays in the cache from fill to fill, where a
// batch-sized one was fresh memory, a page fault per 4 KiB, on every commit. A record larger than
// the buffer is encoded into one of its own. The first failed write is kept and ends the writing.
class BatchWriter {
 public:
  static constexpr size_t kChunk = size_t{256} << 10;

  BatchWriter(int fd, uint64_t offset, TxId txid);

  // Inline: a bulk commit calls it once per record.
  void add(WalRecordType type, const WalPayload& payload) {
    const size_t size = static_cast<size_t>(WalRecord::encoded_size_for(payload.size()));
    if (used_ + size > kChunk) {
      flush();
      if (size > kChunk) {
        add_oversized(type, payload, size);
        return;
      }
    }
    encode_wal_record(static_cast<uint8_t>(type), txid_, payload, buf_.get() + used_);
    used_ += size;
  }
  void add_control(WalRecordType type) { add(type, BytesPayload(Bytes())); }

  // Writes what the buffer still holds; the first failure of any write.
  Status finish() {
    flush();
    return status_;
  }
  // The end of what was written so far.
  uint64_t end() const { return offset_; }

 private:
  void add_oversized(WalRecordType type, const WalPayload& payload, size_t size);
  void flush() {
    write(buf_.get(), used_);
    used_ = 0;
  }
  void write(const uint8_t* data, size_t size);

  std::unique_ptr<uint8_t[]> buf_;
  size_t used_ = 0;
  int fd_;
  uint64_t offset_;
  TxId txid_;
  Status status_;
};

// Creates a new segment file: created exclusively (an existing file is never truncated; the
// caller removes a leftover it knows to be unreferenced), header written and synced, then the
// directory synced so that the name survives a crash before anything refers to it.
DbResult<WalSegment> create_wal_segment(const std::string& path, uint64_t segment_id);
// The same for the entry `name` of the open directory `dir_fd`, which is the directory synced.
DbResult<WalSegment> create_wal_segment_at(int dir_fd, const std::string& name, uint64_t segment_id);

// What a scan of a whole segment image found.
struct WalSegmentScan {
  WalSegmentHeader header;
  std::vector<WalRecord> records;  // file order
  // Offset just past the last record that decoded: where the valid log ends. Bytes from here to
  // the end of the file are a torn or damaged tail.
  uint64_t valid_end = kWalSegmentHeaderSize;
  TxId max_txid = 0;  // highest txid of any decoded record (0 when none)
  // The bytes from `valid_end` to the end of the image (empty for a log that reads to its end):
  // what the open must look at before it cuts them off (storage/wal/damage.h).
  std::vector<uint8_t> tail;
  // Why the bytes at `valid_end` are not a record (the decoder's reasons, storage/wal/record.h):
  // Torn when the image ends inside the record they announce; Payload when they begin a
  // transaction that commits holding a record the formats rule out (PayloadDamage,
  // storage/wal/damage.h), none of whose records are in `records`; nothing when the log reads to
  // the image's end.
  std::optional<WalDecodeError> why;
};

// Checks the header and decodes records from offset 96 until one fails to decode, a transaction
// commits holding a record that is not well formed, or the image ends. Only a bad header is an
// error; damage ends the scan.
DbResult<WalSegmentScan> scan_wal_segment(Bytes image);
// Reads the file whole and scans it.
DbResult<WalSegmentScan> read_wal_segment(const std::string& path);
// The same for the open file `fd`.
DbResult<WalSegmentScan> read_wal_segment_fd(int fd);

}  // namespace tovik
