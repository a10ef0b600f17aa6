// The graph queries against plain reference implementations on random graphs, on every layout
// (single file, directory, directory with MVCC) and in every state a graph can be in: all in the
// delta, all in a snapshot (plain or compressed), and a snapshot under a delta that adds edges
// (some again), deletes edges and nodes and creates nodes. The references are the queries as
// their contract states them, over the engine's materialised neighbour lists with node-keyed hash
// sets and maps and the lazy-deletion PathQueue; the queries under test run over the engines'
// read views (snapshot slots, CSR ranges read in place) and over the engines themselves (no slots).
#include <gtest/gtest.h>

#include <deque>
#include <functional>
#include <random>
#include <sstream>
#include <unordered_map>
#include <unordered_set>

#include "api/pathfinding.h"
#include "api/traversal.h"
#include "graph/db.h"
#include "single_file_fixture.h"
#include "snapshot_test_util.h"

namespace tovik {
namespace {

using namespace tovik::testing;

// ---- References ----

template <class R>
std::vector<TraversalRecord> ref_traversal(const R& r, NodeId start, uint64_t max_depth, std::optional<ETypeId> etype,
                                           uint64_t min_depth, TraversalDirection dir) {
  std::unordered_set<NodeId> discovered{start};
  std::deque<std::pair<NodeId, uint64_t>> work{{start, 0}};
  std::vector<TraversalRecord> out;
  while (!work.empty()) {
    const auto [u, d] = work.front();
    work.pop_front();
    if (d >= max_depth) continue;
    // Both is Out then In, each neighbour taken from its own side.
    for (TraversalDirection one : {TraversalDirection::Out, TraversalDirection::In}) {
      if (dir != TraversalDirection::Both && dir != one) continue;
      for (const NeighborEdge& e : get_neighbors(r, u, one, etype)) {
        const NodeId v = one == TraversalDirection::Out ? e.dst : e.src;
        if (!discovered.insert(v).second) continue;
        if (d + 1 >= min_depth) {
          TraversalRecord rec;
          rec.node_id = v;
          rec.depth = static_cast<uint32_t>(d + 1);
          rec.edge_src = e.src;
          rec.edge_dst = e.dst;
          rec.edge_type = e.etype;
          out.push_back(rec);
        }
        if (d + 1 < max_depth) work.emplace_back(v, d + 1);
      }
    }
  }
  return out;
}

template <class R>
std::vector<NodeId> ref_multi(const R& r, std::vector<NodeId> frontier, const std::vector<TraversalMultiStep>& steps) {
  for (const TraversalMultiStep& s : steps) {
    const TraversalDirection dir = parse_step_direction(s.direction);
    std::vector<NodeId> next;
    std::unordered_set<NodeId> seen;
    for (NodeId u : frontier) {
      std::vector<NodeId> ids;
      if (dir != TraversalDirection::In) {
        for (const auto& [t, d] : r.get_out_edges(u)) {
          if (!s.etype || t == *s.etype) ids.push_back(d);
        }
      }
      if (dir != TraversalDirection::Out) {
        for (const auto& [t, src] : r.get_in_edges(u)) {
          if (!s.etype || t == *s.etype) ids.push_back(src);
        }
      }
      for (NodeId v : ids) {
        if (seen.insert(v).second) next.push_back(v);
      }
    }
    frontier = std::move(next);
  }
  return frontier;
}

// The priority search in its plain form: stops when the target is popped, improves on strictly
// cheaper costs, and rebuilds the path from the node map.
template <class R>
PathRecord ref_path(const R& r, NodeId source, NodeId target, std::optional<ETypeId> etype, uint64_t limit,
                    TraversalDirection dir) {
  PathStateMap states;
  std::unordered_set<NodeId> visited;
  PathQueue queue;
  states.emplace(source, PathState{std::nullopt, std::nullopt, source, 0.0, 0});
  queue.push(source, 0.0);
  while (const std::optional<NodeId> popped = queue.pop()) {
    const NodeId u = *popped;
    if (!visited.insert(u).second) continue;
    if (u == target) return reconstruct_path(states, u, source);
    const PathState su = states.at(u);
    if (su.depth >= limit) continue;
    for (TraversalDirection one : {TraversalDirection::Out, TraversalDirection::In}) {
      if (dir != TraversalDirection::Both && dir != one) continue;
      for (const NeighborEdge& e : get_neighbors(r, u, one, std::nullopt)) {
        if (etype && e.etype != *etype) continue;
        const NodeId v = one == TraversalDirection::Out ? e.dst : e.src;
        if (visited.count(v)) continue;
        auto it = states.find(v);
        if (it != states.end() && !(su.cost + 1.0 < it->second.cost)) continue;
        states[v] = PathState{u, PathEdge{e.src, e.etype, e.dst}, v, su.cost + 1.0, su.depth + 1};
        queue.push(v, su.cost + 1.0);
      }
    }
  }
  return PathRecord{};
}

// ---- Rendering, so a mismatch shows both sides ----

std::string text(const std::vector<TraversalRecord>& rs) {
  std::ostringstream o;
  for (const TraversalRecord& r : rs) {
    o << r.node_id << '@' << r.depth << '(' << r.edge_src.value_or(0) << '-' << r.edge_type.value_or(0) << '>'
      << r.edge_dst.value_or(0) << ") ";
  }
  return o.str();
}

std::string text(const PathRecord& r) {
  std::ostringstream o;
  o << (r.found ? "found " : "none ") << r.total_weight << ':';
  for (NodeId n : r.path) o << ' ' << n;
  o << " |";
  for (const PathEdge& e : r.edges) o << ' ' << e.src << '-' << e.etype << '>' << e.dst;
  return o.str();
}

std::string text(const std::vector<NodeId>& ids) {
  std::ostringstream o;
  for (NodeId n : ids) o << n << ' ';
  return o.str();
}

// ---- Layouts behind one writing interface ----

class Graph {
 public:
  virtual ~Graph() = default;
  // Runs `fn` in one committed transaction.
  virtual void write(const std::function<void(Graph&)>& fn) = 0;
  virtual NodeId create_node() = 0;
  virtual void add_edge(NodeId s, ETypeId t, NodeId d) = 0;
  virtual void delete_edge(NodeId s, ETypeId t, NodeId d) = 0;
  virtual void delete_node(NodeId n) = 0;
  // Folds the delta into a new snapshot, compressed when asked and the layout can.
  virtual void compact(bool compressed) = 0;
  virtual std::string name() const = 0;
};

class SingleFileGraph : public Graph {
 public:
  SingleFileGraph() {
    SingleFileOpenOptions o = options(SyncMode::Off);
    o.wal_size = 8 << 20;
    db = open_ok(dir.file(), o);
  }
  void write(const std::function<void(Graph&)>& fn) override {
    ASSERT_TRUE(db->begin(false).ok());
    fn(*this);
    ASSERT_TRUE(db->commit().ok());
  }
  NodeId create_node() override { return db->create_node(std::nullopt).value(); }
  void add_edge(NodeId s, ETypeId t, NodeId d) override { ASSERT_TRUE(db->add_edge(s, t, d).ok()); }
  void delete_edge(NodeId s, ETypeId t, NodeId d) override { ASSERT_TRUE(db->delete_edge(s, t, d).ok()); }
  void delete_node(NodeId n) override { ASSERT_TRUE(db->delete_node(n).ok()); }
  void compact(bool compressed) override {
    if (compressed) {
      CompressionOptions c;
      c.enabled = true;
      ASSERT_TRUE(db->optimize(c).ok());
    } else {
      ASSERT_TRUE(db->checkpoint().ok());
    }
  }
  std::string name() const override { return "single file"; }

