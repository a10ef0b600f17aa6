// The WAL ring scan over both byte sources it serves: the page file read page by page, as recovery
// reads it, and the ring buffer's dirty pages over that file. Every case runs on each source and
// must give the same records, stop position, reason and wrap. Then the two entries to the scan
// (WalBuffer::scan_region, read_wal_records) with a length word claiming far more than exists.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>

#include "engine/single_file/header.h"
#include "engine/single_file/pager.h"
#include "engine/single_file/recovery.h"
#include "engine/single_file/wal_ring.h"
#include "engine/single_file/wal_ring_scan.h"
#include "temp_dir.h"

namespace tovik {
namespace {

using Buf = std::vector<uint8_t>;
using Records = std::vector<WalRecord>;
using T = WalRecordType;

enum class ByteSource { PageFile, RingBuffer };

// Remembers the largest single read a scan asked for.
template <WalByteSource S>
class LargestRead {
 public:
  explicit LargestRead(S& inner) : inner_(inner) {}
  Status read(uint64_t pos, MutBytes out) {
    largest = std::max<uint64_t>(largest, out.size());
    return inner_.read(pos, out);
  }
  uint64_t largest = 0;

 private:
  S& inner_;
};

// Bytes placed at a WAL position of an otherwise zeroed area.
struct Placed {
  uint64_t at;
  Buf bytes;
};

// A record whose encoded size is exactly `size` bytes (a multiple of 8, at least 24).
WalRecord sized(TxId tx, uint64_t size, uint8_t fill = 0x11) { return WalRecord(T::Reserved62, tx, Buf(size - 24, fill)); }

Buf encoded(std::initializer_list<WalRecord> records) {
  Buf out;
  for (const WalRecord& r : records) {
    const Buf e = r.encode();
    out.insert(out.end(), e.begin(), e.end());
  }
  return out;
}

template <class F>
Buf with(Buf b, F edit) {
  edit(b);
  return b;
}

void reseal(Buf& b, size_t at) {
  const uint32_t p = load_u32_le(b.data() + at + 16);
  store_u32_le(b.data() + at + 20 + p, crc32(Bytes(b.data() + at + 4, 16 + p)));
}

const Buf kMarker = {0, 0, 0, 0, 0xFF, 0xFF, 0xFF, 0xFF};
constexpr uint64_t kPage = 4096;
constexpr uint64_t kSmall = 3 * kPage;  // a WAL area of three pages

class WalRingScanTest : public ::testing::TestWithParam<ByteSource> {
 protected:
  // Puts `placed` into a WAL area of `area` bytes through the byte source under test (into the
  // file, or into the ring's dirty pages over a file that holds only the header), then scans.
  RingScan scan(uint64_t area, const std::vector<Placed>& placed, const RingSpan& span, uint64_t* largest_read) {
    const std::string path = dir_.file();
    const DbHeader header = *DbHeader::create(kPage, area);
    Buf file = header.serialize();
    if (GetParam() == ByteSource::PageFile) {
      for (const Placed& p : placed) {
        const size_t at = static_cast<size_t>(kPage + p.at);
        if (file.size() < at + p.bytes.size()) file.resize(at + p.bytes.size(), 0);
        std::copy(p.bytes.begin(), p.bytes.end(), file.begin() + static_cast<std::ptrdiff_t>(at));
      }
    }
    {
      std::ofstream out(path, std::ios::binary | std::ios::trunc);
      out.write(reinterpret_cast<const char*>(file.data()), static_cast<std::streamsize>(file.size()));
    }
    auto pager = Pager::open(path, kPage, false);
    EXPECT_TRUE(pager.ok());
    DbResult<RingScan> got = db_err(DbError::internal("not scanned"));
    if (GetParam() == ByteSource::PageFile) {
      PagerAreaSource bytes(*pager, kPage, kPage);
      LargestRead counted(bytes);
      got = scan_ring(counted, span);
      *largest_read = counted.largest;
    } else {
      auto ring = WalBuffer::create(header);
      EXPECT_TRUE(ring.ok());
      for (const Placed& p : placed) EXPECT_TRUE(ring->write_bytes(ring->wal_offset() + p.at, Bytes(p.bytes), *pager));
      WalBuffer::Source bytes(*ring, *pager);
      LargestRead counted(bytes);
      got = scan_ring(counted, span);
      *largest_read = counted.largest;
    }
    EXPECT_TRUE(got.ok());
    return got.ok() ? std::move(got).value() : RingScan{};
  }

