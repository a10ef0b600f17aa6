/*
 * Pins the byte layout of the database header page and the checks made when it is parsed. Pages
 * are built or edited byte by byte with the little-endian writers, given fresh checksums where the
 * edit itself is to be judged, and then passed to DbHeader::parse, whose result or exact error
 * text is compared. Parsing checks the magic first, then the header checksum, then the WAL
 * geometry, so a page meant to reach a later check has to satisfy the earlier ones. The last tests
 * go on from a parsed header to what it derives: the WAL region heads and the file length it
 * requires.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "engine/single_file/header.h"

namespace tovik {
namespace {

using Buf = std::vector<uint8_t>;

// Both writers store the lowest byte first whatever the host's byte order, so the expected pages
// do not depend on the machine. The caller must leave 4 or 8 bytes of room from off, as nothing is
// bounds-checked.
void put32(Buf& b, size_t off, uint32_t v) { for (int i = 0; i < 4; ++i) b[off + i] = uint8_t(v >> (8 * i)); }
void put64(Buf& b, size_t off, uint64_t v) { for (int i = 0; i < 8; ++i) b[off + i] = uint8_t(v >> (8 * i)); }

// Recomputes both checksums of a page edited by hand.
void restamp(Buf& page) {
  // The header checksum has to be written first: the page checksum covers bytes 176 to 179 too,
  // and would be stale if the order were turned round.
  put32(page, 176, crc32(Bytes(page.data(), 176)));
  put32(page, page.size() - 4, crc32(Bytes(page.data(), page.size() - 4)));
}

TEST(DbHeader, NewDefaultFileMatchesHandBuiltPage) {
  Buf want(4096, 0);
  // The text has 14 characters and the two written zeros fill it up to 16 bytes; the literal's own
  // terminator is not copied.
  std::memcpy(want.data(), "Tovik format 1\0\0", 16);
  put32(want, 16, 4096);  // page size
  put32(want, 20, 1);     // format version
  put32(want, 24, 1);     // min reader version
  put64(want, 40, 257);   // total pages: header + 256 WAL pages
  put64(want, 64, 1);     // WAL start page
  put64(want, 72, 256);   // WAL page count
  put64(want, 120, 1);    // next tx id
  restamp(want);

  auto h = DbHeader::create(kDefaultPageSize, kDefaultWalSize);
  ASSERT_TRUE(h);
  const Buf got = h->serialize();
  ASSERT_EQ(got.size(), 4096u);
  EXPECT_EQ(got, want);
  EXPECT_EQ(load_u32_le(got.data() + 176), crc32(Bytes(want.data(), 176)));
  EXPECT_EQ(load_u32_le(got.data() + 4092), crc32(Bytes(want.data(), 4092)));

  auto back = DbHeader::parse(Bytes(got));
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, *h);

  // A WAL size that is no multiple of the page size is rounded up: 100000 / 4096 = 24.4 gives 25
  // pages, and the header page makes 26.
  auto small = DbHeader::create(4096, 100000);
  EXPECT_EQ(small->wal_page_count, 25u);
  EXPECT_EQ(small->total_pages, 26u);
  auto big = DbHeader::create(65536, 65536);
  EXPECT_EQ(big->serialize().size(), 65536u);
  EXPECT_EQ(big->wal_page_count, 1u);
}

// The refused sizes break the rule in different ways: 2048 and 131072 are powers of 2 outside the
// range, 12288 lies inside it but is no power of 2, and 2^40 must be judged and printed at its
// full 64-bit width. create() has to refuse the same sizes as the check itself.
TEST(DbHeader, PageSizeRule) {
  for (uint64_t ok : {4096u, 8192u, 16384u, 32768u, 65536u}) EXPECT_TRUE(check_page_size(ok)) << ok;
  for (uint64_t bad : {uint64_t{2048}, uint64_t{131072}, uint64_t{12288}, uint64_t{0}, uint64_t{1} << 40}) {
    Status s = check_page_size(bad);
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().message(),
              "Internal error: Invalid page size: " + std::to_string(bad) + ". Must be power of 2 between 4KB and 64KB");
    EXPECT_FALSE(DbHeader::create(bad, kDefaultWalSize));
  }
}

TEST(DbHeader, EveryFieldRoundTripsAtItsOffset) {
  // A WAL of 8 * 8192 bytes gives the 8 pages expected at offset 72. The fields set below mostly
  // hold distinct values, so that two swapped fields or a reversed byte order show up.
  DbHeader h = *DbHeader::create(8192, 8192 * 8);
  h.format_version = 0x01020304;
  h.min_reader_version = 0x05060708;
  h.reserved1 = 0x0A0B0C0D;
  h.change_counter = 0x1111111111111111ull;
  h.total_pages = 0x2222;
  h.snapshot_start_page = 0x3333;
  h.snapshot_page_count = 0x4444;
  // The WAL positions cannot be arbitrary like the other values, because the page is parsed again
  // below and must pass the geometry checks: the tail 8 lies before the primary head 4096, and
  // 49160 lies inside the 65536-byte area, in its secondary region.
  h.wal_head = 4096;
  h.wal_tail = 8;
  h.snapshot_gen = 0x5555;
  h.reserved2 = 0x6666666666666666ull;
  h.max_node_id = 0x7777;
  h.next_tx_id = 0x8888;
  h.last_commit_ms = 0x9999;
  h.reserved3 = 0xAAAAAAAAAAAAAAAAull;
  h.wal_primary_head = 4096;
  h.wal_secondary_head = 49160;
  h.active_wal_region = 0;
  h.checkpoint_in_progress = 1;
  const Buf page = h.serialize();
  struct Field {
    size_t offset;
    uint64_t value;
    int width;
  };
  const Field fields[] = {
      {16, 8192, 4}, {20, 0x01020304, 4}, {24, 0x05060708, 4}, {28, 0x0A0B0C0D, 4},
      {32, 0x1111111111111111ull, 8}, {40, 0x2222, 8}, {48, 0x3333, 8}, {56, 0x4444, 8}, {64, 1, 8},
      {72, 8, 8}, {80, 4096, 8}, {88, 8, 8}, {96, 0x5555, 8}, {104, 0x6666666666666666ull, 8},
      {112, 0x7777, 8}, {120, 0x8888, 8}, {128, 0x9999, 8}, {136, 0xAAAAAAAAAAAAAAAAull, 8},
      {144, 4096, 8}, {152, 49160, 8}, {160, 0, 1}, {161, 1, 1},
  };
  for (const Field& f : fields) {
    // The width matters because neighbouring fields are packed: reading the byte at 160 as a wider
    // number would take in the checkpoint flag at 161 as well.
    const uint64_t got = f.width == 8 ? load_u64_le(page.data() + f.offset)
                         : f.width == 4 ? load_u32_le(page.data() + f.offset)
                                        : page[f.offset];
    EXPECT_EQ(got, f.value) << f.offset;
  }
  // Bytes 162 to 175 lie under the header checksum and bytes from 180 on lie after it. Both
  // stretches must be written as zeros, or equal headers would not give equal pages.
  for (size_t i = 162; i < 176; ++i) EXPECT_EQ(page[i], 0) << i;
  for (size_t i = 180; i < page.size() - 4; ++i) ASSERT_EQ(page[i], 0) << i;
  EXPECT_EQ(*DbHeader::parse(Bytes(page)), h);

  // Both checksums cover what they should. (The page checksum covers the header bytes followed by
  // their own CRC and zeros, so for a given page size it is the same for every correct header: it
  // adds nothing the header checksum does not guard, and nothing verifies it.)
  DbHeader changed = h;
  changed.last_commit_ms += 1;
  const Buf p2 = changed.serialize();
  EXPECT_NE(load_u32_le(p2.data() + 176), load_u32_le(page.data() + 176));
  for (const Buf* p : {&page, &p2}) {
    EXPECT_EQ(load_u32_le(p->data() + 176), crc32(Bytes(p->data(), 176)));
    EXPECT_EQ(load_u32_le(p->data() + p->size() - 4), crc32(Bytes(p->data(), p->size() - 4)));
  }
}

TEST(DbHeader, OpenChecksGiveTheirTexts) {
  const Buf good = DbHeader::create(4096, kDefaultWalSize)->serialize();
  // Each edit works on its own copy of the good page, so damage does not add up from row to row.
  // The checksums are deliberately left stale.
  auto edit = [&](auto f) { Buf b = good; f(b); return b; };
  const uint32_t stored_crc = load_u32_le(good.data() + 176);
  Buf crc_damaged = edit([](Buf& b) { b[100] ^= 0x40; });
  // The expected text is built from the checksum of the damaged bytes, so the test states which
  // number is the stored one and which the computed one.
  const uint32_t recomputed = crc32(Bytes(crc_damaged.data(), 176));
  char crc_text[96];
  std::snprintf(crc_text, sizeof crc_text, "CRC mismatch: stored 0x%08X, computed 0x%08X", stored_crc, recomputed);
  struct Row {
    const char* name;
    Buf page;
    std::string error;  // empty: the page parses
  };
  // The magic message shows the first four bytes as a little-endian number, although all 16 are
  // compared. A change at byte 14 is therefore reported with two equal numbers, while 'I' at byte
  // 3 changes the top byte from 0x69 to 0x49.
  const Row rows[] = {
      {"intact", good, ""},
      {"short page", Buf(good.begin(), good.begin() + 4095), "Invalid snapshot: Header too small: 4095 bytes"},
      {"all zero", Buf(4096, 0), "Invalid magic number: expected 0x69766F54, got 0x00000000"},
      {"magic with a space instead of the zero bytes", edit([](Buf& b) { b[14] = ' '; }),
       "Invalid magic number: expected 0x69766F54, got 0x69766F54"},
      {"magic byte changed, CRC also stale", edit([](Buf& b) { b[3] = 'I'; }),
       "Invalid magic number: expected 0x69766F54, got 0x49766F54"},
      {"field byte changed", crc_damaged, crc_text},
      {"byte 175 changed", edit([](Buf& b) { b[175] = 1; }), ""},  // filled in below
      {"header checksum changed", edit([](Buf& b) { b[176] ^= 1; }), ""},
      {"zero area after the checksum changed", edit([](Buf& b) { b[180] = 0xFF; b[4091] = 0xFF; }), ""},
      {"page checksum changed", edit([](Buf& b) { b[4095] ^= 0xFF; }), ""},
  };
  for (const Row& r : rows) {
    auto h = DbHeader::parse(Bytes(r.page));
    const std::string name = r.name;
    // These two rows have an empty error text but must fail. They are judged by the error's kind
    // and its two numbers, and have to leave the loop before the empty text is taken to mean that
    // the page parses.
    if (name == "byte 175 changed" || name == "header checksum changed") {
      ASSERT_FALSE(h) << r.name;
      EXPECT_EQ(h.error().kind(), DbError::Kind::CrcMismatch) << r.name;
      EXPECT_EQ(h.error().first(), load_u32_le(r.page.data() + 176)) << r.name;
      EXPECT_EQ(h.error().second(), crc32(Bytes(r.page.data(), 176))) << r.name;
      continue;
    }
    if (r.error.empty()) {
      EXPECT_TRUE(h) << r.name << ": " << h.error().message();
    } else {
      ASSERT_FALSE(h) << r.name;
      EXPECT_EQ(h.error().message(), r.error) << r.name;
    }
  }
  // Every byte from 16 to 175 is guarded by the header checksum; bytes 0 to 15 by the magic.
  for (size_t i = 0; i < 176; ++i) {
    // A single flipped bit per position is enough, and starting from a fresh copy keeps the other
    // 175 guarded bytes intact, so the error kind can be put down to byte i.
    Buf b = good;
    b[i] ^= 0x01;
    auto h = DbHeader::parse(Bytes(b));
    ASSERT_FALSE(h) << i;
    EXPECT_EQ(h.error().kind(), i < 16 ? DbError::Kind::InvalidMagic : DbError::Kind::CrcMismatch) << i;
  }
}

// A default header page (4096-byte pages, 256 WAL pages: area 1048576, primary 786432) with the
// given edits and fresh checksums.
Buf crafted(std::initializer_list<std::pair<size_t, uint64_t>> u64s, int active = 0, uint32_t page_size = 4096) {
  Buf b = DbHeader::create(4096, kDefaultWalSize)->serialize();
  for (auto [off, v] : u64s) put64(b, off, v);
  // Only the stored field changes; the buffer stays 4096 bytes long. It is written after the list
  // of edits, so an edit that touched offset 16 would be overwritten.
  put32(b, 16, page_size);
  b[160] = uint8_t(active);
  // Has to come after the last edit: with a stale header checksum, parse would report a CRC
  // mismatch and the geometry checks would not be reached.
  restamp(b);
  return b;
}

TEST(DbHeader, WalGeometryIsValidatedOnOpen) {
  struct Row {
    const char* name;
    Buf page;
    std::string error;
  };
  // Limits are inclusive. 1048576 pages of 4096 bytes are exactly 4294967296 bytes and pass, one
  // page more fails, and 2^60 pages must be refused although their byte count, 2^72, does not fit
  // in 64 bits. A stored primary head of 0 is replaced by wal_head before the check, which is why
  // 786440 at offset 80 is reported as a primary head.
  const Row rows[] = {
      {"page size 0", crafted({}, 0, 0),
       "Invalid WAL: page size 0 in the header is not a power of 2 between 4096 and 65536"},
      {"page size 12288", crafted({}, 0, 12288),
       "Invalid WAL: page size 12288 in the header is not a power of 2 between 4096 and 65536"},
      {"page size 131072", crafted({}, 0, 131072),
       "Invalid WAL: page size 131072 in the header is not a power of 2 between 4096 and 65536"},
      {"WAL start page 0", crafted({{64, 0}}), "Invalid WAL: WAL area starts at page 0, expected page 1"},
      {"WAL start page 5", crafted({{64, 5}}), "Invalid WAL: WAL area starts at page 5, expected page 1"},
      {"WAL page count overflowing", crafted({{72, uint64_t{1} << 60}}),
       "Invalid WAL: WAL area of 1152921504606846976 pages of 4096 bytes exceeds 4294967296 bytes"},
      {"WAL area one page over 4 GiB", crafted({{72, 1048577}}),
       "Invalid WAL: WAL area of 1048577 pages of 4096 bytes exceeds 4294967296 bytes"},
      {"active region 2", crafted({}, 2), "Invalid WAL: active WAL region 2 is neither 0 nor 1"},
      {"head past the area", crafted({{80, 1048577}, {144, 8}}),
       "Invalid WAL: WAL head 1048577 lies past the WAL area's end 1048576"},
      {"primary head past its region", crafted({{144, 786433}}),
       "Invalid WAL: WAL primary head 786433 lies past the primary region's end 786432"},
      {"head fallback past the primary region", crafted({{80, 786440}}),
       "Invalid WAL: WAL primary head 786440 lies past the primary region's end 786432"},
      {"tail past the primary head", crafted({{88, 64}, {144, 32}}),
       "Invalid WAL: WAL tail 64 lies past the primary head 32"},
      {"secondary head before its region", crafted({{152, 100}}),
       "Invalid WAL: WAL secondary head 100 lies outside the secondary region 786432..1048576"},
      {"secondary head past the area", crafted({{152, UINT64_MAX}}),
       "Invalid WAL: WAL secondary head 18446744073709551615 lies outside the secondary region 786432..1048576"},
      {"largest legal area", crafted({{72, 1048576}}), ""},
      {"empty area", crafted({{72, 0}}), ""},
      {"area far past the end of the file", crafted({{72, 4096}, {144, 4096}, {80, 4096}}), ""},
      {"primary head may reach its region's end", crafted({{144, 786432}, {80, 786432}}), ""},
  };
  for (const Row& r : rows) {
    auto h = DbHeader::parse(Bytes(r.page));
    if (r.error.empty()) {
      EXPECT_TRUE(h) << r.name << ": " << h.error().message();
    } else {
      ASSERT_FALSE(h) << r.name;
      EXPECT_EQ(h.error().message(), r.error) << r.name;
    }
  }
}

TEST(DbHeader, RegionHeadFallbacks) {
  struct Row {
    const char* name;
    Buf page;
    uint64_t primary_head;
    uint64_t secondary_head;
  };
  // A stored head of 0 means that none was recorded. With region 1 active, wal_head 790000 lies in
  // the secondary region (from 786432) and is taken for it, whereas wal_head 64 does not, so the
  // secondary head falls back to the region's start.
  const Row rows[] = {
      {"primary head 0 takes wal_head", crafted({{80, 4096}}), 4096, 786432},
      {"stored heads win", crafted({{80, 4096}, {144, 2048}, {152, 800000}}), 2048, 800000},
      {"secondary head 0 in the secondary region takes wal_head", crafted({{80, 790000}, {144, 64}}, 1), 64, 790000},
      {"secondary head 0, head in the primary region", crafted({{80, 64}, {144, 64}}, 1), 64, 786432},
      // With the secondary region active the primary head is taken as stored, even when 0: wal_head
      // then points into the secondary region and is no primary head.
      {"secondary active, primary head 0", crafted({{80, 790000}, {152, 790000}}, 1), 0, 790000},
  };
  for (const Row& r : rows) {
    auto h = DbHeader::parse(Bytes(r.page));
    ASSERT_TRUE(h) << r.name << ": " << h.error().message();
    auto l = h->wal_layout();
    ASSERT_TRUE(l) << r.name;
    EXPECT_EQ(l->primary_head, r.primary_head) << r.name;
    EXPECT_EQ(l->secondary_head, r.secondary_head) << r.name;
    // The default area of 1048576 bytes is split at three quarters: 786432 bytes for the primary
    // region and 262144 for the secondary. The area starts after one header page of 4096 bytes.
    EXPECT_EQ(l->primary_size, 786432u);
    EXPECT_EQ(l->secondary_size, 262144u);
    EXPECT_EQ(l->wal_offset, 4096u);
  }
}

// The length a file needs: the WAL bytes up to the furthest head of a region that holds records,
// and the snapshot's pages. An empty ring names none of its area, however large.
TEST(DbHeader, RequiredFileLengthCountsOnlyRecordsAndTheSnapshot) {
  struct Row {
    const char* name;
    Buf page;
    uint64_t length;
  };
  // Heads are offsets within the WAL area, so the header page is added: 4096 + 800 = 4896. A
  // snapshot of 3 pages from page 257 ends at 260 * 4096 = 1064960, which is larger and wins when
  // both are present. A snapshot end that does not fit in 64 bits gives UINT64_MAX instead of
  // wrapping to a small length.
  const Row rows[] = {
      {"a new file", crafted({}), 0},
      {"records up to the head", crafted({{80, 800}}), 4096 + 800},
      {"an emptied ring with its tail at the head", crafted({{80, 800}, {88, 800}, {144, 800}}), 0},
      {"records in the secondary region only", crafted({{144, 0}, {152, 790000}}, 1), 4096 + 790000},
      {"the primary region beyond the secondary head", crafted({{80, 790000}, {144, 5000}, {152, 790000}}, 1),
       4096 + 790000},
      {"a snapshot after an empty ring", crafted({{48, 257}, {56, 3}}), 260 * 4096},
      {"a snapshot and records", crafted({{48, 257}, {56, 3}, {80, 800}}), 260 * 4096},
      {"a snapshot past u64", crafted({{48, uint64_t{1} << 60}, {56, 1}}), UINT64_MAX},
  };
  for (const Row& r : rows) {
    auto h = DbHeader::parse(Bytes(r.page));
    ASSERT_TRUE(h) << r.name << ": " << h.error().message();
    EXPECT_EQ(h->required_file_length(), r.length) << r.name;
  }
}

}  // namespace
}  // namespace tovik
