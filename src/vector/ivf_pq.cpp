#include "vector/ivf_pq.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <tuple>

#include "util/binary.h"
#include "util/thread_pool.h"
#include "util/vector_growth.h"
#include "vector/ivf/kmeans.h"

namespace tovik {

namespace {

constexpr float kInf = std::numeric_limits<float>::infinity();

constexpr char kNonFiniteCentroids[] =
    "a centroid is not finite (the training vectors hold NaN or infinity, or values too large to add up)";
constexpr char kNonFiniteCodewords[] =
    "a codeword is not finite (the training vectors hold NaN or infinity, or values too large to add up)";

// Rankings order distances with NaN after every number (`distance_less`): a plain `<` is no strict
// weak order once NaN appears, which sorts and heaps must have.
inline bool dist_less(float a, float b) { return distance_less(a, b); }

struct Candidate {
  float distance;
  uint64_t id;
};
// Max-heap on distance (NaN counts as the largest).
inline bool heap_before(const Candidate& a, const Candidate& b) { return dist_less(a.distance, b.distance); }

// The bounded candidate heap of a search: at most k entries; when full, an entry replaces the worst
// only when strictly better. `k` may be huge (a negative Python count), so nothing is reserved by it.
class TopK {
 public:
  explicit TopK(uint64_t k) : k_(k) {}
  void offer(float d, uint64_t id) {
    if (k_ == 0) return;
    if (heap_.size() < k_) {
      heap_.push_back({d, id});
      std::push_heap(heap_.begin(), heap_.end(), heap_before);
    } else if (dist_less(d, heap_.front().distance)) {
      std::pop_heap(heap_.begin(), heap_.end(), heap_before);
      heap_.back() = {d, id};
      std::push_heap(heap_.begin(), heap_.end(), heap_before);
    }
  }
  // What a candidate's distance must be below to enter now: the worst held once the heap is full
  // (+infinity before, and while the worst is NaN, which every number beats).
  float bound() const {
    if (heap_.size() < k_ || heap_.empty()) return std::numeric_limits<float>::infinity();
    const float worst = heap_.front().distance;
    return worst == worst ? worst : std::numeric_limits<float>::infinity();
  }
  // True when an entry of distance d would enter now. Once the heap is full its worst only falls,
  // so a distance refused now is refused for the rest of the search.
  bool admits(float d) const { return heap_.size() < k_ || (k_ != 0 && dist_less(d, heap_.front().distance)); }
  // Ascending by distance.
  std::vector<Candidate> take_sorted() {
    std::sort_heap(heap_.begin(), heap_.end(), heap_before);
    return std::move(heap_);
  }