  TempDir dir;
  std::unique_ptr<SingleFileDb> db;
};

class MultiFileGraph : public Graph {
 public:
  explicit MultiFileGraph(bool mvcc) : mvcc_(mvcc) {
    MultiFileOpenOptions o;
    o.mvcc = mvcc;
    auto r = MultiFileDb::open(dir.at("db"), o);
    EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error().message());
    db = std::move(r).value();
  }
  ~MultiFileGraph() override {
    if (db) (void)db->close();
  }
  void write(const std::function<void(Graph&)>& fn) override {
    auto tx = db->begin();
    ASSERT_TRUE(tx.ok());
    tx_ = &*tx;
    fn(*this);
    tx_ = nullptr;
    ASSERT_TRUE(db->commit(*tx).ok());
  }
  NodeId create_node() override { return tx_->create_node(std::nullopt).value(); }
  void add_edge(NodeId s, ETypeId t, NodeId d) override { ASSERT_TRUE(tx_->add_edge(s, t, d).ok()); }
  void delete_edge(NodeId s, ETypeId t, NodeId d) override { ASSERT_TRUE(tx_->delete_edge(s, t, d).ok()); }
  void delete_node(NodeId n) override { ASSERT_TRUE(tx_->delete_node(n).ok()); }
  void compact(bool) override { ASSERT_TRUE(db->optimize().ok()); }
  std::string name() const override { return mvcc_ ? "directory, mvcc" : "directory"; }

  TempDir dir;
  std::unique_ptr<MultiFileDb> db;

 private:
  bool mvcc_;
  MultiFileTx* tx_ = nullptr;
};

// ---- Random graphs and queries ----

struct Shape {
  uint32_t nodes;
  uint32_t edges;
  uint32_t queries;
};

class Differential {
 public:
  Differential(Graph& g, const Shape& shape, uint32_t seed) : g_(g), shape_(shape), rng_(seed) {}

