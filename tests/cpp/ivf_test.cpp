/*
 * Exercises the inverted-file index from configuration and training through insertion, search,
 * removal and multi-query merging, on six fixed 2-d points whose distances can be worked out by
 * hand. Most tests pair a store, which supplies the manifest that holds vectors and nodes, with an
 * index that keeps only centroids and lists of vector ids, so a search needs both and the ids in
 * them must agree. Indexes come either from training or from a restore with chosen centroids,
 * which makes the probed list predictable. Successful single searches go through one helper that
 * also compares the three ways of resolving candidates, while expected errors are read from direct
 * calls.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <memory>
#include <vector>

#include "vector/distance.h"
#include "vector/ivf/index.h"

namespace tovik {
namespace {

using Lists = IvfIndex::InvertedLists;

// Two well separated groups of three points; node ids 100.. and 110.., vector ids 0..5.
const std::vector<std::vector<float>> kPoints = {{1, 1}, {2, 1}, {1, 3}, {11, 11}, {12, 11}, {11, 14}};
// Runs parallel to kPoints: entry i is the node of vector id i, so both arrays must keep the same
// length and order.
const std::vector<NodeId> kNodes = {100, 101, 102, 110, 111, 112};

// The small sizes spread six vectors over several blocks: fragment 0 holds row groups {0,1} and
// {2,3}, fragment 1 holds {4,5}. Tests that damage a manifest address its parts by these
// positions, so changing the sizes breaks them.
VectorStore make_store(DistanceMetric metric = DistanceMetric::Euclidean, bool normalize = false) {
  VectorStoreConfig c;
  c.dimensions = 2;
  c.metric = metric;
  c.row_group_size = 2;
  c.fragment_target_size = 4;
  c.normalize_on_insert = normalize;
  VectorStore store(c);
  for (size_t i = 0; i < kPoints.size(); ++i) {
    auto id = store.insert(kNodes[i], kPoints[i]);
    // Ids must come out dense from 0, because the tests use a vector id directly as an index into
    // kPoints and kNodes.
    EXPECT_TRUE(id.ok() && *id == i);
  }
  return store;
}

IvfConfig ivf_config(uint64_t clusters, uint64_t probes, DistanceMetric metric = DistanceMetric::Euclidean) {
  IvfConfig c;
  c.n_clusters = clusters;
  c.n_probe = probes;
  c.metric = metric;
  return c;
}

// An index with fixed centroids at the two group centres, filled with every point.
IvfIndex hand_made_index(uint64_t probes = 1) {
  // Centroids are one flat array, cluster after cluster, so four floats make two 2-d centroids.
  // The last three arguments stand for no training buffer, a training count of 0 and an index
  // already trained, which is why insert works without a call to train.
  IvfIndex index = IvfIndex::restore(2, ivf_config(2, probes), {1.5f, 1.5f, 11, 11}, Lists{{0, {}}, {1, {}}},
                                     std::nullopt, 0, true);
  // Each insert goes to the list of the nearest centroid and appends there, so this order gives
  // the lists {0,1,2} and {3,4,5}. Point 2 at (1,3) is about 1.58 from the first centroid and far
  // from the second.
  for (size_t i = 0; i < kPoints.size(); ++i) EXPECT_TRUE(index.insert(i, kPoints[i]).ok());
  return index;
}

// Every search is made three times: straight against the manifest, through a lookup made from it,
// and through the lists laid out with the lookup's vectors; all must resolve every candidate alike.
std::vector<SearchResult> search_ok(const IvfIndex& index, const VectorManifest& m, std::vector<float> q, uint64_t k,
                                    std::optional<SearchOptions> options = std::nullopt) {
  // This first result is the reference for the other two, and the one handed back to the test.
  auto r = index.search(m, q, k, options);
  EXPECT_TRUE(r.ok()) << r.error().message();
  // The lookup gets its own copy of the manifest under shared ownership, so it does not depend on
  // how long the caller's m lives.
  auto lookup = std::make_shared<const ManifestLookup>(std::make_shared<VectorManifest>(m));
  auto through_lookup = index.search(*lookup, q, k, options);
  EXPECT_TRUE(through_lookup.ok());
  // Both results are dereferenced below, which is valid only when both succeeded; a failure has
  // already been recorded by the expectations.
  if (r.ok() && through_lookup.ok()) {
    EXPECT_EQ(*through_lookup, *r);
  }
  auto through_lists = index.search(ListVectors(index, lookup), q, k, options);
  EXPECT_TRUE(through_lists.ok());
  if (r.ok() && through_lists.ok()) {
    EXPECT_EQ(*through_lists, *r);
  }
  // A failed search yields an empty list, so a caller that compares whole results can carry on
  // after the recorded failure.
  return r.ok() ? *r : std::vector<SearchResult>{};
}

std::vector<uint64_t> ids(const std::vector<SearchResult>& rs) {
  std::vector<uint64_t> out;
  for (const auto& r : rs) out.push_back(r.vector_id);
  return out;
}

// Builds the expected hit with the library's own distance function, so that results can be
// compared for exact float equality. Similarity falls from 1 at distance 0 towards 0 as the
// distance grows.
SearchResult euclidean_hit(uint64_t id, const std::vector<float>& q) {
  const float d = euclidean_distance(q, kPoints[id]);
  return SearchResult{id, kNodes[id], d, 1.0f / (1.0f + d)};
}

TEST(IvfTest, HandMadeSetGivesExpectedHits) {
  const VectorStore store = make_store();
  const IvfIndex index = hand_made_index();
  EXPECT_EQ(index.inverted_lists().at(0), (std::vector<uint64_t>{0, 1, 2}));
  EXPECT_EQ(index.inverted_lists().at(1), (std::vector<uint64_t>{3, 4, 5}));

  // From (11,12) the second group lies at distances 1, about 1.41 and 2, so k = 2 leaves out
  // vector 5.
  const std::vector<float> q = {11, 12};
  // One probe: only the second group is searched.
  EXPECT_EQ(search_ok(index, store.manifest(), q, 2),
            (std::vector<SearchResult>{euclidean_hit(3, q), euclidean_hit(4, q)}));
  // The nearest hit is at distance 1, and 1 / (1 + 1) = 0.5.
  EXPECT_EQ(search_ok(index, store.manifest(), q, 2)[0].similarity, 0.5f);
  // All probes and k = "everything" (a sign-extended -1): every point, nearest first.
  SearchOptions all;
  // A probe count above the number of clusters is cut down to it, so this scans both lists. The
  // first group then follows at about 13.5, 14.2 and 14.9 for vectors 2, 1 and 0.
  all.n_probe = UINT64_MAX;
  EXPECT_EQ(ids(search_ok(index, store.manifest(), q, UINT64_MAX, all)), (std::vector<uint64_t>{3, 4, 5, 2, 1, 0}));
  // The text manifest gives the same answers as the in-memory one.
  auto parsed = VectorManifest::from_json(store.manifest().to_json());
  ASSERT_TRUE(parsed.ok());
  EXPECT_EQ(search_ok(index, *parsed, q, 3, all), search_ok(index, store.manifest(), q, 3, all));
}

TEST(IvfTest, TrainedIndexFindsNeighbours) {
  const VectorStore store = make_store();
  // Probing both clusters makes the hits independent of how training happens to split the points.
  IvfIndex index(2, ivf_config(2, 2));
  std::vector<float> flat;
  for (const auto& p : kPoints) flat.insert(flat.end(), p.begin(), p.end());
  ASSERT_TRUE(index.add_training_vectors(flat, 6).ok());
  ASSERT_TRUE(index.train().ok());
  EXPECT_TRUE(index.trained());
  // Successful training releases its buffer: the optional is empty, not a vector of size zero.
  EXPECT_FALSE(index.training_vectors().has_value());
  EXPECT_EQ(index.centroids().size(), 4u);
  for (size_t i = 0; i < kPoints.size(); ++i) ASSERT_TRUE(index.insert(i, kPoints[i]).ok());
  const std::vector<float> q = {1, 1};
  // The distances from (1,1) are 0, 1 and 2, and the next point is more than 14 away.
  EXPECT_EQ(search_ok(index, store.manifest(), q, 3),
            (std::vector<SearchResult>{euclidean_hit(0, q), euclidean_hit(1, q), euclidean_hit(2, q)}));
  const IvfStats s = index.stats();
  EXPECT_TRUE(s.trained);
  EXPECT_EQ(s.n_clusters, 2u);
  EXPECT_EQ(s.total_vectors, 6u);
  EXPECT_EQ(s.avg_vectors_per_cluster, 3.0);
  // With exactly two clusters, the smallest and largest sizes add up to the total whatever the
  // split, so no particular clustering is assumed.
  EXPECT_EQ(s.min_cluster_size + s.max_cluster_size, 6u);
}

TEST(IvfTest, CosineSearchNormalisesTheQueryAndHonoursTheThreshold) {
  VectorStoreConfig c;
  c.dimensions = 2;
  VectorStore store(c);  // cosine, normalised on insert
  ASSERT_TRUE(store.insert(1, std::vector<float>{1, 0}).ok());
  ASSERT_TRUE(store.insert(2, std::vector<float>{0, 1}).ok());
  ASSERT_TRUE(store.insert(3, std::vector<float>{1, 1}).ok());
  // The ids are placed in the only list directly, so this search rests on the restored state and
  // no insert is involved.
  IvfIndex index = IvfIndex::restore(2, ivf_config(1, 1, DistanceMetric::Cosine), {1, 0}, Lists{{0, {0, 1, 2}}},
                                     std::nullopt, 0, true);
  SearchOptions o;
  // The threshold is an upper bound on distance. The distances here are 0, 1 and about 0.29, so
  // vector 1 is dropped although k = 10 has room for it.
  o.threshold = 0.5f;
  // The query has length 2 and must be scaled to (1,0) first; unscaled, its dot product with
  // vector 0 would be 2 and the distance would not be 0.
  auto hits = search_ok(index, store.manifest(), {2, 0}, 10, o);
  ASSERT_EQ(ids(hits), (std::vector<uint64_t>{0, 2}));
  EXPECT_EQ(hits[0].distance, 0.0f);
  EXPECT_EQ(hits[0].similarity, 1.0f);
  // Against the unit query (1,0) the dot product is just the first component of the stored vector,
  // about 0.707 for the normalised (1,1).
  EXPECT_EQ(hits[1].distance, 1.0f - (*store.get(3))[0]);
  EXPECT_EQ(hits[1].node_id, 3u);
  for (const auto& h : hits) EXPECT_LE(h.distance, 0.5f);
}

TEST(IvfTest, EqualCentroidDistancesProbeTheLowerClusterFirst) {
  const VectorStore store = make_store();
  // The same two vectors are tried in swapped lists, so the winner must follow from the cluster
  // number and not from the vector or its id.
  for (const Lists& lists : {Lists{{0, {0}}, {1, {3}}}, Lists{{0, {3}}, {1, {0}}}}) {
    // Both centroids are at distance 1 from the query (0,0), and with a single probe the tie
    // decides which list is read at all.
    IvfIndex index = IvfIndex::restore(2, ivf_config(2, 1), {1, 0, -1, 0}, lists, std::nullopt, 0, true);
    EXPECT_EQ(ids(search_ok(index, store.manifest(), {0, 0}, 5)), lists.at(0));
  }
}

// The probe order is a stable sort of the clusters by distance (NaN last, −0 and +0 alike), for few
// probes among many clusters and for many, on distances full of ties.
TEST(IvfTest, ProbeOrderIsTheStableSortByDistance) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  // Ten values for up to 1024 clusters guarantee many ties, and they include both zeros, both
  // infinities and NaN.
  const float values[] = {0.5f, -0.0f, 0.0f, nan, inf, -inf, 0.25f, -1.0f, 0.5f, 1e-30f};
  uint64_t state = 12345;
  // A linear congruential generator with a fixed seed repeats the same sequence on each run. The
  // unsigned product wraps by design, and the shift drops the low bits, which are the least random
  // ones in such a generator.
  auto next = [&] { return (state = state * 6364136223846793005ull + 1442695040888963407ull) >> 33; };
  for (size_t clusters : {1, 5, 100, 1024}) {
    std::vector<float> d(clusters);
    for (int round = 0; round < 3; ++round) {
      for (float& x : d) x = values[next() % std::size(values)];
      std::vector<uint32_t> want(clusters);
      // Starting from ascending cluster numbers is what makes the stable sort leave equal
      // distances in order of cluster number.
      for (size_t c = 0; c < clusters; ++c) want[c] = static_cast<uint32_t>(c);
      std::stable_sort(want.begin(), want.end(), [&](uint32_t a, uint32_t b) { return distance_less(d[a], d[b]); });
      // The counts run from no probe at all to more probes than clusters, where the result must
      // stop at the number of clusters.
      for (size_t probes : {size_t{0}, size_t{1}, size_t{3}, size_t{8}, size_t{64}, size_t{65}, size_t{200}, clusters,
                            clusters + 5}) {
        // The filler 99999 is larger than any cluster number used here, so a slot counted in n but
        // left unwritten shows up in the comparison.
        std::vector<uint32_t> got(clusters + 5, 99999);
        const size_t n = nearest_clusters(d.data(), clusters, probes, got.data());
        // This has to stop the test on failure, since n is used below to advance an iterator in
        // want.
        ASSERT_EQ(n, std::min(probes, clusters));
        got.resize(n);
        EXPECT_EQ(got, std::vector<uint32_t>(want.begin(), want.begin() + static_cast<ptrdiff_t>(n)))
            << clusters << " clusters, " << probes << " probes";
      }
    }
  }
}

TEST(IvfTest, LifecycleErrors) {
  IvfIndex index(4, ivf_config(10, 2));
  const VectorStore store = make_store();
  // Being untrained is answered with an empty result before dimensions are compared: the index has
  // 4 dimensions, the store 2, and there is still no error.
  EXPECT_TRUE(search_ok(index, store.manifest(), {1, 2, 3, 4}, 5).empty());
  EXPECT_FALSE(index.remove(0, std::vector<float>{1, 2, 3, 4}));
  EXPECT_EQ(index.insert(0, std::vector<float>{1, 2, 3, 4}).error().message(), "Index not trained");

  // Three vectors of 4 dimensions need 12 floats, and a shorter buffer is refused.
  EXPECT_EQ(index.add_training_vectors(std::vector<float>(10, 1.0f), 3).error().message(),
            "Dimension mismatch: expected 12, got 10");
  std::vector<float> fourteen(14);
  for (size_t i = 0; i < 14; ++i) fourteen[i] = float(i);
  // A longer buffer is accepted and the surplus is ignored: of 14 floats the first 12 are kept.
  ASSERT_TRUE(index.add_training_vectors(fourteen, 3).ok());
  EXPECT_EQ(index.training_vectors()->size(), 12u);
  EXPECT_EQ(index.training_count(), 3u);
  // Sign-extended counts: sizes that overflow are mismatches, never allocations.
  EXPECT_EQ(index.add_training_vectors(fourteen, UINT64_MAX).error().kind(), IvfError::Kind::DimensionMismatch);
  EXPECT_EQ(IvfIndex(UINT64_MAX, ivf_config(2, 2)).add_training_vectors(fourteen, 1).error().kind(),
            IvfError::Kind::DimensionMismatch);

  // Batches add up, 3 + 2 = 5 vectors, which is still below the 10 clusters asked for.
  ASSERT_TRUE(index.add_training_vectors(std::vector<float>(8, 2.0f), 2).ok());
  EXPECT_EQ(index.train().error().message(), "Not enough training vectors: 5 < 10 clusters");
  EXPECT_EQ(index.training_count(), 5u) << "a failed training keeps the vectors for a retry";

  IvfIndex small(4, ivf_config(4, 2));
  std::vector<float> training;
  for (int i = 0; i < 8; ++i) {
    std::vector<float> v = {float(i), float(i % 3), 1, float(-i)};
    training.insert(training.end(), v.begin(), v.end());
  }
  ASSERT_TRUE(small.add_training_vectors(training, 8).ok());
  ASSERT_TRUE(small.train().ok());
  const IvfStats s = small.stats();
  EXPECT_EQ(s.n_clusters, 4u);
  // Training only places the centroids. The training vectors do not enter the lists, so all four
  // clusters start out empty.
  EXPECT_EQ(s.total_vectors, 0u);
  EXPECT_EQ(s.empty_cluster_count, 4u);
  EXPECT_EQ(s.min_cluster_size, 0u);
  EXPECT_EQ(s.max_cluster_size, 0u);
  // The average divides by the number of clusters, not by the number of filled ones, so it is
  // defined here as 0 / 4.
  EXPECT_EQ(s.avg_vectors_per_cluster, 0.0);
  EXPECT_EQ(small.add_training_vectors(training, 1).error().message(), "Index already trained");
  const std::vector<float> centroids = small.centroids();
  // Training again succeeds without doing anything, even though the buffer is gone, and the
  // centroids stay as they were.
  EXPECT_TRUE(small.train().ok());
  EXPECT_EQ(small.centroids(), centroids);
  EXPECT_EQ(small.insert(1, std::vector<float>(3, 1.0f)).error().message(), "Dimension mismatch: expected 4, got 3");

  // Clearing leads back to the untrained state with an empty buffer present, so the optional has a
  // value again, unlike after training.
  small.clear();
  EXPECT_FALSE(small.trained());
  EXPECT_TRUE(small.centroids().empty());
  EXPECT_EQ(small.training_vectors()->size(), 0u);
  EXPECT_EQ(small.stats().total_vectors, 0u);

  // One vector is enough for zero clusters by the count check alone, so the refusal comes from the
  // training step and carries its prefix.
  IvfIndex zero(2, ivf_config(0, 1));
  ASSERT_TRUE(zero.add_training_vectors(std::vector<float>{1, 2}, 1).ok());
  EXPECT_EQ(zero.train().error().message(), "Training failed: Number of clusters must be at least 1");
  IvfIndex huge(2, ivf_config(UINT64_MAX, 1));
  ASSERT_TRUE(huge.add_training_vectors(std::vector<float>{1, 2}, 1).ok());
  EXPECT_EQ(huge.train().error().kind(), IvfError::Kind::NotEnoughVectors);
  // An absent buffer is reported differently from one with too few vectors, and it is noticed
  // before the count is compared with the number of clusters.
  IvfIndex no_buffer = IvfIndex::restore(2, ivf_config(1, 1), {}, {}, std::nullopt, 0, false);
  EXPECT_EQ(no_buffer.train().error().message(), "No training vectors provided");
}

// Counts an index cannot work with or write: each refused at creation, naming the count (negative
// counts from Python shown as given).
TEST(IvfTest, CreateRefusesCountsBelowOneOrBeyondTheSerialisedForm) {
  const uint64_t neg1 = UINT64_MAX, big = uint64_t{1} << 32;
  // The message doubles as the expected outcome. Counts are unsigned but shown as signed, so
  // UINT64_MAX reads as -1, while 2^32 stays 4294967296. Where several counts are bad, dimensions
  // are named first.
  struct Case {
    uint64_t dims, n_clusters, n_probe;
    const char* message;  // nullptr: accepted
  } cases[] = {
      {4, 100, 10, nullptr},
      {1, 1, 1, nullptr},
      {UINT32_MAX, UINT32_MAX, UINT32_MAX, nullptr},
      {4, 2, 50, nullptr},  // more probes than clusters: every list is scanned
      {0, 100, 10, "dimensions must be between 1 and 4294967295, got 0"},
      {neg1, 100, 10, "dimensions must be between 1 and 4294967295, got -1"},
      {big, 100, 10, "dimensions must be between 1 and 4294967295, got 4294967296"},
      {4, 0, 10, "n_clusters must be between 1 and 4294967295, got 0"},
      {4, uint64_t{0} - 5, 10, "n_clusters must be between 1 and 4294967295, got -5"},
      {4, big, 10, "n_clusters must be between 1 and 4294967295, got 4294967296"},
      {4, 100, 0, "n_probe must be between 1 and 4294967295, got 0"},
      {4, 100, neg1, "n_probe must be between 1 and 4294967295, got -1"},
      {0, 0, 0, "dimensions must be between 1 and 4294967295, got 0"},  // the first one named
  };
  for (const Case& c : cases) {
    auto r = IvfIndex::create(c.dims, ivf_config(c.n_clusters, c.n_probe));
    if (c.message == nullptr) {
      ASSERT_TRUE(r.ok()) << r.error().message();
      EXPECT_EQ(r->dimensions(), c.dims);
      // The probe count is stored as given: 50 probes for 2 clusters remain 50 in the
      // configuration.
      EXPECT_EQ(r->config().n_probe, c.n_probe);
      EXPECT_FALSE(r->trained());
    } else {
      ASSERT_FALSE(r.ok()) << c.message;
      EXPECT_EQ(r.error().kind(), IvfError::Kind::InvalidConfig);
      EXPECT_EQ(r.error().message(), c.message);
    }
  }
}

// Centroids that are not numbers would rank nothing and make the index's own bytes unloadable:
// training refuses them and keeps the training vectors for another try.
TEST(IvfTest, NonFiniteCentroidsFailTraining) {
  const float nan = std::numeric_limits<float>::quiet_NaN(), inf = std::numeric_limits<float>::infinity();
  // With one cluster the centroid is the mean of all three vectors, so a single NaN or infinity
  // reaches it. In the last set the inputs are finite, but 3e38 + 3e38 exceeds the largest float,
  // about 3.4e38.
  for (const std::vector<float>& data : {std::vector<float>{nan, 0, 1, 0, 2, 0}, std::vector<float>{1, inf, 1, 0, 2, 0},
                                         std::vector<float>{3e38f, 0, 3e38f, 0, 1, 0}}) {
    IvfIndex index(2, ivf_config(1, 1));
    ASSERT_TRUE(index.add_training_vectors(data, 3).ok());
    auto r = index.train();
    ASSERT_FALSE(r.ok());
    // Finding the text with rfind at position 0 tests for a prefix, which leaves the rest of the
    // message free to change.
    EXPECT_EQ(r.error().message().rfind("Training failed: a centroid is not finite", 0), 0u) << r.error().message();
    EXPECT_FALSE(index.trained());
    EXPECT_EQ(index.training_count(), 3u);
    EXPECT_TRUE(index.centroids().empty());
  }
}

TEST(IvfTest, DuplicateInsertsAndRemoval) {
  IvfIndex index = hand_made_index();
  // Insert does not look for an id already present; it appends a second entry.
  ASSERT_TRUE(index.insert(3, kPoints[3]).ok());
  EXPECT_EQ(index.inverted_lists().at(1), (std::vector<uint64_t>{3, 4, 5, 3}));
  const VectorStore store = make_store();
  SearchOptions all;
  all.n_probe = 2;
  // Both entries for vector 3 are scored and returned, each at distance 0, and together they fill
  // k = 2.
  EXPECT_EQ(ids(search_ok(index, store.manifest(), {11, 11}, 2, all)), (std::vector<uint64_t>{3, 3}));
  // Each call takes out one entry. The vector must be given as well, since it determines which
  // list is searched for the id.
  EXPECT_TRUE(index.remove(3, kPoints[3]));
  EXPECT_EQ(index.inverted_lists().at(1), (std::vector<uint64_t>{3, 4, 5}));
  EXPECT_TRUE(index.remove(3, kPoints[3]));
  // Both copies are gone by now, so there is nothing left to remove.
  EXPECT_FALSE(index.remove(3, kPoints[3]));
  EXPECT_FALSE(index.remove(4, std::vector<float>{10}));  // wrong length: nothing is read
  EXPECT_FALSE(index.remove(99, kPoints[4]));
}

TEST(IvfTest, SearchLimitsAndUnresolvableCandidates) {
  const IvfIndex index = hand_made_index(2);
  const VectorStore store = make_store();
  const std::vector<float> q = {1, 1};
  EXPECT_TRUE(search_ok(index, store.manifest(), q, 0).empty());
  SearchOptions none;
  // An explicit 0 in the options overrides the index's own 2 probes and is not read as "use the
  // default".
  none.n_probe = 0;
  EXPECT_TRUE(search_ok(index, store.manifest(), q, 5, none).empty());

  VectorManifest m = store.manifest();
  // The deletion bitmap has one bit per local index in the fragment, and vector 1 has local index
  // 1 in fragment 0.
  m.fragments[0].deletion_bitmap[0] |= 1u << 1;  // vector 1 deleted, location kept
  m.vector_locations.erase(2);                   // vector 2 has no location
  m.vector_locations[3].fragment_id = 77;        // vector 3 names no fragment
  m.fragments[1].row_groups[0].count = 1;        // vector 5 (fragment 1, local index 1) beyond the count
  m.vector_to_node.erase(4);                     // vector 4 has no node
  auto hits = search_ok(index, m, q, 10);
  // Each candidate that cannot be resolved is skipped on its own and the search still succeeds. A
  // missing node is no reason to skip: vector 4 is returned with node 0.
  ASSERT_EQ(ids(hits), (std::vector<uint64_t>{0, 4}));
  EXPECT_EQ(hits[1].node_id, 0u);

  // A later fragment with an id already seen replaces the earlier one.
  m = store.manifest();
  // The copy keeps the id of fragment 0, so the stored locations of vectors 0 to 3 now lead to the
  // replacement's data.
  Fragment replacement = m.fragments[0];
  replacement.row_groups[0].data = {5, 5, 5, 5};
  replacement.row_groups[1].data = {5, 5, 5, 5};
  m.fragments.push_back(replacement);
  // With the earlier fragment still in use, vector 0 would be found at distance 0; at (5,5) it is
  // sqrt(32), about 5.66.
  EXPECT_EQ(search_ok(index, m, q, 1)[0].distance, euclidean_distance(q, std::vector<float>{5, 5}));

  // Ids far apart (no flat table fits them) resolve as well.
  IvfIndex sparse = IvfIndex::restore(2, ivf_config(1, 1), {0, 0}, Lists{{0, {1ull << 40, 7, 3}}}, std::nullopt, 0,
                                      true);
  m = store.manifest();
  // The huge id shares the location of vector 5, so it resolves to (11,14), about 16.4 from the
  // query and behind vector 3 at about 14.1. Id 7 has no location and drops out.
  m.vector_locations[1ull << 40] = m.vector_locations.at(5);
  m.vector_to_node[1ull << 40] = 9;
  hits = search_ok(sparse, m, q, 10);
  ASSERT_EQ(ids(hits), (std::vector<uint64_t>{3, 1ull << 40}));
  EXPECT_EQ(hits[1].node_id, 9u);
}

TEST(IvfTest, MalformedManifestsAndQueries) {
  const IvfIndex index = hand_made_index(2);
  const VectorStore store = make_store();
  VectorManifest m = store.manifest();
  // With no rows per group a local index cannot be turned into a row group and offset, so no
  // candidate resolves and the result is empty, not an error.
  m.config.row_group_size = 0;
  EXPECT_TRUE(search_ok(index, m, {0, 0}, 10).empty());

  m = store.manifest();
  m.fragments[0].row_groups[1].data.resize(1);  // shorter than count x dimensions
  // The cut row group holds vectors 2 and 3, and both are left out. The other groups are
  // unaffected.
  EXPECT_EQ(ids(search_ok(index, m, {0, 0}, 10)), (std::vector<uint64_t>{0, 1, 4, 5}));

  m = store.manifest();
  m.config.dimensions = 3;
  // Errors are read from direct calls, because search_ok records any failed search as a test
  // failure.
  EXPECT_EQ(index.search(m, std::vector<float>{0, 0}, 10, std::nullopt).error().message(),
            "Dimension mismatch: expected 2, got 3");
  EXPECT_EQ(index.search(store.manifest(), std::vector<float>{0, 0, 0}, 10, std::nullopt).error().message(),
            "Dimension mismatch: expected 2, got 3");
  // One query of the wrong length fails the whole call, even though the first query is valid.
  EXPECT_EQ(index.search_multi(store.manifest(), {{0, 0}, {1}}, 3, "min", std::nullopt).error().kind(),
            IvfError::Kind::DimensionMismatch);

  // An invalid manifest fails before anything is searched, even with no queries or no training.
  const IvfIndex untrained(2, ivf_config(2, 2));
  for (const IvfIndex* ix : {&index, &untrained}) {
    auto r = ix->search_multi(std::string_view(""), {}, 3, "min", std::nullopt);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message(), "Failed to parse manifest: EOF while parsing a value at line 1 column 0");
    r = ix->search_multi(std::string_view("{\"config\": [2]}"), {{0, 0}}, 3, "min", std::nullopt);
    EXPECT_EQ(r.error().message(),
              "Failed to parse manifest: invalid length 1, expected struct VectorStoreConfig with 5 elements at line 1 "
              "column 14");
  }
  // With a valid manifest, an untrained index and an empty set of queries both give a successful
  // empty result.
  EXPECT_TRUE(untrained.search_multi(store.manifest().to_json(), {{0, 0}}, 3, "min", std::nullopt)->empty());
  EXPECT_TRUE(index.search_multi(store.manifest().to_json(), {}, 3, "min", std::nullopt)->empty());
}

TEST(IvfTest, AggregationNames) {
  struct Row {
    const char* name;
    MultiQueryAggregation mode;
  };
  const Row rows[] = {{"max", MultiQueryAggregation::Max},  {"MAX", MultiQueryAggregation::Max},
                      {"Max", MultiQueryAggregation::Max},  {"avg", MultiQueryAggregation::Avg},
                      {"Average", MultiQueryAggregation::Avg}, {"SUM", MultiQueryAggregation::Sum},
                      {"min", MultiQueryAggregation::Min},  {"mean", MultiQueryAggregation::Min},
                      {"", MultiQueryAggregation::Min},     {" max", MultiQueryAggregation::Min}};
  // Names are matched without regard to case but are not trimmed, so " max" is unknown. Unknown
  // names, "mean" among them, fall back to Min and raise no error.
  for (const Row& r : rows) EXPECT_EQ(parse_aggregation(r.name), r.mode) << r.name;
}

TEST(IvfTest, MultiQueryAggregation) {
  // Node 3 is found only by the second query; node 2 by both.
  const std::vector<std::vector<SearchResult>> per_query = {
      {{1, 1, 1.0f, 0}, {2, 2, 2.0f, 0}},
      {{3, 3, 0.5f, 0}, {20, 2, 2.5f, 0}},
  };
  // Node 2 is hit at 2.0 and 2.5, which gives 4.5, 2.0, 2.5 and 2.25 for the four modes. Nodes 1
  // and 3 have one hit each and keep its distance in every mode; Avg divides by the hits found,
  // not by the number of queries.
  struct Row {
    MultiQueryAggregation mode;
    std::vector<NodeId> nodes;
    std::vector<float> scores;
  };
  const Row rows[] = {
      {MultiQueryAggregation::Sum, {3, 1, 2}, {0.5f, 1.0f, 4.5f}},
      {MultiQueryAggregation::Min, {3, 1, 2}, {0.5f, 1.0f, 2.0f}},
      {MultiQueryAggregation::Max, {3, 1, 2}, {0.5f, 1.0f, 2.5f}},
      {MultiQueryAggregation::Avg, {3, 1, 2}, {0.5f, 1.0f, 2.25f}},
  };
  for (const Row& row : rows) {
    // A k of -1 asks for every group.
    auto results = combine_multi_query_hits(per_query, -1, row.mode, DistanceMetric::Euclidean, std::nullopt);
    ASSERT_EQ(results.size(), 3u);
    for (size_t i = 0; i < 3; ++i) {
      EXPECT_EQ(results[i].node_id, row.nodes[i]);
      EXPECT_EQ(results[i].distance, row.scores[i]);
      // Similarity is computed afresh from the combined score; the hits passed in carry 0 there.
      EXPECT_EQ(results[i].similarity, 1.0f / (1.0f + row.scores[i]));
    }
    EXPECT_EQ(results[2].vector_id, 2u) << "a group keeps the vector of its first hit";
  }
  // The threshold filters before the cut to k, so fewer than k can come back.
  auto cut = combine_multi_query_hits(per_query, 2, MultiQueryAggregation::Sum, DistanceMetric::Euclidean, 0.6f);
  // The sums are 0.5, 1.0 and 4.5, and only the first is within 0.6.
  ASSERT_EQ(cut.size(), 1u);
  EXPECT_EQ(cut[0].node_id, 3u);
  EXPECT_EQ(combine_multi_query_hits(per_query, 2, MultiQueryAggregation::Sum, DistanceMetric::Euclidean, std::nullopt)
                .size(),
            2u);
  // Hits without a node share node 0; NaN distances are passed over by Min and Max.
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const std::vector<std::vector<SearchResult>> orphans = {{{7, 0, nan, 0}, {8, 0, 3.0f, 0}}, {{9, 5, nan, 0}}};
  auto merged = combine_multi_query_hits(orphans, -1, MultiQueryAggregation::Min, DistanceMetric::Cosine, std::nullopt);
  ASSERT_EQ(merged.size(), 2u);
  EXPECT_EQ(merged[0].node_id, 0u);
  // Vector 7 represents the group because it was met first, even though its own distance is NaN
  // and the score comes from vector 8.
  EXPECT_EQ(merged[0].vector_id, 7u);
  EXPECT_EQ(merged[0].distance, 3.0f);
  // Node 5 has nothing but a NaN, so its minimum remains at infinity.
  EXPECT_EQ(merged[1].distance, std::numeric_limits<float>::infinity());
  // A NaN score sorts last and fails every threshold.
  auto sums = combine_multi_query_hits(orphans, -1, MultiQueryAggregation::Sum, DistanceMetric::Cosine, std::nullopt);
  EXPECT_TRUE(std::isnan(sums[1].distance));
  // Both sums are NaN, since NaN + 3 is NaN. A filter that dropped only distances greater than the
  // threshold would let them through, as comparisons with NaN are false.
  EXPECT_TRUE(combine_multi_query_hits(orphans, -1, MultiQueryAggregation::Sum, DistanceMetric::Cosine, -1e30f).empty());
}

TEST(IvfTest, SearchMultiEndToEnd) {
  const IvfIndex index = hand_made_index(2);
  const VectorStore store = make_store();
  const std::string text = store.manifest().to_json();
  // One query with "min" equals a single search.
  auto multi = index.search_multi(text, {{9, 9}}, 3, "min", std::nullopt);
  ASSERT_TRUE(multi.ok());
  // The equality covers similarity too, so the merged scores must go through the same conversion
  // as those of a single search.
  EXPECT_EQ(*multi, search_ok(index, store.manifest(), {9, 9}, 3));
  // Two queries, each taking 2k = 4 candidates: the first finds vectors 0-3, the second 3, 4, 5, 2.
  // Sums: node 100 0, node 101 1, node 111 1 (met later), node 112 3, node 102 and 110 found twice.
  auto both = index.search_multi(text, {{1, 1}, {11, 11}}, 2, "sum", std::nullopt);
  ASSERT_TRUE(both.ok());
  ASSERT_EQ(both->size(), 2u);
  EXPECT_EQ((*both)[0].node_id, 100u);
  EXPECT_EQ((*both)[0].distance, 0.0f);
  // Nodes 101 and 111 tie at 1, and the group met first comes first. Nodes 110 and 102 sum to
  // about 14.1 and 14.8, so they fall outside k = 2.
  EXPECT_EQ((*both)[1].node_id, 101u);
  EXPECT_EQ((*both)[1].distance, 1.0f);
  auto all = index.search_multi(text, {{1, 1}, {11, 11}}, 6, "sum", std::nullopt);
  ASSERT_EQ(all->size(), 6u);  // 12 candidates each: every node found by both queries
  for (const SearchResult& r : *all) {
    const auto& p = kPoints[r.vector_id];
    // Exact equality holds because the two distances are added in the order of the queries, as
    // here.
    EXPECT_EQ(r.distance, euclidean_distance(std::vector<float>{1, 1}, p) + euclidean_distance(std::vector<float>{11, 11}, p));
  }
  // The options' n_probe applies to every query.
  SearchOptions one_probe;
  one_probe.n_probe = 1;
  auto probed = index.search_multi(text, {{1, 1}}, -1, "max", one_probe);
  // The index would probe both clusters by default; with one probe only the group around (1.5,1.5)
  // is read. With a single query the maximum is the plain distance, so the order is that of 0, 1
  // and 2.
  EXPECT_EQ(ids(*probed), (std::vector<uint64_t>{0, 1, 2}));
}

}  // namespace
}  // namespace tovik
