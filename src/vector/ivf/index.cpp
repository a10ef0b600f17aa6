/*
 * Groups vectors into clusters around trained centroids and answers nearest-vector queries by
 * scanning only the lists of the closest clusters. Training vectors are gathered, k-means turns
 * them into centroids, and from then on an insert files an id under its nearest centroid. A search
 * ranks the centroids, scans the chosen lists into a bounded heap and sorts what is left. The
 * index holds ids, not vector values: these come from a manifest, a prepared lookup or a copy laid
 * out list by list, and one templated search serves all three. Multi-query searches run that
 * search per query and merge the hits by node.
 */
#include "vector/ivf/index.h"

#include <algorithm>
#include <bit>
#include <type_traits>
#include <limits>

#include "util/binary.h"
#include "util/vector_growth.h"
#include "vector/distance.h"
#include "vector/ivf/kmeans.h"

namespace tovik {

namespace {
constexpr uint64_t kTrainingIterations = 25;
constexpr float kTrainingTolerance = 1e-4f;
constexpr char kNonFiniteCentroids[] =
    "a centroid is not finite (the training vectors hold NaN or infinity, or values too large to add up)";
// Candidates resolved before one batched distance call.
constexpr size_t kCandidateBatch = 64;
// A result heap never reserves more than this up front: k may be "everything" (2^64 - 1).
constexpr uint64_t kMaxHeapReserve = 4096;

// Resolves candidate vector ids through a manifest. Fragments are indexed by id once per search; a
// later fragment with an id already seen replaces the earlier one.
class CandidateResolver {
 public:
  // The map holds pointers into `m.fragments`, and `m_` is a reference, so the manifest must
  // outlive the resolver and its fragments must stay where they are.
  explicit CandidateResolver(const VectorManifest& m) : m_(m) {
    fragments_.reserve(m.fragments.size());
    for (const Fragment& f : m.fragments) fragments_[f.id] = &f;
  }

  // Null covers three cases: the id has no location, its location names a fragment that is not
  // there, or the fragment has no vector at that local index. Callers skip such an id rather than
  // fail the search.
  const float* resolve(uint64_t vector_id) const {
    auto loc = m_.vector_locations.find(vector_id);
    if (loc == m_.vector_locations.end()) return nullptr;
    auto frag = fragments_.find(loc->second.fragment_id);
    if (frag == fragments_.end()) return nullptr;
    auto values = fragment_vector(m_.config, *frag->second, loc->second.local_index);
    return values ? values->data() : nullptr;
  }

  const VectorManifest& manifest() const { return m_; }

