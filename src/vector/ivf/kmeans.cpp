#include "vector/ivf/kmeans.h"

#include <cmath>
#include <algorithm>
#include <limits>
#include <tuple>

#include "util/binary.h"
#include "util/random.h"
#include "util/thread_pool.h"
#include "vector/distance.h"

namespace tovik {

namespace {
constexpr float kInf = std::numeric_limits<float>::infinity();
// Distances computed per kernel call, kept on the stack so the hot loops allocate nothing.
constexpr size_t kDistanceChunk = 64;
}  // namespace

std::string KMeansError::message() const {
  switch (kind_) {
    case Kind::NotEnoughVectors:
      return "Not enough vectors: " + std::to_string(a_) + " < " + std::to_string(b_) + " clusters";
    case Kind::DimensionMismatch:
      return "Dimension mismatch: expected " + std::to_string(a_) + ", got " + std::to_string(b_);
    case Kind::InvalidParameter: return text_;
  }
  return text_;
}

namespace {

// Pool tasks never get fewer vectors than this: a smaller share costs more to hand out than to compute.
constexpr size_t kMinChunk = 256;

// The nearest centroid among one vector's distances to every centroid: the first strictly smallest
// (NaN never wins), (0, +infinity) when none is a number.
std::pair<uint32_t, float> nearest(const float* d, size_t k) {
  const auto [c, best] = first_minimum(d, k);
  return {static_cast<uint32_t>(c), best};
}

// Nearest centroid of vectors [begin, end) into assignments and best distances.
void nearest_of_range(std::span<const float> vectors, size_t dim, const PackedVectors& centroids,
                      DistanceMetric metric, size_t begin, size_t end, uint32_t* assignments, float* best) {
  std::vector<float> d(centroids.size());
  for (size_t i = begin; i < end; ++i) {
    distances_to_packed(metric, vectors.subspan(i * dim, dim), centroids, d.data());
    std::tie(assignments[i], best[i]) = nearest(d.data(), d.size());
  }
}

}  // namespace

std::vector<float> kmeans_plus_plus_init(std::span<const float> vectors, size_t n, size_t dim, size_t k,
                                         DistanceMetric metric, std::optional<uint64_t> seed) {
  Rng rng = seed ? Rng(*seed) : Rng::from_entropy();
  std::vector<float> centroids(k * dim);
  auto copy_vector = [&](size_t from, size_t to_centroid) {
    std::copy(vectors.begin() + from * dim, vectors.begin() + (from + 1) * dim, centroids.begin() + to_centroid * dim);
  };
  copy_vector(static_cast<size_t>(rng.uniform_below(n)), 0);
  if (k == 1) return centroids;

  // w[i]: squared distance of vector i to its nearest centroid chosen so far. Only the newest
  // centroid is measured at each step. Each weight depends on its own vector alone, so from the
  // parallel threshold on the weights are brought up to date on the pool; the total is then summed
  // here in index order, so the choice is the same as on one thread.
  //
  // Under the Euclidean metric a vector is not measured at all when its distance to the newest
  // centroid is certainly no smaller than the one its weight came from: the triangle inequality
  // through its nearest centroid so far, `near[i]` at computed distance `dist[i]`, bounds it from
  // below (with margins for rounding, as `PrunedAssignment` explains), and such a vector's weight
  // would stay as it is. Most vectors lie far from most new centroids, so most steps read a few
  // bytes per vector instead of the vector.
  std::vector<float> w(n, kInf);
  const bool bounded = metric == DistanceMetric::Euclidean;
  std::vector<uint32_t> near(bounded ? n : 0);
  std::vector<float> dist(bounded ? n : 0);
  std::vector<float> to_newest(bounded ? k : 0);  // computed distance of centroid j to the newest
  const double eps = static_cast<double>(dim + 16) * 0x1p-22;
  const bool parallel = n >= KMEANS_PARALLEL_THRESHOLD;
  for (size_t c = 1; c < k; ++c) {
    std::span<const float> newest(centroids.data() + (c - 1) * dim, dim);
    if (bounded && c > 1) distances_to_block(metric, newest, centroids.data(), c - 1, to_newest.data());
    auto update = [&](size_t begin, size_t end) {
      float d[kDistanceChunk];
      size_t chunk[kDistanceChunk];
      const float* rows[kDistanceChunk];
      for (size_t start = begin; start < end;) {
        // Gather up to a chunk of vectors that need measuring.
        size_t m = 0;
        for (; start < end && m < kDistanceChunk; ++start) {
          if (bounded && w[start] != kInf) {
            const double apart = static_cast<double>(to_newest[near[start]]) * (1.0 - eps) - 1e-18;
            const double own = static_cast<double>(dist[start]) * (1.0 + eps) + 1e-18;
            const double below = (apart - own) * (1.0 - eps) - 1e-18;  // bound on the computed distance
            if (below > 0.0 && below * below * (1.0 - 0x1p-20) > static_cast<double>(w[start])) continue;
          }
          rows[m] = vectors.data() + start * dim;
          chunk[m++] = start;
        }
        distances_to_rows(metric, newest, rows, m, d);
        for (size_t j = 0; j < m; ++j) {
          const size_t i = chunk[j];
          const float sq = d[j] * d[j];
          if (sq < w[i]) {  // a NaN square leaves the weight as it is
            w[i] = sq;
            if (bounded) {
              near[i] = static_cast<uint32_t>(c - 1);
              dist[i] = d[j];
            }
          }
        }
      }
    };
    if (parallel) {
      ThreadPool::global().parallel_for(n, kMinChunk * 16, update);
    } else {
      update(0, n);
    }
    float total = 0.0f;
    for (size_t i = 0; i < n; ++i) total += w[i];
    float target = total * rng.uniform_f32();
    size_t chosen = 0;
    for (size_t i = 0; i < n; ++i) {
      target -= w[i];
      if (target <= 0.0f) {
        chosen = i;
        break;
      }
    }
    copy_vector(chosen, c);
  }
  return centroids;
}

std::pair<uint32_t, float> kmeans_nearest_centroid(std::span<const float> vector, const PackedVectors& centroids,
                                                   DistanceMetric metric) {
  constexpr size_t kStack = 1024;
  float stack[kStack];
  std::vector<float> heap;
  float* d = stack;
  if (centroids.size() > kStack) {
    heap.resize(centroids.size());
    d = heap.data();
  }
  distances_to_packed(metric, vector, centroids, d);
  return nearest(d, centroids.size());
}

std::pair<uint32_t, float> kmeans_nearest_centroid(std::span<const float> vector, std::span<const float> centroids,
                                                   size_t k, DistanceMetric metric) {
  const size_t dim = vector.size();
  float best = kInf;
  uint32_t cluster = 0;
  float d[kDistanceChunk];
  for (size_t start = 0; start < k; start += kDistanceChunk) {
    const size_t m = k - start < kDistanceChunk ? k - start : kDistanceChunk;
    distances_to_block(metric, vector, centroids.data() + start * dim, m, d);
    for (size_t j = 0; j < m; ++j) {
      if (d[j] < best) {
        best = d[j];
        cluster = static_cast<uint32_t>(start + j);
      }
    }
  }
  return {cluster, best};
}

float kmeans_assign(std::span<const float> vectors, size_t n, size_t dim, std::span<const float> centroids, size_t k,
                    std::span<uint32_t> assignments, DistanceMetric metric) {
  const PackedVectors packed(centroids.data(), k, dim);
  std::vector<float> best(n);
  nearest_of_range(vectors, dim, packed, metric, 0, n, assignments.data(), best.data());
  float inertia = 0.0f;
  for (size_t i = 0; i < n; ++i) inertia += best[i];
  return inertia;
}

float kmeans_assign_parallel(std::span<const float> vectors, size_t n, size_t dim, std::span<const float> centroids,
                             size_t k, std::span<uint32_t> assignments, DistanceMetric metric) {
  const PackedVectors packed(centroids.data(), k, dim);
  std::vector<float> best(n);
  // Each task writes the assignments and distances of its own vectors only.
  ThreadPool::global().parallel_for(n, 64, [&](size_t begin, size_t end) {
    nearest_of_range(vectors, dim, packed, metric, begin, end, assignments.data(), best.data());
  });
  // The inertia is summed here, in index order, exactly as the serial step sums it.
  float inertia = 0.0f;
  for (size_t i = 0; i < n; ++i) inertia += best[i];
  return inertia;
}

namespace {
// Sums and counts of clusters [c_begin, c_end), members added in index order, then the means.
void update_clusters(std::span<const float> vectors, size_t n, size_t dim, std::span<const uint32_t> assignments,
                     std::span<float> centroids, size_t c_begin, size_t c_end) {
  const size_t span = c_end - c_begin;
  std::vector<float> sums(span * dim, 0.0f);
  std::vector<uint64_t> counts(span, 0);
  for (size_t i = 0; i < n; ++i) {
    const size_t c = assignments[i];
    if (c < c_begin || c >= c_end) continue;
    float* sum = sums.data() + (c - c_begin) * dim;
    const float* v = vectors.data() + i * dim;
    for (size_t j = 0; j < dim; ++j) sum[j] += v[j];
    ++counts[c - c_begin];
  }
  for (size_t c = 0; c < span; ++c) {
    if (counts[c] == 0) continue;  // an empty cluster keeps its centroid
    const float count = static_cast<float>(counts[c]);
    float* centroid = centroids.data() + (c_begin + c) * dim;
    const float* sum = sums.data() + c * dim;
    for (size_t j = 0; j < dim; ++j) centroid[j] = sum[j] / count;
  }
}
}  // namespace

void kmeans_update(std::span<const float> vectors, size_t n, size_t dim, std::span<const uint32_t> assignments,
                   std::span<float> centroids, size_t k, bool parallel) {
  if (!parallel) {
    update_clusters(vectors, n, dim, assignments, centroids, 0, k);
    return;
  }
  ThreadPool::global().parallel_for(k, 1, [&](size_t begin, size_t end) {
    update_clusters(vectors, n, dim, assignments, centroids, begin, end);
  });
}

namespace {

// Assignment steps that skip, for the Euclidean metric, the vectors whose nearest centroid cannot
// have changed (Hamerly's bounds): per vector, an upper bound on the distance to its centroid and a
// lower bound on the distance to every other one, moved by how far the centroids moved. Such a
// vector gets one distance, to its centroid, which is its result; every other vector is measured
// against all centroids as before. The skip is taken only when it is certain, so every assignment
// and distance is the one a full step computes, bit for bit.
//
// Certain means: the bounds are about true distances, while a step compares computed ones. A
// computed distance of n terms lies within a relative n·2^-24 (plus rounding of the difference,
// the square and the root) of the true one; terms that underflow add an absolute error of at most
// n·2^-149 to the sum, some 1e-21 after the root. `computed_*` and `true_*` widen by margins
// several times these, in double precision. A NaN or an
// infinity anywhere makes a comparison false, which means a full measurement.
class PrunedAssignment {
 public:
  PrunedAssignment(size_t n, size_t k, size_t dim)
      : k_(k), eps_(static_cast<double>(dim + 16) * 0x1p-22), upper_(n), lower_(n), move_(k, 0.0) {}

