// Reading the single-file WAL ring for recovery, page by page through the page file.
#include "core/single_file/recovery.h"

#include <algorithm>
#include <cstring>

namespace tovik {
namespace {

// Reads bytes of the WAL area page by page as the scan reaches them, keeping the last page read:
// memory follows the records actually present, not the size the header claims.
class AreaReader {
 public:
  AreaReader(Pager& pager, uint64_t area_offset, uint64_t page_size)
      : pager_(pager), area_offset_(area_offset), page_size_(page_size), page_(static_cast<size_t>(page_size)) {}

  Status read(uint64_t pos, size_t n, uint8_t* out) {
    size_t done = 0;
    while (done < n) {
      const uint64_t file_pos = area_offset_ + pos + done;
      const uint64_t page_no = file_pos / page_size_;
      if (page_no > UINT32_MAX) return db_err(DbError::invalid_wal("WAL area lies beyond the addressable pages"));
      if (page_no != cached_) {
        cached_ = UINT64_MAX;
        TOVIK_TRY(pager_.read_page_into(static_cast<uint32_t>(page_no), MutBytes(page_)));
        cached_ = page_no;
      }
      const size_t in = static_cast<size_t>(file_pos % page_size_);
      const size_t k = std::min<size_t>(static_cast<size_t>(page_size_) - in, n - done);
      std::memcpy(out + done, page_.data() + in, k);
      done += k;
    }
    return {};
  }

 private:
  Pager& pager_;
  uint64_t area_offset_;
  uint64_t page_size_;
  std::vector<uint8_t> page_;
  uint64_t cached_ = UINT64_MAX;
};

constexpr uint64_t kRecordAlign = 8;
constexpr uint32_t kWrapTag = 0xFFFFFFFF;

}  // namespace

DbResult<std::vector<WalRecord>> read_wal_records(Pager& pager, const DbHeader& header, uint64_t* stopped_at) {
  std::vector<WalRecord> records;
  const uint64_t head = header.wal_head;
  const uint64_t tail = header.wal_tail;
  if (stopped_at) *stopped_at = head;
  if (head == tail) return records;
  uint64_t area = 0;
  uint64_t area_offset = 0;
  if (!checked_mul(header.wal_page_count, header.page_size, area) ||
      !checked_mul(header.wal_start_page, header.page_size, area_offset)) {
    return records;
  }
  // Positions cannot be reduced modulo an empty area: such a header has no readable ring.
  if (area == 0 || tail >= area || head > area) return records;

  AreaReader reader(pager, area_offset, header.page_size);
  std::vector<uint8_t> buf;
  uint64_t p = tail;
  bool wrapped = false;
  // Every exit below that leaves the stream short of the head goes through here.
  auto stop = [&] {
    if (stopped_at && !wrapped && tail <= p && p < head) *stopped_at = p;
  };
  for (;;) {
    if (p >= area) p = 0;
    // Records end at the head: the stream never reads past it, nor, after the wrap, into the bytes
    // it started at.
    const uint64_t limit = wrapped ? std::min(head, tail) : (tail < head ? head : area);
    if (p + 8 > area) {
      if (wrapped || head == 0) return records;
      wrapped = true;
      p = 0;
      continue;
    }
    uint8_t word[8];
    TOVIK_TRY(reader.read(p, 8, word));
    const uint32_t len = load_u32_le(word);
    if (len == 0) {
      if (load_u32_le(word + 4) != kWrapTag || wrapped || head == 0) {
        stop();
        return records;
      }
      wrapped = true;
      p = 0;
      continue;
    }
    const uint64_t n = (static_cast<uint64_t>(len) + kRecordAlign - 1) & ~(kRecordAlign - 1);
    if (n > limit - p) {
      stop();
      return records;
    }
    buf.resize(static_cast<size_t>(n));
    TOVIK_TRY(reader.read(p, buf.size(), buf.data()));
    auto decoded = WalRecord::decode(Bytes(buf.data(), buf.size()), 0);
    if (!decoded) {
      stop();
      return records;
    }
    records.push_back(std::move(decoded->record));
    p += n;
    if (p == head) return records;
    // Running off the area's end continues at 0 like a wrap marker, and counts as the one wrap:
    // otherwise a ring full to its last byte, or one whose head misses every record boundary,
    // would be read round and round.
    if (p >= area) {
      p = 0;
      wrapped = true;
    }
  }
  return records;
}

}  // namespace tovik
