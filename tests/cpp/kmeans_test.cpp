/*
 * Tests k-means training, k-means++ seeding, assignment and centroid update, mostly by exact bit
 * comparison rather than tolerances. Small inputs with known answers cover errors, ties, NaN and
 * iteration limits; seeded random data then compares the serial path with the pool path. The last
 * test checks training against two plain references: plain_seeds for the seeding and full_lloyd
 * for the loop. Bit equality needs the same seed, the same order of random draws and the same
 * order of float additions on both sides, so a change to any of these shows up as a failure.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>
#include <cstring>
#include <random>
#include <vector>

#include "util/random.h"
#include "vector/distance.h"
#include "vector/ivf/kmeans.h"

namespace tovik {
namespace {

// The fixed default seed makes a run repeatable. Passing std::nullopt leaves the run unseeded,
// which suits only a test whose answer does not depend on the seeds drawn.
KMeansConfig cfg(uint64_t k, uint64_t max_iterations = 25, std::optional<uint64_t> seed = 42) {
  KMeansConfig c;
  c.k = k;
  c.max_iterations = max_iterations;
  c.seed = seed;
  return c;
}

std::vector<float> random_vectors(size_t n, size_t dim, uint32_t seed) {
  std::mt19937 gen(seed);
  std::normal_distribution<float> nd(0.0f, 1.0f);
  std::vector<float> v(n * dim);
  for (float& x : v) x = nd(gen);
  return v;
}

// Stricter than comparing floats: 0.0f and -0.0f differ here, while NaNs with equal bits match.
// The size check comes first so that memcmp stays within both buffers.
bool same_bits(const std::vector<float>& a, const std::vector<float>& b) {
  return a.size() == b.size() && std::memcmp(a.data(), b.data(), a.size() * sizeof(float)) == 0;
}

TEST(KMeansTest, ValidationErrors) {
  // 20 floats are exactly 5 vectors of 4, so the size is right and just the number of vectors
  // falls short.
  auto r = kmeans_train(std::vector<float>(20), 5, 4, cfg(10), DistanceMetric::Euclidean);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "Not enough vectors: 5 < 10 clusters");
  r = kmeans_train(std::vector<float>(10), 3, 4, cfg(2), DistanceMetric::Euclidean);
  EXPECT_EQ(r.error().message(), "Dimension mismatch: expected 12, got 10");
  // A size that overflows is a mismatch, never an allocation.
  r = kmeans_train(std::vector<float>(10), uint64_t{1} << 62, 8, cfg(2), DistanceMetric::Euclidean);
  // 2^62 vectors of 8 floats make 2^65, which wraps to 0 in 64 bits; a plain product would
  // therefore compare 10 with 0.
  EXPECT_EQ(r.error().kind(), KMeansError::Kind::DimensionMismatch);
  // With dimension 0 the expected size is 0 and matches the empty input, whatever the vector
  // count, so the size comparison cannot catch this case and the dimension has to be refused by
  // itself.
  r = kmeans_train(std::vector<float>(), UINT64_MAX, 0, cfg(2), DistanceMetric::Euclidean);
  EXPECT_EQ(r.error().kind(), KMeansError::Kind::InvalidParameter);
  r = kmeans_train(std::vector<float>(8), 4, 2, cfg(0), DistanceMetric::Euclidean);
  EXPECT_EQ(r.error().kind(), KMeansError::Kind::InvalidParameter);
}

TEST(KMeansTest, AllVectorsEqual) {
  const std::vector<float> one = {1.5f, -2, 3};
  std::vector<float> vectors;
  for (int i = 0; i < 10; ++i) vectors.insert(vectors.end(), one.begin(), one.end());
  auto r = kmeans_train(vectors, 10, 3, cfg(3, 25, std::nullopt), DistanceMetric::Euclidean);
  ASSERT_TRUE(r.ok());
  // The three centroids are equal, so each vector ties between them and goes to the lowest, 0.
  EXPECT_EQ(r->assignments, std::vector<uint32_t>(10, 0));
  // Clusters 1 and 2 get no members here, yet their centroids must still hold the common vector
  // and not zeros or NaN.
  for (int c = 0; c < 3; ++c) EXPECT_EQ(std::vector<float>(r->centroids.begin() + 3 * c, r->centroids.begin() + 3 * c + 3), one);
  EXPECT_EQ(r->inertia, 0.0f);
  EXPECT_TRUE(r->converged);
  // Two is the minimum: the first inertia has no earlier one to be compared with, and the second,
  // again 0, shows no change.
  EXPECT_EQ(r->iterations, 2u);
}

TEST(KMeansTest, AsManyClustersAsDistinctVectors) {
  std::vector<float> vectors;
  for (int i = 0; i < 6; ++i) {
    std::vector<float> v(4, 0.0f);
    // Gives 10, 20, 30 and 40 on axes 0 to 3, then 50 on axis 0 and 60 on axis 1, so the six
    // vectors are distinct although two axes are used twice.
    v[i % 4] = 10.0f * (1 + i);
    vectors.insert(vectors.end(), v.begin(), v.end());
  }
  auto r = kmeans_train(vectors, 6, 4, cfg(6), DistanceMetric::Euclidean);
  ASSERT_TRUE(r.ok());
  // Which vector gets which cluster number depends on the seeding, so the numbers are compared
  // after sorting.
  std::vector<uint32_t> sorted = r->assignments;
  std::sort(sorted.begin(), sorted.end());
  EXPECT_EQ(sorted, (std::vector<uint32_t>{0, 1, 2, 3, 4, 5})) << "every cluster keeps its single member";
  EXPECT_EQ(r->inertia, 0.0f);
  EXPECT_TRUE(r->converged);
  EXPECT_EQ(r->iterations, 2u);
}

TEST(KMeansTest, OneClusterIsTheMean) {
  const size_t n = 50, dim = 5;
  const std::vector<float> vectors = random_vectors(n, dim, 3);
  auto r = kmeans_train(vectors, n, dim, cfg(1), DistanceMetric::Euclidean);
  ASSERT_TRUE(r.ok());
  std::vector<float> mean(dim, 0.0f);
  for (size_t i = 0; i < n; ++i) {
    // Float addition is not associative: the bit comparison below holds only if training also adds
    // the members in index order and rounds the same way.
    for (size_t j = 0; j < dim; ++j) mean[j] += vectors[i * dim + j];
  }
  for (float& m : mean) m /= static_cast<float>(n);
  EXPECT_TRUE(same_bits(r->centroids, mean));
  EXPECT_EQ(r->assignments, std::vector<uint32_t>(n, 0));
  EXPECT_TRUE(r->converged);
  // One iteration measures the seed, the next the mean, and a third finds the inertia unchanged.
  EXPECT_LE(r->iterations, 3u);
}

TEST(KMeansTest, IterationLimits) {
  const std::vector<float> vectors = random_vectors(200, 4, 5);
  // The seed 9 is the one given to both training runs below, so these are the centroids they start
  // from.
  auto seeds = kmeans_plus_plus_init(vectors, 200, 4, 8, DistanceMetric::Euclidean, 9);
  auto none = kmeans_train(vectors, 200, 4, cfg(8, 0, 9), DistanceMetric::Euclidean);
  ASSERT_TRUE(none.ok());
  EXPECT_TRUE(same_bits(none->centroids, seeds)) << "no iteration returns the seeds";
  EXPECT_EQ(none->iterations, 0u);
  EXPECT_FALSE(none->converged);
  std::vector<uint32_t> assignments(200);
  EXPECT_EQ(none->inertia, kmeans_assign(vectors, 200, 4, seeds, 8, assignments, DistanceMetric::Euclidean));
  EXPECT_EQ(none->assignments, assignments);

  auto one = kmeans_train(vectors, 200, 4, cfg(8, 1, 9), DistanceMetric::Euclidean);
  EXPECT_FALSE(one->converged);
  EXPECT_EQ(one->iterations, 1u);
  // The final inertia is measured after the last update.
  EXPECT_LT(one->inertia, none->inertia);
}

TEST(KMeansTest, SeededRunsAreBitIdentical) {
  for (size_t n : {300, 2500}) {  // the serial and the pool path
    const std::vector<float> vectors = random_vectors(n, 16, 11);
    auto a = kmeans_train(vectors, n, 16, cfg(12, 25, 77), DistanceMetric::Cosine);
    auto b = kmeans_train(vectors, n, 16, cfg(12, 25, 77), DistanceMetric::Cosine);
    ASSERT_TRUE(a.ok() && b.ok());
    EXPECT_TRUE(same_bits(a->centroids, b->centroids));
    EXPECT_EQ(a->assignments, b->assignments);
    EXPECT_EQ(std::bit_cast<uint32_t>(a->inertia), std::bit_cast<uint32_t>(b->inertia));
    EXPECT_EQ(a->iterations, b->iterations);
  }
}

TEST(KMeansTest, SerialAndPoolPathsAgree) {
  // n = 1999 stays serial inside kmeans_train, n = 2000 takes the pool; for the same centroids both
  // steps give the same assignments, inertia and updated centroids, bit for bit.
  for (size_t n : {1999, 2000}) {
    const size_t dim = 13, k = 37;
    const std::vector<float> vectors = random_vectors(n, dim, 21);
    // Euclidean seeds serve all three metrics, since the comparison needs equal centroids on both
    // paths, not good ones.
    const std::vector<float> centroids = kmeans_plus_plus_init(vectors, n, dim, k, DistanceMetric::Euclidean, 5);
    for (DistanceMetric m : {DistanceMetric::Euclidean, DistanceMetric::Cosine, DistanceMetric::DotProduct}) {
      std::vector<uint32_t> serial(n), pooled(n);
      const float inertia_serial = kmeans_assign(vectors, n, dim, centroids, k, serial, m);
      const float inertia_pooled = kmeans_assign_parallel(vectors, n, dim, centroids, k, pooled, m);
      EXPECT_EQ(serial, pooled) << n;
      EXPECT_EQ(std::bit_cast<uint32_t>(inertia_serial), std::bit_cast<uint32_t>(inertia_pooled)) << n;
      for (size_t i = 0; i < n; i += 97) {
        auto [c, d] = kmeans_nearest_centroid(std::span<const float>(vectors).subspan(i * dim, dim), centroids, k, m);
        EXPECT_EQ(c, serial[i]);
      }
      std::vector<float> updated_serial = centroids, updated_pooled = centroids;
      kmeans_update(vectors, n, dim, serial, updated_serial, k, false);
      // Both updates take the serial assignments and start from the same centroids, so a
      // difference can come only from the update; the last argument picks the path.
      kmeans_update(vectors, n, dim, serial, updated_pooled, k, true);
      EXPECT_TRUE(same_bits(updated_serial, updated_pooled)) << n;
    }
  }
}

TEST(KMeansTest, TiesGoToTheLowerCentroid) {
  const std::vector<float> centroids = {1, 0, -1, 0, 1, 0};  // centroids 0 and 2 are equal
  const std::vector<float> v = {0.5f, 0};
  auto [c, d] = kmeans_nearest_centroid(v, centroids, 3, DistanceMetric::Euclidean);
  EXPECT_EQ(c, 0u);
  // The distances are 0.5, 1.5 and 0.5. The value returned is the distance itself, not its square,
  // 0.25.
  EXPECT_EQ(d, 0.5f);
  // NaN distances never win; with nothing but NaN the answer is centroid 0 at +infinity.
  const std::vector<float> nan_centroids = {std::nanf(""), 0, 1, 0};
  EXPECT_EQ(kmeans_nearest_centroid(v, nan_centroids, 2, DistanceMetric::Euclidean).first, 1u);
  EXPECT_EQ(kmeans_nearest_centroid(v, std::vector<float>{std::nanf(""), 0}, 1, DistanceMetric::Euclidean).second,
            std::numeric_limits<float>::infinity());
}

}  // namespace
}  // namespace tovik

namespace tovik {
namespace {

// k-means++ seeding written out plainly: every vector measured against every new centroid.
std::vector<float> plain_seeds(const std::vector<float>& v, size_t n, size_t dim, size_t k, uint64_t seed,
                               DistanceMetric metric) {
  // The draws must keep this order: one uniform_below for the first seed, then one uniform_f32 per
  // further seed. An extra draw would shift all later choices.
  Rng rng(seed);
  std::vector<float> c(k * dim);
  size_t first = static_cast<size_t>(rng.uniform_below(n));
  std::copy_n(v.begin() + first * dim, dim, c.begin());
  std::vector<float> w(n, std::numeric_limits<float>::infinity());
  for (size_t step = 1; step < k; ++step) {
    float total = 0.0f;
    for (size_t i = 0; i < n; ++i) {
      // Only the newest centroid is measured, because w already holds the smallest squared
      // distance to the earlier ones.
      const float d = distance(metric, std::span<const float>(v.data() + i * dim, dim),
                               std::span<const float>(c.data() + (step - 1) * dim, dim));
      if (d * d < w[i]) w[i] = d * d;
      total += w[i];
    }
    float target = total * rng.uniform_f32();
    // Stays 0 if rounding leaves the target above zero after the last vector.
    size_t chosen = 0;
    for (size_t i = 0; i < n; ++i) {
      target -= w[i];
      // Picks a vector with probability proportional to its weight. With weights 4, 0, 12 and a
      // draw of 0.5 the target is 8, then 4, 4 and -8, so index 2 is chosen. If all weights are 0,
      // the target is 0 at once and index 0 is taken.
      if (target <= 0.0f) {
        chosen = i;
        break;
      }
    }
    std::copy_n(v.begin() + chosen * dim, dim, c.begin() + step * dim);
  }
  return c;
}

// The Lloyd loop written out with full assignment steps (every vector against every centroid), as
// the reference for a training run that skips the vectors it can prove did not move.
KMeansResult full_lloyd(const std::vector<float>& v, size_t n, size_t dim, size_t k, uint64_t seed,
                        uint64_t max_iterations, DistanceMetric metric) {
  KMeansResult r;
  r.centroids = kmeans_plus_plus_init(v, n, dim, k, metric, seed);
  r.assignments.assign(n, 0);
  float prev = std::numeric_limits<float>::infinity();
  while (r.iterations < max_iterations) {
    const float inertia = kmeans_assign(v, n, dim, r.centroids, k, r.assignments, metric);
    ++r.iterations;
    // The change is relative for an inertia above 1 and absolute below, which also avoids dividing
    // by zero. From 2000 to 1999.9 the ratio is about 0.00005, under the limit.
    const float divisor = inertia > 1.0f ? inertia : 1.0f;
    // In the first round prev is infinite, so the loop cannot converge before its second
    // iteration.
    if (std::fabs(prev - inertia) / divisor < 1e-4f) {
      r.converged = true;
      break;
    }
    kmeans_update(v, n, dim, r.assignments, r.centroids, k, false);
    prev = inertia;
  }
  // After a stop at the iteration limit the last update has moved the centroids, so assignments
  // and inertia must be measured again; after convergence this repeats the last step.
  r.inertia = kmeans_assign(v, n, dim, r.centroids, k, r.assignments, metric);
  return r;
}

TEST(KMeansTest, SkippedVectorsGiveExactlyTheFullSteps) {
  std::mt19937 gen(21);
  std::normal_distribution<float> noise(0.0f, 1.0f);
  struct Case {
    size_t n, dim, k;
    float spread;  // distance between cluster centres relative to the noise
  };
  for (const Case& c : {Case{2600, 8, 20, 6.0f}, Case{1500, 16, 40, 1.0f}, Case{3000, 3, 7, 50.0f},
                        Case{2200, 4, 150, 30.0f}}) {
    std::vector<float> centres(30 * c.dim), v(c.n * c.dim);
    for (float& x : centres) x = noise(gen) * c.spread;
    for (size_t i = 0; i < c.n; ++i) {
      const size_t which = gen() % 30;
      for (size_t j = 0; j < c.dim; ++j) v[i * c.dim + j] = centres[which * c.dim + j] + noise(gen);
    }
    // Exact duplicates and points that tie between two others.
    for (size_t i = 0; i < 50; ++i) std::copy_n(v.begin() + 7 * c.dim, c.dim, v.begin() + (100 + i) * c.dim);
    for (size_t j = 0; j < c.dim; ++j) v[200 * c.dim + j] = 0.5f * (v[j] + v[c.dim + j]);
    KMeansConfig config;
    config.seed = 99;
    config.k = c.k;
    config.max_iterations = 30;
    // The seeding is checked by itself because full_lloyd starts from kmeans_plus_plus_init too,
    // and would share an error in it with training.
    EXPECT_TRUE(same_bits(kmeans_plus_plus_init(v, c.n, c.dim, c.k, DistanceMetric::Euclidean, 99),
                          plain_seeds(v, c.n, c.dim, c.k, 99, DistanceMetric::Euclidean)));
    auto got = kmeans_train(v, c.n, c.dim, config, DistanceMetric::Euclidean);
    ASSERT_TRUE(got.ok());
    const KMeansResult want = full_lloyd(v, c.n, c.dim, c.k, 99, 30, DistanceMetric::Euclidean);
    EXPECT_EQ(got->iterations, want.iterations);
    EXPECT_EQ(got->converged, want.converged);
    EXPECT_EQ(std::bit_cast<uint32_t>(got->inertia), std::bit_cast<uint32_t>(want.inertia));
    EXPECT_EQ(got->assignments, want.assignments);
    // Fatal on a mismatch, since the memcmp below reads as many bytes from both buffers as the
    // expected one holds.
    ASSERT_EQ(got->centroids.size(), want.centroids.size());
    EXPECT_EQ(std::memcmp(got->centroids.data(), want.centroids.data(), want.centroids.size() * sizeof(float)), 0);
  }
}

}  // namespace
}  // namespace tovik
