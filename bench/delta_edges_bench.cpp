// The change set's added edges alone: heap bytes per edge, the cost of an add_edge, and of reading a
// node's added out- and in-edges back, against the floor of the same run: the bare ends (12 bytes
// each way) and a walk of the same ends laid out as two compressed adjacency arrays.
//
//   build/bench/delta_edges_bench [nodes]   (default 1 000 000 and 100 000)
//
// The load is write_path_bench.py's add_edge loop: five edges from each node, to five nodes spread
// over the id range, so every node also gets five in-edges, all in one change set.
#include <malloc.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "../tests/cpp/delta_test_key.h"
#include "bench_util.h"
#include "engine/common/delta.h"

using namespace tovik;
using tovik::bench::Clock;
using tovik::testing::kDeltaKey;

namespace {

constexpr uint64_t kPerNode = 5;

size_t heap_in_use() {
  const struct mallinfo2 m = mallinfo2();
  return m.uordblks + m.hblkhd;
}

double ns_since(Clock::time_point t0, uint64_t per) {
  return std::chrono::duration<double, std::nano>(Clock::now() - t0).count() / static_cast<double>(per);
}

template <class F>
void for_each_edge(uint64_t n, F&& f) {
  const uint64_t step = n / kPerNode;
  for (uint64_t i = 0; i < n; ++i) {
    const uint64_t h = i * 2654435761ull % n;
    for (uint64_t k = 0; k < kPerNode; ++k) f(i + 1, (h + k * step) % n + 1);
  }
}

// Best of a few passes over every node: find its set, walk its ends.
template <class Map>
double read_ns(const Map& map, uint64_t n, uint64_t& sum) {
  double best = 1e30;
  for (int round = 0; round < 5; ++round) {
    const auto t0 = Clock::now();
    for (NodeId v = 1; v <= n; ++v) {
      auto it = map.find(v);
      if (it == map.end()) continue;
      for (const EdgeEnd& e : it->second) sum += e.node;
    }
    best = std::min(best, ns_since(t0, n));
  }
  return best;
}

// The same ends as offsets into one array per direction, indexed by node id.
double floor_read_ns(const std::vector<uint64_t>& offsets, const std::vector<EdgeEnd>& ends, uint64_t n,
                     uint64_t& sum) {
  double best = 1e30;
  for (int round = 0; round < 5; ++round) {
    const auto t0 = Clock::now();
    for (NodeId v = 1; v <= n; ++v) {
      for (uint64_t i = offsets[v - 1]; i < offsets[v]; ++i) sum += ends[i].node;
    }
    best = std::min(best, ns_since(t0, n));
  }
  return best;
}

void run(uint64_t n) {
  const uint64_t edges = n * kPerNode;
  const size_t before = heap_in_use();
  DeltaState d;
  const auto t0 = Clock::now();
  for_each_edge(n, [&](NodeId s, NodeId t) { d.add_edge(kDeltaKey, s, 1, t); });
  const double add_ns = ns_since(t0, edges);
  const double bytes = static_cast<double>(heap_in_use() - before) / static_cast<double>(edges);

  // The floor: the ends sorted by their near node, in two flat arrays.
  std::vector<uint64_t> out_off(n + 1, 0), in_off(n + 1, 0);
  for_each_edge(n, [&](NodeId s, NodeId t) { ++out_off[s], ++in_off[t]; });
  for (uint64_t v = 1; v <= n; ++v) out_off[v] += out_off[v - 1], in_off[v] += in_off[v - 1];
  std::vector<EdgeEnd> out_ends(edges), in_ends(edges);
  {
    std::vector<uint64_t> out_at(out_off.begin(), out_off.end() - 1), in_at(in_off.begin(), in_off.end() - 1);
    for_each_edge(n, [&](NodeId s, NodeId t) {
      out_ends[out_at[s - 1]++] = EdgeEnd{1, t};
      in_ends[in_at[t - 1]++] = EdgeEnd{1, s};
    });
  }
  uint64_t sum = 0;
  const double out_ns = read_ns(d.out_add(), n, sum);
  const double in_ns = read_ns(d.in_add(), n, sum);
  const double out_floor = floor_read_ns(out_off, out_ends, n, sum);
  const double in_floor = floor_read_ns(in_off, in_ends, n, sum);
  const double raw = 2.0 * sizeof(EdgeEnd);
  std::printf("%llu nodes, %llu edges: heap %.1f B per edge (%.2fx the %.0f B of its two ends); add_edge %.0f ns\n",
              static_cast<unsigned long long>(n), static_cast<unsigned long long>(edges), bytes, bytes / raw, raw,
              add_ns);
  std::printf("  read a node's added out-edges %.1f ns (%.2fx the flat arrays' %.1f), in-edges %.1f ns (%.2fx %.1f)"
              "  [%llu]\n",
              out_ns, out_ns / out_floor, out_floor, in_ns, in_ns / in_floor, in_floor,
              static_cast<unsigned long long>(sum % 1000));
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1) {
    run(std::stoull(argv[1]));
    return 0;
  }
  run(1000000);
  run(100000);
  return 0;
}
