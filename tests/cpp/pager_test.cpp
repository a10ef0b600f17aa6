/*
 * Drives the pager against real files in a temporary directory and checks what it returns, what it
 * reports as its length, and what the file system holds. Tests build a pager through the fixture,
 * write pages filled with a known byte, then read or map them back, so a misplaced page shows up
 * as a wrong fill. Refused and failed operations are followed by a length or content check, since
 * an error must leave the file as it was. IO failures are provoked through static countdowns that
 * the tests share, which is why the fixture resets them after each test.
 */
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "engine/single_file/pager.h"

namespace tovik {
namespace {

using Buf = std::vector<uint8_t>;

class PagerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the unique suffix over the X characters, so this has to be a writable array
    // and not a pointer to a literal.
    char tmpl[] = "/tmp/tovik_pager_XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override {
    // The countdowns are static: one still armed when a test stops early would otherwise fire in
    // the next test.
    FaultInjection::reset();
    std::filesystem::remove_all(dir_);
  }
  std::string path(const char* name = "db.tovik") const { return dir_ + "/" + name; }
  // Opens with create set, which truncates, so a second call with the same name in one test starts
  // from an empty file. EXPECT is used because gtest's ASSERT macros need a function returning
  // void.
  Pager fresh(uint64_t page_size = 4096, const char* name = "db.tovik") {
    auto p = Pager::open(path(name), page_size, true);
    EXPECT_TRUE(p) << p.error().message();
    return std::move(p).value();
  }
  // Asks the file system rather than the pager, so a recorded length that drifts from the real one
  // is caught.
  uint64_t size_on_disk(const char* name = "db.tovik") const {
    struct stat st;
    EXPECT_EQ(::stat(path(name).c_str(), &st), 0);
    return uint64_t(st.st_size);
  }
  static Buf page_of(uint64_t page_size, uint8_t fill) { return Buf(page_size, fill); }

  std::string dir_;
};

TEST_F(PagerTest, LockBytePageIsRefusedAndOthersAroundItAreWritten) {
  struct Row {
    uint64_t page_size;
    uint32_t refused;
  };
  // Both rows name the page that starts at byte 2^30: 262144 * 4096 and 16384 * 65536. The high
  // bound is exclusive, one page further on.
  for (Row r : {Row{4096, 262144}, Row{65536, 16384}}) {
    Pager p = fresh(r.page_size, r.page_size == 4096 ? "a" : "b");
    EXPECT_EQ(p.lock_page_low(), r.refused);
    EXPECT_EQ(p.lock_page_high(), r.refused + 1u);
    const Buf data = page_of(r.page_size, 0x5A);
    // Writing the page just below brings the file's end exactly to the lock page, so any growth by
    // the refused write would change the length.
    EXPECT_TRUE(p.write_page(r.refused - 1, Bytes(data)));
    const uint64_t len_before = p.file_len();
    Status s = p.write_page(r.refused, Bytes(data));
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().message(),
              "Internal error: Cannot write to lock byte page range (page " + std::to_string(r.refused) + ")");
    EXPECT_EQ(p.file_len(), len_before);  // refused before any change
    EXPECT_TRUE(p.write_page(r.refused + 1, Bytes(data)));
    EXPECT_EQ(p.file_len(), (r.refused + 2) * r.page_size);
    EXPECT_EQ(*p.read_page(r.refused + 1), data);
    EXPECT_EQ(*p.read_page(r.refused), Buf(r.page_size, 0));  // never written: the hole reads as zeros
  }
}

