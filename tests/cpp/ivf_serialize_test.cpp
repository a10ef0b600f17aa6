/*
 * Checks the byte format of serialized IVF and IVF-PQ indexes from both ends: hand-built buffers
 * go through the readers, and the writers' output is compared with expected bytes or loaded again.
 * The header builders and pq_fixture fix the field offsets that the error table, the patched-byte
 * tests and the section comparisons rely on, so a layout change has to be carried through all of
 * them. Trained indexes built from seeded data then cover round trips, where searches before and
 * after must agree. The last test feeds truncated and altered buffers to the readers and exercises
 * whatever still loads.
 */
#include "vector/ivf/serialize.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "util/binary.h"

namespace tovik {
namespace {

Bytes bytes_of(const std::string& s) { return as_bytes(s); }

// ---- Hand-built fixtures ----------------------------------------------------------------------------

std::string ivf_header(uint32_t n_clusters, uint32_t dims, uint32_t n_probe, uint8_t trained, uint8_t metric) {
  // The fields add up to 32 bytes: four u32 values fill 0 to 15, the trained byte sits at 16, a
  // zero byte at 17, the metric at 18, and 13 zero bytes pad the rest. Tests patch offsets 16 and
  // 18 directly, so the order matters.
  std::string b;
  put_u32(b, IVF_MAGIC);
  put_u32(b, n_clusters);
  put_u32(b, dims);
  put_u32(b, n_probe);
  put_u8(b, trained);
  put_u8(b, 0);
  put_u8(b, metric);
  b.append(13, '\0');
  return b;
}

std::string pq_header(uint32_t dims, uint32_t n_clusters, uint32_t n_probe, uint32_t ns, uint32_t nc, uint32_t iters,
                      uint8_t metric, uint8_t trained, uint8_t residuals) {
  // This header is 48 bytes: seven u32 values (28 bytes), three single bytes and 17 of padding.
  // Offsets patched elsewhere are dims at 4, n_clusters at 8, n_probe at 12, ns at 16, nc at 20,
  // metric at 28 and trained at 29.
  std::string b;
  put_u32(b, IVF_PQ_MAGIC);
  put_u32(b, dims);
  put_u32(b, n_clusters);
  put_u32(b, n_probe);
  put_u32(b, ns);
  put_u32(b, nc);
  put_u32(b, iters);
  put_u8(b, metric);
  put_u8(b, trained);
  put_u8(b, residuals);
  b.append(17, '\0');
  return b;
}

// A trained IVF-PQ index by hand: 4 dimensions, 1 cluster, 2 subspaces of 2 values, 2 codewords,
// Euclidean, no residuals; vector 7 coded (1, 0), vector 9 coded (0, 1).
std::string pq_fixture() {
  // The finished fixture is 181 bytes. Its sections start at 48 (centroids), 68 (lists), 96
  // (codebooks), 140 (codes) and 172 (centroid distances); the error table cuts and patches the
  // buffer at positions derived from these, so resizing any section shifts the later expectations.
  std::string b = pq_header(4, 1, 3, 2, 2, 20, 1, 1, 0);
  // Centroids are counted in floats, not in clusters: 1 cluster of 4 dimensions gives 4.
  put_u32(b, 4);  // centroids
  for (float f : {0.5f, 0.5f, 1.0f, 1.0f}) put_f32(b, f);
  put_u32(b, 1);  // lists
  put_u32(b, 0);
  put_u32(b, 2);
  put_u64(b, 7);
  put_u64(b, 9);
  put_u32(b, 2);  // codebooks
  // A codebook's count is in floats as well: 2 codewords of 2 values give 4. The second codebook
  // begins at offset 120, and its codeword 1 is (0, 2), whose last float lies at 136.
  put_u32(b, 4);
  for (float f : {0.0f, 0.0f, 1.0f, 0.0f}) put_f32(b, f);
  put_u32(b, 4);
  for (float f : {0.0f, 0.0f, 0.0f, 2.0f}) put_f32(b, f);
  put_u32(b, 2);  // codes
  // Each code entry takes 14 bytes: an 8-byte vector id, a 4-byte code length and one byte per
  // subspace. Vector 7 therefore starts at 144 and vector 9 at 158.
  put_u64(b, 7);
  put_u32(b, 2);
  put_u8(b, 1);
  put_u8(b, 0);
  put_u64(b, 9);
  put_u32(b, 2);
  put_u8(b, 0);
  put_u8(b, 1);
  put_u8(b, 1);  // centroid distances present
  put_u32(b, 1);
  put_f32(b, 0.0f);
  return b;
}

// The manifest holds no fragments and no vector locations, only the node mapping 7 to 70 and 9 to
// 90. That is enough for IVF-PQ searches, which score from the stored codes rather than from raw
// vectors.
VectorManifest empty_manifest() {
  auto m = VectorManifest::from_json(
      R"({"config":{"dimensions":4,"metric":"Euclidean","row_group_size":8,"fragment_target_size":100,)"
      R"("normalize_on_insert":false},"fragments":[],"active_fragment_id":0,"total_vectors":0,)"
      R"("total_deleted":0,"next_vector_id":0,"node_to_vector":{},"vector_to_node":{"7":70,"9":90},)"
      R"("vector_locations":{}})");
  // EXPECT is used because the ASSERT macros return without a value and so cannot appear in a
  // function that returns one.
  EXPECT_TRUE(m.ok());
  return std::move(m).value();
}

TEST(IvfSerialize, FreshIndexIsExactlyFortyBytes) {
  IvfIndex index = IvfIndex(4, IvfConfig{});
  auto bytes = serialize_ivf(index);
  ASSERT_TRUE(bytes.ok());
  // The default configuration shows up here as 100 clusters, n_probe 10 and metric 0. An untrained
  // index writes both counts as zero and no payload, hence 32 + 4 + 4 = 40 bytes.
  std::string expected = ivf_header(100, 4, 10, 0, 0);
  put_u32(expected, 0);  // C
  put_u32(expected, 0);  // L
  ASSERT_EQ(expected.size(), 40u);
  EXPECT_EQ(*bytes, expected);

  auto back = deserialize_ivf(bytes_of(*bytes));
  ASSERT_TRUE(back.ok()) << back.error().message();
  EXPECT_FALSE(back->trained());
  EXPECT_EQ(back->dimensions(), 4u);
  EXPECT_TRUE(back->inverted_lists().empty());
}

TEST(IvfSerialize, HandBuiltIvfLoadsAndSearches) {
  // An n_probe of 5 with only 2 clusters is accepted and kept as given; the reader neither rejects
  // it nor clamps it to the cluster count.
  std::string b = ivf_header(2, 2, 5, 1, 1);
  put_u32(b, 4);
  for (float f : {0.0f, 0.0f, 10.0f, 10.0f}) put_f32(b, f);
  put_u32(b, 3);
  put_u32(b, 1);  // cluster 1: replaced by the later entry
  put_u32(b, 1);
  put_u64(b, 42);
  put_u32(b, 0);
  put_u32(b, 0);
  put_u32(b, 1);
  put_u32(b, 2);
  put_u64(b, 5);
  put_u64(b, 6);
  b += "trailing bytes are ignored";
  auto idx = deserialize_ivf(bytes_of(b));
  ASSERT_TRUE(idx.ok()) << idx.error().message();
  EXPECT_TRUE(idx->trained());
  EXPECT_EQ(idx->config().n_clusters, 2u);
  EXPECT_EQ(idx->config().n_probe, 5u);
  EXPECT_EQ(idx->config().metric, DistanceMetric::Euclidean);
  // Cluster 1 occurs twice in the buffer, first with {42} and then with {5, 6}. The later list
  // replaces the earlier one instead of being appended, so 42 is gone.
  EXPECT_EQ(idx->inverted_lists().at(1), (std::vector<uint64_t>{5, 6}));
  EXPECT_TRUE(idx->inverted_lists().at(0).empty());
  // Training vectors have no place in the format, so a loaded index reports none even when it is
  // trained.
  EXPECT_FALSE(idx->training_vectors().has_value());

  // The writer reproduces the hand-built form (its list order aside: one list per cluster here).
  auto again = deserialize_ivf(bytes_of(*serialize_ivf(*idx)));
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(again->centroids(), idx->centroids());
  EXPECT_EQ(again->inverted_lists(), idx->inverted_lists());
}

TEST(IvfSerialize, DefaultPqIndexLengthAndHeader) {
  auto index = IvfPqIndex::create(96, IvfPqConfig{});
  ASSERT_TRUE(index.ok());
  auto bytes = serialize_ivf_pq(*index);
  ASSERT_TRUE(bytes.ok());
  // 65 + 48 codebooks of (4 + 4 × 256 × 2).
  EXPECT_EQ(bytes->size(), 65u + 48u * (4 + 4 * 512));
  // The 65 fixed bytes are this 48-byte header, four u32 counts (centroids, lists, codebooks,
  // codes) and the one-byte distance flag. Codebooks are written at full size even before
  // training: 96 dimensions over 48 subspaces leave 2 values per codeword, so 256 codewords make
  // 512 floats.
  std::string header = pq_header(96, 100, 10, 48, 256, 20, 0, 0, 1);
  EXPECT_EQ(bytes->substr(0, 48), header);
  EXPECT_EQ(load_u32_le(bytes_of(*bytes).data() + 48), 0u);  // C
  EXPECT_EQ(load_u32_le(bytes_of(*bytes).data() + 52), 0u);  // L
  EXPECT_EQ(load_u32_le(bytes_of(*bytes).data() + 56), 48u);  // S
  EXPECT_EQ(load_u32_le(bytes_of(*bytes).data() + 60), 512u);  // m of codebook 0
  EXPECT_EQ(bytes->back(), '\0');  // centroid distances absent
}

TEST(IvfSerialize, HandBuiltPqLoadsAndWritesBackIdentically) {
  std::string b = pq_fixture();
  auto idx = deserialize_ivf_pq(bytes_of(b));
  ASSERT_TRUE(idx.ok()) << idx.error().message();
  EXPECT_TRUE(idx->trained());
  EXPECT_FALSE(idx->config().use_residuals);
  EXPECT_EQ(idx->config().n_probe, 3u);
  EXPECT_EQ(idx->subspace_dim(), 2u);
  // The null check has to be an ASSERT, since the next lines index through the returned pointer.
  ASSERT_NE(idx->codes().find(7), nullptr);
  EXPECT_EQ(idx->codes().find(7)[0], 1);
  EXPECT_EQ(idx->codes().find(7)[1], 0);
  EXPECT_FALSE(idx->training_vectors().has_value());
  EXPECT_EQ(idx->training_count(), 0u);

  // Query (1,0,0,2): vector 7 reconstructs (1,0,0,0) -> 4; vector 9 (0,0,0,2) -> 1.
  auto r = idx->search(empty_manifest(), std::vector<float>{1, 0, 0, 2}, 10, std::nullopt);
  ASSERT_EQ(r.size(), 2u);
  EXPECT_EQ(r[0].vector_id, 9u);
  EXPECT_EQ(r[0].node_id, 90u);
  // Euclidean scores are squared distances without a root: vector 9 differs from the query by 1 in
  // one place, and vector 7 by 2 in one place, giving 4.
  EXPECT_EQ(r[0].distance, 1.0f);
  EXPECT_EQ(r[1].vector_id, 7u);
  EXPECT_EQ(r[1].distance, 4.0f);

  // Codes come back in map order; compare everything but the codes section, then the codes as a set.
  auto written = serialize_ivf_pq(*idx);
  ASSERT_TRUE(written.ok());
  // Equal sizes must be established first, because the slices below apply the same offsets to both
  // buffers.
  ASSERT_EQ(written->size(), b.size());
  // The terms are header, centroid count, 4 centroid floats, list count, list header, two ids,
  // codebook count and two codebooks of 4 + 16 bytes. They sum to 140, where the code count
  // stands; the entries follow at 144 and end at 172.
  const size_t codes_at = 48 + 4 + 16 + 4 + 8 + 16 + 4 + 20 + 20;
  EXPECT_EQ(written->substr(0, codes_at + 4), b.substr(0, codes_at + 4));
  EXPECT_EQ(written->substr(codes_at + 4 + 28), b.substr(codes_at + 4 + 28));
  // The two 14-byte entries may come in either order, so both concatenations are accepted.
  std::string e1 = b.substr(codes_at + 4, 14), e2 = b.substr(codes_at + 18, 14);
  std::string w = written->substr(codes_at + 4, 28);
  EXPECT_TRUE(w == e1 + e2 || w == e2 + e1);
}

// ---- Reader errors ------------------------------------------------------------------------------------

TEST(IvfSerialize, ReaderErrorTable) {
  std::string ivf40 = ivf_header(100, 4, 10, 0, 0);
  put_u32(ivf40, 0);
  put_u32(ivf40, 0);
  std::string pq = pq_fixture();
  // The string is taken by value, so each table row patches its own copy and the shared buffers
  // stay intact for the rows after it.
  auto with = [](std::string s, size_t at, uint8_t v) {
    s[at] = static_cast<char>(v);
    return s;
  };
  // Yields 64 bytes: the header, a centroid count at 32, 16 bytes of centroids, a list count at
  // 52, and one empty list whose cluster number is at 56 and length at 60. Cutting at 60 splits
  // the list header, and setting byte 60 to 1 promises an id that is not there. Cluster 2 is the
  // first number out of range for 2 clusters.
  auto ivf_with_list = [](uint32_t cluster) {
    std::string b = ivf_header(2, 2, 5, 1, 1);
    put_u32(b, 4);
    for (int i = 0; i < 4; ++i) put_f32(b, 0.0f);
    put_u32(b, 1);
    put_u32(b, cluster);
    put_u32(b, 0);
    return b;
  };
  // Two clusters of 2 dimensions need 4 centroid values, but only 3 are declared and supplied. The
  // buffer is complete for its own counts, so the consistency check fails rather than a length
  // check, whether the trained byte is 1 or 0.
  std::string ivf_short_centroids = ivf_header(2, 2, 5, 1, 1);
  put_u32(ivf_short_centroids, 3);
  for (int i = 0; i < 3; ++i) put_f32(ivf_short_centroids, 0.0f);
  put_u32(ivf_short_centroids, 0);

  // Messages are compared whole, so the wording, the offset and the byte counts are all pinned.
  // Several rows also fix the order of checks: a header-only buffer with metric 3 reports the
  // metric, not the absent centroid count. The IVF buffer given to the IVF-PQ reader is padded
  // from 40 to 56 bytes so that it passes the 48-byte header check and reaches the magic
  // comparison.
  struct Case {
    const char* name;
    bool is_pq;
    std::string data;
    std::string message;
  } cases[] = {
      {"10 bytes", false, std::string(10, '\0'), "Buffer underflow in IVF header: need 32 bytes at offset 0, but only 10 available"},
      {"31 bytes", false, ivf40.substr(0, 31), "Buffer underflow in IVF header: need 32 bytes at offset 0, but only 31 available"},
      {"header only", false, ivf40.substr(0, 32), "Buffer underflow in IVF centroid count: need 4 bytes at offset 32, but only 0 available"},
      {"metric 3 before body", false, with(ivf40.substr(0, 32), 18, 3), "Invalid metric value: 3. Expected 0 (cosine), 1 (euclidean), or 2 (dot)"},
      {"pq given to ivf", false, pq, "Invalid magic: expected 0x49564631, got 0x49565051"},
      {"ivf given to pq", true, ivf40 + std::string(16, '\0'), "Invalid magic: expected 0x49565051, got 0x49564631"},
      {"ivf centroids", false, ivf40.substr(0, 32) + std::string("\x02\0\0\0\0\0", 6),
       "Buffer underflow in IVF centroids: need 8 bytes at offset 36, but only 2 available"},
      {"ivf list count", false, ivf40.substr(0, 36), "Buffer underflow in IVF inverted list count: need 4 bytes at offset 36, but only 0 available"},
      {"ivf list header", false, ivf_with_list(0).substr(0, 60), "Buffer underflow in IVF inverted list 0 header: need 8 bytes at offset 56, but only 4 available"},
      {"ivf list data", false, [&] { std::string s = ivf_with_list(0); s[60] = 1; return s; }(),
       "Buffer underflow in IVF inverted list 0 data: need 8 bytes at offset 64, but only 0 available"},
      {"ivf list cluster", false, ivf_with_list(2), "Invalid IVF index: inverted list for cluster 2 of 2"},
      // Training needs a cluster and a dimension: no build ever trained an index without them.
      {"ivf trained without clusters", false, [] { std::string s = ivf_header(0, 2, 5, 1, 1); put_u32(s, 0); put_u32(s, 0); return s; }(),
       "Invalid IVF index: trained with 0 clusters"},
      {"ivf trained without dimensions", false, [] { std::string s = ivf_header(2, 0, 5, 1, 1); put_u32(s, 0); put_u32(s, 0); return s; }(),
       "Invalid IVF index: trained with 0 dimensions"},
      {"ivf centroid count", false, ivf_short_centroids, "Invalid IVF index: 3 centroid values for 2 clusters of 2 dimensions"},
      {"ivf centroids of an untrained index", false, with(ivf_short_centroids, 16, 0),
       "Invalid IVF index: 3 centroid values for 2 clusters of 2 dimensions"},
      {"pq 47 bytes", true, pq.substr(0, 47), "Buffer underflow in IVF-PQ header: need 48 bytes at offset 0, but only 47 available"},
      {"pq metric", true, with(pq, 28, 7), "Invalid metric value: 7. Expected 0 (cosine), 1 (euclidean), or 2 (dot)"},
      {"pq centroid count", true, pq.substr(0, 50), "Buffer underflow in IVF-PQ centroid count: need 4 bytes at offset 48, but only 2 available"},
      {"pq centroids", true, pq.substr(0, 60), "Buffer underflow in IVF-PQ IVF centroids: need 16 bytes at offset 52, but only 8 available"},
      {"pq list count", true, pq.substr(0, 68), "Buffer underflow in IVF-PQ inverted list count: need 4 bytes at offset 68, but only 0 available"},
      {"pq list header", true, pq.substr(0, 75), "Buffer underflow in IVF-PQ inverted list 0 header: need 8 bytes at offset 72, but only 3 available"},
      {"pq list data", true, pq.substr(0, 90), "Buffer underflow in IVF-PQ inverted list 0 data: need 16 bytes at offset 80, but only 10 available"},
      {"pq subspace count", true, pq.substr(0, 96), "Buffer underflow in IVF-PQ PQ subspace count: need 4 bytes at offset 96, but only 0 available"},
      {"pq subspace 1 count", true, pq.substr(0, 121), "Buffer underflow in IVF-PQ PQ subspace 1 centroid count: need 4 bytes at offset 120, but only 1 available"},
      {"pq subspace 1 values", true, pq.substr(0, 130), "Buffer underflow in IVF-PQ PQ subspace 1 centroids: need 16 bytes at offset 124, but only 6 available"},
      {"pq codes count", true, pq.substr(0, 140), "Buffer underflow in IVF-PQ PQ codes count: need 4 bytes at offset 140, but only 0 available"},
      {"pq code 1 header", true, pq.substr(0, 160), "Buffer underflow in IVF-PQ PQ code 1 header: need 12 bytes at offset 158, but only 2 available"},
      {"pq code 1 data", true, pq.substr(0, 171), "Buffer underflow in IVF-PQ PQ code 1 data: need 2 bytes at offset 170, but only 1 available"},
      {"pq flag", true, pq.substr(0, 172), "Buffer underflow in IVF-PQ centroid distances flag: need 1 bytes at offset 172, but only 0 available"},
      {"pq cd count", true, pq.substr(0, 175), "Buffer underflow in IVF-PQ centroid distances count: need 4 bytes at offset 173, but only 2 available"},
      {"pq cd values", true, pq.substr(0, 179), "Buffer underflow in IVF-PQ centroid distances: need 4 bytes at offset 177, but only 2 available"},
      {"pq num_subspaces 3", true, with(pq, 16, 3),
       "Buffer underflow in IVF-PQ index construction: Dimensions (4) must be divisible by num_subspaces (3): need 0 bytes at offset 0, but only 0 available"},
      // Counts no build ever created an IVF-PQ index with.
      {"pq num_subspaces 0", true, with(pq, 16, 0), "Invalid IVF-PQ index: num_subspaces must be between 1 and 1048576, got 0"},
      {"pq num_centroids 0", true, with(pq, 20, 0), "Invalid IVF-PQ index: num_centroids must be between 1 and 256, got 0"},
      {"pq num_centroids 257", true, with(with(pq, 20, 1), 21, 1),
       "Invalid IVF-PQ index: num_centroids must be between 1 and 256, got 257"},
      {"pq no clusters", true, with(pq, 8, 0), "Invalid IVF-PQ index: n_clusters must be between 1 and 4294967295, got 0"},
      {"pq no dimensions", true, with(pq, 4, 0), "Invalid IVF-PQ index: dimensions must be between 1 and 4294967295, got 0"},
      {"pq code beyond codebook", true, with(pq, 157, 2), "Invalid IVF-PQ index: code of vector 7 names codeword 2 of 2"},
      {"pq list cluster", true, with(pq, 72, 1), "Invalid IVF-PQ index: inverted list for cluster 1 of 1"},
  };
  for (const Case& c : cases) {
    // Every row is expected to fail, so the error is read without testing ok() first.
    std::string msg = c.is_pq ? deserialize_ivf_pq(bytes_of(c.data)).error().message()
                              : deserialize_ivf(bytes_of(c.data)).error().message();
    EXPECT_EQ(msg, c.message) << c.name;
  }
}

TEST(IvfSerialize, LenientHeaderBytes) {
  std::string pq = pq_fixture();
  pq[29] = 2;  // trained byte other than 1: untrained
  auto a = deserialize_ivf_pq(bytes_of(pq));
  ASSERT_TRUE(a.ok()) << a.error().message();
  EXPECT_FALSE(a->trained());

  // Cutting at 172 removes the flag and the distance section; with the new flag byte the buffer
  // ends at 173. Loading succeeds only if nothing is read after that flag.
  std::string flag2 = pq_fixture().substr(0, 172);
  flag2.push_back(2);  // any flag but 1 means absent and ends the reading
  auto b = deserialize_ivf_pq(bytes_of(flag2));
  ASSERT_TRUE(b.ok()) << b.error().message();
  EXPECT_FALSE(b->centroid_distances().has_value());
}

// Earlier builds created indexes with an n_probe of 0 and untrained IVF indexes with 0 dimensions or
// clusters, and trained on data holding NaN into centroids and codewords that are NaN: such bytes load
// and answer as they did then.
TEST(IvfSerialize, ReadsWhatEarlierBuildsCouldWrite) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  std::string untrained = ivf_header(0, 0, 0, 0, 1);
  put_u32(untrained, 0);
  put_u32(untrained, 0);
  auto empty = deserialize_ivf(bytes_of(untrained));
  ASSERT_TRUE(empty.ok()) << empty.error().message();
  EXPECT_FALSE(empty->trained());
  EXPECT_EQ(*serialize_ivf(*empty), untrained);
  // Three vectors of 0 dimensions are 0 floats, so the empty span matches its count and is
  // accepted. The failure comes later, from train(), which refuses 0 clusters.
  ASSERT_TRUE(empty->add_training_vectors({}, 3).ok());
  EXPECT_EQ(empty->train().error().message(), "Training failed: Number of clusters must be at least 1");

