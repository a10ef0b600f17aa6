// Records shared by the vector stores, the manifest and the indexes.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace tovik {

// How vectors are compared; lower distances are closer. The numbers are stored in serialised
// indexes and must not change; the names are those of the manifest.
enum class DistanceMetric : uint8_t { Cosine = 0, Euclidean = 1, DotProduct = 2 };

enum class FragmentState : uint8_t { Active = 0, Sealed = 1 };

struct VectorStoreConfig {
  uint64_t dimensions = 0;
  DistanceMetric metric = DistanceMetric::Cosine;  // carried for the owner; the store computes no distances
  uint64_t row_group_size = 1024;                  // vectors per row group
  uint64_t fragment_target_size = 100000;          // vectors at which a fragment is sealed
  bool normalize_on_insert = true;

  friend bool operator==(const VectorStoreConfig&, const VectorStoreConfig&) = default;
};

// Up to `row_group_size` vectors, `dimensions` values each, one after the other.
struct RowGroup {
  uint64_t id = 0;  // position in the fragment's row_groups
  uint64_t count = 0;
  std::vector<float> data;

  friend bool operator==(const RowGroup&, const RowGroup&) = default;
};

struct Fragment {
  uint64_t id = 0;  // position in the store's fragments
  FragmentState state = FragmentState::Active;
  std::vector<RowGroup> row_groups;
  uint64_t total_vectors = 0;  // ever placed here, deleted ones included
  // Bit (i mod 32) of word (i div 32) marks local index i deleted; missing words are all clear.
  std::vector<uint32_t> deletion_bitmap;
  uint64_t deleted_count = 0;

  bool is_deleted(uint64_t local_index) const {
    uint64_t word = local_index / 32;
    return word < deletion_bitmap.size() && ((deletion_bitmap[word] >> (local_index % 32)) & 1u) != 0;
  }

  friend bool operator==(const Fragment&, const Fragment&) = default;
};

struct VectorLocation {
  uint64_t fragment_id = 0;
  // row group id * row_group_size + position in the row group: the vector's position in the
  // fragment's insertion order.
  uint64_t local_index = 0;

  friend bool operator==(const VectorLocation&, const VectorLocation&) = default;
};

// The error of VectorStore::insert.
class VectorError {
 public:
  enum class Kind : uint8_t { DimensionMismatch, InvalidVector };

  static VectorError dimension_mismatch(uint64_t expected, uint64_t got) {
    VectorError e;
    e.kind_ = Kind::DimensionMismatch;
    e.expected_ = expected;
    e.got_ = got;
    return e;
  }
  // `reason`: "Vector contains NaN", "Vector contains Infinity" or "Vector is all zeros".
  static VectorError invalid_vector(std::string reason) {
    VectorError e;
    e.kind_ = Kind::InvalidVector;
    e.reason_ = std::move(reason);
    return e;
  }

  Kind kind() const { return kind_; }
  uint64_t expected() const { return expected_; }
  uint64_t got() const { return got_; }
  const std::string& reason() const { return reason_; }
  // "Vector dimension mismatch: expected {}, got {}" or "Invalid vector: {}".
  std::string message() const;

 private:
  Kind kind_ = Kind::InvalidVector;
  uint64_t expected_ = 0;
  uint64_t got_ = 0;
  std::string reason_;
};

// Per-search overrides of an index's settings.
struct SearchOptions {
  std::optional<uint64_t> n_probe;  // clusters to probe
  std::optional<float> threshold;   // minimum similarity of a hit
};

// One hit of a search.
struct SearchResult {
  uint64_t vector_id = 0;
  uint64_t node_id = 0;  // 0 when the manifest knows no node for the vector
  float distance = 0;
  float similarity = 0;

  friend bool operator==(const SearchResult&, const SearchResult&) = default;
};

// The similarity reported for a distance: cosine 1 - d, Euclidean 1 / (1 + d), dot product -d (f32).
inline float similarity(DistanceMetric metric, float d) {
  switch (metric) {
    case DistanceMetric::Cosine: return 1.0f - d;
    case DistanceMetric::Euclidean: return 1.0f / (1.0f + d);
    case DistanceMetric::DotProduct: return -d;
  }
  return 1.0f - d;
}

// A strict weak order on distances with NaN after every number, for every ranking: sorting with
// a plain `<` over NaN keys is undefined behaviour.
inline bool distance_less(float a, float b) {
  if (a != a) return false;
  if (b != b) return true;
  return a < b;
}

}  // namespace tovik
