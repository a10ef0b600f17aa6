#include "vector/distance.h"

#include <cmath>
#include <cstring>
#include <limits>
#include <string>

namespace tovik {

namespace {

// Four f32 lanes. Lanes 0-3 and 4-7 of the eight-lane sum live in two such registers; element-wise
// multiply and add keep every lane's order, and -ffp-contract=off keeps them from fusing.
typedef float v4f __attribute__((vector_size(16)));

inline v4f load4(const float* p) {
  v4f v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

enum class Op { Dot, SquaredDiff };

// Eight-lane sums of B vectors at once against one query of n values. Each vector has its own
// accumulators and sees its terms in exactly the order of the single-vector sum.
template <Op op, int B>
inline void eight_lane_sums(const float* q, const float* const* rows, size_t n, float* out) {
  // The loops over b are unrolled so the accumulators stay in registers.
  v4f lo[B], hi[B];
  const float* row[B];
#pragma GCC unroll 16
  for (int b = 0; b < B; ++b) {
    lo[b] = hi[b] = v4f{0.0f, 0.0f, 0.0f, 0.0f};
    row[b] = rows[b];
  }
  const size_t blocks = n / 8;
  for (size_t k = 0; k < blocks; ++k) {
    const v4f qlo = load4(q + 8 * k), qhi = load4(q + 8 * k + 4);
#pragma GCC unroll 16
    for (int b = 0; b < B; ++b) {
      const v4f rlo = load4(row[b] + 8 * k), rhi = load4(row[b] + 8 * k + 4);
      if constexpr (op == Op::Dot) {
        lo[b] += qlo * rlo;
        hi[b] += qhi * rhi;
      } else {
        const v4f dlo = qlo - rlo, dhi = qhi - rhi;
        lo[b] += dlo * dlo;
        hi[b] += dhi * dhi;
      }
    }
  }
  for (int b = 0; b < B; ++b) {
    float s0 = lo[b][0];
    for (size_t i = blocks * 8; i < n; ++i) {
      if constexpr (op == Op::Dot) {
        s0 += q[i] * rows[b][i];
      } else {
        const float d = q[i] - rows[b][i];
        s0 += d * d;
      }
    }
    float s = s0 + lo[b][1];
    s = s + lo[b][2];
    s = s + lo[b][3];
    s = s + hi[b][0];
    s = s + hi[b][1];
    s = s + hi[b][2];
    s = s + hi[b][3];
    out[b] = s;
  }
}

template <Op op>
inline float eight_lane_sum(const float* a, const float* b, size_t n) {
  float out;
  const float* rows[1] = {b};
  eight_lane_sums<op, 1>(a, rows, n, &out);
  return out;
}

// Vectors computed together per pass of the batched kernel: enough independent addition chains to
// keep the adders busy, few enough to stay in registers.
constexpr int kBatch = 4;

template <Op op>
void sums_to_rows(const float* q, const float* const* rows, size_t count, size_t n, float* out) {
  size_t i = 0;
  for (; i + kBatch <= count; i += kBatch) eight_lane_sums<op, kBatch>(q, rows + i, n, out + i);
  for (; i < count; ++i) eight_lane_sums<op, 1>(q, rows + i, n, out + i);
}

// Turns eight-lane sums into distances of `metric`, in place.
void finish_distances(DistanceMetric metric, float* out, size_t count) {
  switch (metric) {
    case DistanceMetric::Cosine:
      for (size_t i = 0; i < count; ++i) out[i] = 1.0f - out[i];
      break;
    case DistanceMetric::Euclidean:
      for (size_t i = 0; i < count; ++i) out[i] = std::sqrt(out[i]);
      break;
    case DistanceMetric::DotProduct:
      for (size_t i = 0; i < count; ++i) out[i] = -out[i];
      break;
  }
}

inline size_t common_length(std::span<const float> a, std::span<const float> b) {
  return a.size() < b.size() ? a.size() : b.size();
}

}  // namespace

float dot(std::span<const float> a, std::span<const float> b) {
  return eight_lane_sum<Op::Dot>(a.data(), b.data(), common_length(a, b));
}

float cosine_distance(std::span<const float> a, std::span<const float> b) { return 1.0f - dot(a, b); }

float euclidean_distance(std::span<const float> a, std::span<const float> b) {
  return std::sqrt(eight_lane_sum<Op::SquaredDiff>(a.data(), b.data(), common_length(a, b)));
}

float dot_product_distance(std::span<const float> a, std::span<const float> b) { return -dot(a, b); }

void normalize(std::span<float> v) {
  float norm = std::sqrt(eight_lane_sum<Op::Dot>(v.data(), v.data(), v.size()));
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
      int exp2 = 0;
      std::frexp(max_abs, &exp2);
      const float scale = std::ldexp(1.0f, -exp2);
      for (float& x : v) x *= scale;
      norm = std::sqrt(eight_lane_sum<Op::Dot>(v.data(), v.data(), v.size()));
    }
  }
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
  if (metric == DistanceMetric::Euclidean) {
    sums_to_rows<Op::SquaredDiff>(query.data(), rows, count, query.size(), out);
  } else {
    sums_to_rows<Op::Dot>(query.data(), rows, count, query.size(), out);
  }
  finish_distances(metric, out, count);
}

void distances_to_block(DistanceMetric metric, std::span<const float> query, const float* vectors, size_t count,
                        float* out) {
  const size_t dim = query.size();
  const float* rows[64];
  for (size_t done = 0; done < count;) {
    const size_t m = count - done < 64 ? count - done : 64;
    for (size_t i = 0; i < m; ++i) rows[i] = vectors + (done + i) * dim;
    if (metric == DistanceMetric::Euclidean) {
      sums_to_rows<Op::SquaredDiff>(query.data(), rows, m, dim, out + done);
    } else {
      sums_to_rows<Op::Dot>(query.data(), rows, m, dim, out + done);
    }
    done += m;
  }
  finish_distances(metric, out, count);
}

std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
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
  return "Cosine";
}

}  // namespace tovik