  testing::TempDir dir_;
};

TEST_P(WalRingScanTest, RecordsStopAndReason) {
  const WalRecord a(T::Begin, 1), b = sized(1, 48), c(T::Commit, 1), d(T::Begin, 2);
  const Buf abc = encoded({a, b, c});  // a at 0, b at 24, c at 72, ending at 96
  const WalRecord large = sized(3, (uint64_t{2} << 20) + 8, 0x5A);
  const uint64_t claim = uint64_t{24} << 20;
  Buf claimed_header(kWalRecordHeaderSize, 0);  // a consistent header claiming 24 MiB, over zeros
  store_u32_le(claimed_header.data(), static_cast<uint32_t>(claim));
  claimed_header[4] = 62;
  store_u32_le(claimed_header.data() + 16, static_cast<uint32_t>(claim - kWalRecordOverhead));
  Records full_page;  // 32-byte records filling a one-page area
  const WalRecord e(T::DeleteNode, 1, build_delete_node_payload(5));
  Buf page_of_e;
  for (uint64_t at = 0; at < kPage; at += e.encoded_size()) {
    full_page.push_back(e);
    const Buf enc = e.encode();
    page_of_e.insert(page_of_e.end(), enc.begin(), enc.end());
  }
  const uint64_t near_end = kSmall - 64;

  using S = RingStop;
  struct Case {
    const char* name;
    uint64_t area;
    std::vector<Placed> bytes;
    RingSpan span;
    Records records;
    uint64_t stop;
    S why;
    bool wrapped;
    uint64_t read_cap;  // the largest read allowed (0: no case-specific cap)
  };
  const Case cases[] = {
      // Rings this system writes: from the tail (0) to the head, in one pass.
      {"whole area: to the head", kSmall, {{0, abc}}, RingSpan::whole(0, 96, kSmall), {a, b, c}, 96, S::Head, false, 0},
      {"region: to the head", kSmall, {{0, abc}}, RingSpan::region(0, 0, 96), {a, b, c}, 96, S::Head, false, 0},
      {"region from the secondary start", kSmall, {{9216, abc}}, RingSpan::region(9216, 9216, 9312), {a, b, c}, 9312,
       S::Head, false, 0},
      {"whole area: never-written bytes before the head", kSmall, {{0, abc}}, RingSpan::whole(0, 200, kSmall),
       {a, b, c}, 96, S::Zeroed, false, 0},
      {"region: never-written bytes before the head", kSmall, {{0, abc}}, RingSpan::region(0, 0, 200), {a, b, c}, 96,
       S::Zeroed, false, 0},
      {"whole area: a flipped payload bit", kSmall, {{0, with(abc, [](Buf& x) { x[54] ^= 4; })}},
       RingSpan::whole(0, 96, kSmall), {a}, 24, S::Checksum, false, 0},
      {"region: a flipped checksum bit", kSmall, {{0, with(abc, [](Buf& x) { x[68] ^= 1; })}},
       RingSpan::region(0, 0, 96), {a}, 24, S::Checksum, false, 0},
      {"a length below a record header", kSmall, {{0, with(abc, [](Buf& x) { store_u32_le(x.data() + 72, 8); })}},
       RingSpan::whole(0, 96, kSmall), {a, b}, 72, S::Bounds, false, 0},
      {"a payload length that does not frame the record", kSmall,
       {{0, with(abc, [](Buf& x) { store_u32_le(x.data() + 24 + 16, 16); })}}, RingSpan::region(0, 0, 96), {a}, 24,
       S::Bounds, false, 0},
      {"an unknown type under a valid checksum", kSmall, {{0, with(abc, [](Buf& x) { x[76] = 4; reseal(x, 72); })}},
       RingSpan::whole(0, 96, kSmall), {a, b}, 72, S::Bounds, false, 0},
      {"a length running past the head", kSmall,
       {{0, with(abc, [](Buf& x) { store_u32_le(x.data() + 72, 0xFFF0); })}}, RingSpan::region(0, 0, 96), {a, b}, 72,
       S::Torn, false, 0},
      {"whole area: a head inside a record", kSmall, {{0, abc}}, RingSpan::whole(0, 84, kSmall), {a, b}, 72, S::Torn,
       false, 0},
      {"region: a head inside a record", kSmall, {{0, abc}}, RingSpan::region(0, 0, 84), {a, b}, 72, S::Torn, false, 0},
      {"whole area: a head 4 bytes past a record", kSmall, {{0, abc}}, RingSpan::whole(0, 76, kSmall), {a, b}, 72,
       S::Torn, false, 0},
      {"region: a head 4 bytes past a record", kSmall, {{0, abc}}, RingSpan::region(0, 0, 76), {a, b}, 72, S::Torn,
       false, 0},
      // A wrap marker whose second word lies past the head: the whole area reads it and wraps (to
      // the tail, which ends the second pass at once); a region reads nothing past its head.
      {"whole area: a marker across the head", kSmall, {{0, encoded({a, b})}, {72, kMarker}},
       RingSpan::whole(0, 76, kSmall), {a, b}, 76, S::Head, true, 0},
      {"region: a marker across the head", kSmall, {{0, encoded({a, b})}, {72, kMarker}}, RingSpan::region(0, 0, 76),
       {a, b}, 72, S::Torn, false, 0},
      // Wraps: shapes this system never writes, read at most once.
      {"region: a marker continues at the region's start, up to where the scan began", kSmall,
       {{0, encoded({a, c})}, {48, d.encode()}, {72, kMarker}}, RingSpan::region(48, 0, 80), {d, a, c}, 80, S::Head,
       true, 0},
      {"whole area: a marker near the end continues at 0", kSmall,
       {{near_end, a.encode()}, {near_end + 24, kMarker}, {0, encoded({c, d})}}, RingSpan::whole(near_end, 48, kSmall),
       {a, c, d}, 48, S::Head, true, 0},
      {"a second marker ends the scan", kSmall, {{near_end, kMarker}, {0, kMarker}},
       RingSpan::whole(near_end, 48, kSmall), {}, 48, S::Zeroed, true, 0},
      {"a marker with the head at the wrap position ends the scan", kSmall, {{near_end, kMarker}},
       RingSpan::whole(near_end, 0, kSmall), {}, 0, S::Zeroed, false, 0},
      {"region: a marker at the scan's start wraps onto it and reads nothing", kSmall, {{0, kMarker}},
       RingSpan::region(0, 0, kPage), {}, kPage, S::Head, true, 0},
      {"whole area: records to the area's end continue at 0", kPage, {{0, page_of_e}},
       RingSpan::whole(2 * e.encoded_size(), e.encoded_size(), kPage),
       Records(full_page.begin(), full_page.end() - 1), 32, S::Head, true, 0},
      {"whole area: a ring full to its end is read once", kPage, {{0, page_of_e}}, RingSpan::whole(0, kPage, kPage),
       full_page, kPage, S::Head, false, 0},
      {"region: a start past the head reads nothing", kSmall, {{0, abc}}, RingSpan::region(48, 0, 24), {}, 24,
       S::Head, false, 0},
      // Records above the whole-read size: a genuine one is read bit for bit; a damaged length
      // claiming most of a large sparse area is refused after reads of at most a page.
      {"whole area: a genuine large record", uint64_t{8} << 20, {{0, large.encode()}},
       RingSpan::whole(0, large.encoded_size(), uint64_t{8} << 20), {large}, large.encoded_size(), S::Head, false, 0},
      {"region: a genuine large record", uint64_t{8} << 20, {{0, large.encode()}},
       RingSpan::region(0, 0, large.encoded_size()), {large}, large.encoded_size(), S::Head, false, 0},
      {"whole area: a damaged length claiming most of the area", uint64_t{32} << 20, {{0, claimed_header}},
       RingSpan::whole(0, uint64_t{30} << 20, uint64_t{32} << 20), {}, 0, S::Checksum, false, kPage},
      {"region: a damaged length claiming most of the area", uint64_t{32} << 20, {{0, claimed_header}},
       RingSpan::region(0, 0, uint64_t{30} << 20), {}, 0, S::Checksum, false, kPage},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    uint64_t largest = 0;
    const RingScan got = scan(k.area, k.bytes, k.span, &largest);
    EXPECT_EQ(got.records, k.records);
    EXPECT_EQ(got.stop, k.stop);
    EXPECT_EQ(got.why, k.why);
    EXPECT_EQ(got.wrapped, k.wrapped);
    // A read never goes past what the decoded records and the whole-read size allow.
    uint64_t biggest_record = 0;
    for (const WalRecord& r : got.records) biggest_record = std::max(biggest_record, r.encoded_size());
    EXPECT_LE(largest, k.read_cap ? k.read_cap : std::max(kWholeReadLimit, biggest_record));
  }
}

#if defined(__SANITIZE_ADDRESS__)
#define TOVIK_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define TOVIK_ASAN 1
#endif
#endif

// A length field is file data: a scan must not allocate what it claims before the bytes prove to
// be a record. The ring's area may reach far past the file (pages there read as zeros), so a
// crafted header plus one length word could otherwise ask for hundreds of megabytes. Both entries
// to the scan are held to it: the ring buffer's region scan and recovery's read of the whole area.
TEST(WalRingScanEntries, NeitherAllocatesAClaimedRecordLength) {
  testing::TempDir dir;
  auto opened = Pager::open(dir.file(), kPage, true);
  ASSERT_TRUE(opened.ok());
  Pager& pager = *opened;
  const DbHeader small = *DbHeader::create(kPage, kPage);
  ASSERT_TRUE(pager.write_page(0, Bytes(small.serialize())));
  ASSERT_TRUE(pager.allocate_pages(1).ok());
  auto header_for = [](uint64_t area, uint64_t head) {
    DbHeader h = *DbHeader::create(kPage, area);
    h.wal_head = head;
    h.wal_primary_head = head;
    return h;
  };
  // A genuine record above the piecewise-check size still scans, bit for bit.
  WalBuffer genuine = *WalBuffer::create(header_for(uint64_t{8} << 20, 0));
  const WalRecord large = sized(3, (uint64_t{2} << 20) + 8, 0x5A);
  ASSERT_TRUE(genuine.append(large, pager));
  ASSERT_TRUE(genuine.flush(pager));
  const DbHeader holds_large = header_for(uint64_t{8} << 20, large.encoded_size());
  EXPECT_EQ(*WalBuffer::create(holds_large)->scan_region(0, pager), Records{large});
  EXPECT_EQ(*read_wal_records(pager, holds_large), Records{large});

#ifdef TOVIK_ASAN
  GTEST_SKIP() << "address-space limits do not mix with the sanitizer's shadow memory";
#else
  constexpr uint64_t kClaim = uint64_t{600} << 20;
  Buf page(kPage, 0);
  store_u32_le(page.data(), static_cast<uint32_t>(kClaim));  // total length
  page[4] = 62;
  store_u32_le(page.data() + 16, static_cast<uint32_t>(kClaim - kWalRecordOverhead));  // consistent P
  ASSERT_TRUE(pager.write_page(1, Bytes(page)));
  // A 1 GiB area whose head lies past the claimed record; the CRC (zeros) is wrong.
  const DbHeader crafted = header_for(uint64_t{1} << 30, uint64_t{700} << 20);
  auto ring = WalBuffer::create(crafted);
  ASSERT_TRUE(ring) << ring.error().message();
  // Runs in a child whose address space leaves 256 MiB of room: allocating the claim fails there.
  auto under_cap = [](auto scan_reads_nothing) {
    uint64_t vm_pages = 0;
    std::ifstream("/proc/self/statm") >> vm_pages;
    const rlim_t cap = vm_pages * static_cast<uint64_t>(sysconf(_SC_PAGESIZE)) + (uint64_t{256} << 20);
    const rlimit lim{cap, cap};
    setrlimit(RLIMIT_AS, &lim);
    std::_Exit(scan_reads_nothing() ? 0 : 1);
  };
  EXPECT_EXIT(under_cap([&] {
                auto recs = ring->scan_region(0, pager);
                return recs && recs->empty();
              }),
              ::testing::ExitedWithCode(0), "");
  EXPECT_EXIT(under_cap([&] {
                uint64_t stop = 1;
                auto recs = read_wal_records(pager, crafted, &stop);
                return recs && recs->empty() && stop == 0;
              }),
              ::testing::ExitedWithCode(0), "");
#endif
}

INSTANTIATE_TEST_SUITE_P(BothSources, WalRingScanTest, ::testing::Values(ByteSource::PageFile, ByteSource::RingBuffer),
                         [](const auto& info) {
                           return std::string(info.param == ByteSource::PageFile ? "PageFile" : "RingBuffer");
                         });

}  // namespace
}  // namespace tovik
