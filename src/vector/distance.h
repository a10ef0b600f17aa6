// Distance functions, normalisation and metric names.
//
// All arithmetic is f32, every product is rounded before it is added (no fused multiply-add), and
// every sum over a vector uses the eight-lane order below, so equal inputs give bit-identical
// results on every machine and in every code path (single calls, batched scans, k-means workers):
//   1. eight partial sums s0..s7 start at +0.0;
//   2. each complete block of eight terms adds term 8k+j to sj;
//   3. the n mod 8 remaining terms are added to s0 one after the other;
//   4. the result is ((((((s0+s1)+s2)+s3)+s4)+s5)+s6)+s7.
//
// Two-operand functions take their length from the first operand and stop at the shorter one, so
// they never read past either.
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <string_view>

#include "vector/kernels.h"
#include "vector/types.h"

namespace tovik {

// Vectors whose norm is at or below this (the f32 nearest to 1e-10) are left as they are by
// `normalize`.
inline constexpr float kNormalizeEpsilon = 1e-10f;

float dot(std::span<const float> a, std::span<const float> b);
// 1 - dot(a, b); callers pass unit vectors.
float cosine_distance(std::span<const float> a, std::span<const float> b);
// The square root of the eight-lane sum of (a(i) - b(i))^2: the distance, not its square.
float euclidean_distance(std::span<const float> a, std::span<const float> b);
// -dot(a, b), so that a larger dot product ranks closer.
float dot_product_distance(std::span<const float> a, std::span<const float> b);

// Scales `v` to unit length with one reciprocal (v(i) * (1 / norm)). A vector whose norm is at or
// below kNormalizeEpsilon, or NaN, is left unchanged. A finite vector whose squared norm overflows
// f32 is first scaled by an exact power of two, so it still comes out as a unit vector rather than
// as zeros.
void normalize(std::span<float> v);
// The one factor `normalize` multiplies every element of `v` by (1 where it leaves `v` as it is),
// found the same way, so that v(i) * factor is normalize's result to the bit; none for a vector
// whose squared norm overflows, which normalize first rescales. Compares a vector's unit form
// without making it.
std::optional<float> normalize_factor(std::span<const float> v);
// The squared norm normalize and normalize_factor find (the eight-lane sum of the squares), and the
// factor from it: normalize_factor(v) is factor_of_squared_norm(squared_norm(v)) to the bit.
float squared_norm(std::span<const float> v);
std::optional<float> factor_of_squared_norm(float squared);

using DistanceFn = float (*)(std::span<const float>, std::span<const float>);
// The distance function of a metric.
DistanceFn distance_function(DistanceMetric metric);
inline float distance(DistanceMetric metric, std::span<const float> a, std::span<const float> b) {
  return distance_function(metric)(a, b);
}

// Batched distances from one query to many vectors: out[i] is bit-identical to
// distance(metric, query, vector i). Several vectors are computed at once, each keeping its own
// eight-lane order, so the scan is bound by memory rather than by one addition chain.
// `rows[i]` points at a vector of at least query.size() values.
void distances_to_rows(DistanceMetric metric, std::span<const float> query, const float* const* rows, size_t count,
                       float* out);
// The same over `count` vectors stored one after the other, query.size() values each.
void distances_to_block(DistanceMetric metric, std::span<const float> query, const float* vectors, size_t count,
                        float* out);
// The same over `count` vectors at base + i·stride (stride in values, at least query.size()).
void distances_to_strided(DistanceMetric metric, std::span<const float> query, const float* base, size_t stride,
                          size_t count, float* out);

// The same from one query to every member of a packed set, out[i] for member i, bit-identical to
// distance(metric, query, member i). Suits a set searched many times (centroids, codebooks).
void distances_to_packed(DistanceMetric metric, std::span<const float> query, const PackedVectors& set, float* out);

// "l2"/"euclidean" give Euclidean, "dot"/"dotproduct"/"dot_product" DotProduct, in any letter case;
// every other name (the empty one included) gives Cosine. Never fails.
DistanceMetric parse_distance_metric(std::string_view name);
// "Cosine", "Euclidean" or "DotProduct": the name in manifests and representations.
std::string_view metric_name(DistanceMetric metric);

// ASCII lower-casing used by the name parsers. The names compared against are ASCII, and no
// non-ASCII character lower-cases to one of their letters, so the result matches a full Unicode
// lower-casing for these comparisons.
std::string ascii_lower(std::string_view s);

}  // namespace tovik