  // One assignment step against `centroids`; returns the inertia summed in index order.
  float assign(std::span<const float> vectors, size_t n, size_t dim, std::span<const float> centroids,
               std::span<uint32_t> assignments, bool parallel) {
    const PackedVectors packed(centroids.data(), k_, dim);
    double max_move = 0.0;
    for (double m : move_) max_move = std::max(max_move, m);
    std::vector<float> best(n);
    auto range = [&](size_t begin, size_t end) {
      std::vector<float> d(k_);
      for (size_t i = begin; i < end; ++i) {
        std::span<const float> x = vectors.subspan(i * dim, dim);
        if (bounded_) {
          const uint32_t a = assignments[i];
          const double upper = upper_[i] + move_[a];
          const double lower = lower_[i] - max_move;
          if (computed_above(upper) < computed_below(lower)) {
            const float da = euclidean_distance(x, centroids.subspan(size_t{a} * dim, dim));
            best[i] = da;
            upper_[i] = true_above(da);
            lower_[i] = lower;
            continue;
          }
        }
        distances_to_packed(DistanceMetric::Euclidean, x, packed, d.data());
        const auto [c, b] = first_minimum(d.data(), k_);
        float second = kInf;
        for (size_t j = 0; j < k_; ++j) {
          if (j != c && d[j] < second) second = d[j];
        }
        assignments[i] = static_cast<uint32_t>(c);
        best[i] = b;
        upper_[i] = true_above(b);
        lower_[i] = true_below(second);
      }
    };
    if (parallel) {
      ThreadPool::global().parallel_for(n, 64, range);
    } else {
      range(0, n);
    }
    bounded_ = true;
    std::fill(move_.begin(), move_.end(), 0.0);
    float inertia = 0.0f;
    for (size_t i = 0; i < n; ++i) inertia += best[i];
    return inertia;
  }

