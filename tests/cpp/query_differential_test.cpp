// The graph queries against plain reference implementations on random and hub-heavy graphs, on
// every layout (single file, directory, directory with MVCC) and in every state a graph can be in:
// all in the delta, all in a snapshot (plain or compressed), a snapshot under a delta that adds
// edges (some again, hubs' among them), deletes edges and nodes and creates nodes, the same
// reopened from its log, and nodes created beyond the ids a view numbers. The references are the queries as
// their contract states them, over the engine's materialised neighbour lists with node-keyed hash
// sets and maps and the lazy-deletion PathQueue; the queries under test run over the engines'
// read views (snapshot slots, CSR ranges read in place) and over the engines themselves (no slots).
#include <gtest/gtest.h>

#include <deque>
#include <random>
#include <sstream>
#include <unordered_map>
#include <unordered_set>

#include "engine_fixture.h"
#include "query/pathfinding.h"
#include "query/traversal.h"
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

// ---- Layouts ----

// The single file without syncs and with room for the larger graphs; a directory as it opens.
template <class Config>
typename Config::Options query_options() {
  typename Config::Options o = Config::options();
  if constexpr (std::is_same_v<Config, SingleFile>) {
    o.sync_mode = SyncMode::Off;
    o.wal_size = 8 << 20;
  }
  return o;
}

// Folds the delta into a new snapshot, compressed when asked and the layout can.
template <class Config>
void compact(typename Config::Db& db, bool compressed) {
  if constexpr (std::is_same_v<Config, SingleFile>) {
    if (compressed) {
      CompressionOptions c;
      c.enabled = true;
      ASSERT_TRUE(db.optimize(c).ok());
      return;
    }
  }
  Config::fold(db);
}

// ---- Random graphs and queries ----

struct Shape {
  uint32_t nodes;
  uint32_t edges;
  uint32_t queries;
  // In-degrees by a power law (the k-th most popular node drawn with weight 1 / k), so the
  // largest hubs' edge sets run to hundreds of entries, and one node with an out-edge to half the
  // others.
  bool hubs = false;
};

template <class Config>
class Differential {
 public:
  Differential(typename Config::Db& db, const Shape& shape, uint32_t seed) : db_(db), shape_(shape), rng_(seed) {}

  // A random graph: self-loops, parallel edges of several types, some nodes without edges.
  void build() {
    Config::write(db_, [&](auto& w) {
      for (uint32_t i = 0; i < shape_.nodes; ++i) ids_.push_back(make_node(w));
      if (shape_.hubs) {
        popular_ = ids_;
        std::shuffle(popular_.begin(), popular_.end(), rng_);
        std::vector<double> weights;
        for (size_t k = 0; k < popular_.size(); ++k) weights.push_back(1.0 / static_cast<double>(k + 1));
        popularity_ = std::discrete_distribution<size_t>(weights.begin(), weights.end());
        hubs_.assign(popular_.begin(), popular_.begin() + 3);
        hubs_.push_back(ids_[pick(ids_.size())]);
        for (uint32_t i = 0; i < shape_.nodes / 2; ++i) {
          const EdgeTriple e{hubs_.back(), static_cast<ETypeId>(1 + pick(3)), ids_[pick(ids_.size())]};
          EXPECT_TRUE(w.add_edge(e.src, e.etype, e.dst).ok());
          edges_.push_back(e);
        }
      }
      for (uint32_t i = 0; i < shape_.edges; ++i) add_random_edge(w);
    });
  }

  // Creates `count` nodes and rolls them back, so that the nodes created next take ids beyond
  // those a read view numbers after its snapshot's.
  void skip_ids(uint32_t count) {
    auto tx = Config::begin(db_);
    ASSERT_TRUE(tx);
    for (uint32_t i = 0; i < count; ++i) make_node(tx->writer());
    ASSERT_TRUE(tx->rollback().ok());
  }

  NodeId newest() const { return ids_.back(); }

  // Carries on with the same graph in `db` (the same database, reopened).
  void reattach(typename Config::Db& db) { db_ = db; }

  // Takes nodes 1..n as the graph's, for a database made outside build().
  void adopt(NodeId n) {
    for (NodeId i = 1; i <= n; ++i) ids_.push_back(i);
  }

