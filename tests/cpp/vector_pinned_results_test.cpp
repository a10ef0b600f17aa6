// Pins the exact bits of every vector result for one fixed data set: distances (single and
// batched), normalisation, seeded k-means, codebook training, encoding, distance tables and the
// searches of both indexes. The digests were taken from the plain scalar arithmetic before any
// wider kernel existed; every kernel the machine can run must reproduce them bit for bit.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdio>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "vector/distance.h"
#include "vector/ivf/index.h"
#include "vector/ivf/kmeans.h"
#include "vector/ivf_pq.h"
#include "vector/kernels.h"
#include "vector/store.h"

namespace tovik {
namespace {

// FNV-1a over the bit patterns of everything a case produces.
class Digest {
 public:
  // Takes the value apart by shifting, lowest byte first, so the digest is the same whatever the
  // machine's byte order. Every value costs eight rounds, however small it is.
  void add(uint64_t v) {
    for (int i = 0; i < 8; ++i) {
      h_ ^= (v >> (8 * i)) & 0xFF;
      h_ *= 0x100000001B3ull;
    }
  }
  // Hashes the bit pattern, not the number, so 0.0 and -0.0 give different digests although they
  // compare equal. The explicit widening picks the integer overload; a bare uint32_t would be
  // ambiguous between uint64_t and float.
  void add(float f) { add(uint64_t{std::bit_cast<uint32_t>(f)}); }
  void add(const std::vector<float>& v) {
    // The length goes in first, so {1}, {2, 3} and {1, 2}, {3} hash differently and an empty
    // vector still leaves a trace.
    add(uint64_t{v.size()});
    for (float f : v) add(f);
  }
  void add(const SearchResult& r) {
    add(r.vector_id);
    add(r.node_id);
    add(r.distance);
    add(r.similarity);
  }
  uint64_t value() const { return h_; }

