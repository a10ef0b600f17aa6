// Writes the seed corpus of snapshot_fuzz: a few small snapshots covering every section, each
// codec and an older format version. Not part of the build; regenerate with
//   c++ -std=c++20 -Isrc fuzz/snapshot_corpus.cpp build/t/libtovik_core.a -lzstd -ldeflate -lxxhash \
//       -o /tmp/snapshot_corpus && /tmp/snapshot_corpus fuzz/corpus/snapshot
#include <cstdio>
#include <string>

#include "storage/snapshot/writer.h"

using namespace tovik;

namespace {

// Nodes come in descending id order (20, 10, 3) and the labels of the first as 2 before 1, so the
// builder is given unsorted input. "k" is both a node's key and another node's string value, and
// property key 1 holds a vector on one node and a string on another.
SnapshotBuildInput small_graph() {
  SnapshotBuildInput in;
  SnapshotBuildNode a;
  a.id = 20;
  a.key = "k";
  a.labels = {2, 1};
  a.props = {{1, PropValue::vector({1.5f, -2.0f})}, {3, PropValue::boolean(true)}, {4, PropValue::floating(0.5)}};
  SnapshotBuildNode b;
  b.id = 10;
  b.key = "";
  b.props = {{1, PropValue::string("k")}, {2, PropValue::integer(-5)}, {5, PropValue::null()}};
  SnapshotBuildNode c;
  c.id = 3;
  c.key = "c";
  in.nodes = {a, b, c};
  // Two edges of type 1 join 10 and 20, one with a property and one without, and node 3 has an
  // edge to itself.
  in.edges = {SnapshotBuildEdge{{{1, PropValue::string("m")}}, 10, 20, 1}, SnapshotBuildEdge{{}, 10, 20, 1},
              SnapshotBuildEdge{{{2, PropValue::vector({3.0f})}}, 20, 3, 2}, SnapshotBuildEdge{{}, 3, 3, 1}};
  in.label_names = {{1, "A"}, {2, "B"}};
  in.etype_names = {{1, "C"}, {2, "CC"}};
  in.propkey_names = {{1, "D"}, {2, "E"}, {3, "F"}, {4, "G"}, {5, "H"}};
  return in;
}

bool write(const std::string& dir, const char* name, SnapshotBuildInput in, uint32_t version = 3) {
  auto r = build_snapshot_to_memory(in);
  if (!r.ok()) return false;
  std::vector<uint8_t>& b = *r;
  // Only the version field changes; the layout stays as built. The CRC in the last four bytes
  // covers everything before it, so it must be recomputed after the patch.
  if (version != 3) {
    store_u32_le(b.data() + kHeaderVersion, version);
    const uint64_t p = b.size() - 4;
    store_u32_le(b.data() + p, crc32(Bytes(b.data(), p)));
  }
  FILE* f = std::fopen((dir + "/" + name).c_str(), "wb");
  if (!f) return false;
  const bool ok = std::fwrite(b.data(), 1, b.size(), f) == b.size();
  // Closing comes first so the file is closed even after a short write, and its result counts
  // because buffered bytes may fail only then.
  return std::fclose(f) == 0 && ok;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s DIR\n", argv[0]);
    return 2;
  }
  const std::string dir = argv[1];
  bool ok = write(dir, "empty.gds", SnapshotBuildInput{});
  // &= does not short-circuit, so one failed seed still lets the rest be written and shows up in
  // the exit code.
  ok &= write(dir, "small.gds", small_graph());
  ok &= write(dir, "small_v2.gds", small_graph(), 2);
  int i = 0;
  for (auto type : {CompressionType::Zstd, CompressionType::Gzip, CompressionType::Deflate}) {
    auto in = small_graph();
    in.compression = CompressionOptions{true, type, 0, 6};
    // The list order numbers the files: small_codec1.gds is Zstd, 2 Gzip, 3 Deflate.
    ok &= write(dir, ("small_codec" + std::to_string(++i) + ".gds").c_str(), in);
  }
  return ok ? 0 : 1;
}