 private:
  const VectorManifest& m_;
  std::unordered_map<uint64_t, const Fragment*> fragments_;
};

struct Candidate {
  float distance;
  uint64_t vector_id;
};

// Ids at most this many times the number of located vectors (plus a little) index a flat table.
constexpr uint64_t kDenseFactor = 4;
constexpr uint64_t kDenseSlack = 1024;

// Max-heap order on distance (NaN counts as the largest).
bool heap_less(const Candidate& a, const Candidate& b) { return distance_less(a.distance, b.distance); }

}  // namespace

// Resolves every located id once, so that later searches need no fragment lookups. The rows are
// pointers and not copies, which is why the lookup shares ownership of the manifest they were
// resolved from.
ManifestLookup::ManifestLookup(std::shared_ptr<const VectorManifest> manifest) : manifest_(std::move(manifest)) {
  const VectorManifest& m = *manifest_;
  const CandidateResolver resolver(m);
  uint64_t max_id = 0;
  for (const auto& [id, loc] : m.vector_locations) max_id = std::max(max_id, id);
  const uint64_t located = m.vector_locations.size();
  // Dividing `max_id` instead of multiplying `located` avoids overflow for huge ids. With 1000
  // located vectors the limit is 2024, so a largest id of 8095 (8095 / 4 = 2023) still gets a flat
  // table, and 8096 goes to the hash map.
  dense_ = located == 0 || max_id / kDenseFactor < located + kDenseSlack;
  if (dense_) {
    // The table is indexed by id and needs one entry more than the largest. Ids 3 and 7 make 8
    // entries, of which the six unlocated ones stay null.
    rows_.assign(located == 0 ? 0 : static_cast<size_t>(max_id) + 1, nullptr);
    for (const auto& [id, loc] : m.vector_locations) rows_[id] = resolver.resolve(id);
  } else {
    sparse_.reserve(located);
    for (const auto& [id, loc] : m.vector_locations) {
      if (const float* values = resolver.resolve(id)) sparse_.emplace(id, values);
    }
  }
}

// Copies the vectors of each inverted list side by side, so that a scan reads one contiguous
// block. Ids and values are taken as they are now: an insert into the index or a removal from it
// afterwards does not show here.
ListVectors::ListVectors(const IvfIndex& index, std::shared_ptr<const ManifestLookup> manifest)
    : manifest_(std::move(manifest)) {
  const uint64_t dims = index.dimensions();
  // A manifest of another dimension fails every search before any list is read.
  if (manifest_->manifest().config.dimensions != dims) return;
  // The ids that resolve first, which sizes the arena; then the values, list after list.
  lists_.reserve(index.inverted_lists().size());
  size_t total = 0;
  for (const auto& [cluster, ids] : index.inverted_lists()) {
    List& list = lists_[cluster];
    list.ids.reserve(ids.size());
    for (uint64_t id : ids) {
      // Dropping unresolved ids in this pass keeps ids and values aligned: vector i of a list's
      // block belongs to `ids[i]`. It also means the copying pass below can use what resolve
      // returns without a null check.
      if (manifest_->resolve(id) != nullptr) list.ids.push_back(id);
    }
    total += list.ids.size();
  }
  if (total == 0 || dims == 0) return;
  arena_ = AnonymousMemory(total * dims * sizeof(float));
  arena_.advise_huge_pages();
  float* out = reinterpret_cast<float*>(arena_.data());
  for (auto& [cluster, list] : lists_) {
    // The blocks follow each other in the order this loop visits the lists. A list without ids
    // gets a pointer too, but has nothing to read there.
    list.values = out;
    for (uint64_t id : list.ids) {
      const float* values = manifest_->resolve(id);
      std::copy(values, values + dims, out);
      out += dims;
    }
  }
}

std::string IvfError::message() const {
  switch (kind_) {
    case Kind::AlreadyTrained: return "Index already trained";
    case Kind::NotTrained: return "Index not trained";
    case Kind::NoTrainingVectors: return "No training vectors provided";
    case Kind::NotEnoughVectors:
      // Here `a_` is the number of vectors at hand and `b_` the number of clusters: 10 vectors for
      // 16 clusters reads "10 < 16 clusters". For a dimension mismatch they are the expected and
      // the given size.
      return "Not enough training vectors: " + std::to_string(a_) + " < " + std::to_string(b_) + " clusters";
    case Kind::DimensionMismatch:
      return "Dimension mismatch: expected " + std::to_string(a_) + ", got " + std::to_string(b_);
    case Kind::TrainingFailed: return "Training failed: " + text_;
    case Kind::InvalidManifest: return "Failed to parse manifest: " + text_;
    case Kind::InvalidConfig: return text_;
  }
  return text_;
}

// ---------------------------------------------------------------------------------------------
// Counts

std::optional<std::string> count_out_of_range(std::string_view name, uint64_t value, uint64_t low, uint64_t high) {
  // Both ends of the range are allowed. A value above the signed 64-bit maximum is printed as the
  // signed number with the same bits, so 2^64 - 1 appears in the message as -1.
  if (value >= low && value <= high) return std::nullopt;
  const std::string shown = value > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())
                                ? std::to_string(static_cast<int64_t>(value))
                                : std::to_string(value);
  return std::string(name) + " must be between " + std::to_string(low) + " and " + std::to_string(high) +
         ", got " + shown;
}

bool all_finite(std::span<const float> values) {
  // x - x is 0 for every finite x and NaN for NaN and both infinities; one test per value, no branch.
  float acc = 0.0f;
  // One NaN makes the sum NaN for good, and NaN is not equal to 0, so a single bad value decides
  // the answer. This relies on IEEE arithmetic: a build with fast-math options could fold `x - x`
  // to 0. An empty span counts as finite.
  for (float x : values) acc += x - x;
  return acc == 0.0f;
}

// ---------------------------------------------------------------------------------------------
// Multi-query aggregation

MultiQueryAggregation parse_aggregation(std::string_view name) {
  // Letter case does not matter, and a name that is not known gives Min rather than an error.
  const std::string lower = ascii_lower(name);
  if (lower == "max") return MultiQueryAggregation::Max;
  if (lower == "avg" || lower == "average") return MultiQueryAggregation::Avg;
  if (lower == "sum") return MultiQueryAggregation::Sum;
  return MultiQueryAggregation::Min;
}

