// Snapshot read speed: parse a memory-mapped 1M-edge snapshot file and scan every node's
// out-neighbours through the reader, against the same scan over plain in-memory CSR arrays in the
// same run. Also the zstd-compressed form (first scan decompresses, later ones hit the cache).
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "bench_util.h"
#include "storage/snapshot/reader.h"
#include "storage/snapshot/writer.h"
#include "util/platform.h"

using namespace tovik;
using namespace tovik::bench;

namespace {

// With kEdges this gives ten out-edges per node on average. The ids drawn in make_graph stay
// within 1..kNodes because the same constant is the modulus there.
constexpr uint32_t kNodes = 100000;
constexpr uint32_t kEdges = 1000000;
constexpr int kRounds = 15;

// The seed is fixed and the generator's output is set by the C++ standard, so each run measures
// the same graph. Self-loops and repeated edges can occur, since both ends are drawn
// independently.
SnapshotBuildInput make_graph() {
  std::mt19937_64 rng(1);
  SnapshotBuildInput in;
  in.nodes.resize(kNodes);
  for (uint32_t i = 0; i < kNodes; ++i) in.nodes[i].id = i + 1;
  in.edges.resize(kEdges);
  for (auto& e : in.edges) {
    e.src = 1 + rng() % kNodes;
    e.dst = 1 + rng() % kNodes;
    // The remainder is 0 to 3, so types run from 1 to 4 and must match the four names registered
    // below.
    e.etype = 1 + static_cast<ETypeId>(rng() % 4);
  }
  in.etype_names = {{1, "a"}, {2, "b"}, {3, "c"}, {4, "d"}};
  return in;
}

// Walks physical ids from 0, not the 1-based ids given in make_graph. The sum must use the same
// terms as scan_plain, because the two results are compared for equality.
uint64_t scan_snapshot(const SnapshotData& s) {
  uint64_t sum = 0;
  const auto n = static_cast<PhysId>(s.num_nodes());
  for (PhysId p = 0; p < n; ++p) {
    for (OutEdge e : s.iter_out_edges(p)) sum += e.dst + e.etype;
  }
  return sum;
}

// Node p's edges occupy positions offsets[p] up to, but not including, offsets[p + 1]. dst and
// etype are parallel, and offsets has one entry more than there are nodes.
struct PlainCsr {
  std::vector<uint32_t> offsets, dst, etype;
};

uint64_t scan_plain(const PlainCsr& c) {
  uint64_t sum = 0;
  const size_t n = c.offsets.size() - 1;
  for (size_t p = 0; p < n; ++p) {
    for (uint32_t i = c.offsets[p]; i < c.offsets[p + 1]; ++i) sum += c.dst[i] + c.etype[i];
  }
  return sum;
}

// Best of kRounds, in seconds.
template <class F>
double best_time(F&& scan, uint64_t expect) {
  double best = 1e9;
  for (int r = 0; r < kRounds; ++r) {
    const auto t0 = Clock::now();
    const uint64_t got = scan();
    // The clock is read before the result is checked, so the comparison stays out of the timing.
    // Checking the sum also keeps the scan's work from being optimised away.
    best = std::min(best, seconds_since(t0));
    if (got != expect) {
      std::fprintf(stderr, "scan mismatch: %llu != %llu\n", (unsigned long long)got, (unsigned long long)expect);
      std::exit(1);
    }
  }
  return best;
}

std::string write_temp(const std::vector<uint8_t>& bytes, const char* name) {
  // The process id keeps runs that overlap from writing to the same file.
  const std::string path = std::filesystem::temp_directory_path() / (std::string(name) + std::to_string(::getpid()));
  FILE* f = std::fopen(path.c_str(), "wb");
  // The tests run left to right, so fclose is reached only after a full write. Its result counts
  // too, since buffered bytes may fail to reach the file only when it is flushed.
  if (!f || std::fwrite(bytes.data(), 1, bytes.size(), f) != bytes.size() || std::fclose(f) != 0) {
    std::fprintf(stderr, "cannot write %s\n", path.c_str());
    std::exit(1);
  }
  return path;
}

SnapshotData::Ptr map_and_parse(const std::string& path, double& parse_s) {
  const auto t0 = Clock::now();
  auto mapping = MappedFile::map_path(path);
  // A mapping error is passed on as the parse result, so the single check below covers both steps.
  auto snap = mapping.ok() ? SnapshotData::parse(*mapping) : db_err(mapping.error());
  parse_s = seconds_since(t0);
  if (!snap.ok()) {
    std::fprintf(stderr, "parse failed: %s\n", snap.error().message().c_str());
    std::exit(1);
  }
  return *snap;
}

}  // namespace

