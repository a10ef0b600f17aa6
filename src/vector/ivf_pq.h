// IVF-PQ: an inverted-file index whose vectors are kept only as product-quantisation codes.
//
// Coarse k-means splits the space into `n_clusters` lists of vector ids, as in the IVF index; each
// indexed vector (or its residual to its coarse centroid) is additionally cut into `num_subspaces`
// contiguous sub-vectors, and each sub-vector is stored as the one-byte number of its nearest
// codeword in that subspace's codebook. A search scores candidates from their codes alone through
// asymmetric distance tables (query sub-vector to every codeword), so it never reads the vectors
// back; the manifest it is given only maps vector ids to node ids.
//
// Codebook training and encoding measure squared Euclidean distances whatever the index's metric;
// the metric governs the coarse quantiser, the similarity reported and what a search estimates from
// the codes:
//   - cosine and Euclidean: the squared Euclidean distance between the (normalised, under cosine)
//     query and the coded vector, summed from tables of squared distances between the query's
//     sub-vectors (its residual to the list's centroid, with residual codes) and the codewords.
//     Both rank as the metric does; the distances reported are these squared estimates.
//   - dot product: the negated inner product, summed from tables of -(query sub-vector · codeword).
//     With residual codes a vector is its centroid plus its residual, so the estimate is the
//     list's term -(query · centroid), the query's coarse distance to it, plus the table sum; the
//     tables, built from the query itself, serve every list.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "util/dense_hash_map.h"
#include "util/random.h"
#include "util/seeded_hash.h"
#include "util/result.h"
#include "vector/distance.h"
#include "vector/ivf/index.h"
#include "vector/store.h"

namespace tovik {

// A code element is one byte, so a codebook can hold at most this many codewords.
inline constexpr uint64_t kPqMaxCentroids = 256;
// Upper bound on dimensions × num_centroids, the number of codebook values an index allocates when it
// is created (1 GiB of f32). Counts arrive from Python sign-extended, so without a bound a negative
// dimension count would ask for an allocation of ~2^64 values.
inline constexpr uint64_t kPqMaxCodebookValues = uint64_t{1} << 28;
// Upper bound on num_subspaces. Each subspace has a codebook array of its own, whose bookkeeping
// costs more than its values when subspaces are one value wide, so the value bound alone would still
// let a configuration of millions of one-value subspaces take many times that memory.
inline constexpr uint64_t kPqMaxSubspaces = uint64_t{1} << 20;
// Upper bound on the codebook iteration count: a negative Python count arrives as ~2^64 and would
// run training for ever.
inline constexpr uint64_t kPqMaxIterations = 0x7FFFFFFF;

struct IvfPqConfig {
  uint64_t n_clusters = 100;
  uint64_t n_probe = 10;
  DistanceMetric metric = DistanceMetric::Cosine;
  uint64_t num_subspaces = 48;
  uint64_t num_centroids = 256;
  uint64_t max_iterations = 20;
  bool use_residuals = true;
};

class IvfPqError {
 public:
  enum class Kind : uint8_t {
    InvalidConfig,      // a, b = dimensions, num_subspaces
    DimensionMismatch,  // a, b = expected, got
    AlreadyTrained,
    NotTrained,
    NoTrainingVectors,
    NotEnoughVectors,   // a, b = have, need
    TrainingFailed,     // text = the k-means message
    UnsupportedConfig,  // text = which limit the configuration breaks
  };

  static IvfPqError invalid_config(uint64_t dimensions, uint64_t num_subspaces) { return {Kind::InvalidConfig, dimensions, num_subspaces, {}}; }
  static IvfPqError dimension_mismatch(uint64_t expected, uint64_t got) { return {Kind::DimensionMismatch, expected, got, {}}; }
  static IvfPqError already_trained() { return {Kind::AlreadyTrained, 0, 0, {}}; }
  static IvfPqError not_trained() { return {Kind::NotTrained, 0, 0, {}}; }
  static IvfPqError no_training_vectors() { return {Kind::NoTrainingVectors, 0, 0, {}}; }
  static IvfPqError not_enough_vectors(uint64_t have, uint64_t need) { return {Kind::NotEnoughVectors, have, need, {}}; }
  static IvfPqError training_failed(std::string message) { return {Kind::TrainingFailed, 0, 0, std::move(message)}; }
  static IvfPqError unsupported_config(std::string message) { return {Kind::UnsupportedConfig, 0, 0, std::move(message)}; }

