// Vector core benchmark: IVF training and search on clustered data, and the brute-force distance
// scan against the machine's single-core read bandwidth measured in the same run.
//
// Data: 100000 vectors of 128 dimensions drawn around 300 random centres with small noise (i.i.d.
// noise would have no neighbourhoods to find), stored the way the engines store them (cosine,
// normalised on insert, 1024 vectors per row group). 1000 queries are drawn the same way.
//
// Reported:
//   - store inserts per second;
//   - IVF training time (k-means on all vectors, 256 clusters, the worker pool);
//   - manifest text size and parse time, kept apart from the search timing;
//   - recall@10 against the exact brute-force top 10, and queries per second, for several n_probe;
//   - the brute-force scan (one query against every stored vector) in GB/s, next to a plain sum over
//     the same bytes (the single-core read bandwidth), and their ratio.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <random>
#include <unordered_set>
#include <vector>

#include "vector/distance.h"
#include "vector/ivf/index.h"
#include "vector/store.h"

using namespace tovik;

namespace {

constexpr size_t kVectors = 100000;
constexpr size_t kDims = 128;
constexpr size_t kCentres = 300;
constexpr size_t kQueries = 1000;
constexpr size_t kK = 10;
constexpr uint64_t kClusters = 256;

double now_seconds() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

typedef float v4f __attribute__((vector_size(16)));

// The read-bandwidth baseline: a plain sum over the bytes, with enough independent accumulators
// that only the loads limit it.
float plain_sum(const float* p, size_t n) {
  v4f acc[8] = {};
  size_t i = 0;
  for (; i + 32 <= n; i += 32) {
#pragma GCC unroll 8
    for (int j = 0; j < 8; ++j) {
      v4f v;
      std::memcpy(&v, p + i + 4 * j, sizeof v);
      acc[j] += v;
    }
  }
  float s = 0;
  for (; i < n; ++i) s += p[i];
  for (auto& a : acc) s += a[0] + a[1] + a[2] + a[3];
  return s;
}

// The exact top k (ascending distance, ties by id) from a full scan.
std::vector<uint64_t> exact_top_k(const VectorManifest& m, const std::vector<float>& q, std::vector<float>& dist) {
  size_t at = 0;
  for (const Fragment& f : m.fragments) {
    for (const RowGroup& g : f.row_groups) {
      distances_to_block(DistanceMetric::Cosine, q, g.data.data(), g.count, dist.data() + at);
      at += g.count;
    }
  }
  std::vector<uint64_t> ids(at);
  for (size_t i = 0; i < at; ++i) ids[i] = i;  // vector ids follow insertion order here
  std::partial_sort(ids.begin(), ids.begin() + kK, ids.end(), [&](uint64_t a, uint64_t b) {
    if (distance_less(dist[a], dist[b])) return true;
    return !distance_less(dist[b], dist[a]) && a < b;
  });
  ids.resize(kK);
  return ids;
}

// Builds the data set, trains, searches; returns the store for the scan measurement.
VectorStore run_dataset(float noise, bool through_text, std::vector<std::vector<float>>& queries_out) {
  std::printf("-- data set: noise %.2f per component (centres have unit-variance components)\n", noise);
  std::mt19937 gen(2024);
  std::normal_distribution<float> normal(0.0f, 1.0f);
  std::vector<float> centres(kCentres * kDims);
  for (float& c : centres) c = normal(gen);
  auto draw = [&](std::vector<float>& out) {
    const size_t c = gen() % kCentres;
    out.resize(kDims);
    for (size_t j = 0; j < kDims; ++j) out[j] = centres[c * kDims + j] + noise * normal(gen);
  };

  // --- Store ---------------------------------------------------------------------------------
  VectorStoreConfig cfg;
  cfg.dimensions = kDims;
  VectorStore store(cfg);
  std::vector<float> all(kVectors * kDims);
  std::vector<float> v;
  for (size_t i = 0; i < kVectors; ++i) {
    draw(v);
    std::copy(v.begin(), v.end(), all.begin() + i * kDims);
  }
  double t0 = now_seconds();
  for (size_t i = 0; i < kVectors; ++i) {
    auto r = store.insert(1000 + i, std::span<const float>(all.data() + i * kDims, kDims));
    if (!r) std::abort();
  }
  double t_insert = now_seconds() - t0;
  std::printf("store: %zu x %zu inserts in %.3f s (%.0f inserts/s)\n", kVectors, kDims, t_insert, kVectors / t_insert);

  // --- IVF training ----------------------------------------------------------------------------
  IvfConfig icfg;
  icfg.n_clusters = kClusters;
  icfg.metric = DistanceMetric::Cosine;
  IvfIndex index(kDims, icfg);
  if (!index.add_training_vectors(all, kVectors).ok()) std::abort();
  t0 = now_seconds();
  if (auto r = index.train(); !r.ok()) {
    std::printf("train failed: %s\n", r.error().message().c_str());
    std::abort();
  }
  const double t_train = now_seconds() - t0;
  for (size_t i = 0; i < kVectors; ++i) {
    if (!index.insert(i, *store.get(1000 + i)).ok()) std::abort();
  }
  const IvfStats st = index.stats();
  std::printf("ivf train: %zu vectors, %llu clusters in %.2f s (cluster sizes %llu..%llu)\n", kVectors,
              (unsigned long long)kClusters, t_train, (unsigned long long)st.min_cluster_size,
              (unsigned long long)st.max_cluster_size);

  // --- Manifest --------------------------------------------------------------------------------
  // The search reads a parsed manifest; parsing is timed on its own so it does not hide the kernel.
  std::optional<VectorManifest> parsed_storage;
  const VectorManifest* manifest_ptr = &store.manifest();
  if (through_text) {
    t0 = now_seconds();
    const std::string text = store.manifest().to_json();
    const double t_write = now_seconds() - t0;
    t0 = now_seconds();
    auto parsed = VectorManifest::from_json(text);
    const double t_parse = now_seconds() - t0;
    if (!parsed) {
      std::printf("manifest parse failed: %s\n", parsed.error().display().c_str());
      std::abort();
    }
    std::printf("manifest: %.1f MB written in %.2f s, parsed in %.2f s (%.0f MB/s)\n", text.size() / 1e6, t_write,
                t_parse, text.size() / 1e6 / t_parse);
    parsed_storage = std::move(*parsed);
    manifest_ptr = &*parsed_storage;
  }
  const VectorManifest& manifest = *manifest_ptr;

  // --- Recall and queries per second -----------------------------------------------------------
  std::vector<std::vector<float>> queries(kQueries);
  for (auto& q : queries) {
    draw(q);
    normalize(q);
  }
  std::vector<float> dist(kVectors);
  std::vector<std::vector<uint64_t>> truth;
  t0 = now_seconds();
  for (const auto& q : queries) truth.push_back(exact_top_k(manifest, q, dist));
  const double t_brute = now_seconds() - t0;
  std::printf("brute force top-%zu: %.0f queries/s (baseline)\n", kK, kQueries / t_brute);
  std::printf("%8s %10s %12s %10s\n", "n_probe", "recall@10", "queries/s", "vs brute");
  for (uint64_t probes : {1, 4, 8, 16, 32}) {
    SearchOptions o;
    o.n_probe = probes;
    size_t found = 0;
    t0 = now_seconds();
    std::vector<std::vector<SearchResult>> results;
    results.reserve(kQueries);
    for (const auto& q : queries) {
      auto r = index.search(manifest, q, kK, o);
      if (!r) std::abort();
      results.push_back(std::move(*r));
    }
    const double t_search = now_seconds() - t0;
    for (size_t i = 0; i < kQueries; ++i) {
      std::unordered_set<uint64_t> want(truth[i].begin(), truth[i].end());
      for (const auto& hit : results[i]) found += want.count(hit.vector_id);
    }
    std::printf("%8llu %10.3f %12.0f %9.1fx\n", (unsigned long long)probes, double(found) / (kQueries * kK),
                kQueries / t_search, t_brute / t_search);
  }

  queries_out = std::move(queries);
  return store;
}

}  // namespace

