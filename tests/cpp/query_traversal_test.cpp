// The traversal executor: depth window, edge-type filter, direction texts, first-discovery order,
// one report per node at its first depth, the start node never reported, and deleted nodes.
#include <gtest/gtest.h>

#include <sstream>

#include "query/traversal.h"
#include "query_fixture.h"

namespace tovik {
namespace {

using namespace tovik::testing;

// "node@depth(src-etype>dst)" per record, space separated.
std::string text(const std::vector<TraversalRecord>& rs) {
  std::ostringstream o;
  for (const TraversalRecord& r : rs) {
    if (o.tellp() > 0) o << ' ';
    o << r.node_id << '@' << r.depth;
    if (r.edge_src) o << '(' << *r.edge_src << '-' << *r.edge_type << '>' << *r.edge_dst << ')';
  }
  return o.str();
}

struct Args {
  NodeId start;
  uint32_t max_depth;
  std::optional<ETypeId> etype = std::nullopt;
  std::optional<uint32_t> min_depth = std::nullopt;
  const char* direction = nullptr;  // absent when null
  std::optional<bool> unique = std::nullopt;
};

template <class R>
std::string run(const R& backend, const Args& a) {
  std::optional<std::string_view> dir;
  if (a.direction) dir = a.direction;
  return text(run_traversal(backend, a.start, a.max_depth, a.etype, a.min_depth, dir, a.unique));
}

TEST(QueryTraversalTest, Table) {
  struct Case {
    const char* name;
    uint64_t nodes;
    std::vector<E> edges;
    Args args;
    std::string want;
  };
  const std::vector<E> chain = {{1, 1, 2}, {2, 1, 3}, {3, 1, 4}};
  const std::vector<E> tree = {{1, 1, 3}, {1, 1, 2}, {2, 1, 4}, {3, 1, 5}, {2, 1, 6}, {5, 1, 7}};
  const std::vector<Case> cases = {
      {"max_depth 0", 4, chain, {1, 0}, ""},
      {"chain to depth 2", 4, chain, {1, 2}, "2@1(1-1>2) 3@2(2-1>3)"},
      {"chain window 2..3", 4, chain, {1, 3, std::nullopt, 2}, "3@2(2-1>3) 4@3(3-1>4)"},
      {"min_depth 0 equals 1", 4, chain, {1, 2, std::nullopt, 0}, "2@1(1-1>2) 3@2(2-1>3)"},
      {"min above max", 4, chain, {1, 2, std::nullopt, 3}, ""},
      {"nodes at max_depth reported, not expanded", 4, chain, {1, 1}, "2@1(1-1>2)"},
      // Two edges to one neighbour: one record, with the edge listed first (type 1 sorts first).
      {"parallel edges", 2, {{1, 2, 2}, {1, 1, 2}}, {1, 1}, "2@1(1-1>2)"},
      // 2 is reached at depth 1 (below the window) and so never reported, though 1->3->2 reaches
      // it again at depth 2.
      {"marked below min_depth", 4, {{1, 1, 2}, {1, 1, 3}, {3, 1, 2}, {2, 1, 4}}, {1, 3, std::nullopt, 2},
       "4@2(2-1>4)"},
      {"cycle back to start", 2, {{1, 1, 2}, {2, 1, 1}}, {1, 5}, "2@1(1-1>2)"},
      {"self-loop on start", 2, {{1, 1, 1}, {1, 1, 2}}, {1, 5}, "2@1(1-1>2)"},
      // Breadth-first: by depth, then parent order, then list order.
      {"bfs order", 7, tree, {1, 9}, "2@1(1-1>2) 3@1(1-1>3) 4@2(2-1>4) 6@2(2-1>6) 5@2(3-1>5) 7@3(5-1>7)"},
      {"unique false", 7, tree, {1, 9, std::nullopt, std::nullopt, nullptr, false},
       "2@1(1-1>2) 3@1(1-1>3) 4@2(2-1>4) 6@2(2-1>6) 5@2(3-1>5) 7@3(5-1>7)"},
      {"in reports the stored edge", 2, {{1, 1, 2}}, {2, 3, std::nullopt, std::nullopt, "in"}, "1@1(1-1>2)"},
      {"out does not walk in-edges", 2, {{1, 1, 2}}, {2, 3}, ""},
      {"both: out list first", 2, {{1, 1, 2}, {2, 1, 1}}, {1, 3, std::nullopt, std::nullopt, "both"}, "2@1(1-1>2)"},
      {"both mixes directions per hop", 4, {{1, 1, 2}, {3, 1, 2}, {4, 1, 3}},
       {1, 3, std::nullopt, std::nullopt, "both"}, "2@1(1-1>2) 3@2(3-1>2) 4@3(4-1>3)"},
      {"both out before in", 3, {{3, 1, 1}, {1, 1, 2}}, {1, 1, std::nullopt, std::nullopt, "both"},
       "2@1(1-1>2) 3@1(3-1>1)"},
      {"etype at every hop", 5, {{1, 1, 2}, {2, 2, 3}, {1, 1, 4}, {4, 1, 5}}, {1, 3, 1},
       "2@1(1-1>2) 4@1(1-1>4) 5@2(4-1>5)"},
      {"etype nobody has", 5, {{1, 1, 2}}, {1, 3, 7}, ""},
      {"unknown start", 2, {{1, 1, 2}}, {~NodeId{0}, 3}, ""},
  };
  for (const Case& c : cases) {
    QueryDb g(c.nodes, c.edges);
    EXPECT_EQ(run(*g, c.args), c.want) << c.name;
  }
}

TEST(QueryTraversalTest, UnrecognisedDirectionTextsFollowOutEdges) {
  QueryDb g(3, {{1, 1, 2}, {3, 1, 1}});
  for (const char* t : {"out", "", "OUT", "Out", "IN", "In", "Both", "BOTH", "both ", "x"}) {
    EXPECT_EQ(run(*g, {1, 3, std::nullopt, std::nullopt, t}), "2@1(1-1>2)") << '"' << t << '"';
  }
  EXPECT_EQ(run(*g, {1, 3, std::nullopt, std::nullopt, "in"}), "3@1(3-1>1)");
}

TEST(QueryTraversalTest, DeletedNodesInTheDelta) {
  // 1->2->3 and 1->4->3 in the snapshot; the delta deletes 2 and the edge 4->3, and adds 4->5.
  QueryDb g(5, {{1, 1, 2}, {2, 1, 3}, {1, 1, 4}, {4, 1, 3}}, /*in_snapshot=*/true);
  EXPECT_EQ(run(*g, {1, 3}), "2@1(1-1>2) 4@1(1-1>4) 3@2(2-1>3)");
  g.write([](SingleFileDb::Tx& d) {
    ASSERT_TRUE(d.delete_node(2).ok());
    ASSERT_TRUE(d.delete_edge(4, 1, 3).ok());
    ASSERT_TRUE(d.add_edge(4, 1, 5).ok());
  });
  EXPECT_EQ(run(*g, {1, 3}), "4@1(1-1>4) 5@2(4-1>5)");
  EXPECT_EQ(run(*g, {2, 3}), "");  // a deleted start node has no edges
}

TEST(QueryTraversalTest, IteratorHandsOutTheFrontierThenStaysDone) {
  QueryDb g(3, {{1, 1, 2}, {1, 1, 3}});
  TraversalStep step;
  step.max_depth = 1;
  TraversalIter<SingleFileDb> it(*g, 1, {step});
  std::vector<TraversalRecord> got;
  while (auto r = it.next()) got.push_back(*r);
  EXPECT_EQ(text(got), "2@1(1-1>2) 3@1(1-1>3)");
  EXPECT_FALSE(it.next());
  EXPECT_FALSE(it.next());

  // No steps: the start entry itself is handed out, without an edge.
  TraversalIter<SingleFileDb> bare(*g, 1, {});
  auto r = bare.next();
  ASSERT_TRUE(r);
  EXPECT_EQ(text({*r}), "1@0");
  EXPECT_FALSE(bare.next());
}

TEST(QueryTraversalTest, EachNodeExpandedOnce) {
  // A complete digraph on 6 nodes: however deep, each node's lists are fetched once.
  FakeBackend b;
  for (NodeId u = 1; u <= 6; ++u) {
    for (NodeId v = 1; v <= 6; ++v) {
      if (u != v) {
        b.out[u].push_back({1, v});
        b.in[v].push_back({1, u});
      }
    }
  }
  auto rs = run_traversal(b, 1, 1000000, std::nullopt, std::nullopt, "both", std::nullopt);
  EXPECT_EQ(rs.size(), 5u);
  EXPECT_EQ(b.out_calls, 6);
  EXPECT_EQ(b.in_calls, 6);
}

}  // namespace
}  // namespace tovik
