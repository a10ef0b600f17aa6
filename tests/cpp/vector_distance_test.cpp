/*
 * Checks the vector distance code against plain scalar loops, mostly by bit pattern and not by
 * tolerance. The central rule is that the result of a sum depends on the order of its additions,
 * so the references fix one order and the kernels must reproduce it on each supported path. Tests
 * that compare paths force one, run the same inputs through it, and restore the usual selection at
 * the end. The remaining tests cover searches for a minimum, normalisation at extreme scales, and
 * metric names.
 */
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <limits>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "vector/distance.h"
#include "vector/kernels.h"

namespace tovik {
namespace {

// Comparing floats with == takes 0.0 and -0.0 as equal and a NaN as different from itself;
// comparing their bits avoids both.
uint32_t bits(float f) { return std::bit_cast<uint32_t>(f); }

// The eight-lane sum written out plainly, term by term, as the reference for every kernel.
float reference_sum(const std::vector<float>& t) {
  float s[8] = {0, 0, 0, 0, 0, 0, 0, 0};
  const size_t blocks = t.size() / 8;
  for (size_t k = 0; k < blocks; ++k) {
    for (size_t j = 0; j < 8; ++j) s[j] = s[j] + t[8 * k + j];
  }
  // Left-over terms go into lane 0 one at a time, before the lanes are folded together. With 9
  // terms, term 8 is added to term 0 first and lanes 1 to 7 follow; adding it last could round
  // differently.
  for (size_t i = blocks * 8; i < t.size(); ++i) s[0] = s[0] + t[i];
  float r = s[0];
  for (size_t j = 1; j < 8; ++j) r = r + s[j];
  return r;
}

// Terms are computed first and summed afterwards, so a product and its addition stay two steps.
// Cosine is just 1 minus the dot product, with no division by lengths, so it is a true cosine
// distance only for unit vectors; the arithmetic can still be compared on arbitrary ones.
float reference_distance(DistanceMetric m, const std::vector<float>& a, const std::vector<float>& b) {
  std::vector<float> t(a.size());
  for (size_t i = 0; i < a.size(); ++i) {
    if (m == DistanceMetric::Euclidean) {
      const float d = a[i] - b[i];
      t[i] = d * d;
    } else {
      t[i] = a[i] * b[i];
    }
  }
  const float s = reference_sum(t);
  switch (m) {
    case DistanceMetric::Cosine: return 1.0f - s;
    case DistanceMetric::Euclidean: return std::sqrt(s);
    case DistanceMetric::DotProduct: return -s;
  }
  return s;
}

TEST(DistanceTest, EightLaneOrderIsExact) {
  // Left to right the two 1e8 cancel only after the ones were absorbed (0); four lanes give 6.
  const std::vector<float> a = {1e8f, 1, 1, 1, 1, 1, 1, 1, -1e8f};
  const std::vector<float> ones(9, 1.0f);
  EXPECT_EQ(dot(a, ones), 7.0f);
  EXPECT_EQ(dot_product_distance(a, ones), -7.0f);
}

TEST(DistanceTest, ProductsAreRoundedBeforeTheyAreAdded) {
  // (1 + 2^-12)^2 = 1 + 2^-11 + 2^-24 rounds (tie to even) to 1 + 2^-11; added to s0 = -1 that
  // leaves exactly 2^-11. A fused multiply-add would keep the 2^-24.
  const float x = 1.0f + std::ldexp(1.0f, -12);
  const std::vector<float> a = {-1, 0, 0, 0, 0, 0, 0, 0, x};
  const std::vector<float> b = {1, 0, 0, 0, 0, 0, 0, 0, x};
  EXPECT_EQ(dot(a, b), std::ldexp(1.0f, -11));
  float batched = 0;
  const float* rows[] = {b.data()};
  // The same pair goes through the batch entry point, since a kernel for many rows could fuse the
  // operations even where the single dot product does not. The metric negates the sum, hence the
  // minus sign below.
  distances_to_rows(DistanceMetric::DotProduct, a, rows, 1, &batched);
  EXPECT_EQ(batched, -std::ldexp(1.0f, -11));
}

TEST(DistanceTest, EveryPathMatchesTheReferenceBitForBit) {
  for (KernelPath path : supported_kernel_paths()) {
    // The choice outlives this call: the distance calls below take no path argument and follow it
    // until the next force or the reset at the end.
    ASSERT_TRUE(force_kernel_path(path));
    std::mt19937 gen(12345);
    std::uniform_real_distribution<float> val(-1000.0f, 1000.0f);
    // Lengths sit on and around multiples of 8 to exercise blocks with and without a tail: 131 is
    // 16 blocks and 3 left-over terms, while 7 is tail alone. Length 0 has a visible sign too, as
    // its dot-product distance is -0.0.
    for (size_t n : {0, 1, 3, 7, 8, 9, 15, 16, 17, 31, 33, 128, 131}) {
      std::vector<float> q(n);
      for (float& v : q) v = val(gen);
      for (size_t count : {1, 13, 16, 35}) {  // partial and whole groups of every width
        std::vector<float> block(count * n);
        for (float& v : block) v = val(gen);
        std::vector<const float*> rows;
        for (size_t i = 0; i < count; ++i) rows.push_back(block.data() + i * n);
        const PackedVectors packed(block.data(), count, n);
        // The three filler values after each row are -7, not zero, so a kernel that ignores the
        // stride or reads beyond n gets a wrong sum instead of passing by luck.
        std::vector<float> padded(count * (n + 3), -7.0f);  // rows apart by more than their length
        for (size_t i = 0; i < count; ++i) std::copy(rows[i], rows[i] + n, padded.begin() + i * (n + 3));
        for (DistanceMetric m : {DistanceMetric::Cosine, DistanceMetric::Euclidean, DistanceMetric::DotProduct}) {
          std::vector<float> by_rows(count), by_block(count), by_packed(count), by_stride(count);
          distances_to_rows(m, q, rows.data(), count, by_rows.data());
          distances_to_strided(m, q, padded.data(), n + 3, count, by_stride.data());
          distances_to_block(m, q, block.data(), count, by_block.data());
          distances_to_packed(m, q, packed, by_packed.data());
          for (size_t i = 0; i < count; ++i) {
            std::vector<float> r(rows[i], rows[i] + n);
            const float want = reference_distance(m, q, r);
            const std::string where = std::string(kernel_path_name(path)) + " n=" + std::to_string(n) +
                                      " count=" + std::to_string(count) + " i=" + std::to_string(i);
            EXPECT_EQ(bits(distance(m, q, r)), bits(want)) << where;
            EXPECT_EQ(bits(by_rows[i]), bits(want)) << where;
            EXPECT_EQ(bits(by_block[i]), bits(want)) << where;
            EXPECT_EQ(bits(by_packed[i]), bits(want)) << where;
            EXPECT_EQ(bits(by_stride[i]), bits(want)) << where;
          }
        }
        // The running sum of squared differences, as product-quantisation distances add them.
        std::vector<float> seq(count);
        // Sequential order uses a single accumulator in element order, unlike the eight lanes
        // above, so from two elements up the two orders may round differently and need separate
        // references.
        packed.sums(SumOp::SquaredDiff, SumOrder::Sequential, q.data(), seq.data());
        for (size_t i = 0; i < count; ++i) {
          float acc = 0.0f;
          for (size_t j = 0; j < n; ++j) {
            const float d = q[j] - rows[i][j];
            acc = acc + d * d;
          }
          EXPECT_EQ(bits(seq[i]), bits(acc)) << kernel_path_name(path) << " n=" << n << " i=" << i;
        }
      }
    }
  }
  reset_kernel_path();
}

TEST(DistanceTest, FirstMinimumIsWhatAStrictScanFinds) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  // Since the scan starts at index 0 with infinity and needs a strictly smaller value, {} and
  // {nan} both give (0, inf). In {3, 1, 2, 1} the first 1 wins, and in {0.0, -0.0} the positive
  // zero stays, because -0.0 is not less than it.
  std::vector<std::vector<float>> cases = {
      {}, {nan}, {inf}, {nan, inf, nan}, {3, 1, 2, 1}, {nan, 5, 4, nan, 4}, {inf, inf, 7},
      {0.0f, -0.0f}, {-0.0f, 0.0f, -1e-30f}, {2, nan, -inf, -inf},
  };
  std::mt19937 gen(7);
  for (size_t n : {17, 31, 40, 257}) {  // every lane of every width, and a tail
    std::vector<float> v(n);
    // Only 50 distinct values are possible, so the 257-element case must contain duplicates and
    // tests that the earliest minimum is reported even when equal ones fall in different lanes.
    for (float& x : v) x = static_cast<float>(gen() % 50);
    v[n / 2] = nan;
    cases.push_back(v);
  }
  for (KernelPath path : supported_kernel_paths()) {
    ASSERT_TRUE(force_kernel_path(path));
    for (const auto& d : cases) {
      size_t want = 0;
      float best = inf;
      for (size_t i = 0; i < d.size(); ++i) {
        if (d[i] < best) {
          best = d[i];
          want = i;
        }
      }
      const auto [at, value] = first_minimum(d.data(), d.size());
      EXPECT_EQ(at, want) << kernel_path_name(path) << " size " << d.size();
      EXPECT_EQ(bits(value), bits(best)) << kernel_path_name(path) << " size " << d.size();
    }
  }
  reset_kernel_path();
}

TEST(DistanceTest, NearestRowsIsWhatAStrictScanFinds) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  std::mt19937 gen(9);
  for (KernelPath path : supported_kernel_paths()) {
    ASSERT_TRUE(force_kernel_path(path));
    for (size_t n : {1, 3, 8}) {
      const size_t members = 37, rows = 21;
      std::vector<float> m(members * n), r(rows * n);
      // Small whole numbers keep the squared sums exact (at most 8 * 16 = 128 before the special
      // values go in) and make ties common. With n = 1 there are five possible values for 21 rows,
      // so some rows must coincide.
      for (float& x : m) x = static_cast<float>(gen() % 5);
      for (float& x : r) x = static_cast<float>(gen() % 5);
      // On a tie the lower index must win, so row 9 can never be the answer.
      std::copy_n(r.begin() + 2 * n, n, r.begin() + 9 * n);  // rows 2 and 9 tie everywhere
      m[4 * n] = nan;                                         // a member that never comes near
      r[3 * n] = inf;                                         // a row infinitely far from all
      // Against row 3 the difference is inf - inf, which is NaN; against the finite rows the sum
      // is infinite. Neither is below the starting infinity, so the expected answer stays row 0,
      // as it does for the NaN member.
      m[5 * n] = inf;                                         // a member whose every sum is NaN or infinite
      const PackedVectors packed(m.data(), members, n);
      std::vector<uint32_t> got(members);
      packed.nearest_rows(r.data(), rows, got.data());
      for (size_t i = 0; i < members; ++i) {
        uint32_t want = 0;
        float best = inf;
        for (size_t k = 0; k < rows; ++k) {
          float acc = 0.0f;
          for (size_t e = 0; e < n; ++e) {
            const float d = m[i * n + e] - r[k * n + e];
            acc = acc + d * d;
          }
          if (acc < best) {
            best = acc;
            want = static_cast<uint32_t>(k);
          }
        }
        EXPECT_EQ(got[i], want) << kernel_path_name(path) << " n=" << n << " member " << i;
      }
    }
  }
  reset_kernel_path();
}

