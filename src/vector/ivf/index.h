// The IVF (inverted file) index and multi-query search.
//
// The index keeps cluster centroids and, per cluster, the vector ids assigned to it; never the
// vectors themselves. A search receives the store's contents as a `VectorManifest` and reads each
// candidate's values from it. Use: add training vectors, train (k-means), insert ids, search.
//
// The index has no lock; its owner serialises changes (train, insert, remove, clear) against
// everything else. Searches, stats and the accessors may run together.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "storage/types.h"
#include "util/json.h"
#include "util/platform.h"
#include "util/result.h"
#include "util/scratch_pool.h"
#include "vector/kernels.h"
#include "vector/store.h"
#include "vector/types.h"

namespace tovik {

struct IvfConfig {
  uint64_t n_clusters = 100;
  uint64_t n_probe = 10;
  DistanceMetric metric = DistanceMetric::Cosine;
};

struct IvfStats {
  bool trained = false;
  uint64_t n_clusters = 0;
  uint64_t total_vectors = 0;
  double avg_vectors_per_cluster = 0;  // total / configured n_clusters, computed in f32
  uint64_t empty_cluster_count = 0;
  uint64_t min_cluster_size = 0;
  uint64_t max_cluster_size = 0;
};

class IvfError {
 public:
  enum class Kind : uint8_t {
    AlreadyTrained,
    NotTrained,
    NoTrainingVectors,
    NotEnoughVectors,
    DimensionMismatch,
    TrainingFailed,
    // The manifest text of a search did not parse.
    InvalidManifest,
    // A count the index cannot be built with (text: which, and its range).
    InvalidConfig,
  };

  static IvfError already_trained() { return bare(Kind::AlreadyTrained); }
  static IvfError not_trained() { return bare(Kind::NotTrained); }
  static IvfError no_training_vectors() { return bare(Kind::NoTrainingVectors); }
  static IvfError not_enough_vectors(uint64_t n, uint64_t k) { return numbers(Kind::NotEnoughVectors, n, k); }
  static IvfError dimension_mismatch(uint64_t expected, uint64_t got) {
    return numbers(Kind::DimensionMismatch, expected, got);
  }
  static IvfError training_failed(std::string text) { return with_text(Kind::TrainingFailed, std::move(text)); }
  static IvfError invalid_manifest(const json::JsonError& e) { return with_text(Kind::InvalidManifest, e.display()); }
  static IvfError invalid_config(std::string text) { return with_text(Kind::InvalidConfig, std::move(text)); }

  Kind kind() const { return kind_; }
  uint64_t first() const { return a_; }
  uint64_t second() const { return b_; }
  const std::string& text() const { return text_; }
  // "Index already trained", "Index not trained", "No training vectors provided",
  // "Not enough training vectors: {} < {} clusters", "Dimension mismatch: expected {}, got {}",
  // "Training failed: {}", "Failed to parse manifest: {}", and the InvalidConfig text as it is.
  std::string message() const;

