// libFuzzer target: snapshot parsing, every reader accessor and the integrity check, on the input
// as it is, with its checksum re-sealed (so damage reaches the accessors rather than stopping at
// the checksum), and embedded at an offset of a larger mapping. Nothing may crash or read outside
// the input; the input lives on the heap in exactly its size, so AddressSanitizer sees any
// over-read.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "../tests/cpp/snapshot_exercise.h"
#include "storage/snapshot/check.h"
#include "storage/snapshot/reader.h"

namespace {

// Caps the walks of a fuzzed header (the accessors themselves are bounded by the sections).
constexpr uint64_t kCap = 64;

void read_all(const tovik::SnapshotData& s) {
  (void)tovik::testing::dump_snapshot(s, kCap);
  (void)s.get_edge_props(UINT64_MAX);
  (void)s.get_phys_node(UINT64_MAX);
  (void)s.get_string(UINT32_MAX);
  (void)s.lookup_by_key(std::string_view("\xff\xfe", 2));
  (void)tovik::check_snapshot(s);
}

void parse_whole(std::vector<uint8_t> bytes) {
  auto r = tovik::SnapshotData::parse(tovik::MappedFile::from_bytes(std::move(bytes)));
  if (r.ok()) read_all(**r);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::vector<uint8_t> bytes(data, data + size);
  parse_whole(bytes);

  tovik::testing::reseal_checksum(bytes);
  parse_whole(bytes);

  // The same bytes behind an unrelated prefix, followed by more data, as in a database file.
  constexpr size_t kPrefix = 64;
  std::vector<uint8_t> file(kPrefix + bytes.size() + 16, 0xA5);
  std::copy(bytes.begin(), bytes.end(), file.begin() + kPrefix);
  auto mapping = tovik::MappedFile::from_bytes(std::move(file));
  if (auto r = tovik::SnapshotData::parse_at(mapping, kPrefix); r.ok()) read_all(**r);
  if (auto r = tovik::SnapshotData::parse_range(mapping, kPrefix, bytes.size()); r.ok()) read_all(**r);
  return 0;
}
