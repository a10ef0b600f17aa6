/*
 * Computes vector distances by handing the sums to the kernel table and then turning each raw sum
 * into a distance of the chosen metric. Single calls go through the same row kernel as the batched
 * scans, with one row. The batched functions choose the sum operation from the metric, fill `out`
 * with sums and finish them in place. The rest scales vectors to unit length and maps metrics to
 * names and back.
 */
#include "vector/distance.h"

#include <cmath>
#include <cstring>
#include <limits>
#include <string>

#include "vector/kernels.h"

namespace tovik {

namespace {

// The address of `b` serves as a table of one row pointer, so a single distance uses the batched
// row kernel with a count of 1.
inline float eight_lane_sum(SumOp op, const float* a, const float* b, size_t n) {
  float out;
  kernels().row_sums(op, a, &b, 1, n, &out);
  return out;
}

// Turns eight-lane sums into distances of `metric`, in place.
void finish_distances(DistanceMetric metric, float* out, size_t count) {
  // Indexed by the metric's numeric value, so the entries must follow the enum's order, as must
  // `kTable` in distance_function. A value past the table takes entry 0.
  static constexpr Finish kFinish[] = {Finish::OneMinus, Finish::Sqrt, Finish::Negate};
  const auto i = static_cast<size_t>(metric);
  kernels().finish(kFinish[i < 3 ? i : 0], out, count);
}

inline size_t common_length(std::span<const float> a, std::span<const float> b) {
  return a.size() < b.size() ? a.size() : b.size();
}

// The norm normalize divides by (normalize_factor must find the same).
inline float vector_norm(std::span<const float> v) {
  return std::sqrt(eight_lane_sum(SumOp::Dot, v.data(), v.data(), v.size()));
}

}  // namespace

float dot(std::span<const float> a, std::span<const float> b) {
  return eight_lane_sum(SumOp::Dot, a.data(), b.data(), common_length(a, b));
}

float cosine_distance(std::span<const float> a, std::span<const float> b) { return 1.0f - dot(a, b); }

float euclidean_distance(std::span<const float> a, std::span<const float> b) {
  return std::sqrt(eight_lane_sum(SumOp::SquaredDiff, a.data(), b.data(), common_length(a, b)));
}

float dot_product_distance(std::span<const float> a, std::span<const float> b) { return -dot(a, b); }

std::optional<float> normalize_factor(std::span<const float> v) { return factor_of_squared_norm(squared_norm(v)); }

float squared_norm(std::span<const float> v) { return eight_lane_sum(SumOp::Dot, v.data(), v.data(), v.size()); }

std::optional<float> factor_of_squared_norm(float squared) {
  const float norm = std::sqrt(squared);
  // Infinity means no single factor exists. A NaN norm fails both comparisons and gives 1. A
  // squared norm of 25 has norm 5 and gives 0.2.
  if (norm == std::numeric_limits<float>::infinity()) return std::nullopt;
  return norm > kNormalizeEpsilon ? 1.0f / norm : 1.0f;
}

void normalize(std::span<float> v) {
  float norm = vector_norm(v);
  if (norm == std::numeric_limits<float>::infinity()) {
    // The squared norm overflowed. For a finite vector, bring the largest magnitude into [0.5, 1)
    // by an exact power of two; the direction is unchanged and the norm is then representable.
    float max_abs = 0.0f;
    bool finite = true;
    for (float x : v) {
      if (!std::isfinite(x)) {
        finite = false;
        break;
      }
      max_abs = std::fmax(max_abs, std::fabs(x));
    }
    if (finite) {
      // With a largest magnitude of 2^100, frexp yields 0.5 and exponent 101, and scaling by
      // 2^-101 brings that element to 0.5. The exponent is at most 128 for an f32, and 2^-128 is
      // still exactly representable.
      int exp2 = 0;
      std::frexp(max_abs, &exp2);
      const float scale = std::ldexp(1.0f, -exp2);
      for (float& x : v) x *= scale;
      norm = vector_norm(v);
    }
  }
  // Written so that a NaN norm fails the test and leaves the vector as it is.
  if (norm > kNormalizeEpsilon) {
    const float inv = 1.0f / norm;
    for (float& x : v) x *= inv;
  }
}

DistanceFn distance_function(DistanceMetric metric) {
  static constexpr DistanceFn kTable[] = {cosine_distance, euclidean_distance, dot_product_distance};
  const auto i = static_cast<size_t>(metric);
  return kTable[i < 3 ? i : 0];
}

void distances_to_rows(DistanceMetric metric, std::span<const float> query, const float* const* rows, size_t count,
                       float* out) {
  const SumOp op = metric == DistanceMetric::Euclidean ? SumOp::SquaredDiff : SumOp::Dot;
  kernels().row_sums(op, query.data(), rows, count, query.size(), out);
  finish_distances(metric, out, count);
}

void distances_to_block(DistanceMetric metric, std::span<const float> query, const float* vectors, size_t count,
                        float* out) {
  distances_to_strided(metric, query, vectors, query.size(), count, out);
}

void distances_to_strided(DistanceMetric metric, std::span<const float> query, const float* base, size_t stride,
                          size_t count, float* out) {
  const SumOp op = metric == DistanceMetric::Euclidean ? SumOp::SquaredDiff : SumOp::Dot;
  kernels().block_sums(op, query.data(), base, stride, count, query.size(), out);
  finish_distances(metric, out, count);
}

void distances_to_packed(DistanceMetric metric, std::span<const float> query, const PackedVectors& set, float* out) {
  // Asking for the eight-lane order keeps these sums bit-identical to the single calls; another
  // order could round differently.
  set.sums(metric == DistanceMetric::Euclidean ? SumOp::SquaredDiff : SumOp::Dot, SumOrder::EightLane, query.data(),
           out);
  finish_distances(metric, out, set.size());
}

std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    // Bytes of non-ASCII characters lie outside A to Z and pass through unchanged, so the length
    // stays the same.
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

DistanceMetric parse_distance_metric(std::string_view name) {
  const std::string lower = ascii_lower(name);
  if (lower == "l2" || lower == "euclidean") return DistanceMetric::Euclidean;
  if (lower == "dot" || lower == "dotproduct" || lower == "dot_product") return DistanceMetric::DotProduct;
  return DistanceMetric::Cosine;
}

std::string_view metric_name(DistanceMetric metric) {
  switch (metric) {
    case DistanceMetric::Cosine: return "Cosine";
    case DistanceMetric::Euclidean: return "Euclidean";
    case DistanceMetric::DotProduct: return "DotProduct";
  }
  // Reached only by a value outside the enumerators, which is named like the fallback of
  // distance_function.
  return "Cosine";
}

}  // namespace tovik
