// Reading the single-file WAL ring for recovery, page by page through the page file.
#include "engine/single_file/recovery.h"

namespace tovik {

DbResult<RingScan> scan_wal_area(Pager& pager, const DbHeader& header) {
  RingScan none;
  none.stop = header.wal_head;
  if (header.wal_head == header.wal_tail) return none;
  uint64_t area = 0;
  uint64_t area_offset = 0;
  if (!checked_mul(header.wal_page_count, header.page_size, area) ||
      !checked_mul(header.wal_start_page, header.page_size, area_offset)) {
    return none;
  }
  // Positions cannot be reduced modulo an empty area: such a header has no readable ring.
  if (area == 0 || header.wal_tail >= area || header.wal_head > area) return none;
  PagerAreaSource bytes(pager, area_offset, header.page_size);
  return scan_ring(bytes, RingSpan::whole(header.wal_tail, header.wal_head, area));
}

DbResult<std::vector<WalRecord>> read_wal_records(Pager& pager, const DbHeader& header, uint64_t* stopped_at) {
  TOVIK_ASSIGN_OR_RETURN(RingScan scan, scan_wal_area(pager, header));
  if (stopped_at) *stopped_at = scan.stop;
  return std::move(scan.records);
}

}  // namespace tovik