SearchResult aggregate_query_distances(const QueryGroup& group, MultiQueryAggregation aggregation,
                                       DistanceMetric metric) {
  float score = 0.0f;
  switch (aggregation) {
    case MultiQueryAggregation::Min:
      // Min and Max start at the worst value for their comparison. A NaN distance fails the
      // comparison and is passed over here, whereas in Avg and Sum it carries through to the
      // score. Distances 0.25 and 0.75 give Min 0.25, Max 0.75, Sum 1 and Avg 0.5.
      score = std::numeric_limits<float>::infinity();
      for (float d : group.distances) {
        if (d < score) score = d;
      }
      break;
    case MultiQueryAggregation::Max:
      score = -std::numeric_limits<float>::infinity();
      for (float d : group.distances) {
        if (d > score) score = d;
      }
      break;
    case MultiQueryAggregation::Avg:
    case MultiQueryAggregation::Sum: {
      float sum = 0.0f;
      for (float d : group.distances) sum += d;
      score = aggregation == MultiQueryAggregation::Sum ? sum : sum / static_cast<float>(group.distances.size());
      break;
    }
  }
  // Without this an empty group would score minus infinity under Max, 0 under Sum and NaN under
  // Avg. Positive infinity places it behind every finite distance in all modes.
  if (group.distances.empty()) score = std::numeric_limits<float>::infinity();
  return SearchResult{group.first_vector_id, group.node_id, score, similarity(metric, score)};
}

// A negative k asks for everything. Otherwise each query fetches twice k, because several hits can
// fall on one node and merge into one result: k = 10 fetches 20. The largest signed k, 2^63 - 1,
// doubles to 2^64 - 2 and still fits.
uint64_t multi_query_candidates(int64_t k) {
  if (k < 0 || static_cast<uint64_t>(k) > std::numeric_limits<uint64_t>::max() / 2) {
    return std::numeric_limits<uint64_t>::max();
  }
  return static_cast<uint64_t>(k) * 2;
}

std::vector<SearchResult> combine_multi_query_hits(const std::vector<std::vector<SearchResult>>& per_query,
                                                   int64_t k, MultiQueryAggregation aggregation,
                                                   DistanceMetric metric, std::optional<float> threshold) {
  std::vector<QueryGroup> groups;
  std::unordered_map<NodeId, size_t> group_of;
  for (const auto& hits : per_query) {
    for (const SearchResult& hit : hits) {
      // `group_of` maps a node to its position in `groups`, which keeps the order of first
      // appearance. try_emplace offers the next free position, and it is used only when the node
      // is new. The group remembers the vector id of its first hit, which need not be the hit that
      // decides the score.
      auto [it, inserted] = group_of.try_emplace(hit.node_id, groups.size());
      if (inserted) groups.push_back(QueryGroup{hit.node_id, {}, hit.vector_id});
      // Only actual hits add a distance. A node found by one of three queries is averaged over one
      // value, and a node with two vectors hit by the same query contributes both.
      groups[it->second].distances.push_back(hit.distance);
    }
  }
  std::vector<SearchResult> results;
  results.reserve(groups.size());
  for (const QueryGroup& g : groups) {
    SearchResult r = aggregate_query_distances(g, aggregation, metric);
    // The threshold applies to the aggregated score, not to single hits. The negated form also
    // drops a result whose similarity is NaN.
    if (threshold && !(r.similarity >= *threshold)) continue;
    results.push_back(r);
  }
  // The stable sort leaves nodes of equal distance in the order they were first seen. Cutting to k
  // has to come after it, or nearer nodes could be lost; a negative k leaves the list whole.
  std::stable_sort(results.begin(), results.end(),
                   [](const SearchResult& a, const SearchResult& b) { return distance_less(a.distance, b.distance); });
  if (k >= 0 && results.size() > static_cast<uint64_t>(k)) results.resize(static_cast<size_t>(k));
  return results;
}

// ---------------------------------------------------------------------------------------------
// IvfIndex

IvfIndex::IvfIndex(uint64_t dimensions, IvfConfig config)
    : config_(config), dimensions_(dimensions), training_vectors_(std::vector<float>()) {}

Result<void, IvfError> IvfIndex::validate_config(uint64_t dimensions, const IvfConfig& config) {
  // The names end up in the error text, and the first count outside 1 to kIndexMaxCount, in this
  // order, is the one reported.
  for (auto [name, value] : {std::pair<const char*, uint64_t>{"dimensions", dimensions},
                             {"n_clusters", config.n_clusters},
                             {"n_probe", config.n_probe}}) {
    if (auto bad = count_out_of_range(name, value, 1, kIndexMaxCount)) return make_err(IvfError::invalid_config(*bad));
  }
  return {};
}

Result<IvfIndex, IvfError> IvfIndex::create(uint64_t dimensions, IvfConfig config) {
  TOVIK_TRY(validate_config(dimensions, config));
  return IvfIndex(dimensions, config);
}