TEST(DistanceTest, SmallCases) {
  const std::vector<float> empty;
  EXPECT_EQ(dot(empty, empty), 0.0f);
  // The equality above would also accept -0.0; an empty sum has to be positive zero.
  EXPECT_FALSE(std::signbit(dot(empty, empty)));
  EXPECT_EQ(cosine_distance(empty, empty), 1.0f);
  EXPECT_EQ(euclidean_distance(empty, empty), 0.0f);
  EXPECT_EQ(euclidean_distance(std::vector<float>{0, 0}, std::vector<float>{3, 4}), 5.0f);
  EXPECT_EQ(dot_product_distance(std::vector<float>{1, 2}, std::vector<float>{3, 4}), -11.0f);
  std::vector<float> u = {1, 2, 3, 4, 5};
  normalize(u);
  std::vector<float> neg = u;
  for (float& x : neg) x = -x;
  // A unit vector gives 1 - 1 = 0 with itself and 1 - (-1) = 2 with its opposite. The tolerance is
  // needed because the components of u are rounded, so its squared length need not be exactly 1.
  EXPECT_NEAR(cosine_distance(u, u), 0.0f, 1e-6f);
  EXPECT_NEAR(cosine_distance(u, neg), 2.0f, 1e-6f);
  // A shorter second operand bounds the computation; nothing past it is read.
  EXPECT_EQ(dot(std::vector<float>{1, 2, 3}, std::vector<float>{1, 1}), 3.0f);
}

