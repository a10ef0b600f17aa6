/*
 * Exercises the inverted-file index with product quantisation, from its kernels up to whole
 * searches. An index is created, collects training vectors and is trained; only then does it take
 * inserts, each of which adds the id to the list of a cluster and stores a code of one byte per
 * subspace. A search builds a table of distances from the query to the codewords and sums table
 * entries by code, so expected results come either from hand-set codebooks with small whole
 * numbers or from a slow reference that does the same sums through the accessors. Tests that force
 * a kernel path change global state and reset it at the end.
 */
#include "vector/ivf_pq.h"
#include "vector/kernels.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <random>
#include <set>
#include <string>
#include <vector>

namespace tovik {
namespace {

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr float kInf = std::numeric_limits<float>::infinity();

// Gives the tests a small index whose searches are exhaustive by default: n_probe equals
// n_clusters, so a missing hit cannot be blamed on a list that was not visited. Tests that need
// fewer lists pass SearchOptions.
IvfPqConfig small_config(uint64_t n_clusters, uint64_t num_subspaces, uint64_t num_centroids, bool residuals,
                         DistanceMetric metric = DistanceMetric::Euclidean) {
  IvfPqConfig c;
  c.n_clusters = n_clusters;
  c.n_probe = n_clusters;
  c.metric = metric;
  c.num_subspaces = num_subspaces;
  c.num_centroids = num_centroids;
  c.max_iterations = 5;
  c.use_residuals = residuals;
  return c;
}

// A manifest that maps vector ids to node ids only (IVF-PQ never reads vectors from it).
VectorManifest manifest_with_nodes(const std::vector<std::pair<uint64_t, uint64_t>>& vector_to_node) {
  std::string v2n;
  for (auto [v, n] : vector_to_node) {
    // The comma goes before each pair except the first, so an empty mapping still gives valid
    // JSON.
    if (!v2n.empty()) v2n += ",";
    v2n += "\"" + std::to_string(v) + "\":" + std::to_string(n);
  }
  std::string json =
      R"({"config":{"dimensions":4,"metric":"Euclidean","row_group_size":8,"fragment_target_size":100,)"
      R"("normalize_on_insert":false},"fragments":[],"active_fragment_id":0,"total_vectors":0,)"
      R"("total_deleted":0,"next_vector_id":0,"node_to_vector":{},"vector_to_node":{)" +
      v2n + R"(},"vector_locations":{}})";
  auto m = VectorManifest::from_json(json);
  // The expectation is not fatal because ASSERT macros cannot be used in a function that returns a
  // value; make() below does the same.
  EXPECT_TRUE(m.ok());
  return std::move(m).value();
}

IvfPqIndex make(uint64_t dims, const IvfPqConfig& c) {
  auto r = IvfPqIndex::create(dims, c);
  // The streamed message is evaluated only when the expectation fails, so error() is not called on
  // a good result.
  EXPECT_TRUE(r.ok()) << r.error().message();
  return std::move(r).value();
}

// ---- Kernels --------------------------------------------------------------------------------------

TEST(PqKernels, SeedsAreTrainingSubVectorsWithoutIterations) {
  Rng rng(7);
  const size_t n = 20, dims = 4, sd = 2;
  std::vector<float> data(n * dims);
  // The values count upwards, so each sub-vector occurs once. Subspace 1 of vector i is (4i + 2,
  // 4i + 3), and a codeword mixed from two vectors would match none of them.
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<float>(i);
  // The arguments ask for subspace 1 with 5 codewords and 0 iterations, so the seeds come back
  // without having been moved to any mean.
  std::vector<float> book = train_pq_subspace(data, n, dims, 1, sd, 5, 0, rng);
  ASSERT_EQ(book.size(), 5 * sd);
  for (size_t k = 0; k < 5; ++k) {
    bool found = false;
    for (size_t i = 0; i < n; ++i) {
      if (book[k * sd] == data[i * dims + 2] && book[k * sd + 1] == data[i * dims + 3]) found = true;
    }
    EXPECT_TRUE(found) << "codeword " << k << " is no sub-vector of subspace 1";
  }
}

// There are more codewords than distinct points, so some codewords cannot win a point of their
// own. They must still hold the common sub-vector after three iterations, and not zeros or the
// result of a division by zero.
TEST(PqKernels, EqualSubVectorsGiveCopiesOfTheFirst) {
  Rng rng(1);
  std::vector<float> data;
  for (int i = 0; i < 10; ++i) data.insert(data.end(), {3.0f, -1.0f, 9.0f});
  std::vector<float> book = train_pq_subspace(data, 10, 3, 0, 3, 4, 3, rng);
  for (size_t k = 0; k < 4; ++k) {
    EXPECT_EQ(book[k * 3 + 0], 3.0f);
    EXPECT_EQ(book[k * 3 + 1], -1.0f);
    EXPECT_EQ(book[k * 3 + 2], 9.0f);
  }
}

TEST(PqKernels, LloydMovesCodewordsToMeansOfTwoGroups) {
  Rng rng(3);
  // Two tight groups in one 1-value subspace: codewords end at the two means whichever seeds won.
  std::vector<float> data = {0.0f, 1.0f, 2.0f, 100.0f, 101.0f, 102.0f};
  std::vector<float> book = train_pq_subspace(data, 6, 1, 0, 1, 2, 4, rng);
  // Which group gets which codeword depends on the seeds, so the values are compared without
  // order. The means are (0 + 1 + 2) / 3 = 1 and (100 + 101 + 102) / 3 = 101.
  std::multiset<float> got(book.begin(), book.end());
  EXPECT_EQ(got, (std::multiset<float>{1.0f, 101.0f}));
}

TEST(PqKernels, EncodePicksNearestLowestCodewordAndAdcSumsTable) {
  IvfPqIndex index = make(4, small_config(1, 2, 3, false));
  // Subspace 0: codewords (0,0) (1,1) (1,1) — a repeat; subspace 1: (5,5) (0,0) (2,2).
  index.set_codebook_for_testing(0, {0, 0, 1, 1, 1, 1});
  index.set_codebook_for_testing(1, {5, 5, 0, 0, 2, 2});
  std::vector<float> v = {1, 1, 2, 2};
  std::vector<uint8_t> code = index.encode(v);
  EXPECT_EQ(code, (std::vector<uint8_t>{1, 2}));  // the repeated codeword resolves to the lower number
  // (0.9, 1.2) is nearest to (1,1), again the lower of the two equal codewords. For (4, 4.5) the
  // squared distance to (5,5) is 1.25 and to (2,2) it is 10.25, so codeword 0 wins.
  EXPECT_EQ(index.encode(std::vector<float>{0.9f, 1.2f, 4.0f, 4.5f}), (std::vector<uint8_t>{1, 0}));

  std::vector<float> q = {0.5f, 0.0f, 1.0f, 3.0f};
  std::vector<float> table = index.compute_distance_table(q);
  ASSERT_EQ(table.size(), 6u);
  // The table holds one row of 3 entries per subspace. From (0.5, 0) the distances are 0.25 to
  // (0,0) and 1.25 to (1,1); from (1, 3) they are 16 + 4 = 20, 1 + 9 = 10 and 1 + 1 = 2. Code {1,
  // 2} picks entry 1 of the first row and entry 2 of the second.
  EXPECT_EQ(table, (std::vector<float>{0.25f, 1.25f, 1.25f, 20.0f, 10.0f, 2.0f}));
  EXPECT_EQ(adc_distance(table, code.data(), 2, 3), 1.25f + 2.0f);

  // A vector scored against its own code: the sum of each sub-vector's distance to its codeword.
  std::vector<float> w = {0.2f, 0.1f, 4.0f, 6.0f};
  std::vector<float> own = index.compute_distance_table(w);
  std::vector<uint8_t> wc = index.encode(w);
  float expected = pq_squared_distance(w.data(), &index.codebooks()[0][wc[0] * 2], 2) +
                   pq_squared_distance(w.data() + 2, &index.codebooks()[1][wc[1] * 2], 2);
  EXPECT_EQ(adc_distance(own, wc.data(), 2, 3), expected);
}

// Float addition depends on its order, so comparing for exact equality holds each kernel path to
// adding the subspaces one after another from 0. Values of both signs up to 1000 make a different
// order likely to show.
TEST(PqKernels, CodeSumsOfEveryPathAddInSubspaceOrder) {
  std::mt19937 gen(3);
  std::uniform_real_distribution<float> val(-1e3f, 1e3f);
  for (KernelPath path : supported_kernel_paths()) {
    ASSERT_TRUE(force_kernel_path(path));
    // The counts include ones below four, multiples of four and a larger one that is no power of
    // 2, so that a kernel working in blocks has to handle leftovers too.
    for (size_t subspaces : {1, 3, 4, 16, 20}) {
      // With 256 codewords any random byte is a valid code. 37 codes leave a remainder for every
      // usual vector width.
      const size_t nc = 256, count = 37;
      std::vector<float> table(subspaces * nc);
      for (float& v : table) v = val(gen);
      std::vector<uint8_t> arena(count * subspaces);
      for (uint8_t& b : arena) b = static_cast<uint8_t>(gen());
      std::vector<const uint8_t*> codes;
      // 7 and 37 have no common factor, so the steps reach each code once, but in scattered order:
      // the kernel must follow the pointers and not assume that codes lie side by side.
      for (size_t i = 0; i < count; ++i) codes.push_back(arena.data() + ((i * 7) % count) * subspaces);
      std::vector<float> out(count);
      kernels().code_sums(table.data(), codes.data(), count, 0, subspaces, nc, std::numeric_limits<float>::infinity(),
                          out.data());
      for (size_t i = 0; i < count; ++i) {
        float want = 0.0f;
        for (size_t m = 0; m < subspaces; ++m) want = want + table[m * nc + codes[i][m]];
        EXPECT_EQ(out[i], want) << kernel_path_name(path) << " subspaces " << subspaces << " code " << i;
        EXPECT_EQ(out[i], adc_distance(table, codes[i], subspaces, nc));
      }
    }
  }
  // The forced path is shared by the whole process, so tests that run later would otherwise stay
  // on the last one tried.
  reset_kernel_path();
}

// With a bound, a sum below it is exact and any other comes out not below it, on every path, also
// when it is carried on over a second call.
TEST(PqKernels, BoundedCodeSumsAreExactBelowTheBound) {
  std::mt19937 gen(5);
  // Entries are not negative, so a partial sum can only grow. Once it has reached the bound the
  // final sum cannot fall below it again, which is what allows a kernel to stop early.
  std::uniform_real_distribution<float> val(0.0f, 10.0f);
  const float inf = std::numeric_limits<float>::infinity();
  for (KernelPath path : supported_kernel_paths()) {
    ASSERT_TRUE(force_kernel_path(path));
    for (size_t subspaces : {4, 16, 20}) {
      const size_t nc = 256, count = 37;
      std::vector<float> table(subspaces * nc);
      for (float& v : table) v = val(gen);
      // This is codeword 3 of subspace 1. Codes that use it have a NaN sum, which is not below any
      // bound and so falls under the weaker of the two expectations.
      table[nc + 3] = std::numeric_limits<float>::quiet_NaN();
      std::vector<uint8_t> arena(count * subspaces);
      for (uint8_t& b : arena) b = static_cast<uint8_t>(gen());
      std::vector<const uint8_t*> codes;
      for (size_t i = 0; i < count; ++i) codes.push_back(arena.data() + i * subspaces);
      // The bounds run from one that no sum is below, through 5 * subspaces, about the average sum
      // of values between 0 and 10, up to infinity, where every finite sum must be exact.
      for (float bound : {0.0f, 20.0f, 5.0f * static_cast<float>(subspaces), 100.0f, inf}) {
        std::vector<float> out(count);
        // Whole sums, and the same carried on over two calls that split the subspaces.
        kernels().code_sums(table.data(), codes.data(), count, 0, subspaces, nc, bound, out.data());
        std::vector<float> split(count);
        // Rounds half the subspaces down to a multiple of four: 4 gives 0, 16 gives 8 and 20 gives
        // 8. With 4 subspaces the first call therefore covers none and the second does all the
        // work.
        const size_t half = subspaces / 2 / 4 * 4;
        // The first part runs without a bound, so the second call continues from exact partial
        // sums in split; a start index above 0 tells the kernel to add to what the output already
        // holds.
        kernels().code_sums(table.data(), codes.data(), count, 0, half, nc, inf, split.data());
        kernels().code_sums(table.data(), codes.data(), count, half, subspaces - half, nc, bound, split.data());
        for (size_t i = 0; i < count; ++i) {
          const float want = adc_distance(table, codes[i], subspaces, nc);
          for (const std::vector<float>* got : {&out, &split}) {
            if (want < bound) {
              EXPECT_EQ((*got)[i], want) << kernel_path_name(path) << " bound " << bound << " code " << i;
            } else {
              // Written as "not below" rather than "at or above" because a NaN result has to pass,
              // and any ordered comparison with NaN is false.
              EXPECT_FALSE((*got)[i] < bound) << kernel_path_name(path) << " bound " << bound << " code " << i;
            }
          }
        }
      }
    }
  }
  reset_kernel_path();
}

TEST(PqKernels, AllNaNSubVectorEncodesToZero) {
  // One NaN makes the squared distance to both codewords NaN. No such distance compares as smaller
  // than another, so the choice stays at codeword 0 and the code remains a valid index.
  IvfPqIndex index = make(2, small_config(1, 1, 2, false));
  index.set_codebook_for_testing(0, {1, 1, 2, 2});
  EXPECT_EQ(index.encode(std::vector<float>{kNaN, 0.0f}), (std::vector<uint8_t>{0}));
}

// ---- Creation and restore checks --------------------------------------------------------------------

TEST(IvfPqCreate, ConfigurationTable) {
  const uint64_t neg1 = UINT64_MAX;  // -1 from Python, sign-extended
  const uint64_t big = uint64_t{1} << 32;  // one more than a serialised count holds
  // A row changes one or two parameters from an accepted setting and names the exact message.
  // Values with the top bit set are printed as signed numbers, hence "got -1". The limit on
  // codebook size concerns the product: 2^21 dimensions * 256 centroids = 536870912 values is
  // above 268435456, although each factor alone is allowed.
  struct Case {
    uint64_t dims;
    uint64_t n_clusters, n_probe, num_subspaces, num_centroids, max_iterations;
    const char* message;  // nullptr: accepted
  } cases[] = {
      {96, 100, 10, 48, 256, 20, nullptr},
      {100, 100, 10, 48, 256, 20, "Dimensions (100) must be divisible by num_subspaces (48)"},
      {100, 100, 10, 10, 256, 20, nullptr},
      {8, 100, 10, neg1, 256, 20, "num_subspaces must be between 1 and 1048576, got -1"},
      {8, 100, 10, 0, 256, 20, "num_subspaces must be between 1 and 1048576, got 0"},
      {0, 100, 10, 48, 256, 20, "dimensions must be between 1 and 4294967295, got 0"},
      {neg1, 100, 10, 1, 256, 20, "dimensions must be between 1 and 4294967295, got -1"},
      {big, 100, 10, 1, 1, 20, "dimensions must be between 1 and 4294967295, got 4294967296"},
      {8, 100, 10, 2, 257, 20, "num_centroids must be between 1 and 256, got 257"},
      {8, 100, 10, 2, 0, 20, "num_centroids must be between 1 and 256, got 0"},
      {8, 100, 10, 2, neg1, 20, "num_centroids must be between 1 and 256, got -1"},
      {8, 0, 10, 2, 16, 20, "n_clusters must be between 1 and 4294967295, got 0"},
      {8, neg1, 10, 2, 16, 20, "n_clusters must be between 1 and 4294967295, got -1"},
      {8, big, 10, 2, 16, 20, "n_clusters must be between 1 and 4294967295, got 4294967296"},
      {8, 100, 0, 2, 16, 20, "n_probe must be between 1 and 4294967295, got 0"},
      {8, 100, neg1, 2, 16, 20, "n_probe must be between 1 and 4294967295, got -1"},
      {8, 100, big, 2, 16, 20, "n_probe must be between 1 and 4294967295, got 4294967296"},
      {8, 100, 200, 2, 16, 0, nullptr},  // more probes than clusters scan them all; no iterations keep the seeds
      {8, 100, 10, 2, 16, neg1, "max_iterations must be between 0 and 2147483647, got -1"},
      {uint64_t{1} << 21, 100, 10, 1, 256, 20, "codebooks of 2097152 dimensions x 256 centroids exceed 268435456 values"},
      {uint64_t{1} << 20, 100, 10, uint64_t{1} << 20, 1, 20, nullptr},
      {uint64_t{1} << 21, 100, 10, uint64_t{1} << 21, 1, 20, "num_subspaces must be between 1 and 1048576, got 2097152"},
  };
  for (const Case& c : cases) {
    IvfPqConfig config;
    config.n_clusters = c.n_clusters;
    config.n_probe = c.n_probe;
    config.num_subspaces = c.num_subspaces;
    config.num_centroids = c.num_centroids;
    config.max_iterations = c.max_iterations;
    auto r = IvfPqIndex::create(c.dims, config);
    if (!c.message) {
      ASSERT_TRUE(r.ok()) << c.dims << ": " << r.error().message();
      // The codebooks have their full size before any training: 100 dimensions in 10 subspaces
      // give 10 values per codeword, and 256 codewords make 2560 values per codebook. An untrained
      // index also has a training store, even while that is empty.
      EXPECT_EQ(r->subspace_dim(), c.dims / c.num_subspaces);
      EXPECT_EQ(r->codebooks().size(), c.num_subspaces);
      EXPECT_EQ(r->codebooks()[0].size(), c.num_centroids * r->subspace_dim());
      EXPECT_FALSE(r->trained());
      EXPECT_TRUE(r->training_vectors().has_value());
    } else {
      ASSERT_FALSE(r.ok()) << c.message;
      EXPECT_EQ(r.error().message(), c.message);
    }
  }
}

TEST(IvfPqCreate, FromPartsRefusesInconsistentParts) {
  IvfPqConfig c = small_config(2, 2, 4, false);
  // Two codebooks of 4 codewords with 2 values each, which is 8 values per book. The cases below
  // are wrong or right against these sizes.
  auto books = [] { return std::vector<std::vector<float>>(2, std::vector<float>(8, 0.0f)); };
  std::vector<float> cents(2 * 4, 0.0f);
  auto good = IvfPqIndex::from_parts(c, cents, {{0, {1}}, {1, {}}}, {{1, {3, 0}}}, books(), std::vector<float>(4), 4, true);
  ASSERT_TRUE(good.ok()) << good.error().message();
  EXPECT_FALSE(good->training_vectors().has_value());
  // What training on data holding NaN left, and an n_probe of 0, as earlier builds made them.
  IvfPqConfig no_probes = c;
  // create() refuses an n_probe of 0, but restoring must accept it, as it must accept centroids
  // and codewords that are not finite; otherwise indexes saved in that state could not be loaded.
  no_probes.n_probe = 0;
  auto earlier = IvfPqIndex::from_parts(no_probes, {0, 0, 0, 0, 0, kNaN, 0, 0}, {}, {},
                                        {std::vector<float>(8), {0, 0, 0, 0, 0, 0, 0, -kInf}},
                                        std::vector<float>(4, kNaN), 4, true);
  ASSERT_TRUE(earlier.ok()) << earlier.error().message();
  // Checked with isnan because NaN does not compare equal to itself. Index 5 is value 1 of cluster
  // 1.
  EXPECT_TRUE(std::isnan(earlier->centroids()[5]));

  // Each case spoils one part and leaves the others consistent, so the message can come from one
  // check only. A code byte can hold up to 255, but with 4 codewords the highest legal one is 3; a
  // larger one would read past its table row during a search.
  struct Case {
    const char* name;
    std::vector<float> centroids;
    IvfPqIndex::InvertedLists lists;
    IvfPqIndex::Codes codes;
    std::vector<std::vector<float>> books;
    std::optional<std::vector<float>> cd;
    const char* message;
  } cases[] = {
      {"short centroids", std::vector<float>(7), {}, {}, books(), std::nullopt,
       "7 centroid values for 2 clusters of 4 dimensions"},
      {"list cluster out of range", cents, {{2, {1}}}, {}, books(), std::nullopt, "inverted list for cluster 2 of 2"},
      {"short code", cents, {}, {{1, {0}}}, books(), std::nullopt, "code of vector 1 has 1 bytes, expected 2"},
      {"code beyond codebook", cents, {}, {{1, {0, 4}}}, books(), std::nullopt,
       "code of vector 1 names codeword 4 of 4"},
      {"missing codebook", cents, {}, {}, std::vector<std::vector<float>>(1, std::vector<float>(8)), std::nullopt,
       "1 codebooks for 2 subspaces"},
      {"short codebook", cents, {}, {}, {std::vector<float>(8), std::vector<float>(6)}, std::nullopt,
       "codebook 1 holds 6 values, expected 8"},
      {"centroid distances", cents, {}, {}, books(), std::vector<float>(3), "3 centroid distances for 2 clusters"},
  };
  for (auto& k : cases) {
    auto r = IvfPqIndex::from_parts(c, k.centroids, k.lists, k.codes, k.books, k.cd, 4, true);
    ASSERT_FALSE(r.ok()) << k.name;
    EXPECT_EQ(r.error().message(), k.message) << k.name;
  }
}

// ---- Training ------------------------------------------------------------------------------------------

std::vector<float> grid(size_t n, size_t dims, uint32_t seed) {
  std::mt19937 g(seed);
  std::uniform_real_distribution<float> u(-1.0f, 1.0f);
  std::vector<float> v(n * dims);
  for (float& x : v) x = u(g);
  return v;
}

TEST(IvfPqTrain, ErrorsAndStates) {
  // 100 clusters and 256 codewords give two separate minimum counts, so that the errors below can
  // show both: 50 vectors fail the first, and 150 pass it but fail the second.
  IvfPqIndex idx = make(4, small_config(100, 2, 256, true));
  EXPECT_EQ(idx.train().error().message(), "Not enough training vectors: 0 < 100 required");
  auto v = grid(150, 4, 1);
  EXPECT_EQ(idx.add_training_vectors(std::span<const float>(v).first(11), 3).error().message(),
            "Dimension mismatch: expected 12, got 11");
  // UINT64_MAX * 4 must stop at the largest value instead of wrapping round, since a wrapped
  // product could pass for a small length. 600 is the 150 * 4 values given.
  EXPECT_EQ(idx.add_training_vectors(v, UINT64_MAX).error().message(),
            "Dimension mismatch: expected 18446744073709551615, got 600");  // the product overflows
  // Three vectors need 12 values, so a longer span is accepted and its 13th value dropped. Too few
  // values are an error, too many are not.
  ASSERT_TRUE(idx.add_training_vectors(std::span<const float>(v).first(13), 3).ok());  // one value ignored
  EXPECT_EQ(idx.training_count(), 3u);
  ASSERT_TRUE(idx.add_training_vectors(std::span<const float>(v).subspan(12, 47 * 4), 47).ok());
  EXPECT_EQ(idx.train().error().message(), "Not enough training vectors: 50 < 100 required");
  ASSERT_TRUE(idx.add_training_vectors(std::span<const float>(v).subspan(0, 100 * 4), 100).ok());
  EXPECT_EQ(idx.train().error().message(), "Not enough training vectors: 150 < 256 required");
  EXPECT_FALSE(idx.trained());

  IvfPqIndex small = make(4, small_config(8, 2, 16, true));
  auto w = grid(64, 4, 2);
  ASSERT_TRUE(small.add_training_vectors(w, 64).ok());
  ASSERT_TRUE(small.train().ok());
  EXPECT_TRUE(small.trained());
  // Training gives up the collected vectors. Their absence, not just the trained flag, marks that
  // no more can be added.
  EXPECT_FALSE(small.training_vectors().has_value());
  EXPECT_EQ(small.centroids().size(), 8u * 4);
  ASSERT_TRUE(small.centroid_distances().has_value());
  // The distances form an 8 by 8 matrix stored row by row, so entry (1,2) is at 1 * 8 + 2 and must
  // equal entry (2,1) at 2 * 8 + 1.
  EXPECT_EQ(small.centroid_distances()->size(), 64u);
  EXPECT_EQ((*small.centroid_distances())[1 * 8 + 2], (*small.centroid_distances())[2 * 8 + 1]);
  IvfStats s = small.stats();
  EXPECT_TRUE(s.trained);
  EXPECT_EQ(s.n_clusters, 8u);
  EXPECT_EQ(s.total_vectors, 0u);
  EXPECT_EQ(s.empty_cluster_count, 8u);
  EXPECT_EQ(s.min_cluster_size, 0u);
  EXPECT_EQ(s.max_cluster_size, 0u);
  EXPECT_EQ(s.avg_vectors_per_cluster, 0.0);

  // A repeated train() must succeed without doing anything: the training vectors are gone, so
  // there would be nothing to train on.
  std::vector<float> before = small.centroids();
  EXPECT_TRUE(small.train().ok());  // a second train changes nothing
  EXPECT_EQ(small.centroids(), before);
  EXPECT_EQ(small.add_training_vectors(w, 1).error().message(), "Index already trained");

  // clear() leads back to the collecting state. Centroids and their distances are removed, while
  // the codebooks keep their size of 16 codewords * 2 values and are filled with zeros, and
  // training can start anew with the same object.
  small.clear();
  EXPECT_FALSE(small.trained());
  EXPECT_TRUE(small.centroids().empty());
  EXPECT_FALSE(small.centroid_distances().has_value());
  for (const auto& book : small.codebooks()) {
    EXPECT_EQ(book.size(), 16u * 2);
    for (float x : book) EXPECT_EQ(x, 0.0f);
  }
  ASSERT_TRUE(small.add_training_vectors(w, 64).ok());
  EXPECT_TRUE(small.train().ok());
}

TEST(IvfPqTrain, CodebooksReconstructTwoPointData) {
  // Every training vector is one of two points, so after training each subspace holds both points'
  // sub-vectors and inserted copies of them encode exactly.
  IvfPqIndex idx = make(4, small_config(1, 2, 2, false));
  std::vector<float> a = {1, 0, 0, 0}, b = {0, 0, 3, 4};
  std::vector<float> data;
  // Both conditional expressions name the same existing vector for a given i, so begin and end
  // belong together. A form that made copies would give iterators into two different temporaries.
  for (int i = 0; i < 10; ++i) data.insert(data.end(), (i % 2 ? b : a).begin(), (i % 2 ? b : a).end());
  ASSERT_TRUE(idx.add_training_vectors(data, 10).ok());
  ASSERT_TRUE(idx.train().ok());
  for (size_t m = 0; m < 2; ++m) {
    // The order of the two codewords depends on the seeds, so they are compared as a multiset.
    // Subspace 0 must hold (1,0) and (0,0), subspace 1 (0,0) and (3,4).
    std::multiset<std::pair<float, float>> got{{idx.codebooks()[m][0], idx.codebooks()[m][1]},
                                               {idx.codebooks()[m][2], idx.codebooks()[m][3]}};
    std::multiset<std::pair<float, float>> want{{a[2 * m], a[2 * m + 1]}, {b[2 * m], b[2 * m + 1]}};
    EXPECT_EQ(got, want) << "subspace " << m;
  }
}

// Centroids or codewords that are not numbers would rank nothing and make the index's own bytes
// unloadable: training refuses them and keeps the training vectors. One cluster and one codeword, so
// each is the mean of everything.
TEST(IvfPqTrain, NonFiniteCentroidsOrCodewordsFailTraining) {
  const float huge = 3.0e38f;  // finite, but two of them add up to infinity
  struct Case {
    const char* name;
    std::vector<float> data;  // three vectors of two values
    bool residuals;
    const char* message;
  } cases[] = {
      {"NaN", {kNaN, 0, 1, 0, 2, 0}, false, "Training failed: a centroid is not finite"},
      {"infinity", {0, -kInf, 1, 0, 2, 0}, false, "Training failed: a centroid is not finite"},
      {"too large to add up", {huge, 0, huge, 0, 1, 0}, false, "Training failed: a centroid is not finite"},
      // The mean is -1e38; the first vector's residual, 4e38, is not.
      {"residual too large", {huge, 0, -huge, 0, -huge, 0}, true, "Training failed: a codeword is not finite"},
  };
  for (const Case& c : cases) {
    // The one subspace spans both values, so centroid and codeword are plain means of the three
    // vectors and a single bad value is certain to reach them.
    IvfPqIndex idx = make(2, small_config(1, 1, 1, c.residuals));
    ASSERT_TRUE(idx.add_training_vectors(c.data, 3).ok());
    auto r = idx.train();
    ASSERT_FALSE(r.ok()) << c.name;
    // rfind from position 0 returning 0 is a prefix test: the message may go on after the text
    // given here.
    EXPECT_EQ(r.error().message().rfind(c.message, 0), 0u) << c.name << ": " << r.error().message();
    EXPECT_FALSE(idx.trained());
    EXPECT_EQ(idx.training_count(), 3u) << c.name;
    EXPECT_TRUE(idx.centroids().empty());
    // The refused vectors are still stored, so they have to be cleared before finite ones are
    // added; otherwise the next training would average them in again.
    idx.clear();
    ASSERT_TRUE(idx.add_training_vectors(std::vector<float>{1, 0, 2, 0, 3, 0}, 3).ok());
    EXPECT_TRUE(idx.train().ok()) << c.name;
  }
}

// ---- Insert, delete, search ----------------------------------------------------------------------------

// One cluster, no residuals, codebooks set by hand: ADC distances equal exact squared distances for
// vectors built from codewords.
IvfPqIndex hand_index(bool residuals = false, DistanceMetric metric = DistanceMetric::Euclidean) {
  IvfPqIndex idx = make(4, small_config(1, 2, 4, residuals, metric));
  // The random vectors serve only to reach the trained state that insert() demands. The codebooks
  // have to be set after train(), which would overwrite them.
  std::vector<float> data = grid(8, 4, 9);
  EXPECT_TRUE(idx.add_training_vectors(data, 8).ok());
  EXPECT_TRUE(idx.train().ok());
  // Subspace 0 gets the corners of the unit square and subspace 1 those of a square with side 2,
  // so (1,0,2,0) is coded without loss as codewords 1 and 1.
  idx.set_codebook_for_testing(0, {0, 0, 1, 0, 0, 1, 1, 1});
  idx.set_codebook_for_testing(1, {0, 0, 2, 0, 0, 2, 2, 2});
  return idx;
}

TEST(IvfPqSearch, HandComputedOneClusterWithoutResiduals) {
  IvfPqIndex idx = hand_index();
  ASSERT_TRUE(idx.insert(10, std::vector<float>{1, 0, 2, 0}).ok());
  ASSERT_TRUE(idx.insert(11, std::vector<float>{0, 1, 0, 2}).ok());
  ASSERT_TRUE(idx.insert(12, std::vector<float>{1, 1, 2, 2}).ok());
  ASSERT_TRUE(idx.insert(13, std::vector<float>{0, 0, 0, 0}).ok());
  VectorManifest m = manifest_with_nodes({{10, 100}, {11, 101}, {12, 102}});
  // Query (1,0,2,1): squared distances 10 -> 1, 11 -> 2 + 5 = 7, 12 -> 2, 13 -> 1 + 5 = 6.
  auto r = idx.search(m, std::vector<float>{1, 0, 2, 1}, 3, std::nullopt);
  ASSERT_EQ(r.size(), 3u);
  EXPECT_EQ(r[0].vector_id, 10u);
  EXPECT_EQ(r[0].node_id, 100u);
  EXPECT_EQ(r[0].distance, 1.0f);
  // Under the Euclidean metric the similarity is 1 / (1 + distance), with the squared distance: 1
  // / 2 for distance 1 and 1 / 3 for distance 2.
  EXPECT_EQ(r[0].similarity, 0.5f);
  EXPECT_EQ(r[1].vector_id, 12u);
  EXPECT_EQ(r[1].node_id, 102u);
  EXPECT_EQ(r[1].distance, 2.0f);
  EXPECT_EQ(r[1].similarity, 1.0f / 3.0f);
  EXPECT_EQ(r[2].vector_id, 13u);
  EXPECT_EQ(r[2].node_id, 0u);  // no vector_to_node entry
  EXPECT_EQ(r[2].distance, 6.0f);

  // The largest possible k must act as "all hits", which rules out reserving room for k results up
  // front.
  auto all = idx.search(m, std::vector<float>{1, 0, 2, 1}, UINT64_MAX, std::nullopt);
  ASSERT_EQ(all.size(), 4u);
  EXPECT_EQ(all[3].vector_id, 11u);
  EXPECT_EQ(all[3].node_id, 101u);
  EXPECT_EQ(all[3].distance, 7.0f);

  EXPECT_TRUE(idx.search(m, std::vector<float>{1, 0, 2, 1}, 0, std::nullopt).empty());
  // An explicit n_probe of 0 visits no list and finds nothing. 7 is more than the one cluster
  // there is and simply visits them all.
  EXPECT_TRUE(idx.search(m, std::vector<float>{1, 0, 2, 1}, 5, SearchOptions{0, std::nullopt}).empty());
  EXPECT_EQ(idx.search(m, std::vector<float>{1, 0, 2, 1}, 5, SearchOptions{7, std::nullopt}).size(), 4u);
  // Threshold: similarity 1/(1+d) ≥ 0.4 keeps d ≤ 1.5.
  auto thr = idx.search(m, std::vector<float>{1, 0, 2, 1}, 5, SearchOptions{std::nullopt, 0.4f});
  ASSERT_EQ(thr.size(), 1u);
  EXPECT_EQ(thr[0].vector_id, 10u);
  // Queries of another length find nothing rather than reading past them.
  EXPECT_TRUE(idx.search(m, std::vector<float>{1, 0, 2}, 5, std::nullopt).empty());
}

TEST(IvfPqSearch, NaNDistancesRankLastAndNeverCrash) {
  IvfPqIndex idx = hand_index();
  for (uint64_t id = 0; id < 50; ++id) ASSERT_TRUE(idx.insert(id, std::vector<float>{1, 1, 2, 2}).ok());
  VectorManifest m = manifest_with_nodes({});
  // Every candidate has a NaN distance, which breaks the strict ordering that sorts and heaps rely
  // on unless NaN is given a fixed place. The search must still fill all 10 places.
  auto r = idx.search(m, std::vector<float>{kNaN, 0, 0, 0}, 10, std::nullopt);
  EXPECT_EQ(r.size(), 10u);
  for (auto& h : r) EXPECT_TRUE(std::isnan(h.distance));
  // A later finite candidate pushes NaN ones out.
  ASSERT_TRUE(idx.remove(3, std::vector<float>{1, 1, 2, 2}));
  // Each vector gets NaN from the first query and 0 from the second. With "min" the number must
  // win over NaN, whichever query came first.
  auto multi = idx.search_multi(m, {{kNaN, 0, 0, 0}, {1, 1, 2, 2}}, 5, "min", std::nullopt);
  ASSERT_FALSE(multi.empty());
  EXPECT_EQ(multi[0].distance, 0.0f);
}

TEST(IvfPqSearch, InsertDeleteSemantics) {
  IvfPqIndex idx = hand_index();
  VectorManifest m = manifest_with_nodes({});
  // Before training a removal reports that nothing was removed, while an insert is an error. The
  // temporaries keep the trained index out of these checks.
  EXPECT_FALSE(make(4, small_config(1, 2, 4, false)).remove(1, std::vector<float>{0, 0, 0, 0}));
  EXPECT_EQ(make(4, small_config(1, 2, 4, false)).insert(1, std::vector<float>{0, 0, 0, 0}).error().message(),
            "Index not trained");
  EXPECT_EQ(idx.insert(1, std::vector<float>{0, 0, 0}).error().message(), "Dimension mismatch: expected 4, got 3");

  // Same id twice with different vectors: two list entries, the second code.
  ASSERT_TRUE(idx.insert(5, std::vector<float>{0, 0, 0, 0}).ok());
  // The code map keeps one code per id, so the second insert replaces the first code, but the list
  // gets a second entry. Both entries are then scored with the new code, giving two hits at
  // distance 0, and total_vectors counts list entries, not ids.
  ASSERT_TRUE(idx.insert(5, std::vector<float>{1, 1, 2, 2}).ok());
  auto r = idx.search(m, std::vector<float>{1, 1, 2, 2}, 10, std::nullopt);
  ASSERT_EQ(r.size(), 2u);
  EXPECT_EQ(r[0].distance, 0.0f);
  EXPECT_EQ(r[1].distance, 0.0f);
  EXPECT_EQ(idx.stats().total_vectors, 2u);

  // A removal takes the code and one list entry. The entry left behind has no code to be scored
  // with, so it yields no hit, though stats still count it.
  EXPECT_TRUE(idx.remove(5, std::vector<float>{1, 1, 2, 2}));
  EXPECT_TRUE(idx.search(m, std::vector<float>{1, 1, 2, 2}, 10, std::nullopt).empty());  // list entry, no code
  EXPECT_EQ(idx.stats().total_vectors, 1u);
  // The return value tells whether a code was removed. It is false here even though the leftover
  // list entry goes and the count falls to 0.
  EXPECT_FALSE(idx.remove(5, std::vector<float>{1, 1, 2, 2}));  // no code left; the list entry goes
  EXPECT_EQ(idx.stats().total_vectors, 0u);
  EXPECT_FALSE(idx.remove(99, std::vector<float>{1, 1, 2, 2}));
  // A vector of the wrong length is reported as "not removed" rather than as an error.
  EXPECT_FALSE(idx.remove(5, std::vector<float>{1, 1}));

  idx.clear();
  EXPECT_TRUE(idx.search(m, std::vector<float>{1, 1, 2, 2}, 10, std::nullopt).empty());
}

TEST(IvfPqSearch, ListsGrowGeometricallyUnderManyInserts) {
  // Inserts into one list must not reallocate it each time (that copies the whole list per insert,
  // quadratic in the list's length).
  IvfPqIndex idx = hand_index();
  size_t reallocations = 0, capacity = 0;
  for (uint64_t id = 0; id < 4096; ++id) {
    ASSERT_TRUE(idx.insert(id, std::vector<float>{1, 0, 2, 0}).ok());
    const size_t now = idx.inverted_lists().at(0).capacity();
    // A change of capacity stands for one reallocation. Doubling from 1 up to 4096 = 2^12 takes 13
    // of them, so the limit of 16 leaves some room, while growth by a fixed amount would go far
    // past it.
    if (now != capacity) ++reallocations;
    capacity = now;
  }
  EXPECT_EQ(idx.inverted_lists().at(0).size(), 4096u);
  EXPECT_LE(reallocations, 16u);
  EXPECT_EQ(idx.stats().total_vectors, 4096u);
}

TEST(IvfPqSearch, StaleListEntriesScoreWithTheIdsCurrentCode) {
  // Two far clusters; codewords (0,0) and (100,100).
  IvfPqIndex idx = make(2, small_config(2, 1, 2, false));
  std::vector<float> data;
  for (int i = 0; i < 10; ++i) data.insert(data.end(), {i % 2 ? 100.0f : 0.0f, i % 2 ? 100.0f : 0.0f});
  ASSERT_TRUE(idx.add_training_vectors(data, 10).ok());
  ASSERT_TRUE(idx.train().ok());
  // Training may number the two codewords either way, so they are fixed here to make the distances
  // below known in advance.
  idx.set_codebook_for_testing(0, {0, 0, 100, 100});
  VectorManifest m = manifest_with_nodes({});
  const std::vector<float> near0 = {1, 1}, near1 = {99, 99};
  auto probe_near0 = [&] {
    std::multiset<uint64_t> ids;
    // One probe visits only the list of the cluster nearest to (1,1), so a hit shows that the id
    // has an entry in that list and a code.
    for (auto& h : idx.search(m, near0, 10, SearchOptions{1, std::nullopt})) ids.insert(h.vector_id);
    return ids;
  };
  ASSERT_TRUE(idx.insert(1, near0).ok());
  // Deleted through the other cluster: the code goes, the list entry in cluster "near0" stays.
  EXPECT_TRUE(idx.remove(1, near1));
  EXPECT_EQ(probe_near0(), std::multiset<uint64_t>{});
  // A stale entry for id 1 that pointed at the slot instead of asking for the id's code would now
  // show up as a second hit with the code of id 2.
  ASSERT_TRUE(idx.insert(2, near0).ok());  // takes the freed code slot
  EXPECT_EQ(probe_near0(), std::multiset<uint64_t>{2});
  // Id 1 gets a code again, in the other cluster: its stale entry scores with that code.
  ASSERT_TRUE(idx.insert(1, near1).ok());
  auto hits = idx.search(m, near0, 10, SearchOptions{1, std::nullopt});
  ASSERT_EQ(hits.size(), 2u);
  EXPECT_EQ(hits[0].vector_id, 2u);
  // The code of id 2 stands for (0,0), so the distance from (1,1) is 1 + 1 = 2. Id 1 now has the
  // code of (100,100), which gives 99^2 * 2 = 19602 through its old list entry.
  EXPECT_EQ(hits[0].distance, 2.0f);
  EXPECT_EQ(hits[1].vector_id, 1u);
  EXPECT_EQ(hits[1].distance, 99.0f * 99.0f * 2.0f);
}

// Every list entry is scored with the code its id has in the code map at the time of the search, or
// not at all when it has none, whatever inserts, re-inserts and deletes (from any cluster) came
// before. The reference reads the lists and the map through the accessors and scores alone.
TEST(IvfPqSearch, RandomInsertsAndDeletesScoreEveryEntryWithItsCurrentCode) {
  for (bool residuals : {false, true}) {
    std::mt19937 gen(residuals ? 11 : 12);
    std::uniform_real_distribution<float> val(-10.0f, 10.0f);
    const size_t dims = 4;
    IvfPqIndex idx = make(dims, small_config(4, 2, 8, residuals));
    std::vector<float> data(400 * dims);
    for (float& v : data) v = val(gen);
    ASSERT_TRUE(idx.add_training_vectors(data, 400).ok());
    ASSERT_TRUE(idx.train().ok());
    const VectorManifest m = manifest_with_nodes({});
    auto random_vector = [&] {
      std::vector<float> v(dims);
      for (float& x : v) x = val(gen);
      return v;
    };
    auto check = [&](int step) {
      const std::vector<float> q = random_vector();
      // An id that was inserted twice into a list gives the same distance and id twice, so a plain
      // set would hide a lost or doubled hit.
      std::multiset<std::pair<float, uint64_t>> want;
      for (const auto& [cluster, ids] : idx.inverted_lists()) {
        std::vector<float> query = q;
        // Residual codes describe the offset from the list's centroid, so the query has to be
        // shifted by that centroid, and each list needs a table of its own.
        if (residuals) {
          for (size_t j = 0; j < dims; ++j) query[j] -= idx.centroids()[cluster * dims + j];
        }
        const std::vector<float> table = idx.compute_distance_table(query);
        for (uint64_t id : ids) {
          // find() gives null for an id whose code was deleted; its list entry then adds nothing
          // to the expected hits.
          if (const uint8_t* code = idx.codes().find(id)) want.insert({adc_distance(table, code, 2, 8), id});
        }
      }
      std::multiset<std::pair<float, uint64_t>> got;
      // All 4 lists are visited and k is unlimited, so the result can be compared as a whole and
      // not just its best part.
      for (const auto& h : idx.search(m, q, UINT64_MAX, SearchOptions{4, std::nullopt})) got.insert({h.distance, h.vector_id});
      ASSERT_EQ(got, want) << "step " << step << (residuals ? " with residuals" : "");
    };
    for (int step = 0; step < 600; ++step) {
      // 600 steps on only 40 ids make repeated inserts, deletes of absent ids and reuse of freed
      // slots frequent.
      const uint64_t id = gen() % 40;
      const std::vector<float> v = random_vector();
      if (gen() % 3 == 0) {
        idx.remove(id, v);  // usually through another cluster than the id's entries lie in
      } else {
        ASSERT_TRUE(idx.insert(id, v).ok());
      }
      if (step % 10 == 0) check(step);
    }
    // The same state restored from its parts scores alike.
    IvfPqIndex::InvertedLists lists = idx.inverted_lists();
    IvfPqIndex::Codes codes;
    // Two subspaces make a code of 2 bytes, hence c + 2. The bytes are copied into a map of their
    // own, from which the second index is built.
    idx.codes().for_each([&](uint64_t id, const uint8_t* c) { codes[id] = std::vector<uint8_t>(c, c + 2); });
    auto restored = IvfPqIndex::from_parts(idx.config(), idx.centroids(), lists, codes, idx.codebooks(),
                                           idx.centroid_distances(), dims, true);
    ASSERT_TRUE(restored.ok());
    const std::vector<float> q = random_vector();
    auto a = idx.search(m, q, UINT64_MAX, SearchOptions{4, std::nullopt});
    auto b = restored->search(m, q, UINT64_MAX, SearchOptions{4, std::nullopt});
    std::multiset<std::pair<float, uint64_t>> sa, sb;
    for (auto& h : a) sa.insert({h.distance, h.vector_id});
    for (auto& h : b) sb.insert({h.distance, h.vector_id});
    EXPECT_EQ(sa, sb);
  }
}

// A search for few hits stops scoring candidates (and building residual tables) that cannot enter
// its full heap; what it returns are still the k smallest exact distances of all listed codes, on
// every kernel path.
TEST(IvfPqSearch, FewHitsAreTheSmallestExactDistances) {
  for (KernelPath path : supported_kernel_paths()) {
    ASSERT_TRUE(force_kernel_path(path));
    for (bool residuals : {false, true}) {
      std::mt19937 gen(residuals ? 21 : 22);
      std::normal_distribution<float> val(0.0f, 1.0f);
      // 32 dimensions in 16 subspaces leave 2 values each. With 16 table entries to add per code
      // there is room to stop in the middle of a sum, which a code of one or two bytes would
      // hardly offer.
      const size_t dims = 32, ns = 16, n = 600;
      IvfPqIndex idx = make(dims, small_config(4, ns, 16, residuals));
      std::vector<float> data(n * dims);
      for (float& v : data) v = val(gen);
      ASSERT_TRUE(idx.add_training_vectors(data, n).ok());
      ASSERT_TRUE(idx.train().ok());
      for (size_t i = 0; i < n; ++i) ASSERT_TRUE(idx.insert(i, std::span<const float>(data.data() + i * dims, dims)).ok());
      const VectorManifest m = manifest_with_nodes({});
      for (int round = 0; round < 10; ++round) {
        std::vector<float> q(dims);
        for (float& x : q) x = val(gen);
        std::vector<float> want;
        for (const auto& [cluster, ids] : idx.inverted_lists()) {
          std::vector<float> query = q;
          if (residuals) {
            for (size_t j = 0; j < dims; ++j) query[j] -= idx.centroids()[cluster * dims + j];
          }
          const std::vector<float> table = idx.compute_distance_table(query);
          // Nothing is deleted in this test, so each listed id has a code and the result of find()
          // can be used without a check.
          for (uint64_t id : ids) want.push_back(adc_distance(table, idx.codes().find(id), ns, 16));
        }
        std::sort(want.begin(), want.end());
        // With 600 vectors, even k = 40 leaves most candidates outside the heap, so its bound is
        // in use for most of the search. No n_probe is passed, so the configured 4 covers all the
        // lists.
        for (uint64_t k : {1, 5, 40}) {
          std::vector<float> got;
          for (const auto& h : idx.search(m, q, k, std::nullopt)) got.push_back(h.distance);
          // Only distances are compared: codes can coincide, and with a tie at the cut either id
          // would be a right answer.
          EXPECT_EQ(got, std::vector<float>(want.begin(), want.begin() + static_cast<ptrdiff_t>(k)))
              << kernel_path_name(path) << (residuals ? " with residuals" : "") << ", k " << k;
        }
      }
    }
  }
  reset_kernel_path();
}

// Under the dot-product metric a search estimates the negated inner product of the query with the
// coded vector (with residual codes: with its list's centroid plus its residual). Codebooks holding
// every integer from -128 to 127 code integer vectors exactly, so the search must find what exact
// inner-product search finds, to the bit, whichever lists the vectors fall in, however few hits it
// keeps (partial sums of inner products may fall as well as rise) and on every kernel path.
TEST(IvfPqSearch, DotProductWithExactCodesIsExactInnerProductSearch) {
  const size_t dims = 8, ns = 8, nc = 256, clusters = 3, n = 300;
  std::vector<float> book(nc);
  // Codeword k stands for k - 128, so byte 0 means -128 and byte 255 means 127. With 8 dimensions
  // in 8 subspaces each value has its own byte, and an integer in that range is coded without
  // loss.
  for (size_t k = 0; k < nc; ++k) book[k] = static_cast<float>(static_cast<int>(k) - 128);
  for (KernelPath path : supported_kernel_paths()) {
    ASSERT_TRUE(force_kernel_path(path));
    for (bool residuals : {false, true}) {
      std::mt19937 gen(residuals ? 31 : 32);
      std::uniform_int_distribution<int> val(-30, 30);  // residuals stay within -60..60
      auto random_vector = [&] {
        std::vector<float> v(dims);
        for (float& x : v) x = static_cast<float>(val(gen));
        return v;
      };
      std::vector<float> centroids;
      IvfPqIndex::InvertedLists lists;
      for (size_t c = 0; c < clusters; ++c) {
        // The centroids are integers too, so residuals stay integers. The sums stay far below
        // 2^24, up to which a float holds every integer exactly, and so the order of addition
        // cannot change a result.
        const std::vector<float> v = random_vector();
        centroids.insert(centroids.end(), v.begin(), v.end());
        lists[c] = {};
      }
      // Built from parts instead of trained, because trained centroids and codewords would be
      // means and not whole numbers. The empty lists and missing codes are filled by the inserts
      // below.
      auto built = IvfPqIndex::from_parts(small_config(clusters, ns, nc, residuals, DistanceMetric::DotProduct),
                                          centroids, lists, {}, std::vector<std::vector<float>>(ns, book),
                                          std::nullopt, dims, true);
      ASSERT_TRUE(built.ok()) << built.error().message();
      IvfPqIndex& idx = built.value();
      std::vector<std::vector<float>> data;
      for (size_t i = 0; i < n; ++i) {
        data.push_back(random_vector());
        ASSERT_TRUE(idx.insert(i, data.back()).ok());
      }
      size_t filled = 0;
      for (const auto& [cluster, ids] : idx.inverted_lists()) filled += ids.empty() ? 0 : 1;
      // If all vectors fell into one list, the test would say nothing about hits being merged from
      // lists with different centroids.
      EXPECT_GT(filled, 1u);
      const VectorManifest m = manifest_with_nodes({});
      for (int round = 0; round < 5; ++round) {
        const std::vector<float> q = random_vector();
        std::vector<std::pair<float, uint64_t>> exact;
        for (size_t i = 0; i < n; ++i) exact.push_back({dot_product_distance(q, data[i]), i});
        std::sort(exact.begin(), exact.end());
        for (uint64_t k : {uint64_t{1}, uint64_t{10}, uint64_t{n}}) {
          const auto hits = idx.search(m, q, k, SearchOptions{clusters, std::nullopt});
          ASSERT_EQ(hits.size(), k);
          std::vector<std::pair<float, uint64_t>> got;
          for (size_t j = 0; j < hits.size(); ++j) {
            if (j > 0) {
              // Under this metric the distance is the negated inner product, so ascending distance
              // means the largest product first, and the similarity is the distance with its sign
              // turned.
              EXPECT_LE(hits[j - 1].distance, hits[j].distance);
            }
            EXPECT_EQ(hits[j].similarity, -hits[j].distance);
            got.push_back({hits[j].distance, hits[j].vector_id});
          }
          std::sort(got.begin(), got.end());
          // Integer products often tie, so for a small k only the distances at each rank are
          // fixed. The ids can be compared once k takes in all the vectors.
          for (size_t j = 0; j < k; ++j) {
            EXPECT_EQ(got[j].first, exact[j].first) << kernel_path_name(path) << (residuals ? " with residuals" : "")
                                                    << ", k " << k << ", hit " << j;
          }
          if (k == n) {
            EXPECT_EQ(got, exact);  // every id, each with its exact distance
          }
        }
      }
    }
  }
  reset_kernel_path();
}

TEST(IvfPqSearch, ResidualsUseTheListCentroid) {
  // Two far clusters; with residuals, vectors of either cluster encode relative to their centroid.
  IvfPqIndex idx = make(2, small_config(2, 1, 4, true));
  std::vector<float> data;
  for (int i = 0; i < 20; ++i) {
    float base = i % 2 ? 100.0f : 0.0f;
    // Even i gives offsets 0 and 0.2 near 0, odd i gives 0.1 and 0.3 near 100, so the parity of an
    // id tells its cluster. The residuals within both groups are small, and four codewords serve
    // both.
    data.push_back(base + static_cast<float>(i % 4) * 0.1f);
    data.push_back(base);
  }
  ASSERT_TRUE(idx.add_training_vectors(data, 20).ok());
  ASSERT_TRUE(idx.train().ok());
  for (uint64_t i = 0; i < 20; ++i) ASSERT_TRUE(idx.insert(i, std::span<const float>(data).subspan(i * 2, 2)).ok());
  VectorManifest m = manifest_with_nodes({});
  // One probe visits the cluster near (100,100), which holds the ten odd ids. Scoring against the
  // wrong centroid would shift the residuals by about 100.
  auto r = idx.search(m, std::vector<float>{100.0f, 100.0f}, 5, SearchOptions{1, std::nullopt});
  ASSERT_EQ(r.size(), 5u);
  for (auto& h : r) EXPECT_EQ(h.vector_id % 2, 1u);
  for (size_t i = 1; i < r.size(); ++i) EXPECT_LE(r[i - 1].distance, r[i].distance);
}

TEST(IvfPqSearch, MultiQueryMaxAggregation) {
  IvfPqIndex idx = hand_index();
  ASSERT_TRUE(idx.insert(1, std::vector<float>{1, 0, 2, 0}).ok());  // node 10
  ASSERT_TRUE(idx.insert(2, std::vector<float>{0, 1, 0, 2}).ok());  // node 20
  VectorManifest m = manifest_with_nodes({{1, 10}, {2, 20}});
  std::vector<std::vector<float>> qs = {{1, 0, 2, 0}, {0, 1, 0, 2}};
  // Distances: q0 -> 1: 0, 2: 10; q1 -> 1: 10, 2: 0. Max: both 10.
  auto r = idx.search_multi(m, qs, 5, "max", std::nullopt);
  ASSERT_EQ(r.size(), 2u);
  EXPECT_EQ(r[0].distance, 10.0f);
  EXPECT_EQ(r[1].distance, 10.0f);
  // Each vector's two distances add up to 0 + 10 = 10. Since the vectors tie, only the distance of
  // the single hit is checked and not its id.
  auto sum = idx.search_multi(m, qs, 1, "sum", std::nullopt);
  ASSERT_EQ(sum.size(), 1u);
  EXPECT_EQ(sum[0].distance, 10.0f);
  // This overload takes the manifest as JSON text and must hand back the parser's error, here for
  // text that ends too early, instead of an empty result.
  auto bad = idx.search_multi(std::string_view("{"), qs, 1, "min", std::nullopt);
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().display().rfind("EOF while parsing", 0), 0u) << bad.error().display();
}

}  // namespace
}  // namespace tovik