TEST_F(PagerTest, AllocationSkipsTheLockBytePage) {
  struct Row {
    const char* name;
    uint64_t pages_before;
    uint32_t count;
    uint32_t first;
    uint64_t pages_after;
  };
  // A run that would cover page 262144 moves to 262145 as a whole. Ten pages from 262140 would end
  // at 262150, so they become 262145 to 262154 and pages 262140 to 262144 stay unused; four pages
  // end at 262143 and fit.
  const Row rows[] = {
      {"reaching the lock page skips past it", 262140, 10, 262145, 262155},
      {"ending just before the lock page does not skip", 262140, 4, 262140, 262144},
      {"starting at the lock page skips it", 262144, 1, 262145, 262146},
      {"past the lock page never skips", 262145, 3, 262145, 262148},
      {"far past it neither", 300000, 1, 300000, 300001},
      {"empty file", 0, 3, 0, 3},
  };
  for (const Row& r : rows) {
    Pager p = fresh(4096, r.name);
    ASSERT_TRUE(p.set_file_len(r.pages_before * 4096));
    auto first = p.allocate_pages(r.count);
    ASSERT_TRUE(first) << r.name;
    EXPECT_EQ(*first, r.first) << r.name;
    EXPECT_EQ(p.file_len(), r.pages_after * 4096) << r.name;
    EXPECT_EQ(p.page_count(), r.pages_after) << r.name;
    EXPECT_EQ(size_on_disk(r.name), r.pages_after * 4096) << r.name;
  }
  Pager p = fresh();
  auto zero = p.allocate_pages(0);
  ASSERT_FALSE(zero);
  EXPECT_EQ(zero.error().message(), "Internal error: Must allocate at least 1 page");
  EXPECT_EQ(p.file_len(), 0u);
}

TEST_F(PagerTest, ReadsPastTheEndAreZerosAndPartialPagesAreZeroFilled) {
  Pager p = fresh();
  EXPECT_EQ(*p.read_page(0), Buf(4096, 0));   // empty file
  EXPECT_EQ(*p.read_page(UINT32_MAX), Buf(4096, 0));
  const Buf first = page_of(4096, 1);
  ASSERT_TRUE(p.write_page(0, Bytes(first)));
  // Grow the file by 100 bytes behind the pager's back, then open it afresh.
  {
    // The tail goes through a separate descriptor because write_page accepts whole pages only.
    auto fd = open_file(path(), O_RDWR);
    ASSERT_TRUE(fd);
    const Buf tail(100, 7);
    ASSERT_TRUE(pwrite_full(fd->get(), tail.data(), tail.size(), 4096));
  }
  auto reopened = Pager::open(path(), 4096, false);
  ASSERT_TRUE(reopened);
  EXPECT_EQ(reopened->file_len(), 4196u);
  // Page counts round up: 4196 bytes make two pages, the second holding 100 bytes of data.
  EXPECT_EQ(reopened->page_count(), 2u);
  EXPECT_EQ(reopened->pages_for(0), 0u);
  EXPECT_EQ(reopened->pages_for(4097), 2u);
  Buf want(4096, 0);
  std::fill(want.begin(), want.begin() + 100, 7);
  EXPECT_EQ(*reopened->read_page(1), want);
  EXPECT_EQ(*reopened->read_page(0), first);
  EXPECT_EQ(*reopened->allocate_pages(1), 2u);  // after the partial page
  EXPECT_EQ(reopened->file_len(), 3u * 4096);
  Buf wrong(100);
  Status s = reopened->read_page_into(0, MutBytes(wrong));
  EXPECT_FALSE(s);
}