  // A random graph: self-loops, parallel edges of several types, some nodes without edges.
  void build() {
    g_.write([&](Graph& g) {
      for (uint32_t i = 0; i < shape_.nodes; ++i) ids_.push_back(g.create_node());
      for (uint32_t i = 0; i < shape_.edges; ++i) add_random_edge(g);
    });
  }

  // Takes nodes 1..n as the graph's, for a database made outside build().
  void adopt(NodeId n) {
    for (NodeId i = 1; i <= n; ++i) ids_.push_back(i);
  }

  // Adds edges (some the snapshot holds already), deletes edges and nodes, creates nodes with
  // edges to and from the others and an edge to an id that no node holds.
  void change() {
    g_.write([&](Graph& g) {
      for (uint32_t i = 0; i < shape_.edges / 5; ++i) add_random_edge(g);
      for (uint32_t i = 0; i < shape_.edges / 20 && !edges_.empty(); ++i) {
        const size_t k = pick(edges_.size());
        g.delete_edge(edges_[k].src, edges_[k].etype, edges_[k].dst);
        edges_.erase(edges_.begin() + static_cast<std::ptrdiff_t>(k));
      }
      for (uint32_t i = 0; i < shape_.nodes / 8 + 1; ++i) {
        const NodeId n = g.create_node();
        ids_.push_back(n);
        g.add_edge(n, 1 + pick(3), ids_[pick(ids_.size())]);
        g.add_edge(ids_[pick(ids_.size())], 1 + pick(3), n);
      }
      g.add_edge(ids_[pick(ids_.size())], 1, 1000000007);
      for (uint32_t i = 0; i < shape_.nodes / 20 + 1; ++i) g.delete_node(ids_[pick(ids_.size())]);
    });
  }

  template <class R>
  void check(const R& r, const std::string& where) {
    for (uint32_t q = 0; q < shape_.queries; ++q) {
      const NodeId a = some_node(), b = some_node();
      const std::optional<ETypeId> etype = pick(3) == 0 ? std::optional<ETypeId>(1 + pick(4)) : std::nullopt;
      static const char* const kDirs[] = {nullptr, "out", "in", "both", "IN", ""};
      const char* dtext = kDirs[pick(6)];
      std::optional<std::string_view> dir;
      if (dtext) dir = dtext;
      const TraversalDirection parsed = parse_traversal_direction(dir);
      const uint32_t depth = std::vector<uint32_t>{0, 1, 2, 3, 6, 100}[pick(6)];
      const std::optional<uint32_t> min_depth =
          pick(2) ? std::optional<uint32_t>(pick(4)) : std::optional<uint32_t>();
      const std::string ctx = where + " query " + std::to_string(q);

      EXPECT_EQ(text(run_traversal(r, a, depth, etype, min_depth, dir, std::nullopt)),
                text(ref_traversal(r, a, depth, etype, min_depth.value_or(1), parsed)))
          << ctx << " traverse " << a << " depth " << depth;
      std::vector<NodeId> reach;
      for (const TraversalRecord& rec : ref_traversal(r, a, depth, etype, 1, TraversalDirection::Out)) {
        reach.push_back(rec.node_id);
      }
      EXPECT_EQ(text(reachable_node_ids(r, a, depth, etype)), text(reach)) << ctx << " reachable " << a;

      const std::optional<uint32_t> limit = pick(3) ? std::optional<uint32_t>(depth) : std::nullopt;
      EXPECT_EQ(text(find_path(r, a, b, etype, limit, dir)),
                text(ref_path(r, a, b, etype, limit.value_or(kDefaultPathMaxDepth), parsed)))
          << ctx << " path " << a << " -> " << b;

      std::vector<NodeId> starts;
      for (uint32_t i = pick(4); i > 0; --i) starts.push_back(some_node());
      if (!starts.empty() && pick(2)) starts.push_back(starts[0]);
      std::vector<TraversalMultiStep> steps;
      static const char* const kStepDirs[] = {"out", "in", "both", "Out"};
      for (uint32_t i = pick(4); i > 0; --i) {
        steps.push_back({kStepDirs[pick(4)], pick(3) == 0 ? std::optional<ETypeId>(1 + pick(3)) : std::nullopt});
      }
      EXPECT_EQ(text(traverse_multi_frontier(r, starts, steps)), text(ref_multi(r, starts, steps)))
          << ctx << " traverse_multi";
    }
  }

 private:
  size_t pick(size_t n) { return std::uniform_int_distribution<size_t>(0, n - 1)(rng_); }

  // Mostly live nodes, sometimes an id that no node holds (also a "negative" one).
  NodeId some_node() {
    switch (pick(20)) {
      case 0: return ~NodeId{0};
      case 1: return 1000000007;
      default: return ids_[pick(ids_.size())];
    }
  }