  Kind kind() const { return kind_; }
  uint64_t a() const { return a_; }
  uint64_t b() const { return b_; }
  std::string message() const;

  IvfPqError() = default;

 private:
  IvfPqError(Kind k, uint64_t a, uint64_t b, std::string t) : kind_(k), a_(a), b_(b), text_(std::move(t)) {}
  Kind kind_ = Kind::NotTrained;
  uint64_t a_ = 0;
  uint64_t b_ = 0;
  std::string text_;
};

template <class T>
using IvfPqResult = Result<T, IvfPqError>;

// ---- Product quantiser kernels -------------------------------------------------------------------

// Sum of squared differences of two sub-vectors of `n` values, accumulated in f32 in index order.
inline float pq_squared_distance(const float* a, const float* b, size_t n) {
  float acc = 0.0f;
  for (size_t i = 0; i < n; ++i) {
    float d = a[i] - b[i];
    acc += d * d;
  }
  return acc;
}

// Trains codebook `m` (num_centroids × subspace_dim values, codeword k at k·subspace_dim) from the
// n training vectors of `dimensions` values in `data`: k-means++ seeding and exactly
// `max_iterations` Lloyd iterations, squared Euclidean throughout. The caller guarantees
// n ≥ num_centroids ≥ 1 and data.size() == n·dimensions. Draws come from `rng`.
std::vector<float> train_pq_subspace(std::span<const float> data, size_t n, size_t dimensions, size_t m,
                                     size_t subspace_dim, size_t num_centroids, size_t max_iterations,
                                     Rng& rng);

// Sum of the table entries a code selects, added in subspace order.
float adc_distance(std::span<const float> table, const uint8_t* code, size_t num_subspaces, size_t num_centroids);

// ---- The index ----------------------------------------------------------------------------------

// The codes of an index: vector id -> `code_size` bytes. Codes live back to back in one arena and
// the map holds slot numbers, which the inverted lists keep beside each entry's id. A slot whose
// owner is no longer the entry's id (the code was removed, perhaps reused) sends the lookup through
// the map, which is always the truth. The slots of removed codes are reused.
class PqCodeTable {
 public:
  static constexpr uint32_t kNoSlot = UINT32_MAX;

  // Where the list entries holding a current copy of a live code lie (see `IvfPqIndex::ListCodes`):
  // how many there are, and their list while they all lie in one.
  struct Copies {
    uint64_t list = 0;
    uint32_t count = 0;
    bool scattered = false;  // copies in more than one list: finding them means scanning all lists
  };

  explicit PqCodeTable(size_t code_size = 0) : code_size_(code_size) {}
  size_t code_size() const { return code_size_; }
  size_t size() const { return slots_.size(); }
  const uint8_t* find(uint64_t id) const {
    auto it = slots_.find(id);
    return it == slots_.end() ? nullptr : arena_.data() + it->second * code_size_;
  }
  uint32_t slot_of(uint64_t id) const {
    auto it = slots_.find(id);
    return it == slots_.end() ? kNoSlot : it->second;
  }
  // The code of `id`, looked for first at `slot` (its slot when the list entry was made).
  const uint8_t* code_at(uint32_t slot, uint64_t id) const {
    if (slot < owners_.size() && owners_[slot] == id && owned_[slot]) return arena_.data() + size_t{slot} * code_size_;
    return find(id);
  }
  // Stores (or replaces, in place) the code of `id`; `code` holds code_size bytes. Returns its slot.
  // A new slot starts with no copies.
  uint32_t set(uint64_t id, const uint8_t* code);
  bool erase(uint64_t id);
  void clear();
  Copies& copies(uint32_t slot) { return copies_[slot]; }
  // Calls f(id, code pointer) for every code, in the map's iteration order.
  template <class F>
  void for_each(F&& f) const {
    for (const auto& [id, slot] : slots_) f(id, arena_.data() + size_t{slot} * code_size_);
  }