TEST_F(PagerTest, WritesExtendTheFileAndCheckTheirLength) {
  Pager p = fresh();
  const Buf data = page_of(4096, 0xC3);
  // Page 10 of an empty file gives eleven pages; the ten before it were never written and read as
  // zeros.
  ASSERT_TRUE(p.write_page(10, Bytes(data)));
  EXPECT_EQ(p.file_len(), 11u * 4096);
  EXPECT_EQ(size_on_disk(), 11u * 4096);
  EXPECT_EQ(*p.read_page(5), Buf(4096, 0));
  EXPECT_EQ(*p.read_page(10), data);

  // Page 12 lies past the end, so checking the size only after extending the file would show up in
  // the size on disk below.
  for (size_t bad : {size_t{4095}, size_t{4097}, size_t{0}}) {
    Status s = p.write_page(12, Bytes(Buf(bad, 1)));
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().message(), "Internal error: Page data must be exactly 4096 bytes, got " + std::to_string(bad));
  }
  EXPECT_EQ(size_on_disk(), 11u * 4096);  // untouched

  // A failed truncate leaves the recorded length alone; a failed write is an IO error.
  FaultInjection::fail_truncate_countdown = 1;
  // A countdown of 1 fails the next call of its kind. Page 20 is past the end, so the write has to
  // extend the file first and meets the truncate failure.
  Status t = p.write_page(20, Bytes(data));
  ASSERT_FALSE(t);
  EXPECT_EQ(t.error().kind(), DbError::Kind::Io);
  EXPECT_EQ(p.file_len(), 11u * 4096);
  FaultInjection::fail_truncate_countdown = 1;
  EXPECT_FALSE(p.allocate_pages(2));
  EXPECT_EQ(p.file_len(), 11u * 4096);
  FaultInjection::fail_write_countdown = 1;
  // Page 3 is inside the file, so no extension comes first and the write itself fails.
  Status w = p.write_page(3, Bytes(data));
  ASSERT_FALSE(w);
  EXPECT_EQ(w.error().message().rfind("IO error: ", 0), 0u) << w.error().message();
  FaultInjection::fail_sync_countdown = 1;
  EXPECT_FALSE(p.sync());
  // The fault fires once; the next sync goes through.
  EXPECT_TRUE(p.sync());
  FaultInjection::fail_read_countdown = 1;
  EXPECT_FALSE(p.read_page(10));
}

// Zeros go over exactly the bytes asked for, partial pages and runs longer than the block of
// zeros it writes from included, within the file and outside the lock-byte page only.
TEST_F(PagerTest, WriteZerosClearsExactlyItsRange) {
  Pager p = fresh();
  constexpr uint64_t kPages = 80;  // 320 KiB: more than one run of zeros
  for (uint32_t i = 0; i < kPages; ++i) ASSERT_TRUE(p.write_page(i, Bytes(page_of(4096, 0xAB))));
  // The range is bytes 4196 up to 307217: page 1 keeps its first 100 bytes, pages 2 to 74 are
  // cleared whole, and page 75 loses only its first 17.
  const uint64_t from = 4096 + 100;
  const uint64_t to = 4096 * 75 + 17;
  ASSERT_TRUE(p.write_zeros(from, to - from));
  for (uint32_t i = 0; i < kPages; ++i) {
    Buf want(4096, 0xAB);
    for (uint64_t b = 0; b < 4096; ++b) {
      const uint64_t at = uint64_t{i} * 4096 + b;
      if (at >= from && at < to) want[b] = 0;
    }
    ASSERT_EQ(*p.read_page(i), want) << "page " << i;
  }
  EXPECT_TRUE(p.write_zeros(0, 0));
  // Ends at 327681, one byte past the 327680 in the file.
  Status past = p.write_zeros(kPages * 4096 - 10, 11);
  ASSERT_FALSE(past);
  EXPECT_EQ(past.error().kind(), DbError::Kind::Internal);
  EXPECT_EQ(p.file_len(), kPages * 4096);  // refused before any change
  EXPECT_EQ(*p.read_page(kPages - 1), Buf(4096, 0xAB));
  // Extends the file beyond the lock page, so the next range lies within the file and only the
  // lock page can be the reason for refusing it.
  ASSERT_TRUE(p.write_page(p.lock_page_high(), Bytes(page_of(4096, 1))));
  Status lock = p.write_zeros(p.lock_page_low() * 4096 + 8, 16);
  ASSERT_FALSE(lock);
  EXPECT_EQ(lock.error().message(),
            "Internal error: Cannot write to lock byte page range (page " + std::to_string(p.lock_page_low()) + ")");
}