int main() {
  const SnapshotBuildInput graph = make_graph();
  // Building: best of 5 against copying the finished bytes once (the floor for producing them).
  double build_s = 1e9;
  DbResult<std::vector<uint8_t>> built = std::vector<uint8_t>{};
  for (int r = 0; r < 5; ++r) {
    const auto t = Clock::now();
    built = build_snapshot_to_memory(graph);
    build_s = std::min(build_s, seconds_since(t));
    if (!built.ok()) return 1;
  }
  double copy_s = 1e9;
  for (int r = 0; r < 5; ++r) {
    const auto t = Clock::now();
    std::vector<uint8_t> copy(built->begin(), built->end());
    copy_s = std::min(copy_s, seconds_since(t));
    // Reading the copy gives it a visible use, so the compiler cannot drop the work being timed.
    if (copy.back() != built->back()) return 1;
  }
  auto t0 = Clock::now();
  // Only the compression differs from the first graph, so both files must scan to the same sum.
  SnapshotBuildInput zgraph = graph;
  zgraph.compression = CompressionOptions{true, CompressionType::Zstd, 64, 3};
  auto zbuilt = build_snapshot_to_memory(zgraph);
  if (!zbuilt.ok()) return 1;

  const std::string path = write_temp(*built, "tovik_bench_snap_");
  const std::string zpath = write_temp(*zbuilt, "tovik_bench_zsnap_");

  // The baseline: the same adjacency as plain arrays in memory.
  PlainCsr plain;
  {
    double unused;
    // This snapshot lives only inside the block. The arrays are copied out of it, so the baseline
    // scan reads ordinary heap memory and not the mapping.
    const auto s = map_and_parse(path, unused);
    const auto copy = [&](SectionId id) {
      const Bytes b = *s->section_bytes(id);
      // Sections are taken as 32-bit values, so 400 bytes become 100 elements.
      std::vector<uint32_t> v(b.size() / 4);
      std::memcpy(v.data(), b.data(), b.size());
      return v;
    };
    plain.offsets = copy(SECTION_OUT_OFFSETS);
    plain.dst = copy(SECTION_OUT_DST);
    plain.etype = copy(SECTION_OUT_ETYPE);
  }
  const uint64_t expect = scan_plain(plain);

  double parse_s = 0, zparse_s = 0;
  const auto snap = map_and_parse(path, parse_s);
  const auto zsnap = map_and_parse(zpath, zparse_s);
  t0 = Clock::now();
  // This has to be the first scan of zsnap. After any earlier scan the cache would be filled, and
  // the time would no longer include decompression.
  if (scan_snapshot(*zsnap) != expect) return 1;
  const double zfirst_s = seconds_since(t0);

  const double plain_s = best_time([&] { return scan_plain(plain); }, expect);
  const double mapped_s = best_time([&] { return scan_snapshot(*snap); }, expect);
  const double zmapped_s = best_time([&] { return scan_snapshot(*zsnap); }, expect);

  // Converts seconds per scan to millions of edges per second: 0.002 s gives 1000000 / 0.002 / 1e6
  // = 500.
  const auto rate = [](double s) { return kEdges / s / 1e6; };
  std::printf("graph: %u nodes, %u edges; snapshot %.1f MB (zstd %.1f MB)\n", kNodes, kEdges, built->size() / 1e6,
              zbuilt->size() / 1e6);
  std::printf("build (uncompressed):       %8.2f ms   ratio %.1fx a copy of its bytes (%.2f ms)\n", build_s * 1e3,
              build_s / copy_s, copy_s * 1e3);
  std::printf("parse (map + checksum):     %8.2f ms   zstd file: %.2f ms\n", parse_s * 1e3, zparse_s * 1e3);
  std::printf("plain CSR array scan:       %8.1f M edges/s  (baseline)\n", rate(plain_s));
  // The ratio divides times, not rates, so a value above 1 means slower than the plain arrays.
  std::printf("mapped snapshot scan:       %8.1f M edges/s  ratio %.2fx the baseline's time\n", rate(mapped_s),
              mapped_s / plain_s);
  std::printf("zstd snapshot, cached scan: %8.1f M edges/s  ratio %.2fx\n", rate(zmapped_s), zmapped_s / plain_s);
  std::printf("zstd snapshot, first scan (decompresses): %.2f ms\n", zfirst_s * 1e3);
  std::printf("parse + one mapped scan:    %8.2f ms\n", (parse_s + mapped_s) * 1e3);
  std::filesystem::remove(path);
  std::filesystem::remove(zpath);
  return 0;
}