int main() {
  std::vector<std::vector<float>> queries;
  run_dataset(2.0f, false, queries);
  const VectorStore store = run_dataset(0.05f, true, queries);
  std::vector<float> dist(kVectors);
  double t0 = 0;

  // --- Scan bandwidth --------------------------------------------------------------------------
  std::vector<const RowGroup*> groups;
  for (const Fragment& f : store.manifest().fragments) {
    for (const RowGroup& g : f.row_groups) groups.push_back(&g);
  }
  const double bytes = double(kVectors) * kDims * sizeof(float);
  double best_scan = 1e9, best_sum = 1e9;
  volatile float sink = 0;
  for (int rep = 0; rep < 15; ++rep) {
    t0 = now_seconds();
    float s = 0;
    for (const RowGroup* g : groups) s += plain_sum(g->data.data(), g->count * kDims);
    best_sum = std::min(best_sum, now_seconds() - t0);
    sink = sink + s;
    t0 = now_seconds();
    size_t at = 0;
    for (const RowGroup* g : groups) {
      distances_to_block(DistanceMetric::Cosine, queries[rep], g->data.data(), g->count, dist.data() + at);
      at += g->count;
    }
    best_scan = std::min(best_scan, now_seconds() - t0);
    sink = sink + dist[rep];
  }
  const double gb_scan = bytes / best_scan / 1e9, gb_sum = bytes / best_sum / 1e9;
  std::printf("scan: distances %.1f GB/s, plain sum (read bandwidth) %.1f GB/s, ratio %.0f%% (%.1f MB, best of 15)\n",
              gb_scan, gb_sum, 100.0 * gb_scan / gb_sum, bytes / 1e6);

  // The same over one row group that stays in cache: here the kernel's arithmetic, not memory,
  // sets the pace.
  const RowGroup& hot = *groups[0];
  const double hot_bytes = double(hot.count) * kDims * sizeof(float);
  const int rounds = 200;
  best_scan = best_sum = 1e9;
  for (int rep = 0; rep < 5; ++rep) {
    t0 = now_seconds();
    float s = 0;
    for (int r = 0; r < rounds; ++r) {
      asm volatile("" : : : "memory");  // the data may have changed: sum it again every round
      s += plain_sum(hot.data.data(), hot.count * kDims);
    }
    best_sum = std::min(best_sum, now_seconds() - t0);
    sink = sink + s;
    t0 = now_seconds();
    for (int r = 0; r < rounds; ++r) {
      distances_to_block(DistanceMetric::Cosine, queries[r % kQueries], hot.data.data(), hot.count, dist.data());
      sink = sink + dist[r];
    }
    best_scan = std::min(best_scan, now_seconds() - t0);
  }
  std::printf("scan in cache: distances %.1f GB/s, plain sum %.1f GB/s, ratio %.0f%% (%.1f MB)\n",
              rounds * hot_bytes / best_scan / 1e9, rounds * hot_bytes / best_sum / 1e9, 100.0 * best_sum / best_scan,
              hot_bytes / 1e6);
  return 0;
}