TEST_F(PagerTest, MappingErrorsAndViewsThatOutliveTheMapping) {
  Pager p = fresh();
  for (uint32_t i = 0; i < 3; ++i) ASSERT_TRUE(p.write_page(i, Bytes(page_of(4096, uint8_t(i + 1)))));
  struct Row {
    uint64_t offset;
    uint64_t length;
    std::string error;
  };
  // An empty error means the mapping must succeed, including an empty range exactly at the end. In
  // the last row 4096 + UINT64_MAX would wrap to 4095 and look in range, so the reported end
  // saturates instead. The alignment row expects an OS page size of 4096.
  const Row rows[] = {
      {0, 3 * 4096, ""},
      {4096, 4096, ""},
      {3 * 4096, 0, ""},
      {0, 3 * 4096 + 1, "Internal error: mmap range 0..12289 exceeds file size 12288"},
      {8192, 8193, "Internal error: mmap range 8192..16385 exceeds file size 12288"},
      {4096 * 4, 1, "Internal error: mmap range 16384..16385 exceeds file size 12288"},
      {100, 1, "Internal error: mmap offset 100 must be aligned to OS page size 4096"},
      {4096, UINT64_MAX, "Internal error: mmap range 4096..18446744073709551615 exceeds file size 12288"},
  };
  for (const Row& r : rows) {
    auto v = p.mmap_range(r.offset, r.length);
    if (r.error.empty()) {
      ASSERT_TRUE(v) << r.offset << ": " << v.error().message();
      EXPECT_EQ(v->size(), r.length);
      if (r.length) {
        // Page i is filled with i + 1, so offset 4096 must show 2.
        EXPECT_EQ(v->data()[0], uint8_t(r.offset / 4096 + 1));
      }
    } else {
      ASSERT_FALSE(v) << r.offset;
      EXPECT_EQ(v.error().message(), r.error);
    }
  }
  // Takes a first page and a page count. This view stays alive to the end of the test and counts
  // as an owner of the mapping below.
  auto pages = p.map_range(1, 2);
  ASSERT_TRUE(pages);
  EXPECT_EQ(pages->size(), 8192u);
  EXPECT_EQ(pages->data()[4096], 3);
  auto too_far = p.map_range(2, 2);
  ASSERT_FALSE(too_far);
  EXPECT_EQ(too_far.error().message(), "Internal error: mmap range 8192..16384 exceeds file size 12288");

  // A write drops the pager's mapping; the view handed out still owns it and stays readable, and
  // a new view maps the file again and sees the written data, the grown length included.
  ASSERT_TRUE(p.mapping());
  const MappedView old_view = *p.map_range(0, 1);
  ASSERT_TRUE(p.write_page(3, Bytes(page_of(4096, 9))));
  EXPECT_FALSE(p.mapping());
  // A third owner here would mean the pager still held the old mapping.
  EXPECT_EQ(old_view.file().use_count(), 2);  // old_view and `pages`
  EXPECT_EQ(old_view.data()[4095], 1);
  auto fresh_view = p.map_range(3, 1);
  ASSERT_TRUE(fresh_view);
  EXPECT_EQ(fresh_view->data()[0], 9);
  ASSERT_TRUE(p.allocate_pages(1));
  // Allocation changes the length, so it drops the mapping as a write does; page 4 can then be
  // mapped only through a new one.
  EXPECT_FALSE(p.mapping());
  EXPECT_EQ(fresh_view->data()[4095], 9);
  EXPECT_TRUE(p.map_range(4, 1));

  // A failed write keeps the mapping it had.
  ASSERT_TRUE(p.map_range(0, 1));
  FaultInjection::fail_write_countdown = 1;
  EXPECT_FALSE(p.write_page(0, Bytes(page_of(4096, 0))));
  EXPECT_TRUE(p.mapping());
}

TEST_F(PagerTest, OpenAndCreate) {
  auto missing = Pager::open(path("missing"), 4096, false);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind(), DbError::Kind::Io);
  EXPECT_NE(missing.error().message().find("(os error 2)"), std::string::npos);
  // 12288 is within the limits and a multiple of 4096, but not a power of two.
  auto bad = Pager::open(path("x"), 12288, true);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "Internal error: Invalid page size: 12288. Must be power of 2 between 4KB and 64KB");
  EXPECT_FALSE(std::filesystem::exists(path("x")));  // checked before the file system is touched

  Pager p = fresh();
  ASSERT_TRUE(p.write_page(1, Bytes(page_of(4096, 4))));
  auto again = Pager::open(path(), 4096, true);  // create truncates
  ASSERT_TRUE(again);
  EXPECT_EQ(again->file_len(), 0u);
  EXPECT_EQ(size_on_disk(), 0u);
  EXPECT_EQ(again->path(), path());
}

}  // namespace
}  // namespace tovik