 private:
  uint64_t k_;
  std::vector<Candidate> heap_;
};

uint64_t node_of(const VectorManifest& manifest, uint64_t vector_id) { return manifest.node_of(vector_id).value_or(0); }

template <class T>
void reserve_one_more(std::vector<T>& v) {
  if (v.size() == v.capacity()) v.reserve(v.empty() ? 4 : v.size() * 2);
}

}  // namespace

std::string IvfPqError::message() const {
  switch (kind_) {
    case Kind::InvalidConfig:
      return "Dimensions (" + std::to_string(a_) + ") must be divisible by num_subspaces (" + std::to_string(b_) + ")";
    case Kind::DimensionMismatch:
      return "Dimension mismatch: expected " + std::to_string(a_) + ", got " + std::to_string(b_);
    case Kind::AlreadyTrained:
      return "Index already trained";
    case Kind::NotTrained:
      return "Index not trained";
    case Kind::NoTrainingVectors:
      return "No training vectors provided";
    case Kind::NotEnoughVectors:
      return "Not enough training vectors: " + std::to_string(a_) + " < " + std::to_string(b_) + " required";
    case Kind::TrainingFailed:
      return "Training failed: " + text_;
    case Kind::UnsupportedConfig:
      return text_;
  }
  return {};
}

// ---- Product quantiser kernels -------------------------------------------------------------------

std::vector<float> train_pq_subspace(std::span<const float> data, size_t n, size_t dimensions, size_t m,
                                     size_t subspace_dim, size_t num_centroids, size_t max_iterations,
                                     Rng& rng) {
  const size_t sd = subspace_dim;
  // The subspace's sub-vectors, contiguous, in vector order.
  std::vector<float> sub(n * sd);
  for (size_t i = 0; i < n; ++i) {
    std::copy_n(data.data() + i * dimensions + m * sd, sd, sub.data() + i * sd);
  }
  std::vector<float> book(num_centroids * sd, 0.0f);
  if (n == 0 || num_centroids == 0) return book;

  // k-means++ seeding; each weight holds the squared distance to the nearest codeword chosen so far.
  // The sub-vectors are packed once, so each new codeword is measured against all of them at once.
  const PackedVectors subs(sub.data(), n, sd);
  std::vector<float> dist(std::max(n, num_centroids));
  size_t first = static_cast<size_t>(rng.uniform_below(n));
  std::copy_n(sub.data() + first * sd, sd, book.data());
  std::vector<float> weight(n, kInf);
  for (size_t c = 1; c < num_centroids; ++c) {
    subs.sums(SumOp::SquaredDiff, SumOrder::Sequential, book.data() + (c - 1) * sd, dist.data());
    float total = 0.0f;
    for (size_t i = 0; i < n; ++i) {
      if (dist[i] < weight[i]) weight[i] = dist[i];  // a NaN distance leaves the weight as it was
      total += weight[i];
    }
    float target = total * rng.uniform_f32();
    size_t chosen = 0;
    for (size_t i = 0; i < n; ++i) {
      target -= weight[i];
      if (target <= 0.0f) {
        chosen = i;
        break;
      }
    }
    std::copy_n(sub.data() + chosen * sd, sd, book.data() + c * sd);
  }

  // Lloyd iterations: a fixed number, with no convergence test.
  std::vector<uint32_t> assignment(n, 0);
  std::vector<float> sums(num_centroids * sd);
  std::vector<uint32_t> counts(num_centroids);
  for (size_t iter = 0; iter < max_iterations; ++iter) {
    // The packed sub-vectors are measured against the codewords one codeword at a time, each lane
    // keeping its sub-vector's nearest so far.
    subs.nearest_rows(book.data(), num_centroids, assignment.data());
    std::fill(sums.begin(), sums.end(), 0.0f);
    std::fill(counts.begin(), counts.end(), 0u);
    for (size_t i = 0; i < n; ++i) {
      float* s = sums.data() + size_t{assignment[i]} * sd;
      const float* x = sub.data() + i * sd;
      for (size_t j = 0; j < sd; ++j) s[j] += x[j];
      counts[assignment[i]] += 1;
    }
    for (size_t k = 0; k < num_centroids; ++k) {
      if (counts[k] == 0) continue;  // an empty codeword keeps its values
      float cnt = static_cast<float>(counts[k]);
      for (size_t j = 0; j < sd; ++j) book[k * sd + j] = sums[k * sd + j] / cnt;
    }
  }
  return book;
}

float adc_distance(std::span<const float> table, const uint8_t* code, size_t num_subspaces, size_t num_centroids) {
  const float* t = table.data();
  float acc = 0.0f;
  for (size_t m = 0; m < num_subspaces; ++m) acc += t[m * num_centroids + code[m]];
  return acc;
}

// ---- Code table ---------------------------------------------------------------------------------

uint32_t PqCodeTable::set(uint64_t id, const uint8_t* code) {
  // Room for a new slot is made before the id is entered, so that a failed allocation leaves the
  // table as it was. The free list can take back every slot there is: `erase` never allocates.
  if (free_slots_.empty()) {
    reserve_one_more(owners_);
    reserve_one_more(owned_);
    reserve_one_more(copies_);
    reserve_more(arena_, code_size_);
    reserve_growing(free_slots_, owners_.size() + 1);
  }
  auto [it, inserted] = slots_.try_emplace(id, 0);
  if (inserted) {
    if (!free_slots_.empty()) {
      it->second = free_slots_.back();
      free_slots_.pop_back();
    } else {
      if (owners_.size() >= kNoSlot) {
        slots_.erase(it);
        throw std::length_error("too many product-quantisation codes");
      }
      it->second = static_cast<uint32_t>(owners_.size());
      owners_.push_back(0);
      owned_.push_back(false);
      copies_.emplace_back();
      arena_.resize(arena_.size() + code_size_);
    }
    owners_[it->second] = id;
    owned_[it->second] = true;
    copies_[it->second] = Copies{};
  }
  std::copy_n(code, code_size_, arena_.data() + size_t{it->second} * code_size_);
  return it->second;
}

bool PqCodeTable::erase(uint64_t id) {
  auto it = slots_.find(id);
  if (it == slots_.end()) return false;
  owned_[it->second] = false;
  free_slots_.push_back(it->second);
  slots_.erase(it);
  return true;
}

void PqCodeTable::clear() {
  slots_.clear();
  arena_.clear();
  arena_.shrink_to_fit();
  owners_.clear();
  owned_.clear();
  copies_.clear();
  free_slots_.clear();
}

// ---- Construction and restore -------------------------------------------------------------------

IvfPqResult<void> IvfPqIndex::validate_config(uint64_t dimensions, const IvfPqConfig& config) {
  return check_config(dimensions, config, 1);
}

IvfPqResult<void> IvfPqIndex::check_config(uint64_t dimensions, const IvfPqConfig& config, uint64_t min_probes) {
  auto unsupported = [](const std::string& text) { return Err(IvfPqError::unsupported_config(text)); };
  for (auto [name, value, low, high] :
       {std::tuple<const char*, uint64_t, uint64_t, uint64_t>{"dimensions", dimensions, 1, kIndexMaxCount},
        {"n_clusters", config.n_clusters, 1, kIndexMaxCount},
        {"n_probe", config.n_probe, min_probes, kIndexMaxCount},
        {"num_subspaces", config.num_subspaces, 1, kPqMaxSubspaces}}) {
    if (auto bad = count_out_of_range(name, value, low, high)) return unsupported(*bad);
  }
  if (dimensions % config.num_subspaces != 0) {
    return Err(IvfPqError::invalid_config(dimensions, config.num_subspaces));
  }
  if (auto bad = count_out_of_range("num_centroids", config.num_centroids, 1, kPqMaxCentroids)) return unsupported(*bad);
  if (auto bad = count_out_of_range("max_iterations", config.max_iterations, 0, kPqMaxIterations)) {
    return unsupported(*bad);
  }
  uint64_t values = 0;
  if (!checked_mul(dimensions, config.num_centroids, values) || values > kPqMaxCodebookValues) {
    return unsupported("codebooks of " + std::to_string(dimensions) + " dimensions x " +
                       std::to_string(config.num_centroids) + " centroids exceed " +
                       std::to_string(kPqMaxCodebookValues) + " values");
  }
  return {};
}

IvfPqResult<IvfPqIndex> IvfPqIndex::create(uint64_t dimensions, const IvfPqConfig& config) {
  TOVIK_TRY(validate_config(dimensions, config));
  IvfPqIndex index;
  index.config_ = config;
  index.dimensions_ = dimensions;
  index.subspace_dim_ = dimensions / config.num_subspaces;
  index.codebooks_.assign(config.num_subspaces, std::vector<float>(config.num_centroids * index.subspace_dim_, 0.0f));
  index.training_vectors_.emplace();
  index.codes_ = PqCodeTable(config.num_subspaces);
  index.pack();
  return index;
}

IvfPqResult<IvfPqIndex> IvfPqIndex::from_parts(const IvfPqConfig& config, std::vector<float> centroids,
                                               InvertedLists inverted_lists, Codes codes,
                                               std::vector<std::vector<float>> codebooks,
                                               std::optional<std::vector<float>> centroid_distances,
                                               uint64_t dimensions, bool trained) {
  // Earlier builds made indexes with an n_probe of 0; they load, and a search without an n_probe of
  // its own probes nothing in them, as it did.
  TOVIK_TRY(check_config(dimensions, config, 0));
  auto bad = [](std::string what) { return Err(IvfPqError::unsupported_config(std::move(what))); };
  const uint64_t subspace_dim = dimensions / config.num_subspaces;

  // Searches, inserts and deletes read n_clusters centroids of `dimensions` values each.
  uint64_t centroid_values = 0;
  bool sized = checked_mul(config.n_clusters, dimensions, centroid_values);
  if (trained ? (!sized || centroids.size() != centroid_values)
              : (!centroids.empty() && (!sized || centroids.size() != centroid_values))) {
    return bad(std::to_string(centroids.size()) + " centroid values for " + std::to_string(config.n_clusters) +
               " clusters of " + std::to_string(dimensions) + " dimensions");
  }
  for (const auto& [cluster, ids] : inverted_lists) {
    if (cluster >= config.n_clusters) {
      return bad("inverted list for cluster " + std::to_string(cluster) + " of " + std::to_string(config.n_clusters));
    }
  }
  if (codebooks.size() != config.num_subspaces) {
    return bad(std::to_string(codebooks.size()) + " codebooks for " + std::to_string(config.num_subspaces) +
               " subspaces");
  }
  const uint64_t book_values = config.num_centroids * subspace_dim;
  for (size_t m = 0; m < codebooks.size(); ++m) {
    if (codebooks[m].size() != book_values) {
      return bad("codebook " + std::to_string(m) + " holds " + std::to_string(codebooks[m].size()) +
                 " values, expected " + std::to_string(book_values));
    }
  }
  for (const auto& [id, code] : codes) {
    if (code.size() != config.num_subspaces) {
      return bad("code of vector " + std::to_string(id) + " has " + std::to_string(code.size()) + " bytes, expected " +
                 std::to_string(config.num_subspaces));
    }
    for (uint8_t b : code) {
      if (b >= config.num_centroids) {
        return bad("code of vector " + std::to_string(id) + " names codeword " + std::to_string(b) + " of " +
                   std::to_string(config.num_centroids));
      }
    }
  }
  if (centroid_distances) {
    uint64_t expected = 0;
    if (!checked_mul(config.n_clusters, config.n_clusters, expected) || centroid_distances->size() != expected) {
      return bad(std::to_string(centroid_distances->size()) + " centroid distances for " +
                 std::to_string(config.n_clusters) + " clusters");
    }
  }

  IvfPqIndex index;
  index.config_ = config;
  index.dimensions_ = dimensions;
  index.subspace_dim_ = subspace_dim;
  index.centroids_ = std::move(centroids);
  index.inverted_lists_ = std::move(inverted_lists);
  index.codebooks_ = std::move(codebooks);
  index.centroid_distances_ = std::move(centroid_distances);
  index.codes_ = PqCodeTable(config.num_subspaces);
  for (const auto& [id, code] : codes) index.codes_.set(id, code.data());
  const size_t m = config.num_subspaces;
  for (const auto& [cluster, ids] : index.inverted_lists_) {
    ListCodes& lc = index.list_codes_[cluster];
    lc.slots.reserve(ids.size());
    lc.codes.assign(ids.size() * m, 0);
    lc.current.assign(ids.size(), 0);
    for (size_t e = 0; e < ids.size(); ++e) {
      const uint32_t slot = index.codes_.slot_of(ids[e]);
      lc.slots.push_back(slot);
      if (slot == PqCodeTable::kNoSlot) {  // no code: never scored
        ++lc.stale;
        continue;
      }
      std::copy_n(index.codes_.find(ids[e]), m, lc.codes.data() + e * m);
      lc.current[e] = 1;
      PqCodeTable::Copies& copies = index.codes_.copies(slot);
      if (copies.count > 0 && copies.list != cluster) copies.scattered = true;
      copies.list = cluster;
      ++copies.count;
    }
  }
  index.trained_ = trained;
  index.training_count_ = 0;
  index.pack();
  return index;
}

IvfPqIndex::PackedLayout IvfPqIndex::packed_layout(const std::vector<float>& centroids,
                                                   const std::vector<std::vector<float>>& books) const {
  PackedLayout layout;
  const bool complete = centroids.size() == config_.n_clusters * dimensions_ && !centroids.empty();
  if (complete) layout.centroids = PackedVectors(centroids.data(), config_.n_clusters, dimensions_);
  layout.books.reserve(books.size());
  for (const std::vector<float>& book : books) layout.books.emplace_back(book.data(), config_.num_centroids, subspace_dim_);
  return layout;
}

void IvfPqIndex::install(PackedLayout layout) noexcept {
  packed_centroids_ = std::move(layout.centroids);
  packed_books_ = std::move(layout.books);
}

void IvfPqIndex::pack() { install(packed_layout(centroids_, codebooks_)); }

// ---- Training -----------------------------------------------------------------------------------

IvfPqResult<void> IvfPqIndex::add_training_vectors(std::span<const float> vectors, uint64_t num_vectors) {
  if (trained_) return Err(IvfPqError::already_trained());
  uint64_t needed = 0;
  // An overflowing product (a negative count from Python) asks for more values than any array can
  // hold: reported as a mismatch with the saturated count, never allocated.
  if (!checked_mul(dimensions_, num_vectors, needed)) needed = UINT64_MAX;
  if (vectors.size() < needed) return Err(IvfPqError::dimension_mismatch(needed, vectors.size()));
  if (!training_vectors_) training_vectors_.emplace();
  append_values(*training_vectors_, vectors.data(), static_cast<size_t>(needed));
  training_count_ += num_vectors;
  return {};
}

IvfPqResult<void> IvfPqIndex::train() {
  if (trained_) return {};
  if (!training_vectors_) return Err(IvfPqError::no_training_vectors());
  const uint64_t n = training_count_;
  if (n < config_.n_clusters) return Err(IvfPqError::not_enough_vectors(n, config_.n_clusters));
  if (n < config_.num_centroids) return Err(IvfPqError::not_enough_vectors(n, config_.num_centroids));
  const std::vector<float>& train_data = *training_vectors_;
  // The centroid table holds n_clusters² distances, by far the largest part for many clusters: it
  // is taken first, so a training that cannot have it fails before the k-means work, not after.
  const uint64_t k = config_.n_clusters;
  uint64_t table_size = 0;
  if (!checked_mul(k, k, table_size)) return Err(IvfPqError::training_failed("too many clusters"));
  std::vector<float> table(table_size);

  KMeansConfig kconfig;
  kconfig.seed = std::nullopt;
  kconfig.k = k;
  kconfig.max_iterations = 25;
  kconfig.tolerance = 1e-4f;
  auto km = kmeans_train(train_data, n, dimensions_, kconfig, config_.metric);
  if (!km.ok()) return Err(IvfPqError::training_failed(km.error().message()));
  KMeansResult& result = km.value();
  if (!all_finite(result.centroids)) return Err(IvfPqError::training_failed(kNonFiniteCentroids));

  std::vector<float> residuals;
  std::span<const float> book_data = train_data;
  if (config_.use_residuals) {
    residuals.resize(n * dimensions_);
    for (uint64_t i = 0; i < n; ++i) {
      const float* x = train_data.data() + i * dimensions_;
      const float* c = result.centroids.data() + uint64_t{result.assignments[i]} * dimensions_;
      float* r = residuals.data() + i * dimensions_;
      for (uint64_t j = 0; j < dimensions_; ++j) r[j] = x[j] - c[j];
    }
    book_data = residuals;
  }

  // One pool task per subspace; each writes only its own codebook, drawing from a generator of its
  // own seeded from operating-system entropy (one kept by the thread would be thread-local storage,
  // which a thread's first touch allocates where a failure cannot be reported).
  const size_t subspaces = config_.num_subspaces;
  std::vector<std::vector<float>> books(subspaces);
  ThreadPool::global().run(subspaces, [&](size_t m) {
    Rng rng = Rng::from_entropy();
    books[m] = train_pq_subspace(book_data, n, dimensions_, m, subspace_dim_, config_.num_centroids,
                                 config_.max_iterations, rng);
  });

  for (const std::vector<float>& book : books) {
    if (!all_finite(book)) return Err(IvfPqError::training_failed(kNonFiniteCodewords));
  }

  // Everything the trained index holds is built aside first; the index changes only once nothing is
  // left to allocate, so a training that runs out of memory leaves it untrained with its training
  // vectors, as any other failed training does.
  PackedLayout layout = packed_layout(result.centroids, books);
  const PackedVectors packed(result.centroids.data(), k, dimensions_);
  std::vector<float> row(k);
  for (uint64_t i = 0; i < k; ++i) {
    // Row i of the table is computed whole from the packed centroids; entries j >= i are kept and
    // mirrored, as the metric distance (centroid i, centroid j) defines them.
    distances_to_packed(config_.metric, std::span<const float>(result.centroids.data() + i * dimensions_, dimensions_),
                        packed, row.data());
    for (uint64_t j = i; j < k; ++j) {
      table[i * k + j] = row[j];
      table[j * k + i] = row[j];
    }
  }
  // One empty list per cluster, replacing those there were (all of clusters below k).
  InvertedLists lists;
  std::unordered_map<uint64_t, ListCodes> list_codes;
  lists.reserve(k);
  list_codes.reserve(k);
  for (uint64_t c = 0; c < k; ++c) {
    lists.try_emplace(c);
    list_codes.try_emplace(c);
  }

  centroids_ = std::move(result.centroids);
  codebooks_ = std::move(books);
  centroid_distances_ = std::move(table);
  install(std::move(layout));
  inverted_lists_ = std::move(lists);
  list_codes_ = std::move(list_codes);
  trained_ = true;
  training_vectors_.reset();
  training_count_ = 0;
  return {};
}

// ---- Encoding and tables ------------------------------------------------------------------------

void IvfPqIndex::encode(const float* vector, uint8_t* code_out) const {
  const size_t sd = subspace_dim_;
  const size_t nc = config_.num_centroids;
  float d[kPqMaxCentroids];
  for (size_t m = 0; m < config_.num_subspaces; ++m) {
    packed_books_[m].sums(SumOp::SquaredDiff, SumOrder::Sequential, vector + m * sd, d);
    code_out[m] = static_cast<uint8_t>(first_minimum(d, nc).first);  // below num_centroids ≤ 256
  }
}

std::vector<uint8_t> IvfPqIndex::encode(std::span<const float> vector) const {
  std::vector<uint8_t> code(config_.num_subspaces);
  if (vector.size() == dimensions_) encode(vector.data(), code.data());
  return code;
}

void IvfPqIndex::compute_distance_table(const float* query, float* table_out) const {
  compute_table_rows(query, 0, config_.num_subspaces, table_out);
}

void IvfPqIndex::compute_table_rows(const float* query, size_t first, size_t last, float* table_out) const {
  const size_t sd = subspace_dim_;
  const size_t nc = config_.num_centroids;
  if (config_.metric != DistanceMetric::DotProduct) {
    for (size_t m = first; m < last; ++m) {
      packed_books_[m].sums(SumOp::SquaredDiff, SumOrder::Sequential, query + m * sd, table_out + m * nc);
    }
    return;
  }
  // A larger inner product is nearer: entries are negated products, as the metric's distance is.
  for (size_t m = first; m < last; ++m) {
    float* row = table_out + m * nc;
    packed_books_[m].sums(SumOp::Dot, SumOrder::Sequential, query + m * sd, row);
    for (size_t k = 0; k < nc; ++k) row[k] = -row[k];
  }
}

std::vector<float> IvfPqIndex::compute_distance_table(std::span<const float> query) const {
  std::vector<float> table(config_.num_subspaces * config_.num_centroids, 0.0f);
  if (query.size() == dimensions_) compute_distance_table(query.data(), table.data());
  return table;
}

// ---- Insert, delete, clear ----------------------------------------------------------------------

void IvfPqIndex::prepare_into(std::span<const float> v, std::vector<float>& out) const {
  out.clear();
  append_values(out, v.data(), v.size());
  if (config_.metric == DistanceMetric::Cosine) normalize(out);
}

uint64_t IvfPqIndex::nearest_centroid(const std::vector<float>& prepared) const {
  // Without all centroids (never the case for a trained index whose parts were checked) cluster 0.
  if (packed_centroids_.empty()) return 0;
  return kmeans_nearest_centroid(prepared, packed_centroids_, config_.metric).first;
}

template <class F>
void IvfPqIndex::for_each_current_copy(uint64_t id, uint32_t slot, F&& f) {
  const PqCodeTable::Copies& copies = codes_.copies(slot);
  if (copies.count == 0) return;
  auto scan = [&](uint64_t cluster) {
    auto ids = inverted_lists_.find(cluster);
    auto lc = list_codes_.find(cluster);
    if (ids == inverted_lists_.end() || lc == list_codes_.end()) return;
    for (size_t e = 0; e < ids->second.size(); ++e) {
      if (ids->second[e] == id && lc->second.current[e]) f(lc->second, e);
    }
  };
  if (!copies.scattered) {
    scan(copies.list);
  } else {
    for (const auto& [cluster, ids] : inverted_lists_) scan(cluster);
  }
}

IvfPqResult<void> IvfPqIndex::insert(uint64_t vector_id, std::span<const float> vector) {
  if (!trained_) return Err(IvfPqError::not_trained());
  if (vector.size() != dimensions_) return Err(IvfPqError::dimension_mismatch(dimensions_, vector.size()));
  // The prepared vector and its code in leased buffers: an insert allocates only when a list grows.
  struct Scratch {
    std::vector<float> x;
    std::vector<uint8_t> code;

    size_t held_bytes() const noexcept { return scratch_bytes(x, code); }
  };
  ScratchLease<Scratch> lease;
  Scratch& scratch = *lease;
  std::vector<float>& x = scratch.x;
  std::vector<uint8_t>& code = scratch.code;
  prepare_into(vector, x);
  const uint64_t c = nearest_centroid(x);
  if (config_.use_residuals) {
    const float* cen = centroid(c);
    for (uint64_t j = 0; j < dimensions_; ++j) x[j] -= cen[j];
  }
  const size_t m = config_.num_subspaces;
  code.resize(m);
  encode(x.data(), code.data());
  // Room for one more entry in every array (and the cluster's list, when an index restored without
  // it has none) before the code is stored, so a failed allocation leaves nothing half done: a list
  // made for this insert goes again. Growth is geometric: reserving just one more each time would
  // copy the whole list on every insert.
  const bool new_list = !inverted_lists_.contains(c);
  const bool new_codes = !list_codes_.contains(c);
  const bool replaces = codes_.slot_of(vector_id) != PqCodeTable::kNoSlot;
  std::vector<uint64_t>* list = nullptr;
  ListCodes* list_codes = nullptr;
  uint32_t slot = 0;
  try {
    list = &inverted_lists_[c];
    list_codes = &list_codes_[c];
    reserve_one_more(*list);
    reserve_one_more(list_codes->slots);
    reserve_one_more(list_codes->current);
    reserve_more(list_codes->codes, m);
    slot = codes_.set(vector_id, code.data());  // all or nothing
  } catch (...) {
    if (new_list) inverted_lists_.erase(c);
    if (new_codes) list_codes_.erase(c);
    throw;
  }
  std::vector<uint64_t>& ids = *list;
  ListCodes& lc = *list_codes;
  // The earlier entries of this id now score with the new code: their copies are brought up to date.
  if (replaces) {
    for_each_current_copy(vector_id, slot, [&](ListCodes& l, size_t e) { std::copy_n(code.data(), m, l.codes.data() + e * m); });
  }
  PqCodeTable::Copies& copies = codes_.copies(slot);
  if (copies.count == 0) copies.scattered = false;
  if (copies.count > 0 && copies.list != c) copies.scattered = true;
  copies.list = c;
  ++copies.count;
  ids.push_back(vector_id);
  lc.slots.push_back(slot);
  lc.codes.insert(lc.codes.end(), code.begin(), code.end());
  lc.current.push_back(1);
  return {};
}

bool IvfPqIndex::remove(uint64_t vector_id, std::span<const float> vector) {
  if (!trained_) return false;
  // A vector of another length has no nearest centroid to look in; nothing is removed.
  if (vector.size() != dimensions_) return false;
  struct Prepared;
  ScratchLease<std::vector<float>, Prepared> lease;
  std::vector<float>& x = *lease;
  prepare_into(vector, x);
  const uint64_t c = nearest_centroid(x);
  const uint32_t slot = codes_.slot_of(vector_id);
  auto it = inverted_lists_.find(c);
  if (it != inverted_lists_.end()) {
    std::vector<uint64_t>& ids = it->second;
    auto codes = list_codes_.find(c);  // every list has its codes beside it
    auto pos = std::find(ids.begin(), ids.end(), vector_id);
    if (pos != ids.end() && codes != list_codes_.end()) {
      ListCodes& lc = codes->second;
      const size_t i = static_cast<size_t>(pos - ids.begin());
      const size_t last = ids.size() - 1;
      const size_t m = config_.num_subspaces;
      if (lc.current[i] && slot != PqCodeTable::kNoSlot) --codes_.copies(slot).count;
      if (!lc.current[i]) --lc.stale;
      ids[i] = ids[last];
      ids.pop_back();
      lc.slots[i] = lc.slots[last];
      lc.slots.pop_back();
      std::copy_n(lc.codes.data() + last * m, m, lc.codes.data() + i * m);
      lc.codes.resize(last * m);
      lc.current[i] = lc.current[last];
      lc.current.pop_back();
    }
  }
  if (slot == PqCodeTable::kNoSlot) return false;
  // Entries of this id elsewhere stay in their lists without a code: their copies are retired.
  for_each_current_copy(vector_id, slot, [](ListCodes& l, size_t e) {
    l.current[e] = 0;
    ++l.stale;
  });
  codes_.copies(slot).count = 0;
  return codes_.erase(vector_id);
}

void IvfPqIndex::clear() {
  // The codebooks become zeros. Their layout, the one step that allocates, is made first, so a clear
  // that runs out of memory changes nothing.
  const std::vector<float> zeros(config_.num_centroids * subspace_dim_, 0.0f);
  PackedLayout layout;
  layout.books.reserve(codebooks_.size());
  for (size_t m = 0; m < codebooks_.size(); ++m) layout.books.emplace_back(zeros.data(), config_.num_centroids, subspace_dim_);
  centroids_.clear();
  centroids_.shrink_to_fit();
  inverted_lists_.clear();
  list_codes_.clear();
  codes_.clear();
  centroid_distances_.reset();
  trained_ = false;
  training_vectors_.emplace();
  training_count_ = 0;
  for (auto& book : codebooks_) std::fill(book.begin(), book.end(), 0.0f);
  install(std::move(layout));
}

// ---- Search -------------------------------------------------------------------------------------

std::vector<SearchResult> IvfPqIndex::search(const VectorManifest& manifest, std::span<const float> query,
                                             uint64_t k, const std::optional<SearchOptions>& options) const {
  std::vector<SearchResult> out;
  if (!trained_ || query.size() != dimensions_) return out;
  const uint64_t probes_wanted = options && options->n_probe ? *options->n_probe : config_.n_probe;
  const bool has_threshold = options && options->threshold.has_value();
  const float threshold = has_threshold ? *options->threshold : 0.0f;
  const uint64_t n_clusters = config_.n_clusters;
  const uint64_t probes = std::min(probes_wanted, n_clusters);
  if (probes == 0 || k == 0 || packed_centroids_.size() != n_clusters) return out;
  // Negated inner products take a road of their own (below); this one is for squared distances.
  if (config_.metric == DistanceMetric::DotProduct) {
    const std::optional<float> bar = has_threshold ? std::optional<float>(threshold) : std::nullopt;
    return search_inner_product(manifest, query, k, probes, bar);
  }

  const ProbeOrder plan(query, config_.metric, packed_centroids_, probes);
  const std::span<const float> q = plan.query();
  const std::span<const uint32_t> ranked = plan.clusters();
  // The tables and a list's candidates live in leased buffers, reused by later searches.
  struct Scratch {
    std::vector<float> table, residual, sums;
    std::vector<uint32_t> list_entries;
    std::vector<const uint8_t*> list_codes;

    size_t held_bytes() const noexcept { return scratch_bytes(table, residual, sums, list_entries, list_codes); }
  };
  ScratchLease<Scratch> lease;
  Scratch& sc = *lease;
  std::vector<float>& table = sc.table;
  std::vector<float>& residual = sc.residual;

  const size_t ns = config_.num_subspaces;
  const size_t nc = config_.num_centroids;
  table.resize(ns * nc);
  if (!config_.use_residuals) compute_distance_table(q.data(), table.data());
  else residual.resize(dimensions_);

  TopK top(k);
  // A list's candidates are gathered first (current code copies read in place, the others through
  // the code table), then scored, each sum in its own subspace order, and offered in list order.
  //
  // With residual codes every list needs its own tables, which cost more than the sums. They are
  // built in steps (half the subspaces, then quarters), and each step carries the list's sums on
  // over them. Once the heap is full, a candidate whose sum is not below its worst is dropped after
  // a step (partial sums of squared distances never exceed the whole, so it could not enter), and
  // when none is left the list's remaining tables are never built. Sums also stop early inside the
  // kernel, on the same ground.
  constexpr size_t kBatch = 64;
  const KernelTable& kernel = kernels();
  float* const table_data = table.data();
  const float* const query_data = q.data();
  float* const residual_data = residual.data();
  std::vector<const uint8_t*>& list_codes = sc.list_codes;
  std::vector<uint32_t>& list_entries = sc.list_entries;
  std::vector<float>& sums = sc.sums;
  // Step sizes in whole fours of subspaces (the kernels read code bytes four at a time).
  const size_t quarter = config_.use_residuals ? std::max<size_t>(4, ns / 16 * 4) : ns;
  const size_t opening = config_.use_residuals ? std::max<size_t>(4, ns / 8 * 4) : ns;
  for (uint64_t r = 0; r < probes; ++r) {
    const uint64_t c = ranked[r];
    auto it = inverted_lists_.find(c);
    if (it == inverted_lists_.end() || it->second.empty()) continue;
    const std::vector<uint64_t>& ids = it->second;
    const ListCodes& lc = list_codes_.find(c)->second;
    list_codes.resize(ids.size());
    list_entries.resize(ids.size());
    const uint8_t** const codes = list_codes.data();
    // entries[j]: the list position of candidate j, until the first drop only when some entry has
    // no current copy (otherwise candidate j is entry j).
    uint32_t* const entries = list_entries.data();
    bool identity = lc.stale == 0;
    size_t n = 0;
    if (identity) {
      for (size_t i = 0; i < ids.size(); ++i) codes[i] = lc.codes.data() + i * ns;
      n = ids.size();
    } else {
      for (size_t i = 0; i < ids.size(); ++i) {
        const uint8_t* code = lc.current[i] ? lc.codes.data() + i * ns : codes_.code_at(lc.slots[i], ids[i]);
        if (!code) continue;
        codes[n] = code;
        entries[n++] = static_cast<uint32_t>(i);
      }
    }
    if (n == 0) continue;
    if (config_.use_residuals) {
      const float* cen = centroid(c);
      for (uint64_t j = 0; j < dimensions_; ++j) residual_data[j] = query_data[j] - cen[j];
    }
    const float bound = top.bound();
    const bool bounded = bound < std::numeric_limits<float>::infinity();
    sums.assign(n, 0.0f);
    float* const s = sums.data();
    for (size_t first = 0; first < ns;) {
      const size_t width = std::min(first == 0 ? opening : quarter, ns - first);
      if (config_.use_residuals) compute_table_rows(residual_data, first, first + width, table_data);
      for (size_t done = 0; done < n; done += kBatch) {
        kernel.code_sums(table_data, codes + done, std::min(kBatch, n - done), first, width, nc, bound, s + done);
      }
      first += width;
      if (first < ns && bounded) {
        // Only the candidates still below the bound go on, in list order (written without a branch:
        // whether a candidate stays is as good as random).
        size_t kept = 0;
        for (size_t j = 0; j < n; ++j) {
          const bool keep = s[j] < bound;
          s[kept] = s[j];
          codes[kept] = codes[j];
          entries[kept] = identity ? static_cast<uint32_t>(j) : entries[j];
          kept += keep;
        }
        identity = false;
        n = kept;
        if (n == 0) break;
      }
    }
    // Candidate j in list order; its id is read only when it can enter.
    for (size_t j = 0; j < n; ++j) {
      if (!top.admits(s[j])) continue;
      if (has_threshold && similarity(config_.metric, s[j]) < threshold) continue;
      top.offer(s[j], ids[identity ? j : entries[j]]);
    }
  }
  std::vector<Candidate> best = top.take_sorted();
  out.reserve(best.size());
  for (const Candidate& cand : best) {
    out.push_back(SearchResult{cand.id, node_of(manifest, cand.id), cand.distance, similarity(config_.metric, cand.distance)});
  }
  return out;
}

// The search under the dot-product metric. Table entries are negated inner products, of either
// sign, so no partial sum bounds the whole: every sum runs to its end and nothing is dropped early.
// With residual codes a vector is its list's centroid plus its residual, so its estimate is the
// list's term -(query · centroid), the query's coarse distance, plus the table sum; the one table
// of the query serves every list.
std::vector<SearchResult> IvfPqIndex::search_inner_product(const VectorManifest& manifest, std::span<const float> query,
                                                           uint64_t k, uint64_t probes,
                                                           std::optional<float> threshold) const {
  const ProbeOrder plan(query, config_.metric, packed_centroids_, probes);
  struct Scratch {
    std::vector<float> table, sums;
    std::vector<uint32_t> list_entries;
    std::vector<const uint8_t*> list_codes;

    size_t held_bytes() const noexcept { return scratch_bytes(table, sums, list_entries, list_codes); }
  };
  ScratchLease<Scratch> lease;
  Scratch& sc = *lease;
  const size_t ns = config_.num_subspaces;
  const size_t nc = config_.num_centroids;
  sc.table.resize(ns * nc);
  compute_distance_table(plan.query().data(), sc.table.data());
  const KernelTable& kernel = kernels();
  constexpr size_t kBatch = 64;
  constexpr float kNoBound = std::numeric_limits<float>::infinity();
  TopK top(k);
  for (const uint32_t c : plan.clusters()) {
    auto it = inverted_lists_.find(c);
    if (it == inverted_lists_.end() || it->second.empty()) continue;
    const std::vector<uint64_t>& ids = it->second;
    const ListCodes& lc = list_codes_.find(c)->second;
    // The entries with a code, in list order: current copies read in place, the others through the
    // code table.
    sc.list_codes.resize(ids.size());
    sc.list_entries.resize(ids.size());
    size_t n = 0;
    for (size_t i = 0; i < ids.size(); ++i) {
      const uint8_t* code = lc.current[i] ? lc.codes.data() + i * ns : codes_.code_at(lc.slots[i], ids[i]);
      if (!code) continue;
      sc.list_codes[n] = code;
      sc.list_entries[n++] = static_cast<uint32_t>(i);
    }
    if (n == 0) continue;
    sc.sums.assign(n, config_.use_residuals ? plan.distances()[c] : 0.0f);
    for (size_t done = 0; done < n; done += kBatch) {
      kernel.code_sums(sc.table.data(), sc.list_codes.data() + done, std::min(kBatch, n - done), 0, ns, nc, kNoBound,
                       sc.sums.data() + done);
    }
    for (size_t j = 0; j < n; ++j) {
      const float d = sc.sums[j];
      if (!top.admits(d)) continue;
      if (threshold && similarity(config_.metric, d) < *threshold) continue;
      top.offer(d, ids[sc.list_entries[j]]);
    }
  }
  std::vector<Candidate> best = top.take_sorted();
  std::vector<SearchResult> out;
  out.reserve(best.size());
  for (const Candidate& cand : best) {
    out.push_back(SearchResult{cand.id, node_of(manifest, cand.id), cand.distance, similarity(config_.metric, cand.distance)});
  }
  return out;
}

std::vector<SearchResult> IvfPqIndex::search_multi(const VectorManifest& manifest,
                                                   const std::vector<std::vector<float>>& queries, int64_t k,
                                                   std::string_view aggregation,
                                                   const std::optional<SearchOptions>& options) const {
  if (queries.empty() || !trained_) return {};
  const MultiQueryAggregation mode = parse_aggregation(aggregation);
  std::optional<SearchOptions> per_query;
  if (options && options->n_probe) per_query = SearchOptions{options->n_probe, std::nullopt};
  const uint64_t candidates = multi_query_candidates(k);
  std::vector<std::vector<SearchResult>> hits;
  hits.reserve(queries.size());
  for (const auto& q : queries) hits.push_back(search(manifest, q, candidates, per_query));
  return combine_multi_query_hits(hits, k, mode, config_.metric, options ? options->threshold : std::nullopt);
}

json::JsonResult<std::vector<SearchResult>> IvfPqIndex::search_multi(std::string_view manifest_json,
                                                                     const std::vector<std::vector<float>>& queries,
                                                                     int64_t k, std::string_view aggregation,
                                                                     const std::optional<SearchOptions>& options) const {
  auto manifest = VectorManifest::from_json(manifest_json);
  if (!manifest.ok()) return Err(std::move(manifest).error());
  return search_multi(manifest.value(), queries, k, aggregation, options);
}

IvfStats IvfPqIndex::stats() const { return inverted_list_stats(inverted_lists_, config_.n_clusters, trained_); }

}  // namespace tovik