  void add_random_edge(Graph& g) {
    const NodeId s = ids_[pick(ids_.size())];
    // A self-loop now and then, and a second edge of another type between one pair.
    const NodeId d = pick(25) == 0 ? s : ids_[pick(ids_.size())];
    const ETypeId t = static_cast<ETypeId>(1 + pick(3));
    g.add_edge(s, t, d);
    edges_.push_back({s, t, d});
    if (pick(10) == 0) {
      g.add_edge(s, t % 3 + 1, d);
      edges_.push_back({s, static_cast<ETypeId>(t % 3 + 1), d});
    }
  }

  Graph& g_;
  Shape shape_;
  std::mt19937_64 rng_;
  std::vector<NodeId> ids_;
  std::vector<EdgeTriple> edges_;
};

void run_layout(Graph& g, const Shape& shape, uint32_t seed, bool check_engine_too) {
  Differential d(g, shape, seed);
  auto check = [&](const std::string& state) {
    const std::string where = g.name() + ", " + state;
    if (auto* sf = dynamic_cast<SingleFileGraph*>(&g)) {
      d.check(sf->db->read(), where + ", read view");
      if (check_engine_too) d.check(*sf->db, where + ", engine");
    } else {
      auto* mf = dynamic_cast<MultiFileGraph*>(&g);
      d.check(mf->db->read(), where + ", read view");
      if (check_engine_too) d.check(*mf->db, where + ", engine");
    }
  };
  d.build();
  check("all in the delta");
  g.compact(false);
  check("all in a snapshot");
  d.change();
  check("snapshot under a delta");
  g.compact(true);
  check("compacted again");
  d.change();
  check("compacted snapshot under a delta");
}

TEST(QueryDifferentialTest, SmallGraphsEveryLayout) {
  const Shape shape{40, 120, 150};
  for (uint32_t seed : {1u, 2u, 3u}) {
    {
      SingleFileGraph g;
      run_layout(g, shape, seed, true);
    }
    {
      MultiFileGraph g(false);
      run_layout(g, shape, seed, true);
    }
    {
      MultiFileGraph g(true);
      run_layout(g, shape, seed, true);
    }
  }
}

// Large enough that the marks turn into a bitmap and the searches cover thousands of nodes.
TEST(QueryDifferentialTest, LargerGraphsEveryLayout) {
  const Shape shape{3000, 9000, 25};
  {
    SingleFileGraph g;
    run_layout(g, shape, 11, false);
  }
  {
    MultiFileGraph g(false);
    run_layout(g, shape, 12, false);
  }
  {
    MultiFileGraph g(true);
    run_layout(g, shape, 13, false);
  }
}

// A snapshot whose edge ranges are not in the writer's order offers no slots: the queries read
// the engine's own lists, which sort what the snapshot holds, and still agree with the references.
TEST(QueryDifferentialTest, SnapshotOutOfOrder) {
  SnapshotBuildInput in;
  for (NodeId i = 1; i <= 30; ++i) in.nodes.push_back(snap_node(i, std::nullopt));
  std::mt19937_64 rng(3);
  for (int i = 0; i < 120; ++i) in.edges.push_back(snap_edge(1 + rng() % 30, 1 + rng() % 2, 1 + rng() % 30));
  in.generation = 1;
  auto bytes = testing::build_ok(in);
  const auto snap = testing::parse_ok(bytes);
  for (uint64_t p = 0; p < snap->num_nodes(); ++p) {
    const CsrEdges r = snap->out_csr().range(p);
    if (r.end - r.begin < 2 || r.other_at(r.begin) == r.other_at(r.end - 1)) continue;
    // Reverse the node's range (types and destinations together).
    for (uint64_t a = r.begin, b = r.end - 1; a < b; ++a, --b) {
      testing::patch_u32(bytes, SECTION_OUT_DST, a, r.other_at(b));
      testing::patch_u32(bytes, SECTION_OUT_DST, b, r.other_at(a));
      testing::patch_u32(bytes, SECTION_OUT_ETYPE, a, r.etype_at(b));
      testing::patch_u32(bytes, SECTION_OUT_ETYPE, b, r.etype_at(a));
    }
    break;
  }
  testing::reseal(bytes);
  ASSERT_FALSE(testing::parse_ok(bytes)->slots_ordered());

  SingleFileGraph g;
  g.db.reset();
  embed_snapshot_bytes(g.dir.file(), bytes);
  g.db = open_ok(g.dir.file());
  ASSERT_EQ(g.db->read().slot_count(), 0u);
  Differential d(g, Shape{30, 40, 200}, 4);
  d.adopt(30);
  d.check(g.db->read(), "disordered snapshot");
  d.change();
  d.check(g.db->read(), "disordered snapshot under a delta");
}

}  // namespace
}  // namespace tovik