 private:
  static IvfError bare(Kind k) {
    IvfError e;
    e.kind_ = k;
    return e;
  }
  static IvfError numbers(Kind k, uint64_t a, uint64_t b) {
    IvfError e = bare(k);
    e.a_ = a;
    e.b_ = b;
    return e;
  }
  static IvfError with_text(Kind k, std::string t) {
    IvfError e = bare(k);
    e.text_ = std::move(t);
    return e;
  }
  Kind kind_ = Kind::NotTrained;
  uint64_t a_ = 0, b_ = 0;
  std::string text_;
};

// ---------------------------------------------------------------------------------------------
// Counts an index is built with, shared by the IVF and IVF-PQ indexes.

// The most a count of the serialised forms can hold (their fields are u32).
inline constexpr uint64_t kIndexMaxCount = UINT32_MAX;

// "{name} must be between {low} and {high}, got {value}" when `value` lies outside [low, high],
// otherwise nothing. Counts from Python arrive sign-extended, so a value of 2^63 or more is shown as
// the negative count it was given as (-1, not 18446744073709551615).
std::optional<std::string> count_out_of_range(std::string_view name, uint64_t value, uint64_t low, uint64_t high);

// Whether every value is a finite number. Centroids and codewords are means of training vectors; one
// that is not finite ranks nothing, so training refuses it. The readers take it, as earlier builds'
// training left it.
bool all_finite(std::span<const float> values);

// ---------------------------------------------------------------------------------------------
// Multi-query aggregation, shared by the IVF and IVF-PQ indexes.

enum class MultiQueryAggregation : uint8_t { Min = 0, Max = 1, Avg = 2, Sum = 3 };

// "max" -> Max; "avg", "average" -> Avg; "sum" -> Sum; every other name -> Min. Letter case is
// ignored. Never fails.
MultiQueryAggregation parse_aggregation(std::string_view name);

// The hits of one node across the queries of a multi-query search.
struct QueryGroup {
  NodeId node_id = 0;
  std::vector<float> distances;  // in the order met
  uint64_t first_vector_id = 0;  // vector of the first hit met
};

// Min / Max fold over the distances passing NaNs over; Avg and Sum add in list order in f32.
SearchResult aggregate_query_distances(const QueryGroup& group, MultiQueryAggregation aggregation,
                                       DistanceMetric metric);

// The candidates each query of a multi-query search fetches: 2k, or every candidate for k < 0.
uint64_t multi_query_candidates(int64_t k);

// Groups the per-query hit lists by node (in the order met), aggregates each group, keeps results
// whose similarity is at least `threshold` (dropping NaN), sorts by score (stable; NaN last) and
// keeps the first k (every result for k < 0).
std::vector<SearchResult> combine_multi_query_hits(const std::vector<std::vector<SearchResult>>& per_query,
                                                   int64_t k, MultiQueryAggregation aggregation,
                                                   DistanceMetric metric, std::optional<float> threshold);

// ---------------------------------------------------------------------------------------------

// A manifest made ready for many searches: every vector id that `vector_locations` names is
// resolved once, as a search resolves its candidates (location, then the fragment of that id — a
// later fragment with an id already seen replaces the earlier one — then the deletion bit, the row
// group and the position), to its values or to nothing. Ids index a flat table when they are dense
// enough, as a store hands them out; otherwise a hash table.
class ManifestLookup {
 public:
  explicit ManifestLookup(std::shared_ptr<const VectorManifest> manifest);

  const VectorManifest& manifest() const { return *manifest_; }
  // The values of a candidate, or null when it does not resolve.
  const float* resolve(uint64_t vector_id) const {
    if (dense_) return vector_id < rows_.size() ? rows_[vector_id] : nullptr;
    auto it = sparse_.find(vector_id);
    return it == sparse_.end() ? nullptr : it->second;
  }

 private:
  std::shared_ptr<const VectorManifest> manifest_;
  bool dense_ = true;
  std::vector<const float*> rows_;
  std::unordered_map<uint64_t, const float*> sparse_;
};

class IvfIndex;

// The vectors of an index's lists laid out list by list, as a manifest resolves them: per cluster,
// the ids of its entries that resolve, in list order, and their values one after another. A search
// through it reads each probed list as one block instead of gathering vectors from wherever the
// store put them, and finds exactly what a search through the manifest finds. It is a copy, made
// for one manifest and one state of the index; the owner makes a new one when either changes.
//
// Every list's values lie in one mapping advised for huge pages: a list is a run of a few hundred
// kilobytes read once per probe, and on small pages the processor's prefetchers stop at every 4 KiB
// boundary and each page costs its own translation miss, which halves the rate a scan reads at.
class ListVectors {
 public:
  struct List {
    std::vector<uint64_t> ids;
    const float* values = nullptr;  // ids.size() x dimensions, in the arena
  };

  ListVectors(const IvfIndex& index, std::shared_ptr<const ManifestLookup> manifest);

  const VectorManifest& manifest() const { return manifest_->manifest(); }
  const ManifestLookup& lookup() const { return *manifest_; }
  const List* list(uint64_t cluster) const {
    auto it = lists_.find(cluster);
    return it == lists_.end() ? nullptr : &it->second;
  }