// Puts an index together from saved state and takes every part as given, without the range checks
// of `create`. The centroids must be in place before pack_centroids, which reads them.
IvfIndex IvfIndex::restore(uint64_t dimensions, IvfConfig config, std::vector<float> centroids, InvertedLists lists,
                           std::optional<std::vector<float>> training_vectors, uint64_t training_count, bool trained) {
  IvfIndex index(dimensions, config);
  index.centroids_ = std::move(centroids);
  index.lists_ = std::move(lists);
  index.training_vectors_ = std::move(training_vectors);
  index.training_count_ = training_count;
  index.trained_ = trained;
  index.pack_centroids();
  return index;
}

size_t IvfIndex::usable_clusters() const {
  if (dimensions_ == 0) return 0;
  // The division drops an incomplete last centroid. With 4 dimensions, 30 stored values hold 7
  // whole centroids, so a configuration of 10 clusters gives 7 here. This keeps the packing from
  // reading past the stored values.
  const uint64_t present = centroids_.size() / dimensions_;
  return static_cast<size_t>(config_.n_clusters < present ? config_.n_clusters : present);
}

void IvfIndex::pack_centroids() { packed_centroids_ = PackedVectors(centroids_.data(), usable_clusters(), dimensions_); }

Result<void, IvfError> IvfIndex::add_training_vectors(std::span<const float> vectors, uint64_t num_vectors) {
  if (trained_) return make_err(IvfError::already_trained());
  uint64_t expected = 0;
  if (!checked_mul(dimensions_, num_vectors, expected)) {
    return make_err(IvfError::dimension_mismatch(std::numeric_limits<uint64_t>::max(), vectors.size()));
  }
  // More values than needed are accepted, and the surplus is not read: 2 vectors of 3 dimensions
  // take the first 6 values, even when 7 are passed.
  if (vectors.size() < expected) return make_err(IvfError::dimension_mismatch(expected, vectors.size()));
  uint64_t count = 0;
  // Only reachable with zero dimensions, where a count costs no values.
  if (!checked_add(training_count_, num_vectors, count)) {
    return make_err(IvfError::dimension_mismatch(expected, vectors.size()));
  }
  if (!training_vectors_) training_vectors_.emplace();
  // The count is set only after the values are in, so an append that runs out of memory leaves
  // both as they were.
  append_values(*training_vectors_, vectors.data(), static_cast<size_t>(expected));
  training_count_ = count;
  return {};
}

Result<void, IvfError> IvfIndex::train() {
  // Training a trained index succeeds and changes nothing; `clear` has to come first to train
  // anew.
  if (trained_) return {};
  // Absent and empty differ. A restored index may carry no training vectors at all and fails here,
  // while a new or cleared one holds an empty vector and is turned away by the count check below.
  if (!training_vectors_) return make_err(IvfError::no_training_vectors());
  const uint64_t n = training_count_, k = config_.n_clusters;
  if (n < k) return make_err(IvfError::not_enough_vectors(n, k));
  KMeansConfig kc;
  kc.k = k;
  kc.max_iterations = kTrainingIterations;
  kc.tolerance = kTrainingTolerance;
  auto result = kmeans_train(*training_vectors_, n, dimensions_, kc, config_.metric);
  if (!result) return make_err(IvfError::training_failed(result.error().message()));
  // A NaN or infinity in a centroid would spoil the distances to it in every later insert and
  // search, so the result is refused while the index is still untouched.
  if (!all_finite(result->centroids)) return make_err(IvfError::training_failed(kNonFiniteCentroids));
  // The trained state is built aside (the packed centroids, one empty list per cluster, replacing
  // those there were, all of clusters below k) and put in place only when nothing is left to
  // allocate: a training that runs out of memory leaves the index untrained with its vectors.
  PackedVectors packed(result->centroids.data(), k, dimensions_);
  InvertedLists lists;
  lists.reserve(k);
  for (uint64_t c = 0; c < k; ++c) lists.try_emplace(c);
  centroids_ = std::move(result->centroids);
  packed_centroids_ = std::move(packed);
  lists_ = std::move(lists);
  trained_ = true;
  // Training vectors are released once the centroids stand for them. From here on
  // add_training_vectors reports that the index is already trained.
  training_vectors_.reset();
  training_count_ = 0;
  return {};
}

uint64_t IvfIndex::nearest_centroid(std::span<const float> vector) const {
  // Cluster 0 stands for "no answer" as well as for the first cluster. `insert` and `remove` check
  // the length beforehand, so for them it arises this way only when there are no packed centroids.
  if (packed_centroids_.empty() || vector.size() != dimensions_) return 0;
  if (config_.metric != DistanceMetric::Cosine) {
    return kmeans_nearest_centroid(vector, packed_centroids_, config_.metric).first;
  }
  // A leased buffer: an insert allocates only when its list grows.
  struct Normalized;
  ScratchLease<std::vector<float>, Normalized> lease;
  std::vector<float>& normalized = *lease;
  normalized.clear();
  append_values(normalized, vector.data(), vector.size());
  // Under the cosine metric the unit form is compared, so a vector and a scaled copy of it land in
  // the same cluster up to rounding. The caller's vector is not changed.
  normalize(normalized);
  return kmeans_nearest_centroid(normalized, packed_centroids_, config_.metric).first;
}