  // After an update: how far each centroid may have moved.
  void moved(std::span<const float> before, std::span<const float> after, size_t dim) {
    for (size_t c = 0; c < k_; ++c) {
      const float d = euclidean_distance(before.subspan(c * dim, dim), after.subspan(c * dim, dim));
      move_[c] = d == d ? true_above(d) : kInfD;
    }
  }

 private:
  static constexpr double kInfD = std::numeric_limits<double>::infinity();
  static constexpr double kTiny = 1e-18;
  // Bounds on the true distance, given a computed one; and on a computed distance, given a true one.
  double true_above(float computed) const { return static_cast<double>(computed) * (1.0 + eps_) + kTiny; }
  double true_below(float computed) const { return static_cast<double>(computed) * (1.0 - eps_) - kTiny; }
  double computed_above(double truth) const { return truth * (1.0 + eps_) + kTiny; }
  double computed_below(double truth) const { return truth * (1.0 - eps_) - kTiny; }

  size_t k_;
  double eps_;
  bool bounded_ = false;
  std::vector<double> upper_, lower_;
  std::vector<double> move_;
};

}  // namespace

Result<KMeansResult, KMeansError> kmeans_train(std::span<const float> vectors, uint64_t n, uint64_t dim,
                                               const KMeansConfig& config, DistanceMetric metric) {
  const uint64_t k = config.k;
  if (k > n) return make_err(KMeansError::not_enough_vectors(n, k));
  uint64_t expected = 0;
  if (!checked_mul(n, dim, expected)) {
    return make_err(KMeansError::dimension_mismatch(std::numeric_limits<uint64_t>::max(), vectors.size()));
  }
  if (vectors.size() != expected) return make_err(KMeansError::dimension_mismatch(expected, vectors.size()));
  if (k == 0) return make_err(KMeansError::invalid_parameter("Number of clusters must be at least 1"));
  if (dim == 0) return make_err(KMeansError::invalid_parameter("Vector dimension must be at least 1"));
  if (k > uint64_t{1} << 32) return make_err(KMeansError::invalid_parameter("Too many clusters"));
  // From here on n <= vectors.size(), so every array below is bounded by the input's own size.

  const bool parallel = n >= KMEANS_PARALLEL_THRESHOLD;
  // Distance bounds hold for the Euclidean distance only; the other metrics measure every pair.
  std::optional<PrunedAssignment> pruned;
  if (metric == DistanceMetric::Euclidean) pruned.emplace(n, k, dim);
  KMeansResult result;
  auto assign = [&] {
    if (pruned) return pruned->assign(vectors, n, dim, result.centroids, result.assignments, parallel);
    return (parallel ? kmeans_assign_parallel : kmeans_assign)(vectors, n, dim, result.centroids, k,
                                                               result.assignments, metric);
  };

  result.centroids = kmeans_plus_plus_init(vectors, n, dim, k, metric, config.seed);
  result.assignments.assign(n, 0);
  std::vector<float> before;
  float prev = kInf;
  while (result.iterations < config.max_iterations) {
    const float inertia = assign();
    ++result.iterations;
    // max(inertia, 1) with a NaN inertia taking 1.
    const float divisor = inertia > 1.0f ? inertia : 1.0f;
    if (std::fabs(prev - inertia) / divisor < config.tolerance) {
      result.converged = true;
      break;
    }
    if (pruned) before = result.centroids;
    kmeans_update(vectors, n, dim, result.assignments, result.centroids, k, parallel);
    if (pruned) pruned->moved(before, result.centroids, dim);
    prev = inertia;
  }
  result.inertia = assign();
  return result;
}

}  // namespace tovik
