// Feeds arbitrary text to the JSON reader and the manifest reader: every input must end in a value
// or an error, never in a crash, and whatever parses must resolve its ids safely and survive an
// IVF search.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "util/json.h"
#include "vector/ivf/index.h"
#include "vector/store.h"

using namespace tovik;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto value = json::parse(text);
  if (value.ok()) (void)json::to_string(*value, true);
  auto manifest = VectorManifest::from_json(text);
  if (!manifest.ok()) return 0;
  for (const auto& [id, loc] : manifest->vector_locations) (void)manifest->resolve(id);
  const uint64_t dims = manifest->config.dimensions < 64 ? manifest->config.dimensions : 64;
  std::vector<float> centroid(dims, 0.5f);
  IvfConfig config;
  config.n_clusters = 1;
  config.metric = DistanceMetric::Euclidean;
  IvfIndex index = IvfIndex::restore(dims, config, centroid, {}, std::nullopt, 0, true);
  for (const auto& [id, loc] : manifest->vector_locations) (void)index.insert(id, centroid);
  (void)index.search(*manifest, centroid, UINT64_MAX, std::nullopt);
  return 0;
}