// Stores only the id, under the cluster nearest to the vector. Ids are not checked for duplicates:
// inserting one twice lists it twice, and each `remove` takes out one entry.
Result<void, IvfError> IvfIndex::insert(uint64_t vector_id, std::span<const float> vector) {
  if (!trained_) return make_err(IvfError::not_trained());
  if (vector.size() != dimensions_) return make_err(IvfError::dimension_mismatch(dimensions_, vector.size()));
  const uint64_t c = nearest_centroid(vector);
  // Appending is all or nothing; so is filing the id in a list of its own when the cluster has none
  // (an index restored without it).
  auto list = lists_.find(c);
  if (list != lists_.end()) {
    list->second.push_back(vector_id);
  } else {
    lists_.emplace(c, std::vector<uint64_t>{vector_id});
  }
  return {};
}

bool IvfIndex::remove(uint64_t vector_id, std::span<const float> vector) {
  if (!trained_ || vector.size() != dimensions_) return false;
  // The cluster is worked out again from the vector, so the caller must pass the values used at
  // insert. Another vector may lead to another list, where the id is not found and the result is
  // false.
  auto list = lists_.find(nearest_centroid(vector));
  if (list == lists_.end()) return false;
  auto& ids = list->second;
  auto it = std::find(ids.begin(), ids.end(), vector_id);
  if (it == ids.end()) return false;
  *it = ids.back();
  // The last id has taken the removed one's place, which avoids shifting the rest but changes the
  // order: removing 7 from 7, 8, 9 leaves 9, 8.
  ids.pop_back();
  return true;
}

void IvfIndex::clear() {
  centroids_.clear();
  packed_centroids_ = PackedVectors();
  lists_.clear();
  trained_ = false;
  // An empty vector rather than none, so that the index is back in its initial state and can
  // collect training vectors again. Dimensions and configuration are kept.
  training_vectors_.emplace();
  training_count_ = 0;
}

namespace {

struct SearchParams {
  uint64_t k;
  uint64_t probes;
  std::optional<float> threshold;
};

}  // namespace

// Offers every candidate of the probed lists (`order`, nearest first) to `heap`, which keeps the
// p.k nearest as a max-heap by distance. A function of its own, apart from the leases and results
// of search_resolved, so that its loops have the registers to themselves.
template <class Resolver>
[[gnu::noinline]] static void scan_probes(const IvfIndex& index, const Resolver& resolver, std::span<const float> query,
                                          std::span<const uint32_t> order, const SearchParams& p,
                                          std::vector<Candidate>& heap) {
  const uint64_t dims = index.dimensions();
  const DistanceMetric metric = index.config().metric;
  const size_t probes = order.size();
  auto offer = [&](uint64_t id, float d) {
    // The threshold is tested before the heap, so a rejected candidate takes no place among the k.
    if (p.threshold && similarity(metric, d) < *p.threshold) return;
    if (heap.size() < p.k) {
      heap.push_back({d, id});
      // Once the heap is full its front is the farthest hit kept, and only a strictly nearer
      // candidate replaces it. With k = 2 and distances 0.1 and 0.5 held, 0.3 pushes out 0.5,
      // while another 0.5 is turned away.
      std::push_heap(heap.begin(), heap.end(), heap_less);
    } else if (p.k > 0 && distance_less(d, heap.front().distance)) {
      std::pop_heap(heap.begin(), heap.end(), heap_less);
      heap.back() = {d, id};
      std::push_heap(heap.begin(), heap.end(), heap_less);
    }
  };

  const float* rows[kCandidateBatch];
  uint64_t ids[kCandidateBatch];
  float dist[kCandidateBatch];
  size_t pending = 0;
  // Computes the distances of the gathered rows in one call and offers them in the order they were
  // gathered. Resetting `pending` is what lets the fixed arrays be filled again.
  auto flush = [&] {
    distances_to_rows(metric, query, rows, pending, dist);
    for (size_t i = 0; i < pending; ++i) offer(ids[i], dist[i]);
    pending = 0;
  };
  if constexpr (std::is_same_v<Resolver, ListVectors>) {
    // Each probed list is one block of vectors in list order.
    for (size_t r = 0; r < probes; ++r) {
      const ListVectors::List* list = resolver.list(order[r]);
      if (list == nullptr) continue;
      // A list of 150 ids is scanned in batches of 64, 64 and 22. Vector `done` starts `done *
      // dims` values into the block, so the second batch at 128 dimensions begins at value 8192.
      for (size_t done = 0; done < list->ids.size(); done += kCandidateBatch) {
        const size_t m = std::min(kCandidateBatch, list->ids.size() - done);
        distances_to_strided(metric, query, list->values + done * dims, dims, m, dist);
        for (size_t i = 0; i < m; ++i) offer(list->ids[done + i], dist[i]);
      }
    }
  } else {
    const auto& lists = index.inverted_lists();
    for (size_t r = 0; r < probes; ++r) {
      auto list = lists.find(order[r]);
      if (list == lists.end()) continue;
      for (uint64_t id : list->second) {
        const float* values = resolver.resolve(id);
        // An id without values is left out before it takes a place in the batch, so the kernel
        // gets only usable row pointers.
        if (values == nullptr) continue;
        // The stored vectors lie wherever the store put them; asking for a batch's rows before the
        // batch is computed overlaps their cache misses.
        for (size_t off = 0; off < dims; off += 16) __builtin_prefetch(values + off);
        rows[pending] = values;
        ids[pending] = id;
        // Flushing at exactly the batch size keeps the next write inside the arrays.
        if (++pending == kCandidateBatch) flush();
      }
    }
    // Batches run across list boundaries, so the last partial one is flushed once, after all
    // lists.
    if (pending > 0) flush();
  }
}

