// Shortest-path search: self-paths, hop limits, directions, edge-type filters, the choice among
// equal paths (list order and the queue's tie order), deleted nodes, the queue and rebuilding.
#include <gtest/gtest.h>

#include <cmath>
#include <sstream>

#include "query/pathfinding.h"
#include "query_fixture.h"

namespace tovik {
namespace {

using namespace tovik::testing;

// "1>2>4 [1-1>2 2-1>4] w=2", or "none" for the not-found record (checked to be exactly that).
std::string text(const PathRecord& r) {
  if (!r.found) {
    EXPECT_TRUE(r.path.empty());
    EXPECT_TRUE(r.edges.empty());
    EXPECT_TRUE(std::isinf(r.total_weight) && r.total_weight > 0);
    return "none";
  }
  EXPECT_EQ(r.edges.size() + 1, r.path.size());
  EXPECT_EQ(r.total_weight, static_cast<double>(r.edges.size()));
  std::ostringstream o;
  for (size_t i = 0; i < r.path.size(); ++i) o << (i ? ">" : "") << r.path[i];
  o << " [";
  for (size_t i = 0; i < r.edges.size(); ++i) {
    o << (i ? " " : "") << r.edges[i].src << '-' << r.edges[i].etype << '>' << r.edges[i].dst;
  }
  o << "] w=" << r.total_weight;
  return o.str();
}

struct Args {
  NodeId source;
  NodeId target;
  std::optional<ETypeId> etype = std::nullopt;
  std::optional<uint32_t> max_depth = std::nullopt;
  const char* direction = nullptr;  // absent when null
};

template <class R>
std::string run(const R& backend, const Args& a) {
  std::optional<std::string_view> dir;
  if (a.direction) dir = a.direction;
  return text(find_path(backend, a.source, a.target, a.etype, a.max_depth, dir));
}

TEST(QueryPathfindingTest, Table) {
  struct Case {
    const char* name;
    uint64_t nodes;
    std::vector<E> edges;
    Args args;
    std::string want;
  };
  const std::vector<E> chain = {{1, 1, 2}, {2, 1, 3}, {3, 1, 4}};
  const std::vector<Case> cases = {
      {"self-path", 4, chain, {2, 2}, "2 [] w=0"},
      {"self-path with max_depth 0 and any filter", 4, chain, {2, 2, 9, 0, "in"}, "2 [] w=0"},
      {"self-path of an id no node holds", 4, chain, {~NodeId{0}, ~NodeId{0}}, "18446744073709551615 [] w=0"},
      {"max_depth 0", 4, chain, {1, 2, std::nullopt, 0}, "none"},
      {"max_depth 1 direct neighbour", 4, chain, {1, 2, std::nullopt, 1}, "1>2 [1-1>2] w=1"},
      {"max_depth 1 two hops away", 4, chain, {1, 3, std::nullopt, 1}, "none"},
      {"target exactly at the limit", 4, chain, {1, 4, std::nullopt, 3}, "1>2>3>4 [1-1>2 2-1>3 3-1>4] w=3"},
      {"target one beyond the limit", 4, chain, {1, 4, std::nullopt, 2}, "none"},
      {"default limit", 4, chain, {1, 4}, "1>2>3>4 [1-1>2 2-1>3 3-1>4] w=3"},
      {"no path against the edges", 4, chain, {4, 1}, "none"},
      {"in walks against the edges", 4, chain, {3, 1, std::nullopt, std::nullopt, "in"},
       "3>2>1 [2-1>3 1-1>2] w=2"},
      {"both reads the out list first", 2, {{1, 1, 2}, {2, 1, 1}}, {1, 2, std::nullopt, std::nullopt, "both"},
       "1>2 [1-1>2] w=1"},
      {"both mixes directions", 3, {{1, 1, 2}, {3, 1, 2}}, {1, 3, std::nullopt, std::nullopt, "both"},
       "1>2>3 [1-1>2 3-1>2] w=2"},
      {"unknown source", 4, chain, {~NodeId{0}, 1}, "none"},
      {"etype nobody has", 4, chain, {1, 2, 7}, "none"},
      {"etype picks the longer path", 4, {{1, 2, 4}, {1, 1, 2}, {2, 1, 3}, {3, 1, 4}}, {1, 4, 1},
       "1>2>3>4 [1-1>2 2-1>3 3-1>4] w=3"},
      {"without etype the shorter", 4, {{1, 2, 4}, {1, 1, 2}, {2, 1, 3}, {3, 1, 4}}, {1, 4}, "1>4 [1-2>4] w=1"},
      {"parallel edges: first listed", 2, {{1, 5, 2}, {1, 3, 2}}, {1, 2}, "1>2 [1-3>2] w=1"},
      {"self-loops and back edges change nothing", 3, {{1, 1, 1}, {1, 1, 2}, {2, 1, 1}, {2, 1, 2}, {2, 1, 3}},
       {1, 3}, "1>2>3 [1-1>2 2-1>3] w=2"},
      // Diamond: 2 and 3 both reach 4; 2 is listed and popped first.
      {"equal paths: list order", 4, {{1, 1, 3}, {1, 1, 2}, {2, 1, 4}, {3, 1, 4}}, {1, 4}, "1>2>4 [1-1>2 2-1>4] w=2"},
      // Four equal-cost neighbours 2..5 are popped 2, 4, 3, 5 (the heap's own tie order), so 6 is
      // reached through 4 although 3 comes first in the list.
      {"equal paths: queue tie order", 6, {{1, 1, 2}, {1, 1, 3}, {1, 1, 4}, {1, 1, 5}, {3, 1, 6}, {4, 1, 6}},
       {1, 6}, "1>4>6 [1-1>4 4-1>6] w=2"},
  };
  for (const Case& c : cases) {
    QueryDb g(c.nodes, c.edges);
    EXPECT_EQ(run(*g, c.args), c.want) << c.name;
  }
}

TEST(QueryPathfindingTest, UnrecognisedDirectionTextsWalkOut) {
  QueryDb g(2, {{2, 1, 1}});
  for (const char* t : {"out", "", "OUT", "In", "BOTH", "Both", "in "}) {
    EXPECT_EQ(run(*g, {1, 2, std::nullopt, std::nullopt, t}), "none") << '"' << t << '"';
  }
  EXPECT_EQ(run(*g, {1, 2, std::nullopt, std::nullopt, "in"}), "1>2 [2-1>1] w=1");
}

TEST(QueryPathfindingTest, DeletedNodesAndEdgesInTheDelta) {
  QueryDb g(4, {{1, 1, 2}, {2, 1, 4}, {1, 1, 3}, {3, 1, 4}}, /*in_snapshot=*/true);
  EXPECT_EQ(run(*g, {1, 4}), "1>2>4 [1-1>2 2-1>4] w=2");
  g.write([](SingleFileDb::Tx& d) { ASSERT_TRUE(d.delete_node(2).ok()); });
  EXPECT_EQ(run(*g, {1, 4}), "1>3>4 [1-1>3 3-1>4] w=2");
  g.write([](SingleFileDb::Tx& d) { ASSERT_TRUE(d.delete_edge(3, 1, 4).ok()); });
  EXPECT_EQ(run(*g, {1, 4}), "none");
  g.write([](SingleFileDb::Tx& d) { ASSERT_TRUE(d.add_edge(1, 2, 4).ok()); });
  EXPECT_EQ(run(*g, {1, 4}), "1>4 [1-2>4] w=1");
}

TEST(QueryPathfindingTest, RepeatedSearchesAgreeOnALargerGraph) {
  // A grid with many equal shortest paths: the answer is fixed by the database state alone.
  FakeBackend b;
  auto id = [](NodeId r, NodeId c) { return r * 10 + c + 1; };
  for (NodeId r = 0; r < 6; ++r) {
    for (NodeId c = 0; c < 6; ++c) {
      if (c + 1 < 6) b.out[id(r, c)].push_back({1, id(r, c + 1)});
      if (r + 1 < 6) b.out[id(r, c)].push_back({1, id(r + 1, c)});
    }
  }
  const PathRecord first = find_path(b, id(0, 0), id(5, 5), std::nullopt, std::nullopt, std::nullopt);
  ASSERT_TRUE(first.found);
  EXPECT_EQ(first.total_weight, 10.0);
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(text(find_path(b, id(0, 0), id(5, 5), std::nullopt, std::nullopt, std::nullopt)), text(first));
  }
}

TEST(QueryPathfindingTest, QueueDropsStaleEntries) {
  PathQueue q;
  q.push(1, 3.0);
  q.push(2, 2.0);
  q.push(1, 1.0);  // supersedes (1, 3.0), which stays in the heap
  q.push(3, 2.0);
  EXPECT_EQ(q.heap_size(), 4u);
  EXPECT_EQ(q.pop(), std::optional<NodeId>(1));
  EXPECT_EQ(q.pop(), std::optional<NodeId>(2));
  EXPECT_EQ(q.pop(), std::optional<NodeId>(3));
  EXPECT_EQ(q.pop(), std::nullopt);  // the stale (1, 3.0) is discarded
  EXPECT_EQ(q.heap_size(), 0u);
  EXPECT_EQ(q.pop(), std::nullopt);
}

TEST(QueryPathfindingTest, QueueTieOrder) {
  // Equal costs: the hole sinks to the right child on a tie, so the order is not insertion order.
  PathQueue q;
  for (NodeId n = 2; n <= 5; ++n) q.push(n, 1.0);
  std::vector<NodeId> order;
  while (auto n = q.pop()) order.push_back(*n);
  EXPECT_EQ(order, (std::vector<NodeId>{2, 4, 3, 5}));
}

TEST(QueryPathfindingTest, ReconstructPath) {
  PathStateMap m;
  m.emplace(1, PathState{std::nullopt, std::nullopt, 1, 0.0, 0});
  m.emplace(2, PathState{NodeId{1}, PathEdge{1, 4, 2}, 2, 1.0, 1});
  m.emplace(3, PathState{NodeId{2}, PathEdge{3, 5, 2}, 3, 2.0, 2});
  EXPECT_EQ(text(reconstruct_path(m, 3, 1)), "1>2>3 [1-4>2 3-5>2] w=2");
  EXPECT_EQ(text(reconstruct_path(m, 9, 1)), "none");  // target not in the map
  EXPECT_EQ(text(reconstruct_path(m, 3, 7)), "none");  // the walk never meets the source
  // A parent cycle (never built by the search) ends the walk instead of looping.
  m.at(1).parent = 3;
  EXPECT_EQ(text(reconstruct_path(m, 3, 7)), "none");
}

}  // namespace
}  // namespace tovik
