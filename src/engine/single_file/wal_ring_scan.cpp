// The page file as the ring scan's byte source (see wal_ring_scan.h; the scan itself is a template).
#include "engine/single_file/wal_ring_scan.h"

namespace tovik {

Status PagerAreaSource::read_pages(uint64_t pos, MutBytes out) {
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