template <class Resolver>
static Result<std::vector<SearchResult>, IvfError> search_resolved(const IvfIndex& index, const Resolver& resolver,
                                                                   std::span<const float> query_in,
                                                                   const SearchParams& p) {
  const uint64_t dims = index.dimensions();
  // Both sizes are checked before anything is read, because the kernels take their length from the
  // query and would read past shorter stored vectors. The checks also come before the early
  // return, so a mismatch is an error even for k = 0.
  if (query_in.size() != dims) return make_err(IvfError::dimension_mismatch(dims, query_in.size()));
  const VectorManifest& manifest = resolver.manifest();
  if (manifest.config.dimensions != dims) return make_err(IvfError::dimension_mismatch(dims, manifest.config.dimensions));
  const DistanceMetric metric = index.config().metric;

  // Nothing can be found without a list to probe or room for a hit: the ranking is not needed.
  const PackedVectors& centroids = index.packed_centroids();
  const size_t clusters = centroids.size();
  // Asking for more probes than there are centroids scans them all.
  const size_t probes = static_cast<size_t>(std::min<uint64_t>(p.probes, clusters));
  if (probes == 0 || p.k == 0) return std::vector<SearchResult>();

  const ProbeOrder plan(query_in, metric, centroids, probes);
  // A search for every candidate may grow the heap far beyond what later searches need: one
  // larger than the largest reserved goes back freed.
  struct Heap;
  ScratchLease<std::vector<Candidate>, Heap, 4, kMaxHeapReserve * sizeof(Candidate)> heap_lease;
  std::vector<Candidate>& heap = *heap_lease;
  heap.clear();
  // Only the reservation is capped, not the result: for a larger k the heap grows as hits arrive.
  heap.reserve(static_cast<size_t>(std::min(p.k, kMaxHeapReserve)));
  // The scan takes the plan's own query, which is the normalized copy under the cosine metric, and
  // not `query_in`. The spans refer to the plan's buffers, so the plan has to live until the scan
  // is done.
  scan_probes(index, resolver, plan.query(), plan.clusters(), p, heap);

  // Ascending distance; equal distances by vector id, so the order does not depend on the heap.
  std::sort(heap.begin(), heap.end(), [](const Candidate& a, const Candidate& b) {
    if (distance_less(a.distance, b.distance)) return true;
    if (distance_less(b.distance, a.distance)) return false;
    return a.vector_id < b.vector_id;
  });
  std::vector<SearchResult> results;
  results.reserve(heap.size());
  for (const Candidate& c : heap) {
    // A vector id that the manifest ties to no node is still returned, with node 0.
    results.push_back(SearchResult{c.vector_id, manifest.node_of(c.vector_id).value_or(0), c.distance,
                                   similarity(metric, c.distance)});
  }
  return results;
}

