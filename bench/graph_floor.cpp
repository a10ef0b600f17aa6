// The physical floor of the graph queries in graph_bench.py: the same walks over plain CSR arrays
// (std::vector<uint32_t> offsets and neighbours, one CSR per direction, a byte array of marks),
// with no database, no Python and no result conversion. Built by graph_bench.py with the
// project's flags.
//
// Usage: graph_floor EDGES QUERIES
//   EDGES    little-endian u32 node count, u32 edge count, then (src, dst) u32 pairs
//   QUERIES  text lines, each "KIND ARGS..."; one line's queries are timed together:
//              repeat N             rounds per kind (best of them is printed; default 3)
//              bfs NAME DIR S...    breadth-first reach from each S (DIR out or in)
//              khop NAME K S...     the nodes within K hops of each S, out-edges
//              multi NAME K S...    K steps of a frontier walk from the starts S, out-edges
//              path NAME DIR L S T...   breadth-first from S until T is reached, per (S, T)
//                                   pair, at most L hops (0: no limit)
//              both NAME L S T...   whether T lies within L hops of S (0: no limit): breadth-
//                                   first from both ends, a level of the smaller frontier at a
//                                   time, per (S, T) pair
// Prints one line per NAME: "<name> <best seconds over the rounds for all its queries>".
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace {

struct Csr {
  std::vector<uint32_t> offsets;
  std::vector<uint32_t> other;
  uint32_t begin(uint32_t u) const { return offsets[u]; }
  uint32_t end(uint32_t u) const { return offsets[u + 1]; }
};

// Out-edges (src -> dst) when `reverse` is false, in-edges otherwise; each node's neighbours sorted.
Csr build(uint32_t n, const std::vector<uint32_t>& pairs, bool reverse) {
  const size_t m = pairs.size() / 2;
  Csr g;
  g.offsets.assign(n + 1, 0);
  for (size_t i = 0; i < m; ++i) ++g.offsets[pairs[2 * i + reverse] + 1];
  for (uint32_t u = 0; u < n; ++u) g.offsets[u + 1] += g.offsets[u];
  g.other.resize(m);
  std::vector<uint32_t> fill(g.offsets.begin(), g.offsets.end() - 1);
  for (size_t i = 0; i < m; ++i) g.other[fill[pairs[2 * i + reverse]]++] = pairs[2 * i + !reverse];
  for (uint32_t u = 0; u < n; ++u) std::sort(g.other.begin() + g.offsets[u], g.other.begin() + g.offsets[u + 1]);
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
    for (uint32_t j = g.begin(u); j < g.end(u); ++j) {
      const uint32_t v = g.other[j];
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
      for (uint32_t j = g.begin(u); j < g.end(u); ++j) {
        const uint32_t v = g.other[j];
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

// Breadth-first until `t` is first reached, at most `limit` hops; the path is rebuilt from the
// parents. Returns its hop count, 0 when not found.
size_t path(const Csr& g, std::vector<uint32_t>& parent, std::vector<uint32_t>& order, uint32_t s, uint32_t t,
            uint32_t limit) {
  const uint32_t kNone = UINT32_MAX;
  order.clear();
  order.push_back(s);
  parent[s] = s;
  bool found = s == t;
  size_t level_end = 1;
  uint32_t depth = 0;
  for (size_t head = 0; head < order.size() && !found; ++head) {
    if (head == level_end) {
      ++depth;
      level_end = order.size();
    }
    if (depth >= limit) break;
    const uint32_t u = order[head];
    for (uint32_t j = g.begin(u); j < g.end(u); ++j) {
      const uint32_t v = g.other[j];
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

// Whether `t` lies within `limit` hops of `s`: a level at a time from whichever end has the
// smaller frontier, the target's end walking in-edges. Marks: bit 1 the source's side, bit 2 the
// target's.
bool both(const Csr& out, const Csr& in, std::vector<uint8_t>& mark, std::vector<uint32_t> (&seen)[2], uint32_t s,
          uint32_t t, uint32_t limit) {
  if (s == t) return true;
  std::vector<uint32_t> frontier[2] = {{s}, {t}}, next;
  seen[0].assign(1, s);
  seen[1].assign(1, t);
  mark[s] |= 1;
  mark[t] |= 2;
  bool met = false;
  for (uint32_t walked = 0; walked < limit && !met; ++walked) {
    const int side = frontier[0].size() <= frontier[1].size() ? 0 : 1;
    const Csr& g = side == 0 ? out : in;
    const uint8_t mine = side == 0 ? 1 : 2, theirs = side == 0 ? 2 : 1;
    next.clear();
    for (uint32_t u : frontier[side]) {
      for (uint32_t j = g.begin(u); j < g.end(u) && !met; ++j) {
        const uint32_t v = g.other[j];
        if (mark[v] & theirs) {
          met = true;
        } else if (!(mark[v] & mine)) {
          mark[v] |= mine;
          next.push_back(v);
          seen[side].push_back(v);
        }
      }
      if (met) break;
    }
    if (next.empty()) break;
    frontier[side].swap(next);
  }
  for (const auto& list : seen) {
    for (uint32_t v : list) mark[v] = 0;
  }
  return met;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: graph_floor EDGES QUERIES\n");
    return 2;
  }
  std::ifstream in_file(argv[1], std::ios::binary);
  uint32_t n = 0, m = 0;
  in_file.read(reinterpret_cast<char*>(&n), 4);
  in_file.read(reinterpret_cast<char*>(&m), 4);
  std::vector<uint32_t> pairs(2 * size_t{m});
  in_file.read(reinterpret_cast<char*>(pairs.data()), static_cast<std::streamsize>(pairs.size() * 4));
  const Csr out = build(n, pairs, false);
  const Csr in = build(n, pairs, true);
  pairs = {};
  std::vector<uint8_t> mark(n, 0);
  std::vector<uint32_t> parent(n, UINT32_MAX), order, seen[2];

  struct Query {
    std::string kind, name, dir;
    std::vector<uint32_t> args;
  };
  std::vector<Query> queries;
  int repeat = 3;
  std::ifstream q(argv[2]);
  for (std::string line; std::getline(q, line);) {
    std::istringstream ls(line);
    Query query;
    ls >> query.kind;
    if (query.kind == "repeat") {
      ls >> repeat;
      continue;
    }
    ls >> query.name;
    if (query.kind == "bfs" || query.kind == "path") ls >> query.dir;
    for (uint32_t v; ls >> v;) query.args.push_back(v);
    queries.push_back(std::move(query));
  }
  size_t sink = 0;
  for (const Query& query : queries) {
    const std::vector<uint32_t>& a = query.args;
    const Csr& g = query.dir == "in" ? in : out;
    double best = 1e30;
    for (int r = 0; r < repeat; ++r) {
      const auto t0 = std::chrono::steady_clock::now();
      if (query.kind == "bfs") {
        for (uint32_t s : a) sink += bfs(g, mark, order, s, UINT32_MAX);
      } else if (query.kind == "khop") {
        for (size_t i = 1; i < a.size(); ++i) sink += bfs(out, mark, order, a[i], a[0]);
      } else if (query.kind == "multi") {
        sink += multi(out, mark, std::vector<uint32_t>(a.begin() + 1, a.end()), a[0]);
      } else if (query.kind == "path") {
        const uint32_t limit = a[0] == 0 ? UINT32_MAX : a[0];
        for (size_t i = 1; i + 1 < a.size(); i += 2) sink += path(g, parent, order, a[i], a[i + 1], limit);
      } else if (query.kind == "both") {
        const uint32_t limit = a[0] == 0 ? UINT32_MAX : a[0];
        for (size_t i = 1; i + 1 < a.size(); i += 2) sink += both(out, in, mark, seen, a[i], a[i + 1], limit);
      }
      best = std::min(best, std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
    }
    std::printf("%s %.9f\n", query.name.c_str(), best);
  }
  std::fprintf(stderr, "checksum %zu\n", sink);
  return 0;
}