  // 2 clusters of 2 dimensions, n_probe 0; centroid 0 is NaN and ranks after centroid 1.
  std::string ivf = ivf_header(2, 2, 0, 1, 1);
  put_u32(ivf, 4);
  for (float f : {nan, 0.0f, 10.0f, 10.0f}) put_f32(ivf, f);
  put_u32(ivf, 1);
  put_u32(ivf, 1);
  put_u32(ivf, 2);
  put_u64(ivf, 5);
  put_u64(ivf, 6);
  auto idx = deserialize_ivf(bytes_of(ivf));
  ASSERT_TRUE(idx.ok()) << idx.error().message();
  // Only cluster 1 has a list in the buffer. The exact comparison shows that the loader adds no
  // empty list for cluster 0 and that the NaN and the n_probe of 0 are written back unchanged.
  EXPECT_EQ(*serialize_ivf(*idx), ivf);
  // An IVF search takes the vector values from the manifest, so this one stores them: vector 5 is
  // (9, 9) and vector 6 is (0, 1). Only vector 5 has a node.
  auto m = VectorManifest::from_json(
      R"({"config":{"dimensions":2,"metric":"Euclidean","row_group_size":2,"fragment_target_size":100,)"
      R"("normalize_on_insert":false},"fragments":[{"id":0,"state":"Active","row_groups":[{"id":0,"count":2,)"
      R"("data":[9,9,0,1]}],"total_vectors":2,"deletion_bitmap":[0],"deleted_count":0}],"active_fragment_id":0,)"
      R"("total_vectors":2,"total_deleted":0,"next_vector_id":2,"node_to_vector":{},"vector_to_node":{"5":50},)"
      R"("vector_locations":{"5":{"fragment_id":0,"local_index":0},"6":{"fragment_id":0,"local_index":1}}})");
  ASSERT_TRUE(m.ok());
  const std::vector<float> q{1, 1};
  // Without options the stored n_probe of 0 applies, so no cluster is visited and the result is
  // empty but not an error.
  EXPECT_TRUE(idx->search(*m, q, 5, std::nullopt)->empty());
  // The option raises the probe count to 1 for this call. The single probe must go to centroid 1,
  // as the other holds NaN; from (1, 1), vector 6 is at squared distance 1 and vector 5 at 64 + 64
  // = 128.
  auto hits = idx->search(*m, q, 5, SearchOptions{1, std::nullopt});
  ASSERT_TRUE(hits.ok());
  ASSERT_EQ(hits->size(), 2u);
  EXPECT_EQ((*hits)[0].vector_id, 6u);
  EXPECT_EQ((*hits)[0].distance, 1.0f);
  EXPECT_EQ((*hits)[1].vector_id, 5u);
  EXPECT_EQ((*hits)[1].node_id, 50u);
  // An insert passes the NaN centroid over too.
  ASSERT_TRUE(idx->insert(7, q).ok());
  EXPECT_EQ(idx->inverted_lists().at(1).back(), 7u);

