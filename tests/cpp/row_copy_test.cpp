// The row copy on every path this processor runs: every byte arrives and nothing around the
// destination is written, at every size up to a few hundred values and at the sizes rows have,
// whatever the source's and destination's alignment and the distance between them (which chooses
// the copy's direction); widened and narrowed values are the ones a static_cast gives, bit for bit.
#include "util/row_copy.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <memory>
#include <vector>

namespace tovik {
namespace {

constexpr size_t kPage = 4096;
constexpr size_t kGuard = 64;
constexpr unsigned char kUntouched = 0xA5;

// Page-aligned memory, so that a test places blocks at chosen distances modulo 4 KiB.
struct Arena {
  explicit Arena(size_t size) : bytes(static_cast<unsigned char*>(std::aligned_alloc(kPage, size))), size(size) {}
  ~Arena() { std::free(bytes); }
  unsigned char* bytes;
  size_t size;
};

// Bytes stepping from `seed` with no short period, so a byte copied to the wrong place shows.
void fill_pattern(unsigned char* p, size_t n, unsigned seed) {
  for (size_t i = 0; i < n; ++i) p[i] = static_cast<unsigned char>(seed + i * 131 + (i >> 8));
}

// Byte counts: every one up to past the widest path's eight-register block and loop entry, then
// rows of 128, 768, 1536 and 4096 values of four and eight bytes, and one byte either side of them.
std::vector<size_t> byte_counts() {
  std::vector<size_t> counts;
  for (size_t n = 0; n <= 1100; ++n) counts.push_back(n);
  for (size_t values : {128, 300, 768, 1536, 4096}) {
    for (size_t width : {4, 8}) {
      for (size_t n : {values * width - 1, values * width, values * width + 1}) counts.push_back(n);
    }
  }
  return counts;
}

TEST(RowCopy, EveryByteArrivesAndNothingAroundIsWritten) {
  // The source at a guard + src_off, the destination at 9 pages + a guard + distance + dst_off,
  // past the longest source: distances a little past the source modulo 4 KiB (copied backward),
  // a little before it, far past it and half a page off (forward).
  Arena arena(24 * kPage);
  const std::vector<size_t> counts = byte_counts();
  for (const RowCopyPath& path : row_copy_paths()) {
    for (size_t distance : {size_t{0}, size_t{8}, size_t{24}, size_t{200}, size_t{1000}, size_t{2056}, kPage - 8}) {
      for (size_t src_off : {0, 1, 4, 8, 17, 32}) {
        for (size_t dst_off : {0, 3, 4, 16, 31}) {
          unsigned char* src = arena.bytes + kGuard + src_off;
          unsigned char* dst = arena.bytes + 9 * kPage + kGuard + distance + dst_off;
          for (size_t n : counts) {
            SCOPED_TRACE(testing::Message() << path.name << ": " << n << " bytes, source +" << src_off
                                            << ", destination +" << dst_off << ", distance " << distance);
            fill_pattern(src, n, static_cast<unsigned>(n));
            std::memset(dst - kGuard, kUntouched, n + 2 * kGuard);
            path.copy(dst, src, n);
            ASSERT_EQ(std::memcmp(dst, src, n), 0);
            for (size_t i = 0; i < kGuard; ++i) {
              ASSERT_EQ(dst[-1 - static_cast<ptrdiff_t>(i)], kUntouched) << i + 1 << " bytes before";
              ASSERT_EQ(dst[n + i], kUntouched) << i << " bytes past the end";
            }
          }
        }
      }
    }
  }
}

// f32 values of every class: NaNs (quiet and signalling, with payloads and signs), infinities,
// zeros of both signs, subnormals, the extremes, and ordinary values.
std::vector<float> float_values(size_t n) {
  const float specials[] = {0.0f,
                            -0.0f,
                            std::numeric_limits<float>::infinity(),
                            -std::numeric_limits<float>::infinity(),
                            std::numeric_limits<float>::denorm_min(),
                            -std::numeric_limits<float>::denorm_min(),
                            std::numeric_limits<float>::min(),
                            std::numeric_limits<float>::max(),
                            -std::numeric_limits<float>::max()};
  const uint32_t nans[] = {0x7FC00000u, 0xFFC12345u, 0x7F800001u, 0xFFA00F0Fu};
  std::vector<float> v(n);
  for (size_t i = 0; i < n; ++i) {
    if (i % 5 == 1) {
      v[i] = specials[i % std::size(specials)];
    } else if (i % 7 == 3) {
      std::memcpy(&v[i], &nans[i % std::size(nans)], 4);
    } else {
      v[i] = static_cast<float>(std::sin(static_cast<double>(i)) * std::pow(10.0, static_cast<double>(i % 60) - 30));
    }
  }
  return v;
}

// f64 values of every class, and ones that round to each neighbouring f32, ties among them, and
// ones that overflow or vanish as f32.
std::vector<double> double_values(size_t n) {
  const double specials[] = {0.0,
                             -0.0,
                             std::numeric_limits<double>::infinity(),
                             -std::numeric_limits<double>::infinity(),
                             std::numeric_limits<double>::denorm_min(),
                             1e300,
                             -1e300,
                             1e-50,
                             static_cast<double>(std::numeric_limits<float>::max()) * (1 + 0x1p-24),
                             1.0 + 0x1p-24,
                             1.0 + 0x1p-24 + 0x1p-52,
                             static_cast<double>(std::numeric_limits<float>::denorm_min()) * 0.5};
  const uint64_t nans[] = {0x7FF8000000000000u, 0xFFF8000012345678u, 0x7FF0000000000001u, 0xFFF4000000000000u};
  std::vector<double> v(n);
  for (size_t i = 0; i < n; ++i) {
    if (i % 5 == 1) {
      v[i] = specials[i % std::size(specials)];
    } else if (i % 7 == 3) {
      std::memcpy(&v[i], &nans[i % std::size(nans)], 8);
    } else {
      v[i] = std::sin(static_cast<double>(i)) * std::pow(10.0, static_cast<double>(i % 90) - 45);
    }
  }
  return v;
}

template <class To, class From>
void check_conversion(void (*convert)(To*, const void*, size_t) noexcept, const std::vector<From>& values) {
  std::vector<unsigned char> src_bytes(values.size() * sizeof(From) + 8);
  std::vector<To> out(values.size() + 2);
  for (size_t n = 0; n <= values.size(); ++n) {
    for (size_t src_off : {0, 1, 4, 7}) {
      SCOPED_TRACE(testing::Message() << n << " values, source +" << src_off);
      std::memcpy(src_bytes.data() + src_off, values.data(), n * sizeof(From));
      std::memset(out.data(), kUntouched, out.size() * sizeof(To));
      convert(out.data() + 1, src_bytes.data() + src_off, n);
      for (size_t i = 0; i < n; ++i) {
        const To want = static_cast<To>(values[i]);
        ASSERT_EQ(std::memcmp(&out[1 + i], &want, sizeof(To)), 0) << "value " << i;
      }
      To untouched;
      std::memset(&untouched, kUntouched, sizeof untouched);
      ASSERT_EQ(std::memcmp(&out[0], &untouched, sizeof(To)), 0) << "before the first";
      ASSERT_EQ(std::memcmp(&out[1 + n], &untouched, sizeof(To)), 0) << "past the last";
    }
  }
}

TEST(RowCopy, WidenedAndNarrowedValuesAreTheCastsBitForBit) {
  const std::vector<float> floats = float_values(300);
  const std::vector<double> doubles = double_values(300);
  for (const RowCopyPath& path : row_copy_paths()) {
    SCOPED_TRACE(path.name);
    check_conversion(path.widen, floats);
    check_conversion(path.narrow, doubles);
  }
}

// The entry points run the path in use, the last one listed.
TEST(RowCopy, TheEntryPointsRunThePathInUse) {
  const std::vector<RowCopyPath> paths = row_copy_paths();
  ASSERT_FALSE(paths.empty());
  const std::vector<float> floats = float_values(77);
  const std::vector<double> doubles = double_values(77);
  std::vector<float> copied(77), narrow(77), narrow_by_path(77);
  copy_row_bytes(copied.data(), floats.data(), 77 * 4);
  EXPECT_EQ(std::memcmp(copied.data(), floats.data(), 77 * 4), 0);
  std::vector<double> wide(77), wide_by_path(77);
  widen_row(wide.data(), floats.data(), 77);
  paths.back().widen(wide_by_path.data(), floats.data(), 77);
  EXPECT_EQ(std::memcmp(wide.data(), wide_by_path.data(), 77 * 8), 0);
  narrow_row(narrow.data(), doubles.data(), 77);
  paths.back().narrow(narrow_by_path.data(), doubles.data(), 77);
  EXPECT_EQ(std::memcmp(narrow.data(), narrow_by_path.data(), 77 * 4), 0);
}

}  // namespace
}  // namespace tovik