 private:
  size_t code_size_;
  // Ids come in runs (a store hands them out in order), and an insert adds an entry to one vector
  // rather than allocating a node.
  DenseHashMap<uint64_t, uint32_t, SeededRunHash> slots_;
  std::vector<uint8_t> arena_;
  std::vector<uint64_t> owners_;  // per slot: the id it was last given to
  std::vector<bool> owned_;       // per slot: still holding that id's code
  std::vector<Copies> copies_;    // per slot
  std::vector<uint32_t> free_slots_;
};

class IvfPqIndex {
 public:
  using InvertedLists = std::unordered_map<uint64_t, std::vector<uint64_t>>;
  // Codes as restored from bytes, before they are checked.
  using Codes = std::unordered_map<uint64_t, std::vector<uint8_t>>;

  // An empty, untrained index; refuses configurations it cannot hold (see `validate_config`).
  static IvfPqResult<IvfPqIndex> create(uint64_t dimensions, const IvfPqConfig& config);

  // An index assembled from restored parts. The configuration is checked as `create` checks it, but
  // for n_probe, which may be 0 (earlier builds created such indexes; a search without an n_probe of
  // its own probes nothing in them). Every part is checked against the configuration (centroid and
  // codebook sizes, list cluster numbers, code lengths and code values), so that no later call can
  // read outside its arrays. Values are taken as they are: centroids and codewords that are not
  // finite (left by training on data holding NaN before training refused it) rank and score as
  // they did then. Failures other than InvalidConfig are UnsupportedConfig, saying what is wrong.
  static IvfPqResult<IvfPqIndex> from_parts(const IvfPqConfig& config, std::vector<float> centroids,
                                            InvertedLists inverted_lists, Codes codes,
                                            std::vector<std::vector<float>> codebooks,
                                            std::optional<std::vector<float>> centroid_distances,
                                            uint64_t dimensions, bool trained);

  // The configuration checks of `create` (and of `from_parts`, which takes an n_probe of 0), in this
  // order: dimensions, n_clusters and n_probe from 1 to kIndexMaxCount, num_subspaces from 1 to
  // kPqMaxSubspaces (each an UnsupportedConfig naming the count, as `count_out_of_range` words it),
  // dimensions a multiple of num_subspaces (InvalidConfig), num_centroids from 1 to 256,
  // max_iterations at most kPqMaxIterations, dimensions × num_centroids at most kPqMaxCodebookValues.
  static IvfPqResult<void> validate_config(uint64_t dimensions, const IvfPqConfig& config);

  IvfPqResult<void> add_training_vectors(std::span<const float> vectors, uint64_t num_vectors);
  // Coarse k-means, then the codebooks. Centroids or codewords that are not all finite (training
  // vectors holding NaN or infinity, or too large to add up) fail as TrainingFailed, the index
  // untrained and its training vectors kept.
  IvfPqResult<void> train();
  IvfPqResult<void> insert(uint64_t vector_id, std::span<const float> vector);
  bool remove(uint64_t vector_id, std::span<const float> vector);  // the core `delete`
  void clear();

  // Nearest first: the distance of a hit is the sum of its code's table entries, in subspace order,
  // started (dot product with residual codes) from its list's coarse distance. A query whose length
  // is not `dimensions` finds nothing.
  std::vector<SearchResult> search(const VectorManifest& manifest, std::span<const float> query, uint64_t k,
                                   const std::optional<SearchOptions>& options) const;
  // One search per query for 2·k candidates (every candidate for k < 0) without threshold, the
  // options' n_probe applying to every query; the hits are grouped by node and aggregated as the IVF
  // index does (`combine_multi_query_hits`), then cut by the options' threshold and by k.
  std::vector<SearchResult> search_multi(const VectorManifest& manifest,
                                         const std::vector<std::vector<float>>& queries, int64_t k,
                                         std::string_view aggregation,
                                         const std::optional<SearchOptions>& options) const;
  // The same from manifest text, which is parsed first: a manifest that does not parse fails even
  // when nothing would be searched.
  json::JsonResult<std::vector<SearchResult>> search_multi(std::string_view manifest_json,
                                                           const std::vector<std::vector<float>>& queries, int64_t k,
                                                           std::string_view aggregation,
                                                           const std::optional<SearchOptions>& options) const;
  IvfStats stats() const;

  // Encoding and tables against this index's codebooks. Entry m·num_centroids + k of a table is,
  // for sub-vector m of `query` and codeword k of codebook m, their squared Euclidean distance, or
  // under the dot-product metric -(their dot product); each sum runs in position order.
  void encode(const float* vector, uint8_t* code_out) const;
  std::vector<uint8_t> encode(std::span<const float> vector) const;
  void compute_distance_table(const float* query, float* table_out) const;
  // Rows first..last (subspaces) of the table, each at its place in `table_out`.
  void compute_table_rows(const float* query, size_t first, size_t last, float* table_out) const;
  std::vector<float> compute_distance_table(std::span<const float> query) const;