 private:
  std::shared_ptr<const ManifestLookup> manifest_;
  std::unordered_map<uint64_t, List> lists_;
  AnonymousMemory arena_;
};

class IvfIndex {
 public:
  using InvertedLists = std::unordered_map<uint64_t, std::vector<uint64_t>>;

  // An empty, untrained index, with the counts checked (`validate_config`).
  static Result<IvfIndex, IvfError> create(uint64_t dimensions, IvfConfig config);
  // dimensions, n_clusters and n_probe each from 1 to kIndexMaxCount (InvalidConfig naming the first
  // that is not): a count of 0 leaves nothing to train, file or probe, and a larger one does not fit
  // the serialised form. Creation checks; the reader takes any count earlier builds created with
  // (n_probe 0; 0 dimensions or clusters while untrained).
  static Result<void, IvfError> validate_config(uint64_t dimensions, const IvfConfig& config);
  // An empty, untrained index, unchecked (any counts; training and searches cope with every one).
  IvfIndex(uint64_t dimensions, IvfConfig config);
  // An index in a given state (for deserialisation). The caller has checked that the parts agree
  // with each other; the index still never reads outside them.
  static IvfIndex restore(uint64_t dimensions, IvfConfig config, std::vector<float> centroids, InvertedLists lists,
                          std::optional<std::vector<float>> training_vectors, uint64_t training_count, bool trained);

  // Appends the first dimensions x num_vectors values (more are ignored; fewer, or a count whose
  // size overflows, is DimensionMismatch). AlreadyTrained once trained.
  Result<void, IvfError> add_training_vectors(std::span<const float> vectors, uint64_t num_vectors);
  // k-means over the training vectors (unnormalised, also under the cosine metric); on success one
  // empty list per cluster and the training buffer is consumed. Does nothing when already trained.
  // Centroids that are not all finite (training vectors holding NaN or infinity, or too large to
  // add up) fail as TrainingFailed. On failure the training vectors are kept, so more can be added and
  // training retried.
  Result<void, IvfError> train();
  // Appends the id to the list of the vector's nearest centroid (no duplicate check).
  Result<void, IvfError> insert(uint64_t vector_id, std::span<const float> vector);
  // Removes one occurrence of the id from the list of the vector's nearest centroid. False when
  // untrained, when the vector has the wrong length, or when the id is not in that list.
  bool remove(uint64_t vector_id, std::span<const float> vector);
  // Back to the created state (same dimensions and configuration).
  void clear();

  // The k nearest live vectors among the clusters probed, ascending by distance (NaN last). An
  // untrained index gives an empty list. A query of the wrong length, or a manifest whose vectors
  // have another dimension than the index, is DimensionMismatch. Candidates that the manifest does
  // not resolve (no location, no fragment, deleted, beyond their row group) are skipped.
  Result<std::vector<SearchResult>, IvfError> search(const VectorManifest& manifest, std::span<const float> query,
                                                     uint64_t k, const std::optional<SearchOptions>& options) const;
  // The same through a lookup made once for many searches, or through list-ordered vectors made from
  // one (the same results).
  Result<std::vector<SearchResult>, IvfError> search(const ManifestLookup& manifest, std::span<const float> query,
                                                     uint64_t k, const std::optional<SearchOptions>& options) const;
  Result<std::vector<SearchResult>, IvfError> search(const ListVectors& lists, std::span<const float> query,
                                                     uint64_t k, const std::optional<SearchOptions>& options) const;