 private:
  uint64_t h_ = 0xCBF29CE484222325ull;
};

// A fixed stream of f32 values with magnitudes spread over 2^-6 .. 2^6, so that rounding in every
// addition matters. SplitMix64 keeps the data identical on every platform.
class Data {
 public:
  explicit Data(uint64_t seed) : s_(seed) {}
  // Each call moves the state one step, so the data depends on the number and order of draws. An
  // extra draw anywhere shifts all that follow and invalidates the pinned digests.
  uint64_t next_u64() {
    uint64_t z = (s_ += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
  }
  float next() {
    const uint64_t r = next_u64();
    // The top 24 bits fit a float without rounding. They are scaled to [0, 1), then to [-1, 1):
    // 12582912 becomes 0.75, then 0.5.
    const float unit = static_cast<float>(r >> 40) * (1.0f / 16777216.0f) * 2.0f - 1.0f;  // exact
    // The remainder 0 .. 12 becomes an exponent -6 .. 6, so a remainder of 0 scales the unit value
    // by 1/64 and 12 scales it by 64.
    const int exp = static_cast<int>((r >> 8) % 13) - 6;
    return unit * std::ldexp(1.0f, exp);
  }
  std::vector<float> vec(size_t n) {
    std::vector<float> v(n);
    for (float& x : v) x = next();
    return v;
  }

 private:
  uint64_t s_;
};

// Clustered points: `centres` centres, each point a centre plus small noise.
std::vector<float> clustered(Data& d, size_t n, size_t dim, size_t centres) {
  std::vector<float> c = d.vec(centres * dim);
  std::vector<float> out(n * dim);
  for (size_t i = 0; i < n; ++i) {
    // One raw draw picks the centre, then one draw per coordinate makes the noise. Since next()
    // stays within 64 in magnitude, the noise stays within 2.
    const size_t which = d.next_u64() % centres;
    for (size_t j = 0; j < dim; ++j) out[i * dim + j] = c[which * dim + j] + d.next() * 0.03125f;
  }
  return out;
}

// The order is part of the distance digests: adding or moving a metric changes every one of them.
constexpr DistanceMetric kMetrics[] = {DistanceMetric::Cosine, DistanceMetric::Euclidean,
                                       DistanceMetric::DotProduct};

// Seeds the data from the length, then hashes one-by-one results, both batched forms and the
// normalised query into one digest. With n = 0 the rows are empty, but all 37 still contribute
// their results.
uint64_t distance_digest(size_t n) {
  Data d(1000 + n);
  const size_t rows = 37;  // no multiple of any batch width
  const std::vector<float> q = d.vec(n);
  const std::vector<float> block = d.vec(rows * n);
  std::vector<const float*> row_ptrs;
  // The pointers stay valid because `block` is never resized after this.
  for (size_t i = 0; i < rows; ++i) row_ptrs.push_back(block.data() + i * n);
  Digest h;
  for (size_t i = 0; i < rows; ++i) {
    std::span<const float> r(row_ptrs[i], n);
    h.add(dot(q, r));
    for (DistanceMetric m : kMetrics) h.add(distance(m, q, r));
  }
  // The same rows go through the pointer form and the contiguous form. Each overwrites all of
  // `out`, which is hashed before the next call reuses it.
  for (DistanceMetric m : kMetrics) {
    std::vector<float> out(rows);
    distances_to_rows(m, q, row_ptrs.data(), rows, out.data());
    h.add(out);
    distances_to_block(m, q, block.data(), rows, out.data());
    h.add(out);
  }
  std::vector<float> v = q;
  normalize(v);
  h.add(v);
  return h.value();
}

uint64_t kmeans_digest(size_t n, size_t dim, size_t k, DistanceMetric metric) {
  Data d(77 + n + dim + k);
  // Up to three more centres than clusters, so the training cannot simply give each centre a
  // cluster of its own.
  const std::vector<float> data = clustered(d, n, dim, k + 3);
  KMeansConfig config;
  config.seed = 4242;
  config.k = k;
  config.max_iterations = 12;
  auto r = kmeans_train(data, n, dim, config, metric);
  // EXPECT, because gtest's ASSERT macros return without a value and cannot stand in a function
  // that returns one.
  EXPECT_TRUE(r.ok());
  Digest h;
  h.add(r->centroids);
  for (uint32_t a : r->assignments) h.add(uint64_t{a});
  h.add(r->inertia);
  h.add(r->iterations);
  return h.value();
}

// Codebooks trained from a seeded generator, then codes, tables and sums of an index built on them.
uint64_t pq_digest(bool residuals, DistanceMetric metric) {
  Data d(9001);
  // The subspaces must cover the vector: ns * sd = 4 * 4 = 16 = dim. With nc = 32, a centroid
  // number fits the one-byte codes.
  const size_t n = 1500, dim = 16, ns = 4, sd = 4, nc = 32, clusters = 6;
  const std::vector<float> data = clustered(d, n, dim, 20);
  Digest h;
  std::vector<std::vector<float>> books;
  // One generator is handed to every subspace in turn, so the order of training is part of the
  // pinned result.
  Rng rng(31337);
  for (size_t m = 0; m < ns; ++m) {
    books.push_back(train_pq_subspace(data, n, dim, m, sd, nc, 6, rng));
    h.add(books.back());
  }
  KMeansConfig kc;
  kc.seed = 5;
  kc.k = clusters;
  auto km = kmeans_train(data, n, dim, kc, metric);
  EXPECT_TRUE(km.ok());
  IvfPqConfig c;
  c.n_clusters = clusters;
  c.n_probe = 3;
  c.metric = metric;
  c.num_subspaces = ns;
  c.num_centroids = nc;
  c.use_residuals = residuals;
  // The index gets the codebooks trained above instead of training its own, so the digest ties its
  // codes to the books already hashed.
  auto index = IvfPqIndex::from_parts(c, km->centroids, {}, {}, books, std::nullopt, dim, true);
  EXPECT_TRUE(index.ok());
  for (size_t i = 0; i < n; ++i) {
    EXPECT_TRUE(index->insert(i, std::span<const float>(data.data() + i * dim, dim)).ok());
  }
  for (size_t i = 0; i < 40; ++i) {
    std::span<const float> v(data.data() + i * dim, dim);
    const std::vector<uint8_t> code = index->encode(v);
    for (uint8_t b : code) h.add(uint64_t{b});
    const std::vector<float> table = index->compute_distance_table(v);
    h.add(table);
    // Sums the table of `v` over the code of the same `v`, so a change in either the encoding or
    // the table shows here too.
    h.add(adc_distance(table, code.data(), ns, nc));
  }
  VectorManifest nodes;
  // A manifest built by hand with only the id mapping. Node ids are ten times the vector ids, so
  // hits that mixed up the two would change the digest.
  for (size_t i = 0; i < n; ++i) nodes.vector_to_node[i] = 10 * i;
  for (size_t i = 0; i < 25; ++i) {
    // Queries continue the stream that made the data and are not clustered; changing n or dim
    // therefore changes them as well.
    const std::vector<float> q = d.vec(dim);
    for (const SearchResult& r : index->search(nodes, q, 12, std::nullopt)) h.add(r);
  }
  return h.value();
}

uint64_t ivf_digest(DistanceMetric metric) {
  Data d(555);
  const size_t n = 2600, dim = 24, clusters = 9;
  const std::vector<float> data = clustered(d, n, dim, 14);
  KMeansConfig kc;
  kc.seed = 17;
  kc.k = clusters;
  auto km = kmeans_train(data, n, dim, kc, metric);
  EXPECT_TRUE(km.ok());
  IvfConfig c;
  c.n_clusters = clusters;
  c.n_probe = 4;
  c.metric = metric;
  IvfIndex index = IvfIndex::restore(dim, c, km->centroids, {}, std::nullopt, 0, true);
  VectorStoreConfig sc;
  sc.dimensions = dim;
  sc.row_group_size = 100;
  VectorStore store(sc);
  for (size_t i = 0; i < n; ++i) {
    std::span<const float> v(data.data() + i * dim, dim);
    // Vector 0 belongs to node 1, vector 1 to node 8, so the two ids never coincide. The index is
    // given the id the store returned, since searches resolve its entries through the store's
    // manifest.
    auto id = store.insert(7 * i + 1, v);
    EXPECT_TRUE(id.ok());
    EXPECT_TRUE(index.insert(*id, v).ok());
  }
  // The same searches through a lookup made once and through the list-ordered copy of the vectors
  // must find the same bits.
  auto lookup = std::make_shared<const ManifestLookup>(std::make_shared<const VectorManifest>(store.manifest()));
  // Built only after the last insert: the lookup holds a copy of the manifest, which later inserts
  // would not reach.
  const ListVectors lists(index, lookup);
  Digest h;
  for (size_t i = 0; i < 30; ++i) {
    const std::vector<float> q = d.vec(dim);
    auto hits = index.search(store.manifest(), q, 15, std::nullopt);
    EXPECT_TRUE(hits.ok());
    // Only the manifest search is hashed. The other two are compared with it directly, so a
    // difference between the paths is reported apart from a changed digest.
    for (const SearchResult& r : *hits) h.add(r);
    auto through_lookup = index.search(*lookup, q, 15, std::nullopt);
    auto through_lists = index.search(lists, q, 15, std::nullopt);
    EXPECT_TRUE(through_lookup.ok() && through_lists.ok());
    EXPECT_EQ(*through_lookup, *hits);
    EXPECT_EQ(*through_lists, *hits);
  }
  return h.value();
}

struct Pinned {
  std::string name;
  // A plain function pointer, so a case is computed only when called, under the kernel path in
  // force at that moment.
  uint64_t (*compute)();
  uint64_t digest;
};

// The length is pasted into the lambda as a literal, so nothing is captured and the lambda
// converts to a function pointer. A length of 33 is named "distances n=33".
#define DISTANCE_CASE(n, digest) \
  Pinned { "distances n=" #n, [] { return distance_digest(n); }, digest }

const std::vector<Pinned>& pinned_cases() {
  // Built once and reused for every kernel path, which is sound because it holds functions and
  // expected digests, not results. Many lengths sit just below, at and above a power of two, such
  // as 31, 32 and 33, to exercise leftover elements.
  static const std::vector<Pinned> cases = {
      DISTANCE_CASE(0, 0xB5C22EA7247038B8ull), DISTANCE_CASE(1, 0x3B017FAAE3673F1Full), DISTANCE_CASE(2, 0xE4905D19E708C9FBull),
      DISTANCE_CASE(3, 0xD1219CBB95F08AA8ull), DISTANCE_CASE(5, 0xF210AB34C4238439ull), DISTANCE_CASE(7, 0x9CE6F920AC9FE10Dull),
      DISTANCE_CASE(8, 0x8515599399206F4Full), DISTANCE_CASE(9, 0x1DE0F911CCBB70DAull), DISTANCE_CASE(12, 0xD443D06CEB94D020ull),
      DISTANCE_CASE(15, 0x6E19F3D96BFB4467ull), DISTANCE_CASE(16, 0x8F06E0B82473F1F2ull), DISTANCE_CASE(17, 0xD8283DA31E45D15Aull),
      DISTANCE_CASE(23, 0xEF46A9C4D99C46F2ull), DISTANCE_CASE(24, 0xD86B17AFB72148ACull), DISTANCE_CASE(31, 0x19382B7EB6321FB4ull),
      DISTANCE_CASE(32, 0x200F6F6E70B56DFDull), DISTANCE_CASE(33, 0x0CE3FBF7F59B86D9ull), DISTANCE_CASE(48, 0x66EF14DD0C6D61B2ull),
      DISTANCE_CASE(63, 0x612CC127FC3A2AA4ull), DISTANCE_CASE(64, 0x653B6FC31209115Cull), DISTANCE_CASE(65, 0x623B6B074A3BA55Eull),
      DISTANCE_CASE(100, 0x4774D1E283D6C800ull), DISTANCE_CASE(127, 0x66BB3289CEEF1231ull), DISTANCE_CASE(128, 0xC8E54BAE45C97934ull),
      DISTANCE_CASE(129, 0xC94E4EB78AD98D2Eull), DISTANCE_CASE(255, 0xA13789C7DF690E24ull), DISTANCE_CASE(256, 0x679C94F71F5545D8ull),
      DISTANCE_CASE(768, 0xFC622B05BECD2E67ull), DISTANCE_CASE(1001, 0xB29F1CCFBA1A7541ull),
      {"k-means serial cosine", [] { return kmeans_digest(600, 12, 7, DistanceMetric::Cosine); }, 0x6B3467B83BD63665ull},
      {"k-means serial euclidean", [] { return kmeans_digest(700, 33, 11, DistanceMetric::Euclidean); }, 0x659269DB48EE9680ull},
      {"k-means pool euclidean", [] { return kmeans_digest(2400, 20, 16, DistanceMetric::Euclidean); }, 0x1258F6A7C6555CA9ull},
      {"k-means pool dot", [] { return kmeans_digest(2100, 9, 40, DistanceMetric::DotProduct); }, 0xB5C69FA59B7E5820ull},
      {"pq residuals euclidean", [] { return pq_digest(true, DistanceMetric::Euclidean); }, 0x73AE2346693A8F90ull},
      {"pq plain cosine", [] { return pq_digest(false, DistanceMetric::Cosine); }, 0x38E5AE628D262C3Dull},
      {"ivf cosine", [] { return ivf_digest(DistanceMetric::Cosine); }, 0x3869CD6FD7A9A13Dull},
      {"ivf euclidean", [] { return ivf_digest(DistanceMetric::Euclidean); }, 0x74B4E2120FDB4894ull},
      {"ivf dot", [] { return ivf_digest(DistanceMetric::DotProduct); }, 0x2D8DF6EB38350ADEull},
  };
  return cases;
}

std::string hex(uint64_t v) {
  char buf[32];
  // Prints in the form the table uses, so a failure shows a digest that can be compared with it
  // directly. The text takes 21 characters and a terminator, within the 32 bytes.
  std::snprintf(buf, sizeof buf, "0x%016llXull", static_cast<unsigned long long>(v));
  return buf;
}

TEST(PinnedVectorResults, EveryKernelReproducesThePinnedBits) {
  for (KernelPath path : supported_kernel_paths()) {
    ASSERT_TRUE(force_kernel_path(path));
    for (const Pinned& c : pinned_cases()) {
      // EXPECT lets the loop go on, so one run lists every case that differs on every path.
      EXPECT_EQ(hex(c.compute()), hex(c.digest)) << c.name << " on " << kernel_path_name(path);
    }
  }
  // The forced path outlives the loop, so it is put back for whatever runs next in this process.
  reset_kernel_path();
}

}  // namespace
}  // namespace tovik