  uint64_t dimensions() const { return dimensions_; }
  bool trained() const { return trained_; }
  const IvfPqConfig& config() const { return config_; }
  uint64_t subspace_dim() const { return subspace_dim_; }
  uint64_t training_count() const { return training_count_; }
  const std::vector<float>& centroids() const { return centroids_; }
  const std::vector<std::vector<float>>& codebooks() const { return codebooks_; }
  const std::optional<std::vector<float>>& centroid_distances() const { return centroid_distances_; }
  const std::optional<std::vector<float>>& training_vectors() const { return training_vectors_; }
  const InvertedLists& inverted_lists() const { return inverted_lists_; }
  const PqCodeTable& codes() const { return codes_; }

  // Test and restore hook: replaces codebook `m` (sizes must match).
  void set_codebook_for_testing(size_t m, std::vector<float> values) {
    codebooks_.at(m) = std::move(values);
    pack();
  }

 private:
  IvfPqIndex() = default;
  // `validate_config` with n_probe allowed from `min_probes` (1 at creation, 0 at restore).
  static IvfPqResult<void> check_config(uint64_t dimensions, const IvfPqConfig& config, uint64_t min_probes);
  // The vector as the coarse quantiser sees it, written over `out`: a normalised copy under the
  // cosine metric.
  void prepare_into(std::span<const float> v, std::vector<float>& out) const;
  uint64_t nearest_centroid(const std::vector<float>& prepared) const;
  // `search` under the dot-product metric, from the probe count on.
  std::vector<SearchResult> search_inner_product(const VectorManifest& manifest, std::span<const float> query,
                                                 uint64_t k, uint64_t probes, std::optional<float> threshold) const;
  const float* centroid(uint64_t c) const { return centroids_.data() + c * dimensions_; }
  // The coarse centroids and the codebooks laid out for one-against-all scans.
  struct PackedLayout {
    PackedVectors centroids;  // empty unless all n_clusters centroids are there
    std::vector<PackedVectors> books;
  };
  // Lays out the given centroids and codebooks (allocating; the index is not touched), and puts a
  // layout in place (never allocating), so that a change can make its layout before it changes
  // anything.
  PackedLayout packed_layout(const std::vector<float>& centroids, const std::vector<std::vector<float>>& books) const;
  void install(PackedLayout layout) noexcept;
  // Both at once, for the index's own centroids and codebooks; called whenever they change.
  void pack();
  // Calls f(list codes, entry) for every entry holding a current copy of the code of `id` (slot
  // `slot`): in its one list, or in all lists when its copies are scattered.
  template <class F>
  void for_each_current_copy(uint64_t id, uint32_t slot, F&& f);

  std::vector<float> centroids_;
  std::vector<std::vector<float>> codebooks_;
  PackedVectors packed_centroids_;           // n_clusters members, when all centroids are present
  std::vector<PackedVectors> packed_books_;  // per subspace: num_centroids codewords
  std::optional<std::vector<float>> centroid_distances_;
  std::optional<std::vector<float>> training_vectors_;
  IvfPqConfig config_;
  InvertedLists inverted_lists_;
  // Per inverted list, beside its ids (entry e of each array belongs to id e of the list): the
  // entry's code slot, a copy of its code, and whether that copy is current, i.e. equal to the id's
  // code in `codes_`. A scan reads current copies in list order, contiguously, as it reads the ids;
  // an entry whose copy is not current is looked up in the table. Every change of a code (an
  // insert replacing it, a delete removing it) updates or retires the copies it leaves behind.
  struct ListCodes {
    std::vector<uint32_t> slots;
    std::vector<uint8_t> codes;
    std::vector<uint8_t> current;
    size_t stale = 0;  // entries whose copy is not current; none lets a scan take the codes as one block
  };
  std::unordered_map<uint64_t, ListCodes> list_codes_;
  PqCodeTable codes_;
  uint64_t dimensions_ = 0;
  uint64_t subspace_dim_ = 0;
  uint64_t training_count_ = 0;
  bool trained_ = false;
};

}  // namespace tovik
