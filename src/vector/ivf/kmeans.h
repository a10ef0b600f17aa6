// k-means training: k-means++ seeding, then Lloyd iterations (assign every vector to its nearest
// centroid, move every centroid to the mean of its members) until the relative change of the
// inertia falls below the tolerance or the iteration limit is reached.
//
// Vectors and centroids are flat row-major f32 arrays (vector i at i*dim). From
// KMEANS_PARALLEL_THRESHOLD vectors on, the assignment and the centroid sums run on the
// process-wide worker pool. Both phases give exactly the serial results: assignment is per vector,
// and the sums are split by cluster (each task adds the members of its clusters in index order), so
// the two paths agree bit for bit in assignments, inertia and centroids.
//
// Under the Euclidean metric, seeding and assignment leave out the vectors whose outcome the
// triangle inequality settles (with margins for rounding); what they compute is what measuring every
// pair computes, bit for bit.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "util/result.h"
#include "vector/kernels.h"
#include "vector/types.h"

namespace tovik {

inline constexpr uint64_t KMEANS_PARALLEL_THRESHOLD = 2000;

struct KMeansConfig {
  std::optional<uint64_t> seed;  // absent: fresh operating-system entropy on every call
  uint64_t k = 0;
  uint64_t max_iterations = 25;
  float tolerance = 1e-4f;
};

struct KMeansResult {
  std::vector<float> centroids;       // k * dim
  std::vector<uint32_t> assignments;  // n, cluster of each vector
  uint64_t iterations = 0;            // Lloyd iterations run (the final assignment not counted)
  float inertia = 0;                  // sum of plain (not squared) distances to the assigned centroids
  bool converged = false;
};

class KMeansError {
 public:
  enum class Kind : uint8_t { NotEnoughVectors, DimensionMismatch, InvalidParameter };

  static KMeansError not_enough_vectors(uint64_t n, uint64_t k) { return numbers(Kind::NotEnoughVectors, n, k); }
  static KMeansError dimension_mismatch(uint64_t expected, uint64_t got) {
    return numbers(Kind::DimensionMismatch, expected, got);
  }
  // k = 0, dim = 0 or k beyond the 32-bit cluster numbers: no meaningful clustering exists.
  static KMeansError invalid_parameter(std::string text) {
    KMeansError e;
    e.kind_ = Kind::InvalidParameter;
    e.text_ = std::move(text);
    return e;
  }

  Kind kind() const { return kind_; }
  uint64_t first() const { return a_; }
  uint64_t second() const { return b_; }
  // "Not enough vectors: {n} < {k} clusters", "Dimension mismatch: expected {}, got {}", or the
  // parameter text.
  std::string message() const;

 private:
  static KMeansError numbers(Kind kind, uint64_t a, uint64_t b) {
    KMeansError e;
    e.kind_ = kind;
    e.a_ = a;
    e.b_ = b;
    return e;
  }
  Kind kind_ = Kind::InvalidParameter;
  uint64_t a_ = 0, b_ = 0;
  std::string text_;
};

// Validates (k > n: NotEnoughVectors; vectors.size() != n*dim, or n*dim overflowing:
// DimensionMismatch; then k = 0 or dim = 0: InvalidParameter), seeds, iterates and runs the final
// assignment. `metric` selects the distance function.
Result<KMeansResult, KMeansError> kmeans_train(std::span<const float> vectors, uint64_t n, uint64_t dim,
                                               const KMeansConfig& config, DistanceMetric metric);

// k-means++ seeding. Requires 1 <= k <= n and vectors.size() == n*dim. The choices are made on the
// calling thread; from KMEANS_PARALLEL_THRESHOLD vectors on, the per-vector weights (each the
// distance of one vector to the newest centroid) are computed on the worker pool, which changes no
// result.
std::vector<float> kmeans_plus_plus_init(std::span<const float> vectors, size_t n, size_t dim, size_t k,
                                         DistanceMetric metric, std::optional<uint64_t> seed);

// Nearest centroid of one vector: the first centroid with the strictly smallest distance (NaN never
// wins); (0, +infinity) when no distance is a number.
std::pair<uint32_t, float> kmeans_nearest_centroid(std::span<const float> vector, std::span<const float> centroids,
                                                   size_t k, DistanceMetric metric);
// The same against centroids packed for one-against-many scans (the same results).
std::pair<uint32_t, float> kmeans_nearest_centroid(std::span<const float> vector, const PackedVectors& centroids,
                                                   DistanceMetric metric);

// Overwrites assignments[0..n) and returns the inertia, summed in f32 in index order.
float kmeans_assign(std::span<const float> vectors, size_t n, size_t dim, std::span<const float> centroids, size_t k,
                    std::span<uint32_t> assignments, DistanceMetric metric);
// The same on the worker pool: identical assignments and inertia.
float kmeans_assign_parallel(std::span<const float> vectors, size_t n, size_t dim, std::span<const float> centroids,
                             size_t k, std::span<uint32_t> assignments, DistanceMetric metric);

// Moves every centroid with members to their mean (sum in index order / count); a cluster without
// members keeps its centroid. `parallel` spreads the clusters over the worker pool with the same
// result.
void kmeans_update(std::span<const float> vectors, size_t n, size_t dim, std::span<const uint32_t> assignments,
                   std::span<float> centroids, size_t k, bool parallel);

}  // namespace tovik