  // One search per query (2k candidates each, no threshold; `options.n_probe`, when given, applies
  // to every query), combined by `combine_multi_query_hits` with `options.threshold`. The text form
  // parses the manifest first, so a bad manifest fails (InvalidManifest) even when nothing would be
  // searched.
  Result<std::vector<SearchResult>, IvfError> search_multi(const VectorManifest& manifest,
                                                           const std::vector<std::vector<float>>& queries, int64_t k,
                                                           std::string_view aggregation,
                                                           const std::optional<SearchOptions>& options) const;
  Result<std::vector<SearchResult>, IvfError> search_multi(const ManifestLookup& manifest,
                                                           const std::vector<std::vector<float>>& queries, int64_t k,
                                                           std::string_view aggregation,
                                                           const std::optional<SearchOptions>& options) const;
  Result<std::vector<SearchResult>, IvfError> search_multi(const ListVectors& lists,
                                                           const std::vector<std::vector<float>>& queries, int64_t k,
                                                           std::string_view aggregation,
                                                           const std::optional<SearchOptions>& options) const;
  Result<std::vector<SearchResult>, IvfError> search_multi(std::string_view manifest_json,
                                                           const std::vector<std::vector<float>>& queries, int64_t k,
                                                           std::string_view aggregation,
                                                           const std::optional<SearchOptions>& options) const;

  IvfStats stats() const;
  // The first centroid with the strictly smallest distance to the vector (normalised first under
  // the cosine metric); 0 without centroids. The vector must have `dimensions` values.
  uint64_t nearest_centroid(std::span<const float> vector) const;

  uint64_t dimensions() const { return dimensions_; }
  bool trained() const { return trained_; }
  const IvfConfig& config() const { return config_; }
  const std::vector<float>& centroids() const { return centroids_; }
  const PackedVectors& packed_centroids() const { return packed_centroids_; }
  const InvertedLists& inverted_lists() const { return lists_; }
  const std::optional<std::vector<float>>& training_vectors() const { return training_vectors_; }
  uint64_t training_count() const { return training_count_; }

 private:
  // Centroids that are actually present: at most n_clusters, and no more than the array holds.
  size_t usable_clusters() const;
  // Packs the usable centroids for ranking; called whenever the centroids change.
  void pack_centroids();

  IvfConfig config_;
  uint64_t dimensions_ = 0;
  std::vector<float> centroids_;
  PackedVectors packed_centroids_;  // the usable centroids, laid out for one-against-all scans
  std::optional<std::vector<float>> training_vectors_;
  uint64_t training_count_ = 0;
  InvertedLists lists_;
  bool trained_ = false;
};

// The `probes` clusters a search scans, nearest first, from the query's distances d[0..clusters) to
// the centroids: ascending distance, NaN after every number, equal distances (−0 and +0 among them)
// in ascending cluster order, which is the order a stable sort of the clusters by distance gives.
// Writes min(probes, clusters) cluster numbers to `out`. The clusters are walked once, keeping the
// best so far in a short sorted run, so ranking a few probes among many clusters costs one
// comparison per cluster.
size_t nearest_clusters(const float* d, size_t clusters, size_t probes, uint32_t* out);

// What both index searches start with: the query as the centroids see it (a copy, normalised under
// the cosine metric), its distance to every centroid (distances[c] for cluster c, bit-identical to
// the metric's distance function) and its `probes` nearest clusters in probe order
// (`nearest_clusters` over those distances). All lie in buffers leased for the order's lifetime
// (util/scratch_pool.h), which grow to the largest search run and are kept for the next up to the
// pool's cap: a search allocates nothing for them.
class ProbeOrder {
 public:
  ProbeOrder(std::span<const float> query, DistanceMetric metric, const PackedVectors& centroids, size_t probes);
  ProbeOrder(const ProbeOrder&) = delete;
  ProbeOrder& operator=(const ProbeOrder&) = delete;

  std::span<const float> query() const { return buffers_->query; }
  std::span<const float> distances() const { return buffers_->distances; }
  std::span<const uint32_t> clusters() const { return buffers_->order; }

 private:
  struct Buffers {
    std::vector<float> query, distances;
    std::vector<uint32_t> order;

    size_t held_bytes() const noexcept { return scratch_bytes(query, distances, order); }
  };
  ScratchLease<Buffers> buffers_;
};

// List statistics shared by both index kinds: sizes of the inverted lists against the configured
// cluster count.
IvfStats inverted_list_stats(const IvfIndex::InvertedLists& lists, uint64_t n_clusters, bool trained);

}  // namespace tovik