// The norm of {3, 4} is 5, and each element is multiplied by the rounded reciprocal 0.2f; here the
// products round to 0.6f and 0.8f exactly. Dividing each element by the norm could differ in the
// last bit for other inputs.
TEST(DistanceTest, NormalizeUsesOneReciprocal) {
  EXPECT_EQ(bits(kNormalizeEpsilon), 0x2EDBE6FFu);
  std::vector<float> v = {3, 4};
  normalize(v);
  EXPECT_EQ(bits(v[0]), bits(0.6f));
  EXPECT_EQ(bits(v[1]), bits(0.8f));

  const float nan = std::numeric_limits<float>::quiet_NaN();
  // A zero, very short, NaN-bearing or empty vector has no usable direction and must come back
  // untouched. Bits are compared because the NaN element would fail an ordinary equality check.
  for (std::vector<float> unchanged : std::vector<std::vector<float>>{{0, 0}, {1e-12f, 0}, {nan, 1}, {}}) {
    std::vector<float> before = unchanged;
    normalize(unchanged);
    ASSERT_EQ(unchanged.size(), before.size());
    for (size_t i = 0; i < before.size(); ++i) EXPECT_EQ(bits(unchanged[i]), bits(before[i]));
  }
}

TEST(DistanceTest, NormalizeSurvivesAnOverflowingNorm) {
  // |v|^2 = 2.5e39 overflows f32: without rescaling 1/inf = 0 would turn the vector into zeros.
  std::vector<float> v = {3e19f, 4e19f};
  normalize(v);
  EXPECT_NEAR(v[0], 0.6f, 1e-6f);
  EXPECT_NEAR(v[1], 0.8f, 1e-6f);

  // Here even the norm, about 1.16e39, is too large for a float, not just its square. The -1
  // shrinks to about -8.6e-40, below the normal float range, so the check on it also accepts zero.
  std::vector<float> big(16, 3e38f);
  big[3] = -1.0f;
  normalize(big);
  EXPECT_NEAR(big[0], 1.0f / std::sqrt(15.0f), 1e-6f);  // fifteen equal components
  EXPECT_LE(big[3], 0.0f);
  EXPECT_NEAR(std::sqrt(dot(big, big)), 1.0f, 1e-6f);
}