namespace {

SearchParams single_search_params(uint64_t k, uint64_t n_probe, const std::optional<SearchOptions>& options) {
  SearchParams p{k, n_probe, std::nullopt};
  if (options) {
    // An n_probe given in the options overrides the configured one. Zero is passed on as it is and
    // makes the search return no hits.
    if (options->n_probe) p.probes = *options->n_probe;
    p.threshold = options->threshold;
  }
  return p;
}

template <class Resolver>
Result<std::vector<SearchResult>, IvfError> multi_search(const IvfIndex& index, const Resolver& resolver,
                                                         const std::vector<std::vector<float>>& queries, int64_t k,
                                                         std::string_view aggregation,
                                                         const std::optional<SearchOptions>& options) {
  const MultiQueryAggregation mode = parse_aggregation(aggregation);
  if (queries.empty() || !index.trained()) return std::vector<SearchResult>();
  // The threshold is left out of the per-query parameters on purpose of order: it is applied after
  // aggregation, and dropping single hits earlier would change a node's average, sum or maximum.
  SearchParams p{multi_query_candidates(k), index.config().n_probe, std::nullopt};
  if (options && options->n_probe) p.probes = *options->n_probe;
  std::vector<std::vector<SearchResult>> per_query;
  per_query.reserve(queries.size());
  for (const auto& q : queries) {
    // An error in one query, such as a wrong length, ends the whole call, and the hits of earlier
    // queries are discarded.
    TOVIK_ASSIGN_OR_RETURN(auto hits, search_resolved(index, resolver, q, p));
    per_query.push_back(std::move(hits));
  }
  return combine_multi_query_hits(per_query, k, mode, index.config().metric,
                                  options ? options->threshold : std::optional<float>());
}

}  // namespace

Result<std::vector<SearchResult>, IvfError> IvfIndex::search(const VectorManifest& manifest,
                                                             std::span<const float> query, uint64_t k,
                                                             const std::optional<SearchOptions>& options) const {
  // An untrained index gives an empty result, not an error, and does so before any size is
  // checked.
  if (!trained_) return std::vector<SearchResult>();
  return search_resolved(*this, CandidateResolver(manifest), query, single_search_params(k, config_.n_probe, options));
}

// Suits repeated searches over one manifest: the ids are already resolved, whereas the overload
// taking a plain manifest indexes its fragments anew on each call.
Result<std::vector<SearchResult>, IvfError> IvfIndex::search(const ManifestLookup& manifest,
                                                             std::span<const float> query, uint64_t k,
                                                             const std::optional<SearchOptions>& options) const {
  if (!trained_) return std::vector<SearchResult>();
  return search_resolved(*this, manifest, query, single_search_params(k, config_.n_probe, options));
}

// Here the ids come from the lists copied at construction and not from the index's current ones,
// while centroids, metric and configuration are still the index's own.
Result<std::vector<SearchResult>, IvfError> IvfIndex::search(const ListVectors& lists, std::span<const float> query,
                                                             uint64_t k, const std::optional<SearchOptions>& options) const {
  if (!trained_) return std::vector<SearchResult>();
  return search_resolved(*this, lists, query, single_search_params(k, config_.n_probe, options));
}

Result<std::vector<SearchResult>, IvfError> IvfIndex::search_multi(const VectorManifest& manifest,
                                                                   const std::vector<std::vector<float>>& queries,
                                                                   int64_t k, std::string_view aggregation,
                                                                   const std::optional<SearchOptions>& options) const {
  return multi_search(*this, CandidateResolver(manifest), queries, k, aggregation, options);
}

Result<std::vector<SearchResult>, IvfError> IvfIndex::search_multi(const ManifestLookup& manifest,
                                                                   const std::vector<std::vector<float>>& queries,
                                                                   int64_t k, std::string_view aggregation,
                                                                   const std::optional<SearchOptions>& options) const {
  return multi_search(*this, manifest, queries, k, aggregation, options);
}

Result<std::vector<SearchResult>, IvfError> IvfIndex::search_multi(std::string_view manifest_json,
                                                                   const std::vector<std::vector<float>>& queries,
                                                                   int64_t k, std::string_view aggregation,
                                                                   const std::optional<SearchOptions>& options) const {
  // The text is parsed on every call and before the trained check, so a malformed manifest is an
  // error even when the index is untrained.
  auto manifest = VectorManifest::from_json(manifest_json);
  if (!manifest) return make_err(IvfError::invalid_manifest(manifest.error()));
  return search_multi(*manifest, queries, k, aggregation, options);
}

Result<std::vector<SearchResult>, IvfError> IvfIndex::search_multi(const ListVectors& lists,
                                                                   const std::vector<std::vector<float>>& queries,
                                                                   int64_t k, std::string_view aggregation,
                                                                   const std::optional<SearchOptions>& options) const {
  return multi_search(*this, lists, queries, k, aggregation, options);
}