  // Adds edges (some the snapshot holds already), deletes edges and nodes, creates nodes with
  // edges to and from the others and an edge to an id that no node holds.
  void change() {
    Config::write(db_, [&](auto& w) {
      for (uint32_t i = 0; i < shape_.edges / 5; ++i) add_random_edge(w);
      for (uint32_t i = 0; i < shape_.edges / 20 && !edges_.empty(); ++i) {
        const size_t k = pick(edges_.size());
        EXPECT_TRUE(w.delete_edge(edges_[k].src, edges_[k].etype, edges_[k].dst).ok());
        edges_.erase(edges_.begin() + static_cast<std::ptrdiff_t>(k));
      }
      for (uint32_t i = 0; i < shape_.nodes / 8 + 1; ++i) {
        const NodeId n = make_node(w);
        ids_.push_back(n);
        EXPECT_TRUE(w.add_edge(n, 1 + pick(3), ids_[pick(ids_.size())]).ok());
        EXPECT_TRUE(w.add_edge(ids_[pick(ids_.size())], 1 + pick(3), n).ok());
      }
      EXPECT_TRUE(w.add_edge(ids_[pick(ids_.size())], 1, 1000000007).ok());
      for (uint32_t i = 0; i < shape_.nodes / 20 + 1; ++i) EXPECT_TRUE(w.delete_node(ids_[pick(ids_.size())]).ok());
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
      const PathRecord want = ref_path(r, a, b, etype, limit.value_or(kDefaultPathMaxDepth), parsed);
      EXPECT_EQ(text(find_path(r, a, b, etype, limit, dir)), text(want)) << ctx << " path " << a << " -> " << b;
      EXPECT_EQ(path_exists(r, a, b, etype, limit, dir), want.found) << ctx << " has path " << a << " -> " << b;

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

  // Mostly live nodes, sometimes an id that no node holds (also a "negative" one), or a hub.
  NodeId some_node() {
    switch (pick(20)) {
      case 0: return ~NodeId{0};
      case 1: return 1000000007;
      case 2:
      case 3:
        if (!hubs_.empty()) return hubs_[pick(hubs_.size())];
        [[fallthrough]];
      default: return ids_[pick(ids_.size())];
    }
  }

  template <class W>
  void add_random_edge(W& w) {
    const NodeId s = ids_[pick(ids_.size())];
    // A self-loop now and then, and a second edge of another type between one pair.
    NodeId d = pick(25) == 0 ? s : ids_[pick(ids_.size())];
    if (shape_.hubs && d != s) {
      d = pick(4) == 0 ? hubs_[pick(3)] : popular_[popularity_(rng_)];
    }
    const ETypeId t = static_cast<ETypeId>(1 + pick(3));
    EXPECT_TRUE(w.add_edge(s, t, d).ok());
    edges_.push_back({s, t, d});
    if (pick(10) == 0) {
      EXPECT_TRUE(w.add_edge(s, t % 3 + 1, d).ok());
      edges_.push_back({s, static_cast<ETypeId>(t % 3 + 1), d});
    }
  }

  std::reference_wrapper<typename Config::Db> db_;
  Shape shape_;
  std::mt19937_64 rng_;
  std::vector<NodeId> ids_;
  std::vector<EdgeTriple> edges_;
  std::vector<NodeId> popular_;                     // hub-heavy graphs: nodes by popularity
  std::discrete_distribution<size_t> popularity_;  // and a draw by their weights
  std::vector<NodeId> hubs_;        // the three largest in-hubs and the out-hub
};

template <class Config>
void run_layout(const Shape& shape, uint32_t seed, bool check_engine_too) {
  TempDir dir;
  auto db = Config::open(dir, "db", false, query_options<Config>());
  ASSERT_TRUE(db);
  Differential<Config> d(*db, shape, seed);
  auto check = [&](const std::string& state) {
    const std::string where = std::string(Config::kName) + ", " + state;
    d.check(db->read(), where + ", read view");
    if (check_engine_too) d.check(*db, where + ", engine");
  };
  d.build();
  check("all in the delta");
  compact<Config>(*db, false);
  check("all in a snapshot");
  d.change();
  check("snapshot under a delta");
  ASSERT_TRUE(db->close().ok());
  db.reset();
  db = Config::open(dir, "db", false, query_options<Config>());
  ASSERT_TRUE(db);
  d.reattach(*db);
  check("snapshot under a delta, reopened");
  compact<Config>(*db, true);
  check("compacted again");
  d.change();
  check("compacted snapshot under a delta");
  // Nodes created beyond the ids the view numbers after the snapshot's, with edges both ways.
  d.skip_ids(5000);
  d.change();
  ASSERT_EQ(db->read().number_of(d.newest()), kNoSnapshotSlot);
  check("nodes created beyond the numbered ids");
  (void)db->close();
}

template <class Config>
class QueryDifferentialTest : public ::testing::Test {};
using Configs = ::testing::Types<SingleFile, MultiFile, MultiFileMvcc>;
TYPED_TEST_SUITE(QueryDifferentialTest, Configs, ConfigNames);

TYPED_TEST(QueryDifferentialTest, SmallGraphs) {
  const Shape shape{40, 120, 150};
  for (uint32_t seed : {1u, 2u, 3u}) run_layout<TypeParam>(shape, seed, true);
}

// Large enough that the marks turn into a bitmap and the searches cover thousands of nodes.
TYPED_TEST(QueryDifferentialTest, LargerGraphs) {
  const Shape shape{3000, 9000, 25};
  uint32_t seed = 13;
  if constexpr (std::is_same_v<TypeParam, SingleFile>) seed = 11;
  if constexpr (std::is_same_v<TypeParam, MultiFile>) seed = 12;
  run_layout<TypeParam>(shape, seed, false);
}

// Hubs whose edge sets are chunked (hundreds of ends), split between the snapshot and the delta.
TYPED_TEST(QueryDifferentialTest, HubGraphs) {
  Shape shape{1200, 6000, 40};
  shape.hubs = true;
  run_layout<TypeParam>(shape, 21, false);
}

// A snapshot of nodes 1..n and random edges of types 1 and 2 among them, as its writer builds it.
std::vector<uint8_t> small_snapshot(NodeId nodes, int edges, uint64_t seed) {
  SnapshotBuildInput in;
  for (NodeId i = 1; i <= nodes; ++i) in.nodes.push_back(snap_node(i, std::nullopt));
  std::mt19937_64 rng(seed);
  for (int i = 0; i < edges; ++i) in.edges.push_back(snap_edge(1 + rng() % nodes, 1 + rng() % 2, 1 + rng() % nodes));
  in.generation = 1;
  return testing::build_ok(in);
}

// A single file in `dir` whose snapshot is `bytes`.
std::unique_ptr<SingleFileDb> open_with_snapshot(const TempDir& dir, const std::vector<uint8_t>& bytes) {
  SingleFile::open(dir, "db", false, query_options<SingleFile>()).reset();
  embed_snapshot_bytes(dir.file(), bytes);
  return SingleFile::open(dir, "db", false);
}

// A snapshot whose edge ranges are not in the writer's order offers no slots: the queries read
// the engine's own lists, which sort what the snapshot holds, and still agree with the references.
TEST(QueryDifferentialTest, SnapshotOutOfOrder) {
  auto bytes = small_snapshot(30, 120, 3);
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

  TempDir dir;
  auto db = open_with_snapshot(dir, bytes);
  ASSERT_TRUE(db);
  ASSERT_EQ(db->read().slot_count(), 0u);
  Differential<SingleFile> d(*db, Shape{30, 40, 200}, 4);
  d.adopt(30);
  d.check(db->read(), "disordered snapshot");
  d.change();
  d.check(db->read(), "disordered snapshot under a delta");
}

// A snapshot without in-edge lists reads every in-edge list as empty, so they no longer mirror the
// out-edge lists: a search may not walk back from its target, and the answers still agree with
// the references (has_path included) over those lists.
TEST(QueryDifferentialTest, SnapshotWithoutInEdgeLists) {
  auto bytes = small_snapshot(60, 240, 5);
  const uint32_t flags = load_u32_le(bytes.data() + kHeaderFlags);
  store_u32_le(bytes.data() + kHeaderFlags, flags & ~FLAG_IN_EDGES);
  testing::reseal(bytes);
  ASSERT_TRUE(testing::parse_ok(bytes)->in_csr().offsets == nullptr);

  TempDir dir;
  auto db = open_with_snapshot(dir, bytes);
  ASSERT_TRUE(db);
  ASSERT_GT(db->read().slot_count(), 0u);
  ASSERT_FALSE(db->read().lists_mirrored());
  Differential<SingleFile> d(*db, Shape{60, 40, 300}, 6);
  d.adopt(60);
  d.check(db->read(), "snapshot without in-edge lists");
  d.change();
  d.check(db->read(), "snapshot without in-edge lists under a delta");
}

}  // namespace
}  // namespace tovik