// A vector's unit form is compared element by element as v[i] * factor, without being made: that
// must be what normalize writes, bit for bit, at every scale it handles without rescaling.
TEST(DistanceTest, NormalizeFactorGivesNormalizeToTheBit) {
  std::mt19937 rng(11);
  const float nan = std::numeric_limits<float>::quiet_NaN();
  // The scales reach down to squares that underflow to zero (1e-30) and elements that are
  // themselves subnormal (3e-39). The top one stays in range: 768 squares of at most 1e34 add up
  // to under 7.7e36, so a factor must exist throughout.
  for (float scale : {1.0f, 1e-30f, 1e-20f, 1e-19f, 3e-39f, 1e15f, 1e17f}) {
    for (size_t dims : {1u, 2u, 7u, 16u, 33u, 768u}) {
      std::uniform_real_distribution<float> u(-1.0f, 1.0f);
      std::vector<float> v(dims);
      for (float& x : v) x = u(rng) * scale;
      std::vector<float> unit = v;
      normalize(unit);
      const std::optional<float> factor = normalize_factor(v);
      ASSERT_TRUE(factor) << "scale " << scale << ", " << dims << " dims";
      for (size_t i = 0; i < dims; ++i) ASSERT_EQ(bits(v[i] * *factor), bits(unit[i])) << scale << " " << i;
    }
  }
  for (const std::vector<float>& v : std::vector<std::vector<float>>{{0, 0}, {nan, 1}, {}}) {
    // A factor of 1 lets a caller multiply without a special case for vectors that normalize
    // leaves alone; an empty optional is kept for those where one multiplication cannot stand in
    // for it.
    EXPECT_EQ(normalize_factor(v), 1.0f);  // normalize leaves them as they are
  }
  // An overflowing squared norm is rescaled first: no single factor is claimed.
  EXPECT_FALSE(normalize_factor(std::vector<float>{3e19f, 4e19f}));
  EXPECT_FALSE(normalize_factor(std::vector<float>{std::numeric_limits<float>::infinity(), 1}));
}

TEST(DistanceTest, MetricNames) {
  struct Row {
    const char* name;
    DistanceMetric metric;
  };
  // Letter case is ignored but the name must otherwise match whole: a leading space or a space in
  // place of the underscore is not accepted. Unrecognised and empty names give Cosine instead of
  // an error, so a misspelt metric silently selects it.
  const Row rows[] = {
      {"l2", DistanceMetric::Euclidean},         {"L2", DistanceMetric::Euclidean},
      {"Euclidean", DistanceMetric::Euclidean},  {"EUCLIDEAN", DistanceMetric::Euclidean},
      {"dot", DistanceMetric::DotProduct},       {"DotProduct", DistanceMetric::DotProduct},
      {"DOT_PRODUCT", DistanceMetric::DotProduct}, {"cosine", DistanceMetric::Cosine},
      {"manhattan", DistanceMetric::Cosine},     {"", DistanceMetric::Cosine},
      {" l2", DistanceMetric::Cosine},           {"dot product", DistanceMetric::Cosine},
      {"\xE2\x84\xAA", DistanceMetric::Cosine},  // Kelvin sign, lower-cases to "k"
  };
  for (const Row& r : rows) EXPECT_EQ(parse_distance_metric(r.name), r.metric) << r.name;
  EXPECT_EQ(metric_name(DistanceMetric::DotProduct), "DotProduct");
  EXPECT_EQ(distance_function(DistanceMetric::Euclidean), &euclidean_distance);
}

}  // namespace
}  // namespace tovik