namespace {

// A cluster's place in the probe order as one integer: the distance's bits made to order as the
// numbers do (−0 as +0, NaN above +infinity), then the cluster number. Keys are unique, so sorting
// them is stable by construction.
inline uint64_t probe_key(float d, uint32_t c) {
  uint32_t bits = 0xFFFFFFFFu;
  if (d == d) {
    const float canonical = d + 0.0f;  // −0 + +0 is +0: both zeros rank alike
    const uint32_t b = std::bit_cast<uint32_t>(canonical);
    // Flipping all bits of a negative number reverses its order, and setting the sign bit lifts
    // the others above it. So -1 (BF800000) becomes 407FFFFF and 1 (3F800000) becomes BF800000.
    // Positive infinity becomes FF800000, still below the all-ones value that NaN keeps.
    bits = (b & 0x80000000u) ? ~b : (b | 0x80000000u);
  }
  return (uint64_t{bits} << 32) | c;
}

}  // namespace

// Ranks the centroids for one query and keeps the prepared query beside the ranking. The query is
// copied first because normalizing works in place and the caller's values are read-only.
ProbeOrder::ProbeOrder(std::span<const float> query, DistanceMetric metric, const PackedVectors& centroids,
                       size_t probes) {
  Buffers& b = *buffers_;
  b.query.clear();
  append_values(b.query, query.data(), query.size());
  if (metric == DistanceMetric::Cosine) normalize(b.query);
  b.distances.resize(centroids.size());
  distances_to_packed(metric, b.query, centroids, b.distances.data());
  // The same minimum is taken in nearest_clusters, so it writes exactly as many entries as there
  // is room for.
  b.order.resize(std::min(probes, centroids.size()));
  nearest_clusters(b.distances.data(), centroids.size(), probes, b.order.data());
}

// Writes the numbers of the nearest clusters to `out`, nearest first, and returns how many; `out`
// needs room for the smaller of `probes` and `clusters`. Clusters at equal distance come in order
// of their number.
size_t nearest_clusters(const float* d, size_t clusters, size_t probes, uint32_t* out) {
  const size_t p = std::min(probes, clusters);
  if (p == 0) return 0;
  struct Keys;
  ScratchLease<std::vector<uint64_t>, Keys> lease;
  std::vector<uint64_t>& keys = *lease;
  // With 100 clusters, 6 probes (96) take the insertion path and 7 (112) the partial sort. Since p
  // above 64 already decides, the product stays small.
  if (p > 64 || p * 16 > clusters) {
    // Many probes: sort them all out at once.
    keys.resize(clusters);
    for (size_t c = 0; c < clusters; ++c) keys[c] = probe_key(d[c], static_cast<uint32_t>(c));
    std::partial_sort(keys.begin(), keys.begin() + static_cast<ptrdiff_t>(p), keys.end());
  } else {
    // A sorted run of the p best so far; most clusters fail the one comparison with its last.
    keys.resize(p);
    size_t kept = 0;
    for (size_t c = 0; c < clusters; ++c) {
      const uint64_t key = probe_key(d[c], static_cast<uint32_t>(c));
      if (kept == p) {
        if (key >= keys[p - 1]) continue;
        // Giving up the last place makes room for the new key. With 2, 5, 9 kept and 4 arriving, 9
        // is dropped, 5 moves up one place and the run becomes 2, 4, 5.
        --kept;
      }
      size_t at = kept;
      while (at > 0 && keys[at - 1] > key) {
        keys[at] = keys[at - 1];
        --at;
      }
      keys[at] = key;
      ++kept;
    }
  }
  // The cast keeps the low 32 bits of the key, which are the cluster number.
  for (size_t i = 0; i < p; ++i) out[i] = static_cast<uint32_t>(keys[i]);
  return p;
}

IvfStats inverted_list_stats(const IvfIndex::InvertedLists& lists, uint64_t n_clusters, bool trained) {
  IvfStats s;
  s.trained = trained;
  s.n_clusters = n_clusters;
  bool any = false;
  for (const auto& [cluster, ids] : lists) {
    const uint64_t len = ids.size();
    s.total_vectors += len;
    if (len == 0) ++s.empty_cluster_count;
    // The first list sets both extremes, so the result does not depend on the values they start
    // with. Only lists that are present count: a cluster without a list is not added to the empty
    // ones.
    if (!any || len < s.min_cluster_size) s.min_cluster_size = len;
    if (!any || len > s.max_cluster_size) s.max_cluster_size = len;
    any = true;
  }
  if (n_clusters != 0) {
    // The average is over the configured clusters, not the lists present: sizes 3 and 5 with 4
    // clusters give 2. It is divided in f32 and then widened, so it carries f32 precision.
    s.avg_vectors_per_cluster =
        static_cast<double>(static_cast<float>(s.total_vectors) / static_cast<float>(n_clusters));
  }
  return s;
}

IvfStats IvfIndex::stats() const { return inverted_list_stats(lists_, config_.n_clusters, trained_); }

}  // namespace tovik