  // The IVF-PQ fixture with n_probe 0, an infinite centroid and codeword 1 of subspace 1 NaN: vector
  // 9, coded with it, scores NaN and comes last.
  std::string pq = pq_fixture();
  // Offset 12 is the low byte of n_probe, which turns the fixture's 3 into 0.
  pq[12] = 0;
  std::string f;
  put_f32(f, -std::numeric_limits<float>::infinity());
  put_f32(f, nan);
  // Offset 56 is the second centroid float, and 136 is the second float of codeword 1 in subspace
  // 1. Each replacement is exactly 4 bytes, so later offsets do not move.
  pq.replace(56, 4, f.substr(0, 4));
  pq.replace(136, 4, f.substr(4));
  auto back = deserialize_ivf_pq(bytes_of(pq));
  ASSERT_TRUE(back.ok()) << back.error().message();
  EXPECT_EQ(back->config().n_probe, 0u);
  // The bits are compared as integers because a NaN never equals itself as a float.
  EXPECT_EQ(load_u32_le(bytes_of(*serialize_ivf_pq(*back)).data() + 136), load_u32_le(bytes_of(pq).data() + 136));
  const std::vector<float> pq_query{1, 0, 0, 2};
  EXPECT_TRUE(back->search(empty_manifest(), pq_query, 10, std::nullopt).empty());
  auto r = back->search(empty_manifest(), pq_query, 10, SearchOptions{1, std::nullopt});
  ASSERT_EQ(r.size(), 2u);
  EXPECT_EQ(r[0].vector_id, 7u);
  // Vector 7 uses codeword 0 in subspace 1, so the NaN does not reach it. The infinite centroid
  // does not either, since without residuals the score comes from the codewords alone.
  EXPECT_EQ(r[0].distance, 4.0f);
  EXPECT_EQ(r[1].vector_id, 9u);
  EXPECT_TRUE(std::isnan(r[1].distance));
}

// ---- Round trips and damage -----------------------------------------------------------------------------

std::vector<float> clustered(size_t n, size_t dims, uint32_t seed) {
  // A fixed seed gives the same data on each run of a build, though the values of
  // normal_distribution may differ between standard libraries. Tests should therefore not
  // hard-code numbers derived from it.
  std::mt19937 g(seed);
  std::normal_distribution<float> noise(0.0f, 0.05f);
  std::vector<float> v(n * dims);
  // Vectors are stored row after row and fall into four groups by i % 4. With 8 dimensions, vector
  // 5 is close to 1 at positions 1 and 5 and close to 0 elsewhere.
  for (size_t i = 0; i < n; ++i)
    for (size_t j = 0; j < dims; ++j) v[i * dims + j] = static_cast<float>((i % 4) == j % 4) + noise(g);
  return v;
}

IvfPqIndex trained_pq(bool residuals) {
  IvfPqConfig c;
  c.n_clusters = 4;
  c.n_probe = 2;
  c.metric = DistanceMetric::Cosine;
  c.num_subspaces = 4;
  c.num_centroids = 8;
  c.max_iterations = 4;
  c.use_residuals = residuals;
  IvfPqIndex idx = IvfPqIndex::create(8, c).value();
  auto data = clustered(64, 8, 5);
  EXPECT_TRUE(idx.add_training_vectors(data, 64).ok());
  EXPECT_TRUE(idx.train().ok());
  // Training has to come before inserting, which needs centroids to assign a vector to. The first
  // 40 of the 64 training vectors go in, with ids 0 to 39.
  for (uint64_t i = 0; i < 40; ++i) EXPECT_TRUE(idx.insert(i, std::span<const float>(data).subspan(i * 8, 8)).ok());
  return idx;
}

IvfIndex trained_ivf() {
  IvfIndex idx(8, IvfConfig{4, 2, DistanceMetric::Euclidean});
  auto data = clustered(64, 8, 6);
  EXPECT_TRUE(idx.add_training_vectors(data, 64).ok());
  EXPECT_TRUE(idx.train().ok());
  for (uint64_t i = 0; i < 40; ++i) EXPECT_TRUE(idx.insert(i, std::span<const float>(data).subspan(i * 8, 8)).ok());
  return idx;
}

TEST(IvfSerialize, TrainedIndexesSearchIdenticallyAfterRestore) {
  VectorManifest m = empty_manifest();
  auto q = clustered(3, 8, 11);
  // Both modes are covered because residual codes are relative to a centroid, so a restored index
  // must score them against the same centroids.
  for (bool residuals : {false, true}) {
    IvfPqIndex idx = trained_pq(residuals);
    auto bytes = serialize_ivf_pq(idx);
    ASSERT_TRUE(bytes.ok());
    auto back = deserialize_ivf_pq(bytes_of(*bytes));
    ASSERT_TRUE(back.ok()) << back.error().message();
    EXPECT_EQ(back->stats().total_vectors, idx.stats().total_vectors);
    for (size_t i = 0; i < 3; ++i) {
      std::span<const float> query(q.data() + i * 8, 8);
      auto a = idx.search(m, query, 10, std::nullopt);
      auto b = back->search(m, query, 10, std::nullopt);
      ASSERT_EQ(a.size(), b.size());
      for (size_t j = 0; j < a.size(); ++j) {
        // Scores must match exactly, with no tolerance, as floats are stored bit for bit. Ids are
        // not compared, so the order among equal scores stays free.
        EXPECT_EQ(a[j].distance, b[j].distance);
        EXPECT_EQ(a[j].similarity, b[j].similarity);
      }
    }
    // Only the length is compared, since the code entries may be written in a different order
    // after a reload.
    EXPECT_EQ(serialize_ivf_pq(*back)->size(), bytes->size());
  }
}

// Every truncation and every single-byte flip of a serialised index either loads (and then serves
// calls without reading out of bounds, which the sanitizer builds check) or fails with an error.
template <class Load, class Use>
void damage_sweep(const std::string& bytes, Load load, Use use) {
  for (size_t len = 0; len < bytes.size(); ++len) {
    // The temporary string lives until the end of the full expression, so the buffer stays valid
    // for the whole load call. The loop stops one byte short of the full length, so each buffer
    // here is truly cut.
    auto r = load(bytes_of(bytes.substr(0, len)));
    if (r.ok()) use(r.value());
  }
  for (size_t i = 0; i < bytes.size(); ++i) {
    // The masks flip the lowest bit, the highest bit and all bits of a byte. On a count of 4, the
    // first gives 5, while 0x80 in its top byte gives 2147483652, which probes the length
    // arithmetic.
    for (uint8_t mask : {0x01, 0x80, 0xFF}) {
      std::string s = bytes;
      s[i] = static_cast<char>(s[i] ^ mask);
      auto r = load(bytes_of(s));
      if (r.ok()) use(r.value());
    }
  }
}

TEST(IvfSerialize, TruncationsAndBitFlipsNeverCrash) {
  VectorManifest m = empty_manifest();
  std::vector<float> q(8, 0.5f);
  auto use_pq = [&](IvfPqIndex& idx) {
    // A changed header may still load with a huge dimension count, and the query vectors below are
    // sized from it. The limit keeps the sweep from allocating gigabytes.
    if (idx.dimensions() > 64) return;
    std::vector<float> qq(idx.dimensions(), 0.5f);
    (void)idx.search(m, qq, 5, std::nullopt);
    (void)idx.stats();
    (void)idx.insert(3, qq);
    (void)idx.remove(3, qq);
    // An untrained index (counts of 0 among them) trains or refuses to.
    std::vector<float> two(2 * qq.size(), 0.5f);
    // The same two-vector batch suits any dimension count because it is sized from the index.
    // Results are discarded: what matters is that the calls return, not what they answer.
    if (idx.add_training_vectors(two, 2).ok()) (void)idx.train();
  };
  auto use_ivf = [&](IvfIndex& idx) {
    if (idx.dimensions() > 64) return;
    std::vector<float> qq(idx.dimensions(), 0.5f);
    (void)idx.search(m, qq, 5, std::nullopt);
    (void)idx.stats();
    (void)idx.insert(3, qq);
    (void)idx.remove(3, qq);
    std::vector<float> two(2 * qq.size(), 0.5f);
    if (idx.add_training_vectors(two, 2).ok()) (void)idx.train();
  };
  // The sweep loads each buffer about four times per byte, so the index is kept small to bound the
  // running time.
  IvfPqConfig small;
  small.n_clusters = 2;
  small.num_subspaces = 2;
  small.num_centroids = 4;
  small.max_iterations = 2;
  IvfPqIndex pq = IvfPqIndex::create(4, small).value();
  auto data = clustered(8, 4, 3);
  ASSERT_TRUE(pq.add_training_vectors(data, 8).ok());
  ASSERT_TRUE(pq.train().ok());
  for (uint64_t i = 0; i < 5; ++i) ASSERT_TRUE(pq.insert(i, std::span<const float>(data).subspan(i * 4, 4)).ok());
  damage_sweep(*serialize_ivf_pq(pq), [](Bytes b) { return deserialize_ivf_pq(b); }, use_pq);
  // The 181-byte fixture means 181 truncations and 3 × 181 = 543 altered copies, 724 loads in all.
  damage_sweep(pq_fixture(), [](Bytes b) { return deserialize_ivf_pq(b); }, use_pq);

  IvfIndex ivf = trained_ivf();
  damage_sweep(*serialize_ivf(ivf), [](Bytes b) { return deserialize_ivf(b); }, use_ivf);
}

}  // namespace
}  // namespace tovik
