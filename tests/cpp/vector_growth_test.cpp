// Appending raw values: every value arrives with its exact bits whatever the source's alignment and
// the count, after what the vector held, and the growth stays amortised. (The copy itself is tested
// in row_copy_test.cpp; that it goes into memory not filled first, and not through the C library,
// is seen from Python through the copy recorder: tests/python/test_vector_row_copies.py.)
#include "util/vector_growth.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <vector>

namespace tovik {
namespace {

// `n` values of T from bytes stepping from `seed`: arbitrary bit patterns, NaNs with payloads and
// subnormals among them, so a copy that went through arithmetic would show.
template <class T>
std::vector<unsigned char> value_bytes(size_t n, unsigned seed) {
  std::vector<unsigned char> bytes(n * sizeof(T));
  for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<unsigned char>(seed + i * 37);
  return bytes;
}

template <class T>
void expect_appended(const std::vector<T>& got, size_t before, const unsigned char* src, size_t n) {
  ASSERT_EQ(got.size(), before + n);
  if (n > 0) {  // an empty vector may have no data
    EXPECT_EQ(std::memcmp(got.data() + before, src, n * sizeof(T)), 0);
  }
}

template <class T>
void check_counts_and_alignments() {
  for (size_t n : {0, 1, 3, 4, 5, 31, 32, 33, 255, 256, 257, 1029, 4096}) {
    for (size_t misalign : {size_t{0}, size_t{1}, sizeof(T) / 2, sizeof(T) - 1}) {
      SCOPED_TRACE(testing::Message() << "n " << n << ", source " << misalign << " bytes past alignment");
      std::vector<unsigned char> storage = value_bytes<T>(n + 1, static_cast<unsigned>(n + misalign));
      const unsigned char* src = storage.data() + misalign;
      std::vector<T> fresh;
      append_values(fresh, src, n);
      expect_appended(fresh, 0, src, n);
      // After values already held, which stay as they were.
      std::vector<T> held(7);
      std::memset(held.data(), 0xAB, held.size() * sizeof(T));
      const std::vector<T> before = held;
      append_values(held, src, n);
      expect_appended(held, before.size(), src, n);
      EXPECT_EQ(std::memcmp(held.data(), before.data(), before.size() * sizeof(T)), 0);
    }
  }
}

TEST(AppendValues, EveryValueArrivesWithItsBits) {
  check_counts_and_alignments<float>();
  check_counts_and_alignments<double>();
}

// Row after row into one vector: it reallocates a logarithmic number of times, not once per row.
TEST(AppendValues, RowsAppendedOneAfterAnotherGrowByDoubling) {
  const std::vector<unsigned char> row = value_bytes<float>(300, 1);
  std::vector<float> v;
  int reallocations = 0;
  const float* at = nullptr;
  for (int i = 0; i < 1000; ++i) {
    append_values(v, row.data(), 300);
    if (v.data() != at) ++reallocations;
    at = v.data();
    expect_appended(v, static_cast<size_t>(i) * 300, row.data(), 300);
  }
  EXPECT_LE(reallocations, 12);
}

}  // namespace
}  // namespace tovik
