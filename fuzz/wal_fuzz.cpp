// libFuzzer target: the WAL readers of a single-file database. The input is read two ways:
//   - as a run of WAL records (from its first byte, and from 4096 where a file's WAL area starts):
//     decoded, every payload parsed, grouped into transactions, and searched for the COMMIT
//     records a stop point may have stranded; the decoder that says why it stops must agree with
//     its earlier form that did not;
//   - as a whole database file: the header page parsed, and, when it holds, the file put on disk
//     and its ring read as recovery reads it (from the page file and again through the ring
//     buffer, which must agree), region by region, and merged as the repair of an interrupted
//     checkpoint merges it.
// Each is tried on the bytes as they are and again with the header's and the records' checksums
// re-sealed, so that damage reaches the field checks and payload parsers instead of stopping at a
// CRC. Nothing may crash, read out of bounds or loop; the merge must keep every record it read.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "engine/single_file/header.h"
#include "engine/single_file/pager.h"
#include "engine/single_file/recovery.h"
#include "engine/single_file/wal_ring.h"
#include "engine/single_file/wal_ring_scan.h"
#include "storage/wal/damage.h"
#include "storage/wal/record.h"
#include "util/platform.h"
#include "wal_exercise.h"

using namespace tovik;
using fuzz::require;

namespace {

// One scratch file for the whole run, unlinked at once so that nothing is left behind; each input
// overwrites it.
struct ScratchFile {
  int fd = -1;
  std::string path;
};

const ScratchFile& scratch() {
  static const ScratchFile file = [] {
    ScratchFile f;
    const char* dir = std::getenv("TMPDIR");
    std::string tmpl = std::string(dir && *dir ? dir : "/tmp") + "/tovik_wal_fuzz_XXXXXX";
    f.fd = mkstemp(tmpl.data());
    if (f.fd < 0) std::abort();
    f.path = tmpl;
    unlink(tmpl.c_str());
    return f;
  }();
  return file;
}

void put_file(const std::vector<uint8_t>& image) {
  const ScratchFile& f = scratch();
  // Written first and cut to length after: a file truncated to nothing is flushed to the disk
  // when a descriptor of it closes, which would make every input wait for the device.
  if (!image.empty() && !pwrite_full(f.fd, image.data(), image.size(), 0)) std::abort();
  if (ftruncate(f.fd, static_cast<off_t>(image.size())) != 0) std::abort();
}

// The record decoder as it was before it gave reasons, kept as the reference the decoder that
// gives them must agree with: the same records, the same failures.
std::optional<DecodedWalRecord> decode_without_reasons(Bytes buf, size_t offset) {
  if (offset > buf.size() || buf.size() - offset < 4) return std::nullopt;
  const size_t avail = buf.size() - offset;
  const uint8_t* p = buf.data() + offset;
  const uint64_t total = load_u32_le(p);
  if (total < kWalRecordOverhead) return std::nullopt;
  const uint64_t padded = (total + kWalRecordAlign - 1) & ~uint64_t{kWalRecordAlign - 1};
  if (padded > avail) return std::nullopt;
  const uint8_t type = p[4];
  const uint64_t plen = load_u32_le(p + 16);
  if (plen + kWalRecordOverhead != total) return std::nullopt;
  const uint32_t stored = load_u32_le(p + kWalRecordHeaderSize + plen);
  if (stored != crc32(Bytes(p + 4, kWalRecordHeaderSize - 4 + static_cast<size_t>(plen)))) return std::nullopt;
  if (!is_wal_record_type(type)) return std::nullopt;
  DecodedWalRecord d;
  d.record.payload.assign(p + kWalRecordHeaderSize, p + kWalRecordHeaderSize + plen);
  d.record.txid = load_u64_le(p + 8);
  d.record.record_type = type;
  d.record.flags = p[5];
  d.next_offset = offset + static_cast<size_t>(padded);
  return d;
}

// Walks the run from `offset` with both decoders; they must agree on every record and on the stop.
void decoders_agree(Bytes bytes, size_t offset) {
  for (;;) {
    auto reference = decode_without_reasons(bytes, offset);
    auto checked = WalRecord::decode_checked(bytes, offset);
    auto plain = WalRecord::decode(bytes, offset);
    require(checked.ok() == reference.has_value() && plain.has_value() == reference.has_value());
    if (!reference) {
      // Torn exactly when the bytes end inside what the length field claims.
      const bool short_bytes = offset > bytes.size() || bytes.size() - offset < 4 ||
                               (load_u32_le(bytes.data() + offset) >= kWalRecordOverhead &&
                                WalRecord::encoded_size_for(load_u32_le(bytes.data() + offset) - kWalRecordOverhead) >
                                    bytes.size() - offset);
      require((checked.error() == WalDecodeError::Torn) == short_bytes);
      return;
    }
    require(checked->record == reference->record && checked->next_offset == reference->next_offset);
    require(plain->record == reference->record && plain->next_offset == reference->next_offset);
    offset = reference->next_offset;
  }
}

void record_run(Bytes bytes) {
  fuzz::exercise_records(fuzz::decode_run(bytes, 0));
  (void)count_stranded_commits(bytes);
  if (bytes.size() > kMinHeaderSize) fuzz::exercise_records(fuzz::decode_run(bytes, kMinHeaderSize));
  require(!WalRecord::decode(bytes, bytes.size()));
  require(!WalRecord::decode(bytes, bytes.size() + 1));
  decoders_agree(bytes, 0);
  if (bytes.size() > kMinHeaderSize) decoders_agree(bytes, kMinHeaderSize);
  decoders_agree(bytes, bytes.size() + 1);
}

// Page 0 read as the engine reads it: the first 4096 bytes, zeros past the file's end.
std::vector<uint8_t> header_page(const std::vector<uint8_t>& image) {
  std::vector<uint8_t> page(kMinHeaderSize, 0);
  std::copy_n(image.begin(), std::min(image.size(), page.size()), page.begin());
  return page;
}

// The repair's merge must keep exactly the records the two scans found, primary ones first, and
// leave them readable from the primary region alone.
void merge_regions(const DbHeader& header, Pager& pager) {
  auto ring = WalBuffer::create(header);
  require(ring.ok());
  auto primary = ring->scan_region(WalBuffer::kPrimary, pager);
  auto secondary = ring->scan_region(WalBuffer::kSecondary, pager);
  require(!ring->scan_region(2, pager).ok());
  if (!primary.ok() || !secondary.ok()) return;
  std::vector<WalRecord> expected = *primary;
  expected.insert(expected.end(), secondary->begin(), secondary->end());
  for (WalRecord& r : expected) r.flags = 0;
  fuzz::exercise_records(std::move(*primary));
  fuzz::exercise_records(std::move(*secondary));

  if (!ring->scan_all(pager).ok()) return;
  require(ring->active_region() == WalBuffer::kPrimary && ring->tail() == 0);
  require(ring->secondary_head() == ring->secondary_start());
  auto merged = ring->scan_region(WalBuffer::kPrimary, pager);
  require(merged.ok() && *merged == expected);
}

// Recovery's scan of the whole area says why it ended, consistently with where; and while the ring
// holds no dirty pages its bytes are the file's, so the same span read through it gives the same
// scan.
void same_scan_over_both_sources(const DbHeader& header, Pager& pager) {
  auto area = scan_wal_area(pager, header);
  if (!area.ok()) return;
  require(area->why != RingStop::Head || area->stop == header.wal_head);
  require(area->stop == header.wal_head || (area->why != RingStop::Head && !area->wrapped));
  auto ring = WalBuffer::create(header);
  if (!ring.ok() || header.wal_head == header.wal_tail || header.wal_tail >= ring->wal_size()) return;
  WalBuffer::Source bytes(*ring, pager);
  auto again = scan_ring(bytes, RingSpan::whole(header.wal_tail, header.wal_head, ring->wal_size()));
  require(again.ok() && again->records == area->records && again->stop == area->stop && again->why == area->why &&
          again->wrapped == area->wrapped);
}

void database_file(const std::vector<uint8_t>& image) {
  const std::vector<uint8_t> page0 = header_page(image);
  auto header = DbHeader::parse(Bytes(page0));
  if (!header.ok()) return;
  const std::vector<uint8_t> again = header->serialize();
  auto reparsed = DbHeader::parse(Bytes(again));
  require(reparsed.ok() && *reparsed == *header);

  put_file(image);
  const ScratchFile& f = scratch();
  const int fd = dup(f.fd);
  if (fd < 0) std::abort();
  auto pager = Pager::create(UniqueFd(fd), header->page_size, image.size(), f.path);
  require(pager.ok());
  uint64_t stopped_at = 0;
  if (auto records = read_wal_records(*pager, *header, &stopped_at); records.ok()) {
    // The stream ends at the head, or short of it inside the live run: never anywhere else.
    require(stopped_at == header->wal_head || (header->wal_tail <= stopped_at && stopped_at < header->wal_head));
    fuzz::exercise_records(std::move(*records));
  }
  same_scan_over_both_sources(*header, *pager);
  merge_regions(*header, *pager);
}

// The image with its header CRC and the records of each live run re-sealed.
std::vector<uint8_t> resealed(std::vector<uint8_t> image) {
  if (image.size() < kHeaderCrcOffset + 4) return image;
  store_u32_le(image.data() + kHeaderCrcOffset, crc32(Bytes(image.data(), kHeaderCrcOffset)));
  const std::vector<uint8_t> page0 = header_page(image);
  auto header = DbHeader::parse(Bytes(page0));
  if (!header.ok()) return image;
  auto layout = header->wal_layout();
  if (!layout.ok() || layout->wal_offset >= image.size()) return image;
  const size_t area_end = static_cast<size_t>(std::min<uint64_t>(image.size(), layout->wal_offset + layout->wal_size));
  for (uint64_t start : {uint64_t{0}, layout->tail, layout->secondary_start}) {
    if (start < area_end - layout->wal_offset) {
      fuzz::reseal_records(image, static_cast<size_t>(layout->wal_offset + start), area_end);
    }
  }
  return image;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::vector<uint8_t> bytes(data, data + size);
  record_run(Bytes(bytes));
  std::vector<uint8_t> run = bytes;
  fuzz::reseal_records(run, 0, run.size());
  if (run.size() > kMinHeaderSize) fuzz::reseal_records(run, kMinHeaderSize, run.size());
  if (run != bytes) record_run(Bytes(run));

  database_file(bytes);
  std::vector<uint8_t> sealed = resealed(bytes);
  if (sealed != bytes) database_file(sealed);
  return 0;
}
