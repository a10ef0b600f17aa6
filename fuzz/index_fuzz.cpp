// Feeds arbitrary bytes to both index readers; whatever loads is then summarised, written again,
// searched, filled and, when untrained, trained, so a restored index that slipped past the checks
// would read out of bounds here (the fuzz build runs under AddressSanitizer).
#include <cstddef>
#include <cstdint>
#include <vector>

#include "vector/ivf/serialize.h"

namespace {

const char kManifest[] =
    R"({"config":{"dimensions":4,"metric":"Cosine","row_group_size":2,"fragment_target_size":100,)"
    R"("normalize_on_insert":false},"fragments":[{"id":0,"state":"Active","row_groups":[{"id":0,"count":2,)"
    R"("data":[1,0,0,0,0,1,0,0]}],"total_vectors":2,"deletion_bitmap":[0],"deleted_count":0}],)"
    R"("active_fragment_id":0,"total_vectors":2,"total_deleted":0,"next_vector_id":2,)"
    R"("node_to_vector":{"10":0,"11":1},"vector_to_node":{"0":10,"1":11},)"
    R"("vector_locations":{"0":{"fragment_id":0,"local_index":0},"1":{"fragment_id":0,"local_index":1}}})";

// Keeps the per-input work small: a restored header can name millions of dimensions.
constexpr uint64_t kMaxFuzzDimensions = 4096;

std::vector<float> query_for(uint64_t dimensions) {
  std::vector<float> q(dimensions);
  for (uint64_t i = 0; i < dimensions; ++i) q[i] = static_cast<float>((i % 5) + 1) * 0.25f;
  return q;
}

// An untrained index (zero dimensions or clusters among them) given two training vectors trains, or
// refuses to, without reading outside them.
template <class Index>
void train_if_untrained(Index& index, const std::vector<float>& q) {
  if (index.trained()) return;
  std::vector<float> two(q);
  two.insert(two.end(), q.begin(), q.end());
  if (index.add_training_vectors(two, 2).ok()) (void)index.train();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace tovik;
  static const VectorManifest manifest = VectorManifest::from_json(kManifest).value();
  Bytes bytes(data, size);

  if (auto ivf = deserialize_ivf(bytes); ivf.ok()) {
    IvfIndex& index = ivf.value();
    (void)index.stats();
    (void)serialize_ivf(index);
    if (index.dimensions() <= kMaxFuzzDimensions) {
      std::vector<float> q = query_for(index.dimensions());
      (void)index.search(manifest, q, 5, std::nullopt);
      (void)index.search(manifest, q, UINT64_MAX, SearchOptions{UINT64_MAX, std::nullopt});
      (void)index.insert(7, q);
      (void)index.remove(7, q);
      train_if_untrained(index, q);
    }
  }

  if (auto pq = deserialize_ivf_pq(bytes); pq.ok()) {
    IvfPqIndex& index = pq.value();
    (void)index.stats();
    (void)serialize_ivf_pq(index);
    if (index.dimensions() <= kMaxFuzzDimensions) {
      std::vector<float> q = query_for(index.dimensions());
      (void)index.search(manifest, q, 5, std::nullopt);
      (void)index.search(manifest, q, UINT64_MAX, SearchOptions{UINT64_MAX, 0.5f});
      (void)index.search_multi(manifest, {q, q}, 3, "max", std::nullopt);
      (void)index.insert(7, q);
      (void)index.remove(7, q);
      train_if_untrained(index, q);
    }
  }
  return 0;
}
