// WAL segment files: creating one, appending a commit's batch to it, reading one whole and
// scanning its records.
#include "engine/multi_file/wal_segment.h"

#include <fcntl.h>

#include <algorithm>

#include "storage/wal/damage.h"
#include "util/platform.h"

namespace tovik {

std::vector<uint8_t> encode_wal_segment_header(const WalSegmentHeader& h) {
  // The zero fill is what writes the reserved bytes: the last store ends at byte 32, so bytes 32
  // to 95 keep the zeros from here.
  std::vector<uint8_t> b(kWalSegmentHeaderSize, 0);
  store_u32_le(&b[0], h.magic);
  store_u32_le(&b[4], h.version);
  store_u32_le(&b[8], h.min_reader_version);
  store_u32_le(&b[12], h.reserved);
  store_u64_le(&b[16], h.segment_id);
  store_u64_le(&b[24], h.created_ns);
  return b;
}

DbResult<WalSegmentHeader> decode_wal_segment_header(Bytes bytes) {
  // Must come first: the loads below use fixed offsets up to byte 32 and check no bounds
  // themselves.
  if (bytes.size() < kWalSegmentHeaderSize) {
    return db_err(DbError::invalid_wal("WAL header too small: " + std::to_string(bytes.size()) + " bytes"));
  }
  WalSegmentHeader h;
  h.magic = load_u32_le(bytes.data());
  if (h.magic != kWalSegmentMagic) return db_err(DbError::invalid_magic(kWalSegmentMagic, h.magic));
  h.version = load_u32_le(bytes.data() + 4);
  h.min_reader_version = load_u32_le(bytes.data() + 8);
  // Compatibility hangs on this field alone. A segment with version 5 and min_reader_version 1 is
  // still read, while min_reader_version 2 is refused whatever its version.
  if (h.min_reader_version > kWalSegmentReaderVersion) {
    return db_err(DbError::version_mismatch(h.min_reader_version, kWalSegmentReaderVersion));
  }
  h.reserved = load_u32_le(bytes.data() + 12);
  h.segment_id = load_u64_le(bytes.data() + 16);
  h.created_ns = load_u64_le(bytes.data() + 24);
  return h;
}

DbResult<WalSegment> create_wal_segment(const std::string& path, uint64_t segment_id) {
  TOVIK_ASSIGN_OR_RETURN(UniqueFd dir, open_directory(parent_directory(path), true));
  const size_t slash = path.find_last_of('/');
  // For "wal/a.gdw" the slash is at 3 and the entry name is "a.gdw"; a path with no slash is
  // itself the name.
  return create_wal_segment_at(dir.get(), slash == std::string::npos ? path : path.substr(slash + 1), segment_id);
}

DbResult<WalSegment> create_wal_segment_at(int dir_fd, const std::string& name, uint64_t segment_id) {
  // Read and written through this one descriptor: the engine reads what it appended, too.
  TOVIK_ASSIGN_OR_RETURN(int raw, create_exclusive_at(dir_fd, name, 0666, O_RDWR));
  // Takes ownership before anything else can fail, so each early return below closes the
  // descriptor. The directory entry stays behind in that case.
  UniqueFd file(raw);
  WalSegmentHeader h;
  h.segment_id = segment_id;
  h.created_ns = wall_clock_ns();
  const auto bytes = encode_wal_segment_header(h);
  TOVIK_TRY(pwrite_full(file.get(), bytes.data(), bytes.size(), 0));
  TOVIK_TRY(full_sync(file.get()));
  TOVIK_TRY(full_sync(dir_fd));
  WalSegment seg;
  seg.write_offset = kWalSegmentHeaderSize;
  seg.segment_id = segment_id;
  seg.file = std::move(file);
  return seg;
}

BatchWriter::BatchWriter(int fd, uint64_t offset, TxId txid)
    : buf_(std::make_unique_for_overwrite<uint8_t[]>(kChunk)), fd_(fd), offset_(offset), txid_(txid) {}

void BatchWriter::add_oversized(WalRecordType type, const WalPayload& payload, size_t size) {
  // The buffer is left uninitialised, so the encoder has to fill all `size` bytes. `add` has
  // flushed the shared buffer by now, which keeps the records in file order.
  const auto own = std::make_unique_for_overwrite<uint8_t[]>(size);
  encode_wal_record(static_cast<uint8_t>(type), txid_, payload, own.get());
  write(own.get(), size);
}

void BatchWriter::write(const uint8_t* data, size_t size) {
  // After a failure later batches are dropped, so no record lands beyond a gap.
  if (size == 0 || !status_.ok()) return;
  status_ = pwrite_full(fd_, data, size, offset_);
  // Advances even when this write failed, so `end()` is a usable log end only once `finish()` has
  // returned ok.
  offset_ += size;
}

DbResult<WalSegmentScan> scan_wal_segment(Bytes image) {
  WalSegmentScan scan;
  TOVIK_ASSIGN_OR_RETURN(scan.header, decode_wal_segment_header(image));
  size_t offset = kWalSegmentHeaderSize;
  // Lives across the whole loop because a malformed record matters only once its transaction
  // commits, which can be many records later.
  PayloadDamage payloads;
  while (offset < image.size()) {
    auto decoded = WalRecord::decode_checked(image, offset);
    if (!decoded.ok()) {
      scan.why = decoded.error();
      break;
    }
    // Runs before the push, so the size passed is the index this record would get. If a
    // transaction's BEGIN was record 5 and its commit is record 8, the cut index is 5 and records
    // 0 to 4 stay.
    if (auto cut = payloads.note(decoded->record, offset, scan.records.size())) {
      // The log ends at that transaction's BEGIN: only the records before it count.
      scan.records.resize(cut->index);
      // The running maximum may come from a transaction just dropped, so it is rebuilt from what
      // remains.
      scan.max_txid = 0;
      for (const WalRecord& r : scan.records) scan.max_txid = std::max(scan.max_txid, r.txid);
      offset = static_cast<size_t>(cut->pos);
      scan.why = WalDecodeError::Payload;
      break;
    }
    if (decoded->record.txid > scan.max_txid) scan.max_txid = decoded->record.txid;
    scan.records.push_back(std::move(decoded->record));
    offset = decoded->next_offset;
  }
  // Either the image's end or the start of the first bytes not accepted; a segment holding just
  // its header gives 96 and an empty tail.
  scan.valid_end = offset;
  if (offset < image.size()) scan.tail.assign(image.data() + offset, image.data() + image.size());
  return scan;
}

DbResult<WalSegmentScan> read_wal_segment(const std::string& path) {
  TOVIK_ASSIGN_OR_RETURN(UniqueFd fd, open_regular(path, O_RDONLY));
  return read_wal_segment_fd(fd.get());
}

DbResult<WalSegmentScan> read_wal_segment_fd(int fd) {
  TOVIK_ASSIGN_OR_RETURN(uint64_t len, file_length(fd));
  // Checked before the cast below, which would cut off a 64-bit length where size_t is 32 bits.
  if (len > SIZE_MAX / 2) return db_err(DbError::io_text("WAL segment too large to read: " + std::to_string(len)));
  std::vector<uint8_t> buf(static_cast<size_t>(len));
  size_t got = 0;
  TOVIK_TRY(pread_full(fd, buf.data(), buf.size(), 0, &got));
  // Drops the zeros beyond the bytes really read, which the scan would otherwise take for log
  // content.
  buf.resize(got);
  return scan_wal_segment(Bytes(buf.data(), buf.size()));
}

}  // namespace tovik
