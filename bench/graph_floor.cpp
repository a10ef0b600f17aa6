// The physical floor of the graph queries in graph_bench.py: the same walks over plain CSR arrays
// (std::vector<uint32_t> offsets and destinations, a byte array of marks), with no database, no
// Python and no result conversion. Built by graph_bench.py with the project's flags.
//
// Usage: graph_floor EDGES QUERIES
//   EDGES    little-endian u32 node count, u32 edge count, then (src, dst) u32 pairs
//   QUERIES  text lines: "bfs S", "khop K S...", "multi STEPS S...", "path S T", "repeat N"
// Prints one line per query kind: "<kind> <best seconds over the repeats for all its queries>".
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

namespace {

struct Csr {
  std::vector<uint32_t> offsets;
  std::vector<uint32_t> dst;
};

Csr load(const char* path) {
  std::ifstream in(path, std::ios::binary);
  uint32_t n = 0, m = 0;
  in.read(reinterpret_cast<char*>(&n), 4);
  in.read(reinterpret_cast<char*>(&m), 4);
  std::vector<uint32_t> pairs(2 * size_t{m});
  in.read(reinterpret_cast<char*>(pairs.data()), static_cast<std::streamsize>(pairs.size() * 4));
  Csr g;
  g.offsets.assign(n + 1, 0);
  for (size_t i = 0; i < m; ++i) ++g.offsets[pairs[2 * i] + 1];
  for (uint32_t u = 0; u < n; ++u) g.offsets[u + 1] += g.offsets[u];
  g.dst.resize(m);
  std::vector<uint32_t> fill(g.offsets.begin(), g.offsets.end() - 1);
  for (size_t i = 0; i < m; ++i) g.dst[fill[pairs[2 * i]]++] = pairs[2 * i + 1];
  for (uint32_t u = 0; u < n; ++u) std::sort(g.dst.begin() + g.offsets[u], g.dst.begin() + g.offsets[u + 1]);
  return g;
}

// Breadth-first from `s` to depth `k` (every node reached, in order); the marks are cleared by
// the list of nodes reached, so repeated walks pay only for what they touch.
size_t bfs(const Csr& g, std::vector<uint8_t>& mark, std::vector<uint32_t>& order, uint32_t s, uint32_t k) {
  order.clear();
  order.push_back(s);
  mark[s] = 1;
  size_t head = 0, level_end = 1;
  uint32_t depth = 0;
  while (head < order.size()) {
    if (head == level_end) {
      ++depth;
      level_end = order.size();
    }
    if (depth >= k) break;
    const uint32_t u = order[head++];
    for (uint32_t j = g.offsets[u]; j < g.offsets[u + 1]; ++j) {
      const uint32_t v = g.dst[j];
      if (!mark[v]) {
        mark[v] = 1;
        order.push_back(v);
      }
    }
  }
  for (uint32_t v : order) mark[v] = 0;
  return order.size() - 1;
}

size_t multi(const Csr& g, std::vector<uint8_t>& mark, std::vector<uint32_t> frontier, uint32_t steps) {
  std::vector<uint32_t> next;
  for (uint32_t i = 0; i < steps; ++i) {
    next.clear();
    for (uint32_t u : frontier) {
      for (uint32_t j = g.offsets[u]; j < g.offsets[u + 1]; ++j) {
        const uint32_t v = g.dst[j];
        if (!mark[v]) {
          mark[v] = 1;
          next.push_back(v);
        }
      }
    }
    for (uint32_t v : next) mark[v] = 0;
    frontier.swap(next);
  }
  return frontier.size();
}

// Breadth-first until `t` is first reached; the path is rebuilt from the parents.
size_t path(const Csr& g, std::vector<uint32_t>& parent, std::vector<uint32_t>& order, uint32_t s, uint32_t t) {
  const uint32_t kNone = UINT32_MAX;
  order.clear();
  order.push_back(s);
  parent[s] = s;
  bool found = s == t;
  for (size_t head = 0; head < order.size() && !found; ++head) {
    const uint32_t u = order[head];
    for (uint32_t j = g.offsets[u]; j < g.offsets[u + 1]; ++j) {
      const uint32_t v = g.dst[j];
      if (parent[v] == kNone) {
        parent[v] = u;
        order.push_back(v);
        if (v == t) {
          found = true;
          break;
        }
      }
    }
  }
  size_t hops = 0;
  if (found) {
    for (uint32_t v = t; v != s; v = parent[v]) ++hops;
  }
  for (uint32_t v : order) parent[v] = kNone;
  return hops;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: graph_floor EDGES QUERIES\n");
    return 2;
  }
  const Csr g = load(argv[1]);
  const size_t n = g.offsets.size() - 1;
  std::vector<uint8_t> mark(n, 0);
  std::vector<uint32_t> parent(n, UINT32_MAX), order;
  std::map<std::string, std::vector<std::vector<uint32_t>>> queries;
  std::vector<std::string> kinds;
  int repeat = 3;
  std::ifstream q(argv[2]);
  for (std::string line; std::getline(q, line);) {
    std::istringstream ls(line);
    std::string kind;
    ls >> kind;
    std::vector<uint32_t> args;
    for (uint32_t v; ls >> v;) args.push_back(v);
    if (kind == "repeat") {
      repeat = static_cast<int>(args.at(0));
      continue;
    }
    std::string key = kind;
    if (kind == "khop" || kind == "multi") key += std::to_string(args.at(0));
    if (!queries.count(key)) kinds.push_back(key);
    queries[key].push_back(args);
  }
  size_t sink = 0;
  for (const std::string& key : kinds) {
    double best = 1e30;
    for (int r = 0; r < repeat; ++r) {
      const auto t0 = std::chrono::steady_clock::now();
      for (const auto& a : queries[key]) {
        if (key == "bfs") {
          sink += bfs(g, mark, order, a[0], UINT32_MAX);
        } else if (key.rfind("khop", 0) == 0) {
          for (size_t i = 1; i < a.size(); ++i) sink += bfs(g, mark, order, a[i], a[0]);
        } else if (key.rfind("multi", 0) == 0) {
          sink += multi(g, mark, std::vector<uint32_t>(a.begin() + 1, a.end()), a[0]);
        } else if (key == "path") {
          sink += path(g, parent, order, a[0], a[1]);
        }
      }
      best = std::min(best, std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
    }
    std::printf("%s %.9f\n", key.c_str(), best);
  }
  std::fprintf(stderr, "checksum %zu\n", sink);
  return 0;
}
